// The packet commands' work: wrapping a body file in a federation envelope
// (checksum, strict body reading) and the preflight's default repository.
#include "flow/handoff.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "census/federation_fixture.h"
#include "kit/blake3.h"

namespace {

namespace fs = std::filesystem;
using federation_test::FederationTest;
using federation_test::read;

TEST_F(FederationTest, ChecksumFollowsValuesNotKeyOrderOrSpacing) {
  auto wrap = [&](const std::string& text) {
    const std::string out = (dir_ / "out/env.json").string();
    // Every call reuses the same body and envelope paths, so the file read further down is the one
    // from the last call, where y is 2.
    auto envelope = flow::wrap_file({file("body.json", text), out, "run-1", "ok"});
    EXPECT_TRUE(envelope) << (envelope ? "" : envelope.error());
    return envelope ? envelope->body_checksum : std::string();
  };
  const std::string base = wrap(R"({"b": {"y": 1, "x": [true, null]}, "a": "t"})");
  EXPECT_EQ(base, wrap("{\n  \"a\":\"t\",\n  \"b\":{\"x\":[true,null],\"y\":1}\n}\n"));
  // The checksum is BLAKE3 over the compact text with keys sorted at each level; array order is
  // kept, so [true,null] stays as given.
  EXPECT_EQ(base, kit::blake3_hex(R"({"a":"t","b":{"x":[true,null],"y":1}})"));
  EXPECT_NE(base, wrap(R"({"b": {"y": 2, "x": [true, null]}, "a": "t"})"));

  const std::string text = read((dir_ / "out/env.json").string());
  // ordered_json keeps members in file order; plain json would sort them and the order check could
  // not hold.
  const auto env = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : env.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "engine", "run_id", "recorded_at", "verdict",
                                            "artifact_refs", "invariant_asserts", "body", "body_checksum"}));
  EXPECT_EQ(env["schema_version"], "kvr/federation-envelope/v1");
  EXPECT_EQ(env["invariant_asserts"].dump(), R"(["inv7_receipt","inv8_sacred","plan_checksum"])");
  EXPECT_EQ(env["artifact_refs"][0], (dir_ / "body.json").string());
  // Searched in the raw text, since parsing would lose the indentation: "a" comes first though the
  // input gave "b" first.
  EXPECT_TRUE(text.find("\"body\": {\n    \"a\": \"t\",") != std::string::npos) << text;
}

TEST_F(FederationTest, BodyIsReadStrictlyAndNumbersStayExact) {
  const std::string out = (dir_ / "env.json").string();
  // The maximum is 2^64-1, which a double would round up to 2^64.
  auto big = flow::wrap_file(
      {file("big.json", R"({"max":18446744073709551615,"min":-9223372036854775808,"f":0.1})"), out, "r", "ok"});
  ASSERT_TRUE(big) << big.error();
  EXPECT_NE(read(out).find("\"max\": 18446744073709551615"), std::string::npos);
  EXPECT_NE(read(out).find("\"min\": -9223372036854775808"), std::string::npos);
  auto scalar = flow::wrap_file({file("n.json", "42"), out, "r", "ok"});
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->body, 42);

  const struct {
    const char* text;
    const char* starts;
  } refused[] = {
      {R"({"a":1,"a":2})", "parse body {}: duplicate field `a`"},
      {"{\"a\":\"\xff\"}", "parse body {}: "},
      {"{\"a\":1} x", "parse body {}: "},
  };
  for (const auto& c : refused) {
    const std::string bad = file("bad.json", c.text);
    // Refused bodies get an output path of their own, so its absence at the end shows that none
    // was written.
    auto result = flow::wrap_file({bad, (dir_ / "never.json").string(), "r", "ok"});
    ASSERT_FALSE(result) << c.text;
    EXPECT_TRUE(result.error().starts_with(fmt::format(fmt::runtime(c.starts), bad))) << result.error();
  }
  const std::string absent = (dir_ / "absent.json").string();
  auto missing = flow::wrap_file({absent, out, "r", "ok"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read body " + absent + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "never.json"));
}

// The packet command's preflight asks about the working directory unless a
// repository is named.
TEST_F(FederationTest, PacketPreflightRepoDefaultsToWorkingDirectory) {
  const std::string path = guard(R"(echo '{"allowed": true}')");
  EXPECT_EQ(flow::guard_preflight(9, "/named", search()).allowed, true);
  // Each argument is followed by a bar, so an extra or empty one would show.
  EXPECT_EQ(read(path + ".args"), "guard|--json|--port|9|--repo|/named|");
  EXPECT_EQ(flow::guard_preflight(9, std::nullopt, search()).allowed, true);
  EXPECT_EQ(read(path + ".args"), "guard|--json|--port|9|--repo|" + fs::current_path().string() + "|");
}

}  // namespace
