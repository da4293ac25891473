#include "kit/blake3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "kit/unique_fd.h"

namespace kit {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out{};
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

std::string Blake3Hasher::finalize_hex() const { return to_hex(finalize()); }

Blake3Digest blake3(std::string_view bytes) {
  Blake3Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::string blake3_hex(std::string_view bytes) { return to_hex(blake3(bytes)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

namespace {

// Pieces of 64 KiB: large enough for the hasher's wide paths, small enough
// that hashing many small files costs no more than reading them.
constexpr std::size_t kPiece = 64 * 1024;

Blake3FileError file_error(int err, const std::string& path) {
  return {err, err == EINVAL ? "not a regular file" : std::strerror(err), path};
}

}  // namespace

std::string Blake3FileError::text() const {
  struct stat st;
  if (error_number == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return path + ": is a symbolic link (not followed)";
  }
  return path + ": " + system_message;
}

namespace {

// Files at least this long whose blocks hold less than their length are
// read around their holes: a plain read would have the system fill page
// after page of zeros only to copy them out.
constexpr std::uint64_t kSparseMinBytes = std::uint64_t{1} << 20;

// The largest piece a copy reads at once (read_fd_data).
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

// One piece of zeros, what every hole reads as.
const std::uint8_t* zero_piece() {
  static const auto zeros = std::make_unique<std::uint8_t[]>(kPiece);
  return zeros.get();
}

// Hands a reader's pieces to the sink in file order, asking the stop before
// every mebibyte, holes included; with a hole sink, the holes go to it
// whole rather than to the sink as zeros.
class Pieces {
 public:
  // `piece`: the most read at once, a multiple of kPiece or less than one.
  Pieces(const std::string& path, const PieceSink& sink, const ReadStop& stop, const HoleSink* holes = nullptr,
         std::size_t piece = kPiece)
      : path_(path),
        sink_(sink),
        stop_(stop),
        holes_(holes),
        piece_(piece),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(piece)) {}

  std::uint8_t* buffer() { return buffer_.get(); }

  // False when the stop says so.
  bool next() {
    const std::size_t pieces_per_stop_check = std::max<std::size_t>((std::size_t{1} << 20) / piece_, 1);
    return !(stop_ && pieces_++ % pieces_per_stop_check == 0 && stop_());
  }
  void give(const std::uint8_t* data, std::size_t n) { sink_(std::span<const std::uint8_t>(data, n)); }

  std::unexpected<Blake3FileError> failed(int err) const { return std::unexpected(file_error(err, path_)); }
  // Leaves the rest, from `at`, to a plain read.
  std::expected<void, Blake3FileError> read_on_from(int fd, off_t at) const {
    if (::lseek(fd, at, SEEK_SET) < 0) return failed(errno);
    return {};
  }
  // The file is shorter than when the read began.
  std::unexpected<Blake3FileError> changed() const {
    return std::unexpected(Blake3FileError{EAGAIN, "changed while it was read", path_});
  }

  // Reads from the descriptor's offset to its end.
  std::expected<void, Blake3FileError> read_to_end(int fd) {
    for (;;) {
      if (!next()) return failed(ECANCELED);
      const ssize_t n = ::read(fd, buffer(), piece_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      if (n == 0) return {};
      give(buffer(), static_cast<std::size_t>(n));
    }
  }

  // Hands over the bytes from `at` to `end` (the length the file had when
  // this began): holes as zeros without reading them, data as read. Leaves
  // the offset at `end`, or where it stopped when the file system cannot
  // find holes after all (the rest is then read plainly).
  std::expected<void, Blake3FileError> read_around_holes(int fd, off_t at, off_t end) {
    while (at < end) {
      off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0) {
        if (errno != ENXIO) return read_on_from(fd, at);
        data = end;  // only a hole is left
      }
      data = std::min(data, end);
      if (holes_ && at < data) {
        if (!next()) return failed(ECANCELED);
        (*holes_)(static_cast<std::uint64_t>(data - at));
        at = data;
      }
      for (; at < data;) {
        if (!next()) return failed(ECANCELED);
        const auto n = static_cast<std::size_t>(std::min<off_t>(data - at, kPiece));
        give(zero_piece(), n);
        at += static_cast<off_t>(n);
      }
      if (at >= end) break;
      off_t hole = ::lseek(fd, at, SEEK_HOLE);
      if (hole < 0) return errno == ENXIO ? changed() : read_on_from(fd, at);  // ENXIO: it now ends before `at`
      hole = std::min(hole, end);
      while (at < hole) {
        if (!next()) return failed(ECANCELED);
        const ssize_t n =
            ::pread(fd, buffer(), static_cast<std::size_t>(std::min<off_t>(hole - at, static_cast<off_t>(piece_))), at);
        if (n < 0) {
          if (errno == EINTR) continue;
          return failed(errno);
        }
        if (n == 0) return changed();
        give(buffer(), static_cast<std::size_t>(n));
        at += n;
      }
    }
    if (::lseek(fd, end, SEEK_SET) < 0) return failed(errno);
    return {};
  }

 private:
  const std::string& path_;
  const PieceSink& sink_;
  const ReadStop& stop_;
  const HoleSink* holes_;
  std::size_t piece_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pieces_ = 0;
};

// read_fd_pieces with the descriptor's status when the caller has it; a
// file of at least `sparse_min` bytes is read around its holes, which go to
// `holes` when given.
std::expected<void, Blake3FileError> read_fd_pieces_known(int fd, const std::string& path, const PieceSink& sink,
                                                          const ReadStop& stop, const struct stat* status,
                                                          std::uint64_t sparse_min = kSparseMinBytes,
                                                          const HoleSink* holes = nullptr) {
  struct stat st;
  const bool known = status != nullptr || ::fstat(fd, &st) == 0;
  if (status != nullptr) st = *status;
  // A copy reads a large file a mebibyte at a time, a small one whole (and
  // one byte more, to see its end).
  std::size_t piece = kPiece;
  if (holes && known) {
    const auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
    piece = static_cast<std::size_t>(std::clamp<std::uint64_t>(size + 1, 4096, kCopyPiece));
  }
  Pieces pieces(path, sink, stop, holes, piece);
  if (!known) return pieces.read_to_end(fd);
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= std::max<std::uint64_t>(sparse_min, 1) &&
      static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) {
      if (auto read = pieces.read_around_holes(fd, at, st.st_size); !read) return read;
      // A hole read as zeros must still be one: a file cut short meanwhile
      // gives no digest rather than one of content it never held.
      struct stat after;
      if (::fstat(fd, &after) != 0) return pieces.failed(errno);
      if (after.st_size < st.st_size) return pieces.changed();
    }
  }
  // What is left (all of a file without holes; what a file grew by).
  return pieces.read_to_end(fd);
}

}  // namespace

std::expected<void, Blake3FileError> read_fd_pieces(int fd, const std::string& path, const PieceSink& sink,
                                                    const ReadStop& stop) {
  return read_fd_pieces_known(fd, path, sink, stop, nullptr);
}

std::expected<void, Blake3FileError> read_fd_data(int fd, const std::string& path, const PieceSink& sink,
                                                  const HoleSink& holes, const ReadStop& stop,
                                                  const struct stat* status) {
  return read_fd_pieces_known(fd, path, sink, stop, status, 0, &holes);
}

void Blake3Hasher::update_zeros(std::uint64_t count) {
  while (count > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kPiece));
    blake3_hasher_update(&state_, zero_piece(), n);
    count -= n;
  }
}

std::expected<void, Blake3FileError> read_file_pieces(const std::string& path, const PieceSink& sink,
                                                      const ReadStop& stop) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(file_error(errno, path));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(file_error(errno, path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file_error(EINVAL, path));
  return read_fd_pieces(file.get(), path, sink, stop);
}

std::expected<Blake3Digest, Blake3FileError> blake3_file_at(int dir_fd, const std::string& name,
                                                            const std::string& path) {
  UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(file_error(errno, path));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(file_error(errno, path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file_error(EINVAL, path));
  return blake3_fd(file.get(), path);
}

std::expected<Blake3Digest, Blake3FileError> blake3_fd(int fd, const std::string& path) {
  Blake3Hasher h;
  auto read = read_fd_pieces(fd, path, [&h](std::span<const std::uint8_t> piece) { h.update(piece); });
  if (!read) return std::unexpected(read.error());
  return h.finalize();
}

std::expected<Blake3Digest, Blake3FileError> blake3_fd(int fd, const std::string& path, const struct stat& status) {
  Blake3Hasher h;
  auto read = read_fd_pieces_known(
      fd, path, [&h](std::span<const std::uint8_t> piece) { h.update(piece); }, {}, &status);
  if (!read) return std::unexpected(read.error());
  return h.finalize();
}

std::expected<Blake3Digest, Blake3FileError> blake3_file(const std::string& path, const ReadStop& stop) {
  Blake3Hasher h;
  auto read = read_file_pieces(path, [&h](std::span<const std::uint8_t> piece) { h.update(piece); }, stop);
  if (!read) return std::unexpected(read.error());
  return h.finalize();
}

std::expected<std::string, Blake3FileError> blake3_file_hex(const std::string& path, const ReadStop& stop) {
  auto digest = blake3_file(path, stop);
  if (!digest) return std::unexpected(digest.error());
  return to_hex(*digest);
}

}  // namespace kit
