#include "kit/own_files.h"

#include <dirent.h>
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
#include <ctime>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kit/beneath.h"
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
constexpr std::string_view kTornTail = ".torn-";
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
  bool summary = false;      // opens with the scan summary's heading
  bool html_report = false;  // carries the HTML report's marker
};

bool is_journal(const Content& c) {
  return c.json.empty_array || c.json.output == OutputKind::RunJournal || c.json.output == OutputKind::OffloadJournal;
}

bool is_plan(const Content& c) {
  return c.json.output == OutputKind::ActionPlan || c.json.output == OutputKind::OffloadPlan ||
         c.json.output == OutputKind::RoutePlan;
}

// The scan's JSON outputs: its statistics and its report.
bool is_scan_json(const Content& c) {
  return c.json.output == OutputKind::Stats || c.json.output == OutputKind::ReportJson;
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
    if (!c.database) {
      c.json = json_opening(head);
      c.summary = looks_like_output(OutputKind::Summary, head);
      c.html_report = looks_like_output(OutputKind::ReportHtml, head);
    }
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

  // The status of the entry (not followed), when it can be read.
  std::optional<struct stat> status(std::string_view name) const {
    struct stat st {};
    if (::fstatat(fd_, at(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
  }

  // Whether the name is an empty regular file (a lock, never written).
  bool empty_file(std::string_view name) const {
    struct stat st {};
    return ::fstatat(fd_, at(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
  }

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

// What a change of a mark killed as it wrote left beside it:
// ".{mark}.{uuid}.tmp".
bool is_mark_leftover(std::string_view name) {
  return name.size() == 1 + kHoldMarkName.size() + 1 + 36 + 4 && name.starts_with('.') &&
         name.substr(1).starts_with(kHoldMarkName) && name[1 + kHoldMarkName.size()] == '.' &&
         is_own_transient_name(name);
}

// How the rule judges a file: the operator's, the program's, the program's
// by a passing name alone, or of a passing shape that is the program's only
// on a word that it is (a run's, or its own time).
enum class Verdict { kOperator, kOwn, kPassingByName, kPassing };

// The rule for a file whose name has no passing shape.
bool judge_named(OwnFolder& folder, std::string_view name, const OwnPlaces& places);

// The one rule, for the regular file `name` of `folder`.
Verdict judge(OwnFolder& folder, std::string_view name, const OwnPlaces& places) {
  if (is_own_transient_name(name)) {
    if (is_own_passing_name(name) || folder.in_store()) return Verdict::kPassingByName;
    if (is_mark_leftover(name) && folder.has(kHoldMarkName) && folder.reads_as_mark(kHoldMarkName)) {
      return Verdict::kPassingByName;
    }
    return Verdict::kPassing;
  }
  return judge_named(folder, name, places) ? Verdict::kOwn : Verdict::kOperator;
}

bool judge_named(OwnFolder& folder, std::string_view name, const OwnPlaces& places) {
  if (name == kHoldMarkName) return folder.reads_as_mark(name);
  if (name == kHoldLockName) return folder.empty_file(name);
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
    if (!has_tail(name, companion)) continue;
    const std::string_view journal = without_tail(name, companion);
    return folder.has_beside(journal, kSeal) || (folder.has(journal) && is_journal(folder.content(journal)));
  }
  if (has_tail(name, kReceiptLogTail)) return folder.content(name).json.record == RecordKind::ReceiptLog;
  // The bytes an append cut short left at the end of a receipt log, set
  // aside beside it as "{log}.torn-N".
  if (const std::size_t torn = name.rfind(kTornTail); torn != std::string_view::npos && torn > 0) {
    const std::string_view log = name.substr(0, torn);
    const std::string_view n = name.substr(torn + kTornTail.size());
    return has_tail(log, kReceiptLogTail) && !n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos &&
           folder.has(log) && folder.content(log).json.record == RecordKind::ReceiptLog;
  }
  // A journal beside its seal, or beside its lock before its seal is
  // written.
  if ((folder.has_beside(name, kSeal) || folder.has_beside(name, ".lock")) && is_journal(folder.content(name))) {
    return true;
  }
  if ((has_tail(name, ".vorn") || folder.has_beside(name, kStoreLock)) &&
      folder.content(name).database) {
    return true;
  }
  if (has_tail(name, ".json")) {
    const Content& c = folder.content(name);
    if (is_plan(c) || is_scan_json(c) || c.json.record == RecordKind::SigningKey ||
        c.json.record == RecordKind::SuggestReceipt || c.json.record == RecordKind::OffloadReceipt) {
      return true;
    }
  }
  if (has_tail(name, ".md") && folder.content(name).summary) return true;
  if (has_tail(name, ".html") && folder.content(name).html_report) return true;
  if (std::ranges::find(kSuggestNames, name) != std::end(kSuggestNames) && folder.has(kSuggestReceiptName)) {
    return folder.content(kSuggestReceiptName).json.record == RecordKind::SuggestReceipt;
  }
  return false;
}

// Whether a listing's name asks for a look at another name beside it.
bool looks_beside(std::string_view name) {
  return has_tail(name, kSeal) || has_tail(name, ".lock") || has_tail(name, ".state") ||
         name.find(".receipts.jsonl.torn-") != std::string_view::npos || name == kSuggestReceiptName ||
         is_mark_leftover(name);
}

// Whether a file changed `st` was last written to less than
// kFreshPassingSeconds from `now` (seconds since the epoch), either way.
bool is_fresh(const struct stat& st, std::int64_t now) {
  const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return modified > now - kFreshPassingSeconds && modified < now + kFreshPassingSeconds;
}

// What holds a file for one run, in held_by_text's words (the run's files
// left out of the copy).
std::string run_text(const HoldRun& run) { return held_by_text({HoldRun{run.kind, {}, run.journal, {}, {}, {}, {}}}); }

// Whether `now` is the very file `recorded` names (its size and time where
// they were recorded).
bool same_placed(const PlacedFile& recorded, const PlacedFile& now) {
  return recorded.device == now.device && recorded.inode == now.inode &&
         (!recorded.size || recorded.size == now.size) && (!recorded.modified || recorded.modified == now.modified);
}

// The folder open for reading its mark: `folder_fd` itself, or the folder
// opened by its path.
std::optional<FolderHold> hold_of(int folder_fd, std::string_view folder) {
  if (folder_fd != AT_FDCWD) return folder_hold(folder_fd, folder);
  const UniqueFd fd(::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return folder_hold(fd.get(), folder);
}

// What a mark at the absolute path `folder` holds, looked at on the disk.
std::optional<FolderHold> hold_at(const std::string& folder) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path_join(folder, kHoldMarkName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return hold_of(AT_FDCWD, folder);
}

std::string trimmed_folder(std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  return std::string(folder);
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

// Of a name of a passing shape that carries the name of the file it stands
// beside (".{name}.{uuid}.tmp", ".{name}.vdo-{up to 16 hex digits}.tmp"),
// that name; none for any other.
std::optional<std::string_view> passing_old_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  constexpr std::size_t kTail = 1 + 36 + 4;
  if (name.size() > 1 + kTail && name[name.size() - kTail] == '.' && is_uuid(name.substr(name.size() - kTail + 1, 36))) {
    return name.substr(1, name.size() - 1 - kTail);
  }
  const std::string_view head = name.substr(0, name.size() - 4);
  const auto tag = head.rfind(".vdo-");
  if (tag == std::string_view::npos || tag <= 1) return std::nullopt;
  const std::string_view hex = head.substr(tag + 5);
  if (hex.empty() || hex.size() > 16 || !is_hex(hex)) return std::nullopt;
  return name.substr(1, tag - 1);
}

// Whether the regular file `name` of `folder`, whose status is `st`, has a
// passing shape with an old name (passing_old_name), and that name beside
// it is free or names that very file: what a run cut short left as it
// moved the file (the original it set aside, a copy or mark on its way
// home), which the walk leaves out for that run's rollback.
bool beside_its_old_name(const OwnFolder& folder, std::string_view name, const struct stat& st) {
  const auto old = passing_old_name(name);
  if (!old || old->empty() || !S_ISREG(st.st_mode)) return false;
  const auto there = folder.status(*old);
  if (!there) return errno == ENOENT;
  return there->st_dev == st.st_dev && there->st_ino == st.st_ino;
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
  return passing_old_name(name).has_value();
}


bool is_own_passing_name(std::string_view name) {
  if (between(name, "plan-", ".lock") && name.size() == 5 + 64 + 5 && is_hex(name.substr(5, 64))) return true;
  if (!name.starts_with('.')) return false;
  if (is_scan_name(name)) return true;
  // The durable writer's temporary file for a scan's staged output or
  // promotion record: ".{that name}.{uuid}.tmp".
  constexpr std::size_t kTail = 1 + 36 + 4;
  if (name.size() <= 1 + kTail || !is_own_transient_name(name)) return false;
  const std::string_view inner = name.substr(1, name.size() - 1 - kTail);
  return inner.starts_with('.') && is_scan_name(inner);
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

bool is_style_quarantine(std::string_view folder) {
  return path_file_name(trimmed_folder(folder)) == kStyleQuarantineFolder;
}

// One held folder a walk met: what its mark holds, and what the walk left
// out of it, per run.
struct HeldFiles::Hold {
  std::string folder;
  FolderHold hold;
  std::vector<std::uint64_t> files;  // per run
  std::vector<std::uint64_t> bytes;
};

HeldFiles::HeldFiles() = default;
HeldFiles::~HeldFiles() = default;

void HeldFiles::add(std::string folder, FolderHold hold) {
  auto added = std::make_unique<Hold>();
  added->folder = std::move(folder);
  added->files.assign(hold.runs.size(), 0);
  added->bytes.assign(hold.runs.size(), 0);
  std::vector<SetAsideFile> aside;
  for (const FolderHold::SetAside& a : hold.set_aside) {
    if (a.run >= hold.runs.size()) continue;
    const HoldRun& run = hold.runs[a.run];
    aside.push_back({std::string(last_name(a.path)), a.file, run_text(run), run.journal});
  }
  added->hold = std::move(hold);
  std::lock_guard<Mutex> guard(mutex_);
  holds_.push_back(std::move(added));
  for (SetAsideFile& a : aside) set_aside_.emplace(a.file.inode, std::move(a));
  any_.store(true, std::memory_order_release);
}

void HeldFiles::seed_above(std::string_view root) {
  std::optional<std::string> at = path_parent(trimmed_folder(root));
  std::vector<std::string> above;
  while (at && !at->empty()) {
    above.push_back(*at);
    at = path_parent(*at);
  }
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    if (auto hold = hold_at(*it)) add(*it, std::move(*hold));
  }
}

std::vector<std::size_t> HeldFiles::held_in(int folder_fd, std::string_view folder,
                                            std::span<const std::string_view> names) {
  const std::string here = trimmed_folder(folder);
  if (std::ranges::find(names, kHoldMarkName) != names.end()) {
    if (auto hold = hold_of(folder_fd, here)) add(here, std::move(*hold));
  }
  std::vector<std::size_t> held;
  if (!any_.load(std::memory_order_acquire)) return held;
  std::lock_guard<Mutex> guard(mutex_);
  for (const auto& h : holds_) {
    if (!here.starts_with(h->folder)) continue;  // the cheap look first
    auto below = path_strip_prefix(here, h->folder);
    if (!below) continue;
    std::string relative = *below;
    if (!relative.empty()) relative.push_back('/');
    const std::size_t stem = relative.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      relative.resize(stem);
      relative.append(names[i]);
      auto named = h->hold.files.find(relative);
      auto passing = named == h->hold.files.end() ? h->hold.passing.find(relative) : h->hold.passing.end();
      if ((named == h->hold.files.end() && passing == h->hold.passing.end()) ||
          std::ranges::binary_search(held, i)) {
        continue;
      }
      struct stat st {};
      const std::string name(names[i]);
      const int at = folder_fd == AT_FDCWD ? AT_FDCWD : folder_fd;
      const std::string path = at == AT_FDCWD ? path_join(here, name) : name;
      if (::fstatat(at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (passing != h->hold.passing.end()) {
        // At a passing name of the run: its own, whatever it holds.
        if (!S_ISREG(st.st_mode) || passing->second >= h->hold.runs.size()) continue;
        held.insert(std::ranges::upper_bound(held, i), i);
        const HoldRun& run = h->hold.runs[passing->second];
        passing_.push_back({Passing::kRunsOwn, path_join(here, name), placed_file_of(st), run_text(run), run.journal});
        continue;
      }
      // Only the very file the run put there: one put at its place since is
      // the operator's.
      if (!is_held_file(named->second, st)) continue;
      held.insert(std::ranges::upper_bound(held, i), i);
      ++h->files[named->second.run];
      h->bytes[named->second.run] += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return held;
}

const HeldFiles::SetAsideFile* HeldFiles::set_aside_of(std::string_view name, const PlacedFile& file) const {
  auto [from, to] = set_aside_.equal_range(file.inode);
  for (auto it = from; it != to; ++it) {
    if (it->second.name == name && same_placed(it->second.file, file)) return &it->second;
  }
  return nullptr;
}

bool HeldFiles::claims_set_aside(std::string_view folder, std::string_view name, const PlacedFile& file) {
  if (!any_.load(std::memory_order_acquire)) return false;
  std::lock_guard<Mutex> guard(mutex_);
  const SetAsideFile* aside = set_aside_of(name, file);
  if (aside == nullptr) return false;
  passing_.push_back({Passing::kSetAside, path_join(trimmed_folder(folder), name), file, aside->held_by, aside->journal});
  return true;
}

void HeldFiles::left_out_passing(Passing why, std::string_view folder, std::string_view name, const struct stat& st) {
  PassingFile counted{why, path_join(trimmed_folder(folder), name), placed_file_of(st), {}, {}};
  std::lock_guard<Mutex> guard(mutex_);
  passing_.push_back(std::move(counted));
}

bool HeldFiles::is_placing(std::string_view folder, std::string_view name) const {
  if (!any_.load(std::memory_order_acquire)) return false;
  const std::string here = trimmed_folder(folder);
  std::lock_guard<Mutex> guard(mutex_);
  for (const auto& h : holds_) {
    if (h->hold.placing.empty()) continue;
    auto below = path_strip_prefix(here, h->folder);
    if (!below) continue;
    if (h->hold.placing.contains(below->empty() ? std::string(name) : path_join(*below, name))) return true;
  }
  return false;
}

namespace {

// The regular files below the folder open as `folder_fd`, at any depth, and
// their bytes: each folder below it reached from it through no link, one
// descriptor open at a time; one that cannot be opened or read to its end
// is passed over with what was read of it.
struct Counted {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
Counted count_below(int folder_fd) {
  Counted counted;
  std::vector<std::string> folders{std::string()};
  while (!folders.empty()) {
    const std::string rel = std::move(folders.back());
    folders.pop_back();
    const int fd = rel.empty() ? ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : open_file_beneath(folder_fd, rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(rel.empty() ? std::string(name) : path_join(rel, name));
      } else if (S_ISREG(st.st_mode)) {
        ++counted.files;
        counted.bytes += static_cast<std::uint64_t>(st.st_size);
      }
    }
    ::closedir(dir);
  }
  return counted;
}

}  // namespace

void HeldFiles::left_out_whole(int folder_fd, std::string_view folder) {
  const std::string here = trimmed_folder(folder);
  Counted counted;
  if (folder_fd == AT_FDCWD) {
    const UniqueFd fd(::open(here.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) counted = count_below(fd.get());
  } else {
    counted = count_below(folder_fd);
  }
  if (counted.files == 0) return;
  Tally t{here, std::string(kStyleQuarantineHolder), counted.files, counted.bytes, {}, true};
  std::lock_guard<Mutex> guard(mutex_);
  wholes_.push_back(std::move(t));
}

std::vector<HeldFiles::Tally> HeldFiles::tallies() const {
  std::vector<Tally> out;
  std::lock_guard<Mutex> guard(mutex_);
  for (const auto& h : holds_) {
    Tally t;
    t.folder = h->folder;
    std::vector<HoldRun> by;
    for (std::size_t r = 0; r < h->hold.runs.size(); ++r) {
      if (h->files[r] == 0) continue;
      t.files += h->files[r];
      t.bytes += h->bytes[r];
      by.push_back(h->hold.runs[r]);
    }
    if (t.files != 0) {
      t.held_by = held_by_text(by);
      out.push_back(std::move(t));
    }
    for (const std::string& doubt : h->hold.doubts) out.push_back(Tally{h->folder, {}, 0, 0, doubt, false});
  }
  // The walk meets these in no fixed order: said by their paths.
  std::vector<Tally> wholes = wholes_;
  std::ranges::sort(wholes, {}, &Tally::folder);
  for (Tally& t : wholes) out.push_back(std::move(t));
  // The files of a passing shape, a tally per reason (and run), each with
  // its first paths.
  const auto rank = [](Passing why) {
    switch (why) {
      case Passing::kSetAside: return 0;
      case Passing::kRunsOwn: return 1;
      case Passing::kBesideFreeName: return 2;
      case Passing::kByName: return 3;
      default: return 4;
    }
  };
  std::map<std::tuple<int, std::string, std::string>, Tally> passing;
  for (const PassingFile& f : passing_) {
    Passing why = f.why;
    const std::string* held_by = &f.held_by;
    const std::string* journal = &f.journal;
    // Met before the mark that tells of the run that set it aside.
    if (why == Passing::kFresh || why == Passing::kBesideFreeName) {
      if (const SetAsideFile* aside = set_aside_of(last_name(f.path), f.file)) {
        why = Passing::kSetAside;
        held_by = &aside->held_by;
        journal = &aside->journal;
      }
    }
    Tally& t = passing[{rank(why), *journal, *held_by}];
    t.passing = why;
    t.held_by = *held_by;
    t.journal = *journal;
    ++t.files;
    t.bytes += f.file.size.value_or(0);
    t.paths.push_back(f.path);
  }
  for (auto& [key, t] : passing) {
    std::ranges::sort(t.paths, [](const std::string& a, const std::string& b) { return path_less(a, b); });
    if (t.paths.size() > kNamedPassing) t.paths.resize(kNamedPassing);
    out.push_back(std::move(t));
  }
  return out;
}

// What the memo knows of one folder: what its mark holds, and (once asked)
// the place it makes of the folder.
struct HeldFolderMemo::Known {
  std::optional<FolderHold> hold;
  std::optional<bool> held_here_or_above;          // some folder at or above it has a hold
  std::optional<std::optional<HeldPlace>> place;  // asked once
};

HeldFolderMemo::HeldFolderMemo() = default;
HeldFolderMemo::~HeldFolderMemo() = default;
HeldFolderMemo::HeldFolderMemo(HeldFolderMemo&&) noexcept = default;
HeldFolderMemo& HeldFolderMemo::operator=(HeldFolderMemo&&) noexcept = default;

HeldFolderMemo::Known& HeldFolderMemo::known(const std::string& folder) {
  auto [at, fresh] = known_.try_emplace(folder);
  if (fresh) {
    at->second = std::make_unique<Known>();
    at->second->hold = hold_at(folder);
  }
  return *at->second;
}

bool HeldFolderMemo::holds(const std::string& path) {
  std::optional<std::string> folder = path_parent(path);
  if (!folder || folder->empty()) return false;
  // Most folders have no hold at or above them: answered from the memo.
  {
    std::vector<Known*> unknown;
    std::optional<std::string> at = folder;
    bool any = false;
    while (at && !at->empty()) {
      Known& k = known(*at);
      if (k.held_here_or_above) {
        any = *k.held_here_or_above;
        break;
      }
      unknown.push_back(&k);
      at = path_parent(*at);
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
      any = any || (*it)->hold.has_value();
      (*it)->held_here_or_above = any;
    }
    if (!any) return false;
  }
  while (folder && !folder->empty()) {
    const Known& k = known(*folder);
    if (k.hold) {
      if (auto below = path_strip_prefix(path, *folder)) {
        if (auto named = k.hold->files.find(*below); named != k.hold->files.end()) {
          struct stat st {};
          return ::lstat(path.c_str(), &st) == 0 && is_held_file(named->second, st);
        }
        if (k.hold->passing.contains(*below)) {
          struct stat st {};
          return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
      }
    }
    folder = path_parent(*folder);
  }
  return false;
}

std::optional<HeldPlace> HeldFolderMemo::place_of(const std::string& path) {
  std::optional<std::string> folder = trimmed_folder(path);
  while (folder && !folder->empty()) {
    if (path_file_name(*folder) == kStyleQuarantineFolder) {
      return HeldPlace{*folder, std::string(kStyleQuarantineHolder), true, false};
    }
    Known& k = known(*folder);
    if (k.hold && !k.place) {
      k.place.emplace();
      const UniqueFd fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() >= 0) {
        std::vector<HoldRun> by;
        HeldPlace place{*folder, {}, false, false};
        for (const std::size_t r : runs_with_files_there(fd.get(), *k.hold)) {
          by.push_back(k.hold->runs[r]);
          (by.back().kind == HoldKind::Quarantine ? place.quarantine : place.offload) = true;
        }
        if (!by.empty()) {
          place.held_by = held_by_text(by);
          k.place->emplace(std::move(place));
        }
      }
    }
    if (k.place && *k.place) return **k.place;
    folder = path_parent(*folder);
  }
  return std::nullopt;
}

std::optional<HeldPlace> held_place_of(std::string_view path) {
  HeldFolderMemo once;
  return once.place_of(absolute_path(path));
}

std::string held_place_text(std::string_view path, const HeldPlace& place) {
  const std::string where = absolute_path(path) == place.folder
                                ? fmt::format("{} is a folder the program holds", path)
                                : fmt::format("{} lies in {}, which the program holds", path, place.folder);
  if (place.held_by == kStyleQuarantineHolder) return fmt::format("{} ({})", where, place.held_by);
  const bool several = place.held_by.find(", the ") != std::string::npos;
  return fmt::format("{} for {} while {} files there", where, place.held_by,
                     several ? "those runs have" : "that run has");
}

std::vector<std::size_t> own_files_in_folder(int folder_fd, std::string_view folder,
                                             std::span<const std::string_view> names, const OwnPlaces& places,
                                             HeldFiles& held, std::span<const std::size_t> quiet) {
  std::vector<std::size_t> own = held.held_in(folder_fd, folder, names);
  std::optional<NameSet> listed;
  if (std::ranges::any_of(names, looks_beside)) listed.emplace(names.begin(), names.end());
  OwnFolder look(folder_fd, folder, true, listed ? &*listed : nullptr);
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  std::size_t next = 0;        // into the held ones
  std::size_t next_quiet = 0;  // into the quiet ones
  std::vector<std::size_t> all;
  all.reserve(own.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool is_held = next < own.size() && own[next] == i;
    if (is_held) ++next;
    while (next_quiet < quiet.size() && quiet[next_quiet] < i) ++next_quiet;
    if (is_held || (next_quiet < quiet.size() && quiet[next_quiet] == i)) {
      all.push_back(i);
      continue;
    }
    switch (judge(look, names[i], places)) {
      case Verdict::kOperator:
        break;
      case Verdict::kOwn:
        all.push_back(i);
        break;
      case Verdict::kPassingByName:
        if (auto st = look.status(names[i]); st && S_ISREG(st->st_mode)) {
          held.left_out_passing(Passing::kByName, folder, names[i], *st);
        }
        all.push_back(i);
        break;
      case Verdict::kPassing: {
        // The program's on a run's word, or while a command may be writing
        // it; else the operator's, and scanned as any file.
        const auto st = look.status(names[i]);
        if (!st || !S_ISREG(st->st_mode)) break;
        if (held.claims_set_aside(folder, names[i], placed_file_of(*st))) {
          all.push_back(i);
        } else if (is_fresh(*st, now)) {
          held.left_out_passing(Passing::kFresh, folder, names[i], *st);
          all.push_back(i);
        } else if (beside_its_old_name(look, names[i], *st)) {
          held.left_out_passing(Passing::kBesideFreeName, folder, names[i], *st);
          all.push_back(i);
        }
        break;
      }
    }
  }
  return all;
}

bool is_own_file(const std::string& path, const OwnPlaces& places, HeldFolderMemo* memo) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto slash = path.rfind('/');
  const std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash == 0 ? 1 : slash);
  OwnFolder look(AT_FDCWD, folder, false, nullptr);
  switch (judge(look, last_name(path), places)) {
    case Verdict::kOwn:
    case Verdict::kPassingByName:
      return true;
    case Verdict::kPassing:
      // A run's passing name is told below by the mark of its folder; the
      // file a run set aside beside its old name only by a walk that met
      // that mark (HeldFiles).
      if (is_fresh(st, static_cast<std::int64_t>(::time(nullptr)))) return true;
      if (beside_its_old_name(look, last_name(path), st)) return true;
      break;
    case Verdict::kOperator:
      break;
  }
  // The files a run holds, named by a folder above them; everything below
  // the styles' quarantine.
  const std::string whole = absolute_path(path);
  std::optional<std::string> above = path_parent(whole);
  while (above && !above->empty()) {
    if (path_file_name(*above) == kStyleQuarantineFolder) return true;
    above = path_parent(*above);
  }
  if (memo) return memo->holds(whole);
  HeldFolderMemo once;
  return once.holds(whole);
}

}  // namespace kit
