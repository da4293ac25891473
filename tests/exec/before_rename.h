// A test's hand in the instant before the program renames a file: the
// act it is given runs once, right before the file at a path is renamed
// (through fsops' test hook), for as long as the object lives.
//
// Thread rules: one at a time per process; the act runs on the thread that
// renames.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "exec/fs_ops.h"

namespace exec_test {

class BeforeRename {
 public:
  BeforeRename(std::string path, std::function<void()> act) {
    exec::fsops::set_before_rename([path = std::move(path), act = std::move(act), done = false](
                                       const std::string& at) mutable {
      if (done || at != path) return;
      done = true;
      act();
    });
  }
  ~BeforeRename() { exec::fsops::set_before_rename(nullptr); }
  BeforeRename(const BeforeRename&) = delete;
  BeforeRename& operator=(const BeforeRename&) = delete;
};

}  // namespace exec_test
