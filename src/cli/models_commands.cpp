// Handlers of the models pack commands: each reads its options into the
// pack's request, calls the pack's command function and prints the outcome.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/handlers.h"
#include "kit/text.h"
#include "packs/models_pack.h"

namespace cli {
namespace {

constexpr const char* kModelsCensusUsage =
    "usage: vantrel-dorrik models-census --db <GRAPH_DB> [--output <JSON>] [--roots PATH,PATH]";

void print_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The --roots value split at commas, each piece trimmed, empty pieces
// dropped; none when the option is absent (the pack's defaults apply).
std::optional<std::vector<std::filesystem::path>> root_list(const Args& args) {
  const auto value = flag_value(args, "--roots");
  if (!value) return std::nullopt;
  std::vector<std::filesystem::path> roots;
  std::size_t start = 0;
  while (start <= value->size()) {
    std::size_t end = value->find(',', start);
    if (end == std::string::npos) end = value->size();
    const std::string_view piece =
        kit::trim_unicode_whitespace(std::string_view(*value).substr(start, end - start));
    if (!piece.empty()) roots.emplace_back(std::string(piece));
    start = end + 1;
  }
  return roots;
}

models_pack::PinSet pin_set(const Args& args) {
  const std::vector<std::string> pins = flag_values(args, "--pin");
  return models_pack::PinSet(pins.begin(), pins.end());
}

// The map as {"key": count, ...}.
std::string debug_map(const std::map<std::string, std::uint64_t>& map) {
  std::string out = "{";
  for (const auto& [key, count] : map) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": {}", key, count);
  }
  return out + "}";
}

}  // namespace

CommandResult handle_models_census(const Args& args) {
  const auto db = flag_value(args, "--db");
  if (!db) return std::unexpected(kModelsCensusUsage);
  models_pack::ModelsCensusRequest request{*db, flag_value(args, "--output"), root_list(args), pin_set(args)};
  auto outcome = models_pack::run_models_census(request);
  if (!outcome) return std::unexpected(outcome.error());
  if (request.output) {
    print_err(fmt::format("models-census written: {}\n", *request.output));
  } else {
    std::fwrite(outcome->json.data(), 1, outcome->json.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  const models_pack::ModelsCensus& census = outcome->census;
  print_err(fmt::format("models-census: {} files, {} allocated bytes, tiers={}\n", census.total_files,
                        census.total_allocated_bytes, debug_map(census.by_tier)));
  return {};
}

}  // namespace cli
