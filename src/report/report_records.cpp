/*
 * Packs texts into one string with end offsets, turns enum values into JSON names and gathers the
 * facts a report's contract is checked on. Both ReportTextList constructors go through push_back,
 * so bytes and ends grow together, and texts() and the ordering read back through operator[].
 */
#include "report/report_records.h"

#include <algorithm>

#include "report/report_contract.h"

namespace report {

ReportTextList::ReportTextList(std::initializer_list<std::string_view> texts) {
  ends.reserve(texts.size());
  for (std::string_view text : texts) push_back(text);
}

ReportTextList::ReportTextList(std::span<const std::string> texts) {
  ends.reserve(texts.size());
  for (const std::string& text : texts) push_back(text);
}

std::vector<std::string> ReportTextList::texts() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

// Compares text by text, since the joined bytes don't show where a text ends: {"a", "bc"} and
// {"ab", "c"} both hold abc, yet the first is less because "a" < "ab". A list that is the start of
// the other is the lesser.
std::strong_ordering ReportTextList::operator<=>(const ReportTextList& other) const {
  const std::size_t common = std::min(size(), other.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto c = (*this)[i] <=> other[i]; c != 0) return c;
  }
  return size() <=> other.size();
}

// The enum value is used as the index, unchecked, so each name array must keep its enum's
// declaration order.
std::string_view json_name(ReportFindingKind v) { return kFindingKindNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(ReportConfidenceBand v) { return kConfidenceBandNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(ReportFindingTag v) { return kFindingTagNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(ReportProjectType v) { return kProjectTypeNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(ReportTopClusterType v) { return kTopClusterTypeNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(ReportSacredReason v) { return kSacredReasonNames[static_cast<std::size_t>(v)]; }

std::expected<void, ReportError> DorrikReportV1::validate_contract() const {
  ContractFacts facts;
  facts.findings.reserve(findings.size());
  for (const ReportFinding& f : findings) facts.findings.push_back({f.rank, f.headline, f.detail});
  facts.top_cluster_count = duplicates.top_clusters.size();
  const ReportDecisionSources& d = decision_sources;
  // Counts and percentages are listed in the same source order, so entry i of both belongs to one
  // source.
  facts.decision_counts = {d.deterministic_rule_count, d.deterministic_graph_count, d.model_count,
                           d.unresolved_count};
  facts.decision_pcts = {d.deterministic_rule_pct, d.deterministic_graph_pct, d.model_pct, d.unresolved_pct};
  return report::validate_contract(facts);
}

}  // namespace report
