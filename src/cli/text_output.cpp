/*
 * Writes a text to a file in one call and turns a failure into readable system error text.
 */
#include "cli/text_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace cli {

std::string system_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::expected<void, std::string> write_whole_text(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::unexpected(system_error_text(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved before fclose, which can change errno. A short write reports this value; a failure of
  // the close alone reports the errno that fclose left.
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return std::unexpected(system_error_text(written ? errno : write_error));
  return {};
}

}  // namespace cli
