// File categories of paths: the fifteen categories that a file's extension,
// name or location puts it in, and the one-path classification that the
// structure planners use to choose a folder for a file.
//
// Pure functions of their arguments (no file-system access); any thread may
// call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace policy {

// The categories in their fixed numbering 0 to 14.
enum class FileCategory : std::size_t {
  SourceCode,
  Documents,
  Spreadsheets,
  Images,
  Audio,
  Video,
  Archives,
  Config,
  Scripts,
  CacheBuild,
  System,
  Sensitive,
  Application,
  Models,
  Unknown,
};

// The category's name: "source_code", "documents", ..., "unknown".
std::string_view file_category_name(FileCategory category);

// The category of an extension that the caller has already lower-cased,
// compared byte for byte with the extension table; Unknown when none
// matches. CacheBuild, System and Sensitive have no extensions.
FileCategory categorize_by_extension(std::string_view lowered_extension);

// The category of one path for the structure planners, first rule that
// applies: the sensitive flag gives "sensitive"; a transcript sidecar name
// "transcript"; a lower-cased path containing "/node_modules/", "/target/",
// "/__pycache__/" or "/.cache/" gives "cache_build"; a file named
// "desktop.ini", ".ds_store" or "thumbs.db" (any case) "system"; a name
// beginning "sha256-" (case-sensitive) "models"; otherwise the category of
// the lower-cased extension, "unknown" when there is none or it is not
// UTF-8. Invalid UTF-8 in the path reads as U+FFFD.
std::string classify_path_for_structure(std::string_view path, bool sensitive);

}  // namespace policy
