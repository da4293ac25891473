/*
 * Estimates the duration and bitrate of an ADTS audio stream by walking its frame headers and
 * adding up samples and bytes, without decoding audio. The work is done in estimate, which reads
 * through a callback; estimate_bytes and estimate_file supply that callback over memory or a file
 * descriptor. Leading ID3v2 tags are stepped over, a confirmed first frame is searched for, and
 * frame lengths are then followed until a header fails, the sample rate changes or the data ends.
 */
#include "scan/readers/adts_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace scan::adts {
namespace {

// Indexed by the header's four-bit rate field; parse_header refuses indices 13 to 15, so later
// lookups stay in range.
constexpr std::array<std::uint32_t, 13> kSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                        22050, 16000, 12000, 11025, 8000,  7350};
constexpr std::size_t kHeaderSize = 7;
constexpr std::uint64_t kSyncSearchLimit = 64 * 1024;
constexpr std::size_t kWindowSize = 64 * 1024;

struct FrameHeader {
  std::uint32_t sample_rate_index = 0;
  std::uint32_t frame_length = 0;  // header included
  std::uint32_t raw_blocks = 0;    // raw data blocks in the frame, minus one
};

std::optional<FrameHeader> parse_header(const std::uint8_t* b) {
  // Sync word 0xFFF, then the MPEG version bit, layer 00 and the
  // protection-absent bit.
  if (b[0] != 0xff || (b[1] & 0xf6) != 0xf0) return std::nullopt;
  FrameHeader h;
  h.sample_rate_index = (b[2] >> 2) & 0x0f;
  if (h.sample_rate_index >= kSampleRates.size()) return std::nullopt;
  // The 13-bit length is split 2, 8 and 3 bits over three bytes: low bits 0, then 0x2e, then 0x7f
  // give 46 * 8 + 3 = 371.
  h.frame_length = static_cast<std::uint32_t>(b[3] & 0x03) << 11 | static_cast<std::uint32_t>(b[4]) << 3 | b[5] >> 5;
  const bool has_crc = (b[1] & 0x01) == 0;
  // A frame cannot be shorter than its own header; this also guarantees that the walk in estimate
  // moves forward.
  if (h.frame_length < (has_crc ? 9u : 7u)) return std::nullopt;
  h.raw_blocks = b[6] & 0x03;
  return h;
}

// A window over the data that serves small reads from one larger read.
class Window {
 public:
  Window(std::uint64_t size, const ReadAt& read_at) : size_(size), read_at_(read_at) {}

  // The `len` bytes at `offset`, or null when they are not all there.
  const std::uint8_t* get(std::uint64_t offset, std::size_t len) {
    // Testing the offset first keeps the subtraction from wrapping below zero.
    if (len > kWindowSize || offset > size_ || len > size_ - offset) return nullptr;
    // A refill starts at the requested offset and replaces the buffer, so pointers from earlier
    // calls are then invalid.
    if (offset < start_ || offset + len > start_ + buffer_.size()) {
      buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, size_ - offset)));
      buffer_.resize(read_at_(offset, buffer_));
      start_ = offset;
      if (buffer_.size() < len) return nullptr;
    }
    return buffer_.data() + (offset - start_);
  }

 private:
  std::uint64_t size_;
  // Held by reference, so the callback must outlive the window.
  const ReadAt& read_at_;
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// The offset after any ID3v2 tags at the start.
std::uint64_t skip_id3v2(Window& window) {
  std::uint64_t at = 0;
  while (const std::uint8_t* h = window.get(at, 10)) {
    if (std::memcmp(h, "ID3", 3) != 0) break;
    std::uint64_t size = 0;
    // The size is four bytes of seven bits each: 0, 0, 2, 1 give 2 * 128 + 1 = 257, so that tag
    // ends at 267 without a footer. A set high bit is not a valid size, and the search then starts
    // at the tag itself.
    for (int i = 6; i < 10; ++i) {
      if (h[i] & 0x80) return at;
      size = size << 7 | h[i];
    }
    const bool has_footer = (h[5] & 0x10) != 0;
    at += 10 + size + (has_footer ? 10 : 0);
  }
  return at;
}

bool same_stream(const FrameHeader& a, const FrameHeader& b) { return a.sample_rate_index == b.sample_rate_index; }

// The first frame offset at or after `from`: a header followed by a matching
// header, or by the exact end of the data. Searches one block read at once.
std::optional<std::uint64_t> find_first_frame(const ReadAt& read_at, std::uint64_t from, std::uint64_t size) {
  if (from >= size) return std::nullopt;
  constexpr std::uint64_t kMaxFrame = 8191;
  // Large enough that the last searched offset, even with the longest frame, still has the
  // following header inside the block.
  std::vector<std::uint8_t> block(
      static_cast<std::size_t>(std::min<std::uint64_t>(size - from, kSyncSearchLimit + kMaxFrame + kHeaderSize)));
  block.resize(read_at(from, block));
  // After a short read the block's end is not the data's end, and must not confirm a frame.
  const bool block_reaches_end = from + block.size() == size;
  for (std::size_t at = 0; at + kHeaderSize <= block.size() && at < kSyncSearchLimit; ++at) {
    auto first = parse_header(block.data() + at);
    if (!first) continue;
    const std::size_t next = at + first->frame_length;
    if (next == block.size() && block_reaches_end) return from + at;
    if (next > block.size() || block.size() - next < kHeaderSize) continue;
    auto second = parse_header(block.data() + next);
    if (second && same_stream(*first, *second)) return from + at;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AdtsEstimate> estimate(std::uint64_t size, const ReadAt& read_at) {
  Window window(size, read_at);
  auto start = find_first_frame(read_at, skip_id3v2(window), size);
  if (!start) return std::nullopt;
  std::optional<FrameHeader> first;
  std::uint64_t samples = 0;
  std::uint64_t bytes = 0;
  AdtsEstimate out;
  for (std::uint64_t at = *start; at < size;) {
    const std::uint8_t* b = window.get(at, kHeaderSize);
    if (!b) break;
    auto header = parse_header(b);
    if (!header || (first && !same_stream(*first, *header))) break;
    // A last frame that is cut off counts towards neither total.
    if (header->frame_length > size - at) break;
    if (!first) first = header;
    ++out.frames;
    samples += 1024ull * (header->raw_blocks + 1);
    bytes += header->frame_length;
    at += header->frame_length;
  }
  if (out.frames == 0) return std::nullopt;
  out.sample_rate_hz = kSampleRates[first->sample_rate_index];
  // For 431 single-block frames at 44100 Hz, 441344 samples give 10007 ms; with 160000 bytes the
  // rounded bitrate is 128.
  out.duration_ms = samples * 1000 / out.sample_rate_hz;
  if (out.duration_ms > 0) {
    // Bits per millisecond are kilobits per second.
    out.bitrate_kbps = static_cast<std::uint32_t>((bytes * 8 + out.duration_ms / 2) / out.duration_ms);
  }
  return out;
}

std::optional<AdtsEstimate> estimate_bytes(std::span<const std::uint8_t> bytes) {
  ReadAt read_at = [bytes](std::uint64_t offset, std::span<std::uint8_t> buffer) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes.size() - offset));
    std::memcpy(buffer.data(), bytes.data() + offset, n);
    return n;
  };
  return estimate(bytes.size(), read_at);
}

std::optional<AdtsEstimate> estimate_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link as
  // the last path component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<AdtsEstimate> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ReadAt read_at = [fd](std::uint64_t offset, std::span<std::uint8_t> buffer) -> std::size_t {
      std::size_t done = 0;
      while (done < buffer.size()) {
        const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        // An error or the end of the file ends the read with the bytes gathered so far, which the
        // callers treat as a short read.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      return done;
    };
    out = estimate(static_cast<std::uint64_t>(st.st_size), read_at);
  }
  ::close(fd);
  return out;
}

}  // namespace scan::adts
