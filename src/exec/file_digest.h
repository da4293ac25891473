// The content digest execution, rollback and purge compare with what a plan
// or journal recorded: the whole-file BLAKE3 reader of kit (a final symbolic
// link is not followed, anything but a regular file is refused), with the
// error text journals and failure lists have always carried.
// Reentrant; no shared state.
#pragma once

#include <expected>
#include <string>

#include "kit/blake3.h"

namespace exec::fsops {

// A file whose digest could not be read; kit's error kept whole.
struct DigestError {
  kit::Blake3FileError cause;

  // "IO error reading {path}: {the system's text}".
  std::string text() const;
};

// Lower-case hex BLAKE3 digest of the regular file at `path`.
std::expected<std::string, DigestError> file_digest(const std::string& path);

// The same for the entry `name` of the folder open as `dir_fd`; `path` is
// the file's full path, for the error's text.
std::expected<std::string, DigestError> file_digest_at(int dir_fd, const std::string& name, const std::string& path);

}  // namespace exec::fsops
