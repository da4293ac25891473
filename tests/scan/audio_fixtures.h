// Builds tiny but well-formed audio files byte by byte for tests: MPEG
// audio frames, ADTS frames, FLAC and MP4 containers, and ID3v1, ID3v2,
// Vorbis-comment and MP4 item-list tags.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace audio_test {

inline std::string be16(std::uint32_t v) { return {char(v >> 8), char(v)}; }
inline std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
inline std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
inline std::string syncsafe32(std::uint32_t v) {
  return {char(v >> 21 & 0x7f), char(v >> 14 & 0x7f), char(v >> 7 & 0x7f), char(v & 0x7f)};
}

// MPEG-1 Layer III frames at 128 kbit/s and 44.1 kHz, 417 bytes each,
// 1152 samples each (100 frames last 2.612 s).
inline std::string mp3_frames(int count) {
  std::string frame = std::string("\xff\xfb\x90\x00", 4) + std::string(413, '\0');
  std::string out;
  for (int i = 0; i < count; ++i) out += frame;
  return out;
}

// ADTS frames (AAC LC, stereo) of `frame_length` bytes, 1024 samples each;
// sample-rate index 4 is 44.1 kHz.
inline std::string adts_frames(int count, std::uint32_t frame_length = 300, std::uint32_t rate_index = 4) {
  std::string header = {'\xff', '\xf1', char(0x40 | rate_index << 2), char(0x80 | (frame_length >> 11 & 0x03)),
                        char(frame_length >> 3 & 0xff), char((frame_length & 0x07) << 5 | 0x1f), '\xfc'};
  std::string frame = header + std::string(frame_length - 7, '\0');
  std::string out;
  for (int i = 0; i < count; ++i) out += frame;
  return out;
}

// An ID3v2.4 tag of UTF-8 text frames, in the order given.
inline std::string id3v2(const std::vector<std::pair<std::string, std::string>>& frames) {
  std::string body;
  for (const auto& [id, text] : frames) {
    std::string content = "\x03" + text;
    body += id + syncsafe32(static_cast<std::uint32_t>(content.size())) + std::string(2, '\0') + content;
  }
  return std::string("ID3\x04\x00\x00", 6) + syncsafe32(static_cast<std::uint32_t>(body.size())) + body;
}

// An ID3v1 tag (128 bytes, at the end of a file).
inline std::string id3v1(const std::string& title, const std::string& artist, const std::string& year) {
  auto field = [](std::string s, std::size_t n) {
    s.resize(n, '\0');
    return s;
  };
  return "TAG" + field(title, 30) + field(artist, 30) + field("", 30) + field(year, 4) + field("", 30) + "\x11";
}

// A FLAC stream of 44.1 kHz stereo 16-bit audio lasting `samples` samples,
// with a Vorbis comment of the given "KEY=value" entries when `comments` is
// not null, followed by 1000 bytes standing in for audio frames.
inline std::string flac(const std::vector<std::string>* comments, std::uint64_t samples = 3 * 44100) {
  const std::uint64_t packed = 44100ull << 44 | 1ull << 41 | 15ull << 36 | samples;
  std::string info = be16(4096) + be16(4096) + std::string(6, '\0');
  for (int shift = 56; shift >= 0; shift -= 8) info += char(packed >> shift);
  info += std::string(16, '\0');
  auto block = [](int type, bool last, const std::string& body) {
    auto n = static_cast<std::uint32_t>(body.size());
    return std::string{char((last ? 0x80 : 0) | type), char(n >> 16), char(n >> 8), char(n)} + body;
  };
  std::string out = "fLaC" + block(0, comments == nullptr, info);
  if (comments) {
    std::string vendor = "fixture";
    std::string body = le32(static_cast<std::uint32_t>(vendor.size())) + vendor +
                       le32(static_cast<std::uint32_t>(comments->size()));
    for (const std::string& c : *comments) body += le32(static_cast<std::uint32_t>(c.size())) + c;
    out += block(4, true, body);
  }
  return out + std::string(1000, '\x55');
}

// MP4 ------------------------------------------------------------------------

inline std::string atom(const std::string& name, const std::string& body) {
  return be32(static_cast<std::uint32_t>(8 + body.size())) + name + body;
}

// One item of an MP4 item list ("\251nam" is the title item).
inline std::string mp4_text_item(const std::string& name, const std::string& text) {
  return atom(name, atom("data", be32(1) + be32(0) + text));
}
inline std::string mp4_freeform_item(const std::string& name, const std::string& text) {
  return atom("----", atom("mean", be32(0) + "com.apple.iTunes") + atom("name", be32(0) + name) +
                          atom("data", be32(1) + be32(0) + text));
}
inline std::string mp4_tempo_item(std::uint16_t bpm) { return atom("tmpo", atom("data", be32(21) + be32(0) + be16(bpm))); }

// An M4A file: one AAC sound track of 3 s at 44.1 kHz and 128 kbit/s, with
// an item list of `items` when `with_tag` holds.
inline std::string m4a(const std::string& items, bool with_tag = true) {
  const std::string ftyp = atom("ftyp", "M4A " + be32(0) + "M4A mp42isom");
  std::string matrix = be32(0x10000) + be32(0) + be32(0) + be32(0) + be32(0x10000) + be32(0) + be32(0) + be32(0) +
                       be32(0x40000000);
  const std::string mvhd = atom("mvhd", be32(0) + be32(0) + be32(0) + be32(1000) + be32(3000) + be32(0x10000) +
                                            be16(0x100) + std::string(10, '\0') + matrix + std::string(24, '\0') +
                                            be32(2));
  const std::string mdhd = atom("mdhd", be32(0) + be32(0) + be32(0) + be32(44100) + be32(3 * 44100) + be16(0) + be16(0));
  const std::string hdlr = atom("hdlr", be32(0) + be32(0) + "soun" + std::string(12, '\0') + std::string(1, '\0'));
  const std::string decoder_info = std::string("\x05\x02\x12\x10", 4);
  const std::string decoder_config = std::string("\x04\x11\x40\x15", 4) + std::string(3, '\0') + be32(128000) +
                                     be32(128000) + decoder_info;
  const std::string es = std::string("\x03\x19", 2) + be16(1) + std::string(1, '\0') + decoder_config +
                         std::string("\x06\x01\x02", 3);
  const std::string esds = atom("esds", be32(0) + es);
  const std::string mp4a = atom("mp4a", std::string(6, '\0') + be16(1) + std::string(8, '\0') + be16(2) + be16(16) +
                                            be16(0) + be16(0) + be32(44100u << 16) + esds);
  const std::string stsd = atom("stsd", be32(0) + be32(1) + mp4a);
  const std::string trak = atom("trak", atom("mdia", mdhd + hdlr + atom("minf", atom("stbl", stsd))));
  std::string udta;
  if (with_tag) {
    const std::string meta_hdlr = atom("hdlr", be32(0) + be32(0) + "mdirappl" + std::string(9, '\0'));
    udta = atom("udta", atom("meta", be32(0) + meta_hdlr + atom("ilst", items)));
  }
  return ftyp + atom("moov", mvhd + trak + udta) + atom("mdat", std::string(48000, '\0'));
}

}  // namespace audio_test
