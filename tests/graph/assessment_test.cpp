#include "graph/assessment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using graph::DecisionSource;
using graph::EvidenceAtom;
using graph::EvidenceKind;

EvidenceAtom atom(EvidenceKind kind, std::string value, double weight,
                  DecisionSource source = DecisionSource::DeterministicRule) {
  return {kind, std::move(value), weight, source};
}

TEST(NormalizeEvidence, ClampsMergesAndSorts) {
  EXPECT_TRUE(graph::normalize_evidence({}).empty());

  auto out = graph::normalize_evidence({
      atom(EvidenceKind::StructureSignal, "Cargo.toml", 1.7),
      atom(EvidenceKind::PathToken, "backup", 0.4, DecisionSource::DeterministicRule),
      atom(EvidenceKind::DuplicateSignal, "dup", -0.2),
      atom(EvidenceKind::PathToken, "backup", 0.6, DecisionSource::DeterministicGraph),
      atom(EvidenceKind::PathToken, "b", 0.5, DecisionSource::Model),
      atom(EvidenceKind::PathToken, "b", 0.5, DecisionSource::HumanOverride),
      atom(EvidenceKind::PathToken, "a", NAN),
  });
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], atom(EvidenceKind::DuplicateSignal, "dup", 0.0));
  EXPECT_EQ(out[1].value, "a");
  EXPECT_TRUE(std::isnan(out[1].weight));
  EXPECT_EQ(out[2], atom(EvidenceKind::PathToken, "b", 0.5, DecisionSource::Model));
  EXPECT_EQ(out[3], atom(EvidenceKind::PathToken, "backup", 0.6, DecisionSource::DeterministicGraph));
  EXPECT_EQ(out[4], atom(EvidenceKind::StructureSignal, "Cargo.toml", 1.0));
}

TEST(NormalizeEvidence, KindsSortByNameNotDeclarationAndListIsCapped) {
  std::vector<EvidenceAtom> atoms;
  for (int i = 0; i < 70; ++i) {
    // Kinds in declaration order, values that sort differently from numbers.
    atoms.push_back(atom(static_cast<EvidenceKind>(i % 8), "v" + std::to_string(i), 0.5));
  }
  auto out = graph::normalize_evidence(atoms);
  ASSERT_EQ(out.size(), 64u);
  for (std::size_t i = 1; i < out.size(); ++i) {
    auto before = std::pair(graph::variant_name(out[i - 1].kind), out[i - 1].value);
    auto after = std::pair(graph::variant_name(out[i].kind), out[i].value);
    EXPECT_LT(before, after);
  }
  EXPECT_EQ(out.front().kind, EvidenceKind::DuplicateSignal);
  // The six dropped atoms are the last six of the sorted order: TemporalSignal.
  EXPECT_EQ(out.back().kind, EvidenceKind::TemporalSignal);
  EXPECT_EQ(std::count_if(out.begin(), out.end(),
                          [](auto& a) { return a.kind == EvidenceKind::TemporalSignal; }),
            3);
}

TEST(Classification, NamesAndDisplayWords) {
  EXPECT_EQ(graph::variant_name(graph::Classification::SecuritySensitive), "SecuritySensitive");
  EXPECT_EQ(graph::display_words(graph::Classification::SecuritySensitive), "Security Sensitive");
  EXPECT_EQ(graph::display_words(graph::Classification::Cache), "Cache");
}

}  // namespace
