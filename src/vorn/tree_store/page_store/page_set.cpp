#include "vorn/tree_store/page_store/page_set.h"

#include <bit>
#include <utility>

#include "vorn/error.h"

namespace vorn::tree_store::page_store {

size_t PageSet::home_of(const PageNumber& page) const {
  // Fibonacci hashing of all three fields: neighbouring pages (the usual
  // case) spread over the whole table.
  uint64_t key = (uint64_t(page.region) << 32 | page.page_index) * 0x9E3779B97F4A7C15ull;
  key ^= uint64_t(page.page_order) * 0xC2B2AE3D27D4EB4Full;
  unsigned bits = unsigned(std::countr_zero(slots_.size()));
  return size_t(key >> (64 - bits));
}

size_t PageSet::find_slot(const PageNumber& page) const {
  size_t mask = slots_.size() - 1;
  size_t at = home_of(page);
  while (slots_[at].page_order != kEmpty && slots_[at] != page) at = (at + 1) & mask;
  return at;
}

bool PageSet::contains(PageNumber page) const {
  if (size_ == 0 || page.page_order == kEmpty) return false;
  return slots_[find_slot(page)].page_order != kEmpty;
}

bool PageSet::insert(PageNumber page) {
  check_invariant(page.page_order != kEmpty, "page order fits a page set");
  if (slots_.empty() || 2 * (size_ + 1) > slots_.size()) grow();
  size_t at = find_slot(page);
  if (slots_[at].page_order != kEmpty) return false;
  slots_[at] = page;
  ++size_;
  return true;
}

bool PageSet::erase(PageNumber page) {
  if (size_ == 0 || page.page_order == kEmpty) return false;
  size_t mask = slots_.size() - 1;
  size_t hole = find_slot(page);
  if (slots_[hole].page_order == kEmpty) return false;
  // Backward-shift deletion: every later entry of the probe run that may
  // live in the hole moves into it, so no run is ever cut short.
  for (size_t next = (hole + 1) & mask; slots_[next].page_order != kEmpty; next = (next + 1) & mask) {
    size_t home = home_of(slots_[next]);
    // The entry may move back to the hole when its home is not strictly
    // between the hole and its slot (cyclically).
    bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole].page_order = kEmpty;
  --size_;
  return true;
}

void PageSet::clear() {
  if (size_ == 0) return;
  for (PageNumber& slot : slots_) slot.page_order = kEmpty;
  size_ = 0;
}

void PageSet::grow() {
  std::vector<PageNumber> old = std::move(slots_);
  size_t capacity = old.empty() ? kMinSlots : 2 * old.size();
  slots_.assign(capacity, PageNumber{0, 0, kEmpty});
  for (const PageNumber& page : old) {
    if (page.page_order != kEmpty) slots_[find_slot(page)] = page;
  }
}

PageBits::~PageBits() {
  for (auto& region : regions_) delete[] region.load(std::memory_order_relaxed);
}

void PageBits::set(const PageNumber& page) {
  check_invariant(covers(page), "page is covered by the page bits");
  Word* words = regions_[page.region].load(std::memory_order_relaxed);
  if (!words) {
    words = new Word[kWordsPerRegion]();
    regions_[page.region].store(words, std::memory_order_release);
  }
  Word& word = words[page.page_index >> 6];
  word.store(word.load(std::memory_order_relaxed) | uint64_t(1) << (page.page_index & 63),
             std::memory_order_relaxed);
}

void PageBits::reset(const PageNumber& page) {
  check_invariant(covers(page), "page is covered by the page bits");
  Word* words = regions_[page.region].load(std::memory_order_relaxed);
  if (!words) return;
  Word& word = words[page.page_index >> 6];
  word.store(word.load(std::memory_order_relaxed) & ~(uint64_t(1) << (page.page_index & 63)),
             std::memory_order_relaxed);
}

}  // namespace vorn::tree_store::page_store
