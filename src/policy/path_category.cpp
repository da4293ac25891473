/*
 * Sorts a path into a named category from its text alone, using constant tables and no shared
 * mutable state. The path classifier tries its tests from the most specific to the most general
 * and returns at the first that holds, so the order of the tests is part of the result. Only a
 * path that no earlier test claims reaches the extension table, whose enum answer is then turned
 * into text through the name table. Table texts are compared with lower-cased input, so a new
 * entry in them must be lower case to match.
 */
#include "policy/path_category.h"

#include <array>
#include <optional>

#include "kit/path_text.h"
#include "kit/text.h"
#include "policy/transcript_name.h"

namespace policy {
namespace {

// Indexed by the numeric value of FileCategory, so the order here must follow the enum exactly:
// Documents is 1 and reads "documents", Unknown is 14 and reads "unknown". A category added or
// moved in the enum needs the same change here.
constexpr std::array<std::string_view, 15> kCategoryNames{
    "source_code", "documents", "spreadsheets", "images",  "audio",
    "video",       "archives",  "config",       "scripts", "cache_build",
    "system",      "sensitive", "application",  "models",  "unknown",
};

// One row of the extension table; the extension is stored in lower case and without its dot.
struct ExtensionEntry {
  std::string_view extension;
  FileCategory category;
};

// Every extension with its category.
constexpr std::array<ExtensionEntry, 107> kExtensionTable{{
    {"c", FileCategory::SourceCode},
    {"h", FileCategory::SourceCode},
    {"r", FileCategory::SourceCode},
    {"rs", FileCategory::SourceCode},
    {"py", FileCategory::SourceCode},
    {"ts", FileCategory::SourceCode},
    {"js", FileCategory::SourceCode},
    {"go", FileCategory::SourceCode},
    {"kt", FileCategory::SourceCode},
    {"rb", FileCategory::SourceCode},
    {"hs", FileCategory::SourceCode},
    {"cpp", FileCategory::SourceCode},
    {"zig", FileCategory::SourceCode},
    {"elm", FileCategory::SourceCode},
    {"php", FileCategory::SourceCode},
    {"lua", FileCategory::SourceCode},
    {"java", FileCategory::SourceCode},
    {"dart", FileCategory::SourceCode},
    {"swift", FileCategory::SourceCode},
    {"scala", FileCategory::SourceCode},
    {"md", FileCategory::Documents},
    {"pdf", FileCategory::Documents},
    {"txt", FileCategory::Documents},
    {"doc", FileCategory::Documents},
    {"odt", FileCategory::Documents},
    {"rtf", FileCategory::Documents},
    {"tex", FileCategory::Documents},
    {"rst", FileCategory::Documents},
    {"org", FileCategory::Documents},
    {"docx", FileCategory::Documents},
    {"adoc", FileCategory::Documents},
    {"csv", FileCategory::Spreadsheets},
    {"xls", FileCategory::Spreadsheets},
    {"ods", FileCategory::Spreadsheets},
    {"tsv", FileCategory::Spreadsheets},
    {"xlsx", FileCategory::Spreadsheets},
    {"numbers", FileCategory::Spreadsheets},
    {"jpg", FileCategory::Images},
    {"png", FileCategory::Images},
    {"gif", FileCategory::Images},
    {"svg", FileCategory::Images},
    {"raw", FileCategory::Images},
    {"tif", FileCategory::Images},
    {"bmp", FileCategory::Images},
    {"ico", FileCategory::Images},
    {"jpeg", FileCategory::Images},
    {"webp", FileCategory::Images},
    {"heic", FileCategory::Images},
    {"tiff", FileCategory::Images},
    {"icns", FileCategory::Images},
    {"mp3", FileCategory::Audio},
    {"wav", FileCategory::Audio},
    {"aac", FileCategory::Audio},
    {"ogg", FileCategory::Audio},
    {"m4a", FileCategory::Audio},
    {"wma", FileCategory::Audio},
    {"flac", FileCategory::Audio},
    {"aiff", FileCategory::Audio},
    {"alac", FileCategory::Audio},
    {"opus", FileCategory::Audio},
    {"mp4", FileCategory::Video},
    {"mov", FileCategory::Video},
    {"avi", FileCategory::Video},
    {"mkv", FileCategory::Video},
    {"m4v", FileCategory::Video},
    {"wmv", FileCategory::Video},
    {"flv", FileCategory::Video},
    {"mts", FileCategory::Video},
    {"webm", FileCategory::Video},
    {"m2ts", FileCategory::Video},
    {"gz", FileCategory::Archives},
    {"7z", FileCategory::Archives},
    {"xz", FileCategory::Archives},
    {"zip", FileCategory::Archives},
    {"tar", FileCategory::Archives},
    {"bz2", FileCategory::Archives},
    {"rar", FileCategory::Archives},
    {"dmg", FileCategory::Archives},
    {"iso", FileCategory::Archives},
    {"zst", FileCategory::Archives},
    {"yml", FileCategory::Config},
    {"ini", FileCategory::Config},
    {"cfg", FileCategory::Config},
    {"env", FileCategory::Config},
    {"xml", FileCategory::Config},
    {"json", FileCategory::Config},
    {"yaml", FileCategory::Config},
    {"toml", FileCategory::Config},
    {"plist", FileCategory::Config},
    {"properties", FileCategory::Config},
    {"sh", FileCategory::Scripts},
    {"zsh", FileCategory::Scripts},
    {"ps1", FileCategory::Scripts},
    {"bat", FileCategory::Scripts},
    {"bash", FileCategory::Scripts},
    {"fish", FileCategory::Scripts},
    {"so", FileCategory::Application},
    {"app", FileCategory::Application},
    {"exe", FileCategory::Application},
    {"dll", FileCategory::Application},
    {"wasm", FileCategory::Application},
    {"dylib", FileCategory::Application},
    {"pt", FileCategory::Models},
    {"pth", FileCategory::Models},
    {"gguf", FileCategory::Models},
    {"onnx", FileCategory::Models},
    {"safetensors", FileCategory::Models},
}};

// The slashes on both sides make a marker match a whole folder name only: "/work/target/a.o"
// matches, while "/work/targets/a.o", a file itself named "target" and a relative path starting
// "target/" do not.
constexpr std::array<std::string_view, 4> kCacheMarkers{"/node_modules/", "/target/",
                                                        "/__pycache__/", "/.cache/"};
// Compared with the whole lower-cased file name, so "Thumbs.db" matches and "my-thumbs.db" does
// not.
constexpr std::array<std::string_view, 3> kSystemNames{"desktop.ini", ".ds_store", "thumbs.db"};

}  // namespace

// The category must be one of the enumerators, as the index is not checked. The view refers to a
// string literal and stays valid for the whole run.
std::string_view file_category_name(FileCategory category) {
  return kCategoryNames[static_cast<std::size_t>(category)];
}

// Scans the table from the top and compares whole extensions, so "PDF" or ".pdf" gives Unknown
// where "pdf" gives Documents.
FileCategory categorize_by_extension(std::string_view lowered_extension) {
  for (const ExtensionEntry& entry : kExtensionTable) {
    if (entry.extension == lowered_extension) return entry.category;
  }
  return FileCategory::Unknown;
}

// The result is text and not a FileCategory because "transcript" has no enumerator.
std::string classify_path_for_structure(std::string_view path, bool sensitive) {
  if (sensitive) return "sensitive";
  if (is_transcript_sidecar_path(path)) return "transcript";
  const std::string lowered_path = kit::unicode_lower(path);
  // Location outranks the name: "/a/node_modules/thumbs.db" is "cache_build", not "system".
  for (std::string_view marker : kCacheMarkers) {
    if (lowered_path.find(marker) != std::string::npos) return "cache_build";
  }
  std::optional<std::string_view> name = kit::path_file_name(path);
  // A missing or non-UTF-8 name becomes an empty view, which matches neither the system names nor
  // the "sha256-" prefix, so such a path falls through to its extension.
  std::string_view utf8_name = name && kit::is_valid_utf8(*name) ? *name : std::string_view{};
  const std::string lowered_name = kit::unicode_lower(utf8_name);
  for (std::string_view system_name : kSystemNames) {
    if (lowered_name == system_name) return "system";
  }
  // Tested on the name before lowering, which keeps it case-sensitive, and ahead of the extension,
  // so "sha256-ab.json" is "models" rather than "config".
  if (utf8_name.starts_with("sha256-")) return "models";
  std::optional<std::string_view> extension = kit::path_extension(path);
  if (!extension || !kit::is_valid_utf8(*extension)) return "unknown";
  // For "/a/Report.PDF" the extension lowers to "pdf", the table gives Documents and the result is
  // "documents"; an extension not in the table ends as "unknown".
  return std::string(file_category_name(categorize_by_extension(kit::unicode_lower(*extension))));
}

}  // namespace policy
