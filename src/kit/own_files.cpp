#include "kit/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kit/hold_mark.h"
#include "kit/output_guard.h"
#include "kit/path_text.h"
#include "kit/unique_fd.h"

namespace kit {
namespace {

bool is_hex(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text.substr(i, 1))) return false;
  }
  return true;
}

bool between(std::string_view name, std::string_view head, std::string_view tail) {
  return name.size() > head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

bool is_lower_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A process id as the program writes it: digits, no leading zero.
bool is_pid(std::string_view text) {
  return !text.empty() && text.size() <= 10 && text.front() != '0' &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

constexpr std::string_view kStoreLock = ".dorrik.lock";
constexpr std::string_view kStagingTag = ".cli-scan-";
constexpr std::string_view kTurnLockTail = ".cli-scan.lock";
constexpr std::string_view kRecordTail = ".cli-scan-promotion";

// The process id at the start of `text`, and what follows it.
std::optional<std::pair<pid_t, std::string_view>> leading_pid(std::string_view text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end == text.data() || pid <= 0 || text.front() == '0') return std::nullopt;
  return std::pair{pid, text.substr(static_cast<std::size_t>(end - text.data()))};
}

// The names after "." + NAME (`rest`), the writer's temporary files aside.
std::optional<ScanFileName> own_suffix(std::string_view rest) {
  if (rest == kTurnLockTail) return ScanFileName{ScanFileRole::TurnLock, 0};
  if (rest == kRecordTail) return ScanFileName{ScanFileRole::Record, 0};
  if (!rest.starts_with(kStagingTag)) return std::nullopt;
  auto found = leading_pid(rest.substr(kStagingTag.size()));
  if (!found) return std::nullopt;
  if (found->second == ".tmp") return ScanFileName{ScanFileRole::Staged, found->first};
  if (found->second == ".bak") return ScanFileName{ScanFileRole::Backup, found->first};
  if (found->second == ".tmp.dorrik.lock") return ScanFileName{ScanFileRole::StagedStoreLock, found->first};
  return std::nullopt;
}

// The writer's temporary files: "." + (a staged name or a record name) +
// "." + UUID + ".tmp".
std::optional<ScanFileName> writer_temp(std::string_view base, std::string_view entry) {
  const std::string head = ".." + std::string(base);
  if (!entry.starts_with(head) || !entry.ends_with(".tmp") || entry.size() < head.size() + 42) return std::nullopt;
  const std::string_view uuid = entry.substr(entry.size() - 40, 36);
  if (entry[entry.size() - 41] != '.' || !is_uuid(uuid)) return std::nullopt;
  const std::string_view rest = entry.substr(head.size(), entry.size() - 41 - head.size());
  if (rest == kRecordTail) return ScanFileName{ScanFileRole::Record, 0};
  auto inner = own_suffix(rest);
  if (!inner || inner->role != ScanFileRole::Staged) return std::nullopt;
  return ScanFileName{ScanFileRole::WriterTemp, inner->pid};
}

// A scan's own name for some output NAME (not empty), the NAME read off the
// name itself: what follows the last ".cli-scan-", or the turn lock's or the
// record's tail (the writer's temporary files for them have the random
// id's shape that is_own_transient_name knows).
bool is_scan_name(std::string_view name) {
  for (std::string_view tail : {kTurnLockTail, kRecordTail}) {
    if (name.size() > 1 + tail.size() && name.ends_with(tail)) return true;
  }
  const auto tag = name.rfind(kStagingTag);
  if (tag == std::string_view::npos || tag <= 1) return false;
  return scan_file_name_of(name.substr(1, tag - 1), name).has_value();
}

std::string_view last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kSeal = ".sig";
constexpr std::string_view kReceiptLogTail = ".receipts.jsonl";
constexpr std::string_view kDefaultKeyName = "signing_key.json";
constexpr std::string_view kDefaultKeyFolder =
    kDefaultSigningKeyPlace.substr(0, kDefaultSigningKeyPlace.size() - kDefaultKeyName.size() - 1);
constexpr std::string_view kSuggestReceiptName = "suggested_structure_receipt.json";
// What suggest writes beside its receipt.
constexpr std::string_view kSuggestNames[] = {
    "organization_suggestions.json", "SUGGESTED_STRUCTURE.md",      "STRUCTURE.md",
    "suggested_structure_packet.json", "compile_handoff_packet.json", "chronicle_event_packet.json",
};
// Enough of a file for the leading keys of everything the program writes
// as JSON (a journal's first entry and a route plan's first proposal hold a
// few paths each).
constexpr std::size_t kOwnHeadBytes = 16 * 1024;

std::string_view without_tail(std::string_view name, std::string_view tail) {
  return name.substr(0, name.size() - tail.size());
}

bool has_tail(std::string_view name, std::string_view tail) {
  return name.size() > tail.size() && name.ends_with(tail);
}

// Whether the components of `place` ("a/b/c") follow one another in
// `folder`, ending it (`to_end`) or anywhere.
bool holds_components(std::string_view folder, std::string_view place, bool to_end) {
  for (std::size_t at = folder.find(place); at != std::string_view::npos; at = folder.find(place, at + 1)) {
    const std::size_t after = at + place.size();
    const bool starts = at == 0 || folder[at - 1] == '/';
    const bool ends = after == folder.size() || (!to_end && folder[after] == '/');
    if (starts && ends) return true;
  }
  return false;
}

// What the judge read of one file: whether it is a regular file, begins
// with a database's header, and what its JSON opens as.
struct Content {
  bool regular = false;
  bool database = false;
  JsonOpening json;
};

bool is_journal(const Content& c) {
  return c.json.empty_array || c.json.output == OutputKind::RunJournal || c.json.output == OutputKind::OffloadJournal;
}

bool is_plan(const Content& c) {
  return c.json.output == OutputKind::ActionPlan || c.json.output == OutputKind::OffloadPlan ||
         c.json.output == OutputKind::RoutePlan;
}

Content read_content(int dir_fd, const std::string& name) {
  Content c;
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return c;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    c.regular = true;
    std::string head(std::min<std::size_t>(kOwnHeadBytes, static_cast<std::size_t>(st.st_size)), '\0');
    std::size_t got = 0;
    while (got < head.size()) {
      const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    c.database = head.size() >= kDatabaseMagic.size() &&
                 std::equal(kDatabaseMagic.begin(), kDatabaseMagic.end(), head.begin(),
                            [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (!c.database) c.json = json_opening(head);
  }
  ::close(fd);
  return c;
}

using NameSet = std::unordered_set<std::string_view>;

// One folder as the judge sees it: the names one listing gave (`names`), or
// else the disk; each file's content read once.
class OwnFolder {
 public:
  // `listed`: the folder's names are those of a listing, kept in `names`
  // only when one of them asks for a look beside it.
  OwnFolder(int fd, std::string_view folder, bool listed, const NameSet* names)
      : fd_(fd), listed_(listed), names_(names) {
    while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
    if (fd_ == AT_FDCWD && !folder.empty()) prefix_ = std::string(folder) + (folder == "/" ? "" : "/");
    in_store_ = holds_components(folder, kReceiptsStorePlace, false);
    key_folder_ = holds_components(folder, kDefaultKeyFolder, true);
  }

  // Whether the folder lies in the receipts store, and is where a home
  // keeps the signing key.
  bool in_store() const { return in_store_; }
  bool key_folder() const { return key_folder_; }

  // Whether a regular file of this name is there (in a listing: whether
  // the listing holds one).
  bool has(std::string_view name) const {
    if (listed_) return names_ != nullptr && names_->contains(name);
    struct stat st {};
    return ::fstatat(fd_, at(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  }

  // The same for the name followed by `tail`.
  bool has_beside(std::string_view name, std::string_view tail) const {
    if (listed_ && names_ == nullptr) return false;
    std::string beside;
    beside.reserve(name.size() + tail.size());
    beside.append(name).append(tail);
    return has(beside);
  }

  std::optional<OwnPlaces::Identity> identity(std::string_view name) const {
    struct stat st {};
    if (::fstatat(fd_, at(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return OwnPlaces::Identity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  }

  bool reads_as_mark(std::string_view name) const { return reads_as_hold_mark(fd_, at(name)); }

  // What the file holds, read once (a journal is asked about beside its
  // seal, a suggestion run's receipt beside each of its files).
  const Content& content(std::string_view name) {
    auto [at_name, fresh] = read_.try_emplace(std::string(name));
    if (fresh) at_name->second = read_content(fd_, at(name));
    return at_name->second;
  }

 private:
  std::string at(std::string_view name) const { return prefix_ + std::string(name); }

  int fd_;
  bool listed_;
  const NameSet* names_;
  std::string prefix_;
  bool in_store_ = false;
  bool key_folder_ = false;
  std::unordered_map<std::string, Content> read_;  // its nodes stay where they are
};

bool same_identity(const std::optional<OwnPlaces::Identity>& a, const OwnPlaces::Identity& b) {
  return a && a->device == b.device && a->inode == b.inode;
}

// The one rule, for the regular file `name` of `folder`.
bool judge(OwnFolder& folder, std::string_view name, const OwnPlaces& places) {
  if (is_own_transient_name(name)) return true;
  if (name == kHoldMarkName) return folder.reads_as_mark(name);
  if (folder.in_store()) return true;
  if (name == kDefaultKeyName && folder.key_folder()) return true;
  if (places.signing_key && name == places.signing_key_name &&
      same_identity(folder.identity(name), *places.signing_key)) {
    return true;
  }
  // A store lock beside its database.
  if (has_tail(name, kStoreLock)) {
    const std::string_view database = without_tail(name, kStoreLock);
    return folder.has(database) && folder.content(database).database;
  }
  // A journal's seal, lock and state log.
  if (has_tail(name, kSeal)) {
    const std::string_view journal = without_tail(name, kSeal);
    return folder.has(journal) && is_journal(folder.content(journal));
  }
  for (const std::string_view companion : {std::string_view(".lock"), std::string_view(".state")}) {
    if (has_tail(name, companion)) return folder.has_beside(without_tail(name, companion), kSeal);
  }
  if (has_tail(name, kReceiptLogTail)) return folder.content(name).json.record == RecordKind::ReceiptLog;
  if (folder.has_beside(name, kSeal) && is_journal(folder.content(name))) return true;
  if ((has_tail(name, ".vorn") || folder.has_beside(name, kStoreLock)) &&
      folder.content(name).database) {
    return true;
  }
  if (has_tail(name, ".json")) {
    const Content& c = folder.content(name);
    if (is_plan(c) || c.json.record == RecordKind::SigningKey || c.json.record == RecordKind::SuggestReceipt ||
        c.json.record == RecordKind::OffloadReceipt) {
      return true;
    }
  }
  if (std::ranges::find(kSuggestNames, name) != std::end(kSuggestNames) && folder.has(kSuggestReceiptName)) {
    return folder.content(kSuggestReceiptName).json.record == RecordKind::SuggestReceipt;
  }
  return false;
}

// Whether a listing's name asks for a look at another name beside it.
bool looks_beside(std::string_view name) {
  return has_tail(name, kSeal) || has_tail(name, ".lock") || has_tail(name, ".state") ||
         name == kSuggestReceiptName;
}

constexpr std::string_view kStyleQuarantineHolder = "the structure styles' quarantine folder";

// What holds the folder at the absolute path `folder` itself, or nothing:
// its name, or a mark it holds that the program honours.
std::optional<std::string> folder_held_by(const std::string& folder) {
  if (path_file_name(folder) == kStyleQuarantineFolder) return std::string(kStyleQuarantineHolder);
  struct stat st {};
  if (::fstatat(AT_FDCWD, path_join(folder, kHoldMarkName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  auto mark = honoured_hold_mark(fd.get(), folder);
  if (!mark) return std::nullopt;
  return held_by_text(*mark);
}

// `path` made absolute against the working folder ("" and "." are it).
std::string absolute_path(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  char* here = ::getcwd(nullptr, 0);
  if (here == nullptr) return std::string(path);
  std::string joined = path.empty() || path == "." ? std::string(here) : path_join(here, path);
  std::free(here);
  return joined;
}

}  // namespace

std::optional<ScanFileName> scan_file_name_of(std::string_view base, std::string_view entry) {
  if (auto temp = writer_temp(base, entry)) return temp;
  const std::string head = "." + std::string(base);
  if (!entry.starts_with(head)) return std::nullopt;
  return own_suffix(entry.substr(head.size()));
}

bool is_own_transient_name(std::string_view name) {
  if (between(name, "plan-", ".lock") && name.size() == 5 + 64 + 5 && is_hex(name.substr(5, 64))) return true;
  if (!name.starts_with('.')) return false;
  if (is_scan_name(name)) return true;
  if (between(name, ".vdo-apart-", ".tmp")) {
    std::string_view middle = name.substr(11, name.size() - 11 - 4);
    if (const auto dash = middle.find('-'); dash != std::string_view::npos) {
      if (!is_pid(middle.substr(0, dash))) return false;
      middle.remove_prefix(dash + 1);
    }
    return middle.size() == 16 && is_lower_hex(middle);
  }
  if (between(name, ".vdo-", ".tmp") && name.size() <= 5 + 16 + 4 && is_hex(name.substr(5, name.size() - 9))) return true;
  // ".{name}.{uuid}.tmp"
  constexpr std::size_t kTail = 1 + 36 + 4;
  return name.size() > 1 + kTail && name.ends_with(".tmp") && name[name.size() - kTail] == '.' &&
         is_uuid(name.substr(name.size() - kTail + 1, 36));
}

OwnPlaces OwnPlaces::from_environment() {
  OwnPlaces places;
  const char* named = std::getenv(std::string(kSigningKeyVariable).c_str());
  if (named == nullptr || *named == '\0') return places;
  struct stat st {};
  if (::stat(named, &st) != 0 || !S_ISREG(st.st_mode)) return places;
  places.signing_key_name = std::string(last_name(named));
  places.signing_key = Identity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  return places;
}

bool is_held_folder(int folder_fd, std::string_view folder, std::span<const std::string_view> names) {
  std::string_view trimmed = folder;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (path_file_name(trimmed) == kStyleQuarantineFolder) return true;
  if (std::ranges::find(names, kHoldMarkName) == names.end()) return false;
  if (folder_fd != AT_FDCWD) return honoured_hold_mark(folder_fd, trimmed).has_value();
  const UniqueFd fd(::open(std::string(trimmed).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && honoured_hold_mark(fd.get(), trimmed).has_value();
}

std::optional<HeldPlace> held_place_of(std::string_view path) {
  std::optional<std::string> folder = absolute_path(path);
  while (folder && !folder->empty()) {
    if (auto by = folder_held_by(*folder)) return HeldPlace{std::move(*folder), std::move(*by)};
    folder = path_parent(*folder);
  }
  return std::nullopt;
}

std::string held_place_text(std::string_view path, const HeldPlace& place) {
  const std::string where = absolute_path(path) == place.folder
                                ? fmt::format("{} is a folder the program holds", path)
                                : fmt::format("{} lies in {}, which the program holds", path, place.folder);
  return fmt::format("{} ({}); what it holds waits there for purge or rollback", where, place.held_by);
}

bool HeldFolderMemo::lies_in_held(const std::string& folder) {
  // The folders from `folder` up to the first one known (or the root), then
  // each answered from the one above it, the topmost first.
  std::vector<std::string> unknown;
  std::optional<std::string> at = folder;
  bool held = false;
  while (at && !at->empty()) {
    if (auto known = known_.find(*at); known != known_.end()) {
      held = known->second;
      break;
    }
    unknown.push_back(*at);
    at = path_parent(*at);
  }
  for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
    held = held || folder_held_by(*it).has_value();
    known_.emplace(std::move(*it), held);
  }
  return held;
}

std::vector<std::size_t> own_files_in_folder(int folder_fd, std::string_view folder,
                                             std::span<const std::string_view> names, const OwnPlaces& places) {
  if (is_held_folder(folder_fd, folder, names)) {
    std::vector<std::size_t> all(names.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }
  std::optional<NameSet> listed;
  if (std::ranges::any_of(names, looks_beside)) listed.emplace(names.begin(), names.end());
  OwnFolder look(folder_fd, folder, true, listed ? &*listed : nullptr);
  std::vector<std::size_t> own;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (judge(look, names[i], places)) own.push_back(i);
  }
  return own;
}

bool is_own_file(const std::string& path, const OwnPlaces& places, HeldFolderMemo* memo) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto slash = path.rfind('/');
  const std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash == 0 ? 1 : slash);
  OwnFolder look(AT_FDCWD, folder, false, nullptr);
  if (judge(look, last_name(path), places)) return true;
  // Everything below a folder the program holds is its own.
  const std::string above = absolute_path(folder);
  if (memo) return memo->lies_in_held(above);
  HeldFolderMemo once;
  return once.lies_in_held(above);
}

}  // namespace kit
