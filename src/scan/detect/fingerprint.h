// Content and image fingerprints of one file: the BLAKE3 content hash (whole
// file or a fixed sample of it) and the 64-bit difference hash of an image.
// Pure apart from reading the file; every function may run on many threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <string>

namespace scan::fingerprint {

struct FingerprintError {
  enum class Kind { Io, Image };
  Kind kind;
  std::string path;    // the caller's path, lossily decoded
  std::string detail;  // the operating system's or the decoder's message

  // "IO error reading {}: {}" or "image decode error reading {}: {}".
  std::string text() const;
};

// Limits that keep a hostile image from exhausting the machine.
inline constexpr std::uint64_t kMaxImageFileBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxImagePixels = 200'000'000ull;

// The whole-file digest of kit::blake3_file_hex (a final symbolic link is
// not followed, a non-regular file refused), with the error as an Io
// FingerprintError carrying the system's text. `stop` is asked before every
// mebibyte read (see kit::blake3_file).
std::expected<std::string, FingerprintError> full_blake3(const std::filesystem::path& path,
                                                         const std::function<bool()>& stop = {});

std::expected<std::string, FingerprintError> sampled_blake3(const std::filesystem::path& path,
                                                            std::uint64_t size,
                                                            std::uint64_t head_bytes,
                                                            std::uint64_t tail_bytes);

// The 64-bit difference hash of the image as it looks: transparent pixels
// laid on a fixed background, the picture reduced to 9x8 by averaging every
// pixel. 0 for a flat picture: one whose reduction spans no more than
// kFlatLumaRange shades.
inline constexpr int kFlatLumaRange = 2;
std::expected<std::uint64_t, FingerprintError> perceptual_hash_image(const std::filesystem::path& path);

// The same three read through a descriptor the caller opened (and keeps):
// code that must not pass through a link on the way to the file opens it
// itself. Anything but a regular file is refused; `path` names the file in
// the errors and gives an image's format. The reads start at the file's
// start whatever the descriptor's offset, except the whole-file digest,
// which reads from the offset on.
std::expected<std::string, FingerprintError> full_blake3_fd(int fd, const std::filesystem::path& path,
                                                            const std::function<bool()>& stop = {});
std::expected<std::string, FingerprintError> sampled_blake3_fd(int fd, const std::filesystem::path& path,
                                                               std::uint64_t size, std::uint64_t head_bytes,
                                                               std::uint64_t tail_bytes);
std::expected<std::uint64_t, FingerprintError> perceptual_hash_image_fd(int fd, const std::filesystem::path& path);

// The same hash of an image file's whole content already read into memory;
// `path` gives the format (by its extension) and the errors' text.
std::expected<std::uint64_t, FingerprintError> perceptual_hash_image_bytes(const std::filesystem::path& path,
                                                                           std::span<const std::uint8_t> bytes);

// Width and height from the image file's header; nothing when the file
// cannot be read or is not an image of a supported format.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(const std::filesystem::path& path);
// The same read through a descriptor the caller opened (and keeps); `path`
// gives the format.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions_fd(int fd, const std::filesystem::path& path);

// The Io error the readers above give when `path` could not be opened with
// `err`, for a caller that opens the file itself.
FingerprintError open_failure(const std::filesystem::path& path, int err);

bool is_supported_image_path(std::string_view path);

// The perceptual hash as the graph stores it: 16 lower-case hex digits.
std::string perceptual_hash_hex(std::uint64_t hash);

}  // namespace scan::fingerprint
