/*
 * Asks the kernel whether the id is in use, then works out from /proc when its present holder
 * started and compares that with the file's time. Every reading that fails ends in false.
 */
#include "kit/process_gone.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kit/file_read.h"

namespace kit {

bool process_is_gone(pid_t pid, std::int64_t changed) {
  // kill gives 0 and negative ids other meanings, such as process groups.
  if (pid <= 0) return false;
  // Signal 0 only probes. EPERM means that a process has the id, so only ESRCH settles it.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto stat_text = read_file(fmt::format("/proc/{}/stat", pid));
  auto boot_text = read_file("/proc/stat");
  if (!stat_text || !boot_text) return false;
  // The start time is the 22nd field, the 20th after the command's ")".
  const std::size_t close = stat_text->rfind(')');
  if (close == std::string::npos) return false;
  // The command may itself hold spaces and ")", so fields are counted from after the last ")".
  std::string_view rest = std::string_view(*stat_text).substr(close + 1);
  std::uint64_t start_ticks = 0;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      auto [at, ec] = std::from_chars(rest.data(), rest.data() + end, start_ticks);
      if (ec != std::errc()) return false;
    }
    rest.remove_prefix(end);
  }
  const std::size_t btime = boot_text->find("\nbtime ");
  std::int64_t boot = 0;
  if (btime == std::string::npos) return false;
  const char* first = boot_text->data() + btime + 7;
  if (std::from_chars(first, boot_text->data() + boot_text->size(), boot).ec != std::errc()) return false;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return false;
  // With boot 1000, 100 ticks a second and 5050 start ticks this is 1050, which is late enough for
  // a file time of 1048 but not 1049.
  const std::int64_t started = boot + static_cast<std::int64_t>(start_ticks / static_cast<std::uint64_t>(ticks));
  // A second of slack for the clock's rounding.
  return started > changed + 1;
}

}  // namespace kit
