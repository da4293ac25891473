// Every planner, run as the built program over one scanned tree holding each
// kind of protected folder (an application bundle, a Git working tree, a
// sacred folder of the bundle) at several depths: no action, route proposal
// or offload entry lies in or below one, while the loose files beside them
// are still planned.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/program.h"
#include "exec/approval.h"
#include "exec/offload/offload_phases.h"
#include "exec/offload/offload_plan.h"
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

// Every command that writes or plans a write passes each place it writes
// (a destination root, a quarantine, an offload tier, a receipt or journal
// folder) through one gate, which judges where the path leads: a folder in
// a Git working tree, in ~/.ssh or ~/.gnupg (HOME a scratch folder), or in an
// application bundle, named directly, through a symbolic link or through a
// ".." taken after a link, is refused before anything is planned or
// written, and the refusal names the protected folder it leads to.
TEST_F(ProtectedTree, EveryWriterRefusesAPlaceThatLeadsIntoProtection) {
  plannable_files("loose");
  ProgramRun scan = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const fs::path real = fs::canonical(base_);
  fs::create_directories(real / "repo/.git");
  fs::create_directories(real / "home/.ssh");
  fs::create_directories(real / "home/.gnupg");
  fs::create_directories(real / "Tool.app");
  // Plans made to an ordinary place, for the commands that write journals.
  const std::string photo = (tree_ / "loose/photo.jpg").string();
  const std::string move_plan = (base_ / "move-plan.json").string();
  ASSERT_EQ(run({"photos-plan", "--db", db_, "--destination-root", (base_ / "dest").string(), "--output", move_plan})
                .status,
            0);
  auto moves = plan::load_plan_file(move_plan);
  ASSERT_TRUE(moves.has_value()) << moves.error();
  ASSERT_FALSE(moves->actions.empty());
  const std::string move_ack = *exec::executor::required_acknowledgement_for_plan(*moves);
  const std::string offload_plan = (base_ / "offload-plan.json").string();
  ASSERT_EQ(run({"offload-plan", "--dest-root", (base_ / "tier").string(), "--sources", photo, "--output",
                 offload_plan})
                .status,
            0);
  auto offload = exec::offload::plan_from_json(read_whole_file(offload_plan));
  ASSERT_TRUE(offload.has_value()) << offload.error();
  const std::string copy_ack = *exec::offload::required_copy_acknowledgement(*offload);

  struct Place {
    std::string path;       // as given
    std::string protector;  // the protected folder it leads into
  };
  std::vector<Place> places = {{(real / "Tool.app/Contents").string(), (real / "Tool.app").string()}};
  int links = 0;
  for (const fs::path& protector : {real / "repo", real / "home/.ssh", real / "home/.gnupg"}) {
    const fs::path link = real / ("link-" + std::to_string(++links));
    fs::create_directory_symlink(protector, link);
    fs::create_directories(protector / "inner");
    const fs::path climb = real / ("climb-" + std::to_string(links));
    fs::create_directory_symlink(protector / "inner", climb);
    places.push_back({(link / "out").string(), protector.string()});
    places.push_back({climb.string() + "/..", protector.string()});
    places.push_back({climb.string() + "/../out", protector.string()});
    places.push_back({(protector / "out").string(), protector.string()});
  }
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const char* folder : {"repo", "home", "Tool.app"}) {
      for (const auto& entry : fs::recursive_directory_iterator(real / folder)) names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();

  struct Writer {
    std::string name;
    std::vector<std::string> args;  // "{}" stands for the place
    std::string output;             // a file it would write, checked absent afterwards
  };
  const std::string out = (base_ / "out.json").string();
  const std::vector<Writer> writers = {
      {"photos-plan", {"--db", db_, "--destination-root", "{}", "--output", out}, out},
      {"dj-plan", {"--db", db_, "--destination-root", "{}", "--output", out}, out},
      {"migration-plan", {"--db", db_, "--destination-root", "{}", "--output", out}, out},
      {"models-plan", {"--db", db_, "--destination-root", "{}", "--include-cold", "--include-dup", "--output", out},
       out},
      {"inbox-plan", {"--db", db_, "--destination-root", "{}", "--roots", tree_.string(), "--output", out}, out},
      {"structure-plan", {"--db", db_, "--destination-root", "{}", "--output", out}, out},
      {"route", {tree_.string(), "--destination-root", "{}", "--plan-out", out}, out},
      {"offload-plan", {"--dest-root", "{}", "--sources", photo, "--output", out}, out},
      {"caches-plan", {"--db", db_, "--quarantine-root", "{}", "--min-stale-score", "0", "--output", out}, out},
      {"plan", {"--db", db_, "--quarantine", "{}", "--output", out}, out},
      {"offload-rsync", {"--local", photo, "--remote-rel", "x/photo.jpg", "--host", "nohost.invalid", "--receipt", "{}"},
       ""},
      {"execute",
       {"--plan", move_plan, "--journal", "{}/journal.json", "--approved-by", "t", "--approval-ack", move_ack},
       ""},
      {"offload-copy",
       {"--plan", offload_plan, "--journal", "{}/journal.json", "--approved-by", "t", "--approval-ack", copy_ack},
       ""},
  };
  for (const Place& place : places) {
    for (const Writer& w : writers) {
      SCOPED_TRACE(w.name + " " + place.path);
      std::vector<std::string> args = {w.name};
      for (const std::string& a : w.args) {
        const std::size_t at = a.find("{}");
        args.push_back(at == std::string::npos ? a : a.substr(0, at) + place.path + a.substr(at + 2));
      }
      ProgramRun r = run(args);
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(place.protector), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("protected"), std::string::npos) << r.err;
      if (!w.output.empty()) {
        EXPECT_FALSE(fs::exists(w.output));
      }
    }
  }
  EXPECT_EQ(listing(), before) << "nothing was written into a protected folder";
  EXPECT_TRUE(fs::exists(photo));

  // structure-plan's destination root holds the scanned files: the scanned
  // tree itself become a Git working tree.
  fs::create_directories(tree_ / ".git");
  ProgramRun r = run({"structure-plan", "--db", db_, "--destination-root", tree_.string(), "--output", out});
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("destination " + tree_.string() + " is protected"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
}

// A folder a user names as a link followed by ".." is the folder the
// system reaches ("link/.." is the folder above the link's target, never
// the folder holding the link), for the folder a command works in and for
// a destination alike: one that leads into a protected folder is refused
// and nothing moves; one that leads into an ordinary folder is the one
// routed or planned into, never the folder beside the link.
TEST_F(ProtectedTree, AFolderNamedThroughALinkAndDotDotIsTheOneTheSystemReaches) {
  plannable_files("loose");
  ProgramRun scan = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  ASSERT_EQ(run({"generate-signing-key"}).status, 0);
  const fs::path real = fs::canonical(base_);
  // The folder holding the links has a file of its own, which a reading of
  // ".." by its text would take.
  const fs::path pt = real / "pt";
  fs::create_directories(pt);
  std::ofstream(pt / "note.txt") << "beside the links\n";
  const fs::path ssh = real / "home/.ssh";
  fs::create_directories(ssh / "inner");
  std::ofstream(ssh / "id_ed25519") << "private key\n";
  fs::create_directory_symlink(ssh / "inner", pt / "to-ssh");
  const fs::path ord = real / "ord";
  fs::create_directories(ord / "sub");
  std::ofstream(ord / "kept.txt") << "where the link leads\n";
  fs::create_directory_symlink(ord / "sub", pt / "to-ord");
  fs::create_directory_symlink(tree_ / "loose", pt / "to-tree");
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const fs::path& folder : {ssh, pt}) {
      for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  const std::string photo = (tree_ / "loose/photo.jpg").string();
  const std::string out = (base_ / "out.json").string();

  // Into the protected folder: "to-ssh/.." is ~/.ssh, "to-ssh/../inner" a
  // folder in it. A route plan made for the folder beside the link is not
  // run in its place.
  const std::string route_plan = (base_ / "route-pt.json").string();
  ASSERT_EQ(run({"route", pt.string(), "--plan-out", route_plan}).status, 0);
  struct Refusal {
    std::vector<std::string> args;  // "{}" stands for the path
    std::string says;               // "{}" stands for where it leads
  };
  const std::vector<Refusal> refusals = {
      {{"route", "{}"}, "refusing to route protected root: {}"},
      {{"route", "{}", "--execute", "--plan", route_plan, "--journal", (base_ / "rj.json").string(), "--approved-by",
        "t", "--approval-ack", "x"},
       "refusing to route protected root: {}"},
      {{"watch", "{}", "--once", "--timeout-ms", "100"}, "refusing to watch protected root: {}"},
      {{"route", tree_.string(), "--destination-root", "{}", "--plan-out", out}, "protected"},
      {{"once", tree_.string(), "--destination-root", "{}"}, "protected"},
  };
  for (const std::string tail : {"", "/inner"}) {
    const std::string named = (pt / "to-ssh").string() + "/.." + tail;
    const std::string leads = ssh.string() + tail;
    for (const Refusal& r : refusals) {
      std::vector<std::string> args;
      for (const std::string& a : r.args) args.push_back(a == "{}" ? named : a);
      SCOPED_TRACE(args[0] + " " + named);
      ProgramRun ran = run(args);
      EXPECT_NE(ran.status, 0) << ran.err;
      std::string says = r.says;
      if (const auto at = says.find("{}"); at != std::string::npos) says.replace(at, 2, leads);
      EXPECT_NE(ran.err.find(says), std::string::npos) << ran.err;
      EXPECT_NE(ran.err.find(ssh.string()), std::string::npos) << ran.err;
      EXPECT_FALSE(fs::exists(out));
    }
  }
  EXPECT_EQ(listing(), before) << "nothing moved, in ~/.ssh or beside the link";

  // Into an ordinary folder: what is routed and every target planned lie
  // where the system takes the path.
  const auto all_below = [](const std::vector<std::string>& paths, const fs::path& folder) {
    return !paths.empty() && std::ranges::all_of(paths, [&](const std::string& p) {
      return kit::path_starts_with(p, folder.string());
    });
  };
  const std::string to_ord = (pt / "to-ord").string();
  ProgramRun routed = run({"route", to_ord + "/..", "--plan-out", out});
  ASSERT_EQ(routed.status, 0) << routed.err;
  auto route = packs::route_plan_from_json(read_whole_file(out));
  ASSERT_TRUE(route.has_value()) << route.error();
  std::vector<std::string> sources, destinations;
  for (const auto& p : route->proposals) {
    sources.push_back(p.source);
    destinations.push_back(p.destination);
  }
  EXPECT_TRUE(all_below(sources, ord)) << routed.out;
  EXPECT_TRUE(all_below(destinations, ord / "Vantrel Routed")) << routed.out;
  fs::remove(out);
  routed = run({"route", tree_.string(), "--destination-root", to_ord + "/../r", "--plan-out", out});
  ASSERT_EQ(routed.status, 0) << routed.err;
  route = packs::route_plan_from_json(read_whole_file(out));
  ASSERT_TRUE(route.has_value()) << route.error();
  destinations.clear();
  for (const auto& p : route->proposals) destinations.push_back(p.destination);
  EXPECT_TRUE(all_below(destinations, ord / "r")) << routed.out;
  fs::remove(out);

  struct Planner {
    std::vector<std::string> args;  // the output option is added
    fs::path into;                  // where every target lies
  };
  const std::string beside = to_ord + "/../x";
  const std::vector<Planner> planners = {
      {{"photos-plan", "--db", db_, "--destination-root", beside}, ord / "x"},
      {{"dj-plan", "--db", db_, "--destination-root", beside}, ord / "x"},
      {{"models-plan", "--db", db_, "--destination-root", beside, "--include-cold", "--include-dup"}, ord / "x"},
      {{"inbox-plan", "--db", db_, "--destination-root", beside, "--roots", (pt / "to-tree").string() + "/.."},
       ord / "x"},
      {{"structure-plan", "--db", db_, "--destination-root", (pt / "to-tree").string() + "/.."}, tree_},
  };
  for (const Planner& p : planners) {
    SCOPED_TRACE(p.args[0]);
    std::vector<std::string> args = p.args;
    args.insert(args.end(), {"--output", out});
    ProgramRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto plan = plan::load_plan_file(out);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    std::vector<std::string> targets;
    for (const plan::PlannedAction& a : plan->actions) {
      if (a.target_path) targets.push_back(a.target_path->native());
    }
    EXPECT_TRUE(all_below(targets, p.into)) << r.err;
    fs::remove(out);
  }
  ProgramRun offload =
      run({"offload-plan", "--dest-root", to_ord + "/../tier", "--sources", photo, "--output", out});
  ASSERT_EQ(offload.status, 0) << offload.err;
  auto tier = exec::offload::plan_from_json(read_whole_file(out));
  ASSERT_TRUE(tier.has_value()) << tier.error();
  destinations.clear();
  for (const auto& f : tier->files) destinations.push_back(f.dest_path);
  EXPECT_TRUE(all_below(destinations, ord / "tier"));
  EXPECT_EQ(listing(), before);
}

// A path through a link the system cannot resolve (a link to itself, one
// to nothing, the first of a chain of 41 links, one more than the kernel
// follows, or one to a file, followed by "..") is refused, never read as
// text, which would take it for the folder holding the link: here a
// scanned folder every command would act on. Every command that takes a
// folder (its root, a destination, a quarantine, a tier, an output's
// folder) or the key path refuses it, naming the part that fails, and
// nothing is moved or written; so it does from the working folder.
TEST_F(ProtectedTree, APathThroughALinkTheSystemCannotResolveIsRefused) {
  plannable_files("loose");
  ProgramRun scan = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  ASSERT_EQ(run({"generate-signing-key"}).status, 0);
  const fs::path named = fs::canonical(tree_ / "loose");
  const std::string photo = (named / "photo.jpg").string();
  const std::string route_plan = (base_ / "route.json").string();
  ASSERT_EQ(run({"route", named.string(), "--plan-out", route_plan}).status, 0);
  const std::string move_plan = (base_ / "photos.json").string();
  ASSERT_EQ(
      run({"photos-plan", "--db", db_, "--destination-root", (base_ / "dest").string(), "--output", move_plan}).status,
      0);
  auto moves = plan::load_plan_file(move_plan);
  ASSERT_TRUE(moves.has_value()) << moves.error();
  ASSERT_FALSE(moves->actions.empty());
  const std::string move_ack = *exec::executor::required_acknowledgement_for_plan(*moves);

  fs::create_symlink("LOOP", named / "LOOP");
  fs::create_symlink("nowhere/deep", named / "DANGLING");
  for (int i = 1; i <= 41; ++i) {
    fs::create_symlink(i == 41 ? std::string(".") : "C" + std::to_string(i + 1), named / ("C" + std::to_string(i)));
  }
  fs::create_symlink("photo.jpg", named / "FILELINK");
  struct Spelling {
    std::string path;  // given
    std::string part;  // the part of it named as failing
    bool relative = false;
  };
  std::vector<Spelling> spellings;
  for (const std::string link : {"LOOP", "DANGLING", "C1", "FILELINK"}) {
    spellings.push_back({(named / link).string() + "/..", (named / link).string()});
  }
  spellings.push_back({"LOOP/..", "LOOP", true});
  const auto listing = [&] {
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(base_)) {
      const std::string name = e.path().filename().string();
      if (name == "program.out" || name == "program.err") continue;
      std::string entry = e.path().string();
      if (e.is_symlink()) {
        entry += " -> " + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        entry += " " + std::to_string(e.file_size());
      }
      entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const std::vector<std::string> before = listing();

  const std::string out = (base_ / "out.json").string();
  const std::string journal = (base_ / "j.json").string();
  struct Command {
    std::vector<std::string> args;  // "{}" stands for the path; "{}/x" for one in it
    int status;
    std::string names;  // what the refusal calls the path
    bool key = false;   // the path is the key's folder, given in VD_SIGNING_KEY_FILE
    bool every_spelling = false;  // else one, in turn (the options' table checks each spelling)
  };
  const std::vector<Command> commands = {
      {{"route", "{}", "--plan-out", out}, 1, "TARGET_ROOT", false, true},
      {{"route", "{}", "--execute", "--plan", route_plan, "--journal", journal, "--approved-by", "t", "--approval-ack",
        "x"},
       1, "TARGET_ROOT"},
      {{"watch", "{}", "--once", "--timeout-ms", "100"}, 1, "TARGET_ROOT"},
      {{"once", "{}"}, 1, "ROOT"},
      {{"scan", "{}", "--db", (base_ / "g2.vorn").string(), "--output", (base_ / "s2.md").string()}, 2, "target root"},
      {{"suggest", "{}", "--db", db_, "--output", (base_ / "sg").string()}, 1, "TARGET_ROOT"},
      {{"census", "{}", "--db", db_, "--output", (base_ / "cs").string()}, 1, "TARGET_ROOT"},
      {{"compile-handoff", "{}"}, 1, "run-dir"},
      {{"photos-plan", "--db", db_, "--destination-root", (base_ / "dest").string(), "--output", "{}/plan.json"}, 1,
       ""},
      {{"generate-signing-key"}, 1, "signing key file", true, true},
      {{"execute", "--plan", move_plan, "--journal", journal, "--approved-by", "t", "--approval-ack", move_ack}, 3,
       "signing key file", true},
      {{"route", tree_.string(), "--destination-root", "{}", "--plan-out", out}, 1, "--destination-root"},
      {{"once", tree_.string(), "--destination-root", "{}"}, 1, "--destination-root"},
      {{"photos-plan", "--db", db_, "--destination-root", "{}", "--output", out}, 1, "--destination-root"},
      {{"plan", "--db", db_, "--quarantine", "{}", "--output", out}, 1, "--quarantine"},
      {{"offload-plan", "--dest-root", "{}", "--sources", photo, "--output", out}, 1, "--dest-root"},
      {{"inbox-plan", "--db", db_, "--destination-root", (base_ / "dest").string(), "--roots", "{}", "--output", out},
       1, "--roots"},
  };
  std::size_t turn = 0;
  for (const Command& c : commands) {
    for (std::size_t k = 0; k < spellings.size(); ++k) {
      if (!c.every_spelling && k != turn % spellings.size()) continue;
      const Spelling& s = spellings[k];
      std::vector<std::string> args = {VD_BINARY_DIR "/bin/vantrel-dorrik"};
      for (const std::string& a : c.args) args.push_back(a.starts_with("{}") ? s.path + a.substr(2) : a);
      std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (base_ / "home").string()};
      if (c.key) env.push_back("VD_SIGNING_KEY_FILE=" + s.path + "/signing_key.json");
      cli::testing::SpawnPlace place;
      if (s.relative) place.folder = named;
      SCOPED_TRACE(fmt::format("{} with {}", fmt::join(c.args, " "), s.path));
      const ProgramRun r = cli::testing::run_binary(base_, args, env, place);
      EXPECT_EQ(r.status, c.status) << r.err;
      // Named with the part that fails; a folder to be made below a file
      // is refused in the planners' words.
      const bool named_part =
          r.err.find(fmt::format(" cannot be resolved: {} ", s.part)) != std::string::npos ||
          r.err.find(fmt::format(" cannot be made: {} is not a folder", s.part)) != std::string::npos;
      EXPECT_TRUE(named_part) << r.err;
      if (!c.names.empty()) {
        EXPECT_NE(r.err.find(c.names + " " + s.path), std::string::npos) << r.err;
      }
      EXPECT_EQ(listing(), before) << "nothing is moved or written";
    }
    ++turn;
  }
}

// A folder that was ordinary when the plan was made and was swapped for a
// link into something protected afterwards is refused when the plan is
// run: nothing moves and nothing is copied there.
TEST_F(ProtectedTree, AFolderSwappedForALinkAfterPlanningIsRefusedWhenRun) {
  plannable_files("loose");
  ProgramRun scan = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  ASSERT_EQ(run({"generate-signing-key"}).status, 0);
  const fs::path real = fs::canonical(base_);
  fs::create_directories(real / "repo/.git");
  fs::create_directories(real / "home/.ssh");
  const std::string photo = (tree_ / "loose/photo.jpg").string();
  const fs::path dest = real / "dest", tier = real / "tier";
  fs::create_directories(dest);
  fs::create_directories(tier);

  const std::string move_plan = (base_ / "move-plan.json").string();
  ASSERT_EQ(run({"photos-plan", "--db", db_, "--destination-root", dest.string(), "--output", move_plan}).status, 0);
  auto moves = plan::load_plan_file(move_plan);
  ASSERT_TRUE(moves.has_value()) << moves.error();
  ASSERT_FALSE(moves->actions.empty());
  const std::string offload_plan = (base_ / "offload-plan.json").string();
  ASSERT_EQ(run({"offload-plan", "--dest-root", tier.string(), "--sources", photo, "--output", offload_plan}).status,
            0);
  auto offload = exec::offload::plan_from_json(read_whole_file(offload_plan));
  ASSERT_TRUE(offload.has_value()) << offload.error();

  fs::remove(dest);
  fs::create_directory_symlink(real / "repo", dest);
  fs::remove(tier);
  fs::create_directory_symlink(real / "home/.ssh", tier);

  ProgramRun execute = run({"execute", "--plan", move_plan, "--journal", (base_ / "j.json").string(), "--approved-by",
                            "t", "--approval-ack", *exec::executor::required_acknowledgement_for_plan(*moves)});
  EXPECT_NE(execute.status, 0) << execute.err;
  // The move's target now lies through the link: refused as protected.
  EXPECT_NE(execute.err.find("is a protected path (SacredPathViolation)"), std::string::npos) << execute.err;
  ProgramRun simulate = run({"offload-simulate", "--plan", offload_plan});
  EXPECT_NE((simulate.out + simulate.err).find((real / "home/.ssh").string()), std::string::npos)
      << simulate.out << simulate.err;
  ProgramRun copy = run({"offload-copy", "--plan", offload_plan, "--journal", (base_ / "oj.json").string(),
                         "--approved-by", "t", "--approval-ack",
                         *exec::offload::required_copy_acknowledgement(*offload)});
  EXPECT_NE(copy.status, 0) << copy.err;
  EXPECT_NE(copy.err.find((real / "home/.ssh").string()), std::string::npos) << copy.err;

  EXPECT_EQ(std::distance(fs::directory_iterator(real / "repo"), fs::directory_iterator()), 1) << "only .git";
  EXPECT_TRUE(fs::is_empty(real / "home/.ssh"));
  for (const plan::PlannedAction& a : moves->actions) EXPECT_TRUE(fs::exists(a.source_path)) << a.source_path;
}

// A regular file given where a command writes into a folder is refused,
// naming the option and the value, before anything is planned.
TEST_F(ProtectedTree, AFileGivenAsTheFolderIsRefusedByName) {
  plannable_files("loose");
  ProgramRun scan = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode", "full"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const std::string file = (base_ / "a-file").string();
  std::ofstream(file) << "x";
  const std::string out = (base_ / "out.json").string();
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"--quarantine", {"plan", "--db", db_, "--quarantine", file, "--output", out}},
      {"--quarantine-root", {"caches-plan", "--db", db_, "--quarantine-root", file, "--output", out}},
      {"--dest-root",
       {"offload-plan", "--dest-root", file, "--sources", (tree_ / "loose/photo.jpg").string(), "--output", out}},
  };
  for (const auto& [option, args] : cases) {
    ProgramRun r = run(args);
    EXPECT_NE(r.status, 0) << args[0];
    EXPECT_NE(r.err.find(option + " " + file + " is not a folder"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out)) << args[0];
  }
  EXPECT_EQ(read_whole_file(file), "x");
}

}  // namespace
