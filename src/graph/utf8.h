// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above
// U+10FFFF). Reentrant.
#pragma once

#include <string_view>

namespace graph {

bool is_valid_utf8(std::string_view text);

}  // namespace graph
