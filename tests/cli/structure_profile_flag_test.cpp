// The structure style options shared by suggest and structure-plan.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/suggest_command.h"
#include "policy/builtin_styles.h"
#include "support/temp_dir.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Checks which profile the loader returns when a style name, a template file, both or neither are
// given, and how it words failures. Two built-in profiles serve as known answers: one is written
// out as TOML and read back as a template, so the id returned tells which source was used.
TEST(StructureProfileFlag, TemplateOverridesStyleAndFailuresNameThePath) {
  const vd_test::TempDir tmp("profile-flag");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "folder.toml");
  const auto greek = policy::structure_profile::resolve_builtin_style("greek-gods");
  const auto flat = policy::structure_profile::resolve_builtin_style("flat-type");
  ASSERT_TRUE(greek && flat);
  std::ofstream(dir / "greek.toml") << greek->to_toml_string();

  auto by_default = load_structure_profile_flag({});
  ASSERT_TRUE(by_default) << by_default.error();
  auto by_style = load_structure_profile_flag({"--structure-style", "flat-type"});
  ASSERT_TRUE(by_style) << by_style.error();
  EXPECT_EQ(by_style->id, flat->id);
  EXPECT_NE(by_default->id, flat->id);

  // The two options name different profiles here, so getting the greek-gods id back shows that the
  // file wins over the style name.
  auto by_template =
      load_structure_profile_flag({"--structure-style", "flat-type", "--structure-template", (dir / "greek.toml").string()});
  ASSERT_TRUE(by_template) << by_template.error();
  EXPECT_EQ(by_template->id, greek->id);

  const std::string missing = (dir / "missing.toml").string();
  EXPECT_EQ(load_structure_profile_flag({"--structure-template", missing}).error(),
            "structure template does not exist: " + missing);
  // A folder exists, so it fails in the loader with the loader's text.
  auto folder = load_structure_profile_flag({"--structure-template", (dir / "folder.toml").string()});
  ASSERT_FALSE(folder);
  // Just the absence of the missing-path text is checked, which leaves the loader free to word its
  // own error.
  EXPECT_EQ(folder.error().find("does not exist"), std::string::npos);
  EXPECT_EQ(load_structure_profile_flag({"--structure-style", "rococo"}).error(), "unknown structure style: rococo");
}

}  // namespace
}  // namespace cli
