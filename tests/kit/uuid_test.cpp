#include "kit/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Uuid, Version4LowerCaseHyphenatedAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = kit::new_uuid_v4();
    ASSERT_TRUE(kit::is_uuid_text(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'F') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_FALSE(kit::is_uuid_text("3fa85f64-5717-4562-b3fc-2c963f66afa"));
  EXPECT_FALSE(kit::is_uuid_text("3fa85f64x5717-4562-b3fc-2c963f66afa6"));
}

}  // namespace
