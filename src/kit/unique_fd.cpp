/*
 * Closes the held descriptor on move assignment or destruction.
 */
#include "kit/unique_fd.h"

#include <unistd.h>

namespace kit {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // Otherwise both objects would close the same descriptor.
    o.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kit
