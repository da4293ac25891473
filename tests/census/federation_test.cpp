// The guard preflight against small fake guard programs.
#include "census/federation.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "census/federation_fixture.h"

namespace census::federation {
namespace {

using federation_test::FederationTest;
using federation_test::read;
namespace fs = std::filesystem;

// No `guard()` call has filled dir_/bin, so the search comes back empty. `attempted` stays false
// and `allowed` is null in the JSON, which keeps "nobody was asked" apart from a refusal.
TEST_F(FederationTest, PreflightWithoutAGuardIsNotAttempted) {
  const OstrelGuardResult result = ostrel_guard_preflight(4280, "/repo", search());
  EXPECT_FALSE(result.attempted);
  EXPECT_EQ(result.error, "ostrel binary not found; skip");
  EXPECT_EQ(*to_pretty_json(result),
            "{\n  \"attempted\": false,\n  \"allowed\": null,\n  \"raw\": null,\n  \"error\": \"ostrel binary not "
            "found; skip\"\n}");
}

TEST_F(FederationTest, PreflightReportsTheGuardsAnswer) {
  const struct {
    std::string script;
    std::optional<bool> allowed;
    // What the guard wrote to standard error comes first with its newline kept, then "; " and the
    // exit status: `echo boom >&2; exit 2` gives "boom\n; ostrel guard exited with status 2".
    std::optional<std::string> error;
  } cases[] = {
      {R"(echo '{"allowed": true, "why": "ok"}')", true, std::nullopt},
      {R"(echo '{"allowed": false}'; echo 'locked by ci' >&2)", false, "locked by ci\n"},
      {R"(echo '{"allowed": "yes"}')", std::nullopt, "ostrel guard gave no boolean \"allowed\" verdict"},
      {"echo not json", std::nullopt, "ostrel guard gave no boolean \"allowed\" verdict"},
      {"true", std::nullopt, "ostrel guard gave no boolean \"allowed\" verdict"},
      // A failing guard cannot grant, but its refusal stands.
      {R"(echo '{"allowed": true}'; exit 3)", std::nullopt, "ostrel guard exited with status 3"},
      {R"(echo '{"allowed": false}'; echo boom >&2; exit 2)", false, "boom\n; ostrel guard exited with status 2"},
  };
  for (const auto& c : cases) {
    // Each pass overwrites the same bin/ostrel, so the search finds the current script. The
    // returned path also leads to the .args file the script leaves beside itself.
    const std::string path = guard(c.script);
    const OstrelGuardResult result = ostrel_guard_preflight(8080, "/my repo", search());
    EXPECT_TRUE(result.attempted) << c.script;
    // Compares two optionals, so a missing verdict and an explicit false are different results.
    EXPECT_EQ(result.allowed, c.allowed) << c.script;
    EXPECT_EQ(result.error, c.error) << c.script;
    // The fake guard ends each argument with '|'. "/my repo" between two bars shows that the space
    // did not split it into two arguments.
    EXPECT_EQ(read(path + ".args"), "guard|--json|--port|8080|--repo|/my repo|");
  }
  guard(R"(echo '{"allowed": true}')");
  // The newline that `echo` adds is still there: raw output is kept untrimmed.
  EXPECT_EQ(ostrel_guard_preflight(1, ".", search()).raw, "{\"allowed\": true}\n");
}

TEST_F(FederationTest, PreflightKeepsTheFirst4000CharactersOfOutput) {
  // 5000 two-byte characters: the cut counts characters, not bytes.
  guard("i=0; while [ $i -lt 5000 ]; do printf '\\303\\251'; i=$((i+1)); done");
  const OstrelGuardResult result = ostrel_guard_preflight(1, ".", search());
  ASSERT_TRUE(result.raw);
  // 4000 characters of two bytes each are 8000 bytes. A cut by bytes would leave 4000, and no cut
  // at all 10000.
  EXPECT_EQ(result.raw->size(), 8000u);
}

// A machine under load may stop the guard before it has printed: the limit
// grows until its output is there.
TEST_F(FederationTest, AHangingGuardIsStoppedAndReported) {
  guard("echo partial; sleep 30");
  for (const auto limit : {300, 1200, 5000, 20000}) {
    SCOPED_TRACE(limit);
    const auto started = std::chrono::steady_clock::now();
    const OstrelGuardResult result = ostrel_guard_preflight(1, ".", search(), std::chrono::milliseconds(limit));
    // The 20 spare seconds allow for a slow machine. With a limit of 300 ms the bound is 20.3 s,
    // still below the script's 30 s sleep, so waiting for the sleep to end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(limit) + std::chrono::seconds(20));
    EXPECT_TRUE(result.attempted);
    // Tests that the optional is empty. A stored false would count as present and fail.
    EXPECT_FALSE(result.allowed);
    EXPECT_EQ(result.error, "ostrel guard did not answer within " + std::to_string(limit) + " ms and was stopped");
    if (result.raw.value_or("").empty()) continue;  // stopped before it printed
    EXPECT_EQ(result.raw, "partial\n");
    return;
  }
  // Reached only when all four limits passed without any output; the first limit that yields
  // "partial" returns above.
  ADD_FAILURE() << "the guard's output before it was stopped was never kept";
}

TEST_F(FederationTest, GuardIsFoundByAbsolutePathsOnly) {
  const std::string on_path = guard("true");
  // `file()` sets no execute permission, unlike `guard()`. The lookup accepts the file all the
  // same, and the start at the end of this test relies on its failing.
  const std::string pinned = file("pinned-ostrel", "#!/bin/sh\n");
  EXPECT_EQ(find_guard_program(search(pinned)), pinned);
  // A folder, a relative name and an empty value fall through to the search.
  EXPECT_EQ(find_guard_program(search(dir_.string())), on_path);
  EXPECT_EQ(find_guard_program(search("pinned-ostrel")), on_path);
  EXPECT_EQ(find_guard_program(search("")), on_path);
  // PATH entries that are relative are never searched.
  const fs::path cwd = fs::current_path();
  // From inside dir_ the relative entry "bin" would reach the fake guard, so an empty result shows
  // that the entry was skipped and not merely that nothing was there.
  fs::current_path(dir_);
  EXPECT_EQ(find_guard_program({std::nullopt, "bin:.", (dir_ / "home").string()}), std::nullopt);
  // The working directory belongs to the whole process, so it is put back for the checks and tests
  // that follow.
  fs::current_path(cwd);
  // Made only now, because the lookup above passes the same home folder and must find nothing
  // there.
  fs::create_directories(dir_ / "home/.local/bin");
  const std::string per_user = file("home/.local/bin/ostrel", "#!/bin/sh\n");
  EXPECT_EQ(find_guard_program({std::nullopt, std::nullopt, (dir_ / "home").string()}), per_user);

  // A guard that cannot be started was still attempted.
  const OstrelGuardResult result = ostrel_guard_preflight(1, ".", search(pinned));
  EXPECT_TRUE(result.attempted);
  EXPECT_FALSE(result.allowed);
  ASSERT_TRUE(result.error);
  EXPECT_NE(result.error->find("Permission denied"), std::string::npos) << *result.error;
}

}  // namespace
}  // namespace census::federation
