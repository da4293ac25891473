// The offload commands as typed requests: each function takes what the
// operator gave on the command line, reads the plan and the policy bundle,
// checks the acknowledgement, loads this machine's receipt key (which seals
// the journal: copy, verify, evict and rollback need it), runs one offload
// operation and writes its phase receipt, and returns what the command
// prints; offload-rsync's two gates over ssh and their receipt files.
// Error texts are the commands' own (the front end prefixes "{command} failed: ").
//
// Reentrant; each call works on the files its request names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "exec/offload/offload_phases.h"
#include "exec/offload/offload_plan.h"
#include "exec/offload/offload_rsync.h"
#include "exec/offload/offload_simulation.h"

namespace flow {

struct OffloadPlanRequest {
  std::string output;
  std::string dest_root;
  std::string source_tier{"tier0-local"};
  std::string dest_tier{"tier2-dest"};
  std::optional<std::string> relative_to;
  std::optional<std::string> sources_file;  // wins over `sources`
  std::optional<std::string> sources;       // comma-separated paths
};

// Sources, destination root and relative-to folder are taken as the system
// takes them (kit::resolved_place: absolute, links followed, ".." taken from
// the folder reached; a source's own name kept), so a plan means the same
// files wherever the later phases run.
std::expected<exec::offload::OffloadPlan, std::string> run_offload_plan(const OffloadPlanRequest& request);

// What the plan's later phases will leave, a line each: an entry whose file
// has names the plan does not name (exec::offload::names_left_note), which
// the copy takes and offload-evict leaves in place with its copy.
std::vector<std::string> offload_plan_notes(const exec::offload::OffloadPlan& plan);

struct OffloadSimulateRequest {
  std::string plan_path;
  std::optional<std::string> dest_mount;
  std::optional<std::string> bundle;  // none: the base bundle
};

struct OffloadSimulateReport {
  exec::offload::OffloadSimulationResult result;
  std::string json;  // pretty, no final line break
};

std::expected<OffloadSimulateReport, std::string> run_offload_simulate(const OffloadSimulateRequest& request);

struct OffloadCopyRequest {
  std::string plan_path;
  std::string journal_path;
  std::string approved_by;
  std::string approval_ack;
  std::optional<std::string> bundle;
};

// A phase receipt is never replaced: a phase run again on a journal writes
// its record beside the earlier one (exec/offload/offload_receipt.h).
struct OffloadReceiptOutcome {
  std::string path;
  std::optional<std::string> warning;  // set when the receipt could not be written
  std::optional<std::string> kept;     // the earlier run's receipt of the phase, left as it was
};

struct OffloadCopyReport {
  exec::offload::OffloadCopyResult result;
  OffloadReceiptOutcome receipt;
};

std::expected<OffloadCopyReport, std::string> run_offload_copy(const OffloadCopyRequest& request);

struct OffloadVerifyRequest {
  std::string journal_path;
  std::optional<std::string> plan_path;  // set: a verify receipt is written
};

struct OffloadVerifyReport {
  exec::offload::OffloadVerifyResult result;
  std::string json;  // pretty, no final line break
  std::optional<OffloadReceiptOutcome> receipt;
  // With the plan, once every file is verified: the acknowledgement
  // offload-evict will demand.
  std::optional<std::string> evict_acknowledgement;
};

std::expected<OffloadVerifyReport, std::string> run_offload_verify(const OffloadVerifyRequest& request);

// What a verify that left records without a copy to check says (its
// command fails with it, after its result): "offload-verify: {n}
// entr(y/ies) not verified, as they have no copy: {source}: {why}; ...
// (offload-copy with this journal copies them)", the first few named;
// nothing when every record has a copy.
std::optional<std::string> offload_verify_not_copied_text(const exec::offload::OffloadVerifyResult& result);

// What a verify says of the verified entries offload-evict will leave in
// place (a file of names the plan does not all name), and the ways on:
// "offload-verify: offload-evict will leave {n} entr(y/ies) in place, each
// with its copy:\n  left: {why}...\n  next: ..."; nothing when there is none.
std::optional<std::string> offload_verify_evict_leaves_text(const exec::offload::OffloadVerifyResult& result,
                                                            const std::string& journal_path);

struct OffloadEvictRequest {
  std::string plan_path;
  std::string journal_path;
  std::string approved_by;
  std::string approval_ack;
  std::uint64_t verified_count = 0;
  std::optional<std::string> bundle;
};

// What offload-copy or offload-evict (`evict`) says when it is given no
// acknowledgement: the plan-bound sentence the phase needs, or why the plan
// gives none.
std::string missing_offload_acknowledgement(const std::string& plan_path, bool evict);

struct OffloadEvictReport {
  std::uint64_t evicted = 0;
  bool already_evicted = false;  // an earlier run evicted every file
  OffloadReceiptOutcome receipt;
};

std::expected<OffloadEvictReport, std::string> run_offload_evict(const OffloadEvictRequest& request);

struct OffloadRollbackReport {
  exec::offload::OffloadRollbackResult result;
  std::string json;  // pretty, no final line break
};

std::expected<OffloadRollbackReport, std::string> run_offload_rollback(const std::string& journal_path);

// What a rollback that met evicted files says (its command fails with it):
// "offload-rollback: nothing was restored: every file ({n}) was already
// evicted; ..." when nothing was restored or already in place, else
// "offload-rollback: {n} file(s) not restored: already evicted; ...";
// nothing when no file was evicted.
std::optional<std::string> offload_rollback_evicted_text(const exec::offload::OffloadRollbackResult& result);

// What a rollback that left sources another run moved away says (its
// command fails with it): "offload-rollback: {n} entr(y/ies) left as they
// are: gone from their place, though no eviction of this run removed them;
// nothing was written in their place:" and one "\n  left: {source}: {why}"
// line each; nothing when none was left.
std::optional<std::string> offload_rollback_left_text(const exec::offload::OffloadRollbackResult& result);

struct OffloadRsyncRequest {
  exec::offload_rsync::OffloadRsyncSpec spec;
  bool evict = false;
  std::optional<std::string> receipt_dir;
  std::optional<std::string> bundle;  // its protection; none: the base bundle
};

struct OffloadRsyncReport {
  std::vector<exec::offload_rsync::OffloadRsyncReceipt> receipts;
  std::vector<std::string> receipt_files;  // written under receipt_dir
};

// offload-rsync: exec::offload_rsync::rsync_two_gate with the bundle's
// protection (a protected local file is refused), then each receipt
// written as "rsync-{index}-{phase}.json" under the receipt folder. Before
// anything is copied the folder is made (with its parents) and must be
// writable and hold none of those names: a receipt of an earlier run is
// never replaced, the run is refused instead. Error texts are the command's
// ("offload-rsync: {}", "failed to create {}: {}", ...).
std::expected<OffloadRsyncReport, std::string> run_offload_rsync(const OffloadRsyncRequest& request);

}  // namespace flow
