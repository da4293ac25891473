// The name test of transcript sidecars: the JSON files that hold the
// time-coded speech of a media file sit beside it as "NAME.transcript.json".
//
// Pure function of the path text; any thread may call it.
#pragma once

#include <string_view>

namespace policy {

// True when the path's final component is valid UTF-8 and, with its ASCII
// letters lowered, is at least 16 bytes long and ends with ".transcript.json"
// (the bare name ".transcript.json" counts). A path without a final
// component ("/", "a/..") is no sidecar.
bool is_transcript_sidecar_path(std::string_view path);

}  // namespace policy
