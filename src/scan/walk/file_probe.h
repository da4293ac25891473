// The scan's one look at a regular file the walk lists: opened once,
// relative to its folder's descriptor, for its status and the alias test,
// and in a full scan its content read once for the content hash and, for
// an image, the fingerprint (a small file or an image read whole, a larger
// file hashed through the same descriptor). Also the rules the probe and the
// file pass share (checkpoint reuse, which files are hashed).
//
// Thread rules: probe_regular_file is reentrant (each thread keeps its own
// read buffer); the context is only read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "graph/checkpoint.h"
#include "kit/blake3.h"
#include "scan/walk/scanner.h"

namespace scan::walk {

using CheckpointTable = std::unordered_map<std::string, const graph::CheckpointEntry*>;

// The status fields the scan records, as read by statx.
struct FileStatus {
  std::uint32_t mask = 0;
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  // The file's links, and its inode and device: a file of several links
  // holds its blocks once.
  std::uint32_t nlink = 1;
  std::uint64_t ino = 0;
  std::uint64_t dev = 0;
  statx_timestamp mtime{};
  statx_timestamp btime{};
};

FileStatus status_of(const struct statx& st);

// The fields statx is asked for: the type, to tell a regular file, and the
// ones FileStatus keeps.
inline constexpr unsigned kStatusFields =
    STATX_TYPE | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_BTIME | STATX_NLINK | STATX_INO;

// The path relative to the root, or the whole path when it is not below it.
std::string relative_to_root(const std::string& native, const std::string& root);

// The checkpoint entry that still describes the file: same relative path,
// size and modification time to the nanosecond. Nothing without a table.
const graph::CheckpointEntry* checkpoint_hit(const CheckpointTable* table, const std::string& relative,
                                             const FileStatus& st);

// Whether the scan hashes the file's content: a full scan, and the file
// is no cloud placeholder.
bool hashing_allowed(const ScanConfig& config, std::string_view path);

// Files up to this size that a full scan hashes or fingerprints are read
// whole by the probe, in one read, into the thread's buffer.
inline constexpr std::uint64_t kWholeReadBytes = std::uint64_t{1} << 20;

// The probe hashes and fingerprints files up to this size (a larger image
// read whole into a buffer of its own, any other file hashed through the
// descriptor); larger ones are left to the file pass, whose progress line
// counts the files hashed while the walk's line cannot.
inline constexpr std::uint64_t kProbeReadBytes = std::uint64_t{16} << 20;

// What the probe found. `status` is read through the file's folder: from
// the open file, or when it could not be opened as a regular file from its
// entry (not following a link); absent when neither could be read (the
// file pass then drops the file as unreadable);
// `digest` is present when the probe hashed the whole content (the file
// was not sampled and had no checkpoint hit); `fingerprinted` says the
// probe made the image fingerprint, `perceptual` being absent when the
// image did not decode. The tests of the path the file pass needs are made
// here once: `utf8`, and in a full scan `hashable` (hashing_allowed) and
// `image` (a supported image name); `relative` is the path relative to the
// root when the checkpoint lookup made it (empty otherwise).
struct FileProbe {
  std::string path;  // as text: the file pass parses it where it keeps it
  std::string relative;
  bool alias = false;
  bool utf8 = false;
  bool hashable = false;
  bool image = false;
  bool fingerprinted = false;
  std::optional<FileStatus> status;
  std::optional<kit::Blake3Digest> digest;
  std::optional<std::uint64_t> perceptual;
  int open_error = 0;  // the errno of an open that failed: the file could not be read
  bool left_out = false;  // one of the scan's own files (ScanConfig::left_out): not looked at
};

// What the probe needs of the scan.
struct ProbeContext {
  const ScanConfig& config;
  const CheckpointTable* checkpoint;  // present and not empty
};

// Looks at the regular file `name` of the open folder `dir_fd`, whose full
// path is `text` (taken, and kept as text in the result). A final symbolic
// link is not followed, and a FIFO or device swapped in for the file is
// neither waited on nor read. Never fails: what cannot be read is left to
// the file pass.
FileProbe probe_regular_file(const ProbeContext& ctx, int dir_fd, const char* name, std::string& text);

// Opens the listed file at `path` to read, from the root's descriptor
// through no symbolic link (a folder swapped for one since the walk fails
// with ELOOP or ENOTDIR, never reaching another file), never blocking on a
// FIFO or device. -1 with errno set on failure.
int open_listed_file(const ListedRoot& root, const std::string& path);

}  // namespace scan::walk
