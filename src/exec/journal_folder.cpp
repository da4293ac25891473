/*
 * Opens a journal's folder once and does the later lookups, cleanup and writes beside the journal
 * by name, through the descriptor it holds. open_journal_folder holds either the folder itself or,
 * where it may be created, its deepest existing ancestor and the names still to be made; make()
 * turns the second state into the first. Copies of a JournalFolder share that state, so a make()
 * through one copy shows in the others. An empty `missing` list is what says the folder exists.
 * remove_abandoned_temporaries needs the journal's lock held, while write_beside calls make()
 * itself.
 */
#include "exec/journal_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "kit/beneath.h"
#include "kit/dir_sync.h"
#include "kit/file_read.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/uuid.h"

namespace exec::executor {

std::string JournalFolder::beside(std::string_view file_name) const {
  // A journal named "run.json" has the folder ".", and its seal is shown as "run.json.sig"; one
  // named "./run.json" has the folder joined on, so that texts keep the form the operator typed.
  return folder == "." && !journal.starts_with("./") ? std::string(file_name) : kit::path_join(folder, file_name);
}

// Const because only the shared state behind `held` changes. Once the folder exists a call returns
// at once, so callers may call it before each use.
std::expected<void, std::string> JournalFolder::make() const {
  if (exists()) return {};
  // The names below the held folder, each made in the one above it and
  // opened there without following a link.
  std::string rel;
  // Joined into one relative path, topmost name first: {"a", "b"} becomes "a/b", entered from the
  // held ancestor.
  for (const std::string& name : held->missing) rel = rel.empty() ? name : kit::path_join(rel, name);
  auto made = held->below->enter(rel, true);
  if (!made) {
    if (made.error().refused) return std::unexpected(fmt::format("journal refused: {}", made.error().text));
    const int err = made.error().code == ENOTDIR ? ELOOP : made.error().code;
    return std::unexpected(fmt::format("create dir {}: {}", kit::utf8_lossy(folder), std::strerror(err)));
  }
  held->below->sync_touched();
  // A duplicate, so that the held descriptor depends neither on the handle enter() gave nor on
  // `below`, which is dropped next.
  held->fd = kit::UniqueFd(::fcntl((*made)->get(), F_DUPFD_CLOEXEC, 0));
  if (!held->fd) {
    const int err = errno;
    return std::unexpected(fmt::format("create dir {}: {}", kit::utf8_lossy(folder), std::strerror(err)));
  }
  // Cleared only once the descriptor is in hand, since exists() reads this list. After a failure
  // above, `missing` and `below` are still there and a later call can try again.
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
  // Only a write sets a check on the folder; a read goes through the same opening without one.
  if (use == JournalUse::kWrite) {
    how.check = policy::written_folder_check(protection, folder, policy::WrittenFolder::kDestination);
  }
  // The folder, or with `create` the deepest folder of it that exists (its
  // path resolved once as a whole first, so that the names to make are the
  // place's).
  // A folder the system cannot resolve (a link loop, ".." after a missing
  // name) is refused as it is named, never read as text.
  auto place = kit::resolved_place(folder);
  if (!place) {
    return std::unexpected(fmt::format("journal folder {}: {}", kit::utf8_lossy(folder), place.error().text));
  }
  std::string at = *place;
  std::vector<std::string> missing;
  auto opened = kit::Beneath::open(folder, how);
  // Only a plain ENOENT, on a write that may create, starts the search upward. A refusal or
  // another error goes straight to the report below.
  if (!opened && opened.error().code == ENOENT && !opened.error().refused && use == JournalUse::kWrite && create) {
    // From here on the resolved place is walked, not the path as named, so a link met now was not
    // part of that resolution and is refused.
    how.links = kit::LinksAbove::kRefused;
    while (!opened && opened.error().code == ENOENT && at != "/") {
      const auto last = kit::path_file_name(at);
      if (!last) break;
      // Put in front, so the list runs from the top down. For "/data/a/b" with only "/data" there,
      // "b" comes off, then "a", which leaves {"a", "b"} to make below "/data".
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
  // While names are missing this is the ancestor's descriptor, not the folder's. dir_fd() answers
  // -1 until make() has replaced it, so the two are not confused.
  out.held->fd = kit::UniqueFd(::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0));
  out.held->missing = std::move(missing);
  // Kept only while there are folders to make, as make() enters them through it. The move comes
  // after the duplicate above, which still needs `opened`.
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

bool exists_beside(const JournalFolder& folder, const std::string& file_name) {
  if (!folder.exists()) return false;
  struct stat st {};
  return ::fstatat(folder.dir_fd(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Whether `base` (a temporary file's name without its "." and
// ".{uuid}.tmp") is a file the program writes whole beside the journal
// `journal`: the journal, its seal, or an offload phase's receipt.
bool written_beside(std::string_view base, const std::string& journal) {
  if (base == journal || base == journal + ".sig") return true;
  const std::string stem(kit::path_file_stem(journal).value_or(journal));
  constexpr std::string_view kReceipt = ".receipt.json";
  if (!base.starts_with(stem + ".") || !base.ends_with(kReceipt)) return false;
  // For the journal "run.json", the base "run.copy.2.receipt.json" leaves "copy.2" here: the phase
  // "copy" and the repeat "2".
  std::string_view middle = base.substr(stem.size() + 1, base.size() - stem.size() - 1 - kReceipt.size());
  // "{phase}" or "{phase}.{n}": a lower-case word, then a number.
  const std::size_t dot = middle.find('.');
  const std::string_view phase = middle.substr(0, dot);
  // A phase without a number gets a digit in its place, so that the test below passes it. "copy."
  // has an empty repeat and "copy.2.3" a dot in it, so both fail.
  const std::string_view repeat = dot == std::string_view::npos ? std::string_view("2") : middle.substr(dot + 1);
  return !phase.empty() && phase.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos &&
         !repeat.empty() && repeat.find_first_not_of("0123456789") == std::string_view::npos;
}

// What the durable writer's temporary file holds at any moment: nothing
// yet, or the start of a JSON text; a seal's, its signature's line first
// (hex digits, or "-" for none).
bool holds_writer_text(int dir_fd, const std::string& name, bool seal) {
  // O_NONBLOCK keeps the open from waiting if a FIFO has taken the name since the caller's stat.
  kit::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  // Enough for the longest case: a signature of 128 hex digits, its line feed and the first
  // character of the JSON.
  std::array<char, 256> head{};
  const ssize_t got = ::read(fd.get(), head.data(), head.size());
  if (got < 0) return false;
  std::string_view text(head.data(), static_cast<std::size_t>(got));
  if (seal) {
    const std::size_t line_end = text.find('\n');
    const std::string_view signature = text.substr(0, line_end);
    // An empty signature passes too, as a writer killed before its first byte leaves an empty
    // file.
    const bool signature_shape = signature.find_first_not_of("0123456789abcdef") == std::string_view::npos ||
                                 signature == "-";
    if (!signature_shape) return false;
    // Cut short within the signature's line: there is no JSON yet to look at.
    if (line_end == std::string_view::npos) return true;
    text.remove_prefix(line_end + 1);
  }
  return text.empty() || text.front() == '{' || text.front() == '[';
}

}  // namespace

std::vector<std::string> remove_abandoned_temporaries(const JournalFolder& folder) {
  std::vector<std::string> removed;
  if (!folder.exists()) return removed;
  // Opened anew, not duplicated: a duplicate would share its read position with the held
  // descriptor, and a later listing would start where this one ended. fdopendir takes this one
  // over, and closedir closes it.
  const int listing = ::openat(folder.dir_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return removed;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return removed;
  }
  // Collected first and removed after closedir, so that the folder does not change while it is
  // being listed.
  std::vector<std::pair<std::string, bool>> found;  // and whether it is a seal's
  // ".{base}.{uuid}.tmp"
  constexpr std::size_t kUuid = 36;
  constexpr std::string_view kTmp = ".tmp";
  // The name a temporary file ".{base}.{uuid}.tmp" was given to; none for
  // any other name.
  const auto base_of = [&](std::string_view name) -> std::optional<std::string_view> {
    // The shortest name that fits has 43 characters: a dot, one character of base, a dot, 36 of
    // uuid and 4 of ".tmp". The subtractions below rely on this.
    if (!name.starts_with('.') || !name.ends_with(kTmp) || name.size() < 1 + 1 + 1 + kUuid + kTmp.size()) {
      return std::nullopt;
    }
    const std::string_view uuid = name.substr(name.size() - kTmp.size() - kUuid, kUuid);
    // Character 14 of a uuid's text is its version digit. Capital hex digits are turned down as
    // well.
    if (name[name.size() - kTmp.size() - kUuid - 1] != '.' || !kit::is_uuid_text(uuid) || uuid[14] != '4' ||
        uuid.find_first_of("ABCDEF") != std::string_view::npos) {
      return std::nullopt;
    }
    return name.substr(1, name.size() - 1 - 1 - kUuid - kTmp.size());
  };
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    auto base = base_of(name);
    // One put aside as it was being removed is a temporary file's too.
    if (base && !written_beside(*base, folder.name)) base = base_of(*base);
    // The name is copied into `found`, since the next readdir may overwrite the entry it points
    // into.
    if (base && written_beside(*base, folder.name)) found.emplace_back(name, *base == folder.name + ".sig");
  }
  ::closedir(dir);
  for (const auto& [name, seal] : found) {
    struct stat st {};
    // The stat tests come first, so that only a regular file of this user with a single name is
    // opened and read. The same `st` then goes to the removal, to tell whether the file has
    // changed since.
    if (::fstatat(folder.dir_fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_nlink != 1 || !holds_writer_text(folder.dir_fd(), name, seal)) {
      continue;
    }
    const kit::BeneathSlot slot{nullptr, folder.dir_fd(), name, {}};
    if (fsops::remove_if_unchanged_at(slot, st, folder.beside(name))) removed.push_back(folder.beside(name));
  }
  if (!removed.empty()) kit::sync_dir_at(folder.dir_fd());
  return removed;
}

std::expected<void, kit::AtomicWriteError> write_beside(const JournalFolder& folder, const std::string& file_name,
                                                        std::string_view text, std::string_view default_name,
                                                        const kit::LookedFile* replaces, kit::LookedFile* placed) {
  if (auto made = folder.make(); !made) {
    // The code is ENOENT whatever went wrong; the actual reason is in make()'s text.
    return std::unexpected(kit::AtomicWriteError{kit::AtomicStep::CreateDir, {}, folder.beside(file_name), ENOENT,
                                                 std::move(made.error()), {}});
  }
  kit::AtomicWriteOptions options;
  options.default_name = default_name;
  options.create_parent = false;
  options.dir_fd = folder.dir_fd();
  options.shown_path = folder.beside(file_name);
  // Exactly one of the two is set: the file to replace, or the refusal of an existing one.
  if (replaces != nullptr) {
    options.replaces = *replaces;
  } else {
    options.refuse_existing = true;
  }
  options.placed = placed;
  auto written = kit::atomic_write(file_name, text, options);
  if (written) return {};
  kit::AtomicWriteError e = std::move(written.error());
  // The writer was given a bare name relative to the descriptor, so its paths get the folder back
  // for display. An empty temp_path means there is none, and stays empty.
  e.destination = folder.beside(e.destination);
  if (!e.temp_path.empty()) e.temp_path = folder.beside(e.temp_path);
  return std::unexpected(std::move(e));
}

}  // namespace exec::executor
