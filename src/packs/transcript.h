// Transcript sidecars: JSON files beside media files holding the time-coded
// text of their speech. They are indexes, never masters: only a local
// transcription run writes one, and the transcript search reads them. This
// module holds the records, the sidecar names, the sidecar reader and writer,
// the reader of a transcription program's JSON output, and the search over
// the sidecars below a folder. Every failure is a plain message text.
//
// Thread rules: everything runs on the calling thread; nothing is locked.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/atomic_write.h"
#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/output_guard.h"
#include "kit/time.h"

namespace packs::transcript {

enum class TranscriptTier { Off, Local, Api };
inline constexpr std::array<std::string_view, 3> kTierNames = {"off", "local", "api"};
std::string_view tier_name(TranscriptTier tier);
std::string_view tier_label(TranscriptTier tier);  // "Off (T0)", "Local (T1)", "API (T2)"

struct TranscriptSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
};

struct TranscriptSidecar {
  std::uint32_t version = 1;
  std::string source_path;  // the media path as given, invalid UTF-8 replaced
  TranscriptTier tier = TranscriptTier::Local;
  std::optional<std::string> model_hint;  // "{program}:{shape}"
  std::optional<std::string> language;
  std::vector<TranscriptSegment> segments;
  kit::Timestamp created_at{};
  std::optional<std::string> error;

  // Version 1, no segments, created now.
  static TranscriptSidecar empty_for(std::string_view media_path, TranscriptTier tier);
};

struct TranscriptSearchHit {
  std::string media_path;
  std::string sidecar_path;
  std::size_t segment_index = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  float score = 0;
};

// talk.mp4 -> talk.transcript.json, talk -> talk.transcript.json; a path
// without a final name is returned unchanged.
std::string sidecar_path_for(std::string_view media_path);
// The output path itself, or inside it under the media's sidecar name when
// it is an existing directory.
std::string resolve_transcript_out_path(std::string_view media_path, std::string_view out_path);
// By name only: the final component ends in ".transcript.json" (any case).
bool is_transcript_sidecar_path(std::string_view path);

// Pretty JSON, keys in record order, absent optional keys left out.
std::expected<std::string, kit::json::WriteError> to_json(const TranscriptSidecar& sidecar);
kit::json::Status read_json(const kit::json::Value& value, TranscriptSidecar& out);
std::expected<std::string, kit::json::WriteError> to_json(const std::vector<TranscriptSearchHit>& hits);

// Writes `text` as the file at `path` with the atomic writer, through the
// file's folder opened as every output's folder is
// (policy::open_written_folder: the links on its path followed once, the
// place judged as opened, made there when `options.create_parent`): a
// refusal is the error's `refusal`, at CreateDir (or CreateTemp when the
// folder is not made).
std::expected<void, kit::AtomicWriteError> write_transcript_file(const std::string& path, std::string_view text,
                                                                 kit::AtomicWriteOptions options);

// Writes the sidecar atomically (write_transcript_file), creating its
// parent folder; with a claim the path must pass the output guard first
// (its refusal is the error).
std::expected<void, std::string> write_sidecar(const std::string& path, const TranscriptSidecar& sidecar,
                                               const kit::OutputClaim* claim = nullptr);
std::expected<TranscriptSidecar, std::string> read_sidecar(const std::string& path);

struct WhisperOutput {
  std::vector<TranscriptSegment> segments;
  std::optional<std::string> language;
};

// Reads the JSON a transcription program wrote, in any of its known shapes.
std::expected<WhisperOutput, std::string> parse_whisper_json(std::string_view text);
std::vector<TranscriptSegment> parse_segment_array(const std::vector<kit::json::Value>& items);

// Sidecar files below the root (12 levels, 10,000 files at most, version
// control, build and package folders and the quarantine pruned, symbolic
// links not followed), in path order.
std::expected<std::vector<std::string>, std::string> list_sidecars_under(const std::string& root);
// Segments that hold the query (ASCII case ignored), best first; at most
// `max_hits` (0 means 50).
std::expected<std::vector<TranscriptSearchHit>, std::string> search_transcripts(const std::string& root,
                                                                               std::string_view query,
                                                                               std::size_t max_hits);

}  // namespace packs::transcript
