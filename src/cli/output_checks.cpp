#include "cli/output_checks.h"

#include "graph/database_file.h"

#include <fmt/format.h>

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
constexpr OutputOption kActionPlanOutput[] = {{"--output", K::ActionPlan}};
constexpr OutputOption kOffloadPlanOutput[] = {{"--output", K::OffloadPlan}};
constexpr OutputOption kPhotosCensusOutput[] = {{"--output", K::PhotosCensus}};
constexpr OutputOption kInboxCensusOutput[] = {{"--output", K::InboxCensus}};
constexpr OutputOption kMigrationCensusOutput[] = {{"--output", K::MigrationCensus}};
constexpr OutputOption kModelsCensusOutput[] = {{"--output", K::ModelsCensus}};
constexpr OutputOption kDjCensusOutput[] = {{"--output", K::DjCensus}};
constexpr OutputOption kCachesCensusOutput[] = {{"--output", K::CachesCensus}};
constexpr OutputOption kLocalityCensusOutput[] = {{"--output", K::LocalityCensus}};
constexpr OutputOption kCensusDeltaOutput[] = {{"--output", K::CensusDelta}};
constexpr OutputOption kStaleReportOutput[] = {{"--output", K::StaleReport}};
constexpr OutputOption kEnvelopeOutput[] = {{"--output", K::Envelope}};
constexpr OutputOption kReceiptReportOut[] = {{"--out", K::ReceiptReport}};
constexpr OutputOption kStyleTemplateOut[] = {{"--out", K::StyleTemplate}};
constexpr OutputOption kTranscriptOut[] = {{"--out", K::Transcript}};
constexpr OutputOption kRunJournal[] = {{"--journal", K::RunJournal}};
constexpr OutputOption kOffloadJournal[] = {{"--journal", K::OffloadJournal}};
constexpr OutputOption kRoute[] = {{"--plan-out", K::RoutePlan}, {"--journal", K::RunJournal}};

// Every command that writes a file an option names, each option with the
// one kind of file it writes there. suggest and census write under a
// folder, into a run folder of their own (census's packet is checked as a
// census packet when it is written); once writes into a fresh run folder;
// offload-rsync's receipts are named by the run. The journal options of
// offload-verify, offload-evict and offload-rollback, and rollback's,
// name a journal the command reads and brings up to date, not an output.
constexpr CommandOutputs kOutputs[] = {
    {"scan", kScan},
    {"plan", kActionPlanOutput},
    {"structure-plan", kActionPlanOutput},
    {"plan-filter", kActionPlanOutput},
    {"offload-plan", kOffloadPlanOutput},
    {"photos-plan", kActionPlanOutput},
    {"inbox-plan", kActionPlanOutput},
    {"migration-plan", kActionPlanOutput},
    {"models-plan", kActionPlanOutput},
    {"dj-plan", kActionPlanOutput},
    {"hardlink-plan", kActionPlanOutput},
    {"caches-plan", kActionPlanOutput},
    {"photos-census", kPhotosCensusOutput},
    {"inbox-census", kInboxCensusOutput},
    {"migration-census", kMigrationCensusOutput},
    {"models-census", kModelsCensusOutput},
    {"dj-census", kDjCensusOutput},
    {"caches-census", kCachesCensusOutput},
    {"locality-census", kLocalityCensusOutput},
    {"census-delta", kCensusDeltaOutput},
    {"stale-report", kStaleReportOutput},
    {"federation-wrap", kEnvelopeOutput},
    {"compile-handoff", kEnvelopeOutput},
    {"verify-receipts", kReceiptReportOut},
    {"style-draft", kStyleTemplateOut},
    {"style-export", kStyleTemplateOut},
    {"transcript-run", kTranscriptOut},
    {"execute", kRunJournal},
    {"offload-copy", kOffloadJournal},
    {"route", kRoute},
};

constexpr OutputOption kDatabaseInput{"--db", K::Database};

// The options that name a folder the command writes into.
struct FolderOutput {
  std::string_view word;
  std::string_view flag;
};
constexpr FolderOutput kFolderOutputs[] = {
    {"suggest", "--output"}, {"census", "--output"}, {"offload-rsync", "--receipt"}};

}  // namespace

std::span<const OutputOption> output_options(std::string_view word) {
  for (const CommandOutputs& c : kOutputs) {
    if (c.word == word) return c.options;
  }
  return {};
}

bool prints_an_output(std::string_view word, const Args& args) {
  return std::any_of(output_options(word).begin(), output_options(word).end(), [&](const OutputOption& option) {
    const std::optional<std::string> path = flag_value(args, option.flag);
    return path && kit::names_standard_output(*path);
  });
}

std::expected<void, std::string> check_output_paths(std::string_view word, const Args& args) {
  for (const FolderOutput& folder : kFolderOutputs) {
    if (folder.word != word) continue;
    const std::optional<std::string> path = flag_value(args, folder.flag);
    if (path && kit::names_standard_output(*path)) {
      return std::unexpected(
          kit::OutputRefusal{*path, fmt::format("{} names a folder, which is never printed; name a folder", folder.flag)}
              .display());
    }
  }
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
    if (auto ok = kit::check_output(*path, claim); !ok) {
      kit::OutputRefusal refusal = ok.error();
      // A database the command only opens is never replaced by it.
      if (refusal.foreign && !db_listed && option.flag == kDatabaseInput.flag) {
        refusal = {refusal.path,
                   "it is an existing file that is not a database (only an earlier database is replaced)"};
      }
      return std::unexpected(refusal.display());
    }
  }
  return {};
}

}  // namespace cli
