/*
 * Verifies a receipt log against a public key, and generates signing keys. verify_log cuts the
 * file into runs of whole lines for verify_lines, and one LogVerification carries the line number,
 * receipt count and last hash from run to run. verify_receipts_with_out turns the result into a
 * JSON report, prints it, stores it when a path is given, and then returns an error if the chain
 * was broken. An unreadable, malformed or empty log ends earlier, with no report printed.
 */
#include "flow/receipts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "exec/receipts/chain.h"
#include "exec/receipts/context.h"
#include "exec/receipts/fs_util.h"
#include "exec/receipts/keys.h"
#include "exec/journal_bounds.h"
#include "flow/output_paths.h"
#include "kit/atomic_write.h"
#include "kit/file_read.h"
#include "kit/log.h"
#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/time.h"
#include "kit/try.h"

namespace flow {
namespace {

ReceiptCommandError receipt_error(std::string message) {
  return {ReceiptCommandErrorKind::Receipt, std::move(message)};
}
ReceiptCommandError io_error(std::string message) { return {ReceiptCommandErrorKind::Io, std::move(message)}; }

// What verifying a log piece by piece found: its receipts counted, the
// first and last, and the first failure of the chain.
struct LogVerification {
  std::uint64_t count = 0;
  // Kept apart from `count`: this numbers lines for the parser's errors, while `count` is the
  // position in the chain where the next run of receipts continues.
  std::uint64_t lines = 0;
  std::string first_receipt_id;
  std::string last_receipt_id;
  std::string last_hash;
  // Holds the first break in the chain. It does not stop the reading, unlike a malformed line,
  // which ends verify_log with an error.
  std::optional<exec::receipts::VerifyError> failure;
  std::uint64_t torn_tail = 0;  // the bytes of an append cut short it ends in
};

// Parses and verifies the whole lines of `text` (lines `log.lines` on of
// the log), continuing `log`.
std::expected<void, ReceiptCommandError> verify_lines(std::string_view text, const std::string& path,
                                                      const exec::receipts::ReceiptVerifier& verifier,
                                                      LogVerification& log) {
  // verify_log cuts after a line feed, a byte that never occurs inside a multi-byte UTF-8
  // character, so a character is not split between two calls and wrongly refused.
  if (!kit::is_valid_utf8(text)) {
    return std::unexpected(receipt_error(fmt::format("cannot read {}: stream did not contain valid UTF-8", path)));
  }
  auto receipts = exec::receipts::parse_receipt_log(text, log.lines);
  if (!receipts) {
    return std::unexpected(receipt_error(
        fmt::format("malformed receipt on line {}: {}", receipts.error().line, receipts.error().error.display())));
  }
  // A last line without a line feed counts too: "a\nb\n" and "a\nb" both add 2. Empty text would
  // add 1, so callers must pass some text.
  log.lines += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + (text.ends_with('\n') ? 0 : 1);
  if (receipts->empty()) return {};
  // After a break the links are no longer checked, but the ids, hash and count below still
  // advance, so the report describes the log to its end.
  if (!log.failure) {
    // The log's first receipt must link to the genesis hash, and a later run to the last hash of
    // the run before it. If the first run held 3 receipts, the second is verified from its third
    // receipt's hash with a count of 3.
    const std::string& prev = log.count == 0 ? exec::receipts::genesis_prev_hash() : log.last_hash;
    if (auto verified = exec::receipts::ReceiptChain::verify_continued(*receipts, verifier, prev, log.count);
        !verified) {
      log.failure = std::move(verified.error());
    }
  }
  if (log.count == 0) log.first_receipt_id = receipts->front().receipt_id;
  log.last_receipt_id = receipts->back().receipt_id;
  // Serves as the previous hash for the next run and, after the last one, as the report's
  // chain_root_hash.
  log.last_hash = receipts->back().receipt_hash;
  log.count += receipts->size();
  return {};
}

// Reads the log at `path` piece by piece, in memory bounded by a piece
// whatever its size, and verifies it: a FIFO, a device or a link at the
// path is refused at once, and its tail is judged by the one rule of a
// receipt log's tail (exec/receipts/context.h).
std::expected<LogVerification, ReceiptCommandError> verify_log(const std::string& path,
                                                               const exec::receipts::ReceiptVerifier& verifier) {
  auto fd = kit::open_kept_file_at(AT_FDCWD, path, O_RDONLY);
  if (!fd) {
    const kit::KeptFileError& e = fd.error();
    if (e.kind == kit::KeptFileError::Kind::kOpen) {
      return std::unexpected(
          receipt_error(fmt::format("cannot read {}: {}", path, exec::receipts::system_error_text(e.error_number))));
    }
    return std::unexpected(receipt_error(fmt::format("cannot read {}", kit::kept_file_error_text(e, path, "a receipt log"))));
  }
  // 8 << 20 is 8388608 bytes, or 8 MiB. A piece may end in the middle of a line, which the buffer
  // below carries over.
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  LogVerification log;
  std::string buffer;
  std::string piece(kPiece, '\0');
  for (;;) {
    const ssize_t n = ::read(fd->get(), piece.data(), piece.size());
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          receipt_error(fmt::format("cannot read {}: {}", path, exec::receipts::system_error_text(errno))));
    }
    if (n == 0) break;
    buffer.append(piece.data(), static_cast<std::size_t>(n));
    // With "A\nB\nC" in the buffer, the last line feed is at index 3: "A\nB\n" is verified, 4
    // bytes are erased, and "C" waits for the next piece to complete it.
    const std::size_t last = buffer.rfind('\n');
    if (last != std::string::npos) {
      VD_TRY(verify_lines(std::string_view(buffer).substr(0, last + 1), path, verifier, log));
      buffer.erase(0, last + 1);
    }
    // What no line feed ends yet can only be a tail; past what a tail may
    // be, the log is damaged, and the rest is not read.
    if (buffer.size() > exec::executor::kTornTailLimit) {
      return std::unexpected(
          receipt_error(*exec::receipts::torn_tail_refusal(path, buffer.size(), true)));
    }
  }
  // At the end of the file the buffer holds whatever follows the last line feed, perhaps nothing.
  // The split decides how much of it is still whole receipts and how much is a torn tail.
  const exec::receipts::ReceiptLogSplit split = exec::receipts::split_receipt_log(buffer);
  if (!split.whole.empty()) VD_TRY(verify_lines(split.whole, path, verifier, log));
  // The tail is measured but not verified, and by itself does not make the chain invalid; the
  // caller gives a notice about it.
  log.torn_tail = split.tail.size();
  return log;
}

// Stores the report through the durable writer, in its folder as opened
// (and made) by hold_output: a fresh temporary file beside it (created
// exclusively, so a planted file or link of any name is never written
// through), flushed and given the report's name over the earlier report
// the guard judged there alone.
std::expected<void, ReceiptCommandError> store_report(const std::string& path, std::string_view json,
                                                      const std::string& receipt_file) {
  if (!kit::path_file_name(path)) return std::unexpected(io_error(fmt::format("invalid output path (no file name): {}", path)));
  kit::AtomicWriteOptions options;
  options.create_parent = true;
  const kit::OutputClaim claim{kit::OutputKind::ReceiptReport, {receipt_file}};
  // The options hold a pointer to the claim, so `claim` must stay alive until atomic_write has
  // returned.
  options.claim = &claim;
  auto held = hold_output(path, options);
  // The write uses the held name and options, not `path`, so it goes to the folder hold_output
  // opened. A failed hold is put into the same result type, so both kinds of failure pass through
  // the one switch below.
  auto written = held ? kit::atomic_write(held->name, std::string(json) + "\n", held->options)
                      : std::expected<void, kit::AtomicWriteError>(std::unexpect, held.error());
  if (written) return {};
  const kit::AtomicWriteError& e = written.error();
  // A refusal already carries its full text, so it is passed on before the step is looked at.
  if (!e.refusal.empty()) return std::unexpected(io_error(e.refusal));
  switch (e.step) {
    case kit::AtomicStep::CreateDir:
      return std::unexpected(io_error(fmt::format("creating output dir {}: {}", kit::path_parent(path).value_or(""),
                                                  exec::receipts::system_error_text(e.error_number))));
    case kit::AtomicStep::CreateTemp:
      return std::unexpected(io_error(
          fmt::format("creating report file {}: {}", e.temp_path, exec::receipts::system_error_text(e.error_number))));
    case kit::AtomicStep::Rename:
      return std::unexpected(io_error(
          fmt::format("renaming {} -> {}: {}", e.temp_path, path, exec::receipts::system_error_text(e.error_number))));
    default:
      return std::unexpected(io_error(
          fmt::format("writing report {}: {}", e.temp_path, exec::receipts::system_error_text(e.error_number))));
  }
}

}  // namespace

std::string ReceiptCommandError::display() const {
  switch (kind) {
    case ReceiptCommandErrorKind::Receipt:
      return "receipt error: " + message;
    case ReceiptCommandErrorKind::ChainInvalid:
      return "chain verification failed: " + message;
    case ReceiptCommandErrorKind::Io:
      return "io error: " + message;
  }
  return message;
}

std::expected<std::string, ReceiptCommandError> verification_report_json(const ReceiptVerificationReport& report) {
  kit::json::Writer w(kit::json::Style::Pretty);
  auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    // An absent value is written as null, so these keys are present in every report, whereas
    // "error" is left out when there is none.
    value ? w.string(*value) : w.null();
  };
  std::uint64_t count = report.receipt_count;
  w.begin_object();
  w.key("schema_version");
  w.string(exec::receipts::kReceiptSchema);
  w.key("verified_at");
  w.string(report.verified_at);
  w.key("receipt_count");
  w.u64(count);
  w.key("chain_valid");
  w.boolean(report.chain_valid);
  w.key("signatures_valid");
  // Signatures are not tallied one by one; the verdict on the chain covers them all. For 5
  // receipts a valid chain gives 5 valid and 0 failed, and a break at the third gives 0 valid and
  // 5 failed.
  w.u64(report.chain_valid ? count : 0);
  w.key("signatures_failed");
  w.u64(report.chain_valid ? 0 : count);
  w.key("tamper_detected");
  w.boolean(!report.chain_valid);
  w.key("key_id");
  w.string(report.key_id);
  optional_text("first_receipt_id", report.first_receipt_id);
  optional_text("last_receipt_id", report.last_receipt_id);
  optional_text("chain_root_hash", report.chain_root_hash);
  if (report.error) {
    w.key("error");
    w.string(*report.error);
  }
  w.end_object();
  // The writer hands over its error here, which is why the calls above are not checked singly.
  auto text = w.take();
  if (!text) return std::unexpected(io_error(fmt::format("serializing report: {}", text.error().message)));
  return std::move(*text);
}

std::expected<void, ReceiptCommandError> verify_receipts_with_out(const std::string& receipt_file,
                                                                  const std::string& pubkey_hex,
                                                                  const std::optional<std::string>& out_path,
                                                                  std::ostream& out) {
  auto verifier = exec::receipts::ReceiptVerifier::from_public_hex(pubkey_hex);
  if (!verifier) {
    return std::unexpected(receipt_error(fmt::format("invalid public key: {}", verifier.error().display())));
  }
  VD_TRY_ASSIGN(auto log, verify_log(receipt_file, *verifier));
  // A log without receipts is an error, not a valid chain of length zero. One that holds nothing
  // but a torn tail also ends here, before the notice.
  if (log.count == 0) return std::unexpected(receipt_error(fmt::format("no receipts found in {}", receipt_file)));
  if (log.torn_tail > 0) {
    // What a purge or rollback of the journal mends, said the same way.
    kit::notice(exec::receipts::torn_tail_note(receipt_file, log.torn_tail, log.count, ""));
  }

  ReceiptVerificationReport report;
  report.verified_at = kit::format_rfc3339(kit::now_utc(), kit::Fraction::Micros);
  report.receipt_count = log.count;
  report.key_id = verifier->key_id;
  report.first_receipt_id = log.first_receipt_id;
  report.last_receipt_id = log.last_receipt_id;
  report.chain_root_hash = log.last_hash;
  report.chain_valid = !log.failure.has_value();
  if (log.failure) report.error = log.failure->display();

  VD_TRY_ASSIGN(auto json, verification_report_json(report));
  // Printed before it is stored, so a failed store still leaves the caller the report on the
  // stream.
  out << json << '\n';
  out.flush();
  if (out_path) {
    // A store failure is returned ahead of the chain's verdict, so with a broken chain as well the
    // caller gets the store's error, and the verdict stands in the printed report.
    if (auto stored = store_report(*out_path, json, receipt_file); !stored) return stored;
  }
  if (!report.chain_valid) {
    return std::unexpected(
        ReceiptCommandError{ReceiptCommandErrorKind::ChainInvalid, report.error.value_or("chain invalid")});
  }
  return {};
}

std::expected<KeygenOutcome, ReceiptCommandError> generate_signing_key(std::ostream& out) {
  auto config = exec::receipts::KeyConfig::resolve();
  if (!config) return std::unexpected(receipt_error(config.error().display()));
  std::string created_at = kit::format_rfc3339(kit::now_utc(), kit::Fraction::Micros);
  auto file = exec::receipts::generate_key_file(config->path, std::move(created_at));
  if (!file) return std::unexpected(receipt_error(file.error().display()));
  KeygenOutcome outcome{config->path, file->key_id, file->public_key};
  // Reached after the key file was generated, so a failed run prints nothing. The lines give the
  // file's path, the key id and the public key, the same three values the outcome returns.
  out << "signing key written to: " << outcome.key_path << '\n'
      << "key_id: " << outcome.key_id << '\n'
      << "public key (archive this): " << outcome.public_key << '\n';
  out.flush();
  return outcome;
}

}  // namespace flow
