/*
 * Gives assessment enums their names, reduces evidence lists to a normal form, and writes and
 * reads the assessment records as JSON. Normalizing clamps, merges, sorts and cuts, in that order.
 * The JSON functions go through one codec that describes each record's members once and takes its
 * enum names from the same tables as variant_name. Nothing here normalizes on writing or reading;
 * a caller that wants the normal form calls normalize_evidence itself.
 */
#include "graph/assessment.h"

#include <algorithm>
#include <map>
#include <utility>

#include "graph/record_codec.h"

namespace graph {

// The enumerator's number is the index into the name table, so the table must list its names in
// enumerator order. The same holds for the two overloads below.
std::string_view variant_name(EvidenceKind kind) {
  return kEvidenceKindNames.at(static_cast<std::size_t>(kind));
}

std::string_view variant_name(DecisionSource source) {
  return kDecisionSourceNames.at(static_cast<std::size_t>(source));
}

std::string_view variant_name(SacredReason reason) {
  return kSacredReasonNames.at(static_cast<std::size_t>(reason));
}

namespace {

double clamp_weight(double weight) {
  if (weight < 0.0) return 0.0;
  if (weight > 1.0) return 1.0;
  return weight;  // NaN compares false both ways and stays as it is
}

// Orders atoms by the kind's JSON name, then by the value, both byte-wise.
bool sorts_before(const EvidenceAtom& a, const EvidenceAtom& b) {
  std::string_view ka = variant_name(a.kind);
  std::string_view kb = variant_name(b.kind);
  if (ka != kb) return ka < kb;
  return std::string_view(a.value) < std::string_view(b.value);
}

}  // namespace

// Keeps one atom per kind and value, with the highest clamped weight and the source that gave it.
// Two atoms alike in kind and value with weights 0.4 and 1.7 become one: 1.7 is clamped to 1.0,
// which beats 0.4, so the second's source is taken too. On equal weights the first one seen stays.
std::vector<EvidenceAtom> normalize_evidence(std::vector<EvidenceAtom> atoms) {
  std::vector<EvidenceAtom> merged;
  std::map<std::pair<EvidenceKind, std::string_view>, std::size_t> slot_of;
  merged.reserve(atoms.size());
  for (EvidenceAtom& atom : atoms) {
    atom.weight = clamp_weight(atom.weight);
    // This key views the incoming atom and serves the lookup only; the stored key has to view the
    // merged copy, because the atom is moved from.
    auto found = slot_of.find({atom.kind, atom.value});
    if (found == slot_of.end()) {
      merged.push_back(std::move(atom));
      // The key views the moved-to value, which `merged` keeps in place
      // because it never reallocates (reserved above).
      slot_of.emplace(std::pair{merged.back().kind, std::string_view(merged.back().value)},
                      merged.size() - 1);
    } else if (atom.weight > merged[found->second].weight) {
      // Same kind and value, so the key's view stays valid after the swap.
      std::swap(merged[found->second].weight, atom.weight);
      merged[found->second].source = atom.source;
    }
  }
  // Sorting moves the atoms, which makes the slots and views in slot_of stale, so it has to wait
  // until merging is done.
  std::stable_sort(merged.begin(), merged.end(), sorts_before);
  // The cut comes after the sort and drops the atoms last in name and value order, whatever their
  // weight.
  if (merged.size() > kMaxEvidenceAtoms) merged.resize(kMaxEvidenceAtoms);
  return merged;
}

// ---- JSON

namespace {

using kit::json::OneOf;

// The members of each record in the order they are written.
struct AssessmentCodec : json::RecordCodec<AssessmentCodec> {
  template <typename T>
  static constexpr bool array_form = true;

  static constexpr std::string_view name(std::type_identity<EvidenceAtom>) { return "EvidenceAtom"; }
  // R is a template parameter so that one member list can serve both write_json, which has a const
  // record, and read_json, which fills one.
  template <typename F, OneOf<EvidenceAtom> R>
  static void fields(F& f, R& a) {
    evidence_atom_fields(f, a);
  }

  static constexpr std::string_view name(std::type_identity<NodeAssessment>) { return "NodeAssessment"; }
  template <typename F, OneOf<NodeAssessment> R>
  static void fields(F& f, R& a) {
    f.required("classification", a.classification);
    f.required("classification_confidence", a.classification_confidence);
    f.nullable("action_confidence", a.action_confidence);
    f.required("source", a.source);
    f.required("evidence", a.evidence);
    f.nullable("rationale", a.rationale);
  }

  static constexpr std::string_view name(std::type_identity<SacredProvenance>) { return "SacredProvenance"; }
  template <typename F, OneOf<SacredProvenance> R>
  static void fields(F& f, R& p) {
    f.required("reasons", p.reasons);
    f.nullable("source_pattern", p.source_pattern);
    f.nullable("inherited_from", p.inherited_from);
  }

  // An enumerator added to one of these enums needs its name in the matching table, for JSON and
  // variant_name alike.
  static std::span<const std::string_view> names(EvidenceKind) { return kEvidenceKindNames; }
  static std::span<const std::string_view> names(DecisionSource) { return kDecisionSourceNames; }
  static std::span<const std::string_view> names(SacredReason) { return kSacredReasonNames; }
  static std::span<const std::string_view> names(Classification) { return kClassificationNames; }
};

}  // namespace

// The result is the codec's valid flag, with no error text, so callers should test it before they
// use the output.
bool write_json(std::string& out, const EvidenceAtom& atom) {
  return json::append_record<AssessmentCodec>(out, atom).valid;
}

bool write_json(std::string& out, const NodeAssessment& assessment) {
  return json::append_record<AssessmentCodec>(out, assessment).valid;
}

bool write_json(std::string& out, const SacredProvenance& provenance) {
  return json::append_record<AssessmentCodec>(out, provenance).valid;
}

bool read_json(kit::json::PullReader& in, EvidenceAtom& out) {
  return kit::json::pull_record<AssessmentCodec>(in, out);
}

bool read_json(kit::json::PullReader& in, NodeAssessment& out) {
  return kit::json::pull_record<AssessmentCodec>(in, out);
}

bool read_json(kit::json::PullReader& in, SacredProvenance& out) {
  return kit::json::pull_record<AssessmentCodec>(in, out);
}

}  // namespace graph
