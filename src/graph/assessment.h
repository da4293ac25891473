// The vocabulary of every judgement about a graph node: weighted evidence,
// the assessment that classifies a node, and the provenance of a node's
// protection. Plain values; safe to share between threads when not mutated.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/classification.h"
#include "kit/json_pull.h"

namespace graph {

enum class EvidenceKind : std::uint8_t {
  PathToken,
  StructureSignal,
  TemporalSignal,
  DuplicateSignal,
  MetadataSignal,
  PolicyGate,
  HumanOverride,
  ModelReason,
};

enum class DecisionSource : std::uint8_t {
  DeterministicRule,
  DeterministicGraph,
  Model,
  HumanOverride,
};

enum class SacredReason : std::uint8_t {
  DirectPatternMatch,
  InheritedFromAncestor,
  MixedClusterEscalation,
  ClassificationImpliesSacred,
  UserOverrideProtected,
};

// Variant names in declaration order: the JSON texts.
inline constexpr std::array<std::string_view, 8> kEvidenceKindNames = {
    "PathToken",      "StructureSignal", "TemporalSignal", "DuplicateSignal",
    "MetadataSignal", "PolicyGate",      "HumanOverride",  "ModelReason",
};
inline constexpr std::array<std::string_view, 4> kDecisionSourceNames = {
    "DeterministicRule", "DeterministicGraph", "Model", "HumanOverride"};
inline constexpr std::array<std::string_view, 5> kSacredReasonNames = {
    "DirectPatternMatch", "InheritedFromAncestor", "MixedClusterEscalation",
    "ClassificationImpliesSacred", "UserOverrideProtected"};

std::string_view variant_name(EvidenceKind kind);
std::string_view variant_name(DecisionSource source);
std::string_view variant_name(SacredReason reason);

// One weighted reason for an assessment; `weight` lies in 0..1 once
// normalised.
struct EvidenceAtom {
  EvidenceKind kind = EvidenceKind::PathToken;
  std::string value;
  double weight = 0.0;
  DecisionSource source = DecisionSource::DeterministicRule;

  bool operator==(const EvidenceAtom&) const = default;
};

struct NodeAssessment {
  Classification classification = Classification::Unknown;
  double classification_confidence = 0.0;
  std::optional<double> action_confidence;
  DecisionSource source = DecisionSource::DeterministicRule;
  std::vector<EvidenceAtom> evidence;
  std::optional<std::string> rationale;

  bool operator==(const NodeAssessment&) const = default;
};

struct SacredProvenance {
  std::vector<SacredReason> reasons;
  std::optional<std::string> source_pattern;
  std::optional<std::string> inherited_from;

  bool operator==(const SacredProvenance&) const = default;
};

// The most atoms an evidence list keeps after normalisation.
inline constexpr std::size_t kMaxEvidenceAtoms = 64;

// Clamps weights to 0..1 (NaN stays), keeps one atom per (kind, value) with
// the greatest weight (the earliest among equals), sorts by the kind's name
// then the value, byte-wise, and keeps the first 64.
std::vector<EvidenceAtom> normalize_evidence(std::vector<EvidenceAtom> atoms);

// JSON: one object, keys in declaration order, every key present (null for
// an absent value; a non-finite real also null). Each writer returns false
// when a text was not valid UTF-8 (written byte for byte all the same).
bool write_json(std::string& out, const EvidenceAtom& atom);
bool write_json(std::string& out, const NodeAssessment& assessment);
bool write_json(std::string& out, const SacredProvenance& provenance);

// Readers of the object form (keys in any order, unknown keys skipped, a
// missing optional key read as absent) and of the array form (every field,
// in declaration order). Enumeration values read from their name or from
// {"Name":null}.
bool read_json(kit::json::PullReader& in, EvidenceAtom& out);
bool read_json(kit::json::PullReader& in, NodeAssessment& out);
bool read_json(kit::json::PullReader& in, SacredProvenance& out);

// An evidence atom's members in the order they are written: its field list
// (kit/json_fields.h), for the codecs that hold atoms.
template <typename F, typename R>
void evidence_atom_fields(F& f, R& atom) {
  f.required("kind", atom.kind);
  f.required("value", atom.value);
  f.required("weight", atom.weight);
  f.required("source", atom.source);
}

}  // namespace graph
