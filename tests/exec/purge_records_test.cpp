// Every deletion a purge makes is recorded, whatever stops it: the built
// program purges a quarantine run whose journal lies on a small file system
// filled up to several points, or under a handful of file handles. After
// that run, and after a second one with room, every file gone from the
// quarantine carries its purged_at stamp and its one signed purge receipt,
// and a run that failed named every file it deleted and did not record.
// The rollback then calls each of them purged. A rollback on a full journal
// disk says how many files it put back, and the next one completes their
// record without claiming to have moved them.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "exec/journal_store.h"
#include "exec/purge.h"
#include "program_fixture.h"
#include "support/sanitized.h"

namespace {

namespace ex = exec::executor;
namespace fs = std::filesystem;
using exec_test::action;
using exec_test::ChildPlace;
using exec_test::exists;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

struct Quarantined {
  std::string source;
  std::string target;
  std::string content;
};

// What stops a purge: the journal's file system left with `free_bytes`, or
// the process given `handles` file handles.
struct Stop {
  std::string name;
  std::optional<std::uint64_t> free_bytes;
  std::optional<rlim_t> handles;
};

class FullJournal : public ::testing::Test {
 protected:
  // A file system of `size` for the journal; false (the test skips) where
  // none can be mounted.
  bool mount_disk(const std::string& size) {
    fs::create_directories(disk_);
    if (::geteuid() != 0) return false;
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    mounted_ = true;
    return true;
  }
  void TearDown() override {
    if (mounted_) ::umount(disk_.c_str());
  }

  // `count` files in folders of ten, quarantined by an executed plan into
  // t/q, its journal on the disk; the files.
  std::vector<Quarantined> quarantine(std::size_t count) {
    fs::remove_all(t_ / "tree");
    fs::remove_all(t_ / "q");
    for (const auto& e : fs::directory_iterator(disk_)) fs::remove_all(e.path());
    std::vector<Quarantined> files;
    std::vector<plan::PlannedAction> actions;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string source = t_ / fmt::format("tree/d{}/f{}.txt", i / 10, i);
      files.push_back({source, (t_ / "q") + source, fmt::format("copy {}\n", i)});
      write_file(source, files.back().content);
      actions.push_back(action(ActionType::Quarantine, source, files.back().target));
    }
    const auto p = sealed_plan(std::move(actions));
    auto run = t_.run({"execute", "--plan", t_.write_plan(p), "--journal", journal_, "--approved-by", "ana",
                       "--approval-ack", *ex::required_acknowledgement_for_plan(p)});
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    return files;
  }

  // Leaves `free_bytes` free on the disk (in whole blocks).
  void fill(std::uint64_t free_bytes) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(disk_.c_str(), &st), 0);
    const std::uint64_t available = static_cast<std::uint64_t>(st.f_bavail) * st.f_bsize;
    const std::uint64_t take = available > free_bytes ? available - free_bytes : 0;
    const int fd = ::open((disk_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    if (take > 0) ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(take)), 0);
    ::close(fd);
  }
  void unfill() { fs::remove(disk_ + "/filler"); }

  exec_test::ProgramRun purge(const ChildPlace& place = {}) {
    return t_.run({"purge", "--journal", journal_, "--approved-by", "ana", "--approval-ack",
                   std::string(ex::kPurgeSentence), "--ttl-override"},
                  {}, {}, place);
  }

  // The entries as they stand, a pending state log applied, and how many
  // purge receipts the log holds of each op_id.
  std::vector<ex::JournalEntry> entries() const {
    auto store = ex::JournalStore::open(journal_, nullptr, false);
    EXPECT_TRUE(store.has_value()) << store.error().display();
    return store ? std::move(store->entries()) : std::vector<ex::JournalEntry>{};
  }
  std::map<std::string, int> purge_receipts() const {
    std::map<std::string, int> count;
    auto log = exec::receipts::parse_receipt_log(
        exec::receipts::complete_receipt_lines(read_file(exec::receipts::receipt_path_for_journal(journal_))));
    EXPECT_TRUE(log.has_value());
    if (!log) return count;
    for (const auto& r : *log) {
      if (r.op_type == exec::receipts::ReceiptOpType::Purge) ++count[r.op_id];
    }
    return count;
  }

  // Every file gone from the quarantine is recorded (stamped and receipted
  // once), or named by the failure `said`; `whole` asks for the record of
  // every one. The number that were named, not recorded.
  std::size_t expect_recorded(const std::vector<Quarantined>& files, const std::string& said, bool whole,
                              const std::string& where) {
    const auto now = entries();
    const auto receipts = purge_receipts();
    std::size_t named = 0;
    for (const auto& f : files) {
      const auto e = std::ranges::find(now, f.target, [](const ex::JournalEntry& x) { return *x.target; });
      EXPECT_NE(e, now.end()) << where;
      if (e == now.end()) continue;
      const int receipted = receipts.contains(e->op_id) ? receipts.at(e->op_id) : 0;
      EXPECT_LE(receipted, 1) << where << ": " << f.target;
      if (exists(f.target)) {
        EXPECT_FALSE(e->purged_at.has_value()) << where << ": " << f.target;
        EXPECT_EQ(receipted, 0) << where << ": " << f.target;
        continue;
      }
      if (e->purged_at && receipted == 1) continue;
      EXPECT_FALSE(whole) << where << ": " << f.target << " is gone without its record";
      EXPECT_NE(said.find(f.target), std::string::npos) << where << ": deleted without being named: " << f.target
                                                        << "\n" << said.substr(0, 3000);
      ++named;
    }
    return named;
  }

  // Each stop in turn on a fresh quarantine of `count` files: the stopped
  // purge, then one with room, then the rollback.
  void run_table(std::size_t count, const std::vector<Stop>& stops) {
    std::size_t named_runs = 0;
    for (const auto& stop : stops) {
      SCOPED_TRACE(stop.name);
      const auto files = quarantine(count);
      ChildPlace place;
      if (stop.free_bytes) fill(*stop.free_bytes);
      if (stop.handles) place.limits = {{RLIMIT_NOFILE, *stop.handles}};
      const auto stopped = purge(place);
      ASSERT_EQ(stopped.signal, 0) << stopped.err;
      EXPECT_EQ(stopped.err.find("terminate called"), std::string::npos) << stopped.err;
      if (stopped.status == 0) {
        expect_recorded(files, stopped.err, true, "a purge that ended well");
      } else {
        EXPECT_EQ(stopped.status, 1) << stopped.err.substr(0, 2000);
        if (expect_recorded(files, stopped.err, false, "the stopped purge") > 0) ++named_runs;
      }
      unfill();
      const auto again = purge();
      EXPECT_EQ(again.status, 0) << again.err.substr(0, 2000);
      expect_recorded(files, again.err, true, "the purge with room");
      for (const auto& f : files) EXPECT_FALSE(exists(f.target)) << f.target;
      EXPECT_TRUE(t_.receipts_verify(journal_));
      EXPECT_FALSE(exists(ex::state_path_for(journal_)));

      const auto back = t_.run({"rollback", journal_});
      EXPECT_EQ(back.status, 4) << back.err.substr(0, 2000);
      EXPECT_TRUE(back.err.starts_with(fmt::format("rollback failed: partial/rollback-needed: 0 restored, {} not "
                                                   "restored: their quarantined copies were purged\n",
                                                   count)))
          << back.err.substr(0, 2000);
    }
    RecordProperty("runs_that_named_unrecorded_deletions", static_cast<int>(named_runs));
    EXPECT_GT(named_runs, 0u) << "no stop fell between a deletion and its record";
  }

  ProgramTree t_;
  std::string disk_ = t_ / "journal-disk";
  std::string journal_ = disk_ + "/journal.json";
  bool mounted_ = false;
};

// The stops of a run: the disk full from the start and at several points
// of the purge (after its mark, its stamps, its receipts), and 8 to 12 file
// handles (not under a sanitizer, which needs descriptors of its own).
std::vector<Stop> stops(const std::vector<std::uint64_t>& free_bytes) {
  std::vector<Stop> out;
  for (const std::uint64_t bytes : free_bytes) out.push_back({fmt::format("{} bytes free", bytes), bytes, {}});
  if (vd_test::kSanitized) return out;
  for (rlim_t handles = 8; handles <= 12; ++handles) out.push_back({fmt::format("{} handles", handles), {}, handles});
  return out;
}

TEST_F(FullJournal, PurgeOfAFewFilesRecordsEveryDeletion) {
  if (!mount_disk("1m")) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  std::vector<std::uint64_t> free_bytes;
  for (std::uint64_t pages = 0; pages <= 8; ++pages) free_bytes.push_back(pages * 4096);
  run_table(12, stops(free_bytes));
}

TEST_F(FullJournal, PurgeOfThousandsOfFilesRecordsEveryDeletion) {
  if (!mount_disk("24m")) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  run_table(3000, stops({0, 64 << 10, 256 << 10, 600 << 10, 1200 << 10, 2400 << 10}));
}

// A rollback whose journal's disk is full puts the files back and says how
// many are back and where their record is completed; the next rollback, with
// room, completes it, counting them as already back, not as restored.
TEST_F(FullJournal, RollbackSaysWhatItPutBack) {
  if (!mount_disk("1m")) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  constexpr std::size_t kFiles = 30;
  for (const std::uint64_t free_bytes : {0u, 4096u, 16384u}) {
    SCOPED_TRACE(fmt::format("{} bytes free", free_bytes));
    const auto files = quarantine(kFiles);
    fill(free_bytes);
    const auto first = t_.run({"rollback", journal_});
    std::size_t back = 0;
    for (const auto& f : files) {
      if (exists(f.source) && read_file(f.source) == f.content) ++back;
    }
    std::size_t recorded = 0;
    for (const auto& e : entries()) recorded += e.status == ex::JournalStatus::RolledBack ? 1 : 0;
    if (first.status != 0) {
      EXPECT_EQ(first.status, 1) << first.err;
      EXPECT_NE(first.err.find(fmt::format("; {} files are back in place, {} of them recorded as rolled back in the "
                                           "journal {}; run the rollback again: it finds them back and completes "
                                           "their record there",
                                           back, recorded, journal_)),
                std::string::npos)
          << first.err;
    }
    unfill();
    const auto second = t_.run({"rollback", journal_});
    EXPECT_EQ(second.status, 0) << second.err;
    if (first.status != 0 && recorded == 0) {
      EXPECT_EQ(second.err, fmt::format("Rollback complete: 0 restored, 0 skipped, {0} hash-verified; {0} already "
                                        "back, their record completed\n",
                                        kFiles));
    }
    for (const auto& f : files) EXPECT_EQ(read_file(f.source), f.content) << f.source;
    for (const auto& e : entries()) EXPECT_EQ(e.status, ex::JournalStatus::RolledBack) << e.source;
    EXPECT_TRUE(t_.receipts_verify(journal_));
    EXPECT_EQ(t_.receipt_count(journal_), 3 * kFiles);  // pending and complete of each, then its rollback
  }
}

}  // namespace
