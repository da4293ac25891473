// A scan of a tree holding files of the program's passing shapes (a
// temporary file's, a lock's, a staged output's name): the operator's are
// scanned as any file; the program's (by their names, their time, or an
// old name beside them that is free) are left out, counted and named; the
// scan's own outputs as it writes them are left out without a word.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/own_files.h"
#include "scan/line_capture.h"
#include "scan/walk/scanner.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kUuid = "3fa85f64-5717-4562-b3fc-2c963f66afa6";

TEST(PassingFilesScan, TheOperatorsFilesOfAPassingShapeAreScannedAndTheProgramsAreNamed) {
  const vd_test::TempDir tmp("vd-scan-passing");
  const fs::path root = tmp.path() / "root";
  struct Case {
    std::string path;
    bool fresh;
    kit::Passing why;  // kNone: scanned
  };
  const std::vector<Case> cases = {
      {"docs/report.pdf", false, kit::Passing::kNone},
      {"docs/.report.pdf." + kUuid + ".tmp", false, kit::Passing::kNone},
      {"docs/.vdo-0123456789abcdef.tmp", false, kit::Passing::kNone},
      {"docs/.vdo-apart-12-0123456789abcdef.tmp", false, kit::Passing::kNone},
      {"docs/.report.pdf.vdo-0123456789abcdef.tmp", false, kit::Passing::kNone},
      // Beside an old name that is free: what a run cut short left.
      {"..vantrel-dorrik-hold." + kUuid + ".tmp", false, kit::Passing::kBesideFreeName},
      {"docs/.moved.pdf." + kUuid + ".tmp", false, kit::Passing::kBesideFreeName},
      {"out/.g.vorn.cli-scan-4242.tmp", false, kit::Passing::kByName},
      {"out/plan-" + std::string(64, 'e') + ".lock", false, kit::Passing::kByName},
      {"drafts/.notes.txt." + kUuid + ".tmp", true, kit::Passing::kFresh},
  };
  std::set<std::string> scanned;
  std::map<kit::Passing, std::vector<std::string>> named;
  for (const Case& c : cases) {
    const fs::path file = tmp.write(fs::path("root") / c.path, "content of " + c.path);
    if (!c.fresh) {
      const timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    if (c.why == kit::Passing::kNone) {
      scanned.insert(c.path);
    } else {
      named[c.why].push_back(file.native());
    }
  }
  // This scan's own outputs, staged as it runs.
  tmp.write("root/out/s.vorn", "staged database");
  tmp.write("root/out/.s.vorn.cli-scan-77.tmp", "staged database");

  scan::walk::ScanConfig config;
  config.root = root;
  config.volume_id = "vol-1";
  config.mode = scan::walk::ScanMode::Full;
  config.left_out = {{(root / "out").native() + "/", {"s.vorn"}, {".s.vorn.cli-scan-"}}};
  scan_test::LineCapture lines;
  scan::walk::ScanControls controls;
  controls.lines = lines.sink();
  const auto result = scan::walk::scan_with_controls(config, std::nullopt, controls);
  ASSERT_TRUE(result.has_value());

  std::set<std::string> described;
  for (const auto& f : result->files.records) described.insert(std::string(f.relative_path));
  EXPECT_EQ(described, scanned);
  EXPECT_EQ(result->file_count, scanned.size());
  std::map<kit::Passing, std::vector<std::string>> tallied;
  for (const kit::HeldFiles::Tally& t : result->held) {
    ASSERT_NE(t.passing, kit::Passing::kNone) << t.folder;
    EXPECT_EQ(t.files, t.paths.size());
    tallied[t.passing] = t.paths;
  }
  EXPECT_EQ(tallied, named);
}

}  // namespace
