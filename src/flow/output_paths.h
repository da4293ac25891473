// Where a workflow's outputs go and how they are written: the folders an
// output file needs, and the whole-file write every command output goes
// through (kit::atomic_write: a temporary file beside the output, flushed,
// given its name over the earlier output the guard judged there and
// nothing else, the folder flushed). An output's folder is opened the
// one way a folder the program writes into is opened
// (policy::open_written_folder: the links of the path named followed once,
// the place they lead to walked from "/" without following any, judged as
// opened as an output's folder, so that one that is, leads into or is a
// bind mount of a sacred folder is refused, "output folder {folder} ...
// which is protected (a sacred path); no output is written there"), and
// the output is written through that folder's descriptor. Stateless; any
// thread may call them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/atomic_write.h"
#include "kit/beneath.h"
#include "kit/output_guard.h"

namespace flow {

// Creates the missing parent directories of an output file; a bare file name
// or a root needs nothing. Error: "failed to create {parent}: {reason}", or
// the refusal of a protected folder.
std::expected<void, std::string> ensure_parent(const std::string& path);
// Opens the folder `dir` an output run writes into (a census's or a
// suggestion's run folder, the folder once keeps its runs in), making it
// and its missing parents, judged as every output's folder is. Errors as
// ensure_parent's ("failed to create {dir}: {reason}").
std::expected<kit::Beneath, std::string> open_output_folder(const std::string& dir);

// An output's folder held for its write: the folder opened and judged as
// above (none for standard output), the name to hand the writer, and the
// writer's options with the folder's descriptor (and the path as named, for
// its texts) set. A folder that cannot be opened fails as the writer's
// CreateTemp step would, with the errno of the open; a refused folder
// carries the refusal (AtomicWriteError::refusal). With create_parent in
// `options`, the folder's missing parents are made (judged first).
struct HeldOutput {
  std::optional<kit::Beneath> folder;
  std::string name;
  kit::AtomicWriteOptions options;
};
std::expected<HeldOutput, kit::AtomicWriteError> hold_output(const std::string& path,
                                                             const kit::AtomicWriteOptions& options);

// "{reason} (os error {number})" for an errno value.
std::string system_error_text(int error);

// Writes the text as the whole new content of `path` (whose folder must
// exist); a reader sees the old file or the new one, never a part. With
// `create_only` an existing file is refused (EEXIST) and kept; with a claim
// the path must pass the output guard. The error is the guard's refusal or
// system_error_text of the step that failed.
std::expected<void, std::string> write_output(const std::string& path, std::string_view text,
                                              bool create_only = false, const kit::OutputClaim* claim = nullptr);

// Writes the text as the whole new content of `path` with `options` (when
// none are given, the folder must exist). A guard's refusal is returned as the
// guard words it; any other failure reads "{action} {path}: {system
// message}" (action: "write", "failed to write plan", ...).
std::expected<void, std::string> write_file_as(std::string_view action, const std::string& path,
                                               std::string_view text, const kit::AtomicWriteOptions& options);
// With a claim, the path must pass the output guard for it (as the writer
// checks it, just before the file takes the name).
std::expected<void, std::string> write_file_as(std::string_view action, const std::string& path,
                                               std::string_view text, const kit::OutputClaim* claim = nullptr);

// write_file_as (the folder must exist) with the text made while it is
// written (kit::atomic_write_chunks). A producer that gives up leaves the
// path untouched and fails as the writer says.
std::expected<void, std::string> write_file_chunks_as(std::string_view action, const std::string& path,
                                                      const kit::ChunkProducer& produce,
                                                      const kit::OutputClaim* claim = nullptr);

// write_output with the text made while it is written (kit::atomic_write_chunks),
// so a large file is never held whole; a producer that gives up leaves the
// path untouched.
std::expected<void, std::string> write_output_chunks(const std::string& path, const kit::ChunkProducer& produce);

// write_output and write_output_chunks for the file `name` in a folder the
// caller opened with open_output_folder and holds for all the files of its
// run (a suggestion's or a census's run folder, once's run folder): reached
// through it, never by its path again, so that the folder swapped for a
// link once it was opened changes nothing. The texts name the file as the
// folder's path joined with `name`.
std::expected<void, std::string> write_output_in(const kit::Beneath& folder, const std::string& name,
                                                 std::string_view text, const kit::OutputClaim* claim = nullptr);
std::expected<void, std::string> write_output_chunks_in(const kit::Beneath& folder, const std::string& name,
                                                        const kit::ChunkProducer& produce);

}  // namespace flow
