/*
 * Checks the JSON form of audio metadata in both directions. Written records are compared as text
 * and read back, then a table of texts shows which object and array forms the reader takes and
 * which message it gives for the rest. The last test reads the conflict list from an already
 * parsed tree, which has to follow the same rules as reading it from text.
 */
#include "graph/audio_metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graph/record_codec.h"

namespace {

using graph::AudioMetadata;
using graph::AudioTruthConflict;

std::string to_json(const AudioMetadata& audio) {
  std::string out;
  EXPECT_TRUE(graph::write_json(out, audio));
  return out;
}

TEST(AudioMetadataJson, WritesNullsLeavesOutAbsentConflictsAndKeepsFloatPrecision) {
  AudioMetadata none;
  // Thirteen members appear even when unset, as null; `truth_conflict` is the one that is left
  // out.
  EXPECT_EQ(to_json(none),
            R"({"source":"none","title":null,"artist":null,"album":null,"year":null,"genre":null,)"
            R"("bpm":null,"initial_key":null,"duration_ms":null,"bitrate_kbps":null,)"
            R"("sample_rate_hz":null,"beat_grid_present":null,"hot_cue_count":null})");

  AudioMetadata audio;
  audio.source = graph::AudioSource::Id3;
  audio.bpm = 128.0f;
  audio.truth_conflict = std::vector{AudioTruthConflict::Bpm, AudioTruthConflict::DurationMs};
  std::string text = to_json(audio);
  EXPECT_NE(text.find(R"("bpm":128.0,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("hot_cue_count":null,"truth_conflict":["bpm","duration_ms"]})"));
  EXPECT_EQ(graph::json::read_whole<AudioMetadata>(text).value(), audio);

  // NaN has no JSON form and is written as null, so it comes back as unset. The record therefore
  // does not read back equal, and only `bpm` is checked.
  audio.bpm = std::nanf("");
  audio.truth_conflict.reset();
  text = to_json(audio);
  EXPECT_NE(text.find(R"("bpm":null)"), std::string::npos);
  EXPECT_FALSE(graph::json::read_whole<AudioMetadata>(text)->bpm.has_value());
}

TEST(AudioMetadataJson, ReaderCases) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // An array with thirteen elements and no closing bracket, so that each case can end it in its
  // own way.
  const std::string thirteen = R"(["id3","t",null,null,2024,null,120,null,1000,320,44100,true,3)";
  // The fourteenth element, `truth_conflict`, may be missing, null or a list, but twelve elements
  // are too few and a fifteenth is trailing text. Integer members refuse 2024.0 although it is
  // whole, while `bpm` takes the integer 120. Unknown keys are skipped, but a known key given
  // twice is an error.
  const std::vector<Case> cases = {
      {R"({"source":"id3"})", ""},
      {R"({"source":"ID3"})", "unknown variant `ID3`, expected one of `rekordbox`, `id3`, `filename`, `none`"},
      {R"({"title":"x"})", "missing field `source`"},
      {R"({"source":"id3","genre":"a","genre":"b"})", "duplicate field `genre`"},
      {R"({"source":"id3","mood":["x"]})", ""},
      {R"({"source":"id3","year":2024.0})", "invalid type: floating point `2024.0`, expected u32"},
      {R"({"source":"id3","year":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"source":"id3","bpm":120})", ""},
      {R"({"source":"id3","truth_conflict":[{"bpm":null},"duration_ms"]})", ""},
      {R"({"source":"id3","truth_conflict":["tempo"]})", "unknown variant `tempo`, expected `bpm` or `duration_ms`"},
      {R"({"source":"id3","truth_conflict":[null]})", "invalid type: null, expected variant identifier"},
      {thirteen + "]", ""},
      {thirteen + R"(,["bpm"]])", ""},
      {thirteen + R"(,null,1])", "trailing characters"},
      {R"(["id3","t",null,null,2024,null,120,null,1000,320,44100,true])",
       "invalid length 12, expected struct AudioMetadata with 14 elements"},
      {"7", "invalid type: integer `7`, expected struct AudioMetadata"},
  };
  for (const Case& c : cases) {
    auto read = graph::json::read_whole<AudioMetadata>(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << read.error().to_string();
    }
  }

  auto tempo = graph::json::read_whole<AudioMetadata>(R"({"source":"id3","bpm":120,"bitrate_kbps":null})");
  EXPECT_EQ(tempo->bpm, 120.0f);
  EXPECT_FALSE(tempo->bitrate_kbps.has_value());
  // Thirteen elements leave the conflict list unset, which is not the same as an empty list.
  auto array = graph::json::read_whole<AudioMetadata>(thirteen + "]");
  EXPECT_EQ(array->duration_ms, 1000u);
  EXPECT_FALSE(array->truth_conflict.has_value());
  auto conflicts = graph::json::read_whole<AudioMetadata>(
      R"({"source":"rekordbox","truth_conflict":[{"bpm":null}]})");
  EXPECT_EQ(conflicts->truth_conflict, std::vector{AudioTruthConflict::Bpm});
}

}  // namespace

namespace {

TEST(AudioMetadataJson, ConflictListFromParsedTree) {
  auto tree = kit::json::parse(R"({"c":["duration_ms",{"bpm":null}],"bad":["tempo"],"no":"bpm"})");
  ASSERT_TRUE(tree.has_value());
  std::vector<AudioTruthConflict> conflicts;
  // The order of the list is kept, and the plain name and the single-key map form may be mixed.
  ASSERT_TRUE(graph::read_truth_conflicts(*tree->find("c"), conflicts).has_value());
  EXPECT_EQ(conflicts, (std::vector{AudioTruthConflict::DurationMs, AudioTruthConflict::Bpm}));
  auto bad = graph::read_truth_conflicts(*tree->find("bad"), conflicts);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("unknown variant `tempo`"), std::string::npos);
  // The key exists but holds a string; a lone name is not taken as a list of one.
  EXPECT_FALSE(graph::read_truth_conflicts(*tree->find("no"), conflicts).has_value());
}

}  // namespace
