// Named loggers of the lower subsystems. A target's logger shares the sinks
// of the process logger and is registered so that the level filter the front
// end installed applies to it. Any thread may call logger_for.
//
// Beside them, notice: one line for the operator on standard error, at
// once and whatever the log level, for what a command did on its own that
// the operator must know whatever becomes of the command (a torn receipt
// tail set aside before a purge acts). Any thread may call it; lines of two
// threads never mix.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kit {

std::shared_ptr<spdlog::logger> logger_for(const std::string& target);

// Writes `line` and a line feed to standard error in one write.
void notice(std::string_view line);

}  // namespace kit
