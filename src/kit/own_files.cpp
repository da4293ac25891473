#include "kit/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "kit/output_guard.h"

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

// Whether the file at `path` (not followed through a link) begins with a
// database's header.
bool starts_with_database_magic(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<std::uint8_t, kDatabaseMagic.size()> head{};
  const ssize_t n = ::read(fd, head.data(), head.size());
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular && n == static_cast<ssize_t>(head.size()) && head == kDatabaseMagic;
}

std::string_view last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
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

bool is_own_transient_file(const std::string& path) {
  const std::string_view name = last_name(path);
  if (is_own_transient_name(name)) return true;
  // A store lock beside its database.
  if (name.ends_with(kStoreLock) && name.size() > kStoreLock.size()) {
    return starts_with_database_magic(path.substr(0, path.size() - kStoreLock.size()));
  }
  for (std::string_view companion : {std::string_view(".lock"), std::string_view(".state")}) {
    if (!name.ends_with(companion) || name.size() == companion.size()) continue;
    const std::string seal = path.substr(0, path.size() - companion.size()) + ".sig";
    struct stat st {};
    return ::lstat(seal.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return false;
}

}  // namespace kit
