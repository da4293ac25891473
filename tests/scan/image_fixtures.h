// Builds small real images for tests: pixels made by a function, encoded as
// PNG (with or without transparency) or JPEG at a chosen quality, a smooth
// photo-like scene, and icons drawn by transparency alone.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include "scan/readers/image_decode.h"

namespace image_test {

inline std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// `pixel(x, y)` gives each pixel's red, green and blue.
inline scan::image::RgbImage make_image(std::uint32_t w, std::uint32_t h, auto pixel) {
  scan::image::RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto [r, g, b] = pixel(x, y);
      auto* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = r, p[1] = g, p[2] = b;
    }
  return img;
}

// `format` is PNG_FORMAT_RGB for 3 bytes a pixel, PNG_FORMAT_RGBA for 4.
inline std::vector<std::uint8_t> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                            std::uint32_t format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr);
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr));
  out.resize(size);
  return out;
}

inline std::vector<std::uint8_t> encode_png(const scan::image::RgbImage& img) {
  return encode_png(img.width, img.height, img.pixels.data(), PNG_FORMAT_RGB);
}

inline std::vector<std::uint8_t> encode_jpeg(const scan::image::RgbImage& img, int quality) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &mem, &size);
  info.image_width = img.width;
  info.image_height = img.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(img.pixels.data()) + static_cast<std::size_t>(info.next_scanline) * img.width * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&info);
  std::free(mem);
  return out;
}

// A smooth, photo-like scene with structure at several scales.
inline scan::image::RgbImage scene(std::uint32_t w, std::uint32_t h) {
  return make_image(w, h, [&](std::uint32_t x, std::uint32_t y) {
    double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
    double a = 128 + 90 * std::sin(u * 7.0 + v * 3.0) * std::cos(v * 5.0 - u * 2.0);
    double b = 128 + 100 * std::sin(u * 13.0 - v * 4.0);
    auto c = [](double t) { return static_cast<std::uint8_t>(std::clamp(t, 0.0, 255.0)); };
    return std::tuple{c(a), c((a + b) / 2), c(b)};
  });
}

// A square PNG icon of `size` pixels drawn in black by transparency alone,
// as symbolic icons are: each pixel's alpha is the share of it that
// `inked(u, v)` covers (u and v run from -1 to 1 across the icon), sampled
// 4 x 4 a pixel, so one shape drawn at several sizes is one picture. With
// `badge`, an opaque red square fills the bottom-right corner.
inline std::string encode_icon(std::uint32_t size, auto inked, bool badge = false) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) {
      int covered = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const double u = (x + (sx + 0.5) / 4) / size * 2 - 1, v = (y + (sy + 0.5) / 4) / size * 2 - 1;
          covered += inked(u, v) ? 1 : 0;
        }
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      p[3] = static_cast<std::uint8_t>(covered * 255 / 16);
      if (badge && (x + 0.5) / size > 0.7 && (y + 0.5) / size > 0.7) p[0] = 220, p[1] = 30, p[2] = 30, p[3] = 255;
    }
  return bytes_of(encode_png(size, size, rgba.data(), PNG_FORMAT_RGBA));
}

}  // namespace image_test
