// How the process ends after a command. A command whose outputs are all
// written, flushed to storage and closed (databases closed, lock files
// removed) may leave the rest to the end of the process: a thread still
// giving memory back is then never waited for, and main ends the process
// without tearing it down (no static destructors, no joining of the worker
// pool's threads); the system takes the memory back with the process.
// Builds under the sanitizers always tear down, so that the leak check
// still runs.
//
// Thread rules: main thread only.
#pragma once

#include <memory>

namespace cli {

// Keeps `work` (whose last copy, when dropped, waits for a thread) where
// nothing drops it, and lets the process end without teardown. A later
// call drops the work kept before (waiting for it).
void leave_to_process_end(std::shared_ptr<void> work);

// Whether a command called leave_to_process_end (always false under the
// sanitizers).
bool may_end_without_teardown();

}  // namespace cli
