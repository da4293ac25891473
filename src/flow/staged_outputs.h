// Staged scan outputs: every output of a scan, the database included, is
// written beside its final path under a ".{name}.cli-scan-{pid}.tmp" name and
// moved into place only when everything succeeded, keeping a backup of each
// replaced file until all renames are done. Also the interrupt handling that
// lets the operator cancel a running scan.
//
// Thread rules: StagedScanOutputs belongs to one scan on the main thread.
// The interrupt handler only sets a process-wide flag; one watcher thread
// copies it into the scan's cancel flag.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scan/walk/cancel.h"

namespace flow {

struct PromotedArtifact {
  std::filesystem::path final_path;
  std::optional<std::filesystem::path> backup;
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

// Removes the staged files an earlier scan of the same outputs left behind
// when its process ended without cleaning up (killed, or the machine went
// down): a ".{name}.cli-scan-{pid}.tmp" beside one of `finals` whose process
// is gone, and the lock file of a staged database, which is only removed
// while this process holds its lock. Backups (".bak") are never touched:
// one may be the only copy of an earlier output. Returns what was removed;
// what cannot be removed is left as it is.
std::vector<std::filesystem::path> remove_abandoned_staging(const FinalOutputPaths& finals);

class StagedScanOutputs {
 public:
  explicit StagedScanOutputs(const FinalOutputPaths& finals);
  StagedScanOutputs(const StagedScanOutputs&) = delete;
  StagedScanOutputs& operator=(const StagedScanOutputs&) = delete;
  // Unless promoted, removes every staged file (errors ignored).
  ~StagedScanOutputs();

  // Moves the staged files into place (database, summary, statistics,
  // report JSON, report HTML); on failure restores what was replaced.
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
