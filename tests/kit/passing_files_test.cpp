// The files of a passing shape (a temporary file's, a lock's, a staged
// output's name): which a walk leaves out as the program's and why, which
// stay the operator's, and that every one left out is counted and named.
#include "kit/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/hold_mark.h"
#include "kit/path_text.h"
#include "kit/unique_fd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kUuid = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
// The op ids of a run's entries.
const std::string kOp1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOp2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::time_t kLongAgo = 1600000000;

void set_modified(const fs::path& file, std::time_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

struct stat status_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st;
}

// What a walk of `folders`, listed whole in the order given as the scan's
// folder hook lists them, left out; a file of a passing shape it kept is
// asked about again once the walk is done, as the scan's file pass asks.
std::set<fs::path> walk(const std::vector<fs::path>& folders, kit::HeldFiles& held) {
  std::set<fs::path> own;
  std::vector<fs::path> kept;
  for (const fs::path& folder : folders) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.symlink_status().type() == fs::file_type::regular) names.push_back(e.path().filename());
    }
    const std::vector<std::string_view> views(names.begin(), names.end());
    const kit::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::set<std::string> here;
    for (const std::size_t k : kit::own_files_in_folder(fd.get(), folder.native(), views, {}, held)) {
      here.insert(names[k]);
    }
    for (const std::string& name : names) {
      if (here.contains(name)) {
        own.insert(folder / name);
      } else {
        kept.push_back(folder / name);
      }
    }
  }
  for (const fs::path& file : kept) {
    const std::string name = file.filename();
    if (!kit::is_own_transient_name(name)) continue;
    if (held.claims_set_aside(file.parent_path().native(), name, kit::placed_file_of(status_of(file)))) own.insert(file);
  }
  return own;
}

// The passing tallies of a walk, by reason (and run's journal).
std::map<std::pair<kit::Passing, std::string>, kit::HeldFiles::Tally> passing_of(const kit::HeldFiles& held) {
  std::map<std::pair<kit::Passing, std::string>, kit::HeldFiles::Tally> out;
  for (const kit::HeldFiles::Tally& t : held.tallies()) {
    if (t.passing != kit::Passing::kNone) out[{t.passing, t.journal}] = t;
  }
  return out;
}

// A file of a passing shape is the operator's, and the walk keeps it, unless
// its name alone makes it the program's (a scan's staging, a plan's lock, a
// mark's leftover beside the mark, anything in the receipts store), it was
// written to so lately that a command may be writing it now, or it stands
// beside its old name (the "{name}" of ".{name}.{id}.tmp") while that name
// is free or a second name of the very file: what a run cut short left as
// it moved the file. Each one left out is counted with its bytes and named,
// the first few of a reason in path order; a file's own path tells the
// same.
TEST(PassingFiles, AFileOfAPassingShapeIsTheOperatorsUnlessItsNameItsTimeOrItsOldNameSaysOtherwise) {
  const vd_test::TempDir home("vd-passing");
  struct Case {
    std::string path;
    bool fresh;
    kit::Passing why;  // kNone: the operator's, kept
  };
  std::vector<Case> cases = {
      {"docs/report.pdf", false, kit::Passing::kNone},
      {"docs/.report.pdf." + kUuid + ".tmp", false, kit::Passing::kNone},  // its old name another file's
      {"docs/.report.pdf.vdo-0123456789abcdef.tmp", false, kit::Passing::kNone},
      {"docs/.vdo-0123456789abcdef.tmp", false, kit::Passing::kNone},
      {"docs/.vdo-apart-12-0123456789abcdef.tmp", false, kit::Passing::kNone},
      {"docs/.report.pdf.vdo-not-hex.tmp", false, kit::Passing::kNone},
      {"docs/.gone.txt." + kUuid + ".tmp", false, kit::Passing::kBesideFreeName},
      {"docs/.evicted.txt.vdo-0123456789abcdef.tmp", false, kit::Passing::kBesideFreeName},
      {"docs/.same.txt." + kUuid + ".tmp", false, kit::Passing::kBesideFreeName},  // a second name of same.txt
      {"docs/same.txt", false, kit::Passing::kNone},
      {"docs/..vantrel-dorrik-hold." + kUuid + ".tmp", false, kit::Passing::kBesideFreeName},  // no mark beside it
      {"docs/.notes.txt." + kUuid + ".tmp", true, kit::Passing::kFresh},
      {"docs/.vdo-00ff.tmp", true, kit::Passing::kFresh},
      {"out/.g.vorn.cli-scan-12.tmp", false, kit::Passing::kByName},
      {"out/..s.md.cli-scan-12.tmp." + kUuid + ".tmp", false, kit::Passing::kByName},
      {"out/plan-" + std::string(64, 'a') + ".lock", false, kit::Passing::kByName},
      {"q/..vantrel-dorrik-hold." + kUuid + ".tmp", false, kit::Passing::kByName},
      {".governance/receipts/vantrel-dorrik-execute/r1/.run_meta.json." + kUuid + ".tmp", false,
       kit::Passing::kByName},
  };
  for (int i = 0; i < 6; ++i) cases.push_back({fmt::format("burst/.b{}.txt.{}.tmp", i, kUuid), true, kit::Passing::kFresh});
  home.write("q/.vantrel-dorrik-hold", "{\"vantrel_dorrik_hold\": \"a mark of no folder\"}");
  // same.txt is made a second name of its file aside below.
  std::map<kit::Passing, std::vector<std::string>> expected;
  std::map<kit::Passing, std::uint64_t> bytes;
  std::set<fs::path> folders;
  for (const Case& c : cases) {
    const fs::path file = home.write(c.path, c.path.substr(0, c.path.size() % 7 + 1));
    if (!c.fresh) set_modified(file, kLongAgo);
    folders.insert(file.parent_path());
    if (c.why == kit::Passing::kNone) continue;
    expected[c.why].push_back(file);
    bytes[c.why] += fs::file_size(file);
  }
  fs::remove(home.path() / "docs/same.txt");
  fs::create_hard_link(home.path() / ("docs/.same.txt." + kUuid + ".tmp"), home.path() / "docs/same.txt");
  kit::HeldFiles held;
  const std::set<fs::path> own = walk({folders.begin(), folders.end()}, held);
  for (const Case& c : cases) {
    const fs::path file = home.path() / c.path;
    EXPECT_EQ(own.contains(file), c.why != kit::Passing::kNone) << c.path;
    EXPECT_EQ(kit::is_own_file(file, {}), c.why != kit::Passing::kNone) << c.path;
  }
  const auto tallies = passing_of(held);
  ASSERT_EQ(tallies.size(), 3u);
  for (const kit::Passing why : {kit::Passing::kByName, kit::Passing::kFresh, kit::Passing::kBesideFreeName}) {
    ASSERT_TRUE(tallies.contains({why, ""}));
    const kit::HeldFiles::Tally& t = tallies.at({why, ""});
    std::vector<std::string>& paths = expected[why];
    std::ranges::sort(paths, [](const std::string& a, const std::string& b) { return kit::path_less(a, b); });
    EXPECT_EQ(t.files, paths.size());
    EXPECT_EQ(t.bytes, bytes[why]);
    paths.resize(std::min(paths.size(), kit::HeldFiles::kNamedPassing));
    EXPECT_EQ(t.paths, paths);
  }
}

// What a run the walk knows gives its files for a while is the run's: what
// lies at its passing names below its folder, and the file it set aside
// beside its old name as it moved it to another file system, while that is
// the very file it took, wherever the walk meets the run's mark (before or
// after the file, fresh or not). A file at such a name that is not the one
// the run took is the operator's.
TEST(PassingFiles, WhatARunSetAsideIsItsWhereverTheWalkMeetsItsMark) {
  struct Order {
    std::string name;
    bool mark_first;
    bool fresh;
  };
  for (const Order& order : {Order{"the mark met first", true, false}, Order{"the file met first", false, false},
                             Order{"the file met first, fresh", false, true}}) {
    SCOPED_TRACE(order.name);
    const vd_test::TempDir home("vd-set-aside");
    const std::string journal = home.write("runs/j.json", "[]");
    const fs::path src = home.path() / "src";
    const fs::path q = home.path() / "q";
    const fs::path aside = home.write("src/.a.txt." + kOp1 + ".tmp", "alpha");
    const fs::path look_alike = home.write("src/.b.txt." + kOp2 + ".tmp", "beta");
    const fs::path mine = home.write("src/.c.txt." + kUuid + ".tmp", "mine");
    // Their old names are other files: nothing but the run's word makes
    // them the program's.
    home.write("src/b.txt", "another beta");
    home.write("src/c.txt", "another c");
    const fs::path copying = home.write("q/deep/.a.txt." + kOp1 + ".tmp", "alp");
    for (const fs::path& f : {aside, look_alike, mine, copying}) set_modified(f, kLongAgo);
    if (order.fresh) set_modified(aside, std::time(nullptr));

    kit::RunWord word;
    word.arriving.push_back({"deep/a.txt", kit::placed_file_of(status_of(aside)), "00", aside.native()});
    kit::PlacedFile other = kit::placed_file_of(status_of(look_alike));
    ++other.inode;
    word.arriving.push_back({"deep/b.txt", other, "00", look_alike.native()});
    word.passing = {"deep/.a.txt." + kOp1 + ".tmp"};
    kit::set_hold_judge([&](const kit::HoldRun& run, const kit::MarkedFolder&) {
      kit::RunWord said = word;
      said.files.assign(run.files.size(), {true, std::nullopt});
      return said;
    });
    fs::create_directories(q);
    {
      const kit::UniqueFd fd(::open(q.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(kit::hold_folder(fd.get(), q.native(), {kit::HoldKind::Quarantine, "p1", journal, {}, {}, {}, {}}));
    }
    kit::HeldFiles held;
    const std::vector<fs::path> folders =
        order.mark_first ? std::vector<fs::path>{q, q / "deep", src} : std::vector<fs::path>{src, q, q / "deep"};
    const std::set<fs::path> own = walk(folders, held);
    // Its passing name below the folder is known by the file's path too.
    EXPECT_TRUE(kit::is_own_file(copying, {}));
    kit::set_hold_judge(nullptr);

    EXPECT_TRUE(own.contains(aside));
    EXPECT_TRUE(own.contains(copying));
    EXPECT_FALSE(own.contains(look_alike));
    EXPECT_FALSE(own.contains(mine));
    const auto tallies = passing_of(held);
    ASSERT_EQ(tallies.size(), 2u);
    ASSERT_TRUE(tallies.contains({kit::Passing::kSetAside, journal}));
    const kit::HeldFiles::Tally& set = tallies.at({kit::Passing::kSetAside, journal});
    EXPECT_EQ(set.files, 1u);
    EXPECT_EQ(set.bytes, 5u);
    EXPECT_EQ(set.paths, std::vector<std::string>{aside.native()});
    ASSERT_TRUE(tallies.contains({kit::Passing::kRunsOwn, journal}));
    const kit::HeldFiles::Tally& run = tallies.at({kit::Passing::kRunsOwn, journal});
    EXPECT_EQ(run.held_by, "the quarantine of journal " + journal);
    EXPECT_EQ(run.paths, std::vector<std::string>{copying.native()});
  }
}

}  // namespace
