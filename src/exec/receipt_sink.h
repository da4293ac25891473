// Where execution, rollback and purge append their signed receipts, in the
// order of their file operations. The command line hands in the receipt
// context of the journal's log; tests hand in a recorder. One run, one
// thread.
#pragma once

#include <expected>
#include <string>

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
};

// Appends through the receipt context of the journal's log.
class ContextReceiptSink : public ReceiptSink {
 public:
  explicit ContextReceiptSink(receipts::ReceiptContext& context) : context_(context) {}
  std::expected<void, std::string> emit(const ReceiptRequest& request) override;
  const std::string& receipt_path() const { return context_.receipt_path; }

 private:
  receipts::ReceiptContext& context_;
};

}  // namespace exec::executor
