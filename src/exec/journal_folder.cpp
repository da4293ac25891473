#include "exec/journal_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kit/beneath.h"
#include "kit/dir_sync.h"
#include "kit/file_read.h"
#include "kit/path_text.h"
#include "kit/text.h"

namespace exec::executor {

std::string JournalFolder::beside(std::string_view file_name) const {
  return folder == "." && !journal.starts_with("./") ? std::string(file_name) : kit::path_join(folder, file_name);
}

std::expected<void, std::string> JournalFolder::make() const {
  if (exists()) return {};
  // The names below the held folder, each made in the one above it and
  // opened there without following a link.
  std::string rel;
  for (const std::string& name : held->missing) rel = rel.empty() ? name : kit::path_join(rel, name);
  auto made = held->below->enter(rel, true);
  if (!made) {
    if (made.error().refused) return std::unexpected(fmt::format("journal refused: {}", made.error().text));
    const int err = made.error().code == ENOTDIR ? ELOOP : made.error().code;
    return std::unexpected(fmt::format("create dir {}: {}", kit::utf8_lossy(folder), std::strerror(err)));
  }
  held->below->sync_touched();
  held->fd = kit::UniqueFd(::fcntl((*made)->get(), F_DUPFD_CLOEXEC, 0));
  if (!held->fd) {
    const int err = errno;
    return std::unexpected(fmt::format("create dir {}: {}", kit::utf8_lossy(folder), std::strerror(err)));
  }
  held->missing.clear();
  held->below.reset();
  return {};
}

std::expected<JournalFolder, std::string> open_journal_folder(const std::string& journal_path,
                                                              policy::ProtectedPaths& protection, JournalUse use,
                                                              bool create) {
  const auto name = kit::path_file_name(journal_path);
  if (!name) return std::unexpected(fmt::format("journal {}: names no file", kit::utf8_lossy(journal_path)));
  std::string folder = kit::path_parent(journal_path).value_or("");
  if (folder.empty()) folder = ".";
  kit::RootOpen how;
  how.links = kit::LinksAbove::kResolvedOnce;
  if (use == JournalUse::kWrite) {
    how.check = policy::written_folder_check(protection, folder, policy::WrittenFolder::kDestination);
  }
  // The folder, or with `create` the deepest folder of it that exists (its
  // path resolved once as a whole first, so that the names to make are the
  // place's).
  const std::string place = kit::resolved_place(folder);
  std::string at = place;
  std::vector<std::string> missing;
  auto opened = kit::Beneath::open(folder, how);
  if (!opened && opened.error().code == ENOENT && !opened.error().refused && use == JournalUse::kWrite && create) {
    how.links = kit::LinksAbove::kRefused;
    while (!opened && opened.error().code == ENOENT && at != "/") {
      const auto last = kit::path_file_name(at);
      if (!last) break;
      missing.insert(missing.begin(), std::string(*last));
      at = kit::path_parent(at).value_or("/");
      if (at.empty()) at = "/";
      opened = kit::Beneath::open(at, how);
    }
  }
  if (!opened) {
    if (opened.error().refused) return std::unexpected(fmt::format("journal refused: {}", opened.error().text));
    return std::unexpected(fmt::format("journal folder {}: {}", kit::utf8_lossy(folder), opened.error().text));
  }
  JournalFolder out;
  out.held = std::make_shared<JournalFolderHeld>();
  out.held->fd = kit::UniqueFd(::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0));
  out.held->missing = std::move(missing);
  if (!out.held->missing.empty()) out.held->below.emplace(std::move(*opened));
  out.folder = std::move(folder);
  out.journal = journal_path;
  out.name = std::string(*name);
  return out;
}

std::expected<JournalFolder, std::string> open_journal_folder(const std::string& journal_path, JournalUse use,
                                                              bool create) {
  policy::ProtectedPaths protection = policy::base_protected_paths();
  return open_journal_folder(journal_path, protection, use, create);
}

std::expected<std::optional<std::string>, int> read_beside(const JournalFolder& folder, const std::string& file_name) {
  if (!folder.exists()) return std::optional<std::string>();
  kit::UniqueFd fd(::openat(folder.dir_fd(), file_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(errno);
  }
  auto text = kit::read_open_file(fd.get());
  if (!text) return std::unexpected(text.error().error_number);
  return std::optional<std::string>(std::move(*text));
}

bool exists_beside(const JournalFolder& folder, const std::string& file_name) {
  if (!folder.exists()) return false;
  struct stat st {};
  return ::fstatat(folder.dir_fd(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<void, kit::AtomicWriteError> write_beside(const JournalFolder& folder, const std::string& file_name,
                                                        std::string_view text, std::string_view default_name,
                                                        bool exclusive) {
  if (auto made = folder.make(); !made) {
    return std::unexpected(kit::AtomicWriteError{kit::AtomicStep::CreateDir, {}, folder.beside(file_name), ENOENT,
                                                 std::move(made.error()), {}});
  }
  kit::AtomicWriteOptions options;
  options.default_name = default_name;
  options.create_parent = false;
  options.dir_fd = folder.dir_fd();
  options.refuse_existing = exclusive;
  auto written = kit::atomic_write(file_name, text, options);
  if (written) return {};
  kit::AtomicWriteError e = std::move(written.error());
  e.destination = folder.beside(e.destination);
  if (!e.temp_path.empty()) e.temp_path = folder.beside(e.temp_path);
  return std::unexpected(std::move(e));
}

}  // namespace exec::executor
