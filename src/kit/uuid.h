// Random version-4 UUIDs from the operating system's random source, written
// in lower-case hyphenated form (36 characters). Ids are cut from a block of
// random bytes each thread reads ahead; a forked child never reuses its
// parent's block.
// Thread rules: reentrant; any thread may call these.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kit {

struct RandomError {
  std::string message;
};

// Fills `out` from getrandom(2), retrying on interruption.
std::expected<void, RandomError> random_bytes(std::span<std::uint8_t> out);

// A fresh v4 UUID such as "3fa85f64-5717-4562-b3fc-2c963f66afa6".
std::expected<std::string, RandomError> try_new_uuid_v4();
// As try_new_uuid_v4; the kernel source does not fail once the system has
// booted, so a failure here ends the process with a message.
std::string new_uuid_v4();

// True for 36-character hyphenated hex text (either letter case).
bool is_uuid_text(std::string_view text);

}  // namespace kit
