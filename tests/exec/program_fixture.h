// Running the built program in the end-to-end tests: a child process with
// extra environment, optionally under another program (setpriv, strace),
// its standard output and error captured; a signing key made for the test;
// plan files; and checks of a receipt log and of file digests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"
#include "exec_fixture.h"
#include "plan/plan_json.h"

extern char** environ;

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

// Runs `argv` (argv[0] is a path) with `env` added to the environment.
inline ProgramRun run_argv(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& scratch, const ChildPlace& place = {}) {
  const std::string out_path = scratch + "/.stdout";
  const std::string err_path = scratch + "/.stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!place.limits.empty()) ::close_range(3, ~0U, 0);
    for (const auto& [resource, value] : place.limits) {
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) ::_exit(127);
    }
    // A limit on processes binds only a user without the rights to pass it.
    if (place.user && (::setgroups(0, nullptr) != 0 || ::setgid(*place.user) != 0 || ::setuid(*place.user) != 0)) {
      ::_exit(127);
    }
    // `env` replaces inherited variables of the same name.
    std::vector<std::string> env_text = env;
    for (char** e = environ; *e; ++e) {
      std::string_view inherited = *e;
      bool replaced = false;
      for (const auto& mine : env) {
        replaced = replaced || inherited.substr(0, inherited.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
      }
      if (!replaced) env_text.emplace_back(inherited);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ProgramRun run;
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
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
