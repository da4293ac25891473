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
#include "program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
class HomeFixture : public ::testing::Test {
 protected:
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
      if (path != ".vantrel-dorrik-hold") quarantined_.push_back(home() / held_ / path);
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
    ASSERT_EQ(files_below(home() / held_).size(), 4u);  // the three copies and the mark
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

  const ProgramRun rolled = run("vd offload-rollback --journal out/o-journal.json\n");
  ASSERT_EQ(rolled.status, 0) << rolled.out << rolled.err;
  for (const char* source : {"Videos/film.mkv", "Videos/clip.mov", "Pictures/beach.jpg"}) {
    EXPECT_EQ(read_whole_file(home() / source), before_.at(source)) << source;
  }
  // The offload is over: the tier holds the operator's files now.
  EXPECT_FALSE(fs::exists(home() / held_ / ".vantrel-dorrik-hold"));
}

}  // namespace
