// The federation envelope (wrapping, checksum, strict body reading) and the
// guard preflight against small fake guard programs.
#include "census/federation.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "census/packet_commands.h"
#include "kit/blake3.h"

namespace federation {
namespace {

namespace fs = std::filesystem;

class FederationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("federation_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // A fake guard: a shell script that records its arguments and runs `body`.
  std::string guard(const std::string& body) {
    const std::string path = file("bin/ostrel", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Finds nothing but what the test placed in dir_.
  GuardSearch search(std::optional<std::string> ostrel_bin = std::nullopt) const {
    return {std::move(ostrel_bin), (dir_ / "bin").string(), (dir_ / "home").string()};
  }

  fs::path dir_;
};

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FederationTest, ChecksumFollowsValuesNotKeyOrderOrSpacing) {
  auto wrap = [&](const std::string& text) {
    const std::string out = (dir_ / "out/env.json").string();
    auto envelope = wrap_file({file("body.json", text), out, "run-1", "ok"});
    EXPECT_TRUE(envelope) << (envelope ? "" : envelope.error());
    return envelope ? envelope->body_checksum : std::string();
  };
  const std::string base = wrap(R"({"b": {"y": 1, "x": [true, null]}, "a": "t"})");
  EXPECT_EQ(base, wrap("{\n  \"a\":\"t\",\n  \"b\":{\"x\":[true,null],\"y\":1}\n}\n"));
  EXPECT_EQ(base, kit::blake3_hex(R"({"a":"t","b":{"x":[true,null],"y":1}})"));
  EXPECT_NE(base, wrap(R"({"b": {"y": 2, "x": [true, null]}, "a": "t"})"));

  const std::string text = read((dir_ / "out/env.json").string());
  const auto env = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : env.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "engine", "run_id", "recorded_at", "verdict",
                                            "artifact_refs", "invariant_asserts", "body", "body_checksum"}));
  EXPECT_EQ(env["schema_version"], "kvr/federation-envelope/v1");
  EXPECT_EQ(env["invariant_asserts"].dump(), R"(["inv7_receipt","inv8_sacred","plan_checksum"])");
  EXPECT_EQ(env["artifact_refs"][0], (dir_ / "body.json").string());
  EXPECT_TRUE(text.find("\"body\": {\n    \"a\": \"t\",") != std::string::npos) << text;
}

TEST_F(FederationTest, BodyIsReadStrictlyAndNumbersStayExact) {
  const std::string out = (dir_ / "env.json").string();
  auto big = wrap_file({file("big.json", R"({"max":18446744073709551615,"min":-9223372036854775808,"f":0.1})"),
                        out, "r", "ok"});
  ASSERT_TRUE(big) << big.error();
  EXPECT_NE(read(out).find("\"max\": 18446744073709551615"), std::string::npos);
  EXPECT_NE(read(out).find("\"min\": -9223372036854775808"), std::string::npos);
  auto scalar = wrap_file({file("n.json", "42"), out, "r", "ok"});
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->body, 42);

  const struct {
    const char* text;
    const char* starts;
  } refused[] = {
      {R"({"a":1,"a":2})", "parse body: duplicate field `a`"},
      {"{\"a\":\"\xff\"}", "parse body: "},
      {"{\"a\":1} x", "parse body: "},
  };
  for (const auto& c : refused) {
    auto result = wrap_file({file("bad.json", c.text), (dir_ / "never.json").string(), "r", "ok"});
    ASSERT_FALSE(result) << c.text;
    EXPECT_TRUE(result.error().starts_with(c.starts)) << result.error();
  }
  auto missing = wrap_file({(dir_ / "absent.json").string(), out, "r", "ok"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read body: No such file or directory")) << missing.error();
  EXPECT_FALSE(fs::exists(dir_ / "never.json"));
}

// The packet command's preflight asks about the working directory unless a
// repository is named.
TEST_F(FederationTest, PacketPreflightRepoDefaultsToWorkingDirectory) {
  const std::string path = guard(R"(echo '{"allowed": true}')");
  EXPECT_EQ(guard_preflight(9, "/named", search()).allowed, true);
  EXPECT_EQ(read(path + ".args"), "guard|--json|--port|9|--repo|/named|");
  EXPECT_EQ(guard_preflight(9, std::nullopt, search()).allowed, true);
  EXPECT_EQ(read(path + ".args"), "guard|--json|--port|9|--repo|" + fs::current_path().string() + "|");
}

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
    const std::string path = guard(c.script);
    const OstrelGuardResult result = ostrel_guard_preflight(8080, "/my repo", search());
    EXPECT_TRUE(result.attempted) << c.script;
    EXPECT_EQ(result.allowed, c.allowed) << c.script;
    EXPECT_EQ(result.error, c.error) << c.script;
    EXPECT_EQ(read(path + ".args"), "guard|--json|--port|8080|--repo|/my repo|");
  }
  guard(R"(echo '{"allowed": true}')");
  EXPECT_EQ(ostrel_guard_preflight(1, ".", search()).raw, "{\"allowed\": true}\n");
}

TEST_F(FederationTest, PreflightKeepsTheFirst4000CharactersOfOutput) {
  // 5000 two-byte characters: the cut counts characters, not bytes.
  guard("i=0; while [ $i -lt 5000 ]; do printf '\\303\\251'; i=$((i+1)); done");
  const OstrelGuardResult result = ostrel_guard_preflight(1, ".", search());
  ASSERT_TRUE(result.raw);
  EXPECT_EQ(result.raw->size(), 8000u);
}

TEST_F(FederationTest, AHangingGuardIsStoppedAndReported) {
  guard("echo partial; sleep 30");
  const auto started = std::chrono::steady_clock::now();
  const OstrelGuardResult result = ostrel_guard_preflight(1, ".", search(), std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(result.attempted);
  EXPECT_FALSE(result.allowed);
  EXPECT_EQ(result.error, "ostrel guard did not answer within 300 ms and was stopped");
  EXPECT_EQ(result.raw, "partial\n");
}

TEST_F(FederationTest, GuardIsFoundByAbsolutePathsOnly) {
  const std::string on_path = guard("true");
  const std::string pinned = file("pinned-ostrel", "#!/bin/sh\n");
  EXPECT_EQ(find_guard_program(search(pinned)), pinned);
  // A folder, a relative name and an empty value fall through to the search.
  EXPECT_EQ(find_guard_program(search(dir_.string())), on_path);
  EXPECT_EQ(find_guard_program(search("pinned-ostrel")), on_path);
  EXPECT_EQ(find_guard_program(search("")), on_path);
  // PATH entries that are relative are never searched.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  EXPECT_EQ(find_guard_program({std::nullopt, "bin:.", (dir_ / "home").string()}), std::nullopt);
  fs::current_path(cwd);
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
}  // namespace federation
