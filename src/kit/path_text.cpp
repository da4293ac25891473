/*
 * Works on path text as views into the caller's bytes and never looks at the disk. One walk over
 * the "/" separators yields a path's components; parents, prefixes and orderings are worked out on
 * these or rebuilt from them. Comparisons and prefix tests first ask whether both texts are plain,
 * since bytes alone then give the component answer. Other texts take the slower component route,
 * and the two routes must agree.
 */
#include "kit/path_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kit {

namespace {

// Splits a file name at its last dot into stem and extension.
void split_at_dot(std::string_view name, std::optional<std::string_view>& stem,
                  std::optional<std::string_view>& ext) {
  // The last dot of ".." is at index 1, so the rule below would give the stem "." and an empty
  // extension.
  if (name == "..") {
    stem = name;
    ext.reset();
    return;
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    stem = name;
    ext.reset();
    return;
  }
  // "a.tar.gz" has its last dot at 5: stem "a.tar", extension "gz". A trailing dot gives an empty
  // extension, which differs from none.
  stem = name.substr(0, dot);
  ext = name.substr(dot + 1);
}

// The root already ends in "/", so the parts "/", "a", "b" give "/a/b" and not "//a/b". An empty
// range gives "".
std::string build(const std::vector<PathComponent>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) {
    if (parts[k].kind == ComponentKind::RootDir) {
      out.assign(1, '/');
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(parts[k].text);
  }
  return out;
}

// The declaration order of ComponentKind is the sort order, so moving an enumerator changes how
// paths sort.
int rank(ComponentKind k) { return static_cast<int>(k); }

// The components of a path one at a time, as path_components lists them,
// without a list: comparing two paths allocates nothing.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view path) : path_(path) {}

  // Only the first call can yield the root or a leading ".". The result is a view, so the text
  // given to the constructor must outlive it.
  std::optional<PathComponent> next() {
    if (first_) {
      first_ = false;
      if (!path_.empty() && path_[0] == '/') {
        i_ = 1;
        return PathComponent{ComponentKind::RootDir, path_.substr(0, 1)};
      }
      if (path_ == "." || path_.starts_with("./")) {
        i_ = 1;
        return PathComponent{ComponentKind::CurDir, path_.substr(0, 1)};
      }
    }
    while (i_ < path_.size()) {
      std::size_t j = path_.find('/', i_);
      if (j == std::string_view::npos) j = path_.size();
      const std::string_view part = path_.substr(i_, j - i_);
      i_ = j + 1;
      if (part == "..") return PathComponent{ComponentKind::ParentDir, part};
      if (!part.empty() && part != ".") return PathComponent{ComponentKind::Normal, part};
    }
    return std::nullopt;
  }

 private:
  std::string_view path_;
  std::size_t i_ = 0;
  bool first_ = true;
};

}  // namespace

// Has to keep and drop the same parts as ComponentCursor, or equality and ordering would disagree.
// "./a//b/." gives ".", "a", "b".
std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({ComponentKind::RootDir, path.substr(0, 1)});
    i = 1;
  } else if (path == "." || path.starts_with("./")) {
    out.push_back({ComponentKind::CurDir, path.substr(0, 1)});
    i = 1;
  }
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      out.push_back({ComponentKind::ParentDir, part});
    } else if (!part.empty() && part != ".") {
      out.push_back({ComponentKind::Normal, part});
    }
    i = j + 1;
  }
  return out;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  // The last component, found from the end: empty and "." components are
  // skipped as path_components drops them; the root, a leading "." and ".."
  // are not names.
  std::size_t end = path.size();
  while (end > 0) {
    // For "a/b/." the first part read is ".", which is skipped, then "b" is returned. `end` is
    // above 0 here, so `end - 1` cannot wrap.
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") {
      if (part == "..") return std::nullopt;
      return part;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return std::nullopt;
}

std::optional<std::string_view> path_file_stem(std::string_view path) {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::optional<std::string_view> stem, ext;
  split_at_dot(*name, stem, ext);
  return stem;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::optional<std::string_view> stem, ext;
  split_at_dot(*name, stem, ext);
  return ext;
}

// The last component is cut off as text and ".." is not resolved: "a/.." gives "a".
std::optional<std::string> path_parent(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty() || parts.back().kind == ComponentKind::RootDir) return std::nullopt;
  return build(parts, 0, parts.size() - 1);
}

std::string path_join(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') return std::string(rel);
  std::string out(base);
  // An empty `base` gets no slash, which would make the result absolute. An empty `rel` turns "a"
  // into "a/".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// Whatever follows the stem is cut, a trailing slash included: "a/b.txt/" with "md" keeps 2 + 1
// bytes, "a/b", and gives "a/b.md". The extension is passed without its dot.
std::string path_with_extension(std::string_view path, std::string_view extension) {
  const auto stem = path_file_stem(path);
  if (!stem) return std::string(path);
  // The stem is a view into `path`: cut right after it.
  std::string out(path.substr(0, static_cast<std::size_t>(stem->data() - path.data()) + stem->size()));
  if (!extension.empty()) {
    out.push_back('.');
    out.append(extension);
  }
  return out;
}

bool is_plain_path(std::string_view path) {
  // Refusing a final "/" also refuses the bare root, and leaves at least one byte after every
  // slash the loop steps over.
  if (path.empty() || path.back() == '/') return false;
  std::size_t i = path[0] == '/' ? 1 : 0;
  while (true) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

std::strong_ordering compare_plain_paths(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // The first differing byte, eight bytes at a time (long shared folder
  // prefixes are the common case when sorting a tree's paths).
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x == y) continue;
    const std::uint64_t diff = x ^ y;
    // The first byte in memory is the low end of the word on little-endian machines and the high
    // end on big-endian ones. If bytes 0 and 1 agree and byte 2 differs, the zero count is 16 to
    // 23, and dividing by 8 gives 2.
    i += static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                              : std::countl_zero(diff)) / 8;
    break;
  }
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() <=> b.size();
  // Adding 1 keeps 0 for "/" alone, even against a NUL byte. "a/b" and "a-b" compare as 0 and 46,
  // where the raw bytes 47 and 45 would give the opposite order.
  auto weight = [](char c) { return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1; };
  return weight(a[i]) <=> weight(b[i]);
}

// Spellings with the same components are equal, so "a//b" and "a/b" are one key in a container
// ordered by path_less.
std::strong_ordering compare_paths(std::string_view a, std::string_view b) {
  if (is_plain_path(a) && is_plain_path(b)) return compare_plain_paths(a, b);
  ComponentCursor ca(a);
  ComponentCursor cb(b);
  while (true) {
    const auto pa = ca.next();
    const auto pb = cb.next();
    if (!pa || !pb) return pa.has_value() <=> pb.has_value();  // the shorter list first
    if (pa->kind != pb->kind) return rank(pa->kind) <=> rank(pb->kind);
    const int c = pa->text.compare(pb->text);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
}

bool path_less(std::string_view a, std::string_view b) { return compare_paths(a, b) < 0; }

bool path_starts_with(std::string_view path, std::string_view base) {
  if (is_plain_path(path) && is_plain_path(base)) {
    // The prefix must end at a component's end, otherwise "ab" would count as lying below "a".
    return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/');
  }
  const auto pp = path_components(path);
  const auto pb = path_components(base);
  // std::equal reads as many elements of `pp` as `pb` has, so a longer `pb` is turned away first.
  // An empty base has no components and is a prefix of every path.
  if (pb.size() > pp.size()) return false;
  return std::equal(pb.begin(), pb.end(), pp.begin());
}

std::optional<std::string> path_strip_prefix(std::string_view path, std::string_view base) {
  if (is_plain_path(path) && is_plain_path(base)) {
    if (!path.starts_with(base)) return std::nullopt;
    if (path.size() == base.size()) return std::string();
    if (path[base.size()] != '/') return std::nullopt;
    return std::string(path.substr(base.size() + 1));
  }
  const auto pp = path_components(path);
  const auto pb = path_components(base);
  if (pb.size() > pp.size() || !std::equal(pb.begin(), pb.end(), pp.begin())) return std::nullopt;
  // The base "/" is not plain, so "/a/b" below it comes here: build starts at index 1 and gives
  // "a/b".
  return build(pp, pb.size(), pp.size());
}

}  // namespace kit
