// Remote offload of one local file: copy it to a host with rsync over ssh,
// read the remote copy's content digest back over ssh and compare it with
// the local file's, and, only when asked, check again and remove the local
// file. Each phase returns a plain receipt; the first failure stops the run.
//
// No copy is trusted on its size or time. Before the transfer the remote
// path is probed: a folder, a symbolic link (there or in a folder below the
// remote root), anything but a regular file, and a regular file with other
// content are refused, so nothing on the remote is overwritten or written
// into. rsync runs with -X -A (the copy keeps extended attributes and access
// lists), --checksum --ignore-existing and a partial folder of its own, so
// even a file that appears meanwhile is never replaced; the
// folders made there for it are private (made under umask 077). Verify
// and evict demand a regular remote file whose size and digest (b3sum, else
// sha256sum on the remote; the same algorithm locally) match the local file;
// without a digest program on the remote nothing is evicted. The local
// file's folder is opened once, before the copy: verify and evict open the
// file in it by its name (a link in its place refused), hash it through that
// descriptor, and evict removes it from that folder only when its name still
// names the very file it checked (same file, size and times), so a folder
// swapped for a link meanwhile is never followed.
//
// Before it removes anything, evict also shows that the remote copy is
// another file than the local one: a remote root that is (or leads to) the
// local file's own folder, on this machine or through a mount of it, would
// find the local file itself, matching in size and digest. A fresh token
// file with a random name is written beside the local file, and the remote
// is asked whether that name is in the remote copy's folder: when it is, or
// when the question cannot be put or answered, nothing is removed and the
// error says why. The token is removed again either way.
//
// The remote copy must also be another file than the local one by device
// and inode: evict asks the remote `stat -c '%d %i' -- PATH` and refuses when
// the two are equal (a hard link of the local file in another folder, or a
// single-file bind mount of it, whose removal would take every byte) or when
// the question cannot be answered (no GNU stat there, an unexpected reply).
//
// A token left behind by a killed run is recognisably this program's own:
// ".vdo-apart-{pid}-{id}.tmp" (or ".vdo-apart-{id}.tmp" of older runs),
// {id} sixteen lower-case hex digits that are also its whole content. Each
// run removes, from the local file's folder, the regular files of exactly
// that form whose content is their id and whose pid (when the name carries
// one) names no running process; nothing else there is touched.
//
// Nothing in or below a protected folder is sent away: the local file is
// checked, before anything runs, against the protected-tree predicate the
// planners and the tier phases use (policy::protecting_path: a sacred path
// of the bundle, an application bundle, a Git working tree), both as named
// and with its folder resolved.
//
// No child runs for ever. ssh (and rsync's ssh, through -e) gets BatchMode,
// ConnectTimeout and ServerAliveInterval of the ssh limit and
// ServerAliveCountMax=3, so an unreachable or silent host ends the
// connection; and every child has an overall time limit (the ssh limit
// times four, plus one second for each 256 KiB the file holds), after which
// it and what it started are killed. Either way the error names the host.
//
// Programs run by argument vector, never through a local shell; the remote
// command lines are built from single-quoted paths. The host and the remote
// paths are checked before any program starts: a host that could be read as
// an option or split into words, an empty or relative remote root, a remote
// relative path that is absolute, climbs with "..", holds "." or ends in "/",
// and quotes are refused. A local path that is a symbolic link is refused.
//
// One thread; each child runs to completion before the next step.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/time.h"
#include "policy/sacred_path.h"

namespace exec::offload_rsync {

inline constexpr std::uint32_t kDefaultSshLimitSeconds = 30;

struct OffloadRsyncSpec {
  std::string local;
  std::string remote_rel;
  std::string host;
  std::string remote_root;
  // ssh's connection and silence limit in seconds (1 or more); the overall
  // limit of each child is derived from it (see above).
  std::uint32_t ssh_limit_seconds = kDefaultSshLimitSeconds;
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

enum class RsyncErrorKind {
  SourceMissing,
  SshFailed,
  RsyncFailed,
  SizeMismatch,
  Io,
  Config,
  RemoteNotFile,
  RemoteDiffers,
  NoDigest,
  DigestMismatch,
  NotShownApart,
  SacredPath,
};

struct OffloadRsyncError {
  RsyncErrorKind kind = RsyncErrorKind::Io;
  std::string text;
  std::uint64_t local = 0;   // SizeMismatch
  std::uint64_t remote = 0;  // SizeMismatch

  // "source missing: {}", "ssh failed: {}", "rsync failed: {}",
  // "size mismatch: local={} remote={}", "io: {}", "config: {}",
  // "remote path is not a regular file: {}",
  // "remote path holds a different file: {}",
  // "no content digest on the remote (neither b3sum nor sha256sum): {}",
  // "digest mismatch: {}",
  // "the remote copy is not shown to be another file than the local one: {}",
  // "sacred path refused: {}".
  std::string display() const;
};

template <typename T>
using RsyncResult = std::expected<T, OffloadRsyncError>;

// The remote root without trailing "/", "/", the relative path.
std::string remote_full(const OffloadRsyncSpec& spec);

// What the remote host holds at the full remote path.
enum class RemoteKind { Absent, File, Folder, Link, LinkAbove, Other };

struct RemoteProbe {
  RemoteKind kind = RemoteKind::Absent;
  std::uint64_t bytes = 0;        // File
  std::string algorithm;          // File: "b3sum", "sha256sum", or empty without either
  std::string digest;             // File: lower-case hex, when `algorithm` is set
};

// The one remote command that reports what lies at the full remote path:
// folders below the root are tested for links first, then the path itself;
// a regular file is measured and digested from standard input.
std::string probe_command(const OffloadRsyncSpec& spec);

// Reads the probe's output; anything it does not recognise is an error.
RsyncResult<RemoteProbe> parse_probe(std::string_view output);

// The remote command that answers "seen" when `name` is in the remote
// copy's folder (any kind of entry, a link included), else "unseen".
std::string token_command(const OffloadRsyncSpec& spec, std::string_view name);

// Runs the probe over ssh.
RsyncResult<RemoteProbe> probe_remote(const OffloadRsyncSpec& spec);

// The local file's digest by the remote's algorithm ("b3sum" or
// "sha256sum"), lower-case hex.
RsyncResult<std::string> local_digest(const std::string& path, const std::string& algorithm);

// Refuses a host or remote path that could change what ssh, rsync or the
// remote shell do; nothing is run.
RsyncResult<void> validate_spec(const OffloadRsyncSpec& spec);

// The request with its local path made absolute.
OffloadRsyncSpec normalized(OffloadRsyncSpec spec);

// `text` in single quotes for a POSIX shell ("'" written as '\'').
std::string shell_quote(std::string_view text);

// The ssh options every ssh this program starts carries (rsync's too).
std::vector<std::string> ssh_options(const OffloadRsyncSpec& spec);

// The overall limit of a child that moves or reads `bytes` bytes.
std::chrono::milliseconds child_limit(const OffloadRsyncSpec& spec, std::uint64_t bytes);

// Runs `remote_command` on the host; `bytes`, what it reads, widens the
// overall limit. A non-zero exit or a child stopped at its limit is
// SshFailed naming the host.
RsyncResult<std::string> ssh_run(const OffloadRsyncSpec& spec, const std::string& remote_command,
                                 std::uint64_t bytes = 0);

// The remote command asking the device and inode of the full remote path,
// and its reply read ("DEVICE INODE", decimal); anything else is an error.
std::string identity_command(const OffloadRsyncSpec& spec);
RsyncResult<std::pair<std::uint64_t, std::uint64_t>> parse_identity(std::string_view output);
RsyncResult<OffloadRsyncReceipt> rsync_copy(const OffloadRsyncSpec& spec);
RsyncResult<OffloadRsyncReceipt> rsync_verify(const OffloadRsyncSpec& spec);
RsyncResult<OffloadRsyncReceipt> rsync_evict(const OffloadRsyncSpec& spec, const OffloadRsyncReceipt& verify);

// Validates, refuses a protected local file (by `sacred` and the
// protected-tree predicate), removes this program's leftover tokens from
// its folder, then copy, verify and (with `evict`) evict, in that order.
RsyncResult<std::vector<OffloadRsyncReceipt>> rsync_two_gate(const OffloadRsyncSpec& spec, bool evict,
                                                             const policy::SacredPathConfig& sacred);

// One receipt as pretty JSON (no final line break); a list as a pretty array.
std::string receipt_to_json(const OffloadRsyncReceipt& receipt);
std::string receipts_to_json(const std::vector<OffloadRsyncReceipt>& receipts);

}  // namespace exec::offload_rsync
