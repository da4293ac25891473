// Builds track analysis files byte by byte for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace anlz_test {

// Appends binary sections to one string, and bytes() puts the 28-byte file header in front of it.
// Sections keep the order of the calls, and each adding call returns the builder so that calls
// chain. Numbers are big-endian throughout.
class Builder {
 public:
  Builder& beat_grid(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& beats) {
    std::string body;
    for (std::size_t i = 0; i < beats.size(); ++i) {
      // Each beat takes 8 bytes: its place in the bar, tempo and time. The place runs 1, 2, 3, 4,
      // 1, so the fifth beat (i = 4) is 1 again.
      body += be16(static_cast<std::uint16_t>(i % 4 + 1)) + be16(beats[i].first) + be32(beats[i].second);
    }
    sections_ += section("PQTZ", be32(0) + be32(0x80000) + be32(static_cast<std::uint32_t>(beats.size())), body);
    return *this;
  }
  // hot_cues: per cue its hot-cue number (0 = memory cue).
  Builder& cue_list(const std::vector<std::uint32_t>& hot_cues, bool extended = false) {
    std::string body;
    for (std::uint32_t n : hot_cues) {
      std::string tail = extended ? std::string(4, '\0') + be32(1000) + be32(0xffffffff) + std::string(16, '\0')
                                  : be32(4) + be32(0x10000) + be32(0) + be32(1000) + be32(0xffffffff) + std::string(16, '\0');
      std::string entry_header_tail = be32(n);
      std::string entry = (extended ? "PCP2" : "PCPT") + be32(extended ? 16 : 28);
      // The entry's length counts its first 16 bytes too: 16 + 28 = 44 when extended, 16 + 36 = 52
      // otherwise.
      std::uint32_t total = static_cast<std::uint32_t>(12 + 4 + tail.size());
      body += entry + be32(total) + entry_header_tail + tail;
    }
    auto count = static_cast<std::uint16_t>(hot_cues.size());
    // The count sits right after the first number when extended, but two bytes later otherwise.
    std::string header = extended ? be32(1) + be16(count) + be16(0) : be32(1) + be16(0) + be16(count) + be32(0);
    sections_ += section(extended ? "PCO2" : "PCOB", header, body);
    return *this;
  }
  Builder& path(const std::u16string& text) {
    std::string body;
    for (char16_t c : text) body += be16(static_cast<std::uint16_t>(c));
    // The closing zero unit counts in the stored length: "/a" gives 6 bytes.
    body += be16(0);
    sections_ += section("PPTH", be32(static_cast<std::uint32_t>(body.size())), body);
    return *this;
  }
  Builder& other(const std::string& fourcc, const std::string& body) {
    sections_ += section(fourcc, "", body);
    return *this;
  }
  std::string bytes() const {
    std::string header = "PMAI" + be32(28) + be32(static_cast<std::uint32_t>(28 + sections_.size())) + std::string(16, '\0');
    return header + sections_;
  }

  static std::string be16(std::uint16_t v) { return {char(v >> 8), char(v)}; }
  static std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

 private:
  static std::string section(const std::string& fourcc, const std::string& header_rest, const std::string& body) {
    // The 12 bytes are the name and the two lengths, so `fourcc` must have four characters.
    auto header_len = static_cast<std::uint32_t>(12 + header_rest.size());
    auto total = static_cast<std::uint32_t>(header_len + body.size());
    return fourcc + be32(header_len) + be32(total) + header_rest + body;
  }
  std::string sections_;
};

}  // namespace anlz_test
