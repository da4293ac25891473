#include "kit/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kit {

std::expected<void, RandomError> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RandomError{std::string("random source: ") + std::strerror(errno)});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Ids are cut from a per-thread block of random bytes, read from the kernel
// 256 ids at a time. A forked child starts with a copy of its parent's
// blocks, so every fork moves the process to a new generation and a block
// from an older generation is thrown away unread: parent and child never
// hand out the same id.
std::atomic<std::uint64_t> fork_generation{0};

void enter_new_generation() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomBlock {
  std::array<std::uint8_t, 4096> bytes{};
  std::size_t used = 4096;
  std::uint64_t generation = 0;
};

thread_local RandomBlock block;

std::expected<void, RandomError> take_random(std::span<std::uint8_t> out) {
  static const int registered = ::pthread_atfork(nullptr, nullptr, enter_new_generation);
  if (registered != 0) return random_bytes(out);  // no fork guard: no block either
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (block.generation != generation) {
    block.generation = generation;
    block.used = block.bytes.size();
  }
  if (block.bytes.size() - block.used < out.size()) {
    if (auto st = random_bytes(block.bytes); !st) return st;
    block.used = 0;
  }
  std::memcpy(out.data(), block.bytes.data() + block.used, out.size());
  block.used += out.size();
  return {};
}

}  // namespace

std::expected<std::string, RandomError> try_new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (auto st = take_random(b); !st) return std::unexpected(st.error());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    id[at++] = kHex[b[i] >> 4];
    id[at++] = kHex[b[i] & 0x0F];
  }
  return id;
}

std::string new_uuid_v4() {
  auto id = try_new_uuid_v4();
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message.c_str());
    std::abort();
  }
  return *id;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace kit
