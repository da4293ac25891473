// The files a scan keeps beside its outputs while it runs, by name, and the
// promotion of its staged outputs through a record that lets whoever comes
// next finish it.
//
// Names (NAME is the final file's name, or "artifact" when it has none or
// it is not UTF-8; PID the scan's process id):
//   .NAME.cli-scan-PID.tmp              a staged output (the database too)
//   .NAME.cli-scan-PID.tmp.dorrik.lock  the store lock of a staged database
//   ..NAME.cli-scan-PID.tmp.UUID.tmp    the durable writer's temporary file for a staged output
//   .NAME.cli-scan-PID.bak              a second name of the output a promotion replaces
//   .NAME.cli-scan.lock                 the scan turn of the database NAME
//   .NAME.cli-scan-promotion            the promotion record beside the database NAME
//   ..NAME.cli-scan-promotion.UUID.tmp  the durable writer's temporary file for it
// kit::scan_file_name_of reads these names; kit::is_own_transient_name
// knows them through it (for whoever lists a folder and must pass over the
// program's own passing files).
//
// A promotion: every staged output is complete and flushed; then the record
// (staged and final name of each output, whether a file is replaced, the
// staged file's identity) is written through the durable writer; then each
// replaced file gets its backup name and the staged file takes the final
// name; then the backups go, and the record last. A process killed anywhere
// leaves either no record (no final name was touched yet) or a record from
// which settle_promotion completes the promotion (or, when it was being
// undone, undoes it), so that the next reader sees all the old outputs or
// all the new ones. A record names files, but only the program's own files
// beside the outputs a command was given are ever moved or removed on its
// word (settle_promotion says which).
//
// Every file of a promotion is reached by its name in a folder the command
// holds open (graph::FileAt, PromotionFolder: a scan's output folders as it
// opened and judged them, a reader's database folder as it opened it),
// never by its path again: a folder swapped for a link once it was opened
// changes nothing, and nothing lands where the link leads. A record's paths
// only say which of those folders an entry is in (by device and inode).
//
// Thread rules: stateless but for the test hook; the caller of
// settle_promotion holds the scan turn of the database.
#pragma once

#include <sys/types.h>

#include <fcntl.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/store_lock.h"
#include "kit/output_guard.h"
#include "kit/own_files.h"

namespace graph {

// NAME as above for `final_path`.
std::string scan_staging_base(const std::filesystem::path& final_path);
// ".NAME.cli-scan-PID.tmp" beside `final_path` (PID: this process).
std::filesystem::path staged_path_for(const std::filesystem::path& final_path);
std::filesystem::path staged_path_for(const std::filesystem::path& final_path, pid_t pid);
// The staged path with ".bak" in place of ".tmp".
std::filesystem::path backup_path_for(const std::filesystem::path& staged);
// ".NAME.cli-scan.lock" beside the final database.
std::filesystem::path scan_turn_lock_path(const std::filesystem::path& final_database);
// ".NAME.cli-scan-promotion" beside the final database.
std::filesystem::path promotion_record_path(const std::filesystem::path& final_database);

// Which of the names above `entry` (a last component) is for the output
// whose NAME is `base`, exactly; nothing for any other name.
using kit::scan_file_name_of;
using kit::ScanFileName;
using kit::ScanFileRole;

struct PromotionEntry {
  kit::OutputKind kind = kit::OutputKind::Database;
  std::filesystem::path staged;      // absolute
  std::filesystem::path final_path;  // absolute
  // A file was at the final name when the record was written: its backup
  // is backup_path_for(staged).
  bool replaces = false;
  // The staged file (device, inode), which keeps it at its final name.
  std::pair<std::uint64_t, std::uint64_t> staged_id{};
  // Not part of the record: the folder (held open by the command) that
  // holds the entry's files, reached there by their names; AT_FDCWD: by
  // their paths (a test's record).
  int folder = AT_FDCWD;
  // Not part of the record: the earlier output at the final name as the
  // scan judged it before it wrote the record (kit::check_output_at), the
  // one file the staged file may replace there; a settling judges it anew.
  std::optional<kit::LookedFile> replaced;
};

enum class PromotionDirection { Forward, Back };

struct PromotionRecord {
  PromotionDirection direction = PromotionDirection::Forward;
  std::vector<PromotionEntry> entries;
};

// Writes the record beside the database `final_database`, in its folder
// (promotion_record_path), through the durable writer (flushed with its
// folder): over `replaces` alone (the record the caller wrote or read
// there), else only where no file is. `placed` is given the record
// written. Failure: "failed to write promotion record {path}: {reason}".
std::expected<void, std::string> write_promotion_record(const FileAt& final_database, const PromotionRecord& record,
                                                        const kit::LookedFile* replaces = nullptr,
                                                        kit::LookedFile* placed = nullptr);

// Whether `head` (a file's first bytes) is the start of a promotion record.
bool looks_like_promotion_record(std::string_view head);

// A folder a command holds open while it settles or makes a promotion: its
// descriptor (AT_FDCWD: reached by `path`) and its path as named.
struct PromotionFolder {
  int fd = AT_FDCWD;
  std::filesystem::path path;
};

// What a command that settles a promotion was given: its database, and the
// folder of every output it writes (the database's among them).
struct PromotionScope {
  FileAt database;
  std::vector<PromotionFolder> folders;
};

// A reader's: the database, whose folder is the only one.
PromotionScope reader_scope(const FileAt& final_database);

// For the scan that staged the outputs `record` names (each entry's folder
// set, its staged file complete and flushed, its identity taken), in its
// scope: writes the record, then, entry by entry, gives the file at the
// final name (the earlier output judged, PromotionEntry::replaced) its
// backup name (a second name; renamed where the file system makes no hard
// links) and moves the staged file there over that file alone (another
// file given the final name meanwhile is put back and stays, and the
// promotion fails naming it), then removes the backups (while they are
// still the files judged) and the record last. On a failure, undoes what it did
// (undo_own_promotion) and returns the failure: "staged artifact missing:
// {staged}", "failed to back up existing artifact {final} to {backup}:
// {reason}", "failed to promote staged artifact {staged} to {final}:
// {reason}" (with "; rollback failed: {why}" when the undoing failed too).
std::expected<void, std::string> promote_outputs(const PromotionScope& scope, const PromotionRecord& record);

// Finishes what the record beside the scope's database says. The record is
// evidence, never authority; it is acted on only when its file is a
// regular file of the user running the command that no one else may
// write, it names the scope's database as its one database, every final
// name it gives lies in one of the scope's folders (its staged and backup
// names are the scan's exact own names beside them), and the process in
// its staged names is gone. Then: forward, every staged file still there
// (this user's, the identity the record gives, an output of its kind)
// takes its final name, over nothing or over an earlier output of that
// kind only (never a link, an empty file or a user's file); back (or
// forward when a staged file is gone without reaching its final name),
// every replaced file takes its name again, over the new output only. A
// new output that replaced nothing stays where it is. Then the backups
// (this user's, an output of their kind, empty or a link, with a file at
// the final name) and the staged files left over go, and the record.
// Nothing when there is no record; true when there was one. Whatever is
// refused leaves the record and every file as they are, and the error
// names the record ("cannot finish the promotion an interrupted scan began
// ({record}): {reason}").
std::expected<bool, std::string> settle_promotion(const PromotionScope& scope);

// For the scan that wrote `record` (the file `written`, as the writer
// placed it; none when it is not written yet) and whose promotion failed:
// turns the record back, then undoes the promotion as settle_promotion
// does, and also removes each new output that replaced nothing.
std::expected<void, std::string> undo_own_promotion(const PromotionScope& scope, const PromotionRecord& record,
                                                    const kit::LookedFile* written = nullptr);

// For a command that opens `final_database` (in the folder it holds): when
// a promotion record is beside it, waits for the scan turn (as a second
// scan does, with the store's notice and deadline), settles the promotion
// within the reader's scope and lets the turn go. Nothing to do, and
// nothing waited for, when there is no record.
std::expected<void, std::string> settle_interrupted_promotion(const FileAt& final_database);

// For tests: called before every change a promotion makes on disk (the
// record written, a backup name given, a file moved, a backup, staged file
// or the record removed), with what it is about to do ("record", "backup",
// "move", "remove") and the path as named, so that a test can swap a folder
// for a link at that very moment. None by default; set it only while no
// promotion runs (it is shared by every thread).
void set_before_promotion_step(std::function<void(std::string_view step, const std::filesystem::path& path)> hook);

}  // namespace graph
