/*
 * Compares the final path component alone, after ASCII lowering, so "A.Transcript.JSON" passes
 * while a matching parent folder does not count.
 */
#include "policy/transcript_name.h"

#include "kit/path_text.h"
#include "kit/text.h"

namespace policy {

bool is_transcript_sidecar_path(std::string_view path) {
  constexpr std::string_view kSuffix = ".transcript.json";
  std::optional<std::string_view> name = kit::path_file_name(path);
  if (!name || !kit::is_valid_utf8(*name)) return false;
  return name->size() >= kSuffix.size() && kit::ascii_lower(*name).ends_with(kSuffix);
}

}  // namespace policy
