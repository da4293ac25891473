// The journal of a run as kept on disk: the journal file itself (a pretty
// JSON array of entries, see exec/journal.h), its seal and its state log.
//
// - "{journal}.sig", the seal: a signature line, then one compact JSON
//   object binding the journal to its run: the plan, the kind of run, the
//   root its files were confined to, the folders execution created, and the
//   BLAKE3 digest of the journal text (and of the one before, for a fold
//   that a crash interrupted). The signature is made with this machine's
//   receipt key over the bytes of the object.
// - "{journal}.state", the state log: one line per batch of state changes,
//   each a signature, a space and a compact JSON object holding the changed
//   entries whole, the folders about to be created, a sequence number and
//   the digest of the line before (of the journal text for the first line).
//   Lines are appended and flushed, so each change costs the same however
//   long the journal is; a final line cut short by a crash was never
//   acknowledged and is dropped.
//
// Opening folds the state log into the journal (entries replaced by op_id
// or appended), rewrites the journal and its seal and removes the log; the
// run does the same when it ends. With a signer the seal and every line
// must verify under its key and chain to the journal text, or nothing is
// read; without one (tests) nothing is signed or checked.
//
// One JournalStore per journal, used by one thread, under the journal's lock.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "exec/journal.h"
#include "exec/receipts/keys.h"

namespace exec::executor {

enum class RunKind { Move, Quarantine, Hardlink };

struct JournalBinding {
  std::string plan_id;
  RunKind kind = RunKind::Move;
  std::string root;                       // Move: volume root; Quarantine: quarantine root; else ""
  std::vector<std::string> created_dirs;  // folders the run created, shallowest first
  bool sealed = true;                     // false only for a journal without a seal read without a signer
};

std::string seal_path_for(const std::string& journal_path);
std::string state_path_for(const std::string& journal_path);

class JournalStore {
 public:
  // A new journal "[]" with its seal; refuses an existing journal.
  static std::expected<JournalStore, std::string> create(const std::string& journal_path, JournalBinding binding,
                                                         const receipts::ReceiptSigner* signer);
  // An existing journal, checked and folded as the header says; with
  // `write_fold` false a pending state log is applied in memory only (for
  // readers that hold no lock).
  static std::expected<JournalStore, RollbackError> open(const std::string& journal_path,
                                                         const receipts::ReceiptSigner* signer, bool write_fold = true);

  JournalStore(JournalStore&&) noexcept;
  JournalStore& operator=(JournalStore&&) = delete;
  ~JournalStore();

  std::vector<JournalEntry>& entries() { return entries_; }
  const JournalBinding& binding() const { return binding_; }

  // Appends one durable line with the entries at these indices (in this
  // order) and the folders about to be created.
  std::expected<void, std::string> record(const std::vector<std::size_t>& changed,
                                          const std::vector<std::string>& new_dirs = {});
  // Writes the journal whole, then its seal, then removes the state log.
  std::expected<void, std::string> fold();

 private:
  JournalStore() = default;
  std::expected<void, std::string> write_seal(const std::string& digest, const std::string& prior);

  std::string path_;
  const receipts::ReceiptSigner* signer_ = nullptr;
  JournalBinding binding_;
  std::vector<JournalEntry> entries_;
  std::string journal_digest_;  // of the journal text on disk
  std::string prev_;            // digest the next state line chains to
  std::uint64_t seq_ = 0;
  int state_fd_ = -1;
};

}  // namespace exec::executor
