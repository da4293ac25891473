// TextArena: copies of texts kept in large blocks, so that a reader holding
// a million paths pays one allocation per mebibyte, not one per text. A view
// `keep` returns stays valid while the arena lives, moves included (the
// blocks themselves never move).
//
// Thread rules: none; an arena belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace kit {

class TextArena {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    char* at = reserve(text.size());
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }

  // Room for `bytes` of text in one piece, which the caller fills (several
  // threads may fill parts of it at once, while nobody else uses the
  // arena); it stays valid as keep's views do. Null for 0 bytes.
  char* reserve(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    if (blocks_.empty() || block_size_ - block_used_ < bytes) {
      block_size_ = std::max(kBlockBytes, bytes);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
      block_used_ = 0;
    }
    char* at = blocks_.back().get() + block_used_;
    block_used_ += bytes;
    return at;
  }

 private:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
};

}  // namespace kit
