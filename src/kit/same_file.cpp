/*
 * Compares what lstat reports for both paths; if either lstat fails, the && chain answers false.
 */
#include "kit/same_file.h"

#include <sys/stat.h>

namespace kit {

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace kit
