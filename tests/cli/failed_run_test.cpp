// A run that cannot finish leaves everything as it was and says so: a scan
// that runs short of file handles, memory or threads fails (exit 2, the
// path and the reason named) and promotes nothing; no limit makes a command
// hang or abort; a review that fails on a damaged database, short of
// memory or at the file-size limit leaves the file byte for byte as it was;
// every command that writes, short of file handles or without /proc, ends
// with its failure line or does its work, and moves or deletes nothing that
// its journal does not record.
#include "program.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "exec/journal_store.h"
#include "exec/offload/offload_journal.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::PinnedRun;
using cli::testing::read_whole_file;
using cli::testing::ProgramRun;
using cli::testing::run_binary;
using cli::testing::run_binary_on_cpu;
using cli::testing::SpawnPlace;

using vd_test::kSanitized;
using vd_test::proc_can_be_hidden;

constexpr std::chrono::seconds kHangLimit{120};

// Every file of `dir` (not below it) with its bytes, but the lock files.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.ends_with(".lock")) files[name] = read_whole_file(entry.path());
  }
  return files;
}

class FailedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    cpu_ = cli::testing::one_allowed_cpu().value_or(0);
    fs::create_directories(out_);
    fs::create_directories(io_);
  }

  // The program with `args`, on one processor, under `limits`.
  PinnedRun run(std::vector<std::string> args, std::vector<std::pair<int, rlim_t>> limits = {},
                std::optional<fs::path> input = std::nullopt) {
    args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
    SpawnPlace place;
    place.input = input ? input : std::optional<fs::path>("/dev/null");
    place.limits = std::move(limits);
    return run_binary_on_cpu(io_, cpu_, kHangLimit, std::move(args), {"PATH=/usr/bin:/bin", "NO_COLOR=1"}, place);
  }

  std::vector<std::string> scan_args() const {
    return {"scan", tree_.string(), "--mode", "full", "--db", (out_ / "g.vorn").string(), "--output",
            (out_ / "summary.md").string()};
  }

  // `folders` folders of `per_folder` small files each.
  void make_tree(int folders, int per_folder) const {
    for (int d = 0; d < folders; ++d) {
      const fs::path dir = tree_ / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < per_folder; ++f) {
        std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << "file " << d << " " << f << "\n";
      }
    }
  }

  // A complete scan of the tree, then the files of the output folder.
  std::map<std::string, std::string> scanned_once() {
    const PinnedRun first = run(scan_args());
    EXPECT_FALSE(first.timed_out);
    EXPECT_EQ(first.run.status, 0) << first.run.err;
    return files_of(out_);
  }

  vd_test::TempDir tmp_{"vd-failed-run"};
  fs::path tree_ = tmp_.path() / "tree";
  fs::path out_ = tmp_.path() / "out";
  fs::path io_ = tmp_.path() / "io";
  int cpu_ = 0;
};

TEST_F(FailedRun, ScanShortOfFileHandlesFailsAndKeepsTheEarlierDatabase) {
  make_tree(20, 50);
  const auto before = scanned_once();
  ASSERT_TRUE(before.contains("g.vorn"));

  // On the one processor the run is bound to, the walk needs few handles:
  // this limit leaves it short of them.
  for (const rlim_t handles : {rlim_t{7}}) {
    SCOPED_TRACE("file handles " + std::to_string(handles));
    const PinnedRun r = run(scan_args(), {{RLIMIT_NOFILE, handles}});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.run.status, 2) << r.run.err;
    EXPECT_NE(r.run.err.find("scan failed: "), std::string::npos) << r.run.err;
    EXPECT_NE(r.run.err.find("Too many open files"), std::string::npos) << r.run.err;
    EXPECT_EQ(r.run.err.find("cannot read: "), std::string::npos) << r.run.err;
    // Nothing staged is left, and every output is as the complete scan left it.
    EXPECT_EQ(files_of(out_), before);
  }
}

TEST_F(FailedRun, ScanShortOfMemoryEndsWithAMessageAndPromotesNothingPartial) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
  make_tree(40, 100);
  auto before = scanned_once();
  ASSERT_TRUE(before.contains("g.vorn"));

  for (const rlim_t kib : {rlim_t{150'000}, rlim_t{250'000}, rlim_t{300'000}, rlim_t{400'000}, rlim_t{600'000}}) {
    SCOPED_TRACE("address space " + std::to_string(kib) + " KiB");
    const PinnedRun r = run(scan_args(), {{RLIMIT_AS, kib * 1024}});
    ASSERT_FALSE(r.timed_out) << "the scan hung";
    ASSERT_NE(r.run.status, -1) << "ended by a signal: " << r.run.err;
    EXPECT_EQ(r.run.err.find("terminate called"), std::string::npos) << r.run.err;
    if (r.run.status == 0) {  // enough memory after all: a complete scan replaced the outputs
      before = files_of(out_);
      continue;
    }
    EXPECT_EQ(r.run.status, 2) << r.run.err;
    EXPECT_NE(r.run.err.find("scan failed: "), std::string::npos) << r.run.err;
    EXPECT_EQ(files_of(out_), before);
  }
}

// Under a limit on the processes (and threads) of their user, a scan and
// a review end with a message and a status, or finish on the threads they
// were given; neither aborts. A scan that fails keeps the earlier outputs,
// and a review (which records nothing here) leaves the database byte for
// byte.
TEST_F(FailedRun, ScanAndReviewShortOfThreadsEndWithAMessage) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's leak check needs a thread of its own, which the process limit refuses";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  // A user no other test runs as: a limit on processes counts every process
  // of its user, so a test of the same user running beside this one would
  // take the few processes the limit leaves.
  constexpr uid_t kLoneUser = 65531;
  make_tree(20, 20);
  auto before = scanned_once();
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) ::lchown(e.path().c_str(), kLoneUser, kLoneUser);
  ::chown(tmp_.path().c_str(), kLoneUser, kLoneUser);
  // On every processor: the pool is as wide as those the run may use.
  auto as_nobody = [&](std::vector<std::string> args, rlim_t processes) {
    args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
    SpawnPlace place;
    place.input = fs::path("/dev/null");
    place.limits = {{RLIMIT_NPROC, processes}};
    place.user = kLoneUser;
    return run_binary_on_cpu(io_, -1, kHangLimit, std::move(args), {"PATH=/usr/bin:/bin", "NO_COLOR=1"}, place);
  };
  for (rlim_t processes = 2; processes <= 8; ++processes) {
    SCOPED_TRACE(std::to_string(processes) + " processes");
    const PinnedRun scan = as_nobody(scan_args(), processes);
    ASSERT_FALSE(scan.timed_out);
    ASSERT_NE(scan.run.status, 127) << "could not run as another user: " << scan.run.err;
    ASSERT_NE(scan.run.status, -1) << "ended by a signal: " << scan.run.err;
    EXPECT_EQ(scan.run.err.find("terminate called"), std::string::npos) << scan.run.err;
    if (scan.run.status == 0) {
      before = files_of(out_);
    } else {
      EXPECT_EQ(scan.run.status, 2) << scan.run.err;
      EXPECT_NE(scan.run.err.find("scan failed: "), std::string::npos) << scan.run.err;
      EXPECT_EQ(files_of(out_), before);
    }
    const std::string db = read_whole_file(out_ / "g.vorn");
    const PinnedRun review = as_nobody({"review", "--db", (out_ / "g.vorn").string()}, processes);
    ASSERT_FALSE(review.timed_out);
    ASSERT_NE(review.run.status, -1) << "ended by a signal: " << review.run.err;
    EXPECT_EQ(review.run.err.find("terminate called"), std::string::npos) << review.run.err;
    if (review.run.status != 0) {
      EXPECT_NE(review.run.err.find("review failed: "), std::string::npos) << review.run.err;
    }
    EXPECT_TRUE(read_whole_file(out_ / "g.vorn") == db) << "review changed the database: " << review.run.err;
  }
}

// Scans under a limit on the processes of their user, from 4 to 12, round
// after round, each run as a user no other test runs as (the limit counts
// every process of the user): whenever the system refuses a thread, the
// scan finishes on the threads it has or fails with its message and keeps
// the earlier outputs; it never aborts, and the thread library never tries
// to start a thread beyond the pool's (it did, when arenas other than the
// pool's asked for workers, and ended the process in about 1 of 60 such
// runs). VD_THREAD_LIMIT_ROUNDS sets the rounds.
TEST_F(FailedRun, ScansShortOfThreadsNeverAbort) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's leak check needs a thread of its own, which the process limit refuses";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  constexpr uid_t kLoneUser = 65530;
  make_tree(20, 20);
  auto before = scanned_once();
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) ::lchown(e.path().c_str(), kLoneUser, kLoneUser);
  ::chown(tmp_.path().c_str(), kLoneUser, kLoneUser);
  const char* set = std::getenv("VD_THREAD_LIMIT_ROUNDS");
  const int rounds = set && *set ? std::atoi(set) : 8;
  int finished = 0;
  for (int round = 0; round < rounds; ++round) {
    for (rlim_t processes = 4; processes <= 12; ++processes) {
      SCOPED_TRACE(std::to_string(processes) + " processes, round " + std::to_string(round));
      std::vector<std::string> args = scan_args();
      args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
      SpawnPlace place;
      place.input = fs::path("/dev/null");
      place.limits = {{RLIMIT_NPROC, processes}};
      place.user = kLoneUser;
      const PinnedRun scan =
          run_binary_on_cpu(io_, -1, kHangLimit, std::move(args), {"PATH=/usr/bin:/bin", "NO_COLOR=1"}, place);
      ASSERT_FALSE(scan.timed_out);
      ASSERT_NE(scan.run.status, 127) << "could not run as another user: " << scan.run.err;
      ASSERT_NE(scan.run.status, -1) << "ended by a signal: " << scan.run.err;
      ASSERT_EQ(scan.run.err.find("terminate called"), std::string::npos) << scan.run.err;
      // Nor does the thread library try to start a thread beyond the pool's
      // (which, from one of its own threads, ended the process).
      ASSERT_EQ(scan.run.err.find("pthread_create"), std::string::npos) << scan.run.err;
      if (scan.run.status == 0) {
        ++finished;
        before = files_of(out_);
      } else {
        EXPECT_EQ(scan.run.status, 2) << scan.run.err;
        EXPECT_NE(scan.run.err.find("scan failed: "), std::string::npos) << scan.run.err;
        EXPECT_EQ(files_of(out_), before);
      }
    }
  }
  EXPECT_GT(finished, 0) << "no scan finished under any of the limits";
}

// A review that runs out of memory, or meets the file-size limit, fails
// with a message and leaves the database byte for byte (the header's
// recovery mark included).
TEST_F(FailedRun, ReviewShortOfMemoryOrFileSizeLeavesTheFileByteForByte) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
  make_tree(40, 100);
  scanned_once();
  const fs::path db = out_ / "g.vorn";
  const std::string clean = read_whole_file(db);
  std::vector<std::pair<int, rlim_t>> limits;
  for (rlim_t mib = 60; mib <= 400; mib += 20) limits.emplace_back(RLIMIT_AS, mib << 20);
  // (Under a limit of 0 not even the failure line could be written.)
  for (const rlim_t bytes : {rlim_t{4096}, static_cast<rlim_t>(clean.size() / 2)}) {
    limits.emplace_back(RLIMIT_FSIZE, bytes);
  }
  std::size_t failed = 0;
  for (const auto& limit : limits) {
    SCOPED_TRACE((limit.first == RLIMIT_AS ? "address space " : "file size ") + std::to_string(limit.second));
    const PinnedRun r = run({"review", "--db", db.string()}, {limit});
    ASSERT_FALSE(r.timed_out) << "the review hung";
    ASSERT_NE(r.run.status, -1) << "ended by a signal: " << r.run.err;
    EXPECT_EQ(r.run.err.find("terminate called"), std::string::npos) << r.run.err;
    if (r.run.status != 0) {
      ++failed;
      EXPECT_NE(r.run.err.find("review failed: "), std::string::npos) << r.run.err;
    }
    EXPECT_TRUE(read_whole_file(db) == clean) << "the review changed the file: " << r.run.err;
  }
  EXPECT_GT(failed, 0u) << "no limit made the review fail";
}

// Review reads the whole graph to build its queue; a byte flipped in any
// page it reads must fail it without a write to the file.
TEST_F(FailedRun, ReviewThatFailsOnADamagedPageLeavesTheFileByteForByte) {
  fs::create_directories(tree_ / "sub");
  std::ofstream(tree_ / "a.txt") << "hello\n";
  std::ofstream(tree_ / "sub" / "b.txt") << "hello\n";
  std::ofstream(tree_ / "c.txt") << "other\n";
  scanned_once();
  const std::string clean = read_whole_file(out_ / "g.vorn");
  ASSERT_FALSE(clean.empty());
  constexpr std::size_t kPage = 4096;
  const fs::path db = out_ / "damaged.vorn";
  std::size_t failed = 0;
  for (std::size_t page = 1; page * kPage < clean.size(); ++page) {
    const std::string_view bytes = std::string_view(clean).substr(page * kPage, kPage);
    if (bytes.find_first_not_of('\0') == std::string_view::npos) continue;  // an unused page
    for (const std::size_t at : {std::size_t{2}, std::size_t{40}}) {
      SCOPED_TRACE("page " + std::to_string(page) + " byte " + std::to_string(at));
      std::string damaged = clean;
      damaged[page * kPage + at] = static_cast<char>(damaged[page * kPage + at] ^ 0x5a);
      std::ofstream(db, std::ios::binary | std::ios::trunc) << damaged;
      // Hundreds of runs: these go on any processor, not the one the
      // other runs of this suite are bound to.
      SpawnPlace place;
      place.input = fs::path("/dev/null");
      const ProgramRun r = run_binary(io_, {VD_BINARY_DIR "/bin/vantrel-dorrik", "review", "--db", db.string()},
                                      {"PATH=/usr/bin:/bin", "NO_COLOR=1"}, place);
      ASSERT_NE(r.status, -1) << "ended by a signal: " << r.err;
      if (r.status == 0) continue;
      ++failed;
      EXPECT_NE(r.err.find("review failed: "), std::string::npos) << r.err;
      EXPECT_TRUE(read_whole_file(db) == damaged) << "the failed review changed the file: " << r.err;
    }
  }
  EXPECT_GT(failed, 0u) << "no flipped byte made review fail";
}

// The acknowledgement a run printed after `prefix` (the text between the
// quotes of the --approval-ack that follows it), on either stream.
std::string ack_after(const ProgramRun& r, std::string_view prefix) {
  for (const std::string* text : {&r.err, &r.out}) {
    std::size_t at = text->find(prefix);
    if (at == std::string::npos) continue;
    at = text->find("--approval-ack \"", at);
    if (at == std::string::npos) continue;
    at += 16;
    return text->substr(at, text->find('"', at) - at);
  }
  return {};
}

// Every file of the user's below `world` (what the trees, the quarantine
// and the tiers hold, not the program's marks and temporary files, whose
// names begin with a dot), with its bytes.
std::map<std::string, std::string> users_files(const fs::path& world) {
  std::map<std::string, std::string> files;
  for (const char* top : {"tree1", "tree2", "tree3", "tree4", "tree5", "q1", "tier4", "tier5"}) {
    if (!fs::exists(world / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(world / top)) {
      if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) {
        files[e.path().string()] = read_whole_file(e.path());
      }
    }
  }
  return files;
}

// Where the journals in `folder` say a file went: each end of every entry
// (source and target, of execution and offload journals alike, their
// state logs read too) with the other end, and whether a purge recorded
// it (about to delete it, or deleted).
struct Recorded {
  std::string other;
  bool purged = false;
};
std::multimap<std::string, Recorded> recorded_by_journals(const fs::path& folder) {
  std::multimap<std::string, Recorded> recorded;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string path = e.path().string();
    if (!path.ends_with(".json")) continue;
    if (auto store = exec::executor::JournalStore::open(path, nullptr, false)) {
      for (const auto& entry : store->entries()) {
        if (!entry.target) continue;
        recorded.insert({entry.source, {*entry.target}});
        recorded.insert({*entry.target, {entry.source, entry.purge_started_at || entry.purged_at}});
      }
    } else if (auto offload = exec::offload::OffloadJournal::open(path, nullptr, false)) {
      for (const auto& entry : offload->entries()) {
        recorded.insert({entry.source_path, {entry.dest_path}});
        recorded.insert({entry.dest_path, {entry.source_path}});
      }
    }
  }
  return recorded;
}

// The commands that write files (those that read a folder's mount table
// before they write there), each run as the program on a world of files
// and runs the program made: under 5 to 13 file handles, and with /proc
// hidden (as in a container without it), where the mount table cannot be
// read. Each ends with its failure line (its status the one its help lists:
// without /proc, the place of a folder it writes into cannot be told, and
// it writes nothing there) or does its work; none is ended by a signal (a
// failed read of the mount table was freed twice, and every such command
// aborted); and every file of the user's is where it was, or where a
// journal records it (its other end holds it, or a purge recorded it).
TEST_F(FailedRun, WritingCommandsShortOfHandlesOrWithoutProcEndWithTheirFailureLine) {
  const bool hide_proc = proc_can_be_hidden();
  const fs::path w = tmp_.path() / "w";
  const fs::path base = tmp_.path() / "base";
  const fs::path out = w / "out";
  auto program = [&](std::vector<std::string> args, SpawnPlace place = {}, const fs::path& key = {}) {
    args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
    if (!place.input) place.input = fs::path("/dev/null");
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "NO_COLOR=1", "HOME=" + (w / "home").string(),
                                 "VD_SIGNING_KEY_FILE=" + (key.empty() ? w / "key.json" : key).string()};
    // The leak check stops the program's threads through /proc, and without
    // it ends the run with an error of its own.
    if (place.hidden_proc) env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return run_binary_on_cpu(io_, cpu_, kHangLimit, std::move(args), std::move(env), place);
  };
  auto made = [&](std::vector<std::string> args, SpawnPlace place = {}) {
    const PinnedRun r = program(std::move(args), std::move(place));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    return r.run;
  };
  auto file = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };

  // The world: three trees with duplicates, two with files to offload; the
  // first tree's duplicates quarantined by an executed plan, a structure
  // plan and a route plan not yet executed, an offload plan not yet copied
  // and one copied and verified.
  fs::create_directories(w / "home");
  fs::create_directories(out);
  made({"generate-signing-key"});
  for (const std::string t : {"1", "2", "3"}) {
    const fs::path tree = w / ("tree" + t);
    file(tree / "a/deep/x.txt", "same " + t);
    file(tree / "b/x.txt", "same " + t);
    file(tree / "a/y.txt", "other " + t);
    file(tree / "b/y.txt", "other " + t);
    file(tree / "c/photo.jpg", "photo " + t);
    file(tree / "song.mp3", "song " + t);
  }
  for (const std::string t : {"4", "5"}) {
    file(w / ("tree" + t) / "big.iso", "image " + t);
    file(w / ("tree" + t) / "big2.iso", "second image " + t);
    fs::create_directories(w / ("tier" + t));
  }
  const std::string tree = (w / "tree").string();
  made({"scan", tree + "1", "--mode", "full", "--db", (out / "db1.vorn").string(), "--output", (out / "s1.md").string()});
  const fs::path answers = tmp_.path() / "answers";
  std::ofstream(answers) << "d\nd\n";
  SpawnPlace answering;
  answering.input = answers;
  made({"review", "--db", (out / "db1.vorn").string()}, answering);
  const ProgramRun quarantine = made({"plan", "--db", (out / "db1.vorn").string(), "--quarantine",
                                      (w / "q1").string(), "--output", (out / "qp1.json").string()});
  made({"execute", "--plan", (out / "qp1.json").string(), "--journal", (out / "j1.json").string(), "--approved-by",
        "ana", "--approval-ack", ack_after(quarantine, "To execute this plan:")});
  made({"scan", tree + "2", "--mode", "full", "--db", (out / "db2.vorn").string(), "--output", (out / "s2.md").string()});
  const ProgramRun structure = made({"structure-plan", "--db", (out / "db2.vorn").string(), "--destination-root",
                                     tree + "2", "--output", (out / "sp2.json").string()});
  const ProgramRun route = made({"route", tree + "3", "--plan-out", (out / "rp3.json").string()});
  const ProgramRun offload4 = made({"offload-plan", "--dest-root", (w / "tier4").string(), "--output",
                                    (out / "op4.json").string(), "--sources", tree + "4/big.iso," + tree + "4/big2.iso"});
  const ProgramRun offload5 = made({"offload-plan", "--dest-root", (w / "tier5").string(), "--output",
                                    (out / "op5.json").string(), "--sources", tree + "5/big.iso," + tree + "5/big2.iso"});
  made({"offload-copy", "--plan", (out / "op5.json").string(), "--journal", (out / "oj5.json").string(),
        "--approved-by", "ana", "--approval-ack", ack_after(offload5, "To copy:")});
  const ProgramRun verified =
      made({"offload-verify", "--plan", (out / "op5.json").string(), "--journal", (out / "oj5.json").string()});
  ASSERT_FALSE(HasFailure()) << "the world could not be made";
  ASSERT_EQ(run_binary(io_, {"/bin/cp", "-a", w.string(), base.string()}, {"PATH=/usr/bin:/bin"}).status, 0);

  struct Command {
    std::string word;
    std::vector<std::string> args;
    int without_proc;  // the status its help lists for a folder whose place cannot be told
    fs::path key = {};
  };
  const std::vector<Command> commands = {
      {"scan", {"scan", tree + "2", "--mode", "full", "--db", (out / "new.vorn").string(), "--output", (out / "new.md").string()}, 2},
      {"plan", {"plan", "--db", (out / "db1.vorn").string(), "--quarantine", (w / "q9").string(), "--output", (out / "qp9.json").string()}, 1},
      {"structure-plan", {"structure-plan", "--db", (out / "db2.vorn").string(), "--destination-root", tree + "2", "--output", (out / "sp9.json").string()}, 1},
      {"simulate", {"simulate", "--plan", (out / "sp2.json").string()}, 3},
      {"execute", {"execute", "--plan", (out / "sp2.json").string(), "--journal", (out / "j2.json").string(), "--approved-by", "ana", "--approval-ack", ack_after(structure, "To execute this plan:")}, 3},
      {"rollback", {"rollback", (out / "j1.json").string()}, 1},
      {"purge", {"purge", "--journal", (out / "j1.json").string(), "--approved-by", "ana", "--approval-ack", "I understand this permanently deletes quarantined files and cannot be undone", "--ttl-override"}, 1},
      {"route", {"route", tree + "3", "--execute", "--plan", (out / "rp3.json").string(), "--journal", (out / "j3.json").string(), "--approved-by", "ana", "--approval-ack", ack_after(route, "To execute this plan:")}, 1},
      {"census", {"census", tree + "2", "--db", (out / "db2.vorn").string(), "--output", (out / "census").string()}, 1},
      {"offload-plan", {"offload-plan", "--dest-root", (w / "tier4").string(), "--output", (out / "op9.json").string(), "--sources", tree + "4/big.iso"}, 1},
      {"offload-copy", {"offload-copy", "--plan", (out / "op4.json").string(), "--journal", (out / "oj4.json").string(), "--approved-by", "ana", "--approval-ack", ack_after(offload4, "To copy:")}, 1},
      {"offload-evict", {"offload-evict", "--plan", (out / "op5.json").string(), "--journal", (out / "oj5.json").string(), "--approved-by", "ana", "--approval-ack", ack_after(verified, "To evict:"), "--verified-count", "2"}, 1},
      {"offload-rollback", {"offload-rollback", "--journal", (out / "oj5.json").string()}, 1},
      {"once", {"once", tree + "2", "--mode", "quick"}, 1},
      {"generate-signing-key", {"generate-signing-key"}, 1, w / "new-key/signing_key.json"},
  };
  for (const auto& c : commands) {
    for (const auto& a : c.args) ASSERT_FALSE(a.empty()) << c.word << ": an acknowledgement was not printed";
  }
  std::vector<std::optional<rlim_t>> conditions;  // none: /proc hidden
  if (hide_proc) conditions.push_back(std::nullopt);
  for (rlim_t handles = 5; handles <= 13; ++handles) conditions.push_back(handles);
  for (const auto& c : commands) {
    for (const auto& handles : conditions) {
      SCOPED_TRACE(c.word + (handles ? " under " + std::to_string(*handles) + " file handles" : " without /proc"));
      fs::remove_all(w);
      ASSERT_EQ(run_binary(io_, {"/bin/cp", "-a", base.string(), w.string()}, {"PATH=/usr/bin:/bin"}).status, 0);
      const auto before = users_files(w);
      SpawnPlace place;
      if (handles) place.limits = {{RLIMIT_NOFILE, *handles}};
      place.hidden_proc = !handles;
      const PinnedRun r = program(c.args, place, c.key);
      ASSERT_FALSE(r.timed_out);
      ASSERT_NE(r.run.status, 127) << "could not be started: " << r.run.err;
      ASSERT_NE(r.run.status, -1) << "ended by a signal: " << r.run.err;
      EXPECT_EQ(r.run.err.find("double free"), std::string::npos) << r.run.err;
      EXPECT_EQ(r.run.err.find("terminate called"), std::string::npos) << r.run.err;
      if (r.run.status != 0) EXPECT_NE(r.run.err.find(c.word + " failed: "), std::string::npos) << r.run.err;
      if (!handles) {
        EXPECT_EQ(r.run.status, c.without_proc) << r.run.err;
        EXPECT_NE(r.run.err.find(" lies in its file system cannot be told (read /proc/self/mountinfo: "),
                  std::string::npos)
            << r.run.err;
      }
      const auto recorded = recorded_by_journals(out);
      for (const auto& [path, bytes] : before) {
        if (fs::exists(fs::symlink_status(path)) && read_whole_file(path) == bytes) continue;
        bool accounted = false;
        for (auto [at, end] = recorded.equal_range(path); at != end && !accounted; ++at) {
          accounted = at->second.purged || (fs::exists(at->second.other) && read_whole_file(at->second.other) == bytes);
        }
        EXPECT_TRUE(accounted) << path << " is neither where it was nor where a journal records it: " << r.run.err;
      }
    }
  }
  if (!hide_proc) GTEST_SKIP() << "the rows without /proc need a mount namespace, which cannot be made here";
}

}  // namespace
