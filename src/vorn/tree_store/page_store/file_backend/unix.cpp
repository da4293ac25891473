/*
 * Does positioned file I/O on one locked descriptor and hands failed system calls back as error
 * values. make takes the lock before a backend exists, then the constructor starts a helper that
 * shares the descriptor, which is why teardown stops the helper first. Reads and writes loop until
 * the whole range is done, because the kernel may transfer less than asked, and calls interrupted
 * by a signal are repeated. sync_data brackets its own sync with calls to the helper, whose
 * earlier failure takes precedence.
 */
#include "vorn/tree_store/page_store/file_backend/unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vorn::tree_store::page_store::file_backend {

std::expected<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::make(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may overwrite errno, so the flock error is saved first.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(DatabaseError::already_open());
    return std::unexpected(DatabaseError::from_storage(StorageError::from_io(IoError::from_errno(err))));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<FileBackend>(new FileBackend(fd));
}

namespace {

// Returns 0 or the errno value, a plain int that both the helper's callback and sync_data use.
int sync_file_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

// The callback captures the descriptor by value instead of this, so it reads no member of the
// backend.
FileBackend::FileBackend(int fd)
    : fd_(fd), background_(std::make_unique<BackgroundSync>([fd] { return sync_file_data(fd); })) {}

FileBackend::~FileBackend() {
  background_.reset();  // joins the helper while the descriptor is open
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::expected<uint64_t, IoError> FileBackend::len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return uint64_t(st.st_size);
}

std::expected<std::vector<uint8_t>, IoError> FileBackend::read(uint64_t offset, size_t len) const {
  std::vector<uint8_t> buffer(len, 0);
  if (auto done = read_into(offset, buffer); !done) return std::unexpected(std::move(done.error()));
  return buffer;
}

std::expected<void, IoError> FileBackend::read_into(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    // Each round continues where the last one stopped: 4096 bytes wanted at offset 8192 with 1000
    // received go on at 9192 for the remaining 3096.
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // End of file with bytes still wanted; without this test the loop would not end. An empty span
    // skips the loop and succeeds.
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += size_t(n);
  }
  return {};
}

std::expected<void, IoError> FileBackend::read_into_around(uint64_t offset, std::span<uint8_t> out,
                                                           uint64_t window) const {
  iovec vec{out.data(), out.size()};
  ssize_t n;
  do {
    n = ::preadv2(fd_, &vec, 1, off_t(offset), RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  // An error counts as zero bytes read, be it EAGAIN for uncached data or a file system without
  // RWF_NOWAIT, and the blocking read below then covers the whole range.
  size_t done = n > 0 ? size_t(n) : 0;
  if (done == out.size()) return {};
  // Rounds down to a multiple of window: with a window of 65536, offset 70000 hints bytes 65536 to
  // 131071. A window of 0 skips the hint and the division.
  if (window > 0) prefetch(offset / window * window, window);
  return read_into(offset + done, out.subspan(done));
}

std::expected<void, IoError> FileBackend::set_len(uint64_t len) {
  while (::ftruncate(fd_, off_t(len)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<void, IoError> FileBackend::sync_data(bool /*barrier_only*/) {
  int failure = background_->begin_sync();
  if (failure == 0) failure = sync_file_data(fd_);
  // Reached on failure too, so that every begin_sync here is paired with an end_sync; returning
  // early would break the pair.
  background_->end_sync();
  if (failure != 0) return std::unexpected(IoError::from_errno(failure));
  return {};
}

std::expected<void, IoError> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // No progress on a non-empty request becomes an error, since retrying could loop forever.
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += size_t(n);
  }
  return {};
}

std::expected<void, IoError> FileBackend::write_vectored(
    uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
  std::vector<iovec> vec;
  vec.reserve(pieces.size());
  for (auto piece : pieces) {
    // With empty pieces dropped, a result of 0 from pwritev can only mean no progress. The cast is
    // needed because iovec holds a non-const pointer, though pwritev only reads through it.
    if (!piece.empty()) vec.push_back(iovec{const_cast<uint8_t*>(piece.data()), piece.size()});
  }
  size_t first = 0;
  while (first < vec.size()) {
    // The system refuses more than IOV_MAX entries per call, so a longer list goes out in batches.
    int count = int(std::min<size_t>(vec.size() - first, IOV_MAX));
    ssize_t n = ::pwritev(fd_, vec.data() + first, count, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    offset += uint64_t(n);
    // Skips the pieces written whole and trims a piece written in part.
    size_t left = size_t(n);
    while (first < vec.size() && left >= vec[first].iov_len) left -= vec[first++].iov_len;
    // With pieces of 100, 200 and 300 bytes and n = 250, the first is skipped and the second
    // resumes 150 bytes in with 50 left. A nonzero rest means first is still in range, as n cannot
    // exceed the bytes submitted.
    if (left > 0) {
      vec[first].iov_base = static_cast<uint8_t*>(vec[first].iov_base) + left;
      vec[first].iov_len -= left;
    }
  }
  return {};
}

// The result is ignored because the hint affects only timing, not what a later read returns.
void FileBackend::prefetch(uint64_t offset, uint64_t len) const {
  ::posix_fadvise(fd_, off_t(offset), off_t(len), POSIX_FADV_WILLNEED);
}

void FileBackend::start_writeback() { background_->hint(); }

std::string FileBackend::describe() const { return "FileBackend { file: " + std::to_string(fd_) + " }"; }

}  // namespace vorn::tree_store::page_store::file_backend
