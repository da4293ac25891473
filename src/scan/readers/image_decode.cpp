/*
 * Decodes JPEG, PNG, WebP, BMP and TIFF images held in memory to plain RGB, reads their sizes
 * without decoding pixels, and shrinks or enlarges RGB images to 8-bit luminance. decode_image and
 * probe_image_size choose a library by the given format and do not detect it from the bytes. Each
 * decoder checks the size in the header against the pixel limit before it allocates pixel memory,
 * and lays transparent pixels on kBackground where the format can have them. Library failures,
 * including the long jumps of libjpeg, come back as error texts. The one state kept between calls
 * is the TIFF error text of each thread and the TIFF handlers, which are set once.
 */
#include "scan/readers/image_decode.h"

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb_image.h>

namespace scan::image {
namespace {

std::string too_large(std::uint64_t w, std::uint64_t h) {
  return "image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels exceeds the decoding limit";
}

// Sizes reach this as 32-bit values at most, so the product fits in 64 bits. With a limit of
// 1000000, 1000x1000 passes and 1001x1000 does not; an empty image is refused as well. A negative
// int turns into a huge number and fails the comparison.
bool within_limit(std::uint64_t w, std::uint64_t h, std::uint64_t max_pixels) {
  return w > 0 && h > 0 && w <= max_pixels && h <= max_pixels && w * h <= max_pixels;
}

// Lays straight (not premultiplied) RGBA pixels on kBackground, each pixel
// blended by its alpha, as a viewer shows them.
RgbImage composite_straight(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  out.pixels.resize(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = rgba.data() + i * 4;
    const unsigned a = p[3];
    for (int c = 0; c < 3; ++c) {
      // Adding 127 rounds the division to the nearest value. Colour 200 with alpha 128 over a
      // background of 100 gives (25600 + 12700 + 127) / 255 = 150. Alpha 255 returns the colour
      // exactly and alpha 0 the background.
      out.pixels[i * 3 + c] = static_cast<std::uint8_t>((p[c] * a + kBackground[c] * (255u - a) + 127u) / 255u);
    }
  }
  return out;
}

// ---- JPEG ----------------------------------------------------------------

struct JpegErrorManager {
  // Must stay the first member: libjpeg only knows a pointer to `base`, and jpeg_error_exit casts
  // it back to the whole struct.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that this handler does not return. The text is formatted first, while the error
// details are at hand, and the jump then lands in the setjmp branch of the function that is
// decoding.
void jpeg_error_exit(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// Replaces the default handler, which would print warnings to stderr; a warning does not stop the
// decoding.
void jpeg_silence(j_common_ptr, int) {}

std::expected<RgbImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                                                 std::uint32_t min_w, std::uint32_t min_h) {
  RgbImage out;
  jpeg_decompress_struct info;
  JpegErrorManager err;
  // The error manager has to be in place before jpeg_create_decompress, which can itself report an
  // error through it.
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = jpeg_error_exit;
  err.base.emit_message = jpeg_silence;
  err.message[0] = '\0';
  bool too_big = false;
  // Set before the first library call that can fail. After an error control comes back here with a
  // non-zero value, and the decompressor is released on this path.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(std::string(err.message));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Tests the full size from the header, not the reduced size chosen below.
  if (!within_limit(info.image_width, info.image_height, max_pixels)) {
    too_big = true;
  } else {
    // Guarantees three bytes per pixel, also for grey images; the row arithmetic below depends on
    // it.
    info.out_color_space = JCS_RGB;
    info.scale_num = 1;
    info.scale_denom = 1;
    // Tries the strongest reduction first and takes it if both sides keep at least eight times the
    // wanted minimum. For 3000x2000 and a minimum of 32x32, 1/8 gives 375x250, too low for 256, so
    // 1/4 with 750x500 is used. If none fits, the image is decoded at full size.
    for (unsigned denom : {8u, 4u, 2u}) {
      if ((info.image_width + denom - 1) / denom >= min_w * 8 && (info.image_height + denom - 1) / denom >= min_h * 8) {
        info.scale_denom = denom;
        break;
      }
    }
    // The output size is read only after this call, as it then reflects the chosen scale.
    jpeg_start_decompress(&info);
    out.width = info.output_width;
    out.height = info.output_height;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    // jpeg_read_scanlines advances output_scanline itself, so the row pointer is worked out anew
    // on each pass and the row is written straight to its final place.
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  }
  std::uint32_t w = info.image_width, h = info.image_height;
  jpeg_destroy_decompress(&info);
  if (too_big) return std::unexpected(too_large(w, h));
  return out;
}

// ---- PNG -----------------------------------------------------------------

std::expected<RgbImage, std::string> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  png_image image;
  // The simplified libpng interface requires a zeroed struct with the version filled in before the
  // first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return std::unexpected(std::string(image.message));
  }
  if (!within_limit(image.width, image.height, max_pixels)) {
    // Releases the library's own state only; width and height stay readable in the struct for the
    // message.
    png_image_free(&image);
    return std::unexpected(too_large(image.width, image.height));
  }
  // Read with the alpha channel (straight, not premultiplied) and laid on
  // the background here: the library alone would lay it on black.
  image.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE depends on the format, so the format has to be set first.
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without padding, as composite_straight expects.
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  return composite_straight(rgba, image.width, image.height);
}

// ---- WebP ----------------------------------------------------------------

std::expected<RgbImage, std::string> decode_webp(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::unexpected(std::string("invalid WebP data"));
  if (!within_limit(w, h, max_pixels)) return std::unexpected(too_large(w, h));
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  // The last argument is the row length in bytes. A WebP side has at most 16383 pixels, so it fits
  // in an int.
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), w * 4)) {
    return std::unexpected(std::string("corrupt WebP data"));
  }
  return composite_straight(rgba, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
}

// ---- BMP -----------------------------------------------------------------

std::expected<RgbImage, std::string> decode_bmp(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  // stb_image takes the length as an int, so a longer input could not be passed on correctly.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("BMP file too large"));
  int w = 0, h = 0, channels = 0;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  // Reads only the header, so the limit can be applied before stb_image allocates the pixels.
  if (!stbi_info_from_memory(data, len, &w, &h, &channels)) return std::unexpected(std::string(stbi_failure_reason()));
  if (!within_limit(w, h, max_pixels)) return std::unexpected(too_large(w, h));
  // Asks for four channels whatever the file has; an image without alpha comes back opaque.
  // `channels` receives the count in the file, not that of the buffer, so it is not used for the
  // size below.
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &channels, 4);
  if (!pixels) return std::unexpected(std::string(stbi_failure_reason()));
  // The span only borrows the buffer of stb_image, so the blending must be done before the buffer
  // is freed.
  RgbImage out = composite_straight(std::span<const std::uint8_t>(pixels, static_cast<std::size_t>(w) * h * 4),
                                    static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  stbi_image_free(pixels);
  return out;
}

// ---- TIFF ----------------------------------------------------------------

struct MemoryStream {
  std::span<const std::uint8_t> bytes;
  toff_t offset = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* s = static_cast<MemoryStream*>(h);
  if (s->offset >= s->bytes.size()) return 0;
  // A request past the end is shortened: with 100 bytes and the offset at 90, asking for 20 copies
  // 10, and the next read returns 0.
  auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), s->bytes.size() - s->offset);
  std::memcpy(buf, s->bytes.data() + s->offset, n);
  s->offset += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<MemoryStream*>(h);
  std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->offset : s->bytes.size();
  // Offsets are unsigned, so a step backwards arrives as a wrapped number and the addition wraps
  // it back: from 10, a step of -4 gives 6. A step to before the start wraps to a huge target and
  // is refused below, while the position just past the last byte is allowed.
  std::uint64_t target = base + off;
  if (target > s->bytes.size()) return static_cast<toff_t>(-1);
  s->offset = target;
  return s->offset;
}
// Nothing to release: the stream and its bytes belong to the caller.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<MemoryStream*>(h)->bytes.size(); }
// Returning 0 tells libtiff that mapping is not available, so it goes through tiff_read.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// The handlers are shared by the whole process, so the text is kept per thread; otherwise decodes
// running at the same time could report each other's errors.
thread_local std::string tiff_last_error;
void tiff_error(const char* module, const char* fmt, va_list ap) {
  char buf[512];
  // A message longer than the buffer is cut off and still ends in a NUL.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  tiff_last_error = buf;
}

// Opens a TIFF held in memory with the library's messages kept from the
// terminal: errors go to tiff_last_error, warnings nowhere. Null on failure,
// tiff_last_error then saying why.
TIFF* open_tiff(MemoryStream& stream) {
  // A static local is initialised once even when several threads arrive together, so the
  // process-wide handlers are set a single time.
  static const bool handlers_set = [] {
    TIFFSetErrorHandler(tiff_error);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)handlers_set;
  // Clears away the text of an earlier image on this thread and serves as the message if libtiff
  // fails without reporting one.
  tiff_last_error = "invalid TIFF data";
  // In the mode, 'r' opens for reading and 'm' turns off memory mapping.
  return TIFFClientOpen("image", "rm", &stream, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                        tiff_unmap);
}

std::expected<RgbImage, std::string> decode_tiff(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  MemoryStream stream{bytes};
  TIFF* tif = open_tiff(stream);
  if (!tif) return std::unexpected(tiff_last_error);
  // A missing size tag leaves the 0 in place, and within_limit then refuses the image.
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (!within_limit(w, h, max_pixels)) {
    TIFFClose(tif);
    return std::unexpected(too_large(w, h));
  }
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  // Asks for the top row first, the order RgbImage has in the other decoders; the plain libtiff
  // call would start at the bottom. The final 0 lets libtiff go on past errors in the image data
  // where it can.
  if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    TIFFClose(tif);
    return std::unexpected(tiff_last_error);
  }
  TIFFClose(tif);
  RgbImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(raster.size() * 3);
  // The library gives the colour already multiplied by the alpha.
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // Only the background is scaled, by the share the pixel leaves uncovered. Alpha 128 with a
    // stored colour of 100 over a background of 100 gives 100 + (12700 + 127) / 255 = 150. The cap
    // at 255 catches sums that are too high, for instance where a stored colour exceeds its alpha.
    const unsigned uncovered = 255u - TIFFGetA(raster[i]);
    const std::uint8_t* under = kBackground.data();
    out.pixels[i * 3] = static_cast<std::uint8_t>(std::min(255u, TIFFGetR(raster[i]) + (under[0] * uncovered + 127u) / 255u));
    out.pixels[i * 3 + 1] = static_cast<std::uint8_t>(std::min(255u, TIFFGetG(raster[i]) + (under[1] * uncovered + 127u) / 255u));
    out.pixels[i * 3 + 2] = static_cast<std::uint8_t>(std::min(255u, TIFFGetB(raster[i]) + (under[2] * uncovered + 127u) / 255u));
  }
  return out;
}

// ---- Resize --------------------------------------------------------------

struct Tap {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Triangle-filter taps for each output position along one axis.
std::vector<Tap> triangle_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Tap> taps(out);
  double scale = static_cast<double>(in) / out;
  // When shrinking, the filter widens with the scale so that source pixels between output
  // positions still count. When enlarging it stays at 1, which is linear interpolation between
  // neighbours.
  double radius = std::max(1.0, scale);
  for (std::uint32_t o = 0; o < out; ++o) {
    // Maps the middle of the output pixel to source coordinates. From 8 to 4 pixels, output 0 has
    // its centre at 0.5 and a radius of 2, so pixels 0 to 3 get the weights 0.75, 0.75, 0.25 and
    // 0.
    double centre = (o + 0.5) * scale - 0.5;
    auto lo = static_cast<std::int64_t>(std::floor(centre - radius));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + radius));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(in) - 1);
    Tap& tap = taps[o];
    tap.first = static_cast<std::uint32_t>(lo);
    double sum = 0;
    for (std::int64_t i = lo; i <= hi; ++i) {
      double w = std::max(0.0, 1.0 - std::abs(static_cast<double>(i) - centre) / radius);
      tap.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {  // centre outside every source pixel: take the nearest one
      auto nearest = static_cast<std::uint32_t>(std::clamp<double>(std::round(centre), 0, in - 1));
      tap.first = nearest;
      tap.weights.assign(1, 1.0f);
      continue;
    }
    // Near an edge part of the triangle falls outside the image; dividing by the sum keeps the
    // brightness there. The example above becomes about 0.43, 0.43, 0.14 and 0.
    for (float& w : tap.weights) w = static_cast<float>(w / sum);
  }
  return taps;
}

}  // namespace

// Works from the image headers alone and applies no pixel limit, so the result may be a size that
// decode_image refuses.
std::expected<ImageSize, std::string> probe_image_size(std::span<const std::uint8_t> bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: {
      jpeg_decompress_struct info;
      JpegErrorManager err;
      info.err = jpeg_std_error(&err.base);
      err.base.error_exit = jpeg_error_exit;
      err.base.emit_message = jpeg_silence;
      err.message[0] = '\0';
      // The same arrangement as in decode_jpeg: an error in the calls below returns here and
      // releases the decompressor.
      if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return std::unexpected(std::string(err.message));
      }
      jpeg_create_decompress(&info);
      jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
      jpeg_read_header(&info, TRUE);
      ImageSize size{info.image_width, info.image_height};
      jpeg_destroy_decompress(&info);
      return size;
    }
    case ImageFormat::Png: {
      png_image image;
      std::memset(&image, 0, sizeof image);
      image.version = PNG_IMAGE_VERSION;
      if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        return std::unexpected(std::string(image.message));
      }
      ImageSize size{image.width, image.height};
      // The read is begun but not finished, so the state of the library has to be released here.
      png_image_free(&image);
      return size;
    }
    case ImageFormat::Webp: {
      int w = 0, h = 0;
      if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::unexpected(std::string("invalid WebP data"));
      return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    case ImageFormat::Bmp: {
      int w = 0, h = 0, channels = 0;
      // The length test comes first and short-circuits, so the cast to int is made only for
      // lengths that fit.
      if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
          !stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                                 &channels)) {
        return std::unexpected(std::string("invalid BMP data"));
      }
      return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    case ImageFormat::Tiff: {
      MemoryStream stream{bytes};
      TIFF* tif = open_tiff(stream);
      if (!tif) return std::unexpected(tiff_last_error);
      ImageSize size;
      TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &size.width);
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &size.height);
      TIFFClose(tif);
      return size;
    }
  }
  // Reached only for a value that is none of the formats above, as each case returns.
  return std::unexpected(std::string("unsupported image format"));
}

// The minimum size matters for JPEG alone, whose decoder can reduce while decoding; the other
// formats come out at full size.
std::expected<RgbImage, std::string> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                                                  std::uint64_t max_pixels, std::uint32_t min_width,
                                                  std::uint32_t min_height) {
  switch (format) {
    case ImageFormat::Jpeg: return decode_jpeg(bytes, max_pixels, min_width, min_height);
    case ImageFormat::Png: return decode_png(bytes, max_pixels);
    case ImageFormat::Webp: return decode_webp(bytes, max_pixels);
    case ImageFormat::Bmp: return decode_bmp(bytes, max_pixels);
    case ImageFormat::Tiff: return decode_tiff(bytes, max_pixels);
  }
  return std::unexpected(std::string("unsupported image format"));
}

// Filters across and then down, which costs far less than a two-dimensional filter per output
// pixel. The image needs at least one pixel in each direction, which within_limit ensures for
// decoded ones.
std::vector<std::uint8_t> resize_to_luma(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  // The weights depend only on the output column or row, so they are computed once and reused for
  // each line.
  const auto xs = triangle_taps(image.width, width);
  const auto ys = triangle_taps(image.height, height);
  // Horizontal pass: every source row to `width` RGB samples.
  std::vector<float> rows(static_cast<std::size_t>(image.height) * width * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
    float* dst = rows.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      // Sums are kept as floats between the passes, so rounding happens only once, at the very
      // end.
      float r = 0, g = 0, b = 0;
      for (std::size_t k = 0; k < xs[x].weights.size(); ++k) {
        const std::uint8_t* p = src + (xs[x].first + k) * 3;
        float w = xs[x].weights[k];
        r += w * p[0];
        g += w * p[1];
        b += w * p[2];
      }
      dst[x * 3] = r;
      dst[x * 3 + 1] = g;
      dst[x * 3 + 2] = b;
    }
  }
  // Vertical pass, then luminance.
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      for (std::size_t k = 0; k < ys[y].weights.size(); ++k) {
        // Picks source row first + k at output column x: with width 9, row 3 and column 4, the
        // sample starts at (27 + 4) * 3 = 93.
        const float* p = rows.data() + ((ys[y].first + k) * width + x) * 3;
        float w = ys[y].weights[k];
        r += w * p[0];
        g += w * p[1];
        b += w * p[2];
      }
      auto clamp8 = [](float v) { return std::clamp(v, 0.0f, 255.0f); };
      // Rec. 709 weights, applied to the stored values without undoing their gamma. They add up to
      // 1, so white stays 255, and pure green gives 182.376, stored as 182. The clamps absorb
      // small float errors before the conversion to 8 bits.
      float l = 0.2126f * clamp8(r) + 0.7152f * clamp8(g) + 0.0722f * clamp8(b);
      luma[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(std::lround(std::clamp(l, 0.0f, 255.0f)));
    }
  }
  return luma;
}

}  // namespace scan::image
