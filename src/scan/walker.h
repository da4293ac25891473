// Recursive directory walk: symbolic links are not followed (a root that is
// a link is), entries come in the order the operating system lists them, and
// each directory is yielded before its contents. Only names and types are
// read (from the directory listing where the file system provides them).
// Runs on the caller's thread; the visitor is called on that thread too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace scanner {

enum class EntryType { Regular, Directory, Symlink, Other };

struct WalkEntry {
  // The path as text: the walk does not split paths into components, so a
  // caller that needs a std::filesystem::path makes it where that is cheap.
  std::string path;
  std::uint32_t depth = 0;  // the root is depth 0
  EntryType type = EntryType::Other;
};

struct WalkError {
  std::optional<std::filesystem::path> path;
  std::string message;
};

// Called once per entry or error; returning false stops the walk. The
// visitor may take the path of an entry that is not a directory (the walk
// no longer needs it); a directory's path must be left in place.
using WalkVisitor = std::function<bool(WalkEntry* entry, const WalkError* error)>;

// Yields entries down to `max_depth` (unlimited when absent) and does not
// descend into directories at that depth. Returns false when the visitor
// stopped the walk.
bool walk_tree(const std::filesystem::path& root, std::optional<std::uint32_t> max_depth, const WalkVisitor& visit);

}  // namespace scanner
