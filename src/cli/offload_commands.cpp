// The offload commands: plan, simulate, copy (gate 1), verify, evict
// (gate 2), rollback, and the remote variant offload-rsync. Each handler
// reads its options into a request, calls one offload workflow function
// and prints the result; the work is in src/flow/offload.
#include <cstdio>

#include <fmt/format.h>

#include "cli/command_text.h"
#include "cli/handlers.h"
#include "flow/offload.h"
#include "kit/path_confine.h"

namespace cli {

namespace {

namespace off = exec::offload;

constexpr std::string_view kPlanUsage =
    "usage: vantrel-dorrik offload-plan --dest-root <DIR> --output <PLAN.json> --sources PATH[,PATH...] | "
    "--sources-file <JSON> [--source-tier ID] [--dest-tier ID] [--relative-to DIR]";
constexpr std::string_view kSimulateUsage =
    "usage: vantrel-dorrik offload-simulate --plan <PLAN.json> [--dest-mount DIR] [--bundle <bundle.toml>]";
constexpr std::string_view kCopyUsage =
    "usage: vantrel-dorrik offload-copy --plan <PLAN.json> --journal <JOURNAL.json> --approved-by <WHO> "
    "--approval-ack <ACK> [--bundle <bundle.toml>]";
constexpr std::string_view kVerifyUsage = "usage: vantrel-dorrik offload-verify --journal <JOURNAL.json> [--plan PLAN]";
constexpr std::string_view kEvictUsage =
    "usage: vantrel-dorrik offload-evict --plan <PLAN.json> --journal <JOURNAL.json> --approved-by <WHO> "
    "--approval-ack <ACK> --verified-count N [--bundle <bundle.toml>]";
constexpr std::string_view kRollbackUsage = "usage: vantrel-dorrik offload-rollback --journal <JOURNAL.json>";
// Used when --host or --remote-root is absent. The same values are written out in kRsyncUsage, so
// a change here needs one there.
constexpr std::string_view kDefaultRsyncHost = "dorrik-tier";
constexpr std::string_view kDefaultRemoteRoot = "/mnt/t9/inbox/from-mac-dorrik/models-weights";
constexpr std::string_view kRsyncUsage =
    "usage: vantrel-dorrik offload-rsync --local <FILE> --remote-rel <REL> [--host dorrik-tier] "
    "[--remote-root /mnt/t9/inbox/from-mac-dorrik/models-weights] [--evict] [--receipt DIR] [--ssh-limit SECONDS] "
    "[--bundle <bundle.toml>]";

// The two notes are independent: a run can give both, one or neither. They only inform; the
// calling handler goes on and its result does not depend on them.
void print_receipt_warning(const flow::OffloadReceiptOutcome& receipt) {
  if (receipt.warning) fmt::print(stderr, "warning: {}\n", *receipt.warning);
  if (receipt.kept) fmt::print(stderr, "the receipt of an earlier run, {}, is kept as it was\n", *receipt.kept);
}

}  // namespace

// Without --output the error is the whole usage text; without --dest-root it names that option.
// The sources are passed on unchecked: --sources and --sources-file each arrive as an optional
// value, so judging whether one, both or neither was given falls to the workflow function.
CommandResult handle_offload_plan(const Args& args) {
  if (usage_asked(args, kPlanUsage)) return {};
  flow::OffloadPlanRequest request;
  auto output = flag_value(args, "--output");
  if (!output) return fail(kPlanUsage);
  auto dest_root = flag_value(args, "--dest-root");
  if (!dest_root) return fail("--dest-root <DIR> is required");
  request.output = *output;
  request.dest_root = *dest_root;
  // Assigned only when given, so that the tier already set in the request stays in force
  // otherwise.
  if (auto v = flag_value(args, "--source-tier")) request.source_tier = *v;
  if (auto v = flag_value(args, "--dest-tier")) request.dest_tier = *v;
  request.relative_to = flag_value(args, "--relative-to");
  request.sources_file = flag_value(args, "--sources-file");
  request.sources = flag_value(args, "--sources");
  auto plan = flow::run_offload_plan(request);
  if (!plan) return std::unexpected(plan.error());
  if (auto ack = off::required_copy_acknowledgement(*plan)) {
    fmt::print(stderr, "To copy: --approval-ack \"{}\"\n", *ack);
  }
  fmt::print(stderr, "offload-plan: {} files, {} bytes, plan_id={}, checksum {}\n", plan->files.size(),
             plan->total_bytes, plan->plan_id, std::string_view(plan->checksum).substr(0, 16));
  for (const std::string& note : flow::offload_plan_notes(*plan)) {
    // A control character in a note could break the line or alter the terminal, so the text is
    // escaped before printing.
    fmt::print(stderr, "offload-plan: note: {}\n", kit::escape_control(note));
  }
  return {};
}

// The JSON report is printed whatever the verdict, and a plan that would not succeed then ends the
// command as a failure. A script can thus read the issues from standard output and still get an
// unsuccessful result.
CommandResult handle_offload_simulate(const Args& args) {
  if (usage_asked(args, kSimulateUsage)) return {};
  auto plan = flag_value(args, "--plan");
  if (!plan || args.size() < 2) return fail(kSimulateUsage);
  flow::OffloadSimulateRequest request{*plan, flag_value(args, "--dest-mount"), flag_value(args, "--bundle")};
  auto report = flow::run_offload_simulate(request);
  if (!report) return std::unexpected(report.error());
  fmt::print("{}\n", report->json);
  // Standard output is usually buffered when it is not a terminal, so without the flush the JSON
  // could appear after the messages on standard error when both go to one place.
  std::fflush(stdout);
  if (!report->result.would_succeed) {
    // A file of several names passes every other check: what evict would
    // do with it is said in words too, and so is a mark the copy could not
    // change, with what to do.
    std::string named;
    // Two kinds of issue are repeated in words, while the count in the message covers them all.
    // With five issues of which one is a refused mark, the error says 5 issues and lists one line.
    for (const off::OffloadSimIssue& issue : report->result.issues) {
      if (issue.kind == off::SimIssueKind::NamesLeftBehind || issue.kind == off::SimIssueKind::MarkRefused) {
        named += "\n  " + kit::escape_control(issue.detail);
      }
    }
    return std::unexpected(
        fmt::format("offload-simulate: would_succeed=false ({} issues){}", report->result.issues.size(), named));
  }
  fmt::print(stderr, "offload-simulate: ok, {} entries clean\n", report->result.entries_ok);
  return {};
}

// Each missing option ends the command before the copy is called. A missing acknowledgement is
// answered with a text made for the given plan, so --plan has to be read first; the false passed
// there selects the copy gate, where handle_offload_evict passes true.
CommandResult handle_offload_copy(const Args& args) {
  if (usage_asked(args, kCopyUsage)) return {};
  flow::OffloadCopyRequest request;
  auto plan = flag_value(args, "--plan");
  if (!plan) return fail(kCopyUsage);
  auto journal = flag_value(args, "--journal");
  if (!journal) return fail("--journal <path> required");
  auto approved_by = flag_value(args, "--approved-by");
  if (!approved_by) return fail("--approved-by required");
  auto ack = flag_value(args, "--approval-ack");
  if (!ack) return fail(flow::missing_offload_acknowledgement(*plan, false));
  request = {*plan, *journal, *approved_by, *ack, flag_value(args, "--bundle")};
  auto report = flow::run_offload_copy(request);
  if (!report) return std::unexpected(report.error());
  print_receipt_warning(report->receipt);
  // The counts are printed before the refusals are looked at, so a partly successful copy reports
  // what it did and then fails. A run with two refused files prints its counts first and then an
  // error that names both.
  fmt::print(stderr, "offload-copy: copied={}, skipped={}, journal={}, receipt={}\n", report->result.copied_count,
             report->result.skipped_count, *journal, report->receipt.path);
  // The files refused alone (still written to, say) are named, with the ways on.
  if (!report->result.refused.empty()) {
    std::string named;
    for (const std::string& line : report->result.refused) named += "\n  refused: " + kit::escape_control(line);
    return std::unexpected(fmt::format(
        "offload-copy: {} entr(y/ies) refused, left as they are and not copied:{}\n  next: offload-copy with this "
        "journal copies a file once nothing writes to it (one changed since it was planned needs a new offload-plan); "
        "offload-verify checks the others, or offload-rollback --journal {} ends the run",
        report->result.refused.size(), named, kit::escape_control(*journal)));
  }
  return {};
}

// Only the journal is required. Giving --plan as well is how the evict acknowledgement is
// obtained, as the last message below tells the user.
CommandResult handle_offload_verify(const Args& args) {
  if (usage_asked(args, kVerifyUsage)) return {};
  auto journal = flag_value(args, "--journal");
  if (!journal) return fail(kVerifyUsage);
  auto report = flow::run_offload_verify({*journal, flag_value(args, "--plan")});
  if (!report) return std::unexpected(report.error());
  if (report->receipt) {
    print_receipt_warning(*report->receipt);
    fmt::print(stderr, "offload-verify receipt: {}\n", report->receipt->path);
  }
  fmt::print("{}\n", report->json);
  std::fflush(stdout);
  fmt::print(stderr, "offload-verify: verified={}\n", report->result.verified_count);
  if (auto left = flow::offload_verify_evict_leaves_text(report->result, *journal)) fmt::print(stderr, "{}\n", *left);
  // Records with nothing to check hold eviction back: the run says so.
  if (auto waiting = flow::offload_verify_not_copied_text(report->result)) return std::unexpected(*waiting);
  // The next step, eviction, and what it asks for.
  if (report->result.ready_to_evict && report->evict_acknowledgement) {
    // The number shown is journal_entries, not verified_count; it is meant to be passed to
    // offload-evict as --verified-count. This point is reached only when no uncopied records ended
    // the command above.
    fmt::print(stderr, "To evict: --verified-count {} --approval-ack \"{}\"\n", report->result.journal_entries,
               *report->evict_acknowledgement);
  } else if (report->result.ready_to_evict) {
    fmt::print(stderr,
               "To evict: --verified-count {} and the evict acknowledgement (offload-verify --plan <PLAN.json> "
               "prints it)\n",
               report->result.journal_entries);
  }
  return {};
}

// Five values are required, and a missing one ends the command before the workflow is called. The
// count is passed on as the user gave it; this handler does not compare it with the journal.
CommandResult handle_offload_evict(const Args& args) {
  if (usage_asked(args, kEvictUsage)) return {};
  auto plan = flag_value(args, "--plan");
  if (!plan) return fail(kEvictUsage);
  auto journal = flag_value(args, "--journal");
  if (!journal) return fail("--journal required");
  auto approved_by = flag_value(args, "--approved-by");
  if (!approved_by) return fail("--approved-by required");
  auto ack = flag_value(args, "--approval-ack");
  if (!ack) return fail(flow::missing_offload_acknowledgement(*plan, true));
  const auto count = flag_whole(args, "--verified-count");
  if (!count) return std::unexpected(count.error());
  // The check before this one caught a malformed number; this one catches an absent option, which
  // the parser does not treat as an error. A given 0 gets past both and is left to the workflow.
  if (!*count) return fail("--verified-count N required");
  flow::OffloadEvictRequest request{*plan, *journal, *approved_by, *ack, **count, flag_value(args, "--bundle")};
  auto report = flow::run_offload_evict(request);
  if (!report) return std::unexpected(report.error());
  print_receipt_warning(report->receipt);
  // A repeated eviction counts as success, so a script may run the command again; the separate
  // message keeps it from reading as a run that evicted nothing.
  if (report->already_evicted) {
    fmt::print(stderr, "offload-evict: already evicted, nothing left to remove; receipt={}\n", report->receipt.path);
    return {};
  }
  fmt::print(stderr, "offload-evict: evicted={}, receipt={}\n", report->evicted, report->receipt.path);
  return {};
}

// The JSON comes first, then the counted line, then changed files, then failures. Changed files
// alone do not fail the command; refused, left or evicted entries do.
CommandResult handle_offload_rollback(const Args& args) {
  if (usage_asked(args, kRollbackUsage)) return {};
  auto journal = flag_value(args, "--journal");
  if (!journal) return fail(kRollbackUsage);
  auto report = flow::run_offload_rollback(*journal);
  if (!report) return std::unexpected(report.error());
  fmt::print("{}\n", report->json);
  std::fflush(stdout);
  // Every entry of the journal is counted: what has nothing to undo too.
  const off::OffloadRollbackResult& counted = report->result;
  // Only counts other than zero are added. Two entries never copied and one refused give ", never
  // copied=2, refused=1" after the three fixed counts.
  std::string rest;
  if (counted.not_copied_count != 0) rest += fmt::format(", never copied={}", counted.not_copied_count);
  if (counted.rolled_back_before_count != 0) {
    rest += fmt::format(", rolled back before={}", counted.rolled_back_before_count);
  }
  if (!counted.refused_entries.empty()) rest += fmt::format(", refused={}", counted.refused_entries.size());
  if (!counted.left_entries.empty()) rest += fmt::format(", left={}", counted.left_entries.size());
  fmt::print(stderr, "offload-rollback: restored={}, already in place={}, irreversible={}{}\n",
             counted.rolled_back_count, counted.in_place_count, counted.irreversible_count, rest);
  // Sources still in place that changed since they were copied: the run
  // ends for them, each named with the copy it leaves on the tier.
  if (!counted.changed_entries.empty()) {
    std::string named;
    for (const std::string& line : counted.changed_entries) named += "\n  changed: " + kit::escape_control(line);
    fmt::print(stderr,
               "offload-rollback: {} file(s) changed since they were copied: each is left as it is, and its copy "
               "stays on the tier as your file:{}\n",
               counted.changed_entries.size(), named);
  }
  if (!report->result.refused_entries.empty()) {
    std::string named;
    for (const std::string& source : report->result.refused_entries)
      named += "\n  refused: " + kit::escape_control(source);
    // Refused entries end the command here, so the detailed texts for left or evicted ones are not
    // printed in that case; left ones still show as a number in the counted line.
    return std::unexpected(
        fmt::format("offload-rollback: {} entr(y/ies) refused: source exists and differs from the copy:{}",
                    report->result.refused_entries.size(), named));
  }
  // Every entry left and every one evicted is named, in one failure.
  const auto left = flow::offload_rollback_left_text(report->result);
  // Both texts are fetched before either is returned, since returning the first at once would hide
  // the second.
  const auto evicted = flow::offload_rollback_evicted_text(report->result);
  if (left && evicted) return std::unexpected(*left + "\n" + *evicted);
  if (left) return std::unexpected(*left);
  if (evicted) return std::unexpected(*evicted);
  return {};
}

// Works from one local file and a path below the remote root, with no plan or journal. Host and
// root fall back to the defaults above, and --evict is a switch that is off when absent.
CommandResult handle_offload_rsync(const Args& args) {
  if (usage_asked(args, kRsyncUsage)) return {};
  auto local = flag_value(args, "--local");
  if (!local) return fail(kRsyncUsage);
  auto remote_rel = flag_value(args, "--remote-rel");
  if (!remote_rel) return fail("--remote-rel required (path under remote root)");
  flow::OffloadRsyncRequest request;
  request.spec = {*local, *remote_rel, flag_value(args, "--host").value_or(std::string(kDefaultRsyncHost)),
                  flag_value(args, "--remote-root").value_or(std::string(kDefaultRemoteRoot))};
  request.evict = has_flag(args, "--evict");
  request.receipt_dir = flag_value(args, "--receipt");
  request.bundle = flag_value(args, "--bundle");
  auto limit = flag_whole(args, "--ssh-limit");
  if (!limit) return std::unexpected(limit.error());
  if (*limit) {
    // The range is tested before the cast, so the value fits 32 bits. 86400 seconds is one day: 1
    // and 86400 are accepted, 0 and 86401 are refused. Without the option the limit already in the
    // spec is kept.
    if (**limit < 1 || **limit > 86400) {
      return fail(fmt::format("--ssh-limit must be a whole number of seconds from 1 to 86400, got {}", **limit));
    }
    request.spec.ssh_limit_seconds = static_cast<std::uint32_t>(**limit);
  }
  auto report = flow::run_offload_rsync(request);
  if (!report) return std::unexpected(report.error());
  if (request.receipt_dir) fmt::print(stderr, "receipts written under {}\n", *request.receipt_dir);
  fmt::print("{}\n", exec::offload_rsync::receipts_to_json(report->receipts));
  std::fflush(stdout);
  // The last receipt carries the verdict shown for the whole run. The emptiness test has to come
  // first, because back() on an empty vector is undefined; an empty list prints verified=false
  // evicted=false.
  const bool verified = !report->receipts.empty() && report->receipts.back().verified;
  const bool evicted = !report->receipts.empty() && report->receipts.back().evicted;
  fmt::print(stderr, "offload-rsync: phases={} verified={} evicted={}\n", report->receipts.size(), verified, evicted);
  return {};
}

}  // namespace cli
