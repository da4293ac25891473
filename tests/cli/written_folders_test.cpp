// Every folder a command writes into, swapped for a symbolic link into the
// home's ".ssh" right after the command checked it and at a moment later in
// its run: nothing is ever written into ".ssh", and the run either fails
// naming the folder or finishes in the folder it checked. The acting
// command runs in this process (so that the swap lands at the moment the
// kit names); the steps before it run as the built program. A bind mount of
// ".ssh", or of a folder below a protected place, is refused as that place.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cli/app.h"
#include "cli/capture.h"
#include "cli/pack_fixture.h"
#include "kit/beneath.h"
#include "support/child_process.h"
#include "support/mount_namespace.h"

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

// A run in a process of its own (WrittenFolders::here_apart): whether the
// folder to mount at was made, and what went wrong mounting there then.
struct RanApart : Ran {
  bool made = false;
  std::string during;
};

// What is mounted there: a bind mount of ".ssh/sub"; an overlay whose upper
// folder lies in ".ssh"; a bind mount of ".ssh/sub" whose ".ssh" is then
// hidden under another mount.
enum class Mounted { kBind, kOverlay, kHidden };

// Mounts what `kind` mounts at `at` (made first), with the home's ".ssh" at
// `ssh` and the overlay's lower folder `lower`; "" when it went well.
std::string mount_at(Mounted kind, const fs::path& at, const fs::path& ssh, const fs::path& lower) {
  std::error_code ec;
  fs::create_directories(at, ec);
  if (kind == Mounted::kOverlay) {
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (ssh / "up").string() +
                                ",workdir=" + (ssh / "work").string();
    return ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0 ? "" : "no overlay";
  }
  if (::mount((ssh / "sub").c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return "no bind";
  if (kind == Mounted::kHidden && ::mount("tmpfs", ssh.c_str(), "tmpfs", 0, "size=1m") != 0) return "no cover";
  return "";
}

// A command line run as WrittenFolders::here runs it, in a process of its
// own. args: a report file ("" for none), the folder to mount at as the
// run makes it, what to mount there (a Mounted), ".ssh", the overlay's
// lower folder, then the line. The command's output and error are the
// process's and its status the exit status; the report gets "made" or
// "not made" and a line, then what went wrong mounting ("" when nothing).
VD_TEST_CHILD_WORK(written_folders_run) {
  if (args.size() < 5) return 125;
  const std::string report = args[0];
  const fs::path at = args[1], ssh = args[3], lower = args[4];
  const auto kind = static_cast<Mounted>(std::stoi(args[2]));
  bool made = false;
  std::string during;
  if (!report.empty()) {
    kit::set_after_folder_made([&](const std::string& path) {
      if (made || fs::path(path) != at) return;
      made = true;
      during = mount_at(kind, at, ssh, lower);
    });
  }
  std::vector<std::string> argv = {"vantrel-dorrik"};
  argv.insert(argv.end(), args.begin() + 5, args.end());
  cli::testing::MemStream out, err;
  const int status = cli::run(argv, cli::Console{out.file(), err.file()});
  kit::set_after_folder_made(nullptr);
  const std::string out_text = out.text(), err_text = err.text();
  std::fwrite(out_text.data(), 1, out_text.size(), stdout);
  std::fwrite(err_text.data(), 1, err_text.size(), stderr);
  if (!report.empty()) std::ofstream(report) << (made ? "made\n" : "not made\n") << during;
  return status;
}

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

  // As here, in a process of its own started from this thread, so that the
  // command runs in the mount namespace the thread is in (a command reads
  // its process's mount table, and the pool's threads are the process's).
  // With `mount_when_made`, what `kind` mounts is mounted at that folder as
  // the run makes it.
  RanApart here_apart(const std::vector<std::string>& args,
                      const std::optional<fs::path>& mount_when_made = std::nullopt, Mounted kind = Mounted::kBind,
                      const fs::path& lower = {}) {
    const fs::path report = apart_.path() / "report";
    std::error_code ec;
    fs::remove(report, ec);
    std::vector<std::string> work_args = {mount_when_made ? report.string() : std::string(),
                                          mount_when_made.value_or(fs::path()).string(),
                                          std::to_string(static_cast<int>(kind)), ssh_.string(), lower.string()};
    work_args.insert(work_args.end(), args.begin(), args.end());
    vd_test::ChildSpec spec = vd_test::child_work("written_folders_run", std::move(work_args));
    spec.env = vd_test::environment_with({"HOME=" + home_.string(), "VD_SIGNING_KEY_FILE=" + key_});
    const vd_test::ChildRun child = vd_test::run_child(std::move(spec), apart_.path(), std::chrono::minutes(5));
    RanApart r;
    r.status = child.end.status;
    r.out = child.out;
    r.err = child.err;
    if (child.end.status < 0) {
      r.err += "\nended by signal " + std::to_string(child.end.signal) + (child.end.timed_out ? " (timed out)" : "");
    }
    if (mount_when_made) {
      const std::string said = cli::testing::read_whole_file(report);
      r.made = said.starts_with("made\n");
      r.during = said.substr(std::min(said.size(), said.find('\n') + 1));
    }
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
  // Where a run in a process of its own leaves its output and report.
  const vd_test::TempDir apart_{"vd-written-apart"};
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
  auto status = vd_test::in_mount_namespace([&]() -> std::string {
    if (::mount(what.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return "no bind";
    return std::to_string(cli::testing::run_binary(scratch, args, env).status);
  });
  if (!status || *status == "no bind") return std::nullopt;
  ProgramRun r;
  if (status->starts_with("the work threw")) {
    r.err = *status;
    return r;
  }
  r.status = std::stoi(*status);
  r.out = cli::testing::read_whole_file(scratch / "program.out");
  r.err = cli::testing::read_whole_file(scratch / "program.err");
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

namespace {

// When a mount comes to the folder a run makes or enters below its judged
// root: before the plan is made, between the plan and the run, or while
// the run goes on (the moment it made that folder).
enum class When { kBeforePlan, kAfterPlan, kDuringRun };

// One command that writes below a judged root: what comes before any mount
// (run as the program), its planning steps (a failure gives that step's
// failure), its own line (run as in this process, in a process of its own
// started in the mount namespace, so that a mount can come while it runs),
// and the folder it makes or enters below its root.
struct MountRow {
  std::string name;
  std::function<std::string()> setup;  // "" when it went well, else what failed
  std::function<std::expected<std::vector<std::string>, std::string>()> plan;
  fs::path at;
  bool plans = true;  // false: nothing is planned, so a mount before the plan is one after it
};

}  // namespace

namespace {

// A mount at a folder that a run makes or enters below the root it judged
// (a quarantine, a move's root, route's destination, an offload tier, a
// rollback's sources, the folder of a scan's outputs, a journal's folder)
// is judged where it lies, whenever it comes: the command fails naming
// ".ssh", nothing lands in the folder mounted there, and every file is
// still somewhere.
TEST_F(WrittenFolders, AMountBelowAJudgedRootIsJudgedWhereItLies) {
  const fs::path q = base_ / "q";
  const fs::path tier = base_ / "tier";
  const fs::path out = base_ / "o";
  const fs::path jr = base_ / "jr";
  const fs::path routed = base_ / "routed";
  const std::string journal = (base_ / "j.json").string();
  // Planning steps: the failing step's text, else the command's line.
  using Line = std::expected<std::vector<std::string>, std::string>;
  auto step = [&](const std::vector<std::string>& line) -> std::expected<std::string, std::string> {
    ProgramRun ran = run(line);
    if (ran.status != 0) return std::unexpected(ran.err);
    return ran.out + ran.err;
  };
  auto scan_and_review_quietly = [&]() -> std::string {
    ProgramRun scanned =
        run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
    if (scanned.status != 0) return "scan: " + scanned.err;
    cli::testing::SpawnPlace place;
    place.input = write_input("d\n");
    ProgramRun review = cli::testing::run_binary(
        base_, {VD_BINARY_DIR "/bin/vantrel-dorrik", "review", "--db", db_},
        {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_, "HOME=" + home_.string()}, place);
    return review.status == 0 ? "" : "review: " + review.err;
  };
  auto quarantine_line = [&](const std::string& journal_path) -> Line {
    fs::create_directories(q);
    auto planned = step({"plan", "--db", db_, "--quarantine", q.string(), "--output", plan_});
    if (!planned) return std::unexpected(planned.error());
    return std::vector<std::string>{"execute",   "--plan",         plan_,
                                    "--journal", journal_path,     "--approved-by",
                                    "ana",       "--approval-ack", ack_in(*planned)};
  };
  const fs::path kept = q / tree_.relative_path();  // where the quarantine keeps the tree's files
  const std::vector<MountRow> rows = {
      {"execute of a quarantine plan", scan_and_review_quietly, [&] { return quarantine_line(journal); },
       kept / "docs"},
      {"execute of a move plan",
       [&] {
         write("old-migration/notes.txt", "notes");
         ProgramRun scanned =
             run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
         return scanned.status == 0 ? "" : "scan: " + scanned.err;
       },
       [&]() -> Line {
         auto planned = step({"structure-plan", "--db", db_, "--destination-root", tree_.string(), "--include-review",
                              "--output", plan_});
         if (!planned) return std::unexpected(planned.error());
         return std::vector<std::string>{"execute",   "--plan",         plan_,
                                         "--journal", journal,          "--approved-by",
                                         "ana",       "--approval-ack", ack_in(*planned)};
       },
       tree_ / "migration-review"},
      {"route --execute", [] { return std::string(); },
       [&]() -> Line {
         const std::string route_plan = (base_ / "route.json").string();
         if (auto planned =
                 step({"route", tree_.string(), "--destination-root", routed.string(), "--plan-out", route_plan});
             !planned) {
           return std::unexpected(planned.error());
         }
         std::vector<std::string> line = {
             "route",         tree_.string(), "--execute", "--plan",        route_plan, "--destination-root",
             routed.string(), "--journal",    journal,     "--approved-by", "ana"};
         const std::string ack = ack_in(run(line).err);
         line.insert(line.end(), {"--approval-ack", ack});
         return line;
       },
       routed / "Reference"},
      {"offload-copy", [] { return std::string(); },
       [&]() -> Line {
         fs::create_directories(tier);
         const std::string sources = (tree_ / "docs/a.txt").string() + "," + (tree_ / "docs/c.txt").string();
         auto planned = step({"offload-plan", "--dest-root", tier.string(), "--output", offload_plan_, "--sources",
                              sources, "--relative-to", tree_.string()});
         if (!planned) return std::unexpected(planned.error());
         return std::vector<std::string>{"offload-copy",  "--plan", offload_plan_,    "--journal",     journal,
                                         "--approved-by", "ana",    "--approval-ack", ack_in(*planned)};
       },
       tier / "docs"},
      {"rollback",
       [&]() -> std::string {
         // A copy of its own folder, left empty by the run: the rollback
         // makes the folder again to put it back.
         write("solo/z.txt", std::string(4096, 't'));
         if (std::string failed = scan_and_review_quietly(); !failed.empty()) return failed;
         auto line = quarantine_line((base_ / "executed.json").string());
         if (!line) return line.error();
         ProgramRun ran = run(*line);
         if (ran.status != 0) return "execute: " + ran.err;
         fs::remove(tree_ / "solo");
         return "";
       },
       [&]() -> Line {
         return std::vector<std::string>{"rollback", "--journal", (base_ / "executed.json").string()};
       },
       tree_ / "solo", false},
      {"scan outputs",
       [&] {
         fs::create_directories(out);
         return std::string();
       },
       [&]() -> Line {
         return std::vector<std::string>{
             "scan", tree_.string(), "--db", (out / "sub/g.vorn").string(), "--output", (out / "sub/s.md").string()};
       },
       out / "sub", false},
      {"a journal's folder",
       [&] {
         fs::create_directories(jr);
         return scan_and_review_quietly();
       },
       [&] { return quarantine_line((jr / "new/j.json").string()); }, jr / "new"},
  };
  const fs::path lower = base_ / "lower";
  const std::vector<std::pair<Mounted, std::string>> kinds = {
      {Mounted::kBind, "a bind mount of .ssh/sub"},
      {Mounted::kOverlay, "an overlay whose upper folder lies in .ssh"},
      {Mounted::kHidden, "a bind mount of .ssh/sub, .ssh hidden under another mount"}};
  const std::vector<std::pair<When, std::string>> moments = {{When::kBeforePlan, "before the plan"},
                                                             {When::kAfterPlan, "after the plan"},
                                                             {When::kDuringRun, "while it runs"}};
  for (const MountRow& row : rows) {
    for (const auto& [kind, kind_name] : kinds) {
      for (const auto& [when, when_name] : moments) {
        if (when == When::kBeforePlan && !row.plans) continue;
        SCOPED_TRACE(row.name + ", " + kind_name + ", " + when_name);
        for (const auto& entry : fs::directory_iterator(base_)) fs::remove_all(entry.path());
        SetUp();
        for (const fs::path& folder : {ssh_ / "sub", ssh_ / "up", ssh_ / "work", lower}) fs::create_directories(folder);
        std::ofstream(ssh_ / "sub/key") << "private\n";
        const fs::path shown = kind == Mounted::kOverlay ? ssh_ / "up" : ssh_ / "sub";
        const auto shown_before = tree_snapshot(shown);
        std::string failed = row.setup();
        ASSERT_EQ(failed, "");
        // Mounts what this kind mounts at `at`; "" when it went well.
        auto mount = [&, kind = kind](const fs::path& at) { return mount_at(kind, at, ssh_, lower); };
        auto report = vd_test::in_mount_namespace([&, when = when]() -> std::string {
          if (when == When::kBeforePlan) {
            if (std::string m = mount(row.at); !m.empty()) return m;
          }
          auto line = row.plan();
          if (!line) return "refused by its plan\n1\n" + line.error();
          if (when == When::kAfterPlan) {
            if (std::string m = mount(row.at); !m.empty()) return m;
          }
          const RanApart ran =
              here_apart(*line, when == When::kDuringRun ? std::optional(row.at) : std::nullopt, kind, lower);
          if (!ran.during.empty()) return ran.during;
          return std::string(when != When::kDuringRun ? "ran"
                             : ran.made               ? "ran, the folder made"
                                                      : "ran, no folder made") +
                 "\n" + std::to_string(ran.status) + "\n" + ran.err;
        });
        if (!report) GTEST_SKIP() << "no mount namespace can be made here";
        const std::size_t first = report->find('\n');
        const std::size_t second = report->find('\n', first + 1);
        ASSERT_NE(second, std::string::npos) << *report;
        const std::string head = report->substr(0, first);
        const int status = std::stoi(report->substr(first + 1, second - first - 1));
        const std::string err = report->substr(second + 1);
        if (when == When::kDuringRun) EXPECT_EQ(head, "ran, the folder made") << row.at << ": " << err;
        EXPECT_NE(status, 0) << err;
        // A quarantine folder that shows the files of what is mounted there
        // before the run is refused first as not a folder of its own.
        const bool not_its_own = row.at.string().starts_with(q.string()) && when != When::kDuringRun &&
                                 err.find("a quarantine is a folder of its own") != std::string::npos;
        if (!not_its_own) {
          EXPECT_NE(err.find(ssh_.string()), std::string::npos) << err;
          EXPECT_NE(err.find(", which is protected"), std::string::npos) << err;
        }
        EXPECT_EQ(tree_snapshot(shown), shown_before) << "written into " << shown;
        // Every file of the tree is still somewhere.
        std::multiset<std::string> contents;
        for (const auto& entry : fs::recursive_directory_iterator(base_)) {
          if (entry.is_regular_file()) contents.insert(cli::testing::read_whole_file(entry.path()));
        }
        for (const char* file : {"docs/a.txt", "docs/b.txt", "docs/c.txt", "pics/p.jpg"}) {
          const std::string text = file == std::string("docs/c.txt")   ? "a file of its own"
                                   : file == std::string("pics/p.jpg") ? "jpeg bytes"
                                                                       : std::string(4096, 't');
          EXPECT_TRUE(contents.contains(text)) << file << " is lost";
        }
      }
    }
  }
}

}  // namespace

namespace {

// What the user mounted at a folder a run makes or enters below its judged
// root, none of it in anything protected: a second disk (here, a memory
// file system), a bind mount of an ordinary folder, an overlay writing into
// an ordinary folder. Each is written into as any folder: a quarantine run
// moves files onto it and its rollback brings them back, an offload copies
// onto it, a journal and a scan's outputs are written there.
TEST_F(WrittenFolders, AnOrdinaryMountBelowAJudgedRootIsWrittenIntoAsAnyFolder) {
  const fs::path q = base_ / "q";
  const fs::path tier = base_ / "tier";
  const fs::path jr = base_ / "jr";
  const fs::path out = base_ / "o";
  struct Row {
    std::string name;
    fs::path at;
    // Made before the mount, as the program; its line's acknowledgement.
    std::function<std::string()> prepare;
    // Run with the mount in place; "" when it went well, else what did not.
    std::function<std::string(const std::string& ack)> act;
  };
  auto line_ok = [&](const std::string& what, const Ran& ran) {
    return ran.status == 0 ? std::string() : what + ": " + ran.err;
  };
  const std::vector<Row> rows = {
      {"a quarantine and its rollback", q / tree_.relative_path() / "docs", [&] { return quarantine_plan(q); },
       [&](const std::string& ack) {
         const fs::path docs = q / tree_.relative_path() / "docs";
         const Ran executed = here_apart({"execute", "--plan", plan_, "--journal", journal_, "--approved-by",
                                          "ana", "--approval-ack", ack});
         if (executed.status != 0) return line_ok("execute", executed);
         if (!fs::exists(docs / "b.txt") && !fs::exists(docs / "a.txt")) return std::string("nothing moved there");
         const Ran rolled = here_apart({"rollback", "--journal", journal_});
         if (rolled.status != 0) return line_ok("rollback", rolled);
         return fs::is_empty(docs) ? std::string() : std::string("left there by the rollback");
       }},
      {"an offload tier", tier / "docs", [&] { return offload_plan(tier); },
       [&](const std::string& ack) {
         const Ran copied = here_apart({"offload-copy", "--plan", offload_plan_, "--journal", journal_,
                                        "--approved-by", "ana", "--approval-ack", ack});
         if (copied.status != 0) return line_ok("offload-copy", copied);
         return fs::exists(tier / "docs/a.txt") && fs::exists(tier / "docs/c.txt") ? std::string()
                                                                                    : std::string("nothing copied there");
       }},
      {"a journal's folder", jr / "new", [&] { return offload_plan(tier); },
       [&](const std::string& ack) {
         const Ran copied = here_apart({"offload-copy", "--plan", offload_plan_, "--journal",
                                        (jr / "new/j.json").string(), "--approved-by", "ana", "--approval-ack", ack});
         if (copied.status != 0) return line_ok("offload-copy", copied);
         return fs::exists(jr / "new/j.json") ? std::string() : std::string("no journal there");
       }},
      {"a scan's outputs", out / "sub", [] { return std::string(); },
       [&](const std::string&) {
         const Ran scanned = here_apart({"scan", tree_.string(), "--db", (out / "sub/g.vorn").string(), "--output",
                                         (out / "sub/s.md").string()});
         if (scanned.status != 0) return line_ok("scan", scanned);
         return fs::exists(out / "sub/g.vorn") && fs::exists(out / "sub/s.md") ? std::string()
                                                                                : std::string("no output there");
       }},
  };
  const fs::path disk = base_ / "disk";
  const fs::path lower = base_ / "lower";
  const fs::path upper = base_ / "layer/up";
  const fs::path work = base_ / "layer/work";
  const std::vector<std::pair<std::string, std::function<bool(const fs::path&)>>> kinds = {
      {"a second disk",
       [](const fs::path& at) { return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") == 0; }},
      {"a bind mount of an ordinary folder",
       [&](const fs::path& at) { return ::mount(disk.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0; }},
      {"an overlay writing into an ordinary folder",
       [&](const fs::path& at) {
         const std::string options =
             "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
         return ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0;
       }},
  };
  for (const Row& row : rows) {
    for (const auto& [kind, mount] : kinds) {
      SCOPED_TRACE(row.name + ", " + kind);
      for (const auto& entry : fs::directory_iterator(base_)) fs::remove_all(entry.path());
      SetUp();
      for (const fs::path& folder : {disk, lower, upper, work}) fs::create_directories(folder);
      const std::string ack = row.prepare();
      fs::create_directories(row.at);
      auto report = vd_test::in_mount_namespace([&, &mount = mount]() -> std::string {
        if (!mount(row.at)) return "not mounted";
        return row.act(ack);
      });
      if (!report) GTEST_SKIP() << "no mount namespace can be made here";
      EXPECT_EQ(*report, "");
      for (const char* file : {"docs/a.txt", "docs/c.txt", "pics/p.jpg"}) EXPECT_TRUE(fs::exists(tree_ / file)) << file;
    }
  }
}

}  // namespace
