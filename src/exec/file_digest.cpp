/*
 * Wraps kit's two BLAKE3 file readers so that both give a hex string, and a failure keeps kit's
 * whole error, worded only when text() is called.
 */
#include "exec/file_digest.h"

#include "kit/text.h"

namespace exec::fsops {

std::string DigestError::text() const {
  return "IO error reading " + kit::utf8_lossy(cause.path) + ": " + cause.system_message;
}

std::expected<std::string, DigestError> file_digest(const std::string& path) {
  auto digest = kit::blake3_file_hex(path);
  if (!digest) return std::unexpected(DigestError{std::move(digest.error())});
  return std::move(*digest);
}

std::expected<std::string, DigestError> file_digest_at(int dir_fd, const std::string& name, const std::string& path) {
  auto digest = kit::blake3_file_at(dir_fd, name, path);
  if (!digest) return std::unexpected(DigestError{std::move(digest.error())});
  // This reader yields the digest itself, not hex as blake3_file_hex does.
  return kit::to_hex(*digest);
}

}  // namespace exec::fsops
