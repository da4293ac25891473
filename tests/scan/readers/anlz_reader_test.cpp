/*
 * Builds analysis files in memory and checks what parse_anlz makes of them. One sample file serves
 * the whole set: it is decoded intact, then with a damaged header, then cut at each length, then
 * with random bytes replaced. The last two runs mostly look for crashes, since an altered file may
 * parse or be refused.
 */
#include "scan/readers/anlz_reader.h"

#include <random>

#include <gtest/gtest.h>

#include "scan/anlz_builder.h"

namespace {

using scan::rekordbox::AnlzSection;

std::expected<scan::rekordbox::AnlzFile, scan::rekordbox::AnlzParseError> parse(const std::string& s) {
  return scan::rekordbox::parse_anlz(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Five sections in a fixed order, which the decoding test addresses by index 0 to 4. Adding or
// moving one means changing those indexes.
std::string sample_file() {
  return anlz_test::Builder()
      .other("PVBR", std::string(400, '\x01'))
      .beat_grid({{12800, 100}, {12800, 568}, {12900, 215340}})
      .cue_list({1, 0, 2})
      .cue_list({3, 0}, true)
      .path(u"/Contents/Artist/s\u00f6ng.mp3")
      .bytes();
}

TEST(AnlzReader, DecodesSectionsInFileOrder) {
  auto file = parse(sample_file());
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_EQ(file->sections.size(), 5u);
  EXPECT_EQ(file->sections[0].kind, AnlzSection::Kind::Other);
  EXPECT_EQ(file->sections[0].fourcc, "PVBR");
  const auto& grid = file->sections[1];
  ASSERT_EQ(grid.kind, AnlzSection::Kind::BeatGrid);
  ASSERT_EQ(grid.beats.size(), 3u);
  EXPECT_EQ(grid.beats[2].tempo, 12900);
  EXPECT_EQ(grid.beats[2].time_ms, 215340u);
  EXPECT_EQ(file->sections[2].hot_cues, (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_EQ(file->sections[3].kind, AnlzSection::Kind::ExtendedCueList);
  EXPECT_EQ(file->sections[3].hot_cues, (std::vector<std::uint32_t>{3, 0}));
  // The path goes in as UTF-16 and comes out as UTF-8, so U+00F6 becomes the two bytes C3 B6.
  EXPECT_EQ(file->sections[4].path, "/Contents/Artist/s\xc3\xb6ng.mp3");
}

TEST(AnlzReader, RefusesBadHeaders) {
  std::string good = sample_file();
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_length = good;
  // Bytes 8 to 11 hold the file length, highest byte first, so this changes the declared length by
  // one.
  bad_length[11] ^= 1;
  for (const std::string& s : {std::string(), bad_magic, bad_length, good.substr(0, 10)}) {
    auto r = parse(s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("file header"), std::string::npos) << r.error().message;
  }
}

TEST(AnlzReader, SurvivesTruncationAtEveryByteAndCorruption) {
  const std::string good = sample_file();
  for (std::size_t n = 0; n < good.size(); ++n) {
    std::string cut = good.substr(0, n);
    // Keep the declared file length consistent so the section parsers are reached too.
    if (n >= 12) {
      std::string len = anlz_test::Builder::be32(static_cast<std::uint32_t>(n));
      cut.replace(8, 4, len);
    }
    auto r = parse(cut);
    if (r) {
      // The sample's only grid has 3 beats, so a shortened file must not yield more.
      for (const auto& s : r->sections) EXPECT_LE(s.beats.size(), 3u);
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string mutated = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) mutated[rng() % mutated.size()] = static_cast<char>(rng());
    (void)parse(mutated);
  }
}

}  // namespace
