#include "exec/receipts/context.h"

#include <fmt/format.h>

#include "exec/receipts/fs_util.h"
#include "kit/atomic_write.h"
#include "kit/path_text.h"
#include "kit/text.h"

namespace exec::receipts {
namespace {

ReceiptError write_failed(std::string message) { return {ReceiptErrorKind::WriteFailed, std::move(message)}; }

// Replaces the log whole through a temporary file beside it.
std::expected<void, ReceiptError> write_log(const std::string& path, std::string_view content) {
  kit::AtomicWriteOptions options;
  options.default_name = "receipts.jsonl";
  options.create_parent = false;  // emit has made it already
  auto written = kit::atomic_write(path, content, options);
  if (written) return {};
  const std::string& reason = written.error().system_message;
  switch (written.error().step) {
    case kit::AtomicStep::CreateTemp:
      return std::unexpected(write_failed(fmt::format("create receipt temp: {}", reason)));
    case kit::AtomicStep::WriteTemp:
      return std::unexpected(write_failed(fmt::format("write receipt temp: {}", reason)));
    case kit::AtomicStep::SyncTemp:
      return std::unexpected(write_failed(fmt::format("sync receipt temp: {}", reason)));
    default:
      return std::unexpected(write_failed(fmt::format("rename receipt into place: {}", reason)));
  }
}

// The log's bytes; empty when it does not exist.
std::expected<std::string, ReceiptError> read_log(const std::string& path) {
  auto text = read_file_if_exists(path);
  if (!text) return std::unexpected(write_failed(fmt::format("read receipt file {}: {}", path, system_error_text(text.error()))));
  return text->value_or("");
}

// The last line of the log that is not blank, if any.
std::optional<std::string_view> last_receipt_line(std::string_view log) {
  while (!log.empty()) {
    size_t start = log.rfind('\n', log.size() - 1);
    std::string_view line = start == std::string_view::npos ? log : log.substr(start + 1);
    if (!kit::trim_unicode_whitespace(line).empty()) return line;
    if (start == std::string_view::npos) break;
    log = log.substr(0, start);
  }
  return std::nullopt;
}

// Loads the signer and continues the journal's log from its verified head.
std::expected<ReceiptContext, ReceiptError> open_context(const std::string& journal_path) {
  auto config = KeyConfig::resolve();
  if (!config) return std::unexpected(config.error());
  auto signer = ReceiptSigner::load(*config);
  if (!signer) return std::unexpected(signer.error());
  std::string path = receipt_path_for_journal(journal_path);

  auto text = read_log(path);
  if (!text) return std::unexpected(text.error());
  if (!kit::is_valid_utf8(*text)) {
    return std::unexpected(write_failed(fmt::format("read receipt file {}: stream did not contain valid UTF-8", path)));
  }
  auto receipts = parse_receipt_log(*text);
  if (!receipts) return std::unexpected(receipts.error().error);
  ReceiptVerifier own_key{signer->signing_key.public_key(), signer->key_id};
  if (auto verified = ReceiptChain::verify_all(*receipts, own_key); !verified) {
    return std::unexpected(write_failed(fmt::format(
        "existing receipt log {} does not verify under signing key {} ({}); no receipt was appended; "
        "move the log aside to start a new one",
        path, signer->key_id, verified.error().display())));
  }
  ReceiptChain chain;
  if (!receipts->empty()) {
    chain.last_receipt_hash = receipts->back().receipt_hash;
    chain.count = receipts->size();
  }
  return ReceiptContext{std::move(*signer), std::move(path), std::move(chain)};
}

}  // namespace

std::string receipt_path_for_journal(const std::string& journal_path) {
  std::optional<std::string_view> stem = kit::path_file_stem(journal_path);
  std::string_view name = stem && kit::is_valid_utf8(*stem) ? *stem : "journal";
  std::string file = fmt::format("{}.receipts.jsonl", name);
  std::string dir = kit::path_parent(journal_path).value_or("");
  return dir.empty() ? file : kit::path_join(dir, file);
}

std::expected<std::vector<SignedReceipt>, ReceiptLineError> parse_receipt_log(std::string_view text) {
  std::vector<SignedReceipt> receipts;
  std::uint64_t line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (kit::trim_unicode_whitespace(line).empty()) continue;
    auto receipt = SignedReceipt::from_jsonl(line);
    if (!receipt) return std::unexpected(ReceiptLineError{line_number, receipt.error()});
    receipts.push_back(std::move(*receipt));
  }
  return receipts;
}

std::expected<ReceiptContext, ReceiptError> ReceiptContext::from_env_for(const std::string& journal_path) {
  return open_context(journal_path);
}

std::expected<ReceiptContext, ReceiptError> ReceiptContext::resume_from_env_for(const std::string& journal_path) {
  return open_context(journal_path);
}

std::expected<SignedReceipt, ReceiptError> ReceiptContext::emit(ReceiptOpType op_type, std::string_view op_id,
                                                                std::string_view plan_id, std::string_view inputs_hash,
                                                                std::string_view outputs_hash, ReceiptStatus status) {
  const ReceiptChain before = chain;
  auto fail = [&](ReceiptError error) {
    chain = before;
    return std::unexpected(std::move(error));
  };
  ReceiptOp op{op_type, std::string(op_id), std::string(plan_id), std::string(inputs_hash), std::string(outputs_hash),
               status};
  auto receipt = chain.append_at(op, signer, kit::now_utc());
  if (!receipt) return std::unexpected(receipt.error());

  if (auto made = create_parent_dirs(receipt_path); !made) {
    return fail(write_failed(fmt::format("create receipt dir: {}", system_error_text(made.error()))));
  }
  auto current = read_log(receipt_path);
  if (!current) return fail(current.error());
  // Another writer may have appended since this run opened the log; linking
  // to a head that is no longer last would break the chain.
  bool at_head = !before.last_receipt_hash.has_value();
  if (auto last_line = last_receipt_line(*current)) {
    auto last = SignedReceipt::from_jsonl(*last_line);
    at_head = last.has_value() && before.last_receipt_hash == last->receipt_hash;
  }
  if (!at_head) {
    return fail(write_failed(fmt::format(
        "receipt log {} was changed by another writer since this run opened it; no receipt was appended",
        receipt_path)));
  }
  auto line = receipt->to_jsonl();
  if (!line) return fail(line.error());

  std::string content = std::move(*current);
  if (!content.empty() && content.back() != '\n') content += '\n';  // keep one receipt per line
  content += *line;
  content += '\n';
  if (auto written = write_log(receipt_path, content); !written) return fail(written.error());
  return receipt;
}

}  // namespace exec::receipts
