// The sacred-path predicate: whether a path is protected from every move,
// quarantine and purge.
//
// Purely lexical: it reads the path text and the configuration, never the
// file system. A pattern is reduced to its core by removing leading "**/"
// repetitions, leading "*", trailing "/**" repetitions and trailing "*"; the
// lower-cased core protects every path whose lower-cased text contains it.
// A "*" left inside a core matches any run of characters within one path
// component (never a "/"). A core that reduces to nothing protects nothing.
// Failing every pattern, a path is protected when its lower-cased extension
// equals a database or application-bundle extension entry exactly.
//
// Lower-casing is the full Unicode default mapping (final sigma applied, no
// language tailoring, no normalisation); bytes that are not UTF-8 are
// decoded with U+FFFD for each maximal invalid subsequence.
//
// Thread rules: SacredPathRules is read only after compile_sacred_paths, so
// any number of threads may ask is_sacred_path with one shared set of rules.
// With compiled rules a call allocates nothing for paths up to
// kSacredInlinePathBytes bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace policy {

// The [sacred_paths] section of a policy bundle. The default value, all
// lists empty, protects nothing.
struct SacredPathConfig {
  std::vector<std::string> patterns;
  std::vector<std::string> database_extensions;  // without the dot
  std::vector<std::string> app_bundle_extensions;  // without the dot
};

// A pattern's lower-cased core split at its "*" wildcards: each part is
// literal and non-empty; consecutive parts may be separated by any run of
// characters other than "/".
struct PatternCore {
  std::vector<std::string> parts;
};

// A configuration prepared for matching: the non-empty cores and the
// extension entries (database ones first), each compared byte for byte.
struct SacredPathRules {
  std::vector<PatternCore> cores;
  std::vector<std::string> extensions;
};

// Paths up to this many bytes are checked without allocating.
inline constexpr std::size_t kSacredInlinePathBytes = 2048;

// Reduces one pattern to its lower-cased core ("**/*.pem" -> ".pem");
// empty when the pattern protects nothing.
std::string pattern_core(std::string_view pattern);

// Prepares `config` for is_sacred_path; do this once per configuration.
SacredPathRules compile_sacred_paths(const SacredPathConfig& config);

// True when `path` (operating-system bytes, any encoding, absolute or
// relative) is protected by `rules`. Never fails; a path too long to be
// lower-cased (over 700 MiB) counts as protected.
bool is_sacred_path(std::string_view path, const SacredPathRules& rules);

// The same answer, preparing `config` on every call: for callers that ask
// about a few paths only.
bool is_sacred_path(std::string_view path, const SacredPathConfig& config);

// The path's file name: its last component when that is a normal name,
// ignoring trailing separators and "." components; empty when the path is
// empty, ".", the root alone or ends in "..". The rules of
// kit::path_file_name and kit::path_extension, without allocating.
std::string_view path_file_name(std::string_view path);

// The extension of a file name: the text after its last "." (empty for a
// name ending in "."); none when the name has no "." or its only "." is
// the first character.
std::optional<std::string_view> file_name_extension(std::string_view file_name);

}  // namespace policy
