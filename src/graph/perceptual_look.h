// Whether a perceptual hash says how its image looks. A hash with fewer
// than kPerceptualLookBits bits set, or clear, is what nearly flat images,
// plain shadings and thin symbols get whatever they show: its few bits
// link unrelated pictures, so such an image joins no group and is nobody's
// look-alike, as one that could not be read. The bound was measured on a
// system icon set with an independent difference hash
// (bench/scan/look_alike_distances.cpp). Pure; reentrant.
#pragma once

#include <bit>
#include <cstdint>

namespace graph {

inline constexpr int kPerceptualLookBits = 10;

inline bool perceptual_hash_has_look(std::uint64_t hash) {
  const int set = std::popcount(hash);
  return set >= kPerceptualLookBits && 64 - set >= kPerceptualLookBits;
}

}  // namespace graph
