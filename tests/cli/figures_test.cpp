// The figures the program shows, run as the built program over scanned
// trees: what a duplicate group, its plan and the purge say is freed is
// what moving and deleting the copies frees; every regular file is in the
// inventory; the links not followed are counted apart from the scan
// errors; and the plans the program makes are plans its simulation takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli/pack_fixture.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

class Figures : public cli::testing::PackCommandTest {
 protected:
  Figures() : PackCommandTest("vd-figures") {}

  // The program with `input` on its standard input.
  ProgramRun run_with_input(std::vector<std::string> args, const std::string& input) {
    const fs::path in = base_ / "program.in";
    std::ofstream(in, std::ios::binary) << input;
    args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
    return cli::testing::run_binary(base_, std::move(args),
                                    {"PATH=/usr/bin:/bin", "VD_SIGNING_KEY_FILE=" + key_, "HOME=" + home_.string()},
                                    {.input = in});
  }

  struct ScanReports {
    ProgramRun run;
    std::string stats, report, html;
  };
  // A full scan of the tree writing its summary, stats and both reports
  // into `o`, and what the three say.
  ScanReports scan_with_reports(const fs::path& o) {
    ScanReports r{run({"scan", tree_.string(), "--db", db_, "--output", (o / "s.md").string(), "--mode", "full",
                       "--stats", (o / "stats.json").string(), "--report-json", (o / "report.json").string(),
                       "--report-html", (o / "report.html").string()}),
                  {}, {}, {}};
    if (r.run.status != 0) return r;
    r.stats = read_whole_file(o / "stats.json");
    r.report = read_whole_file(o / "report.json");
    r.html = read_whole_file(o / "report.html");
    return r;
  }

  // The whole number after `"key": ` in a JSON text; -1 when it is missing.
  static long long number_after(const std::string& text, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\"" + key + "\": ?([0-9]+)"))) return -1;
    return std::stoll(m[1]);
  }
};

// The group is orig.bin, its hard link hardlink1.bin and copy.bin: the
// keeper is copy.bin, and the member offered stands for orig.bin, which
// keeps its bytes. Scan, plan and purge all say nothing is freed.
TEST_F(Figures, AHardLinkedCopyFreesNothingInTheScanThePlanAndThePurge) {
  std::string bytes(200'000, 'b');
  for (std::size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<char>('a' + i % 23);
  write("h/orig.bin", bytes);
  fs::create_hard_link(tree_ / "h/orig.bin", tree_ / "h/hardlink1.bin");
  write("h/copy.bin", bytes);
  const std::string stats = (base_ / "stats.json").string();
  ProgramRun scanned = run({"scan", tree_.string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode",
                            "full", "--stats", stats});
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_EQ(number_after(read_whole_file(stats), "space_recoverable_bytes"), 0) << read_whole_file(stats);

  ProgramRun review = run_with_input({"review", "--db", db_}, "d\n");
  ASSERT_EQ(review.status, 0) << review.err;
  ASSERT_NE(review.out.find("hardlink1.bin"), std::string::npos) << review.out;
  const std::string q = (base_ / "q").string();
  fs::create_directories(q);
  ProgramRun planned = run({"plan", "--db", db_, "--quarantine", q, "--output", plan_});
  ASSERT_EQ(planned.status, 0) << planned.err;
  const std::string plan_text = read_whole_file(plan_);
  EXPECT_NE(plan_text.find("hardlink1.bin"), std::string::npos);
  EXPECT_EQ(number_after(plan_text, "total_space_recoverable"), 0) << plan_text;

  ProgramRun executed = run({"execute", "--plan", plan_, "--journal", journal_, "--approved-by", "ana",
                             "--approval-ack", ack_in(planned.err)});
  ASSERT_EQ(executed.status, 0) << executed.err;
  const std::string sentence = ack_in(run({"purge", "--journal", journal_, "--approved-by", "ana"}).err);
  ProgramRun purged = run({"purge", "--journal", journal_, "--approved-by", "ana", "--approval-ack", sentence,
                           "--ttl-override"});
  ASSERT_EQ(purged.status, 0) << purged.err;
  EXPECT_TRUE(purged.out.starts_with("purged:  1 file(s)\nfreed:   0 bytes\n")) << purged.out;
  EXPECT_EQ(read_whole_file(tree_ / "h/orig.bin"), bytes);
  EXPECT_EQ(read_whole_file(tree_ / "h/copy.bin"), bytes);
}

// A small file system of its own (tmpfs), mounted for the test and taken
// down after it; nothing when it cannot be mounted (not root).
class OwnFileSystem {
 public:
  explicit OwnFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    ProgramRun r = cli::testing::run_binary(at.parent_path(),
                                            {"/bin/mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", at.string()},
                                            {"PATH=/usr/bin:/bin"});
    mounted_ = r.status == 0;
  }
  ~OwnFileSystem() {
    if (mounted_) cli::testing::run_binary(at_.parent_path(), {"/bin/umount", at_.string()}, {"PATH=/usr/bin:/bin"});
  }
  OwnFileSystem(const OwnFileSystem&) = delete;
  OwnFileSystem& operator=(const OwnFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  // The bytes in use, as df counts them.
  long long used() const {
    struct statvfs v {};
    if (::statvfs(at_.c_str(), &v) != 0) return -1;
    return static_cast<long long>((v.f_blocks - v.f_bfree) * v.f_frsize);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The bytes the files below `root` hold on disk, each file once however
// many names it has (as du counts them).
long long du_bytes(const fs::path& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  long long bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (seen.emplace(st.st_dev, st.st_ino).second) bytes += static_cast<long long>(st.st_blocks) * 512;
  }
  return bytes;
}

// Every surface's figure of what putting the copies aside and purging them
// frees is what the purge then frees by the file system's own count: with
// copies in protected folders (never moved), a copy hard-linked from outside
// the tree (frees nothing), a sparse copy (frees its blocks) and small
// copies (each frees a block). The scan's allocated total counts a file of
// two names once, and the plan's action gives a sparse copy's blocks.
TEST_F(Figures, EverySurfaceCountsWhatThePurgeFreesOnItsFileSystem) {
  OwnFileSystem disk(base_ / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  tree_ = base_ / "disk" / "tree";
  const auto content = [](char seed, std::size_t n) {
    std::string bytes(n, seed);
    for (std::size_t i = 0; i < n; i += 61) bytes[i] = static_cast<char>(seed + i % 13);
    return bytes;
  };
  const std::string mib = content('m', 1 << 20);
  for (const char* rel : {".ssh/id_copy.bin", "repo/.git/objects/ab/cdef01", "docs/a.bin", "docs/b.bin"}) write(rel, mib);
  const std::string half = content('h', 512 << 10);
  write("links/orig.bin", half);
  write("links/copy.bin", half);
  fs::create_directories(base_ / "disk" / "outside");
  fs::create_hard_link(tree_ / "links/orig.bin", base_ / "disk" / "outside" / "orig.bin");
  const std::string head = content('s', 1 << 20);
  for (const char* rel : {"sparse/a.img", "sparse/b.img"}) {
    write(rel, head);
    fs::resize_file(tree_ / rel, 8 << 20);  // 8 MiB long, 1 MiB of blocks
  }
  for (int i = 0; i < 40; ++i) write(fmt::format("small/n{:02}.txt", i), std::string(100, 'x'));

  const fs::path o = base_ / "o";
  const auto [scanned, stats, report, html] = scan_with_reports(o);
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_EQ(number_after(stats, "total_allocated_bytes"), du_bytes(tree_)) << stats;

  ProgramRun suggested = run({"suggest", tree_.string(), "--db", db_, "--output", (o / "suggest").string(), "--json"});
  ASSERT_EQ(suggested.status, 0) << suggested.err;
  std::string structure_md, packet;
  for (const auto& e : fs::recursive_directory_iterator(o / "suggest")) {
    if (e.path().filename() == "SUGGESTED_STRUCTURE.md") structure_md = read_whole_file(e.path());
    if (e.path().filename() == "suggested_structure_packet.json") packet = read_whole_file(e.path());
  }

  std::string every_d;
  for (int i = 0; i < 20; ++i) every_d += "d\n";
  ProgramRun review = run_with_input({"review", "--db", db_}, every_d);
  ASSERT_EQ(review.status, 0) << review.err;
  const std::string q = (base_ / "disk" / "q").string();
  fs::create_directories(q);
  ProgramRun planned = run({"plan", "--db", db_, "--quarantine", q, "--output", plan_});
  ASSERT_EQ(planned.status, 0) << planned.err;
  const std::string plan_text = read_whole_file(plan_);
  // A protected copy may be the kept copy; it is never a source.
  for (std::size_t at = plan_text.find("\"source_path\""); at != std::string::npos;
       at = plan_text.find("\"source_path\"", at + 1)) {
    const std::string line = plan_text.substr(at, plan_text.find('\n', at) - at);
    EXPECT_EQ(line.find(".ssh"), std::string::npos) << line;
    EXPECT_EQ(line.find(".git/objects"), std::string::npos) << line;
  }
  EXPECT_NE(plan_text.find("\"source_allocated_bytes\": 1048576"), std::string::npos) << plan_text;

  ProgramRun executed = run({"execute", "--plan", plan_, "--journal", journal_, "--approved-by", "ana",
                             "--approval-ack", ack_in(planned.err)});
  ASSERT_EQ(executed.status, 0) << executed.err;
  const long long before_purge = disk.used();
  // The quarantine's mark goes with the last file the purge takes: its
  // blocks are not the files'.
  struct stat mark {};
  ASSERT_EQ(::stat((fs::path(q) / ".vantrel-dorrik-hold").c_str(), &mark), 0);
  const std::string sentence = ack_in(run({"purge", "--journal", journal_, "--approved-by", "ana"}).err);
  ProgramRun purged = run({"purge", "--journal", journal_, "--approved-by", "ana", "--approval-ack", sentence,
                           "--ttl-override"});
  ASSERT_EQ(purged.status, 0) << purged.err;
  EXPECT_FALSE(fs::exists(fs::path(q) / ".vantrel-dorrik-hold"));
  const long long freed = before_purge - disk.used() - static_cast<long long>(mark.st_blocks) * 512;
  // Two protected-folder copies stay, the linked copy frees nothing: what
  // is left is two 1 MiB copies or one, the sparse copy's 1 MiB and 39
  // small copies' blocks.
  ASSERT_GT(freed, 2 << 20);

  EXPECT_NE(purged.out.find(fmt::format("freed:   {} bytes\n", freed)), std::string::npos) << purged.out;
  EXPECT_EQ(number_after(plan_text, "total_space_recoverable"), freed) << plan_text;
  EXPECT_EQ(number_after(stats, "space_recoverable_bytes"), freed) << stats;
  std::smatch exact;
  ASSERT_TRUE(std::regex_search(report, exact, std::regex("\"exact_confirmed\": ?\\{[^}]*\"recoverable_bytes\": ?([0-9]+)")))
      << report;
  EXPECT_EQ(std::stoll(exact[1]), freed) << report;
  long long clusters = 0;  // the top clusters' figures: every group is among them
  const std::regex figure("\"recoverable_bytes\": ?([0-9]+)");
  for (auto it = std::sregex_iterator(report.begin(), report.end(), figure); it != std::sregex_iterator(); ++it) {
    clusters += std::stoll((*it)[1]);
  }
  EXPECT_EQ(clusters, 2 * freed) << report;  // the exact total, then each group's
  EXPECT_TRUE(std::regex_search(html, std::regex(fmt::format("\"recoverable_bytes\": ?{}[^0-9]", freed))));
  EXPECT_NE(structure_md.find(fmt::format("Recoverable (duplicates): {} bytes", freed)), std::string::npos)
      << structure_md;
  EXPECT_EQ(number_after(packet, "recoverable_bytes_estimate"), freed) << packet;
  EXPECT_EQ(packet.find("run full scan pipeline"), std::string::npos) << packet;
}

// A plain file named *.alias (the X11 fonts.alias) is a regular file: it is
// inventoried and found as a duplicate of its copy. A symbolic link is not
// followed, and it is counted apart from the scan errors in every output.
TEST_F(Figures, APlainAliasNamedFileIsInventoriedAndLinksAreCountedApart) {
  const std::string aliases = "! X11 font aliases\nfixed -misc-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso8859-1\n";
  write("x11/fonts.alias", aliases);
  write("saved/fonts.alias", aliases);
  write("notes/readme.txt", "notes");
  fs::create_directory_symlink(tree_ / "notes", tree_ / "notes-link");
  const fs::path o = base_ / "o";
  const auto [scanned, stats, report, html] = scan_with_reports(o);
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_EQ(number_after(stats, "file_count"), 3) << stats;
  // The copy frees the blocks it holds.
  struct stat copy {};
  ASSERT_EQ(::lstat((tree_ / "saved/fonts.alias").c_str(), &copy), 0);
  EXPECT_EQ(number_after(stats, "space_recoverable_bytes"), static_cast<long long>(copy.st_blocks) * 512) << stats;
  for (const std::string* text : {&stats, &report}) {
    EXPECT_EQ(number_after(*text, "error_count"), 1) << *text;
    EXPECT_EQ(number_after(*text, "links_not_followed_count"), 1) << *text;
  }
  // The card shows them apart (the report's chromium test renders it).
  EXPECT_NE(html.find("scan.links_not_followed_count"), std::string::npos);
  const std::string summary = read_whole_file(o / "s.md");
  EXPECT_NE(summary.find("1 link not followed by design"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("alias skipped"), std::string::npos) << summary;
}

// Loose files whose names differ only in case get targets that differ in
// more than case, so the plan's own simulation takes it.
TEST_F(Figures, CaseTwinsGetAPlanTheSimulationAccepts) {
  write("Photo.JPG", "jpeg one");
  write("photo.jpg", "jpeg two");
  write("PHOTO.jpg", "jpeg three");
  scan();
  ProgramRun planned =
      run({"structure-plan", "--db", db_, "--destination-root", tree_.string(), "--include-review", "--output", plan_});
  ASSERT_EQ(planned.status, 0) << planned.err;
  const std::string plan_text = read_whole_file(plan_);
  ASSERT_NE(plan_text.find("PHOTO.jpg"), std::string::npos) << plan_text;
  ProgramRun simulated = run({"simulate", "--plan", plan_});
  EXPECT_EQ(simulated.status, 0) << simulated.out << simulated.err;
}

}  // namespace
