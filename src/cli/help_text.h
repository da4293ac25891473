// The program's help text, printed byte for byte, and the default address of
// the local language-model server that the text shows for style-draft.
#pragma once

#include <string_view>

namespace cli {

inline constexpr std::string_view kDefaultModelEndpoint = "http://127.0.0.1:11434";

// Ends with one line feed; nothing is added when it is printed.
extern const std::string_view kHelpText;

}  // namespace cli
