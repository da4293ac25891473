#include "vorn/tree_store/page_store/buffer_pool.h"

#include "kit/huge_pages.h"

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn::tree_store::page_store {

namespace {

// Under AddressSanitizer every buffer comes from the heap, so that the
// sanitizer still sees each page's bounds and lifetime.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif

constexpr size_t kSmallestShift = 9;
constexpr size_t kLargestShift = 16;
constexpr size_t kBlockBytes = size_t(4) << 20;
constexpr size_t kHugePageBytes = size_t(2) << 20;

class Pool {
 public:
  // Null for a size the pool does not keep.
  uint8_t* take(size_t len) {
    int list = list_of(len);
    if (list < 0) return nullptr;
    std::lock_guard lock(mutex_);
    auto& free = lists_[size_t(list)];
    if (free.empty() && !refill(free, len)) return nullptr;
    uint8_t* bytes = free.back();
    free.pop_back();
    free_bytes_ -= len;
    return bytes;
  }

  // False for a size the pool does not keep.
  bool give(uint8_t* bytes, size_t len) {
    int list = list_of(len);
    if (list < 0) return false;
    std::lock_guard lock(mutex_);
    lists_[size_t(list)].push_back(bytes);
    free_bytes_ += len;
    return true;
  }

  size_t free_bytes() {
    std::lock_guard lock(mutex_);
    return free_bytes_;
  }

 private:
  static int list_of(size_t len) {
    if (!kPooling) return -1;
    for (size_t shift = kSmallestShift; shift <= kLargestShift; ++shift) {
      if (len == (size_t(1) << shift)) return int(shift - kSmallestShift);
    }
    return -1;
  }

  // Takes a new block and cuts it into pieces of `len` bytes; false when the
  // system has no memory to map.
  bool refill(std::vector<uint8_t*>& free, size_t len) {
    uint8_t* base = spares().take();
    if (!base) base = map_block();
    if (!base) return false;
    free.reserve(free.size() + kBlockBytes / len);
    for (size_t at = kBlockBytes; at >= len; at -= len) free.push_back(base + at - len);
    free_bytes_ += kBlockBytes;
    return true;
  }

  // A block aligned to the huge-page size, marked for huge pages where
  // they come cheap, and faulted in whole by one call: the first touch of
  // each 4 KiB page of a fresh mapping (a fault, and in a virtual machine
  // often a costly exit) was a large share of a write-heavy run. Null when
  // the system has no memory to map.
  static uint8_t* map_block() {
    size_t mapped = kBlockBytes + kHugePageBytes;
    void* area = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<uintptr_t>(area);
    uintptr_t aligned = (start + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
    if (aligned > start) ::munmap(area, aligned - start);
    size_t tail = start + mapped - (aligned + kBlockBytes);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + kBlockBytes), tail);
    auto* block = reinterpret_cast<uint8_t*>(aligned);
    // Both are advice only, ignored where unsupported. The block is then
    // faulted in whole, after the huge-page advice so that it keeps it: a
    // cold walk of a large table filled its cache one fault at a time.
    kit::advise_huge_pages(block, kBlockBytes);
    kit::populate_pages(block, kBlockBytes);
    // And touched from the process, where a hypervisor charges the first
    // touch of each page again: in a virtual machine that translates the
    // process's pages itself, a one-transaction load of a million pairs
    // spent a third of its writing thread's time in the first write to
    // each fresh page of a new leaf. On the preparing thread that cost is
    // paid beside the writer.
    kit::touch_pages(block, kBlockBytes);
    return block;
  }

  // Blocks mapped and faulted in ahead of need by a thread of their own.
  // Faulting a block in can be slow: where the system makes a mapping
  // advised for huge pages wait for them, a machine whose memory is
  // fragmented compacts memory inside the call, which cost a third of the
  // writing thread's time in a large batch write on a busy machine. The
  // thread starts once the pool has mapped kInlineBlocks blocks itself (a
  // short-lived user never starts it) and keeps kSpareBlocks ready; a pool
  // that finds none ready maps its own, so nothing ever waits for it.
  class Spares {
   public:
    Spares() {
      ::pthread_atfork([] { spares().mutex_.lock(); }, [] { spares().mutex_.unlock(); },
                       [] {
                         // The child has no preparing thread: it starts its
                         // own when it needs one.
                         Spares& self = spares();
                         self.running_ = false;
                         self.mapped_inline_ = 0;
                         self.mutex_.unlock();
                       });
    }

    // A ready block, or null when none is (the caller maps one).
    uint8_t* take() {
      std::lock_guard lock(mutex_);
      uint8_t* block = nullptr;
      if (!ready_.empty()) {
        block = ready_.back();
        ready_.pop_back();
      } else if (!running_ && !failed_ && ++mapped_inline_ >= kInlineBlocks) {
        start();
      }
      if (running_) wake_.notify_one();
      return block;
    }

   private:
    static constexpr size_t kInlineBlocks = 4;
    static constexpr size_t kSpareBlocks = 4;

    // Called with the lock held.
    void start() {
      try {
        std::thread(&Spares::prepare, this).detach();
        running_ = true;
      } catch (const std::exception&) {  // no thread, or no memory to start one
        failed_ = true;
      }
    }

    void prepare() {
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [this] { return ready_.size() < kSpareBlocks; });
        lock.unlock();
        uint8_t* block = map_block();
        lock.lock();
        if (block) {
          try {
            ready_.push_back(block);
            continue;
          } catch (const std::bad_alloc&) {
            ::munmap(block, kBlockBytes);  // no room to keep it: the thread ends as when none is mapped
          }
        }
        failed_ = true;
        running_ = false;
        return;
      }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<uint8_t*> ready_;
    size_t mapped_inline_ = 0;
    bool running_ = false;
    bool failed_ = false;
  };

  // Never destroyed, as the pool.
  static Spares& spares() {
    static Spares* instance = new Spares();
    return *instance;
  }

  std::mutex mutex_;
  std::array<std::vector<uint8_t*>, kLargestShift - kSmallestShift + 1> lists_;
  size_t free_bytes_ = 0;
};

// Never destroyed: buffers may be dropped during static destruction.
Pool& pool() {
  static Pool* instance = new Pool();
  return *instance;
}

}  // namespace

PageBytes::PageBytes(size_t len) : data_(pool().take(len)), size_(len) {
  if (!data_) data_ = static_cast<uint8_t*>(::operator new(len == 0 ? 1 : len));
}

PageBytes::~PageBytes() {
  if (!pool().give(data_, size_)) ::operator delete(data_);
}

uint8_t PageBytes::at(size_t i) const {
  if (i >= size_) throw std::out_of_range("page byte index out of range");
  return data_[i];
}

PageBuffer make_page_buffer(size_t len) { return std::make_shared<PageBytes>(len); }

PageBuffer make_zeroed_page_buffer(size_t len) {
  PageBuffer buffer = make_page_buffer(len);
  std::memset(buffer->data(), 0, len);
  return buffer;
}

PageBuffer make_page_buffer_from(std::span<const uint8_t> bytes) {
  PageBuffer buffer = make_page_buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
  return buffer;
}

size_t pooled_page_bytes() { return pool().free_bytes(); }

}  // namespace vorn::tree_store::page_store
