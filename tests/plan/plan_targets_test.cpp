/*
 * Checks how a move gets a free name in its destination folder: the plain name first, then the
 * name with the move's sequence number, then that name with a counter. A target is claimed as it
 * is handed out, so the tests pass one ClaimedSet through a run of unique_move_target calls, and
 * the order of those calls decides which move keeps the plain name. Names are taken either by such
 * claims or by entries on disk. The last test also calls fitted_name directly, which joins a stem
 * and a tail within a byte limit.
 */
#include "plan/plan_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using plan::plan_targets::ClaimedSet;
using plan::plan_targets::unique_move_target;
using vd_test::TempDir;

namespace {

// The first three targets handed out in one plan for the same name.
std::vector<std::string> three_targets(const fs::path& folder, const std::string& name) {
  // One set for all three calls stands for one plan. With a fresh set per call each would get the
  // plain name again, since nothing is created on disk.
  ClaimedSet claimed;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // The sequence number stays 7, so the third call finds report.pdf and report_7.pdf both
    // claimed and must add the counter: report_7_1.pdf.
    auto target = unique_move_target(folder, name, 7, claimed);
    names.push_back(target ? target->filename().string() : "<none>");
  }
  return names;
}

}  // namespace

TEST(UniqueMoveTarget, NumbersNamesAsThePlanClaimsThem) {
  TempDir dir;
  fs::path folder = dir.path() / "not-yet-created";
  struct Case {
    std::string name;
    std::vector<std::string> expected;
  };
  // The number goes before the last extension only, a leading dot starts no extension, and a lone
  // trailing dot counts as one. A name that is not valid UTF-8 is kept as it is while free, but
  // its numbered variants use "file" for a bad stem and drop a bad extension.
  const std::vector<Case> cases = {
      {"report.pdf", {"report.pdf", "report_7.pdf", "report_7_1.pdf"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar_7.gz", "archive.tar_7_1.gz"}},
      {".bashrc", {".bashrc", ".bashrc_7", ".bashrc_7_1"}},
      {"notes.", {"notes.", "notes_7.", "notes_7_1."}},
      {"README", {"README", "README_7", "README_7_1"}},
      {std::string("caf\xff.txt"), {std::string("caf\xff.txt"), "file_7.txt", "file_7_1.txt"}},
      {std::string("song.\xfe"), {std::string("song.\xfe"), "song_7", "song_7_1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(three_targets(folder, c.name), c.expected) << c.name;
  }
}

// Names that differ only in case are one target: a case-insensitive file
// system holds one of them, and the simulation refuses such a pair.
TEST(UniqueMoveTarget, CaseTwinsGetTargetsThatDifferInMoreThanCase) {
  TempDir dir;
  const fs::path folder = dir.path() / "dest";
  ClaimedSet claimed;
  std::vector<std::string> names;
  // Grows with each name whether or not the number is used, which is why the fifth name gets _5.
  std::size_t sequence = 0;
  for (const char* name : {"Photo.JPG", "photo.jpg", "PHOTO.jpg", "\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"}) {
    auto target = unique_move_target(folder, name, ++sequence, claimed);
    names.push_back(target ? target->filename().string() : "<none>");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Photo.JPG", "photo_2.jpg", "PHOTO_3.jpg", "\xc3\x89t\xc3\xa9.txt",
                                             "\xc3\xa9t\xc3\xa9_5.txt"}));
  EXPECT_TRUE(claimed.contains(folder / "PHOTO.JPG"));
}

TEST(UniqueMoveTarget, SkipsWhatExistsOnDiskWithoutClaimingIt) {
  TempDir dir;
  dir.write("dest/a.txt");
  dir.write("dest/a_3.txt");
  // A check that follows links would find nothing here, yet the name is taken.
  fs::create_symlink(dir.path() / "missing", dir.path() / "dest" / "a_3_1.txt");  // dangling
  ClaimedSet claimed;
  auto target = unique_move_target(dir.path() / "dest", "a.txt", 3, claimed);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, dir.path() / "dest" / "a_3_2.txt");
  EXPECT_EQ(claimed.size(), 1u);
  EXPECT_FALSE(claimed.contains(dir.path() / "dest" / "a.txt"));
}

TEST(UniqueMoveTarget, ClaimsMatchComponentWise) {
  ClaimedSet claimed;
  EXPECT_TRUE(claimed.claim("/nowhere//dest/./a.txt/"));
  EXPECT_FALSE(claimed.claim("/nowhere/dest/a.txt"));
  EXPECT_FALSE(claimed.claim("/nowhere/dest/A.txt"));  // letter case aside, as the simulation compares
  auto target = unique_move_target("/nowhere/dest", "a.txt", 1, claimed);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, fs::path("/nowhere/dest/a_1.txt"));
}

TEST(UniqueMoveTarget, AnswersNoTargetWhenNothingIsFree) {
  ClaimedSet claimed;
  const fs::path folder = "/nowhere/crowded";
  claimed.claim(folder / "x.bin");
  claimed.claim(folder / "x_5.bin");
  // With the two claims above this takes every name the search tries for sequence 5, counter 9999
  // included.
  for (int i = 1; i <= 9999; ++i) claimed.claim(folder / ("x_5_" + std::to_string(i) + ".bin"));
  EXPECT_FALSE(unique_move_target(folder, "x.bin", 5, claimed));
  EXPECT_FALSE(unique_move_target(folder, "x.bin", 5, claimed));
  EXPECT_FALSE(claimed.contains(folder / "x_5_x.bin"));
  // Another sequence number still finds a name.
  EXPECT_EQ(unique_move_target(folder, "x.bin", 6, claimed), folder / "x_6.bin");
}

TEST(UniqueMoveTarget, RefusesWhatWouldLeaveTheFolder) {
  TempDir dir;
  fs::path not_a_folder = dir.write("plain-file");
  ClaimedSet claimed;
  EXPECT_FALSE(unique_move_target(not_a_folder, "a.txt", 1, claimed));
  // An absolute name would replace the folder when joined to it, the dot names mean the folder or
  // its parent, and the last one lands a level deeper.
  for (const char* name : {"", ".", "..", "/etc/passwd", "sub/a.txt"}) {
    EXPECT_FALSE(unique_move_target(dir.path(), name, 1, claimed)) << name;
  }
  EXPECT_EQ(claimed.size(), 0u);
}

// Names at the file system's limit: the numbered variant shortens the stem
// so the whole name still fits, never cutting a UTF-8 sequence.
TEST(UniqueMoveTarget, NumberedNamesFitTheLongestNameTheFileSystemTakes) {
  using plan::plan_targets::fitted_name;
  struct Case {
    std::string stem, tail;
    std::size_t max;
    std::string want;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const std::vector<Case> cases = {
      {"short", "_4.jpg", 255, "short_4.jpg"},
      {std::string(251, 'L'), "_4.jpg", 255, std::string(249, 'L') + "_4.jpg"},
      {"ab" + e_acute, ".x", 4, "ab.x"},  // the two-byte letter does not fit in one byte of room
      {"a" + e_acute, ".x", 5, "a" + e_acute + ".x"},
      {"stem", std::string(10, 't'), 8, std::string(10, 't')},  // the tail alone is too long: left to simulate
  };
  for (const Case& c : cases) EXPECT_EQ(fitted_name(c.stem, c.tail, c.max), c.want) << c.stem.size();

  TempDir dir;
  // 255 bytes with the extension. The plain name is taken on disk, and "_4.jpg" needs 6 bytes, so
  // 249 of the 251 stem bytes remain.
  const std::string name = std::string(251, 'L') + ".jpg";
  dir.write(name);
  ClaimedSet claimed;
  auto target = unique_move_target(dir.path(), name, 4, claimed);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->filename().native(), std::string(249, 'L') + "_4.jpg");
  EXPECT_EQ(target->filename().native().size(), 255u);
}
