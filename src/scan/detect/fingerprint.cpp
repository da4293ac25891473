/*
 * Turns the bytes of one file into a BLAKE3 digest, a difference hash or a picture size. Most
 * entry points come in two forms, one that opens the path and one that borrows an open descriptor.
 * Both wrap the file in a RegularFile, which must pass its type check before anything is read, and
 * then share one helper that does the work. The whole-file digest by path leaves opening and
 * reading to kit instead. Hash failures come back as a FingerprintError and dimension failures as
 * an empty optional. No state is kept between calls.
 */
#include "scan/detect/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "kit/blake3.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "scan/readers/image_decode.h"

namespace scan::fingerprint {
namespace {

// The sampled hash reads through a buffer of this size, so its memory stays fixed however long a
// head or tail the caller asks for.
constexpr std::size_t kChunk = 65536;

std::string lossy_path(const std::filesystem::path& path) { return kit::utf8_lossy(path.native()); }

FingerprintError io_error(const std::filesystem::path& path, const std::string& detail) {
  return {FingerprintError::Kind::Io, lossy_path(path), detail};
}

FingerprintError errno_error(const std::filesystem::path& path, int err) {
  return io_error(path, std::strerror(err));
}

// An open descriptor on a regular file, never following a final link and
// never blocking on a FIFO or device swapped in for the file.
class RegularFile {
 public:
  // Closes only what open() obtained. A descriptor given to use() belongs to the caller, and a
  // failed open leaves fd_ negative, so neither is closed here.
  ~RegularFile() {
    if (fd_ >= 0 && owned_) ::close(fd_);
  }
  int open(const std::filesystem::path& path) {
    // O_NOFOLLOW covers only the last component; links in the folders above it are still followed.
    // A caller that must rule those out opens the file itself and goes through use().
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return errno;
    // If this check fails the descriptor is already stored in fd_, so the destructor still closes
    // it.
    return examine();
  }
  // The caller's descriptor, left open.
  int use(int fd) {
    fd_ = fd;
    owned_ = false;
    return examine();
  }
  // Asks about the open descriptor and not the path, so the type and size belong to the very file
  // the later reads see, even if the path is replaced meanwhile. Returns 0 or an errno value;
  // EINVAL stands for anything but a regular file, which open_error_text puts into words.
  int examine() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return 0;
  }
  // Reads up to `len` bytes; returns the count, 0 at the end, -1 on error.
  ssize_t read(void* buf, std::size_t len) {
    for (;;) {
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  // Reads exactly `len` bytes at `offset`; false on error or early end.
  bool read_exact_at(std::uint8_t* buf, std::size_t len, std::uint64_t offset, int& err) {
    // pread may deliver less than asked, so the loop moves buffer, length and offset on together
    // until nothing is left. It neither uses nor moves the descriptor's own offset, which is why a
    // borrowed descriptor can be at any position. A length of 0 succeeds without a read.
    while (len > 0) {
      ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        return false;
      }
      if (n == 0) {
        // An err of 0 with a false result means the file ended early. Callers test it to choose
        // between the system's message and their own.
        err = 0;
        return false;
      }
      buf += n;
      len -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  bool owned_ = true;
  // The size at the time of examine(); it is not refreshed if the file grows or shrinks
  // afterwards.
  std::uint64_t size_ = 0;
};

std::string open_error_text(int err) {
  return err == EINVAL ? "not a regular file" : std::strerror(err);
}

// Goes by the extension alone, in any letter case, so "A.JPG" is taken as JPEG whatever the file
// holds. Content that does not match is left for the decoder to judge.
std::optional<image::ImageFormat> format_of(std::string_view path) {
  const std::optional<std::string_view> ext = kit::path_extension(path);
  if (!ext) return std::nullopt;
  auto is = [&](std::string_view known) { return kit::ascii_equal_ignore_case(*ext, known); };
  if (is("jpg") || is("jpeg")) return image::ImageFormat::Jpeg;
  if (is("png")) return image::ImageFormat::Png;
  if (is("webp")) return image::ImageFormat::Webp;
  if (is("bmp")) return image::ImageFormat::Bmp;
  if (is("tif") || is("tiff")) return image::ImageFormat::Tiff;
  return std::nullopt;
}

}  // namespace

std::string FingerprintError::text() const {
  return (kind == Kind::Io ? "IO error reading " : "image decode error reading ") + path + ": " + detail;
}

std::expected<std::string, FingerprintError> full_blake3(const std::filesystem::path& path,
                                                         const std::function<bool()>& stop) {
  auto digest = kit::blake3_file_hex(path.native(), stop);
  if (!digest) return std::unexpected(io_error(path, digest.error().system_message));
  return std::move(*digest);
}

std::expected<std::string, FingerprintError> full_blake3_fd(int fd, const std::filesystem::path& path,
                                                            const std::function<bool()>& stop) {
  RegularFile file;
  // Only the type check is wanted from RegularFile here. The bytes are then read from the same
  // descriptor by kit, which also takes `stop`.
  if (int err = file.use(fd)) return std::unexpected(io_error(path, open_error_text(err)));
  kit::Blake3Hasher hasher;
  auto read = kit::read_fd_pieces(fd, path.native(), [&](std::span<const std::uint8_t> piece) { hasher.update(piece); },
                                  stop);
  if (!read) return std::unexpected(io_error(path, read.error().system_message));
  return hasher.finalize_hex();
}

namespace {

// Hashes the size, then the first head_bytes, then the last tail_bytes when head and tail together
// are shorter than the file. `size` is the caller's figure, not the one examine() found, so equal
// content gives equal digests only when size, head and tail are passed alike.
std::expected<std::string, FingerprintError> sampled_blake3_of(RegularFile& file, const std::filesystem::path& path,
                                                               std::uint64_t size, std::uint64_t head_bytes,
                                                               std::uint64_t tail_bytes) {
  kit::Blake3Hasher hasher;
  std::array<std::uint8_t, 8> size_le;
  // Written lowest byte first by shifting, so the digest does not depend on the machine's byte
  // order: a size of 258 gives 2, 1 and six zeros. Having the size in the hash separates files of
  // different length whose samples are equal.
  for (int i = 0; i < 8; ++i) size_le[i] = static_cast<std::uint8_t>(size >> (8 * i));
  hasher.update(size_le);

  std::vector<std::uint8_t> buf(kChunk);
  auto hash_range = [&](std::uint64_t offset, std::uint64_t len) -> std::optional<FingerprintError> {
    while (len > 0) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size()));
      int err = 0;
      // A file shorter than `size` claims ends up here as an error, so no digest is made from a
      // partial sample.
      if (!file.read_exact_at(buf.data(), n, offset, err)) {
        return err ? errno_error(path, err) : io_error(path, "failed to fill whole buffer");
      }
      hasher.update(std::span<const std::uint8_t>(buf.data(), n));
      offset += n;
      len -= n;
    }
    return std::nullopt;
  };
  // The smaller of the two keeps a short file from being read past its end; with a size of 0 just
  // the eight size bytes are hashed.
  if (auto err = hash_range(0, std::min(size, head_bytes))) return std::unexpected(*err);
  // The first test has to come first, since it keeps size - head_bytes from wrapping. With size
  // 100, head 30 and tail 20, 20 < 70 holds and the tail is read from offset 80.
  bool sum_below = head_bytes < size && tail_bytes < size - head_bytes;  // head + tail < size, no overflow
  if (sum_below) {
    if (auto err = hash_range(size - tail_bytes, tail_bytes)) return std::unexpected(*err);
  }
  return hasher.finalize_hex();
}

}  // namespace

std::expected<std::string, FingerprintError> sampled_blake3(const std::filesystem::path& path,
                                                            std::uint64_t size,
                                                            std::uint64_t head_bytes,
                                                            std::uint64_t tail_bytes) {
  RegularFile file;
  if (int err = file.open(path)) return std::unexpected(io_error(path, open_error_text(err)));
  return sampled_blake3_of(file, path, size, head_bytes, tail_bytes);
}

std::expected<std::string, FingerprintError> sampled_blake3_fd(int fd, const std::filesystem::path& path,
                                                               std::uint64_t size, std::uint64_t head_bytes,
                                                               std::uint64_t tail_bytes) {
  RegularFile file;
  if (int err = file.use(fd)) return std::unexpected(io_error(path, open_error_text(err)));
  return sampled_blake3_of(file, path, size, head_bytes, tail_bytes);
}

namespace {

// The difference hash of decoded image bytes, or the decoder's error text.
// A picture whose 9x8 reduction is near one shade (transparency included,
// as it is laid on the background) hashes to 0: its bits would be noise.
std::expected<std::uint64_t, std::string> difference_hash(std::span<const std::uint8_t> bytes,
                                                          image::ImageFormat format) {
  auto image = image::decode_image(bytes, format, kMaxImagePixels, 9, 8);
  if (!image) return std::unexpected(image.error());
  // Nine columns give eight neighbouring pairs in each of the eight rows, hence 64 bits.
  auto luma = image::resize_to_luma(*image, 9, 8);
  const auto [darkest, lightest] = std::minmax_element(luma.begin(), luma.end());
  // The limit itself still counts as flat: shades from 100 to 102 give 0, while 100 to 103 go on
  // to be hashed.
  if (*lightest - *darkest <= kFlatLumaRange) return 0;
  std::uint64_t hash = 0;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      // A bit is set when a pixel is brighter than its right neighbour; equal shades leave it
      // clear. Row 2, column 3 compares luma[21] with luma[22] and sets bit 19. Stored hashes
      // depend on this bit order, so changing it would make them incomparable with new ones.
      if (luma[r * 9 + c] > luma[r * 9 + c + 1]) hash |= std::uint64_t{1} << (8 * r + c);
    }
  }
  return hash;
}

FingerprintError image_error(const std::filesystem::path& path, const std::string& detail) {
  return FingerprintError{FingerprintError::Kind::Image, lossy_path(path), detail};
}

std::expected<std::uint64_t, FingerprintError> perceptual_hash_of(RegularFile& file, const std::filesystem::path& path,
                                                                  image::ImageFormat format) {
  // Must precede the allocation below, which takes as many bytes as the file is long.
  if (file.size() > kMaxImageFileBytes) return std::unexpected(image_error(path, "image file exceeds the decoding limit"));
  std::vector<std::uint8_t> bytes(file.size());
  int err = 0;
  if (!bytes.empty() && !file.read_exact_at(bytes.data(), bytes.size(), 0, err)) {
    // Read failures are reported as Image errors too, so a caller of the perceptual hash sees one
    // kind whatever went wrong.
    return std::unexpected(image_error(path, err ? std::strerror(err) : "file changed while reading"));
  }
  auto hash = difference_hash(bytes, format);
  if (!hash) return std::unexpected(image_error(path, hash.error()));
  return *hash;
}

}  // namespace

std::expected<std::uint64_t, FingerprintError> perceptual_hash_image(const std::filesystem::path& path) {
  // Settled before the file is opened, so a path with an unsupported extension costs no disk
  // access.
  auto format = format_of(path.native());
  if (!format) return std::unexpected(image_error(path, "the image format could not be determined"));
  RegularFile file;
  if (int err = file.open(path)) return std::unexpected(image_error(path, open_error_text(err)));
  return perceptual_hash_of(file, path, *format);
}

std::expected<std::uint64_t, FingerprintError> perceptual_hash_image_fd(int fd, const std::filesystem::path& path) {
  auto format = format_of(path.native());
  if (!format) return std::unexpected(image_error(path, "the image format could not be determined"));
  RegularFile file;
  if (int err = file.use(fd)) return std::unexpected(image_error(path, open_error_text(err)));
  return perceptual_hash_of(file, path, *format);
}

std::expected<std::uint64_t, FingerprintError> perceptual_hash_image_bytes(const std::filesystem::path& path,
                                                                           std::span<const std::uint8_t> bytes) {
  auto format = format_of(path.native());
  if (!format) return std::unexpected(image_error(path, "the image format could not be determined"));
  // The limit is repeated here because these bytes never pass through perceptual_hash_of.
  if (bytes.size() > kMaxImageFileBytes) return std::unexpected(image_error(path, "image file exceeds the decoding limit"));
  auto hash = difference_hash(bytes, *format);
  if (!hash) return std::unexpected(image_error(path, hash.error()));
  return *hash;
}

namespace {

// Loads the whole file under the same size limit as hashing, then has the size probed without
// decoding the picture here. Too large, unreadable, shortened meanwhile and not recognised all
// give the same empty result.
std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions_of(RegularFile& file, image::ImageFormat format) {
  if (file.size() > kMaxImageFileBytes) return std::nullopt;
  std::vector<std::uint8_t> bytes(file.size());
  int err = 0;
  if (!bytes.empty() && !file.read_exact_at(bytes.data(), bytes.size(), 0, err)) return std::nullopt;
  auto size = image::probe_image_size(bytes, format);
  if (!size) return std::nullopt;
  return std::pair{size->width, size->height};
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(const std::filesystem::path& path) {
  auto format = format_of(path.native());
  if (!format) return std::nullopt;
  RegularFile file;
  if (file.open(path) != 0) return std::nullopt;
  return dimensions_of(file, *format);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions_fd(int fd, const std::filesystem::path& path) {
  auto format = format_of(path.native());
  if (!format) return std::nullopt;
  RegularFile file;
  if (file.use(fd) != 0) return std::nullopt;
  return dimensions_of(file, *format);
}

// Shares open_error_text with the readers, so an EINVAL from the caller's own open also reads "not
// a regular file".
FingerprintError open_failure(const std::filesystem::path& path, int err) {
  return io_error(path, open_error_text(err));
}

bool is_supported_image_path(std::string_view path) {
  return format_of(path).has_value();
}

std::string perceptual_hash_hex(std::uint64_t hash) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, four bits a step, and always runs 16 times, so leading zeros stay: 0x1f
  // becomes fourteen zeros and "1f".
  for (int i = 15; i >= 0; --i, hash >>= 4) out[i] = digits[hash & 0xf];
  return out;
}

}  // namespace scan::fingerprint
