/*
 * Forwards each transcript and editing-bin request to the packs libraries and shapes the answers
 * into this layer's outcome types. The functions are independent, with no shared state or call
 * order; the run and the search pass library errors on as text.
 */
#include "flow/transcript.h"

#include <utility>

#include <fmt/format.h>

#include "packs/edit_adjacent.h"
#include "packs/transcript_run.h"

namespace flow {

packs::transcript::TranscriptStatus transcript_status(const packs::transcript::BackendEnvironment& env) {
  return packs::transcript::TranscriptStatus::detect(env);
}

std::string transcript_sidecar_path(const std::string& media_path) {
  return packs::transcript::sidecar_path_for(media_path);
}

// The backend's sidecar and beside path are moved out of the result, since run is not used again.
std::expected<TranscriptRunOutcome, std::string> transcript_run(const TranscriptRunRequest& request) {
  auto run = packs::transcript::run_local_transcribe(request.media_path, request.out_path, request.env);
  if (!run) return std::unexpected(run.error());
  // Resolved after the run, as the run resolved it: the folder it names
  // exists by now if it is one.
  return TranscriptRunOutcome{packs::transcript::resolve_transcript_out_path(request.media_path, request.out_path),
                              std::move(run->sidecar), std::move(run->beside_path), run->beside};
}

std::expected<TranscriptSearchOutcome, std::string> transcript_search(const TranscriptSearchRequest& request) {
  auto hits = packs::transcript::search_transcripts(request.root, request.query, request.max_hits);
  if (!hits) return std::unexpected(hits.error());
  auto text = packs::transcript::to_json(*hits);
  // Hits that cannot be written as JSON fail the whole search, so an outcome holds both the hits
  // and their text. The text is made first because the return moves the hits away.
  if (!text)
    return std::unexpected(fmt::format("failed to serialize transcript search hits: {}", text.error().message));
  return TranscriptSearchOutcome{std::move(*hits), std::move(*text)};
}

std::string edit_proxy_path(const std::string& media_path, const std::string& proxy_root) {
  return packs::edit_adjacent::proxy_output_path(media_path, proxy_root);
}

// Name and clips go through unchanged, with no check at this level.
std::string edit_bin_xml(const EditBinRequest& request) {
  return packs::edit_adjacent::build_fcp7_xml_bin(request.name, request.clips);
}

}  // namespace flow
