#include "graph/json_text.h"

#include <array>
#include <charconv>

#include "kit/json_write.h"
#include "kit/text.h"

namespace graph::json {

bool append_string(std::string& out, std::string_view text) {
  kit::json::append_escaped(out, text);
  return kit::is_valid_utf8(text);
}

void append_u64(std::string& out, std::uint64_t value) {
  std::array<char, 20> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
}

void append_f64(std::string& out, double value) { out.append(kit::json::format_f64(value)); }

void append_f32(std::string& out, float value) { out.append(kit::json::format_f32(value)); }

void append_time(std::string& out, kit::Timestamp time) {
  out.push_back('"');
  out.append(kit::format_rfc3339(time));
  out.push_back('"');
}

}  // namespace graph::json
