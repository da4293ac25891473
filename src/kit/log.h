// Named loggers of the lower subsystems. A target's logger shares the sinks
// of the process logger and is registered so that the level filter the front
// end installed applies to it. Any thread may call logger_for.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace kit {

std::shared_ptr<spdlog::logger> logger_for(const std::string& target);

}  // namespace kit
