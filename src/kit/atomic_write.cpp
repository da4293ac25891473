#include "kit/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <filesystem>

#include "kit/dir_sync.h"
#include "kit/file_attrs.h"
#include "kit/log.h"
#include "kit/file_copy.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/uuid.h"

namespace kit {

namespace {

std::string parent_of(std::string_view destination) {
  auto parent = path_parent(destination);
  return parent ? *parent : std::string();
}

int g_printed_output_fd = STDOUT_FILENO;

bool injected(const AtomicWriteOptions& options, AtomicStep step) {
  if (options.fail_at == step) {
    errno = EIO;
    return true;
  }
  return false;
}

AtomicWriteError failure(AtomicStep step, std::string temp, const std::string& destination, int err) {
  return AtomicWriteError{step, std::move(temp), destination, err, std::strerror(err), {}};
}

bool write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Renames without replacing an existing destination.
int rename_no_replace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without the flag: a hard link also refuses an existing name.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return -1;
  ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

// Renames `from` over `to` only while `to` is absent or a regular file, and
// never replaces anything else put there meanwhile: a new name is taken
// with RENAME_NOREPLACE, an existing file is exchanged with `from` and what
// came out is looked at (anything but a regular file, a link swapped in
// say, is exchanged back to its name and kept). ELOOP (EISDIR for a folder)
// when the name holds anything else.
int rename_over_file(int dir, const std::string& from, const std::string& to) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st {};
    if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return -1;
      if (rename_no_replace(dir, from, to) == 0) return 0;
      if (errno == EEXIST) continue;  // taken meanwhile: look again
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : ELOOP;
      return -1;
    }
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      if (errno != EINVAL && errno != ENOSYS) return -1;
      // A file system without the exchange: the look above was the last.
      return ::renameat(dir, from.c_str(), dir, to.c_str());
    }
    // `from` now names what `to` held.
    struct stat out {};
    if (::fstatat(dir, from.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(out.st_mode)) {
      ::unlinkat(dir, from.c_str(), 0);
      return 0;
    }
    const int err = S_ISDIR(out.st_mode) ? EISDIR : ELOOP;
    ::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE);
    errno = err;
    return -1;
  }
  errno = EBUSY;
  return -1;
}

// Whether `destination` (in the folder `at`) holds a regular file whose
// attributes an output replacing it keeps; `st` is its status. Not one that
// someone else left in a shared folder (one with the sticky bit, as /tmp,
// the file owned neither by this process's user nor by the folder's owner):
// new content is not handed to whoever put a file at the name first, as the
// kernel's protected_regular rule keeps it from being written into.
bool replaced_file_to_keep(int at, const std::string& destination, struct stat& st) {
  if (::fstatat(at, destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid == ::geteuid()) return true;
  const std::string parent = parent_of(destination);
  struct stat folder {};
  if (::fstatat(at, parent.empty() ? "." : parent.c_str(), &folder, 0) != 0) return false;
  return (folder.st_mode & S_ISVTX) == 0 || st.st_uid == folder.st_uid;
}

// Gives the open file `fd`, about to take the name `destination` (in the
// folder `at`), what the regular file there now was given by its owner:
// kit::keep_attributes of a replaced file (owner where the process may,
// extended attributes and access lists, permission bits; not the times).
// Nothing when no such file is there (replaced_file_to_keep). A file the
// process cannot open keeps its owner and bits, and a warning says its
// extended attributes were not kept; the warnings name `shown`. The errno
// when the bits could not be set.
std::expected<void, int> take_replaced_attributes(int at, const std::string& destination, int fd,
                                                  const std::string& shown) {
  struct stat st {};
  if (!replaced_file_to_keep(at, destination, st)) return {};
  const int old_fd = ::openat(at, destination.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old_fd < 0) {
    const int err = errno;
    (void)::fchown(fd, st.st_uid, st.st_gid);
    if (::fchmod(fd, st.st_mode & 0777) != 0) return std::unexpected(errno);
    logger_for("output")->warn("{}", attribute_loss_text(shown, {"extended attributes", err},
                                                         KeptFrom::kReplaced));
    return {};
  }
  std::expected<void, int> taken;
  if (::fstat(old_fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto kept = keep_attributes(old_fd, st, fd, shown, KeptFrom::kReplaced); !kept) {
      taken = std::unexpected(kept.error());
    }
  }
  ::close(old_fd);
  return taken;
}

// Writes an output in place into what takes it (standard output, a pipe, a
// terminal, /dev/null), never creating, truncating or renaming anything.
std::expected<void, AtomicWriteError> write_in_place(const std::string& destination, bool (*fill)(int, const void*),
                                                     const void* context, const AtomicWriteOptions& options) {
  if (names_standard_output(destination)) {
    std::fflush(stdout);
    if (!fill(g_printed_output_fd, context)) return std::unexpected(failure(AtomicStep::WriteTemp, "", destination, errno));
    return {};
  }
  const int at = options.dir_fd >= 0 ? options.dir_fd : AT_FDCWD;
  // A pipe waits for its reader, as a shell's redirection does.
  const int fd = ::openat(at, destination.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(AtomicStep::CreateTemp, "", destination, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !takes_output_in_place(st)) {
    // Something else was put at the name since it was checked.
    ::close(fd);
    AtomicWriteError e = failure(AtomicStep::ExistingDestination, "", destination, EEXIST);
    e.refusal = OutputRefusal{destination, "it changed while it was written; nothing was written"}.display();
    return std::unexpected(std::move(e));
  }
  const bool filled = fill(fd, context);
  const int err = errno;
  ::close(fd);
  if (!filled) return std::unexpected(failure(AtomicStep::WriteTemp, "", destination, err));
  return {};
}

void sync_directory(const std::string& dir, const AtomicWriteOptions& options) {
  if (injected(options, AtomicStep::SyncDir)) return;
  if (options.dir_fd >= 0) {
    sync_dir_at(options.dir_fd);
  } else {
    sync_dir(dir);
  }
}

}  // namespace

void set_printed_output_fd(int fd) { g_printed_output_fd = fd; }

std::string atomic_temp_path(std::string_view destination, std::string_view default_name) {
  auto name = path_file_name(destination);
  const std::string_view base = name && is_valid_utf8(*name) ? *name : default_name;
  std::string temp_name(1, '.');
  temp_name.append(base);
  temp_name.push_back('.');
  temp_name.append(new_uuid_v4());
  temp_name.append(".tmp");
  const std::string parent = parent_of(destination);
  return parent.empty() ? temp_name : path_join(parent, temp_name);
}

namespace {

// Fills the open temporary file; false with errno set on failure.
using FillTemp = bool (*)(int fd, const void* context);

std::expected<void, AtomicWriteError> write_through_temp(const std::string& destination, FillTemp fill,
                                                         const void* context, const AtomicWriteOptions& options) {
  if (options.claim != nullptr) {
    const std::string& shown = options.shown_path.empty() ? destination : options.shown_path;
    auto ok = options.dir_fd >= 0 ? check_output_at(options.dir_fd, destination, shown, *options.claim)
                                  : check_output(destination, *options.claim);
    if (!ok) {
      AtomicWriteError e = failure(AtomicStep::ExistingDestination, "", destination, EEXIST);
      e.refusal = ok.error().display();
      return std::unexpected(std::move(e));
    }
  }
  const int at = options.dir_fd >= 0 ? options.dir_fd : AT_FDCWD;
  // An output the guard let through that is not a regular file is written
  // in place (the guard refused every other such entry).
  if (options.claim != nullptr && streamable_output(options.claim->kind) && !options.stage_only) {
    struct stat st {};
    if (names_standard_output(destination) ||
        (::fstatat(at, destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
         !S_ISDIR(st.st_mode) && ::fstatat(at, destination.c_str(), &st, 0) == 0 && takes_output_in_place(st))) {
      return write_in_place(destination, fill, context, options);
    }
  }
  const std::string parent = options.dir_fd >= 0 ? std::string() : parent_of(destination);
  if (options.create_parent && options.dir_fd < 0 && !parent.empty()) {
    std::error_code ec;
    if (injected(options, AtomicStep::CreateDir)) {
      ec = std::error_code(errno, std::generic_category());
    } else {
      std::filesystem::create_directories(parent, ec);
    }
    if (ec) return std::unexpected(failure(AtomicStep::CreateDir, "", destination, ec.value()));
  }
  struct stat st {};
  if (options.refuse_existing && ::fstatat(at, destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(failure(AtomicStep::ExistingDestination, "", destination, EEXIST));
  }
  // A link (or a device, a pipe...) at the name is never replaced.
  if (::fstatat(at, destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode)) {
    if (auto replaceable = check_replaceable(destination, at); !replaceable) {
      AtomicWriteError e =
          failure(AtomicStep::ExistingDestination, "", destination, S_ISLNK(st.st_mode) ? ELOOP : EEXIST);
      // Named as the caller named it, when it wrote through the folder.
      if (options.dir_fd >= 0 && !options.shown_path.empty()) replaceable.error().path = options.shown_path;
      e.refusal = replaceable.error().display();
      return std::unexpected(std::move(e));
    }
  }

  std::string temp;
  if (options.temp_name.empty()) {
    temp = atomic_temp_path(destination, options.default_name);
  } else {
    temp = parent.empty() ? options.temp_name : path_join(parent, options.temp_name);
  }
  // An output the user named takes the place of a file with what its owner
  // gave it; until it has, its new content is read by its owner alone.
  const bool keeps_replaced = options.claim != nullptr && !options.refuse_existing && !options.stage_only;
  const bool replacing = keeps_replaced && replaced_file_to_keep(at, destination, st);
  const unsigned temp_mode = replacing ? options.mode & 0600 : options.mode;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (options.exclusive ? O_EXCL : O_TRUNC);
  const int fd = injected(options, AtomicStep::CreateTemp) ? -1 : ::openat(at, temp.c_str(), flags, temp_mode);
  if (fd < 0) return std::unexpected(failure(AtomicStep::CreateTemp, temp, destination, errno));

  auto fail = [&](AtomicStep step, bool close_fd) -> std::unexpected<AtomicWriteError> {
    const int err = errno;
    if (close_fd) ::close(fd);
    ::unlinkat(at, temp.c_str(), 0);
    return std::unexpected(failure(step, temp, destination, err));
  };
  if (injected(options, AtomicStep::WriteTemp) || !fill(fd, context)) return fail(AtomicStep::WriteTemp, true);
  if (keeps_replaced) {
    const std::string& shown = options.shown_path.empty() ? destination : options.shown_path;
    if (auto taken = take_replaced_attributes(at, destination, fd, shown); !taken) {
      errno = taken.error();
      return fail(AtomicStep::WriteTemp, true);
    }
  }
  if (options.sync_file && (injected(options, AtomicStep::SyncTemp) || ::fsync(fd) != 0)) {
    return fail(AtomicStep::SyncTemp, true);
  }
  if (::close(fd) != 0) return fail(AtomicStep::WriteTemp, false);
  if (options.stage_only && !options.temp_name.empty()) return {};

  int renamed = -1;
  if (injected(options, AtomicStep::Rename)) {
    renamed = -1;
  } else if (options.refuse_existing) {
    renamed = rename_no_replace(at, temp, destination);
    if (renamed != 0 && errno == EEXIST) {
      ::unlinkat(at, temp.c_str(), 0);
      return std::unexpected(failure(AtomicStep::ExistingDestination, temp, destination, EEXIST));
    }
  } else {
    renamed = rename_over_file(at, temp, destination);
  }
  if (renamed != 0) return fail(AtomicStep::Rename, false);

  if (options.sync_dir) sync_directory(parent, options);
  return {};
}

struct CopySource {
  int fd;
  struct stat st;
  std::string_view shown;  // the destination, as warnings name it
};

bool fill_from_source(int fd, const void* context) {
  const auto* source = static_cast<const CopySource*>(context);
  // The data, its holes left holes (kit/file_copy.h).
  if (auto copied = copy_file_data(source->fd, fd); !copied) {
    errno = copied.error();
    return false;
  }
  // Owner, extended attributes and access lists, bits and times: what the
  // destination refuses is logged, the bits alone are a must.
  auto kept = keep_attributes(source->fd, source->st, fd, source->shown);
  if (!kept) errno = kept.error();
  return kept.has_value();
}

bool fill_from_text(int fd, const void* context) {
  return write_all(fd, *static_cast<const std::string_view*>(context));
}

struct ChunkFill {
  const ChunkProducer* produce;
};

bool fill_from_producer(int fd, const void* context) {
  const auto* fill = static_cast<const ChunkFill*>(context);
  int refused = 0;
  const ChunkSink sink = [fd, &refused](std::string_view piece) {
    if (refused != 0) return false;
    if (write_all(fd, piece)) return true;
    refused = errno;
    return false;
  };
  if ((*fill->produce)(sink) && refused == 0) return true;
  errno = refused != 0 ? refused : ECANCELED;
  return false;
}

}  // namespace

std::expected<void, AtomicWriteError> atomic_write_chunks(const std::string& destination,
                                                          const ChunkProducer& produce,
                                                          const AtomicWriteOptions& options) {
  const ChunkFill fill{&produce};
  return write_through_temp(destination, fill_from_producer, &fill, options);
}

std::expected<void, AtomicWriteError> atomic_write(const std::string& destination, std::string_view content,
                                                   const AtomicWriteOptions& options) {
  return write_through_temp(destination, fill_from_text, &content, options);
}

std::expected<void, AtomicWriteError> atomic_copy_file(const std::string& source, const std::string& destination,
                                                       const AtomicWriteOptions& options) {
  const int source_flags = O_RDONLY | O_CLOEXEC | (options.source_nofollow ? O_NOFOLLOW : 0);
  const int fd = ::open(source.c_str(), source_flags);
  if (fd < 0) return std::unexpected(failure(AtomicStep::WriteTemp, "", destination, errno));
  auto written = atomic_copy_open_file(fd, destination, options);
  ::close(fd);
  return written;
}

std::expected<void, AtomicWriteError> atomic_copy_open_file(int source_fd, const std::string& destination,
                                                            const AtomicWriteOptions& options) {
  CopySource from{source_fd, {}, options.shown_path.empty() ? std::string_view(destination) : options.shown_path};
  int err = 0;
  if (::fstat(from.fd, &from.st) != 0) {
    err = errno;
  } else if (!S_ISREG(from.st.st_mode)) {
    err = S_ISDIR(from.st.st_mode) ? EISDIR : EINVAL;
  }
  if (err != 0) return std::unexpected(failure(AtomicStep::WriteTemp, "", destination, err));
  return write_through_temp(destination, fill_from_source, &from, options);
}

std::expected<void, int> sync_and_rename(const std::string& from, const std::string& destination,
                                         RenameSource source, int dir_fd) {
  bool flush = true;
  if (source == RenameSource::AsItIs) {
    struct stat st {};
    if (::fstatat(dir_fd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    flush = S_ISREG(st.st_mode);
  }
  if (flush) {
    // Never follows a final link; never blocks on a FIFO put in the file's place.
    const int fd = ::openat(dir_fd, from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    // A staged output takes what its owner gave the file it replaces.
    if (source == RenameSource::StagedFile) {
      if (auto taken = take_replaced_attributes(dir_fd, destination, fd, destination); !taken) {
        ::close(fd);
        return std::unexpected(taken.error());
      }
    }
    if (::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    ::close(fd);
  }
  if (rename_over_file(dir_fd, from, destination) != 0) return std::unexpected(errno);
  if (dir_fd != AT_FDCWD) {
    sync_dir_at(dir_fd);
    return {};
  }
  const std::string to_dir = parent_of(destination);
  const std::string from_dir = parent_of(from);
  sync_directory(to_dir, AtomicWriteOptions{});
  if (from_dir != to_dir) sync_directory(from_dir, AtomicWriteOptions{});
  return {};
}


}  // namespace kit
