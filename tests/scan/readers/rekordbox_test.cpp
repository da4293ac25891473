/*
 * Checks the path from analysis file bytes to a lookup of DJ metadata by track. parse_anlz splits
 * the bytes into sections, track_of condenses them into one track with its path and metadata, and
 * read_device_export does this for the files below PIONEER/USBANLZ and indexes the results by full
 * path. The first tests work on bytes in memory; the DeviceExportTest ones lay out a device folder
 * in a temporary directory. Tempos are stored in hundredths, so 12800 means 128 BPM.
 */
#include "scan/readers/rekordbox.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/anlz_builder.h"
#include "scan/walk/walker.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using graph::AudioMetadata;
using graph::AudioSource;

std::expected<scan::rekordbox::AnlzFile, scan::rekordbox::AnlzParseError> parse(const std::string& s) {
  return scan::rekordbox::parse_anlz(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Places the beats 500 ms apart starting at 0: three tempos get the times 0, 500 and 1000.
std::vector<std::pair<std::uint16_t, std::uint32_t>> beats(const std::vector<std::uint16_t>& tempos) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < tempos.size(); ++i) out.emplace_back(tempos[i], static_cast<std::uint32_t>(500 * i));
  return out;
}

// Uses EXPECT because ASSERT macros only work in functions returning void. A parse failure is
// therefore recorded and also returned as an empty optional, the same value a file without a path
// gives.
std::optional<scan::rekordbox::AnlzTrack> track(const anlz_test::Builder& b) {
  auto file = parse(b.bytes());
  EXPECT_TRUE(file) << file.error().message;
  return file ? scan::rekordbox::track_of(*file) : std::nullopt;
}

TEST(Rekordbox, MedianTempoToTwoDecimals) {
  // With an even count the two middle values are averaged: 9000, 12000, 12900, 13000 gives 12450,
  // so 124.5. A half hundredth is dropped: 12801 and 12802 average to 12801.5 and give 128.01. In
  // the first row a mean would give 128.33 instead of 128.
  const std::pair<std::vector<std::uint16_t>, float> cases[] = {
      {{12800, 12800, 12900}, 128.0f},
      {{12800, 12850}, 128.25f},
      {{12801, 12802}, 128.01f},
      {{12900, 9000, 13000, 12000}, 124.5f},
      {{65535}, 655.35f},
  };
  for (const auto& [tempos, bpm] : cases) {
    auto t = track(anlz_test::Builder().beat_grid(beats(tempos)).path(u"/a.mp3"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->metadata.bpm, bpm) << tempos.size();
  }
  // Tempos of every grid count; the duration is the last beat of the last grid.
  auto t = track(anlz_test::Builder().beat_grid({{12000, 100}, {12000, 900}}).beat_grid({}).beat_grid({{14000, 215'340}}).path(u"/a.mp3"));
  // The three tempos 12000, 12000 and 14000 are pooled, and the empty grid between them adds
  // nothing.
  EXPECT_EQ(t->metadata.bpm, 120.0f);
  EXPECT_EQ(t->metadata.duration_ms, 215'340u);
  EXPECT_EQ(t->metadata.beat_grid_present, true);
}

TEST(Rekordbox, CuesPathAndAbsentFacts) {
  auto t = track(anlz_test::Builder().path(u"/old.mp3").cue_list({1, 0, 2}).cue_list({3, 0}, true).path(u"/Contents/A/s\u00f6ng.mp3"));
  ASSERT_TRUE(t);
  // The later of the two path sections wins.
  EXPECT_EQ(t->track_path, "/Contents/A/s\xc3\xb6ng.mp3");
  AudioMetadata expected;
  expected.source = AudioSource::Rekordbox;
  // The entries 1, 2 and 3 from the plain and the extended list count; the zeros do not.
  expected.hot_cue_count = 3;
  EXPECT_EQ(t->metadata, expected);  // no grid: no bpm, duration or beat-grid flag

  // Both sections are there but hold nothing usable, so they must leave no trace in the metadata.
  t = track(anlz_test::Builder().cue_list({0, 0}).beat_grid({}).path(u"/m.mp3"));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->metadata.hot_cue_count);
  EXPECT_FALSE(t->metadata.beat_grid_present);
  EXPECT_FALSE(t->metadata.bpm);

  // Without a path section there is no track to attach the facts to, so the result is empty.
  EXPECT_FALSE(track(anlz_test::Builder().beat_grid(beats({12800})).cue_list({1})));
}

// A file cut anywhere is refused, unless its header is made to say the cut
// length and the cut falls between sections: then what is left reads.
// Damaged bytes never crash the reader.
TEST(Rekordbox, TruncationIsRefusedAndCorruptionNeverCrashes) {
  const std::vector<anlz_test::Builder> parts = {
      anlz_test::Builder().beat_grid(beats({12800, 12900, 13000})), anlz_test::Builder().cue_list({1, 0}),
      anlz_test::Builder().cue_list({2}, true), anlz_test::Builder().path(u"/x/y.mp3")};
  std::vector<std::size_t> boundaries = {28};  // after the file header, then after each section
  // Each part is a complete file with its own 28-byte header, so subtracting 28 leaves the size of
  // its one section.
  for (const auto& part : parts) boundaries.push_back(boundaries.back() + part.bytes().size() - 28);
  const std::string good =
      anlz_test::Builder().beat_grid(beats({12800, 12900, 13000})).cue_list({1, 0}).cue_list({2}, true).path(u"/x/y.mp3").bytes();
  // Confirms that the sizes added up from the parts match the combined file; the boundary checks
  // below depend on it.
  ASSERT_EQ(good.size(), boundaries.back());
  for (std::size_t n = 0; n < good.size(); ++n) {
    const std::string cut = good.substr(0, n);
    EXPECT_FALSE(parse(cut)) << "cut at " << n << " with the whole length in its header";
    // The length field ends at byte 12, so a shorter cut has no room for a patched length.
    if (n < 12) continue;
    std::string patched = cut;
    patched.replace(8, 4, anlz_test::Builder::be32(static_cast<std::uint32_t>(n)));
    auto file = parse(patched);
    const auto boundary = std::find(boundaries.begin(), boundaries.end(), n);
    if (boundary == boundaries.end()) {
      EXPECT_FALSE(file) << "cut at " << n << " inside a section";
      continue;
    }
    ASSERT_TRUE(file) << "cut at " << n << ": " << file.error().message;
    // The position in the list is the number of whole sections: index 0 is the bare header, index
    // 1 has the beat grid, and so on.
    EXPECT_EQ(file->sections.size(), static_cast<std::size_t>(boundary - boundaries.begin())) << n;
    // The path section comes last and n stays below the full size, so no cut contains it.
    EXPECT_FALSE(scan::rekordbox::track_of(*file)) << "no path section before " << n;
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 1000; ++round) {
    std::string mutated = good;
    for (int i = 0, flips = 1 + static_cast<int>(rng() % 4); i < flips; ++i) {
      mutated[rng() % mutated.size()] = static_cast<char>(rng());
    }
    if (auto file = parse(mutated)) (void)scan::rekordbox::track_of(*file);
  }
}

class DeviceExportTest : public vd_test::TempDirTest {
 protected:
  // With a single beat the median is that beat's tempo, so the expected BPM is tempo / 100.
  static std::string analysis(const std::u16string& track, std::uint16_t tempo) {
    return anlz_test::Builder().beat_grid({{tempo, 1000}}).path(track).bytes();
  }
};

TEST_F(DeviceExportTest, ReadsAnalysisFilesAtAnyDepth) {
  write("PIONEER/USBANLZ/P016/0000875E/ANLZ0000.DAT", analysis(u"/Contents/Artist/song.mp3", 12800));
  // A path without a leading slash is still placed below the device root.
  write("PIONEER/USBANLZ/P017/ANLZ0000.DAT", analysis(u"Contents/top.flac", 9000));
  // From here on no file may add a record: wrong extension, lower-case name, a file cut short, no
  // path section, and one reachable only through a linked folder. None of them may stop the two
  // good files from being read.
  write("PIONEER/USBANLZ/P016/0000875E/ANLZ0000.EXT", analysis(u"/Contents/ext.mp3", 12800));
  write("PIONEER/USBANLZ/P018/anlz0000.dat", analysis(u"/Contents/lower.mp3", 12800));
  write("PIONEER/USBANLZ/P019/ANLZ0000.DAT", analysis(u"/Contents/cut.mp3", 12800).substr(0, 40));
  write("PIONEER/USBANLZ/P020/ANLZ0000.DAT", anlz_test::Builder().beat_grid({{12000, 5}}).bytes());
  write("outside/ANLZ0000.DAT", analysis(u"/Contents/linked.mp3", 12800));
  fs::create_directories(root_ / "PIONEER/USBANLZ/P021");
  fs::create_symlink(root_ / "outside", root_ / "PIONEER/USBANLZ/P021/link");

  scan::rekordbox::DeviceExport e = scan::rekordbox::read_device_export(root_);
  EXPECT_EQ(e.size(), 2u);
  const AudioMetadata* song = e.find((root_ / "Contents/Artist/song.mp3").native());
  ASSERT_TRUE(song);
  EXPECT_EQ(song->source, AudioSource::Rekordbox);
  EXPECT_EQ(song->bpm, 128.0f);
  // Repeated slashes and "." parts are evened out before the lookup.
  EXPECT_TRUE(e.find(root_.native() + "//Contents/./Artist//song.mp3"));
  ASSERT_TRUE(e.find((root_ / "Contents/top.flac").native()));
  EXPECT_EQ(e.find((root_ / "Contents/top.flac").native())->bpm, 90.0f);
  // Records are keyed below the device root, so the path as written in the analysis file does not
  // match by itself.
  EXPECT_FALSE(e.find("/Contents/Artist/song.mp3"));
}

TEST_F(DeviceExportTest, MissingFolderOrFileInItsPlace) {
  // A missing export folder, a missing root and a file in the folder's place all give an empty
  // export, not an error.
  EXPECT_TRUE(scan::rekordbox::read_device_export(root_).empty());
  EXPECT_TRUE(scan::rekordbox::read_device_export(root_ / "absent").empty());
  write("PIONEER/USBANLZ", "a file, not a folder");
  EXPECT_TRUE(scan::rekordbox::read_device_export(root_).empty());
}

// Files naming the same track leave one record: the one the walk reads
// last, whatever order the folder lists them in.
TEST_F(DeviceExportTest, LaterFileNamingTheSameTrackReplaces) {
  const std::uint16_t tempos[] = {12000, 13000, 14000, 15000, 16000};
  std::map<std::string, float> bpm_of;
  for (std::size_t i = 0; i < std::size(tempos); ++i) {
    const std::string folder = "PIONEER/USBANLZ/P" + std::to_string(i);
    // Odd files spell the path with a double slash, so they also check that both spellings land on
    // one record.
    write(folder + "/ANLZ0000.DAT", analysis(i % 2 ? u"/Contents//same.mp3" : u"/Contents/same.mp3", tempos[i]));
    bpm_of[(root_ / folder / "ANLZ0000.DAT").string()] = static_cast<float>(tempos[i]) / 100;
  }
  // The order the walk reads them in.
  std::vector<std::string> read_order;
  // The listing order is up to the file system, so the test runs the same walk to learn which file
  // comes last instead of assuming an order.
  scan::walk::walk_tree(root_ / "PIONEER/USBANLZ", std::nullopt, [&](scan::walk::WalkEntry* entry, const auto*) {
    if (entry && entry->type == scan::walk::EntryType::Regular) read_order.push_back(entry->path);
    return true;
  });
  // Also guards the call to back() below, which needs at least one entry.
  ASSERT_EQ(read_order.size(), std::size(tempos));
  scan::rekordbox::DeviceExport e = scan::rekordbox::read_device_export(root_);
  ASSERT_EQ(e.size(), 1u);
  const AudioMetadata* m = e.find((root_ / "Contents/same.mp3").native());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bpm, bpm_of.at(read_order.back())) << "read last: " << read_order.back();
}

TEST_F(DeviceExportTest, ReadErrorsAreTold) {
  auto missing = scan::rekordbox::read_anlz_file(root_ / "nothing.DAT");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, scan::rekordbox::AnlzReadError::Kind::Open);
  EXPECT_EQ(missing.error().os_error, std::errc::no_such_file_or_directory);
  // Nine bytes are too few for the 28-byte file header, so the file opens but does not parse.
  write("bad.DAT", "PMAI junk");
  auto bad = scan::rekordbox::read_anlz_file(root_ / "bad.DAT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, scan::rekordbox::AnlzReadError::Kind::Parse);
  EXPECT_FALSE(bad.error().parse_error.message.empty());
  // An oversized file is refused before it is read (a sparse file here).
  write("huge.DAT", anlz_test::Builder().path(u"/x.mp3").bytes());
  // Grows the valid file to 65 MiB.
  fs::resize_file(root_ / "huge.DAT", 65ull << 20);
  auto huge = scan::rekordbox::read_anlz_file(root_ / "huge.DAT");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, scan::rekordbox::AnlzReadError::Kind::Parse);
  write("nopath.DAT", anlz_test::Builder().cue_list({1}).bytes());
  auto no_track = scan::rekordbox::read_anlz_file(root_ / "nopath.DAT");
  ASSERT_TRUE(no_track);
  // Reading succeeded but found no track: the outer result holds a value, and that value is an
  // empty optional.
  EXPECT_FALSE(*no_track);
}

}  // namespace
