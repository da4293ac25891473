// The text of an exception that escaped a step (a library call, the
// process running out of memory or threads), for the failure it becomes.
// Any thread may call it.
#pragma once

#include <exception>
#include <string>

namespace kit {

// "ran out of memory" for std::bad_alloc; "ran out of threads or memory:
// {what}" for a system error saying a resource is short (a thread that
// cannot be started); else the exception's own text.
std::string exception_text(const std::exception& e);

}  // namespace kit
