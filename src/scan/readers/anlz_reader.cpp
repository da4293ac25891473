/*
 * Turns the bytes of one analysis file into a list of decoded sections, or into the first error
 * met. parse_anlz checks the file header, then steps from section to section by their stated
 * lengths and hands each one to parse_section as a Reader over that section alone. Offsets in the
 * body parsers therefore count from the start of their section, and a read cannot stray into the
 * next one. A section with an unknown tag is kept with kind Other, while damage in a decoded one
 * fails the whole parse.
 */
#include "scan/readers/anlz_reader.h"

#include <fmt/format.h>

namespace scan::rekordbox {
namespace {

// A bounds-checked big-endian cursor over one byte range.
class Reader {
 public:
  // `base` is the file position of the first byte of the range; it only serves to give errors an
  // offset in the file.
  Reader(std::span<const std::uint8_t> bytes, std::size_t base) : bytes_(bytes), base_(base) {}

  // Subtracting after the first test avoids the overflow that `offset + len` could have. With 100
  // bytes, offset 96 and len 8 compare 8 with 4 and fail.
  bool has(std::size_t offset, std::size_t len) const {
    return offset <= bytes_.size() && len <= bytes_.size() - offset;
  }
  std::optional<std::uint16_t> u16(std::size_t at) const {
    if (!has(at, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(bytes_[at] << 8 | bytes_[at + 1]);
  }
  std::optional<std::uint32_t> u32(std::size_t at) const {
    if (!has(at, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(bytes_[at]) << 24 | static_cast<std::uint32_t>(bytes_[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes_[at + 2]) << 8 | bytes_[at + 3];
  }
  // A range that is too short gives an empty string, which matches none of the tags compared.
  std::string fourcc(std::size_t at) const {
    if (!has(at, 4)) return {};
    return std::string(reinterpret_cast<const char*>(bytes_.data() + at), 4);
  }
  // Not checked here: the caller must have tested the same range with has().
  std::span<const std::uint8_t> sub(std::size_t at, std::size_t len) const { return bytes_.subspan(at, len); }
  std::size_t size() const { return bytes_.size(); }
  std::size_t absolute(std::size_t at) const { return base_ + at; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t base_;
};

// Adds the base of the range, so a failure at 4 in a section that starts at 28 is reported at
// offset 32.
std::unexpected<AnlzParseError> fail(const Reader& r, std::size_t at, std::string_view what) {
  return std::unexpected(AnlzParseError{fmt::format("{} at offset {}", what, r.absolute(at))});
}

// Expects a code point that is no surrogate, which utf16be_to_utf8 sees to. U+00E9 takes the
// two-byte branch and becomes c3 a9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// UTF-16BE up to the first NUL; unpaired surrogates become U+FFFD.
std::string utf16be_to_utf8(const Reader& r, std::size_t at, std::size_t len) {
  std::string out;
  // The caller has checked the whole range, so the reads can be dereferenced; an odd last byte is
  // ignored.
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    std::uint32_t unit = *r.u16(at + i);
    if (unit == 0) break;
    if (unit >= 0xd800 && unit <= 0xdbff && i + 3 < len) {
      std::uint32_t low = *r.u16(at + i + 2);
      if (low >= 0xdc00 && low <= 0xdfff) {
        // d83c dfb5 gives 0x10000 + 0xf000 + 0x3b5 = U+1F3B5. The extra step below skips the low
        // half, which would otherwise come out as U+FFFD.
        append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
        i += 2;
        continue;
      }
    }
    append_utf8(out, unit >= 0xd800 && unit <= 0xdfff ? 0xfffd : unit);
  }
  return out;
}

std::expected<void, AnlzParseError> parse_beat_grid(const Reader& r, std::size_t header_len, AnlzSection& out) {
  auto count = r.u32(20);
  if (!count || header_len < 24) return fail(r, 20, "beat grid: beat count");
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Entries are 8 bytes long: after a 24-byte header, entry 2 starts at 40, with its tempo at 42
    // and its time at 44. The count is not used to reserve memory, so an excessive one just fails
    // at the first entry past the end.
    std::size_t at = header_len + static_cast<std::size_t>(i) * 8;
    auto tempo = r.u16(at + 2);
    auto time = r.u32(at + 4);
    if (!tempo || !time) return fail(r, at, "beat grid: beat entry");
    out.beats.push_back({*tempo, *time});
  }
  return {};
}

// Cue entries ("PCPT" or "PCP2") each carry their own lengths; the hot-cue
// number is the first field after the entry header's three words.
std::expected<void, AnlzParseError> parse_cues(const Reader& r, std::size_t header_len, std::size_t count_at,
                                               AnlzSection& out) {
  auto count = r.u16(count_at);
  if (!count) return fail(r, count_at, "cue list: cue count");
  std::size_t at = header_len;
  for (std::uint16_t i = 0; i < *count; ++i) {
    auto entry_len = r.u32(at + 8);
    auto hot_cue = r.u32(at + 12);
    // The minimum of 16 keeps the hot-cue field inside its entry and makes `at` advance on each
    // pass.
    if (!entry_len || !hot_cue || *entry_len < 16 || !r.has(at, *entry_len)) return fail(r, at, "cue list: cue entry");
    out.hot_cues.push_back(*hot_cue);
    at += *entry_len;
  }
  return {};
}

std::expected<void, AnlzParseError> parse_path(const Reader& r, std::size_t header_len, AnlzSection& out) {
  auto len = r.u32(12);
  if (!len || header_len < 16 || !r.has(header_len, *len)) return fail(r, 12, "track path: path length");
  out.path = utf16be_to_utf8(r, header_len, *len);
  return {};
}

std::expected<AnlzSection, AnlzParseError> parse_section(const Reader& r) {
  AnlzSection section;
  section.fourcc = r.fourcc(0);
  auto header_len = r.u32(4);
  // Twelve bytes cover the tag and the two length fields. The upper bound keeps the start of the
  // body within the section.
  if (!header_len || *header_len < 12 || *header_len > r.size()) return fail(r, 4, "section header: header length");
  // Starts out as success, so a section that no branch below decodes passes the check with its tag
  // only.
  std::expected<void, AnlzParseError> body;
  if (section.fourcc == "PQTZ") {
    section.kind = AnlzSection::Kind::BeatGrid;
    body = parse_beat_grid(r, *header_len, section);
  } else if (section.fourcc == "PCOB") {
    section.kind = AnlzSection::Kind::CueList;
    body = parse_cues(r, *header_len, 18, section);
  } else if (section.fourcc == "PCO2") {
    section.kind = AnlzSection::Kind::ExtendedCueList;
    body = parse_cues(r, *header_len, 16, section);
  } else if (section.fourcc == "PPTH") {
    section.kind = AnlzSection::Kind::TrackPath;
    body = parse_path(r, *header_len, section);
  }
  if (!body) return std::unexpected(body.error());
  return section;
}

}  // namespace

std::expected<AnlzFile, AnlzParseError> parse_anlz(std::span<const std::uint8_t> bytes) {
  Reader file(bytes, 0);
  if (file.fourcc(0) != "PMAI") return fail(file, 0, "file header: magic");
  auto header_len = file.u32(4);
  auto file_len = file.u32(8);
  if (!header_len || *header_len < 12 || *header_len > bytes.size()) return fail(file, 4, "file header: header length");
  // The stated length must match exactly: both a cut-off file and one with extra bytes at the end
  // are refused.
  if (!file_len || *file_len != bytes.size()) return fail(file, 8, "file header: file length");
  AnlzFile out;
  std::size_t at = *header_len;
  while (at < bytes.size()) {
    auto section_len = file.u32(at + 8);
    if (!file.has(at, 12) || !section_len || *section_len < 12 || !file.has(at, *section_len)) {
      return fail(file, at, "section header: section length");
    }
    auto section = parse_section(Reader(file.sub(at, *section_len), at));
    if (!section) return std::unexpected(section.error());
    out.sections.push_back(std::move(*section));
    at += *section_len;
  }
  return out;
}

}  // namespace scan::rekordbox
