#include "kit/log.h"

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

}  // namespace kit
