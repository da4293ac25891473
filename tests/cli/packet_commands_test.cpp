// federation-wrap, ostrel-preflight and compile-handoff through the built
// program, and the chronicle and hand-off packets of a once run against
// golden files (run ids, times, digests and the tree's location masked).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden.h"
#include "program.h"
#include "support/temp_dir.h"

namespace cli::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program in a scratch folder with a HOME and a first PATH folder of its own, then
// checks exit status, exact error text and the JSON it writes. A test puts its inputs below dir_
// through file(), calls run(), and reads the results back with json_file(). Packets holding ids,
// times and digests go through expect_golden(), which masks those before comparing. Steps within a
// test build on each other: a file left by one command is often the starting state of the next, so
// their order matters.
class PacketCommands : public ::testing::Test {
 protected:
  // run() names both folders in the environment, so they are made before a test body starts.
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
  }

  // The test's bin folder stands ahead of the system ones in PATH, so a stub put there is found
  // first. The caller's variables go in front of HOME and PATH.
  ProgramRun run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin");
    return run_program(dir_, std::move(args), std::move(env));
  }
  // Writes the text byte for byte, making parent folders, and returns the full path. An existing
  // file is truncated in place, so it keeps its permission bits; the preflight test relies on
  // that.
  std::string file(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }

  const vd_test::TempDir tmp_{"packet-cmd"};
  // Declared after tmp_, since members are initialised in that order and canonical() throws when
  // the folder does not exist. Links in the temporary path are resolved here, so expected messages
  // and the masking of the root work with one spelling of it.
  const fs::path dir_ = fs::canonical(tmp_.path());
};

// The ordered type keeps the keys as they stand in the file, so a dump() shows the order the
// program wrote. Invalid JSON throws and so fails the test.
nlohmann::ordered_json json_file(const fs::path& path) {
  return nlohmann::ordered_json::parse(read_whole_file(path));
}

TEST_F(PacketCommands, FederationWrapWritesTheEnvelopeAndNamesItsInputs) {
  // The missing --body is reported first, with the usage text, though --output is given; the next
  // call shows the reverse case getting a shorter message.
  EXPECT_EQ(run({"federation-wrap", "--output", "x"}).err,
            "federation-wrap failed: usage: vantrel-dorrik federation-wrap --body ARTIFACT.json --output ENV.json "
            "[--run-id ID] [--verdict STR]\n");
  EXPECT_EQ(run({"federation-wrap", "--body", "b.json"}).err, "federation-wrap failed: --output required\n");
  const std::string body = file("art.json", R"({"z": 1, "a": [1, 2]})");
  const std::string out = (dir_ / "out/deep/env.json").string();
  const ProgramRun wrapped = run({"federation-wrap", "--body", body, "--output", out});
  ASSERT_EQ(wrapped.status, 0) << wrapped.err;
  EXPECT_EQ(wrapped.err, "federation-wrap: " + out + "\n");
  const auto env = json_file(out);
  EXPECT_TRUE(env["run_id"].get<std::string>().starts_with("cli-"));
  EXPECT_EQ(env["verdict"], "ok");
  // The input has z before a. Since the parser here does not sort, the a-first result shows that
  // the program itself put the keys in order.
  EXPECT_EQ(env["body"].dump(), R"({"a":[1,2],"z":1})");

  // Writes over the envelope of the first run; `env` still holds the earlier content for the
  // comparison below.
  const ProgramRun named = run({"federation-wrap", "--body", body, "--output", out, "--run-id", "R", "--verdict", "v"});
  ASSERT_EQ(named.status, 0);
  EXPECT_EQ(json_file(out)["run_id"], "R");
  EXPECT_EQ(json_file(out)["verdict"], "v");
  // Same body but another run id and verdict: the equal checksum shows that neither of them enters
  // it.
  EXPECT_EQ(json_file(out)["body_checksum"], env["body_checksum"]);

  // A repeated key must be refused even though both values are equal, not settled by taking one of
  // them.
  const std::string dup = file("dup.json", R"({"a":1,"a":1})");
  const ProgramRun bad = run({"federation-wrap", "--body", dup, "--output", out});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("federation-wrap failed: parse body " + dup + ": duplicate field `a`")) << bad.err;
  // A missing body is named, not only its error number.
  const std::string absent = dup + ".absent";
  const ProgramRun missing = run({"federation-wrap", "--body", absent, "--output", out});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "federation-wrap failed: read body " + absent + ": No such file or directory (os error 2)\n");
}

TEST_F(PacketCommands, OstrelPreflightPrintsTheAnswerAndFailsOnlyOnDenial) {
  // With no OSTREL_BIN and an empty bin folder there is no guard to ask. That counts as a skip:
  // exit status 0, with null rather than false for the answer.
  const ProgramRun none = run({"ostrel-preflight"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out,
            "{\n  \"attempted\": false,\n  \"allowed\": null,\n  \"raw\": null,\n  \"error\": \"ostrel binary not "
            "found; skip\"\n}\n");

  // The stub records its arguments, each followed by a space, in a file named after itself plus
  // .args, so that file's existence tells whether it was called. It lies outside bin, so
  // OSTREL_BIN is what leads to it.
  const std::string guard = file("guard/ostrel",
                                 "#!/bin/sh\nprintf '%s ' \"$@\" > \"$0.args\"\n"
                                 "echo '{\"allowed\": false}'\n");
  // A file fresh from file() has no execute bit, and the guard could not be started without it.
  fs::permissions(guard, fs::perms::owner_all);
  // A port that is not one is refused before the guard is asked.
  for (const char* port : {"70000", "0", "abc"}) {
    // The cases are a number above 65535, zero, and text that is no number.
    const ProgramRun refused = run({"ostrel-preflight", "--port", port, "--repo", "/r"}, {"OSTREL_BIN=" + guard});
    EXPECT_EQ(refused.status, 1) << port;
    EXPECT_NE(refused.err.find(fmt::format("invalid --port \"{}\": ", port)), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(guard + ".args")) << port;
  }
  const ProgramRun denied = run({"ostrel-preflight", "--port", "4280", "--repo", "/r"}, {"OSTREL_BIN=" + guard});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "ostrel-preflight failed: ostrel guard denied\n");
  EXPECT_NE(denied.out.find("\"allowed\": false"), std::string::npos) << denied.out;
  // The trailing space comes from the stub's printf format, which ends each argument with one.
  EXPECT_EQ(read_whole_file(guard + ".args"), "guard --json --port 4280 --repo /r ");

  // A guard on PATH answering yes; the repository defaults to the working
  // directory.
  fs::rename(guard, dir_ / "bin/ostrel");
  // The rename keeps the execute bits and file() rewrites the same file in place, so the new stub
  // can run without another permissions call.
  file("bin/ostrel", "#!/bin/sh\necho '{\"allowed\": true}'\n");
  // A leading plus sign is accepted in the port. No OSTREL_BIN is passed, so the guard must be
  // found through PATH.
  const ProgramRun allowed = run({"ostrel-preflight", "--port", "+99"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(allowed.out.find("\"allowed\": true"), std::string::npos);
}

// Replaces what changes from run to run: ids, times, digests that cover
// them, and the location of the test's folder.
void mask(nlohmann::ordered_json& value, const std::string& root) {
  static const std::vector<std::string> masked = {"run_id",      "source_run_id", "created_at",   "event_time",
                                                  "observed_at", "indexed_at",    "content_hash", "packet_hash",
                                                  "source_packet_hash"};
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (std::find(masked.begin(), masked.end(), key) != masked.end()) {
        // The whole value is replaced, whatever its type, while the key stays, so a golden file
        // still shows that the field is present.
        member = "<" + key + ">";
      } else if (key == "event_id") {
        // Keeps the part from the last hyphen on, so an id ending in -3 becomes evt-<run>-3 and
        // the events stay distinguishable. The id must be a string with a hyphen in it, or this
        // throws.
        const std::string id = member;
        member = "evt-<run>" + id.substr(id.rfind('-'));
      } else {
        mask(member, root);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) mask(item, root);
  } else if (value.is_string()) {
    std::string text = value;
    // Each search starts again from the front; it ends because the replacement does not contain
    // the absolute root path. The root must not be empty, as an empty text is found for ever.
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<dir>");
    value = text;
  }
}

// Takes the value by copy, so masking leaves the caller's packet as it was.
void expect_golden(nlohmann::ordered_json value, const std::string& root, const std::string& name) {
  mask(value, root);
  const std::string text = value.dump(2) + "\n";
  // The variable counts as set even when empty. The golden file in the source tree is then
  // rewritten with the masked text, so the difference should be read before it is kept.
  if (std::getenv("VD_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::string(VD_SOURCE_DIR) + "/tests/cli/golden/" + name, std::ios::binary) << text;
  }
  EXPECT_EQ(text, golden(name)) << name;
}

TEST_F(PacketCommands, CompileHandoffOnAOnceRunAndItsPacketsMatchTheGoldenFiles) {
  const fs::path tree = dir_ / "tree";
  // Nine files, among them ones in a hidden folder and in a build folder; total_files below must
  // count them all.
  for (const char* name : {"a.jpg", "b.png", "notes.txt", "song.mp3", "app/main.py", "app/package.json",
                           ".ssh/id_ed25519", ".ssh/config", "build/cache.o"}) {
    fs::create_directories((tree / name).parent_path());
    // Starting each file with its own name keeps the contents different, so no two are duplicates.
    std::ofstream(tree / name) << name << std::string(700, 'x');
  }
  const ProgramRun once = run({"once", tree.string()});
  ASSERT_EQ(once.status, 0) << once.err;
  fs::path run_dir;
  // The run folder's name is not known beforehand. The loop keeps the last entry it meets, which
  // relies on this HOME being new and having seen one run.
  for (const auto& entry : fs::directory_iterator(dir_ / "home/.governance/receipts/vantrel-dorrik-execute")) {
    run_dir = entry.path();
  }
  ASSERT_FALSE(run_dir.empty());

  const ProgramRun handoff = run({"compile-handoff", run_dir.string()});
  ASSERT_EQ(handoff.status, 0) << handoff.err;
  const fs::path out = run_dir / "compile_handoff_packet.json";
  EXPECT_EQ(handoff.err, "compile-handoff written: " + out.string() + "\n");
  const auto env = json_file(out);
  EXPECT_EQ(env["schema_version"], "kvr/federation-envelope/v1");
  EXPECT_EQ(env["verdict"], "handoff");
  EXPECT_EQ(env["invariant_asserts"].dump(), R"(["advisory_only","no_move_authority"])");
  EXPECT_EQ(env["artifact_refs"][0], (run_dir / "census.json").string());
  EXPECT_EQ(env["artifact_refs"][1], (run_dir / "suggested_structure_packet.json").string());
  const auto& body = env["body"];
  EXPECT_EQ(body["schema_version"], "kvr/compile-handoff/v1");
  EXPECT_EQ(body["source"], "vantrel-dorrik compile-handoff");
  EXPECT_EQ(body["graph_db"], (run_dir / "graph.vorn").string());
  EXPECT_EQ(body["census"]["total_files"], 9);
  EXPECT_FALSE(body.contains("structure_packet_present"));

  // The suggest stage's own packets of the same run.
  fs::path suggest_dir;
  // Searched by file name because the packets lie in a folder below suggest whose name the test
  // does not know.
  for (const auto& entry : fs::recursive_directory_iterator(run_dir / "suggest")) {
    if (entry.path().filename() == "chronicle_event_packet.json") suggest_dir = entry.path().parent_path();
  }
  ASSERT_FALSE(suggest_dir.empty());
  expect_golden(json_file(suggest_dir / "chronicle_event_packet.json"), dir_.string(), "chronicle_event_packet.json");
  // Shares its file name with the envelope checked above but is another document in another
  // folder, hence the different golden name.
  expect_golden(json_file(suggest_dir / "compile_handoff_packet.json"), dir_.string(), "compile_handoff_claims.json");
}

TEST_F(PacketCommands, CompileHandoffChoosesItsCensusAndKeepsACopyInTheRunFolder) {
  EXPECT_EQ(run({"compile-handoff"}).err,
            "compile-handoff failed: usage: vantrel-dorrik compile-handoff --run-dir <DIR> [--output handoff.json]\n");
  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(run({"compile-handoff", "--run-dir", (dir_ / "empty").string()}).err,
            "compile-handoff failed: run-dir needs census.json or *.vorn: " + (dir_ / "empty").string() + "\n");

  // census.json wins over a database, which is then never opened.
  const std::string run_dir = (dir_ / "run").string();
  file("run/census.json", R"({"total_files": 3, "buckets": []})");
  file("run/other.vorn", "not a database");
  file("run/suggested_structure_packet.json", "{}");
  const std::string other = (dir_ / "elsewhere/h.json").string();
  // Asks for an output outside the run folder, which gives two files: the one asked for and a copy
  // under the default name.
  const ProgramRun chosen = run({"compile-handoff", "--run-dir", run_dir, "--output", other});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(chosen.err, "compile-handoff written: " + other + "\ncompile-handoff copy: " + run_dir +
                            "/compile_handoff_packet.json\n");
  EXPECT_EQ(read_whole_file(dir_ / "run/compile_handoff_packet.json"), read_whole_file(other));
  const auto body = json_file(other)["body"];
  EXPECT_EQ(body["census"]["total_files"], 3);
  // other.vorn lies in the folder, yet the body names no database, because the census came from
  // census.json.
  EXPECT_FALSE(body.contains("graph_db"));
  EXPECT_EQ(body["structure_packet_present"], true);
  EXPECT_EQ(body["structure_packet"], run_dir + "/suggested_structure_packet.json");

  // An invalid census file is left out; the database is no fallback.
  file("run/census.json", "{broken");
  // The default path holds the copy from the previous run. That is an envelope, so it is replaced
  // without complaint, unlike the packet further down.
  ASSERT_EQ(run({"compile-handoff", run_dir}).status, 0);
  EXPECT_FALSE(json_file(dir_ / "run/compile_handoff_packet.json")["body"].contains("census"));

  // Without census.json the damaged database is opened, refused and left
  // as it was.
  fs::remove(dir_ / "run/census.json");
  const ProgramRun damaged = run({"compile-handoff", run_dir});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(damaged.err.starts_with("compile-handoff failed: failed to open graph db " + run_dir + "/other.vorn"))
      << damaged.err;
  EXPECT_EQ(read_whole_file(dir_ / "run/other.vorn"), "not a database");

  // A suggest run's own hand-off packet under the default name is kept.
  fs::remove(dir_ / "run/other.vorn");
  // A readable census and no database leave the file at the default path as the one reason to
  // refuse.
  file("run/census.json", "{}");
  // The schema_version is that of a hand-off body, not kvr/federation-envelope/v1, which is how
  // this file differs from an earlier envelope.
  file("run/compile_handoff_packet.json", R"({"schema_version": "kvr/compile-handoff/v1"})");
  const ProgramRun kept = run({"compile-handoff", run_dir});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, "compile-handoff failed: refusing to replace " + run_dir +
                          "/compile_handoff_packet.json: it is not an earlier envelope; remove it or choose another "
                          "path\n");
  EXPECT_EQ(read_whole_file(dir_ / "run/compile_handoff_packet.json"), R"({"schema_version": "kvr/compile-handoff/v1"})");

  // With another output the output is written and the foreign file at the
  // default path still stands.
  const ProgramRun beside = run({"compile-handoff", run_dir, "--output", other});
  // The output asked for was written, so the copy that could not be made is a warning and not a
  // failure.
  EXPECT_EQ(beside.status, 0);
  EXPECT_EQ(beside.err, "compile-handoff written: " + other +
                            "\nwarning: no copy at the run folder's default path: refusing to replace " + run_dir +
                            "/compile_handoff_packet.json: it is not an earlier envelope; remove it or choose another "
                            "path\n");
  EXPECT_EQ(read_whole_file(dir_ / "run/compile_handoff_packet.json"), R"({"schema_version": "kvr/compile-handoff/v1"})");
}

}  // namespace
}  // namespace cli::testing
