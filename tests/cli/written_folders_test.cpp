// Every folder a command writes into, swapped for a symbolic link into the
// home's ".ssh" right after the command checked it and at a moment later in
// its run: nothing is ever written into ".ssh", and the run either fails
// naming the folder or finishes in the folder it checked. The acting
// command runs in this process (so that the swap lands at the moment the
// kit names); the steps before it run as the built program. A bind mount of
// ".ssh", or of a folder below a protected place, is refused as that place.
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
#include <tuple>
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
    scan_and_review();
    return plan_into(q);
  }

  void scan_and_review() {
    scan();
    cli::testing::SpawnPlace place;
    place.input = write_input("d\n");
    ProgramRun review = cli::testing::run_binary(
        base_, {VD_BINARY_DIR "/bin/vantrel-dorrik", "review", "--db", db_},
        {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_, "HOME=" + home_.string()}, place);
    EXPECT_EQ(review.status, 0) << review.err;
  }

  // The quarantine plan into `q` (made for the plan, and left), at `plan`;
  // its acknowledgement.
  std::string plan_into(const fs::path& q, const std::string& plan = "") {
    fs::create_directories(q);
    ProgramRun planned = run({"plan", "--db", db_, "--quarantine", q.string(), "--output", plan.empty() ? plan_ : plan});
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

// A bind mount of a protected folder, or of a folder below one (".ssh",
// ".gnupg", a Git working tree), is refused as that place by every command
// that writes into the folder it shows: bound before the command plans
// into it and bound only once the plan was made on a plain folder; nothing
// is ever written there. A Git tree takes the program's outputs (a scan's
// database and summary) but never files moved or copied into it, nor
// journals and receipts.
TEST_F(WrittenFolders, ABindMountOfOrBelowAProtectedFolderIsRefusedAsThatPlace) {
  struct Place {
    std::string name;
    fs::path folder;     // what is bound
    fs::path protector;  // what every refusal names
    bool takes_outputs = false;
  };
  const fs::path repo = base_ / "repo";
  const std::vector<Place> places = {
      {".ssh itself", ssh_, ssh_},
      {"a folder below .ssh", ssh_ / "keys", ssh_},
      {"a folder below .gnupg", home_ / ".gnupg/private-keys-v1.d", home_ / ".gnupg"},
      {"a folder in a Git tree", repo / "src", repo, true},
      {"the objects of a Git tree", repo / ".git/objects", repo},
  };
  for (const Place& p : places) fs::create_directories(p.folder);
  std::ofstream(home_ / ".gnupg/private-keys-v1.d/key") << "private key\n";
  std::ofstream(repo / "src/main.c") << "int main;\n";
  const fs::path bound = base_ / "bm";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_, "HOME=" + home_.string()};
  scan_and_review();
  // A plan whose quarantine is plain, for the journal.
  const std::string plain_plan = (base_ / "plain-plan.json").string();
  const std::string plain_ack = plan_into(base_ / "q", plain_plan);
  const std::string photo = (tree_ / "pics/p.jpg").string();
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    fs::remove_all(bound);
    fs::create_directories(bound);
    // Journals of their own: a refused run may have begun its journal.
    const std::string tag = std::to_string(&p - places.data());
    // Each run, in a mount namespace of its own with the place bound.
    struct Run {
      std::string name;
      std::vector<std::string> line;
      bool refused = true;  // else it goes through (the scan's outputs, last)
    };
    std::vector<Run> runs;
    // Planned while bound.
    runs.push_back({"quarantine, bound before the plan",
                    {"plan", "--db", db_, "--quarantine", (bound / "q").string(), "--output", (base_ / "p2.json").string()}});
    runs.push_back({"offload tier, bound before the plan",
                    {"offload-plan", "--dest-root", (bound / "tier").string(), "--output", (base_ / "o2.json").string(),
                     "--sources", photo, "--relative-to", tree_.string()}});
    // Planned on the plain folder, bound before the plan runs.
    const std::string ack = plan_into(bound / "q");
    const std::string copy_ack = offload_plan(bound / "tier");
    fs::remove_all(bound / "q");
    fs::remove_all(bound / "tier");
    runs.push_back({"quarantine, bound after the plan",
                    {"execute", "--plan", plan_, "--journal", (base_ / ("j" + tag + ".json")).string(), "--approved-by",
                     "ana", "--approval-ack", ack}});
    runs.push_back({"offload tier, bound after the plan",
                    {"offload-copy", "--plan", offload_plan_, "--journal", (base_ / ("oj" + tag + ".json")).string(),
                     "--approved-by", "ana", "--approval-ack", copy_ack}});
    runs.push_back({"journal",
                    {"execute", "--plan", plain_plan, "--journal", (bound / "j.json").string(), "--approved-by", "ana",
                     "--approval-ack", plain_ack}});
    runs.push_back({"receipt",
                    {"offload-rsync", "--local", photo, "--remote-rel", "x/p.jpg", "--host", "nohost.invalid",
                     "--receipt", (bound / "r").string()}});
    runs.push_back({"scan output",
                    {"scan", tree_.string(), "--db", (bound / "g.vorn").string(), "--output", (bound / "s.md").string()},
                    !p.takes_outputs});
    const auto before = tree_snapshot(p.protector);
    for (const Run& r : runs) {
      SCOPED_TRACE(r.name);
      auto ran = run_with_bind_mount(base_, p.folder, bound, r.line, env);
      if (!ran) GTEST_SKIP() << "no mount namespace can be made here";
      if (!r.refused) {
        EXPECT_EQ(ran->status, 0) << ran->err;
        continue;
      }
      EXPECT_NE(ran->status, 0) << ran->err;
      EXPECT_NE(ran->err.find(p.protector.string()), std::string::npos) << ran->err;
      EXPECT_NE(ran->err.find(", which is protected"), std::string::npos) << ran->err;
      EXPECT_EQ(tree_snapshot(p.protector), before) << "written into " << p.protector;
    }
  }
  EXPECT_TRUE(fs::exists(tree_ / "docs/a.txt") && fs::exists(tree_ / "docs/b.txt") && fs::exists(tree_ / "pics/p.jpg"));
  // What the refusals name for a bound ".ssh" itself and for a folder below
  // ".gnupg": where the quarantine lies.
  fs::create_directories(bound);
  for (const auto& [folder, place, protector] :
       {std::tuple{ssh_, ssh_ / "q", ssh_},
        std::tuple{home_ / ".gnupg/private-keys-v1.d", home_ / ".gnupg/private-keys-v1.d/q", home_ / ".gnupg"}}) {
    auto planned = run_with_bind_mount(
        base_, folder, bound,
        {"plan", "--db", db_, "--quarantine", (bound / "q").string(), "--output", (base_ / "p3.json").string()}, env);
    ASSERT_TRUE(planned);
    EXPECT_NE(planned->err.find("leads to " + place.string() + ", which lies in " + protector.string() +
                                ", which is protected"),
              std::string::npos)
        << planned->err;
  }
}

}  // namespace

namespace {

// A rollback puts a quarantined file back where it lay: a folder there that
// became a link into ".ssh", or a bind mount of a folder below a protected
// place (".ssh", ".gnupg", a Git working tree), takes nothing back, and the
// failure names the place; once the folder is itself again, the rollback
// restores every file.
TEST_F(WrittenFolders, ARollbackPutsNothingBackIntoAProtectedFolderReachedThroughALinkOrABindMount) {
  const fs::path repo = base_ / "repo";
  fs::create_directories(repo / ".git");
  fs::create_directories(ssh_ / "keys");
  fs::create_directories(home_ / ".gnupg/private-keys-v1.d");
  fs::create_directories(repo / "src");
  const std::string journal = (base_ / "jr" / "j.json").string();
  fs::create_directories(base_ / "jr");
  const std::string ack = quarantine_plan(base_ / "q");
  ProgramRun executed = run({"execute", "--plan", plan_, "--journal", journal, "--approved-by", "ana",
                             "--approval-ack", ack});
  ASSERT_EQ(executed.status, 0) << executed.err;
  const auto tree_after_execute = tree_snapshot(tree_);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_, "HOME=" + home_.string()};
  struct Place {
    std::string name;
    fs::path folder;     // bound where the quarantined files lay; none: that folder is a link into ".ssh"
    fs::path protector;  // what the refusal names
  };
  const std::vector<Place> places = {
      {"a link into .ssh", {}, tree_},
      {"a bind mount of a folder below .ssh", ssh_ / "keys", ssh_},
      {"a bind mount of a folder below .gnupg", home_ / ".gnupg/private-keys-v1.d", home_ / ".gnupg"},
      {"a bind mount of a folder in a Git tree", repo / "src", repo},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    const auto ssh_before = tree_snapshot(ssh_);
    const auto protector_before = tree_snapshot(p.protector);
    std::optional<ProgramRun> ran;
    if (p.folder.empty()) {
      fs::rename(tree_, base_ / "tree.real");
      fs::create_directory_symlink(ssh_, tree_);
      ran = run({"rollback", "--journal", journal});
      fs::remove(tree_);
      fs::rename(base_ / "tree.real", tree_);
    } else {
      ran = run_with_bind_mount(base_, p.folder, tree_, {"rollback", "--journal", journal}, env);
      if (!ran) GTEST_SKIP() << "no mount namespace can be made here";
      EXPECT_NE(ran->err.find(", which is protected"), std::string::npos) << ran->err;
      EXPECT_EQ(tree_snapshot(p.protector), protector_before) << "written into " << p.protector;
    }
    EXPECT_NE(ran->status, 0) << ran->err;
    EXPECT_NE(ran->err.find(p.protector.string()), std::string::npos) << ran->err;
    EXPECT_EQ(tree_snapshot(ssh_), ssh_before) << "written into .ssh";
    EXPECT_EQ(tree_snapshot(tree_), tree_after_execute);
  }
  // The folder as it was: every file comes back.
  ProgramRun rolled = run({"rollback", "--journal", journal});
  EXPECT_EQ(rolled.status, 0) << rolled.err;
  for (const char* file : {"docs/a.txt", "docs/b.txt", "docs/c.txt", "pics/p.jpg"}) {
    EXPECT_TRUE(fs::exists(tree_ / file)) << file;
  }
}

}  // namespace
