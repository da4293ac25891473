#include "cli/output_checks.h"

#include "graph/database_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace cli {

namespace {

using K = kit::OutputKind;

struct CommandOutputs {
  std::string_view word;
  std::span<const OutputOption> options;
};

constexpr OutputOption kScan[] = {{"--db", K::Database},        {"--output", K::Summary},
                                  {"--stats", K::Stats},         {"--report-json", K::ReportJson},
                                  {"--report-html", K::ReportHtml}};
constexpr OutputOption kPlanOutput[] = {{"--output", K::Plan}};
constexpr OutputOption kCensusOutput[] = {{"--output", K::Census}};
constexpr OutputOption kPacketOutput[] = {{"--output", K::Packet}};
constexpr OutputOption kDocumentOut[] = {{"--out", K::Document}};
constexpr OutputOption kJournal[] = {{"--journal", K::Journal}};
constexpr OutputOption kRoute[] = {{"--plan-out", K::Plan}, {"--journal", K::Journal}};

constexpr CommandOutputs kOutputs[] = {
    {"scan", kScan},
    {"plan", kPlanOutput},
    {"structure-plan", kPlanOutput},
    {"plan-filter", kPlanOutput},
    {"offload-plan", kPlanOutput},
    {"photos-plan", kPlanOutput},
    {"inbox-plan", kPlanOutput},
    {"migration-plan", kPlanOutput},
    {"models-plan", kPlanOutput},
    {"dj-plan", kPlanOutput},
    {"hardlink-plan", kPlanOutput},
    {"caches-plan", kPlanOutput},
    {"census-delta", kCensusOutput},
    {"photos-census", kCensusOutput},
    {"inbox-census", kCensusOutput},
    {"migration-census", kCensusOutput},
    {"models-census", kCensusOutput},
    {"dj-census", kCensusOutput},
    {"caches-census", kCensusOutput},
    {"locality-census", kCensusOutput},
    {"stale-report", kCensusOutput},
    {"federation-wrap", kPacketOutput},
    {"compile-handoff", kPacketOutput},
    {"verify-receipts", kDocumentOut},
    {"style-draft", kDocumentOut},
    {"style-export", kDocumentOut},
    {"transcript-run", kDocumentOut},
    {"execute", kJournal},
    {"offload-copy", kJournal},
    {"route", kRoute},
};

constexpr OutputOption kDatabaseInput{"--db", K::Database};

}  // namespace

std::span<const OutputOption> output_options(std::string_view word) {
  for (const CommandOutputs& c : kOutputs) {
    if (c.word == word) return c.options;
  }
  return {};
}

std::expected<void, std::string> check_output_paths(std::string_view word, const Args& args) {
  std::vector<OutputOption> checked(output_options(word).begin(), output_options(word).end());
  const bool db_listed =
      std::any_of(checked.begin(), checked.end(), [](const OutputOption& o) { return o.flag == "--db"; });
  if (!db_listed) checked.push_back(kDatabaseInput);
  // Every other value on the line may name a file the command reads or
  // writes: the database, a plan, a census, another output.
  std::vector<std::string> values;
  for (const std::string& arg : args) {
    if (!arg.starts_with("--")) values.push_back(arg);
  }
  for (const OutputOption& option : checked) {
    const std::optional<std::string> path = flag_value(args, option.flag);
    if (!path || path->empty()) continue;
    // The same name given to another option: say which.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] != *path) continue;
      const bool own = i > 0 && args[i - 1] == option.flag;
      if (own) continue;
      const std::string named_by = i > 0 && args[i - 1].starts_with("--") ? args[i - 1] : std::string("an input");
      return std::unexpected(kit::OutputRefusal{*path, "it is also given as " + named_by}.display());
    }
    // A database the command reads (or records into) must be one; whether
    // it exists is the command's to say.
    if (option.flag == kDatabaseInput.flag && !db_listed) {
      struct ::stat st{};
      if (::lstat(path->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
      if (auto usable = graph::check_database_file(*path); !usable) return std::unexpected(usable.error());
      continue;
    }
    kit::OutputClaim claim{option.kind, values};
    // The output's own value is not another file.
    if (auto own = std::find(claim.others.begin(), claim.others.end(), *path); own != claim.others.end()) {
      claim.others.erase(own);
    }
    if (auto ok = kit::check_output(*path, claim); !ok) return std::unexpected(ok.error().display());
  }
  return {};
}

}  // namespace cli
