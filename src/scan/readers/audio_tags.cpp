/*
 * Reads the tag and audio properties of one track and converts them to a metadata record, which
 * merge can then combine with a DJ-analysis record. read_id3 picks a format by extension, opens
 * the file once as a checked stream and passes it to the reader for that format. Those readers
 * return FileFacts, in which tag items are still plain text; record_from alone turns the texts
 * into years and tempos and sets the source. Failures on the way end in an empty record or an
 * absent field, not in an error.
 */
#include "scan/readers/audio_tags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "kit/path_text.h"
#include "kit/text.h"
#include "scan/readers/adts_reader.h"

namespace scan::audio_metadata {
namespace {

enum class Container { Mp3, Aac, Flac, M4a };

// Goes by the extension alone; the content is first looked at when the format's reader opens the
// stream.
std::optional<Container> container_of(std::string_view path) {
  auto ext = kit::path_extension(path);
  if (!ext || !kit::is_valid_utf8(*ext)) return std::nullopt;
  const std::string lower = kit::ascii_lower(*ext);
  if (lower == "mp3") return Container::Mp3;
  if (lower == "aac") return Container::Aac;
  if (lower == "flac") return Container::Flac;
  if (lower == "m4a") return Container::M4a;
  return std::nullopt;
}

std::optional<std::string> non_empty(const TagLib::String& text) {
  if (text.isEmpty()) return std::nullopt;
  // The argument asks TagLib for UTF-8 instead of Latin-1.
  return text.to8Bit(true);
}

// ID3v2 ----------------------------------------------------------------------

std::optional<std::string> id3v2_text(const TagLib::ID3v2::Tag& tag, const char* frame_id) {
  const auto& frames = tag.frameListMap();
  auto it = frames.find(frame_id);
  if (it == frames.end() || it->second.isEmpty()) return std::nullopt;
  const TagLib::ID3v2::Frame* frame = it->second.front();
  if (const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
    // Only the first value of a frame with several is taken; the frame's toString() would join
    // them all.
    const TagLib::StringList fields = text->fieldList();
    return fields.isEmpty() ? std::nullopt : non_empty(fields.front());
  }
  return non_empty(frame->toString());
}

// A genre given as an ID3v1 genre number ("17") is given its name.
std::optional<std::string> id3v2_genre(const TagLib::ID3v2::Tag& tag) {
  auto text = id3v2_text(tag, "TCON");
  // Only texts of one to three digits go on to the lookup, so stoi gets at most 999 and cannot
  // throw. Other texts, such as "Deep House", are returned as they are.
  if (!text || text->size() > 3 || text->find_first_not_of("0123456789") != std::string::npos) return text;
  const TagLib::String name = TagLib::ID3v1::genre(std::stoi(*text));
  // Number 17 gives "Rock". A number outside TagLib's genre table gives an empty name, and the
  // digits are then kept as the genre.
  return name.isEmpty() ? text : std::optional(name.to8Bit(true));
}

// Leaves `year` and `decimal_bpm` absent, so for ID3v2 record_from works from the recording date
// and the integer tempo alone.
TagItems id3v2_items(const TagLib::ID3v2::Tag& tag) {
  TagItems items;
  items.title = id3v2_text(tag, "TIT2");
  items.artist = id3v2_text(tag, "TPE1");
  items.album = id3v2_text(tag, "TALB");
  items.genre = id3v2_genre(tag);
  items.recording_date = id3v2_text(tag, "TDRC");
  items.initial_key = id3v2_text(tag, "TKEY");
  items.integer_bpm = id3v2_text(tag, "TBPM");
  return items;
}

// Vorbis comment -------------------------------------------------------------

std::optional<std::string> xiph_text(const TagLib::Ogg::XiphComment& tag, const char* field) {
  // TagLib stores the field names in upper case, so `field` must be given in upper case to be
  // found, however the file spells it.
  const auto& fields = tag.fieldListMap();
  auto it = fields.find(field);
  if (it == fields.end() || it->second.isEmpty()) return std::nullopt;
  return non_empty(it->second.front());
}

// The one source of `year`, which record_from uses when DATE is missing or does not parse. The
// tempo goes to `decimal_bpm`, since the field is free text and may hold a fraction.
TagItems xiph_items(const TagLib::Ogg::XiphComment& tag) {
  TagItems items;
  items.title = xiph_text(tag, "TITLE");
  items.artist = xiph_text(tag, "ARTIST");
  items.album = xiph_text(tag, "ALBUM");
  items.genre = xiph_text(tag, "GENRE");
  items.recording_date = xiph_text(tag, "DATE");
  items.year = xiph_text(tag, "YEAR");
  items.initial_key = xiph_text(tag, "INITIALKEY");
  items.decimal_bpm = xiph_text(tag, "BPM");
  return items;
}

// MP4 item list --------------------------------------------------------------

std::optional<std::string> mp4_text(const TagLib::MP4::ItemMap& map, const char* key) {
  auto it = map.find(TagLib::String(key, TagLib::String::Latin1));
  if (it == map.end()) return std::nullopt;
  const TagLib::StringList values = it->second.toStringList();
  return values.isEmpty() ? std::nullopt : non_empty(values.front());
}

// The tempo item holds a 16-bit integer.
std::optional<std::string> mp4_tempo(const TagLib::MP4::ItemMap& map) {
  auto it = map.find("tmpo");
  if (it == map.end() || !it->second.isValid()) return std::nullopt;
  // The cast undoes a signed reading of the 16 bits: a stored 40000 that arrives as -25536 becomes
  // 40000 again.
  return std::to_string(static_cast<std::uint16_t>(it->second.toInt()));
}

// Both tempos are collected when present; record_from prefers the decimal one because the integer
// item cannot hold a fraction.
TagItems mp4_items(const TagLib::MP4::Tag& tag) {
  const TagLib::MP4::ItemMap& map = tag.itemMap();
  TagItems items;
  items.title = mp4_text(map, "\251nam");
  items.artist = mp4_text(map, "\251ART");
  items.album = mp4_text(map, "\251alb");
  items.genre = mp4_text(map, "\251gen");
  items.recording_date = mp4_text(map, "\251day");
  items.initial_key = mp4_text(map, "----:com.apple.iTunes:initialkey");
  items.decimal_bpm = mp4_text(map, "----:com.apple.iTunes:BPM");
  items.integer_bpm = mp4_tempo(map);
  return items;
}

// Reading --------------------------------------------------------------------

AudioProperties properties_of(const TagLib::AudioProperties* props) {
  AudioProperties out;
  if (!props) return out;
  // Negative values are raised to 0, which means not reported; converted directly to unsigned, -1
  // would become a huge duration.
  out.duration_ms = static_cast<std::uint64_t>(std::max(0, props->lengthInMilliseconds()));
  out.bitrate_kbps = static_cast<std::uint32_t>(std::max(0, props->bitrate()));
  out.sample_rate_hz = static_cast<std::uint32_t>(std::max(0, props->sampleRate()));
  return out;
}

// `items` is absent when the file has no primary tag, which is not the same as a tag whose items
// are all missing: record_from sets `source` only in the second case.
struct FileFacts {
  AudioProperties properties;
  std::optional<TagItems> items;
};

// A read-only stream over a regular file. Opened without blocking, so that
// a special file put in the file's place cannot hang the read, and without
// following a link put there; none when the path is not a regular file or
// cannot be opened.
std::unique_ptr<TagLib::FileStream> open_stream(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from programs the process may start meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so it holds for the very file that
  // is then read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // The stream closes the descriptor once it has taken it.
  auto stream = std::make_unique<TagLib::FileStream>(fd, true);
  // A stream that failed to open has not taken the descriptor, so it has to be closed here.
  if (!stream->isOpen()) {
    ::close(fd);
    return nullptr;
  }
  return stream;
}

// For raw AAC the properties come from the ADTS frames, which the MPEG
// reader does not understand; it then reads only the tag, sparing it a
// fruitless search of the whole file for MPEG frames. A file without ADTS
// frames gets the MPEG reader's properties.
std::optional<FileFacts> read_mpeg(TagLib::IOStream* stream, const std::filesystem::path& path, bool adts) {
  std::optional<adts::AdtsEstimate> estimate;
  // Must come before the MPEG reader is built, because the result decides whether that reader
  // looks for properties. The estimate works from the path and not from `stream`.
  if (adts) estimate = adts::estimate_file(path);
  TagLib::MPEG::File file(stream, TagLib::ID3v2::FrameFactory::instance(), !estimate.has_value());
  if (!file.isValid()) return std::nullopt;
  FileFacts facts;
  if (estimate) {
    facts.properties = {estimate->duration_ms, estimate->bitrate_kbps, estimate->sample_rate_hz};
  } else {
    facts.properties = properties_of(file.audioProperties());
  }
  // TagLib can hand out an empty tag object for a file without one, so the has... test decides
  // whether there are items at all. The items are copies and outlive `file`.
  if (file.hasID3v2Tag()) facts.items = id3v2_items(*file.ID3v2Tag());
  return facts;
}

// Takes items from the Vorbis comment only; a FLAC file that carries just an ID3v2 tag gives
// properties without items.
std::optional<FileFacts> read_flac(TagLib::IOStream* stream) {
  TagLib::FLAC::File file(stream, TagLib::ID3v2::FrameFactory::instance());
  if (!file.isValid()) return std::nullopt;
  FileFacts facts{properties_of(file.audioProperties()), std::nullopt};
  if (file.hasXiphComment()) facts.items = xiph_items(*file.xiphComment());
  return facts;
}

std::optional<FileFacts> read_mp4(TagLib::IOStream* stream) {
  TagLib::MP4::File file(stream);
  if (!file.isValid()) return std::nullopt;
  FileFacts facts{properties_of(file.audioProperties()), std::nullopt};
  if (file.hasMP4Tag()) facts.items = mp4_items(*file.tag());
  return facts;
}

// Text conversions -----------------------------------------------------------

std::string_view trimmed(std::string_view text) { return kit::trim_unicode_whitespace(text); }

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // from_chars does not accept a leading '+', so one is removed; a second one fails the digit
  // test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow gives none: 4294967295 is accepted and 4294967296 is not.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Two digits in [low, high] at the start of `text`.
bool two_digits_in(std::string_view text, int low, int high) {
  if (text.size() < 2 || !all_digits(text.substr(0, 2))) return false;
  const int value = (text[0] - '0') * 10 + (text[1] - '0');
  return value >= low && value <= high;
}

// A time of day after a date: digits, ':', '.', and a zone ('Z', '+', '-').
bool is_time_text(std::string_view text) {
  return two_digits_in(text, 0, 23) && text.find_first_not_of("0123456789:.Z+-") == std::string_view::npos;
}

}  // namespace

bool is_supported_audio_path(std::string_view path) { return container_of(path).has_value(); }

// Peels the text from the left and may end after the year, the month or the day.
// "2019-06-01T10:20:30Z" leaves "-06-01T10:20:30Z", then "-01T10:20:30Z", then "T10:20:30Z", and
// gives 2019. "2019-13" fails at the month, and "20190601" fails because no '-' follows the year.
std::optional<std::uint32_t> year_of_date(std::string_view text) {
  text = trimmed(text);
  if (text.size() < 4 || !all_digits(text.substr(0, 4))) return std::nullopt;
  // Four digits have been checked, so stoul cannot throw and the year is at most 9999.
  const auto year = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(0, 4))));
  std::string_view rest = text.substr(4);
  if (rest.empty()) return year;
  if (!rest.starts_with('-') || !two_digits_in(rest.substr(1), 1, 12)) return std::nullopt;
  rest.remove_prefix(3);
  if (rest.empty()) return year;
  if (!rest.starts_with('-') || !two_digits_in(rest.substr(1), 1, 31)) return std::nullopt;
  rest.remove_prefix(3);
  if (rest.empty()) return year;
  if ((rest[0] != 'T' && rest[0] != ' ') || !is_time_text(rest.substr(1))) return std::nullopt;
  return year;
}

// Looser than year_of_date, as text after the fourth byte is ignored: "2019 remaster" gives 2019,
// and "+123" gives 123.
std::optional<std::uint32_t> year_of_year_item(std::string_view text) {
  text = trimmed(text);
  if (text.size() < 4) return std::nullopt;
  // The fourth byte must end a character.
  if (text.size() > 4 && (static_cast<unsigned char>(text[4]) & 0xc0) == 0x80) return std::nullopt;
  return parse_u32(text.substr(0, 4));
}

std::optional<float> parse_decimal_bpm(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // With the '+' gone, "+-5" would parse as -5, so the double sign is refused here.
    if (text.starts_with('-')) return std::nullopt;
  }
  // Parentheses are refused because from_chars would accept the form "nan(...)".
  if (text.empty() || text.find_first_of("()") != std::string_view::npos) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  float value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // The whole text must be used up: "128.5" is accepted, "128 bpm" is not.
  if (end != last) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Too large or too small for a 32-bit float: infinity or zero, signed.
  double wide = 0;
  // from_chars leaves `value` untouched when the number is out of range, so the text is read again
  // as a double to find out in which direction it went.
  auto [wide_end, wide_ec] = std::from_chars(first, last, wide);
  const float infinity = std::numeric_limits<float>::infinity();
  if (wide_ec == std::errc() && wide_end == last) {
    // From this magnitude on, rounding to 32 bits gives infinity.
    constexpr double kFloatOverflow = 0x1.ffffffp127;
    // The limit lies halfway between the largest float and 2^128. Testing it first keeps the cast
    // below to values that a float can take: "1e39" gives infinity here, while "1e-50" goes on to
    // the cast and becomes 0.
    if (std::fabs(wide) >= kFloatOverflow) return wide < 0 ? -infinity : infinity;
    return static_cast<float>(wide);
  }
  // Even a double cannot hold the number, so the text decides: a negative exponent means zero,
  // otherwise infinity. "1e-400" gives 0, "1e400" infinity and "-1e400" minus infinity.
  const bool negative = text.starts_with('-');
  const bool tiny = text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
  const float magnitude = tiny ? 0.0f : infinity;
  return negative ? -magnitude : magnitude;
}

// A fraction is refused, so "128" parses and "128.0" does not. Above 16777216 the float may be a
// rounded value.
std::optional<float> parse_integer_bpm(std::string_view text) {
  auto value = parse_u32(trimmed(text));
  if (!value) return std::nullopt;
  return static_cast<float>(*value);
}

graph::AudioMetadata record_from(const AudioProperties& properties, const std::optional<TagItems>& items) {
  graph::AudioMetadata out;
  // Zero means not reported, so such a property stays absent in the record.
  if (properties.duration_ms > 0) out.duration_ms = properties.duration_ms;
  if (properties.bitrate_kbps > 0) out.bitrate_kbps = properties.bitrate_kbps;
  if (properties.sample_rate_hz > 0) out.sample_rate_hz = properties.sample_rate_hz;
  // Without a primary tag, `source` keeps the default of the record.
  if (!items) return out;
  out.title = items->title;
  out.artist = items->artist;
  out.album = items->album;
  out.genre = items->genre;
  // The date is the recording date when the tag has one, else the year item.
  const auto& date = items->recording_date ? items->recording_date : items->year;
  if (date) out.year = year_of_date(*date);
  // Second try, with the looser rule, when the chosen date did not parse. A DATE of "June 2018"
  // with a YEAR of "2017" gives 2017; a YEAR of "2019/06" alone fails as a date and gives 2019
  // here.
  if (!out.year && items->year) out.year = year_of_year_item(*items->year);
  if (items->decimal_bpm) out.bpm = parse_decimal_bpm(*items->decimal_bpm);
  // The integer tempo counts only when the decimal one is missing or unreadable: "128.5" and "129"
  // give 128.5, "fast" and "129" give 129.
  if (!out.bpm && items->integer_bpm) out.bpm = parse_integer_bpm(*items->integer_bpm);
  out.initial_key = items->initial_key;
  // Tests whether a field is present, not its value. It looks at the converted fields, so a tag
  // whose only item is an unreadable date still gives None.
  const bool any = out.title || out.artist || out.album || out.year || out.genre || out.bpm || out.initial_key;
  out.source = any ? graph::AudioSource::Id3 : graph::AudioSource::None;
  return out;
}

graph::AudioMetadata read_id3(const std::filesystem::path& path) {
  auto container = container_of(path.native());
  if (!container) return {};
  // Owned here, since the readers below only borrow the raw pointer; it has to live until they
  // return.
  auto stream = open_stream(path);
  if (!stream) return {};
  std::optional<FileFacts> facts;
  switch (*container) {
    case Container::Mp3: facts = read_mpeg(stream.get(), path, false); break;
    case Container::Aac: facts = read_mpeg(stream.get(), path, true); break;
    case Container::Flac: facts = read_flac(stream.get()); break;
    case Container::M4a: facts = read_mp4(stream.get()); break;
  }
  if (!facts) return {};
  return record_from(facts->properties, facts->items);
}

graph::AudioMetadata merge(std::optional<graph::AudioMetadata> dj, graph::AudioMetadata tag) {
  if (!dj) return tag;
  // Conflicts are gathered before `tag` is moved from below. Both limits are exclusive: tempos of
  // 128 and 129 agree, as do durations of 200000 and 200500 ms.
  std::vector<graph::AudioTruthConflict> conflicts;
  // A NaN on either side compares false: no conflict.
  if (dj->bpm && tag.bpm && std::fabs(*dj->bpm - *tag.bpm) > 1.0f) conflicts.push_back(graph::AudioTruthConflict::Bpm);
  if (dj->duration_ms && tag.duration_ms) {
    const std::uint64_t a = *dj->duration_ms;
    const std::uint64_t b = *tag.duration_ms;
    // Takes the smaller from the larger, because an unsigned difference the other way round would
    // wrap to a huge number.
    if ((a > b ? a - b : b - a) > 500) conflicts.push_back(graph::AudioTruthConflict::DurationMs);
  }
  graph::AudioMetadata out = std::move(tag);
  if (dj->source == graph::AudioSource::Rekordbox) out.source = graph::AudioSource::Rekordbox;
  if (dj->bpm) out.bpm = dj->bpm;
  if (dj->initial_key) out.initial_key = std::move(dj->initial_key);
  if (dj->duration_ms) out.duration_ms = dj->duration_ms;
  // Copied even when the DJ record has no value, so whatever the tag record held in these two
  // fields is dropped.
  out.beat_grid_present = dj->beat_grid_present;
  out.hot_cue_count = dj->hot_cue_count;
  // A conflict list already in the tag record is discarded; the field is set only when this merge
  // found a conflict.
  out.truth_conflict.reset();
  if (!conflicts.empty()) out.truth_conflict = std::move(conflicts);
  return out;
}

}  // namespace scan::audio_metadata
