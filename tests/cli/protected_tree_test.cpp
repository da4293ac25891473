// Every planner, run as the built program over one scanned tree holding each
// kind of protected folder (an application bundle, a Git working tree, a
// sacred folder of the bundle) at several depths: no action, route proposal
// or offload entry lies in or below one, while the loose files beside them
// are still planned.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/program.h"
#include "kit/path_text.h"
#include "packs/records_json.h"
#include "packs/router.h"
#include "plan/plan_json.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

class ProtectedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model planner looks below HOME; the whole tree lies there.
    tree_ = base_ / "home/Models/gguf";
    fs::create_directories(tree_);
    db_ = (base_ / "g.vorn").string();
  }
  void write(const std::string& rel, const std::string& content) {
    const fs::path path = tree_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // Files every planner would pick up, written below `folder`.
  void plannable_files(const std::string& folder) {
    const std::string twin(64 * 1024, 'd');
    write(folder + "/photo.jpg", "jpeg " + folder);
    write(folder + "/track.mp3", "mp3 " + folder);
    write(folder + "/main.py", "print()  # " + folder);
    write(folder + "/old-backup.zip", "zip " + folder);
    write(folder + "/weights.gguf", "gguf " + folder);
    write(folder + "/cache/stale.tmp", "tmp " + folder);
    write(folder + "/Downloads/report.pdf", "pdf " + folder);
    write(folder + "/twin-a.bin", twin);
    write(folder + "/twin-b.bin", twin);
  }
  ProgramRun run(std::vector<std::string> args) {
    return cli::testing::run_program(base_, std::move(args),
                                     {"PATH=/usr/bin:/bin", "HOME=" + (base_ / "home").string()});
  }

  const vd_test::TempDir tmp_{"vd-protected-tree"};
  const fs::path base_ = tmp_.path();
  fs::path tree_;
  std::string db_;
};

TEST_F(ProtectedTree, NoPlannerTouchesAnythingInOrBelowAProtectedFolder) {
  std::vector<std::string> protected_folders;
  for (const std::string depth : {"", "deep/", "deep/er/still/"}) {
    const std::string app = depth + "Foo.app";
    plannable_files(app + "/Contents/MacOS");
    const std::string repo = depth + "proj";
    write(repo + "/.git/config", "[core]\n");
    plannable_files(repo);
    plannable_files(repo + "/src/nested");
    const std::string sacred = depth + "PIONEER";
    plannable_files(sacred);
    for (const auto& f : {app, repo, sacred}) protected_folders.push_back((tree_ / f).string());
  }
  plannable_files("loose");
  ProgramRun scan = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
  ASSERT_EQ(scan.status, 0) << scan.err;

  const auto inside_protected = [&](const std::string& path) {
    for (const std::string& folder : protected_folders) {
      if (kit::path_starts_with(path, folder)) return true;
    }
    return false;
  };
  const std::string dest = (base_ / "dest").string();
  struct Planner {
    std::string name;
    std::vector<std::string> args;  // the output option is added
  };
  const std::vector<Planner> planners = {
      {"photos-plan", {"--db", db_, "--destination-root", dest}},
      {"dj-plan", {"--db", db_, "--destination-root", dest}},
      {"migration-plan", {"--db", db_, "--destination-root", dest}},
      {"models-plan", {"--db", db_, "--destination-root", dest, "--include-cold", "--include-dup"}},
      {"inbox-plan", {"--db", db_, "--destination-root", dest, "--roots", tree_.string()}},
      {"caches-plan", {"--db", db_, "--quarantine-root", (base_ / "q").string(), "--min-stale-score", "0"}},
      {"hardlink-plan", {"--db", db_}},
      // Its destination root must hold the scanned files.
      {"structure-plan", {"--db", db_, "--destination-root", tree_.string(), "--include-review"}},
  };
  std::size_t planned = 0;
  for (const Planner& p : planners) {
    const std::string out = (base_ / (p.name + ".json")).string();
    std::vector<std::string> args = {p.name};
    args.insert(args.end(), p.args.begin(), p.args.end());
    args.insert(args.end(), {"--output", out});
    ProgramRun r = run(args);
    if (!fs::exists(out)) {  // a planner with nothing to do may write nothing
      EXPECT_EQ(r.err.find("sacred"), std::string::npos) << p.name << ": " << r.err;
      continue;
    }
    auto plan = plan::load_plan_file(out);
    ASSERT_TRUE(plan.has_value()) << p.name << ": " << plan.error();
    for (const plan::PlannedAction& a : plan->actions) {
      EXPECT_FALSE(inside_protected(a.source_path.native())) << p.name << " plans " << a.source_path;
      if (a.target_path) {
        EXPECT_FALSE(inside_protected(a.target_path->native())) << p.name << " targets " << *a.target_path;
      }
      planned += kit::path_starts_with(a.source_path.native(), (tree_ / "loose").string()) ? 1 : 0;
    }
  }
  EXPECT_GE(planned, 5u) << "the loose files are still planned";

  const std::string route_out = (base_ / "route.json").string();
  ProgramRun route = run({"route", tree_.string(), "--destination-root", dest, "--plan-out", route_out});
  ASSERT_EQ(route.status, 0) << route.err;
  auto routed = packs::route_plan_from_json(read_whole_file(route_out));
  ASSERT_TRUE(routed.has_value()) << routed.error();
  std::size_t loose = 0;
  for (const auto& proposal : routed->proposals) {
    EXPECT_FALSE(inside_protected(proposal.source)) << "route proposes " << proposal.source;
    loose += kit::path_starts_with(proposal.source, (tree_ / "loose").string()) ? 1 : 0;
  }
  EXPECT_EQ(loose, 9u);
  // Each protected folder is listed once as skipped, not what lies in it.
  for (const std::string& folder : protected_folders) {
    std::size_t listed = 0;
    for (const auto& s : routed->skipped) listed += kit::path_starts_with(s.path, folder) ? 1 : 0;
    EXPECT_EQ(listed, 1u) << folder;
  }

  // An offload of a named file inside a protected folder is refused by name.
  for (const std::string& folder : protected_folders) {
    const std::string source = folder + (folder.ends_with("Foo.app") ? "/Contents/MacOS" : "") + "/photo.jpg";
    ProgramRun offload = run({"offload-plan", "--dest-root", (base_ / "tier").string(), "--output",
                              (base_ / "offload.json").string(), "--sources", source});
    EXPECT_NE(offload.status, 0) << source;
    EXPECT_NE(offload.err.find(source), std::string::npos) << offload.err;
  }
  EXPECT_FALSE(fs::exists(base_ / "offload.json"));
}

// A Git working tree above the routed or watched folder protects all of it.
TEST_F(ProtectedTree, AGitTreeAboveTheRootRefusesTheRoot) {
  write("repo/.git/HEAD", "ref: refs/heads/main\n");
  write("repo/sub/photo.jpg", "jpeg");
  const std::string root = (tree_ / "repo/sub").string();
  ProgramRun route = run({"route", root});
  EXPECT_EQ(route.status, 1);
  EXPECT_NE(route.err.find("refusing to route protected root: " + root), std::string::npos) << route.err;
  ProgramRun watch = run({"watch", root, "--once", "--timeout-ms", "100"});
  EXPECT_NE(watch.status, 0);
  EXPECT_NE(watch.err.find("refusing to watch protected root: " + root), std::string::npos) << watch.err;
  EXPECT_TRUE(fs::exists(tree_ / "repo/sub/photo.jpg"));
}

// Every planner that takes a destination root passes it through one gate: a
// destination in a Git working tree, in a sacred folder or in an
// application bundle (none of them existing yet below it) is refused when
// planned, naming the folder, and no plan is written that its own
// simulation would block.
TEST_F(ProtectedTree, EveryPlannerRefusesAProtectedDestination) {
  plannable_files("loose");
  ProgramRun scan = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  fs::create_directories(base_ / "repo/.git");
  fs::create_directories(base_ / "keys/.ssh");
  fs::create_directories(base_ / "Tool.app");
  struct Destination {
    std::string path;
    std::string protector;
  };
  const std::vector<Destination> destinations = {
      {(base_ / "repo/out").string(), (base_ / "repo").string()},
      {(base_ / "keys/.ssh/out").string(), ""},
      {(base_ / "Tool.app/Contents").string(), (base_ / "Tool.app").string()},
  };
  for (const Destination& d : destinations) {
    struct Planner {
      std::string name;
      std::vector<std::string> args;  // the output option is added
      std::string output = "--output";
    };
    const std::vector<Planner> planners = {
        {"photos-plan", {"--db", db_, "--destination-root", d.path}},
        {"dj-plan", {"--db", db_, "--destination-root", d.path}},
        {"migration-plan", {"--db", db_, "--destination-root", d.path}},
        {"models-plan", {"--db", db_, "--destination-root", d.path, "--include-cold", "--include-dup"}},
        {"inbox-plan", {"--db", db_, "--destination-root", d.path, "--roots", tree_.string()}},
        {"structure-plan", {"--db", db_, "--destination-root", d.path}},
        {"route", {tree_.string(), "--destination-root", d.path}, "--plan-out"},
        {"offload-plan", {"--dest-root", d.path, "--sources", (tree_ / "loose/photo.jpg").string()}},
    };
    for (const Planner& p : planners) {
      SCOPED_TRACE(p.name + " " + d.path);
      const std::string out = (base_ / (p.name + ".json")).string();
      std::vector<std::string> args = {p.name};
      args.insert(args.end(), p.args.begin(), p.args.end());
      args.insert(args.end(), {p.output, out});
      ProgramRun r = run(args);
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("destination " + d.path), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("protected"), std::string::npos) << r.err;
      if (!d.protector.empty()) EXPECT_NE(r.err.find("lies in " + d.protector), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // structure-plan's destination root holds the scanned files: the scanned
  // tree itself become a Git working tree.
  fs::create_directories(tree_ / ".git");
  const std::string out = (base_ / "structure.json").string();
  ProgramRun r = run({"structure-plan", "--db", db_, "--destination-root", tree_.string(), "--output", out});
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("destination " + tree_.string() + " is protected"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
