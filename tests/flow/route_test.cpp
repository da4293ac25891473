// The route and watch workflows: a relative root gives a plan of absolute
// paths into the default destination, a plan executed and rolled back leaves
// the tree as it was and nothing to purge, a log a running program appends
// to keeps its place through the run and its rollback, and watch's single
// round ends with the watcher's own error.
#include "flow/route.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "exec/fs_ops.h"
#include "exec/purge.h"
#include "exec/receipt_sink.h"
#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"
#include "exec/rollback.h"
#include "flow/route_fixture.h"
#include "flow/signing_key.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using flow_test::contents;
using flow_test::put;
using flow_test::roll_back;
using flow_test::route_ack;

TEST(RouteFlow, RelativeRootPlansAbsolutePathsIntoTheDefaultDestination) {
  vd_test::TempDir dir;
  fs::create_directories(dir.path() / "in");
  std::ofstream(dir.path() / "in" / "Photo.JPG") << "jpeg bytes";
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto outcome = flow::route_plan({"in/", std::nullopt, std::nullopt});
  fs::current_path(before);
  ASSERT_TRUE(outcome) << outcome.error();
  const packs::router::RoutePlan* plan = &outcome->plan;
  ASSERT_EQ(plan->proposals.size(), 1u);
  EXPECT_EQ(plan->proposals[0].source, (dir.path() / "in" / "Photo.JPG").string());
  EXPECT_TRUE(plan->proposals[0].destination.starts_with((dir.path() / "in" / "Vantrel Routed").string() + "/"))
      << plan->proposals[0].destination;
  EXPECT_FALSE(outcome->acknowledgement);  // no plan was written to execute
}

TEST(RouteFlow, WatchOnceEndsWithTheWatchersError) {
  vd_test::TempDir dir;
  const std::string missing = (dir.path() / "none").string();
  bool delivered = false;
  auto seen = [&](const packs::watch::WatchQueue&) -> std::expected<void, std::string> {
    delivered = true;
    return {};
  };
  EXPECT_EQ(flow::watch({missing, 10, true}, seen).error(), "target root does not exist: " + missing);
  EXPECT_EQ(flow::watch({dir.path().string(), 10, true}, seen).error(), "watch timed out after 10ms");
  EXPECT_FALSE(delivered);
}

std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out[fs::relative(e.path(), root).string()] = s.str();
  }
  return out;
}

TEST(RouteFlow, PlanExecuteRollbackRoundTripIsNeverPurgeable) {
  vd_test::TempDir t("vd-routerun");
  const fs::path in = t.path() / "in";
  put(in / "Photo.JPG", "jpeg bytes");
  put(in / "sub" / "a.pdf", "pdf bytes");
  put(in / "notes", "plain");
  const auto before = files_below(in);
  const std::string key = (t.path() / "key.json").string();
  ASSERT_TRUE(exec::receipts::generate_key_file(key, "2026-01-01T00:00:00Z"));
  ::setenv("VD_SIGNING_KEY_FILE", key.c_str(), 1);

  const std::string dest = (in / "Vantrel Routed").string();
  const std::string plan_file = (t.path() / "rp.json").string();
  auto plan = flow::route_plan({in.string(), dest, plan_file});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->plan.proposals.size(), 3u);
  EXPECT_EQ(files_below(in), before);  // a dry run moves nothing

  const std::string journal = (t.path() / "j.json").string();
  flow::RouteExecuteRequest request{in.string(), dest, plan_file, journal, "op", std::nullopt};
  auto missing = flow::route_execute(request);
  ASSERT_FALSE(missing);
  const auto open = missing.error().find('"');
  const auto close = missing.error().rfind('"');
  ASSERT_NE(open, close) << missing.error();
  request.approval_ack = missing.error().substr(open + 1, close - open - 1);
  EXPECT_NE(request.approval_ack->find("structure plan"), std::string::npos);
  // The dry run that wrote the plan told the same acknowledgement.
  EXPECT_EQ(plan->acknowledgement, request.approval_ack);

  auto result = flow::route_execute(request);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->succeeded, 3u);
  EXPECT_TRUE(fs::exists(in / "Vantrel Routed" / "Media" / "Photo.JPG"));
  EXPECT_FALSE(fs::exists(in / "Photo.JPG"));

  // A route journal holds placements only: purge never sees anything to delete.
  auto purgeable = exec::executor::quarantined_op_ids(journal);
  ASSERT_TRUE(purgeable);
  EXPECT_TRUE(purgeable->empty());

  auto context = exec::receipts::ReceiptContext::resume_from_env_for(journal);
  ASSERT_TRUE(context);
  exec::executor::ContextReceiptSink sink(*context);
  auto rolled = exec::executor::rollback_journal(journal, sink);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(files_below(in), before);
  ::unsetenv("VD_SIGNING_KEY_FILE");
}

// "line {n} of the service\n" into `out` (room for 48 bytes); its length.
// Made by hand: the child that writes it may not allocate.
std::size_t service_line(unsigned n, char* out) { return vd_test::put_line("line ", n, " of the service\n", out); }

// A program that keeps a log open and appends a line to it each time it is
// told: the log of a running service.
class Appender {
 public:
  explicit Appender(const fs::path& log) {
    int go[2];
    int ready[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = vd_test::start_plain_child([&] {
      const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      char c = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1 || fd < 0) return 1;
      char text[48];
      for (unsigned line = 1; ::read(go[0], &c, 1) == 1; ++line) {
        const std::size_t length = service_line(line, text);
        if (::write(fd, text, length) != static_cast<ssize_t>(length) || ::write(ready[1], &c, 1) != 1) return 1;
      }
      return 0;
    });
    ::close(go[0]);
    ::close(ready[1]);
    go_ = go[1];
    ready_ = ready[0];
    char c = 'n';
    opened_ = ::read(ready_, &c, 1) == 1 && c == 'y';
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() {
    if (go_ >= 0) ::close(go_);
    if (ready_ >= 0) ::close(ready_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      vd_test::wait_child(pid_);
    }
  }

  bool opened() const { return opened_; }
  // Appends the next line and waits until it is written; its text.
  std::string append() {
    const std::string text = "line " + std::to_string(++lines_) + " of the service\n";
    char c = 'g';
    EXPECT_EQ(::write(go_, &c, 1), 1);
    EXPECT_EQ(::read(ready_, &c, 1), 1);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int ready_ = -1;
  bool opened_ = false;
  int lines_ = 0;
};

using flow_test::SigningKey;

// A log another program appends to, in a folder routed within one file
// system: its move fails alone, naming it and the program, the other files
// move; the rollback puts them back, and the log is at its own path with
// every line the program wrote. With a read lease, and with what stands in
// for one where none can be had.
TEST(RouteFlow, ALogARunningProgramAppendsToKeepsItsPlaceAndEveryLine) {
  for (const bool leases : {true, false}) {
    // Without a lease, /proc stands in only where it shows every process.
    if (!leases && exec::fsops::proc_blind_spot()) continue;
    SCOPED_TRACE(leases ? "with a lease" : "without one");
    if (!leases) exec::fsops::set_lease_refusal(EINVAL);
    vd_test::TempDir t("vd-routelog");
    const fs::path in = t.path() / "in";
    put(in / "service.log", "started\n");
    put(in / "Photo.JPG", "jpeg bytes");
    SigningKey key(t.path() / "key.json");
    Appender service(in / "service.log");
    ASSERT_TRUE(service.opened());
    std::string lines = "started\n" + service.append();

    const std::string dest = (in / "Vantrel Routed").string();
    const std::string plan_file = (t.path() / "rp.json").string();
    auto plan = flow::route_plan({in.string(), dest, plan_file});
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->plan.proposals.size(), 2u);
    const std::string journal = (t.path() / "j.json").string();
    flow::RouteExecuteRequest request{in.string(), dest, plan_file, journal, "op", std::nullopt};
    request.approval_ack = route_ack(request);
    auto result = flow::route_execute(request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->succeeded, 1u);
    ASSERT_EQ(result->failed_items.size(), 1u);
    EXPECT_NE(result->failed_items[0].error.find((in / "service.log").string() + " is open for writing by process "),
              std::string::npos)
        << result->failed_items[0].error;
    EXPECT_FALSE(fs::exists(in / "Photo.JPG"));
    lines += service.append();

    auto rolled = roll_back(journal);
    ASSERT_TRUE(rolled) << rolled.error().display();
    EXPECT_TRUE(fs::exists(in / "Photo.JPG"));
    lines += service.append();
    EXPECT_EQ(contents(in / "service.log"), lines);
    exec::fsops::set_lease_refusal(0);
  }
}

// A file a program holds open for writing at its new place after the run
// moved it stays there at rollback, named with the program, and the
// rollback fails; once the program is gone, the rollback puts it back.
TEST(RouteFlow, ARollbackLeavesAMovedFileAProgramHoldsOpenForWritingUntilItIsClosed) {
  vd_test::TempDir t("vd-routeheld");
  const fs::path in = t.path() / "in";
  put(in / "notes.txt", "notes\n");
  SigningKey key(t.path() / "key.json");
  const std::string dest = (in / "Vantrel Routed").string();
  const std::string plan_file = (t.path() / "rp.json").string();
  ASSERT_TRUE(flow::route_plan({in.string(), dest, plan_file}));
  const std::string journal = (t.path() / "j.json").string();
  flow::RouteExecuteRequest request{in.string(), dest, plan_file, journal, "op", std::nullopt};
  request.approval_ack = route_ack(request);
  auto result = flow::route_execute(request);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->entries.size(), 1u);
  const std::string moved = *result->entries[0].target;

  {
    Appender editor(moved);
    ASSERT_TRUE(editor.opened());
    auto refused = roll_back(journal);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find(moved + " is open for writing by process "), std::string::npos)
        << refused.error().display();
    EXPECT_TRUE(fs::exists(moved));
    EXPECT_FALSE(fs::exists(in / "notes.txt"));
  }
  auto rolled = roll_back(journal);
  ASSERT_TRUE(rolled) << rolled.error().display();
  EXPECT_EQ(contents(in / "notes.txt"), "notes\n");
}

}  // namespace
