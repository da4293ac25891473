// The text rules the pack censuses share.
#include <gtest/gtest.h>

#include "packs/pack_text.h"

namespace {

TEST(PackText, LowerPathTextReplacesInvalidBytesAndLowersUnicode) {
  EXPECT_EQ(packs::lower_path_text("/Users/ÅSA/Downloads/X.JPG"), "/users/åsa/downloads/x.jpg");
  EXPECT_EQ(packs::lower_path_text(std::string("/a/\xff" "B")), "/a/\xEF\xBF\xBD" "b");
}

TEST(PackText, FileExtensionRule) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/p/IMG_1.CR2", "cr2"},
      {"/p/a.tar.GZ", "gz"},
      {"/p/.jpg", std::nullopt},  // the only dot leads the name
      {"/p/noext", std::nullopt},
      {"/p/trailing.", ""},
      {std::string("/p/x.jp\xff"), std::nullopt},  // not UTF-8
      {"/p/x.ÉTÉ", "été"},
      {"/", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(packs::file_extension(path), expected) << path;
  EXPECT_TRUE(packs::extension_in("/p/clip.MTS", {"mp4", "mts"}));
  EXPECT_FALSE(packs::extension_in("/p/.mts", {"mts"}));
}

TEST(PackText, RootListSplitsTrimsAndDropsEmptyPieces) {
  using V = std::vector<std::filesystem::path>;
  EXPECT_EQ(packs::split_root_list("  /a/x , /b  "), (V{"/a/x", "/b"}));
  EXPECT_EQ(packs::split_root_list(" , ,,  "), V{});
  EXPECT_EQ(packs::split_root_list("/only"), V{"/only"});
}

TEST(PackText, SaturatingAddAndCountMapText) {
  EXPECT_EQ(packs::add_saturating(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(packs::add_saturating(2, 3), 5u);
  EXPECT_EQ(packs::count_map_text({}), "{}");
  EXPECT_EQ(packs::count_map_text({{"images", 2}, {"r\"aw", 1}}), "{\"images\": 2, \"r\\\"aw\": 1}");
}

}  // namespace
