// Recognises Finder alias files, which the tree walk records as skipped
// instead of following them. Stateless and reentrant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace scan::walk {

// True when `path` is an alias file: not a symbolic link, and either holding
// a bookmark header ("book", four zero bytes, "mark") at its start, or
// carrying Finder information of type "alis" (attribute
// "com.apple.FinderInfo", or its Linux user-namespace form
// "user.com.apple.FinderInfo"). The name proves nothing: a plain file named
// "*.alias" (the X11 "fonts.alias") is an ordinary file, and so is content
// that merely begins with "book" or "alis". Every file-system error counts
// as no evidence; never fails.
bool is_macos_alias_file(const std::filesystem::path& path);

// The same test for a regular file the caller has opened read-only at
// `path` without following a final link (so it is no symbolic link): the
// header is read through `fd`, and the Finder information is looked up
// through it only when the file lists such an attribute, so an ordinary
// file costs two system calls instead of six.
bool is_macos_alias_open_file(std::string_view path, int fd);

// The same test when the caller has already read the file's first bytes
// through `fd` (`head`: up to its first 16, fewer only when the file is
// shorter): the header is taken from them, so an ordinary file costs one
// system call.
bool is_macos_alias_open_file(std::string_view path, int fd, std::span<const std::uint8_t> head);

}  // namespace scan::walk
