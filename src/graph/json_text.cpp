/*
 * Writes texts and lists of texts as compact JSON onto the end of a string and passes back whether
 * they were valid UTF-8; the list functions send each text through append_string.
 */
#include "graph/json_text.h"

#include "kit/json_write.h"

namespace graph::json {

bool append_string(std::string& out, std::string_view text) { return kit::json::append_escaped(out, text); }

namespace {

template <typename Text>
bool append_texts(std::string& out, std::span<const Text> texts) {
  bool valid = true;
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.push_back(',');
    // `&=` runs the append even after an invalid text, so the list is still written to its end and
    // one bad text keeps the result false.
    valid &= append_string(out, texts[i]);
  }
  out.push_back(']');
  return valid;
}

}  // namespace

bool append_string_list(std::string& out, const std::vector<std::string>& texts) {
  return append_texts(out, std::span<const std::string>(texts));
}

bool append_string_list(std::string& out, std::span<const std::string_view> texts) {
  return append_texts(out, texts);
}

bool append_string_list(std::string& out, std::size_t count, const std::function<std::string_view(std::size_t)>& text) {
  bool valid = true;
  out.push_back('[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.push_back(',');
    valid &= append_string(out, text(i));
  }
  out.push_back(']');
  return valid;
}

}  // namespace graph::json
