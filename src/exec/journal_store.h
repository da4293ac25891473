// The journal of a run as kept on disk: the journal file itself (a pretty
// JSON array of entries, see exec/journal.h), its seal and its state log.
//
// - "{journal}.sig", the seal: a signature line, then one compact JSON
//   object binding the journal to its run: the plan, the kind of run, the
//   root its files were confined to, the folders execution created, the
//   number of the plan's actions, and the BLAKE3 digest and size of the
//   journal text (and of the one before, for a fold that a crash
//   interrupted). The signature is made with this machine's receipt key
//   over the bytes of the object.
// - "{journal}.state", the state log: one line per batch of state changes,
//   each a signature, a space and a compact JSON object holding the changed
//   entries whole, the folders about to be created, a sequence number and
//   the digest of the line before (of the journal text for the first line).
//   Lines are appended and flushed, so each change costs the same however
//   long the journal is; a final line cut short by a crash was never
//   acknowledged and is dropped.
//
// The journal's folder is opened once (exec/journal_folder.h) and every
// file of the store is read and written through it, by name: the journal
// and its seal are rewritten whole there, and the journal, the seal and the
// state log are read as kept files (fsops::read_beside_journal_at): never
// through a link at their names, never waiting on a FIFO, and each only up
// to what it can hold for its run (exec/journal_bounds.h), the seal first,
// then the journal its seal sizes, then the state log.
//
// Opening folds the state log into the journal (entries replaced by op_id
// or appended), rewrites the journal and its seal and removes the log; the
// run does the same when it ends. With a signer the seal and every line
// must verify under its key and chain to the journal text, or nothing is
// read; without one (tests) nothing is signed or checked.
//
// The store is written once for every kind of journal: BasicJournalStore
// takes the entry type, and JournalCodec<Entry> says how such entries are
// keyed, written and read (the execution journal's entries here, the offload
// journal's in exec/offload/offload_journal.h).
//
// One store per journal, used by one thread, under the journal's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/journal.h"
#include "exec/fs_ops.h"
#include "exec/journal_folder.h"
#include "exec/receipts/keys.h"
#include "kit/unique_fd.h"

namespace exec::executor {

enum class RunKind { Move, Quarantine, Hardlink, Offload };

struct JournalBinding {
  std::string plan_id;
  std::string plan_checksum;  // Offload: the checksum of the plan's entries; else ""
  RunKind kind = RunKind::Move;
  std::string root;                       // Move: volume root; Quarantine: quarantine root; else ""
  std::vector<std::string> created_dirs;  // folders the run created, shallowest first
  std::uint64_t actions = 0;              // the plan's actions (0: a seal of an earlier build)
  // The size of the journal's receipt log when the seal was last written
  // (0: none, or a seal of an earlier build): the log may have held other
  // runs' receipts before this one (a journal name used again), and grows
  // with every command that appends to it.
  std::uint64_t receipts_bytes = 0;
  bool sealed = true;                     // false only for a journal without a seal read without a signer
};

std::string seal_path_for(const std::string& journal_path);
std::string state_path_for(const std::string& journal_path);

// Why a new journal may not be made in its folder: something (a file, a
// link, a FIFO, a folder, whoever made it) is already at the journal's
// name, its seal's or its state log's. A journal is the record of its run,
// and a run never replaces nor removes a file beside it that it did not
// write: "{path} already exists; a journal is the record of its run and is
// never replaced (choose a new journal path)" for the journal and its seal,
// "{path} already exists and is not the state log of a run of this
// journal; a run never replaces a file beside its journal that it did not
// write (choose a new journal path)" for the state log. None when the
// names are free (or the folder is still to be made).
std::optional<std::string> new_journal_refusal(const JournalFolder& folder);

// Specialised per entry type, with these static members:
//   const std::string& id(const Entry&)             the key a state line replaces by
//   void write(kit::json::Writer&, const Entry&)    one entry as a JSON object
//   std::expected<Entry, std::string> read(const kit::json::Value&)
//   std::expected<std::string, std::string> to_json(const std::vector<Entry>&)
//   std::expected<std::vector<Entry>, std::string> from_json(std::string_view)
//   std::expected<void, std::string> write_text(folder, text, replaces, placed)
//       writes the text to_json made as the journal, durably, through its
//       folder, over the journal `replaces` alone (none: refusing an
//       existing journal), giving `placed` the journal written
template <class Entry>
struct JournalCodec;

template <>
struct JournalCodec<JournalEntry> {
  static const std::string& id(const JournalEntry& e) { return e.op_id; }
  static void write(kit::json::Writer& w, const JournalEntry& e) { write_journal_entry(w, e); }
  static std::expected<JournalEntry, std::string> read(const kit::json::Value& v) { return journal_entry_from_value(v); }
  static std::expected<std::string, std::string> to_json(const std::vector<JournalEntry>& e) { return journal_to_json(e); }
  static std::expected<std::vector<JournalEntry>, std::string> from_json(std::string_view t) {
    return journal_from_json(t);
  }
  static std::expected<void, std::string> write_text(const JournalFolder& at, std::string_view text,
                                                     const kit::LookedFile* replaces, kit::LookedFile* placed) {
    return write_journal_text_in(at, text, replaces, placed);
  }
};

template <class Entry>
class BasicJournalStore {
 public:
  using Codec = JournalCodec<Entry>;

  // A new journal without entries, with its seal, in its folder; refuses
  // an existing journal, and a file at its seal's name, however late it
  // came (the seal is made exclusively, as the journal is: a file there is
  // left as it is, the journal just made goes again while it is still that
  // file, and the error names the seal's path).
  static std::expected<BasicJournalStore, std::string> create(const JournalFolder& folder, JournalBinding binding,
                                                              const receipts::ReceiptSigner* signer);
  // An existing journal in its folder, checked and folded as the header
  // says; with `write_fold` false a pending state log is applied in memory
  // only (for readers that hold no lock).
  // With `entries` false (and `write_fold` false), the journal's text and
  // seal are read and checked as ever but no entry is read: the store knows
  // its binding and the digest of the journal its seal records, and says
  // whether a state log lies beside it (unfolded), for a reader that needs
  // no more (exec/hold_judge.h).
  static std::expected<BasicJournalStore, RollbackError> open(const JournalFolder& folder,
                                                              const receipts::ReceiptSigner* signer,
                                                              bool write_fold = true, bool entries = true);
  // The same for a caller that holds no folder of the journal: its folder
  // is opened (exec/journal_folder.h) for writing when the store is created
  // or folds, else for reading. A folder that cannot be opened is an Io
  // error ("read journal {path}: {why}").
  static std::expected<BasicJournalStore, std::string> create(const std::string& journal_path, JournalBinding binding,
                                                              const receipts::ReceiptSigner* signer);
  static std::expected<BasicJournalStore, RollbackError> open(const std::string& journal_path,
                                                              const receipts::ReceiptSigner* signer,
                                                              bool write_fold = true);

  BasicJournalStore(BasicJournalStore&&) noexcept;
  BasicJournalStore& operator=(BasicJournalStore&&) = delete;
  ~BasicJournalStore();

  std::vector<Entry>& entries() { return entries_; }
  const JournalBinding& binding() const { return binding_; }
  // The digest of the journal text its seal records (after fold(): of the
  // text just written).
  const std::string& digest() const { return journal_digest_; }
  // A state log lay beside the journal, its lines not folded in.
  bool unfolded() const { return unfolded_; }

  // For a store opened with `write_fold` false, once the journal's lock is
  // held: true when the journal, its seal and its state log are still the
  // bytes that were read (a pending state log is folded now, so the store
  // can record); false when any of them changed since: open it again.
  std::expected<bool, RollbackError> adopt_if_unchanged();

  // Makes the state log now, empty, or takes the empty one this store read
  // (record does so before its first line when it was not done): for a run
  // that changes files before it records them (rollback), so that another
  // file at the log's name stops it before the first change. Refuses, naming
  // the path and leaving it as it is, anything else at the name. The log
  // goes as ever: when the store folds, or with the journal of a run that
  // could not start (made_files).
  std::expected<void, std::string> hold_log();
  // Appends one durable line with the entries at these indices (in this
  // order) and the folders about to be created.
  std::expected<void, std::string> record(const std::vector<std::size_t>& changed,
                                          const std::vector<std::string>& new_dirs = {});
  // Writes the journal whole, then its seal, each over the file this store
  // wrote or read at its name alone (another file there, or that file
  // written to since, is left as it is and fold fails naming it), then
  // removes the state log while it is still the one this store wrote or
  // read (likewise).
  std::expected<void, std::string> fold();

  // The journal, seal and state log as this store last wrote (or read)
  // them, for a run that removes what it made (fsops::remove_made_at).
  struct MadeFiles {
    fsops::MadeFile journal, seal, state;
  };
  MadeFiles made_files() const;

 private:
  BasicJournalStore() = default;
  // Writes the seal: over the seal this store wrote or read alone, or,
  // with none, where nothing is.
  std::expected<void, std::string> write_seal(const std::string& digest, std::uint64_t bytes, const std::string& prior,
                                              std::uint64_t prior_bytes);

  JournalFolder folder_;
  std::string path_;  // the journal as named
  const receipts::ReceiptSigner* signer_ = nullptr;
  JournalBinding binding_;
  std::vector<Entry> entries_;
  std::string journal_digest_;  // of the journal text its seal and state log know
  std::string journal_read_;    // of the journal text on disk (a final line feed an editor added is kept)
  std::string seal_read_;       // digest of the seal text as opened ("" when there was none)
  std::string state_read_;      // and of the state log ("" when there was none or it was empty)
  std::uint64_t journal_read_size_ = 0;  // the sizes of the journal and the state log as read
  std::uint64_t state_read_size_ = 0;
  bool unfolded_ = false;       // a state log was applied in memory only
  std::string prev_;            // digest the next state line chains to
  std::string log_base_;        // digest the first line of the state log on disk chains to
  std::uint64_t journal_bytes_ = 0;   // the size of the journal text journal_digest_ names
  std::uint64_t log_base_bytes_ = 0;  // and of the text log_base_ names
  std::uint64_t seq_ = 0;
  kit::UniqueFd state_fd_;  // the state log, open for appending once a line was written
  // The journal and seal as last written here, or as read when opened:
  // the files a fold replaces.
  kit::LookedFile journal_made_;
  kit::LookedFile seal_made_;
  fsops::MadeFile state_made_;    // the state log as read, or as made here
  std::string body_buffer_;  // storage kept between state lines
  std::string line_buffer_;
};

using JournalStore = BasicJournalStore<JournalEntry>;
extern template class BasicJournalStore<JournalEntry>;

}  // namespace exec::executor
