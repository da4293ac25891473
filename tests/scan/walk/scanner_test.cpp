#include "scan/walk/scanner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "kit/blake3.h"
#include "scan/walk/file_probe.h"
#include "scan/detect/fingerprint.h"
#include "scan/line_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using scan::walk::ScanMode;

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }

  fs::path write(const std::string& rel, const std::string& bytes) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  scan::walk::ScanConfig config(ScanMode mode) {
    scan::walk::ScanConfig c;
    c.root = root_;
    c.volume_id = "vol-1";
    c.mode = mode;
    c.sacred.patterns = {"**/.ssh/**"};
    return c;
  }

  std::expected<scan::walk::ScanResult, scan::walk::ScanFailure> scan(
      const scan::walk::ScanConfig& c,
      const std::optional<std::vector<graph::CheckpointEntry>>& checkpoint = std::nullopt,
      scan::walk::ScanControls controls = {}) {
    // Every line of the scan comes through its sink, in order.
    scan_test::LineCapture lines;
    controls.lines = lines.sink();
    ::testing::internal::CaptureStderr();
    auto r = scan::walk::scan_with_controls(c, checkpoint, controls);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    stderr_ = lines.text();
    return r;
  }

  std::map<std::string, scan::walk::FileRecord> by_relative(const scan::walk::ScanResult& r) {
    std::map<std::string, scan::walk::FileRecord> m;
    for (const auto& f : r.files.records) m[std::string(f.relative_path)] = f;
    return m;
  }

  // The scanned root, with room beside it for what lies outside.
  const vd_test::TempDir tmp_{"vd-scan"};
  const fs::path root_ = tmp_.path() / "root";
  std::string stderr_;
};

TEST_F(ScannerTest, EmptyRootLines) {
  auto r = scan(config(ScanMode::Full));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dir_count, 1u);
  EXPECT_EQ(r->file_count, 0u);
  EXPECT_EQ(r->scan_mode, "full");
  EXPECT_EQ(stderr_,
            "[walk] complete: 1 entries, 1 dirs | 0:00\n"
            "[scan] processing 0 files (mode: full, checkpoint: no)\n"
            "[scan] complete: 0 files, 0 B | 0:00\n"
            "[scan] checkpoint: 0 files skipped, 0 freshly scanned\n");
}

TEST_F(ScannerTest, FullScanOfMixedTree) {
  std::string data(70000, 'd');
  write("docs/report.txt", data);
  write("docs/copy.txt", data);
  fs::create_hard_link(root_ / "docs/report.txt", root_ / "docs/hardlink.txt");
  write("home/.ssh/id_ed25519", "secret");
  write("old.alias", "whatever");  // named as an alias, but its content is no alias record
  write("notes.csv", "book,author\n");  // begins with "book" but is an ordinary file
  fs::create_symlink(root_ / "docs", root_ / "docs-link");
  write(std::string("bad-\xff-name.txt"), "x");
  ::mkfifo((root_ / "pipe").c_str(), 0600);
  {
    int fd = ::open((root_ / "sparse.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
    ::close(fd);
  }

  auto r = scan(config(ScanMode::Full));
  ASSERT_TRUE(r);
  auto files = by_relative(*r);
  EXPECT_EQ(r->file_count, 7u);  // report, copy, hardlink, id_ed25519, old.alias, notes.csv, sparse.bin
  EXPECT_EQ(files["old.alias"].size, 8u);
  EXPECT_EQ(files["docs/report.txt"].blake3_hash, kit::blake3_hex(data));
  EXPECT_EQ(files["docs/copy.txt"].blake3_hash, files["docs/hardlink.txt"].blake3_hash);
  EXPECT_EQ(files["docs/report.txt"].mime_type, "text/plain");
  EXPECT_EQ(files["sparse.bin"].mime_type, "application/octet-stream");
  EXPECT_TRUE(files["home/.ssh/id_ed25519"].is_sacred);
  EXPECT_FALSE(files["docs/report.txt"].is_sacred);
  EXPECT_EQ(r->sacred_count, 1u);
  EXPECT_EQ(r->sparse_file_count, 1u);
  EXPECT_EQ(files["sparse.bin"].size, 8u << 20);
  EXPECT_EQ(r->sparse_bytes, (8u << 20) - files["sparse.bin"].allocated_size);
  EXPECT_EQ(r->dir_count, 4u);  // root, docs, home, home/.ssh

  std::uint64_t total = 0;
  for (const auto& f : r->files.records) total += f.size;
  EXPECT_EQ(r->total_size_bytes, total);

  std::vector<std::string> messages;
  for (const auto& e : r->errors) messages.push_back(e.path.filename().string() + ": " + e.message);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "docs-link: symlink skipped (not followed)"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "bad-\xff-name.txt: path is not valid UTF-8"), messages.end());
  EXPECT_EQ(messages.size(), 2u);
}

// A root that is a file, not a folder, is scanned as that one file.
TEST_F(ScannerTest, RootThatIsAFileIsScannedAsOneFile) {
  const fs::path file = write("only.txt", "just one file");
  for (ScanMode mode : {ScanMode::Quick, ScanMode::Metadata, ScanMode::Full}) {
    scan::walk::ScanConfig c = config(mode);
    c.root = file;
    auto r = scan(c);
    ASSERT_TRUE(r) << static_cast<int>(mode);
    ASSERT_EQ(r->files.records.size(), 1u) << static_cast<int>(mode);
    EXPECT_EQ(r->files.records[0].size, 13u);
    if (mode == ScanMode::Full) {
      EXPECT_EQ(r->files.records[0].blake3_hash, kit::blake3_hex("just one file"));
    } else {
      EXPECT_FALSE(r->files.records[0].blake3_hash);
    }
    EXPECT_TRUE(r->errors.empty());
  }
}

TEST_F(ScannerTest, QuickModeDepthCapAndNoHashes) {
  write("a/b/c/file", "deep");
  write("a/b/file", "shallow");
  auto c = config(ScanMode::Quick);
  c.quick_inventory_depth = 2;
  auto r = scan(c);
  ASSERT_TRUE(r);
  auto files = by_relative(*r);
  EXPECT_TRUE(files.contains("a/b/file"));
  EXPECT_FALSE(files.contains("a/b/c/file"));
  EXPECT_FALSE(files["a/b/file"].blake3_hash);
  EXPECT_EQ(r->dirs_not_entered, 1u);
  EXPECT_EQ(r->dir_count, 4u);
  EXPECT_EQ(r->scan_mode, "quick_inventory");
  EXPECT_NE(stderr_.find("dirs (1 NOT entered \u2014 depth cap; coverage is partial)"), std::string::npos) << stderr_;
}

TEST_F(ScannerTest, CheckpointReuseNeedsSizeAndExactTime) {
  fs::path p = write("kept.txt", "content");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  graph::CheckpointEntry entry{"kept.txt", st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec), 7,
                               std::string(64, 'a'), true};
  auto quick = scan(config(ScanMode::Quick), std::vector{entry});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->files.records[0].blake3_hash, std::string(64, 'a'));
  EXPECT_TRUE(quick->files.records[0].blake3_hash_is_sampled);
  EXPECT_EQ(quick->checkpoint_hits, 1u);
  EXPECT_NE(stderr_.find("checkpoint: yes"), std::string::npos);
  EXPECT_NE(stderr_.find("[scan] checkpoint: 1 files skipped, 0 freshly scanned"), std::string::npos);

  entry.mtime_nanos = (entry.mtime_nanos + 1) % 1'000'000'000;
  auto full = scan(config(ScanMode::Full), std::vector{entry});
  EXPECT_EQ(full->files.records[0].blake3_hash, kit::blake3_hex("content"));
  EXPECT_FALSE(full->files.records[0].blake3_hash_is_sampled);
  auto metadata = scan(config(ScanMode::Metadata), std::vector{entry});
  EXPECT_FALSE(metadata->files.records[0].blake3_hash);
  // An empty checkpoint list still counts as given.
  scan(config(ScanMode::Metadata), std::vector<graph::CheckpointEntry>{});
  EXPECT_NE(stderr_.find("checkpoint: yes"), std::string::npos);
}

TEST_F(ScannerTest, SampledAboveThresholdAndPlaceholdersUnread) {
  write("at.bin", std::string(100, 'x'));
  write("above.bin", std::string(101, 'x'));
  write(".icloud-photo.png", "not read");
  auto c = config(ScanMode::Full);
  c.hash_sample_threshold_bytes = 100;
  c.hash_sample_head_bytes = 10;
  c.hash_sample_tail_bytes = 10;
  auto r = scan(c);
  auto files = by_relative(*r);
  EXPECT_FALSE(files["at.bin"].blake3_hash_is_sampled);
  EXPECT_EQ(files["at.bin"].blake3_hash, kit::blake3_hex(std::string(100, 'x')));
  EXPECT_TRUE(files["above.bin"].blake3_hash_is_sampled);
  EXPECT_NE(files["above.bin"].blake3_hash, kit::blake3_hex(std::string(101, 'x')));
  EXPECT_FALSE(files[".icloud-photo.png"].blake3_hash);
  EXPECT_FALSE(files[".icloud-photo.png"].perceptual_hash);
}

TEST_F(ScannerTest, LastUsedProbeRunsTheToolByArgumentVector) {
  write("a.txt", "a");
  write("b.txt", "b");
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "mdls");
    script << "#!/bin/sh\ncase \"$4\" in *a.txt) echo ' 2024-01-02 03:04:05 +0200 ';; *) echo '(null)';; esac\n";
  }
  fs::permissions(bin / "mdls", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto c = config(ScanMode::Metadata);
  c.probe_last_used = true;
  c.last_used_budget = 0;
  auto r = scan(c);
  ::setenv("PATH", old_path.c_str(), 1);
  auto files = by_relative(*r);
  ASSERT_TRUE(files["a.txt"].last_use);
  EXPECT_EQ(files["a.txt"].last_use->at.seconds, 1704157445);
  EXPECT_EQ(files["a.txt"].last_use->source, graph::LastUsedSource::Spotlight);
  EXPECT_FALSE(files["b.txt"].last_use);
  EXPECT_NE(stderr_.find("[scan] last-used probe: 2 paths attempted (Spotlight fail-soft)\n"), std::string::npos);
}

TEST_F(ScannerTest, CancelledBeforeOrDuringTheScan) {
  write("x", "x");
  scan::walk::ScanControls controls;
  controls.cancel = scan::walk::make_cancel_flag();
  controls.cancel->store(true);
  EXPECT_EQ(scan(config(ScanMode::Full), std::nullopt, controls).error(), scan::walk::ScanFailure::Cancelled);

  for (int i = 0; i < 200; ++i) write("many/" + std::to_string(i), "x");
  scan::walk::ScanControls mid;
  mid.cancel = scan::walk::make_cancel_flag();
  auto flag = mid.cancel;
  mid.progress = std::make_shared<std::function<void(scan::walk::ScanProgress)>>([flag](scan::walk::ScanProgress p) {
    if (p.phase == "scan") flag->store(true);
  });
  EXPECT_FALSE(scan(config(ScanMode::Full), std::nullopt, mid));
}

// The count line of every ten-thousandth file waits for the pass's first
// second, so a fast pass does not fill the screen with "0:00 elapsed".
TEST_F(ScannerTest, CountLinesWaitForTheFirstSecond) {
  for (int i = 0; i < 10000; ++i) std::ofstream(root_ / std::to_string(i));
  auto r = scan(config(ScanMode::Metadata));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file_count, 10000u);
  const auto at = stderr_.find("[scan] 10000/10000 files | 0 B | ");
  if (at != std::string::npos) {
    EXPECT_EQ(stderr_.find("0:00 elapsed", at), std::string::npos) << stderr_;
    EXPECT_EQ(stderr_.find("[scan] 10000/", at + 1), std::string::npos);
  }
}

// An uncompressed 24-bit BMP of a diagonal gradient.
std::string bmp(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t row = (w * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + row * h;
  std::string out(size, '\0');
  auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  put(2, size, 4), put(10, 54, 4), put(14, 40, 4), put(18, w, 4), put(22, h, 4), put(26, 1, 2), put(28, 24, 2);
  put(34, row * h, 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) out[54 + y * row + x * 3 + c] = static_cast<char>((x * 7 + y * 3 + c * 50) % 256);
  return out;
}

// Aliases are found whether the file is read whole by the walk (a small
// file in a full scan), only its header read (metadata mode, large files)
// or nothing read (too short for a header); ordinary files around them are
// hashed as the whole-file digest says, and images fingerprinted as from
// their path.
TEST_F(ScannerTest, AliasesHashesAndFingerprintsWhateverTheFileSize) {
  using namespace std::string_literals;
  const std::string big(3 << 20, 'b');
  write("small-bookmark", "book\0\0\0\0mark and more"s);
  write("large-bookmark", "book\0\0\0\0mark"s + big);
  write("tiny", "book");
  write("plain-small", "plain");
  write("plain-large", big);
  // Beyond what the probe reads: hashed by the file pass.
  const std::string huge(scan::walk::kProbeReadBytes + 1, 'h');
  write("plain-huge", huge);
  fs::path info = write("finder-info", "an ordinary looking body");
  std::string alis = "alisMACS"s + std::string(24, '\0');
  const bool xattrs = ::setxattr(info.c_str(), "user.com.apple.FinderInfo", alis.data(), alis.size(), 0) == 0;
  fs::path small_image = write("small.bmp", bmp(40, 30));
  fs::path large_image = write("large.BMP", bmp(1000, 800));
  ASSERT_GT(fs::file_size(large_image), 2u << 20);

  for (ScanMode mode : {ScanMode::Metadata, ScanMode::Full}) {
    auto r = scan(config(mode));
    ASSERT_TRUE(r);
    std::set<std::string> aliases;
    for (const auto& e : r->errors) {
      EXPECT_EQ(e.message, "macos alias skipped (not followed)");
      aliases.insert(e.path.filename().string());
    }
    std::set<std::string> expected{"small-bookmark", "large-bookmark"};
    if (xattrs) expected.insert("finder-info");
    EXPECT_EQ(aliases, expected);
    auto files = by_relative(*r);
    EXPECT_EQ(files.size(), xattrs ? 6u : 7u);
    if (mode == ScanMode::Metadata) {
      EXPECT_FALSE(files["plain-small"].blake3_hash);
      EXPECT_FALSE(files["small.bmp"].perceptual_hash);
      continue;
    }
    EXPECT_EQ(files["tiny"].blake3_hash, kit::blake3_hex("book"));
    EXPECT_EQ(files["plain-small"].blake3_hash, kit::blake3_hex("plain"));
    EXPECT_EQ(files["plain-large"].blake3_hash, kit::blake3_hex(big));
    EXPECT_EQ(files["plain-large"].size, big.size());
    EXPECT_EQ(files["plain-huge"].blake3_hash, kit::blake3_hex(huge));
    for (const fs::path& image : {small_image, large_image}) {
      const auto& f = files[image.filename().string()];
      auto expected_hash = scan::fingerprint::perceptual_hash_image(image);
      ASSERT_TRUE(expected_hash);
      EXPECT_EQ(f.perceptual_hash, scan::fingerprint::perceptual_hash_hex(*expected_hash)) << image;
      EXPECT_EQ(f.blake3_hash, kit::blake3_file_hex(image.native()).value()) << image;
    }
  }

  // A checkpoint hit keeps its hash unread, small file or large, and an
  // image is still fingerprinted.
  std::vector<graph::CheckpointEntry> entries;
  for (const char* name : {"small.bmp", "large.BMP", "plain-large"}) {
    struct stat st;
    ASSERT_EQ(::stat((root_ / name).c_str(), &st), 0);
    entries.push_back({name, st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                       static_cast<std::uint64_t>(st.st_size), std::string(64, 'c'), false});
  }
  auto again = scan(config(ScanMode::Full), entries);
  auto files = by_relative(*again);
  EXPECT_EQ(again->checkpoint_hits, 3u);
  for (const char* name : {"small.bmp", "large.BMP", "plain-large"}) EXPECT_EQ(files[name].blake3_hash, std::string(64, 'c')) << name;
  EXPECT_EQ(files["large.BMP"].perceptual_hash,
            scan::fingerprint::perceptual_hash_hex(*scan::fingerprint::perceptual_hash_image(large_image)));
  EXPECT_TRUE(files["small.bmp"].perceptual_hash);
  EXPECT_EQ(files["plain-small"].blake3_hash, kit::blake3_hex("plain"));
}

// What the probe leaves for the file pass to read (a file beyond what the
// probe reads, whole or sampled, an image too large for the probe to
// decode) is read from the folder the walk listed: a folder swapped for a
// link to a look-alike folder between the walk and the read is never read
// through. Such files are kept as unreadable ones are, without hashes, each
// with its error; a file rewritten since the walk is not hashed either.
TEST_F(ScannerTest, FilePassNeverReadsThroughAFolderSwappedAfterTheWalk) {
  const std::string huge(scan::walk::kProbeReadBytes + 1, 'h');
  const std::string image = bmp(2600, 2200);
  ASSERT_GT(image.size(), scan::walk::kProbeReadBytes);
  std::string other_image = image;
  other_image.replace(54, 100000, std::string(100000, '\xff'));
  const fs::path decoy = tmp_.path() / "decoy";
  auto put = [](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  };
  const std::vector<std::string> names{"d/huge.bin", "d/big.bmp", "kept/rewritten.bin"};

  for (const bool sampled : {false, true}) {
    for (const bool swap : {false, true}) {
      fs::remove_all(root_);
      fs::remove_all(decoy);
      put(root_ / "d" / "huge.bin", huge);
      put(root_ / "d" / "big.bmp", image);
      put(decoy / "huge.bin", std::string(huge.size(), 'x'));
      put(decoy / "big.bmp", other_image);
      put(root_ / "kept" / "rewritten.bin", huge);
      // The look-alikes have the size and time of the real files, so only
      // the way to them tells them apart.
      for (const char* name : {"huge.bin", "big.bmp"}) {
        struct stat st;
        ASSERT_EQ(::stat((root_ / "d" / name).c_str(), &st), 0);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (decoy / name).c_str(), times, 0), 0);
      }
      scan::walk::ScanConfig c = config(ScanMode::Full);
      if (sampled) {
        c.hash_sample_threshold_bytes = 1000;
        c.hash_sample_head_bytes = 100;
        c.hash_sample_tail_bytes = 100;
      }
      scan::walk::ScanControls controls;
      if (swap) {
        controls.after_walk = [&] {
          fs::rename(root_ / "d", root_ / "d.gone");
          fs::create_directory_symlink(decoy, root_ / "d");
          put(root_ / "kept" / "rewritten.bin", huge + "more");
        };
      }
      auto r = scan(c, std::nullopt, controls);
      ASSERT_TRUE(r);
      auto files = by_relative(*r);
      ASSERT_EQ(files.size(), 3u);
      for (const std::string& name : names) EXPECT_EQ(files[name].blake3_hash_is_sampled, sampled) << name;
      if (!swap) {
        EXPECT_TRUE(r->errors.empty());
        for (const std::string& name : names) {
          const fs::path path = root_ / name;
          auto want = sampled ? scan::fingerprint::sampled_blake3(path, fs::file_size(path), 100, 100)
                              : scan::fingerprint::full_blake3(path);
          EXPECT_EQ(files[name].blake3_hash, *want) << name;
        }
        EXPECT_EQ(files["d/big.bmp"].perceptual_hash,
                  scan::fingerprint::perceptual_hash_hex(*scan::fingerprint::perceptual_hash_image(root_ / "d/big.bmp")));
        continue;
      }
      std::set<std::string> failed;
      for (const auto& e : r->errors) {
        failed.insert(e.path.lexically_relative(root_).string());
        EXPECT_TRUE(e.message.starts_with("IO error at " + e.path.string() + ": ")) << e.message;
      }
      EXPECT_EQ(failed, std::set<std::string>(names.begin(), names.end()));
      for (const std::string& name : names) {
        EXPECT_FALSE(files[name].blake3_hash) << name;
        EXPECT_FALSE(files[name].perceptual_hash) << name;
      }
      // The status is the one the walk read, in the real folder.
      EXPECT_EQ(files["d/huge.bin"].size, huge.size());
      EXPECT_NE(stderr_.find("cannot read: " + (root_ / "d/huge.bin").string() + " ("), std::string::npos) << stderr_;
      EXPECT_NE(stderr_.find("cannot read: " + (root_ / "kept/rewritten.bin").string() + " (changed since it was listed)"),
                std::string::npos)
          << stderr_;
    }
  }
}

// A probe that runs out of descriptors leaves the file to the file pass,
// which opens it again (through the listed root) once descriptors are
// free: the file is hashed and no error stays behind.
TEST_F(ScannerTest, FileTheProbeCouldNotOpenForWantOfDescriptorsIsHashedLater) {
  write("a.txt", "alpha");
  write("b.txt", "beta");
  ASSERT_TRUE(scan(config(ScanMode::Full)));  // the worker pool is up before descriptors run short
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ::testing::internal::CaptureStderr();  // holds a descriptor of its own
  // The walk needs two descriptors (the root, and its copy kept for the
  // file pass); the probe's open is the third, one past the limit.
  const int first_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first_free, 0);
  ::close(first_free);
  struct rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(first_free) + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int c_err = errno;
  ::close(a), ::close(b);
  if (c >= 0) ::close(c);

  scan::walk::ScanControls controls;
  controls.after_walk = [&] { ::setrlimit(RLIMIT_NOFILE, &before); };
  auto r = scan::walk::scan_with_controls(config(ScanMode::Full), std::nullopt, controls);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(c, -1);
  ASSERT_EQ(c_err, EMFILE);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->errors.empty()) << r->errors.front().message;
  auto files = by_relative(*r);
  EXPECT_EQ(files["a.txt"].blake3_hash, kit::blake3_hex("alpha"));
  EXPECT_EQ(files["b.txt"].blake3_hash, kit::blake3_hex("beta"));
}

// A file whose full path is longer than the system opens is dropped as
// unreadable, as before, even though its folder could be listed and the
// file reached through the folder's descriptor.
TEST_F(ScannerTest, FileBeyondThePathLimitIsUnreadable) {
  const std::string level(200, 'd');
  const int depth = 20;
  const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdir(level.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(level.c_str()), 0);
  }
  const std::string long_name(240, 'f');
  std::ofstream(long_name) << "hello";
  std::ofstream("short") << "hello";
  ASSERT_EQ(::fchdir(cwd), 0);

  auto r = scan(config(ScanMode::Full));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->files.records.size(), 1u);
  EXPECT_EQ(std::filesystem::path(r->files.records[0].path).filename(), "short");
  EXPECT_EQ(r->files.records[0].blake3_hash, kit::blake3_hex("hello"));
  ASSERT_FALSE(r->errors.empty());
  EXPECT_EQ(r->errors.back().message, "1 files skipped (metadata unreadable: resource forks, broken symlinks)");

  // Taken down from inside, as no path reaches the bottom.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  for (int i = 0; i < depth; ++i) ASSERT_EQ(::chdir(level.c_str()), 0);
  ::unlink(long_name.c_str());
  ::unlink("short");
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::chdir(".."), 0);
    ASSERT_EQ(::rmdir(level.c_str()), 0);
  }
  ASSERT_EQ(::fchdir(cwd), 0);
  ::close(cwd);
}

TEST(ScannerText, BytesMimeTokensAndNode) {
  EXPECT_EQ(scan::walk::mime_type_for_extension("JPG"), "application/octet-stream");
  EXPECT_EQ(scan::walk::mime_type_for_extension("jpg"), "image/jpeg");
  EXPECT_EQ(scan::walk::mime_type_for_extension(std::nullopt), "application/octet-stream");
  EXPECT_EQ(scan::walk::filename_tokens("My_Photo-2021.final.JPG"),
            (std::vector<std::string>{"My", "Photo", "2021", "final", "JPG"}));
  EXPECT_TRUE(scan::walk::filename_tokens("").empty());

  scan::walk::ScannedFile f;
  f.path = "/r/My_Photo-2021.final.JPG";
  f.relative_path = "My_Photo-2021.final.JPG";
  f.is_sacred = true;
  auto node = scan::walk::scanned_to_file_node(f, "vol");
  EXPECT_EQ(node.id.size(), 36u);
  EXPECT_EQ(node.filename_tokens.size(), 5u);
  ASSERT_TRUE(node.sacred_provenance);
  EXPECT_EQ(node.sacred_provenance->reasons, std::vector{graph::SacredReason::DirectPatternMatch});
  EXPECT_EQ(node.volume_id, "vol");
}

}  // namespace
