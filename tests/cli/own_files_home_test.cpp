// A home folder that holds the program's own files, as a real one does: its
// signing key at the default place, a database with its lock, an executed
// run's plan, journal, seal and receipts, a suggestion run and a once run
// folder in the receipts store, beside the operator's files and files that
// merely look like the program's. Every planner, route and once runs over
// the whole home; none of the program's files appears in any plan, and a
// route of the whole home executed and rolled back gives it back byte for
// byte while the earlier run can still be rolled back.
//
// The same road for the files the program holds: a quarantine inside the
// home, under a name of the operator's choosing, filled by an executed run,
// and an offload tier inside the home, copied to and not evicted. No rescan
// (in any mode) counts, groups or asks about what they hold, no planner or
// route names it, and after a later run has moved the home around the first
// run still rolls back whole (or purges every file it quarantined), and the
// offload still rolls back.
//
// And the life of a hold: quarantines in folders of the user's choosing,
// emptied by rollback or purge, shared by two runs, and every planner's
// destination inside a held folder; forged and stale marks. A rescan after
// every step counts every file of the user's there is.
#include "program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

const std::string kJournalLike =
    "[\n  {\n    \"op_id\": \"a\",\n    \"plan_id\": \"p\",\n    \"action\": {}\n  }\n]\n";

// A scratch folder holding a home and a working folder, and a shell that
// runs the program with that home.
class Home {
 public:
  fs::path home() const { return base_ / "home"; }

  void put(const std::string& relative, const std::string& text) {
    fs::create_directories((home() / relative).parent_path());
    std::ofstream(home() / relative, std::ios::binary) << text;
  }

  // Every regular file below `root` as relative path -> content.
  static std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.symlink_status().type() == fs::file_type::regular) {
        files[fs::relative(entry.path(), root).string()] = read_whole_file(entry.path());
      }
    }
    return files;
  }

  ProgramRun run(const std::string& block, const std::string& input = "") {
    const std::string script = "set -euo pipefail\nvd() { \"$VD\" \"$@\"; }\n" + block;
    std::ofstream(base_ / "in", std::ios::binary) << input;
    std::vector<std::string> env = {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1",
                                    "VD=" VD_BINARY_DIR "/bin/vantrel-dorrik"};
    return cli::testing::run_binary(base_, {"/bin/bash", "-c", script}, std::move(env),
                                    {.input = base_ / "in", .folder = base_ / "work", .limits = {}});
  }

  const vd_test::TempDir tmp_{"vd-own-home"};
  const fs::path base_ = tmp_.path();
};

class HomeFixture : public ::testing::Test, public Home {};

class OwnFilesHome : public HomeFixture {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "work" / "out");
    // The operator's files, and some that resemble the program's.
    put("inbox/a.txt", "hello\n");
    put("inbox/sub/b.txt", "hello\n");
    put("inbox/notes.md", "# notes\n");
    put("inbox/photo.jpg", "not really a photo");
    put("inbox/song.mp3", "not really audio");
    put("inbox/sub/report.pdf", "%PDF-1.4 not really");
    put(".bashrc", "alias ll='ls -l'\n");
    put(".profile", "PATH=$PATH\n");
    put("Downloads/setup.log", "installed\n");
    put("mine/journal.json", kJournalLike);  // no seal beside it
    put("mine/plan.json", "{\"plan_id\": \"x\", \"title\": \"my plan\"}\n");
    put("mine/empty.txt", "");
    put("mine/notes.txt", "notes\n");
    put("mine/notes.txt.sig", "-----BEGIN PGP SIGNATURE-----\n");
    for (const auto& [path, content] : files_below(home())) users_.insert(path);
    // The program's: its key, a database with its lock, an executed run's
    // plan, journal, seal and receipts, a suggestion run, a once run.
    const ProgramRun made = run(
        "vd generate-signing-key\n"
        "vd scan ~/inbox --mode full --db ~/g.vorn --output out/first-summary.md\n"
        "vd suggest ~/inbox --db ~/g.vorn --output ~/out --scan-mode full\n"
        "vd structure-plan --db ~/g.vorn --destination-root ~/inbox --output ~/plans/plan.json 2> out/plan.log\n"
        "ack=$(sed -n 's/^To execute this plan: --approval-ack \"\\(.*\\)\"$/\\1/p' out/plan.log)\n"
        "vd execute --plan ~/plans/plan.json --journal ~/runs/journal.json --approved-by ana --approval-ack \"$ack\"\n"
        "vd once ~/inbox\n");
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const auto& [path, content] : files_below(home())) {
      if (!users_.contains(path) && !path.starts_with("inbox/")) program_.insert((home() / path).string());
    }
  }

  // The program's files a text names: as a quoted JSON string, after a
  // space, or as the source of a route line.
  std::vector<std::string> program_files_in(const std::string& text) const {
    std::vector<std::string> named;
    for (const std::string& path : program_) {
      if (text.find("\"" + path + "\"") != std::string::npos || text.find(" " + path + "\n") != std::string::npos ||
          text.find(" " + path + " ") != std::string::npos || text.find(path + " -> ") != std::string::npos) {
        named.push_back(path);
      }
    }
    return named;
  }

  std::set<std::string> users_;    // relative to the home, as first written
  std::set<std::string> program_;  // absolute
};

TEST_F(OwnFilesHome, NoPlannerRouteOrOnceProposesTheProgramsFiles) {
  // The files the set-up made include every kind the home must hold.
  for (const char* made : {"/.config/vantrel-dorrik/signing_key.json", "/g.vorn", "/g.vorn.dorrik.lock",
                           "/plans/plan.json", "/runs/journal.json", "/runs/journal.json.sig",
                           "/runs/journal.receipts.jsonl", "/runs/journal.json.lock",
                           "/suggested_structure_receipt.json", "/.governance/receipts/vantrel-dorrik-execute/"}) {
    EXPECT_TRUE(std::any_of(program_.begin(), program_.end(), [&](const std::string& p) {
      return p.find(made) != std::string::npos;
    })) << made;
  }

  const ProgramRun scanned = run("vd scan ~ --mode full --db out/h.vorn --output out/h-summary.md\n");
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  // The scan counts the operator's files alone.
  const std::size_t users = files_below(home()).size() - program_.size();
  EXPECT_NE(scanned.err.find(fmt::format("Scanned {} files", users)), std::string::npos) << scanned.err;

  // Every planner over the whole home; some find nothing of their kind.
  const std::vector<std::pair<std::string, std::string>> planners = {
      {"out/quarantine.json", "vd plan --db out/h.vorn --quarantine q --output out/quarantine.json"},
      {"out/hardlink.json", "vd hardlink-plan --db out/h.vorn --output out/hardlink.json"},
      {"out/caches.json",
       "vd caches-plan --db out/h.vorn --quarantine-root q2 --output out/caches.json --min-stale-score 0"},
      {"out/inbox.json", "vd inbox-plan --db out/h.vorn --destination-root ~/Sorted --output out/inbox.json --roots ~"},
      {"out/photos.json", "vd photos-plan --db out/h.vorn --destination-root ~/Pictures --output out/photos.json"},
      {"out/dj.json", "vd dj-plan --db out/h.vorn --destination-root ~/Music --output out/dj.json"},
      {"out/migration.json",
       "vd migration-plan --db out/h.vorn --destination-root ~/Shelves --output out/migration.json"},
      {"out/models.json", "vd models-plan --db out/h.vorn --destination-root ~/Models --output out/models.json"},
      {"out/structure.json", "vd structure-plan --db out/h.vorn --destination-root ~ --output out/structure.json"},
      {"out/route.json", "vd route ~ --plan-out out/route.json"},
  };
  std::string decisions;
  for (int i = 0; i < 100; ++i) decisions += "d\n";
  ASSERT_EQ(run("vd review --db out/h.vorn\n", decisions).status, 0);
  std::size_t planned = 0;
  std::size_t acting = 0;
  for (const auto& [plan, command] : planners) {
    const ProgramRun r = run(command + "\n");
    EXPECT_TRUE(program_files_in(r.out + r.err).empty()) << command << "\n" << r.out << r.err;
    if (!fs::exists(base_ / "work" / plan)) continue;
    ++planned;
    const std::string text = read_whole_file(base_ / "work" / plan);
    const std::vector<std::string> named = program_files_in(text);
    EXPECT_TRUE(named.empty()) << command << " plans " << named.front();
    // A plan that moves something tells how to run it.
    if (text.find("\"source_path\"") != std::string::npos || text.find("\"source\"") != std::string::npos) {
      ++acting;
      EXPECT_NE(("\n" + r.err).find("\nTo execute this plan: --approval-ack \""), std::string::npos) << command << "\n" << r.err;
    }
  }
  EXPECT_GE(planned, 4u);
  EXPECT_GE(acting, 4u);
  // The operator's files go, the look-alikes with them: route moves every
  // file, structure-plan the loose ones.
  const std::string routed = read_whole_file(base_ / "work" / "out/route.json");
  for (const char* mine : {"mine/journal.json\"", "mine/plan.json\"", "mine/notes.txt.sig\"", "mine/empty.txt\"",
                           ".bashrc\""}) {
    EXPECT_NE(routed.find(mine), std::string::npos) << "route leaves out the operator's " << mine;
  }
  EXPECT_NE(read_whole_file(base_ / "work" / "out/structure.json").find(".bashrc\""), std::string::npos);

  // once over the whole home, its own receipts store in it.
  const ProgramRun once = run("vd once ~ --mode full\n");
  ASSERT_EQ(once.status, 0) << once.err;
  const std::size_t at = once.err.find("run_dir: ") + 9;
  const std::string run_dir = once.err.substr(at, once.err.find('\n', at) - at);
  const std::string once_plan = read_whole_file(fs::path(run_dir) / "structure_plan.json");
  ASSERT_FALSE(once_plan.empty()) << once.err;
  EXPECT_TRUE(program_files_in(once_plan).empty()) << program_files_in(once_plan).front();
}

TEST_F(OwnFilesHome, RouteOfTheWholeHomeRollsBackAndTheEarlierRunStillDoes) {
  const ProgramRun planned = run("vd route ~ --plan-out ~/r.json 2> out/route.log\n");
  ASSERT_EQ(planned.status, 0) << planned.err;
  const std::string ack_line = read_whole_file(base_ / "work" / "out" / "route.log");
  ASSERT_NE(ack_line.find("To execute this plan: --approval-ack \""), std::string::npos) << ack_line;
  const auto before = files_below(home());

  const ProgramRun routed = run(
      "ack=$(sed -n 's/^To execute this plan: --approval-ack \"\\(.*\\)\"$/\\1/p' out/route.log)\n"
      "vd route ~ --execute --plan ~/r.json --journal ~/runs/route-journal.json --approved-by ana "
      "--approval-ack \"$ack\"\n");
  ASSERT_EQ(routed.status, 0) << routed.out << routed.err;
  // The key and the earlier run's files stayed where they were.
  for (const std::string& path : program_) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(home() / "Vantrel Routed" / "Reference" / "notes.md"));

  const ProgramRun rolled = run("vd rollback ~/runs/route-journal.json\n");
  ASSERT_EQ(rolled.status, 0) << rolled.err;
  auto after = files_below(home());
  // What the route run wrote beside its own journal is all that is new.
  for (const char* own : {"runs/route-journal.json", "runs/route-journal.json.sig", "runs/route-journal.json.lock",
                          "runs/route-journal.receipts.jsonl"}) {
    EXPECT_EQ(after.erase(own), 1u) << own;
  }
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(home() / "Vantrel Routed"));

  // The earlier run can still be rolled back: its files return to the inbox.
  const ProgramRun earlier = run("vd rollback ~/runs/journal.json\n");
  ASSERT_EQ(earlier.status, 0) << earlier.err;
  EXPECT_EQ(read_whole_file(home() / "inbox" / "a.txt"), "hello\n");
  EXPECT_EQ(read_whole_file(home() / "inbox" / "sub" / "report.pdf"), "%PDF-1.4 not really");
}

// Content of its own size for each seed: every pair of copies stands alone
// among sizes, so the quick and metadata scans confirm nothing but a pair.
std::string content_of(int seed) {
  std::string text(2048 + 512 * static_cast<std::size_t>(seed), static_cast<char>('a' + seed));
  text.front() = '#';
  return text;
}

// A home the program holds some of: the checks every rescan and every plan
// must pass, with `held` the folder's name below the home.
class HeldFixture : public HomeFixture {
 protected:
  // The lines of `text` that name anything below the held folder.
  std::string naming_held(const std::string& text) const {
    std::string lines;
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t end = std::min(text.find('\n', from), text.size());
      const std::string line = text.substr(from, end - from);
      if (line.find(held_ + "/") != std::string::npos || line.find(".vantrel-dorrik-hold") != std::string::npos) {
        lines += line + "\n";
      }
      from = end + 1;
    }
    return lines;
  }

  // A rescan of the whole home in `mode`: nothing held is counted, grouped,
  // reported or asked about; `users` files are scanned (none: not counted).
  void rescan(const std::string& mode, std::optional<std::size_t> users) {
    SCOPED_TRACE(mode);
    const std::string out = "out/" + mode;
    const ProgramRun scanned = run(fmt::format(
        "vd scan ~ --mode {0} --db {1}.vorn --output {1}.md --stats {1}-stats.json --report-json {1}-report.json\n",
        mode, out));
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    const std::string summary = read_whole_file(base_ / "work" / (out + ".md"));
    for (const std::string& text : {scanned.out + scanned.err, summary, read_whole_file(base_ / "work" / (out + "-stats.json")),
                                    read_whole_file(base_ / "work" / (out + "-report.json"))}) {
      EXPECT_EQ(naming_held(text), "");
    }
    if (users) EXPECT_NE(scanned.err.find(fmt::format("Scanned {} files", *users)), std::string::npos) << scanned.err;
    for (const char* figure : {"exact duplicate group", "candidate duplicate", "confirmed as exact duplicates"}) {
      EXPECT_EQ(summary.find(figure), std::string::npos) << summary;
    }
    if (mode == "full") EXPECT_NE(summary.find("No exact duplicates found."), std::string::npos) << summary;
    std::string skips;
    for (int i = 0; i < 20; ++i) skips += "s\n";
    const ProgramRun reviewed = run(fmt::format("vd review --db {}.vorn\n", out), skips);
    EXPECT_EQ(naming_held(reviewed.out + reviewed.err), "");
  }

  // Every planner over the database of a `mode`'s rescan and route over the
  // whole home: none names anything held; at least `acting` plan something
  // of what is left.
  void plans_leave_it_alone(const std::string& mode, std::size_t acting_at_least) {
    SCOPED_TRACE(mode);
    const std::string db = "out/" + mode + ".vorn";
    const std::vector<std::pair<std::string, std::string>> planners = {
        {"quarantine", "vd plan --db {db} --quarantine q2 --output {out}"},
        {"photos", "vd photos-plan --db {db} --destination-root ~/Photos --output {out}"},
        {"inbox", "vd inbox-plan --db {db} --destination-root ~/Sorted --output {out} --roots ~"},
        {"structure", "vd structure-plan --db {db} --destination-root ~ --include-review --output {out}"},
        {"caches", "vd caches-plan --db {db} --quarantine-root q3 --output {out} --min-stale-score 0"},
        {"hardlink", "vd hardlink-plan --db {db} --output {out}"},
        {"migration", "vd migration-plan --db {db} --destination-root ~/Shelves --output {out}"},
        {"dj", "vd dj-plan --db {db} --destination-root ~/DJ --output {out}"},
        {"models", "vd models-plan --db {db} --destination-root ~/ModelShelf --output {out}"},
        {"route", "vd route ~ --plan-out {out}"},
    };
    std::size_t acting = 0;
    for (const auto& [name, command] : planners) {
      const std::string out = fmt::format("out/{}-{}.json", mode, name);
      const std::string line = fmt::format(fmt::runtime(command), fmt::arg("db", db), fmt::arg("out", out));
      const ProgramRun r = run(line + "\n");
      EXPECT_EQ(naming_held(r.out + r.err), "") << line;
      if (!fs::exists(base_ / "work" / out)) continue;
      const std::string text = read_whole_file(base_ / "work" / out);
      EXPECT_EQ(naming_held(text), "") << line;
      acting += text.find("\"source_path\"") != std::string::npos || text.find("\"source\"") != std::string::npos;
    }
    EXPECT_GE(acting, acting_at_least);
  }

  // The home as it is, the program's files below it left out: its key and
  // whatever lies in a folder it holds.
  std::map<std::string, std::string> users_files() const {
    auto files = files_below(home());
    std::erase_if(files, [&](const auto& entry) {
      return entry.first.starts_with(".config/vantrel-dorrik/") || entry.first.starts_with(held_ + "/");
    });
    return files;
  }

  std::string held_;  // below the home
  std::map<std::string, std::string> before_;
};

// A home whose quarantine, under a name of the operator's choosing, lies in
// it and holds one copy of each duplicate pair, each pair where a planner
// looks: photos, music, models, the inbox, a cache.
class QuarantineHome : public HeldFixture {
 protected:
  void SetUp() override {
    held_ = "Sorted-out";
    fs::create_directories(base_ / "work" / "out");
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"Pictures/beach.jpg", "Pictures/Trip/beach.jpg"},   {"Music/song.mp3", "Music/Live/song.mp3"},
        {"Models/gguf/llama.gguf", "Models/gguf/b/llama.gguf"}, {"inbox/notes.txt", "Documents/notes.txt"},
        {".cache/app/blob.bin", ".cache/app/v2/blob.bin"},
    };
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      put(pairs[i].first, content_of(static_cast<int>(i)));
      put(pairs[i].second, content_of(static_cast<int>(i)));
    }
    put("Documents/letter.txt", "Dear Ana,\n");
    put("Downloads/setup.log", "installed\n");
    before_ = files_below(home());
    std::string decisions;
    for (int i = 0; i < 20; ++i) decisions += "d\n";
    const ProgramRun made = run(
        "vd generate-signing-key\n"
        "vd scan ~ --mode full --db out/first.vorn --output out/first.md\n"
        "vd review --db out/first.vorn\n"
        "vd plan --db out/first.vorn --quarantine ~/Sorted-out --output out/q.json 2> out/q.log\n"
        "ack=$(sed -n 's/^To execute this plan: --approval-ack \"\\(.*\\)\"$/\\1/p' out/q.log)\n"
        "vd execute --plan out/q.json --journal out/q-journal.json --approved-by ana --approval-ack \"$ack\"\n",
        decisions);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const auto& [path, text] : files_below(home() / held_)) {
      if (!path.starts_with(".vantrel-dorrik-hold")) quarantined_.push_back(home() / held_ / path);
    }
    ASSERT_EQ(quarantined_.size(), pairs.size());
  }

  std::vector<fs::path> quarantined_;
};

TEST_F(QuarantineHome, NoRescanOrPlanTakesItsFilesAndTheRunRollsBackWholeAfterALaterOne) {
  rescan("quick", std::nullopt);
  plans_leave_it_alone("quick", 4);
  rescan("metadata", before_.size() - quarantined_.size());
  plans_leave_it_alone("metadata", 4);

  // A later run moves the whole home about, the quarantine aside.
  const ProgramRun routed = run(
      "vd route ~ --plan-out out/r.json 2> out/r.log\n"
      "ack=$(sed -n 's/^To execute this plan: --approval-ack \"\\(.*\\)\"$/\\1/p' out/r.log)\n"
      "vd route ~ --execute --plan out/r.json --journal out/r-journal.json --approved-by ana --approval-ack \"$ack\"\n");
  ASSERT_EQ(routed.status, 0) << routed.out << routed.err;
  for (const fs::path& q : quarantined_) EXPECT_TRUE(fs::exists(q)) << q;

  const ProgramRun first = run("vd rollback out/q-journal.json\n");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE((first.out + first.err).find(fmt::format("{} restored", quarantined_.size())), std::string::npos)
      << first.out << first.err;
  ASSERT_EQ(run("vd rollback out/r-journal.json\n").status, 0);
  EXPECT_EQ(users_files(), before_);
  // The quarantine the run made went with its mark.
  EXPECT_FALSE(fs::exists(home() / held_));
}

TEST_F(QuarantineHome, APurgeAfterARescanDeletesEveryFileItQuarantined) {
  rescan("full", before_.size() - quarantined_.size());
  plans_leave_it_alone("full", 4);
  const ProgramRun purged = run(
      "vd purge --journal out/q-journal.json --approved-by ana --ttl-override --approval-ack "
      "\"I understand this permanently deletes quarantined files and cannot be undone\"\n");
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  const std::string said = purged.out + purged.err;
  const std::size_t line = said.find("purged:");
  ASSERT_NE(line, std::string::npos) << said;
  EXPECT_NE(said.substr(line, said.find('\n', line) - line).find(fmt::format(" {} file(s)", quarantined_.size())),
            std::string::npos)
      << said;
  for (const fs::path& q : quarantined_) EXPECT_FALSE(fs::exists(q)) << q;
  // The copies kept are all there.
  auto kept = users_files();
  EXPECT_EQ(kept.size(), before_.size() - quarantined_.size());
  for (const auto& [path, text] : kept) EXPECT_EQ(before_.at(path), text) << path;
}

// An offload tier inside the home, copied to and not evicted: its copies
// are the program's until the offload ends. After a later run moved the
// sources away, offload-rollback brings them back from those copies.
class TierHome : public HeldFixture {
 protected:
  void SetUp() override {
    held_ = "Archive-tier";
    fs::create_directories(base_ / "work" / "out");
    put("Videos/film.mkv", content_of(1));
    put("Videos/clip.mov", content_of(2));
    put("Pictures/beach.jpg", content_of(3));
    put("Documents/letter.txt", "Dear Ana,\n");
    before_ = files_below(home());
    const ProgramRun made = run(
        "vd generate-signing-key\n"
        "vd offload-plan --dest-root ~/Archive-tier --output out/o.json --relative-to ~ "
        "--sources \"$HOME/Videos/film.mkv,$HOME/Videos/clip.mov,$HOME/Pictures/beach.jpg\" 2> out/o.log\n"
        "ack=$(sed -n 's/^To copy: --approval-ack \"\\(.*\\)\"$/\\1/p' out/o.log)\n"
        "vd offload-copy --plan out/o.json --journal out/o-journal.json --approved-by ana --approval-ack \"$ack\"\n");
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    ASSERT_EQ(files_below(home() / held_).size(), 5u);  // the three copies, the mark and its lock
  }
};

TEST_F(TierHome, NoPlanTakesTheCopiesAndTheOffloadRollsBackAfterALaterRun) {
  rescan("full", before_.size());
  plans_leave_it_alone("full", 3);
  const ProgramRun routed = run(
      "vd route ~ --plan-out out/r.json 2> out/r.log\n"
      "ack=$(sed -n 's/^To execute this plan: --approval-ack \"\\(.*\\)\"$/\\1/p' out/r.log)\n"
      "vd route ~ --execute --plan out/r.json --journal out/r-journal.json --approved-by ana --approval-ack \"$ack\"\n");
  ASSERT_EQ(routed.status, 0) << routed.out << routed.err;
  ASSERT_FALSE(fs::exists(home() / "Videos/film.mkv"));

  // The route took the sources from their places: the offload's rollback
  // writes nothing there and names each one, and the route's rollback puts
  // them back.
  const ProgramRun rolled = run("vd offload-rollback --journal out/o-journal.json\n");
  EXPECT_EQ(rolled.status, 1) << rolled.out << rolled.err;
  for (const char* source : {"Videos/film.mkv", "Videos/clip.mov", "Pictures/beach.jpg"}) {
    EXPECT_NE(rolled.err.find(fmt::format("left: {}: it is gone from its place", (home() / source).string())),
              std::string::npos)
        << source << rolled.err;
  }
  const ProgramRun routed_back = run("vd rollback out/r-journal.json\n");
  ASSERT_EQ(routed_back.status, 0) << routed_back.out << routed_back.err;
  for (const char* source : {"Videos/film.mkv", "Videos/clip.mov", "Pictures/beach.jpg"}) {
    EXPECT_EQ(read_whole_file(home() / source), before_.at(source)) << source;
  }
  // The offload is over: the tier holds the operator's files now.
  EXPECT_FALSE(fs::exists(home() / held_ / ".vantrel-dorrik-hold"));
  EXPECT_FALSE(fs::exists(home() / held_ / ".vantrel-dorrik-hold.lock"));
}

// A home whose quarantines and tiers live and end as a user's would: each
// step is followed by a rescan of the whole home, which must count every
// file of the operator's there is (only the copies a run keeps in a
// quarantine, the key, and a mark with its lock are the program's).
class HoldHome : public Home {
 public:
  HoldHome() {
    fs::create_directories(base_ / "work" / "out");
    put("Documents/letter.txt", "Dear Ana,\n");
    put("Downloads/setup.log", "installed\n");
    made_ = run("vd generate-signing-key\n");
  }

  const ProgramRun& made() const { return made_; }
  std::string at(const std::string& relative) const {
    return relative.empty() ? home().string() : (home() / relative).string();
  }
  std::string journal(const std::string& name) const { return (base_ / "work" / "out" / (name + ".json")).string(); }

  // Two pairs of copies under `folder`, each content its own, then one
  // copy of each quarantined into `quarantine` (below the home) by a run
  // whose journal is out/{name}.json: a full scan, a review deciding every
  // group, the plan and its execution.
  void put_pairs(const std::string& folder, int seed) {
    for (int i = 0; i < 2; ++i) {
      put(fmt::format("{}/{}.bin", folder, i), content_of(seed + i));
      put(fmt::format("{}/copy/{}.bin", folder, i), content_of(seed + i));
    }
  }
  ProgramRun quarantine_pairs(const std::string& folder, int seed, const std::string& quarantine,
                              const std::string& name) {
    put_pairs(folder, seed);
    quarantines_.insert(quarantine);
    std::string decisions;
    for (int i = 0; i < 10; ++i) decisions += "d\n";
    return run(fmt::format(
                   "vd scan ~ --mode full --db out/{0}.vorn --output out/{0}.md 2> /dev/null\n"
                   "vd review --db out/{0}.vorn > /dev/null 2>&1\n"
                   "vd plan --db out/{0}.vorn --quarantine ~/{1} --output out/{0}-plan.json 2> out/{0}.log\n"
                   "ack=$(sed -n 's/^To execute this plan: --approval-ack \"\\(.*\\)\"$/\\1/p' out/{0}.log)\n"
                   "vd execute --plan out/{0}-plan.json --journal out/{0}.json --approved-by ana --approval-ack \"$ack\"\n",
                   name, quarantine),
               decisions);
  }

  // The operator's files in the home now: every regular file but the key,
  // once's receipts store, a mark and its lock (and its new text a kill
  // left beside it), and a copy a quarantine
  // keeps (below it at its source's whole path).
  std::set<std::string> users() const {
    const std::string below = home().native().substr(1);
    std::set<std::string> out;
    for (const auto& [path, text] : files_below(home())) {
      if (path.starts_with(".config/vantrel-dorrik/") || path.starts_with(".governance/receipts/")) continue;
      const std::string name = fs::path(path).filename().native();
      if (name.starts_with(".vantrel-dorrik-hold")) continue;
      // The mark's new text, left by a run killed before it took its name.
      if (name.starts_with("..vantrel-dorrik-hold.") && name.ends_with(".tmp")) continue;
      if (std::ranges::any_of(quarantines_, [&](const std::string& q) { return path.starts_with(q + "/" + below + "/"); }) &&
          !put_in_quarantine_.contains(path)) {
        continue;
      }
      if (copies_.contains(path)) continue;
      out.insert(path);
    }
    return out;
  }

  // A rescan of the whole home: it counts every file of the operator's
  // there is. Its standard error.
  std::string rescan(const std::string& step) {
    const ProgramRun scanned = run("vd scan ~ --mode metadata --db out/rescan.vorn --output out/rescan.md\n");
    EXPECT_EQ(scanned.status, 0) << step << "\n" << scanned.err;
    EXPECT_NE(scanned.err.find(fmt::format("Scanned {} files", users().size())), std::string::npos)
        << step << ": the operator's files are " << fmt::format("{}", fmt::join(users(), ", ")) << "\n"
        << scanned.err;
    return scanned.err;
  }

  // The text of a folder's mark, "" when there is none.
  std::string mark_of(const std::string& folder) const {
    const fs::path mark = home() / folder / ".vantrel-dorrik-hold";
    return fs::exists(mark) ? read_whole_file(mark) : std::string();
  }
  bool lock_of(const std::string& folder) const { return fs::exists(home() / folder / ".vantrel-dorrik-hold.lock"); }

  // A command refused, naming `folder` (below the home) and, when given,
  // more the refusal must say.
  void refused(const std::string& command, const std::string& folder, const std::string& also = {}) {
    const ProgramRun r = run(command + "\n");
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 0) << command << "\n" << said;
    EXPECT_NE(said.find(at(folder)), std::string::npos) << command << "\n" << said;
    if (!also.empty()) EXPECT_NE(said.find(also), std::string::npos) << command << "\n" << said;
  }

 private:
  ProgramRun made_;

 public:
  // The quarantines below the home, whose copies of the user's files are
  // the program's.
  std::set<std::string> quarantines_;
  // The copies an offload keeps on its tier (paths below the home) while
  // its run lasts.
  std::set<std::string> copies_;
  // The user's own files put inside a quarantine (paths below the home).
  std::set<std::string> put_in_quarantine_;

  // The path below the home of the copy a quarantine `q` keeps of the file
  // `relative` (below the home): under its source's whole path.
  std::string kept_in(const std::string& q, const std::string& relative) const {
    return q + "/" + home().native().substr(1) + "/" + relative;
  }
  // The plan's acknowledgement read from the log its planner wrote.
  static std::string ack_of(const std::string& log, const std::string& what = "execute this plan") {
    return fmt::format("ack=$(sed -n 's/^To {}: --approval-ack \"\\(.*\\)\"$/\\1/p' {})\n", what, log);
  }
  // A mark written by hand into `folder` (below the home) for a run of
  // `plan` whose journal is `journal`, naming `files`, as the program
  // writes one (this user's, mode 0600, for this very folder).
  void forge_mark(const std::string& folder, const std::string& journal, const std::string& plan,
                  const std::vector<std::string>& files) {
    struct stat st {};
    ASSERT_EQ(::stat(at(folder).c_str(), &st), 0);
    std::string named;
    for (const std::string& f : files) named += (named.empty() ? "\"" : ", \"") + f + "\"";
    put(folder + "/.vantrel-dorrik-hold",
        fmt::format("{{\"vantrel_dorrik_hold\": \"x\", \"folder\": \"{}\", \"device\": {}, \"inode\": {}, "
                    "\"runs\": [{{\"kind\": \"quarantine\", \"plan_id\": \"{}\", \"journal\": \"{}\", "
                    "\"files\": [{}]}}]}}\n",
                    at(folder), st.st_dev, st.st_ino, plan, journal, named));
    ::chmod((home() / folder / ".vantrel-dorrik-hold").c_str(), 0600);
  }
};

// The life of a hold, as a table of homes: a quarantine in a folder of the
// user's; one in an empty folder the user made, fully rolled back; one
// emptied by purge; two runs sharing one, rolled back one by one; a
// destination of each planner, route, once and the offload inside a held
// folder, at plan time and again at execute. Nothing of the user's is ever
// hidden, a mark goes with its last run, and every refusal names its
// folder.
TEST(HoldLife, AHoldLastsWhileItsRunsFilesAreThereAndAHeldFolderIsTheProgramsAlone) {
  const std::string held_rule = "while that run has files there";
  struct Case {
    std::string name;
    std::function<void(HoldHome&)> steps;
  };
  const std::vector<Case> cases = {
      {"a quarantine in a folder of the user's",
       [&](HoldHome& h) {
         h.put_pairs("Pairs", 1);
         std::string decisions;
         for (int i = 0; i < 10; ++i) decisions += "d\n";
         ASSERT_EQ(h.run("vd scan ~ --mode full --db out/d.vorn --output out/d.md\nvd review --db out/d.vorn\n",
                         decisions)
                       .status,
                   0);
         const std::string plan = "vd plan --db out/d.vorn --output out/mine.json --quarantine ";
         h.refused(plan + "~/Documents", "Documents", "letter.txt, which is not the program's");
         h.refused(plan + "~", "", "is the home folder");
         h.refused(plan + "~/.config/vantrel-dorrik", ".config/vantrel-dorrik", "configuration folder");
         h.refused("vd caches-plan --db out/d.vorn --output out/c.json --quarantine-root ~/Documents", "Documents",
                   "letter.txt");
         // A plan made while the folder was new; the user's file put there
         // since stops simulate and execute, and nothing moves.
         ASSERT_EQ(h.run(plan + "~/Later 2> out/later.log\n").status, 0);
         h.put("Later/mine.txt", "mine");
         h.refused("vd simulate --plan out/mine.json", "Later", "mine.txt, which is not the program's");
         h.refused("ack=$(sed -n 's/^To execute this plan: --approval-ack \"\\(.*\\)\"$/\\1/p' out/later.log)\n"
                   "vd execute --plan out/mine.json --journal out/later.json --approved-by ana --approval-ack \"$ack\"",
                   "Later", "mine.txt");
         EXPECT_EQ(h.mark_of("Later"), "");
         const std::string err = h.rescan("after the refusals");
         EXPECT_EQ(err.find("left out:"), std::string::npos) << err;
       }},
      {"an empty folder the user made, fully rolled back",
       [&](HoldHome& h) {
         fs::create_directories(h.home() / "Empty");
         ASSERT_EQ(h.quarantine_pairs("Pairs", 1, "Empty", "empty").status, 0);
         const std::string err = h.rescan("with the run's files in the quarantine");
         EXPECT_NE(err.find("left out: 2 files, 5.5 KB in Empty, held for the quarantine of journal " +
                            h.journal("empty")),
                   std::string::npos)
             << err;
         EXPECT_NE(read_whole_file(h.home().parent_path() / "work/out/rescan.md").find("- left out: 2 files"),
                   std::string::npos);
         h.refused("vd scan ~/Empty --db out/e.vorn --output out/e.md", "Empty", held_rule);
         ASSERT_EQ(h.run("vd rollback out/empty.json\n").status, 0);
         EXPECT_EQ(h.mark_of("Empty"), "");
         EXPECT_FALSE(h.lock_of("Empty"));
         EXPECT_TRUE(fs::is_directory(h.home() / "Empty"));  // the user's folder stays
         h.put("Empty/new.txt", "mine now");
         const std::string after = h.rescan("after the rollback");
         EXPECT_EQ(after.find("left out:"), std::string::npos) << after;
         EXPECT_EQ(h.run("vd scan ~/Empty --db out/e.vorn --output out/e.md\n").status, 0);
       }},
      {"one emptied by purge",
       [&](HoldHome& h) {
         ASSERT_EQ(h.quarantine_pairs("Pairs", 1, "Purged", "purged").status, 0);
         h.rescan("with the run's files in the quarantine");
         const ProgramRun purged = h.run(
             "vd purge --journal out/purged.json --approved-by ana --ttl-override --approval-ack "
             "\"I understand this permanently deletes quarantined files and cannot be undone\"\n");
         ASSERT_EQ(purged.status, 0) << purged.err;
         EXPECT_EQ(h.mark_of("Purged"), "");
         EXPECT_FALSE(h.lock_of("Purged"));
         h.put("Purged/new.txt", "mine now");
         h.rescan("after the purge");
         const ProgramRun routed = h.run("vd route ~/Purged --plan-out out/p-route.json\n");
         EXPECT_EQ(routed.status, 0) << routed.err;
         EXPECT_NE(read_whole_file(h.home().parent_path() / "work/out/p-route.json").find("Purged/new.txt"),
                   std::string::npos);
       }},
      {"two runs sharing one, rolled back one by one",
       [&](HoldHome& h) {
         ASSERT_EQ(h.quarantine_pairs("PairsA", 1, "Shared", "one").status, 0);
         ASSERT_EQ(h.quarantine_pairs("PairsB", 5, "Shared", "two").status, 0);
         const std::string mark = h.mark_of("Shared");
         EXPECT_NE(mark.find(h.journal("one")), std::string::npos) << mark;
         EXPECT_NE(mark.find(h.journal("two")), std::string::npos) << mark;
         std::string err = h.rescan("with both runs' files in the quarantine");
         EXPECT_NE(err.find("left out: 4 files, "), std::string::npos) << err;
         EXPECT_NE(err.find(fmt::format("held for the quarantine of journal {}, the quarantine of journal {}",
                                        h.journal("one"), h.journal("two"))),
                   std::string::npos)
             << err;
         ASSERT_EQ(h.run("vd rollback out/one.json\n").status, 0);
         EXPECT_EQ(h.mark_of("Shared").find(h.journal("one")), std::string::npos);
         EXPECT_NE(h.mark_of("Shared").find(h.journal("two")), std::string::npos);
         err = h.rescan("after the first rollback");
         EXPECT_NE(err.find("left out: 2 files, 9.5 KB in Shared, held for the quarantine of journal " +
                            h.journal("two") + "\n"),
                   std::string::npos)
             << err;
         ASSERT_EQ(h.run("vd rollback out/two.json\n").status, 0);
         // The folder the runs made went with the last of them.
         EXPECT_FALSE(fs::exists(h.home() / "Shared"));
         h.rescan("after the second rollback");
       }},
      {"an offload copy refused on the user's own file at its place",
       [&](HoldHome& h) {
         for (const char* f : {"f1", "f2", "f3"}) h.put(fmt::format("Src/{}.bin", f), fmt::format("{} of the source", f));
         h.put("Tier/Src/f2.bin", "the user's own f2, another content");
         const ProgramRun copied = h.run(
             "vd offload-plan --dest-root ~/Tier --output out/t.json --relative-to ~ --sources "
             "\"$HOME/Src/f1.bin,$HOME/Src/f2.bin,$HOME/Src/f3.bin\" 2> out/t.log\n" +
             HoldHome::ack_of("out/t.log", "copy") +
             "vd offload-copy --plan out/t.json --journal out/t-j.json --approved-by ana --approval-ack \"$ack\"\n");
         EXPECT_NE(copied.status, 0);
         EXPECT_NE(copied.err.find("destination exists and differs"), std::string::npos) << copied.err;
         // Only the copy made before the refusal is held, never the user's.
         h.copies_.insert("Tier/Src/f1.bin");
         EXPECT_NE(h.mark_of("Tier").find("Src/f1.bin"), std::string::npos) << h.mark_of("Tier");
         EXPECT_EQ(h.mark_of("Tier").find("Src/f2.bin"), std::string::npos) << h.mark_of("Tier");
         const std::string err = h.rescan("with the copy refused on the user's file");
         EXPECT_NE(err.find("left out: 1 file, "), std::string::npos) << err;
         ASSERT_EQ(h.run("vd offload-rollback --journal out/t-j.json\n").status, 0);
         h.copies_.clear();
         EXPECT_EQ(h.mark_of("Tier"), "");
         EXPECT_EQ(read_whole_file(h.home() / "Tier/Src/f2.bin"), "the user's own f2, another content");
         h.rescan("after the offload's rollback");
       }},
      {"a quarantine with one failed action and the user's file put at its place",
       [&](HoldHome& h) {
         h.put_pairs("Pairs", 1);
         std::string decisions;
         for (int i = 0; i < 10; ++i) decisions += "d\n";
         ASSERT_EQ(h.run("vd scan ~ --mode full --db out/f.vorn --output out/f.md 2> /dev/null\n"
                         "vd review --db out/f.vorn > /dev/null 2>&1\n"
                         "vd plan --db out/f.vorn --quarantine ~/Q --output out/f-plan.json 2> out/f.log\n",
                         decisions)
                       .status,
                   0);
         // One source edited after the review: its action fails.
         const std::string plan = read_whole_file(h.home().parent_path() / "work/out/f-plan.json");
         const std::string edited = plan.find("Pairs/copy/0.bin") != std::string::npos ? "Pairs/copy/0.bin" : "Pairs/0.bin";
         h.put(edited, "edited after the review");
         const ProgramRun ran = h.run(HoldHome::ack_of("out/f.log") +
                                      "vd execute --plan out/f-plan.json --journal out/f.json --approved-by ana "
                                      "--approval-ack \"$ack\"\n");
         EXPECT_EQ(ran.status, 4) << ran.err;
         h.quarantines_.insert("Q");
         const std::string mark = h.mark_of("Q");
         EXPECT_EQ(mark.find(edited), std::string::npos) << mark;  // never placed, never named
         // The user's file at the failed action's place is theirs.
         const std::string place = h.kept_in("Q", edited);
         h.put(place, "the user's, put where the failed action would have put its file");
         h.put_in_quarantine_.insert(place);
         h.rescan("with the user's file at the failed action's place");
         ASSERT_EQ(h.run("vd rollback out/f.json\n").status, 0);
         EXPECT_EQ(h.mark_of("Q"), "");
         EXPECT_TRUE(fs::exists(h.home() / place));
         h.rescan("after the rollback");
       }},
      {"hand-written marks naming a fake, a foreign, an unrelated and a copied journal",
       [&](HoldHome& h) {
         ASSERT_EQ(h.quarantine_pairs("Pairs", 1, "Q", "q").status, 0);
         h.put("Notes/a.txt", "note a");
         h.put("Notes/b.txt", "note b");
         const std::string out = (h.home().parent_path() / "work/out").native();
         std::ofstream(out + "/fake.json") << "[]\n";
         std::ofstream(out + "/fake.json.sig") << "x";
         fs::copy_file(out + "/q.json", out + "/copy.json");
         fs::copy_file(out + "/q.json.sig", out + "/copy.json.sig");
         std::ofstream(out + "/theirs.json") << "[]\n";
         std::ofstream(out + "/theirs.json.sig") << "x";
         for (const char* f : {"/theirs.json", "/theirs.json.sig"}) {
           ::chmod((out + f).c_str(), 0666);
           if (::geteuid() == 0) ASSERT_EQ(::chown((out + f).c_str(), 65534, 65534), 0);
         }
         const std::string plan_id = [&] {
           const std::string text = read_whole_file(out + "/q-plan.json");
           const std::size_t at = text.find("\"plan_id\": \"") + 12;
           return text.substr(at, text.find('"', at) - at);
         }();
         for (const std::string& journal : {"fake", "theirs", "q", "copy"}) {
           SCOPED_TRACE(journal);
           h.forge_mark("Notes", out + "/" + journal + ".json", plan_id, {"a.txt", "b.txt"});
           const std::string err = h.rescan("with a mark naming the journal " + journal);
           EXPECT_NE(err.find("a mark Notes/.vantrel-dorrik-hold that its journal does not bear out: journal " + out +
                              "/" + journal + ".json"),
                     std::string::npos)
               << err;
           EXPECT_NE(err.find("left out: 2 files, 5.5 KB in Q, held for"), std::string::npos) << err;
         }
         ASSERT_EQ(h.run("vd rollback out/q.json\n").status, 0);
         h.rescan("after the rollback");
       }},
      {"another user's mark in a folder that user shares",
       [&](HoldHome& h) {
         if (::geteuid() != 0) return;  // another user's file is made by root
         ASSERT_EQ(h.quarantine_pairs("Pairs", 1, "Q", "q").status, 0);
         fs::create_directories(h.home() / "Shared");
         ASSERT_EQ(::chown((h.home() / "Shared").c_str(), 65534, 65534), 0);
         ::chmod((h.home() / "Shared").c_str(), 01777);
         h.put("Shared/mine.txt", "root's own, in the shared folder");
         // That user's mark, naming root's file and root's own lasting run.
         h.forge_mark("Shared", h.journal("q"), "p", {"mine.txt"});
         ASSERT_EQ(::chown((h.home() / "Shared/.vantrel-dorrik-hold").c_str(), 65534, 65534), 0);
         const std::string err = h.rescan("with another user's mark");
         EXPECT_NE(err.find("a mark Shared/.vantrel-dorrik-hold that belongs to user 65534"), std::string::npos) << err;
         ASSERT_EQ(h.run("vd rollback out/q.json\n").status, 0);
         h.rescan("after the rollback");
       }},
      {"the mark's lock a FIFO, a link, or held by another process during rollback",
       [&](HoldHome& h) {
         ASSERT_EQ(h.quarantine_pairs("Pairs", 1, "Q", "q").status, 0);
         const std::string mark = h.mark_of("Q");
         const std::string lock = h.at("Q/.vantrel-dorrik-hold.lock");
         for (const std::string& made : {std::string("mkfifo ") + lock, "ln -s ~/Pairs/0.bin " + lock}) {
           SCOPED_TRACE(made);
           const ProgramRun refused = h.run("rm -f " + lock + "\n" + made + "\nvd rollback out/q.json\n");
           EXPECT_EQ(refused.status, 1) << refused.err;
           for (const std::string& said : {"mark " + h.at("Q/.vantrel-dorrik-hold") + " cannot be changed: its lock " +
                                               lock + " is a",
                                           std::string("move it out of the way and run the command again; nothing was "
                                                       "restored")}) {
             EXPECT_NE(refused.err.find(said), std::string::npos) << refused.err;
           }
           EXPECT_EQ(h.mark_of("Q"), mark);
           h.rescan("after the refused rollback");
         }
         // Held by another process: the rollback says it waits and for
         // whom, and refuses at the end of its wait, having moved nothing.
         const ProgramRun waited = h.run("rm -f " + lock + "\ntouch " + lock +
                                         "\nflock -o " + lock + " sleep 40 &\nholder=$!\nsleep 0.5\n"
                                         "vd rollback out/q.json && s=0 || s=$?\nkill $holder\nexit $s\n");
         const std::string said = waited.out + waited.err;
         EXPECT_EQ(waited.status, 1) << said;
         EXPECT_NE(said.find("waiting up to 15 s for the lock " + lock + " of mark " + h.at("Q/.vantrel-dorrik-hold") +
                             ", which process "),
                   std::string::npos)
             << said;
         EXPECT_NE(said.find(" (flock) holds"), std::string::npos) << said;
         EXPECT_NE(said.find("is held by process "), std::string::npos) << said;
         EXPECT_NE(said.find("nothing was restored"), std::string::npos) << said;
         EXPECT_EQ(h.mark_of("Q"), mark);
         h.rescan("after the rollback that waited");
         const ProgramRun back = h.run("vd rollback out/q.json\n");
         ASSERT_EQ(back.status, 0) << back.err;
         EXPECT_FALSE(fs::exists(h.home() / "Q"));
         h.rescan("after the rollback");
       }},
      {"an offload tier that already holds the user's files",
       [&](HoldHome& h) {
         h.put("Archive/old.jpg", content_of(9));
         h.put("Archive/Downloads/notes.txt", "the user's, beside the copy");
         const ProgramRun copied = h.run(
             "vd offload-plan --dest-root ~/Archive --output out/t.json --relative-to ~ --sources "
             "\"$HOME/Downloads/setup.log\" 2> out/t.log\n"
             "ack=$(sed -n 's/^To copy: --approval-ack \"\\(.*\\)\"$/\\1/p' out/t.log)\n"
             "vd offload-copy --plan out/t.json --journal out/t-j.json --approved-by ana --approval-ack \"$ack\"\n");
         ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
         ASSERT_TRUE(fs::exists(h.home() / "Archive/Downloads/setup.log"));
         h.copies_.insert("Archive/Downloads/setup.log");
         // Only the run's copy is held: the user's archive stays theirs.
         std::string err = h.rescan("with the run's copy on the tier");
         EXPECT_NE(err.find("left out: 1 file, 10 B in Archive, held for the offload of journal " +
                            (h.home().parent_path() / "work/out/t-j.json").string()),
                   std::string::npos)
             << err;
         // Its own folder for what route sorts would lie in the tier: refused.
         h.refused("vd route ~/Archive --plan-out out/x.json", "Archive", held_rule);
         const ProgramRun routed =
             h.run("vd route ~/Archive --destination-root ~/Sorted --plan-out out/a-route.json\n");
         ASSERT_EQ(routed.status, 0) << routed.err;
         const std::string plan = read_whole_file(h.home().parent_path() / "work/out/a-route.json");
         EXPECT_NE(plan.find("Archive/old.jpg"), std::string::npos) << plan;
         EXPECT_EQ(plan.find("Archive/Downloads/setup.log"), std::string::npos) << plan;
         ASSERT_EQ(h.run("vd offload-rollback --journal out/t-j.json\n").status, 0);
         h.copies_.clear();
         EXPECT_EQ(h.mark_of("Archive"), "");
         EXPECT_FALSE(h.lock_of("Archive"));
         EXPECT_TRUE(fs::exists(h.home() / "Archive/old.jpg"));
         EXPECT_TRUE(fs::exists(h.home() / "Archive/Downloads/notes.txt"));
         err = h.rescan("after the offload's rollback");
         EXPECT_EQ(err.find("left out:"), std::string::npos) << err;
       }},
      {"a destination of each planner, route, once and the offload inside a held folder",
       [&](HoldHome& h) {
         // Made before the folder was held: refused again at execute.
         ASSERT_EQ(h.run("vd scan ~ --mode full --db out/before.vorn --output out/before.md 2> /dev/null\n"
                         "vd inbox-plan --db out/before.vorn --destination-root ~/Held/s --output out/s.json "
                         "--roots ~ 2> out/s.log\n"
                         "vd route ~/Documents --destination-root ~/Held/r --plan-out out/r.json 2> out/r.log\n"
                         "vd offload-plan --dest-root ~/Held/t --output out/o.json --relative-to ~ --sources "
                         "\"$HOME/Downloads/setup.log\" 2> out/o.log\n")
                       .status,
                   0);
         ASSERT_EQ(h.quarantine_pairs("Pairs", 1, "Held", "held").status, 0);
         h.rescan("with the run's files in the quarantine");
         ASSERT_EQ(h.run("vd scan ~ --mode full --db out/h.vorn --output out/h.md 2> /dev/null\n").status, 0);
         for (const std::string& command : {
                  std::string("vd photos-plan --db out/h.vorn --destination-root ~/Held/p --output out/x.json"),
                  std::string("vd dj-plan --db out/h.vorn --destination-root ~/Held/d --output out/x.json"),
                  std::string("vd migration-plan --db out/h.vorn --destination-root ~/Held/m --output out/x.json"),
                  std::string("vd inbox-plan --db out/h.vorn --destination-root ~/Held/i --output out/x.json"),
                  std::string("vd models-plan --db out/h.vorn --destination-root ~/Held/md --output out/x.json"),
                  std::string("vd structure-plan --db out/h.vorn --destination-root ~/Held/s2 --output out/x.json"),
                  std::string("vd route ~/Documents --destination-root ~/Held/r2 --plan-out out/x.json"),
                  std::string("vd once ~/Documents --destination-root ~/Held/o"),
                  std::string("vd offload-plan --dest-root ~/Held/t2 --output out/x.json --relative-to ~ "
                              "--sources \"$HOME/Documents/letter.txt\""),
              }) {
           h.refused(command, "Held", held_rule);
           EXPECT_FALSE(fs::exists(h.home().parent_path() / "work/out/x.json")) << command;
         }
         // A quarantine may share the held quarantine, below it as in it.
         for (const std::string& command : {
                  std::string("vd caches-plan --db out/h.vorn --quarantine-root ~/Held --output out/x.json"),
                  std::string("vd caches-plan --db out/h.vorn --quarantine-root ~/Held/c --output out/x.json"),
                  std::string("vd plan --db out/h.vorn --quarantine ~/Held/q --output out/x.json"),
              }) {
           const ProgramRun r = h.run(command + "\nrm -f out/x.json\n");
           EXPECT_EQ((r.out + r.err).find(held_rule), std::string::npos) << command << "\n" << r.out << r.err;
         }
         const std::string ack = "ack=$(sed -n 's/^To execute this plan: --approval-ack \"\\(.*\\)\"$/\\1/p' out/{0}.log)\n";
         h.refused(fmt::format(fmt::runtime(ack), "s") +
                       "vd execute --plan out/s.json --journal out/s-j.json --approved-by ana --approval-ack \"$ack\"",
                   "Held", held_rule);
         h.refused(fmt::format(fmt::runtime(ack), "r") +
                       "vd route ~/Documents --destination-root ~/Held/r --execute --plan out/r.json --journal "
                       "out/r-j.json --approved-by ana --approval-ack \"$ack\"",
                   "Held", held_rule);
         h.refused("ack=$(sed -n 's/^To copy: --approval-ack \"\\(.*\\)\"$/\\1/p' out/o.log)\n"
                   "vd offload-copy --plan out/o.json --journal out/o-j.json --approved-by ana --approval-ack \"$ack\"",
                   "Held", held_rule);
         EXPECT_TRUE(fs::exists(h.home() / "Documents/letter.txt"));
         EXPECT_TRUE(fs::exists(h.home() / "Downloads/setup.log"));
         h.rescan("after the refusals");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldHome h;
    ASSERT_EQ(h.made().status, 0) << h.made().err;
    c.steps(h);
  }
}

// The new names the renameat2 calls of a traced run gave, in order.
std::vector<std::string> renamed_to_in_trace(const fs::path& trace) {
  std::vector<std::string> names;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("renameat2(")) continue;
    // renameat2(dirfd, "from", dirfd, "to", flags) = result
    std::vector<std::string> quoted;
    for (std::size_t at = line.find('"'); at != std::string::npos && quoted.size() < 2; at = line.find('"', at + 1)) {
      const std::size_t end = line.find('"', at + 1);
      if (end == std::string::npos) break;
      quoted.push_back(line.substr(at + 1, end - at - 1));
      at = end;
    }
    names.push_back(quoted.size() == 2 ? quoted[1] : std::string());
  }
  return names;
}

// A quarantine cut short before its mark named a file, at several points of
// its moves: killed (as by Ctrl-C or a crash), or stopped there (SIGSTOP)
// while the user looks around and then let go. Each time a whole-home
// rescan counts every file of the user's, and leaves out (naming the run)
// what the run put in the quarantine by its journal's word; a scan, route
// or watch of the quarantine is refused as after a settle; a hard-link plan
// made from that rescan names nothing in the quarantine; and the run rolls
// back whole, its mark going with it.
TEST(HoldLife, ARunCutShortBeforeItsMarkNamedAFileHoldsWhatItsJournalRecords) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string held_rule = "while that run has files there";
  HoldHome h;
  ASSERT_EQ(h.made().status, 0) << h.made().err;
  h.put_pairs("Pairs", 1);
  h.put_pairs("More", 3);
  h.quarantines_.insert("Q");
  std::string decisions;
  for (int i = 0; i < 10; ++i) decisions += "d\n";
  ASSERT_EQ(h.run("vd scan ~ --mode full --db out/c.vorn --output out/c.md 2> /dev/null\n"
                  "vd review --db out/c.vorn > /dev/null 2>&1\n"
                  "vd plan --db out/c.vorn --quarantine ~/Q --output out/c-plan.json 2> out/c.log\n",
                  decisions)
                .status,
            0);
  const fs::path out = h.home().parent_path() / "work/out";
  const auto execute = [&](const std::string& journal, const std::string& tracing) {
    // The leak check cannot run under a tracer: it is left out of the
    // traced runs.
    return HoldHome::ack_of("out/c.log") + "ASAN_OPTIONS=detect_leaks=0 strace -qq " + tracing + " -e trace=renameat2 \"$VD\" execute --plan " +
           "out/c-plan.json --approved-by ana --approval-ack \"$ack\" --journal " + journal;
  };
  // A run traced to learn where its moves fall among its renames.
  const ProgramRun traced = h.run(execute("out/traced.json", "-o out/trace.txt") + "\n");
  if (traced.status != 0 && traced.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace not permitted: " << traced.err;
  ASSERT_EQ(traced.status, 0) << traced.err;
  const std::vector<std::string> calls = renamed_to_in_trace(out / "trace.txt");
  std::vector<std::size_t> moves;  // the calls (from 1) that moved a file of the plan into the quarantine
  for (std::size_t k = 0; k < calls.size(); ++k) {
    if (calls[k].ends_with(".bin") && !calls[k].starts_with(".")) moves.push_back(k + 1);
  }
  ASSERT_EQ(moves.size(), 4u) << read_whole_file(out / "trace.txt");
  // The next rename writes the mark naming the files, once the journal
  // recorded them done.
  ASSERT_LT(moves.back(), calls.size());
  ASSERT_EQ(calls[moves.back()], ".vantrel-dorrik-hold") << read_whole_file(out / "trace.txt");
  ASSERT_EQ(h.run("vd rollback out/traced.json\n").status, 0);
  h.rescan("after the traced run's rollback");

  // What a stopped run leaves running: ended however the case ends.
  struct Reaper {
    fs::path out;
    ~Reaper() {
      for (const char* file : {"run.pid", "strace.pid"}) {
        const std::string pid = read_whole_file(out / file);
        if (const int n = std::atoi(pid.c_str()); n > 0) ::kill(n, SIGKILL);
        fs::remove(out / file);
      }
    }
  } const reaper{out};
  struct Point {
    std::string name;
    std::string signal;  // KILL: before the call; STOP: right after it
    std::size_t call;
    std::size_t moved;  // files in the quarantine then
  };
  const std::vector<Point> points = {
      {"killed before its first move", "KILL", moves[0], 0},
      {"killed after its first move", "KILL", moves[1], 1},
      {"killed after its last move, recorded done in its journal but not named in its mark", "KILL",
       moves.back() + 1, 4},
      {"stopped after its first move", "STOP", moves[0], 1},
      {"stopped after its last move", "STOP", moves.back(), 4},
  };
  int n = 0;
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    const std::string name = fmt::format("cut{}", ++n);
    const std::string journal = "out/" + name + ".json";
    const std::string inject = fmt::format("-e inject=renameat2:signal={}:when={}", point.signal, point.call);
    if (point.signal == "KILL") {
      const ProgramRun killed = h.run(execute(journal, "-o /dev/null " + inject) + " && s=0 || s=$?\necho $s\n");
      ASSERT_EQ(killed.out, "137\n") << killed.err;
    } else {
      // The trace of this point's run alone: what an earlier point's said
      // must not be read for it before the tracer starts anew.
      const std::string trace = "out/" + name + "-stop.txt";
      const ProgramRun stopped = h.run("rm -f " + trace + "\n" + execute(journal, "-o " + trace + " " + inject) +
                                       " > out/stop.out 2> out/stop.err &\n"
                                       "s=$!\necho $s > out/strace.pid\n"
                                       "for i in $(seq 1 2400); do\n"
                                       "  if grep -q 'stopped by SIGSTOP' " + trace + " 2> /dev/null; then\n"
                                       "    cat /proc/$s/task/$s/children > out/run.pid; exit 0\n"
                                       "  fi\n"
                                       "  sleep 0.05\n"
                                       "done\nexit 1\n");
      ASSERT_EQ(stopped.status, 0) << read_whole_file(out / "stop.err");
    }
    // The files of the plan moved there (a kill at the mark's rename leaves
    // its temporary file beside it too, the program's own).
    std::size_t in_quarantine = 0;
    if (fs::exists(h.home() / "Q")) {
      for (const auto& e : fs::recursive_directory_iterator(h.home() / "Q")) {
        const std::string file = e.path().filename().native();
        in_quarantine += e.is_regular_file() && file.ends_with(".bin") && !file.starts_with(".");
      }
    }
    ASSERT_EQ(in_quarantine, point.moved);
    EXPECT_EQ(h.mark_of("Q").find("\"files\": [\n"), std::string::npos) << h.mark_of("Q");  // named none yet
    const std::string err = h.rescan("with the run cut short");
    const std::string left = point.moved == 1 ? "left out: 1 file, " : fmt::format("left out: {} files, ", point.moved);
    if (point.moved > 0) {
      EXPECT_NE(err.find(left), std::string::npos) << err;
      EXPECT_NE(err.find("in Q, held for the quarantine of journal " + h.journal(name)), std::string::npos) << err;
      h.refused("vd scan ~/Q --db out/q.vorn --output out/q.md", "Q", held_rule);
      h.refused("vd route ~/Q --plan-out out/q-route.json", "Q", held_rule);
      h.refused("vd watch ~/Q --once --timeout-ms 1000", "Q", held_rule);
    } else {
      EXPECT_EQ(err.find("left out:"), std::string::npos) << err;
    }
    // A hard-link plan of a full scan made then links the pairs still
    // whole, and nothing in the quarantine.
    const ProgramRun linked = h.run("vd scan ~ --mode full --db out/hl.vorn --output out/hl.md > /dev/null 2>&1\n"
                                    "vd hardlink-plan --db out/hl.vorn --output out/hl.json\n");
    const std::string links = read_whole_file(out / "hl.json");
    EXPECT_EQ(links.find(h.at("Q")), std::string::npos) << links;
    if (point.moved < 4) {
      EXPECT_EQ(linked.status, 0) << linked.err;
      EXPECT_NE(links.find("\"Hardlink\""), std::string::npos) << links;
    } else {
      EXPECT_NE(linked.err.find("no DUP pairs"), std::string::npos) << linked.err;
    }
    fs::remove(out / "hl.json");
    if (point.signal == "STOP") {
      // Let go, the run ends as any: its mark names what it placed.
      const ProgramRun resumed = h.run("kill -CONT $(cat out/run.pid)\n"
                                       "for i in $(seq 1 2400); do\n"
                                       "  kill -0 $(cat out/strace.pid) 2> /dev/null || { rm out/run.pid out/strace.pid; exit 0; }\n"
                                       "  sleep 0.05\n"
                                       "done\nexit 1\n");
      ASSERT_EQ(resumed.status, 0);
      EXPECT_NE(h.mark_of("Q").find("\"files\": [\n"), std::string::npos) << h.mark_of("Q");
      const std::string ended = h.rescan("with the run let go and ended");
      EXPECT_NE(ended.find("left out: 4 files, "), std::string::npos) << ended;
    }
    const ProgramRun back = h.run("vd rollback " + journal + "\n");
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(h.mark_of("Q"), "");
    const std::string after = h.rescan("after the rollback");
    EXPECT_EQ(after.find("left out:"), std::string::npos) << after;
    if (::testing::Test::HasFailure()) return;
  }
}

// A file a run holds is known by what it is, and a file of the user's at its
// place stays theirs: an offload onto the user's identical file at the tier
// is refused there (as its dry run says), and neither that file nor another
// the user puts at that name (or at the name of a copy the run made, once
// that copy is gone) is held; a quarantined file deleted and written anew
// at its name (at the same inode where the disk gives it back), and one
// edited in place, are the user's at once, and once rollback leaves them
// the run ends. A whole-home rescan after every step counts every file of
// the user's.
TEST(HoldLife, AHeldFileIsKnownByWhatItIsAndAFileOfTheUsersAtItsPlaceStaysTheirs) {
  struct Case {
    std::string name;
    std::function<void(HoldHome&)> steps;
  };
  const std::vector<Case> cases = {
      {"an offload onto the user's identical file at the tier, then other files put at its names",
       [](HoldHome& h) {
         for (const char* f : {"s1", "s2", "s3"}) h.put(fmt::format("Src/{}.bin", f), fmt::format("{} of the source", f));
         h.put("Tier/Src/s2.bin", "s2 of the source");  // the user's own copy, identical
         const std::string plan = "vd offload-plan --dest-root ~/Tier --output out/t.json --relative-to ~ --sources "
                                  "\"$HOME/Src/s1.bin,$HOME/Src/s2.bin,$HOME/Src/s3.bin\" 2> out/t.log\n";
         const ProgramRun simulated = h.run(plan + "vd offload-simulate --plan out/t.json\n");
         EXPECT_NE(simulated.out.find("DestCollision"), std::string::npos) << simulated.out;
         const ProgramRun copied =
             h.run(HoldHome::ack_of("out/t.log", "copy") +
                   "vd offload-copy --plan out/t.json --journal out/t-j.json --approved-by ana --approval-ack \"$ack\"\n");
         EXPECT_NE(copied.status, 0);
         EXPECT_NE(copied.err.find("copy refused on " + h.at("Src/s2.bin") +
                                   ": destination exists and is not a copy this run made"),
                   std::string::npos)
             << copied.err;
         h.copies_.insert("Tier/Src/s1.bin");
         const std::string mark = h.mark_of("Tier");
         EXPECT_NE(mark.find("\"Src/s1.bin\""), std::string::npos) << mark;
         EXPECT_EQ(mark.find("\"Src/s2.bin\""), std::string::npos) << mark;
         std::string err = h.rescan("with the copy refused on the user's identical file");
         EXPECT_NE(err.find("left out: 1 file, "), std::string::npos) << err;
         // Another file of the user's at that name, and one at the name of
         // the run's copy once that copy is gone: theirs.
         h.put("Tier/Src/s2.bin", "the user's new s2");
         fs::remove(h.home() / "Tier/Src/s1.bin");
         h.copies_.clear();
         h.put("Tier/Src/s1.bin", "the user's new s1");
         err = h.rescan("with other files of the user's at the tier's names");
         EXPECT_EQ(err.find("left out:"), std::string::npos) << err;
         // The run ends with its rollback; the user's files stay as they are.
         const ProgramRun back = h.run("vd offload-rollback --journal out/t-j.json\n");
         EXPECT_EQ(h.mark_of("Tier"), "") << back.out << back.err;
         EXPECT_EQ(read_whole_file(h.home() / "Tier/Src/s2.bin"), "the user's new s2");
         EXPECT_EQ(read_whole_file(h.home() / "Tier/Src/s1.bin"), "the user's new s1");
         h.rescan("after the offload's rollback");
       }},
      {"quarantined files deleted and written anew at their names, and one edited in place, then rollback",
       [](HoldHome& h) {
         ASSERT_EQ(h.quarantine_pairs("Pairs", 1, "Q", "q2").status, 0);
         std::vector<std::string> kept;
         for (const auto& e : fs::recursive_directory_iterator(h.home() / "Q")) {
           if (e.is_regular_file() && !e.path().filename().native().starts_with(".vantrel-dorrik-hold")) {
             kept.push_back(fs::relative(e.path(), h.home()).string());
           }
         }
         std::ranges::sort(kept);
         ASSERT_EQ(kept.size(), 2u);
         // Deleted and made anew until the disk gives the inode back (or
         // not: another file either way).
         struct stat st {};
         ASSERT_EQ(::stat(h.at(kept[0]).c_str(), &st), 0);
         for (int attempt = 0; attempt < 64; ++attempt) {
           fs::remove(h.home() / kept[0]);
           h.put(kept[0], "the user's new file at the quarantined name");
           struct stat now {};
           if (::stat(h.at(kept[0]).c_str(), &now) == 0 && now.st_ino == st.st_ino) break;
         }
         h.put_in_quarantine_.insert(kept[0]);
         std::string err = h.rescan("with a new file of the user's at a quarantined name");
         EXPECT_NE(err.find("left out: 1 file, "), std::string::npos) << err;
         // Edited in place: the user's.
         std::ofstream(h.home() / kept[1], std::ios::app) << "edited by the user";
         h.put_in_quarantine_.insert(kept[1]);
         err = h.rescan("with a quarantined file edited in place");
         EXPECT_EQ(err.find("left out:"), std::string::npos) << err;
         // The rollback leaves both where they are, and the run ends.
         const ProgramRun back = h.run("vd rollback out/q2.json\n");
         EXPECT_NE(back.status, 0) << back.out << back.err;
         EXPECT_EQ(h.mark_of("Q"), "") << back.out << back.err;
         EXPECT_TRUE(fs::exists(h.home() / kept[0]));
         EXPECT_TRUE(fs::exists(h.home() / kept[1]));
         h.rescan("after the rollback");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldHome h;
    ASSERT_EQ(h.made().status, 0) << h.made().err;
    c.steps(h);
  }
}

// Forged marks: one naming a run that does not exist, one copied with its
// quarantine, one whose run has no file left there, and (as root) another
// user's. None hides a file of the user's from a scan or route, none keeps
// it from a plan, and a quarantine folder with such a mark and the user's
// files is not one of the program's.
TEST(HoldLife, NoForgedOrStaleMarkHidesOrHoldsTheUsersFiles) {
  HoldHome h;
  ASSERT_EQ(h.made().status, 0) << h.made().err;
  ASSERT_EQ(h.quarantine_pairs("Pairs", 1, "Q", "q").status, 0);
  // A mark naming a run that never was, for the user's own folder.
  h.put("Notes/a.txt", "note a");
  h.put("Notes/b.txt", "note b");
  struct stat st {};
  ASSERT_EQ(::stat((h.home() / "Notes").c_str(), &st), 0);
  const std::string forged = fmt::format(
      "{{\"vantrel_dorrik_hold\": \"x\", \"folder\": \"{}\", \"device\": {}, \"inode\": {}, \"runs\": [{{\"kind\": "
      "\"quarantine\", \"plan_id\": \"p\", \"journal\": \"{}\", \"files\": [\"a.txt\", \"b.txt\"]}}]}}\n",
      h.at("Notes"), st.st_dev, st.st_ino, h.journal("never"));
  h.put("Notes/.vantrel-dorrik-hold", forged);
  ::chmod((h.home() / "Notes/.vantrel-dorrik-hold").c_str(), 0600);
  // The live quarantine copied elsewhere (a backup): its copies are the
  // user's there.
  fs::copy(h.home() / "Q", h.home() / "Q-backup", fs::copy_options::recursive);
  // A run whose files are all gone, its journal still there: its mark (as
  // a run killed before it settled it would have left it) hides nothing of
  // what the user puts there since, and holds no folder.
  fs::create_directories(h.home() / "Stale");
  ASSERT_EQ(h.quarantine_pairs("Pairs2", 5, "Stale", "stale").status, 0);
  const std::string stale_mark = h.mark_of("Stale");
  ASSERT_EQ(h.run("vd rollback out/stale.json\n").status, 0);
  ASSERT_EQ(h.mark_of("Stale"), "");
  h.put("Stale/.vantrel-dorrik-hold", stale_mark);
  ::chmod((h.home() / "Stale/.vantrel-dorrik-hold").c_str(), 0600);
  h.put("Stale/mine.txt", "mine");
  if (::geteuid() == 0) {
    // Another user's mark naming a lasting run.
    h.put("Theirs/a.txt", "theirs?");
    ASSERT_EQ(::stat((h.home() / "Theirs").c_str(), &st), 0);
    std::string theirs = h.mark_of("Q");
    h.put("Theirs/.vantrel-dorrik-hold", theirs);
    ASSERT_EQ(::chown((h.home() / "Theirs/.vantrel-dorrik-hold").c_str(), 65534, 65534), 0);
  }
  const std::string err = h.rescan("with the forged marks");
  // Only the live quarantine is named as left out.
  EXPECT_NE(err.find("left out: 2 files, 5.5 KB in Q, held for"), std::string::npos) << err;
  EXPECT_EQ(err.find("in Notes"), std::string::npos) << err;
  EXPECT_EQ(err.find("in Q-backup"), std::string::npos) << err;
  EXPECT_EQ(err.find("in Stale"), std::string::npos) << err;
  const ProgramRun routed = h.run("vd route ~ --plan-out out/route.json\n");
  ASSERT_EQ(routed.status, 0) << routed.err;
  const std::string plan = read_whole_file(h.home().parent_path() / "work/out/route.json");
  for (const char* mine : {"Notes/a.txt\"", "Notes/b.txt\"", "Stale/mine.txt\"", "Q-backup/"}) {
    EXPECT_NE(plan.find(mine), std::string::npos) << mine;
  }
  // Not one of the program's folders: a quarantine there is refused, naming
  // the user's file.
  h.refused("vd plan --db out/rescan.vorn --quarantine ~/Notes --output out/n.json", "Notes",
            ".txt, which is not the program's");
  h.refused("vd plan --db out/rescan.vorn --quarantine ~/Stale --output out/n.json", "Stale", "mine.txt");
  // A stale folder is no held one: a scan of it is not refused.
  EXPECT_EQ(h.run("vd scan ~/Stale --db out/st.vorn --output out/st.md\n").status, 0);
  // And the live one still rolls back whole.
  ASSERT_EQ(h.run("vd rollback out/q.json\n").status, 0);
  EXPECT_FALSE(fs::exists(h.home() / "Q"));
  h.rescan("after the rollback");
}

// Two runs into one new quarantine at once, as the folder is made: both
// executed together and rolled back together, or one executed while the
// other is rolled back or purged, in either order, round after round. No
// execute fails for the other's rollback, and each round leaves nothing of
// theirs: the folders they made go with the last run that needed them.
TEST(HoldLife, TwoRunsIntoOneNewQuarantineShareItCleanlyInEveryOrder) {
  HoldHome h;
  ASSERT_EQ(h.made().status, 0) << h.made().err;
  h.put_pairs("PairsA", 1);
  h.put_pairs("PairsB", 5);
  // A plan for each pair of folders, each from a scan that sees only its own.
  std::string decisions;
  for (int i = 0; i < 10; ++i) decisions += "d\n";
  for (const auto& [mine, other] : {std::pair{"a", "PairsB"}, std::pair{"b", "PairsA"}}) {
    const ProgramRun planned = h.run(
        fmt::format("mv ~/{1} ~/../{1}\n"
                    "vd scan ~ --mode full --db out/{0}.vorn --output out/{0}.md 2> /dev/null\n"
                    "vd review --db out/{0}.vorn > /dev/null 2>&1\n"
                    "vd plan --db out/{0}.vorn --quarantine ~/New/Q --output out/{0}-plan.json 2> out/{0}.log\n"
                    "mv ~/../{1} ~/{1}\n",
                    mine, other),
        decisions);
    ASSERT_EQ(planned.status, 0) << planned.err;
    const std::string plan = read_whole_file(h.home().parent_path() / fmt::format("work/out/{}-plan.json", mine));
    EXPECT_NE(plan.find(mine == std::string("a") ? "/PairsA/" : "/PairsB/"), std::string::npos) << plan;
    EXPECT_EQ(plan.find(fmt::format("/{}/", other)), std::string::npos) << plan;
  }
  const auto before = h.users();
  const std::string steps =
      "ex() { ack=$(sed -n 's/^To execute this plan: --approval-ack \"\\(.*\\)\"$/\\1/p' out/$1.log)\n"
      "  vd execute --plan out/$1-plan.json --journal out/$1.json --approved-by ana --approval-ack \"$ack\" > /dev/null "
      "2> out/$1-ex.err || { echo \"execute $1 failed\"; cat out/$1-ex.err; return 1; }; }\n"
      "rb() { vd rollback out/$1.json > /dev/null 2> out/$1-rb.err || { echo \"rollback $1 failed\"; cat out/$1-rb.err; "
      "return 1; }; }\n"
      "pg() { vd purge --journal out/$1.json --approved-by ana --ttl-override --approval-ack \"I understand this "
      "permanently deletes quarantined files and cannot be undone\" > /dev/null 2> out/$1-pg.err || { echo \"purge $1 "
      "failed\"; cat out/$1-pg.err; return 1; }; }\n"
      "both() { $1 & p=$!; $2 & q=$!; s=0; wait $p || s=1; wait $q || s=1; return $s; }\n"
      "rm -f out/a.json* out/b.json* out/*.receipts.jsonl\n";
  struct Round {
    std::string name;
    std::string block;
  };
  const std::vector<Round> rounds = {
      {"both executed at once, both rolled back at once", "both 'ex a' 'ex b'\nboth 'rb a' 'rb b'\n"},
      {"both executed at once, both rolled back at once, the other way", "both 'ex b' 'ex a'\nboth 'rb b' 'rb a'\n"},
      {"one executed while the other rolls back", "ex a\nboth 'ex b' 'rb a'\nrb b\n"},
      {"one executed while the other rolls back, the other way", "ex b\nboth 'ex a' 'rb b'\nrb a\n"},
      {"one executed while the other is purged", "ex a\nboth 'ex b' 'pg a'\nrb b\n"},
      {"one executed while the other is purged, the other way", "ex b\nboth 'ex a' 'pg b'\nrb a\n"},
  };
  for (int pass = 0; pass < 4; ++pass) {
    for (const Round& r : rounds) {
      SCOPED_TRACE(fmt::format("{} (pass {})", r.name, pass + 1));
      const ProgramRun ran = h.run(steps + r.block + "cat out/a.json out/b.json\n");
      EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
      // Each run moved its two files (and put them back, or had them purged).
      std::size_t entries = 0;
      for (std::size_t at = ran.out.find("\"op_id\""); at != std::string::npos; at = ran.out.find("\"op_id\"", at + 1)) {
        ++entries;
      }
      EXPECT_EQ(entries, 4u) << ran.out;
      if (fs::exists(h.home() / "New")) {
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(h.home() / "New")) {
          left.push_back(fs::relative(entry.path(), h.home()).string());
        }
        ADD_FAILURE() << "left behind: " << fmt::format("{}", fmt::join(left, ", ")) << "\n" << ran.out << ran.err;
      }
      fs::remove_all(h.home() / "New");
      // What a purge deleted is put back for the next round.
      h.put_pairs("PairsA", 1);
      h.put_pairs("PairsB", 5);
      EXPECT_EQ(h.users(), before);
    }
  }
  h.rescan("after every round");
}

// A watch of the folder a scan writes its outputs into and a run its plan,
// journal and receipts into queues none of them (nor their staged and
// temporary files, the journal written before its seal included), and
// queues the operator's file that comes after them.
TEST(HoldLife, WatchNeverQueuesTheFilesOfAScanOrARunBesideIt) {
  HoldHome h;
  ASSERT_EQ(h.made().status, 0) << h.made().err;
  h.put_pairs("Pairs", 1);
  fs::create_directories(h.home() / "Watched");
  std::string decisions;
  for (int i = 0; i < 10; ++i) decisions += "d\n";
  const ProgramRun watched = h.run(
      "vd watch ~/Watched --once --timeout-ms 120000 > out/queue.txt 2> out/watch.err &\n"
      "w=$!\n"
      "sleep 1\n"
      "W=~/Watched\n"
      "vd scan ~/Pairs --mode full --db $W/g.vorn --output $W/summary.md --stats $W/stats.json "
      "--report-json $W/report.json --report-html $W/report.html 2> /dev/null\n"
      "vd review --db $W/g.vorn > /dev/null 2>&1\n"
      "vd plan --db $W/g.vorn --quarantine ~/Q --output $W/plan.json 2> out/p.log\n"
      "ack=$(sed -n 's/^To execute this plan: --approval-ack \"\\(.*\\)\"$/\\1/p' out/p.log)\n"
      "vd execute --plan $W/plan.json --journal $W/journal.json --approved-by ana --approval-ack \"$ack\" "
      "> /dev/null 2>&1\n"
      "sleep 2\n"
      "echo mine > $W/mine.txt\n"
      "wait $w\n",
      decisions);
  ASSERT_EQ(watched.status, 0) << watched.err;
  for (const char* made : {"g.vorn", "summary.md", "stats.json", "report.json", "report.html", "plan.json",
                           "journal.json", "journal.json.sig", "journal.receipts.jsonl"}) {
    EXPECT_TRUE(fs::exists(h.home() / "Watched" / made)) << made;
  }
  const std::string queue = read_whole_file(h.home().parent_path() / "work/out/queue.txt");
  EXPECT_EQ(queue.find("queued " + h.at("Watched/mine.txt") + " "), 0u) << queue;
  EXPECT_NE(queue.find("watch: 1 file(s) queued"), std::string::npos) << queue;
}

}  // namespace
