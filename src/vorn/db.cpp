#include "vorn/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {

namespace {

DatabaseError io_error(int code) {
  return DatabaseError::from_storage(StorageError::from_io(IoError::from_errno(code)));
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Makes a new directory entry durable.
void sync_directory(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

std::expected<std::unique_ptr<tree_store::page_store::file_backend::FileBackend>, DatabaseError>
open_database_file(const std::filesystem::path& path) {
  bool created = false;
  int fd = open_retrying(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {  // created by someone else meanwhile
      fd = open_retrying(path.c_str(), O_RDWR | O_CLOEXEC);
    }
  }
  if (fd < 0) return std::unexpected(io_error(errno));
  auto backend = tree_store::page_store::file_backend::FileBackend::make(fd);
  if (!backend) return std::unexpected(backend.error());
  if (created) sync_directory(path);
  return backend;
}

std::expected<Database, DatabaseError> Database::create(const std::filesystem::path& path) {
  Builder builder = Database::builder();
  auto backend = open_database_file(path);
  if (!backend) return std::unexpected(backend.error());
  auto mem = tree_store::page_store::TransactionalMemory::make(
      std::move(*backend), true, uint32_t(builder.page_size), builder.region_size,
      builder.read_cache_bytes, builder.write_cache_bytes, builder.use_file_format_v3);
  if (!mem) return std::unexpected(mem.error());
  return Database(std::move(*mem));
}

}  // namespace vorn
