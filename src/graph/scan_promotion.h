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
// Thread rules: stateless; the caller of settle_promotion holds the scan
// turn of the database.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
};

enum class PromotionDirection { Forward, Back };

struct PromotionRecord {
  PromotionDirection direction = PromotionDirection::Forward;
  std::vector<PromotionEntry> entries;
};

// Writes the record at promotion_record_path(final_database) through the
// durable writer (flushed with its folder). Failure: "failed to write
// promotion record {path}: {reason}".
std::expected<void, std::string> write_promotion_record(const std::filesystem::path& final_database,
                                                        const PromotionRecord& record);

// Whether `head` (a file's first bytes) is the start of a promotion record.
bool looks_like_promotion_record(std::string_view head);

// Removes the record (and flushes its folder); the backups it names must be
// gone first.
void remove_promotion_record(const std::filesystem::path& final_database);

// What a command that settles a promotion was given: its database, and the
// folder of every output it writes.
struct PromotionScope {
  std::filesystem::path database;
  std::vector<std::filesystem::path> folders;
};

// A reader's: the database, whose folder is the only one.
PromotionScope reader_scope(const std::filesystem::path& final_database);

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

// For the scan that wrote `record` and whose promotion failed: turns the
// record back, then undoes the promotion as settle_promotion does, and
// also removes each new output that replaced nothing.
std::expected<void, std::string> undo_own_promotion(const PromotionScope& scope, const PromotionRecord& record);

// For a command that opens `final_database`: when a promotion record is
// beside it, waits for the scan turn (as a second scan does, with the
// store's notice and deadline), settles the promotion within the reader's
// scope and lets the turn go. Nothing to do, and nothing waited for, when
// there is no record.
std::expected<void, std::string> settle_interrupted_promotion(const std::filesystem::path& final_database);

}  // namespace graph
