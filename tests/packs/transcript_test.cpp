// Sidecar names, the sidecar reader and writer, the reader of transcription
// program output, and the search over sidecars.
#include "packs/transcript.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace packs::transcript {
namespace {

namespace fs = std::filesystem;

// Checks the transcript functions mostly through real files: what the writer puts on disk is
// compared byte for byte, read back, searched and listed. Tests that work on strings alone are
// plain, while the rest share this fixture, whose object, and so whose folder, is new for each
// test. Good sidecars are built by the program's own serializer, so search and listing run on its
// real format, and broken ones are written as raw text.
class TranscriptFiles : public ::testing::Test {
 protected:
  // Makes missing parent folders and replaces an existing file. The stream is a temporary, so the
  // text is flushed and closed before the path is returned and a reader can open it at once.
  std::string file(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  // A sidecar for `media` with the given segment texts (placed as it is,
  // even where the program writes none, as in a ".git" folder).
  void sidecar(const std::string& name, const std::string& media, const std::vector<std::string>& texts) {
    TranscriptSidecar s = TranscriptSidecar::empty_for(media, TranscriptTier::Local);
    std::uint64_t at = 0;
    // Segments lie end to end, 10 ms each: three texts get 0-10, 10-20 and 20-30. The comma keeps
    // both steps in the loop body and pushes before `at` moves on.
    for (const std::string& t : texts) s.segments.push_back({at, at + 10, t}), at += 10;
    auto text = to_json(s);
    // This assertion needs a function returning void, and a failure leaves only this helper: the
    // calling test goes on without the file.
    ASSERT_TRUE(text);
    file(name, *text);
  }

  // Must stay declared before `dir_`, which is initialized from it; members are set up in the
  // order of declaration.
  const vd_test::TempDir tmp_{"transcript"};
  const fs::path dir_ = tmp_.path();
};

// Gives the exact bytes, whitespace included. A file that cannot be opened reads as an empty
// string, so it shows up as a mismatch in the caller.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SidecarNames, PathsAndTheNameTest) {
  const struct {
    const char* media;
    const char* sidecar;
  } paths[] = {{"/m/talk.mp4", "/m/talk.transcript.json"}, {"/m/talk", "/m/talk.transcript.json"},
               {"a.tar.gz", "a.tar.transcript.json"},       {"/m/.hidden", "/m/.hidden.transcript.json"},
               {"/", "/"},                                  {"/m/..", "/m/.."}};
  // Only the last extension is replaced, so "a.tar.gz" keeps its ".tar", and the leading dot of
  // ".hidden" starts no extension. Paths that end in no file name, "/" and "..", come back
  // unchanged.
  for (const auto& c : paths) EXPECT_EQ(sidecar_path_for(c.media), c.sidecar) << c.media;
  // The suffix is matched without regard to case and may be the whole name, but its leading dot is
  // required. The last component decides, so a trailing ".." fails.
  EXPECT_TRUE(is_transcript_sidecar_path("/x/NAME.TRANSCRIPT.JSON"));
  EXPECT_TRUE(is_transcript_sidecar_path(".transcript.json"));
  EXPECT_FALSE(is_transcript_sidecar_path("/x/transcript.json"));
  EXPECT_FALSE(is_transcript_sidecar_path("/x/a.transcript.json/.."));
}

TEST_F(TranscriptFiles, OutPathInsideAFolderOrAsGiven) {
  // An existing folder receives the default name, taken from the media's stem. "/" has no stem and
  // falls back to "media"; a path that is not a folder is used as given, without the sidecar
  // suffix.
  EXPECT_EQ(resolve_transcript_out_path("/m/talk.wav", dir_.string()), (dir_ / "talk.transcript.json").string());
  EXPECT_EQ(resolve_transcript_out_path("/", dir_.string()), (dir_ / "media.transcript.json").string());
  EXPECT_EQ(resolve_transcript_out_path("/m/talk.wav", (dir_ / "new.json").string()), (dir_ / "new.json").string());
}

TEST_F(TranscriptFiles, SidecarsRoundTripAndBadOnesAreNamed) {
  // The byte \xff is not valid UTF-8; in the file it appears as the replacement character, bytes
  // EF BF BD.
  TranscriptSidecar s = TranscriptSidecar::empty_for("/m/a\xff.wav", TranscriptTier::Local);
  // A fixed time makes the whole file predictable: 1,700,000,000 seconds is 2023-11-14T22:13:20Z.
  s.created_at = kit::Timestamp{1'700'000'000, 0};
  s.segments.push_back({0, 1500, "hi"});
  const std::string path = (dir_ / "sub/a.transcript.json").string();
  ASSERT_TRUE(write_sidecar(path, s));
  // "sub" did not exist, so the writer made it. The unset language is left out rather than written
  // as null, and no newline ends the file.
  EXPECT_EQ(read(path),
            "{\n  \"version\": 1,\n  \"source_path\": \"/m/a\xef\xbf\xbd.wav\",\n  \"tier\": \"local\",\n"
            "  \"segments\": [\n    {\n      \"start_ms\": 0,\n      \"end_ms\": 1500,\n      \"text\": \"hi\"\n"
            "    }\n  ],\n  \"created_at\": \"2023-11-14T22:13:20Z\"\n}");
  // Its folder is opened as every output's: one whose link leads into a
  // ".ssh" folder is refused, and nothing is made there.
  fs::create_directories(dir_ / "home/.ssh");
  fs::create_directory_symlink(dir_ / "home/.ssh", dir_ / "door");
  auto refused = write_sidecar((dir_ / "door/new/a.transcript.json").string(), s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("which is protected"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_empty(dir_ / "home/.ssh"));
  auto back = read_sidecar(path);
  ASSERT_TRUE(back) << back.error();
  // Holds only because `s` itself carries the replacement character by now, since the raw byte
  // cannot come back from the file.
  EXPECT_EQ(back->source_path, s.source_path);
  EXPECT_EQ(back->segments[0].end_ms, 1500u);
  EXPECT_FALSE(back->language);

  // An explicit null language reads like an absent one, and the unknown key "extra" is ignored.
  const std::string null_language = file(
      "n.transcript.json",
      R"({"version":1,"source_path":"m","tier":"off","language":null,"segments":[],"created_at":"2024-01-01T00:00:00Z","extra":1})");
  ASSERT_TRUE(read_sidecar(null_language));
  EXPECT_FALSE(read_sidecar(null_language)->language);

  const struct {
    const char* text;
    const char* contains;
  } bad[] = {
      {R"({"version":1,"source_path":"m","tier":"local","segments":[]})", "missing field `created_at`"},
      {R"({"version":1,"version":1,"source_path":"m","tier":"local","segments":[],"created_at":"2024-01-01T00:00:00Z"})",
       "duplicate field `version`"},
      {R"({"version":1,"source_path":"m","tier":"cloud","segments":[],"created_at":"2024-01-01T00:00:00Z"})",
       "`off`, `local`"},
      {"[1]", "struct TranscriptSidecar"},
  };
  for (const auto& c : bad) {
    // One name serves all cases, as each write replaces the previous text.
    const std::string p = file("bad.transcript.json", c.text);
    auto result = read_sidecar(p);
    ASSERT_FALSE(result) << c.text;
    EXPECT_TRUE(result.error().starts_with("invalid transcript sidecar " + p + ": ")) << result.error();
    EXPECT_NE(result.error().find(c.contains), std::string::npos) << result.error();
  }
  auto missing = read_sidecar((dir_ / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to read ")) << missing.error();
}

TEST(WhisperOutput, ShapesAndTimeRules) {
  const struct {
    const char* text;
    // Times under "segments" and in a bare array are seconds, "offsets" are milliseconds. "1.5"
    // becomes 1500, 0.0005 rounds up to 1, negative or unusable times become 0, and a missing end
    // takes the start. Blank texts are dropped.
    std::vector<TranscriptSegment> segments;
    std::optional<std::string> language;
  } cases[] = {
      {R"({"segments":[],"text":"  whole text ","language":"en"})", {{0, 0, "whole text"}}, "en"},
      {R"({"segments":[{"start":"1.5","text":" a "},{"start":-1,"end":2,"text":"b"},{"text":"   "},{"start":0.0005,"text":"c"}]})",
       {{1500, 1500, "a"}, {0, 2000, "b"}, {1, 1, "c"}},
       std::nullopt},
      {R"({"transcription":[{"offsets":{"from":100,"to":2500},"text":"  hi  "},{"text":" "},{"offsets":{"from":-5},"text":"x"}]})",
       {{100, 2500, "hi"}, {0, 0, "x"}},
       std::nullopt},
      {R"([{"start":1,"end":2,"text":"arr"},5])", {{1000, 2000, "arr"}}, std::nullopt},
      {R"({"segments":[{"start":"abc","end":"inf","text":"t"}],"language":3})", {{0, 0, "t"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = parse_whisper_json(c.text);
    ASSERT_TRUE(out) << c.text << ": " << out.error();
    // Stops a short result before the loop indexes past its end.
    ASSERT_EQ(out->segments.size(), c.segments.size()) << c.text;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(out->segments[i].start_ms, c.segments[i].start_ms) << c.text << " #" << i;
      EXPECT_EQ(out->segments[i].end_ms, c.segments[i].end_ms) << c.text << " #" << i;
      EXPECT_EQ(out->segments[i].text, c.segments[i].text) << c.text << " #" << i;
    }
    EXPECT_EQ(out->language, c.language) << c.text;
  }
  EXPECT_EQ(parse_whisper_json(R"({"segments":[],"text":"  "})").error(),
            "whisper JSON contained no usable segments or text");
  EXPECT_TRUE(parse_whisper_json("{nope").error().starts_with("whisper output is not valid JSON: "));
}

TEST_F(TranscriptFiles, SearchScoresOrdersAndLimits) {
  sidecar("b/one.transcript.json", "/m/one.wav", {"HELLO there, hello", "nothing", " Hello "});
  sidecar("a/two.transcript.json", "/m/two.wav", {"say hello", "aaaa"});
  // The malformed sidecar is passed over and does not fail the search.
  file("a/broken.transcript.json", "{not json");
  // The query is trimmed and case is ignored; a limit of 0 still returns all three hits.
  auto hits = search_transcripts(dir_.string(), "  Hello ", 0);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].score, 2.0f);
  EXPECT_EQ((*hits)[0].media_path, "/m/one.wav");
  EXPECT_EQ((*hits)[0].segment_index, 0u);
  // Equal scores: sidecar path first, then segment index.
  EXPECT_EQ((*hits)[1].sidecar_path, (dir_ / "a/two.transcript.json").string());
  EXPECT_EQ((*hits)[2].segment_index, 2u);
  EXPECT_EQ((*hits)[2].score, 1.0f);
  // Matches are counted without overlap: "aaaa" holds "aa" twice, where overlapping matches would
  // make three.
  EXPECT_EQ((*search_transcripts(dir_.string(), "aa", 5))[0].score, 2.0f);

  // Collection stops at the limit in path order, before ordering by score.
  auto one = search_transcripts(dir_.string(), "hello", 1);
  ASSERT_EQ(one->size(), 1u);
  // "a/two" comes before "b/one", so its hit with score 1 fills the limit and the better one,
  // score 2, is never collected.
  EXPECT_EQ((*one)[0].media_path, "/m/two.wav");

  const std::string json = *to_json(*one);
  // A whole score keeps its decimal point, and the newline right after it shows that no field
  // follows.
  EXPECT_NE(json.find("\"score\": 1.0\n"), std::string::npos) << json;
  EXPECT_EQ(*to_json(std::vector<TranscriptSearchHit>{}), "[]");
  EXPECT_EQ(*to_json(std::vector<TranscriptSearchHit>{{"/m/a.wav", "/s/a.json", 3, 1000, 2500, "hi", 0.5f}}),
            "[\n  {\n    \"media_path\": \"/m/a.wav\",\n    \"sidecar_path\": \"/s/a.json\",\n"
            "    \"segment_index\": 3,\n    \"start_ms\": 1000,\n    \"end_ms\": 2500,\n    \"text\": \"hi\",\n"
            "    \"score\": 0.5\n  }\n]");

  EXPECT_EQ(search_transcripts(dir_.string(), "  ", 0).error(), "transcript search query must be non-empty");
  EXPECT_EQ(search_transcripts((dir_ / "absent").string(), "x", 0).error(),
            "transcript search root does not exist: " + (dir_ / "absent").string());
  EXPECT_EQ(search_transcripts(file("plain", "x"), "x", 0).error(),
            "transcript search root is not a directory: " + (dir_ / "plain").string());
}

TEST_F(TranscriptFiles, ListingPrunesFoldersDepthAndLinks) {
  sidecar("keep.transcript.json", "m", {"x"});
  sidecar(".git/hidden.transcript.json", "m", {"x"});
  sidecar("node_modules/pkg.transcript.json", "m", {"x"});
  std::string deep;
  // Eleven folders put "level12" at depth 12, counting the file itself, which is the deepest level
  // listed; one more "d/" puts "level13" out of reach.
  for (int i = 0; i < 11; ++i) deep += "d/";
  sidecar(deep + "level12.transcript.json", "m", {"x"});
  sidecar(deep + "d/level13.transcript.json", "m", {"x"});
  // The link has a valid sidecar name and target, yet only the real file may be listed.
  fs::create_symlink(dir_ / "keep.transcript.json", dir_ / "link.transcript.json");
  auto listed = list_sidecars_under(dir_.string());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{(dir_ / (deep + "level12.transcript.json")).string(),
                                               (dir_ / "keep.transcript.json").string()}));
  // A pruned folder name yields nothing even when it is the root itself, although a sidecar lies
  // in it.
  EXPECT_TRUE(list_sidecars_under((dir_ / "node_modules").string())->empty());
}

}  // namespace
}  // namespace packs::transcript
