#include "kit/log.h"

#include <unistd.h>

#include <cerrno>

#include <mutex>

namespace kit {

std::shared_ptr<spdlog::logger> logger_for(const std::string& target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = spdlog::default_logger()->clone(target);
  spdlog::initialize_logger(logger);
  return logger;
}

void notice(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kit
