/*
 * Checks the report's size, rank and percentage rules on a small set of facts, and can gather
 * those facts from a parsed JSON tree. The reading helpers build on each other: read and
 * array_member both go through member, so a wrong parent or a missing key is told the same way
 * everywhere. Gathering stops at the first field that cannot be read and does not judge the
 * values; validate_contract does that afterwards on the finished facts.
 */
#include "report/report_contract.h"

#include <fmt/format.h>

namespace report {
namespace {

using kit::json::Kind;
using kit::json::Value;

constexpr std::size_t kMaxFindings = 10;
constexpr std::size_t kMaxTopClusters = 10;
constexpr std::size_t kMaxHeadlineBytes = 120;
constexpr std::size_t kMaxDetailBytes = 300;

// The pointer returned points into the object's own tree, so it is good only while that tree
// lives. The kind is checked first, so a list entry that is not an object is reported as such and
// not as a missing field.
std::expected<const Value*, ReportError> member(const Value& object, std::string_view key) {
  if (object.kind != Kind::Object)
    return std::unexpected(ReportError::schema(kit::json::invalid_type(object, "a map").to_string()));
  const Value* v = object.find(key);
  if (v == nullptr)
    return std::unexpected(
        ReportError::schema(kit::json::error_at(object, fmt::format("missing field `{}`", key)).to_string()));
  return v;
}

template <typename T>
std::expected<void, ReportError> read(const Value& object, std::string_view key, T& out) {
  auto v = member(object, key);
  if (!v) return std::unexpected(v.error());
  if (auto s = kit::json::decode(**v, out); !s) return std::unexpected(ReportError::schema(s.error().to_string()));
  return {};
}

// A missing member skips the kind check and its error is returned unchanged in v.
std::expected<const Value*, ReportError> array_member(const Value& object, std::string_view key) {
  auto v = member(object, key);
  if (v && (*v)->kind != Kind::Array)
    return std::unexpected(ReportError::schema(kit::json::invalid_type(**v, "a sequence").to_string()));
  return v;
}

}  // namespace

std::expected<void, ReportError> validate_contract(const ContractFacts& facts) {
  if (facts.findings.size() > kMaxFindings) return std::unexpected(ReportError::contract("findings exceeds 10 ranked items"));
  if (facts.top_cluster_count > kMaxTopClusters)
    return std::unexpected(ReportError::contract("top_clusters exceeds 10 items"));
  for (std::size_t i = 0; i < facts.findings.size(); ++i) {
    const ContractFinding& f = facts.findings[i];
    // Ranks 1, 3 fail at the second item, where 2 is due, with "finding rank 3 is out of
    // sequence". Since i starts at 0, a list starting at rank 0 fails at once, and so does a
    // repeated rank.
    if (f.rank != i + 1)
      return std::unexpected(ReportError::contract(fmt::format("finding rank {} is out of sequence", f.rank)));
    // The limit counts bytes, not characters: 61 letters of two bytes each make 122 and are
    // refused, while exactly 120 bytes pass.
    if (f.headline.size() > kMaxHeadlineBytes)
      return std::unexpected(ReportError::contract(fmt::format("headline too long at rank {}", f.rank)));
    if (f.detail.size() > kMaxDetailBytes)
      return std::unexpected(ReportError::contract(fmt::format("detail too long at rank {}", f.rank)));
  }
  std::uint64_t count_sum = 0;
  std::uint64_t pct_sum = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    count_sum |= facts.decision_counts[i];  // only "all zero or not" matters; no overflow
    // Four 32-bit values are added in 64 bits, so the sum cannot wrap round to 100.
    pct_sum += facts.decision_pcts[i];
  }
  // Shares of 33, 33, 33 and 0 add up to 99 and fail as soon as one count is not 0. With all
  // counts 0 the sum is not held to 100, so four zero shares pass.
  if (pct_sum != 100 && count_sum != 0)
    return std::unexpected(
        ReportError::contract(fmt::format("decision source percentages sum to {}, expected 100", pct_sum)));
  return {};
}

std::expected<ContractFacts, ReportError> contract_facts_from_json(const Value& report) {
  ContractFacts facts;
  auto findings = array_member(report, "findings");
  if (!findings) return std::unexpected(findings.error());
  // The items are all taken, even past the limit of 10, so that validate_contract can see the
  // excess and refuse it.
  for (const Value& item : (*findings)->items) {
    ContractFinding f;
    if (auto r = read(item, "rank", f.rank); !r) return std::unexpected(r.error());
    if (auto r = read(item, "headline", f.headline); !r) return std::unexpected(r.error());
    if (auto r = read(item, "detail", f.detail); !r) return std::unexpected(r.error());
    facts.findings.push_back(std::move(f));
  }
  auto duplicates = member(report, "duplicates");
  if (!duplicates) return std::unexpected(duplicates.error());
  auto clusters = array_member(**duplicates, "top_clusters");
  if (!clusters) return std::unexpected(clusters.error());
  // Just the length is needed by the rules, so the clusters themselves are not looked into.
  facts.top_cluster_count = (*clusters)->items.size();
  auto sources = member(report, "decision_sources");
  if (!sources) return std::unexpected(sources.error());
  // The order here fixes the slots of decision_counts and decision_pcts, so it must match the
  // order stated at ContractFacts. Each name gives two keys: "model" at index 2 reads model_count
  // and model_pct into slot 2.
  constexpr std::array<std::string_view, 4> kNames = {"deterministic_rule", "deterministic_graph", "model",
                                                      "unresolved"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (auto r = read(**sources, fmt::format("{}_count", kNames[i]), facts.decision_counts[i]); !r)
      return std::unexpected(r.error());
    if (auto r = read(**sources, fmt::format("{}_pct", kNames[i]), facts.decision_pcts[i]); !r)
      return std::unexpected(r.error());
  }
  return facts;
}

}  // namespace report
