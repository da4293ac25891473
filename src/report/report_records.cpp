#include "report/report_records.h"

#include "report/report_contract.h"

namespace report {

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
  facts.decision_counts = {d.deterministic_rule_count, d.deterministic_graph_count, d.model_count,
                           d.unresolved_count};
  facts.decision_pcts = {d.deterministic_rule_pct, d.deterministic_graph_pct, d.model_pct, d.unresolved_pct};
  return report::validate_contract(facts);
}

}  // namespace report
