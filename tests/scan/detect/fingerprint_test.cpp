/*
 * Checks the file content hashes and the perceptual image hash against values worked out in the
 * tests themselves. Most tests write real files into a temporary directory owned by the fixture,
 * hand the paths to the hashing functions and compare the value or the error that comes back.
 * Content hashes are compared with a direct BLAKE3 over the bytes they should cover; image hashes
 * are compared exactly or by the number of differing bits. The last two tests need no fixture: one
 * probes a damaged TIFF held in memory, the other runs a table of path names.
 */
#include "scan/detect/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "kit/blake3.h"
#include "scan/image_fixtures.h"
#include "scan/readers/image_decode.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class FingerprintTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // returned path can be read at once. Binary mode keeps image bytes from being translated.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Must stay declared before dir_, which is initialised from it; members are built in declaration
  // order. The directory also has to live as long as the test that writes into it.
  const vd_test::TempDir tmp_{"vd-fp"};
  const fs::path dir_ = tmp_.path();
};

using image_test::bytes_of;
using image_test::encode_jpeg;
using image_test::encode_png;
using image_test::make_image;
using image_test::scene;

// XOR leaves a one wherever the hashes differ, and the ones are counted: 1011 against 0010 leaves
// 1001, a distance of 2.
int distance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

TEST_F(FingerprintTest, FullHashStreamsWholeFile) {
  // The expected text is the well-known BLAKE3 digest of no input, so an empty file is hashed
  // normally and is not an error.
  EXPECT_EQ(scan::fingerprint::full_blake3(write("empty", "")).value(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // One byte over 1 MiB, so a reader working in power-of-two blocks up to that size ends on a
  // one-byte block that must not be lost.
  std::string big((1 << 20) + 1, '\0');
  // Varied bytes make a repeated, skipped or swapped block change the digest, which a constant
  // fill could hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  EXPECT_EQ(scan::fingerprint::full_blake3(write("big", big)).value(), kit::blake3_hex(big));
}

TEST_F(FingerprintTest, SampledHashCoversSizeHeadAndTail) {
  const std::uint64_t mib = 1 << 20;
  // The sampled hash starts with the file size as eight little-endian bytes; this builds that
  // prefix by hand, so the expectation does not depend on the byte order of the machine.
  auto le = [](std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // Head and tail together cover more than the file: only the head is hashed.
  std::string medium(mib + mib / 2, 'm');
  // The first byte after the head. The expected digest below leaves it out, so reading even one
  // byte past 1 MiB would be noticed.
  medium[mib] = 'X';
  auto p = write("medium", medium);
  EXPECT_EQ(scan::fingerprint::sampled_blake3(p, medium.size(), mib, mib).value(),
            kit::blake3_hex(le(medium.size()) + medium.substr(0, mib)));
  // Same file, different digest: the sampled form has the size in front and leaves out the last
  // half MiB, so the two kinds of hash must not be compared with each other.
  EXPECT_NE(scan::fingerprint::sampled_blake3(p, medium.size(), mib, mib).value(),
            scan::fingerprint::full_blake3(p).value());

  // A sparse 3 GiB file: size, first MiB and last MiB.
  fs::path sparse = dir_ / "sparse";
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending an empty file leaves a hole, so 3 GiB takes almost no disk space. mib is 64 bits
    // wide, which keeps 3 * 1024 * mib from overflowing a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, 3 * 1024 * mib), 0);
    // A single non-zero byte at the very end tells the tail from the head; with zeros throughout,
    // a tail read from the wrong offset would give the same digest.
    ASSERT_EQ(::pwrite(fd, "T", 1, 3 * 1024 * mib - 1), 1);
    ::close(fd);
  }
  std::string tail(mib, '\0');
  tail.back() = 'T';
  EXPECT_EQ(scan::fingerprint::sampled_blake3(sparse, 3 * 1024 * mib, mib, mib).value(),
            kit::blake3_hex(le(3 * 1024 * mib) + std::string(mib, '\0') + tail));

  // A size larger than the real file fails the exact reads.
  auto err = scan::fingerprint::sampled_blake3(write("short", "abc"), 100, 50, 10);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, scan::fingerprint::FingerprintError::Kind::Io);
  EXPECT_TRUE(err.error().text().starts_with("IO error reading "));
}

TEST_F(FingerprintTest, NonRegularFilesAreRefusedWithoutBlocking) {
  fs::path fifo = dir_ / "pipe.png";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(scan::fingerprint::full_blake3(fifo));
  EXPECT_FALSE(scan::fingerprint::perceptual_hash_image(fifo));
  // The target is an ordinary readable file, so the refusal is due to the link itself, and the
  // error names the link and not what it points to.
  fs::path link = dir_ / "link";
  fs::create_symlink(write("target", "data"), link);
  auto err = scan::fingerprint::full_blake3(link);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().path, link.string());
}

TEST_F(FingerprintTest, DifferenceHashOfFlatAndGradientImages) {
  auto grey = make_image(64, 48, [](auto, auto) { return std::tuple{uint8_t(128), uint8_t(128), uint8_t(128)}; });
  EXPECT_EQ(scan::fingerprint::perceptual_hash_image(write("grey.png", bytes_of(encode_png(grey)))).value(), 0u);
  // Brightness falls from 255 to 255 - 89 * 2 = 77 without wrapping, so the left neighbour is the
  // brighter one in each comparison and all 64 bits are set. The flat image has no differences and
  // gives 0.
  auto darkening = make_image(90, 40, [](std::uint32_t x, auto) {
    auto v = static_cast<std::uint8_t>(255 - x * 2);
    return std::tuple{v, v, v};
  });
  auto h = scan::fingerprint::perceptual_hash_image(write("gradient.png", bytes_of(encode_png(darkening))));
  EXPECT_EQ(h.value(), ~std::uint64_t{0});
  EXPECT_EQ(scan::fingerprint::perceptual_hash_hex(h.value()), "ffffffffffffffff");
  // Short values are padded with zeros to sixteen digits, so hashes have one fixed text width.
  EXPECT_EQ(scan::fingerprint::perceptual_hash_hex(0xabc), "0000000000000abc");
}

TEST_F(FingerprintTest, ResizedAndReencodedCopiesStayWithinThreshold) {
  auto original = scene(1600, 1200);
  auto small = scene(400, 300);
  auto a = scan::fingerprint::perceptual_hash_image(write("orig.png", bytes_of(encode_png(original)))).value();
  auto b = scan::fingerprint::perceptual_hash_image(write("orig.jpg", bytes_of(encode_jpeg(original, 92)))).value();
  // Combines three changes: a quarter of the width and height, stronger compression and an
  // upper-case extension.
  auto c = scan::fingerprint::perceptual_hash_image(write("small.JPEG", bytes_of(encode_jpeg(small, 70)))).value();
  EXPECT_LE(distance(a, b), 3);
  EXPECT_LE(distance(a, c), 3);
  // A checkerboard of 50-pixel cells, eight across and six down. It guards the other side of the
  // threshold: a hash that hardly varied would pass the checks above.
  auto other = make_image(400, 300, [](std::uint32_t x, std::uint32_t y) {
    auto v = static_cast<std::uint8_t>(((x / 50) + (y / 50)) % 2 ? 230 : 20);
    return std::tuple{v, v, v};
  });
  auto d = scan::fingerprint::perceptual_hash_image(write("other.png", bytes_of(encode_png(other)))).value();
  EXPECT_GT(distance(a, d), 3);
}

// Every decoder that reads an alpha channel keeps it to the hash: a picture
// drawn by transparency alone, half of it half transparent, hashes as the
// same picture laid on the background by hand, whichever the format.
TEST_F(FingerprintTest, TransparencyIsLaidOnTheBackgroundInEveryFormat) {
  constexpr std::uint32_t n = 40;
  std::vector<std::uint8_t> rgba(n * n * 4, 0);
  scan::image::RgbImage seen = make_image(n, n, [](auto, auto) { return std::tuple{uint8_t(0), uint8_t(0), uint8_t(0)}; });
  for (std::uint32_t y = 0; y < n; ++y)
    for (std::uint32_t x = 0; x < n; ++x) {
      // Opaque diagonal stripes; between them the left half is half transparent and the right half
      // fully transparent, so full, partial and zero alpha all occur.
      const std::uint8_t alpha = (x + y) % 17 < 6 ? 255 : x < 20 ? 128 : 0;
      std::uint8_t* p = &rgba[(y * n + x) * 4];
      p[0] = 200, p[1] = 40, p[2] = static_cast<std::uint8_t>(x * 6), p[3] = alpha;
      for (int c = 0; c < 3; ++c) {
        // Weighted mean of colour and background, with 127 added so the division rounds to
        // nearest. Alpha 255 gives back the colour exactly and alpha 0 the background, whatever
        // colour the hidden pixel holds.
        seen.pixels[(y * n + x) * 3 + c] =
            static_cast<std::uint8_t>((p[c] * alpha + scan::image::kBackground[c] * (255 - alpha) + 127) / 255);
      }
    }
  const auto expected = scan::fingerprint::perceptual_hash_image(write("seen.png", bytes_of(encode_png(seen)))).value();
  // A flat picture hashes to 0, so with an expected value of 0 a decoder that lost the drawing
  // would still pass.
  ASSERT_NE(expected, 0u);

  std::uint8_t* webp = nullptr;
  const std::size_t webp_size = WebPEncodeLosslessRGBA(rgba.data(), n, n, n * 4, &webp);
  ASSERT_GT(webp_size, 0u);
  // The encoder allocated the buffer, so the bytes are copied out before WebPFree releases it.
  const std::string webp_bytes(reinterpret_cast<const char*>(webp), webp_size);
  WebPFree(webp);

  const fs::path tiff_path = dir_ / "drawn.tiff";
  TIFF* tif = TIFFOpen(tiff_path.c_str(), "w");
  ASSERT_TRUE(tif);
  // Declares the fourth sample as alpha that has not been multiplied into the colour, which is how
  // rgba is filled.
  const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, n);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, n);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, n);
  for (std::uint32_t y = 0; y < n; ++y) ASSERT_EQ(TIFFWriteScanline(tif, &rgba[y * n * 4], y, 0), 1);
  // Closing writes out the directory that describes the image, so it must happen before the file
  // is hashed.
  TIFFClose(tif);

  const std::vector<std::pair<fs::path, std::string>> drawn = {
      {"drawn.png", bytes_of(encode_png(n, n, rgba.data(), PNG_FORMAT_RGBA))}, {"drawn.webp", webp_bytes}};
  for (const auto& [name, bytes] : drawn) {
    EXPECT_EQ(scan::fingerprint::perceptual_hash_image(write(name, bytes)).value(), expected) << name;
  }
  // The TIFF library hands the colour over multiplied by the alpha, which
  // may round a shade apart.
  EXPECT_LE(distance(scan::fingerprint::perceptual_hash_image(tiff_path).value(), expected), 1);
}

TEST_F(FingerprintTest, ImageErrors) {
  auto text = scan::fingerprint::perceptual_hash_image(write("x.png", "just some text"));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text().starts_with("image decode error reading " + (dir_ / "x.png").string() + ": "))
      << text.error().text();

  // A header that promises ten billion pixels is refused before decoding.
  std::string ihdr("IHDR", 4);
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  ihdr += be32(100000) + be32(100000) + std::string("\x08\x02\x00\x00\x00", 5);
  // A PNG checksum covers the chunk type and data but not the length. Correct checksums leave the
  // size as the reason for refusal, rather than a corrupt header.
  auto crc = [](const std::string& s) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
  };
  std::string png = "\x89PNG\r\n\x1a\n" + be32(13) + ihdr + be32(crc(ihdr)) + be32(0) + "IDAT" + be32(crc("IDAT"));
  auto bomb = scan::fingerprint::perceptual_hash_image(write("bomb.png", png));
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().detail.find("exceeds"), std::string::npos) << bomb.error().detail;

  auto truncated = encode_jpeg(scene(64, 64), 90);
  truncated.resize(truncated.size() / 3);
  EXPECT_FALSE(scan::fingerprint::perceptual_hash_image(write("cut.jpg", bytes_of(truncated))));
}

// The dimension probe may be the first call into the TIFF library in a
// process (a scan measures images before it hashes them): a damaged file's
// reason comes back in the error, and nothing reaches the terminal.
TEST(ProbeImageSize, DamagedTiffAnswersWithTheReasonAndPrintsNothing) {
  // "II" marks little-endian order, so the directory offset reads as 0x7fffffff in an 8-byte file.
  // The explicit length is needed because the text contains a zero byte.
  const std::string damaged("II*\0\xff\xff\xff\x7f", 8);  // first directory far past the end
  testing::internal::CaptureStderr();
  auto size = scan::image::probe_image_size(
      {reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()}, scan::image::ImageFormat::Tiff);
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(size);
  // The generic message would mean that the library's own reason was lost on the way.
  EXPECT_NE(size.error(), "invalid TIFF data");
  EXPECT_EQ(printed, "");
}

// A leading dot makes ".png" a name without an extension, and an extension on a parent folder does
// not count for the file inside it.
TEST(SupportedImagePath, ByExtensionIgnoringCase) {
  struct Case {
    const char* path;
    bool supported;
  } cases[] = {{"photo.JPG", true}, {"scan.TIFF", true}, {"a.jpeg", true}, {"b.webp", true}, {"c.bmp", true},
               {"d.tif", true},     {"e.png", true},     {"anim.gif", false}, {"noext", false}, {"photo.heic", false},
               {".png", false},     {"dir.png/file", false}};
  for (const auto& c : cases) EXPECT_EQ(scan::fingerprint::is_supported_image_path(c.path), c.supported) << c.path;
}

}  // namespace
