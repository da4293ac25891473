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

}  // namespace exec::fsops
