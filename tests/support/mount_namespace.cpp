#include "support/mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <exception>
#include <string>

namespace vd_test {

// The calling thread leaves this process's mount namespace for a new one,
// runs the work there and goes back: no process is forked, so no lock
// another thread holds can stop it. While the work runs, what it mounts is
// seen by this thread, by what it reads of /proc/self (the test's main
// thread is the process's own), and by the processes it starts; once the
// thread is back, nothing holds the new namespace and its mounts go.
std::optional<std::string> in_mount_namespace(const std::function<std::string()>& work) {
  const int home = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  const int folder = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (home < 0 || folder < 0 || ::unshare(CLONE_NEWNS) != 0) {
    if (home >= 0) ::close(home);
    if (folder >= 0) ::close(folder);
    return std::nullopt;
  }
  std::string out;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    out = "the mounts of the namespace could not be made private";
  } else {
    try {
      out = work();
    } catch (const std::exception& thrown) {
      out = std::string("the work threw: ") + thrown.what();
    } catch (...) {
      out = "the work threw";
    }
  }
  // Back home: the thread's root and folder are set to the namespace's
  // root by the switch, and its folder is taken back.
  if (::setns(home, CLONE_NEWNS) != 0) out += "\n  could not go back to the test's mount namespace";
  if (::fchdir(folder) != 0) out += "\n  could not go back to the test's folder";
  ::close(home);
  ::close(folder);
  return out;
}

}  // namespace vd_test
