// offload-rsync as an operator runs it, against a fake ssh on PATH that logs
// its arguments and runs the remote command in a local "remote" folder with
// a PATH of its own (the remote's programs: rsync, wc, mkdir and whichever
// digest programs a case gives it), with Debian's rsync calling it through
// -e. What must hold: nothing on the remote is replaced or written into, and
// the local file goes only once a remote regular file with its content has
// been read back.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/exec_fixture.h"
#include "exec/offload/offload_rsync.h"
#include "exec/program_fixture.h"
#include "kit/blake3.h"
#include "support/processes.h"

namespace {

using exec_test::exists;
using exec_test::read_file;
using exec_test::write_file;
namespace rs = exec::offload_rsync;
namespace fs = std::filesystem;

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
cd "$FAKE_REMOTE" || exit 255
PATH="$FAKE_REMOTE_PATH" exec /bin/sh -c "$cmd"
)";

// A digest program that reads its input and reports a digest of nothing
// like it.
constexpr std::string_view kLyingDigest = R"(#!/bin/sh
cat > /dev/null
echo 0000000000000000000000000000000000000000000000000000000000000000 "  -"
)";

// The true digest, but the local file is touched while the remote checks
// for the second time (inside evict): the file removed must be the file
// checked.
constexpr std::string_view kTouchingDigest = R"(#!/bin/sh
n=$(cat ../calls 2>/dev/null || echo 0); n=$((n + 1)); echo "$n" > ../calls
if [ "$n" = 2 ]; then /usr/bin/touch -d 2001-01-01 ../local/f; fi
exec /usr/bin/b3sum "$@"
)";

// The true digest, but on the first check (the verify) the local folder is
// swapped for a link to an outside folder holding the same file.
constexpr std::string_view kSwappingDigest = R"(#!/bin/sh
n=$(cat ../calls 2>/dev/null || echo 0); n=$((n + 1)); echo "$n" > ../calls
if [ "$n" = 1 ]; then
  /bin/mv ../local ../stash && /bin/mkdir ../outside && /bin/cp ../stash/f ../outside/f && /bin/ln -s outside ../local
fi
exec /usr/bin/b3sum "$@"
)";

constexpr std::string_view kLyingCount = R"(#!/bin/sh
cat > /dev/null
echo 999
)";

bool have(const char* program) { return ::access(program, X_OK) == 0; }

class RsyncTree {
 public:
  // `tools`: the remote's programs beside rsync, wc and mkdir, each a name
  // under /usr/bin or "name=script" for a script of the test's own.
  explicit RsyncTree(const std::vector<std::string>& tools = {"b3sum"}) {
    fs::create_directories(t_ / "bin");
    fs::create_directories(t_ / "rbin");
    fs::create_directories(t_ / "remote");
    write_file(t_ / "bin/ssh", std::string(kFakeSsh));
    ::chmod((t_ / "bin/ssh").c_str(), 0755);
    std::vector<std::string> all = {"rsync", "wc", "mkdir", "cat", "stat"};
    all.insert(all.end(), tools.begin(), tools.end());
    for (const auto& tool : all) install(tool);
  }
  // One of the remote's programs: a name under /usr/bin, "name=script" for
  // a script of the test's own, or "name=" for none of that name.
  void install(const std::string& tool) const {
    const auto eq = tool.find('=');
    const std::string path = t_ / ("rbin/" + tool.substr(0, eq));
    std::error_code ec;
    fs::remove(path, ec);
    if (eq == std::string::npos) {
      fs::create_symlink("/usr/bin/" + tool, path);
      return;
    }
    if (eq + 1 == tool.size()) return;
    write_file(path, tool.substr(eq + 1));
    ::chmod(path.c_str(), 0755);
  }
  exec_test::ProgramRun run(std::vector<std::string> args, const std::string& ssh = {}) const {
    if (!ssh.empty()) {
      write_file(t_ / "bin/ssh", ssh);
      ::chmod((t_ / "bin/ssh").c_str(), 0755);
    }
    std::vector<std::string> env;
    env.push_back("PATH=" + t_ / "bin" + ":" + std::getenv("PATH"));
    env.push_back("FAKE_SSH_LOG=" + log());
    env.push_back("FAKE_REMOTE=" + t_ / "remote");
    env.push_back("FAKE_REMOTE_PATH=" + t_ / "rbin");
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    args.insert(args.begin(), "offload-rsync");
    return t_.run(std::move(args), {}, std::move(env));
  }
  // The usual request: `local` to `rel` below the remote folder, evicting.
  exec_test::ProgramRun offload(const std::string& local, const std::string& rel) const {
    return run({"--local", local, "--remote-rel", rel, "--host", "h", "--remote-root", t_ / "remote", "--evict",
                "--receipt", t_ / "receipts"});
  }
  std::string log() const { return t_ / "ssh.log"; }
  std::string operator/(const std::string& rel) const { return t_ / rel; }

 private:
  exec_test::ProgramTree t_;
};

TEST(OffloadRsync, CopiesVerifiesEvictsAndWritesReceiptsWithEitherDigestProgram) {
  if (!have("/usr/bin/rsync")) GTEST_SKIP() << "rsync is not installed";
  for (const std::string tool : {"b3sum", "sha256sum"}) {
    SCOPED_TRACE(tool);
    if (!have(("/usr/bin/" + tool).c_str())) continue;
    RsyncTree t({tool});
    // Names a shell would act on, on both sides: they must arrive as plain
    // bytes.
    const std::string local = t / "local/we ird $(touch pwned) 'q'.bin";
    const std::string rel = "x y/f $(touch rpwned).bin";
    write_file(local, std::string(1000, 'w'));
    auto r = t.offload(local, rel);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t / ("remote/" + rel)), std::string(1000, 'w'));
    EXPECT_FALSE(exists(local));
    for (const std::string planted : {"pwned", "local/pwned", "remote/rpwned", "remote/x y/rpwned"}) {
      EXPECT_FALSE(exists(t / planted)) << planted;
    }
    EXPECT_FALSE(exists(t / "remote/x y/.dorrik-partial"));
    EXPECT_NE(r.err.find("receipts written under " + t / "receipts\noffload-rsync: phases=3 verified=true evicted=true"),
              std::string::npos)
        << r.err;
    int index = 0;
    for (const std::string phase : {"copy", "verify", "evict"}) {
      const std::string text = read_file(t / fmt::format("receipts/rsync-{}-{}.json", index++, phase));
      for (const std::string key : {"schema_version", "phase", "local_path", "remote_path", "local_bytes",
                                    "remote_bytes", "verified", "evicted", "recorded_at"}) {
        EXPECT_NE(text.find("\"" + key + "\": "), std::string::npos) << key;
      }
      EXPECT_NE(text.find("\"error\": null"), std::string::npos);
      EXPECT_NE(text.find("\"remote_path\": \"" + t / ("remote/" + rel) + "\""), std::string::npos) << text;
    }
    EXPECT_EQ(r.out.front(), '[');
    // Every ssh call passed the host after "--", never through a local shell.
    const std::string log = read_file(t.log());
    EXPECT_NE(log.find("-o BatchMode=yes -o ConnectTimeout=30 -o ServerAliveInterval=30 -o ServerAliveCountMax=3 -- h "
                       "umask 077 && mkdir -p -- '" + t / "remote/x y'"),
              std::string::npos)
        << log;
    // The folder made for the copy lets nobody else in.
    struct stat made {};
    ASSERT_EQ(::stat((t / "remote/x y").c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0700u);
  }
}

TEST(OffloadRsync, TheSameContentAlreadyThereIsVerifiedAndEvicted) {
  if (!have("/usr/bin/rsync")) GTEST_SKIP() << "rsync is not installed";
  // A run that stopped after its copy: the remote file is the local one.
  RsyncTree t({"sha256sum"});
  write_file(t / "local/f.bin", "same bytes");
  write_file(t / "remote/shelf/f.bin", "same bytes");
  auto r = t.offload(t / "local/f.bin", "shelf/f.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(t / "local/f.bin"));
  EXPECT_EQ(read_file(t / "remote/shelf/f.bin"), "same bytes");
}

// Every way the run could lose the local content or change a remote file
// it did not make: each is refused, the local file stays, and the remote
// holds what it held (or, where it held nothing, at most the copy).
TEST(OffloadRsync, RefusesWhatWouldLoseOrMisplaceAFile) {
  if (!have("/usr/bin/rsync")) GTEST_SKIP() << "rsync is not installed";
  struct Case {
    std::string name;
    std::vector<std::string> tools;
    std::function<void(const RsyncTree&)> remote;  // the remote before the run
    std::string rel;
    std::string error;
    std::map<std::string, std::string> after;  // remote files afterwards ("" = absent)
  };
  const std::string local_bytes(4096, 'L');
  const std::vector<Case> cases = {
      {"same size and time, other content",
       {"b3sum"},
       [&](const RsyncTree& t) {
         write_file(t / "remote/shelf/photo.raw", std::string(4096, 'R'));
         fs::last_write_time(t / "remote/shelf/photo.raw", fs::last_write_time(t / "local/f"));
       },
       "shelf/photo.raw",
       "remote path holds a different file: ",
       {{"shelf/photo.raw", std::string(4096, 'R')}}},
      {"other data, other size",
       {"sha256sum"},
       [](const RsyncTree& t) { write_file(t / "remote/shelf/notes.txt", "someone else's notes"); },
       "shelf/notes.txt",
       "remote path holds a different file: ",
       {{"shelf/notes.txt", "someone else's notes"}}},
      {"a folder",
       {"b3sum"},
       [](const RsyncTree& t) { fs::create_directories(t / "remote/existingdir"); },
       "existingdir",
       "(a folder)",
       {{"existingdir/f", ""}}},
      {"a link to a file elsewhere",
       {"b3sum"},
       [](const RsyncTree& t) {
         write_file(t / "elsewhere/target", std::string(4096, 'L'));
         fs::create_symlink(t / "elsewhere/target", t / "remote/f.bin");
       },
       "f.bin",
       "(a symbolic link)",
       {}},
      {"a linked folder on the way",
       {"b3sum"},
       [](const RsyncTree& t) {
         fs::create_directories(t / "elsewhere");
         fs::create_symlink(t / "elsewhere", t / "remote/shelf");
       },
       "shelf/deep/f.bin",
       "a folder on the way is a symbolic link",
       {{"../elsewhere/deep/f.bin", ""}}},
      {"a file where a folder should be",
       {"b3sum"},
       [](const RsyncTree& t) { write_file(t / "remote/shelf", "a file"); },
       "shelf/f.bin",
       "a folder on the way",
       {{"shelf", "a file"}}},
      {"an existing file and no digest program",
       {},
       [](const RsyncTree& t) { write_file(t / "remote/f.bin", std::string(4096, 'L')); },
       "f.bin",
       "no content digest on the remote (neither b3sum nor sha256sum): ",
       {{"f.bin", std::string(4096, 'L')}}},
      {"copied but no digest program to verify with",
       {},
       [](const RsyncTree&) {},
       "f.bin",
       "no content digest on the remote",
       {{"f.bin", std::string(4096, 'L')}}},
      {"a digest that does not match",
       {"b3sum=" + std::string(kLyingDigest)},
       [](const RsyncTree&) {},
       "f.bin",
       "digest mismatch: ",
       {{"f.bin", std::string(4096, 'L')}}},
      {"the local file touched while evict checks it",
       {"b3sum=" + std::string(kTouchingDigest)},
       [](const RsyncTree&) {},
       "f.bin",
       "evict refused: ",
       {{"f.bin", std::string(4096, 'L')}}},
      {"a size that does not match",
       {"b3sum", "wc=" + std::string(kLyingCount)},
       [](const RsyncTree&) {},
       "f.bin",
       "size mismatch: local=4096 remote=999",
       {{"f.bin", std::string(4096, 'L')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsyncTree t(c.tools);
    write_file(t / "local/f", local_bytes);
    c.remote(t);
    auto r = t.offload(t / "local/f", c.rel);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(read_file(t / "local/f"), local_bytes);
    EXPECT_TRUE(!exists(t / "receipts") || fs::is_empty(t / "receipts")) << "no receipt is written";
    for (const auto& [rel, content] : c.after) {
      if (content.empty()) {
        EXPECT_FALSE(exists(t / ("remote/" + rel))) << rel;
      } else {
        EXPECT_EQ(read_file(t / ("remote/" + rel)), content) << rel;
      }
    }
  }
}

// The local folder is opened once, before the copy: a folder swapped for a
// link while the run goes on is never followed. The file verified and
// evicted is the one in the folder the run began with; the outside file of
// the same name and content stays.
TEST(OffloadRsync, ALocalFolderSwappedForALinkIsNeverFollowed) {
  if (!have("/usr/bin/rsync")) GTEST_SKIP() << "rsync is not installed";
  RsyncTree t({"b3sum=" + std::string(kSwappingDigest)});
  const std::string bytes(4096, 'L');
  write_file(t / "local/f", bytes);
  auto r = t.offload(t / "local/f", "f.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::is_symlink(t / "local")) << "the swap happened";
  EXPECT_EQ(read_file(t / "outside/f"), bytes);
  EXPECT_FALSE(exists(t / "stash/f"));
  EXPECT_EQ(read_file(t / "remote/f.bin"), bytes);
}

// A remote root that is, or leads to, the local file's own folder finds the
// local file itself there, of the same size and digest: evicting it would
// leave no copy anywhere. Nothing is removed, and no token is left behind.
TEST(OffloadRsync, ARemoteCopyNotShownToBeAnotherFileIsNeverEvicted) {
  if (!have("/usr/bin/rsync")) GTEST_SKIP() << "rsync is not installed";
  struct Case {
    std::string name;
    std::function<std::string(const RsyncTree&)> root;
    std::string rel;
  };
  const std::vector<Case> cases = {
      {"the local folder as the remote root", [](const RsyncTree& t) { return t / "local"; }, "f"},
      {"a folder above it", [](const RsyncTree& t) { return fs::path(t / "local").parent_path().string(); },
       "local/f"},
      {"a link to the local folder as the remote root",
       [](const RsyncTree& t) {
         fs::create_directory_symlink(t / "local", t / "alias");
         return t / "alias";
       },
       "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsyncTree t;
    write_file(t / "local/f", "the only copy");
    auto r = t.run({"--local", t / "local/f", "--remote-rel", c.rel, "--host", "h", "--remote-root", c.root(t),
                    "--evict", "--receipt", t / "receipts"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the remote copy is not shown to be another file than the local one: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("is seen there"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(t / "local/f was not removed"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(t / "local/f"), "the only copy");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t / "local")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f"});
    EXPECT_TRUE(fs::is_empty(t / "receipts"));
  }
}

// The receipt folder is made and checked before anything is copied, and a
// run never replaces the receipts of another: the record of where the first
// file went stays.
TEST(OffloadRsync, TheReceiptFolderIsCheckedFirstAndAnEarlierRunsReceiptsStay) {
  if (!have("/usr/bin/rsync")) GTEST_SKIP() << "rsync is not installed";
  RsyncTree t;
  write_file(t / "local/f", "first file");
  write_file(t / "local/g", "second file");
  write_file(t / "notes", "my notes");
  auto into_a_file = t.run({"--local", t / "local/f", "--remote-rel", "f.bin", "--host", "h", "--remote-root",
                            t / "remote", "--evict", "--receipt", t / "notes"});
  EXPECT_EQ(into_a_file.status, 1);
  EXPECT_NE(into_a_file.err.find("--receipt " + t / "notes" + " is not a folder"), std::string::npos) << into_a_file.err;
  EXPECT_EQ(read_file(t / "local/f"), "first file");
  EXPECT_EQ(read_file(t / "notes"), "my notes");
  EXPECT_FALSE(exists(t / "remote/f.bin")) << "nothing is copied";
  EXPECT_FALSE(exists(t.log())) << "no program ran";

  auto first = t.offload(t / "local/f", "f.bin");
  ASSERT_EQ(first.status, 0) << first.err;
  std::map<std::string, std::string> receipts;
  for (const std::string name : {"rsync-0-copy.json", "rsync-1-verify.json", "rsync-2-evict.json"}) {
    receipts[name] = read_file(t / ("receipts/" + name));
  }
  auto second = t.offload(t / "local/g", "g.bin");
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already holds " + t / "receipts/rsync-0-copy.json"), std::string::npos) << second.err;
  EXPECT_EQ(read_file(t / "local/g"), "second file");
  EXPECT_FALSE(exists(t / "remote/g.bin"));
  for (const auto& [name, text] : receipts) EXPECT_EQ(read_file(t / ("receipts/" + name)), text) << name;
}

// A file in or below a protected folder (a key, a folder of keys, a Git
// working tree, named directly or through a link to its folder) is refused
// before any program runs: nothing is copied, nothing removed.
TEST(OffloadRsync, AProtectedLocalFileIsNeverSentAway) {
  struct Case {
    std::string file;       // written below the local folder
    std::string named;      // the path given, below the test folder
    std::string protector;  // what the refusal names, below the test folder ("" = the file itself)
  };
  const std::vector<Case> cases = {
      {"local/.ssh/id_ed25519", "local/.ssh/id_ed25519", ""},
      {"local/certs/server.key", "local/certs/server.key", ""},
      {"local/repo/notes.txt", "local/repo/notes.txt", "local/repo"},
      {"local/repo/sub/notes.txt", "via/notes.txt", "local/repo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    RsyncTree t;
    write_file(t / c.file, "secret");
    fs::create_directories(t / "local/repo/.git");
    fs::create_directories(t / "local/repo/sub");
    fs::create_directory_symlink(t / "local/repo/sub", t / "via");
    auto r = t.offload(t / c.named, "f.bin");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("sacred path refused: "), std::string::npos) << r.err;
    if (!c.protector.empty()) EXPECT_NE(r.err.find("it lies in " + t / c.protector), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was copied"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(t / c.file), "secret");
    EXPECT_TRUE(fs::is_empty(t / "remote"));
    EXPECT_FALSE(exists(t.log())) << "no program ran";
  }
}

// The remote copy that is the local file itself by device and inode (a hard
// link of it in another folder; a single-file mount of it, played by a stat
// answering the local file's numbers) is never evicted, nor is one whose
// device and inode the remote does not tell.
TEST(OffloadRsync, ARemoteCopyWithTheLocalDeviceAndInodeOrNoneIsNeverEvicted) {
  if (!have("/usr/bin/rsync")) GTEST_SKIP() << "rsync is not installed";
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const struct stat&)> tools;
    bool hard_link = false;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a hard link of the local file", [](const struct stat&) { return std::vector<std::string>{"b3sum"}; }, true,
       "has the local file's device and inode"},
      {"a mount of the local file",
       [](const struct stat& st) {
         return std::vector<std::string>{"b3sum", fmt::format("stat=#!/bin/sh\necho {} {}\n", st.st_dev, st.st_ino)};
       },
       false, "has the local file's device and inode"},
      {"no stat on the remote", [](const struct stat&) { return std::vector<std::string>{"b3sum", "stat="}; }, false,
       "the remote did not answer the device and inode"},
      {"a stat that answers something else",
       [](const struct stat&) { return std::vector<std::string>{"b3sum", "stat=#!/bin/sh\necho size 12\n"}; }, false,
       "unexpected reply to the device and inode question"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsyncTree t;
    write_file(t / "local/f", "the only copy");
    struct stat local {};
    ASSERT_EQ(::stat((t / "local/f").c_str(), &local), 0);
    for (const auto& tool : c.tools(local)) t.install(tool);
    if (c.hard_link) {
      fs::create_directories(t / "remote/shelf");
      fs::create_hard_link(t / "local/f", t / "remote/shelf/f");
    }
    auto r = t.offload(t / "local/f", "shelf/f");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the remote copy is not shown to be another file than the local one: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(t / "local/f was not removed"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(t / "local/f"), "the only copy");
    EXPECT_TRUE(fs::is_empty(t / "receipts"));
  }
}

// A host that never answers (an ssh that hangs, as one does without network)
// ends the run within the limit with an error naming the host; nothing is
// removed.
TEST(OffloadRsync, AHangingSshEndsTheRunNamingTheHost) {
  RsyncTree t;
  write_file(t / "local/f", "data");
  auto r = t.run({"--local", t / "local/f", "--remote-rel", "f.bin", "--host", "far-host", "--remote-root",
                  t / "remote", "--evict", "--ssh-limit", "1"},
                 "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$FAKE_SSH_LOG\"\nexec sleep 600\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ssh failed: host far-host did not answer: ssh was stopped after 4 s"), std::string::npos)
      << r.err;
  EXPECT_NE(read_file(t.log()).find("-o ConnectTimeout=1 -o ServerAliveInterval=1 -o ServerAliveCountMax=3 -- far-host"),
            std::string::npos);
  EXPECT_EQ(read_file(t / "local/f"), "data");
  for (const std::string bad : {"0", "x", "86401"}) {
    auto refused = t.run({"--local", t / "local/f", "--remote-rel", "f.bin", "--host", "h", "--remote-root",
                          t / "remote", "--ssh-limit", bad});
    EXPECT_EQ(refused.status, 1) << bad;
    EXPECT_NE(refused.err.find("--ssh-limit"), std::string::npos) << refused.err;
  }
}

// The tokens a killed run left beside the file are removed by the next run;
// only files of exactly this program's form, holding their own id, of a
// process that is gone: a user's file of a like name stays.
TEST(OffloadRsync, TokensLeftByAKilledRunAreRemovedAndNothingElse) {
  if (!have("/usr/bin/rsync")) GTEST_SKIP() << "rsync is not installed";
  RsyncTree t;
  write_file(t / "local/f", "data");
  const pid_t gone = vd_test::ended_process_id();
  ASSERT_GT(gone, 0);
  const std::string id = "0123456789abcdef";
  const std::vector<std::pair<std::string, std::string>> removed = {
      {fmt::format(".vdo-apart-{}-{}.tmp", gone, id), id},
      {".vdo-apart-" + id + ".tmp", id},
  };
  const std::vector<std::pair<std::string, std::string>> kept = {
      {fmt::format(".vdo-apart-{}-{}.tmp", ::getpid(), id), id},  // a running process's
      {fmt::format(".vdo-apart-{}-{}.tmp", gone, "fedcba9876543210"), id},  // content not its id
      {".vdo-apart-notes.tmp", "my notes"},
      {".vdo-apart-" + id + ".tmp.bak", id},
      {".vdo-apart-" + std::string(16, 'A') + ".tmp", std::string(16, 'A')},
      {"vdo-apart-" + id + ".tmp", id},
  };
  for (const auto& [name, content] : removed) write_file(t / ("local/" + name), content);
  for (const auto& [name, content] : kept) write_file(t / ("local/" + name), content);
  const std::string link_name = fmt::format(".vdo-apart-{}-{}.tmp", gone, "00000000000000aa");
  write_file(t / "elsewhere/token", "00000000000000aa");
  fs::create_symlink(t / "elsewhere/token", t / ("local/" + link_name));
  auto r = t.run({"--local", t / "local/f", "--remote-rel", "f.bin", "--host", "h", "--remote-root", t / "remote"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [name, content] : removed) EXPECT_FALSE(exists(t / ("local/" + name))) << name;
  for (const auto& [name, content] : kept) EXPECT_EQ(read_file(t / ("local/" + name)), content) << name;
  EXPECT_TRUE(fs::is_symlink(t / ("local/" + link_name)));
  EXPECT_EQ(read_file(t / "elsewhere/token"), "00000000000000aa");
  EXPECT_EQ(read_file(t / "local/f"), "data");
}

TEST(OffloadRsync, HostileHostsRootsAndPathsAreRefusedBeforeAnyProgramStarts) {
  RsyncTree t;
  write_file(t / "local/f", "data");
  fs::create_symlink(t / "local/f", t / "local/link");
  struct Case {
    std::string host;
    std::string root;
    std::string rel;
    std::string error;
    std::string local = "local/f";
  };
  const std::string root = t / "remote";
  const std::vector<Case> cases = {
      {"-oProxyCommand=touch " + t / "owned", root, "f", "which is spelt like an option"},
      {"h x", root, "f", "white space or control characters"},
      {"h\nx", root, "f", "white space or control characters"},
      {"h:evil", root, "f", "host may not hold ':'"},
      {"h", root, "../f", "must not hold '..'"},
      {"h", root, "a/../../f", "must not hold '..'"},
      {"h", root, "/etc/f", "must not be absolute"},
      {"h", root, "it's", "paths must not contain single quotes"},
      {"h", root, "shelf/", "must name a file, not end in '/'"},
      {"h", root, "a/./f", "must not hold '.'"},
      {"h", "", "-dash.bin", "which is spelt like an option"},
      {"h", "", "dash.bin", "--remote-root must not be empty"},
      {"h", "srv/in", "f", "remote root must be absolute: srv/in"},
      {"h", "~/in", "f", "remote root must be absolute"},
      {"h", "/srv/../etc", "f", "remote root must not hold '..'"},
      {"h", root, "f", "local path is a symbolic link: ", "local/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.root + " " + c.rel);
    auto r = t.run({"--local", t / c.local, "--remote-rel", c.rel, "--host", c.host, "--remote-root", c.root,
                    "--evict"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_FALSE(exists(t.log())) << read_file(t.log());
  EXPECT_FALSE(exists(t / "owned"));
  EXPECT_EQ(read_file(t / "local/f"), "data");
}

TEST(OffloadRsync, RemotePathsQuotingAndProbeReplies) {
  EXPECT_EQ(rs::remote_full({"l", "a/b.bin", "h", "/srv/in//"}), "/srv/in/a/b.bin");
  EXPECT_EQ(rs::shell_quote("it's $x"), "'it'\\''s $x'");
  EXPECT_EQ((rs::OffloadRsyncError{rs::RsyncErrorKind::SshFailed, "exit Some(255) stderr=no", 0, 0}.display()),
            "ssh failed: exit Some(255) stderr=no");
  EXPECT_EQ(rs::rsync_copy({"/no/such/file", "f", "h", "/r"}).error().display(), "source missing: /no/such/file");
  EXPECT_EQ(rs::rsync_copy({"/", "f", "h", "/r"}).error().display(), "config: local path is not a file: /");

  const std::string hex(64, 'a');
  struct Reply {
    std::string text;
    std::optional<rs::RemoteKind> kind;  // nullopt: refused
    std::string algorithm;
  };
  const std::vector<Reply> replies = {
      {"absent\n", rs::RemoteKind::Absent, ""},
      {"folder", rs::RemoteKind::Folder, ""},
      {"link", rs::RemoteKind::Link, ""},
      {"link-above", rs::RemoteKind::LinkAbove, ""},
      {"other", rs::RemoteKind::Other, ""},
      {"file 12", rs::RemoteKind::File, ""},
      {"file    12 b3sum " + hex + "  -\n", rs::RemoteKind::File, "b3sum"},
      {"file 12 sha256sum " + hex, rs::RemoteKind::File, "sha256sum"},
      {"", std::nullopt, ""},
      {"file", std::nullopt, ""},
      {"file -1", std::nullopt, ""},
      {"file 12 md5sum " + hex, std::nullopt, ""},
      {"file 12 b3sum " + hex.substr(1), std::nullopt, ""},
      {"file 12 b3sum " + std::string(64, 'A'), std::nullopt, ""},
      {"file 12 b3sum " + hex + " f.bin", std::nullopt, ""},
      {"absent please", std::nullopt, ""},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.text);
    auto probe = rs::parse_probe(reply.text);
    ASSERT_EQ(probe.has_value(), reply.kind.has_value());
    if (!probe) {
      EXPECT_EQ(probe.error().display().find("ssh failed: unexpected remote reply: "), 0u);
      continue;
    }
    EXPECT_EQ(probe->kind, *reply.kind);
    EXPECT_EQ(probe->algorithm, reply.algorithm);
    EXPECT_EQ(probe->digest, reply.algorithm.empty() ? "" : hex);
    EXPECT_EQ(probe->bytes, probe->kind == rs::RemoteKind::File ? 12u : 0u);
  }

  // The local digest is computed as the remote's program computes it.
  vd_test::TempDir dir;
  write_file(dir / "f", "abc");
  EXPECT_EQ(rs::local_digest(dir / "f", "sha256sum").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(rs::local_digest(dir / "f", "b3sum").value(), kit::blake3_hex("abc"));
  EXPECT_FALSE(rs::local_digest(dir / "f", "md5sum").has_value());
}

}  // namespace
