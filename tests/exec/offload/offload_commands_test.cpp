// The offload commands as an operator runs them: the built program with its
// options, output lines and exit status; offload-rsync against a fake ssh on
// PATH that logs its arguments and runs the remote command in a local
// "remote" folder, with Debian's rsync calling it through -e.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/offload/offload_rsync.h"
#include "exec/program_fixture.h"
#include "offload_fixture.h"

namespace {

using namespace offload_test;
namespace rs = exec::offload_rsync;

// Stands in for the far side of each ssh call. Options that take a value are dropped in pairs,
// "--" ends the options, one more shift drops the host, and the rest is joined into one string for
// "sh -c", as real ssh hands its command to the remote shell. So "-o BatchMode=yes -o
// ConnectTimeout=30 -- h mkdir -p -- '/r/x'" runs "mkdir -p -- '/r/x'", and quoting mistakes show
// as they would on a real host. FAKE_STAT_REPLY, when not empty, answers any command that starts
// with stat in place of the real size.
constexpr std::string_view kFakeSsh = R"(#!/bin/sh
# A stand-in for ssh: logs its arguments, then runs the remote command here.
printf '%s\n' "$*" >> "$FAKE_SSH_LOG"
while [ $# -gt 0 ]; do
  case "$1" in
    -o|-l|-p) shift 2 ;;
    --) shift; break ;;
    -*) shift ;;
    *) break ;;
  esac
done
shift  # the host
cmd="$*"
case "$cmd" in
  stat*) if [ -n "$FAKE_STAT_REPLY" ]; then echo "$FAKE_STAT_REPLY"; exit 0; fi ;;
esac
cd "$FAKE_REMOTE" || exit 255
exec sh -c "$cmd"
)";

// A program tree whose offload-rsync runs reach the fake ssh. The log and the remote folder last
// as long as the object, so runs made through one object add to the same log.
class RsyncTree {
 public:
  RsyncTree() {
    std::filesystem::create_directories(t_ / "bin");
    std::filesystem::create_directories(t_ / "remote");
    // The script needs the execute bit set right after it is written: the PATH search passes over
    // a file that can't be executed and would go on to an installed ssh.
    write_file(t_ / "bin/ssh", std::string(kFakeSsh));
    ::chmod((t_ / "bin/ssh").c_str(), 0755);
  }
  // Puts the command name before the caller's options and adds the fixed environment after the
  // caller's own entries, which is how a test passes FAKE_STAT_REPLY.
  exec_test::ProgramRun run(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    // The fake's folder comes first so that it is found before any real ssh; the rest of PATH
    // stays, as the script and the copy still need sh, mkdir, stat and rsync. The "/" binds
    // tighter than "+", so the folder's path is whole before the text is joined.
    env.push_back("PATH=" + t_ / "bin" + ":" + std::getenv("PATH"));
    env.push_back("FAKE_SSH_LOG=" + log());
    env.push_back("FAKE_REMOTE=" + t_ / "remote");
    // In a build with the address sanitizer, a leak report at exit would change the status the
    // tests compare.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    args.insert(args.begin(), "offload-rsync");
    return t_.run(std::move(args), {}, std::move(env));
  }
  std::string log() const { return t_ / "ssh.log"; }
  std::string operator/(const std::string& rel) const { return t_ / rel; }

 private:
  exec_test::ProgramTree t_;
};

// Asked by the tests that really copy, which skip without rsync. The refusal, quoting and usage
// tests don't need it and run anywhere.
bool have_rsync() { return ::access("/usr/bin/rsync", X_OK) == 0; }

TEST(OffloadRsync, CopiesVerifiesEvictsAndWritesReceipts) {
  if (!have_rsync()) GTEST_SKIP() << "rsync is not installed";
  RsyncTree t;
  // A name a shell would act on: it must reach rsync as plain bytes.
  const std::string local = t / "local/we ird $(touch pwned) 'q'.bin";
  write_file(local, std::string(1000, 'w'));
  // The remote root is the absolute path of the tree's own remote folder, so what rsync writes
  // "remotely" can be read back directly, whatever folder the fake changes to.
  auto r = t.run({"--local", local, "--remote-rel", "x/f.bin", "--host", "h", "--remote-root", t / "remote",
                  "--evict", "--receipt", t / "receipts"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(t / "remote/x/f.bin"), std::string(1000, 'w'));
  // The source may go only after the copy was verified. Had a shell expanded the name, touch would
  // have left a file called pwned in that shell's working folder, hence the two lookups that
  // follow.
  EXPECT_FALSE(exists(local));
  EXPECT_FALSE(exists(t / "pwned"));
  EXPECT_FALSE(exists(t / "local/pwned"));
  // The "/" takes the whole literal after it, line break included, so this expects two output
  // lines right after each other: the receipts folder, then the summary with its three phases.
  EXPECT_NE(r.err.find("receipts written under " + t / "receipts\noffload-rsync: phases=3 verified=true evicted=true"),
            std::string::npos)
      << r.err;
  int index = 0;
  for (const std::string phase : {"copy", "verify", "evict"}) {
    // The number in a receipt's name is the phase's place in the run: rsync-0-copy.json,
    // rsync-1-verify.json, rsync-2-evict.json. A phase left out or run in another order makes a
    // name here miss its file.
    const std::string text = read_file(t / fmt::format("receipts/rsync-{}-{}.json", index++, phase));
    for (const std::string key : {"schema_version", "phase", "local_path", "remote_path", "local_bytes",
                                  "remote_bytes", "verified", "evicted", "recorded_at"}) {
      EXPECT_NE(text.find("\"" + key + "\": "), std::string::npos) << key;
    }
    EXPECT_NE(text.find("\"error\": null"), std::string::npos);
    EXPECT_NE(text.find("\"remote_path\": \"" + t / "remote/x/f.bin\""), std::string::npos) << text;
  }
  EXPECT_EQ(r.out.front(), '[');
  // Every ssh call passed the host after "--", never through a local shell.
  const std::string log = read_file(t.log());
  // The path is in single quotes because the remote shell parses the command once more. The folder
  // made is the parent of the remote file, x for x/f.bin, and it must exist before rsync writes
  // there.
  EXPECT_NE(log.find("-o BatchMode=yes -o ConnectTimeout=30 -- h mkdir -p -- '" + t / "remote/x'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("-- h stat -c%s -- '" + t / "remote/x/f.bin'"), std::string::npos) << log;
}

// All 1000 bytes really arrive, but the fake answers stat with 999, so the failure comes from the
// comparison of sizes and not from the copy. The run must stop there: the source keeps its content
// although --evict was given, and no receipts folder appears.
TEST(OffloadRsync, SizeMismatchKeepsTheLocalFile) {
  if (!have_rsync()) GTEST_SKIP() << "rsync is not installed";
  RsyncTree t;
  write_file(t / "local/f", std::string(1000, 'x'));
  auto r = t.run({"--local", t / "local/f", "--remote-rel", "f", "--host", "h", "--remote-root", t / "remote",
                  "--evict", "--receipt", t / "receipts"},
                 {"FAKE_STAT_REPLY=999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("offload-rsync failed: offload-rsync: size mismatch: local=1000 remote=999"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(t / "local/f"), std::string(1000, 'x'));
  EXPECT_FALSE(exists(t / "receipts"));
}

TEST(OffloadRsync, HostileHostsAndPathsAreRefusedBeforeAnyProgramStarts) {
  RsyncTree t;
  write_file(t / "local/f", "data");
  struct Case {
    std::string host;
    std::string rel;
    std::string error;
  };
  // Each case breaks one rule for a host or a relative path. A host that begins with "-" could be
  // read by ssh as an option, and ProxyCommand runs a command, which here would create the file
  // "owned". The path a/../../f starts out harmless but climbs above the root.
  const std::vector<Case> cases = {
      {"-oProxyCommand=touch " + t / "owned", "f", "host may not begin with '-'"},
      {"h x", "f", "white space or control characters"},
      {"h\nx", "f", "white space or control characters"},
      {"h:evil", "f", "host may not hold ':'"},
      {"h", "../f", "must not hold '..'"},
      {"h", "a/../../f", "must not hold '..'"},
      {"h", "/etc/f", "must not be absolute"},
      {"h", "it's", "paths must not contain single quotes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.rel);
    auto r = t.run({"--local", t / "local/f", "--remote-rel", c.rel, "--host", c.host, "--remote-root", t / "remote",
                    "--evict"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // The fake writes its log on its first call, and the cases share one tree, so a missing log
  // shows that not one of them got as far as ssh.
  EXPECT_FALSE(exists(t.log())) << read_file(t.log());
  EXPECT_FALSE(exists(t / "owned"));
  EXPECT_EQ(read_file(t / "local/f"), "data");
}

TEST(OffloadRsync, RemotePathsAndQuoting) {
  // Trailing slashes of the root are dropped before one is put between root and path, so
  // "/srv/in//" and "a/b.bin" give a single slash. An empty root leaves just that slash, which
  // makes the path absolute.
  EXPECT_EQ(rs::remote_full({"l", "a/b.bin", "h", "/srv/in//"}), "/srv/in/a/b.bin");
  EXPECT_EQ(rs::remote_full({"l", "a/b", "h", ""}), "/a/b");
  // A single quote can't be escaped inside single quotes, so the quoted text is closed, an escaped
  // quote added and the text opened again: it's becomes 'it'\''s'. The dollar sign stays plain
  // text.
  EXPECT_EQ(rs::shell_quote("it's $x"), "'it'\\''s $x'");
  EXPECT_EQ((rs::OffloadRsyncError{rs::RsyncErrorKind::SshFailed, "exit Some(255) stderr=no", 0, 0}.display()),
            "ssh failed: exit Some(255) stderr=no");
  EXPECT_EQ(rs::rsync_copy({"/no/such/file", "f", "h", "/r"}).error().display(), "source missing: /no/such/file");
}

// The cases also fix the order of the checks: a count of "abc" is reported although the
// acknowledgement is wrong too, while "+3" passes as a number and the run fails on the
// acknowledgement. A source list of commas and blanks counts as no files.
TEST(OffloadCommands, UsageAcknowledgementAndCountMessages) {
  Tiers t;
  exec_test::ProgramTree p;
  t.make_plan();
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the failure line
  };
  const std::vector<Case> cases = {
      {{"offload-plan"}, "offload-plan failed: usage: vantrel-dorrik offload-plan --dest-root"},
      {{"offload-plan", "--output", t / "p.json", "--dest-root", t / "r"},
       "offload-plan failed: --sources PATHS or --sources-file JSON required"},
      {{"offload-plan", "--output", t / "p.json", "--dest-root", t / "r", "--sources", " , ,"},
       "offload-plan failed: offload-plan: config error: offload plan: no source files"},
      {{"offload-copy", "--plan", t.plan_path()}, "offload-copy failed: --journal <path> required"},
      {{"offload-copy", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "a", "--approval-ack",
        "yes"},
       "offload-copy failed: invalid copy ack; need plan-bound: " + std::string(off::kCopyPhrase) + " [plan:"},
      {{"offload-evict", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "a", "--approval-ack",
        "x", "--verified-count", "abc"},
       "offload-evict failed: --verified-count N required"},
      {{"offload-evict", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "a", "--approval-ack",
        "x", "--verified-count", "+3"},
       "offload-evict failed: invalid evict ack; need plan-bound: "},
      {{"offload-verify", "--journal", t / "none.json"}, "offload-verify failed: offload-verify: io error: "},
      {{"offload-simulate", "--plan", t / "none.json"}, "offload-simulate failed: read plan: "},
      {{"offload-rollback"}, "offload-rollback failed: usage: vantrel-dorrik offload-rollback --journal"},
      {{"offload-rsync", "--local", t / "x"}, "offload-rsync failed: --remote-rel required (path under remote root)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = p.run(c.args);
    EXPECT_EQ(r.status, 1);
    // Position 0 means the failure line has to open standard error, with nothing printed before
    // it.
    EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
  }
  EXPECT_FALSE(exists(t.journal()));
  auto help = p.run({"offload-copy", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("usage: vantrel-dorrik offload-copy --plan"), 0u);
}

// The steps build on each other through the plan and the journal on disk, so their order matters:
// evict needs the count that verify reached, and the rollback reads what evict recorded.
TEST(OffloadCommands, PlanSimulateCopyVerifyEvictRollbackFromTheCommandLine) {
  Tiers t;
  exec_test::ProgramTree p;
  // Four elements of different shapes: a bare path, an object with a size, one with a negative
  // size, and a number. The number is left out and the other three make the plan; --sources is
  // passed as well to show that the file wins.
  write_file(t / "sources.json",
             "[\"" + t.src("a.bin") + "\", {\"path\": \"" + t.src("sub/b.txt") +
                 "\", \"size_bytes\": 10}, {\"path\": \"" + t.src("sub/deep/c") + "\", \"size_bytes\": -1}, 5]");
  auto plan = p.run({"offload-plan", "--output", t.plan_path(), "--dest-root", t / "remote", "--sources-file",
                     t / "sources.json", "--sources", "/ignored"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  auto parsed = t.read_plan();
  ASSERT_EQ(parsed.files.size(), 3u);
  EXPECT_EQ(parsed.files[1].size_bytes, 10u);
  EXPECT_NE(plan.err.find(fmt::format("offload-plan: 3 files, {} bytes, plan_id={}, checksum {}\n", parsed.total_bytes,
                                      parsed.plan_id, parsed.checksum.substr(0, 16))),
            std::string::npos)
      << plan.err;

  auto sim = p.run({"offload-simulate", "--plan", t.plan_path()});
  EXPECT_EQ(sim.status, 0) << sim.err;
  EXPECT_EQ(sim.out.find("{\n  \"would_succeed\": true,\n  \"issues\": [],\n  \"entries_ok\": 3\n}\n"), 0u) << sim.out;

  // The acknowledgement is bound to the plan, so it is computed from the plan just read back and
  // can't be a fixed text.
  const std::string copy_ack = off::required_copy_acknowledgement(parsed).value();
  auto copy = p.run({"offload-copy", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "ana",
                     "--approval-ack", copy_ack});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_NE(copy.err.find("offload-copy: copied=3, skipped=0, journal=" + t.journal() +
                          ", receipt=" + t / "run/offload_journal.copy.receipt.json"),
            std::string::npos)
      << copy.err;

  // The same simulation now fails because the copies lie at the destinations: three files, three
  // issues.
  auto collide = p.run({"offload-simulate", "--plan", t.plan_path()});
  EXPECT_EQ(collide.status, 1);
  EXPECT_NE(collide.err.find("offload-simulate failed: offload-simulate: would_succeed=false (3 issues)"),
            std::string::npos);

  auto verify = p.run({"offload-verify", "--journal", t.journal(), "--plan", t.plan_path()});
  ASSERT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.err.find("offload-verify: verified=3"), std::string::npos);

  auto evict = p.run({"offload-evict", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "ana",
                      "--approval-ack", off::required_evict_acknowledgement(parsed).value(), "--verified-count", "+3"});
  ASSERT_EQ(evict.status, 0) << evict.err;
  EXPECT_NE(evict.err.find("offload-evict: evicted=3, receipt="), std::string::npos);
  EXPECT_FALSE(exists(t.src("a.bin")));

  // With the sources evicted there is nothing the rollback can undo, yet it succeeds: it counts
  // the three as irreversible and exits with 0.
  auto rollback = p.run({"offload-rollback", "--journal", t.journal()});
  ASSERT_EQ(rollback.status, 0) << rollback.err;
  EXPECT_EQ(rollback.out, "{\n  \"rolled_back_count\": 0,\n  \"irreversible_count\": 3\n}\n");
  EXPECT_NE(rollback.err.find("offload-rollback: restored=0, irreversible=3"), std::string::npos);
}

}  // namespace
