/*
 * Calls the key generation and receipt verification commands in the test process, with argument
 * lists and a string stream in place of a terminal. Most tests build a signed log in a temporary
 * folder, damage the log or the arguments, and compare the returned error, the printed report and
 * the copy written by --out. The key file is found through an environment variable, so that
 * variable must be set before a key is made or a receipt context is opened. Verification is handed
 * the public key as an argument instead.
 */
#include "cli/receipt_commands.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "exec/receipts/context.h"
#include "exec/receipts/test_support.h"
#include "flow/receipts.h"
#include "support/temp_dir.h"

namespace {

using namespace exec::receipts;
using receipts_test::read_file;
using receipts_test::ScopedEnv;
using vd_test::TempDir;
using receipts_test::write_file;

using Lines = std::vector<std::string>;

// The report is kept beside the result because a failed verification prints one too.
struct Run {
  std::expected<void, std::string> result;
  std::string out;
};

Run verify(const std::vector<std::string>& args) {
  std::ostringstream out;
  auto result = cli::verify_receipts_command(args, out);
  return {result, out.str()};
}

// A key made through generate-signing-key and a log of `count` receipts
// written through a receipt context with it.
struct SignedLog {
  // The order of the members matters: the folder gives the key path, and env puts that path in the
  // environment before the constructor body makes the key. Destruction runs the other way, so env
  // goes before the folder.
  TempDir dir;
  std::string key_path = dir / "signing_key.json";
  ScopedEnv env{std::string(kSigningKeyEnv), key_path};
  flow::KeygenOutcome key;
  std::string log = dir / "journal.receipts.jsonl";
  Lines lines;

  // The key must exist before the context is opened, since the context looks for it through the
  // same variable. A failure in either step makes value() throw, which ends the test at once
  // instead of leaving a half-built log.
  explicit SignedLog(int count) {
    std::ostringstream ignored;
    key = flow::generate_signing_key(ignored).value();
    auto ctx = ReceiptContext::from_env_for(dir / "journal.json").value();
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(ctx.emit(ReceiptOpType::Execute, "op-" + std::to_string(i), "plan", "", "", ReceiptStatus::Complete));
    }
    // The lines are kept without their line ends, so that tests can edit, drop or reorder them and
    // write them back with joined().
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // Reads the hash stored in the untouched line, counted from zero; tests use it to build the
  // expected error texts.
  std::string hash_of(size_t i) const { return nlohmann::json::parse(lines[i])["receipt_hash"]; }
  // The positions are relied on: the tampering test puts another key in args[3].
  std::vector<std::string> args(const std::string& file) const {
    return {"--receipt-file", file, "--pubkey", key.public_key};
  }
};

std::string joined(const Lines& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

TEST(GenerateSigningKey, PrintsThreeLinesAndNeverOverwrites) {
  TempDir dir;
  std::string path = dir / "k.json";
  ScopedEnv env(std::string(kSigningKeyEnv), path);
  std::ostringstream out;
  // Arguments the command has no use for do not make it fail.
  ASSERT_TRUE(cli::generate_signing_key_command({"ignored", "--force"}, out).has_value());
  auto file = nlohmann::json::parse(read_file(path));
  EXPECT_EQ(out.str(), "signing key written to: " + path + "\nkey_id: " + std::string(file["key_id"]) +
                           "\npublic key (archive this): " + std::string(file["public_key"]) + "\n");
  // The private key is in the file and must not reach the output.
  EXPECT_EQ(out.str().find(std::string(file["private_key"])), std::string::npos);
  EXPECT_EQ(receipts_test::file_mode(path), 0600);

  // The refusal must leave the existing file byte for byte as it was, because logs signed with
  // that key depend on it.
  const std::string before = read_file(path);
  std::ostringstream again;
  EXPECT_EQ(cli::generate_signing_key_command({}, again).error(),
            "receipt error: receipt write failed: refusing to overwrite existing key file: " + path);
  EXPECT_EQ(again.str(), "");
  EXPECT_EQ(read_file(path), before);

  // Hides the path set above. A variable that is set but empty is an error of its own and does not
  // fall back to some default path.
  ScopedEnv empty(std::string(kSigningKeyEnv), "");
  EXPECT_EQ(cli::generate_signing_key_command({}, again).error(),
            "receipt error: signing key file not found: VD_SIGNING_KEY_FILE is set but empty");
}

TEST(VerifyReceipts, ValidLogReportAndStoredCopy) {
  SignedLog s(4);
  // Blank lines and a Windows line end change nothing.
  write_file(s.log, "\n" + s.lines[0] + "\r\n\n" + s.lines[1] + "\n" + s.lines[2] + "\n \n" + s.lines[3]);
  // Neither "reports" nor "new" exists yet, so the command must create both folders.
  std::string out_path = s.dir / "reports/new/report.json";
  auto args = s.args(s.log);
  args.insert(args.end(), {"--out", out_path});
  auto run = verify(args);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();

  ASSERT_TRUE(run.out.ends_with("}\n"));
  EXPECT_TRUE(run.out.starts_with("{\n  \"schema_version\": \"vd-receipts/1\",\n  \"verified_at\": \""));
  // ordered_json keeps the keys in the order they were printed; plain json would sort them and the
  // comparison below would say nothing about the layout.
  auto report = nlohmann::ordered_json::parse(run.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "verified_at", "receipt_count", "chain_valid",
                                            "signatures_valid", "signatures_failed", "tamper_detected", "key_id",
                                            "first_receipt_id", "last_receipt_id", "chain_root_hash"}));
  EXPECT_EQ(report["receipt_count"], 4);
  EXPECT_EQ(report["chain_valid"], true);
  EXPECT_EQ(report["signatures_valid"], 4);
  EXPECT_EQ(report["signatures_failed"], 0);
  EXPECT_EQ(report["tamper_detected"], false);
  EXPECT_EQ(report["key_id"], s.key.key_id);
  EXPECT_EQ(report["first_receipt_id"], nlohmann::json::parse(s.lines[0])["receipt_id"]);
  EXPECT_EQ(report["last_receipt_id"], nlohmann::json::parse(s.lines[3])["receipt_id"]);
  // The root of the chain is the hash of the last receipt, here index 3 of four.
  EXPECT_EQ(report["chain_root_hash"], s.hash_of(3));
  std::string verified_at = report["verified_at"];
  // The time differs on every run, so its length alone is checked.
  EXPECT_EQ(verified_at.size(), 27u);
  EXPECT_EQ(read_file(out_path), run.out);
  // The report must be the sole entry: no temporary file may stay behind.
  EXPECT_EQ(receipts_test::dir_entries(s.dir / "reports/new"), std::vector<std::string>{"report.json"});
}

TEST(VerifyReceipts, TamperedLogsFailWithTheExactErrorAndStillReport) {
  SignedLog s(4);
  SignedLog other(1);  // its key is foreign to s's log
  // Takes the op id from the stored line, so the expected text follows what was written.
  auto op_of = [](const std::string& line) { return std::string(nlohmann::json::parse(line)["op_id"]); };
  struct Case {
    const char* name;
    std::function<void(Lines&)> tamper;
    std::string error;
    std::string pubkey{};  // none: the log's own key
  };
  const Case cases[] = {
      {"edited field", [](Lines& l) { l[2].replace(l[2].find("\"plan\""), 6, "\"plam\""); },
       "receipt_hash mismatch at receipt 2: expected " + s.hash_of(2) + ", got "},
      {"deleted line", [](Lines& l) { l.erase(l.begin() + 1); },
       "chain break at receipt 1: expected prev " + s.hash_of(0) + ", got " + s.hash_of(1)},
      {"swapped lines", [](Lines& l) { std::swap(l[1], l[2]); },
       "chain break at receipt 1: expected prev " + s.hash_of(0) + ", got " + s.hash_of(1)},
      {"short signature", [](Lines& l) { l[3].replace(l[3].rfind("\"}"), 0, "ab"); },
       "malformed signature for op " + op_of(s.lines[3])},
      {"foreign key", [](Lines&) {}, "invalid signature for op op-0", other.key.public_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that damage does not add up.
    Lines lines = s.lines;
    c.tamper(lines);
    std::string file = s.dir / (std::string("tampered-") + c.name);
    write_file(file, joined(lines));
    std::string out_path = s.dir / "tampered-report.json";
    auto args = s.args(file);
    if (!c.pubkey.empty()) args[3] = c.pubkey;
    args.insert(args.end(), {"--out", out_path});

    auto run = verify(args);
    ASSERT_FALSE(run.result.has_value());
    // Compared by its start, because a recomputed hash that may follow is not known to the test.
    EXPECT_TRUE(run.result.error().starts_with("chain verification failed: " + c.error)) << run.result.error();
    auto report = nlohmann::json::parse(run.out);
    // The report holds the same error without the leading "chain verification failed: ".
    EXPECT_EQ("chain verification failed: " + std::string(report["error"]), run.result.error());
    EXPECT_EQ(report["chain_valid"], false);
    EXPECT_EQ(report["signatures_valid"], 0);
    // One bad receipt fails the whole log: no signature counts as valid and all count as failed,
    // which is 3 after the deletion and 4 in the other cases.
    EXPECT_EQ(report["signatures_failed"], lines.size());
    EXPECT_EQ(report["tamper_detected"], true);
    // The --out copy is written even though the command fails.
    EXPECT_EQ(read_file(out_path), run.out);
  }
}

TEST(VerifyReceipts, OptionAndInputErrors) {
  SignedLog s(2);
  const std::string pub = s.key.public_key;
  const std::string usage =
      "usage: vantrel-dorrik verify-receipts --receipt-file <PATH> --pubkey <HEX> [--out <REPORT_PATH>]";
  std::string bad_third = s.dir / "bad-third.jsonl";
  // The bad receipt is the second one but stands on the third line; the error must count the blank
  // line to point at the right place.
  write_file(bad_third, s.lines[0] + "\n\n{\"schema_version\":1}\n");
  std::string blank = s.dir / "blank.jsonl";
  write_file(blank, "\n  \n\r\n");
  std::string missing = s.dir / "missing.jsonl";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the start of the error text
  };
  // An option without its value counts as missing. Cutting two hex digits off the key leaves 31
  // bytes and fails the length check, while "01" and 62 zeros make the full 32 bytes and are
  // refused by a later check. An output path ending in ".." has no file name to write to.
  const Case cases[] = {
      {{"--pubkey", pub}, usage},
      {{"--pubkey", pub, "--receipt-file"}, usage},
      {{"--receipt-file", s.log}, "--pubkey <HEX> is required"},
      {{"--receipt-file", s.log, "--pubkey", pub.substr(2)},
       "receipt error: invalid public key: signing key is malformed: public_key must be 32 bytes, got 31"},
      {{"--receipt-file", s.log, "--pubkey", "01" + std::string(62, '0')},
       "receipt error: invalid public key: signing key is malformed: invalid public key: "},
      {{"--receipt-file", missing, "--pubkey", pub}, "receipt error: cannot read " + missing + ": No such file"},
      {{"--receipt-file", bad_third, "--pubkey", pub},
       "receipt error: malformed receipt on line 3: receipt canonicalization failed: jsonl parse: "},
      {{"--receipt-file", blank, "--pubkey", pub}, "receipt error: no receipts found in " + blank},
      {{"--receipt-file", s.log, "--pubkey", pub, "--out", s.dir / "x/.."},
       "io error: invalid output path (no file name): " + (s.dir / "x/..")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto run = verify(c.args);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_TRUE(run.result.error().starts_with(c.error)) << run.result.error();
  }
}

TEST(VerifyReceipts, BareOutNameWritesInWorkingDirectoryWithoutFollowingPlantedLinks) {
  SignedLog s(1);
  std::string cwd = std::filesystem::current_path();
  // A bare name resolves against the working directory, which belongs to the whole process, so it
  // is put back below before any assertion can leave the test.
  std::filesystem::current_path(s.dir.path());
  // The command runs in this process, so getpid() here gives the very number it would see.
  std::string temp_name = "r.json.tmp." + std::to_string(::getpid());
  write_file(s.dir / "victim", "keep");
  std::filesystem::create_symlink(s.dir / "victim", s.dir / temp_name);

  auto args = s.args(s.log);
  args.insert(args.end(), {"--out", "r.json"});
  auto run = verify(args);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(read_file(s.dir / "r.json"), run.out);
  // Had the report been written through the link, this text would be gone.
  EXPECT_EQ(read_file(s.dir / "victim"), "keep");
  // The writer's temporary file has a fresh name: a link planted under a
  // name it might use is neither followed nor touched.
  EXPECT_TRUE(std::filesystem::is_symlink(s.dir / temp_name));
}

}  // namespace
