// Staged scan outputs: every output of a scan, the database included, is
// written beside its final path under a staged name (graph/scan_promotion.h
// holds every name a scan gives its passing files) and moved into place
// only when everything succeeded, through a promotion record that lets the
// next scan, or the next command that opens the database, finish a
// promotion a killed scan began: readers see all the old outputs or all the
// new ones. Each output takes its final name by one exchange with the file
// it replaces (so a final name never goes missing), the earlier output it
// judged there again (kit::check_output_at) once the scan is done, and
// nothing else; a second name of each replaced file is kept as its backup
// until all renames are done. The scans of
// one database take turns (graph::scan_turn_lock_path): what is staged
// beside it belongs to the scan whose turn it is. Also the interrupt
// handling that lets the operator cancel a running scan.
//
// The folder of each output is opened once, before the scan takes its
// turn, as every output's folder is (flow::open_output_folder: made through
// no link put on the way, judged as opened), and held to the scan's end
// (OutputFolders): the scan turn's lock, the staged database and its store
// lock, every staged file, the promotion record, the backups, the final
// database's store lock and the promotion's renames are all reached by
// their names in the folder held, never by their paths again. A folder
// (or a folder above it) swapped for a link meanwhile changes nothing:
// the scan ends in the folders it opened, and nothing lands where the link
// leads.
//
// Thread rules: OutputFolders and StagedScanOutputs belong to one scan on
// the main thread.
// The interrupt handler only sets a process-wide flag; one watcher thread
// copies it into the scan's cancel flag.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/scan_promotion.h"
#include "graph/store_lock.h"
#include "kit/beneath.h"
#include "scan/walk/cancel.h"
#include "scan/walk/scanner.h"

namespace flow {

using graph::backup_path_for;
using graph::scan_turn_lock_path;
using graph::staged_path_for;

struct FinalOutputPaths {
  std::filesystem::path summary;
  std::filesystem::path database;
  std::optional<std::filesystem::path> stats;
  std::optional<std::filesystem::path> report_json;
  std::optional<std::filesystem::path> report_html;
};

// The folders of a scan's outputs, each opened once (one per folder as
// named: outputs given in one folder share it, outputs in different
// folders each have their own) and held while this lives.
class OutputFolders {
 public:
  // Opens (making what is missing) the folder of every output of `finals`
  // as flow::open_output_folder does; its error is the first failure
  // ("failed to create {folder}: {reason}", or the refusal of a protected
  // folder).
  // A folder the caller holds already (`held`, at `held_path` as the
  // outputs name it) serves the outputs that lie in it.
  static std::expected<OutputFolders, std::string> open(const FinalOutputPaths& finals,
                                                        const std::string& held_path = {},
                                                        const kit::Beneath* held = nullptr);

  // The folder held for `path`, a file beside one of the outputs (an
  // output, its staged file, backup, lock or record): the folder named by
  // its parent. Null when no output lies there.
  const kit::Beneath* folder_of(const std::filesystem::path& path) const;
  // `path` reached by its name in that folder (its folder must be held).
  graph::FileAt at(const std::filesystem::path& path) const;
  // Every folder held, each once, with its path as named.
  std::vector<graph::PromotionFolder> all() const;

 private:
  std::vector<std::pair<std::string, const kit::Beneath*>> folders_;  // by the folder as named
  std::vector<std::unique_ptr<kit::Beneath>> opened_;                  // those opened here
};

// Removes what an earlier scan of the same outputs left behind when its
// process ended without cleaning up (killed, or the machine went down); the
// caller holds the scan turn of `finals.database` and has settled any
// promotion record (graph::settle_promotion). Only the program's own files
// go, each by its exact name for one of these outputs and by its content,
// and only when the process that made it is gone:
// - a staged database (a database's header, or empty) and its store lock:
//   gone when that lock is there and this process can take it, else when
//   the process id in the name is gone; one whose creation stopped before
//   its header was complete (zeros where the header goes, or the header
//   the engine writes first: graph::is_unfinished_database) goes only when
//   it is this user's and the process id in the name is gone as well;
// - a staged summary, statistics file or report, and the durable writer's
//   temporary file for one (an output of that kind, or empty): gone when
//   the process id in the name is gone;
// - a store lock left alone: gone when no one holds it;
// - the durable writer's temporary file for a promotion record (such a
//   record, or empty): gone, as only a scan holding the turn writes one;
// - a backup (an output of that kind, not empty): gone when its process is
//   gone and the final name holds a file (so it is not the only copy).
// A process id counts as gone when no process has it, or when the process
// that has it now started after the file last changed (the id was reused).
// Returns what was removed; what cannot be removed is left as it is.
std::vector<std::filesystem::path> remove_abandoned_staging(const FinalOutputPaths& finals,
                                                            const OutputFolders& folders);

// The scope within which a scan writing `finals` settles a promotion
// record: its database and the folders of all its outputs, as held.
graph::PromotionScope promotion_scope(const FinalOutputPaths& finals, const OutputFolders& folders);

// What a scan of `root` (canonical) that writes `finals` leaves out of its
// walk: in each folder holding an output (where it was opened), as far as
// it lies in the tree, the outputs, their staged files, backups and the
// temporary files made for them (of any process), and beside the database
// its store lock and the scan turn's lock.
std::vector<scan::walk::LeftOutFiles> scan_own_files(const FinalOutputPaths& finals, const OutputFolders& folders,
                                                     const std::filesystem::path& root);

class StagedScanOutputs {
 public:
  // The staged names of `finals`' outputs, in the folders held in
  // `folders` (which must outlive this).
  StagedScanOutputs(const FinalOutputPaths& finals, const OutputFolders& folders);
  StagedScanOutputs(const StagedScanOutputs&) = delete;
  StagedScanOutputs& operator=(const StagedScanOutputs&) = delete;
  // Unless promoted, removes every staged file (errors ignored).
  ~StagedScanOutputs();

  // Moves the staged files into place (database, summary, statistics,
  // report JSON, report HTML) under a promotion record written first; on
  // failure puts back what was replaced and removes what it promoted. The
  // caller holds the scan turn and the final database's store lock, and has
  // settled any earlier record.
  std::expected<void, std::string> promote(const FinalOutputPaths& finals);

  // The staged files, as paths beside the outputs as named (for texts and
  // tests); the scan reaches each through folders.at.
  std::filesystem::path summary;
  std::filesystem::path database;
  std::optional<std::filesystem::path> stats;
  std::optional<std::filesystem::path> report_json;
  std::optional<std::filesystem::path> report_html;
  bool promoted = false;

 private:
  const OutputFolders& folders_;
};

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
