/*
 * Builds two texts from path strings: an XML bin document and a proxy file path. For the document,
 * each clip path goes two ways: its last component passes through the element-text escaping to
 * become the name, while the whole path is percent-encoded to become the URL. The proxy path is
 * put together from the media path's stem and extension, with fallbacks for unusable parts. No
 * state is kept between calls.
 */
#include "packs/edit_adjacent.h"

#include <fmt/format.h>

#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"

namespace packs::edit_adjacent {
namespace {

// The slash passes so that the path's separators survive in the URL; bytes from 0x80 up match no
// range, so non-ASCII text is always encoded.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string text = kit::utf8_lossy(path);
  std::string out;
  // Worst case: every byte becomes three characters.
  out.reserve(text.size() * 3);
  // The bytes must be unsigned: a negative char shifted right would index outside kHex. A space
  // (0x20) gives "%20".
  for (const unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string clip_name(std::string_view path) {
  const auto name = kit::path_file_name(path);
  if (!name || !kit::is_valid_utf8(*name)) return "clip";
  return std::string(*name);
}

// A name as the text of an element: control characters and bytes that are
// not UTF-8 written out as kit::escape_control writes them, and the two
// characters XML forbids besides (U+FFFE, U+FFFF) as "\u{FFFE}" and
// "\u{FFFF}", then the markup characters as entities. The document is
// well-formed whatever a file or bin is called.
std::string element_text(std::string_view text) {
  // The markup step comes last, so the ampersands it adds are final.
  std::string escaped = kit::escape_control(text);
  for (std::size_t at = 0; (at = escaped.find("\xEF\xBF", at)) != std::string::npos;) {
    const char last = at + 2 < escaped.size() ? escaped[at + 2] : '\0';
    if (last != '\xBE' && last != '\xBF') {
      // Another character starting with the same two bytes, such as U+FFFD, stays; the search
      // resumes at its third byte.
      at += 2;
      continue;
    }
    const std::string_view shown = last == '\xBE' ? "\\u{FFFE}" : "\\u{FFFF}";
    escaped.replace(at, 3, shown);
    at += shown.size();
  }
  return xml_escape(escaped);
}

// A non-empty, valid UTF-8 path part, or the fallback.
std::string part_or(std::optional<std::string_view> part, std::string_view fallback) {
  // A missing part and an empty one are treated alike.
  if (!part || part->empty() || !kit::is_valid_utf8(*part)) return std::string(fallback);
  return std::string(*part);
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersand of an entity just written is never escaped again:
  // "a<b" gives "a&lt;b".
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string build_fcp7_xml_bin(std::string_view bin_name, const std::vector<std::string>& clip_paths) {
  std::string out;
  // Only an estimate; longer paths make the string grow.
  out.reserve(clip_paths.size() * 128 + 256);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE xmeml>\n";
  out += "<xmeml version=\"5\">\n";
  out += "  <bin>\n";
  out += "    <name>" + element_text(bin_name) + "</name>\n";
  out += "    <children>\n";
  for (const std::string& path : clip_paths) {
    out += "      <clip>\n";
    out += "        <name>" + element_text(clip_name(path)) + "</name>\n";
    out += "        <pathurl>file://" + xml_escape(percent_encode(path)) + "</pathurl>\n";
    out += "      </clip>\n";
  }
  out += "    </children>\n";
  out += "  </bin>\n";
  out += "</xmeml>\n";
  return out;
}

std::string proxy_output_path(std::string_view media_path, std::string_view proxy_root) {
  const std::string stem = part_or(kit::path_file_stem(media_path), "media");
  const std::string extension = part_or(kit::path_extension(media_path), "mp4");
  return kit::path_join(proxy_root, fmt::format("{}_proxy.{}", stem, extension));
}

}  // namespace packs::edit_adjacent
