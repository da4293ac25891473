#include "kit/try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::expected<std::unique_ptr<int>, std::string> made(bool ok, int value, int& calls) {
  ++calls;
  if (!ok) return std::unexpected("no value " + std::to_string(value));
  return std::make_unique<int>(value);
}

std::expected<void, std::string> checked(bool ok) {
  if (!ok) return std::unexpected(std::string("refused"));
  return {};
}

// Returns the sum of two values, passing the first failure up; `calls`
// counts how often the producer ran.
std::expected<int, std::string> sum(bool first_ok, bool second_ok, int& calls) {
  VD_TRY_ASSIGN(auto first, made(first_ok, 1, calls));
  std::unique_ptr<int> second;
  VD_TRY_ASSIGN(second, made(second_ok, 2, calls));
  return *first + *second;
}

// A wider error type built from the narrower one, as a caller's may be.
struct Wrapped {
  Wrapped(std::string text) : text(std::move(text)) {}  // NOLINT: converting on purpose
  std::string text;
};

std::expected<int, Wrapped> guarded(bool ok) {
  VD_TRY(checked(ok));
  return 7;
}

TEST(Try, PassesTheFirstFailureUpUnchangedAndEvaluatesEachCallOnce) {
  struct Case {
    bool first_ok, second_ok;
    std::expected<int, std::string> expected;
    int calls;
  };
  const Case cases[] = {
      {true, true, 3, 2},
      {false, true, std::unexpected("no value 1"), 1},  // the second call never runs
      {true, false, std::unexpected("no value 2"), 2},
  };
  for (const Case& c : cases) {
    int calls = 0;
    EXPECT_EQ(sum(c.first_ok, c.second_ok, calls), c.expected) << c.first_ok << c.second_ok;
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(Try, AVoidCallReturnsItsErrorIntoTheCallersErrorType) {
  EXPECT_EQ(guarded(true).value(), 7);
  ASSERT_FALSE(guarded(false).has_value());
  EXPECT_EQ(guarded(false).error().text, "refused");
}

}  // namespace
