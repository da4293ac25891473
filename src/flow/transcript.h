// The transcript and editing-bin workflows: transcript-status (the state of
// the local transcription tier), transcript-sidecar-path, transcript-run (one
// media file to a transcript sidecar with a local program), transcript-search
// (the sidecars below a folder), edit-proxy-path and edit-bin-xml (texts for
// a video-editing application). None opens the graph database; only
// transcript-run writes, and only transcript sidecars.
//
// Thread rules: main thread only; transcript-status and transcript-run start
// backend programs one at a time and wait for them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "packs/transcript.h"
#include "packs/transcript_backend.h"
#include "packs/transcript_run.h"

namespace flow {

// Looked up afresh on every call: nothing is cached.
packs::transcript::TranscriptStatus transcript_status(
    const packs::transcript::BackendEnvironment& env = packs::transcript::BackendEnvironment::from_process());

// The sidecar name beside the media file (talk.mp4 -> talk.transcript.json).
std::string transcript_sidecar_path(const std::string& media_path);

struct TranscriptRunRequest {
  std::string media_path;
  std::string out_path;  // a file, or an existing folder to write into
  packs::transcript::BackendEnvironment env = packs::transcript::BackendEnvironment::from_process();
};

struct TranscriptRunOutcome {
  std::string written_path;  // where the sidecar asked for was written
  packs::transcript::TranscriptSidecar sidecar;
  // The copy beside the media: its path and what became of it (a file that
  // differs there is left alone).
  std::string beside_path;
  packs::transcript::BesideCopy beside = packs::transcript::BesideCopy::NotMade;
};

// Errors: the transcription run's texts ("source media not found: {path}",
// what was tried when no program gave usable output, the writer's).
std::expected<TranscriptRunOutcome, std::string> transcript_run(const TranscriptRunRequest& request);

struct TranscriptSearchRequest {
  std::string root;
  std::string query;
  std::size_t max_hits = 50;  // 0 means 50
};

struct TranscriptSearchOutcome {
  std::vector<packs::transcript::TranscriptSearchHit> hits;  // best first
  // The hits as pretty JSON, without a final line feed.
  std::string text;
};

// Errors: the search's texts ("transcript search query must be non-empty",
// …), "failed to serialize transcript search hits: {…}".
std::expected<TranscriptSearchOutcome, std::string> transcript_search(const TranscriptSearchRequest& request);

// "{proxy_root}/{stem}_proxy.{ext}" for the media file.
std::string edit_proxy_path(const std::string& media_path, const std::string& proxy_root);

struct EditBinRequest {
  std::string name;                // the bin's name, not blank
  std::vector<std::string> clips;  // one clip per media path, at least one
};

// The whole FCP7 XML bin document, every line ended by a line feed.
std::string edit_bin_xml(const EditBinRequest& request);

}  // namespace flow
