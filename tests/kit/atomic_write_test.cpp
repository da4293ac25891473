#include "kit/atomic_write.h"
#include "kit/unique_fd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "support/without_exchange.h"
#include "support/xattrs.h"

namespace fs = std::filesystem;

namespace {

class AtomicWrite : public testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The file at `p` as looked at now: what a write may replace.
  static kit::LookedFile looked(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return kit::LookedFile::of(st);
  }
  static kit::AtomicWriteOptions replacing(const fs::path& p) {
    kit::AtomicWriteOptions options;
    options.replaces = looked(p);
    return options;
  }
  std::size_t entries(const fs::path& d) const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d)) ++n;
    return n;
  }

  const vd_test::TempDir tmp_{"kit-atomic"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(AtomicWrite, ReplacesContentAndCreatesParents) {
  const fs::path dest = dir_ / "deep" / "er" / "journal.json";
  kit::LookedFile placed;
  kit::AtomicWriteOptions options;
  options.placed = &placed;
  ASSERT_TRUE(kit::atomic_write(dest.string(), "old", options).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
  EXPECT_TRUE(placed.is(st));
  // Nothing names the file there: it is not replaced.
  auto unnamed = kit::atomic_write(dest.string(), "new content");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().step, kit::AtomicStep::ExistingDestination);
  EXPECT_EQ(unnamed.error().refusal, "refusing to replace " + dest.string() +
                                         ": another file is there, which this write did not look at; it is left as it "
                                         "is, and nothing was written (move it away, then run again)");
  // The file written names it.
  options.replaces = placed;
  ASSERT_TRUE(kit::atomic_write(dest.string(), "new content", options).has_value());
  EXPECT_EQ(read(dest), "new content");
  EXPECT_EQ(entries(dest.parent_path()), 1u);
}

TEST_F(AtomicWrite, InjectedFailureKeepsOldContentAndLeavesNoTemporary) {
  const fs::path dest = dir_ / "journal.json";
  ASSERT_TRUE(kit::atomic_write(dest.string(), "old").has_value());
  for (auto step : {kit::AtomicStep::CreateDir, kit::AtomicStep::CreateTemp, kit::AtomicStep::WriteTemp,
                    kit::AtomicStep::SyncTemp, kit::AtomicStep::Rename}) {
    kit::AtomicWriteOptions options = replacing(dest);
    options.fail_at = step;
    auto result = kit::atomic_write(dest.string(), "new", options);
    ASSERT_FALSE(result.has_value()) << static_cast<int>(step);
    EXPECT_EQ(result.error().step, step);
    EXPECT_EQ(result.error().error_number, EIO);
    EXPECT_FALSE(result.error().system_message.empty());
    EXPECT_EQ(read(dest), "old");
    EXPECT_EQ(entries(dir_), 1u) << "temporary left behind after step " << static_cast<int>(step);
    if (step >= kit::AtomicStep::CreateTemp) {
      const std::string name = fs::path(result.error().temp_path).filename().string();
      EXPECT_TRUE(name.starts_with(".journal.json.") && name.ends_with(".tmp")) << name;
      EXPECT_EQ(name.size(), std::string(".journal.json.").size() + 36 + 4);
    }
  }
  // A failed directory flush does not fail the write.
  kit::AtomicWriteOptions options = replacing(dest);
  options.fail_at = kit::AtomicStep::SyncDir;
  ASSERT_TRUE(kit::atomic_write(dest.string(), "newer", options).has_value());
  EXPECT_EQ(read(dest), "newer");
}

TEST_F(AtomicWrite, ChunkedContentIsWrittenAsProducedOrNotAtAll) {
  const fs::path dest = dir_ / "out.json";
  ASSERT_TRUE(kit::atomic_write(dest.string(), "old"));
  std::string expected;
  auto produced = kit::atomic_write_chunks(
      dest.string(),
      [&](const kit::ChunkSink& put) {
        for (int i = 0; i < 1000; ++i) {
          const std::string piece = "piece " + std::to_string(i) + "\n";
          expected += piece;
          if (!put(piece)) return false;
        }
        return true;
      },
      replacing(dest));
  ASSERT_TRUE(produced) << produced.error().system_message;
  EXPECT_EQ(read(dest), expected);

  // A producer that gives up after writing half: the destination keeps what
  // it had and no temporary is left.
  auto abandoned = kit::atomic_write_chunks(
      dest.string(),
      [](const kit::ChunkSink& put) {
        put("half of the new content");
        return false;
      },
      replacing(dest));
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().step, kit::AtomicStep::WriteTemp);
  EXPECT_EQ(abandoned.error().error_number, ECANCELED);
  EXPECT_EQ(read(dest), expected);
  EXPECT_EQ(entries(dir_), 1u);
}

TEST_F(AtomicWrite, RefusesExistingDestinationWhenAsked) {
  const fs::path dest = dir_ / "signing_key.json";
  kit::AtomicWriteOptions options;
  options.refuse_existing = true;
  options.mode = 0600;
  options.sync_dir = false;
  ASSERT_TRUE(kit::atomic_write(dest.string(), "key", options).has_value());
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto again = kit::atomic_write(dest.string(), "other", options);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().step, kit::AtomicStep::ExistingDestination);
  EXPECT_EQ(read(dest), "key");
  EXPECT_EQ(entries(dir_), 1u);
}

TEST_F(AtomicWrite, BareNameUsesCurrentDirectoryAndFreshTemporaryNames) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  options.exclusive = false;
  const auto result = kit::atomic_write("offload_journal.json", "x", options);
  fs::current_path(old_cwd);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read(dir_ / "offload_journal.json"), "x");
  EXPECT_NE(kit::atomic_temp_path("a/b.json", "b.json"), kit::atomic_temp_path("a/b.json", "b.json"));
  // No file name: the writer's default name stands in.
  EXPECT_TRUE(kit::atomic_temp_path("a/..", "journal.json").starts_with("a/.journal.json."));
  EXPECT_TRUE(kit::atomic_temp_path("d/\xff", "journal.json").starts_with("d/.journal.json."));
  // Without directory creation a missing parent fails at the temporary file.
  auto missing = kit::atomic_write((dir_ / "no" / "such.json").string(), "x", options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, kit::AtomicStep::CreateTemp);
  EXPECT_EQ(missing.error().error_number, ENOENT);
}

TEST_F(AtomicWrite, SyncAndRenameReplacesTheDestinationAndRefusesLinks) {
  const fs::path staged = dir_ / ".report.json.tmp";
  const fs::path dest = dir_ / "report.json";
  std::ofstream(staged) << "new";
  std::ofstream(dest) << "old";
  // Not over a file nothing names.
  auto unnamed = kit::sync_and_rename(staged.string(), dest.string());
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().code, EEXIST);
  EXPECT_EQ(read(dest), "old");
  const kit::LookedFile old = looked(dest);
  ASSERT_TRUE(kit::sync_and_rename(staged.string(), dest.string(), kit::RenameSource::StagedFile, AT_FDCWD, &old));
  EXPECT_EQ(read(dest), "new");
  EXPECT_FALSE(fs::exists(staged));

  // Nothing to flush: nothing renamed, the errno comes back.
  auto missing = kit::sync_and_rename(staged.string(), dest.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  // A link planted where the staged file was is not followed nor renamed.
  fs::create_symlink(dest, staged);
  auto linked = kit::sync_and_rename(staged.string(), dest.string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, ELOOP);
  EXPECT_EQ(read(dest), "new");
  EXPECT_TRUE(fs::is_symlink(staged));
  // A FIFO planted there is refused without blocking.
  fs::remove(staged);
  ASSERT_EQ(::mkfifo(staged.c_str(), 0600), 0);
  EXPECT_FALSE(kit::sync_and_rename(staged.string(), dest.string()));
  EXPECT_EQ(read(dest), "new");
}

TEST_F(AtomicWrite, SyncAndRenameMovesABackupAsItIs) {
  const fs::path target = dir_ / "elsewhere.md";
  const fs::path output = dir_ / "summary.md";
  const fs::path backup = dir_ / "sub" / ".summary.md.bak";
  fs::create_directories(backup.parent_path());
  std::ofstream(target) << "not ours";
  fs::create_symlink(target, output);
  // The link itself moves (to another folder too), its target untouched.
  ASSERT_TRUE(kit::sync_and_rename(output.string(), backup.string(), kit::RenameSource::AsItIs));
  EXPECT_TRUE(fs::is_symlink(backup));
  EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
  EXPECT_EQ(read(target), "not ours");
  ASSERT_TRUE(kit::sync_and_rename(backup.string(), output.string(), kit::RenameSource::AsItIs));
  EXPECT_TRUE(fs::is_symlink(output));
  // A regular file moves with its content; a missing one gives its errno.
  std::ofstream(backup) << "old";
  const kit::LookedFile target_file = looked(target);
  ASSERT_TRUE(
      kit::sync_and_rename(backup.string(), target.string(), kit::RenameSource::AsItIs, AT_FDCWD, &target_file));
  EXPECT_EQ(read(target), "old");
  auto missing = kit::sync_and_rename(backup.string(), target.string(), kit::RenameSource::AsItIs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

// The name is looked at again as the file takes it: a symbolic link put at
// the name while the content was written (over an earlier file, or where
// nothing was) is never replaced nor followed, and no temporary file stays.
// A link already there is refused before anything is written, by the
// writer and by the promotion of a staged file alike.
TEST_F(AtomicWrite, ALinkAtTheNameIsNeverReplacedNorFollowed) {
  const fs::path dest = dir_ / "out.json";
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "mine";
  for (const bool earlier : {true, false}) {
    kit::AtomicWriteOptions options;
    if (earlier) {
      std::ofstream(dest) << "old";
      options = replacing(dest);
    }
    auto written = kit::atomic_write_chunks(
        dest.string(),
        [&](const kit::ChunkSink& sink) {
          fs::remove(dest);
          fs::create_symlink(victim, dest);
          return sink("new");
        },
        options);
    ASSERT_FALSE(written) << earlier;
    EXPECT_EQ(written.error().step, kit::AtomicStep::ExistingDestination);
    EXPECT_EQ(written.error().error_number, earlier ? ESTALE : EEXIST);
    EXPECT_TRUE(fs::is_symlink(dest));
    EXPECT_EQ(fs::read_symlink(dest), victim);
    EXPECT_EQ(read(victim), "mine");
    EXPECT_EQ(entries(dir_), 2u) << earlier;
    fs::remove(dest);
  }

  fs::create_symlink(victim, dest);
  auto refused = kit::atomic_write(dest.string(), "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, kit::AtomicStep::ExistingDestination);
  EXPECT_EQ(refused.error().refusal,
            "refusing to write " + dest.string() + ": it is a symbolic link to " + victim.string() +
                "; name the file itself");
  const fs::path staged = dir_ / ".out.json.staged";
  std::ofstream(staged) << "new";
  auto promoted = kit::sync_and_rename(staged.string(), dest.string());
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error().code, EEXIST);
  EXPECT_TRUE(fs::is_symlink(dest));
  EXPECT_EQ(read(victim), "mine");
  EXPECT_EQ(read(staged), "new");
}

// An output that may be streamed goes in place into /dev/null or a pipe
// named through a link: nothing is created, renamed or truncated, and the
// link stays. An output that is a file by nature is refused there.
TEST_F(AtomicWrite, StreamedOutputsAreWrittenInPlaceThroughALink) {
  const kit::OutputClaim census{kit::OutputKind::LocalityCensus, {}};
  const kit::OutputClaim journal{kit::OutputKind::RunJournal, {}};
  const fs::path pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fs::create_symlink("/dev/null", dir_ / "null");
  fs::create_symlink(pipe, dir_ / "to-pipe");
  for (const char* name : {"null", "to-pipe"}) {
    const fs::path link = dir_ / name;
    kit::AtomicWriteOptions options;
    options.claim = &census;
    EXPECT_TRUE(kit::atomic_write(link.string(), "{\"census\": 1}\n", options)) << name;
    options.claim = &journal;
    auto refused = kit::atomic_write(link.string(), "[]", options);
    ASSERT_FALSE(refused) << name;
    EXPECT_NE(refused.error().refusal.find("which is not a regular file"), std::string::npos) << refused.error().refusal;
    EXPECT_TRUE(fs::is_symlink(link)) << name;
  }
  char buffer[64] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 14);
  EXPECT_EQ(std::string(buffer), "{\"census\": 1}\n");
  ::close(reader);
  EXPECT_EQ(entries(dir_), 3u);
}

}  // namespace

namespace {

TEST_F(AtomicWrite, CopyStreamsBytesKeepsModeAndTimeAndNeverReplaces) {
  const fs::path source = dir_ / "src.bin";
  std::string content(3u << 20, '\0');  // larger than one read block
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(kit::atomic_write(source.string(), content).has_value());
  fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(source, when);

  kit::AtomicWriteOptions options;
  options.refuse_existing = true;
  const fs::path dest = dir_ / "tier" / "copy.bin";
  ASSERT_TRUE(kit::atomic_copy_file(source.string(), dest.string(), options).has_value());
  EXPECT_EQ(read(dest), content);
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(fs::last_write_time(dest), when);

  auto again = kit::atomic_copy_file(source.string(), dest.string(), options);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().step, kit::AtomicStep::ExistingDestination);

  // A missing source or a folder fails before any temporary file exists.
  for (const fs::path& bad : {dir_ / "missing", dir_ / "tier"}) {
    auto failed = kit::atomic_copy_file(bad.string(), (dir_ / "other").string());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().step, kit::AtomicStep::WriteTemp);
    EXPECT_TRUE(failed.error().temp_path.empty());
  }
  EXPECT_EQ(entries(dir_ / "tier"), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

TEST_F(AtomicWrite, NamedTemporaryInAnOpenFolderAndLinkSourcesRefused) {
  const fs::path source = dir_ / "src.bin";
  ASSERT_TRUE(kit::atomic_write(source.string(), "payload").has_value());
  fs::create_directories(dir_ / "tier");
  const int dir = ::open((dir_ / "tier").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  kit::AtomicWriteOptions options;
  options.dir_fd = dir;
  options.temp_name = ".short.tmp";
  options.refuse_existing = true;
  options.source_nofollow = true;
  // A name the default temporary name would push past the system's limit.
  const std::string long_name(250, 'n');
  ASSERT_TRUE(kit::atomic_copy_file(source.string(), long_name, options).has_value());
  EXPECT_EQ(read(dir_ / "tier" / long_name), "payload");
  EXPECT_EQ(entries(dir_ / "tier"), 1u);

  fs::create_symlink(source, dir_ / "link.bin");
  auto linked = kit::atomic_copy_file((dir_ / "link.bin").string(), "other", options);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().error_number, ELOOP);
  EXPECT_FALSE(fs::exists(dir_ / "tier" / "other"));
  ::close(dir);
}

}  // namespace

namespace {

// An output the user named that replaces a file keeps what its owner gave
// that file (owner, extended attributes and access lists, the bits but the
// set-id ones), whichever way it is put in place, but not its times: the
// content is new. The program's own files take the mode their writer asks.
TEST_F(AtomicWrite, AReplacedOutputKeepsWhatItsOwnerGaveTheFile) {
  const auto base = vd_test::xattr_scratch_base();
  if (!base) GTEST_SKIP() << "no folder here whose file system keeps user extended attributes";
  const vd_test::TempDir scratch("kit-replaced", *base);
  const kit::OutputClaim claim{kit::OutputKind::ActionPlan, {}};
  const bool root = ::geteuid() == 0;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // The file an output replaces: empty, which any output may replace.
  const auto given = [&](const fs::path& p, mode_t mode) {
    std::ofstream(p).flush();
    EXPECT_TRUE(vd_test::set_xattr(p.string(), "user.tag", "blue"));
    vd_test::set_user_read_acl(p.string(), 65534);
    if (root) {
      EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);  // after the owner, which clears set-id bits
    const std::array<struct timespec, 2> old = {timespec{1'000'000'000, 0}, timespec{1'000'000'000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), old.data(), 0), 0);
    return vd_test::get_xattr(p.string(), "system.posix_acl_access");  // none where access lists are not kept
  };
  const auto kept = [&](const fs::path& p, mode_t mode, const std::optional<std::string>& acl) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_GT(st.st_mtim.tv_sec, 1'000'000'000);
    EXPECT_EQ(vd_test::get_xattr(p.string(), "user.tag"), "blue");
    EXPECT_EQ(vd_test::get_xattr(p.string(), "system.posix_acl_access"), acl);
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
  };

  kit::AtomicWriteOptions options;
  options.claim = &claim;
  const fs::path whole = scratch.path() / "plan.json";
  const auto acl = given(whole, 0600);
  ASSERT_TRUE(kit::atomic_write(whole.string(), "{}", options));
  EXPECT_EQ(read(whole), "{}");
  kept(whole, 0600, acl);

  // A streamed output; the set-id bits are not given to new content.
  const fs::path chunks = scratch.path() / "chunks.json";
  const auto chunks_acl = given(chunks, 06750);
  ASSERT_TRUE(kit::atomic_write_chunks(chunks.string(), [](const kit::ChunkSink& sink) { return sink("{}"); },
                                       options));
  kept(chunks, 0750, chunks_acl);

  // A staged output put in place; the file it replaced stays as it was
  // under a second name (the scan's backup).
  const fs::path staged = scratch.path() / ".summary.md.staged";
  const fs::path summary = scratch.path() / "summary.md";
  const auto summary_acl = given(summary, 0640);
  ASSERT_EQ(::link(summary.c_str(), (scratch.path() / ".summary.md.bak").c_str()), 0);
  std::ofstream(staged) << "# summary\n";
  const kit::LookedFile earlier = looked(summary);
  ASSERT_TRUE(kit::sync_and_rename(staged.string(), summary.string(), kit::RenameSource::StagedFile, AT_FDCWD,
                                   &earlier));
  EXPECT_EQ(read(summary), "# summary\n");
  kept(summary, 0640, summary_acl);

  // A file someone else left in a shared folder (the sticky bit, as /tmp)
  // gives the output nothing: not its owner, nor bits anyone may write.
  if (root) {
    const fs::path shared = scratch.path() / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path left = shared / "plan.json";
    given(left, 0666);
    ASSERT_TRUE(kit::atomic_write(left.string(), "{}", options));
    struct stat st {};
    ASSERT_EQ(::stat(left.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_EQ(vd_test::get_xattr(left.string(), "user.tag"), std::nullopt);
  }

  // A file of the program's own (no claim) takes the mode its writer asks
  // and nothing of the file it replaces; nor does a new output.
  const fs::path own = scratch.path() / "journal.json";
  given(own, 0644);
  kit::AtomicWriteOptions own_options = replacing(own);
  own_options.mode = 0600;
  ASSERT_TRUE(kit::atomic_write(own.string(), "[]", own_options));
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(vd_test::get_xattr(own.string(), "user.tag"), std::nullopt);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const fs::path fresh = scratch.path() / "fresh.json";
  ASSERT_TRUE(kit::atomic_write(fresh.string(), "{}", options));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

}  // namespace

namespace {

// An earlier action plan, as the output guard knows one.
const std::string kEarlierPlan =
    R"({"plan_id": "p", "schema_version": 1, "created_at": "t", "source_run_id": "r", "actions": []})";

// Gives `path` to a new file holding `text` in one rename, as an editor's
// save or `mv -f` does.
void save_over(const fs::path& path, const std::string& text) {
  const fs::path fresh = path.string() + ".saving";
  std::ofstream(fresh) << text;
  fs::rename(fresh, path);
}

struct HookReset {
  ~HookReset() { kit::set_before_name_taken(nullptr); }
};

// The writer replaces only the file looked at: the earlier output the guard
// judged (a write with a claim), the file the caller names (`replaces`), the
// earlier output a staged file is promoted over (sync_and_rename). Whatever
// else has the name in the instant before the rename stays there as it is,
// and the write fails saying so; nothing of the write is left behind.
TEST_F(AtomicWrite, OnlyTheFileLookedAtIsReplaced) {
  enum class Way { kClaim, kNamed, kPromoted };
  struct Case {
    std::string name;
    bool earlier;                                   // an earlier output at the name when the write begins
    std::function<void(const fs::path&)> meanwhile;  // in the instant before the rename
    bool replaced;                                  // the write took the name
    std::string after;                              // what the name holds afterwards
  };
  const fs::path elsewhere = tmp_.path().parent_path() / (tmp_.path().filename().string() + "-elsewhere");
  const std::vector<Case> cases = {
      {"nothing in the way", true, nullptr, true, "new"},
      {"a file saved at the name", true, [](const fs::path& p) { save_over(p, "theirs"); }, false, "theirs"},
      {"the earlier output written to since it was looked at", true,
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << " and more"; }, false, kEarlierPlan + " and more"},
      {"the name freed", true, [](const fs::path& p) { fs::remove(p); }, true, "new"},
      {"a link put there", true,
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(elsewhere, p);
       },
       false, "link"},
      {"a file saved where nothing was", false, [](const fs::path& p) { save_over(p, "theirs"); }, false, "theirs"},
  };
  const kit::OutputClaim claim{kit::OutputKind::ActionPlan, {}};
  for (const Way way : {Way::kClaim, Way::kNamed, Way::kPromoted}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (way == Way::kClaim ? ", an output" : way == Way::kNamed ? ", a named file" : ", promoted"));
      const vd_test::TempDir folder{"kit-replace"};
      const HookReset reset;
      const fs::path dest = folder.path() / "plan.json";
      const fs::path staged = folder.path() / ".plan.json.staged";
      if (c.earlier) std::ofstream(dest) << kEarlierPlan;
      if (way == Way::kPromoted) std::ofstream(staged) << "new";
      const std::optional<kit::LookedFile> earlier = c.earlier ? std::optional(looked(dest)) : std::nullopt;
      kit::set_before_name_taken([&](const kit::BeneathSlot&, const kit::BeneathSlot&) {
        if (c.meanwhile) c.meanwhile(dest);
      });
      bool done = false;
      std::string refusal;
      if (way == Way::kPromoted) {
        const auto moved = kit::sync_and_rename(staged.string(), dest.string(), kit::RenameSource::StagedFile,
                                                AT_FDCWD, earlier ? &*earlier : nullptr);
        done = moved.has_value();
        if (!moved) refusal = kit::rename_text(moved.error(), staged.string(), dest.string());
      } else {
        kit::AtomicWriteOptions options;
        if (way == Way::kClaim) options.claim = &claim;
        if (way == Way::kNamed) options.replaces = earlier;
        const auto written = kit::atomic_write(dest.string(), "new", options);
        done = written.has_value();
        if (!written) {
          EXPECT_EQ(written.error().step, kit::AtomicStep::ExistingDestination);
          refusal = written.error().refusal;
        }
      }
      kit::set_before_name_taken(nullptr);
      EXPECT_EQ(done, c.replaced) << refusal;
      EXPECT_EQ(fs::is_symlink(dest) ? "link" : read(dest), c.after);
      if (!c.replaced) {
        EXPECT_NE(refusal.find(dest.string()), std::string::npos) << refusal;
        if (way != Way::kPromoted) EXPECT_NE(refusal.find("nothing was written"), std::string::npos) << refusal;
      }
      // The earlier output went with its name; nothing else is left beside
      // it but a staged file that did not take the name (its caller's).
      std::size_t left = 0;
      for (const auto& e : fs::directory_iterator(folder.path())) {
        ++left;
        EXPECT_TRUE(e.path() == dest || (e.path() == staged && !c.replaced)) << e.path();
      }
      EXPECT_EQ(left, way == Way::kPromoted && !c.replaced ? 2u : 1u);
    }
  }
}

}  // namespace

namespace {

// Where two names cannot be exchanged, no write takes a name in use: an
// earlier output (judged), or a file the caller names, stays as it is and
// the write is refused, saying why; a free name is still taken.
TEST_F(AtomicWrite, WithoutAnExchangeANameInUseIsNeverTaken) {
  const fs::path dest = dir_ / "plan.json";
  const fs::path fresh = dir_ / "fresh.json";
  std::ofstream(dest) << kEarlierPlan;
  const std::optional<std::string> said = vd_test::without_exchange([&] {
    const kit::OutputClaim claim{kit::OutputKind::ActionPlan, {}};
    kit::AtomicWriteOptions output;
    output.claim = &claim;
    auto refused = kit::atomic_write(dest.string(), "new", output);
    std::string text = refused ? "written" : refused.error().refusal;
    auto named = kit::atomic_write(dest.string(), "new", replacing(dest));
    text += "\n" + (named ? "written" : named.error().refusal);
    text += "\n" + std::string(kit::atomic_write(fresh.string(), "new", output) ? "written" : "refused");
    // The writer's own look says so before anything is written.
    const kit::UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto checked = kit::check_exchange_at(folder.get(), "journal.json");
    text += "\n" + std::string(!checked && checked.error().fault == kit::RenameFault::kNoExchange ? "no exchange" : "?");
    return text;
  });
  if (!said) GTEST_SKIP() << "no system call filter can be set here";
  const std::string why = dest.string() +
                          " is taken, and its file system cannot exchange two names (Invalid argument): nothing is "
                          "replaced there but by an exchange that shows what it took, so it is left as it is; "
                          "nothing was written";
  EXPECT_EQ(*said, why + " (remove it, then run again)\n" + why + "\nwritten\nno exchange");
  EXPECT_EQ(read(dest), kEarlierPlan);
  EXPECT_EQ(read(fresh), "new");
  EXPECT_EQ(entries(dir_), 2u);
  const kit::UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(kit::check_exchange_at(folder.get(), "journal.json"));
  EXPECT_EQ(entries(dir_), 2u);
}

}  // namespace
