#include "packs/router.h"
#include "packs/records_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "exec/approval.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using graph::Classification;
using packs::router::RouteError;

namespace {

using vd_test::TempDir;

void touch(const fs::path& p, const std::string& body = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

TEST(Router, RulesInOrder) {
  struct Case {
    const char* path;
    Classification cls;
    double confidence;
    const char* reason;
    const char* folder;
  };
  const Case cases[] = {
      {"/in/Photo.JPG", Classification::MediaArchive, 0.86, "media extension .jpg", "Media"},
      {"/in/backup-notes.txt", Classification::BackupSnapshot, 0.82, "backup/archive token", "Backups"},
      {"/in/x.tar.gz", Classification::BackupSnapshot, 0.82, "backup/archive token", "Backups"},
      {"/in/a.PDF", Classification::ReferenceExport, 0.78, "reference extension .pdf", "Reference"},
      {"/in/main.rs", Classification::ActiveProject, 0.74, "source extension .rs", "Active Projects"},
      {"/in/cache/notes", Classification::Cache, 0.72, "cache token", "Derived Outputs"},
      {"/in/Exports/notes", Classification::ReferenceExport, 0.72, "export token", "Reference"},
      {"/in/notes", Classification::Unknown, 0.35, "no deterministic route rule matched", "Needs Review"},
      {"/in/.DS_Store", Classification::Unknown, 0.35, "no deterministic route rule matched", "Needs Review"},
      {"/in/a.jpgx", Classification::Unknown, 0.35, "no deterministic route rule matched", "Needs Review"},
  };
  for (const auto& c : cases) {
    auto r = packs::router::classify_for_route(c.path);
    EXPECT_EQ(r.classification, c.cls) << c.path;
    EXPECT_EQ(r.confidence, c.confidence) << c.path;
    EXPECT_EQ(r.reason, c.reason) << c.path;
    EXPECT_EQ(packs::router::destination_folder(r.classification), c.folder) << c.path;
  }
  EXPECT_EQ(packs::router::route_volume_id("/Volumes/Work Disk/In_box"), "route-volumes-workdisk-in-box");
  EXPECT_EQ(packs::router::route_volume_id("/"), "route-");
}

TEST(Router, ProposalsAvoidCollisionsAndSkipProtectedAndRouted) {
  TempDir t;
  const std::string dest = t / "Vantrel Routed";
  touch(t.path() / "one" / "a.pdf");
  touch(t.path() / "two" / "a.pdf");
  touch(t.path() / "Vantrel Routed" / "Reference" / "a.pdf");  // already routed, and taken
  touch(t.path() / "Vantrel Routed" / "Reference" / "a-2.pdf");
  touch(t.path() / "proj" / ".git" / "HEAD");
  fs::create_directory_symlink("/etc", t.path() / "link");
  auto plan = packs::router::build_route_proposals({t.path().string(), dest, {}});
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->proposals.size(), 2u);
  std::set<std::string> dests;
  for (const auto& p : plan->proposals) dests.insert(p.destination);
  EXPECT_EQ(dests, (std::set<std::string>{dest + "/Reference/a-3.pdf", dest + "/Reference/a-4.pdf"}));
  std::multiset<std::string> reasons;
  for (const auto& s : plan->skipped) reasons.insert(s.reason + " " + s.path);
  // A Git working tree is skipped once, as a whole.
  EXPECT_EQ(reasons.count("sacred_path " + (t / "proj")), 1u);
  EXPECT_EQ(reasons.count("already_under_destination_root " + dest + "/Reference/a.pdf"), 1u);
  EXPECT_EQ(plan->skipped.size(), 3u);

  // Round trip through the plan file's JSON, and its errors.
  auto json = packs::route_plan_to_json(*plan);
  ASSERT_TRUE(json);
  auto back = packs::route_plan_from_json(*json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->proposals.size(), 2u);
  EXPECT_EQ(back->proposals[0].destination, plan->proposals[0].destination);
  EXPECT_EQ(back->skipped.size(), 3u);
  auto missing = packs::route_plan_from_json(R"({"proposals":[{"source":"/a"}],"skipped":[]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `destination`"), std::string::npos) << missing.error();
  EXPECT_FALSE(packs::route_plan_from_json(
      R"({"proposals":[{"source":"/a","destination":"/b","classification":"Bogus","confidence":1,"reason":""}],"skipped":[]})"));
}

TEST(Router, ProtectedRootsAreRefused) {
  TempDir t;
  fs::create_directories(t.path() / "repo" / ".git");
  fs::create_directories(t.path() / "plain");
  touch(t.path() / "f");
  const std::tuple<std::string, std::string, RouteError::Kind> cases[] = {
      {t / "repo", t / "out", RouteError::Kind::ProtectedRoot},
      {t / "repo/.git", t / "out", RouteError::Kind::ProtectedRoot},
      {t / "missing", t / "out", RouteError::Kind::RootMissing},
      {t / "f", t / "out", RouteError::Kind::RootNotDirectory},
      {t / "plain", t / "repo", RouteError::Kind::ProtectedDestination},
  };
  for (const auto& [root, dest, kind] : cases) {
    auto r = packs::router::build_route_proposals({root, dest, {}});
    ASSERT_FALSE(r) << root;
    EXPECT_EQ(r.error().kind, kind) << root;
  }
  auto r = packs::router::build_route_proposals({t / "repo", t / "out", {}});
  EXPECT_EQ(r.error().display(), "refusing to route protected root: " + (t / "repo"));
  auto into = packs::router::build_route_proposals({t / "plain", t / "repo", {}});
  EXPECT_TRUE(into.error().display().starts_with("refusing to route into protected destination: "))
      << into.error().display();
  EXPECT_NE(into.error().display().find(t / "repo"), std::string::npos) << into.error().display();
}

TEST(Router, EditedPlansOutsideTheRootsAreRefused) {
  TempDir t;
  const std::string root = t / "in";
  const std::string dest = t / "in/Vantrel Routed";
  touch(t.path() / "in" / "a.txt");
  touch(t.path() / "elsewhere" / "b.txt");
  fs::create_directories(t.path() / "outside");
  fs::create_directories(t.path() / "in" / "Vantrel Routed");
  fs::create_directory_symlink(t.path() / "outside", t.path() / "in" / "Vantrel Routed" / "Reference");
  auto proposal = [](std::string src, std::string dst) {
    return packs::router::RoutePlan{{{std::move(src), std::move(dst), Classification::ReferenceExport, 0.78, "r"}}, {}};
  };
  const std::pair<packs::router::RoutePlan, const char*> cases[] = {
      {proposal(t / "elsewhere/b.txt", dest + "/Reference2/b.txt"), "source outside root"},
      {proposal(root + "/a.txt", t / "outside/a.txt"), "destination outside destination root"},
      {proposal(root + "/../elsewhere/b.txt", dest + "/R/b.txt"), "dot-dot in source"},
      {proposal(root + "/a.txt", dest + "/R/../../../a.txt"), "dot-dot in destination"},
      {proposal(root + "/p/.git/config", dest + "/R/config"), "git source"},
      {proposal(root + "/a.txt", dest + "/Reference/a.txt"), "symbolic link where a folder was"},
      {proposal(root, dest + "/R/x"), "the root itself"},
  };
  for (const auto& [plan, what] : cases) {
    auto r = packs::router::check_route_plan_confined(plan, root, dest, {});
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind, RouteError::Kind::Unconfined) << what;
  }
  auto twice = proposal(root + "/a.txt", dest + "/R/a.txt");
  twice.proposals.push_back(twice.proposals[0]);
  twice.proposals[1].source = root + "/c.txt";
  EXPECT_FALSE(packs::router::check_route_plan_confined(twice, root, dest, {}));
  EXPECT_TRUE(packs::router::check_route_plan_confined(proposal(root + "/a.txt", dest + "/R/a.txt"), root, dest, {}));
}

TEST(Router, ExecutorPlanIsSealedMovesWithStableAcknowledgement) {
  const packs::router::RoutePlan route{
      {{"/in/a.pdf", "/in/R/Reference/a.pdf", Classification::ReferenceExport, 0.78, "r"},
       {"/in/n", "/in/R/Needs Review/n", Classification::Unknown, 0.35, "u"}},
      {{"/in/.git", "sacred_path"}, {"/in/R/x", "already_under_destination_root"}}};
  auto a = packs::router::build_executor_plan(route, "/in/R", "route-in");
  auto b = packs::router::build_executor_plan(route, "/in/R", "route-in");
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->checksum, b->checksum);
  EXPECT_NE(a->plan_id, b->plan_id);
  EXPECT_EQ(a->summary.total_actions, 2u);
  EXPECT_EQ(a->summary.sacred_nodes_protected, 2u);
  EXPECT_EQ(a->summary.abstentions, 1u);
  EXPECT_EQ(a->actions[1].action_id, "route:1");
  EXPECT_EQ(a->actions[0].action_type, plan::ActionType::Move);
  ASSERT_TRUE(a->actions[0].inverse);
  EXPECT_EQ(a->actions[0].inverse->source, "/in/R/Reference/a.pdf");
  // Placed, not quarantined: the structure acknowledgement applies.
  EXPECT_EQ(exec::executor::plan_kind(*a), exec::executor::PlanKind::StructureApply);
  auto empty = packs::router::build_executor_plan({}, "/in/R", "route-in");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "route plan contains no proposals");
}

}  // namespace
