// Local transcription runs: one media file to a transcript sidecar with the
// first backend program that yields usable output. Each working candidate is
// called in up to three command-line shapes inside a private work folder
// (made exclusively, mode 0700, under an unpredictable name), the JSON it
// leaves there is read, and the sidecar is written atomically where the
// operator asked and beside the media. Nothing is ever invented: when no
// program gives usable output the run fails and lists what was tried. The
// output never replaces the media file itself, nor a file that is not an
// earlier transcript (by its content) under a sidecar's name. The copy
// beside the media is only made where nothing is: a file there that differs
// (a transcript corrected by hand, say) is left alone and named.
//
// Thread rules: sequential, one backend process at a time on the calling
// thread; the only shared state is the work-folder counter (atomic).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "packs/transcript.h"
#include "packs/transcript_backend.h"

namespace packs::transcript {

// What became of the second copy beside the media.
enum class BesideCopy {
  NotMade,    // the output is the media's own sidecar path, or the media has no folder
  Written,    // nothing was there; the copy was written
  Identical,  // the same bytes were there already
  LeftAlone,  // another file is there and was kept as it was
  Failed,     // the write failed (ignored: the run stands on its output)
};

struct LocalTranscript {
  TranscriptSidecar sidecar;
  std::string beside_path;  // the media's own sidecar path, when a second copy applied
  BesideCopy beside = BesideCopy::NotMade;
};

std::expected<LocalTranscript, std::string> run_local_transcribe(
    const std::string& media_path, const std::string& out_path,
    const BackendEnvironment& env = BackendEnvironment::from_process());

// The JSON file a program wrote into `work_dir` for the media: "{stem}.json",
// "out.json", "{stem}.transcript.json", else the only .json file, else the
// first whose stem begins with the media's stem.
std::optional<std::string> find_json_output(const std::string& work_dir, std::string_view media_path);

// The first non-blank line, trimmed, cut to 240 bytes (at a character
// boundary) with "…" appended when longer.
std::optional<std::string> first_nonempty_line(std::string_view text);

}  // namespace packs::transcript
