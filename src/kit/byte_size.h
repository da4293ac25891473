// Byte counts as people read them, in 1024-based units with the short names
// "B", "KB", "MB", "GB" and "TB".
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>

namespace kit {

enum class ByteUnits {
  // "1023 B", "1.5 KB", "1024.0 KB", "1.0 MB", "3.0 TB": one decimal, and
  // TB for anything larger.
  UpToTerabytes,
  // As above up to MB, then "1.00 GB" with two decimals and no larger unit
  // ("1024.00 GB" for a TiB); the scan summary's form.
  UpToGigabytes,
};

std::string format_bytes(std::uint64_t bytes, ByteUnits units = ByteUnits::UpToTerabytes);

}  // namespace kit
