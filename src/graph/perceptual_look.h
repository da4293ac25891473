// Whether a perceptual hash says how its image looks. A hash with fewer
// than kPerceptualLookBits bits set, or clear, is what nearly flat images,
// plain shadings and thin symbols get whatever they show: its few bits
// link unrelated pictures, so such an image joins no group and is nobody's
// look-alike, as one that could not be read. The bound was measured on a
// system icon set: with it, no look-alike put aside lies more than 24 of
// 64 bits from its kept copy by an independent difference hash. Pure;
// reentrant.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>

namespace graph {

inline constexpr int kPerceptualLookBits = 8;

inline bool perceptual_hash_has_look(std::uint64_t hash) {
  int bound = kPerceptualLookBits;
  if (const char* e = std::getenv("VD_LOOK_BITS_MEASURE")) bound = std::atoi(e);  // MEASURE-ONLY
  const int set = std::popcount(hash);
  return hash != 0 && hash != ~std::uint64_t{0} && set >= bound && 64 - set >= bound;
}

}  // namespace graph
