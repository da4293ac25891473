// Remote offload of one local file: copy it to a host with rsync over ssh,
// read the remote copy's size over ssh and compare it with the local size,
// and, only when asked, measure again and remove the local file. Each phase
// returns a plain receipt; the first failure stops the run.
//
// Programs run by argument vector, never through a local shell; the one
// remote command line is built from single-quoted paths. The host and the
// remote path are checked before any program starts: a host that could be
// read as an option or split into words, a remote relative path that is
// absolute or climbs with "..", and quotes are refused.
//
// One thread; each child runs to completion before the next step.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kit/time.h"

namespace exec::offload_rsync {

struct OffloadRsyncSpec {
  std::string local;
  std::string remote_rel;
  std::string host;
  std::string remote_root;
};

inline constexpr std::string_view kRsyncReceiptSchema = "kvr/offload-rsync/v1";

struct OffloadRsyncReceipt {
  std::string schema_version{kRsyncReceiptSchema};
  std::string phase;  // "copy", "verify", "evict"
  std::string local_path;
  std::string remote_path;
  std::uint64_t local_bytes = 0;
  std::optional<std::uint64_t> remote_bytes;
  bool verified = false;
  bool evicted = false;
  kit::Timestamp recorded_at{};
  std::optional<std::string> error;
};

enum class RsyncErrorKind { SourceMissing, SshFailed, RsyncFailed, SizeMismatch, Io, Config };

struct OffloadRsyncError {
  RsyncErrorKind kind = RsyncErrorKind::Io;
  std::string text;
  std::uint64_t local = 0;   // SizeMismatch
  std::uint64_t remote = 0;  // SizeMismatch

  // "source missing: {}", "ssh failed: {}", "rsync failed: {}",
  // "size mismatch: local={} remote={}", "io: {}", "config: {}".
  std::string display() const;
};

template <typename T>
using RsyncResult = std::expected<T, OffloadRsyncError>;

// The remote root without trailing "/", "/", the relative path.
std::string remote_full(const OffloadRsyncSpec& spec);

// Refuses a host or remote path that could change what ssh, rsync or the
// remote shell do; nothing is run.
RsyncResult<void> validate_spec(const OffloadRsyncSpec& spec);

// The request with its local path made absolute.
OffloadRsyncSpec normalized(OffloadRsyncSpec spec);

// `text` in single quotes for a POSIX shell ("'" written as '\'').
std::string shell_quote(std::string_view text);

RsyncResult<std::string> ssh_run(const std::string& host, const std::string& remote_command);
RsyncResult<OffloadRsyncReceipt> rsync_copy(const OffloadRsyncSpec& spec);
RsyncResult<OffloadRsyncReceipt> rsync_verify(const OffloadRsyncSpec& spec);
RsyncResult<OffloadRsyncReceipt> rsync_evict(const OffloadRsyncSpec& spec, const OffloadRsyncReceipt& verify);

// Validates, then copy, verify and (with `evict`) evict, in that order.
RsyncResult<std::vector<OffloadRsyncReceipt>> rsync_two_gate(const OffloadRsyncSpec& spec, bool evict);

// One receipt as pretty JSON (no final line break); a list as a pretty array.
std::string receipt_to_json(const OffloadRsyncReceipt& receipt);
std::string receipts_to_json(const std::vector<OffloadRsyncReceipt>& receipts);

struct RsyncRequest {
  OffloadRsyncSpec spec;
  bool evict = false;
  std::optional<std::string> receipt_dir;
};

struct RsyncReport {
  std::vector<OffloadRsyncReceipt> receipts;
  std::vector<std::string> receipt_files;  // written under receipt_dir
};

// rsync_two_gate, then each receipt written as "rsync-{index}-{phase}.json"
// under the receipt folder (created with its parents). Error texts are the
// command's ("offload-rsync: {}", "failed to create {}: {}", ...).
std::expected<RsyncReport, std::string> run_offload_rsync(const RsyncRequest& request);

}  // namespace exec::offload_rsync
