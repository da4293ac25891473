#include "graph/assessment.h"

#include <algorithm>
#include <map>
#include <utility>

#include "graph/json_fields.h"

namespace graph {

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

std::vector<EvidenceAtom> normalize_evidence(std::vector<EvidenceAtom> atoms) {
  std::vector<EvidenceAtom> merged;
  std::map<std::pair<EvidenceKind, std::string_view>, std::size_t> slot_of;
  merged.reserve(atoms.size());
  for (EvidenceAtom& atom : atoms) {
    atom.weight = clamp_weight(atom.weight);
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
  std::stable_sort(merged.begin(), merged.end(), sorts_before);
  if (merged.size() > kMaxEvidenceAtoms) merged.resize(kMaxEvidenceAtoms);
  return merged;
}

// ---- JSON

bool write_json(std::string& out, const EvidenceAtom& atom) {
  out.append("{\"kind\":\"").append(variant_name(atom.kind)).append("\",\"value\":");
  bool valid = json::append_string(out, atom.value);
  out.append(",\"weight\":");
  json::append_f64(out, atom.weight);
  out.append(",\"source\":\"").append(variant_name(atom.source)).append("\"}");
  return valid;
}

bool write_json(std::string& out, const NodeAssessment& assessment) {
  out.append("{\"classification\":\"").append(variant_name(assessment.classification));
  out.append("\",\"classification_confidence\":");
  json::append_f64(out, assessment.classification_confidence);
  out.append(",\"action_confidence\":");
  if (assessment.action_confidence) {
    json::append_f64(out, *assessment.action_confidence);
  } else {
    out.append("null");
  }
  out.append(",\"source\":\"").append(variant_name(assessment.source)).append("\",\"evidence\":[");
  bool valid = true;
  for (std::size_t i = 0; i < assessment.evidence.size(); ++i) {
    if (i != 0) out.push_back(',');
    valid &= write_json(out, assessment.evidence[i]);
  }
  out.append("],\"rationale\":");
  valid &= json::append_optional_string(out, assessment.rationale);
  out.push_back('}');
  return valid;
}

bool write_json(std::string& out, const SacredProvenance& provenance) {
  out.append("{\"reasons\":[");
  for (std::size_t i = 0; i < provenance.reasons.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('"');
    out.append(variant_name(provenance.reasons[i]));
    out.push_back('"');
  }
  out.append("],\"source_pattern\":");
  bool valid = json::append_optional_string(out, provenance.source_pattern);
  out.append(",\"inherited_from\":");
  valid &= json::append_optional_string(out, provenance.inherited_from);
  out.push_back('}');
  return valid;
}

namespace {

constexpr std::array<std::string_view, 4> kAtomFields = {"kind", "value", "weight", "source"};
constexpr std::array<int, 4> kAtomRequired = {0, 1, 2, 3};
constexpr json::RecordShape kAtomShape{"struct EvidenceAtom", kAtomFields, kAtomRequired, true, 4};

constexpr std::array<std::string_view, 6> kAssessmentFields = {
    "classification", "classification_confidence", "action_confidence", "source", "evidence",
    "rationale"};
constexpr std::array<int, 4> kAssessmentRequired = {0, 1, 3, 4};
constexpr json::RecordShape kAssessmentShape{"struct NodeAssessment", kAssessmentFields,
                                             kAssessmentRequired, true, 6};

constexpr std::array<std::string_view, 3> kProvenanceFields = {"reasons", "source_pattern",
                                                               "inherited_from"};
constexpr std::array<int, 1> kProvenanceRequired = {0};
constexpr json::RecordShape kProvenanceShape{"struct SacredProvenance", kProvenanceFields,
                                             kProvenanceRequired, true, 3};

bool read_atom_field(kit::json::PullReader& in, EvidenceAtom& out, int index) {
  switch (index) {
    case 0: return json::read_enum(in, kEvidenceKindNames, out.kind);
    case 1: return in.read_string(out.value);
    case 2: return in.read_f64(out.weight);
    default: return json::read_enum(in, kDecisionSourceNames, out.source);
  }
}

bool read_evidence_list(kit::json::PullReader& in, std::vector<EvidenceAtom>& out) {
  return json::read_list(in, out, [](kit::json::PullReader& r, EvidenceAtom& a) { return read_json(r, a); });
}

bool read_assessment_field(kit::json::PullReader& in, NodeAssessment& out, int index) {
  switch (index) {
    case 0: return json::read_enum(in, kClassificationNames, out.classification);
    case 1: return in.read_f64(out.classification_confidence);
    case 2:
      return json::read_optional(in, out.action_confidence,
                                 [](kit::json::PullReader& r, double& v) { return r.read_f64(v); });
    case 3: return json::read_enum(in, kDecisionSourceNames, out.source);
    case 4: return read_evidence_list(in, out.evidence);
    default: return json::read_optional_string(in, out.rationale);
  }
}

bool read_reason_list(kit::json::PullReader& in, std::vector<SacredReason>& out) {
  return json::read_list(in, out, [](kit::json::PullReader& r, SacredReason& reason) {
    return json::read_enum(r, kSacredReasonNames, reason);
  });
}

bool read_provenance_field(kit::json::PullReader& in, SacredProvenance& out, int index) {
  switch (index) {
    case 0: return read_reason_list(in, out.reasons);
    case 1: return json::read_optional_string(in, out.source_pattern);
    default: return json::read_optional_string(in, out.inherited_from);
  }
}

}  // namespace

bool read_json(kit::json::PullReader& in, EvidenceAtom& out) {
  return json::read_record(in, kAtomShape, out, read_atom_field);
}

bool read_json(kit::json::PullReader& in, NodeAssessment& out) {
  return json::read_record(in, kAssessmentShape, out, read_assessment_field);
}

bool read_json(kit::json::PullReader& in, SacredProvenance& out) {
  return json::read_record(in, kProvenanceShape, out, read_provenance_field);
}

}  // namespace graph
