// A strict JSON cursor that reads records token by token and reports where
// it stopped. A cursor belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plan::json {


// What kind of token starts the next value.
enum class Token { Object, Array, String, Number, True, False, Null, End, Invalid };

// Reads JSON text token by token. The first error sticks: once failed, every
// read returns a default and ok() stays false; error() then holds the report
// followed by " at line {} column {}" (the place where reading stopped,
// counted from 1). Input that is not valid UTF-8 fails at the first bad byte.
class Cursor {
 public:
  explicit Cursor(std::string_view text);

  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }

  // Fails with `message` at the current place (no-op when already failed).
  void fail(std::string_view message);
  // Fails with `message` at the first character of the next token.
  void fail_at_next_token(std::string_view message);

  Token peek();
  // Consumes "{" and answers true, or fails with an "invalid type" report
  // naming `expected` (e.g. "struct PlannedAction").
  bool begin_object(std::string_view expected);
  // Reads the next key of the open object, or consumes "}" and answers
  // false. Fails on malformed text.
  bool next_key(std::string& key);
  bool begin_array(std::string_view expected);
  // True when another element follows; consumes "]" and answers false at
  // the end of the array.
  bool next_element();

  // Consumes null and answers true when the next value is null.
  bool take_null();
  std::string read_string(std::string_view expected = "a string");
  std::uint64_t read_u64();
  double read_f64();
  bool read_bool();
  void skip_value();

  // After the top-level value only white space may follow.
  void finish();

 private:
  struct Number {
    std::string_view text;
    bool is_integer = false;  // no fraction, no exponent
    bool negative = false;
  };
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  void fail_at(std::size_t stop, std::string_view message);
  void type_error(std::string_view expected);
  std::string describe_next_value();
  std::optional<Number> scan_number();
  std::string scan_string();
  bool expect_literal(std::string_view word);
  bool after_member(char closer);
  void skip_value_at(int depth);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<std::string> error_;
  std::vector<bool> first_in_container_;
};

}  // namespace plan::json
