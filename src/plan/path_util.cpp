#include "plan/path_util.h"

#include <algorithm>

namespace plan {

std::vector<PathComponent> path_components(std::string_view text) {
  std::vector<PathComponent> parts;
  std::size_t pos = 0;
  if (!text.empty() && text.front() == '/') {
    parts.push_back({PathComponent::Kind::Root, text.substr(0, 1)});
    pos = 1;
  }
  bool first = parts.empty();
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (part == ".") {
      // Only a leading "." of a relative path is kept.
      if (first) parts.push_back({PathComponent::Kind::CurDir, part});
    } else if (part == "..") {
      parts.push_back({PathComponent::Kind::ParentDir, part});
    } else if (!part.empty()) {
      parts.push_back({PathComponent::Kind::Name, part});
    }
    first = false;
    pos = end + 1;
  }
  return parts;
}

std::string normalized_path_text(std::string_view text) {
  std::string out;
  for (const PathComponent& part : path_components(text)) {
    if (part.kind == PathComponent::Kind::Root) {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += part.text;
  }
  return out;
}

std::strong_ordering compare_path_components(std::string_view a, std::string_view b) {
  std::vector<PathComponent> left = path_components(a);
  std::vector<PathComponent> right = path_components(b);
  return std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(),
                                                right.end());
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
  std::vector<PathComponent> whole = path_components(path);
  std::vector<PathComponent> lead = path_components(prefix);
  return lead.size() <= whole.size() && std::equal(lead.begin(), lead.end(), whole.begin());
}

bool is_valid_utf8(std::string_view bytes) {
  return invalid_utf8_offset(bytes) == std::string_view::npos;
}

std::size_t invalid_utf8_offset(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    if (i + length > bytes.size()) return i;
    if (byte(i + 1) < low || byte(i + 1) > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

}  // namespace plan
