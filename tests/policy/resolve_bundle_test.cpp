/*
 * Checks which policy bundle a list of arguments selects: the file after the first --bundle, or
 * the embedded bundle when the option or its value is absent. The test writes a renamed copy of
 * the embedded text to a temporary folder, then compares either the resulting id or the whole
 * error text.
 */
#include "policy/resolve_bundle.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/base_bundle.h"
#include "support/temp_dir.h"

namespace policy {
namespace {

namespace fs = std::filesystem;

TEST(ResolveBundle, FileFromFirstBundleOptionElseEmbedded) {
  const vd_test::TempDir tmp("policy-resolve");
  const fs::path& dir = tmp.path();
  std::string own(base_bundle_text());
  // The id searched for is 18 characters long, so exactly the id is swapped.
  own.replace(own.find("kvr.dorrik.base.v1"), 18, "kvr.dorrik.own.v1");
  const std::string file = (dir / "own.toml").string();
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(file, std::ios::binary) << own;
  const std::string absent = (dir / "absent.toml").string();

  struct Case {
    std::vector<std::string> args;
    std::string id_or_error;
  };
  const std::vector<Case> cases = {
      {{}, "kvr.dorrik.base.v1"},
      {{"/root", "--db", "g"}, "kvr.dorrik.base.v1"},
      {{"/root", "--bundle"}, "kvr.dorrik.base.v1"},  // no value: as if absent
      {{"--bundle", file}, "kvr.dorrik.own.v1"},
      {{"--bundle", file, "--bundle", absent}, "kvr.dorrik.own.v1"},
      {{"--bundle", absent, "--bundle", file},
       "failed to load bundle " + absent + ": IO error reading " + absent +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_bundle(c.args);
    EXPECT_EQ(resolved ? resolved->bundle.id : resolved.error(), c.id_or_error);
  }
}

}  // namespace
}  // namespace policy
