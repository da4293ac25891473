// Exact JSON writer: the one text form every record of the system is written
// in, compact (one line, no white space: the form digests are taken over) or
// pretty (two-space indentation, "key": value, empty containers as [] and {}).
//
// Tokens: strings escape only the quotation mark, the backslash and the
// characters below U+0020 (\b \t \n \f \r by letter, the rest as \u00xx in
// lower-case hex); the solidus, DEL and all non-ASCII characters are written
// raw. Unsigned and signed integers are plain decimal. Finite floats are the
// shortest digits that read back to the same value, positional with at least
// one fractional digit when the decimal exponent lies in -5..15 (1.0, 0.75,
// 0.00001, 12000.0), else exponent form with an explicit sign (1e-6, 2.5e-7,
// 1e+16); -0.0 keeps its sign; non-finite floats are written null. f32 values
// are printed with the shortest digits of the 32-bit value.
//
// The writer never appends a final line break; callers that write files add
// one when their format asks for it.
//
// Appender writes the same compact tokens straight onto the end of a text the
// caller holds, for records written by the million through their field lists
// (kit/json_fields.h). Both place their punctuation by one Layout.
//
// A writer made with a sink does not keep its text: whenever the text held
// reaches the piece size, the writer hands it to the sink before the next key
// or value, and take() hands over the rest. A large document is so written
// in bounded memory, byte for byte the text the plain writer would return.
//
// Thread rules: a Writer, an Appender or a Layout belongs to one thread; the free
// functions are reentrant.
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/json_read.h"
#include "kit/time.h"

namespace kit::json {

enum class Style { Compact, Pretty };

struct WriteError {
  std::string message;
};

// Where the punctuation between tokens goes, the one rule Writer and
// Appender both follow: a comma before every member or element of a
// container but its first; in the pretty form also a line break and two
// spaces per open container before each member or element, and before the
// closing bracket of a container that holds any. A value written after its
// key follows it directly. Writer checks the order of the calls; the layout
// trusts it.
class Layout {
 public:
  void before_value(std::string& out, Style style) {
    const Next was = next_;
    next_ = Next::Sibling;
    if (was == Next::Sibling) out.push_back(',');
    if (style == Style::Pretty && was != Next::Value && depth_ > 0) newline_indent(out, depth_);
  }
  void before_key(std::string& out, Style style) {
    before_value(out, style);
    next_ = Next::Value;
  }
  // After before_value: the opening bracket.
  void open(std::string& out, char bracket) {
    out.push_back(bracket);
    next_ = Next::First;
    ++depth_;
  }
  void close(std::string& out, Style style, char bracket) {
    --depth_;
    if (style == Style::Pretty && next_ == Next::Sibling) newline_indent(out, depth_);
    out.push_back(bracket);
    next_ = Next::Sibling;
  }
  // Containers open.
  std::size_t depth() const { return depth_; }
  // A key was written and its value not yet.
  bool after_key() const { return next_ == Next::Value; }

 private:
  enum class Next : std::uint8_t { First, Sibling, Value };
  static void newline_indent(std::string& out, std::size_t depth) {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  }

  Next next_ = Next::First;
  std::size_t depth_ = 0;
};

// The message of a path that cannot be written.
inline constexpr std::string_view kInvalidPathMessage = "path contains invalid UTF-8 characters";

class Writer {
 public:
  // Receives the next piece of text; false refuses it (and every later one).
  using Sink = std::function<bool(std::string_view)>;
  // The message of a writer whose sink refused a piece.
  static constexpr std::string_view kSinkRefusedMessage = "the output refused the text";

  explicit Writer(Style style = Style::Compact);
  // Writes into `buffer`, cleared first: the storage of a text taken from
  // an earlier writer is used again instead of grown anew.
  Writer(Style style, std::string&& buffer);
  // A streaming writer: pieces of at least `piece_size` bytes (the last one
  // shorter) go to `sink`.
  Writer(Style style, Sink sink, std::size_t piece_size = std::size_t{1} << 16);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the current object.
  void key(std::string_view name);

  // Text value; invalid UTF-8 sequences are written as U+FFFD.
  void string(std::string_view text);
  // Path value: a path that is not valid UTF-8 makes the writer fail with
  // kInvalidPathMessage (null is written in its place).
  void path(std::string_view path_text);
  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  void f32(float value);
  // RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits.
  void time(Timestamp value);
  // The text, or null when absent.
  void optional_string(const std::optional<std::string>& text);
  // An array of texts.
  void strings(const std::vector<std::string>& texts);
  // A whole value tree (kit/json_tree.h), objects in their stored member
  // order (OrderedTree keeps insertion order, Tree ascending key order).
  void value(const OrderedTree& tree);
  void value(const Tree& tree);

  bool failed() const { return !error_.empty(); }
  // The text written so far (with a sink: the text not yet handed over).
  const std::string& text() const { return out_; }
  // The finished text, or the first failure (an invalid path, calls out of
  // order such as a value without its key or an unclosed object, or a piece
  // the sink refused). With a sink, the rest goes to the sink first (unless
  // the writer failed) and the text returned is empty.
  std::expected<std::string, WriteError> take();

 private:
  void before_value();
  void hand_over(bool whole);
  void misuse(const char* what);
  template <typename Tree>
  void write_tree(const Tree& tree);

  Style style_;
  Layout layout_;
  std::string open_brackets_;  // of the open containers, innermost last
  std::string out_;
  std::string error_;
  Sink sink_;
  std::size_t piece_size_ = 0;
  bool sink_refused_ = false;
  bool wrote_top_level_ = false;
};

// Float texts under the rules above ("null" for a non-finite value).
std::string format_f64(double value);
std::string format_f32(float value);
// Appends the quoted, escaped string (invalid UTF-8 written as U+FFFD);
// returns whether `text` was valid UTF-8.
bool append_escaped(std::string& out, std::string_view text);
// The quoted, escaped string.
std::string escape(std::string_view text);

// The compact form appended to the end of `out`: Writer's tokens without its
// checks of call order, its sink or its pretty form, for a caller whose calls
// come from a field list and are so in order. Keys are written as given
// (plain names, not escaped). A text that is not valid UTF-8 is written as
// Writer writes it (U+FFFD) and noted, with the key of the outermost member
// it lies in, so that the caller can refuse the record it belongs to.
class Appender {
 public:
  explicit Appender(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {
    layout_.before_key(out_, Style::Compact);
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
    if (layout_.depth() == 1) member_ = name;
  }

  void string(std::string_view text) {
    before_value();
    if (!append_escaped(out_, text)) note_invalid();
  }
  void null() {
    before_value();
    out_.append("null");
  }
  void boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
  }
  void u64(std::uint64_t value) { integer(value); }
  void i64(std::int64_t value) { integer(value); }
  void f64(double value) {
    before_value();
    out_.append(format_f64(value));
  }
  void f32(float value) {
    before_value();
    out_.append(format_f32(value));
  }
  // RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits, ending in "Z" or,
  // with Offset::PlusZero, "+00:00".
  void time(Timestamp value, Offset offset = Offset::Z) {
    before_value();
    out_.push_back('"');
    out_.append(format_rfc3339(value, Fraction::Auto, offset));
    out_.push_back('"');
  }
  void strings(const std::vector<std::string>& texts) {
    begin_array();
    for (const std::string& text : texts) string(text);
    end_array();
  }
  // A value that `append(out)` appends in this form itself; it returns
  // whether the texts it wrote were valid UTF-8.
  template <typename Append>
  void appended(Append&& append) {
    before_value();
    if (!append(out_)) note_invalid();
  }

  // Whether every text written was valid UTF-8; if not, the key of the
  // outermost member that held the first one that was not (empty outside
  // any member).
  bool valid() const { return valid_; }
  std::string_view invalid_member() const { return invalid_member_; }

 private:
  void before_value() { layout_.before_value(out_, Style::Compact); }
  void open(char bracket) {
    before_value();
    layout_.open(out_, bracket);
  }
  void close(char bracket) { layout_.close(out_, Style::Compact, bracket); }
  template <typename Int>
  void integer(Int value) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
  }
  void note_invalid() {
    if (!valid_) return;
    valid_ = false;
    invalid_member_ = member_;
  }

  std::string& out_;
  Layout layout_;
  bool valid_ = true;
  std::string_view member_;
  std::string_view invalid_member_;
};

// Float layout without the exponent's plus sign (1e16, 1e-7): the form used
// inside reader messages.
std::string format_f64_plain_exponent(double value);

}  // namespace kit::json
