#include "graph/audio_metadata.h"

namespace graph {

std::string_view variant_name(AudioSource source) {
  return kAudioSourceNames.at(static_cast<std::size_t>(source));
}

std::string_view variant_name(AudioTruthConflict conflict) {
  return kAudioTruthConflictNames.at(static_cast<std::size_t>(conflict));
}

}  // namespace graph
