/*
 * Turns values, call by call, into JSON text; free functions lay out floats and escape strings,
 * and the Writer's methods append the results. Each value first goes through before_value, which
 * may pass held text to the sink, checks the call order against the stack of open brackets and
 * lets the layout place the punctuation. Errors do not interrupt the writing: the first message
 * stays in error_ and take reports it at the end. Trees are written through the same public calls.
 */
#include "kit/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kit/json_tree.h"
#include "kit/text.h"

namespace kit::json {

namespace {

// Lays out the shortest digits (`sci` as std::to_chars prints a value in
// scientific form: [-]d[.ddd]e(+|-)xx) under the system's float rule.
std::string layout_float(std::string_view sci, bool plus_sign) {
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // std::from_chars accepts a minus sign but no plus, so the plus is dropped first; "-06" is read
  // as -6.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());

  if (exponent >= -5 && exponent <= 15) {
    // 1.2e+04 has digits 12, n 2 and exponent 4, so three zeros follow: 12000.0. Zero arrives as
    // 0e+00 and gives 0.0.
    if (exponent >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - n + 1), '0');
      out += ".0";
    } else if (exponent >= 0) {
      // 1.2345e+03 is split after exponent + 1 = 4 digits: 1234.5.
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out += "0.";
      // 1e-05 needs four zeros after the point: 0.00001.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  // The sign is already written, so only the magnitude follows, without the zero that to_chars
  // pads with: 2.5e-07 becomes 2.5e-7.
  out += std::to_string(std::abs(exponent));
  return out;
}

// The type matters because the shortest digits depend on it: 0.1f prints as 0.1, but widened to
// double first it would print as 0.10000000149011612. Infinities and NaN have no JSON number form
// and leave before to_chars.
template <typename F>
std::string format_float(F value, bool plus_sign) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return layout_float(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), plus_sign);
}

}  // namespace

std::string format_f64(double value) { return format_float(value, true); }
std::string format_f32(float value) { return format_float(value, true); }
std::string format_f64_plain_exponent(double value) { return format_float(value, false); }

namespace {

// Whether one of the eight bytes of `word` is a quotation mark, a backslash,
// a control character or a byte that is not ASCII.
bool has_unplain_byte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  // Subtracting 1 sets the high bit of a zero byte (0x00 becomes 0xFF), and XOR with a repeated
  // character turns a match into such a zero byte. The next test works alike: 0x1F - 0x20 gives
  // 0xFF, while a space gives 0. A borrow can also flag the byte above a real hit, so the result
  // tells whether the word has a hit, not where.
  auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
  return (has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) | below_space |
          (word & kHighBits)) != 0;
}

}  // namespace

// Appends after whatever out already holds. Invalid input does not stop the copy; it only turns
// the result false.
bool append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  bool valid = true;
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy a run of plain ASCII at once, found eight bytes at a time.
      std::size_t j = i + 1;
      // Starts one past i, whose byte is known to be plain. A word with a special byte ends this
      // loop without moving j, and the byte loop below then finds the exact end of the run, as it
      // does for a tail shorter than eight bytes.
      for (std::uint64_t word = 0; text.size() - j >= sizeof word; j += sizeof word) {
        std::memcpy(&word, text.data() + j, sizeof word);
        if (has_unplain_byte(word)) break;
      }
      while (j < text.size()) {
        const auto d = static_cast<unsigned char>(text[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t len = utf8_sequence_length(text, i, &bad);
      // Length 0 marks an invalid sequence; one replacement character then stands for the bad
      // bytes skipped.
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        valid = false;
        i += bad;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
  return valid;
}

std::string escape(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

Writer::Writer(Style style) : style_(style) {}

Writer::Writer(Style style, std::string&& buffer) : style_(style), out_(std::move(buffer)) { out_.clear(); }

Writer::Writer(Style style, Sink sink, std::size_t piece_size)
    : style_(style), sink_(std::move(sink)), piece_size_(piece_size == 0 ? 1 : piece_size) {}

// Does nothing without a sink or text, or below the piece size unless whole is set. After a
// refusal the sink is not called again, yet the text is still dropped, so memory stays bounded
// while the caller goes on writing.
void Writer::hand_over(bool whole) {
  if (!sink_ || out_.empty() || (!whole && out_.size() < piece_size_)) return;
  if (!sink_refused_ && !sink_(out_)) {
    sink_refused_ = true;
    if (error_.empty()) error_ = kSinkRefusedMessage;
  }
  out_.clear();
}

void Writer::misuse(const char* what) {
  if (error_.empty()) error_ = std::string("JSON writer misuse: ") + what;
}

void Writer::before_value() {
  // Must run before the layout adds punctuation. A piece may end between a key and its value,
  // because the layout remembers its state apart from out_.
  hand_over(false);
  // A value right after its key needs no check, since key has already made sure that an object is
  // open.
  if (!layout_.after_key()) {
    if (open_brackets_.empty()) {
      if (wrote_top_level_) misuse("a second top-level value");
      wrote_top_level_ = true;
    } else if (open_brackets_.back() == '{') {
      misuse("a member value without a key");
    }
  }
  layout_.before_value(out_, style_);
}

void Writer::key(std::string_view name) {
  // The last test catches two keys in a row. A refused key writes nothing and leaves the layout
  // untouched.
  if (open_brackets_.empty() || open_brackets_.back() != '{' || layout_.after_key()) {
    misuse("a key outside an object");
    return;
  }
  hand_over(false);
  layout_.before_key(out_, style_);
  append_escaped(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
}

void Writer::begin_object() {
  before_value();
  layout_.open(out_, '{');
  open_brackets_.push_back('{');
}

void Writer::begin_array() {
  before_value();
  layout_.open(out_, '[');
  open_brackets_.push_back('[');
}

void Writer::end_object() {
  // A key still waiting for its value also blocks the close, so {"a":} cannot be produced. The
  // bracket stays on the stack in that case.
  if (open_brackets_.empty() || open_brackets_.back() != '{' || layout_.after_key()) {
    misuse("an unmatched end of object");
    return;
  }
  open_brackets_.pop_back();
  layout_.close(out_, style_, '}');
}

void Writer::end_array() {
  if (open_brackets_.empty() || open_brackets_.back() == '{') {
    misuse("an unmatched end of array");
    return;
  }
  open_brackets_.pop_back();
  layout_.close(out_, style_, ']');
}

void Writer::string(std::string_view text) {
  before_value();
  append_escaped(out_, text);
}

void Writer::path(std::string_view path_text) {
  if (!is_valid_utf8(path_text)) {
    // The null fills the value's place, so a key already written is not left hanging and later
    // calls stay in order. An earlier error keeps its message.
    if (error_.empty()) error_ = kInvalidPathMessage;
    null();
    return;
  }
  string(path_text);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::u64(std::uint64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::f64(double value) {
  before_value();
  out_ += format_f64(value);
}

void Writer::f32(float value) {
  before_value();
  out_ += format_f32(value);
}

void Writer::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

void Writer::strings(const std::vector<std::string>& texts) {
  begin_array();
  for (const std::string& text : texts) string(text);
  end_array();
}

void Writer::time(Timestamp value) {
  before_value();
  // An RFC 3339 text holds no character that needs escaping, so the quotes are added directly.
  out_.push_back('"');
  out_ += format_rfc3339(value);
  out_.push_back('"');
}

template <typename Tree>
void Writer::write_tree(const Tree& tree) {
  using T = nlohmann::json::value_t;
  switch (tree.type()) {
    case T::null:
    case T::discarded: null(); break;
    case T::boolean: boolean(tree.template get<bool>()); break;
    case T::number_unsigned: u64(tree.template get<std::uint64_t>()); break;
    case T::number_integer: i64(tree.template get<std::int64_t>()); break;
    case T::number_float: f64(tree.template get<double>()); break;
    case T::string: string(tree.template get_ref<const std::string&>()); break;
    case T::array:
      begin_array();
      for (const auto& item : tree) write_tree(item);
      end_array();
      break;
    case T::object:
      begin_object();
      for (auto it = tree.begin(); it != tree.end(); ++it) {
        key(it.key());
        write_tree(it.value());
      }
      end_object();
      break;
    case T::binary: {
      // Bytes are written as the object {"bytes":[...],"subtype":n|null}.
      const auto& bin = tree.get_binary();
      // Built from the ordinary calls, so the commas, the indentation and the order checks apply
      // as for any other object.
      begin_object();
      key("bytes");
      begin_array();
      for (std::uint8_t b : bin) u64(b);
      end_array();
      key("subtype");
      if (bin.has_subtype()) {
        u64(bin.subtype());
      } else {
        null();
      }
      end_object();
      break;
    }
  }
}

void Writer::value(const nlohmann::ordered_json& tree) { write_tree(tree); }
void Writer::value(const nlohmann::json& tree) { write_tree(tree); }

std::expected<std::string, WriteError> Writer::take() {
  // The order matters: an unclosed container must be noted before the last piece goes out, and the
  // error test must follow that hand-over, because the sink may refuse the piece. The writer is
  // not reset, so a further top-level value would count as a second one.
  if (!open_brackets_.empty()) misuse("an unclosed array or object");
  if (sink_ && error_.empty()) hand_over(true);
  if (!error_.empty()) return std::unexpected(WriteError{error_});
  if (sink_) return std::string();
  return std::move(out_);
}

namespace {

template <typename Tree>
std::string write_whole(const Tree& tree, Style style) {
  Writer w(style);
  w.value(tree);
  return w.text();
}

}  // namespace

std::string to_compact(const nlohmann::ordered_json& tree) { return write_whole(tree, Style::Compact); }
std::string to_pretty(const nlohmann::ordered_json& tree) { return write_whole(tree, Style::Pretty); }
std::string to_compact(const nlohmann::json& tree) { return write_whole(tree, Style::Compact); }
std::string to_pretty(const nlohmann::json& tree) { return write_whole(tree, Style::Pretty); }

}  // namespace kit::json
