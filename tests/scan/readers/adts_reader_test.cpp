/*
 * Feeds byte strings from the audio fixtures to the ADTS frame counter and checks the frame count,
 * sample rate, duration and bitrate it derives. Streams with known figures come first, then data
 * that holds no ADTS frame, then cut and randomly altered streams, where only an upper bound on
 * the count can be checked. The tests go through estimate(), which hands over the string's bytes
 * as a span.
 */
#include "scan/readers/adts_reader.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "scan/audio_fixtures.h"

namespace {

std::optional<scan::adts::AdtsEstimate> estimate(const std::string& s) {
  return scan::adts::estimate_bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(AdtsReader, CountsFramesAfterTagsAndJunk) {
  // 100 frames of 1024 samples at 48 kHz (index 3) last 2133 ms.
  const std::string frames = audio_test::adts_frames(100, 400, 3);
  const std::string tag = audio_test::id3v2({{"TIT2", "x"}});
  for (const std::string& prefix : {std::string(), tag, tag + std::string(37, '\0'), tag + tag}) {
    auto e = estimate(prefix + frames + audio_test::id3v1("t", "a", "2000"));
    ASSERT_TRUE(e) << prefix.size();
    EXPECT_EQ(e->frames, 100u);
    EXPECT_EQ(e->sample_rate_hz, 48000u);
    EXPECT_EQ(e->duration_ms, 2133u);
    EXPECT_EQ(e->bitrate_kbps, 150u);  // 400 bytes per 21.3 ms
  }
  // A single frame that ends the data counts; a frame cut short does not.
  EXPECT_EQ(estimate(audio_test::adts_frames(1))->frames, 1u);
  // The cut lands inside the third frame, so two remain.
  EXPECT_EQ(estimate(audio_test::adts_frames(3).substr(0, 899))->frames, 2u);
}

TEST(AdtsReader, NoFramesGiveNothing) {
  // The last string needs its explicit length because it contains zero bytes. Its ID3v2 size field
  // claims 2^28 - 1 bytes, though none follow.
  for (const std::string& s : {std::string(), std::string(5000, '\xff'), audio_test::mp3_frames(10),
                               audio_test::id3v2({{"TIT2", "only a tag"}}), std::string("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", 10)}) {
    EXPECT_FALSE(estimate(s)) << s.size();
  }
}

TEST(AdtsReader, SurvivesTruncationAndCorruption) {
  const std::string good = audio_test::id3v2({{"TIT2", "x"}}) + audio_test::adts_frames(6, 120);
  for (std::size_t n = 0; n <= good.size(); ++n) {
    auto e = estimate(good.substr(0, n));
    if (e) {
      EXPECT_LE(e->frames, 6u);
    }
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string mutated = good;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < flips; ++i) mutated[rng() % mutated.size()] = static_cast<char>(rng());
    auto e = estimate(mutated);
    if (e) {
      // An ADTS header takes at least 7 bytes, which bounds the count for altered data.
      EXPECT_LE(e->frames, mutated.size() / 7);
    }
  }
}

}  // namespace
