#include "kit/hold_mark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "kit/atomic_write.h"
#include "kit/dir_sync.h"
#include "kit/json_fields.h"
#include "kit/json_write.h"
#include "kit/own_files.h"
#include "kit/unique_fd.h"

namespace kit {
namespace {

constexpr std::string_view kHoldNote =
    "vantrel-dorrik holds this folder for the runs below: their files wait here for purge or rollback, and its "
    "scans and plans leave everything in it out";
// A mark naming this many runs is still far below it.
constexpr std::size_t kLongestMark = std::size_t{1} << 20;

constexpr std::array<std::string_view, 2> kHoldKindNames = {"quarantine", "offload"};

struct HoldMarkFields : json::FieldCodec<HoldMarkFields> {
  static constexpr std::string_view name(std::type_identity<HoldMark>) { return "HoldMark"; }
  template <typename F, json::OneOf<HoldMark> R>
  static void fields(F& f, R& m) {
    f.required("vantrel_dorrik_hold", m.note);
    f.required("folder", m.folder);
    f.required("device", m.device);
    f.required("inode", m.inode);
    f.required("runs", m.runs);
  }
  static constexpr std::string_view name(std::type_identity<HoldRun>) { return "HoldRun"; }
  template <typename F, json::OneOf<HoldRun> R>
  static void fields(F& f, R& r) {
    f.required("kind", r.kind);
    f.required("plan_id", r.plan_id);
    f.required("journal", r.journal);
  }
  static std::span<const std::string_view> names(HoldKind) { return kHoldKindNames; }
  template <typename T>
  static constexpr bool objects_only = true;
};

std::string mark_text(const HoldMark& mark) {
  json::Writer out(json::Style::Pretty);
  json::write_value<HoldMarkFields>(out, mark);
  std::string text = out.text();
  text.push_back('\n');
  return text;
}

// The mark file of the open folder, read whole, with its status; nothing
// when there is none or it is no regular file of a mark's size.
struct MarkFile {
  struct stat st {};
  std::string text;
};

enum class MarkRead { kNone, kRead, kNotAMarkFile };

MarkRead read_mark_file(int folder_fd, std::string_view name, MarkFile& out) {
  const std::string at(name);
  const int fd = ::openat(folder_fd, at.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? MarkRead::kNone : MarkRead::kNotAMarkFile;
  const UniqueFd held(fd);
  if (::fstat(fd, &out.st) != 0 || !S_ISREG(out.st.st_mode) || out.st.st_size > static_cast<off_t>(kLongestMark)) {
    return MarkRead::kNotAMarkFile;
  }
  out.text.resize(static_cast<std::size_t>(out.st.st_size));
  std::size_t got = 0;
  while (got < out.text.size()) {
    const ssize_t n = ::pread(fd, out.text.data() + got, out.text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.text.resize(got);
  return MarkRead::kRead;
}

// Whether a mark read from `file` is honoured in the folder `folder_st`
// (named `folder`) by the running user.
bool honoured_here(const HoldMark& mark, const struct stat& file, const struct stat& folder_st, std::string_view folder) {
  const uid_t me = ::geteuid();
  const bool owner_trusted = file.st_uid == me || file.st_uid == 0 || file.st_uid == folder_st.st_uid;
  if (!owner_trusted || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  if (mark.runs.empty() || mark.inode != static_cast<std::uint64_t>(folder_st.st_ino)) return false;
  return mark.device == static_cast<std::uint64_t>(folder_st.st_dev) || (!folder.empty() && mark.folder == folder);
}

std::string mark_path_text(std::string_view folder) {
  std::string text(folder);
  if (!text.ends_with('/')) text.push_back('/');
  return text + std::string(kHoldMarkName);
}

// Whether `name` is a temporary file the writer made for a mark
// (".{mark name}.{uuid}.tmp"), which a run killed while it wrote left.
bool is_mark_leftover(std::string_view name) {
  const std::string head = "." + std::string(kHoldMarkName) + ".";
  return name.size() == head.size() + 36 + 4 && name.starts_with(head) && is_own_transient_name(name);
}

// Removes what a run killed while it wrote the folder's mark left behind.
void remove_mark_leftovers(int folder_fd) {
  const int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_mark_leftover(entry->d_name)) left.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : left) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(folder_fd, name.c_str(), 0);
    }
  }
}

std::expected<void, std::string> write_mark(int folder_fd, std::string_view folder, const HoldMark& mark,
                                            std::string_view failing) {
  remove_mark_leftovers(folder_fd);
  AtomicWriteOptions options;
  options.create_parent = false;
  options.dir_fd = folder_fd;
  options.mode = 0600;
  options.shown_path = mark_path_text(folder);
  auto written = atomic_write(std::string(kHoldMarkName), mark_text(mark), options);
  if (!written) return std::unexpected(fmt::format("{} {}: {}", failing, folder, written.error().system_message));
  return {};
}

bool same_run(const HoldRun& a, const HoldRun& b) { return a.kind == b.kind && a.plan_id == b.plan_id; }

}  // namespace

std::optional<HoldMark> parse_hold_mark(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::nullopt;
  HoldMark mark;
  if (!json::read_value<HoldMarkFields>(*tree, mark)) return std::nullopt;
  return mark;
}

bool reads_as_hold_mark(int folder_fd, std::string_view name) {
  MarkFile file;
  return read_mark_file(folder_fd, name, file) == MarkRead::kRead && parse_hold_mark(file.text).has_value();
}

std::optional<HoldMark> honoured_hold_mark(int folder_fd, std::string_view folder) {
  MarkFile file;
  if (read_mark_file(folder_fd, kHoldMarkName, file) != MarkRead::kRead) return std::nullopt;
  struct stat folder_st {};
  if (::fstat(folder_fd, &folder_st) != 0) return std::nullopt;
  auto mark = parse_hold_mark(file.text);
  if (!mark || !honoured_here(*mark, file.st, folder_st, folder)) return std::nullopt;
  return mark;
}

std::string held_by_text(const HoldMark& mark) {
  std::string text;
  for (const HoldRun& run : mark.runs) {
    if (!text.empty()) text += ", ";
    text += fmt::format("the {} of journal {}", kHoldKindNames[static_cast<std::size_t>(run.kind)], run.journal);
  }
  return text;
}

std::expected<void, std::string> hold_folder(int folder_fd, std::string_view folder, const HoldRun& run) {
  struct stat folder_st {};
  if (::fstat(folder_fd, &folder_st) != 0) return std::unexpected(fmt::format("mark {}: {}", folder, std::strerror(errno)));
  MarkFile file;
  const MarkRead read = read_mark_file(folder_fd, kHoldMarkName, file);
  std::optional<HoldMark> there;
  if (read == MarkRead::kRead) there = parse_hold_mark(file.text);
  if (read == MarkRead::kNotAMarkFile || (read == MarkRead::kRead && !there)) {
    return std::unexpected(fmt::format("{} is not the program's mark (it holds something else, or is no regular file); "
                                       "move it out of the way",
                                       mark_path_text(folder)));
  }
  HoldMark mark;
  if (there && honoured_here(*there, file.st, folder_st, folder)) {
    if (std::ranges::any_of(there->runs, [&](const HoldRun& r) { return same_run(r, run); })) return {};
    mark = std::move(*there);
  }
  mark.note = std::string(kHoldNote);
  mark.folder = std::string(folder);
  mark.device = static_cast<std::uint64_t>(folder_st.st_dev);
  mark.inode = static_cast<std::uint64_t>(folder_st.st_ino);
  HoldRun& added = mark.runs.emplace_back(run);
  if (!added.journal.starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(added.journal, ec);
    if (!ec) added.journal = whole.lexically_normal().native();
  }
  return write_mark(folder_fd, folder, mark, "mark");
}

std::expected<void, std::string> release_folder(int folder_fd, std::string_view folder, std::string_view plan_id) {
  // A run killed while it wrote the first mark left only the writer's
  // temporary file: its release removes that too.
  remove_mark_leftovers(folder_fd);
  auto mark = honoured_hold_mark(folder_fd, folder);
  if (!mark) return {};
  const std::size_t before = mark->runs.size();
  std::erase_if(mark->runs, [&](const HoldRun& r) { return r.plan_id == plan_id; });
  if (mark->runs.size() == before) return {};
  if (!mark->runs.empty()) return write_mark(folder_fd, folder, *mark, "release");
  if (::unlinkat(folder_fd, std::string(kHoldMarkName).c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("release {}: {}", folder, std::strerror(errno)));
  }
  (void)sync_dir_at(folder_fd);
  return {};
}

bool drop_lone_hold_mark(int folder_fd) {
  remove_mark_leftovers(folder_fd);
  const int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return false;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return false;
  }
  bool marked = false;
  bool other = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == kHoldMarkName) {
      marked = true;
    } else {
      other = true;
    }
  }
  ::closedir(dir);
  if (!marked || other || !reads_as_hold_mark(folder_fd, kHoldMarkName)) return false;
  if (::unlinkat(folder_fd, std::string(kHoldMarkName).c_str(), 0) != 0) return false;
  (void)sync_dir_at(folder_fd);
  return true;
}

}  // namespace kit
