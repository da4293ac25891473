/*
 * Checks how tag texts and stream properties become one AudioMetadata record. Some tests call the
 * path filter and record_from directly with hand-made TagItems and AudioProperties. The
 * AudioTagFiles tests write fixture files into a temporary directory and run read_id3 on them,
 * across MP3, FLAC, M4A and AAC. The AudioMerge tests combine a tag record with one from the DJ
 * side through merge. In a record made from a file, source becomes Id3 when usable tag values were
 * found; stream properties alone leave it at None.
 */
#include "scan/readers/audio_tags.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "scan/audio_fixtures.h"
#include "scan/readers/adts_reader.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using scan::audio_metadata::AudioProperties;
using scan::audio_metadata::TagItems;
using graph::AudioMetadata;
using graph::AudioSource;
using graph::AudioTruthConflict;

using AudioTagFiles = vd_test::TempDirTest;

TEST(AudioTags, SupportedPathsByExtension) {
  // The case of the extension does not matter and only the last one counts. A name that is nothing
  // but ".mp3" has no extension, and a dot in a folder name is not one either.
  const std::pair<const char*, bool> cases[] = {
      {"/m/Track.MP3", true}, {"/m/a.b.FLAC", true}, {"/m/x.m4a", true},  {"/m/x.aac", true},
      {"/m/track.wav", false}, {"/m/track.ogg", false}, {"/m/.mp3", false}, {"/m/track", false},
      {"/m/track.", false},   {"/m/t.mp3\xff", false}, {"/m.mp3/x", false},
  };
  for (const auto& [path, supported] : cases) {
    EXPECT_EQ(scan::audio_metadata::is_supported_audio_path(path), supported) << path;
  }
}

TEST(AudioTags, YearFromDateOrYearItem) {
  struct Case {
    std::optional<std::string> date, year;
    std::optional<std::uint32_t> expected;
  };
  // The date item wins when it parses; otherwise the year item is tried. The year item needs four
  // usable characters: "19" gives nothing, while "+201" is read as a signed number and gives 201.
  // The month of a date is checked too, so "2020-13-01" gives no year at all.
  const Case cases[] = {
      {std::nullopt, "2019-06-01", 2019},
      {std::nullopt, "19", std::nullopt},
      {std::nullopt, "+201", 201},
      {std::nullopt, "abcd", std::nullopt},
      {std::nullopt, " 1999 ", 1999},
      {std::nullopt, "1999/03", 1999},      // no date, but four digits
      {std::nullopt, "199\xc3\xa9", std::nullopt},  // fourth byte inside a character
      {"2021-03-04T10:20:30Z", std::nullopt, 2021},
      {"2020", "1990", 2020},
      {"sometime", "1990", 1990},  // a recording date that does not parse falls back
      {"2020-13-01", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TagItems items;
    items.recording_date = c.date;
    items.year = c.year;
    EXPECT_EQ(scan::audio_metadata::record_from({}, items).year, c.expected)
        << c.date.value_or("-") << " / " << c.year.value_or("-");
  }
}

TEST(AudioTags, TempoFromDecimalThenIntegerItem) {
  struct Case {
    std::optional<std::string> decimal, integer;
    std::optional<float> expected;
  };
  // The decimal item is tried first and the integer item only when the decimal is missing or does
  // not parse: "fast" with "126" gives 126, but "1.28e2" with "90" gives 128. The integer item
  // takes neither a minus sign nor a fraction. Values outside float's range are kept as what they
  // round to: 1e60 is above the float maximum of about 3.4e38 and becomes infinity, and 1e-60
  // becomes 0.
  const Case cases[] = {
      {" 127.5 ", std::nullopt, 127.5f},
      {"fast", "126", 126.0f},
      {std::nullopt, "-5", std::nullopt},
      {std::nullopt, "+124", 124.0f},
      {std::nullopt, "12.5", std::nullopt},
      {"1.28e2", "90", 128.0f},
      {"-3", std::nullopt, -3.0f},  // range checks belong to the audio stage
      {"inf", std::nullopt, std::numeric_limits<float>::infinity()},
      {"1e60", std::nullopt, std::numeric_limits<float>::infinity()},
      {"-1e400", std::nullopt, -std::numeric_limits<float>::infinity()},
      {"1e-60", std::nullopt, 0.0f},
  };
  for (const Case& c : cases) {
    TagItems items;
    items.decimal_bpm = c.decimal;
    items.integer_bpm = c.integer;
    AudioMetadata m = scan::audio_metadata::record_from({}, items);
    EXPECT_EQ(m.bpm, c.expected) << c.decimal.value_or("-") << " / " << c.integer.value_or("-");
    // Items whose texts do not parse count as no tag: the TagItems object is present in every
    // case, yet source stays None when no tempo comes out.
    EXPECT_EQ(m.source, c.expected ? AudioSource::Id3 : AudioSource::None);
  }
  // NaN does not equal itself, so it cannot go through the EXPECT_EQ of the table above and is
  // checked on its own.
  ASSERT_TRUE(scan::audio_metadata::parse_decimal_bpm("NaN"));
  EXPECT_TRUE(std::isnan(*scan::audio_metadata::parse_decimal_bpm("NaN")));
  // The C library's number parser accepts this longer spelling of NaN; here only the plain word
  // does.
  EXPECT_FALSE(scan::audio_metadata::parse_decimal_bpm("nan(1)"));
}

TEST(AudioTags, PropertiesCountOnlyWhenReported) {
  // The three numbers are duration, bitrate and sample rate. A zero means not reported and must
  // leave the field empty instead of storing 0.
  AudioMetadata m = scan::audio_metadata::record_from({0, 320, 48000}, std::nullopt);
  EXPECT_EQ(m.source, AudioSource::None);
  EXPECT_FALSE(m.duration_ms);
  EXPECT_EQ(m.bitrate_kbps, 320u);
  EXPECT_EQ(m.sample_rate_hz, 48000u);
  TagItems texts_kept;
  // Title and key keep their surrounding spaces, unlike the year and tempo texts, which are
  // trimmed before parsing.
  texts_kept.title = " Intro ";
  texts_kept.initial_key = " 8a";
  m = scan::audio_metadata::record_from({1000, 0, 0}, texts_kept);
  EXPECT_EQ(m.source, AudioSource::Id3);
  EXPECT_EQ(m.title, " Intro ");
  EXPECT_EQ(m.initial_key, " 8a");
  EXPECT_EQ(m.duration_ms, 1000u);
  EXPECT_FALSE(m.bitrate_kbps);
}

TEST_F(AudioTagFiles, Mp3ReadsOnlyTheId3v2Tag) {
  const std::string tag = audio_test::id3v2({{"TIT2", "Nachtflug"},
                                             {"TPE1", "S\xc3\xb6ren"},
                                             {"TALB", "Album"},
                                             {"TCON", "Deep House"},
                                             {"TDRC", "2019-06-01"},
                                             {"TKEY", "8A"},
                                             {"TBPM", "126"}});
  // The ID3v1 block at the end carries a different title, artist and year, so a value taken from
  // it would show up in the checks below.
  auto m = scan::audio_metadata::read_id3(
      write("a.mp3", tag + audio_test::mp3_frames(100) + audio_test::id3v1("Other", "Other", "1980")));
  EXPECT_EQ(m.source, AudioSource::Id3);
  EXPECT_EQ(m.title, "Nachtflug");
  EXPECT_EQ(m.artist, "S\xc3\xb6ren");
  EXPECT_EQ(m.album, "Album");
  EXPECT_EQ(m.genre, "Deep House");
  EXPECT_EQ(m.year, 2019u);
  EXPECT_EQ(m.initial_key, "8A");
  EXPECT_EQ(m.bpm, 126.0f);
  ASSERT_TRUE(m.duration_ms);
  // 100 frames of 1152 samples at 44.1 kHz last 2612.2 ms. One frame is 26.1 ms, so the tolerance
  // of 15 still catches a count that is off by one.
  EXPECT_NEAR(static_cast<double>(*m.duration_ms), 2612, 15);
  EXPECT_EQ(m.bitrate_kbps, 128u);
  EXPECT_EQ(m.sample_rate_hz, 44100u);
  EXPECT_FALSE(m.beat_grid_present || m.hot_cue_count || m.truth_conflict);
}

TEST_F(AudioTagFiles, Mp3WithOnlyId3v1HasPropertiesButNoSource) {
  auto m = scan::audio_metadata::read_id3(
      write("v1.MP3", audio_test::mp3_frames(100) + audio_test::id3v1("T", "A", "1999")));
  // The ID3v1 block is ignored as a tag, but the stream is still measured.
  EXPECT_EQ(m.source, AudioSource::None);
  EXPECT_FALSE(m.title || m.artist || m.year);
  EXPECT_TRUE(m.duration_ms);
  EXPECT_EQ(m.bitrate_kbps, 128u);
  EXPECT_EQ(m.sample_rate_hz, 44100u);
}

TEST_F(AudioTagFiles, Id3v2GenreNumberIsNamed) {
  auto m =
      scan::audio_metadata::read_id3(write("g.mp3", audio_test::id3v2({{"TCON", "17"}}) + audio_test::mp3_frames(20)));
  // A bare number in TCON is an index into the ID3v1 genre list, where 17 is Rock.
  EXPECT_EQ(m.genre, "Rock");
}

TEST_F(AudioTagFiles, FlacReadsTheVorbisComment) {
  const std::vector<std::string> only_bpm = {"BPM=128"};
  auto m = scan::audio_metadata::read_id3(write("b.flac", audio_test::flac(&only_bpm)));
  // Source is Id3 for tags of any container read here, Vorbis comments included; it does not mean
  // an ID3 block was found.
  EXPECT_EQ(m.source, AudioSource::Id3);
  EXPECT_EQ(m.bpm, 128.0f);
  EXPECT_FALSE(m.title || m.artist || m.album || m.year || m.genre || m.initial_key);
  EXPECT_EQ(m.duration_ms, 3000u);
  EXPECT_EQ(m.sample_rate_hz, 44100u);

  // Field names match in either case, "title" as well as "ARTIST". The year follows the same
  // parsing as in the table for record_from, hence 201 from "+201".
  const std::vector<std::string> full = {"title=Song", "ARTIST=Who", "GENRE=Techno", "YEAR=+201", "INITIALKEY=Am"};
  m = scan::audio_metadata::read_id3(write("c.flac", audio_test::flac(&full)));
  EXPECT_EQ(m.title, "Song");
  EXPECT_EQ(m.artist, "Who");
  EXPECT_EQ(m.genre, "Techno");
  EXPECT_EQ(m.year, 201u);
  EXPECT_EQ(m.initial_key, "Am");
  EXPECT_FALSE(m.bpm);
}

TEST_F(AudioTagFiles, FlacWithoutCommentOrDuration) {
  // No comment block and a length of 0: the duration stays empty, while the sample rate from the
  // stream header still comes through.
  auto m = scan::audio_metadata::read_id3(write("none.flac", audio_test::flac(nullptr, 0)));
  EXPECT_EQ(m.source, AudioSource::None);
  EXPECT_FALSE(m.duration_ms);
  EXPECT_EQ(m.sample_rate_hz, 44100u);
}

TEST_F(AudioTagFiles, M4aReadsTheItemList) {
  // The item names start with byte A9, written in octal because an octal escape ends after three
  // digits. A hex escape would take the following "A" of "ART" or "da" of "day" as further digits.
  const std::string items = audio_test::mp4_text_item("\251nam", "Title") + audio_test::mp4_text_item("\251ART", "Art") +
                            audio_test::mp4_text_item("\251gen", "House") +
                            audio_test::mp4_text_item("\251day", "2021-03-04T00:00:00Z") +
                            audio_test::mp4_freeform_item("initialkey", "11B") +
                            audio_test::mp4_freeform_item("BPM", "fast") + audio_test::mp4_tempo_item(126);
  auto m = scan::audio_metadata::read_id3(write("d.m4a", audio_test::m4a(items)));
  EXPECT_EQ(m.source, AudioSource::Id3);
  EXPECT_EQ(m.title, "Title");
  EXPECT_EQ(m.artist, "Art");
  EXPECT_EQ(m.genre, "House");
  EXPECT_EQ(m.year, 2021u);
  EXPECT_EQ(m.initial_key, "11B");
  // The free-form BPM text "fast" does not parse, so the tempo item supplies the value.
  EXPECT_EQ(m.bpm, 126.0f);
  EXPECT_EQ(m.duration_ms, 3000u);
  ASSERT_TRUE(m.bitrate_kbps);
  EXPECT_NEAR(*m.bitrate_kbps, 128, 1);  // the reader rounds the stream's 128000 bit/s its own way
  EXPECT_EQ(m.sample_rate_hz, 44100u);

  // An empty item list leaves no tag source, but the duration is read all the same.
  m = scan::audio_metadata::read_id3(write("e.m4a", audio_test::m4a("", false)));
  EXPECT_EQ(m.source, AudioSource::None);
  EXPECT_EQ(m.duration_ms, 3000u);
}

TEST_F(AudioTagFiles, AacTagAndAdtsEstimates) {
  // 430 frames of 1024 samples at 44.1 kHz: 9.985 s.
  const std::string tag = audio_test::id3v2({{"TIT2", "Raw"}, {"TBPM", "100"}});
  auto m = scan::audio_metadata::read_id3(write("f.aac", tag + audio_test::adts_frames(430, 300)));
  EXPECT_EQ(m.source, AudioSource::Id3);
  EXPECT_EQ(m.title, "Raw");
  EXPECT_EQ(m.bpm, 100.0f);
  // 430 * 1024 / 44100 is 9984.58 ms; the fraction is dropped, not rounded.
  EXPECT_EQ(m.duration_ms, 9984u);
  EXPECT_EQ(m.sample_rate_hz, 44100u);
  EXPECT_EQ(m.bitrate_kbps, 103u);  // 300 bytes per 23.2 ms

  // MPEG audio misnamed .aac still gets the MPEG reader's properties.
  m = scan::audio_metadata::read_id3(write("g.aac", audio_test::mp3_frames(100)));
  EXPECT_EQ(m.bitrate_kbps, 128u);
  EXPECT_EQ(m.sample_rate_hz, 44100u);
}

TEST_F(AudioTagFiles, UnreadableFilesGiveTheEmptyRecord) {
  // read_id3 reports failure by returning a default record, so comparing with this one checks that
  // no field was set.
  const AudioMetadata empty;
  EXPECT_EQ(scan::audio_metadata::read_id3(root_ / "missing.mp3"), empty);
  EXPECT_EQ(scan::audio_metadata::read_id3(write("junk.flac", "not a flac stream at all")), empty);
  EXPECT_EQ(scan::audio_metadata::read_id3(write("junk.m4a", std::string(64, 'x'))), empty);
  // The content is valid MPEG audio; the extension alone rules it out.
  EXPECT_EQ(scan::audio_metadata::read_id3(write("song.wav", audio_test::mp3_frames(10))), empty);
  // Special files are not opened as audio (a pipe would block the read).
  ASSERT_EQ(::mkfifo((root_ / "pipe.mp3").c_str(), 0600), 0);
  EXPECT_EQ(scan::audio_metadata::read_id3(root_ / "pipe.mp3"), empty);
  fs::create_directory(root_ / "folder.flac");
  EXPECT_EQ(scan::audio_metadata::read_id3(root_ / "folder.flac"), empty);
  // A link put in a file's place is not followed, by the tag reader or the
  // frame estimate: it could name a file anywhere.
  const fs::path song = write("real.aac", audio_test::id3v2({{"TIT2", "Raw"}}) + audio_test::adts_frames(430, 300));
  // The target must be readable by both functions first, or the link checks below would pass for
  // the wrong reason.
  ASSERT_NE(scan::audio_metadata::read_id3(song), empty);
  ASSERT_TRUE(scan::adts::estimate_file(song));
  fs::create_symlink(song, root_ / "link.aac");
  EXPECT_EQ(scan::audio_metadata::read_id3(root_ / "link.aac"), empty);
  EXPECT_FALSE(scan::adts::estimate_file(root_ / "link.aac"));
  auto junk_mp3 = scan::audio_metadata::read_id3(write("junk.mp3", std::string(5000, 'y')));
  EXPECT_EQ(junk_mp3.source, AudioSource::None);
  EXPECT_FALSE(junk_mp3.duration_ms);
}

AudioMetadata dj_record(std::optional<float> bpm, std::optional<std::uint64_t> duration) {
  AudioMetadata m;
  m.source = AudioSource::Rekordbox;
  m.bpm = bpm;
  m.duration_ms = duration;
  return m;
}

// Carries a title and a bitrate that dj_record leaves empty, so the merge tests can tell which
// side a value came from.
AudioMetadata tag_record(std::optional<float> bpm, std::optional<std::uint64_t> duration) {
  AudioMetadata m;
  m.source = AudioSource::Id3;
  m.title = "Tag title";
  m.bpm = bpm;
  m.duration_ms = duration;
  m.bitrate_kbps = 320;
  return m;
}

TEST(AudioMerge, ConflictsBeyondTolerance) {
  using C = AudioTruthConflict;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::optional<float> dj_bpm, tag_bpm;
    std::optional<std::uint64_t> dj_ms, tag_ms;
    std::optional<std::vector<C>> expected;
  };
  // A tempo difference of 1.0 is tolerated and 1.5 is not; for durations 500 ms passes and 501 ms
  // is a conflict. A value missing on one side, or a NaN, makes no conflict.
  const Case cases[] = {
      {129.0f, 128.0f, std::nullopt, std::nullopt, std::nullopt},
      {129.5f, 128.0f, std::nullopt, std::nullopt, std::vector{C::Bpm}},
      {nan, 128.0f, std::nullopt, std::nullopt, std::nullopt},
      {128.0f, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, 240'501, 240'000, std::vector{C::DurationMs}},
      {std::nullopt, std::nullopt, 240'000, 240'500, std::nullopt},
      {140.0f, 120.0f, 1000, 200'000, std::vector{C::Bpm, C::DurationMs}},
  };
  for (const Case& c : cases) {
    AudioMetadata merged = scan::audio_metadata::merge(dj_record(c.dj_bpm, c.dj_ms), tag_record(c.tag_bpm, c.tag_ms));
    // The order inside the list matters, Bpm before DurationMs, and no conflict must be an empty
    // optional, not an empty list.
    EXPECT_EQ(merged.truth_conflict, c.expected);
  }
}

TEST(AudioMerge, TakesEachFieldFromItsSide) {
  AudioMetadata dj = dj_record(128.0f, 215'340);
  dj.title = "DJ title";
  dj.initial_key = "8A";
  dj.beat_grid_present = true;
  dj.hot_cue_count = 3;
  // A conflict already stored in the DJ record must not be carried over. The merge works it out
  // afresh: the tag has no tempo and the durations differ by 340 ms, so none is left.
  dj.truth_conflict = std::vector{AudioTruthConflict::Bpm};
  AudioMetadata tag = tag_record(std::nullopt, 215'000);
  tag.initial_key = "9A";
  tag.sample_rate_hz = 44100;

  AudioMetadata merged = scan::audio_metadata::merge(dj, tag);
  EXPECT_EQ(merged.source, AudioSource::Rekordbox);
  EXPECT_EQ(merged.title, "Tag title");
  EXPECT_EQ(merged.bpm, 128.0f);
  // Both sides have a key and a duration, and the DJ values win. Bitrate and sample rate exist
  // only on the tag side and are taken from there.
  EXPECT_EQ(merged.initial_key, "8A");
  EXPECT_EQ(merged.duration_ms, 215'340u);
  EXPECT_EQ(merged.bitrate_kbps, 320u);
  EXPECT_EQ(merged.sample_rate_hz, 44100u);
  EXPECT_EQ(merged.beat_grid_present, true);
  EXPECT_EQ(merged.hot_cue_count, 3u);
  EXPECT_FALSE(merged.truth_conflict);

  // A DJ title never survives, not even where the tag has none.
  tag.title.reset();
  EXPECT_FALSE(scan::audio_metadata::merge(dj, tag).title);
  // A DJ record that is not from the DJ application keeps the tag's source.
  dj.source = AudioSource::None;
  EXPECT_EQ(scan::audio_metadata::merge(dj, tag).source, AudioSource::Id3);
  // Without a DJ record the tag record comes back unchanged.
  tag.truth_conflict = std::vector{AudioTruthConflict::DurationMs};
  EXPECT_EQ(scan::audio_metadata::merge(std::nullopt, tag), tag);
}

}  // namespace
