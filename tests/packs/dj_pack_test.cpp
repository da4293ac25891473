// The DJ census over nodes built in memory, and its JSON.
#include <gtest/gtest.h>

#include "packs/dj_pack.h"

namespace {

// A fixed "now". node() counts its ages back from the same second, so the expected age folders do
// not depend on the clock.
const kit::Timestamp kNow = *kit::from_unix(1'800'000'000);

// The two sizes differ on purpose: 4096 allocated against 4000 of content, so a byte total shows
// which one was summed. With `meta` set, an empty AudioMetadata is attached, since its presence
// alone is what the census tests look at.
graph::FileNode node(const std::string& path, std::int64_t age_days, bool sacred = false, bool meta = false) {
  graph::FileNode n;
  n.path = path;
  n.allocated_size = 4096;
  n.size = 4000;
  n.modified_at = *kit::from_unix(1'800'000'000 - age_days * 86400);
  n.is_sacred = sacred;
  n.volume_id = "v";
  if (meta) n.audio_metadata = graph::AudioMetadata{};
  return n;
}

TEST(DjPack, AudioAndDeviceExportPaths) {
  // The extension is matched without regard to case, and mp4 does not count as audio. A lone
  // invalid byte as the extension must simply give false.
  const std::vector<std::pair<std::string, bool>> audio = {
      {"/m/a.MP3", true}, {"/m/a.aif", true}, {"/m/a.alac", true}, {"/m/a.wma", true},
      {"/m/.mp3", false},  // a name that starts with its only dot has no extension
      {"/m/a.mp4", false}, {"/m/a.\xff", false}, {"/m/mp3", false},
  };
  for (const auto& [path, expected] : audio) EXPECT_EQ(packs::dj::is_audio_file(path), expected) << path;

  // A path can match through a folder or through its file name alone: export.pdb.bak and
  // ANLZ0000.ANLZ match inside ordinary folders. A name that merely begins with "pioneer" is not
  // enough.
  const std::vector<std::pair<std::string, bool>> device = {
      {"/media/usb/PIONEER/rekordbox/x.dat", true},
      {"/media/usb/PIONEER", true},
      {"/media/usb/p/USBANLZ/P000/ANLZ0000.DAT", true},
      {"/media/usb/somewhere/export.pdb.bak", true},
      {"/media/usb/a/ANLZ0000.ANLZ", true},
      {"/media/usb/pioneers/a.mp3", false},
      {"/media/usb/pioneer.mp3", false},
  };
  for (const auto& [path, expected] : device) EXPECT_EQ(packs::dj::is_pioneer_sacred(path), expected) << path;
}

TEST(DjPack, CensusCountsDeviceFilesAndTakesLooseAudio) {
  // An audio file by extension, but classified as security sensitive, so it must appear in neither
  // the audio total nor the items.
  graph::FileNode sensitive = node("/m/keys.wav", 1000);
  sensitive.assessment = graph::NodeAssessment{};
  sensitive.assessment->classification = graph::Classification::SecuritySensitive;
  const std::vector<graph::FileNode> nodes = {
      node("/usb/PIONEER/USBANLZ/P01/ANLZ0000.DAT", 1000),
      node("/usb/PIONEER/Contents/track.mp3", 1000, /*sacred=*/true),
      node("/usb/export.pdb", 1000),
      node("/m/new.mp3", 1, false, /*meta=*/true),
      node("/m/old.flac", 1000),
      node("/m/sacred.mp3", 1000, /*sacred=*/true),
      node("/m/cover.jpg", 1000),
      sensitive,
  };
  const packs::dj::DjCensus census = packs::dj::dj_census_from_nodes(nodes, kNow);
  // The three are the .DAT, track.mp3 and export.pdb. track.mp3 is audio and sacred as well, yet a
  // device path is only counted here and never becomes an item.
  EXPECT_EQ(census.pioneer_protected_count, 3u);
  ASSERT_EQ(census.total_audio_files, 3u);
  EXPECT_EQ(census.with_audio_meta, 1u);
  // 3 × 4096 = 12288: the allocated sizes are summed, not the 4000-byte content sizes.
  EXPECT_EQ(census.total_allocated_bytes, 3u * 4096);
  // One day old gives "active" and 1000 days "archive". The sacred file is also 1000 days old but
  // lands in "review", so protection outranks age.
  const std::map<std::string, std::uint64_t> by_age = {{"active", 1}, {"archive", 1}, {"review", 1}};
  EXPECT_EQ(census.by_age, by_age);
  EXPECT_EQ(census.items[0].path, "/m/new.mp3");
  EXPECT_EQ(census.items[0].reason, "dj pack audio bucket=Hot meta=true");
  EXPECT_TRUE(census.items[0].has_audio_meta);
  EXPECT_EQ(census.items[1].reason, "dj pack audio bucket=Frozen meta=false");
  EXPECT_EQ(census.items[1].age_folder, "archive");
  // A sacred file outside a device export stays in the census, marked Protected, unlike the device
  // files above.
  EXPECT_EQ(census.items[2].age_folder, "review");
  EXPECT_EQ(census.items[2].reason, "dj pack audio bucket=Protected meta=false");
}

TEST(DjPack, JsonKeyOrderAndInvalidPath) {
  const auto census = packs::dj::dj_census_from_nodes({node("/m/a.mp3", 1000)}, kNow);
  // Comparing the whole text pins the key order, the compact form and the score written as 1.0
  // rather than 1.
  EXPECT_EQ(*packs::dj::census_to_json(census, false),
            "{\"total_audio_files\":1,\"total_allocated_bytes\":4096,\"pioneer_protected_count\":0,"
            "\"with_audio_meta\":0,\"by_age\":{\"archive\":1},\"items\":[{\"path\":\"/m/a.mp3\","
            "\"allocated_bytes\":4096,\"age_folder\":\"archive\",\"stale_score\":1.0,\"has_audio_meta\":false,"
            "\"reason\":\"dj pack audio bucket=Frozen meta=false\"}]}");
  const auto empty = packs::dj::dj_census_from_nodes({}, kNow);
  // The indented form keeps empty containers on one line and ends without a line feed.
  EXPECT_EQ(*packs::dj::census_to_json(empty, true),
            "{\n  \"total_audio_files\": 0,\n  \"total_allocated_bytes\": 0,\n  \"pioneer_protected_count\": 0,\n"
            "  \"with_audio_meta\": 0,\n  \"by_age\": {},\n  \"items\": []\n}");
  // The bad byte sits in the stem, so the file still counts as audio. Taking the census succeeds,
  // and only turning it into JSON fails, as an error value.
  const auto bad = packs::dj::dj_census_from_nodes({node("/m/\xff.mp3", 1000)}, kNow);
  ASSERT_EQ(bad.total_audio_files, 1u);
  EXPECT_EQ(packs::dj::census_to_json(bad, true).error(), "path contains invalid UTF-8 characters");
}

}  // namespace

namespace {

TEST(DjPlan, MovesLooseAudioIntoTheLibraryAndReportsTheDeviceCount) {
  // Of these four, the device file is only counted and c.mp3 already lies at its destination,
  // which leaves two moves.
  const std::vector<graph::FileNode> nodes = {
      node("/usb/PIONEER/Contents/x.mp3", 1000),
      node("/m/a.mp3", 1),
      node("/m/old/a.mp3", 1),
      node("/dest/dj/library/active/c.mp3", 1),
  };
  packs::dj::DjCensus census = packs::dj::dj_census_from_nodes(nodes, kNow);
  auto plan = packs::dj::generate_dj_structure_plan(census, "/dest", "/", "vol", std::nullopt);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->summary.sacred_nodes_protected, 1u);
  EXPECT_EQ(plan->risk_level, plan::RiskLevel::Medium);
  ASSERT_EQ(plan->actions.size(), 2u);
  EXPECT_EQ(*plan->actions[0].target_path, "/dest/dj/library/active/a.mp3");
  // Both sources are named a.mp3 and go to the same folder, so the second gets _1 before its
  // extension instead of overwriting the first.
  EXPECT_EQ(*plan->actions[1].target_path, "/dest/dj/library/active/a_1.mp3");
  EXPECT_EQ(plan->actions[1].rationale, "dj pack audio bucket=Hot meta=false");  // no collision suffix
  EXPECT_EQ(plan->actions[1].action_id, "dj-move:1:/m/old/a.mp3");

  // A device path in a census is skipped by the planner too.
  census.items.insert(census.items.begin(), census.items.front());
  // The copied item now carries a device path at the front of the list, which the census itself
  // would not produce.
  census.items.front().path = "/usb/PIONEER/Contents/y.mp3";
  // With a cap of 1, the skipped device item must not use up the only place: the one action is
  // still /m/a.mp3, the second item.
  auto again = packs::dj::generate_dj_structure_plan(census, "/dest", "/", "vol", 1);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->actions.size(), 1u);
  EXPECT_EQ(again->actions[0].source_path, "/m/a.mp3");

  // The only node is a device file, so there is nothing to move. The planner returns an error
  // rather than an empty plan, and the message carries the protected count.
  auto empty = packs::dj::generate_dj_structure_plan(packs::dj::dj_census_from_nodes({nodes[0]}, kNow), "/dest", "/",
                                                     "vol", std::nullopt);
  EXPECT_EQ(empty.error().display(),
            "plan validation failed: dj-plan: no Move actions: the inventory is empty: 1 protected file(s) left out (a "
            "Git working tree, a device export or another protected path)");
}

}  // namespace
