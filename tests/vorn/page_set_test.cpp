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

TEST(PageBits, KeepBasePagesOfTheFirstRegionsOnly) {
  EXPECT_TRUE(PageBits::covers(PageNumber{0, 0, 0}));
  EXPECT_TRUE(PageBits::covers(PageNumber{PageBits::kRegions - 1, PageBits::kPagesPerRegion - 1, 0}));
  EXPECT_FALSE(PageBits::covers(PageNumber{PageBits::kRegions, 0, 0}));
  EXPECT_FALSE(PageBits::covers(PageNumber{0, 0, 1}));
  EXPECT_FALSE(PageBits::covers(PageNumber{0, PageBits::kPagesPerRegion, 0}));

  // Neighbours in one word, in another region and the last index stay apart.
  PageBits bits;
  std::vector<PageNumber> pages = {{0, 0, 0}, {0, 1, 0}, {0, 63, 0}, {0, 64, 0}, {3, 1, 0},
                                   {PageBits::kRegions - 1, PageBits::kPagesPerRegion - 1, 0}};
  for (const PageNumber& page : pages) EXPECT_FALSE(bits.test(page)) << page.text();
  for (const PageNumber& page : pages) bits.set(page);
  bits.reset(PageNumber{0, 1, 0});
  bits.reset(PageNumber{5, 1, 0});  // a region never set
  for (const PageNumber& page : pages) EXPECT_EQ(bits.test(page), page.page_index != 1 || page.region != 0) << page.text();
  EXPECT_FALSE(bits.test(PageNumber{1, 0, 0}));
  EXPECT_FALSE(bits.test(PageNumber{0, 2, 0}));
}

}  // namespace
}  // namespace vorn::tree_store::page_store
