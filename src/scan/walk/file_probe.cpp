#include "scan/walk/file_probe.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <span>
#include <vector>

#include "kit/beneath.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "scan/walk/alias_file.h"
#include "scan/walk/cloud_sparse.h"
#include "scan/detect/fingerprint.h"

namespace scan::walk {
namespace {

static_assert(kProbeReadBytes <= fingerprint::kMaxImageFileBytes, "an image the probe reads whole can be decoded");

// The alias test reads this many bytes from a file's start; a bookmark
// header takes the first twelve.
constexpr std::size_t kHeadBytes = 16;
constexpr std::uint64_t kBookmarkHeaderBytes = 12;

// Reads the whole file, of `size` bytes by its status, into `buffer`, which
// has room for one byte more: true with `got` bytes when the end was
// reached (a read that came up short at the size the status gave is the
// end), false on an error or when the file holds more than it did.
bool read_whole(int fd, std::uint64_t size, std::uint8_t* buffer, std::size_t& got) {
  const std::size_t want = static_cast<std::size_t>(size) + 1;
  got = 0;
  while (got < want) {
    const std::size_t asked = want - got;
    const ssize_t n = ::read(fd, buffer + got, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    got += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < asked && got == size) return true;
  }
  return false;
}

// The thread's buffer for small files read whole, made on first use (a
// metadata scan never makes one) and kept for the thread's life.
std::uint8_t* small_file_buffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kWholeReadBytes + 1);
  return buffer.get();
}

// The alias test of an open regular file, and in a full scan the content
// of a file up to kProbeReadBytes read once: a small file or an image
// whole, for its hash and fingerprint; a larger file hashed through the
// descriptor.
void probe_open_file(const ProbeContext& ctx, int fd, FileProbe& probe) {
  const std::string& path = probe.path;
  const FileStatus& st = *probe.status;
  const ScanConfig& config = ctx.config;
  bool need_digest = false;
  bool need_image = false;
  if (probe.hashable && probe.utf8 && st.size <= kProbeReadBytes) {
    need_image = probe.image;
    if (st.size <= config.hash_sample_threshold_bytes) {
      if (ctx.checkpoint) probe.relative = relative_to_root(path, config.root.native());
      need_digest = !checkpoint_hit(ctx.checkpoint, probe.relative, st);
    }
  }
  if (!need_digest && !need_image) {
    // A file too short for the bookmark header needs no read.
    probe.alias = st.size < kBookmarkHeaderBytes
                      ? scan::walk::is_macos_alias_open_file(path, fd, std::span<const std::uint8_t>())
                      : scan::walk::is_macos_alias_open_file(path, fd);
    return;
  }
  if (st.size > kWholeReadBytes && !need_image) {
    // The alias test reads the head without moving the offset, so the
    // hash reads the file from its start; a failed read leaves the hash to
    // the file pass.
    probe.alias = scan::walk::is_macos_alias_open_file(path, fd);
    if (probe.alias) return;
    if (auto digest = kit::blake3_fd(fd, path)) probe.digest = *digest;
    return;
  }
  // An image too large for the thread's buffer is read into its own, as
  // decoding it would read it whole anyway.
  std::unique_ptr<std::uint8_t[]> large;
  std::uint8_t* buffer = nullptr;
  if (st.size <= kWholeReadBytes) {
    buffer = small_file_buffer();
  } else {
    large = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(st.size) + 1);
    buffer = large.get();
  }
  std::size_t got = 0;
  if (!read_whole(fd, st.size, buffer, got)) {
    // Left to the file pass, which reads by path.
    probe.alias = scan::walk::is_macos_alias_open_file(path, fd);
    return;
  }
  const std::span<const std::uint8_t> content(buffer, got);
  probe.alias = scan::walk::is_macos_alias_open_file(path, fd, content.first(std::min<std::size_t>(got, kHeadBytes)));
  if (probe.alias) return;
  if (need_digest) {
    kit::Blake3Hasher hasher;
    hasher.update(content);
    probe.digest = hasher.finalize();
  }
  if (need_image && got == st.size) {
    probe.fingerprinted = true;
    if (auto hash = fingerprint::perceptual_hash_image_bytes(std::filesystem::path(path), content)) probe.perceptual = *hash;
  }
}

}  // namespace

FileStatus status_of(const struct statx& st) {
  FileStatus out;
  out.mask = st.stx_mask;
  out.size = st.stx_size;
  out.blocks = st.stx_blocks;
  if (st.stx_mask & STATX_NLINK) out.nlink = st.stx_nlink;
  out.ino = st.stx_ino;
  out.dev = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  out.mtime = st.stx_mtime;
  out.btime = st.stx_btime;
  return out;
}

std::string relative_to_root(const std::string& native, const std::string& root) {
  auto relative = kit::path_strip_prefix(native, root);
  return relative ? std::move(*relative) : native;
}

const graph::CheckpointEntry* checkpoint_hit(const CheckpointTable* table, const std::string& relative,
                                             const FileStatus& st) {
  if (!table) return nullptr;
  auto it = table->find(relative);
  if (it != table->end() && it->second->size == st.size && it->second->mtime_secs == st.mtime.tv_sec &&
      it->second->mtime_nanos == st.mtime.tv_nsec) {
    return it->second;
  }
  return nullptr;
}

bool hashing_allowed(const ScanConfig& config, std::string_view path) {
  return config.mode == ScanMode::Full && !scan::cloud_sparse::is_icloud_placeholder(path);
}

FileProbe probe_regular_file(const ProbeContext& ctx, int dir_fd, const char* name, std::string& text) {
  FileProbe probe;
  probe.path = std::move(text);
  const std::string& path = probe.path;
  probe.utf8 = kit::is_valid_utf8(path);
  if (ctx.config.mode == ScanMode::Full) {
    probe.hashable = hashing_allowed(ctx.config, path);
    probe.image = fingerprint::is_supported_image_path(path);
  }
  // A path the system cannot open whole is opened by it all the same, so
  // that the file fails here as it does everywhere else that opens it.
  const bool nameable = path.size() < PATH_MAX;
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  int fd = nameable ? ::openat(dir_fd, name, kFlags) : ::open(path.c_str(), kFlags);
  if (fd >= 0) {
    struct statx st;
    if (::statx(fd, "", AT_EMPTY_PATH, kStatusFields, &st) == 0 && S_ISREG(st.stx_mode)) {
      probe.status = status_of(st);
      probe_open_file(ctx, fd, probe);
    }
    ::close(fd);
    if (probe.status) return probe;
  } else {
    probe.open_error = errno;
  }
  // Unreadable, or no longer a regular file: its status is read through
  // the folder as well (never by its path, which may pass through a link
  // by now); with its content and attributes unread, nothing tells an
  // alias.
  struct statx st;
  if (nameable && ::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, kStatusFields, &st) == 0) {
    probe.status = status_of(st);
    probe.alias = false;
  }
  return probe;
}

int open_listed_file(const ListedRoot& root, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  if (path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (root.is_file) return ::open(path.c_str(), kFlags);
  if (root.fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (path.size() <= root.at) {
    errno = EXDEV;
    return -1;
  }
  return kit::open_file_beneath(root.fd, path.substr(root.at), kFlags);
}

}  // namespace scan::walk
