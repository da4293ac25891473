// The flat set of pages allocated since the last commit, checked against a
// node-based set over long random runs of inserts and erases: erasing from
// an open-addressing table must never cut another page's probe run.
#include "vorn/tree_store/page_store/page_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace vorn::tree_store::page_store {
namespace {

std::set<PageNumber> contents(const PageSet& set) {
  std::set<PageNumber> out;
  set.for_each([&](PageNumber page) { EXPECT_TRUE(out.insert(page).second) << page.text(); });
  return out;
}

TEST(PageSet, AgreesWithANodeSetOverRandomInsertsAndErases) {
  std::mt19937_64 rng(7);
  // Few distinct pages, so that inserts meet present pages and erases
  // meet absent ones; the same index in other regions and orders too.
  auto random_page = [&] {
    return PageNumber{uint32_t(rng() % 3), uint32_t(rng() % 300), uint8_t(rng() % 3)};
  };
  PageSet set;
  std::set<PageNumber> model;
  for (int round = 0; round < 4; ++round) {
    for (int step = 0; step < 20000; ++step) {
      PageNumber page = random_page();
      // Erase-heavy phases shrink the set again, so that long probe runs
      // are taken apart as well as built.
      bool erase = rng() % 100 < (step < 10000 ? 30 : 70);
      if (erase) {
        ASSERT_EQ(set.erase(page), model.erase(page) == 1) << page.text();
      } else {
        ASSERT_EQ(set.insert(page), model.insert(page).second) << page.text();
      }
      ASSERT_EQ(set.size(), model.size());
      PageNumber probe = random_page();
      ASSERT_EQ(set.contains(probe), model.contains(probe)) << probe.text();
    }
    ASSERT_EQ(contents(set), model);
    set.clear();
    model.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains(PageNumber{0, 0, 0}));
  }
}

TEST(PageSet, NeverMatchesTheFreeSlotMarkOrAnAbsentPage) {
  PageSet set;
  EXPECT_FALSE(set.contains(PageNumber{0, 0, 0}));
  EXPECT_FALSE(set.erase(PageNumber{0, 0, 0}));
  EXPECT_TRUE(set.insert(PageNumber{0, 0, 0}));
  // A page number read from damaged data may carry any order.
  EXPECT_FALSE(set.contains(PageNumber{0, 0, 0xFF}));
  EXPECT_FALSE(set.erase(PageNumber{0, 0, 0xFF}));
  EXPECT_FALSE(set.contains(PageNumber{0, 0, 1}));
  EXPECT_FALSE(set.contains(PageNumber{1, 0, 0}));
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
