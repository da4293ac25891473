/*
 * Checks the command-line helpers by calling them directly with literal argument lists and
 * comparing values or exact error texts. The option lookups are pure list scans, so their cases
 * sit in tables or single expectations. The parent-folder checks touch the disk and run inside a
 * temporary folder that the fixture makes anew for each test.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "support/temp_dir.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

TEST(Options, FlagValueTakesFirstPairAndIgnoresTrailingOption) {
  struct Case {
    Args args;
    std::string name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"--output", "--db", "x"}, "--output", "--db"},  // a value may itself look like an option
      {{"--output", "--db", "x"}, "--db", "x"},
      {{"--a", "1", "--a", "2"}, "--a", "1"},
      {{"x", "--a"}, "--a", std::nullopt},
      {{"--a"}, "--a", std::nullopt},
      {{"--ab", "1"}, "--a", std::nullopt},
      {{}, "--a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flag_value(c.args, c.name), c.expected) << c.name;
    EXPECT_EQ(flag_string(c.args, c.name), c.expected) << c.name;
  }
}

TEST(Options, FlagValuesConsumesEachValue) {
  // The second "T" is taken as the first one's value, so it can't also act as a name; a scan that
  // failed to skip values would return "b" as well.
  EXPECT_EQ(flag_values({"T", "T", "b"}, "T"), std::vector<std::string>{"T"});
  EXPECT_EQ(flag_values({"--clip", "a", "x", "--clip", "b", "--clip"}, "--clip"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(flag_values({"--clip"}, "--clip").empty());
}

TEST(Options, HasFlagCountsAnyPosition) {
  EXPECT_TRUE(has_flag({"--json"}, "--json"));
  EXPECT_TRUE(has_flag({"--output", "--json"}, "--json"));  // also as another option's value
  EXPECT_FALSE(has_flag({"--jsonx", "json"}, "--json"));
}

TEST(Options, FlagU32ParsesDecimalOrNamesTheFault) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> number;  // set when parsing succeeds
    std::string reason;
  };
  // A bad digit wins over overflow: "99999999999x" is too large before its "x" is reached, yet it
  // is reported as an invalid digit.
  const Case cases[] = {
      {"+7", 7, ""},
      {"0", 0, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
      {"99999999999x", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"7 ", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    const auto result = flag_u32({"--max", c.value}, "--max");
    if (c.number) {
      ASSERT_TRUE(result.has_value()) << c.value << ": " << result.error();
      // The result wraps an optional, so one dereference gives an optional to compare with the
      // expected one.
      EXPECT_EQ(*result, c.number) << c.value;
    } else {
      ASSERT_FALSE(result.has_value()) << c.value;
      EXPECT_EQ(result.error(), "invalid --max \"" + c.value + "\": " + c.reason) << c.value;
    }
  }
  // A name with no value after it counts as absent: the call succeeds but holds no number, unlike
  // an empty value, which is an error.
  const auto absent = flag_u32({"x", "--max"}, "--max");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

class EnsureParentTest : public ::testing::Test {
 protected:
  // Must stay declared before root_, which is initialised from its path.
  const vd_test::TempDir tmp_{"vd-cli-ensure"};
  const fs::path root_ = tmp_.path();
};

TEST_F(EnsureParentTest, CreatesMissingAncestorsOnly) {
  ASSERT_TRUE(ensure_parent((root_ / "a/b/out.json").string()).has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "a/b"));
  EXPECT_FALSE(fs::exists(root_ / "a/b/out.json"));

  ASSERT_TRUE(ensure_parent((root_ / "d/e/").string()).has_value());  // "d/e/" names e
  EXPECT_TRUE(fs::is_directory(root_ / "d"));
  EXPECT_FALSE(fs::exists(root_ / "d/e"));

  EXPECT_TRUE(ensure_parent("bare-name.json").has_value());
  EXPECT_TRUE(ensure_parent("/").has_value());
  EXPECT_TRUE(ensure_parent((root_ / "a/b/again.json").string()).has_value());
}

TEST_F(EnsureParentTest, NamesTheParentWhenItCannotBeCreated) {
  // A regular file stands where a folder is needed, so creation fails whatever the user's
  // permissions.
  std::ofstream(root_ / "file") << "x";
  const auto result = ensure_parent((root_ / "file/sub/out.json").string());
  ASSERT_FALSE(result.has_value());
  const std::string prefix = "failed to create " + (root_ / "file/sub").string() + ": ";
  EXPECT_EQ(result.error().substr(0, prefix.size()), prefix);
  // The system's own wording may vary, so only its presence after the prefix is checked.
  EXPECT_GT(result.error().size(), prefix.size());
}

TEST(Options, UuidLikeIsCliAndNanoseconds) {
  const std::string first = uuid_like();
  const std::string second = uuid_like();
  EXPECT_TRUE(std::regex_match(first, std::regex("cli-[1-9][0-9]{18}")));
  // Skips the four characters of "cli-"; equal values pass because two calls may read the same
  // clock tick.
  EXPECT_LE(std::stoll(first.substr(4)), std::stoll(second.substr(4)));
}

}  // namespace
}  // namespace cli
