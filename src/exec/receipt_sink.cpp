#include "exec/receipt_sink.h"

#include <fmt/format.h>

#include "exec/fs_ops.h"

namespace exec::executor {

std::expected<void, std::string> ContextReceiptSink::emit(const ReceiptRequest& r) {
  auto made = context_.emit(r.op_type, r.op_id, r.plan_id, r.inputs_hash, r.outputs_hash, r.status);
  if (!made) return std::unexpected(made.error().display());
  return {};
}

std::expected<void, std::string> ContextReceiptSink::emit_all(std::span<const ReceiptRequest> requests) {
  std::vector<receipts::ReceiptOp> ops;
  ops.reserve(requests.size());
  for (const auto& r : requests) ops.push_back({r.op_type, r.op_id, r.plan_id, r.inputs_hash, r.outputs_hash, r.status});
  auto made = context_.emit_batch(ops);
  if (!made) return std::unexpected(made.error().display());
  return {};
}

std::expected<void, std::string> ContextReceiptSink::reread() {
  if (auto ok = context_.reread(); !ok) return std::unexpected(receipts::context_error_text(ok.error()));
  return {};
}

std::expected<void, std::string> ContextReceiptSink::hold() {
  if (auto ok = context_.hold_log(); !ok) return std::unexpected(ok.error().display());
  return {};
}

std::expected<std::vector<ReceiptRequest>, std::string> ContextReceiptSink::recorded() const {
  if (!context_.appended) {
    std::vector<ReceiptRequest> out;
    out.reserve(context_.read_at_open.size());
    for (const auto& r : context_.read_at_open) {
      out.push_back({r.op_type, r.op_id, r.plan_id, r.inputs_hash, r.outputs_hash, r.status});
    }
    return out;
  }
  auto text = context_.journal.exists() ? fsops::read_beside_journal_at(context_.journal.dir_fd(), context_.receipt_name,
                                                                        context_.receipt_path)
                                        : std::expected<std::optional<std::string>, fsops::FsError>();
  if (!text) return std::unexpected(fmt::format("receipt log: {}", text.error().text));
  // A torn last line never counts (see ReceiptContext).
  auto parsed = receipts::parse_receipt_log(receipts::complete_receipt_lines(text->value_or("")));
  if (!parsed) {
    return std::unexpected(fmt::format("receipt log {} line {}: {}", context_.receipt_path, parsed.error().line,
                                       parsed.error().error.display()));
  }
  std::vector<ReceiptRequest> out;
  out.reserve(parsed->size());
  for (auto& r : *parsed) {
    out.push_back({r.op_type, std::move(r.op_id), std::move(r.plan_id), std::move(r.inputs_hash),
                   std::move(r.outputs_hash), r.status});
  }
  return out;
}

}  // namespace exec::executor
