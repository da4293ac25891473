/*
 * Turns speech-to-text output into transcript sidecars, JSON records kept beside media files, and
 * searches the sidecars under a folder. Whisper JSON of several shapes is reduced to one list of
 * segments timed in milliseconds. TranscriptCodec gives the stored form, used by the reading and
 * writing functions alike, and writes go through an opened folder and an atomic write. A search
 * lists sidecars with a bounded walk, reads each in path order, scores its segments and ranks the
 * hits. The functions share no mutable state; the walk passes its own by reference.
 */
#include "packs/transcript.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kit/atomic_write.h"
#include "kit/beneath.h"
#include "kit/file_read.h"
#include "kit/json_fields.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"
#include "policy/protected_paths.h"
#include "policy/transcript_name.h"

namespace packs::transcript {
namespace {

using kit::json::Kind;
using kit::json::Value;

// Used when a caller of search_transcripts passes 0 as max_hits.
constexpr std::size_t kDefaultMaxHits = 50;
// The root is depth 0, so folders at depths 0 to 11 are read and anything deeper is left out
// without an error.
constexpr int kMaxDepth = 12;
// Counts regular files of every kind, not just sidecars, across the whole walk.
constexpr std::size_t kMaxFilesLooked = 10'000;
constexpr std::size_t kMaxMatchesPerSegment = 10'000;
// Compared with whole folder names, so "target" is pruned but "targets" is walked.
constexpr std::string_view kPruned[] = {".git", ".hg", ".svn", "target", "node_modules", ".vantrel-quarantine"};

using kit::os_error_text;

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto bytes = kit::read_file_bytes(path);
  if (!bytes) return bytes;
  std::string text = std::move(*bytes);
  // File names and text from here end up in JSON and messages, so bytes that are not UTF-8 are
  // refused before parsing.
  if (!kit::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Uses stat, so a symbolic link to a folder counts as a folder; a missing or unreadable path is
// simply false.
bool is_directory(const std::string& path) {
  struct ::stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using kit::json::OneOf;

// The members of each record in the order they are written.
struct TranscriptCodec : kit::json::FieldCodec<TranscriptCodec> {
  static constexpr std::string_view name(std::type_identity<TranscriptSegment>) { return "TranscriptSegment"; }
  // R is const when writing and mutable when reading, so this single list sets both directions;
  // changing a key changes the stored format for both.
  template <typename F, OneOf<TranscriptSegment> R>
  static void fields(F& f, R& s) {
    f.required("start_ms", s.start_ms);
    f.required("end_ms", s.end_ms);
    f.required("text", s.text);
  }

  static constexpr std::string_view name(std::type_identity<TranscriptSidecar>) { return "TranscriptSidecar"; }
  template <typename F, OneOf<TranscriptSidecar> R>
  static void fields(F& f, R& s) {
    f.required("version", s.version);
    f.required("source_path", s.source_path);
    f.required("tier", s.tier);
    f.omitted("model_hint", s.model_hint);
    f.omitted("language", s.language);
    f.required("segments", s.segments);
    f.required("created_at", s.created_at);
    f.omitted("error", s.error);
  }

  // Written, never read.
  static constexpr std::string_view name(std::type_identity<TranscriptSearchHit>) { return "TranscriptSearchHit"; }
  template <typename F, OneOf<TranscriptSearchHit> R>
  static void fields(F& f, R& h) {
    f.required("media_path", h.media_path);
    f.required("sidecar_path", h.sidecar_path);
    f.required("segment_index", h.segment_index);
    f.required("start_ms", h.start_ms);
    f.required("end_ms", h.end_ms);
    f.required("text", h.text);
    f.required("score", h.score);
  }

  // Gives the codec the same table tier_name uses, so a tier has one spelling in JSON and in the
  // program.
  static std::span<const std::string_view> names(TranscriptTier) { return kTierNames; }
};

template <typename T>
std::expected<std::string, kit::json::WriteError> to_pretty_json(const T& value) {
  kit::json::Writer out(kit::json::Style::Pretty);
  kit::json::write_value<TranscriptCodec>(out, value);
  return out.take();
}

// Milliseconds from a number of seconds (a JSON number or a numeric text);
// the default for anything negative, not finite or not a number.
std::uint64_t seconds_to_ms(const Value* value, std::uint64_t fallback) {
  // A missing member takes the fallback too; callers pass the segment's start as the fallback for
  // its end.
  if (value == nullptr) return fallback;
  double seconds = 0;
  if (value->is_number()) {
    seconds = value->number();
  } else if (value->kind == Kind::String) {
    std::string_view text = value->text;
    // std::from_chars rejects a leading plus sign, so it is dropped first: "+2.5" becomes 2500.
    if (text.starts_with('+')) text.remove_prefix(1);
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, seconds);
    // The whole text must be consumed, so "1.5s" gives the fallback rather than 1500, as does a
    // number too large for a double.
    if (ec != std::errc() || stop != end || text.empty()) return fallback;
  } else {
    return fallback;
  }
  // std::from_chars accepts "inf" and "nan", so a numeric text can still fail here.
  if (!std::isfinite(seconds) || seconds < 0) return fallback;
  const double ms = std::round(seconds * 1000.0);
  // The constant is 2 to the power 64. Converting a double that large to uint64_t is undefined, so
  // it is capped first; this also catches a product that overflowed to infinity, such as 1e308
  // seconds.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Milliseconds given directly: integers as they are, fractions cut toward
// zero, negatives 0.
std::optional<std::uint64_t> number_ms(const Value* value) {
  // No value, unlike 0, tells the caller that the member was absent or not a number, so it can
  // choose its own default.
  if (value == nullptr) return std::nullopt;
  switch (value->kind) {
    case Kind::UInt: return value->uint;
    // Relies on non-negative integers arriving as Kind::UInt, which leaves only negatives for this
    // case.
    case Kind::Int: return 0;
    case Kind::Float: {
      if (std::isnan(value->real) || value->real <= 0) return 0;
      if (value->real >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(value->real);
    }
    default: return std::nullopt;
  }
}

// The trimmed "text" member of an element, or nothing when blank.
std::optional<std::string> element_text(const Value& item) {
  // A result is given only for objects, so callers may call find on the item once this has
  // succeeded.
  const Value* text = item.kind == Kind::Object ? item.find("text") : nullptr;
  if (text == nullptr || text->kind != Kind::String) return std::nullopt;
  const std::string_view trimmed = kit::trim_unicode_whitespace(text->text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Reads elements whose times may be in an "offsets" object in milliseconds, or in "start" and
// "end" in seconds. Elements without text are dropped, so segment indexes can differ from
// positions in the input.
std::vector<TranscriptSegment> parse_transcription_array(const std::vector<Value>& items) {
  std::vector<TranscriptSegment> segments;
  for (const Value& item : items) {
    auto text = element_text(item);
    if (!text) continue;
    TranscriptSegment segment;
    segment.text = std::move(*text);
    // The presence of "offsets" alone decides the unit; "start" and "end" are then not consulted.
    // With {"from": 1200} and no "to", the segment runs from 1200 to 1200, and an "offsets" that
    // is not an object gives 0 to 0.
    if (const Value* offsets = item.find("offsets")) {
      const Value* from = offsets->kind == Kind::Object ? offsets->find("from") : nullptr;
      const Value* to = offsets->kind == Kind::Object ? offsets->find("to") : nullptr;
      segment.start_ms = number_ms(from).value_or(0);
      segment.end_ms = number_ms(to).value_or(segment.start_ms);
    } else {
      segment.start_ms = seconds_to_ms(item.find("start"), 0);
      segment.end_ms = seconds_to_ms(item.find("end"), segment.start_ms);
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

bool pruned(std::string_view name) {
  return std::find(std::begin(kPruned), std::end(kPruned), name) != std::end(kPruned);
}

// One instance is passed through the whole recursion, so the file budget covers the tree and not
// each folder.
struct Walk {
  std::size_t files_looked = 0;
  std::vector<std::string> found;
};

// Collects sidecar paths in directory order, which is unspecified; the caller sorts them. A folder
// that can't be opened is passed over.
void walk(const std::string& dir, int depth, Walk& state) {
  if (depth >= kMaxDepth || state.files_looked >= kMaxFilesLooked) return;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;
  // Subfolders are gathered first and entered after closedir, so only one directory handle is open
  // at a time, whatever the depth.
  std::vector<std::string> subdirs;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string path = kit::path_join(dir, name);
    struct ::stat st{};
    // lstat does not follow links, so a symbolic link is neither folder nor regular file here;
    // that keeps the walk inside the tree and free of link cycles.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!pruned(name)) subdirs.push_back(path);
    } else if (S_ISREG(st.st_mode)) {
      // Leaves the loop rather than returning, so the handle is still closed; the recursive calls
      // below then stop at their first check.
      if (state.files_looked >= kMaxFilesLooked) break;
      ++state.files_looked;
      if (is_transcript_sidecar_path(path)) state.found.push_back(path);
    }
  }
  ::closedir(handle);
  for (const std::string& sub : subdirs) walk(sub, depth + 1, state);
}

// Counts non-overlapping matches: "aaaa" scores 2 for "aa". Both arguments must already be
// lowered, and the needle must not be empty, since an empty one would match at the same spot until
// the cap.
float score_of(const std::string& lowered, std::string_view needle) {
  if (kit::trim_unicode_whitespace(lowered) == needle) return 1.0f;
  std::size_t count = 0;
  for (std::size_t at = lowered.find(needle); at != std::string::npos && count < kMaxMatchesPerSegment;
       at = lowered.find(needle, at + needle.size())) {
    ++count;
  }
  return static_cast<float>(count);
}

}  // namespace

std::string_view tier_name(TranscriptTier tier) { return kTierNames[static_cast<std::size_t>(tier)]; }

// The labels are indexed by enumerator value, so their order must follow TranscriptTier.
std::string_view tier_label(TranscriptTier tier) {
  static constexpr std::string_view kLabels[] = {"Off (T0)", "Local (T1)", "API (T2)"};
  return kLabels[static_cast<std::size_t>(tier)];
}

TranscriptSidecar TranscriptSidecar::empty_for(std::string_view media_path, TranscriptTier tier) {
  TranscriptSidecar sidecar;
  // The path goes into JSON, which must be valid UTF-8, while file names may hold other bytes.
  sidecar.source_path = kit::utf8_lossy(media_path);
  sidecar.tier = tier;
  sidecar.created_at = kit::now_utc();
  return sidecar;
}

// "talk.mp4" gives "talk.transcript.json". A path with no file name is returned unchanged.
std::string sidecar_path_for(std::string_view media_path) {
  const auto name = kit::path_file_name(media_path);
  if (!name) return std::string(media_path);
  if (!kit::path_extension(media_path)) {
    std::string out(media_path);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // Trailing slashes are gone by now, so "notes/" becomes "notes.transcript.json" and not a
    // hidden file inside "notes".
    return out + ".transcript.json";
  }
  return kit::path_with_extension(media_path, "transcript.json");
}

// Only an existing folder is joined with the sidecar's name: "/in/talk.mp4" with folder "/out"
// gives "/out/talk.transcript.json". Any other out_path is taken as the file itself.
std::string resolve_transcript_out_path(std::string_view media_path, std::string_view out_path) {
  const std::string out(out_path);
  if (!is_directory(out)) return out;
  const std::string sidecar = sidecar_path_for(media_path);
  const auto name = kit::path_file_name(sidecar);
  return kit::path_join(out, name ? *name : std::string_view("media.transcript.json"));
}

bool is_transcript_sidecar_path(std::string_view path) { return policy::is_transcript_sidecar_path(path); }

std::expected<std::string, kit::json::WriteError> to_json(const TranscriptSidecar& sidecar) {
  return to_pretty_json(sidecar);
}

kit::json::Status read_json(const Value& value, TranscriptSidecar& out) { return kit::json::read_value<TranscriptCodec>(value, out); }

std::expected<std::string, kit::json::WriteError> to_json(const std::vector<TranscriptSearchHit>& hits) {
  return to_pretty_json(hits);
}

// Opens the destination folder through the policy layer, then writes by bare name relative to that
// descriptor, so the write lands in the folder that was opened even if the path is changed
// meanwhile.
std::expected<void, kit::AtomicWriteError> write_transcript_file(const std::string& path, std::string_view text,
                                                                 kit::AtomicWriteOptions options) {
  const auto name = kit::path_file_name(path);
  if (!name) return kit::atomic_write(path, text, options);  // the writer's own wording
  std::string folder = kit::path_parent(path).value_or("");
  if (folder.empty()) folder = ".";
  // The opened folder must outlive the atomic_write call, which uses its descriptor.
  auto opened = policy::open_output_folder_of(path, options.create_parent);
  if (!opened) return std::unexpected(std::move(opened.error()));
  options.dir_fd = opened->fd();
  // The folder has been opened, and created if asked for, so the writer must not try again.
  options.create_parent = false;
  if (options.shown_path.empty()) options.shown_path = path;
  auto written = kit::atomic_write(std::string(*name), text, options);
  if (!written) {
    // The writer saw only a bare name, so the full paths are put back for callers that report or
    // clean up.
    written.error().destination = path;
    if (!written.error().temp_path.empty()) written.error().temp_path = kit::path_join(folder, written.error().temp_path);
  }
  return written;
}

std::expected<void, std::string> write_sidecar(const std::string& path, const TranscriptSidecar& sidecar,
                                               const kit::OutputClaim* claim) {
  auto text = to_json(sidecar);
  if (!text) return std::unexpected(fmt::format("failed to serialize transcript sidecar: {}", text.error().message));
  kit::AtomicWriteOptions options;
  options.claim = claim;
  if (auto written = write_transcript_file(path, *text, options); !written) {
    const auto& error = written.error();
    // A refusal carries its own complete wording and goes first, before the messages built from
    // the system error.
    if (!error.refusal.empty()) return std::unexpected(error.refusal);
    if (error.step == kit::AtomicStep::CreateDir) {
      return std::unexpected(fmt::format("failed to create sidecar parent {}: {}",
                                         kit::path_parent(path).value_or(""), error.system_message));
    }
    return std::unexpected(fmt::format("failed to write {}: {}", path, error.system_message));
  }
  return {};
}

std::expected<TranscriptSidecar, std::string> read_sidecar(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(fmt::format("failed to read {}: {}", path, text.error()));
  TranscriptSidecar sidecar;
  // The record is filled in place, but on failure only the error is returned, never a partly read
  // sidecar.
  auto status = kit::json::parse_and_read(*text, [&sidecar](const Value& v) { return read_json(v, sidecar); });
  if (!status) return std::unexpected(fmt::format("invalid transcript sidecar {}: {}", path, status.error().to_string()));
  return sidecar;
}

// Times are in seconds; a missing or unusable "end" becomes the start, giving a segment of zero
// length.
std::vector<TranscriptSegment> parse_segment_array(const std::vector<Value>& items) {
  std::vector<TranscriptSegment> segments;
  for (const Value& item : items) {
    auto text = element_text(item);
    if (!text) continue;
    TranscriptSegment segment;
    segment.text = std::move(*text);
    segment.start_ms = seconds_to_ms(item.find("start"), 0);
    segment.end_ms = seconds_to_ms(item.find("end"), segment.start_ms);
    segments.push_back(std::move(segment));
  }
  return segments;
}

// Tries the known shapes in turn: "segments", "transcription", a top-level array, then a plain
// "text". A shape that yields no segment with text falls through to the next, so an empty
// "segments" does not hide a usable "text".
std::expected<WhisperOutput, std::string> parse_whisper_json(std::string_view text) {
  auto parsed = kit::json::parse(text);
  if (!parsed) return std::unexpected(fmt::format("whisper output is not valid JSON: {}", parsed.error().to_string()));
  const Value& top = *parsed;
  WhisperOutput output;
  const bool object = top.kind == Kind::Object;
  // Read before the segments because each shape below returns as soon as it succeeds.
  if (const Value* language = object ? top.find("language") : nullptr; language && language->kind == Kind::String) {
    output.language = language->text;
  }
  if (const Value* segments = object ? top.find("segments") : nullptr; segments && segments->kind == Kind::Array) {
    output.segments = parse_segment_array(segments->items);
    if (!output.segments.empty()) return output;
  }
  if (const Value* items = object ? top.find("transcription") : nullptr; items && items->kind == Kind::Array) {
    output.segments = parse_transcription_array(items->items);
    if (!output.segments.empty()) return output;
  }
  if (top.kind == Kind::Array) {
    output.segments = parse_segment_array(top.items);
    if (!output.segments.empty()) return output;
  }
  if (const Value* whole = object ? top.find("text") : nullptr; whole && whole->kind == Kind::String) {
    const std::string_view trimmed = kit::trim_unicode_whitespace(whole->text);
    if (!trimmed.empty()) {
      // Plain text carries no times, so it becomes one segment from 0 to 0.
      output.segments = {TranscriptSegment{0, 0, std::string(trimmed)}};
      return output;
    }
  }
  return std::unexpected(std::string("whisper JSON contained no usable segments or text"));
}

std::expected<std::vector<std::string>, std::string> list_sidecars_under(const std::string& root) {
  // stat lets the root itself be a symbolic link to a folder, though links below it are not
  // followed.
  struct ::stat st{};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(fmt::format("transcript search root does not exist: {}", root));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("transcript search root is not a directory: {}", root));
  const auto name = kit::path_file_name(root);
  // The walk prunes only subfolders, so the root's own name is checked here; a pruned root gives
  // an empty list, not an error.
  if (name && pruned(*name)) return std::vector<std::string>{};
  Walk state;
  walk(root, 0, state);
  std::sort(state.found.begin(), state.found.end(), [](const std::string& a, const std::string& b) { return kit::path_less(a, b); });
  return std::move(state.found);
}

std::expected<std::vector<TranscriptSearchHit>, std::string> search_transcripts(const std::string& root,
                                                                               std::string_view query,
                                                                               std::size_t max_hits) {
  const std::string_view trimmed = kit::trim_unicode_whitespace(query);
  if (trimmed.empty()) return std::unexpected(std::string("transcript search query must be non-empty"));
  // Only ASCII letters are folded, here and in the segments, so other letters must match exactly.
  const std::string needle = kit::ascii_lower(trimmed);
  const std::size_t limit = max_hits == 0 ? kDefaultMaxHits : max_hits;
  VD_TRY_ASSIGN(auto sidecars, list_sidecars_under(root));
  std::vector<TranscriptSearchHit> hits;
  for (const std::string& path : sidecars) {
    // The limit is checked in both loops, so no further sidecar is read once enough hits are held;
    // ranking then orders the hits collected.
    if (hits.size() >= limit) break;
    auto sidecar = read_sidecar(path);
    // One unreadable or invalid sidecar is passed over so that it does not fail the whole search.
    if (!sidecar) continue;
    for (std::size_t i = 0; i < sidecar->segments.size() && hits.size() < limit; ++i) {
      const TranscriptSegment& segment = sidecar->segments[i];
      const float score = score_of(kit::ascii_lower(segment.text), needle);
      if (score == 0) continue;
      // The media path is the one recorded in the sidecar, not one worked out from where the
      // sidecar lies.
      hits.push_back({sidecar->source_path, kit::utf8_lossy(path), i, segment.start_ms, segment.end_ms, segment.text,
                      score});
    }
  }
  // Highest score first, then sidecar path and segment index, so equal scores come out in a
  // repeatable order.
  std::stable_sort(hits.begin(), hits.end(), [](const TranscriptSearchHit& a, const TranscriptSearchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.sidecar_path != b.sidecar_path) return a.sidecar_path < b.sidecar_path;
    return a.segment_index < b.segment_index;
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace packs::transcript
