// Where execution, rollback and purge append their signed receipts, in the
// order of their file operations. The command line hands in the receipt
// context of the journal's log; tests hand in a recorder. One run, one
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "exec/receipts/chain.h"
#include "exec/receipts/context.h"

namespace exec::executor {

struct ReceiptRequest {
  receipts::ReceiptOpType op_type = receipts::ReceiptOpType::Execute;
  std::string op_id;
  std::string plan_id;
  std::string inputs_hash;
  std::string outputs_hash;
  receipts::ReceiptStatus status = receipts::ReceiptStatus::Pending;
};

class ReceiptSink {
 public:
  virtual ~ReceiptSink() = default;
  // Appends one receipt; the error is the receipt error's display text.
  virtual std::expected<void, std::string> emit(const ReceiptRequest& request) = 0;
  // Several receipts in order; the context sink appends them with one
  // flush. On failure none of them is recorded.
  virtual std::expected<void, std::string> emit_all(std::span<const ReceiptRequest> requests) {
    for (const auto& r : requests) {
      if (auto ok = emit(r); !ok) return ok;
    }
    return {};
  }
  // The key that signs the journal of the run and checks it when the run is
  // continued; none for a sink that does not sign (a test recorder): its
  // journals are neither signed nor checked.
  virtual const receipts::ReceiptSigner* signer() const { return nullptr; }
  // Every receipt recorded so far for the journal, oldest first, as the
  // requests that made them.
  virtual std::expected<std::vector<ReceiptRequest>, std::string> recorded() const { return std::vector<ReceiptRequest>{}; }
  // Reads the log as it is now, no more than `limit` bytes of it (what it
  // can hold for the journal: exec/journal_bounds.h), and continues from
  // it: a run that goes on with a journal (rollback, purge) calls it once
  // it holds the journal's lock, so that what the journal's last run
  // appended before it let go is its start; a dry run, without the lock.
  virtual std::expected<void, std::string> reread(std::uint64_t /*limit*/) { return {}; }
  // Takes what appending needs (the log open) before a run acts: a purge
  // calls it before its first deletion, so that no deletion waits on a
  // file handle for its receipt.
  virtual std::expected<void, std::string> hold() { return {}; }
};

// Appends through the receipt context of the journal's log.
class ContextReceiptSink : public ReceiptSink {
 public:
  explicit ContextReceiptSink(receipts::ReceiptContext& context) : context_(context) {}
  std::expected<void, std::string> emit(const ReceiptRequest& request) override;
  std::expected<void, std::string> emit_all(std::span<const ReceiptRequest> requests) override;
  const receipts::ReceiptSigner* signer() const override { return &context_.signer; }
  // The log as the context read and verified it, with what it appended
  // since.
  std::expected<std::vector<ReceiptRequest>, std::string> recorded() const override;
  std::expected<void, std::string> reread(std::uint64_t limit) override;
  std::expected<void, std::string> hold() override;
  const std::string& receipt_path() const { return context_.receipt_path; }

 private:
  receipts::ReceiptContext& context_;
};

}  // namespace exec::executor
