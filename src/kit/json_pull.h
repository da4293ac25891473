// A strict pull reader of one JSON text, for reading records field by field
// without building a tree (the graph's records, read by the million): the
// grammar of parse(), its string decoder, integer widths checked, and every
// error reported once as a ReadError with its line and column. The first
// error sticks: after it, every call returns false.
//
// Thread rules: a PullReader is used on one thread; the text it reads must
// outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_read.h"

namespace kit::json {

enum class PullKind { Object, Array, String, Number, Bool, Null, Invalid };

class PullReader {
 public:
  explicit PullReader(std::string_view text) : text_(text) {}

  bool ok() const { return !error_.has_value(); }
  // How many bytes of the text have been consumed.
  std::size_t position() const { return pos_; }
  const ReadError& error() const { return *error_; }
  // Records `message` at the current position unless an error is already
  // recorded. Always returns false.
  bool fail(std::string message);
  // Fails with "invalid type: {what comes next}, expected {expected}".
  bool fail_invalid_type(std::string_view expected);

  // The kind of the next value; skips white space first.
  PullKind peek();

  // Consumes a null if one comes next.
  bool take_null();

  bool begin_object(std::string_view expected);
  // The next key of the current object (escapes decoded; the view lives until
  // the next call); false at the closing brace, which it consumes, or on error.
  bool next_key(std::string_view& key);

  bool begin_array(std::string_view expected);
  // True when another element follows; false at the closing bracket, which it
  // consumes, or on error.
  bool next_element();

  bool read_string(std::string& out);
  // The same without a copy where none is needed: `out` views the text
  // itself when the string holds no escape (`decoded` false), else a decoded
  // copy that lives until the reader's next call (`decoded` true).
  bool read_string_view(std::string_view& out, bool& decoded);
  // An integer from 0 to `max`; `expected` names the width ("u64", "u32").
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  // An integer that fits 64 signed bits ("i64").
  bool read_i64(std::int64_t& out);
  // Any JSON number.
  bool read_f64(double& out);
  bool read_bool(bool& out);
  // Reads and discards one well-formed value.
  bool skip_value();
  // At an array: the text of each of its elements (white space around them
  // left out), found by following strings and brackets alone, so that the
  // elements can be read afterwards each by a reader of its own (side by
  // side); the reader goes on after the closing bracket. What is inside the
  // elements is not checked here: each element's own reader does that. False,
  // with an error, when no array comes next, it is not closed, or an element
  // is empty.
  bool element_texts(std::vector<std::string_view>& out);
  // Only white space may follow the value read.
  bool finish();

 private:
  struct NumberToken {
    std::string_view text;
    bool is_integer = false;
  };

  // Fails at the character that comes next, which the message is about.
  bool fail_at_next(std::string message);
  void skip_white_space();
  bool at_end() const { return pos_ >= text_.size(); }
  bool expect_literal(std::string_view literal);
  bool scan_number(NumberToken& token);
  bool scan_string(std::string_view& view);
  bool skip_value_at_depth(int depth);
  std::string describe_next();
  bool after_member_or_element(char close, bool& more);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool first_in_container_ = false;
  std::string scratch_;
  std::optional<ReadError> error_;
};

}  // namespace kit::json
