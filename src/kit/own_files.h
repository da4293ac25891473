// The program's own transient files, told by their names: the files it
// keeps for a moment, or beside what it writes, for its own work and never
// as the operator's. Whoever looks at a tree for the operator's files (the
// watcher) leaves them out, and whoever names such a file keeps to one of
// these shapes:
// - lock files: a database's store lock "{database}.dorrik.lock" where that
//   database (a file holding a database's header) is beside it, a scan's
//   turn ".{database name}.cli-scan.lock" (graph/store_lock.h,
//   flow/staged_outputs.h), a plan's "plan-{64 hex digits}.lock"
//   (exec/plan_lock.h);
// - a scan's staged outputs, their backups and what is made for them, by
//   their exact shapes (graph/scan_promotion.h): ".{name}.cli-scan-{pid}.tmp",
//   ".bak" in place of ".tmp", the staged database's store lock
//   ".{name}.cli-scan-{pid}.tmp.dorrik.lock", and ".{name}.cli-scan-promotion";
// - temporary files named after a random id: the durable writer's
//   ".{name}.{uuid}.tmp" (kit/atomic_write.h) and the verified copies of
//   execution and rollback, ".{name}.{op_id}.tmp" (exec/fs_ops.h);
// - an offload's temporary copies ".vdo-{up to 16 hex digits}.tmp" and
//   tokens ".vdo-apart-{pid}-{16 hex digits}.tmp" (or, of older runs,
//   ".vdo-apart-{16 hex digits}.tmp");
// - the lock and state log beside a journal, "{journal}.lock" and
//   "{journal}.state": only where the journal's seal "{journal}.sig" is
//   beside them (is_own_transient_file looks).
// A name that only resembles one of these (".g.vorn.cli-scan-1.tmp.txt",
// "x.dorrik.lock" beside no database, ".vdo-apart-x.tmp") is the operator's.
// Pure functions but for those looks; reentrant.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kit {

// True when a file's name (its last component) has one of the shapes above
// that need no look at what is beside it.
bool is_own_transient_name(std::string_view name);

// The same for a path, and also true for a store lock whose database is
// beside it and for a journal's lock or state log whose journal's seal is
// beside it.
bool is_own_transient_file(const std::string& path);

// The names a scan keeps beside an output NAME (graph/scan_promotion.h
// gives their shapes), and what each is for.
enum class ScanFileRole {
  Staged,           // a staged output
  StagedStoreLock,  // the store lock of a staged database
  WriterTemp,       // the durable writer's temporary file for a staged output
  Backup,           // a replaced output's second name
  TurnLock,         // a scan turn
  Record,           // a promotion record, or the writer's temporary file for one
};

struct ScanFileName {
  ScanFileRole role = ScanFileRole::Staged;
  pid_t pid = 0;  // the process in the name (none for a turn lock or a record)
};

// Which of a scan's names `entry` (a last component) is for the output
// whose NAME is `base`, exactly; nothing for any other name. The one
// reading of those names: is_own_transient_name uses it too.
std::optional<ScanFileName> scan_file_name_of(std::string_view base, std::string_view entry);

}  // namespace kit
