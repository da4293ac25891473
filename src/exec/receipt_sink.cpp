/*
 * Carries receipts between the run's request type and the receipt context, turning the context's
 * errors into plain text. The sink keeps no state but a reference to the context, which must
 * therefore outlive it.
 */
#include "exec/receipt_sink.h"

#include <fmt/format.h>

#include "exec/fs_ops.h"

namespace exec::executor {

std::expected<void, std::string> ContextReceiptSink::emit(const ReceiptRequest& r) {
  auto made = context_.emit(r.op_type, r.op_id, r.plan_id, r.inputs_hash, r.outputs_hash, r.status);
  if (!made) return std::unexpected(made.error().display());
  return {};
}

// All requests go to the context in a single emit_batch call, in the order given, instead of one
// emit per receipt.
std::expected<void, std::string> ContextReceiptSink::emit_all(std::span<const ReceiptRequest> requests) {
  std::vector<receipts::ReceiptOp> ops;
  ops.reserve(requests.size());
  for (const auto& r : requests) ops.push_back({r.op_type, r.op_id, r.plan_id, r.inputs_hash, r.outputs_hash, r.status});
  auto made = context_.emit_batch(ops);
  if (!made) return std::unexpected(made.error().display());
  return {};
}

std::expected<void, std::string> ContextReceiptSink::reread(std::uint64_t limit) {
  if (auto ok = context_.reread(limit); !ok) return std::unexpected(receipts::context_error_text(ok.error()));
  return {};
}

std::expected<void, std::string> ContextReceiptSink::hold() {
  if (auto ok = context_.hold_log(); !ok) return std::unexpected(ok.error().display());
  return {};
}

// The log must have been read first. An unread log is an error rather than an empty list, so a
// caller cannot take it for a journal that has no receipts.
std::expected<std::vector<ReceiptRequest>, std::string> ContextReceiptSink::recorded() const {
  if (!context_.log_read) {
    return std::unexpected(fmt::format("receipt log {} was not read before its receipts were asked for",
                                       context_.receipt_path));
  }
  std::vector<ReceiptRequest> out;
  out.reserve(context_.read_at_open.size());
  for (const auto& r : context_.read_at_open) {
    out.push_back({r.op_type, r.op_id, r.plan_id, r.inputs_hash, r.outputs_hash, r.status});
  }
  return out;
}

}  // namespace exec::executor
