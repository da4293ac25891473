#include "graph/compact_file_node.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "kit/json_pull.h"
#include "graph/record_json.h"
#include "kit/text.h"
#include "kit/time.h"

namespace graph {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether one of the eight bytes of `word` may end a plain run of string
// text: a quotation mark, a backslash, a control character or a byte that
// is not ASCII. It may also say so of a plain word now and then, never the
// other way round.
bool may_end_plain_run(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
  return (has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) |
          below_space | (word & kHighBits)) != 0;
}

// A position in the compact text. Every step consumes exactly the form the
// writer produces and returns true, or returns false.
class Compact {
 public:
  explicit Compact(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  // The bytes of a string literal, without its terminating zero.
  template <std::size_t N>
  bool literal(const char (&bytes)[N]) {
    constexpr std::size_t kLength = N - 1;
    if (text_.size() - pos_ < kLength || std::memcmp(text_.data() + pos_, bytes, kLength) != 0) {
      return false;
    }
    pos_ += kLength;
    return true;
  }

  // A string without escapes, viewed in place; its bytes must be UTF-8.
  bool plain_string(std::string_view& out) {
    if (!literal("\"")) return false;
    std::size_t start = pos_;
    bool ascii = true;
    for (;; ++pos_) {
      // Eight plain bytes at a time, then the byte that stopped them.
      std::uint64_t word = 0;
      while (text_.size() - pos_ >= sizeof word) {
        std::memcpy(&word, text_.data() + pos_, sizeof word);
        if (may_end_plain_run(word)) break;
        pos_ += sizeof word;
      }
      if (pos_ == text_.size()) return false;
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
    }
    out = text_.substr(start, pos_ - start);
    ++pos_;  // the closing quotation mark
    return ascii || kit::is_valid_utf8(out);
  }

  // Any string; one with escapes is read by the general reader.
  bool string(std::string& out) {
    std::size_t quote = pos_;
    std::string_view plain;
    if (plain_string(plain)) {
      out.assign(plain);
      return true;
    }
    pos_ = quote;
    return general([&](kit::json::PullReader& in) { return in.read_string(out); });
  }

  bool path(std::filesystem::path& out) {
    std::string text;
    if (!string(text)) return false;
    out = std::move(text);
    return true;
  }

  bool optional_string(std::optional<std::string>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    return string(out.emplace());
  }

  bool string_list(std::vector<std::string>& out) {
    out.clear();
    if (!literal("[")) return false;
    if (literal("]")) return true;
    out.reserve(plain_items_ahead());
    do {
      if (!string(out.emplace_back())) return false;
    } while (literal(","));
    return literal("]");
  }

  // How many plain strings follow, separated by commas, from here on; a
  // size hint that saves the list growing one string at a time.
  std::size_t plain_items_ahead() const {
    Compact ahead = *this;
    std::size_t count = 0;
    std::string_view item;
    while (ahead.plain_string(item)) {
      ++count;
      if (!ahead.literal(",")) break;
    }
    return count;
  }

  // Digits without a sign, leading zero, fraction or exponent.
  bool u64(std::uint64_t& out) {
    std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    std::size_t length = pos_ - start;
    if (length == 0 || (length > 1 && text_[start] == '0')) return false;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return false;
    }
    const char* first = text_.data() + start;
    return std::from_chars(first, first + length, out).ec == std::errc{};
  }

  bool boolean(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    out = false;
    return literal("false");
  }

  bool time(kit::Timestamp& out) {
    std::string_view text;
    if (!plain_string(text)) return false;
    auto time = kit::parse_rfc3339(text);
    if (!time) return false;
    out = *time;
    return true;
  }

  bool optional_time(std::optional<kit::Timestamp>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    return time(out.emplace());
  }

  bool optional_last_used_source(std::optional<LastUsedSource>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    std::string_view name;
    if (!plain_string(name)) return false;
    for (std::size_t i = 0; i < kLastUsedSourceNames.size(); ++i) {
      if (kLastUsedSourceNames[i] == name) {
        out = static_cast<LastUsedSource>(i);
        return true;
      }
    }
    return false;
  }

  // A nested record, or null; `Optional` is std::optional or kit::Boxed.
  template <typename Optional>
  bool optional_record(Optional& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    return general([&](kit::json::PullReader& in) { return read_json(in, out.emplace()); });
  }

 private:
  // Reads one value at the current position with the general reader.
  template <typename Read>
  bool general(Read read) {
    kit::json::PullReader in(text_.substr(pos_));
    if (!read(in)) return false;
    pos_ += in.position();
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The members from `last_used_at` to `last_used_source`, each left out when
// absent.
bool read_last_used(Compact& in, FileNode& out) {
  out.last_used_at.reset();
  out.last_used_source.reset();
  if (in.literal(",\"last_used_at\":") && !in.optional_time(out.last_used_at)) return false;
  if (in.literal(",\"last_used_source\":") &&
      !in.optional_last_used_source(out.last_used_source)) {
    return false;
  }
  return true;
}

bool read_audio(Compact& in, FileNode& out) {
  out.audio_metadata.reset();
  if (in.literal(",\"audio_metadata\":") && !in.optional_record(out.audio_metadata)) return false;
  return true;
}

}  // namespace

bool read_compact_file_node(std::string_view text, FileNode& out) {
  Compact in(text);
  return in.literal("{\"id\":") && in.string(out.id) &&
         in.literal(",\"path\":") && in.path(out.path) &&
         in.literal(",\"relative_path\":") && in.string(out.relative_path) &&
         in.literal(",\"size\":") && in.u64(out.size) &&
         in.literal(",\"allocated_size\":") && in.u64(out.allocated_size) &&
         in.literal(",\"blake3_hash\":") && in.optional_string(out.blake3_hash) &&
         in.literal(",\"blake3_hash_is_sampled\":") && in.boolean(out.blake3_hash_is_sampled) &&
         in.literal(",\"perceptual_hash\":") && in.optional_string(out.perceptual_hash) &&
         in.literal(",\"content_signature\":") && in.optional_string(out.content_signature) &&
         in.literal(",\"mime_type\":") && in.string(out.mime_type) &&
         in.literal(",\"created_at\":") && in.optional_time(out.created_at) &&
         in.literal(",\"modified_at\":") && in.time(out.modified_at) &&
         read_last_used(in, out) &&
         in.literal(",\"extension\":") && in.optional_string(out.extension) &&
         in.literal(",\"filename_tokens\":") && in.string_list(out.filename_tokens) &&
         in.literal(",\"media_metadata\":") && in.optional_record(out.media_metadata) &&
         in.literal(",\"assessment\":") && in.optional_record(out.assessment) &&
         in.literal(",\"is_sacred\":") && in.boolean(out.is_sacred) &&
         in.literal(",\"sacred_provenance\":") && in.optional_record(out.sacred_provenance) &&
         in.literal(",\"volume_id\":") && in.string(out.volume_id) &&
         read_audio(in, out) && in.literal("}") && in.at_end();
}

}  // namespace graph
