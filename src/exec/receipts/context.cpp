#include "exec/receipts/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "exec/receipts/fs_util.h"
#include "kit/atomic_write.h"
#include "kit/blake3.h"
#include "kit/dir_sync.h"
#include "kit/path_text.h"
#include "kit/parallel.h"
#include "kit/text.h"
#include "kit/try.h"

namespace exec::receipts {
namespace {

ReceiptError write_failed(std::string message) { return {ReceiptErrorKind::WriteFailed, std::move(message)}; }
ReceiptError log_unreadable(std::string message) { return {ReceiptErrorKind::LogUnreadable, std::move(message)}; }

// The number (from 1) of the first line of `text` that is not valid UTF-8.
std::uint64_t first_invalid_line(std::string_view text) {
  std::uint64_t number = 1;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (!kit::is_valid_utf8(text.substr(0, end))) return number;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    ++number;
  }
  return number;
}

// The log's bytes; empty when it does not exist. A link at its name is
// refused, never followed.
std::expected<std::string, ReceiptError> read_log(const executor::JournalFolder& folder, const std::string& name,
                                                  const std::string& path) {
  if (!folder.exists()) return std::string();
  auto text = fsops::read_beside_journal_at(folder.dir_fd(), name, path);
  if (!text) return std::unexpected(log_unreadable(std::move(text.error().text)));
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

// The number (from 1) of the line of `text` that holds receipt `index`
// (from 0), counted as parse_receipt_log counts them (blank lines skipped).
std::uint64_t line_of_receipt(std::string_view text, std::uint64_t index) {
  std::uint64_t number = 0;
  std::uint64_t seen = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (kit::trim_unicode_whitespace(line).empty()) continue;
    if (seen++ == index) return number;
  }
  return number;
}

// Where a log continues: its verified head, the torn line it ends in, what
// it holds and the lines verified.
struct LogHead {
  ReceiptChain chain;
  std::optional<ReceiptContext::TornTail> torn_tail;
  std::vector<ReceiptOp> ops;
  ReceiptContext::VerifiedLines verified;
};

// `before`: the lines verified when the log was read last, if it was.
std::expected<LogHead, ReceiptError> read_head(const executor::JournalFolder& folder, const std::string& name,
                                               const std::string& path, const ReceiptSigner& signer,
                                               const KeyConfig& config,
                                               const ReceiptContext::VerifiedLines* before = nullptr);

// Loads the signer and continues the journal's log from its verified head.
// Without a folder, the journal's folder is opened for writing once the key
// is loaded (made when missing with `create`).
std::expected<ReceiptContext, ReceiptError> open_context(const executor::JournalFolder* given,
                                                         const std::string& journal_path, bool create) {
  VD_TRY_ASSIGN(auto config, KeyConfig::resolve());
  VD_TRY_ASSIGN(auto signer, ReceiptSigner::load(config));
  std::string path = receipt_path_for_journal(journal_path);
  executor::JournalFolder folder;
  if (given) {
    folder = *given;
  } else {
    auto opened = executor::open_journal_folder(journal_path, executor::JournalUse::kWrite, create);
    if (!opened) return std::unexpected(write_failed(std::move(opened.error())));
    folder = std::move(*opened);
  }
  std::string name(kit::path_file_name(path).value_or("journal.receipts.jsonl"));
  VD_TRY_ASSIGN(LogHead head, read_head(folder, name, path, signer, config));
  return ReceiptContext{std::move(signer),   std::move(path), std::move(head.chain), head.torn_tail,
                        std::move(head.ops), false,           std::move(folder),     std::move(name),
                        nullptr,             std::move(head.verified)};
}

std::expected<LogHead, ReceiptError> read_head(const executor::JournalFolder& folder, const std::string& name,
                                               const std::string& path, const ReceiptSigner& signer,
                                               const KeyConfig& config, const ReceiptContext::VerifiedLines* before) {
  VD_TRY_ASSIGN(auto text, read_log(folder, name, path));
  if (!kit::is_valid_utf8(text)) {
    return std::unexpected(log_unreadable(
        fmt::format("{} line {} is damaged: it is not valid UTF-8", path, first_invalid_line(text))));
  }
  // A torn last line is what a crash during an append leaves: it was never
  // written. Every complete line before it is checked as always; the run's
  // journal, sealed and signed on its own, vouches for what that line would
  // have said.
  const std::string_view complete = complete_receipt_lines(text);
  auto receipts = parse_receipt_log(complete);
  if (!receipts) {
    return std::unexpected(log_unreadable(
        fmt::format("{} line {} is damaged: {}", path, receipts.error().line, receipts.error().error.message)));
  }
  std::optional<ReceiptContext::TornTail> torn_tail;
  if (complete.size() != text.size()) torn_tail = ReceiptContext::TornTail{complete.size(), text.size()};
  ReceiptVerifier own_key{signer.signing_key.public_key(), signer.key_id};
  if (!receipts->empty() && receipts->back().key_id != signer.key_id) {
    // The last receipt's key vouches for the whole log.
    return std::unexpected(ReceiptError{
        ReceiptErrorKind::SignedByOtherKey,
        fmt::format("receipt log {} was signed by key {}, not by this user's signing key {} ({}); nothing was "
                    "changed; {}",
                    path, receipts->back().key_id, signer.key_id, config.path, other_key_remedy())});
  }
  // Every signature is checked, but those of the lines verified when the
  // log was read last, when it still begins with those very bytes.
  std::size_t verified_before = 0;
  if (before && before->size <= complete.size() &&
      (before->size == complete.size() || before->size == 0 || complete[before->size - 1] == '\n') &&
      kit::blake3_hex(complete.substr(0, before->size)) == before->digest) {
    verified_before = before->receipts;
  }
  if (auto verified = ReceiptChain::verify_all_after(*receipts, own_key, verified_before); !verified) {
    const VerifyError& bad = verified.error();
    return std::unexpected(ReceiptError{
        ReceiptErrorKind::LogDoesNotVerify,
        fmt::format("receipt log {} does not verify under signing key {} ({}): line {}, the receipt of op {}: {}; "
                    "nothing was changed",
                    path, signer.key_id, config.path, line_of_receipt(complete, bad.index), bad.op_id,
                    bad.display())});
  }
  ReceiptContext::VerifiedLines verified_lines{complete.size(), kit::blake3_hex(complete), receipts->size()};
  ReceiptChain chain;
  if (!receipts->empty()) {
    chain.last_receipt_hash = receipts->back().receipt_hash;
    chain.count = receipts->size();
  }
  std::vector<ReceiptOp> ops;
  ops.reserve(receipts->size());
  for (auto& r : *receipts) {
    ops.push_back({r.op_type, std::move(r.op_id), std::move(r.plan_id), std::move(r.inputs_hash),
                   std::move(r.outputs_hash), r.status});
  }
  return LogHead{std::move(chain), torn_tail, std::move(ops), std::move(verified_lines)};
}

}  // namespace

std::string context_error_text(const ReceiptError& error) {
  if (error.about_signing_key()) return fmt::format("receipt signer unavailable: {}", error.display());
  return error.display();
}

std::string receipt_path_for_journal(const std::string& journal_path) {
  std::optional<std::string_view> stem = kit::path_file_stem(journal_path);
  std::string_view name = stem && kit::is_valid_utf8(*stem) ? *stem : "journal";
  std::string file = fmt::format("{}.receipts.jsonl", name);
  std::string dir = kit::path_parent(journal_path).value_or("");
  return dir.empty() ? file : kit::path_join(dir, file);
}

std::string_view complete_receipt_lines(std::string_view text) {
  if (text.empty() || text.back() == '\n') return text;
  const size_t last = text.rfind('\n');
  const std::string_view complete = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
  std::string_view tail = text.substr(complete.size());
  if (tail.ends_with('\r')) tail.remove_suffix(1);
  if (kit::trim_unicode_whitespace(tail).empty() || SignedReceipt::from_jsonl(tail)) return text;
  return complete;
}

std::expected<std::vector<SignedReceipt>, ReceiptLineError> parse_receipt_log(std::string_view text) {
  // The lines are found in order, read side by side (each stands alone),
  // and the first line that does not read is the one reported.
  std::vector<std::pair<std::uint64_t, std::string_view>> lines;
  std::uint64_t line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (kit::trim_unicode_whitespace(line).empty()) continue;
    lines.emplace_back(line_number, line);
  }
  std::vector<std::optional<SignedReceipt>> read(lines.size());
  std::mutex lock;
  std::optional<ReceiptLineError> first;
  std::size_t first_index = lines.size();
  kit::parallel_ranges(lines.size(), 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      auto receipt = SignedReceipt::from_jsonl(lines[k].second);
      if (!receipt) {
        std::lock_guard held(lock);
        if (k < first_index) {
          first_index = k;
          first = ReceiptLineError{lines[k].first, receipt.error()};
        }
        return;
      }
      read[k] = std::move(*receipt);
    }
  });
  if (first) return std::unexpected(std::move(*first));
  std::vector<SignedReceipt> receipts;
  receipts.reserve(read.size());
  for (auto& r : read) receipts.push_back(std::move(*r));
  return receipts;
}

std::expected<ReceiptContext, ReceiptError> ReceiptContext::from_env_for(const executor::JournalFolder& folder) {
  return open_context(&folder, folder.journal, false);
}

std::expected<ReceiptContext, ReceiptError> ReceiptContext::resume_from_env_for(const executor::JournalFolder& folder) {
  return open_context(&folder, folder.journal, false);
}

std::expected<ReceiptContext, ReceiptError> ReceiptContext::from_env_for(const std::string& journal_path) {
  return open_context(nullptr, journal_path, true);
}

std::expected<ReceiptContext, ReceiptError> ReceiptContext::resume_from_env_for(const std::string& journal_path) {
  return open_context(nullptr, journal_path, false);
}

std::expected<void, ReceiptError> ReceiptContext::reread() {
  VD_TRY_ASSIGN(auto config, KeyConfig::resolve());
  VD_TRY_ASSIGN(LogHead head, read_head(journal, receipt_name, receipt_path, signer, config, &verified));
  chain = std::move(head.chain);
  torn_tail = head.torn_tail;
  read_at_open = std::move(head.ops);
  verified = std::move(head.verified);
  appended = false;
  return {};
}

std::expected<void, ReceiptError> ReceiptContext::hold_log() {
  if (held_log) return {};
  if (auto made = journal.make(); !made) {
    return std::unexpected(write_failed(fmt::format("receipt log: {}", made.error())));
  }
  auto opened =
      fsops::open_beside_journal_at(journal.dir_fd(), receipt_name, receipt_path, O_RDWR | O_CREAT | O_APPEND, 0666);
  if (!opened) return std::unexpected(write_failed(fmt::format("receipt log: {}", opened.error().text)));
  held_log = std::make_shared<kit::UniqueFd>(std::move(*opened));
  return {};
}

std::expected<SignedReceipt, ReceiptError> ReceiptContext::emit(ReceiptOpType op_type, std::string_view op_id,
                                                                std::string_view plan_id, std::string_view inputs_hash,
                                                                std::string_view outputs_hash, ReceiptStatus status) {
  ReceiptOp op{op_type, std::string(op_id), std::string(plan_id), std::string(inputs_hash), std::string(outputs_hash),
               status};
  VD_TRY_ASSIGN(auto made, emit_batch(std::span<const ReceiptOp>(&op, 1)));
  return std::move(made.front());
}

std::expected<std::vector<SignedReceipt>, ReceiptError> ReceiptContext::emit_batch(std::span<const ReceiptOp> ops) {
  const ReceiptChain before = chain;
  auto fail = [&](ReceiptError error) {
    chain = before;
    return std::unexpected(std::move(error));
  };
  // An exception (the process out of memory) before the lines are written
  // leaves the head as it was, as a failure does: the log ends where it did.
  struct KeepHead {
    ReceiptChain& chain;
    ReceiptChain saved;
    bool written = false;
    int unwinding = std::uncaught_exceptions();
    ~KeepHead() {
      if (!written && std::uncaught_exceptions() > unwinding) std::swap(chain, saved);
    }
  } keep_head{chain, before};
  std::vector<SignedReceipt> made;
  std::string lines;
  const kit::Timestamp now = kit::now_utc();
  made.reserve(ops.size());
  lines.reserve(ops.size() * 640);  // about one receipt line each
  for (const auto& op : ops) {
    auto receipt = chain.append_unsigned_at(op, signer, now);
    if (!receipt) return fail(receipt.error());
    made.push_back(std::move(*receipt));
  }
  ReceiptChain::sign_all(made, signer);
  for (const auto& receipt : made) {
    auto line = receipt.to_jsonl();
    if (!line) return fail(line.error());
    lines += *line;
    lines += '\n';
  }
  if (made.empty()) return made;

  kit::UniqueFd opened_here;
  int fd = held_log ? held_log->get() : -1;
  if (fd < 0) {
    if (auto made = journal.make(); !made) return fail(write_failed(fmt::format("receipt log: {}", made.error())));
    auto opened =
        fsops::open_beside_journal_at(journal.dir_fd(), receipt_name, receipt_path, O_RDWR | O_CREAT | O_APPEND, 0666);
    if (!opened) return fail(write_failed(fmt::format("receipt log: {}", opened.error().text)));
    opened_here = std::move(*opened);
    fd = opened_here.get();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(write_failed(fmt::format("stat receipt log: {}", system_error_text(errno))));
  // Another writer may have appended since this run opened the log; linking
  // to a head that is no longer last would break the chain. Only the tail
  // is read: one receipt line is far shorter than the window.
  off_t size = st.st_size;
  const off_t window = std::min<off_t>(size, 64 * 1024);
  std::string tail(static_cast<std::size_t>(window), '\0');
  if (window > 0 && ::pread(fd, tail.data(), tail.size(), size - window) != window) {
    return fail(write_failed(fmt::format("read receipt log {}: {}", receipt_path, system_error_text(errno))));
  }
  if (!tail.empty() && tail.back() != '\n') {
    // The torn line found when the log was opened (and only that one) is
    // cut away before the next receipt is appended.
    const std::size_t keep = complete_receipt_lines(tail).size();
    const off_t complete_end = size - static_cast<off_t>(tail.size() - keep);
    const bool whole_tail_read = window == size || keep > 0;
    if (torn_tail && whole_tail_read && static_cast<std::uint64_t>(complete_end) == torn_tail->start &&
        static_cast<std::uint64_t>(size) == torn_tail->end) {
      if (::ftruncate(fd, complete_end) != 0 || ::fdatasync(fd) != 0) {
        return fail(write_failed(fmt::format("cut torn line of receipt log {}: {}", receipt_path, system_error_text(errno))));
      }
      tail.resize(keep);
      size = complete_end;
    } else {
      lines.insert(0, "\n");  // keep one receipt per line
    }
  }
  bool at_head = !before.last_receipt_hash.has_value() && size == 0;
  if (auto last_line = last_receipt_line(tail)) {
    auto last = SignedReceipt::from_jsonl(*last_line);
    at_head = last.has_value() && before.last_receipt_hash == last->receipt_hash;
  } else if (!before.last_receipt_hash) {
    at_head = true;
  }
  if (!at_head) {
    return fail(write_failed(fmt::format(
        "receipt log {} was changed by another writer since this run opened it; no receipt was appended",
        receipt_path)));
  }
  if (!write_all_fd(fd, lines) || ::fdatasync(fd) != 0) {
    const int err = errno;
    (void)::ftruncate(fd, size);  // the log stays as it was
    return fail(write_failed(fmt::format("append receipt to {}: {}", receipt_path, system_error_text(err))));
  }
  keep_head.written = true;
  if (size == 0) kit::sync_dir_at(journal.dir_fd());
  torn_tail.reset();
  if (!appended) {
    appended = true;
    std::vector<ReceiptOp>().swap(read_at_open);
  }
  return made;
}

}  // namespace exec::receipts
