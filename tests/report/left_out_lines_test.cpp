// The lines that say what a scan left out: each held folder, doubted mark
// and folder left out whole, and every file of a passing shape, counted,
// with its bytes and paths, and for a run's the run and what to do.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/own_files.h"
#include "report/summary.h"

namespace {

using Tally = kit::HeldFiles::Tally;

// Builds a tally for files of a passing shape. The count is given apart from the paths, so a case
// can claim more files than it lists. Without a journal the tally names no holder, as for files
// known only by their name or age.
Tally passing(kit::Passing why, std::uint64_t files, std::uint64_t bytes, std::vector<std::string> paths,
              std::string journal = "") {
  Tally t;
  t.passing = why;
  t.files = files;
  t.bytes = bytes;
  t.paths = std::move(paths);
  if (!journal.empty()) {
    // The holder's text must be made before the next line moves the journal's path away, or it
    // would be built from a moved-from string.
    t.held_by = "the quarantine of journal " + journal;
    t.journal = std::move(journal);
  }
  return t;
}

// Each case puts a single tally into otherwise default stats and compares the whole result, so a
// missing, extra or reworded line fails under the case's name.
TEST(LeftOutLines, NameEveryFileLeftOutWithItsReason) {
  struct Case {
    std::string name;
    Tally tally;
    std::string line;
  };
  // Sizes step by 1024: 5632 bytes read as 5.5 KB and 2048 as 2.0 KB, while 12 stays in bytes.
  // Seven files with five paths end in "and 2 more". The wording follows the count too: one file
  // gives "moved it" and "puts it back", several give "moved them" and "puts them back".
  const std::vector<Case> cases = {
      {"a held folder", Tally{"/h/Q", "the quarantine of journal /w/j.json", 2, 5632, {}, false},
       "left out: 2 files, 5.5 KB in Q, held for the quarantine of journal /w/j.json"},
      {"a doubted mark", Tally{"/h/Notes", {}, 0, 0, "was written for another folder (/old)", false},
       "a mark Notes/.vantrel-dorrik-hold that was written for another folder (/old); nothing is left out for it"},
      {"one file a run set aside",
       passing(kit::Passing::kSetAside, 1, 12, {"/h/src/.a.pdf.0f8fad5b-d9cb-469f-a165-70867728950e.tmp"},
               "/w/j.json"),
       "left out: 1 file, 12 B: src/.a.pdf.0f8fad5b-d9cb-469f-a165-70867728950e.tmp, set aside by the run of journal "
       "/w/j.json as it moved it to another file system; `vantrel-dorrik rollback /w/j.json` puts it back"},
      {"files a run set aside, outside the scanned folder too",
       passing(kit::Passing::kSetAside, 7, 2048, {"/elsewhere/.b", "/h/.c", "/h/.d", "/h/.e", "/h/.f"}, "/w/j.json"),
       "left out: 7 files, 2.0 KB: /elsewhere/.b, .c, .d, .e, .f and 2 more, set aside by the run of journal "
       "/w/j.json as it moved them to another file system; `vantrel-dorrik rollback /w/j.json` puts them back"},
      {"at a run's temporary names", passing(kit::Passing::kRunsOwn, 1, 3, {"/h/Q/x/.a.pdf.op.tmp"}, "/w/j.json"),
       "left out: 1 file, 3 B under temporary names of the quarantine of journal /w/j.json (its copies on their "
       "way, or set aside as they go): Q/x/.a.pdf.op.tmp"},
      {"beside free old names",
       passing(kit::Passing::kBesideFreeName, 2, 10,
               {"/h/src/.a.txt.0f8fad5b-d9cb-469f-a165-70867728950e.tmp", "/h/.b.bin.vdo-00ff.tmp"}),
       "left out: 2 files, 10 B beside their old names, which are free or a second name of the very file (what a "
       "run cut short left as it moved them: set aside as they left for another file system, or a rollback's copy "
       "on its way home); the rollback of that run takes them, and no plan, route or watch moves them meanwhile: "
       "src/.a.txt.0f8fad5b-d9cb-469f-a165-70867728950e.tmp, .b.bin.vdo-00ff.tmp"},
      {"by their names", passing(kit::Passing::kByName, 2, 0, {"/h/out/.g.vorn.cli-scan-12.tmp", "/h/plan-a.lock"}),
       "left out: 2 files, 0 B under names the program gives its own passing files (a scan's staged outputs, a "
       "plan's lock, a mark's change): out/.g.vorn.cli-scan-12.tmp, plan-a.lock"},
      {"fresh", passing(kit::Passing::kFresh, 1, 1024, {"/h/d/.n.txt.u.tmp"}),
       "left out: 1 file, 1.0 KB with the names of the program's temporary files, written to in the last 10 "
       "minutes (a command of the program may be writing it; a scan after that counts it as any file): "
       "d/.n.txt.u.tmp"},
  };
  for (const Case& c : cases) {
    scan::pipeline::ScanStats stats;
    // Paths below this root are shown without it, so /h/.c becomes .c, while /elsewhere/.b lies
    // outside and stays whole.
    stats.root = "/h";
    stats.held = {c.tally};
    EXPECT_EQ(report::summary::left_out_lines(stats), std::vector<std::string>{c.line}) << c.name;
  }
}

}  // namespace
