// Running short of what the process itself needs while a tree is walked
// or read: file handles (EMFILE, ENFILE) or memory (ENOMEM). Such an
// error is the program's own failure, not the path's: a scan that met one
// would miss what it could not open, so it stops there and fails.
//
// Thread rules: plain values and free functions.
#pragma once

#include <stdexcept>
#include <string>

namespace scan::walk {

// Whether an error of the system means the process itself ran short (of
// file handles, EMFILE and ENFILE, or of memory, ENOMEM) rather than that
// the path cannot be read.
bool is_resource_shortage(int err);

// Thrown by scan_with_controls when the walk or the file pass ran short of
// file handles or memory, naming the first path it met that at:
// "ran out of {file handles|memory} at {path} ({reason})".
class ResourceShortage : public std::runtime_error {
 public:
  ResourceShortage(const std::string& path, int err);
  const std::string& path() const { return path_; }
  int error() const { return error_; }

 private:
  std::string path_;
  int error_ = 0;
};

}  // namespace scan::walk
