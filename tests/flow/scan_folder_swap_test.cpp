// A scan's output folder, a folder above it, or the database's folder (when
// it is not the summary's) swapped for a link into a fake ~/.ssh at each
// moment that matters: once the scan holds its turn, once its staged files
// are written, and before every step of its promotion (the record, each
// backup name, each move, each removal). Nothing lands in ~/.ssh, its
// authorized_keys stays as it was, and the scan either finishes in the
// folder it opened or fails naming the folder. The report is named
// authorized_keys, as in the attack. The same for once's run folder,
// which its scan writes through as held since it was made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flow/once.h"
#include "flow/scan.h"
#include "graph/scan_promotion.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void make(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, the database's store lock aside (it stays).
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".dorrik.lock")) names.insert(name);
  }
  return names;
}

constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorsOwnKey operator@host\n";

// One layout of the outputs and the folder swapped in it.
struct Layout {
  std::string name;
  std::string out;      // the folder of the summary, statistics and reports, below the work folder
  std::string db;       // the database's folder, below the work folder
  std::string db_name;  // the database's name
  std::string swapped;  // the folder swapped for a link, below the work folder
  // What the link leads to: "ssh" (~/.ssh itself) or "decoy" (a folder
  // whose entry at the name below the swapped one is a link to ~/.ssh).
  std::string leads_to;
};

class ScanFolderSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", home().c_str(), 1);
    make(ssh() / "authorized_keys", kKey);
    fs::permissions(ssh(), fs::perms::owner_all, fs::perm_options::replace);
    for (int i = 0; i < 2; ++i) make(base_ / "one" / ("f" + std::to_string(i) + ".txt"), "one " + std::to_string(i));
    for (int i = 0; i < 5; ++i) make(base_ / "two" / ("g" + std::to_string(i) + ".txt"), "two " + std::to_string(i));
  }
  void TearDown() override {
    graph::set_before_promotion_step({});
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  fs::path home() const { return base_ / "home"; }
  fs::path ssh() const { return home() / ".ssh"; }
  fs::path work() const { return base_ / "w"; }

  flow::ScanRequest request(const Layout& l, const std::string& tree) const {
    flow::ScanRequest r;
    r.target_root = (base_ / tree).string();
    r.db_path = (work() / l.db / l.db_name).string();
    r.summary_path = (work() / l.out / "s.md").string();
    r.stats_path = (work() / l.out / "stats.json").string();
    r.report_json_path = (work() / l.out / "authorized_keys").string();
    r.report_html_path = (work() / l.out / "report.html").string();
    r.mode = scan::walk::ScanMode::Quick;
    r.profile = scan::pipeline::StageProfile::Scan;
    r.fresh = true;
    return r;
  }

  // The folder swapped for a link to ~/.ssh (or through a decoy folder
  // whose entry below is one); what was there stays under ".aside".
  void swap(const Layout& l) const {
    const fs::path folder = work() / l.swapped;
    fs::rename(folder, aside(l));
    if (l.leads_to == "ssh") {
      fs::create_directory_symlink(ssh(), folder);
    } else {
      const fs::path decoy = base_ / "decoy";
      fs::create_directories(decoy);
      const fs::path below = (work() / l.out).lexically_relative(folder);
      fs::create_directories((decoy / below).parent_path());
      fs::create_directory_symlink(ssh(), decoy / below);
      fs::create_directory_symlink(decoy, folder);
    }
  }
  fs::path aside(const Layout& l) const { return work() / (l.swapped + ".aside"); }

  // Where a held folder of the layout lies once swapped.
  fs::path held(const Layout& l, const std::string& folder) const {
    const fs::path relative = (work() / folder).lexically_relative(work() / l.swapped);
    if (relative.string().starts_with("..")) return work() / folder;
    return relative == "." ? aside(l) : aside(l) / relative;
  }

  void expect_ssh_untouched() const {
    std::set<std::string> there;
    for (const auto& e : fs::directory_iterator(ssh())) there.insert(e.path().filename().string());
    EXPECT_EQ(there, std::set<std::string>{"authorized_keys"});
    EXPECT_EQ(read_whole_file(ssh() / "authorized_keys"), kKey);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ssh() / "authorized_keys")));
  }

  const vd_test::TempDir tmp_{"vd-scan-swap"};
  const fs::path base_ = fs::canonical(tmp_.path());
  std::optional<std::string> saved_home_;
};

TEST_F(ScanFolderSwap, NothingLandsWhereALinkPutInPlaceOfAnOutputFolderLeads) {
  const std::vector<Layout> layouts = {
      {"the output folder", "out", "out", "g.vorn", "out", "ssh"},
      {"a folder above it", "up/out", "up/out", "g.vorn", "up", "decoy"},
      {"the database's folder, apart from the summary's", "out", "db", "authorized_keys", "db", "ssh"},
  };
  for (const Layout& l : layouts) {
    // The earlier scan's outputs, laid anew before every round: the second
    // scan replaces each of them, so its promotion gives backup names.
    fs::remove_all(work());
    fs::remove_all(base_ / "decoy");
    ASSERT_TRUE(flow::run_scan(request(l, "one"))) << l.name;
    const fs::path saved = base_ / "saved";
    fs::remove_all(saved);
    fs::copy(work(), saved, fs::copy_options::recursive);

    // The moments: 0 once the turn is taken, then before each step of the
    // promotion (the first, writing its record, comes once every staged
    // file is written), until a round swaps after the last step.
    for (int moment = 0;; ++moment) {
      SCOPED_TRACE(l.name + ", swapped at moment " + std::to_string(moment));
      fs::remove_all(work());
      fs::remove_all(base_ / "decoy");
      fs::copy(saved, work(), fs::copy_options::recursive);
      bool swapped = false;
      std::string swapped_before;
      int steps = 0;
      graph::set_before_promotion_step([&](std::string_view step, const fs::path& path) {
        if (++steps != moment || swapped) return;
        swap(l);
        swapped = true;
        swapped_before = std::string(step) + " " + path.string();
      });
      flow::ScanHooks hooks;
      hooks.started = [&] {
        if (moment != 0) return;
        swap(l);
        swapped = true;
        swapped_before = "the store's open";
      };
      const auto scanned = flow::run_scan(request(l, "two"), hooks);
      graph::set_before_promotion_step({});
      if (!swapped) break;  // past the last step
      SCOPED_TRACE("swapped before " + swapped_before);
      expect_ssh_untouched();
      if (!scanned) {
        // A failure names the folder it could not finish in.
        EXPECT_NE(scanned.error().text.find((work() / l.swapped).string()), std::string::npos) << scanned.error().text;
        continue;
      }
      // Finished where it opened its folders: the new outputs are there,
      // and nothing of its own but them.
      const fs::path out = held(l, l.out);
      const fs::path db = held(l, l.db);
      const auto stats = nlohmann::json::parse(read_whole_file(out / "stats.json"), nullptr, false);
      ASSERT_FALSE(stats.is_discarded());
      EXPECT_EQ(stats["target_root"], (base_ / "two").string());
      const auto report = nlohmann::json::parse(read_whole_file(out / "authorized_keys"), nullptr, false);
      ASSERT_FALSE(report.is_discarded());
      EXPECT_EQ(report["scan"]["file_count"], 5);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db / l.db_name)));
      std::set<std::string> expected = {"s.md", "stats.json", "authorized_keys", "report.html"};
      if (out == db) expected.insert(l.db_name);
      EXPECT_EQ(names_in(out), expected);
      if (out != db) EXPECT_EQ(names_in(db), std::set<std::string>{l.db_name});
      if (moment > 20) FAIL() << "more promotion steps than a scan of five outputs takes";
    }
  }
}

// once's run folder swapped for a link to ~/.ssh once its scan holds its
// turn: the scan finishes in the run folder it made, and the stages after it
// (which open their folders anew, judged, through no link) fail naming it.
TEST_F(ScanFolderSwap, OncesRunFolderSwappedOnceItsScanHoldsItsTurnLeadsNowhere) {
  flow::OnceOptions options;
  options.root = (base_ / "two").string();
  auto request = flow::resolve_once_request(options, {std::string("tester"), home().string()});
  ASSERT_TRUE(request) << request.error();

  struct Swapper : flow::OnceObserver {
    fs::path ssh;
    fs::path run_dir;
    bool swapped = false;
    void run_started(const flow::OnceRequest&, const flow::RunPaths& paths) override { run_dir = paths.run_dir; }
    flow::ScanHooks scan_hooks(const flow::OnceRequest&) override {
      flow::ScanHooks hooks;
      hooks.started = [this] {
        fs::rename(run_dir, run_dir.string() + ".aside");
        fs::create_directory_symlink(ssh, run_dir);
        swapped = true;
      };
      return hooks;
    }
  } observer;
  observer.ssh = ssh();

  const auto ran = flow::run_once(*request, observer);
  ASSERT_TRUE(observer.swapped);
  expect_ssh_untouched();
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().find(observer.run_dir.string()), std::string::npos) << ran.error();
  const fs::path aside = observer.run_dir.string() + ".aside";
  for (const char* name : {"graph.vorn", "summary.md", "stats.json", "report.json", "report.html"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(aside / name))) << name;
  }
  const auto report = nlohmann::json::parse(read_whole_file(aside / "report.json"), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["scan"]["file_count"], 5);
}

}  // namespace
