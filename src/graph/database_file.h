// The check that a path a command reads as its graph database can be one,
// judged from what the path is and from the file's first bytes, before the
// engine opens it (or makes a lock file beside it).
//
// Thread rules: stateless; any thread may call it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "graph/store_lock.h"

namespace graph {

// Nothing when `path` is a regular file (or a link to one) that begins with
// a graph database's header; else the refusal:
//   "graph db does not exist: {path}"
//   "{path} is not a graph database: it is a folder"
//   "{path} is not a graph database: it is not a regular file"
//   "{path} is not a graph database: it is empty"
//   "{path} is not a graph database: it is {n} bytes long, too short to be one"
//   "{path} is not a graph database: it does not begin with a graph database's header"
//   "cannot read graph db {path}: {reason}"
// Whether the rest of the file is sound is the engine's to say.
std::expected<void, std::string> check_database_file(const std::filesystem::path& path);
// The same for the database `file`, reached by its name in the folder the
// command holds (the texts name its path).
std::expected<void, std::string> check_database_file(const FileAt& file);

// Whether `head`, the first bytes of a file (as many as were read), is what
// the engine leaves of a database whose creation stopped before its header
// was complete: zeros, or the creation header it writes first and alone
// (vorn's is_creation_header: the header without its magic, nothing
// committed). Such a file holds nothing. False for an empty head.
bool is_unfinished_database(std::string_view head);

}  // namespace graph
