/*
 * Loads a file in one read, then checks its encoding, handing back either the text or a message.
 */
#include "report/text_file.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kit/file_read.h"
#include "kit/text.h"

namespace report {
namespace {

std::string system_text(int error_number, const std::string& path) {
  return fmt::format("{} ({})", std::strerror(error_number), path);
}

}  // namespace

std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  // Not const, so the return below can move the text out.
  auto content = kit::read_file(path);
  if (!content) return std::unexpected(system_text(content.error().error_number, path));
  // Unlike a read error, this message does not name the path.
  if (!kit::is_valid_utf8(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*content);
}

}  // namespace report
