// Estimates of the audio properties of a raw AAC stream in ADTS framing:
// leading ID3v2 tags are skipped, the first frame is the first header that
// is followed by a second matching header (or ends the data exactly), and
// frames are then counted until the first header that does not parse or a
// frame that runs past the end. Every read is bounds-checked.
//
// Thread rules: plain functions without shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace scan::adts {

struct AdtsEstimate {
  std::uint64_t frames = 0;
  std::uint64_t duration_ms = 0;    // samples of the counted frames / sample rate
  std::uint32_t bitrate_kbps = 0;   // bytes of the counted frames over the duration
  std::uint32_t sample_rate_hz = 0; // of the first frame
};

// Copies up to buffer.size() bytes from `offset` into `buffer`; returns the
// number copied (fewer only at the end of the data or on a read error).
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> buffer)>;

// None when no frame is found.
std::optional<AdtsEstimate> estimate(std::uint64_t size, const ReadAt& read_at);
std::optional<AdtsEstimate> estimate_bytes(std::span<const std::uint8_t> bytes);
// None also when the file cannot be opened, or is a symbolic link (never
// followed).
std::optional<AdtsEstimate> estimate_file(const std::filesystem::path& path);

}  // namespace scan::adts
