/*
 * Checks how evidence lists are brought into one normal form and how assessments and sacred
 * provenance are written to and read from JSON. The normalising tests feed small hand-made atoms
 * and compare the result in order, since the order is part of the promise. The JSON tests compare
 * written text exactly, then run a table of inputs through the reader, where an empty error means
 * the text must read and any other must appear within the message.
 */
#include "graph/assessment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using graph::DecisionSource;
using graph::EvidenceAtom;
using graph::EvidenceKind;

// Builds an atom in one call; the source defaults to DeterministicRule, so the tests spell it out
// mainly where merging has to choose between sources.
EvidenceAtom atom(EvidenceKind kind, std::string value, double weight,
                  DecisionSource source = DecisionSource::DeterministicRule) {
  return {kind, std::move(value), weight, source};
}

TEST(NormalizeEvidence, ClampsMergesAndSorts) {
  EXPECT_TRUE(graph::normalize_evidence({}).empty());

  // Seven atoms become five, because the two "backup" atoms and the two "b" atoms share kind and
  // value. Weights are clamped to 0 to 1, so 1.7 becomes 1.0 and -0.2 becomes 0.0. Of the "backup"
  // pair the heavier one stays with its own source (0.6, DeterministicGraph); on the 0.5 tie of
  // "b" the earlier atom, from Model, stays.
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
  // NaN passes through the clamp unchanged. It never equals itself, so this atom is checked by
  // member and not as a whole like the others.
  EXPECT_TRUE(std::isnan(out[1].weight));
  EXPECT_EQ(out[2], atom(EvidenceKind::PathToken, "b", 0.5, DecisionSource::Model));
  EXPECT_EQ(out[3], atom(EvidenceKind::PathToken, "backup", 0.6, DecisionSource::DeterministicGraph));
  EXPECT_EQ(out[4], atom(EvidenceKind::StructureSignal, "Cargo.toml", 1.0));
}

TEST(NormalizeEvidence, KindsSortByNameNotDeclarationAndListIsCapped) {
  std::vector<EvidenceAtom> atoms;
  // 70 atoms over 8 kinds give the first six declared kinds 9 atoms and the last two 8. Each value
  // is different, so nothing merges and only the cap of 64 shortens the list.
  for (int i = 0; i < 70; ++i) {
    // Kinds in declaration order, values that sort differently from numbers.
    atoms.push_back(atom(static_cast<EvidenceKind>(i % 8), "v" + std::to_string(i), 0.5));
  }
  auto out = graph::normalize_evidence(atoms);
  ASSERT_EQ(out.size(), 64u);
  for (std::size_t i = 1; i < out.size(); ++i) {
    auto before = std::pair(graph::variant_name(out[i - 1].kind), out[i - 1].value);
    auto after = std::pair(graph::variant_name(out[i].kind), out[i].value);
    // A strict comparison also rules out duplicates. Values compare as text, so "v10" comes before
    // "v2".
    EXPECT_LT(before, after);
  }
  EXPECT_EQ(out.front().kind, EvidenceKind::DuplicateSignal);
  // The six dropped atoms are the last six of the sorted order: TemporalSignal.
  EXPECT_EQ(out.back().kind, EvidenceKind::TemporalSignal);
  // TemporalSignal starts with 9 atoms and loses the 6 that the cap cuts from the end, which
  // leaves 3.
  EXPECT_EQ(std::count_if(out.begin(), out.end(),
                          [](auto& a) { return a.kind == EvidenceKind::TemporalSignal; }),
            3);
}

TEST(Classification, NamesAndDisplayWords) {
  EXPECT_EQ(graph::variant_name(graph::Classification::SecuritySensitive), "SecuritySensitive");
  // A space goes in before an inner capital; a name of one word comes back unchanged.
  EXPECT_EQ(graph::display_words(graph::Classification::SecuritySensitive), "Security Sensitive");
  EXPECT_EQ(graph::display_words(graph::Classification::Cache), "Cache");
}

}  // namespace

#include "graph/record_codec.h"

namespace {

using graph::NodeAssessment;
using graph::SacredProvenance;

template <typename Record>
std::string to_json(const Record& record) {
  std::string out;
  EXPECT_TRUE(graph::write_json(out, record));
  return out;
}

TEST(AssessmentJson, WritesEveryKeyInOrder) {
  NodeAssessment assessment{graph::Classification::ActiveProject, 1.0, std::nullopt,
                            DecisionSource::DeterministicRule,
                            {atom(EvidenceKind::StructureSignal, "Cargo.toml", 0.9)}, std::nullopt};
  // Unset optional members are written as null and not left out, and a whole number keeps its
  // ".0".
  EXPECT_EQ(to_json(assessment),
            R"({"classification":"ActiveProject","classification_confidence":1.0,"action_confidence":null,)"
            R"("source":"DeterministicRule","evidence":[{"kind":"StructureSignal","value":"Cargo.toml",)"
            R"("weight":0.9,"source":"DeterministicRule"}],"rationale":null})");
  SacredProvenance provenance{{graph::SacredReason::InheritedFromAncestor}, std::nullopt, "/v/a"};
  EXPECT_EQ(to_json(provenance),
            R"({"reasons":["InheritedFromAncestor"],"source_pattern":null,"inherited_from":"/v/a"})");
}

TEST(AssessmentJson, ReadsObjectAndArrayFormsStrictly) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // Object form may leave out optional members such as `rationale`, but array form goes by
  // position and needs all six elements, nulls included. An enum reads from its exact name or from
  // a map with that name as the single key and null as its value, so {"Cache":null} reads and
  // {"Cache":1} does not.
  const std::vector<Case> assessments = {
      {R"({"classification":"Cache","classification_confidence":0.5,"source":"Model","evidence":[]})", ""},
      {R"({"classification":"Cache","classification_confidence":0.5,"source":"Model"})",
       "missing field `evidence`"},
      {R"(["ActiveProject",0.9,null,"DeterministicRule",[],null])", ""},
      {R"(["ActiveProject",0.9,null,"DeterministicRule",[]])",
       "invalid length 5, expected struct NodeAssessment with 6 elements"},
      {R"(["ActiveProject",0.9,null,"DeterministicRule",[],null,1])", "trailing characters"},
      {R"({"classification":{"Cache":null},"classification_confidence":1,"source":{"Model":null},"evidence":[]})", ""},
      {R"({"classification":{"Cache":1},"classification_confidence":1,"source":"Model","evidence":[]})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"classification":{"Cache":null,"Unknown":null},"classification_confidence":1,"source":"Model","evidence":[]})",
       "expected map with a single key"},
      {R"({"classification":3,"classification_confidence":1,"source":"Model","evidence":[]})",
       "invalid type: integer `3`, expected variant identifier"},
      {R"({"classification":"Cache","classification_confidence":null,"source":"Model","evidence":[]})",
       "invalid type: null, expected f64"},
      {R"({"classification":"Cache","classification_confidence":1,"source":"model","evidence":[]})",
       "unknown variant `model`, expected one of `DeterministicRule`, `DeterministicGraph`, `Model`, "
       "`HumanOverride`"},
      {R"({"classification":"Cache","classification_confidence":1,"source":"Model","evidence":[{"kind":"PathToken","value":"x","weight":1,"source":"Model"}]})",
       ""},
      {R"({"classification":"Cache","classification_confidence":1,"source":"Model","evidence":[["PathToken","x",1]]})",
       "invalid length 3, expected struct EvidenceAtom with 4 elements"},
      {R"("Cache")", R"(invalid type: string "Cache", expected struct NodeAssessment)"},
  };
  for (const Case& c : assessments) {
    auto read = graph::json::read_whole<NodeAssessment>(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error().to_string();
    } else {
      // Has to stop the test here, because calling `error()` on a result that holds a value is
      // undefined.
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << read.error().to_string();
    }
  }

  // The weight is given as the integer 1 and must still arrive as the double 1.0; the two members
  // left out must read as unset.
  auto read = graph::json::read_whole<NodeAssessment>(
      R"({"classification":"Cache","classification_confidence":1,"source":"Model","evidence":[{"kind":"PathToken","value":"x","weight":1,"source":"Model"}]})");
  EXPECT_EQ(read->evidence.at(0).weight, 1.0);
  EXPECT_FALSE(read->action_confidence.has_value());
  EXPECT_FALSE(read->rationale.has_value());

  // The unknown key `note` is skipped with its whole nested value, and the absent `inherited_from`
  // reads as unset. `reasons` has no such default, so the last text, which lacks it, must be
  // refused.
  auto provenance = graph::json::read_whole<SacredProvenance>(
      R"({"note":{"a":[1,2]},"reasons":["DirectPatternMatch"],"source_pattern":"*.db"})");
  ASSERT_TRUE(provenance.has_value()) << provenance.error().to_string();
  EXPECT_EQ(*provenance, (SacredProvenance{{graph::SacredReason::DirectPatternMatch}, "*.db", std::nullopt}));
  EXPECT_FALSE(graph::json::read_whole<SacredProvenance>(R"({"source_pattern":null})").has_value());
}

}  // namespace
