/*
 * Checks how the text of a Linux mount table becomes MountEntry values, and how a descriptor is
 * matched to one of them. Parsing is all or nothing: one bad line turns the result into an error
 * that names the line. Options of the file system are the exception, as they are only decoded when
 * mount_option asks for one. The last test uses the live table of the running system, the others
 * fixed text.
 */
#include "kit/mount_table.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "kit/unique_fd.h"

namespace {

// The fields a line holds, its escapes undone; a root that is not a
// folder's path kept as unknown.
TEST(MountTable, ALineGivesItsMountItsFileSystemAndWhereItLies) {
  // The lines carry none, one or two optional fields before the "-", so the parser has to search
  // for it. Escapes are three octal digits: \040 is 32, a space; \134 is 92, a backslash; \011 is
  // 9, a tab. The tmpfs line has an empty source, seen as two spaces in a row, which is accepted
  // in that place.
  const std::string text =
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "88 27 254:0 /home/ana/.gnupg/private\\040keys /srv/b\\134m\\011x rw master:3 propagate_from:2 - ext4 "
      "/dev/vda rw\n"
      "90 27 0:4 net:[4026531840] /run/netns/x rw - nsfs nsfs rw\n"
      "91 27 254:0 /gone//deleted /mnt/gone rw - ext4 /dev/vda rw\n"
      "92 27 0:50 / /mnt/empty\\040source rw - tmpfs  rw\n"
      "93 27 0:51 / /mnt/o rw - overlay overlay rw,lowerdir=/l:/m,upperdir=/u\\054p,workdir=/w\\,upperdir2=/x\n";
  auto table = kit::parse_mount_table(text);
  ASSERT_TRUE(table.has_value()) << table.error();
  ASSERT_EQ(table->size(), 6u);
  const kit::MountEntry& bound = (*table)[1];
  EXPECT_EQ(bound.id, 88u);
  EXPECT_EQ(bound.parent, 27u);
  EXPECT_EQ(bound.major, 254u);
  EXPECT_EQ(bound.minor, 0u);
  EXPECT_EQ(bound.root, "/home/ana/.gnupg/private keys");
  EXPECT_EQ(bound.mount_point, "/srv/b\\m\tx");
  // Both lines say 254:0, and the device numbers decide, not the root or the mount point.
  EXPECT_TRUE(bound.same_file_system((*table)[0]));
  EXPECT_FALSE(bound.same_file_system((*table)[2]));
  EXPECT_EQ((*table)[0].root, "/");
  EXPECT_EQ((*table)[2].root, "") << "a namespace's file is no folder";
  EXPECT_EQ((*table)[3].root, "") << "a folder removed since";
  EXPECT_EQ((*table)[4].mount_point, "/mnt/empty source");
  // A file system's own options, read one at a time: an option nothing
  // asks about breaks nothing.
  const kit::MountEntry& overlay = (*table)[5];
  EXPECT_EQ(overlay.type, "overlay");
  EXPECT_EQ((*table)[0].type, "ext4");
  using Value = std::expected<std::string, std::string>;
  // \054 is an escaped comma. The options must be split at commas before escapes are undone, or
  // this value would end at "/u".
  EXPECT_EQ(kit::mount_option(overlay, "upperdir"), Value("/u,p"));
  EXPECT_EQ(kit::mount_option(overlay, "lowerdir"), Value("/l:/m"));
  // The outer optional tells whether the option is there, the inner expected whether its value
  // could be decoded. The value here ends in a lone backslash.
  ASSERT_TRUE(kit::mount_option(overlay, "workdir").has_value());
  EXPECT_FALSE(kit::mount_option(overlay, "workdir")->has_value()) << "a broken escape";
  // The whole name has to match; a prefix of "upperdir" is not enough.
  EXPECT_FALSE(kit::mount_option(overlay, "upper").has_value());
  EXPECT_FALSE(kit::mount_option((*table)[0], "upperdir").has_value());
  EXPECT_TRUE(kit::parse_mount_table("").value().empty());
}

TEST(MountTable, ABrokenLineBreaksTheWholeTable) {
  const std::string good = "27 1 254:0 / / rw - ext4 /dev/vda rw\n";
  // Text without a final newline is refused, as it may have been cut short. Of the bad escapes,
  // \04 has too few digits, \089 has digits that are not octal, and \400 is 256, which does not
  // fit a byte.
  const struct {
    std::string line;
    std::string why;
  } cases[] = {
      {"27 1 254:0 / / rw - ext4 /dev/vda rw", "does not end"},
      {"x 1 254:0 / /a rw - ext4 d rw\n", "not a number"},
      {"27 1 -3:0 / /a rw - ext4 d rw\n", "major:minor"},
      {"28 1 254:0x / /a rw - ext4 d rw\n", "major:minor"},
      {"28 1 2540 / /a rw - ext4 d rw\n", "major:minor"},
      {"28 1 254:0 /a\\04 /a rw - ext4 d rw\n", "escape"},
      {"28 1 254:0 /a\\089 /a rw - ext4 d rw\n", "escape"},
      {"28 1 254:0 /a\\400 /a rw - ext4 d rw\n", "escape"},
      {"28 1 254:0 /a /b\\ rw - ext4 d rw\n", "escape"},
      {"28 1 254:0 / /a rw shared:1 ext4 d rw\n", "\"-\""},
      {"28 1 254:0 / /a rw -\n", "\"-\""},
      {"28 1 254:0 /  /a rw - ext4 d rw\n", "empty field"},
      {"28 1 254:0 / /a\n", "\"-\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto table = kit::parse_mount_table(good + c.line);
    ASSERT_FALSE(table.has_value());
    EXPECT_NE(table.error().find("mount table line 2: "), std::string::npos) << table.error();
    EXPECT_NE(table.error().find(c.why), std::string::npos) << table.error();
  }
}

// The mount a descriptor lies on is one the table lists, and the root
// folder's is the one mounted at "/".
TEST(MountTable, TheMountOfADescriptorIsListed) {
  auto table = kit::read_mount_table();
  ASSERT_TRUE(table.has_value()) << table.error();
  const kit::UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  auto id = kit::mount_id_of(top.get());
  ASSERT_TRUE(id.has_value()) << id.error();
  bool found = false;
  // Both the id and the place must match, since mounts can be stacked on the same mount point.
  for (const kit::MountEntry& e : *table) found = found || (e.id == *id && e.mount_point == "/");
  EXPECT_TRUE(found);
}

}  // namespace
