// The receipt context of one command run: the signer, the journal's
// receipt log and the head of its chain. Execution, rollback and purge
// append receipts through emit() and emit_batch(), which append their lines
// to the log (in appends of at most kLargestReceiptAppend bytes, each
// flushed) before returning. A log that already exists is always continued
// from its last receipt, after the whole log has been verified under the
// current signing key as verify-receipts verifies it (every link, hash and
// signature: ReceiptChain::verify_all), so that a rollback or purge acts on
// no receipt the key does not vouch for; it is never restarted from the
// genesis value. A receipt that does not verify is refused naming its line
// in the log and its op id. When the log is read again (reread) and still
// begins with the bytes verified before, only the signatures of the
// receipts after them are checked again.
//
// The log is read as a kept file (kit::read_kept_file_at), within what it
// can hold for the journal it continues (exec/journal_bounds.h): a run that
// continues a journal reads it once it knows the journal (reread with the
// journal's bound), a new run with the bound of a log no journal vouches for.
// Its tail, the bytes after its last whole line that are no whole receipt
// (bytes without a line feed after them, NUL bytes a power cut left), is
// what an interrupted append leaves, one rule for every reader
// (split_receipt_log, torn_tail_refusal): up to kTornTailLimit it is mended
// before the run acts (set_aside_torn_tail, by hold_log or the first
// append): written beside the log as "{log}.torn-N" (never lost), the log
// cut back to its last whole line, and the mend said in one line naming
// both; a longer tail is damage, refused before anything acts.
// The log is read and appended to in the journal's folder, opened once for
// the command (exec/journal_folder.h), through its descriptor and without
// following a link at its name (fsops::open_beside_journal_at). A log signed by another key than this
// user's is refused naming that key; a line that does not read is refused
// as that line of the log.
// One context per run, used by one thread; the log is not locked, but emit
// refuses to append when the log no longer ends at the context's head.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/fs_ops.h"
#include "exec/journal_folder.h"
#include "exec/receipts/chain.h"
#include "exec/receipts/keys.h"
#include "exec/receipts/receipt_error.h"
#include "kit/unique_fd.h"

namespace exec::receipts {

// "{stem}.receipts.jsonl" in the journal's directory ("journal" when the
// journal path has no usable stem): /runs/r1/journal.json ->
// /runs/r1/journal.receipts.jsonl.
std::string receipt_path_for_journal(const std::string& journal_path);

// A receipt line that failed to parse; `line` counts from 1, blank lines
// included.
struct ReceiptLineError {
  std::uint64_t line;
  ReceiptError error;
};

// Splits a log at line feeds (one carriage return before each is dropped),
// skips lines that are blank after trimming and parses the rest in order.
// `lines_before`: the lines of the log before `text` (a log read piece by
// piece), counted into the line numbers.
std::expected<std::vector<SignedReceipt>, ReceiptLineError> parse_receipt_log(std::string_view text,
                                                                              std::uint64_t lines_before = 0);

// A log as its lines and its tail: the tail is what follows the last line
// feed when it is neither blank nor a whole receipt (a receipt that only
// lost its line feed is a whole line, kept and checked as any other): what
// an append cut short leaves, which counts as never written.
struct ReceiptLogSplit {
  std::string_view whole;  // every whole line
  std::string_view tail;   // empty, or the torn tail
};
ReceiptLogSplit split_receipt_log(std::string_view text);
// split_receipt_log(text).whole.
std::string_view complete_receipt_lines(std::string_view text);
// Why the tail of the log `path` is damage rather than an append cut short
// (longer than kTornTailLimit; `at_least`: `tail_bytes` long at least, of
// which no more was read), none
// when it may be mended.
std::optional<std::string> torn_tail_refusal(std::string_view path, std::uint64_t tail_bytes, bool at_least = false);
// The line that says a torn tail of `bytes` bytes was found at the end of
// the log `path` (after `receipts` whole receipts) and, with `aside`, where
// it was set aside; without, what the next purge or rollback will do.
std::string torn_tail_note(std::string_view path, std::uint64_t bytes, std::uint64_t receipts,
                           std::string_view aside);

// How a context that could not be opened is told: "receipt signer
// unavailable: {…}" when the signing key itself cannot be used, else what
// is wrong with the log (a damaged line of it, another user's key, a link
// at its name).
std::string context_error_text(const ReceiptError& error);

struct ReceiptContext {
  ReceiptSigner signer;
  std::string receipt_path;
  ReceiptChain chain;
  // The torn tail the log ended in when it was last read: where it starts
  // and its bytes. It is set aside before the run acts
  // (set_aside_torn_tail), if the log still ends in those very bytes.
  struct TornTail {
    std::uint64_t start = 0;
    std::string bytes;
  };
  std::optional<TornTail> torn_tail;
  // The most the log may hold (exec/journal_bounds.h), and whether it was
  // read yet: a run that continues a journal reads it with the journal's
  // bound (reread).
  std::uint64_t limit = 0;
  bool log_read = false;
  // What the log holds: what it held when it was read (verified then) and,
  // for a run that continues a journal (a rollback or purge asks it which
  // ops are recorded), what it appended since, so that the log is read
  // once. An execute asks nothing of it: what it held is let go at the
  // first append, and nothing appended is kept.
  std::vector<ReceiptOp> read_at_open;
  bool keeps_appended = false;
  // The journal's folder the log lies in, and the log's name there.
  executor::JournalFolder journal;
  std::string receipt_name;
  // The log held open by hold_log: every later append goes through it, so
  // an append never needs a file handle the process may no longer have.
  std::shared_ptr<kit::UniqueFd> held_log;
  // The log as read last (or made by this run); unknown when none was
  // there: the next append makes it, or finds one another run began.
  fsops::MadeFile log_file;
  // The complete lines of the log verified in full when it was last read:
  // their length, BLAKE3 digest (hex) and how many receipts they hold.
  struct VerifiedLines {
    std::uint64_t size = 0;
    std::string digest;
    std::uint64_t receipts = 0;
  };
  VerifiedLines verified;

  // The context of a run that executes a plan into the journal whose
  // folder is given.
  static std::expected<ReceiptContext, ReceiptError> from_env_for(const executor::JournalFolder& folder);
  // The context of a run that continues the journal (rollback, purge): the
  // signer alone; the log is read by reread, with the journal's bound.
  static std::expected<ReceiptContext, ReceiptError> resume_from_env_for(const executor::JournalFolder& folder);
  // The same for a caller that holds no folder of the journal: once the
  // signing key is loaded, the journal's folder is opened for writing
  // (judged by the base bundle's protection; made when missing for a new
  // run). A folder that cannot be opened: "receipt write failed: {why}".
  static std::expected<ReceiptContext, ReceiptError> from_env_for(const std::string& journal_path);
  static std::expected<ReceiptContext, ReceiptError> resume_from_env_for(const std::string& journal_path);

  // Reads the log, no more than `limit` bytes of it (what it can hold for
  // the journal it continues), and continues from its head as it is now,
  // verified as at the opening: a run reads it once it holds the journal's
  // lock, and another run of the journal may have appended until then (an
  // execute finishing while a rollback waited for it). A dry run reads it
  // without the lock. On failure the context is as it was.
  std::expected<void, ReceiptError> reread(std::uint64_t limit);
  // reread with the bound it was read with last.
  std::expected<void, ReceiptError> reread();

  // Opens the log for appending (made when missing) and holds it for the
  // rest of the run, its torn tail set aside first: a run that must record
  // what it is about to do (a purge, before it deletes; a rollback, before
  // it moves) takes what it needs first. Error: "receipt log: {why}".
  std::expected<void, ReceiptError> hold_log();
  // The log opened to append to: the one read last (log_file), or made
  // here with nothing at its name, or one another run of a journal of the
  // same stem began since, not empty; anything else at its name is refused
  // and left as it is.
  std::expected<kit::UniqueFd, ReceiptError> open_log_to_append();

  // Sets the torn tail found when the log was read aside (see above), when
  // there is one and the log still ends in it; nothing else. Errors: the
  // log changed since it was read, or the tail could not be written aside
  // (the log is then as it was).
  std::expected<void, ReceiptError> set_aside_torn_tail();

  // Makes the next receipt, stamped now, and appends it as one line. On
  // failure the log and the chain head are as they were.
  std::expected<SignedReceipt, ReceiptError> emit(ReceiptOpType op_type, std::string_view op_id,
                                                  std::string_view plan_id, std::string_view inputs_hash,
                                                  std::string_view outputs_hash, ReceiptStatus status);
  // Several receipts in order, appended in one write with one flush. On
  // failure nothing is appended and the chain head is as it was.
  std::expected<std::vector<SignedReceipt>, ReceiptError> emit_batch(std::span<const ReceiptOp> ops);
};

}  // namespace exec::receipts
