// Work done where no two names can be exchanged: a child process of the
// test, forked, with a system call filter that fails every rename asking
// for RENAME_EXCHANGE with EINVAL, as a file system without the exchange
// (a network file system, some FUSE ones) fails it. Every other call goes
// through. For the tests of what the program does on such a file system,
// which none of the test machines need to have.
//
// Thread rules: called from the test's main thread; the work runs in the
// child, on its one thread (the worker pool's threads are not there: the
// work must not need them).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vd_test {

// What `work` returned, run in a child process without the exchange; none
// when no such filter can be set here, for the test to skip saying so.
std::optional<std::string> without_exchange(const std::function<std::string()>& work);

}  // namespace vd_test
