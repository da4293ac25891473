#include "policy/sacred_path.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <unicode/ustring.h>

namespace policy {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;
constexpr char kRootLocale[] = "";  // default mapping, no language tailoring
// The longest text whose UTF-8 lower-casing the library can hold in its
// 32-bit lengths (three output bytes per input byte at worst).
constexpr std::size_t kMaxUnicodeBytes = INT32_MAX / 3;

// Working space for lower-casing one text. The arrays hold texts up to
// kSacredInlinePathBytes bytes (decoding never makes more UTF-16 units than
// bytes, lower-casing never more units than the source had bytes, and each
// unit takes at most three UTF-8 bytes); longer texts spill into the strings.
struct LowerScratch {
  char bytes[kSacredInlinePathBytes * 3];
  UChar decoded[kSacredInlinePathBytes];
  UChar lowered[kSacredInlinePathBytes];
  std::string spill_bytes;
  std::u16string spill_decoded;
  std::u16string spill_lowered;
};

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string_view lower_ascii(std::string_view text, LowerScratch& scratch) {
  char* out = scratch.bytes;
  if (text.size() > sizeof scratch.bytes) {
    scratch.spill_bytes.resize(text.size());
    out = scratch.spill_bytes.data();
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return {out, text.size()};
}

// Runs one ICU conversion into `inline_buffer`, or into `spill` when the
// result does not fit; returns the result's start and sets `length`.
template <class Unit, class Convert>
Unit* convert(Unit* inline_buffer, int32_t inline_capacity, std::basic_string<Unit>& spill,
              int32_t& length, Convert run) {
  UErrorCode status = U_ZERO_ERROR;
  length = run(inline_buffer, inline_capacity, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR) {
    if (U_FAILURE(status)) length = 0;
    return inline_buffer;
  }
  spill.assign(static_cast<std::size_t>(length), Unit{});
  status = U_ZERO_ERROR;
  length = run(spill.data(), length, &status);
  if (U_FAILURE(status)) length = 0;
  return spill.data();
}

// `text` decoded lossily and lower-cased with the full default mapping,
// as UTF-8 inside `scratch`. Beyond kMaxUnicodeBytes only ASCII letters
// are lowered.
std::string_view lower_text(std::string_view text, LowerScratch& scratch) {
  if (is_ascii(text) || text.size() > kMaxUnicodeBytes) return lower_ascii(text, scratch);
  const auto source_length = static_cast<int32_t>(text.size());
  int32_t decoded_length = 0;
  UChar* decoded = convert(
      scratch.decoded, kSacredInlinePathBytes, scratch.spill_decoded, decoded_length,
      [&](UChar* out, int32_t capacity, UErrorCode* status) {
        int32_t length = 0;
        u_strFromUTF8WithSub(out, capacity, &length, text.data(), source_length, kReplacement,
                             nullptr, status);
        return length;
      });
  int32_t lowered_length = 0;
  UChar* lowered = convert(scratch.lowered, kSacredInlinePathBytes, scratch.spill_lowered,
                           lowered_length, [&](UChar* out, int32_t capacity, UErrorCode* status) {
                             return u_strToLower(out, capacity, decoded, decoded_length,
                                                 kRootLocale, status);
                           });
  int32_t byte_length = 0;
  char* bytes = convert(scratch.bytes, static_cast<int32_t>(sizeof scratch.bytes),
                        scratch.spill_bytes, byte_length,
                        [&](char* out, int32_t capacity, UErrorCode* status) {
                          int32_t length = 0;
                          u_strToUTF8(out, capacity, &length, lowered, lowered_length, status);
                          return length;
                        });
  return {bytes, static_cast<std::size_t>(byte_length)};
}

std::string lower_copy(std::string_view text) {
  auto scratch = std::make_unique<LowerScratch>();
  return std::string(lower_text(text, *scratch));
}

// Where `part` occurs in `text` at or after `from` such that nothing
// between `from` and the match is a "/"; npos when it does not.
std::size_t find_in_component(std::string_view text, std::string_view part, std::size_t from) {
  std::size_t at = text.find(part, from);
  if (at == std::string_view::npos) return at;
  std::size_t slash = text.find('/', from);
  return (slash != std::string_view::npos && slash < at) ? std::string_view::npos : at;
}

bool core_matches(std::string_view text, const PatternCore& core) {
  const std::string& first = core.parts.front();
  for (std::size_t at = text.find(first); at != std::string_view::npos;
       at = text.find(first, at + 1)) {
    std::size_t end = at + first.size();
    bool all = true;
    for (std::size_t i = 1; i < core.parts.size() && all; ++i) {
      std::size_t next = find_in_component(text, core.parts[i], end);
      all = next != std::string_view::npos;
      if (all) end = next + core.parts[i].size();
    }
    if (all) return true;
  }
  return false;
}

PatternCore split_core(std::string_view core) {
  PatternCore split;
  std::size_t start = 0;
  while (start <= core.size()) {
    std::size_t star = core.find('*', start);
    std::size_t end = star == std::string_view::npos ? core.size() : star;
    if (end > start) split.parts.emplace_back(core.substr(start, end - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return split;
}

// True when every path that `core` matches also contains the plain core
// `plain`, so checking `core` after `plain` can never change the answer.
bool covered_by(const PatternCore& core, const std::string& plain) {
  for (const std::string& part : core.parts) {
    if (part.find(plain) != std::string::npos) return true;
  }
  return false;
}

// Removes cores that another core already covers (".keystore" after
// ".key", "pioneer/**/*.dat" after "pioneer"); of equal cores the first
// stays. The answers are the same, with fewer searches per path.
void drop_covered_cores(std::vector<PatternCore>& cores) {
  std::vector<bool> dropped(cores.size(), false);
  for (std::size_t i = 0; i < cores.size(); ++i) {
    for (std::size_t j = 0; j < cores.size() && !dropped[i]; ++j) {
      if (j == i || dropped[j] || cores[j].parts.size() != 1) continue;
      bool same = cores[i].parts == cores[j].parts;
      if (covered_by(cores[i], cores[j].parts.front()) && (!same || j < i)) dropped[i] = true;
    }
  }
  std::vector<PatternCore> kept;
  for (std::size_t i = 0; i < cores.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(cores[i]));
  }
  cores = std::move(kept);
}

}  // namespace

std::string pattern_core(std::string_view pattern) {
  std::string lowered = lower_copy(pattern);
  std::string_view core = lowered;
  while (core.starts_with("**/")) core.remove_prefix(3);
  while (core.starts_with('*')) core.remove_prefix(1);
  while (core.ends_with("/**")) core.remove_suffix(3);
  while (core.ends_with('*')) core.remove_suffix(1);
  return std::string(core);
}

SacredPathRules compile_sacred_paths(const SacredPathConfig& config) {
  SacredPathRules rules;
  for (const std::string& pattern : config.patterns) {
    std::string core = pattern_core(pattern);
    if (!core.empty()) rules.cores.push_back(split_core(core));
  }
  drop_covered_cores(rules.cores);
  rules.extensions = config.database_extensions;
  rules.extensions.insert(rules.extensions.end(), config.app_bundle_extensions.begin(),
                          config.app_bundle_extensions.end());
  return rules;
}

std::string_view path_file_name(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);  // a "." component after a name is ignored
      continue;
    }
    if (last.empty() || last == "." || last == "..") return {};
    return last;
  }
}

std::optional<std::string_view> file_name_extension(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

bool is_sacred_path(std::string_view path, const SacredPathRules& rules) {
  // A path too long to lower-case properly cannot be judged: protect it.
  if (path.size() > kMaxUnicodeBytes) return true;
  LowerScratch scratch;
  std::string_view lowered_path = lower_text(path, scratch);
  for (const PatternCore& core : rules.cores) {
    if (core_matches(lowered_path, core)) return true;
  }
  if (rules.extensions.empty()) return false;
  std::optional<std::string_view> extension = file_name_extension(path_file_name(path));
  if (!extension) return false;
  std::string_view lowered = lower_text(*extension, scratch);
  return std::find(rules.extensions.begin(), rules.extensions.end(), lowered) !=
         rules.extensions.end();
}

bool is_sacred_path(std::string_view path, const SacredPathConfig& config) {
  return is_sacred_path(path, compile_sacred_paths(config));
}

}  // namespace policy
