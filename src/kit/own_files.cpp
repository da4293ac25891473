#include "kit/own_files.h"

#include <sys/stat.h>

#include <algorithm>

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

std::string_view last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_own_transient_name(std::string_view name) {
  if (name.ends_with(".dorrik.lock") && name.size() > std::string_view(".dorrik.lock").size()) return true;
  if (between(name, "plan-", ".lock") && name.size() == 5 + 64 + 5 && is_hex(name.substr(5, 64))) return true;
  if (!name.starts_with('.')) return false;
  if (name.ends_with(".cli-scan.lock") || name.find(".cli-scan-") != std::string_view::npos) return true;
  if (between(name, ".vdo-apart-", ".tmp")) return true;
  if (between(name, ".vdo-", ".tmp") && name.size() <= 5 + 16 + 4 && is_hex(name.substr(5, name.size() - 9))) return true;
  // ".{name}.{uuid}.tmp"
  constexpr std::size_t kTail = 1 + 36 + 4;
  return name.size() > 1 + kTail && name.ends_with(".tmp") && name[name.size() - kTail] == '.' &&
         is_uuid(name.substr(name.size() - kTail + 1, 36));
}

bool is_own_transient_file(const std::string& path) {
  const std::string_view name = last_name(path);
  if (is_own_transient_name(name)) return true;
  for (std::string_view companion : {std::string_view(".lock"), std::string_view(".state")}) {
    if (!name.ends_with(companion) || name.size() == companion.size()) continue;
    const std::string seal = path.substr(0, path.size() - companion.size()) + ".sig";
    struct stat st {};
    return ::lstat(seal.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return false;
}

}  // namespace kit
