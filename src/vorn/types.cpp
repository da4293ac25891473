/*
 * Turns stored bytes into checked text and type names, and defines three built-in key descriptors.
 * Reading a type name checks its leading byte, then passes the rest to str_from_bytes, which
 * validates it before viewing it as text. A failure at either step is returned as a Corrupted
 * error.
 */
#include "vorn/types.h"

#include <algorithm>
#include <cstring>

namespace vorn {

namespace {

std::strong_ordering compare_unit(Bytes, Bytes) { return std::strong_ordering::equal; }

}  // namespace

const KeyType kStrType{std::nullopt, "&str", compare_bytes};
const KeyType kBytesType{std::nullopt, "&[u8]", compare_bytes};
const KeyType kUnitType{0, "()", compare_unit};

bool is_valid_utf8(Bytes bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t c = bytes[i];
    size_t extra;
    uint32_t min;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // The whole sequence must fit in what is left, so the loop below never reads past the end.
    if (bytes.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t cc = bytes[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode: C0 80 decodes to 0, below its
    // min of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

Result<std::string_view> str_from_bytes(Bytes bytes) {
  if (!is_valid_utf8(bytes)) return std::unexpected(StorageError::corrupted("stored text is not valid UTF-8"));
  return as_text(bytes);
}

ByteVec TypeName::to_bytes() const {
  ByteVec out;
  out.reserve(name.size() + 1);
  out.push_back(static_cast<uint8_t>(classification + 1));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Result<TypeName> TypeName::from_bytes(Bytes bytes) {
  // The empty check comes first because bytes[0] and subspan(1) both need at least one byte.
  if (bytes.empty() || (bytes[0] != 1 && bytes[0] != 2)) {
    return std::unexpected(StorageError::corrupted("invalid type name record"));
  }
  auto text = str_from_bytes(bytes.subspan(1));
  if (!text) return std::unexpected(text.error());
  return TypeName{std::string(*text), static_cast<uint8_t>(bytes[0] - 1)};
}

}  // namespace vorn
