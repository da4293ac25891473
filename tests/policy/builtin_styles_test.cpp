/*
 * Pins the built-in folder styles to stored results. Each style is written out as TOML and
 * compared with its golden file, then checked against the rules the styles share and read back
 * through the template reader. The remaining tests cover changing a returned profile and looking
 * up a style by name. A deliberate change to a style needs its golden file changed with it.
 */
#include "policy/builtin_styles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "policy/structure_template.h"

namespace policy {
namespace {

using structure_profile::resolve_builtin_style;

// A file that cannot be opened gives an empty string, not an error, so a missing golden file shows
// up as a text mismatch.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(VD_SOURCE_DIR) + "/tests/policy/golden/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BuiltinStyles, ByteForByteAsTemplates) {
  EXPECT_EQ(StructureProfile::media_archive_default().to_toml_string(),
            golden("media-archive-v1.toml"));
  EXPECT_EQ(StructureProfile::flat_type_default().to_toml_string(), golden("flat-type-v1.toml"));
  EXPECT_EQ(StructureProfile::greek_gods_default().to_toml_string(), golden("greek-gods-v1.toml"));
}

TEST(BuiltinStyles, ShapeSharedByAllThree) {
  for (const StructureProfile& p :
       {StructureProfile::media_archive_default(), StructureProfile::flat_type_default(),
        StructureProfile::greek_gods_default()}) {
    EXPECT_TRUE(p.glob_rules.empty() && p.date_bucket_rules.empty() &&
                p.category_overrides.empty());
    ASSERT_FALSE(p.folders.empty());
    EXPECT_EQ(p.folders.back(),
              (ProfileFolder{".vantrel-quarantine", "Governed quarantine (rollback)"}));
    // Every type_map folder is a listed folder or lies below one.
    for (const auto& [category, folder] : p.type_map) {
      bool placed = false;
      for (const ProfileFolder& listed : p.folders) {
        // The added slash keeps a mere name prefix from counting: below a listed `02-media`,
        // `02-media/video` is placed but `02-media-old` is not.
        placed = placed || folder == listed.path || folder.starts_with(listed.path + "/");
      }
      EXPECT_TRUE(placed) << p.id << " " << category;
    }
    // The template reader accepts each style and gives it back unchanged.
    auto read = StructureProfile::from_toml_str(p.to_toml_string());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->folders, p.folders);
  }
}

TEST(BuiltinStyles, BuildersReturnIndependentValues) {
  // The edits stay in this local profile; the fresh ones below must still have 13 folders and the
  // old `video` entry.
  StructureProfile first = StructureProfile::media_archive_default();
  first.folders.clear();
  first.type_map["video"] = "elsewhere";
  EXPECT_EQ(StructureProfile::media_archive_default().folders.size(), 13u);
  EXPECT_EQ(StructureProfile::media_archive_default().type_map.at("video"), "02-media/video");
}

TEST(BuiltinStyles, NamesAreTrimmedAndAsciiLowered) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" Flat-Type-V1\t", "flat-type-v1"},
      {"MEDIA-ARCHIVE", "media-archive-v1"},
      {"greek-gods", "greek-gods-v1"},
      {"greek-gods-v1\xC2\xA0", "greek-gods-v1"},  // no-break space is white space
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\n", std::nullopt},
      {"flat_type", std::nullopt},
      {"flat type", std::nullopt},
      {"media-archive-v2", std::nullopt},
      {"media", std::nullopt},
      {"fl\xC3\x84t-type", std::nullopt},  // a non-ASCII capital is not lowered
  };
  for (const auto& [name, id] : cases) {
    auto profile = resolve_builtin_style(name);
    // A refused name has no profile to take an id from, so it is compared as nullopt.
    EXPECT_EQ(profile ? std::optional<std::string>(profile->id) : std::nullopt, id) << name;
  }
}

}  // namespace
}  // namespace policy
