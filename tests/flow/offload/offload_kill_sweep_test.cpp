// The kill sweep of the offload: the built program runs offload-copy, or
// offload-evict, and is killed with SIGKILL just before one of its
// file-system changes or flushes (a rename, link, unlink, mkdir, fsync or
// fdatasync), for every such change in turn. No file may be lost: a source
// not recorded as evicted is there with its content, and an evicted one has
// an intact copy; the journal left behind still opens under its seal. Then
// the same phase is run again and must finish the work: every copy in place
// (and no temporary file of a copy left), or every source evicted; and
// nothing the killed run was writing is left beside the journal. After a
// killed copy the rollback also runs first, and leaves no temporary copy
// nor any copy the journal does not name (one the killed run put in place
// before it recorded it). After a killed eviction, a rollback instead puts
// back every source that is not evicted, one the eviction had put aside
// included, and leaves nothing aside.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/hold_judge.h"

#include "exec/offload/offload_phases.h"
#include "exec/program_fixture.h"
#include "flow/offload.h"
#include "kit/own_files.h"
#include "offload_fixture.h"
#include "support/kill_sweep.h"

namespace {

using namespace offload_test;

struct Layout {
  std::map<std::string, std::string> files;  // source -> content
  std::map<std::string, std::string> links;  // another name of a source -> that source
  std::map<std::string, std::string> dests;  // source (or another name) -> destination
};

class Sweep {
 public:
  // `files`: the sources below tree/local and their content; `links`: more
  // names of some of them (below tree/local, each naming its source there).
  explicit Sweep(const std::map<std::string, std::string>& files = {{"a.bin", "alpha"},
                                                                    {"sub/deep/c", std::string(5000, 'c')}},
                 const std::map<std::string, std::string>& links = {}) {
    for (const auto& [name, content] : files) layout_.files[t_ / ("tree/local/" + name)] = content;
    for (const auto& [name, source] : links) layout_.links[t_ / ("tree/local/" + name)] = t_ / ("tree/local/" + source);
    for (const auto& [name, content] : files) layout_.dests[t_ / ("tree/local/" + name)] = t_ / ("tree/remote/" + name);
    for (const auto& [name, source] : links) layout_.dests[t_ / ("tree/local/" + name)] = t_ / ("tree/remote/" + name);
    ::setenv("VD_SIGNING_KEY_FILE", t_.key_path().c_str(), 1);
    // The tier's mark is judged here as the program judges it.
    exec::install_hold_judge();
    auto signer = exec::receipts::ReceiptSigner::load(exec::receipts::KeyConfig{t_.key_path()});
    EXPECT_TRUE(signer.has_value());
    if (signer) signer_.emplace(std::move(*signer));
    lay_out();
    std::string list;
    for (const auto& [source, dest] : layout_.dests) list += source + ",";
    auto made = run({"offload-plan", "--output", plan(), "--dest-root", t_ / "tree/remote", "--relative-to",
                     t_ / "tree/local", "--sources", list});
    EXPECT_EQ(made.status, 0) << made.err;
    auto parsed = exec::offload::plan_from_json(read_file(plan()));
    copy_ack_ = exec::offload::required_copy_acknowledgement(*parsed).value();
    evict_ack_ = exec::offload::required_evict_acknowledgement(*parsed).value();
  }

  ~Sweep() { ::unsetenv("VD_SIGNING_KEY_FILE"); }
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  std::string plan() const { return t_ / "plan.json"; }
  std::string journal() const { return t_ / "run/offload_journal.json"; }
  const std::string& copy_ack() const { return copy_ack_; }

  void lay_out() const {
    std::filesystem::remove_all(t_ / "tree");
    std::filesystem::remove_all(t_ / "run");
    // Each file as it was when the plan was made, times included (an
    // offload copies a file only as it was planned).
    const struct timespec planned[2] = {{1767225600, 0}, {1767225600, 0}};
    for (const auto& [source, content] : layout_.files) {
      write_file(source, content);
      ::utimensat(AT_FDCWD, source.c_str(), planned, 0);
    }
    for (const auto& [name, source] : layout_.links) ASSERT_EQ(::link(source.c_str(), name.c_str()), 0) << name;
  }

  exec_test::ProgramRun run(std::vector<std::string> args, std::vector<std::string> prefix = {}) const {
    return t_.run(std::move(args), std::move(prefix), {"ASAN_OPTIONS=detect_leaks=0"});
  }

  std::vector<std::string> copy_args() const {
    return {"offload-copy", "--plan", plan(), "--journal", journal(), "--approved-by", "ana", "--approval-ack",
            copy_ack_};
  }
  std::vector<std::string> evict_args() const {
    return {"offload-evict", "--plan", plan(), "--journal", journal(), "--approved-by", "ana", "--approval-ack",
            evict_ack_, "--verified-count", std::to_string(layout_.files.size())};
  }

  // No file below `folder` (the destination tree by default) is a
  // temporary file.
  ::testing::AssertionResult no_temporaries(const std::string& folder = {}) const {
    const std::string below = folder.empty() ? t_ / "tree/remote" : folder;
    if (!exists(below)) return ::testing::AssertionSuccess();
    for (const auto& e : std::filesystem::recursive_directory_iterator(below)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) return ::testing::AssertionFailure() << "left behind: " << e.path();
    }
    return ::testing::AssertionSuccess();
  }
  std::string run_folder() const { return t_ / "run"; }
  std::string trace_file() const { return t_ / "trace.txt"; }
  std::string local_folder() const { return t_ / "tree/local"; }
  std::string tier() const { return t_ / "tree/remote"; }
  std::string operator/(const std::string& rel) const { return t_ / rel; }
  const Layout& layout() const { return layout_; }
  const exec::receipts::ReceiptSigner& signer() const { return *signer_; }

  // Runs `phase` killed before each traced call in turn, `prepare` first;
  // then runs it again to the end. `copy`: the phase is the copy (rolled
  // back after the kill, and its rerun leaves every copy in place); else the
  // eviction (its rerun leaves every source evicted).
  void sweep(const std::function<void()>& prepare, const std::vector<std::string>& phase, bool copy) const {
    vd_test::KillSweep s;
    s.syscalls = vd_test::kChangeAndFlushCalls;
    s.trace_file = t_ / "trace.txt";
    s.min_points = layout_.files.size();
    s.prepare = prepare;
    s.run = [&](const std::vector<std::string>& prefix) {
      auto r = run(phase, prefix);
      return vd_test::SweepRun{r.status, r.signal, r.err};
    };
    s.check = [&](const vd_test::KillPoint&) {
      // The journal may lag the disk by the batch in progress: a source
      // that is gone must have its verified copy.
      if (exists(journal())) {
        if (copy) {
          auto before = exec::offload::OffloadJournal::open(journal(), &*signer_, false);
          ASSERT_TRUE(before.has_value()) << before.error().display();
          auto rolled = exec::offload::rollback_offload(journal(), &*signer_);
          EXPECT_TRUE(rolled.has_value()) << rolled.error().display();
          // The rollback leaves no temporary copy of the killed run, and no
          // copy its journal does not name.
          EXPECT_TRUE(no_temporaries());
          for (const auto& r : before->entries()) {
            if (r.status.kind == exec::offload::StatusKind::Planned) EXPECT_FALSE(exists(r.dest_path)) << r.dest_path;
          }
        }
        auto reopened = exec::offload::OffloadJournal::open(journal(), &*signer_, false);
        EXPECT_TRUE(reopened.has_value()) << reopened.error().display();
      }
      for (const auto& [source, content] : layout_.files) {
        if (exists(source)) {
          EXPECT_EQ(read_file(source), content);
        } else {
          ASSERT_TRUE(exists(layout_.dests.at(source))) << "lost " << source;
          EXPECT_EQ(read_file(layout_.dests.at(source)), content) << "lost " << source;
        }
      }
      auto again = run(phase);
      EXPECT_EQ(again.status, 0) << again.err;
      for (const auto& [source, content] : layout_.files) {
        EXPECT_EQ(read_file(layout_.dests.at(source)), content) << "copy of " << source;
        EXPECT_EQ(exists(source), copy) << source;
        // Copied, the copies are held on the tier; evicted, they are the
        // operator's files.
        EXPECT_EQ(kit::is_own_file(layout_.dests.at(source), {}), copy) << source;
      }
      EXPECT_TRUE(no_temporaries());
      EXPECT_TRUE(no_temporaries(run_folder()));
      if (!copy) {
        for (const char* name : {".vantrel-dorrik-hold", ".vantrel-dorrik-hold.lock"}) {
          EXPECT_FALSE(exists(t_ / ("tree/remote/" + std::string(name)))) << name;
        }
      }
    };
    vd_test::run_kill_sweep(s);
  }

 private:
  exec_test::ProgramTree t_;
  Layout layout_;
  std::optional<exec::receipts::ReceiptSigner> signer_;
  std::string copy_ack_;
  std::string evict_ack_;
};

TEST(OffloadKillSweep, Copy) {
  Sweep s;
  s.sweep([&] { s.lay_out(); }, s.copy_args(), true);
}

TEST(OffloadKillSweep, Evict) {
  Sweep s;
  s.sweep(
      [&] {
        s.lay_out();
        std::filesystem::create_directories(s.journal().substr(0, s.journal().rfind('/')));
        auto copied = flow::run_offload_copy({s.plan(), s.journal(), "ana", s.copy_ack(), std::nullopt});
        ASSERT_TRUE(copied.has_value()) << copied.error();
        ASSERT_TRUE(flow::run_offload_verify({s.journal(), std::nullopt}).has_value());
      },
      s.evict_args(), false);
}

// An eviction killed before each of its changes and flushes, then rolled
// back: every source not recorded as evicted is back in place with its
// content (one the eviction had put aside and not removed included), an
// evicted one keeps its copy, and nothing is left aside.
TEST(OffloadKillSweep, RollbackAfterAKilledEvict) {
  Sweep s;
  vd_test::KillSweep sweep;
  sweep.syscalls = vd_test::kChangeAndFlushCalls;
  sweep.trace_file = s.trace_file();
  sweep.min_points = s.layout().files.size();
  sweep.prepare = [&] {
    s.lay_out();
    std::filesystem::create_directories(s.run_folder());
    auto copied = flow::run_offload_copy({s.plan(), s.journal(), "ana", s.copy_ack(), std::nullopt});
    ASSERT_TRUE(copied.has_value()) << copied.error();
    ASSERT_TRUE(flow::run_offload_verify({s.journal(), std::nullopt}).has_value());
  };
  sweep.run = [&](const std::vector<std::string>& prefix) {
    auto r = s.run(s.evict_args(), prefix);
    return vd_test::SweepRun{r.status, r.signal, r.err};
  };
  sweep.check = [&](const vd_test::KillPoint&) {
    (void)exec::offload::rollback_offload(s.journal(), &s.signer());
    auto after = exec::offload::OffloadJournal::open(s.journal(), &s.signer(), false);
    ASSERT_TRUE(after.has_value()) << after.error().display();
    for (const auto& r : after->entries()) {
      const std::string& content = s.layout().files.at(r.source_path);
      if (r.status.kind == exec::offload::StatusKind::Evicted) {
        EXPECT_EQ(read_file(r.dest_path), content) << r.dest_path;
        continue;
      }
      ASSERT_TRUE(exists(r.source_path)) << "not back: " << r.source_path;
      EXPECT_EQ(read_file(r.source_path), content) << r.source_path;
    }
    EXPECT_TRUE(s.no_temporaries(s.local_folder()));
    EXPECT_TRUE(s.no_temporaries(s.run_folder()));
  };
  vd_test::run_kill_sweep(sweep);
}

// A copy killed before each of its changes and flushes, on a tier that
// already holds a file of the user's, as a first run and as a run again over
// the copies an earlier run made: from the first copy it placed, before its
// mark names one, a scan of the tier counts the user's file and none of the
// copies, and leaves out every copy the run placed (the later name's link
// of its first name's copy included) on one line naming them held for that
// run; every file there is counted or left out; and a route of the tier
// offers the user's file and none of the copies.
TEST(OffloadKillSweep, EveryCopyAKilledCopyPlacedIsHeldFromScanAndRoute) {
  Sweep s({{"photo.jpg", std::string(3000, 'p')}, {"docs/deep/letter.pdf", "%PDF-1.4 " + std::string(2000, 'l')}},
          {{"photo-again.jpg", "photo.jpg"}});
  const std::string mine = s.tier() + "/mine.jpg";
  const std::string look = s / "look";
  // What scan and route of the tier say with what the run left there now.
  const auto check_tier = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<std::string> placed;
    for (const auto& [source, dest] : s.layout().dests) {
      if (exists(dest)) placed.push_back(dest);
    }
    // The program's files the run was writing (a staged copy, the mark's
    // new text): the scan leaves them out as the run's where it knows them
    // (kit/own_files.h), and must not take a copy for one. The mark and its
    // lock are never counted.
    std::size_t writing = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(s.tier())) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && e.path() != mine && !name.starts_with(".vantrel-dorrik-hold") &&
          std::ranges::find(placed, e.path().string()) == placed.end()) {
        EXPECT_TRUE(name.starts_with(".") && name.ends_with(".tmp")) << e.path();
        ++writing;
      }
    }
    std::filesystem::remove_all(look);
    std::filesystem::create_directories(look);
    const auto scanned =
        s.run({"scan", s.tier(), "--mode", "metadata", "--db", look + "/t.vorn", "--output", look + "/t.md"});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    // Every file is counted or on a left-out line: the copies on the
    // tier's, held for the run, and none of them counted.
    const std::size_t counted_at = scanned.err.find("Scanned ");
    ASSERT_NE(counted_at, std::string::npos) << scanned.err;
    const std::size_t counted = std::stoul(scanned.err.substr(counted_at + std::string_view("Scanned ").size()));
    const std::string held = fmt::format(" in {}, held for the offload of journal {}", s.tier(), s.journal());
    std::size_t left = 0;
    std::size_t held_lines = 0;
    for (std::size_t at = scanned.err.find("left out: "); at != std::string::npos;
         at = scanned.err.find("left out: ", at + 1)) {
      const std::string line = scanned.err.substr(at, scanned.err.find('\n', at) - at);
      const std::size_t files = std::stoul(line.substr(std::string_view("left out: ").size()));
      left += files;
      if (line.ends_with(held)) {
        ++held_lines;
        EXPECT_EQ(files, placed.size()) << line;
      }
    }
    EXPECT_EQ(held_lines, placed.empty() ? 0u : 1u) << scanned.err;
    EXPECT_EQ(counted + left, 1 + placed.size() + writing) << scanned.err;
    EXPECT_GE(counted, 1u) << scanned.err;
    EXPECT_LE(counted, 1 + writing) << scanned.err;
    EXPECT_EQ(scanned.err.find("a mark "), std::string::npos) << scanned.err;
    const auto routed = s.run({"route", s.tier(), "--destination-root", look + "/sorted", "--plan-out",
                               look + "/route.json"});
    ASSERT_EQ(routed.status, 0) << routed.err;
    const std::string plan = read_file(look + "/route.json");
    EXPECT_NE(plan.find(mine), std::string::npos) << plan;
    for (const std::string& dest : placed) EXPECT_EQ(plan.find(dest), std::string::npos) << dest << "\n" << plan;
  };
  struct Case {
    std::string name;
    bool copied_before = false;  // an earlier run of the journal copied everything
  };
  for (const Case& c : std::vector<Case>{{"a first run", false}, {"a run again over its own copies", true}}) {
    SCOPED_TRACE(c.name);
    vd_test::KillSweep sweep;
    sweep.syscalls = vd_test::kChangeAndFlushCalls;
    sweep.trace_file = s.trace_file();
    sweep.min_points = c.copied_before ? 1 : s.layout().dests.size();
    sweep.prepare = [&] {
      s.lay_out();
      write_file(mine, "the user's own, already on the tier");
      if (c.copied_before) {
        const auto copied = s.run(s.copy_args());
        ASSERT_EQ(copied.status, 0) << copied.err;
      }
    };
    sweep.run = [&](const std::vector<std::string>& prefix) {
      auto r = s.run(s.copy_args(), prefix);
      return vd_test::SweepRun{r.status, r.signal, r.err};
    };
    sweep.traced = [&] {
      for (const auto& [source, dest] : s.layout().dests) ASSERT_TRUE(exists(dest)) << dest;
      check_tier("after a copy run to its end");
    };
    sweep.check = [&](const vd_test::KillPoint& point) { check_tier(point.where()); };
    vd_test::run_kill_sweep(sweep);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
