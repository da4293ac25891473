// A run that cannot finish leaves everything as it was and says so: a scan
// that runs short of file handles, memory or threads fails (exit 2, the
// path and the reason named) and promotes nothing; no limit makes a command
// hang or abort; a review that fails on a damaged database, short of
// memory or at the file-size limit leaves the file byte for byte as it was.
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
  // The sanitizers' runtime checks that memory can be read by writing it to
  // a pipe; with no descriptor left that check fails, and a sound virtual
  // call is reported as one on a broken object, which ends the run.
  if (kSanitized) GTEST_SKIP() << "a sanitizer needs descriptors of its own to check a virtual call";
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

}  // namespace
