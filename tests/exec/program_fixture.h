// Running the built program in the end-to-end tests: a child process with
// extra environment, optionally under another program (setpriv, strace),
// its standard output and error captured; a signing key made for the test;
// plan files; and checks of a receipt log and of file digests.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"
#include "exec_fixture.h"
#include "plan/plan_json.h"
#include "support/child_process.h"

namespace exec_test {

inline const std::string kProgram = VD_BINARY_DIR "/bin/vantrel-dorrik";

struct ProgramRun {
  int status = -1;      // exit status, or -1 when ended by a signal
  int signal = 0;       // the signal that ended it
  std::string out;
  std::string err;
};

// The plan-bound acknowledgement a command printed last.
inline std::string ack_in(const ProgramRun& r) {
  const std::string all = r.out + r.err;
  const std::string key = "--approval-ack \"";
  const auto at = all.rfind(key);
  if (at == std::string::npos) return "";
  const auto end = all.find('"', at + key.size());
  return all.substr(at + key.size(), end - at - key.size());
}

// What a child runs under besides its environment: resource limits
// (setrlimit's resource and value, soft and hard alike; only the three
// standard descriptors are left open then, so that what the test runner
// holds does not count against them), and the user (and group) it runs as.
struct ChildPlace {
  std::vector<std::pair<int, rlim_t>> limits;
  std::optional<uid_t> user;
};

// Runs `argv` (argv[0] is a path) with `env` in place of the inherited
// variables of the same names; its output and error go to files in
// `scratch`, read back and removed.
inline ProgramRun run_argv(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& scratch, const ChildPlace& place = {}) {
  vd_test::ChildSpec spec;
  spec.argv = argv;
  spec.env = vd_test::environment_with(env);
  const std::string out_path = scratch + "/.stdout";
  const std::string err_path = scratch + "/.stderr";
  spec.out = vd_test::ChildStream::file(out_path);
  spec.err = vd_test::ChildStream::file(err_path);
  spec.limits = place.limits;
  // A limit on processes binds only a user without the rights to pass it.
  spec.user = place.user;
  const vd_test::ChildRun child = vd_test::run_child(std::move(spec), scratch);
  std::error_code ignored;
  std::filesystem::remove(out_path, ignored);
  std::filesystem::remove(err_path, ignored);
  ProgramRun run;
  run.status = child.end.status;
  run.signal = child.end.signal;
  run.out = child.out;
  run.err = child.err;
  return run;
}

// A scratch tree with a signing key; runs the program with that key.
class ProgramTree {
 public:
  ProgramTree() {
    key_path_ = dir_ / "key/signing_key.json";
    std::filesystem::create_directories(dir_ / "key");
    auto made = exec::receipts::generate_key_file(key_path_, exec::receipts::receipt_time_text(kit::now_utc()));
    EXPECT_TRUE(made.has_value());
    if (made) public_key_ = made->public_key;
  }

  const vd_test::TempDir& dir() const { return dir_; }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }
  const std::string& key_path() const { return key_path_; }
  const std::string& public_key() const { return public_key_; }

  ProgramRun run(std::vector<std::string> args, std::vector<std::string> prefix = {},
                 std::vector<std::string> env = {}, const ChildPlace& place = {}) const {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(kProgram);
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("VD_SIGNING_KEY_FILE=" + key_path_);
    return run_argv(argv, env, dir_.path(), place);
  }

  // Writes the plan file and returns its path.
  std::string write_plan(const plan::ActionPlan& p, const std::string& name = "plan.json") const {
    auto text = plan::plan_to_json(p);
    EXPECT_TRUE(text.has_value());
    write_file(dir_ / name, text.value_or(""));
    return dir_ / name;
  }

  // True when the journal's receipt log verifies under the test key.
  ::testing::AssertionResult receipts_verify(const std::string& journal) const {
    const std::string log = exec::receipts::receipt_path_for_journal(journal);
    auto receipts = exec::receipts::parse_receipt_log(read_file(log));
    if (!receipts) return ::testing::AssertionFailure() << "unparsable receipt log " << log;
    auto verifier = exec::receipts::ReceiptVerifier::from_public_hex(public_key_);
    if (!verifier) return ::testing::AssertionFailure() << "bad public key";
    auto ok = exec::receipts::ReceiptChain::verify_all(*receipts, *verifier);
    if (!ok) return ::testing::AssertionFailure() << ok.error().display();
    return ::testing::AssertionSuccess() << receipts->size() << " receipts";
  }

  std::size_t receipt_count(const std::string& journal) const {
    auto receipts = exec::receipts::parse_receipt_log(read_file(exec::receipts::receipt_path_for_journal(journal)));
    return receipts ? receipts->size() : 0;
  }

 private:
  vd_test::TempDir dir_;
  std::string key_path_;
  std::string public_key_;
};

// The digest of a file by the reference tool when it is installed, else by
// the library.
inline std::string reference_digest(const std::string& path, const std::string& scratch) {
  if (::access("/usr/bin/b3sum", X_OK) == 0) {
    ProgramRun r = run_argv({"/usr/bin/b3sum", "--no-names", path}, {}, scratch);
    if (r.status == 0 && r.out.size() >= 64) return r.out.substr(0, 64);
  }
  return b3(read_file(path));
}

}  // namespace exec_test
