#include "exec/receipt_sink.h"

namespace exec::executor {

std::expected<void, std::string> ContextReceiptSink::emit(const ReceiptRequest& r) {
  auto made = context_.emit(r.op_type, r.op_id, r.plan_id, r.inputs_hash, r.outputs_hash, r.status);
  if (!made) return std::unexpected(made.error().display());
  return {};
}

}  // namespace exec::executor
