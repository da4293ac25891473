#include "scan/walk/file_record.h"

#include <gtest/gtest.h>

namespace {

// A node filled over another one holds exactly what a fresh node made
// from its record holds: nothing of the earlier node is left behind, in
// either direction, whatever parts each has.
TEST(FileRecordTest, NodeFilledOverAnotherEqualsAFreshOne) {
  graph::MediaMeta media;
  media.width = 640;
  media.codec = "png";
  graph::NodeAssessment assessment;
  assessment.classification = graph::Classification::MigrationArtifact;
  assessment.rationale = "old";
  graph::AudioMetadata audio;
  audio.title = "song";

  scan::walk::FileRecord rich;
  rich.id = "11111111-1111-4111-8111-111111111111";
  rich.path.text = "/root/some_long-name.of.tokens.png";
  rich.relative_path = "some_long-name.of.tokens.png";
  rich.size = 10;
  rich.allocated_size = 4096;
  rich.blake3_hash = std::string_view("ab");
  rich.perceptual_hash = std::string_view("cd");
  rich.extension = std::string_view("png");
  rich.mime_type = "image/png";
  rich.created_at = kit::Timestamp{1, 2};
  const scan::walk::LastUse last_use{kit::Timestamp{3, 4}, graph::LastUsedSource{}};
  rich.last_use = &last_use;
  rich.blake3_hash_is_sampled = true;
  rich.is_sacred = true;
  rich.sacred_direct = true;
  rich.inherited_from = "/root";
  rich.assessment = &assessment;
  rich.audio_metadata = &audio;

  scan::walk::FileRecord bare;
  bare.id = "22222222-2222-4222-8222-222222222222";
  bare.path.text = "/root/x";
  bare.relative_path = "x";
  bare.mime_type = "application/octet-stream";

  graph::FileNode viewed_node = scan::walk::make_file_node(rich, "vol");
  viewed_node.id = "33333333-3333-4333-8333-333333333333";
  viewed_node.content_signature = "sig";
  viewed_node.media_metadata = media;  // a record has media metadata only through the node it views
  const scan::walk::FileRecords viewed = scan::walk::FileRecords::viewing(std::span(&viewed_node, 1));

  const graph::FileNode made_rich = scan::walk::make_file_node(rich, "vol");
  EXPECT_EQ(made_rich.filename_tokens, (std::vector<std::string>{"some", "long", "name", "of", "tokens", "png"}));
  ASSERT_TRUE(made_rich.sacred_provenance && made_rich.audio_metadata && made_rich.assessment &&
              made_rich.last_used_at);
  ASSERT_TRUE(viewed.records[0].media_metadata());
  EXPECT_EQ(made_rich.sacred_provenance->inherited_from, "/root");

  const std::vector<const scan::walk::FileRecord*> records{&rich, &bare, &viewed.records[0]};
  for (const scan::walk::FileRecord* first : records) {
    for (const scan::walk::FileRecord* second : records) {
      SCOPED_TRACE(std::string(first->id) + " then " + std::string(second->id));
      graph::FileNode node;
      scan::walk::fill_file_node(*first, "vol", node);
      scan::walk::fill_file_node(*second, "other", node);
      EXPECT_EQ(node, scan::walk::make_file_node(*second, "other"));
    }
  }
}

// A stage that gives a viewing record a new assessment or tags sees them in
// the node made of it; everything else comes from the viewed node.
TEST(FileRecordTest, ViewingRecordKeepsWhatAStageGaveIt) {
  graph::FileNode viewed_node;
  viewed_node.id = "44444444-4444-4444-8444-444444444444";
  viewed_node.path = "/root/a.mp3";
  viewed_node.content_signature = "sig";
  scan::walk::FileRecords viewed = scan::walk::FileRecords::viewing(std::span(&viewed_node, 1));

  EXPECT_EQ(scan::walk::make_file_node(viewed.records[0], "vol"), viewed_node);

  graph::NodeAssessment assessment;
  assessment.classification = graph::Classification::MigrationArtifact;
  graph::AudioMetadata audio;
  audio.title = "song";
  viewed.records[0].assessment = &assessment;
  viewed.records[0].audio_metadata = &audio;
  const graph::FileNode node = scan::walk::make_file_node(viewed.records[0], "vol");
  ASSERT_TRUE(node.assessment && node.audio_metadata);
  EXPECT_EQ(node.assessment->classification, graph::Classification::MigrationArtifact);
  EXPECT_EQ(node.audio_metadata->title, "song");
  EXPECT_EQ(node.content_signature, viewed_node.content_signature);
}

}  // namespace
