#include "kit/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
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
  ASSERT_TRUE(kit::atomic_write(dest.string(), "old").has_value());
  ASSERT_TRUE(kit::atomic_write(dest.string(), "new content").has_value());
  EXPECT_EQ(read(dest), "new content");
  EXPECT_EQ(entries(dest.parent_path()), 1u);
}

TEST_F(AtomicWrite, InjectedFailureKeepsOldContentAndLeavesNoTemporary) {
  const fs::path dest = dir_ / "journal.json";
  ASSERT_TRUE(kit::atomic_write(dest.string(), "old").has_value());
  for (auto step : {kit::AtomicStep::CreateDir, kit::AtomicStep::CreateTemp, kit::AtomicStep::WriteTemp,
                    kit::AtomicStep::SyncTemp, kit::AtomicStep::Rename}) {
    kit::AtomicWriteOptions options;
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
  kit::AtomicWriteOptions options;
  options.fail_at = kit::AtomicStep::SyncDir;
  ASSERT_TRUE(kit::atomic_write(dest.string(), "newer", options).has_value());
  EXPECT_EQ(read(dest), "newer");
}

TEST_F(AtomicWrite, ChunkedContentIsWrittenAsProducedOrNotAtAll) {
  const fs::path dest = dir_ / "out.json";
  ASSERT_TRUE(kit::atomic_write(dest.string(), "old"));
  std::string expected;
  auto produced = kit::atomic_write_chunks(dest.string(), [&](const kit::ChunkSink& put) {
    for (int i = 0; i < 1000; ++i) {
      const std::string piece = "piece " + std::to_string(i) + "\n";
      expected += piece;
      if (!put(piece)) return false;
    }
    return true;
  });
  ASSERT_TRUE(produced) << produced.error().system_message;
  EXPECT_EQ(read(dest), expected);

  // A producer that gives up after writing half: the destination keeps what
  // it had and no temporary is left.
  auto abandoned = kit::atomic_write_chunks(dest.string(), [](const kit::ChunkSink& put) {
    put("half of the new content");
    return false;
  });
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
  ASSERT_TRUE(kit::sync_and_rename(staged.string(), dest.string()));
  EXPECT_EQ(read(dest), "new");
  EXPECT_FALSE(fs::exists(staged));

  // Nothing to flush: nothing renamed, the errno comes back.
  auto missing = kit::sync_and_rename(staged.string(), dest.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  // A link planted where the staged file was is not followed nor renamed.
  fs::create_symlink(dest, staged);
  auto linked = kit::sync_and_rename(staged.string(), dest.string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), ELOOP);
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
  ASSERT_TRUE(kit::sync_and_rename(backup.string(), target.string(), kit::RenameSource::AsItIs));
  EXPECT_EQ(read(target), "old");
  auto missing = kit::sync_and_rename(backup.string(), target.string(), kit::RenameSource::AsItIs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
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
    if (earlier) std::ofstream(dest) << "old";
    auto written = kit::atomic_write_chunks(dest.string(), [&](const kit::ChunkSink& sink) {
      fs::remove(dest);
      fs::create_symlink(victim, dest);
      return sink("new");
    });
    ASSERT_FALSE(written) << earlier;
    EXPECT_EQ(written.error().step, kit::AtomicStep::Rename);
    EXPECT_EQ(written.error().error_number, ELOOP);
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
  EXPECT_EQ(promoted.error(), ELOOP);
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
  ASSERT_TRUE(kit::sync_and_rename(staged.string(), summary.string()));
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
  kit::AtomicWriteOptions own_options;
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
