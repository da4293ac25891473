// A promotion record left by a scan killed while it promoted its outputs:
// settling it gives all the new outputs (forward) or all the old ones
// (back, or forward when a staged file went without reaching its name),
// removes the backups, staged files and record, and never replaces a
// user's file that took a final name meanwhile.
#include "graph/scan_promotion.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "graph/open_graph_store.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

using vd_test::ended_process_id;
using vd_test::file_id;

const std::string kDb = std::string("vorn\x1A\x0A\xA9\x0D\x0A", 9);
const std::string kSummary = "# Vantrel Dorrik \xE2\x80\x94 Volume Summary\n";

// Old outputs, new staged ones, and a record; the database already
// promoted (its old file kept under its backup name), the summary not yet.
struct HalfPromoted {
  const vd_test::TempDir tmp{"vd-settle"};
  const fs::path base = fs::canonical(tmp.path());
  const fs::path dir = [this] {
    fs::create_directory(base / "o");
    return base / "o";
  }();
  const fs::path db = dir / "g.vorn", summary = dir / "s.md";
  const pid_t pid = ended_process_id();
  graph::PromotionRecord record;

  HalfPromoted() {
    put(db, kDb + "old");
    put(summary, kSummary + "old");
    for (const auto& [final_path, kind, text] :
         {std::tuple{db, kit::OutputKind::Database, kDb + "new"},
          std::tuple{summary, kit::OutputKind::Summary, kSummary + "new"}}) {
      const fs::path staged = graph::staged_path_for(final_path, pid);
      put(staged, text);
      record.entries.push_back({kind, staged, final_path, true, file_id(staged)});
    }
    fs::create_hard_link(db, graph::backup_path_for(record.entries[0].staged));
    fs::rename(record.entries[0].staged, db);
  }

  std::size_t names() const { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

  // The database as a command reaches it: by its name in its folder, opened once.
  graph::FileAt file() {
    if (!folder) folder.emplace(std::move(*graph::open_database_folder(db)));
    return graph::database_in(*folder, db);
  }
  graph::PromotionScope scope() { return graph::reader_scope(file()); }
  std::optional<kit::Beneath> folder;
};

TEST(ScanPromotion, ARecordIsSettledForwardOrBackAndLeavesNothing) {
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "back" : "forward");
    HalfPromoted h;
    h.record.direction = back ? graph::PromotionDirection::Back : graph::PromotionDirection::Forward;
    ASSERT_TRUE(graph::write_promotion_record(h.file(), h.record));
    auto settled = graph::settle_promotion(h.scope());
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_TRUE(*settled);
    EXPECT_EQ(read(h.db), kDb + (back ? "old" : "new"));
    EXPECT_EQ(read(h.summary), kSummary + (back ? "old" : "new"));
    EXPECT_EQ(h.names(), 2u);  // no backup, staged file or record
    auto again = graph::settle_promotion(h.scope());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

TEST(ScanPromotion, AStagedFileThatWentUndoesThePromotion) {
  HalfPromoted h;
  ASSERT_TRUE(graph::write_promotion_record(h.file(), h.record));
  fs::remove(h.record.entries[1].staged);
  ASSERT_TRUE(graph::settle_promotion(h.scope()));
  EXPECT_EQ(read(h.db), kDb + "old");
  EXPECT_EQ(read(h.summary), kSummary + "old");
  EXPECT_EQ(h.names(), 2u);
}

TEST(ScanPromotion, AUsersFileAtAFinalNameIsNeverReplaced) {
  HalfPromoted h;
  ASSERT_TRUE(graph::write_promotion_record(h.file(), h.record));
  fs::remove(h.summary);
  put(h.summary, "my own notes");
  auto settled = graph::settle_promotion(h.scope());
  ASSERT_FALSE(settled);
  EXPECT_NE(settled.error().find("cannot finish the promotion an interrupted scan began (" +
                                 graph::promotion_record_path(h.db).string() + "): refusing to replace " +
                                 h.summary.string() + ": it is not an earlier summary"),
            std::string::npos)
      << settled.error();
  EXPECT_EQ(read(h.summary), "my own notes");
  EXPECT_TRUE(fs::exists(graph::promotion_record_path(h.db)));
}

TEST(ScanPromotion, ADamagedRecordIsReportedAndKept) {
  HalfPromoted h;
  put(graph::promotion_record_path(h.db), "vantrel-dorrik scan promotion 1\nforward");
  auto settled = graph::settle_promotion(h.scope());
  ASSERT_FALSE(settled);
  EXPECT_NE(settled.error().find("the record is damaged"), std::string::npos) << settled.error();
  EXPECT_EQ(read(h.db), kDb + "new");
}

// Undoing a promotion puts back what was replaced; a new output that
// replaced nothing goes only when the scan that made it undoes its own
// promotion, never on a record's word.
TEST(ScanPromotion, ANewOutputThatReplacedNothingGoesOnlyByItsOwnScan) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "its own scan" : "a record on disk");
    HalfPromoted h;
    h.record.direction = graph::PromotionDirection::Back;
    h.record.entries[0].replaces = false;
    fs::remove(graph::backup_path_for(h.record.entries[0].staged));
    if (own) {
      ASSERT_TRUE(graph::undo_own_promotion(h.scope(), h.record));
    } else {
      ASSERT_TRUE(graph::write_promotion_record(h.file(), h.record));
      ASSERT_TRUE(graph::settle_promotion(h.scope()));
    }
    EXPECT_EQ(fs::exists(h.db), !own);
    EXPECT_EQ(read(h.summary), kSummary + "old");
    EXPECT_FALSE(fs::exists(graph::promotion_record_path(h.db)));
  }
}

// A reader settles a record through the folder it opened for the
// database: that folder swapped for a link into ~/.ssh before the settling
// begins or before any of its steps changes nothing there. The settling
// either finishes in the folder opened or is refused naming the record.
TEST(ScanPromotion, AReaderSettlesInTheFolderItOpenedWhateverTakesItsPlace) {
  for (int moment = 0;; ++moment) {
    SCOPED_TRACE("swapped at moment " + std::to_string(moment));
    HalfPromoted h;
    const fs::path ssh = h.base / "home/.ssh";
    fs::create_directories(ssh);
    put(ssh / "authorized_keys", "ssh-ed25519 AAAA operator\n");
    ASSERT_TRUE(graph::write_promotion_record(h.file(), h.record));
    const fs::path aside = h.base / "o.aside";
    bool swapped = false;
    const auto swap = [&] {
      fs::rename(h.dir, aside);
      fs::create_directory_symlink(ssh, h.dir);
      swapped = true;
    };
    const graph::FileAt file = h.file();  // the folder is held from here
    if (moment == 0) swap();
    int steps = 0;
    graph::set_before_promotion_step([&](std::string_view, const fs::path&) {
      if (++steps == moment && !swapped) swap();
    });
    const auto settled = graph::settle_interrupted_promotion(file);
    graph::set_before_promotion_step({});
    if (!swapped) {
      ASSERT_TRUE(settled) << settled.error();
      break;  // past the last step
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(ssh), fs::directory_iterator()), 1);
    EXPECT_EQ(read(ssh / "authorized_keys"), "ssh-ed25519 AAAA operator\n");
    if (!settled) {
      EXPECT_NE(settled.error().find("(" + graph::promotion_record_path(h.db).string() + ")"), std::string::npos)
          << settled.error();
      continue;
    }
    EXPECT_EQ(read(aside / "g.vorn"), kDb + "new");
    EXPECT_EQ(read(aside / "s.md"), kSummary + "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(aside), fs::directory_iterator()), 2);
  }
}

}  // namespace
