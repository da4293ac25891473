#include "graph/assessment.h"

#include <algorithm>
#include <map>
#include <utility>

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

}  // namespace graph
