// Decoding of JPEG, PNG, WebP, BMP and TIFF files into 8-bit RGB pixels,
// and the exact triangle-filter resize used by the perceptual hash. An image
// with an alpha channel is laid on a fixed background (kBackground), every
// pixel blended by its alpha, so that the pixels are what a person sees: a
// picture drawn by transparency alone keeps its shape.
// Reentrant: every call owns its buffers; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace scan::image {

// The background transparent pixels are laid on: a neutral mid grey, on
// which both dark and light drawing stand out.
inline constexpr std::array<std::uint8_t, 3> kBackground = {128, 128, 128};

enum class ImageFormat { Jpeg, Png, Webp, Bmp, Tiff };

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row-major, 3 bytes a pixel
};

// Decodes an encoded image held in memory. `min_width`/`min_height` let a
// decoder that can scale while decoding (JPEG) skip detail the caller will
// discard anyway; the result is never smaller than them unless the image is.
// Images above `max_pixels` are refused before any pixel is decoded.
std::expected<RgbImage, std::string> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                                                  std::uint64_t max_pixels, std::uint32_t min_width,
                                                  std::uint32_t min_height);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Width and height from the image's header, without decoding pixels.
std::expected<ImageSize, std::string> probe_image_size(std::span<const std::uint8_t> bytes, ImageFormat format);

// Resizes with a linear (triangle) filter whose support widens with the
// reduction factor, so every source pixel contributes to the result.
// Returns 8-bit luminance (Rec. 709 weights) of the resized image.
std::vector<std::uint8_t> resize_to_luma(const RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace scan::image
