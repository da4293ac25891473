#include "kit/dir_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kit/unique_fd.h"

namespace kit {

namespace {

// Opens `path` relative to `at` as a folder for reading and flushes it.
int open_and_flush(int at, const char* path) {
  int raw;
  do {
    raw = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errno;
  const UniqueFd fd(raw);
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int sync_dir(const std::string& path) { return open_and_flush(AT_FDCWD, path.empty() ? "." : path.c_str()); }

// A path-only descriptor cannot be flushed itself: the folder is opened
// again through it, for reading.
int sync_dir_at(int dir_fd) { return open_and_flush(dir_fd, "."); }

}  // namespace kit
