/*
 * Carries out the offload commands from plan to rollback, plus a separate copy of one local file
 * to a remote host over rsync. The plan file ties the phases together: planning writes it,
 * simulate, copy and evict read it back, and verify reads it when its path is given, while
 * rollback works from the journal alone. The phases run in the order plan, copy, verify, evict,
 * and a verify that is given the plan hands out the acknowledgement evict compares against. Copy,
 * verify, evict and rollback load the machine's receipt key before they touch the journal. A phase
 * receipt that cannot be written becomes a warning beside the result, but in the rsync run it is
 * an error.
 */
#include "flow/offload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "exec/offload/offload_journal.h"
#include "exec/offload/offload_receipt.h"
#include "exec/receipts/keys.h"
#include "flow/output_paths.h"
#include "flow/pack_files.h"
#include "kit/atomic_write.h"
#include "kit/beneath.h"
#include "kit/json_read.h"
#include "kit/json_tree.h"
#include "kit/json_write.h"
#include "kit/own_files.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"
#include "kit/uuid.h"
#include "packs/pack_move_plan.h"
#include "policy/protected_paths.h"
#include "policy/resolve_bundle.h"

namespace flow {

namespace off = exec::offload;
namespace receipts = exec::receipts;
namespace rsync = exec::offload_rsync;

namespace {

// Joins a relative path to the current folder without following links or folding "..", so the
// protection checks can still judge the path as it was written. When the current folder cannot be
// read the path comes back unchanged, and may then still be relative.
std::string absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

// The two prefixes tell a file that could not be read from one that was read but holds no valid
// plan. The read error names the path, as the reason alone would not say which file was meant.
std::expected<off::OffloadPlan, std::string> load_plan(const std::string& path) {
  auto text = off::read_text_file(path);
  if (!text) return std::unexpected(fmt::format("read plan: {}: {}", path, text.error()));
  auto plan = off::plan_from_json(*text);
  if (!plan) return std::unexpected(fmt::format("parse plan: {}", plan.error()));
  return std::move(*plan);
}

// The protection the bundle names (the base bundle when none is given).
std::expected<policy::SacredPathConfig, std::string> sacred_config(const std::optional<std::string>& bundle) {
  // resolve_bundle reads command-line style arguments, so the bundle name is handed over as a
  // "--bundle" pair; an empty list selects the base bundle. The span points into args, which has
  // to outlive the call.
  std::vector<std::string> args;
  if (bundle) args = {"--bundle", *bundle};
  VD_TRY_ASSIGN(auto loaded, policy::resolve_bundle(std::span<const std::string>(args)));
  return std::move(loaded.sacred_paths);
}

// Gathers the named sources from the JSON file or, without one, from the comma-separated text, and
// makes them absolute. An empty array or a text of nothing but commas gives an empty list here,
// not an error; the error is for a request with neither field set.
std::expected<std::vector<off::OffloadSource>, std::string> sources_of(const OffloadPlanRequest& request) {
  std::vector<off::OffloadSource> sources;
  if (request.sources_file) {
    auto text = off::read_text_file(*request.sources_file);
    if (!text) return std::unexpected(fmt::format("read sources-file: {}: {}", *request.sources_file, text.error()));
    auto root = kit::json::parse(*text);
    if (!root) return std::unexpected(fmt::format("parse sources-file: {}", root.error().to_string()));
    if (root->kind != kit::json::Kind::Array) return std::unexpected(std::string("sources-file must be a JSON array"));
    for (const auto& item : root->items) {
      if (item.kind == kit::json::Kind::String) {
        // A plain string carries no size, and neither does a path from the comma-separated text,
        // so such entries go on with an unset size instead of zero, which would read as an empty
        // file.
        sources.emplace_back(item.text, std::nullopt);
      } else if (item.kind == kit::json::Kind::Object) {
        const auto* path = item.find("path");
        if (!path || path->kind != kit::json::Kind::String) {
          return std::unexpected(std::string("sources-file object needs path"));
        }
        const auto* size = item.find("size_bytes");
        std::optional<std::uint64_t> bytes;
        // A size counts when the JSON value is an unsigned integer. A size of another kind, such
        // as text or a negative number, is passed over and the entry is kept with its size unset.
        if (size && size->kind == kit::json::Kind::UInt) bytes = size->uint;
        sources.emplace_back(path->text, bytes);
      }
    }
  } else if (request.sources) {
    std::string_view rest = *request.sources;
    while (true) {
      const auto comma = rest.find(',');
      // With no comma left, comma is npos and substr takes all that remains, so the last piece
      // needs no handling of its own. Blank pieces are dropped: "a, ,b" gives the two sources "a"
      // and "b". A path that holds a comma can only be named through the sources file.
      std::string_view piece = kit::trim_unicode_whitespace(rest.substr(0, comma));
      if (!piece.empty()) sources.emplace_back(std::string(piece), std::nullopt);
      // Has to come before the step past the comma: npos + 1 wraps to 0, so nothing would be
      // removed and the loop would read the last piece forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    return std::unexpected(std::string("--sources PATHS or --sources-file JSON required"));
  }
  for (auto& source : sources) source.first = absolute(source.first);
  return sources;
}

// Writes the receipt of a phase that has already run. A failure is therefore put into the warning
// instead of being returned as an error, so that the caller still reports what the phase did. The
// path is filled in either way; on failure it is the place the receipt was meant for.
OffloadReceiptOutcome write_receipt(const std::string& journal_path, std::string_view phase,
                                    const off::OffloadPlan& plan, const kit::json::Tree& details) {
  OffloadReceiptOutcome outcome;
  auto written = off::write_journal_phase_receipt(journal_path, phase, plan, details);
  if (!written) {
    outcome.path = off::receipt_path_for(journal_path, phase);
    outcome.warning = fmt::format("{} receipt not written: {}", phase, written.error().display());
    return outcome;
  }
  outcome.path = std::move(written->path);
  outcome.kept = std::move(written->kept);
  return outcome;
}

std::string pretty(const kit::json::OrderedTree& tree) { return kit::json::to_pretty(tree); }

// This machine's receipt key, which seals the offload journal.
std::expected<receipts::ReceiptSigner, std::string> load_signer() {
  // Finding the key's configuration and loading the key fail under one prefix, so the operator
  // sees the same kind of message for both, with the reason after it.
  auto config = receipts::KeyConfig::resolve();
  if (!config) return std::unexpected(fmt::format("receipt signer unavailable: {}", config.error().display()));
  auto signer = receipts::ReceiptSigner::load(*config);
  if (!signer) return std::unexpected(fmt::format("receipt signer unavailable: {}", signer.error().display()));
  return std::move(*signer);
}

}  // namespace

// Checks the sources in their written form, then resolves them, builds the plan, checks its
// destinations and writes the file last. A plan refused at one of those steps leaves no output
// behind.
std::expected<off::OffloadPlan, std::string> run_offload_plan(const OffloadPlanRequest& request) {
  VD_TRY_ASSIGN(auto sources, sources_of(request));
  // A named source inside something protected (a sacred path, an
  // application bundle, a Git tree) is refused, never silently left out.
  VD_TRY_ASSIGN(auto bundle, policy::resolve_bundle(std::span<const std::string>()));
  // The request has no bundle field, so planning judges by the base bundle. Copy and evict take a
  // bundle of their own and judge again by that one.
  policy::ProtectedPaths protected_paths = policy::protected_paths(bundle.sacred_paths);
  // A protected destination is refused below with the offload's own
  // refusal, as offload-copy would refuse it.
  if (auto root = check_not_a_file("--dest-root", request.dest_root); !root) {
    return std::unexpected(fmt::format("offload-plan: {}", root.error()));
  }
  // Both the path as written and the place it leads to are judged: a
  // source named through a link into a protected folder is refused here, as
  // offload-copy would refuse the link on its way.
  const kit::OwnPlaces own = kit::OwnPlaces::from_environment();
  // One memo is shared by the whole loop, so it has to be declared outside it.
  kit::HeldFolderMemo held_folders;
  for (const off::OffloadSource& source : sources) {
    // Nor is one of the program's own files (its key, a database, a
    // journal, a file it holds): no plan moves them.
    if (kit::is_own_file(source.first, own, &held_folders)) {
      return std::unexpected(fmt::format("offload-plan: {} is one of the program's own files (its key, a database, "
                                         "a journal, a plan, or a file it holds in a quarantine or offload tier), "
                                         "which no plan moves",
                                         kit::escape_control(source.first)));
    }
    // The two tests catch different cases: this one a path that is protected by its own spelling,
    // the next one a harmless spelling whose links lead somewhere protected.
    const bool as_written = policy::is_protected_path(protected_paths, source.first);
    const auto place = policy::destination_place(protected_paths, source.first, policy::PathKind::File);
    if (!place) return std::unexpected(fmt::format("offload-plan: source {}", place.error().text));
    if (as_written || policy::is_protected_path(protected_paths, *place, policy::PathKind::File)) {
      std::string named = kit::utf8_lossy(source.first);
      // The target is added only when the written path gave no reason for the refusal. A link
      // /data/l that leads to a protected /p/x is reported as "/data/l (it leads to /p/x)", since
      // the operator would not see the cause in /data/l.
      if (!as_written) named += fmt::format(" (it leads to {})", kit::utf8_lossy(*place));
      return std::unexpected(
          fmt::format("offload-plan: {}", off::offload_error(off::OffloadErrorKind::SacredPath, named).display()));
    }
  }
  // Each path is taken as the system takes it (kit::resolved_place: links
  // followed, ".." taken from the folder reached, so "link/.." is the
  // folder above the link's target): the plan names the files and folders
  // that are meant, with no link or ".." the later phases would refuse. A
  // source's own name is kept (a link there is refused as a link). A path
  // the system cannot resolve is refused, naming it.
  for (auto& source : sources) {
    // This overwrites the path the operator wrote. The loop above needs that spelling for its
    // as-written test and its messages, so the two loops cannot be swapped or merged without care.
    auto place = kit::resolved_place(source.first, false);
    if (!place) return std::unexpected(fmt::format("offload-plan: source {}", place.error().text));
    source.first = std::move(*place);
  }
  std::optional<std::string> relative_to;
  if (request.relative_to) {
    auto place = packs::resolve_folder_option(*request.relative_to, "--relative-to");
    if (!place) return std::unexpected(fmt::format("offload-plan: {}", place.error()));
    relative_to = std::move(*place).native();
  }
  // Both paths are tested before the destination root is resolved and before anything is written.
  // The message shows the lossy form, so the error text itself stays valid UTF-8.
  for (const std::string* path : {&request.dest_root, &request.output}) {
    if (!kit::is_valid_utf8(*path)) {
      return std::unexpected(fmt::format("offload-plan: path is not valid UTF-8: {}", kit::utf8_lossy(*path)));
    }
  }
  auto dest_root = packs::resolve_folder_option(request.dest_root, "--dest-root");
  if (!dest_root) return std::unexpected(fmt::format("offload-plan: {}", dest_root.error()));
  auto plan = off::build_offload_plan(request.source_tier, request.dest_tier, dest_root->native(), sources,
                                      relative_to);
  if (!plan) return std::unexpected(fmt::format("offload-plan: {}", plan.error().display()));
  // A protected destination is refused here, as offload-copy would refuse it.
  if (auto gate = off::check_plan_destinations(*plan, bundle.sacred_paths); !gate) {
    return std::unexpected(fmt::format("offload-plan: {}", gate.error().display()));
  }
  VD_TRY_ASSIGN(auto text, off::plan_to_json(*plan));
  text.push_back('\n');
  kit::AtomicWriteOptions options;
  // The options keep only the address of the claim, so it must stay alive until write_file_as has
  // returned.
  const kit::OutputClaim claim{kit::OutputKind::OffloadPlan, {}};
  options.claim = &claim;
  VD_TRY(write_file_as("write", request.output, text, options));
  return std::move(*plan);
}

// Runs the plan against a made-up destination tier and returns the result both as a value and as
// JSON. It needs no acknowledgement and no receipt key, and writes no receipt.
std::expected<OffloadSimulateReport, std::string> run_offload_simulate(const OffloadSimulateRequest& request) {
  VD_TRY_ASSIGN(auto plan, load_plan(request.plan_path));
  VD_TRY_ASSIGN(auto sacred, sacred_config(request.bundle));
  off::StorageTier tier;
  tier.tier_id = plan.dest_tier_id;
  tier.role = "dest";
  if (request.dest_mount) {
    tier.mount_path = *request.dest_mount;
  } else {
    // Without a mount given, the folder of the first file's destination stands in for it: a first
    // destination of /mnt/cold/a/b.bin gives /mnt/cold/a. A plan with no files, or a destination
    // without a parent folder, falls back to /tmp. The other files' destinations are not looked
    // at.
    std::optional<std::string> parent;
    if (!plan.files.empty()) parent = kit::path_parent(plan.files.front().dest_path);
    tier.mount_path = parent && !parent->empty() ? *parent : std::string("/tmp");
  }
  OffloadSimulateReport report;
  report.result = off::simulate_offload(plan, tier, sacred);
  report.json = off::simulation_to_json(report.result);
  return report;
}

std::expected<OffloadCopyReport, std::string> run_offload_copy(const OffloadCopyRequest& request) {
  auto plan = load_plan(request.plan_path);
  if (!plan) return std::unexpected(plan.error());
  // The sentence is worked out anew from the plan just read and compared exactly, before the
  // bundle, the key or the journal is touched. An acknowledgement given for a plan with another
  // sentence stops here, and the message names the one that is needed.
  auto required = off::required_copy_acknowledgement(*plan);
  if (!required) return std::unexpected(required.error().display());
  if (request.approval_ack != *required)
    return std::unexpected(fmt::format("invalid copy ack; need plan-bound: {}", *required));
  VD_TRY_ASSIGN(auto sacred, sacred_config(request.bundle));
  // The journal, its seal and receipts are written in its folder: one that
  // is, or leads into, something protected is refused before it is made.
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  // The journal path is made absolute for this judgement only; the copy and the receipt below get
  // it as the operator gave it.
  if (auto refusal = policy::protected_destination(protection, absolute(request.journal_path), policy::PathKind::File)) {
    return std::unexpected(fmt::format("offload-copy: journal refused: {}", *refusal));
  }
  // Loaded ahead of the copy, so a machine without a usable key stops before any file is copied.
  VD_TRY_ASSIGN(auto signer, load_signer());
  // Each run gets a new approval id, so two runs of the same plan with the same acknowledgement
  // can be told apart.
  auto approval = off::OffloadApproval::for_plan(*plan, kit::new_uuid_v4(), request.approved_by, request.approval_ack);
  // The copy opens the journal's folder (making it when missing) as every
  // folder written into is opened.
  auto result = off::execute_offload_copy(*plan, approval, request.journal_path, sacred, &signer);
  if (!result) return std::unexpected(fmt::format("offload-copy: {}", result.error().display()));
  OffloadCopyReport report;
  report.result = *result;
  kit::json::Tree details = {{"copied_count", result->copied_count},
                             {"journal", kit::utf8_lossy(request.journal_path)},
                             {"skipped_count", result->skipped_count}};
  // Comes after the copy because it records the copy's counts. From here on the function returns
  // success; a receipt that failed shows only in report.receipt.warning.
  report.receipt = write_receipt(request.journal_path, "copy", *plan, details);
  return report;
}

std::expected<OffloadVerifyReport, std::string> run_offload_verify(const OffloadVerifyRequest& request) {
  // The request names no bundle, so verification uses the base bundle's protection.
  VD_TRY_ASSIGN(auto sacred, sacred_config(std::nullopt));
  VD_TRY_ASSIGN(auto signer, load_signer());
  auto result = off::verify_offload(request.journal_path, sacred, &signer);
  if (!result) return std::unexpected(fmt::format("offload-verify: {}", result.error().display()));
  OffloadVerifyReport report;
  report.result = *result;
  kit::json::OrderedTree tree = {{"verified_count", result->verified_count},
                                 {"failed_count", result->failed_count},
                                 {"mismatched_entries", result->mismatched_entries}};
  report.json = pretty(tree);
  // The plan serves the receipt and the evict acknowledgement, not the verification, which works
  // from the journal. Without a plan the receipt stays unset, which tells the caller that none was
  // tried, unlike a receipt with a warning.
  if (request.plan_path) {
    VD_TRY_ASSIGN(auto plan, load_plan(*request.plan_path));
    kit::json::Tree details = {{"failed_count", result->failed_count}, {"verified_count", result->verified_count}};
    report.receipt = write_receipt(request.journal_path, "verify", plan, details);
    // The acknowledgement is handed out only when the result says the run is ready to evict. If
    // the plan yields none, the field stays unset and the verify still succeeds.
    if (result->ready_to_evict) {
      if (auto ack = off::required_evict_acknowledgement(plan)) report.evict_acknowledgement = *ack;
    }
  }
  return report;
}

// Returns a message in each case, even when the plan cannot be read: then it shows a placeholder
// for the sentence and the reason in brackets. With a readable plan it shows the exact text that
// run_offload_copy or run_offload_evict will compare against.
std::string missing_offload_acknowledgement(const std::string& plan_path, bool evict) {
  const std::string_view phase = evict ? "evict" : "copy";
  auto plan = load_plan(plan_path);
  if (!plan) return fmt::format("--approval-ack \"<the {} acknowledgement>\" is required ({})", phase, plan.error());
  auto ack = evict ? off::required_evict_acknowledgement(*plan) : off::required_copy_acknowledgement(*plan);
  if (!ack) {
    return fmt::format("--approval-ack \"<the {} acknowledgement>\" is required ({})", phase, ack.error().display());
  }
  return fmt::format("--approval-ack \"{}\" is required to {} this offload plan", *ack, phase);
}

std::expected<OffloadEvictReport, std::string> run_offload_evict(const OffloadEvictRequest& request) {
  auto plan = load_plan(request.plan_path);
  if (!plan) return std::unexpected(plan.error());
  auto required = off::required_evict_acknowledgement(*plan);
  if (!required) return std::unexpected(required.error().display());
  // Evict has its own sentence, apart from the copy's, so the text must match the one derived for
  // this phase before the bundle, the key or the journal is used.
  if (request.approval_ack != *required) {
    return std::unexpected(fmt::format("invalid evict ack; need plan-bound: {}", *required));
  }
  VD_TRY_ASSIGN(auto sacred, sacred_config(request.bundle));
  VD_TRY_ASSIGN(auto signer, load_signer());
  // verified_count is the number the operator gave, not one counted here. It goes into the
  // approval that execute_offload_evict receives, and the receipt below records the same number as
  // verified_entry_count.
  auto approval = off::OffloadEvictApproval::for_plan(*plan, kit::new_uuid_v4(), request.approved_by,
                                                      request.approval_ack, request.verified_count);
  auto evicted = off::execute_offload_evict(*plan, approval, request.journal_path, sacred, &signer);
  if (!evicted) return std::unexpected(fmt::format("offload-evict: {}", evicted.error().display()));
  OffloadEvictReport report;
  report.evicted = *evicted;
  // Success with nothing removed: every file was evicted by an earlier run.
  report.already_evicted = *evicted == 0;
  kit::json::Tree details = {{"evicted_count", *evicted}, {"verified_entry_count", request.verified_count}};
  report.receipt = write_receipt(request.journal_path, "evict", *plan, details);
  return report;
}

// Needs neither plan nor acknowledgement: the journal and the key are enough. No receipt is
// written for this phase here; the report holds the counts and the lists.
std::expected<OffloadRollbackReport, std::string> run_offload_rollback(const std::string& journal_path) {
  VD_TRY_ASSIGN(auto signer, load_signer());
  auto result = off::rollback_offload(journal_path, &signer);
  if (!result) return std::unexpected(fmt::format("offload-rollback: {}", result.error().display()));
  OffloadRollbackReport report;
  report.result = *result;
  kit::json::OrderedTree tree = {{"rolled_back_count", result->rolled_back_count},
                                 {"in_place_count", result->in_place_count},
                                 {"irreversible_count", result->irreversible_count},
                                 {"not_copied_count", result->not_copied_count},
                                 {"rolled_back_before_count", result->rolled_back_before_count}};
  // The lists appear in the JSON only when they hold something, so a reader must take a missing
  // key as an empty list. The counts above are present each time, even at zero.
  if (!result->refused_entries.empty()) tree["refused_entries"] = result->refused_entries;
  if (!result->changed_entries.empty()) tree["changed_entries"] = result->changed_entries;
  if (!result->left_entries.empty()) tree["left_entries"] = result->left_entries;
  report.json = pretty(tree);
  return report;
}

std::optional<std::string> offload_verify_not_copied_text(const off::OffloadVerifyResult& result) {
  if (result.not_copied.empty()) return std::nullopt;
  // Caps the names so that a large run still gives a readable message, while the full number
  // stands at the front. With 7 entries, five are named, joined by "; ", followed by "; and 2
  // more"; with exactly 5 nothing is added.
  constexpr std::size_t kNamed = 5;
  std::string named;
  for (std::size_t i = 0; i < result.not_copied.size() && i < kNamed; ++i) {
    if (i > 0) named += "; ";
    named += kit::escape_control(result.not_copied[i]);
  }
  if (result.not_copied.size() > kNamed) named += fmt::format("; and {} more", result.not_copied.size() - kNamed);
  // A file the copy refused as changed since it was planned is never as
  // planned again: a new plan takes it.
  const bool changed = std::any_of(result.not_copied.begin(), result.not_copied.end(), [](const std::string& line) {
    // The reason is recognised by its wording, spaces included, so this text has to stay in step
    // with the lines the verify puts into not_copied. The search covers the whole list, so the
    // hint also appears when the changed file is not among the five named.
    return line.find(" changed since it was planned ") != std::string::npos;
  });
  return fmt::format("offload-verify: {} entr(y/ies) not verified, as they have no copy: {} (offload-copy with this "
                     "journal copies them{})",
                     result.not_copied.size(), named,
                     changed ? "; one changed since it was planned is taken by a new offload-plan, and "
                               "offload-rollback ends this run for it"
                             : "");
}

std::optional<std::string> offload_verify_evict_leaves_text(const off::OffloadVerifyResult& result,
                                                            const std::string& journal_path) {
  if (result.evict_leaves.empty()) return std::nullopt;
  std::string text = fmt::format("offload-verify: offload-evict will leave {} entr(y/ies) in place, each with its copy:",
                                 result.evict_leaves.size());
  // Unlike the entries without a copy, these are listed in full, one to a line, since the operator
  // has to decide about each of them.
  for (const std::string& line : result.evict_leaves) text += "\n  left: " + kit::escape_control(line);
  text += fmt::format("\n  next: offload-evict removes the others and names these; a plan that names every name of "
                      "such a file (offload-plan) evicts it, and offload-rollback --journal {} ends this run for the "
                      "entries left",
                      kit::escape_control(journal_path));
  return text;
}

std::vector<std::string> offload_plan_notes(const off::OffloadPlan& plan) {
  std::vector<std::string> notes;
  // One note comes back for each item names_left_by finds, in the same order; a plan that leaves
  // nothing gives an empty list.
  for (const off::NamesLeft& left : off::names_left_by(plan, nullptr)) notes.push_back(off::names_left_note(left));
  return notes;
}

std::optional<std::string> offload_rollback_evicted_text(const off::OffloadRollbackResult& result) {
  if (result.irreversible_count == 0) return std::nullopt;
  // Files already in place count as well as restored ones. With 3 evicted, 0 restored and 0 in
  // place the first sentence is used; with 3 evicted, 0 restored and 1 in place the second one is,
  // with all three numbers.
  if (result.rolled_back_count == 0 && result.in_place_count == 0) {
    return fmt::format("offload-rollback: nothing was restored: every file ({}) was already evicted; the copies at "
                       "the destination are the only ones left",
                       result.irreversible_count);
  }
  return fmt::format("offload-rollback: {} file(s) not restored: already evicted (their copies at the destination "
                     "are the only ones left); {} restored, {} already in place",
                     result.irreversible_count, result.rolled_back_count, result.in_place_count);
}

std::optional<std::string> offload_rollback_left_text(const off::OffloadRollbackResult& result) {
  if (result.left_entries.empty()) return std::nullopt;
  std::string text = fmt::format("offload-rollback: {} entr(y/ies) left as they are: gone from their place, though "
                                 "no eviction of this run removed them; nothing was written in their place:",
                                 result.left_entries.size());
  for (const std::string& line : result.left_entries) text += "\n  left: " + kit::escape_control(line);
  return text;
}

namespace {

// The receipt files of one offload-rsync run, in phase order.
std::vector<std::string> rsync_receipt_names() {
  // The position in this list is the link to the receipts: receipt i is written under name i. The
  // check before the copy and the writing after it both use the list, so a new phase needs its
  // name here, in the right place, to be covered by both.
  return {"rsync-0-copy.json", "rsync-1-verify.json", "rsync-2-evict.json"};
}

// Makes the receipt folder and makes sure, before anything is copied, that
// this run can write its receipts there without replacing an earlier run's.
// The folder is opened, judged and made as every folder the program writes
// into is; the receipts are written through the folder opened.
std::expected<kit::Beneath, std::string> prepare_receipt_folder(const std::string& dir,
                                                                policy::ProtectedPaths& protection) {
  // A missing folder is made by the same call that opens and judges it, which leaves no step
  // between in which the path could come to mean another folder.
  kit::RootOpen how;
  how.links = kit::LinksAbove::kResolvedOnce;
  how.create = true;
  auto made = policy::open_written_folder(protection, dir, policy::WrittenFolder::kDestination, how);
  if (!made) {
    // An error that starts with "destination " already speaks of the folder as such and is shown
    // under the option's name; others get the folder's path put in front. The choice rests on that
    // wording.
    if (made.error().starts_with("destination ")) {
      return std::unexpected(fmt::format("--receipt: {} (nothing was copied)", made.error()));
    }
    return std::unexpected(fmt::format("failed to create {}: {} (nothing was copied)", dir, made.error()));
  }
  // AT_EACCESS asks for the effective user's rights, the ones that count when files are created;
  // by default faccessat uses the real user's. Making a file in a folder takes both the write and
  // the search right.
  if (::faccessat(made->fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(fmt::format("receipt folder {} cannot be written: {}; nothing was copied",
                                       kit::utf8_lossy(dir), std::strerror(errno)));
  }
  for (const std::string& name : rsync_receipt_names()) {
    struct stat st {};
    // Links are not followed, so even a link that leads nowhere counts as a name already taken.
    // All three names are tested whether or not this run evicts, so an old rsync-2-evict.json also
    // stops a run that only copies.
    if (::fstatat(made->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(fmt::format("receipt folder {} already holds {} of an earlier run; a receipt is never "
                                         "replaced: give this run another --receipt folder (nothing was copied)",
                                         kit::utf8_lossy(dir), kit::utf8_lossy(kit::path_join(dir, name))));
    }
  }
  return std::move(*made);
}

}  // namespace

std::expected<OffloadRsyncReport, std::string> run_offload_rsync(const OffloadRsyncRequest& request) {
  VD_TRY_ASSIGN(auto sacred, sacred_config(request.bundle));
  // Lives until the function ends because the writes below borrow its descriptor. It is set
  // exactly when a receipt folder was asked for, which is why it can be used there without a test.
  std::optional<kit::Beneath> receipt_folder;
  if (request.receipt_dir) {
    policy::ProtectedPaths protection = policy::protected_paths(sacred);
    if (auto folder = check_destination_folder("--receipt", *request.receipt_dir, &protection); !folder) {
      return std::unexpected(fmt::format("offload-rsync: {} (nothing was copied)", folder.error()));
    }
    // The folder is made and checked before the transfer, since the transfer may remove the local
    // file; a receipt folder that cannot be used should stop the run while nothing has changed
    // yet.
    VD_TRY_ASSIGN(auto prepared, prepare_receipt_folder(*request.receipt_dir, protection));
    receipt_folder.emplace(std::move(prepared));
  }
  const auto spec = rsync::normalized(request.spec);
  auto receipts = rsync::rsync_two_gate(spec, request.evict, sacred);
  if (!receipts) return std::unexpected(fmt::format("offload-rsync: {}", receipts.error().display()));
  OffloadRsyncReport report;
  report.receipts = std::move(*receipts);
  if (request.receipt_dir) {
    const auto names = rsync_receipt_names();
    // Bounded by both lists: a run that returns two receipts writes the copy and verify names and
    // leaves the evict name unused.
    for (std::size_t i = 0; i < report.receipts.size() && i < names.size(); ++i) {
      const std::string path = kit::path_join(*request.receipt_dir, names[i]);
      kit::AtomicWriteOptions options;
      // The names were free before the transfer, but another run may have taken one since, so the
      // write itself refuses an existing file. It goes by bare name through the open folder, so
      // renaming or swapping the path meanwhile does not send the receipt elsewhere.
      options.refuse_existing = true;
      options.create_parent = false;
      options.dir_fd = receipt_folder->fd();
      if (auto written = kit::atomic_write(names[i], rsync::receipt_to_json(report.receipts[i]) + "\n", options);
          !written) {
        // The phases have run: say where the file is before the failure.
        const auto& last = report.receipts.back();
        // The last receipt shows how far the run came, so its evicted flag decides whether the
        // message says the local file was removed or only copied. The operator needs this, as the
        // error would otherwise read as if nothing had been done.
        const std::string done =
            last.evicted ? fmt::format("{} was removed after its copy {}:{} was verified", kit::utf8_lossy(spec.local),
                                       spec.host, kit::utf8_lossy(last.remote_path))
                         : fmt::format("{} was copied to {}:{} and verified", kit::utf8_lossy(spec.local), spec.host,
                                       kit::utf8_lossy(last.remote_path));
        // Receipts written earlier in the loop stay in the folder, though the error does not list
        // them. Running again with the same folder would then be refused by
        // prepare_receipt_folder.
        return std::unexpected(
            fmt::format("offload-rsync: {}, but receipt {} was not written: {}", done, kit::utf8_lossy(path),
                        written.error().step == kit::AtomicStep::ExistingDestination
                            ? std::string("another run wrote one there meanwhile")
                            : written.error().system_message));
      }
      report.receipt_files.push_back(path);
    }
  }
  return report;
}

}  // namespace flow
