#include "kit/boxed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Box = kit::Boxed<std::vector<std::string>>;

// A copy owns its own value: changing one leaves the other as it was, and
// the two compare by value, as optionals do.
TEST(Boxed, CopiesAreDeepAndCompareByValue) {
  Box a = std::vector<std::string>{"x"};
  Box b = a;
  ASSERT_TRUE(b);
  EXPECT_EQ(a, b);
  b->push_back("y");
  EXPECT_EQ(a->size(), 1u);
  EXPECT_FALSE(a == b);

  b = a;  // assigning over a held value
  EXPECT_EQ(a, b);
  b = std::nullopt;
  EXPECT_FALSE(b.has_value());
  EXPECT_FALSE(a == b);
  EXPECT_EQ(b, Box{});
  EXPECT_EQ(b, std::nullopt);

  Box moved = std::move(a);
  EXPECT_EQ(*moved, (std::vector<std::string>{"x"}));
  EXPECT_THROW(b.value(), std::bad_optional_access);
}

TEST(Boxed, ConvertsToAndFromOptionalAndStaysOnePointerWide) {
  const std::optional<std::vector<std::string>> some = std::vector<std::string>{"a", "b"};
  Box box = some;
  EXPECT_EQ(box, some);
  EXPECT_EQ(static_cast<std::optional<std::vector<std::string>>>(box), some);
  box = std::optional<std::vector<std::string>>{};
  EXPECT_FALSE(box);
  EXPECT_EQ(static_cast<std::optional<std::vector<std::string>>>(box), std::nullopt);
  EXPECT_EQ(box.value_or(std::vector<std::string>{"z"}).front(), "z");
  box.emplace(3, "q");
  EXPECT_EQ(box->size(), 3u);
  static_assert(sizeof(Box) == sizeof(void*));
}

}  // namespace
