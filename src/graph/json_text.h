// The texts and lists of texts of compact JSON as the graph store writes
// them outside a record's field list (member lists, index entries), with
// the shared writer's escapes (kit/json_write.h): each function appends to
// `out` and reports whether its texts were valid UTF-8, so that the caller
// can refuse what would not read back as written. Reentrant.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace graph::json {

// A JSON string; false when `text` is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

// An array of texts; false when one of them is not valid UTF-8.
bool append_string_list(std::string& out, const std::vector<std::string>& texts);
bool append_string_list(std::string& out, std::span<const std::string_view> texts);
// The list of `count` texts, text i being `text(i)`.
bool append_string_list(std::string& out, std::size_t count, const std::function<std::string_view(std::size_t)>& text);

}  // namespace graph::json
