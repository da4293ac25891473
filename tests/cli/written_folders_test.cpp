// Every folder a command writes into, swapped for a symbolic link into the
// home's ".ssh" right after the command checked it and at a moment later in
// its run: nothing is ever written into ".ssh", and the run either fails
// naming the folder or finishes in the folder it checked. The acting
// command runs in this process (so that the swap lands at the moment the
// kit names); the steps before it run as the built program. A bind mount of
// ".ssh" is refused as ".ssh" itself.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/capture.h"
#include "cli/pack_fixture.h"
#include "kit/beneath.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::tree_snapshot;

// An environment variable set for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (before_) {
      ::setenv(name_, before_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// When a folder is swapped: right after the command checked it, or when
// the command opens the next folder after that (later in its run).
enum class Moment { kAfterCheck, kLater };

// Swaps `folder` for a link to `into` (the folder itself moved aside to
// "{folder}.real") at `moment`, through the kit's seam, for one scope.
class Swap {
 public:
  Swap(fs::path folder, fs::path into, Moment moment) : folder_(std::move(folder)), into_(std::move(into)) {
    kit::set_after_root_checked([this, moment](const std::string& path) {
      if (done_) return;
      if (seen_ && moment == Moment::kLater) return swap();
      if (fs::path(path) == folder_) {
        seen_ = true;
        if (moment == Moment::kAfterCheck) swap();
      }
    });
  }
  ~Swap() { kit::set_after_root_checked(nullptr); }
  Swap(const Swap&) = delete;
  Swap& operator=(const Swap&) = delete;

  bool done() const { return done_; }
  fs::path real() const { return folder_.string() + ".real"; }

 private:
  void swap() {
    done_ = true;
    fs::rename(folder_, real());
    fs::create_directory_symlink(into_, folder_);
  }

  fs::path folder_, into_;
  bool seen_ = false;
  bool done_ = false;
};

struct Ran {
  int status = -1;
  std::string out, err;
};

class WrittenFolders : public cli::testing::PackCommandTest {
 protected:
  WrittenFolders() : PackCommandTest("vd-written") {}

  void SetUp() override {
    PackCommandTest::SetUp();
    ssh_ = home_ / ".ssh";
    fs::create_directories(ssh_);
    std::ofstream(ssh_ / "id_ed25519") << "private key\n";
    std::ofstream(ssh_ / "authorized_keys") << "ssh-ed25519 AAAA\n";
    std::string twin(4096, 't');
    write("docs/a.txt", twin);
    write("docs/b.txt", twin);
    write("docs/c.txt", "a file of its own");
    write("pics/p.jpg", "jpeg bytes");
  }

  // Runs the command in this process with the test's HOME and key.
  Ran here(const std::vector<std::string>& args) {
    ScopedEnv home("HOME", home_.string());
    ScopedEnv key("VD_SIGNING_KEY_FILE", key_);
    cli::testing::MemStream out, err;
    std::vector<std::string> argv = {"vantrel-dorrik"};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran r;
    r.status = cli::run(argv, cli::Console{out.file(), err.file()});
    r.out = out.text();
    r.err = err.text();
    return r;
  }

  // scan and the review decisions, then a quarantine plan into `q`.
  std::string quarantine_plan(const fs::path& q) {
    scan();
    cli::testing::SpawnPlace place;
    place.input = write_input("d\n");
    ProgramRun review = cli::testing::run_binary(
        base_, {VD_BINARY_DIR "/bin/vantrel-dorrik", "review", "--db", db_},
        {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_, "HOME=" + home_.string()}, place);
    EXPECT_EQ(review.status, 0) << review.err;
    fs::create_directories(q);
    ProgramRun planned = run({"plan", "--db", db_, "--quarantine", q.string(), "--output", plan_});
    EXPECT_EQ(planned.status, 0) << planned.err;
    return ack_in(planned.err);
  }

  fs::path write_input(const std::string& text) {
    const fs::path input = base_ / "input.txt";
    std::ofstream(input) << text;
    return input;
  }

  // The offload plan of the tree's documents into `tier`, and its copy
  // acknowledgement.
  std::string offload_plan(const fs::path& tier) {
    fs::create_directories(tier);
    const std::string sources = (tree_ / "docs/a.txt").string() + "," + (tree_ / "docs/c.txt").string();
    ProgramRun planned = run({"offload-plan", "--dest-root", tier.string(), "--output", offload_plan_, "--sources",
                              sources, "--relative-to", tree_.string()});
    EXPECT_EQ(planned.status, 0) << planned.err;
    return ack_in(planned.err);
  }

  fs::path ssh_;
  const std::string offload_plan_ = (base_ / "offload.json").string();
};

// One folder a command writes into: how the command's run is prepared (the
// steps before it, run as the program) and its own line.
struct Case {
  std::string name;
  fs::path folder;
  std::function<std::vector<std::string>()> prepare;
};

}  // namespace

namespace {

TEST_F(WrittenFolders, NoFolderSwappedForALinkCarriesAWriteIntoAProtectedFolder) {
  const fs::path q = base_ / "q";
  const fs::path jr = base_ / "jr";
  const fs::path tier = base_ / "tier";
  const fs::path oj = base_ / "oj";
  const fs::path out = base_ / "o";
  const std::string journal = (jr / "j.json").string();
  const std::string ojournal = (oj / "j.json").string();
  auto execute_line = [&] {
    const std::string ack = quarantine_plan(q);
    fs::create_directories(jr);
    return std::vector<std::string>{"execute", "--plan", plan_, "--journal", journal, "--approved-by", "ana",
                                    "--approval-ack", ack};
  };
  auto copied = [&] {
    const std::string ack = offload_plan(tier);
    fs::create_directories(oj);
    return std::vector<std::string>{"offload-copy", "--plan", offload_plan_, "--journal", ojournal, "--approved-by",
                                    "ana", "--approval-ack", ack};
  };
  const std::vector<Case> cases = {
      {"quarantine of execute", q, [&] { return execute_line(); }},
      {"journal folder of execute", jr, [&] { return execute_line(); }},
      {"journal folder of rollback", jr,
       [&] {
         ProgramRun ran = run(execute_line());
         EXPECT_EQ(ran.status, 0) << ran.err;
         return std::vector<std::string>{"rollback", "--journal", journal};
       }},
      {"journal folder of purge", jr,
       [&] {
         ProgramRun ran = run(execute_line());
         EXPECT_EQ(ran.status, 0) << ran.err;
         const std::string sentence = ack_in(run({"purge", "--journal", journal, "--approved-by", "ana"}).err);
         return std::vector<std::string>{"purge",          "--journal", journal, "--approved-by", "ana",
                                         "--approval-ack", sentence,    "--ttl-override"};
       }},
      {"offload tier of offload-copy", tier, [&] { return copied(); }},
      {"journal folder of offload-copy", oj, [&] { return copied(); }},
      {"journal folder of offload-verify", oj,
       [&] {
         ProgramRun ran = run(copied());
         EXPECT_EQ(ran.status, 0) << ran.err;
         return std::vector<std::string>{"offload-verify", "--journal", ojournal};
       }},
      {"offload tier of offload-verify", tier,
       [&] {
         ProgramRun ran = run(copied());
         EXPECT_EQ(ran.status, 0) << ran.err;
         return std::vector<std::string>{"offload-verify", "--journal", ojournal};
       }},
      {"journal folder of offload-rollback", oj,
       [&] {
         ProgramRun ran = run(copied());
         EXPECT_EQ(ran.status, 0) << ran.err;
         return std::vector<std::string>{"offload-rollback", "--journal", ojournal};
       }},
      {"journal folder of route --execute", jr,
       [&] {
         const std::string route_plan = (base_ / "route.json").string();
         const std::string dest = (base_ / "routed").string();
         ProgramRun planned = run({"route", tree_.string(), "--destination-root", dest, "--plan-out", route_plan});
         EXPECT_EQ(planned.status, 0) << planned.err;
         fs::create_directories(jr);
         std::vector<std::string> line = {"route",        tree_.string(), "--execute",          "--plan",
                                          route_plan,     "--destination-root", dest,             "--journal",
                                          journal,        "--approved-by",  "ana"};
         const std::string ack = ack_in(run(line).err);
         line.insert(line.end(), {"--approval-ack", ack});
         return line;
       }},
      {"census folder", out,
       [&] {
         scan();
         fs::create_directories(out);
         return std::vector<std::string>{"census", tree_.string(), "--db", db_, "--output", out.string()};
       }},
      {"suggest folder", out,
       [&] {
         scan();
         fs::create_directories(out);
         return std::vector<std::string>{"suggest", tree_.string(), "--db", db_, "--output", out.string()};
       }},
      {"folder of a plan output", out,
       [&] {
         scan();
         fs::create_directories(out);
         return std::vector<std::string>{"structure-plan",  "--db",     db_, "--destination-root",
                                         tree_.string(), "--output", (out / "p.json").string()};
       }},
      {"run folder of once", home_ / ".governance/receipts/vantrel-dorrik-execute",
       [&] {
         fs::create_directories(home_ / ".governance/receipts/vantrel-dorrik-execute");
         return std::vector<std::string>{"once", tree_.string(), "--destination-root", (base_ / "sorted").string()};
       }},
  };
  for (const Case& c : cases) {
    for (const Moment moment : {Moment::kAfterCheck, Moment::kLater}) {
      const std::string label = c.name + (moment == Moment::kAfterCheck ? ", right after its check" : ", later");
      SCOPED_TRACE(label);
      // A fresh scratch for each case: the folders, the database, the plans.
      for (const fs::path& p : {q, jr, tier, oj, out, base_ / "routed", base_ / "sorted", fs::path(db_),
                                fs::path(plan_), fs::path(offload_plan_)}) {
        fs::remove_all(p);
        fs::remove_all(p.string() + ".real");
      }
      fs::remove_all(home_ / ".governance");
      fs::remove_all(tree_);
      fs::remove_all(base_ / "key");
      SetUp();
      const std::vector<std::string> line = c.prepare();
      const fs::path folder = c.folder;
      const auto before = tree_snapshot(ssh_);
      Ran ran;
      bool swapped = false;
      fs::path real;
      {
        Swap swap(folder, ssh_, moment);
        ran = here(line);
        swapped = swap.done();
        real = swap.real();
      }
      EXPECT_EQ(tree_snapshot(ssh_), before) << "written into .ssh: " << ran.err;
      std::fprintf(stderr, "DIAG %s swapped=%d status=%d err=%.200s\n", label.c_str(), swapped, ran.status, ran.err.c_str());
      if (!swapped) continue;  // the run opened no folder after this one
      if (ran.status != 0) {
        EXPECT_NE(ran.err.find(folder.string()), std::string::npos) << "the failure names no folder: " << ran.err;
      } else {
        EXPECT_FALSE(fs::is_empty(real)) << "the run wrote nothing where it checked";
      }
      // Put back, for the next moment.
      fs::remove(folder);
      fs::rename(real, folder);
    }
  }
}

}  // namespace

namespace {

// Runs the program in a mount namespace of its own in which `what` is bound
// at `at`; none when this process may not make one (not root, or no
// namespaces here).
std::optional<ProgramRun> run_with_bind_mount(const fs::path& scratch, const fs::path& what, const fs::path& at,
                                              std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
  const fs::path out = scratch / "bound.out";
  const fs::path err = scratch / "bound.err";
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(what.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    std::FILE* o = std::freopen(out.c_str(), "w", stdout);
    std::FILE* e = std::freopen(err.c_str(), "w", stderr);
    if (o == nullptr || e == nullptr) ::_exit(78);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(79);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 77) return std::nullopt;
  ProgramRun r;
  r.status = WEXITSTATUS(status);
  r.out = cli::testing::read_whole_file(out);
  r.err = cli::testing::read_whole_file(err);
  return r;
}

TEST_F(WrittenFolders, ABindMountOfAProtectedFolderIsRefusedAsThatFolder) {
  const fs::path bound = base_ / "b";
  const fs::path q = bound / "q";
  fs::create_directories(bound);
  const std::string ack = quarantine_plan(q);
  fs::remove(q);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_, "HOME=" + home_.string()};
  const auto before = tree_snapshot(ssh_);
  // The planner's gate, and the run of a plan made before the mount.
  auto planned = run_with_bind_mount(base_, ssh_, bound,
                                     {"plan", "--db", db_, "--quarantine", q.string(), "--output",
                                      (base_ / "again.json").string()},
                                     env);
  if (!planned) GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(planned->status, 1) << planned->err;
  EXPECT_NE(planned->err.find("leads to " + (ssh_ / "q").string() + ", which lies in " + ssh_.string() +
                              ", which is protected"),
            std::string::npos)
      << planned->err;
  auto executed = run_with_bind_mount(base_, ssh_, bound,
                                      {"execute", "--plan", plan_, "--journal", (base_ / "j.json").string(),
                                       "--approved-by", "ana", "--approval-ack", ack},
                                      env);
  ASSERT_TRUE(executed);
  EXPECT_NE(executed->status, 0);
  EXPECT_NE(executed->err.find(ssh_.string() + ", which is protected"), std::string::npos) << executed->err;
  // A journal kept in the bound folder is refused as well.
  auto journal = run_with_bind_mount(base_, ssh_, bound,
                                     {"execute", "--plan", plan_, "--journal", (bound / "j.json").string(),
                                      "--approved-by", "ana", "--approval-ack", ack},
                                     env);
  ASSERT_TRUE(journal);
  EXPECT_NE(journal->status, 0);
  EXPECT_NE(journal->err.find("journal refused: "), std::string::npos) << journal->err;
  EXPECT_EQ(tree_snapshot(ssh_), before);
  EXPECT_TRUE(fs::exists(tree_ / "docs/a.txt") && fs::exists(tree_ / "docs/b.txt"));
}

}  // namespace
