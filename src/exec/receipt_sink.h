// Where execution, rollback and purge append their signed receipts, in the
// order of their file operations. The command line hands in the receipt
// context of the journal's log; tests hand in a recorder. One run, one
// thread.
#pragma once

#include <expected>
#include <string>

#include "exec/receipts/chain.h"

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

}  // namespace exec::executor
