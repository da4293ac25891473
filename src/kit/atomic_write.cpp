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

#include <fmt/format.h>

#include "kit/dir_sync.h"
#include "kit/file_attrs.h"
#include "kit/log.h"
#include "kit/file_copy.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/unique_fd.h"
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

// The destination as the writer's refusals name it: as shown, when the
// caller shows it, else as given.
std::string shown_destination(const std::string& destination, const AtomicWriteOptions& options) {
  return utf8_lossy(options.shown_path.empty() ? destination : options.shown_path);
}

// The temporary file beside the destination as shown.
std::string shown_temp(const std::string& temp, const AtomicWriteOptions& options) {
  if (options.shown_path.empty()) return utf8_lossy(temp);
  const std::string parent = parent_of(options.shown_path);
  const std::string name(path_file_name(temp).value_or(temp));
  return utf8_lossy(parent.empty() ? name : path_join(parent, name));
}

AtomicWriteError refusal(AtomicStep step, std::string temp, const std::string& destination, int err,
                         std::string text) {
  AtomicWriteError e = failure(step, std::move(temp), destination, err);
  e.refusal = std::move(text);
  return e;
}

// Why the file `st` at the destination is not the one this write may
// replace (`held`: the file judged or named, none when nothing was): none
// when it is.
std::optional<AtomicWriteError> not_to_replace(const std::string& destination, const struct stat& st,
                                               const std::optional<LookedFile>& held,
                                               const AtomicWriteOptions& options) {
  if (held && held->is(st)) return std::nullopt;
  const std::string shown = shown_destination(destination, options);
  if (!held) {
    return refusal(AtomicStep::ExistingDestination, "", destination, EEXIST,
                   fmt::format("refusing to replace {}: another file is there, which this write did not look at; it "
                               "is left as it is, and nothing was written (move it away, then run again)",
                               shown));
  }
  return refusal(AtomicStep::ExistingDestination, "", destination, ESTALE,
                 fmt::format("refusing to replace {}: it is no longer the file that was looked at there (another "
                             "file took its name, or it was written to since); it is left as it is, and nothing was "
                             "written",
                             shown));
}

// The failure of the rename that was to give the temporary file `temp` the
// destination's name (nothing moved, or what moved put back, as `why`
// says), worded as the writer refuses.
AtomicWriteError rename_refusal(const RenameError& why, const std::string& temp, const std::string& destination,
                                const AtomicWriteOptions& options) {
  const std::string shown = shown_destination(destination, options);
  switch (why.fault) {
    case RenameFault::kSystem:
      if (why.code != EEXIST) break;
      if (options.refuse_existing) return failure(AtomicStep::ExistingDestination, temp, destination, EEXIST);
      return refusal(AtomicStep::ExistingDestination, temp, destination, EEXIST,
                     fmt::format("refusing to replace {}: another file took its name while this one was written; "
                                 "it is left as it is, and nothing was written (move it away, then run again)",
                                 shown));
    case RenameFault::kTookOther:
    case RenameFault::kNoExchange:
      return refusal(AtomicStep::ExistingDestination, temp, destination, why.code,
                     fmt::format("{}; nothing was written{}", rename_text(why, shown_temp(temp, options), shown),
                                 why.fault == RenameFault::kNoExchange && options.claim != nullptr
                                     ? " (remove it, then run again)"
                                     : ""));
    case RenameFault::kMovedOther:
      return refusal(AtomicStep::Rename, temp, destination, why.code,
                     fmt::format("{}; nothing was written", rename_text(why, shown_temp(temp, options), shown)));
  }
  return failure(AtomicStep::Rename, temp, destination, why.code);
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
  // The file at the name this write may replace: the one the guard judged
  // there, or the one the caller names.
  std::optional<LookedFile> held = options.replaces;
  if (options.claim != nullptr) {
    const std::string& shown = options.shown_path.empty() ? destination : options.shown_path;
    auto ok = options.dir_fd >= 0 ? check_output_at(options.dir_fd, destination, shown, *options.claim)
                                  : check_output(destination, *options.claim);
    if (!ok) {
      AtomicWriteError e = failure(AtomicStep::ExistingDestination, "", destination, EEXIST);
      e.refusal = ok.error().display();
      return std::unexpected(std::move(e));
    }
    held = std::move(*ok);
  }
  if (options.refuse_existing) held.reset();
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
  // A file there is replaced only when it is the one looked at.
  if (::fstatat(at, destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto refused = not_to_replace(destination, st, held, options)) return std::unexpected(std::move(*refused));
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

  // The temporary file as written: it goes only while its name is still
  // that file.
  struct stat made_st {};
  const LookedFile made = ::fstat(fd, &made_st) == 0 ? LookedFile::identity(made_st) : LookedFile{};
  const auto drop_temp = [&](const LookedFile& file) {
    if (file.known()) {
      (void)remove_looked_at(at, temp, file);
    } else {
      ::unlinkat(at, temp.c_str(), 0);
    }
  };
  auto fail = [&](AtomicStep step, bool close_fd) -> std::unexpected<AtomicWriteError> {
    const int err = errno;
    if (close_fd) ::close(fd);
    drop_temp(made);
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
  // As it is placed: its size and time as written.
  struct stat written_st {};
  if (::fstat(fd, &written_st) != 0) return fail(AtomicStep::WriteTemp, true);
  const LookedFile placed = LookedFile::of(written_st);
  if (::close(fd) != 0) return fail(AtomicStep::WriteTemp, false);
  if (options.stage_only && !options.temp_name.empty()) return {};

  if (injected(options, AtomicStep::Rename)) return fail(AtomicStep::Rename, false);
  const BeneathSlot from{nullptr, at, temp, {}};
  const BeneathSlot to{nullptr, at, destination, {}};
  auto renamed = held ? take_held_name_at(from, to, *held, &placed) : take_free_name_at(from, to, &placed);
  if (!renamed) {
    drop_temp(placed);
    return std::unexpected(rename_refusal(renamed.error(), temp, destination, options));
  }
  // What came out of the name is the file looked at there: it goes, while
  // it still is.
  if (held) (void)remove_looked_at(at, temp, *held);
  if (options.placed != nullptr) *options.placed = placed;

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

std::expected<void, RenameError> check_exchange_at(int dir_fd, std::string_view name) {
  // `name` is a name in the folder: its temporary names are too.
  const std::string first = atomic_temp_path(name, "file");
  const std::string second = atomic_temp_path(name, "file");
  std::optional<LookedFile> made[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const UniqueFd fd(::openat(dir_fd, (i == 0 ? first : second).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      if (made[0]) (void)remove_looked_at(dir_fd, first, *made[0]);
      return std::unexpected(RenameError{err});
    }
    made[i] = LookedFile::of(st);
  }
  auto exchanged = take_held_name_at({nullptr, dir_fd, first, {}}, {nullptr, dir_fd, second, {}}, *made[1], &*made[0]);
  // Each goes under whichever name it has now.
  for (const std::string& at : {first, second}) {
    for (const std::optional<LookedFile>& file : made) (void)remove_looked_at(dir_fd, at, *file);
  }
  if (!exchanged) return std::unexpected(exchanged.error());
  return {};
}

std::expected<void, RenameError> sync_and_rename(const std::string& from, const std::string& destination,
                                                 RenameSource source, int dir_fd, const LookedFile* replaces) {
  struct stat st {};
  if (::fstatat(dir_fd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(RenameError{errno});
  LookedFile moving = LookedFile::identity(st);
  if (source == RenameSource::StagedFile || S_ISREG(st.st_mode)) {
    // Never follows a final link; never blocks on a FIFO put in the file's place.
    const UniqueFd fd(::openat(dir_fd, from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::unexpected(RenameError{errno});
    moving = LookedFile::identity(st);
    // A staged output takes what its owner gave the file it replaces.
    if (source == RenameSource::StagedFile) {
      if (auto taken = take_replaced_attributes(dir_fd, destination, fd.get(), destination); !taken) {
        return std::unexpected(RenameError{taken.error()});
      }
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(RenameError{errno});
  }
  const BeneathSlot from_slot{nullptr, dir_fd, from, {}};
  const BeneathSlot to_slot{nullptr, dir_fd, destination, {}};
  auto moved = replaces != nullptr ? take_held_name_at(from_slot, to_slot, *replaces, &moving)
                                   : take_free_name_at(from_slot, to_slot, &moving);
  if (!moved) return std::unexpected(moved.error());
  // The earlier file came out under `from`: it goes (the caller keeps it
  // under its second name).
  if (replaces != nullptr) (void)remove_looked_at(dir_fd, from, *replaces);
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
