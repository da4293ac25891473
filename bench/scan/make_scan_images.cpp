// Writes the small images of a generated scan tree, the kind a real system
// folder is full of: flat icons, icons with one shape on a flat ground,
// gradients, pictures in several sizes (PNG and JPEG) and byte-for-byte
// copies of earlier images. Many of them look alike to a difference hash,
// which is what the perceptual-duplicate stage has to cope with.
//
//     scan_tree_images DIR COUNT [SEED]
//
// Images go to DIR/dNN/iMM/ (the folders the tree generator uses for its
// other files); the same arguments give the same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "../tool_args.h"

namespace {

// Pixels lie row by row from the top, three bytes each and without padding between rows; both
// writers hand out row pointers on that assumption.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3
  // Coordinates are not checked and must lie inside the image. In an image 16 wide, pixel (2, 1)
  // starts at byte (1 * 16 + 2) * 3 = 54.
  void set(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  }
};

// The vector zero-fills its bytes, so a blank image is black.
Image blank(int w, int h) { return {w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)}; }

bool write_png(const std::string& path, const Image& img) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, where the structures are freed and the
  // file is closed before failure is returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(&img.rgb[static_cast<std::size_t>(y) * img.width * 3]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes the last buffered bytes, so a full disk may show only here.
  return std::fclose(f) == 0;
}

// Returns false when the file can't be opened or closed. Errors inside the library go to its
// standard handler, which prints a message and ends the process.
bool write_jpeg(const std::string& path, const Image& img, int quality) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  // The handler must be in place before the compressor is created, since creation itself can
  // report errors.
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = static_cast<JDIMENSION>(img.width);
  info.image_height = static_cast<JDIMENSION>(img.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set first; they also set a quality,
  // so the wanted one comes after.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  // The library advances next_scanline as it takes rows, which is what ends this loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&img.rgb[static_cast<std::size_t>(info.next_scanline) * img.width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(f) == 0;
}

struct Colour {
  std::uint8_t r, g, b;
};

// Any number is accepted and wraps around the twelve colours: 13 gives entry 1, black.
Colour palette(unsigned k) {
  static const Colour colours[] = {{255, 255, 255}, {0, 0, 0},       {220, 40, 40},  {40, 160, 60},
                                   {30, 90, 200},   {250, 200, 30},  {128, 128, 128}, {90, 40, 150},
                                   {0, 170, 170},   {240, 120, 20},  {200, 200, 210}, {60, 60, 70}};
  return colours[k % std::size(colours)];
}

Image flat_icon(int size, Colour c) {
  Image img = blank(size, size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) img.set(x, y, c.r, c.g, c.b);
  return img;
}

// A shape (square, disc or bar) on a flat ground; the shape scales with
// the icon, so the sizes of one icon look alike.
Image shape_icon(int size, unsigned shape, Colour ground, Colour ink) {
  Image img = flat_icon(size, ground);
  const double s = size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Pixel centres are scaled to 0..1, which makes the shape independent of the size. At size
      // 16 the square covers columns 4 (0.281) to 11 (0.719).
      const double u = (x + 0.5) / s, v = (y + 0.5) / s;
      bool on = false;
      switch (shape % 6) {
        case 0: on = u > 0.25 && u < 0.75 && v > 0.25 && v < 0.75; break;
        // 0.09 is the square of the radius, 0.3 of the icon's side.
        case 1: on = (u - 0.5) * (u - 0.5) + (v - 0.5) * (v - 0.5) < 0.09; break;
        case 2: on = v > 0.4 && v < 0.6; break;
        case 3: on = u > 0.4 && u < 0.6; break;
        case 4: on = u + v < 1.0; break;
        case 5: on = u < 0.3 || v < 0.3; break;
      }
      if (on) img.set(x, y, ink.r, ink.g, ink.b);
    }
  }
  return img;
}

// The direction modulo 3 picks horizontal, vertical or diagonal, and 3 to 5 run the same way
// reversed: 4 is vertical with the from colour at the bottom.
Image gradient(int w, int h, unsigned direction, Colour from, Colour to) {
  Image img = blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The divisor is the last pixel's position, so t reaches exactly 1 there; the lower bound of
      // 1 avoids dividing by zero for a single pixel.
      double t = direction % 3 == 0 ? double(x) / std::max(1, w - 1)
                 : direction % 3 == 1 ? double(y) / std::max(1, h - 1)
                                      : double(x + y) / std::max(1, w + h - 2);
      if (direction >= 3) t = 1.0 - t;
      // The difference is taken as int and may be negative: from 220 to 40 at t = 0.5 gives 130.
      auto mix = [t](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a + (b - a) * t); };
      img.set(x, y, mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b));
    }
  }
  return img;
}

// A smooth picture from a few waves; one seed drawn at several sizes gives
// resized copies of one picture.
Image picture(int w, int h, unsigned seed) {
  // A generator of its own makes the waves depend on the seed alone, not on the size or on how far
  // main's generator has run.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double fx[3], fy[3], ph[3];
  for (int k = 0; k < 3; ++k) fx[k] = 1 + 5 * unit(rng), fy[k] = 1 + 5 * unit(rng), ph[k] = 6.283 * unit(rng);
  Image img = blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double u = double(x) / w, v = double(y) / h;
      double c[3];
      // The sine is scaled to 0..255, so the casts below can't overflow a byte.
      for (int k = 0; k < 3; ++k) c[k] = 127.5 + 127.5 * std::sin(6.283 * (fx[k] * u + fy[k] * v) + ph[k]);
      img.set(x, y, static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]), static_cast<std::uint8_t>(c[2]));
    }
  }
  return img;
}

// Draws one number per byte from the caller's generator, so the image size affects every later
// choice in main.
Image noise(int w, int h, std::mt19937& rng) {
  Image img = blank(w, h);
  for (auto& byte : img.rgb) byte = static_cast<std::uint8_t>(rng());
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = bench_tool::answer_help(argc, argv, "usage: scan_tree_images DIR COUNT [SEED]")) return *status;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR COUNT [SEED]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const long count = std::atol(argv[2]);
  // This one generator drives all choices, so adding, dropping or reordering a draw changes every
  // image after it.
  std::mt19937 rng(argc > 3 ? static_cast<unsigned>(std::atol(argv[3])) : 7u);
  const int sizes[] = {16, 24, 32, 48, 64, 96, 128};
  std::vector<std::string> written;
  for (long i = 0; i < count; ++i) {
    char d[16], sub[16];
    // Image 1000 goes to d30/i10. The two numbers together spread the images over 97 * 13 = 1,261
    // folders before the first is used again.
    std::snprintf(d, sizeof d, "d%02ld", i % 97);
    std::snprintf(sub, sizeof sub, "i%02ld", i / 97 % 13);
    const std::filesystem::path folder = root / d / sub;
    std::filesystem::create_directories(folder);
    const std::string stem = (folder / ("img" + std::to_string(i))).string();
    // Shares in percent: 25 flat, 20 icons, 15 gradients, 20 pictures, 12 copies and 8 noise. A
    // copy drawn for the very first image has no source and becomes noise.
    const unsigned kind = rng() % 100;
    const int size = sizes[rng() % std::size(sizes)];
    bool ok = true;
    std::string path;
    if (kind < 25) {
      path = stem + "-flat.png";
      ok = write_png(path, flat_icon(size, palette(rng())));
    } else if (kind < 45) {
      path = stem + "-icon.png";
      const unsigned shape = rng() % 6, ground = rng() % 12;
      // The ink lies 1 to 11 entries past the ground, so modulo 12 it can never be the same
      // colour.
      ok = write_png(path, shape_icon(size, shape, palette(ground), palette(ground + 1 + rng() % 11)));
    } else if (kind < 60) {
      const unsigned direction = rng() % 6;
      const Colour from = palette(rng()), to = palette(rng());
      const int h = sizes[rng() % std::size(sizes)];
      if (rng() % 2) {
        path = stem + "-gradient.png";
        ok = write_png(path, gradient(size, h, direction, from, to));
      } else {
        path = stem + "-gradient.jpg";
        ok = write_jpeg(path, gradient(size, h, direction, from, to), 85);
      }
    } else if (kind < 80) {
      // One of 150 pictures at one of the sizes: resized copies.
      const unsigned seed = rng() % 150;
      // All sizes are multiples of 8, so the halving is exact and every picture is 4:3, such as 32
      // x 24 for size 16; resized copies are not distorted.
      const int w = size * 2, h = size * 3 / 2;
      if (rng() % 2) {
        path = stem + "-picture.png";
        ok = write_png(path, picture(w, h, seed));
      } else {
        path = stem + "-picture.jpg";
        ok = write_jpeg(path, picture(w, h, seed), 80 + static_cast<int>(rng() % 15));
      }
    } else if (kind < 92 && !written.empty()) {
      // A byte-for-byte copy of an earlier image.
      const std::string& source = written[rng() % written.size()];
      // The copy keeps its source's extension, so the name still tells the format.
      path = stem + "-copy" + std::filesystem::path(source).extension().string();
      std::error_code ec;
      // Without options, copy_file reports an existing target as an error, so the target name must
      // be free.
      std::filesystem::copy_file(source, path, ec);
      ok = !ec;
    } else {
      path = stem + "-photo.jpg";
      ok = write_jpeg(path, noise(size * 2, size * 2, rng), 90);
    }
    // The first failure ends the run and leaves the images written so far in place.
    if (!ok) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    // Added only after success, so a later copy finds its source on disk. Copies are added too and
    // can be copied again.
    written.push_back(path);
  }
  return 0;
}
