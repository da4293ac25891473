#include "exec/offload/offload_rsync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "kit/atomic_write.h"
#include "kit/path_confine.h"
#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "platform/process.h"

namespace exec::offload_rsync {

namespace {

using K = RsyncErrorKind;

std::unexpected<OffloadRsyncError> fail(K kind, std::string text) {
  return std::unexpected(OffloadRsyncError{kind, std::move(text), 0, 0});
}

// "Some(code)" for an exit code, "None" for a signal.
std::string exit_text(int status) { return status < 0 ? std::string("None") : fmt::format("Some({})", status); }

// The first `limit` characters of `bytes` as lossy UTF-8.
std::string first_chars(const std::string& bytes, std::size_t limit) {
  const std::string text = kit::utf8_lossy(bytes);
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    at += std::max<std::size_t>(1, kit::utf8_sequence_length(text, at));
  }
  return text.substr(0, at);
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

RsyncResult<std::uint64_t> local_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(K::SourceMissing, path);
  return static_cast<std::uint64_t>(st.st_size);
}

std::string remote_folder(const OffloadRsyncSpec& spec, const std::string& full) {
  auto parent = kit::path_parent(full);
  if (!parent || parent->empty()) return spec.remote_root;
  return *parent;
}

OffloadRsyncReceipt receipt_for(std::string phase, const OffloadRsyncSpec& spec, std::uint64_t local_bytes) {
  OffloadRsyncReceipt r;
  r.phase = std::move(phase);
  r.local_path = spec.local;
  r.remote_path = remote_full(spec);
  r.local_bytes = local_bytes;
  return r;
}

void write_receipt(kit::json::Writer& w, const OffloadRsyncReceipt& r) {
  w.begin_object();
  w.key("schema_version");
  w.string(r.schema_version);
  w.key("phase");
  w.string(r.phase);
  w.key("local_path");
  w.string(r.local_path);
  w.key("remote_path");
  w.string(r.remote_path);
  w.key("local_bytes");
  w.u64(r.local_bytes);
  w.key("remote_bytes");
  if (r.remote_bytes) {
    w.u64(*r.remote_bytes);
  } else {
    w.null();
  }
  w.key("verified");
  w.boolean(r.verified);
  w.key("evicted");
  w.boolean(r.evicted);
  w.key("recorded_at");
  w.time(r.recorded_at);
  w.key("error");
  w.optional_string(r.error);
  w.end_object();
}

}  // namespace

std::string OffloadRsyncError::display() const {
  switch (kind) {
    case K::SourceMissing: return fmt::format("source missing: {}", text);
    case K::SshFailed: return fmt::format("ssh failed: {}", text);
    case K::RsyncFailed: return fmt::format("rsync failed: {}", text);
    case K::SizeMismatch: return fmt::format("size mismatch: local={} remote={}", local, remote);
    case K::Io: return fmt::format("io: {}", text);
    case K::Config: return fmt::format("config: {}", text);
  }
  return text;
}

std::string remote_full(const OffloadRsyncSpec& spec) {
  std::string_view root = spec.remote_root;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  std::string_view rel = spec.remote_rel;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return fmt::format("{}/{}", root, rel);
}

RsyncResult<void> validate_spec(const OffloadRsyncSpec& spec) {
  if (spec.host.empty()) return fail(K::Config, "host is empty");
  if (spec.host.front() == '-') return fail(K::Config, fmt::format("host may not begin with '-': {}", spec.host));
  for (unsigned char c : spec.host) {
    if (c <= 0x20 || c == 0x7f) return fail(K::Config, "host may not hold white space or control characters");
    if (c == ':' || c == '\'') return fail(K::Config, fmt::format("host may not hold '{}'", static_cast<char>(c)));
  }
  if (spec.remote_rel.empty()) return fail(K::Config, "remote relative path is empty");
  if (spec.remote_rel.front() == '/') {
    return fail(K::Config, fmt::format("remote relative path must not be absolute: {}", spec.remote_rel));
  }
  if (kit::has_parent_component(spec.remote_rel)) {
    return fail(K::Config, fmt::format("remote relative path must not hold '..': {}", spec.remote_rel));
  }
  for (unsigned char c : spec.remote_rel + spec.remote_root) {
    if (c < 0x20 || c == 0x7f) return fail(K::Config, "remote path may not hold control characters");
  }
  if (spec.remote_rel.find('\'') != std::string::npos || spec.remote_root.find('\'') != std::string::npos) {
    return fail(K::Config, "paths must not contain single quotes");
  }
  return {};
}

OffloadRsyncSpec normalized(OffloadRsyncSpec spec) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(spec.local, ec);
  if (!ec) spec.local = abs.string();
  return spec;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

RsyncResult<std::string> ssh_run(const std::string& host, const std::string& remote_command) {
  platform::RunOptions options;
  options.capture_stderr = true;
  auto run = platform::run_capture(
      {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=30", "--", host, remote_command}, options);
  if (!run) return fail(K::SshFailed, run.error().message);
  if (run->exit_status != 0) {
    return fail(K::SshFailed,
                fmt::format("exit {} stderr={}", exit_text(run->exit_status), first_chars(run->stderr_text, 500)));
  }
  return trim(kit::utf8_lossy(run->stdout_text));
}

RsyncResult<OffloadRsyncReceipt> rsync_copy(const OffloadRsyncSpec& spec) {
  auto size = local_size(spec.local);
  if (!size) return std::unexpected(size.error());
  const std::string full = remote_full(spec);
  const std::string folder = remote_folder(spec, full);
  if (folder.find('\'') != std::string::npos || full.find('\'') != std::string::npos ||
      spec.host.find('\'') != std::string::npos) {
    return fail(K::Config, "paths must not contain single quotes");
  }
  if (auto made = ssh_run(spec.host, "mkdir -p -- " + shell_quote(folder)); !made) return std::unexpected(made.error());
  platform::RunOptions options;
  options.capture_stderr = true;
  auto run = platform::run_capture({"rsync", "-a", "--partial", "-e", "ssh -o BatchMode=yes -o ConnectTimeout=60",
                                    "--", spec.local, fmt::format("{}:{}", spec.host, full)},
                                   options);
  if (!run) return fail(K::RsyncFailed, run.error().message);
  if (run->exit_status != 0) {
    return fail(K::RsyncFailed,
                fmt::format("exit {} stderr={}", exit_text(run->exit_status), first_chars(run->stderr_text, 800)));
  }
  auto r = receipt_for("copy", spec, *size);
  r.recorded_at = kit::now_utc();
  return r;
}

RsyncResult<OffloadRsyncReceipt> rsync_verify(const OffloadRsyncSpec& spec) {
  auto size = local_size(spec.local);
  if (!size) return std::unexpected(size.error());
  const std::string full = remote_full(spec);
  if (full.find('\'') != std::string::npos) return fail(K::Config, "remote path quote");
  auto out = ssh_run(spec.host, "stat -c%s -- " + shell_quote(full));
  if (!out) return std::unexpected(out.error());
  std::string_view digits = *out;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t remote = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), remote);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    const char* why = digits.empty() ? "cannot parse integer from empty string"
                      : ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                             : "invalid digit found in string";
    return fail(K::SshFailed, fmt::format("parse size: {}", why));
  }
  if (remote != *size) return std::unexpected(OffloadRsyncError{K::SizeMismatch, "", *size, remote});
  auto r = receipt_for("verify", spec, *size);
  r.remote_bytes = remote;
  r.verified = true;
  r.recorded_at = kit::now_utc();
  return r;
}

RsyncResult<OffloadRsyncReceipt> rsync_evict(const OffloadRsyncSpec& spec, const OffloadRsyncReceipt& verify) {
  if (!verify.verified) return fail(K::Config, "evict refused: verify not true");
  auto again = rsync_verify(spec);
  if (!again) return std::unexpected(again.error());
  if (::unlink(spec.local.c_str()) != 0) return fail(K::Io, std::strerror(errno));
  auto r = *again;
  r.phase = "evict";
  r.evicted = true;
  r.recorded_at = kit::now_utc();
  return r;
}

RsyncResult<std::vector<OffloadRsyncReceipt>> rsync_two_gate(const OffloadRsyncSpec& spec, bool evict) {
  if (auto ok = validate_spec(spec); !ok) return std::unexpected(ok.error());
  std::vector<OffloadRsyncReceipt> receipts;
  auto copy = rsync_copy(spec);
  if (!copy) return std::unexpected(copy.error());
  receipts.push_back(*copy);
  auto verify = rsync_verify(spec);
  if (!verify) return std::unexpected(verify.error());
  receipts.push_back(*verify);
  if (evict) {
    auto evicted = rsync_evict(spec, *verify);
    if (!evicted) return std::unexpected(evicted.error());
    receipts.push_back(*evicted);
  }
  return receipts;
}

std::string receipt_to_json(const OffloadRsyncReceipt& receipt) {
  kit::json::Writer w(kit::json::Style::Pretty);
  write_receipt(w, receipt);
  return w.text();
}

std::string receipts_to_json(const std::vector<OffloadRsyncReceipt>& receipts) {
  kit::json::Writer w(kit::json::Style::Pretty);
  w.begin_array();
  for (const auto& r : receipts) write_receipt(w, r);
  w.end_array();
  return w.text();
}

std::expected<RsyncReport, std::string> run_offload_rsync(const RsyncRequest& request) {
  auto receipts = rsync_two_gate(normalized(request.spec), request.evict);
  if (!receipts) return std::unexpected(fmt::format("offload-rsync: {}", receipts.error().display()));
  RsyncReport report;
  report.receipts = std::move(*receipts);
  if (request.receipt_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*request.receipt_dir, ec);
    if (ec) return std::unexpected(fmt::format("failed to create {}: {}", *request.receipt_dir, ec.message()));
    for (std::size_t i = 0; i < report.receipts.size(); ++i) {
      const std::string path =
          kit::path_join(*request.receipt_dir, fmt::format("rsync-{}-{}.json", i, report.receipts[i].phase));
      if (auto written = kit::atomic_write(path, receipt_to_json(report.receipts[i]) + "\n"); !written) {
        return std::unexpected(fmt::format("write {}: {}", path, written.error().system_message));
      }
      report.receipt_files.push_back(path);
    }
  }
  return report;
}

}  // namespace exec::offload_rsync
