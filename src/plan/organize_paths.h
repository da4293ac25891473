// Path texts of the organisation suggestions: folder names cleaned from
// scanned names and the parent folder of a file relative to a root. Whether
// a file lies directly in a root is kit::path_is_directly_in.
//
// Pure functions of their texts (nothing on disk is read); any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plan::organize {

// A folder name safe to put into a suggested location: every character
// other than an ASCII letter, digit, "_", "-" or "." becomes "-", and
// leading and trailing "-" are removed; letter case is kept. A name that
// cleans down to dots only ("..!", ".. ") becomes "_", so a location never
// holds a "." or ".." folder. The result may be empty.
std::string safe_dir_name(std::string_view name);

// The file's parent folder relative to `root` (trailing "/" of the root
// ignored; a parent outside the root is kept whole), as its normal
// components (invalid UTF-8 read as U+FFFD) each cleaned by safe_dir_name
// and joined with "/". A component that cleans to nothing still takes its
// place between two "/".
std::string relative_parent_path(std::string_view path, std::string_view root);

// The location of a file under a rule's base folder (a relative folder
// such as "backups" or "code/active"): "/{base}/{parent}" for the file's
// relative parent (relative_parent_path), "/{base}" when that is empty, or
// "/{parent}" when the parent already lies in the base folder (equal to it,
// or below it; names compared ignoring ASCII case, as a file system that
// ignores case finds them). So a file a plan placed there keeps its place.
std::string location_in(std::string_view base, std::string_view parent);

// The folder segments of a suggested location: its non-empty pieces
// between "/" characters ("/a//b/" gives a, b; "/" gives none).
std::vector<std::string_view> folder_segments(std::string_view location);

}  // namespace plan::organize
