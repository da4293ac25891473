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

bool append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out.append("null");
    return true;
  }
  return append_string(out, *text);
}

namespace {

template <typename Text>
bool append_texts(std::string& out, std::span<const Text> texts) {
  bool valid = true;
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.push_back(',');
    valid &= append_string(out, texts[i]);
  }
  out.push_back(']');
  return valid;
}

}  // namespace

bool append_string_list(std::string& out, const std::vector<std::string>& texts) {
  return append_texts(out, std::span<const std::string>(texts));
}

bool append_string_list(std::string& out, std::span<const std::string_view> texts) {
  return append_texts(out, texts);
}

}  // namespace graph::json
