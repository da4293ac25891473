// The scan's cancellation flag: shared between the scan command's interrupt
// watcher and every worker; once set it stays set. Any thread may read or
// set it.
#pragma once

#include <atomic>
#include <memory>

namespace scan::walk {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

}  // namespace scan::walk
