// Runs the draft 7 cases of the installed JSON Schema test suite through the
// draft 2020-12 validator, for every keyword whose meaning did not change
// between the two drafts. Groups that rely on a changed meaning are skipped
// by name, each with its reason.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kit/json_schema.h"
#include "kit/json_schema_meta.h"

namespace kit::json_schema {
namespace {

// The environment variable must name the directory that holds the draft 7 files themselves,
// because the test appends names such as "allOf.json" directly to it.
std::filesystem::path suite_dir() {
  if (const char* dir = std::getenv("VD_JSON_SCHEMA_SUITE")) return dir;
  return "/usr/share/json-schema-test-suite/tests/draft7";
}

struct SkippedGroup {
  const char* file;
  const char* group;
  const char* reason;
};

constexpr SkippedGroup kSkipped[] = {
    {"ref.json", "relative pointer ref to array", "array form of items became prefixItems"},
    {"ref.json", "ref overrides any sibling keywords", "siblings of $ref apply since 2019-09"},
    {"ref.json", "remote ref, containing refs itself", "remote reference"},
};

// Both names must match exactly, and `file` is the bare file name: a group in
// "optional/format/date.json" would be listed under "date.json". Returns nullptr when the group is
// to run.
const char* skip_reason(const std::string& file, const std::string& group) {
  for (const SkippedGroup& s : kSkipped)
    if (file == s.file && group == s.group) return s.reason;
  return nullptr;
}

// The parameter is a file path relative to suite_dir().
class DraftSevenSuite : public ::testing::TestWithParam<const char*> {};

TEST_P(DraftSevenSuite, Cases) {
  const std::filesystem::path path = suite_dir() / GetParam();
  // An absent file skips the test and does not fail it, so machines without the suite still pass.
  // A mistyped name in the list below is skipped in the same way.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "test suite not installed: " << path;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto groups = kit::json::parse(text.str());
  ASSERT_TRUE(groups) << groups.error().to_string();
  // Changes the tree in place, so it has to run before references into the groups are taken.
  keep_last_of_repeated_keys(*groups);
  const std::string file = path.filename().string();
  int run = 0;
  for (const kit::json::Value& group : groups->items) {
    const std::string name = group.find("description")->text;
    if (skip_reason(file, name) != nullptr) continue;
    const kit::json::Value& schema = *group.find("schema");
    // The schema is checked as a document before it is compiled, so a failure shows which stage
    // refused it. Either assertion ends the whole file, not just the group.
    auto checked = check_schema_document(schema);
    ASSERT_TRUE(checked) << name << ": " << checked.error();
    auto validator = Validator::build(schema);
    ASSERT_TRUE(validator) << name << ": " << validator.error();
    for (const kit::json::Value& test : group.find("tests")->items) {
      const bool expected = test.find("valid")->boolean;
      // One error is enough to decide validity, hence the limit of 1.
      const bool valid = validator->validate(*test.find("data"), 1).empty();
      EXPECT_EQ(valid, expected) << file << " / " << name << " / " << test.find("description")->text;
      ++run;
    }
  }
  // Fails when no case ran, for example because the skip list covered all the groups of a file.
  EXPECT_GT(run, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Keywords, DraftSevenSuite,
    ::testing::Values("additionalProperties.json", "allOf.json", "anyOf.json", "boolean_schema.json", "const.json",
                      "contains.json", "default.json", "enum.json", "exclusiveMaximum.json", "exclusiveMinimum.json",
                      "if-then-else.json", "maxItems.json", "maxLength.json", "maxProperties.json", "maximum.json",
                      "minItems.json", "minLength.json", "minProperties.json", "minimum.json", "multipleOf.json",
                      "not.json", "oneOf.json", "pattern.json", "patternProperties.json", "properties.json",
                      "propertyNames.json", "ref.json", "required.json", "type.json", "uniqueItems.json",
                      "optional/format/date-time.json", "optional/format/date.json", "optional/format/time.json",
                      "optional/format/email.json", "optional/format/hostname.json", "optional/format/ipv4.json",
                      "optional/format/ipv6.json", "optional/format/uri.json"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      std::string name = info.param;
      // Test names may hold only letters, digits and underscores, so
      // "optional/format/date-time.json" becomes "optional_format_date_time_json". Two paths that
      // differ only in punctuation would collide. The cast is needed because isalnum is undefined
      // for negative char values.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

}  // namespace
}  // namespace kit::json_schema
