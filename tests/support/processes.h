// What tests of the program's own leftover files need of processes and
// files: the id of a process that has ended (a scan or run that was
// killed), and a file's device and inode (its name not followed).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <utility>

#include "support/child_process.h"

namespace vd_test {

// The id of a child that was started and has ended: no process has it now.
inline pid_t ended_process_id() {
  ChildSpec spec;
  spec.argv = {"true"};
  const pid_t child = start_child(spec);
  wait_child(child);
  return child;
}

// The device and inode of the entry at `p`; {0, 0} when there is none.
inline std::pair<std::uint64_t, std::uint64_t> file_id(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

}  // namespace vd_test
