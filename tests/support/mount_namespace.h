// Work done in a mount namespace of its own: the calling thread enters a
// new namespace with every mount private, runs the work and goes back,
// handing back the text it returns, so that whatever it mounts goes with
// the namespace, however the work ends. For the tests of what the program
// does with bind mounts, overlays and folders hidden under other mounts:
// the work may run the program's code itself (called from the test's main
// thread, its reads of /proc/self see the namespace) or start the program
// (its processes run in the namespace).
//
// Thread rules: called from the test's main thread; the work runs on it.
// Threads started before (the worker pool's) stay in the test's namespace:
// a path they are handed is looked up there.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vd_test {

// What `work` returned, run in a mount namespace of its own; none when no
// such namespace can be made here (not root, or namespaces refused), for
// the test to skip saying so. A work that throws gives "the work threw:
// {what}".
std::optional<std::string> in_mount_namespace(const std::function<std::string()>& work);

}  // namespace vd_test
