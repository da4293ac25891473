// A promotion record is evidence, never authority: forged or damaged
// records beside a scanned database (final names in other folders, the
// database itself, a user's file with a forged backup, a record of another
// user, identities that lie) are met by a scan and by every command that
// reads the database, and nothing but the scan's own files (its record,
// staged files and backups) and the outputs a command writes changes.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/program.h"
#include "graph/scan_promotion.h"
#include "kit/own_files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

using Id = std::pair<std::uint64_t, std::uint64_t>;

// Runs the built program over a small scanned folder in which a forged promotion record has been
// planted, and checks by snapshots that the program changes nothing it should not. The fixture
// does one real scan and keeps copies of folders d and v. Each pair of case and command then goes
// through the same steps: restore the folders, forge and write the record, take a snapshot, run
// the command, take another. The order matters, because forging reads the identities of the files
// just restored, and the first snapshot must already hold whatever the case planted.
void make(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using vd_test::ended_process_id;
using vd_test::file_id;

// Every entry under `root` but the program's own passing files and store
// locks: its kind, owner, mode and bytes (or a link's target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  // The iterator does not descend into linked folders by default, so a link is one entry, and
  // lstat below describes the link itself, not its target.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (kit::is_own_transient_name(name) || name.ends_with(".dorrik.lock")) continue;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // A folder adds only its mode and owner; a file added to or removed from it shows as a key of
    // its own.
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode)) what += read_whole_file(it->path());
    // Keys are relative to the root, which lets the test pick out entries such as d/g.vorn by
    // name.
    seen[fs::relative(it->path(), root).string()] = what;
  }
  return seen;
}

class ForgedPromotion : public ::testing::Test {
 protected:
  void SetUp() override {
    make(base_ / "tree/a.txt", "alpha");
    make(base_ / "tree/b/c.txt", "gamma");
    const ProgramRun scan = run({"scan", tree(), "--db", db().string(), "--output", summary().string()});
    ASSERT_EQ(scan.status, 0) << scan.err;
    // The README and the notes are planted after the scan and before the copies are taken, so each
    // restore brings them back as well.
    make(d() / "README.md", "# my project\n");
    make(v() / "notes.txt", "my notes\n");
    fs::copy(d(), base_ / "saved-d", fs::copy_options::recursive);
    fs::copy(v(), base_ / "saved-v", fs::copy_options::recursive);
    // Replaces the empty file that run() made for the scan above; from here on a review finds one
    // line, q, as its input.
    make(base_ / "q.txt", "q\n");
  }

  ProgramRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
    fs::create_directories(base_ / "run");
    if (!fs::exists(base_ / "q.txt")) std::ofstream(base_ / "q.txt") << "";  // review reads its answers here
    // HOME points into the temporary folder, so anything the program writes under its home lands
    // where the snapshots see it.
    return cli::testing::run_binary(base_ / "run", std::move(args), {"HOME=" + base_.string(), "ASAN_OPTIONS=detect_leaks=0"},
                                    {base_ / "q.txt", std::nullopt});
  }

  // The folders put back as the earlier scan left them.
  void restore() const {
    for (const auto& [folder, saved] : {std::pair{d(), base_ / "saved-d"}, std::pair{v(), base_ / "saved-v"}}) {
      // Removing the whole folder first also clears the record, staged files and backups of the
      // previous round; copying over it would leave them. The fresh copies are new files, so an
      // identity read before a restore no longer holds after it.
      fs::remove_all(folder);
      fs::copy(saved, folder, fs::copy_options::recursive);
    }
    fs::remove_all(base_ / "out");
    fs::create_directories(base_ / "out");
  }

  fs::path d() const { return base_ / "d"; }
  fs::path v() const { return base_ / "v"; }
  fs::path db() const { return d() / "g.vorn"; }
  fs::path summary() const { return d() / "s.md"; }
  std::string tree() const { return (base_ / "tree").string(); }
  fs::path record() const { return graph::promotion_record_path(db()); }

  // Must stay declared before base_, which is initialised from its path; members are initialised
  // in the order of declaration.
  const vd_test::TempDir tmp_{"vd-forged-record"};
  // Canonical, because the test looks for the record's full path in the error text, and a link in
  // the temporary path could make the two spellings differ.
  const fs::path base_ = fs::canonical(tmp_.path());
};

TEST_F(ForgedPromotion, IsMetByEveryCommandAndChangesNothingButTheScansOwnFiles) {
  using K = kit::OutputKind;
  using graph::PromotionDirection;
  // The staged names carry the id of a process that has ended, as those of an interrupted scan
  // would.
  const pid_t pid = ended_process_id();
  auto staged = [&](const fs::path& final_path) { return graph::staged_path_for(final_path, pid); };
  auto entry = [&](K kind, const fs::path& final_path, bool replaces, Id id) {
    return graph::PromotionEntry{kind, staged(final_path), final_path, replaces, id};
  };
  const std::string db_bytes = read_whole_file(db()), summary_bytes = read_whole_file(summary());
  // The record is built by a function because its identities must be read after restore() has made
  // new copies; a record built once for all commands would hold stale ones.
  struct Case {
    std::string name;
    std::function<graph::PromotionRecord()> forge;  // lays what the record needs and returns it
    bool refused;                                   // every command refuses it, naming the record
    std::function<void(fs::path)> after = {};       // chown, chmod of the record
  };
  const std::vector<Case> cases = {
      {"a database entry whose final name is in another folder",
       [&] { return graph::PromotionRecord{PromotionDirection::Back, {entry(K::Database, v() / "notes.txt", false, file_id(v() / "notes.txt"))}}; },
       true},
      {"a summary in another folder beside the database",
       [&] {
         // Only the second entry's final name is out of place: its identity is the true one of
         // notes.txt, so a check of identity alone would accept it.
         return graph::PromotionRecord{PromotionDirection::Back,
                                       {entry(K::Database, db(), true, {1, 2}),
                                        entry(K::Summary, v() / "notes.txt", false, file_id(v() / "notes.txt"))}};
       },
       true},
      {"the database itself, said to replace nothing",
       [&] { return graph::PromotionRecord{PromotionDirection::Back, {entry(K::Database, db(), false, file_id(db()))}}; },
       false},
      {"a user's README with a forged backup",
       [&] {
         // The backup carries the summary's bytes under the name derived from the staged name, so
         // putting it back would overwrite the README and show in the snapshot.
         make(graph::backup_path_for(d() / ".README.md.cli-scan-99.tmp"), summary_bytes);
         graph::PromotionEntry readme{K::Summary, d() / ".README.md.cli-scan-99.tmp", d() / "README.md", true,
                                      file_id(d() / "README.md")};
         // One off the README's real identity, so the file in place is not the one the record says
         // was staged.
         readme.staged_id.second += 1;
         return graph::PromotionRecord{PromotionDirection::Back, {entry(K::Database, db(), true, {1, 2}), readme}};
       },
       true},
      {"a user's README taken forward by a staged summary",
       [&] {
         // Here the staged file exists and its identity is true; what is false is that the README
         // is the scan's summary.
         make(d() / ".README.md.cli-scan-99.tmp", summary_bytes);
         return graph::PromotionRecord{
             PromotionDirection::Forward,
             {graph::PromotionEntry{K::Summary, d() / ".README.md.cli-scan-99.tmp", d() / "README.md", false,
                                    file_id(d() / ".README.md.cli-scan-99.tmp")},
              entry(K::Database, db(), true, file_id(db()))}};
       },
       true},
      {"a forged backup of the database whose identity lies",
       [&] {
         // The added word makes the backup differ from the database, so restoring it could not
         // pass unnoticed. The identity keeps its true first half and has 1 as its second.
         make(graph::backup_path_for(staged(db())), db_bytes + "forged");
         return graph::PromotionRecord{PromotionDirection::Back, {entry(K::Database, db(), true, {file_id(db()).first, 1})}};
       },
       true},
      {"a staged summary said to be the summary in place",
       [&] {
         // The record gives the identity of the summary already in place, while the staged file
         // holds other text. The command must succeed, and a reader must leave the summary's bytes
         // as they were.
         make(staged(summary()), "# not what it claims\n");
         return graph::PromotionRecord{PromotionDirection::Forward,
                                       {entry(K::Database, db(), true, file_id(db())),
                                        entry(K::Summary, summary(), true, file_id(summary()))}};
       },
       false},
      {"a record others may write",
       [&] { return graph::PromotionRecord{PromotionDirection::Back, {entry(K::Database, db(), false, file_id(db()))}}; },
       true, [](const fs::path& r) { fs::permissions(r, fs::perms::others_write, fs::perm_options::add); }},
  };
  std::vector<Case> all = cases;
  // Giving the record to another user needs root, so this case joins the list only then.
  if (::geteuid() == 0) {
    // Another user who may write the database's folder, and a file of root's.
    all.push_back({"a record of another user naming a file of root's",
                   [&] {
                     return graph::PromotionRecord{PromotionDirection::Back,
                                                   {entry(K::Database, db(), true, {1, 2}),
                                                    entry(K::Summary, summary(), false, file_id(summary()))}};
                   },
                   true, [](const fs::path& r) { ASSERT_EQ(::chown(r.c_str(), 65534, 65534), 0); }});
  } else {
    std::cout << "not root: the record of another user is not tried\n";
  }
  const std::string out = (base_ / "out").string();
  const std::vector<std::vector<std::string>> commands = {
      {"scan", tree(), "--db", db().string(), "--output", summary().string()},
      {"stale-report", "--db", db().string(), "--output", out + "/stale.json"},
      {"locality-census", "--db", db().string(), "--output", out + "/locality.json"},
      {"census", tree(), "--db", db().string(), "--output", out + "/census"},
      {"review", "--db", db().string()},
      {"caches-census", "--db", db().string(), "--output", out + "/caches.json"},
      {"photos-census", "--db", db().string(), "--output", out + "/photos.json"},
  };
  for (const Case& c : all) {
    for (const auto& command : commands) {
      SCOPED_TRACE(c.name + ", " + command[0]);
      restore();
      ASSERT_TRUE(graph::write_promotion_record(graph::file_at_path(db()), c.forge()));
      if (c.after) c.after(record());
      // Taken after the forging and the change of owner or mode, so the planted files count as the
      // starting state and not as changes.
      auto before = snapshot(base_);
      const ProgramRun ran = run(command);
      auto after = snapshot(base_);
      if (c.refused) {
        EXPECT_NE(ran.status, 0);
        // The match stops after the record's path, leaving the reason free to differ from case to
        // case.
        EXPECT_NE(ran.err.find("cannot finish the promotion an interrupted scan began (" + record().string() + "): "),
                  std::string::npos)
            << ran.err;
        // A refused record stays where it is; an accepted one must be gone once the command ends.
        EXPECT_TRUE(fs::exists(record()));
      } else {
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_FALSE(fs::exists(record()));
      }
      // What a command writes: a scan its outputs, a reader the out folder.
      // A review may record in the database it opens.
      for (auto* shot : {&before, &after}) {
        // The database and summary are left out only for a scan that succeeded, which writes them
        // anew. A refused scan must leave both exactly as they were.
        std::erase_if(*shot, [&](const auto& kv) {
          return kv.first.starts_with("out") || kv.first.starts_with("run") ||
                 (ran.status == 0 && command[0] == "scan" && (kv.first == "d/g.vorn" || kv.first == "d/s.md"));
        });
        // A review's database is reduced to a fixed word instead of being erased, so its content
        // may change but its disappearance still fails the comparison.
        if (auto at = shot->find("d/g.vorn"); at != shot->end() && command[0] == "review") at->second = "present";
      }
      EXPECT_EQ(before, after);
      // Compared with the bytes of the first scan, not with the snapshot, so damage done while
      // forging would show too. This also covers the record that says the database replaced
      // nothing: going back must not cost the user the database.
      if (!c.refused && command[0] != "scan") {
        if (command[0] != "review") {
          EXPECT_EQ(read_whole_file(db()), db_bytes);
        }
        EXPECT_EQ(read_whole_file(summary()), summary_bytes);
      }
    }
  }
}

}  // namespace
