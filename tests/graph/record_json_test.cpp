/*
 * Pins the stored JSON form of file nodes, cluster nodes, directory nodes and edges. Most tests
 * start from one plain file node and its exact text: the writer must turn the node into that text,
 * and helpers edit the text to make inputs for the reader. Other tests fill in more members and
 * check that writing and then reading gives an equal record. Both sides also have to refuse what
 * cannot be kept, the writer by leaving its output untouched and the reader with a message and a
 * position.
 */
#include "graph/record_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// 2024-03-05T14:07:09Z, and instants a few nanoseconds around it.
constexpr std::int64_t kModifiedSeconds = 1709647629;
const kit::Timestamp kModified{kModifiedSeconds, 0};
// The callers pass less than one second, so the seconds part stays the same and only the fraction
// changes.
kit::Timestamp modified_plus(std::uint32_t nanos) { return {kModifiedSeconds, nanos}; }

// The plain file node of the stored-form example.
graph::FileNode plain_node() {
  // Members not set here are the ones that show as null or false in `kPlainJson`, or do not appear
  // in it, so the two have to change together.
  graph::FileNode node;
  node.id = "6f0c2a9e-3b1d-4f7a-9c55-0d8e1f2a3b4c";
  node.path = "/v/notes";
  node.relative_path = "notes";
  node.size = 12;
  node.allocated_size = 4096;
  node.mime_type = "application/octet-stream";
  node.modified_at = kModified;
  node.filename_tokens = {"notes"};
  node.volume_id = "root-v";
  return node;
}

// Written out by hand and not produced by the writer, so a change to the stored form shows up as a
// difference. The helpers below search it as plain text and rely on its having no spaces, no
// commas or braces inside strings, and just one list, `filename_tokens`.
const std::string kPlainJson =
    R"({"id":"6f0c2a9e-3b1d-4f7a-9c55-0d8e1f2a3b4c","path":"/v/notes","relative_path":"notes",)"
    R"("size":12,"allocated_size":4096,"blake3_hash":null,"blake3_hash_is_sampled":false,)"
    R"("perceptual_hash":null,"content_signature":null,"mime_type":"application/octet-stream",)"
    R"("created_at":null,"modified_at":"2024-03-05T14:07:09Z","extension":null,)"
    R"("filename_tokens":["notes"],"media_metadata":null,"assessment":null,"is_sacred":false,)"
    R"("sacred_provenance":null,"volume_id":"root-v"})";

// Serves any record type with a `write_json` overload. A refusal is reported with its message, but
// the test goes on with the text it has.
template <typename Record>
std::string to_json(const Record& record) {
  std::string out;
  auto written = graph::write_json(out, record);
  EXPECT_TRUE(written.has_value()) << written.error().message;
  return out;
}

// A file node JSON with one member replaced (or added when `key` is new).
std::string plain_with(const std::string& key, const std::string& value) {
  std::string text = kPlainJson;
  // The opening quote and the colon are part of the marker, so "size" does not match inside
  // "allocated_size".
  std::string marker = "\"" + key + "\":";
  auto at = text.find(marker);
  // The key is new: the closing brace is dropped, the member is added at the end and the brace is
  // put back.
  if (at == std::string::npos) return text.substr(0, text.size() - 1) + "," + marker + value + "}";
  auto value_start = at + marker.size();
  // The value ends at the next comma or brace. For a list the search starts at its closing
  // bracket, so commas between elements do not end it early. For `size` it finds the comma after
  // 12 and only those two digits are replaced.
  auto value_end = text.find_first_of(",}", text[value_start] == '[' ? text.find(']', value_start) : value_start);
  return text.substr(0, value_start) + value + text.substr(value_end);
}

// Removes a member together with one comma, so that the rest stays valid JSON. The key must occur
// in `kPlainJson`, since a failed search is not handled.
std::string plain_without(const std::string& key) {
  std::string text = kPlainJson;
  auto at = text.find("\"" + key + "\":");
  auto end = text.find_first_of(",}", text[text.find(':', at) + 1] == '[' ? text.find(']', at) : at);
  // A member in the middle takes the comma after it along.
  if (text[end] == ',') return text.substr(0, at) + text.substr(end + 1);
  // The last member, `volume_id`, has no comma after it, so the one before it goes instead, hence
  // `at - 1`.
  return text.substr(0, at - 1) + text.substr(end);
}

TEST(FileNodeJson, PlainNodeIsTheStoredExampleByteForByte) {
  EXPECT_EQ(to_json(plain_node()), kPlainJson);
  // Reading is checked against a node built in code, so a matching mistake in writer and reader
  // cannot cancel out.
  auto back = graph::read_file_node(kPlainJson);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, plain_node());
  // White space around and inside is fine on reading.
  EXPECT_TRUE(graph::read_file_node(" \n" + kPlainJson + "\t\r\n").has_value());
}

TEST(FileNodeJson, OmittedVersusNull) {
  graph::FileNode node = plain_node();
  // The source is set without a time. In the text it must follow `modified_at` directly, which
  // shows that an unset `last_used_at` is left out, while `extension` stays as null.
  node.last_used_source = graph::LastUsedSource::Spotlight;
  std::string text = to_json(node);
  EXPECT_NE(text.find(R"("modified_at":"2024-03-05T14:07:09Z","last_used_source":"spotlight","extension":null)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("last_used_at"), std::string::npos);
  EXPECT_EQ(text.find("audio_metadata"), std::string::npos);

  node.last_used_at = modified_plus(250000000);
  // Only the width is set. Inside a present `media_metadata` the unset members are written as null
  // and not left out.
  node.media_metadata = graph::MediaMeta{1920, {}, {}, {}, {}};
  node.audio_metadata = graph::AudioMetadata{};
  text = to_json(node);
  EXPECT_NE(text.find(R"("last_used_at":"2024-03-05T14:07:09.250Z","last_used_source":"spotlight")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("media_metadata":{"width":1920,"height":null,"duration_seconds":null,"codec":null,"bitrate":null})"),
            std::string::npos);
  // `audio_metadata` comes after `volume_id`, at the very end, and only when it is set.
  EXPECT_TRUE(text.ends_with(R"("volume_id":"root-v","audio_metadata":{"source":"none","title":null,)"
                             R"("artist":null,"album":null,"year":null,"genre":null,"bpm":null,)"
                             R"("initial_key":null,"duration_ms":null,"bitrate_kbps":null,)"
                             R"("sample_rate_hz":null,"beat_grid_present":null,"hot_cue_count":null}})"))
      << text;
  // Compared before the NaN below goes in, because a NaN would never compare equal.
  EXPECT_EQ(graph::read_file_node(text).value(), node);

  // A duration that is not finite becomes null and the record is still written, unlike an evidence
  // weight or a cluster confidence, which make the writer refuse.
  node.media_metadata->duration_seconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(to_json(node).find(R"("duration_seconds":null)"), std::string::npos);
}

TEST(FileNodeJson, FullyPopulatedNodeReadsBackEqual) {
  graph::FileNode node = plain_node();
  node.path = "/v/Mix \"live\"\t\x01/ünïcode/track.mp3";
  node.blake3_hash = std::string(64, 'a');
  node.blake3_hash_is_sampled = true;
  node.perceptual_hash = "00ff00ff00ff00ff";
  node.content_signature = "sig";
  // One nanosecond before `kModified`, so the fraction needs all nine digits.
  node.created_at = kit::Timestamp{kModifiedSeconds - 1, 999999999};
  node.last_used_at = modified_plus(250000);
  node.last_used_source = graph::LastUsedSource::Unknown;
  node.extension = "mp3";
  node.filename_tokens = {};
  // 1 << 40 does not fit in 32 bits, so a bitrate narrowed on either path would not compare equal.
  node.media_metadata = graph::MediaMeta{1, 2, 0.1, "h264", 1ull << 40};
  node.assessment = graph::NodeAssessment{
      graph::Classification::MediaArchive, 0.75, 1e-7, graph::DecisionSource::Model,
      {{graph::EvidenceKind::PathToken, "mix", 1.0, graph::DecisionSource::DeterministicRule}},
      "because"};
  node.is_sacred = true;
  node.sacred_provenance = graph::SacredProvenance{
      {graph::SacredReason::DirectPatternMatch, graph::SacredReason::UserOverrideProtected},
      "**/Mix*",
      std::nullopt};
  // The values are given by position, so this list depends on the order in which the members of
  // AudioMetadata are declared.
  node.audio_metadata = graph::AudioMetadata{
      graph::AudioSource::Rekordbox, "T", "A", "Al", 2024u, "House", 127.5f, "8A", 360000u,
      320u, 44100u, true, 8u,
      std::vector{graph::AudioTruthConflict::Bpm, graph::AudioTruthConflict::DurationMs}};
  std::string text = to_json(node);
  auto back = graph::read_file_node(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, node);
  EXPECT_NE(text.find(R"("path":"/v/Mix \"live\"\t\u0001/ünïcode/track.mp3")"), std::string::npos);
}

TEST(FileNodeJson, ReaderEdgeCases) {
  struct Case {
    const char* what;
    std::string json;
    std::string error;  // empty: reads
  };
  // Absent `allocated_size` and `created_at` are accepted, but `size` and `volume_id` are
  // required. The sizes sit on the edge of 64 bits: 18446744073709551615 reads and one more is
  // refused, as 4294967296 is for a 32-bit width. For the second `size`, a new member `size2` is
  // added and then renamed, since asking `plain_with` for `size` would replace the first one. The
  // text cut at 40 characters ends inside the id.
  const std::vector<Case> cases = {
      {"no allocated_size", plain_without("allocated_size"), ""},
      {"no created_at", plain_without("created_at"), ""},
      {"no size", plain_without("size"), "missing field `size` at line 1 column"},
      {"no volume_id", plain_without("volume_id"), "missing field `volume_id`"},
      {"extra key", plain_with("note", R"({"a":[1,{"b":null}],"c":"\u00e9"})"), ""},
      {"second size", plain_with("size2", "1").replace(plain_with("size2", "1").find("size2"), 5, "size"),
       "duplicate field `size`"},
      {"Spotlight", plain_with("last_used_source", R"("Spotlight")"),
       "unknown variant `Spotlight`, expected `spotlight` or `unknown`"},
      {"spotlight", plain_with("last_used_source", R"("spotlight")"), ""},
      {"offset time", plain_with("modified_at", R"("2024-03-05T16:07:09+02:00")"), ""},
      {"bad time", plain_with("modified_at", R"("yesterday")"), "at line 1 column"},
      {"date only", plain_with("modified_at", R"("2024-03-05")"), "at line 1 column"},
      {"time as number", plain_with("modified_at", "17"), "invalid type: integer `17`"},
      {"negative size", plain_with("size", "-1"), "invalid value: integer `-1`, expected u64"},
      {"fractional size", plain_with("size", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"size as text", plain_with("size", R"("12")"), R"(invalid type: string "12", expected u64)"},
      {"null size", plain_with("size", "null"), "invalid type: null, expected u64"},
      {"huge size", plain_with("size", "18446744073709551616"), "invalid value: integer"},
      {"max size", plain_with("size", "18446744073709551615"), ""},
      {"wide width", plain_with("media_metadata", R"({"width":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"media as list", plain_with("media_metadata", "[1]"), "invalid type: sequence, expected struct MediaMeta"},
      {"null path", plain_with("path", "null"), "invalid type: null, expected a string"},
      {"bool as int", plain_with("is_sacred", "0"), "invalid type: integer `0`, expected a boolean"},
      {"tokens not list", plain_with("filename_tokens", R"("notes")"), "expected a sequence"},
      {"trailing", kPlainJson + " {}", "trailing characters"},
      {"two values", kPlainJson + kPlainJson, "trailing characters"},
      {"array", "[]", "invalid type: sequence, expected struct FileNode"},
      {"string", R"("x")", R"(invalid type: string "x", expected struct FileNode)"},
      {"empty", "", "EOF while parsing a value"},
      {"cut short", kPlainJson.substr(0, 40), "EOF while parsing"},
      {"raw control", plain_with("relative_path", "\"a\tb\""), "control character"},
      {"bad UTF-8", plain_with("relative_path", "\"a\xc3\x28\""), "invalid unicode code point"},
      {"lone surrogate", plain_with("relative_path", R"("\ud800x")"), "lone leading surrogate"},
      {"pair", plain_with("relative_path", R"("\ud83d\ude00")"), ""},
      {"trailing comma", plain_with("filename_tokens", R"(["a",])"), "trailing comma"},
      {"leading zero", plain_with("size", "012"), "invalid number"},
  };
  for (const Case& c : cases) {
    auto read = graph::read_file_node(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.what << ": " << read.error().to_string();
    } else {
      // Ends the test on an unexpected success, as there would be no error to look into below.
      ASSERT_FALSE(read.has_value()) << c.what;
      // Only a part of the message is compared, so a case can leave out the column, which shifts
      // with the edited text.
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
          << c.what << ": " << read.error().to_string();
    }
  }
}

TEST(FileNodeJson, ReadValuesAndPositions) {
  auto node = graph::read_file_node(plain_with("modified_at", R"("2024-03-05T16:07:09+02:00")"));
  // The offset is not kept: 16:07:09+02:00 is stored as 14:07:09Z, so writing the node gives the
  // plain text again.
  EXPECT_EQ(to_json(node.value()), kPlainJson);
  // An absent `allocated_size` cannot be told from a stored 0 after reading.
  EXPECT_EQ(graph::read_file_node(plain_without("allocated_size"))->allocated_size, 0u);
  EXPECT_FALSE(graph::read_file_node(plain_without("created_at"))->created_at.has_value());
  // The two escapes form one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 is U+1F600, which
  // takes four bytes in UTF-8.
  EXPECT_EQ(graph::read_file_node(plain_with("relative_path", R"("\ud83d\ude00")"))->relative_path,
            "\xF0\x9F\x98\x80");

  auto bad = graph::read_file_node("{\n  \"id\": \"x\",\n  \"size\": -4\n}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().position.line, 3u);
  // Lines and columns count from 1, and the column is that of the last character of the number:
  // two spaces, six for "size" in quotes, the colon, a space, then the minus at 11 and the 4 at
  // 12.
  EXPECT_EQ(bad.error().to_string(), "invalid value: integer `-4`, expected u64 at line 3 column 12");
}

// Leaves the other media members unset, so the duration is the only real in the written line.
graph::FileNode with_duration(double seconds) {
  graph::FileNode node = plain_node();
  node.media_metadata = graph::MediaMeta{{}, {}, seconds, {}, {}};
  return node;
}

graph::FileNode created(kit::Timestamp time) {
  graph::FileNode node = plain_node();
  node.created_at = time;
  return node;
}

// Escapes, reals and the three time precisions as the stored records write
// them; each node reads back equal.
TEST(FileNodeJson, TokenForms) {
  graph::FileNode escaped = plain_node();
  escaped.relative_path = "a\tb\"c\x01\\/\x7f\u00e9\b\f\n\r";
  struct Case {
    graph::FileNode node;
    std::string piece;  // a piece of the written line
  };
  // The duration pieces end with the comma that follows the value, so extra digits would not
  // match. The timestamp {-1, 500000000} counts its fraction forward from second -1, which gives
  // half a second before 1970 and the text 23:59:59.500.
  const std::vector<Case> cases = {
      {escaped, R"("relative_path":"a\tb\"c\u0001\\/)" "\x7f\u00e9" R"(\b\f\n\r")"},
      {created(kModified), R"("created_at":"2024-03-05T14:07:09Z")"},
      {created(modified_plus(250000000)), R"("created_at":"2024-03-05T14:07:09.250Z")"},
      {created(modified_plus(250000)), R"("created_at":"2024-03-05T14:07:09.000250Z")"},
      {created(modified_plus(1)), R"("created_at":"2024-03-05T14:07:09.000000001Z")"},
      {created(kit::Timestamp{-1, 500000000}), R"("created_at":"1969-12-31T23:59:59.500Z")"},
      {with_duration(1.0), R"("duration_seconds":1.0,)"},
      {with_duration(0.25), R"("duration_seconds":0.25,)"},
      {with_duration(100.0), R"("duration_seconds":100.0,)"},
      {with_duration(0.00001), R"("duration_seconds":0.00001,)"},
      {with_duration(2.5e-7), R"("duration_seconds":2.5e-7,)"},
      {with_duration(1e16), R"("duration_seconds":1e+16,)"},
      {with_duration(1e15), R"("duration_seconds":1000000000000000.0,)"},
      {with_duration(0.1 + 0.2), R"("duration_seconds":0.30000000000000004,)"},
      {with_duration(-0.0), R"("duration_seconds":-0.0,)"},
  };
  for (const Case& c : cases) {
    std::string text = to_json(c.node);
    EXPECT_NE(text.find(c.piece), std::string::npos) << c.piece << " in " << text;
    auto back = graph::read_file_node(text);
    ASSERT_TRUE(back.has_value()) << c.piece << ": " << back.error().to_string();
    // Equality does not tell -0.0 from 0.0, so for that case it is the text check above that
    // guards the sign.
    EXPECT_EQ(*back, c.node) << c.piece;
  }
}

// A text that is not UTF-8 refuses the record, named by the member that
// holds it (the outermost one, for a text inside a nested record); a bad
// path is named first, then a real that would not read back.
TEST(FileNodeJson, WriterRefusesTextsThatCannotReadBack) {
  using Change = void (*)(graph::FileNode&);
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer
  // `Change`.
  const std::pair<Change, std::string> cases[] = {
      {[](graph::FileNode& n) { n.path = "/v/bad\xff"; }, "path contains invalid UTF-8 characters"},
      {[](graph::FileNode& n) {
         // `id` comes first in the stored order and is bad as well, yet the path has to be the one
         // named.
         n.id = "\xff";
         n.path = "/v/bad\xff";
       },
       "path contains invalid UTF-8 characters"},
      {[](graph::FileNode& n) { n.filename_tokens = {"ok", "bad\xc0\xaf"}; },
       "`filename_tokens` contains invalid UTF-8 characters"},
      {[](graph::FileNode& n) {
         // With two bad texts besides the path, the one that comes first in the stored order is
         // named.
         n.mime_type = "\x80";
         n.volume_id = "\x80";
       },
       "`mime_type` contains invalid UTF-8 characters"},
      {[](graph::FileNode& n) { n.media_metadata = graph::MediaMeta{1, 2, 0.5, "\xfe", {}}; },
       "`media_metadata` contains invalid UTF-8 characters"},
      {[](graph::FileNode& n) {
         n.assessment = graph::NodeAssessment{};
         // The bad text sits two levels down, in the value of an evidence atom, but the message
         // names only `assessment`.
         n.assessment->evidence.push_back({graph::EvidenceKind::PathToken, "\xff", 0.5, {}});
       },
       "`assessment` contains invalid UTF-8 characters"},
      {[](graph::FileNode& n) {
         n.audio_metadata = graph::AudioMetadata{};
         // A lead byte with no continuation byte after it, so a text that merely stops too early
         // is refused too.
         n.audio_metadata->genre = "\xc3";
       },
       "`audio_metadata` contains invalid UTF-8 characters"},
      {[](graph::FileNode& n) {
         n.assessment = graph::NodeAssessment{};
         // Both the value and the weight are bad. The weight is reported, so that check has to
         // come before the one on the texts of the members.
         n.assessment->evidence.push_back({graph::EvidenceKind::PathToken, "\xff", NAN, {}});
       },
       "assessment of node 6f0c2a9e-3b1d-4f7a-9c55-0d8e1f2a3b4c has a non-finite evidence weight"},
  };
  for (const auto& [change, message] : cases) {
    // A fresh node for each case keeps the changes of earlier cases out of the message.
    graph::FileNode node = plain_node();
    change(node);
    // The earlier content must survive a refusal, so a caller that gathers output in one string
    // never ends up with half a record in it.
    std::string out = "kept";
    auto written = graph::write_json(out, node);
    ASSERT_FALSE(written.has_value()) << message;
    EXPECT_EQ(written.error().message, message);
    EXPECT_EQ(out, "kept") << message;
  }
}

graph::ClusterNode sample_cluster() {
  graph::ClusterNode cluster;
  cluster.id = "c1";
  cluster.cluster_type = graph::ClusterType::AudioByBpm;
  cluster.members = {"a", "b"};
  // A whole number on purpose: the text has to show it as 1.0.
  cluster.confidence = 1;
  cluster.rationale = "BPM bucket [120, 125]";
  return cluster;
}

TEST(ClusterNodeJson, WritesReadsAndRefusesNonFiniteConfidence) {
  graph::ClusterNode cluster = sample_cluster();
  const std::string text = to_json(cluster);
  EXPECT_EQ(text,
            R"({"id":"c1","cluster_type":"AudioByBpm","members":["a","b"],"canonical":null,)"
            R"("confidence":1.0,"rationale":"BPM bucket [120, 125]","contains_sacred":false,"assessment":null})");
  EXPECT_EQ(graph::read_cluster_node(text).value(), cluster);

  // All three values without a JSON number are refused. Written as null, as a duration is, they
  // would give a line that the reader rejects, since the cases below show that it does not take
  // null for `confidence`.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The same cluster is changed on each round, and its id c1 is what the message must contain.
    cluster.confidence = bad;
    std::string out;
    auto written = graph::write_json(out, cluster);
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().message.find("cluster c1 has a non-finite confidence"), std::string::npos);
    EXPECT_TRUE(out.empty());
  }

  struct Case {
    std::string json;
    std::string error;
  };
  // Type names must match in case and spelling, so `exact_duplicate` is refused, while the map
  // form with a null value reads. The same case shows that `canonical` and `assessment` may be
  // absent. A second `canonical` is an error and does not replace the first.
  const std::vector<Case> cases = {
      {R"({"id":"c","cluster_type":"exact_duplicate","members":[],"confidence":1,"rationale":"","contains_sacred":false})",
       "unknown variant `exact_duplicate`, expected one of `ExactDuplicate`, `PerceptualDuplicate`"},
      {R"({"id":"c","cluster_type":{"ExactDuplicate":null},"members":[],"confidence":1,"rationale":"","contains_sacred":false})",
       ""},
      {R"({"id":"c","cluster_type":"ExactDuplicate","members":[],"confidence":null,"rationale":"","contains_sacred":false})",
       "invalid type: null, expected f64"},
      {R"({"id":"c","cluster_type":"ExactDuplicate","members":[],"rationale":"","contains_sacred":false})",
       "missing field `confidence`"},
      {R"({"id":"c","cluster_type":"ExactDuplicate","members":[],"confidence":2,"rationale":"","contains_sacred":false,"canonical":"a","canonical":"b"})",
       "duplicate field `canonical`"},
      {R"(null)", "invalid type: null, expected struct ClusterNode"},
  };
  for (const Case& c : cases) {
    auto read = graph::read_cluster_node(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << read.error().to_string();
    }
  }
}

TEST(DirectoryNodeJson, EmptySignalsRoundTripAndMissingSignalsFail) {
  graph::DirectoryNode dir;
  dir.id = "d1";
  dir.path = "/v/proj";
  dir.file_count = 3;
  dir.total_size = 42;
  dir.dominant_type = "rs";
  dir.volume_id = "root-v";
  const std::string text = to_json(dir);
  // An empty signal list is written as [] and not left out, because the reader insists on the key.
  EXPECT_EQ(text,
            R"({"id":"d1","path":"/v/proj","file_count":3,"total_size":42,"dominant_type":"rs",)"
            R"("structure_signals":[],"assessment":null,"is_sacred":false,"sacred_provenance":null,"volume_id":"root-v"})");
  EXPECT_EQ(graph::read_directory_node(text).value(), dir);

  // This text also lacks `dominant_type`, `assessment` and `sacred_provenance`, but the error has
  // to name the signals. An absent list is therefore not read as an empty one.
  auto missing = graph::read_directory_node(
      R"({"id":"d1","path":"/v","file_count":3,"total_size":42,"is_sacred":false,"volume_id":"v"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("missing field `structure_signals`"), std::string::npos);

  // 0x80 is a continuation byte with nothing before it. The message for a directory path is the
  // same as the one for a file path.
  dir.path = "/v/\x80";
  std::string out;
  EXPECT_EQ(graph::write_json(out, dir).error().message, "path contains invalid UTF-8 characters");
}

TEST(EdgeJson, WritesWeightAndEvidence) {
  graph::Edge edge{"a", "b", graph::EdgeType::AudioBpmBucketOf, 0.5, {"bpm 120"}};
  EXPECT_EQ(to_json(edge),
            R"({"source":"a","target":"b","edge_type":"AudioBpmBucketOf","weight":0.5,"evidence":["bpm 120"]})");
  // An edge weight that is not finite becomes null and the edge is still written, whereas a
  // cluster with such a confidence is refused.
  edge.weight = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(to_json(edge).find(R"("weight":null)"), std::string::npos);
  // The snake case name is a second spelling; the JSON above uses the name with capitals.
  EXPECT_EQ(graph::snake_case_name(graph::EdgeType::AudioBpmBucketOf), "audio_bpm_bucket_of");
  EXPECT_EQ(graph::snake_case_name(graph::EdgeType::TemporallyAssociatedWith),
            "temporally_associated_with");
}

}  // namespace

namespace {

// Every truncation and single-byte change of a full stored node either fails
// with a positioned message or reads a node that writes and reads back
// stably; none may crash or read out of bounds.
TEST(FileNodeJson, DamagedTextsFailCleanlyOrReadStably) {
  // Optional and nested members are filled in so that the damage below also lands inside nested
  // objects, lists, reals and enum names.
  graph::FileNode node = plain_node();
  node.blake3_hash = std::string(64, 'b');
  node.last_used_source = graph::LastUsedSource::Spotlight;
  node.media_metadata = graph::MediaMeta{1, 2, 0.5, "c", 3};
  node.assessment = graph::NodeAssessment{graph::Classification::Cache, 0.5, 0.25,
                                          graph::DecisionSource::Model,
                                          {{graph::EvidenceKind::PathToken, "é", 1.0, {}}}, "r"};
  node.sacred_provenance = graph::SacredProvenance{{graph::SacredReason::DirectPatternMatch}, "p", {}};
  node.audio_metadata = graph::AudioMetadata{};
  node.audio_metadata->truth_conflict = std::vector{graph::AudioTruthConflict::Bpm};
  const std::string text = to_json(node);
  // Holds the structural characters of JSON, a digit, a minus, a letter, a space, a control byte
  // and two bytes that are not valid UTF-8 on their own. Where one equals the byte it replaces,
  // the text is undamaged and simply has to read.
  const std::string replacements = "\"\\{}[],:0-x \x80\x01\xff";
  int failures = 0;
  // An ASSERT inside the lambda leaves only the lambda, so the loop goes on with the remaining
  // texts after a failure.
  auto check = [&](const std::string& damaged) {
    auto read = graph::read_file_node(damaged);
    if (!read) {
      ++failures;
      // Lines count from 1, so a zero here would be an error without a position.
      EXPECT_GT(read.error().position.line, 0u) << damaged;
      return;
    }
    std::string again;
    auto written = graph::write_json(again, *read);
    // Whatever the reader accepts, the writer must accept too.
    ASSERT_TRUE(written.has_value()) << written.error().message;
    // The result is compared with the first reading and not with the original node, because a
    // changed byte can give another valid record: a size of 12 with its second digit set to 0
    // reads as 10.
    EXPECT_EQ(graph::read_file_node(again).value(), *read) << damaged;
  };
  // `at` stays below the full length, so each cut lacks at least the closing brace; the first one
  // is the empty text.
  for (std::size_t at = 0; at < text.size(); ++at) {
    check(text.substr(0, at));
    for (char c : replacements) {
      std::string damaged = text;
      damaged[at] = c;
      check(damaged);
    }
  }
  // Keeps the test from passing if the reader were to accept everything.
  EXPECT_GT(failures, 0);
}

}  // namespace
