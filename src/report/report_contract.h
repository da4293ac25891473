// The report contract: the rules of the volume report that its JSON Schema
// cannot express. At most 10 findings ranked 1, 2, 3, ... in list order, with
// headlines of at most 120 and details of at most 300 bytes of UTF-8; at most
// 10 top clusters; decision-source percentages that add up to 100 unless all
// four counts are 0.
//
// ContractFacts holds just what the rules read, so that both the report
// record and a parsed report JSON tree can be checked.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kit/json_read.h"
#include "report/report_error.h"

namespace report {

struct ContractFinding {
  std::uint64_t rank = 0;
  std::string headline;
  std::string detail;
};

struct ContractFacts {
  std::vector<ContractFinding> findings;
  std::size_t top_cluster_count = 0;
  // Rule, graph, model, unresolved, in that order.
  std::array<std::uint64_t, 4> decision_counts{};
  std::array<std::uint32_t, 4> decision_pcts{};
};

// The first broken rule as ReportError::Contract, in the order above.
std::expected<void, ReportError> validate_contract(const ContractFacts& facts);

// The facts of a report JSON tree. A member that is missing or of the wrong
// kind is ReportError::Schema with the JSON reader's message, as reading the
// tree as a report would give.
std::expected<ContractFacts, ReportError> contract_facts_from_json(const kit::json::Value& report);

}  // namespace report
