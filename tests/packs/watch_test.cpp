#include "packs/watch.h"
#include "packs/records_json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using packs::watch::WatchError;

namespace {

using vd_test::TempDir;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The number of folders this process watches: the watch entries of its
// inotify descriptors.
std::size_t watched_folders() {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fdinfo", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream info(it->path());
    for (std::string line; std::getline(info, line);) n += line.starts_with("inotify wd:");
  }
  return n;
}

// Waits until this process watches at least `n` folders: a watch that
// started on another thread is then in place.
bool wait_watched(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 1min;
  while (watched_folders() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(WatchQueue, TimeoutTexts) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {60000ms, "60s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {0ns, "0ns"}, {1500us, "1.5ms"}, {12us, "12µs"}, {999ns, "999ns"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(packs::watch::format_duration(d), text);
}

TEST(WatchQueue, RootChecksComeFirst) {
  TempDir t;
  touch(t.path() / "file");
  fs::create_directories(t.path() / "repo" / ".git");
  fs::create_directories(t.path() / "in" / ".git" / "objects");
  const std::pair<fs::path, WatchError::Kind> cases[] = {
      {t.path() / "missing", WatchError::Kind::RootMissing},
      {t.path() / "file", WatchError::Kind::RootNotDirectory},
      {t.path() / "repo", WatchError::Kind::ProtectedRoot},
      {t.path() / "in" / ".git" / "objects", WatchError::Kind::ProtectedRoot},
  };
  for (const auto& [root, kind] : cases) {
    auto r = packs::watch::watch_once({root.string(), {}, 10s});
    ASSERT_FALSE(r) << root;
    EXPECT_EQ(r.error().kind, kind) << root;
  }
  auto r = packs::watch::watch_once({(t.path() / "repo").string(), {}, 0ns});
  EXPECT_EQ(r.error().display(), "refusing to watch protected root: " + (t.path() / "repo").string());
}

TEST(WatchQueue, RecordsOnlyRegularFilesOnceAndCapsSkips) {
  TempDir t;
  touch(t.path() / "a.txt");
  fs::create_directory(t.path() / "dir");
  packs::watch::WatchQueue q;
  const std::string a = (t.path() / "a.txt").string();
  packs::watch::enqueue_changed_path(a, "Create(File)", {}, q);
  packs::watch::enqueue_changed_path(t.path().string() + "//a.txt", "Modify(Data(Content))", {}, q);  // same path
  packs::watch::enqueue_changed_path((t.path() / "gone").string(), "Create(File)", {}, q);
  packs::watch::enqueue_changed_path((t.path() / "dir").string(), "Create(Folder)", {}, q);
  ASSERT_EQ(q.queued.size(), 1u);
  EXPECT_EQ(q.queued[0].event_kind, "Create(File)");
  for (int i = 0; i < 513; ++i) {
    packs::watch::enqueue_changed_path((t.path() / ".git" / std::to_string(i)).string(), "Create(File)", {}, q);
  }
  EXPECT_EQ(q.skipped.size(), 512u);
  EXPECT_EQ(q.skipped_dropped, 1u);
  EXPECT_EQ(q.skipped[0].reason, "sacred_path");
}

TEST(WatchQueue, FileCreatedInSubfolderEndsThePass) {
  TempDir t;
  fs::create_directories(t.path() / "sub");
  std::thread writer([&] {
    // Once the pass watches the root and its subfolder.
    EXPECT_TRUE(wait_watched(2));
    touch(t.path() / "sub" / "new.pdf");
  });
  auto q = packs::watch::watch_once({t.path().string(), {}, 60s});
  writer.join();
  ASSERT_TRUE(q) << q.error().display();
  ASSERT_EQ(q->queued.size(), 1u);
  EXPECT_EQ(q->queued[0].path, (t.path() / "sub" / "new.pdf").string());
  EXPECT_EQ(q->queued[0].event_kind, "Create(File)");
  auto json = packs::watch_queue_to_json(*q);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"event_kind\": \"Create(File)\""), std::string::npos);
}

TEST(WatchQueue, GitOnlyChangesTimeOut) {
  TempDir t;
  fs::create_directories(t.path() / "proj" / ".git");
  std::thread writer([&] {
    EXPECT_TRUE(wait_watched(1));  // once the pass watches
    touch(t.path() / "proj" / ".git" / "index");
  });
  auto q = packs::watch::watch_once({t.path().string(), {}, 1500ms});
  writer.join();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().display(), "watch timed out after 1.5s");
}

// Runs passes of one session until `done` holds for what was queued so far
// or `limit` passes; returns every queued entry in order.
std::vector<packs::watch::QueuedClassification> collect(
    packs::watch::WatchSession& session, std::chrono::milliseconds limit,
    const std::function<bool(const std::vector<packs::watch::QueuedClassification>&)>& done) {
  std::vector<packs::watch::QueuedClassification> all;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done(all) && std::chrono::steady_clock::now() < end) {
    auto q = session.next_pass(300ms);
    if (!q) {
      EXPECT_EQ(q.error().kind, WatchError::Kind::TimedOut) << q.error().display();
      if (q.error().kind != WatchError::Kind::TimedOut) break;
      continue;
    }
    all.insert(all.end(), q->queued.begin(), q->queued.end());
  }
  return all;
}

std::map<std::string, int> counts(const std::vector<packs::watch::QueuedClassification>& queued) {
  std::map<std::string, int> n;
  for (const auto& q : queued) ++n[q.path];
  return n;
}

void write_files(const fs::path& dir, int n) {
  for (int i = 0; i < n; ++i) {
    int fd = ::open((dir / ("f" + std::to_string(i) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
  }
}

// After the files are in, a quiet pass longer than the settle time must
// bring nothing more (no late second queuing of the same files).
void expect_quiet(packs::watch::WatchSession& session,
                  std::chrono::milliseconds settle = packs::watch::kSettleTime) {
  auto q = session.next_pass(settle + 500ms);
  ASSERT_FALSE(q) << q->queued.size() << " more queued, first " << q->queued[0].path;
  EXPECT_EQ(q.error().kind, WatchError::Kind::TimedOut);
}

TEST(WatchSession, BurstIsQueuedWholeAndOnce) {
  TempDir t;
  auto session = packs::watch::WatchSession::open(t.path().string(), {});
  ASSERT_TRUE(session) << session.error().display();
  std::thread writer([&] { write_files(t.path(), 1000); });
  auto all = collect(**session, 2min, [](const auto& q) { return q.size() >= 1000; });
  writer.join();
  auto n = counts(all);
  EXPECT_EQ(n.size(), 1000u);
  for (const auto& [path, times] : n) EXPECT_EQ(times, 1) << path;
  for (const auto& q : all) EXPECT_EQ(q.event_kind, "Create(File)") << q.path;
  expect_quiet(**session);
}

TEST(WatchSession, FullEventQueueIsReportedAndEveryFileStillQueuedOnce) {
  TempDir t;
  std::vector<std::string> notices;
  packs::watch::WatchOptions options;
  options.channel_capacity = 8;
  options.notice = [&](const std::string& text) { notices.push_back(text); };
  auto session = packs::watch::WatchSession::open(t.path().string(), {}, options);
  ASSERT_TRUE(session) << session.error().display();
  write_files(t.path(), 1000);  // no pass is reading: the channel overflows
  auto all = collect(**session, 2min, [](const auto& q) { return q.size() >= 1000; });
  auto n = counts(all);
  EXPECT_EQ(n.size(), 1000u);
  for (const auto& [path, times] : n) EXPECT_EQ(times, 1) << path;
  ASSERT_FALSE(notices.empty());
  EXPECT_NE(notices[0].find("events dropped"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("re-listing " + t.path().string()), std::string::npos) << notices[0];
  expect_quiet(**session);
}

TEST(WatchSession, FolderMovedInIsQueuedAtEveryDepthWithoutLinksOrProtectedFiles) {
  TempDir t;
  TempDir outside;
  const fs::path tree = outside.path() / "shoot";
  fs::create_directories(tree / "sub" / "deeper");
  fs::create_directories(tree / "repo" / ".git");
  touch(tree / "top.txt");
  touch(tree / "sub" / "x.jpg");
  touch(tree / "sub" / "deeper" / "z.txt");
  touch(tree / "repo" / ".git" / "HEAD");
  fs::create_symlink(tree / "top.txt", tree / "sub" / "link.txt");
  // Old enough to be known complete when found.
  const auto old = fs::file_time_type::clock::now() - 1h;
  for (const char* f : {"top.txt", "sub/x.jpg", "sub/deeper/z.txt"}) fs::last_write_time(tree / f, old);
  auto session = packs::watch::WatchSession::open(t.path().string(), {});
  ASSERT_TRUE(session) << session.error().display();
  fs::rename(tree, t.path() / "shoot");
  auto q = (*session)->next_pass(1min);
  ASSERT_TRUE(q) << q.error().display();
  std::set<std::string> paths;
  for (const auto& e : q->queued) paths.insert(e.path);
  const fs::path in = t.path() / "shoot";
  EXPECT_EQ(paths, (std::set<std::string>{(in / "top.txt").string(), (in / "sub" / "x.jpg").string(),
                                          (in / "sub" / "deeper" / "z.txt").string()}));
  std::set<std::string> skipped;
  for (const auto& s : q->skipped) skipped.insert(s.path);
  EXPECT_TRUE(skipped.contains((in / "repo" / ".git" / "HEAD").string()));
  // The moved-in folders are watched from now on.
  touch(in / "sub" / "deeper" / "later.txt");
  auto later = collect(**session, 1min, [](const auto& q) { return !q.empty(); });
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].path, (in / "sub" / "deeper" / "later.txt").string());
  // Moved out and back in: its files are new here again.
  fs::rename(in / "sub", outside.path() / "sub");
  fs::last_write_time(outside.path() / "sub" / "deeper" / "later.txt", old);
  fs::rename(outside.path() / "sub", in / "sub");
  auto back = collect(**session, 1min, [](const auto& q) { return q.size() >= 3; });
  EXPECT_EQ(back.size(), 3u);
}

// The writer pauses far less than the settle time between its writes, so
// that a loaded machine cannot stretch a pause into a settled file.
TEST(WatchSession, SlowWriterIsQueuedOnceAfterItsLastWrite) {
  TempDir t;
  packs::watch::WatchOptions options;
  options.settle = 4s;
  auto session = packs::watch::WatchSession::open(t.path().string(), {}, options);
  ASSERT_TRUE(session) << session.error().display();
  const fs::path file = t.path() / "slow.bin";
  kit::Timestamp last_write{};
  std::thread writer([&] {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(200ms);
      ASSERT_EQ(::write(fd, "chunk", 5), 5);
      last_write = kit::now_utc();
    }
    ::close(fd);
  });
  auto all = collect(**session, 1min, [](const auto& q) { return !q.empty(); });
  writer.join();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, file.string());
  EXPECT_EQ(all[0].event_kind, "Create(File)");
  EXPECT_GE(all[0].enqueued_at, last_write);
  EXPECT_EQ(fs::file_size(file), 50u);
  expect_quiet(**session, 4s);
}

TEST(WatchSession, ChangedContentIsQueuedAgainButNotAModeOrTimesStamp) {
  TempDir t;
  packs::watch::WatchOptions options;
  options.settle = 200ms;
  auto session = packs::watch::WatchSession::open(t.path().string(), {}, options);
  ASSERT_TRUE(session) << session.error().display();
  const fs::path file = t.path() / "doc.txt";
  touch(file);
  auto first = collect(**session, 1min, [](const auto& q) { return !q.empty(); });
  ASSERT_EQ(first.size(), 1u);
  // What an archiver or a copy that keeps times does after closing the file.
  fs::permissions(file, fs::perms::others_read, fs::perm_options::remove);
  const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  auto none = (*session)->next_pass(800ms);
  EXPECT_FALSE(none) << none->queued[0].event_kind;
  std::ofstream(file, std::ios::app) << "more";
  auto again = collect(**session, 1min, [](const auto& q) { return !q.empty(); });
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].event_kind, "Modify(Data(Content))");
}

TEST(WatchSession, FileThatLeavesBeforeThePassEndsIsNotQueued) {
  TempDir t;
  auto session = packs::watch::WatchSession::open(t.path().string(), {});
  ASSERT_TRUE(session) << session.error().display();
  // A save through a temporary file, and a scratch file removed again,
  // both over before the pass reads their events.
  touch(t.path() / "report.tmp");
  fs::rename(t.path() / "report.tmp", t.path() / "report.txt");
  touch(t.path() / "scratch");
  fs::remove(t.path() / "scratch");
  std::this_thread::sleep_for(200ms);
  auto q = (*session)->next_pass(1min);
  ASSERT_TRUE(q) << q.error().display();
  ASSERT_EQ(q->queued.size(), 1u);
  EXPECT_EQ(q->queued[0].path, (t.path() / "report.txt").string());
  EXPECT_EQ(q->queued[0].event_kind, "Modify(Name(To))");
}

// A scan or a run beside the watched folder makes lock, staged and
// temporary files there, most of them gone a moment later: none is ever
// queued, while files of the operator's with like names are.
TEST(WatchSession, TheProgramsOwnTransientFilesAreNeverQueued) {
  TempDir t;
  auto session = packs::watch::WatchSession::open(t.path().string(), {});
  ASSERT_TRUE(session) << session.error().display();
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  // The journal's seal is there before its lock and state log are queued
  // (a seal without its journal is anybody's), and the database (the
  // program's own too) before its store lock.
  touch(t.path() / "journal.json.sig");
  std::ofstream(t.path() / "graph.vorn", std::ios::binary) << std::string("vorn\x1A\x0A\xA9\x0D\x0A", 9);
  const std::vector<std::string> own = {
      "graph.vorn.dorrik.lock",
      ".graph.vorn.cli-scan.lock",
      ".graph.vorn.cli-scan-4242.tmp",
      ".graph.vorn.cli-scan-4242.tmp.dorrik.lock",
      ".graph.vorn.cli-scan-4242.bak",
      "..summary.md.cli-scan-4242.tmp." + uuid + ".tmp",
      ".report.json." + uuid + ".tmp",
      "plan-" + std::string(64, 'c') + ".lock",
      ".vdo-0123456789abcdef.tmp",
      ".vdo-apart-0123456789abcdef.tmp",
      "journal.json.lock",
      "journal.json.state",
  };
  const std::vector<std::string> operators = {"notes.txt",         "yarn.lock",
                                              "draft.state",       ".session.tmp",
                                              "plan-budget.lock",  ".g.vorn.cli-scan-123.tmp.txt",
                                              "x.dorrik.lock",     ".vdo-apart-x.tmp"};
  for (const auto& name : own) touch(t.path() / name);
  for (const auto& name : operators) touch(t.path() / name);
  std::set<std::string> expected = {(t.path() / "journal.json.sig").string()};
  for (const auto& name : operators) expected.insert((t.path() / name).string());
  auto all = collect(**session, 1min, [&](const auto& q) { return q.size() >= expected.size(); });
  std::set<std::string> queued;
  for (const auto& q : all) queued.insert(q.path);
  EXPECT_EQ(queued, expected);
  // Gone again a moment later, as a scan leaves them: still nothing queued.
  for (const auto& name : own) fs::remove(t.path() / name);
  expect_quiet(**session);
}

// A folder of the program's own files moved in (a home restored from a
// backup): its key, databases, journals with what lies beside them, plans
// and run folders are never queued; the operator's files beside them, some
// named or shaped like the program's, are.
TEST(WatchSession, TheProgramsOwnFilesAreNeverQueued) {
  TempDir t;
  TempDir outside;
  const fs::path home = outside.path() / "home";
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((home / rel).parent_path());
    std::ofstream(home / rel, std::ios::binary) << text;
  };
  const std::string db = std::string("vorn\x1A\x0A\xA9\x0D\x0A", 9);
  const std::string journal = "[\n  {\n    \"op_id\": \"a\",\n    \"plan_id\": \"p\",\n    \"action\": {}\n  }\n]";
  put(".config/vantrel-dorrik/signing_key.json", "{}");
  put("g.db", db);
  put("g.db.dorrik.lock", "");
  put("runs/journal.json", journal);
  put("runs/journal.json.sig", "sig");
  put("runs/journal.receipts.jsonl", "{\"schema_version\":\"vd-receipts/1\",\"receipt_id\":\"r\",\"op_type\":\"Move\"}\n");
  put("plans/plan.json", "{\"plan_id\": \"p\", \"schema_version\": \"1.0.0\", \"created_at\": \"t\", "
                         "\"source_run_id\": \"r\"}");
  put(".governance/receipts/vantrel-dorrik-execute/20260101T000000Z-0123abcd/summary.md", "# s");
  const std::vector<std::string> operators = {"notes.txt", "mine/journal.json", "mine/plan.json", "signing_key.json"};
  put("notes.txt", "notes");
  put("mine/journal.json", journal);  // no seal: the operator's
  put("mine/plan.json", "{\"plan_id\": \"mine\"}");
  put("signing_key.json", "{}");  // not at the key's place
  const auto old = fs::file_time_type::clock::now() - 1h;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), old);
  }
  auto session = packs::watch::WatchSession::open(t.path().string(), {});
  ASSERT_TRUE(session) << session.error().display();
  fs::rename(home, t.path() / "home");
  std::set<std::string> expected;
  for (const auto& name : operators) expected.insert((t.path() / "home" / name).string());
  auto all = collect(**session, 1min, [&](const auto& q) { return q.size() >= expected.size(); });
  std::set<std::string> queued;
  for (const auto& q : all) queued.insert(q.path);
  EXPECT_EQ(queued, expected);
  expect_quiet(**session);
}

TEST(WatchSession, RemovingTheRootEndsTheSession) {
  TempDir t;
  fs::create_directory(t.path() / "root");
  auto session = packs::watch::WatchSession::open((t.path() / "root").string(), {});
  ASSERT_TRUE(session) << session.error().display();
  fs::remove(t.path() / "root");
  for (int i = 0; i < 2; ++i) {  // and stays ended
    auto q = (*session)->next_pass(1min);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind, WatchError::Kind::WatcherFailed);
    EXPECT_NE(q.error().display().find("removed or moved away"), std::string::npos) << q.error().display();
  }
}

}  // namespace
