/*
 * Undoes an executed run from its journal, or deletes what the run left in quarantine. The
 * workflows take the same path: look for the journal, load the bundle, open the journal's folder
 * for writing, resume the receipt context for that folder, then give the executor a sink over that
 * context. The dry run and the purge share open_purge_journal and ex::list_purge, so both pick
 * their files through the same code. purge_partial_text words the kept and missing lists that
 * either of them returns. Errors are plain texts, and the first one ends the workflow.
 */
#include "flow/rollback.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "exec/receipt_sink.h"
#include "exec/journal_folder.h"
#include "exec/journal_lock.h"
#include "exec/receipts/context.h"
#include "exec/rollback.h"
#include "flow/scan.h"
#include "kit/log.h"
#include "kit/path_confine.h"
#include "kit/time.h"
#include "kit/try.h"
#include "policy/protected_paths.h"

namespace flow {
namespace {

namespace ex = exec::executor;
namespace rc = exec::receipts;

// Entries this close to the end of their retention are reported as near
// expiry.
constexpr std::uint32_t kWarningWindowDays = 7;

// The link itself is looked at, not its target, so a dangling link at the journal's name counts as
// present and is left for the opening step to judge. A lookup that fails without learning the
// file's type counts as absent.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string journal_missing(const std::string& path) { return fmt::format("journal does not exist: {}", path); }


// The journal's folder, as a purge opens it, with its receipt context.
struct PurgeJournal {
  ex::JournalFolder folder;
  rc::ReceiptContext context;
};

// `failed` leads the text only when the folder cannot be opened, so a dry run and a purge each
// name themselves. An error of the receipt context is returned in its own words, without that
// lead.
std::expected<PurgeJournal, std::string> open_purge_journal(const std::string& journal,
                                                            const policy::BundleConfig& bundle,
                                                            std::string_view failed) {
  policy::ProtectedPaths protection = policy::protected_paths(bundle.sacred_paths);
  auto folder = ex::open_journal_folder(journal, protection, ex::JournalUse::kWrite);
  if (!folder) return std::unexpected(fmt::format("{}: {}", failed, folder.error()));
  // Resumed from the opened folder rather than from the path again, so it has to follow the
  // opening.
  auto context = rc::ReceiptContext::resume_from_env_for(*folder);
  if (!context) return std::unexpected(rc::context_error_text(context.error()));
  return PurgeJournal{std::move(*folder), std::move(*context)};
}

}  // namespace

// ex::rollback_journal runs only once journal, bundle, folder and receipt context are all in hand;
// a failure in any of them returns before it.
std::expected<RollbackOutcome, std::string> rollback(const RollbackRequest& request) {
  const std::string& journal = request.journal_path;
  if (!path_exists(journal)) return std::unexpected(journal_missing(journal));
  VD_TRY_ASSIGN(auto bundle, resolve_bundle(request.bundle_path));
  // The journal's folder is opened once: the receipts and the journal are
  // written through it.
  policy::ProtectedPaths protection = policy::protected_paths(bundle.sacred_paths);
  VD_TRY_ASSIGN(const auto folder, ex::open_journal_folder(journal, protection, ex::JournalUse::kWrite));
  auto context = rc::ReceiptContext::resume_from_env_for(folder);
  if (!context) return std::unexpected(rc::context_error_text(context.error()));
  ex::ContextReceiptSink sink(*context);
  auto summary = ex::rollback_journal(folder, sink, bundle.sacred_paths);
  // The command's own failure line names the rollback once.
  if (!summary) return std::unexpected(summary.error().display());
  // The fields are filled by position, so the order must match the declaration of RollbackOutcome.
  // Its four counts share one type, and two of them swapped here would still compile.
  return RollbackOutcome{summary->restored, summary->skipped, summary->hash_verified, summary->already_back,
                         std::move(summary->folders_left), std::move(summary->taken_since),
                         std::move(summary->not_ours)};
}

// Built from the same ex::kPurgeSentence that purge compares against, so a sentence copied from
// this message is accepted.
std::string purge_acknowledgement_required() {
  return fmt::format("purge requires --approval-ack \"{}\"", ex::kPurgeSentence);
}

// Neither the acknowledgement nor the operator name is read here, so a dry run works without the
// sentence.
std::expected<PurgePreview, std::string> preview_purge(const PurgeRequest& request) {
  const std::string& journal = request.journal_path;
  if (!path_exists(journal)) return std::unexpected(journal_missing(journal));
  VD_TRY_ASSIGN(auto bundle, resolve_bundle(request.bundle_path));
  // Read and checked as the purge reads and checks it: the dry run fails
  // where the purge would refuse.
  VD_TRY_ASSIGN(auto opened, open_purge_journal(journal, bundle, "purge dry-run failed"));
  // The journal's lock is not taken, but what at its name would refuse the
  // purge refuses the dry run.
  if (auto refused = ex::JournalLock::refusal(opened.folder)) {
    return std::unexpected(fmt::format("purge dry-run failed: {}", *refused));
  }
  ex::ContextReceiptSink sink(opened.context);
  // The last argument asks for the check of each file as it would be right before its removal;
  // purge leaves it at its default when it lists. The override goes in twice, once within the
  // policy and once as a flag of the listing.
  auto listing = ex::list_purge(opened.folder, &sink, bundle.sacred_paths, ex::PurgePolicy{request.ttl_override},
                                request.ttl_override, kit::now_utc(), kWarningWindowDays, true);
  if (!listing) return std::unexpected(fmt::format("purge dry-run failed: {}", listing.error().display()));
  // A torn tail does not fail the dry run; it is only announced, and only after the listing has
  // succeeded.
  if (const auto& torn = opened.context.torn_tail) {
    // What the purge mends before it deletes, said as verify-receipts says it.
    kit::notice(rc::torn_tail_note(opened.context.receipt_path, torn->bytes.size(), opened.context.chain.count, ""));
  }
  PurgePreview preview;
  preview.report = std::move(listing->report);
  preview.missing = std::move(listing->missing);
  preview.kept = std::move(listing->kept);
  preview.unrecorded = std::move(listing->unrecorded);
  preview.put_back = std::move(listing->put_back);
  preview.quarantine = std::move(listing->quarantine);
  // Without the override, override_extra stays nullopt. With it the list is set even when empty,
  // so a caller can tell "not asked for" from "nothing more to delete".
  if (!request.ttl_override) return preview;
  // The extra files are the quarantined ones whose op_id is not among the past-retention
  // candidates. With candidates a and b and quarantined files a, b and c, only c is added, so no
  // file is in both lists. The candidates are read from preview.report because the listing's
  // report was moved there.
  std::set<std::string> eligible;
  for (const auto& c : preview.report.candidates) eligible.insert(c.op_id);
  std::vector<ex::PurgeCandidate> extra;
  for (auto& file : listing->quarantined) {
    if (!eligible.contains(file.op_id)) extra.push_back(std::move(file));
  }
  preview.override_extra = std::move(extra);
  return preview;
}

std::expected<PurgeOutcome, std::string> purge(const PurgeRequest& request) {
  const std::string& journal = request.journal_path;
  if (!path_exists(journal)) return std::unexpected(journal_missing(journal));
  VD_TRY_ASSIGN(auto bundle, resolve_bundle(request.bundle_path));
  // The sentence must match to the letter. It is tested before the journal's folder is opened, but
  // a journal that is not there or a bundle that does not load is reported first.
  if (request.acknowledgement != ex::kPurgeSentence) {
    return std::unexpected(fmt::format("--approval-ack must equal \"{}\"", ex::kPurgeSentence));
  }
  // One instant serves both the listing and the deletion, so no entry passes its retention between
  // the two calls.
  const kit::Timestamp now = kit::now_utc();
  VD_TRY_ASSIGN(auto opened, open_purge_journal(journal, bundle, "purge failed"));
  ex::ContextReceiptSink sink(opened.context);
  const ex::PurgePolicy policy{request.ttl_override};
  auto listing = ex::list_purge(opened.folder, &sink, bundle.sacred_paths, policy, request.ttl_override, now,
                                kWarningWindowDays);
  if (!listing) return std::unexpected(fmt::format("purge failed: {}", listing.error().display()));
  PurgeOutcome outcome;
  // Taken from the listing, before anything is deleted, so these fields are filled whether or not
  // there is something to purge.
  outcome.missing = std::move(listing->missing);
  outcome.put_back = std::move(listing->put_back);
  outcome.quarantine = std::move(listing->quarantine);
  outcome.receipt_path = sink.receipt_path();
  // With no op id the approval and the deletion below are not reached. One leftover of the three
  // is enough to complete the records: with no unrecorded file but 2 receipts due,
  // ex::complete_purge_records still runs.
  if (listing->op_ids.empty()) {
    // Nothing to delete; what an earlier purge could not record is recorded
    // (and a state log it left folded into the journal).
    if (!listing->unrecorded.empty() || listing->receipts_due != 0 || listing->state_pending) {
      auto recorded = ex::complete_purge_records(opened.folder, &sink);
      if (!recorded) return std::unexpected(fmt::format("purge failed: {}", recorded.error().display()));
      outcome.recorded = recorded->size();
    } else if (auto settled = ex::settle_quarantine_hold(opened.folder, &sink); !settled) {
      // The quarantine's mark, which a run cut short may have left naming
      // files that are gone, is settled all the same.
      return std::unexpected(fmt::format("purge failed: {}", settled.error().display()));
    }
    // Set even when earlier deletions were recorded just above, so `recorded` can be above zero in
    // such an outcome.
    outcome.nothing_to_purge = true;
    return outcome;
  }
  // The op ids are moved into the approval, so the listing's own list must not be read after this.
  auto approval = ex::PurgeApproval::create(request.operator_name, request.acknowledgement,
                                            std::move(listing->op_ids), request.ttl_override);
  auto summary = ex::purge_quarantine_entries(opened.folder, approval, bundle.sacred_paths, policy, now, &sink);
  if (!summary) return std::unexpected(fmt::format("purge failed: {}", summary.error().display()));
  outcome.purged = summary->purged.size();
  // Kept files are known only from the deletion itself, so this list stays empty in an outcome
  // with nothing to purge.
  outcome.kept = std::move(summary->kept);
  outcome.recorded = summary->recorded.size();
  outcome.bytes_freed = summary->bytes_freed;
  outcome.df_delta_bytes = summary->df_delta_bytes;
  return outcome;
}

// The text is one summary line ending in a colon, then an indented line for each kept file and
// each missing copy. With 3 purged, 1 kept and none missing it begins "partial: 3 purged, 1 kept
// in quarantine".
std::string purge_partial_text(const std::vector<ex::KeptItem>& kept, const std::vector<ex::MissingCopy>& missing,
                               const std::string& quarantine, std::optional<std::uint64_t> purged) {
  if (kept.empty() && missing.empty()) return {};
  std::vector<std::string> parts;
  if (purged) parts.push_back(fmt::format("{} purged", *purged));
  if (!kept.empty()) {
    parts.push_back(fmt::format("{} kept in quarantine (not deleted; rollback restores a file that still holds what "
                                "was quarantined, and names where a changed one lies)",
                                kept.size()));
  }
  if (!missing.empty()) {
    // Noun, pronoun and verb follow the count: 1 gives "1 quarantined copy not found where the
    // journal says it lies", 2 gives "2 quarantined copies not found where the journal says they
    // lie".
    parts.push_back(fmt::format("{} quarantined cop{} not found where the journal says {} lie{}", missing.size(),
                                missing.size() == 1 ? "y" : "ies", missing.size() == 1 ? "it" : "they",
                                missing.size() == 1 ? "s" : ""));
  }
  std::string text(kPurgePartialPrefix);
  for (std::size_t k = 0; k < parts.size(); ++k) text += (k == 0 ? "" : ", ") + parts[k];
  // Only copies marked kQuarantineMissing count towards the sentence about the quarantine folder;
  // it is added once, however many there are.
  const auto moved = std::ranges::count(missing, ex::CopyAt::kQuarantineMissing, &ex::MissingCopy::at);
  if (moved != 0) text += "; " + ex::quarantine_moved_text(quarantine, static_cast<std::size_t>(moved));
  text += ":";
  for (const auto& k : kept) {
    // Paths can hold line feeds and other control characters; they are escaped so that each item
    // keeps to its own line.
    text += fmt::format("\n  kept: {} {} ({}): {}", k.op_id, kit::escape_control(k.target),
                        kit::escape_control(k.source), k.reason);
  }
  for (const auto& m : missing) {
    text += fmt::format("\n  not found: {} {} ({}): {}", m.op_id, kit::escape_control(m.target),
                        kit::escape_control(m.source), ex::missing_copy_reason(m, quarantine));
  }
  return text;
}

}  // namespace flow
