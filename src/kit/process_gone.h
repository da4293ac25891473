// Whether the process named in a file the program left behind (a staged
// scan output, a promotion's staged file) is gone: no process has its id,
// or the process that has it now started after the file last changed (the
// id was reused).
//
// Thread rules: stateless; any thread may call it.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kit {

// `changed`: when the file last changed, in seconds since the epoch. A
// process that cannot be judged counts as alive.
bool process_is_gone(pid_t pid, std::int64_t changed);

}  // namespace kit
