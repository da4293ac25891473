// Path confinement: the one place that says whether a relative path from
// untrusted input (templates, model drafts, plans) stays where it is put,
// whether a path lies inside a root, and how text from such input is shown
// on a terminal.
//
// Every check is lexical: it looks at the text only and never touches the
// disk, so a symbolic link on disk is not seen here. Code that opens or
// creates files beneath a root confines itself on disk as well.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kit {

// Why a relative path is refused, in the order the checks run.
enum class RelPathFault {
  Empty,               // ""
  NulByte,             // U+0000 anywhere
  ControlOrLookAlike,  // a control character, a backslash or a look-alike slash
  EmptyComponent,      // "//" or a trailing "/"
  Absolute,            // leading "/" or an ASCII letter followed by ":"
  DotComponent,        // a component "."
  ParentComponent,     // a component ".."
  LookAlikeDots,       // a component of dot-like characters reading as "." or ".."
};

// The fixed reason text of a fault, e.g. "parent traversal (..)".
std::string_view rel_path_reason(RelPathFault fault);

// The first fault of a relative path that is to stay below the folder it
// is joined to; none when the path is safe. The path is taken as written:
// nothing is trimmed, a trailing "/" is an empty component. The checks, in
// order: empty; NUL; a control character (U+0001-U+001F, U+007F-U+009F), a
// backslash or one of U+2044, U+2215, U+29F8, U+FF0F, U+FF3C; "//" or a
// trailing "/"; a leading "/" or a drive letter ("c:"); then per component,
// from the first: ".", "..", and a component made only of "." and the
// dot-like characters U+2024 (one dot), U+2025 (two), U+2026 (three),
// U+3002, U+FE52, U+FF0E (one each), holding at least one of the latter
// and reading as one or two dots. Bytes that are not valid UTF-8 read as
// ordinary characters.
std::optional<RelPathFault> rel_path_fault(std::string_view path);

// How many names `path` lies below `root`, compared lexically component by
// component: 0 for the root itself, 1 for a path directly in it. Repeated
// "/" and "." components are ignored. None when the path is not below the
// root, when either is empty, when one is absolute and the other is not, or
// when either holds a ".." component (a ".." may lead out of the root, so
// such a path is never counted as inside).
std::optional<std::size_t> names_below(std::string_view path, std::string_view root);

// True when `path` lies strictly below `root` (names_below >= 1).
bool path_is_inside(std::string_view path, std::string_view root);

// True when `path` lies directly in `root` (names_below == 1).
bool path_is_directly_in(std::string_view path, std::string_view root);

// The deepest absolute folder holding every one of `folders`, compared
// lexically name by name ("/" and "." components ignored, ".." kept as a
// name): "/a/b" and "/a/c/d" give "/a"; no folders, or nothing in common,
// give "/". A plan whose every source and target lies below it is confined
// to one tree.
std::string common_folder(std::span<const std::string> folders);

// True for one file or folder name: not empty, not "." or "..", and
// holding neither "/" nor NUL.
bool is_single_name(std::string_view name);

// True when a component of the path, as written, is "." or "..".
bool has_dot_component(std::string_view path);

// The text made safe to print on a terminal: tab, line feed and carriage
// return become "\t", "\n" and "\r"; other C0 controls, DEL and bytes that
// are not valid UTF-8 become "\xNN"; C1 controls and the bidirectional
// embedding, override and isolate characters (U+202A-U+202E,
// U+2066-U+2069) become "\u{NNNN}". Everything else is kept, a backslash
// included, so ordinary text prints unchanged.
std::string escape_control(std::string_view text);

}  // namespace kit
