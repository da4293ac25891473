// Path text helpers on the bytes of a POSIX path: components, file name,
// stem, extension, parent, component-wise ordering and prefixes.
//
// Rules: "/" separates components; repeated separators and "." components
// (except a leading one of a relative path) are dropped; ".." stays. The file
// name is the last component when it is a normal one ("a/b/" -> "b", "a/.."
// -> none). The extension is the text after the last "." of the file name,
// none when the name has no dot or its only dot is the first character
// (".bashrc"), empty for a trailing dot ("a." -> ""); the stem is the name
// without ".extension" (".." is its own stem). Paths order component by
// component, each compared by bytes with a prefix first, the root before any
// name: "a/b" < "a-b", "a" < "a/b".
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

enum class ComponentKind { RootDir, CurDir, ParentDir, Normal };

struct PathComponent {
  ComponentKind kind;
  std::string_view text;  // "/" for the root, "." and ".." as written
  bool operator==(const PathComponent&) const = default;
};

std::vector<PathComponent> path_components(std::string_view path);

std::optional<std::string_view> path_file_name(std::string_view path);
std::optional<std::string_view> path_file_stem(std::string_view path);
std::optional<std::string_view> path_extension(std::string_view path);
// The path without its last component ("a/b" -> "a", "a" -> "", "/a" ->
// "/"); none for the root and for the empty path. Rebuilt from components.
std::optional<std::string> path_parent(std::string_view path);

// `base` joined with `rel`; an absolute `rel` replaces `base`.
std::string path_join(std::string_view base, std::string_view rel);
// The path with its last extension replaced ("" removes it); unchanged when
// the path has no file name.
std::string path_with_extension(std::string_view path, std::string_view extension);

std::strong_ordering compare_paths(std::string_view a, std::string_view b);

// A plain path: its components are its text split at each "/" (after a
// leading root), with no empty, "." or ".." part and no trailing "/". Most
// stored paths are plain; callers comparing one path many times may check
// once and then use compare_plain_paths.
bool is_plain_path(std::string_view path);
// compare_paths for two plain paths: their texts with "/" ranked below
// every other byte.
std::strong_ordering compare_plain_paths(std::string_view a, std::string_view b);
bool path_less(std::string_view a, std::string_view b);
// True when the components of `base` are a prefix of those of `path`.
bool path_starts_with(std::string_view path, std::string_view base);
// The rest of `path` below `base`, rebuilt from components ("" when equal);
// none when `base` is not a component prefix.
std::optional<std::string> path_strip_prefix(std::string_view path, std::string_view base);

}  // namespace kit
