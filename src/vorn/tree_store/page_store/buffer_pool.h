// Page buffers for the page cache. Their bytes come from large blocks the
// pool maps itself and are recycled: a buffer whose last holder lets go
// returns its bytes to a free list of its size, and the next page of that
// size takes them. Neither the heap allocator nor the kernel then sees one
// fresh 4 KiB block per page read or written; both were a large share of
// the engine's time.
//
// Bytes of sizes 512 B to 64 KiB (powers of two) are pooled and kept for
// reuse once mapped; other sizes come from and go to the heap, as do all
// sizes under AddressSanitizer.
//
// Threads: any thread may make and drop buffers; the pool has a lock of its
// own. Once a process has used a few blocks, one thread of the pool's own
// maps and faults in the next blocks ahead of need (see Spares).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vorn::tree_store::page_store {

// The bytes of one page: a fixed length, owned alone, never copied.
class PageBytes {
 public:
  // `len` bytes of unspecified content.
  explicit PageBytes(size_t len);
  ~PageBytes();
  PageBytes(const PageBytes&) = delete;
  PageBytes& operator=(const PageBytes&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  // Checked access (tests).
  uint8_t at(size_t i) const;

 private:
  uint8_t* data_;
  size_t size_;
};

// Page bytes shared by the caches and any number of readers.
using PageBuffer = std::shared_ptr<PageBytes>;

// A buffer of `len` bytes, all zero.
PageBuffer make_zeroed_page_buffer(size_t len);
// A buffer of `len` bytes whose content the caller overwrites whole.
PageBuffer make_page_buffer(size_t len);
// A buffer holding a copy of these bytes.
PageBuffer make_page_buffer_from(std::span<const uint8_t> bytes);
// Bytes on the pool's free lists now (diagnostics and tests).
size_t pooled_page_bytes();

}  // namespace vorn::tree_store::page_store
