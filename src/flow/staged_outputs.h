// Staged scan outputs: every output of a scan, the database included, is
// written beside its final path under a ".{name}.cli-scan-{pid}.tmp" name and
// moved into place only when everything succeeded, each by one rename over
// the file it replaces (so a final name never goes missing), keeping a
// second name of each replaced file as its backup until all renames are
// done. The scans of one database take turns (scan_turn_lock_path): what is
// staged beside it belongs to the scan whose turn it is. Also the interrupt
// handling that lets the operator cancel a running scan.
//
// Thread rules: StagedScanOutputs belongs to one scan on the main thread.
// The interrupt handler only sets a process-wide flag; one watcher thread
// copies it into the scan's cancel flag.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scan/walk/cancel.h"
#include "scan/walk/scanner.h"

namespace flow {

struct PromotedArtifact {
  std::filesystem::path final_path;
  std::optional<std::filesystem::path> backup;
  // The promoted file (device, inode): a rollback removes only this one.
  std::pair<std::uint64_t, std::uint64_t> file_id{};
};

// ".{name}.cli-scan-{pid}.tmp" beside `final_path`.
std::filesystem::path staged_path_for(const std::filesystem::path& final_path);
// The staged path with ".bak" in place of ".tmp".
std::filesystem::path backup_path_for(const std::filesystem::path& staged);

struct FinalOutputPaths {
  std::filesystem::path summary;
  std::filesystem::path database;
  std::optional<std::filesystem::path> stats;
  std::optional<std::filesystem::path> report_json;
  std::optional<std::filesystem::path> report_html;
};

// ".{name}.cli-scan.lock" beside the final database: a scan holds this lock
// from before it stages anything until its staged files are promoted or
// gone, so the scans of one database take turns. It is there only while a
// scan holds it (graph::RemovableLock).
std::filesystem::path scan_turn_lock_path(const std::filesystem::path& final_database);

// Removes the staged files an earlier scan of the same outputs left behind
// when its process ended without cleaning up (killed, or the machine went
// down). The caller holds the scan turn of `finals.database`, so a staged
// database beside it (".{name}.cli-scan-{pid}.tmp") belongs to no live scan
// whatever its process id: it goes, with its store lock file (each only
// while this process holds that lock, as a scan of an older build that
// takes no turn may still write it). A staged summary, statistics or report
// (the same names beside the other outputs, which scans of other databases
// may share) goes only when its process is gone. The temporary files of the
// durable writer made for any of these (".{staged name}.{uuid}.tmp") go with
// the same rule. Backups (".bak") are never touched: one may be the only
// copy of an earlier output. Returns what was removed; what cannot be
// removed is left as it is.
std::vector<std::filesystem::path> remove_abandoned_staging(const FinalOutputPaths& finals);

// What a scan of `root` (canonical) that writes `finals` leaves out of its
// walk: in each folder holding an output, as far as it lies in the tree,
// the outputs, their staged files, backups and the temporary files made for
// them (of any process), and beside the database its store lock and the
// scan turn's lock.
std::vector<scan::walk::LeftOutFiles> scan_own_files(const FinalOutputPaths& finals, const std::filesystem::path& root);

class StagedScanOutputs {
 public:
  explicit StagedScanOutputs(const FinalOutputPaths& finals);
  StagedScanOutputs(const StagedScanOutputs&) = delete;
  StagedScanOutputs& operator=(const StagedScanOutputs&) = delete;
  // Unless promoted, removes every staged file (errors ignored).
  ~StagedScanOutputs();

  // Moves the staged files into place (database, summary, statistics,
  // report JSON, report HTML); on failure puts back what was replaced and
  // removes what it promoted. The caller holds the scan turn and the final
  // database's store lock.
  std::expected<void, std::string> promote(const FinalOutputPaths& finals);

  std::filesystem::path summary;
  std::filesystem::path database;
  std::optional<std::filesystem::path> stats;
  std::optional<std::filesystem::path> report_json;
  std::optional<std::filesystem::path> report_html;
  bool promoted = false;
};

std::expected<void, std::string> promote_file(const std::filesystem::path& staged,
                                              const std::filesystem::path& final_path,
                                              std::vector<PromotedArtifact>& promoted);

// Installs the interrupt handler (which from then on only records the
// interrupt) and returns `flag` (a new one when none is given), which a
// watcher thread sets within about 100 ms of an interrupt. Call
// uninstall_scan_cancel_handler when the scan is over so that a later
// interrupt ends the process again.
scan::walk::CancelFlag install_scan_cancel_handler(scan::walk::CancelFlag flag = scan::walk::make_cancel_flag());
void uninstall_scan_cancel_handler();

// Whether an interrupt arrived since the handler was installed, read at
// once (the flag above may lag by the watcher's 100 ms).
bool scan_interrupt_received();

}  // namespace flow
