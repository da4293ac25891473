#include "graph/compact_file_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/record_codec.h"
#include "graph/record_json.h"

namespace {

// Nodes whose stored lines between them use every member form: the plain
// node, and every optional member present with escapes in texts and tokens.
std::vector<graph::FileNode> sample_nodes() {
  graph::FileNode plain;
  plain.id = "6f0c2a9e-3b1d-4f7a-9c55-0d8e1f2a3b4c";
  plain.path = "/v/notes";
  plain.relative_path = "notes";
  plain.size = 12;
  plain.allocated_size = 4096;
  plain.mime_type = "application/octet-stream";
  plain.modified_at = kit::Timestamp{1709647629, 0};
  plain.filename_tokens = {"notes"};
  plain.volume_id = "root-v";

  graph::FileNode full = plain;
  full.path = "/v/Mix \"live\"\t\x01/ünïcode/track.mp3";
  full.relative_path = "Mix \"live\"\\track.mp3";
  full.size = UINT64_MAX;
  full.allocated_size = 0;
  full.blake3_hash = std::string(64, 'b');
  full.blake3_hash_is_sampled = true;
  full.perceptual_hash = "00ff";
  full.content_signature = "back\\slash only";
  full.created_at = kit::Timestamp{-1, 500000000};
  full.modified_at = kit::Timestamp{1709647629, 1};
  full.last_used_at = kit::Timestamp{1709647629, 250000};
  full.last_used_source = graph::LastUsedSource::Spotlight;
  full.extension = "mp3";
  full.filename_tokens = {"mix", "li\"ve", "é"};
  full.media_metadata = graph::MediaMeta{1, 2, 0.5, "c", 3};
  full.assessment = graph::NodeAssessment{
      graph::Classification::Cache, 0.5, 0.25, graph::DecisionSource::Model,
      {{graph::EvidenceKind::PathToken, "é", 1.0, {}}}, "r"};
  full.is_sacred = true;
  full.sacred_provenance =
      graph::SacredProvenance{{graph::SacredReason::DirectPatternMatch}, "p", {}};
  full.audio_metadata = graph::AudioMetadata{};
  full.audio_metadata->truth_conflict = std::vector{graph::AudioTruthConflict::Bpm};

  return {plain, full};
}

std::string to_json(const graph::FileNode& node) {
  std::string out;
  EXPECT_TRUE(graph::write_json(out, node).has_value());
  return out;
}

// The quick reader and the general reader must agree on `text`: whatever
// the quick one accepts, the general one reads to the same record, and the
// public reader gives the general reader's record or error. `reused` is
// filled by earlier texts, so members the quick reader forgets to set show.
void expect_agreement(const std::string& text, graph::FileNode& reused) {
  auto general = graph::json::read_whole<graph::FileNode>(text);
  if (graph::read_compact_file_node(text, reused)) {
    ASSERT_TRUE(general.has_value()) << "quick reader accepted: " << text;
    EXPECT_EQ(reused, *general) << text;
  }
  auto read = graph::read_file_node(text);
  ASSERT_EQ(read.has_value(), general.has_value()) << text;
  if (read) {
    EXPECT_EQ(*read, *general) << text;
  } else {
    EXPECT_EQ(read.error().to_string(), general.error().to_string()) << text;
  }
}

TEST(CompactFileNode, ReadsEveryWrittenFormItself) {
  graph::FileNode reused = sample_nodes()[1];
  for (const graph::FileNode& node : sample_nodes()) {
    std::string text = to_json(node);
    ASSERT_TRUE(graph::read_compact_file_node(text, reused)) << text;
    EXPECT_EQ(reused, node) << text;
  }
}

// Every truncation and single-byte change of each stored line, and the
// texts the compact form does not cover, read alike on both paths.
TEST(CompactFileNode, AgreesWithTheGeneralReaderOnDamagedAndOtherTexts) {
  const std::string replacements = "\"\\{}[],:0n \x80\x01";
  graph::FileNode reused = sample_nodes()[1];
  for (const graph::FileNode& node : sample_nodes()) {
    const std::string text = to_json(node);
    for (std::size_t at = 0; at <= text.size(); ++at) {
      expect_agreement(text.substr(0, at), reused);
      if (at == text.size()) break;
      for (char c : replacements) {
        std::string damaged = text;
        damaged[at] = c;
        expect_agreement(damaged, reused);
      }
      std::string cut = text;
      cut.erase(at, 1);
      expect_agreement(cut, reused);
    }
  }
  const std::string plain = to_json(sample_nodes()[0]);
  const std::string tail = plain.substr(plain.find(",\"extension\""));
  const std::string head = plain.substr(0, plain.find(",\"extension\""));
  for (const std::string& text : {
           " " + plain,
           plain + "\n",
           head + ",\"last_used_at\":null,\"last_used_source\":null" + tail,
           head + ",\"last_used_source\":\"spotlight\",\"last_used_at\":\"2024-03-05T14:07:09Z\"" + tail,
           head + ",\"last_used_source\":{\"unknown\":null}" + tail,
           head + ",\"last_used_source\":\"unknown\"" + tail.substr(0, tail.find("[")) + "[]" +
               tail.substr(tail.find("]") + 1),
           head + ",\"last_used_source\":\"Spotlight\"" + tail,
           head + ",\"modified_at\":\"2024-03-05T14:07:09Z\"" + tail,
           plain.substr(0, plain.size() - 1) + ",\"audio_metadata\":null}",
           plain.substr(0, plain.size() - 1) + ",\"extra\":[1,{\"a\":null}]}",
       }) {
    expect_agreement(text, reused);
  }
  // Numbers and times in forms the writer does not use.
  for (const char* size : {"-0", "0", "00", "1e3", "1.0", "18446744073709551616", " 12"}) {
    std::string text = plain;
    text.replace(text.find("12"), 2, size);
    expect_agreement(text, reused);
  }
  for (const char* time : {"2024-03-05T16:07:09+02:00", "2024-03-05t14:07:09z", "2024-02-30T00:00:00Z",
                           "2024-03-05T14:07:09.1234567891Z", "\\u0032024-03-05T14:07:09Z"}) {
    std::string text = plain;
    text.replace(text.find("2024-03-05T14:07:09Z"), 20, time);
    expect_agreement(text, reused);
  }
}

}  // namespace
