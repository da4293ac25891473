// Work done in a mount namespace of its own: a child process that makes
// every mount private, runs the work and hands back the text it returns,
// so that whatever it mounts goes with it, however it ends. For the tests
// of what the program does with bind mounts, overlays and folders hidden
// under other mounts.
//
// Thread rules: called from the test's thread while no other thread runs
// (the child is forked); the work runs in the child alone.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vd_test {

// What `work` returned, run in a child in a mount namespace of its own;
// none when no such namespace can be made here (not root, or namespaces
// refused), for the test to skip saying so. A child that dies or cannot
// hand its text back gives "child ended: {status}".
std::optional<std::string> in_mount_namespace(const std::function<std::string()>& work);

}  // namespace vd_test
