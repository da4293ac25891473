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
#include "exec/journal_bounds.h"
#include "exec/receipts/fs_util.h"
#include "kit/atomic_write.h"
#include "kit/blake3.h"
#include "kit/byte_size.h"
#include "kit/file_read.h"
#include "kit/log.h"
#include "kit/dir_sync.h"
#include "kit/path_text.h"
#include "kit/parallel.h"
#include "kit/text.h"
#include "kit/try.h"

namespace exec::receipts {
namespace {

ReceiptError log_write_failed(std::string message) { return {ReceiptErrorKind::WriteFailed, std::move(message)}; }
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
// refused, never followed, and so is a log of more than `limit` bytes, or
// one whose tail is longer than an append cut short leaves (told from its
// last bytes, before the rest is read).
std::expected<std::string, ReceiptError> read_log(const executor::JournalFolder& folder, const std::string& name,
                                                  const std::string& path, std::uint64_t limit,
                                                  fsops::MadeFile& file) {
  file = {};
  if (!folder.exists()) return std::string();
  struct stat opened {};
  auto fd = fsops::open_beside_journal_at(folder.dir_fd(), name, path, O_RDONLY, 0, &opened);
  if (fd) file = fsops::MadeFile::of(opened);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::string();
    return std::unexpected(log_unreadable(std::move(fd.error().text)));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(log_unreadable(fmt::format("stat {}: {}", path, system_error_text(errno))));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) {
    return std::unexpected(log_unreadable(kit::kept_file_error_text(
        kit::KeptFileError{kit::KeptFileError::Kind::kTooLarge, EFBIG, size, limit}, path,
        "the receipt log of this run")));
  }
  // The last bytes first: a tail no append could leave is refused before
  // the rest is read, however large the file.
  const std::uint64_t window = std::min<std::uint64_t>(size, executor::kTornTailLimit + 1);
  if (size > window) {
    std::string last(static_cast<std::size_t>(window), '\0');
    const ssize_t got = ::pread(fd->get(), last.data(), last.size(), static_cast<off_t>(size - window));
    if (got == static_cast<ssize_t>(window) && last.find('\n') == std::string::npos) {
      if (auto why = torn_tail_refusal(path, window, true)) return std::unexpected(log_unreadable(std::move(*why)));
    }
  }
  auto text = kit::read_kept_open_file(fd->get(), limit);
  if (!text) {
    return std::unexpected(log_unreadable(kit::kept_file_error_text(text.error(), path, "the receipt log of this run")));
  }
  return std::move(*text);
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

// How much of a log is parsed and verified at a time (cut at a line's end).
constexpr std::size_t kReceiptPiece = std::size_t{32} << 20;

// Where a log continues: its verified head, the torn tail it ends in, what
// it holds and the lines verified.
struct LogHead {
  ReceiptChain chain;
  std::optional<ReceiptContext::TornTail> torn_tail;
  std::vector<ReceiptOp> ops;
  ReceiptContext::VerifiedLines verified;
  fsops::MadeFile file;  // the log read; unknown when none was there
};

// `before`: the lines verified when the log was read last, if it was.
std::expected<LogHead, ReceiptError> read_head(const executor::JournalFolder& folder, const std::string& name,
                                               const std::string& path, const ReceiptSigner& signer,
                                               const KeyConfig& config, std::uint64_t limit,
                                               const ReceiptContext::VerifiedLines* before = nullptr);

// Loads the signer and, with `read`, continues the journal's log from its
// verified head, read within what a log no journal vouches for may hold.
// Without a folder, the journal's folder is opened for writing once the key
// is loaded (made when missing with `create`).
std::expected<ReceiptContext, ReceiptError> open_context(const executor::JournalFolder* given,
                                                         const std::string& journal_path, bool create, bool read) {
  VD_TRY_ASSIGN(auto config, KeyConfig::resolve());
  VD_TRY_ASSIGN(auto signer, ReceiptSigner::load(config));
  std::string path = receipt_path_for_journal(journal_path);
  executor::JournalFolder folder;
  if (given) {
    folder = *given;
  } else {
    auto opened = executor::open_journal_folder(journal_path, executor::JournalUse::kWrite, create);
    if (!opened) return std::unexpected(log_write_failed(std::move(opened.error())));
    folder = std::move(*opened);
  }
  std::string name(kit::path_file_name(path).value_or("journal.receipts.jsonl"));
  ReceiptContext context{std::move(signer), std::move(path)};
  context.journal = std::move(folder);
  context.receipt_name = std::move(name);
  context.limit = executor::kUnboundReceiptLogLimit;
  // A run that continues a journal reads the log later, and asks it which
  // ops are recorded.
  context.keeps_appended = !read;
  if (read) VD_TRY(context.reread(context.limit));
  return context;
}

std::expected<LogHead, ReceiptError> read_head(const executor::JournalFolder& folder, const std::string& name,
                                               const std::string& path, const ReceiptSigner& signer,
                                               const KeyConfig& config, std::uint64_t limit,
                                               const ReceiptContext::VerifiedLines* before) {
  fsops::MadeFile file;
  VD_TRY_ASSIGN(auto text, read_log(folder, name, path, limit, file));
  // A torn tail is what a crash during an append leaves: it was never
  // written. Every whole line before it is checked as always; the run's
  // journal, sealed and signed on its own, vouches for what that tail would
  // have said.
  const ReceiptLogSplit split = split_receipt_log(text);
  if (auto why = torn_tail_refusal(path, split.tail.size())) return std::unexpected(log_unreadable(std::move(*why)));
  const std::string_view complete = split.whole;
  if (!kit::is_valid_utf8(complete)) {
    return std::unexpected(log_unreadable(
        fmt::format("{} line {} is damaged: it is not valid UTF-8", path, first_invalid_line(complete))));
  }
  std::optional<ReceiptContext::TornTail> torn_tail;
  if (!split.tail.empty()) torn_tail = ReceiptContext::TornTail{complete.size(), std::string(split.tail)};
  ReceiptVerifier own_key{signer.signing_key.public_key(), signer.key_id};
  // Every signature is checked, but those of the lines verified when the
  // log was read last, when it still begins with those very bytes.
  std::size_t verified_before = 0;
  if (before && before->size <= complete.size() &&
      (before->size == complete.size() || before->size == 0 || complete[before->size - 1] == '\n') &&
      kit::blake3_hex(complete.substr(0, before->size)) == before->digest) {
    verified_before = before->receipts;
  }
  // Parsed and verified a piece of whole lines at a time, each piece's
  // receipts let go once what the run needs of them is kept: the log's
  // signed records never stand in memory all at once. A line that does not
  // parse is said first, then a log another key signed, then a receipt
  // that does not verify, as a reading of the whole log would.
  ReceiptChain chain;
  std::vector<ReceiptOp> ops;
  std::optional<VerifyError> failure;
  std::string last_key_id;
  std::uint64_t lines_before = 0;
  std::string_view rest = complete;
  while (!rest.empty()) {
    std::size_t cut = std::min(rest.size(), kReceiptPiece);
    if (cut < rest.size()) {
      const std::size_t line_end = rest.find('\n', cut - 1);
      cut = line_end == std::string_view::npos ? rest.size() : line_end + 1;
    }
    const std::string_view piece = rest.substr(0, cut);
    rest.remove_prefix(cut);
    auto receipts = parse_receipt_log(piece, lines_before);
    if (!receipts) {
      return std::unexpected(log_unreadable(
          fmt::format("{} line {} is damaged: {}", path, receipts.error().line, receipts.error().error.message)));
    }
    lines_before += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n')) +
                    (piece.ends_with('\n') ? 0 : 1);
    if (receipts->empty()) continue;
    if (!failure) {
      const std::uint64_t first = chain.count;
      const std::size_t form_only =
          verified_before > first ? static_cast<std::size_t>(std::min<std::uint64_t>(verified_before - first,
                                                                                     receipts->size()))
                                  : 0;
      const std::string& prev = chain.last_receipt_hash ? *chain.last_receipt_hash : genesis_prev_hash();
      if (auto verified = ReceiptChain::verify_continued(*receipts, own_key, prev, first, form_only); !verified) {
        failure = std::move(verified.error());
      }
    }
    chain.last_receipt_hash = receipts->back().receipt_hash;
    chain.count += receipts->size();
    last_key_id = receipts->back().key_id;
    for (auto& r : *receipts) {
      ops.push_back({r.op_type, std::move(r.op_id), std::move(r.plan_id), std::move(r.inputs_hash),
                     std::move(r.outputs_hash), r.status});
    }
  }
  if (chain.count != 0 && last_key_id != signer.key_id) {
    // The last receipt's key vouches for the whole log.
    return std::unexpected(ReceiptError{
        ReceiptErrorKind::SignedByOtherKey,
        fmt::format("receipt log {} was signed by key {}, not by this user's signing key {} ({}); nothing was "
                    "changed; {}",
                    path, last_key_id, signer.key_id, config.path, other_key_remedy())});
  }
  if (failure) {
    const VerifyError& bad = *failure;
    return std::unexpected(ReceiptError{
        ReceiptErrorKind::LogDoesNotVerify,
        fmt::format("receipt log {} does not verify under signing key {} ({}): line {}, the receipt of op {}: {}; "
                    "nothing was changed",
                    path, signer.key_id, config.path, line_of_receipt(complete, bad.index), bad.op_id,
                    bad.display())});
  }
  ReceiptContext::VerifiedLines verified_lines{complete.size(), kit::blake3_hex(complete), chain.count};
  return LogHead{std::move(chain), std::move(torn_tail), std::move(ops), std::move(verified_lines), file};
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

ReceiptLogSplit split_receipt_log(std::string_view text) {
  if (text.empty() || text.back() == '\n') return {text, {}};
  const size_t last = text.rfind('\n');
  const std::string_view complete = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
  std::string_view tail = text.substr(complete.size());
  std::string_view line = tail;
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A tail as long as no receipt is never parsed: it is damage or a tail.
  const bool may_be_receipt = line.size() <= executor::kLargestReceiptAppend && line.find('\0') == std::string_view::npos;
  if (kit::trim_unicode_whitespace(line).empty() || (may_be_receipt && SignedReceipt::from_jsonl(line))) {
    return {text, {}};
  }
  return {complete, tail};
}

std::string_view complete_receipt_lines(std::string_view text) { return split_receipt_log(text).whole; }

std::optional<std::string> torn_tail_refusal(std::string_view path, std::uint64_t tail_bytes, bool at_least) {
  if (tail_bytes <= executor::kTornTailLimit) return std::nullopt;
  return fmt::format("receipt log {} ends in {}{} bytes ({}) after its last whole line, more than an append cut short "
                     "leaves ({}): the log is damaged; nothing was changed",
                     path, at_least ? "at least " : "", tail_bytes, kit::format_bytes(tail_bytes),
                     kit::format_bytes(executor::kTornTailLimit));
}

std::string torn_tail_note(std::string_view path, std::uint64_t bytes, std::uint64_t receipts, std::string_view aside) {
  if (aside.empty()) {
    return fmt::format("receipt log {} ends in {} bytes after its last whole line (receipt {}), what an append cut "
                       "short leaves; the next purge or rollback of its journal sets them aside",
                       path, bytes, receipts);
  }
  return fmt::format("receipt log {} ended in {} bytes after its last whole line (receipt {}), what an append cut "
                     "short leaves: they were set aside in {} and the log cut back to its last whole line",
                     path, bytes, receipts, aside);
}

std::expected<std::vector<SignedReceipt>, ReceiptLineError> parse_receipt_log(std::string_view text,
                                                                              std::uint64_t lines_before) {
  // The lines are found in order, read side by side (each stands alone),
  // and the first line that does not read is the one reported.
  std::vector<std::pair<std::uint64_t, std::string_view>> lines;
  std::uint64_t line_number = lines_before;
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
  return open_context(&folder, folder.journal, false, true);
}

std::expected<ReceiptContext, ReceiptError> ReceiptContext::resume_from_env_for(const executor::JournalFolder& folder) {
  return open_context(&folder, folder.journal, false, false);
}

std::expected<ReceiptContext, ReceiptError> ReceiptContext::from_env_for(const std::string& journal_path) {
  return open_context(nullptr, journal_path, true, true);
}

std::expected<ReceiptContext, ReceiptError> ReceiptContext::resume_from_env_for(const std::string& journal_path) {
  return open_context(nullptr, journal_path, false, false);
}

std::expected<void, ReceiptError> ReceiptContext::reread(std::uint64_t bound) {
  VD_TRY_ASSIGN(auto config, KeyConfig::resolve());
  VD_TRY_ASSIGN(LogHead head,
                read_head(journal, receipt_name, receipt_path, signer, config, bound, log_read ? &verified : nullptr));
  limit = bound;
  log_read = true;
  chain = std::move(head.chain);
  torn_tail = std::move(head.torn_tail);
  read_at_open = std::move(head.ops);
  verified = std::move(head.verified);
  log_file = head.file;
  return {};
}

std::expected<kit::UniqueFd, ReceiptError> ReceiptContext::open_log_to_append() {
  // The log this run read, or one made here: a file another program put at
  // its name since (an empty one, or one in place of the log read) is never
  // written to.
  struct stat st {};
  const bool known = log_file.known();
  auto opened = fsops::open_beside_journal_at(journal.dir_fd(), receipt_name, receipt_path,
                                              O_RDWR | O_APPEND | (known ? 0 : O_CREAT | O_EXCL), 0666, &st);
  bool began_since = false;
  if (!opened && !known && opened.error().code == EEXIST) {
    // Begun since by a run of another journal of the same stem: its lines
    // are read as any other writer's before this run appends.
    opened = fsops::open_beside_journal_at(journal.dir_fd(), receipt_name, receipt_path, O_RDWR | O_APPEND, 0, &st);
    began_since = true;
  }
  if (!opened) return std::unexpected(log_write_failed(fmt::format("receipt log: {}", opened.error().text)));
  if ((known && (st.st_dev != log_file.dev || st.st_ino != log_file.ino)) || (began_since && st.st_size == 0)) {
    return std::unexpected(log_write_failed(fmt::format(
        "receipt log {} is {} (another file took its name since this run read it); it is left as it is and nothing "
        "was appended",
        receipt_path, known ? "no longer the log this run read" : "a file this run did not make")));
  }
  log_file = fsops::MadeFile::of(st);
  return std::move(*opened);
}

std::expected<void, ReceiptError> ReceiptContext::reread() { return reread(limit); }

std::expected<void, ReceiptError> ReceiptContext::set_aside_torn_tail() {
  if (!torn_tail) return {};
  const TornTail& tail = *torn_tail;
  auto opened = fsops::open_beside_journal_at(journal.dir_fd(), receipt_name, receipt_path, O_RDWR);
  if (!opened) return std::unexpected(log_write_failed(fmt::format("receipt log: {}", opened.error().text)));
  const int fd = opened->get();
  // The log must still end in the very bytes that were read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(log_write_failed(fmt::format("stat receipt log: {}", system_error_text(errno))));
  std::string now(tail.bytes.size(), '\0');
  const bool same = static_cast<std::uint64_t>(st.st_size) == tail.start + tail.bytes.size() &&
                    ::pread(fd, now.data(), now.size(), static_cast<off_t>(tail.start)) ==
                        static_cast<ssize_t>(now.size()) &&
                    now == tail.bytes;
  if (!same) {
    return std::unexpected(log_write_failed(fmt::format(
        "receipt log {} was changed by another writer since this run read it; nothing was changed", receipt_path)));
  }
  // Aside first, durably, under a name of its own: the bytes are never lost,
  // even when the log is cut back and the machine stops.
  std::string aside;
  for (int n = 1; aside.empty(); ++n) {
    const std::string name = fmt::format("{}.torn-{}", receipt_name, n);
    auto written = executor::write_beside(journal, name, tail.bytes, "journal.receipts.jsonl.torn");
    if (written) {
      aside = journal.beside(name);
    } else if (written.error().step != kit::AtomicStep::ExistingDestination || n >= 1000) {
      return std::unexpected(log_write_failed(fmt::format(
          "cannot set aside the {} bytes after the last whole line of receipt log {}: {}; nothing was changed",
          tail.bytes.size(), receipt_path, written.error().system_message)));
    }
  }
  if (::ftruncate(fd, static_cast<off_t>(tail.start)) != 0 || ::fdatasync(fd) != 0) {
    return std::unexpected(log_write_failed(fmt::format("cut receipt log {} back to its last whole line: {} (its tail "
                                                    "is set aside in {})",
                                                    receipt_path, system_error_text(errno), aside)));
  }
  kit::notice(torn_tail_note(receipt_path, tail.bytes.size(), chain.count, aside));
  torn_tail.reset();
  return {};
}

std::expected<void, ReceiptError> ReceiptContext::hold_log() {
  if (held_log) return {};
  if (auto made = journal.make(); !made) {
    return std::unexpected(log_write_failed(fmt::format("receipt log: {}", made.error())));
  }
  VD_TRY(set_aside_torn_tail());
  VD_TRY_ASSIGN(auto opened, open_log_to_append());
  held_log = std::make_shared<kit::UniqueFd>(std::move(opened));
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
    // No line is as long as one append: what an append cut short leaves
    // stays within kTornTailLimit.
    if (line->size() >= executor::kLargestReceiptAppend) {
      return fail(log_write_failed(fmt::format("the receipt of op {} would be {} bytes, more than a receipt line may hold; "
                                           "no receipt was appended",
                                           receipt.op_id, line->size())));
    }
    lines += *line;
    lines += '\n';
  }
  if (made.empty()) return made;
  if (!log_read) {
    return fail(log_write_failed(fmt::format("receipt log {} was not read before this run appended to it; no receipt "
                                             "was appended",
                                             receipt_path)));
  }

  // An append cut short that the log ended in is set aside before the
  // first append.
  if (torn_tail) {
    if (auto ok = journal.make(); !ok) return fail(log_write_failed(fmt::format("receipt log: {}", ok.error())));
    if (auto mended = set_aside_torn_tail(); !mended) return fail(mended.error());
  }
  kit::UniqueFd opened_here;
  int fd = held_log ? held_log->get() : -1;
  if (fd < 0) {
    if (auto made = journal.make(); !made) return fail(log_write_failed(fmt::format("receipt log: {}", made.error())));
    auto opened = open_log_to_append();
    if (!opened) return fail(opened.error());
    opened_here = std::move(*opened);
    fd = opened_here.get();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(log_write_failed(fmt::format("stat receipt log: {}", system_error_text(errno))));
  // Another writer may have appended since this run opened the log; linking
  // to a head that is no longer last would break the chain. Only the tail
  // is read: a window that holds a receipt line as they come, and one that
  // holds the longest a line may be when the last one began before it.
  off_t size = st.st_size;
  off_t window = std::min<off_t>(size, 64 * 1024);
  std::string tail;
  for (;;) {
    tail.assign(static_cast<std::size_t>(window), '\0');
    if (window > 0 && ::pread(fd, tail.data(), tail.size(), size - window) != window) {
      return fail(log_write_failed(fmt::format("read receipt log {}: {}", receipt_path, system_error_text(errno))));
    }
    const auto last_line = last_receipt_line(tail);
    const bool whole = window == size || !last_line || last_line->data() != tail.data();
    const off_t longest = std::min<off_t>(size, static_cast<off_t>(executor::kLargestReceiptAppend) + 2);
    if (whole || window >= longest) break;
    window = longest;
  }
  // A last receipt that lost only its line feed gets one: one receipt per
  // line.
  if (!tail.empty() && tail.back() != '\n') lines.insert(0, "\n");
  bool at_head = !before.last_receipt_hash.has_value() && size == 0;
  if (auto last_line = last_receipt_line(tail)) {
    auto last = SignedReceipt::from_jsonl(*last_line);
    at_head = last.has_value() && before.last_receipt_hash == last->receipt_hash;
  } else if (!before.last_receipt_hash) {
    at_head = true;
  }
  if (!at_head) {
    return fail(log_write_failed(fmt::format(
        "receipt log {} was changed by another writer since this run opened it; no receipt was appended",
        receipt_path)));
  }
  // Appends of at most kLargestReceiptAppend bytes, each flushed: what a
  // power cut can leave unwritten at the end is one such append at most.
  std::string_view rest = lines;
  while (!rest.empty()) {
    std::size_t cut = rest.size();
    if (cut > executor::kLargestReceiptAppend) {
      const std::size_t nl = rest.rfind('\n', executor::kLargestReceiptAppend - 1);
      cut = nl == std::string_view::npos ? rest.find('\n') + 1 : nl + 1;
    }
    if (!write_all_fd(fd, rest.substr(0, cut)) || ::fdatasync(fd) != 0) {
      const int err = errno;
      (void)::ftruncate(fd, size);  // the log stays as it was
      return fail(log_write_failed(fmt::format("append receipt to {}: {}", receipt_path, system_error_text(err))));
    }
    rest.remove_prefix(cut);
  }
  keep_head.written = true;
  if (size == 0) kit::sync_dir_at(journal.dir_fd());
  if (keeps_appended) {
    read_at_open.insert(read_at_open.end(), ops.begin(), ops.end());
  } else {
    std::vector<ReceiptOp>().swap(read_at_open);
  }
  return made;
}

}  // namespace exec::receipts
