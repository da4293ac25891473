// The receipt context of one command run: the signer, the journal's
// receipt log and the head of its chain. Execution, rollback and purge
// append receipts through emit() and emit_batch(), which append their lines
// to the log in one write and flush it before returning. A log that already
// exists is always continued from its last receipt, after the whole log has
// been verified under the current signing key as verify-receipts verifies
// it (every link, hash and signature: ReceiptChain::verify_all), so that a
// rollback or purge acts on no receipt the key does not vouch for; it is
// never restarted from the genesis value. A receipt that does not verify is
// refused naming its line in the log and its op id. When the log is read
// again (reread) and still begins with the bytes verified before, only the
// signatures of the receipts after them are checked again.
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
std::expected<std::vector<SignedReceipt>, ReceiptLineError> parse_receipt_log(std::string_view text);

// The log without a torn last line: a last line that does not end in a line
// feed and is not a whole receipt was cut by a crash in the middle of its
// append and counts as never written. Otherwise the whole text (a whole
// receipt that only lost its line feed is kept and checked as any other).
std::string_view complete_receipt_lines(std::string_view text);

// How a context that could not be opened is told: "receipt signer
// unavailable: {…}" when the signing key itself cannot be used, else what
// is wrong with the log (a damaged line of it, another user's key, a link
// at its name).
std::string context_error_text(const ReceiptError& error);

struct ReceiptContext {
  ReceiptSigner signer;
  std::string receipt_path;
  ReceiptChain chain;
  // The torn line the log ended in when the context was opened: where it
  // starts and where the log ended. The first append cuts it away, if the
  // log still ends there.
  struct TornTail {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  std::optional<TornTail> torn_tail;
  // What the log held when the context was opened (verified then), kept
  // until the first append so that a run that reads the log before it
  // appends (rollback checks its entries against it) reads it once.
  std::vector<ReceiptOp> read_at_open;
  bool appended = false;
  // The journal's folder the log lies in, and the log's name there.
  executor::JournalFolder journal;
  std::string receipt_name;
  // The log held open by hold_log: every later append goes through it, so
  // an append never needs a file handle the process may no longer have.
  std::shared_ptr<kit::UniqueFd> held_log;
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
  // The context of a run that continues the journal (rollback, purge).
  static std::expected<ReceiptContext, ReceiptError> resume_from_env_for(const executor::JournalFolder& folder);
  // The same for a caller that holds no folder of the journal: once the
  // signing key is loaded, the journal's folder is opened for writing
  // (judged by the base bundle's protection; made when missing for a new
  // run). A folder that cannot be opened: "receipt write failed: {why}".
  static std::expected<ReceiptContext, ReceiptError> from_env_for(const std::string& journal_path);
  static std::expected<ReceiptContext, ReceiptError> resume_from_env_for(const std::string& journal_path);

  // Reads the log again and continues from its head as it is now, verified
  // as at the opening: a run opens its context before it takes the
  // journal's lock, and another run of the journal may append in between
  // (an execute finishing while a rollback waits for it). On failure the
  // context is as it was.
  std::expected<void, ReceiptError> reread();

  // Opens the log for appending (made when missing) and holds it for the
  // rest of the run: a run that must record what it is about to do (a
  // purge, before it deletes) takes what it needs first. Error:
  // "receipt log: {why}".
  std::expected<void, ReceiptError> hold_log();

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
