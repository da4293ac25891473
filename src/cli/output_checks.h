// Which options of each command name files the command writes, and the
// check of those paths before the command starts: every one passes the
// kit's output guard (no folder, none of the command's other files, only
// an earlier output of the same kind), so a command never works for an
// output it would then have to refuse. A `--db` is a database wherever it
// is named: one that exists must be one (for a command that reads it, the
// graph's check of a database file, graph/database_file.h).
// Thread rules: read-only tables; any thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "kit/output_guard.h"

namespace cli {

struct OutputOption {
  std::string_view flag;
  kit::OutputKind kind;
};

// The output options of a command word (empty for a word with none).
std::span<const OutputOption> output_options(std::string_view word);

// The first refusal among the command's output paths, as the guard words
// it: "refusing to replace {path}: it is not an earlier {kind}; remove it or
// choose another path" for a file of any other kind, else "refusing to write
// {path}: {reason}", or, for a database the command reads, "{path} is not a
// graph database: {reason}".
std::expected<void, std::string> check_output_paths(std::string_view word, const Args& args);

// Whether one of the command's output options names standard output ("-",
// "/dev/stdout"): the output is then printed there and the command's own
// messages go to standard error.
bool prints_an_output(std::string_view word, const Args& args);

}  // namespace cli
