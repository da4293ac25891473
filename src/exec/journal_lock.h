// The advisory lock that keeps two commands (execute, rollback, purge) from
// working on one journal at the same time. It is an exclusive flock on the
// file "{journal}.lock" beside the journal, created when missing (a link,
// a second name of another file, anything but a regular file, or a file
// holding bytes at its name is refused, never followed nor locked: the
// program never writes a lock, so such a file is not its own) and left in
// place; the lock itself goes away with the process, so a killed command
// never leaves a journal locked. A second command is refused at once, not
// queued. Once the lock is held, the temporary files a killed command of
// the journal left beside it as it wrote the journal, its seal or a phase
// receipt are removed (remove_abandoned_temporaries). Move-only; one
// thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "exec/journal_folder.h"
#include "kit/unique_fd.h"

namespace exec::executor {

class JournalLock {
 public:
  // Takes the lock in the journal's folder, opened once for the command
  // (exec/journal_folder.h). Error: "journal {} is in use by another
  // process (lock {} is held)" or "lock journal {}: {}" (a link at the
  // lock's name: fsops::open_beside_journal's refusal; a file holding
  // bytes there: "{lock} holds N bytes, and a journal's lock is an empty
  // file the program never writes; it is left as it is (move it away, then
  // run again)").
  static std::expected<JournalLock, std::string> acquire(const JournalFolder& folder);
  // The same after opening the journal's folder for writing (judged by the
  // base bundle's protection, made when missing): for a caller that holds
  // no folder of the journal.
  static std::expected<JournalLock, std::string> acquire(const std::string& journal_path);

  JournalLock(JournalLock&&) noexcept = default;
  JournalLock& operator=(JournalLock&&) = delete;
  JournalLock(const JournalLock&) = delete;
  ~JournalLock() = default;

  static std::string lock_path_for(const std::string& journal_path);

  // What acquire would refuse in the journal's folder, for a dry run that
  // takes no lock: a lock's name holding a link, a FIFO, anything but a
  // regular file or a file with bytes, in acquire's words; none when acquire could take it
  // (whether another process holds it is not asked).
  static std::optional<std::string> refusal(const JournalFolder& folder);

 private:
  explicit JournalLock(kit::UniqueFd fd) : fd_(std::move(fd)) {}
  kit::UniqueFd fd_;
};

}  // namespace exec::executor
