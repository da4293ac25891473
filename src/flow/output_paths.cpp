/*
 * Puts output files in place through a folder that is opened and judged first and then held by
 * descriptor during the write. Functions that take a path go through hold_output, which splits it
 * into a held folder and a bare name for kit's atomic writer; the `_in` functions start from a
 * folder the caller already holds. Apart from the write_file_as overload that takes options, the
 * writers do not create a missing parent, so ensure_parent or open_output_folder has to come
 * first. The write_output family returns the bare reason of a failure, while the write_file family
 * puts the action and path before it.
 */
#include "flow/output_paths.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kit/atomic_write.h"
#include "kit/beneath.h"
#include "kit/path_text.h"
#include "policy/protected_paths.h"

namespace flow {

namespace {

// The path without trailing separators ("out/" is "out").
std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The last character is kept, so "out//" becomes "out" but "//" becomes "/", not an empty text.
  // The result points into the caller's string.
  return path;
}

}  // namespace

std::expected<kit::Beneath, std::string> open_output_folder(const std::string& dir) {
  // Made through the folders above it, none of them reached through a link
  // put on the way, and judged as every output's folder is.
  policy::ProtectedPaths protection = policy::base_protected_paths();
  kit::RootOpen how;
  how.links = kit::LinksAbove::kResolvedOnce;
  how.create = true;
  auto made = policy::open_written_folder(protection, dir, policy::WrittenFolder::kOutput, how);
  if (!made) {
    // A text with this beginning is passed on as it stands; others get the folder's name put
    // before them. The test is on wording, so a change to that phrase in the policy code has to be
    // matched here.
    if (made.error().starts_with("output folder ")) return std::unexpected(std::move(made.error()));
    return std::unexpected(fmt::format("failed to create {}: {}", dir, made.error()));
  }
  return std::move(*made);
}

std::expected<void, std::string> ensure_parent(const std::string& path) {
  // Trailing separators name the same entry ("out/" is "out"), whose parent
  // is what must exist.
  const std::string_view entry = trimmed(path);
  const auto name = kit::path_file_name(entry);
  const std::string parent = kit::path_parent(entry).value_or("");
  // Nothing needs making for a bare name such as "report.html", for an entry directly under "/",
  // or for "/" itself. For "a/b/out/" the entry is "a/b/out" and the folder made is "a/b".
  if (!name || parent.empty() || parent == "/" || entry == "/") return {};
  // The opened folder is dropped on return; only its existence matters here, and hold_output opens
  // it again for the write.
  auto made = open_output_folder(parent);
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

std::expected<HeldOutput, kit::AtomicWriteError> hold_output(const std::string& path,
                                                             const kit::AtomicWriteOptions& options) {
  // Starts as a plain pass-through of the path and options, which the early returns below hand
  // back unchanged.
  HeldOutput held{std::nullopt, path, options};
  // A caller that supplies its own folder descriptor has already chosen the place, and standard
  // output has no folder to hold.
  if (options.dir_fd >= 0 || kit::names_standard_output(path)) return held;
  const std::string_view entry = trimmed(path);
  const auto name = kit::path_file_name(entry);
  // A path that names no file is the writer's to word.
  if (!name || entry.empty()) return held;
  auto opened = policy::open_output_folder_of(entry, options.create_parent);
  if (!opened) {
    // The error names the path as the caller gave it, not the trimmed form that was opened.
    opened.error().destination = path;
    return std::unexpected(std::move(opened.error()));
  }
  // The descriptor put into the options below belongs to this folder object, so the HeldOutput
  // must outlive the write that uses it.
  held.folder.emplace(std::move(*opened));
  held.name = std::string(*name);
  held.options.dir_fd = held.folder->fd();
  // The folder is open by now, so the writer has no parent left to create.
  held.options.create_parent = false;
  // The writer now sees only a bare name, so the full path is kept for display: "out/a.json" is
  // written as "a.json" in the held "out" but still shown as "out/a.json". A shown path set by the
  // caller wins.
  if (held.options.shown_path.empty()) held.options.shown_path = path;
  return held;
}

// For ENOENT on Linux this gives "No such file or directory (os error 2)".
std::string system_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

namespace {

// The writer's failure as write_output words it.
std::string output_failure(const kit::AtomicWriteError& e) {
  // A refusal is already worded, so the error number is turned into text only when there is none.
  return e.refusal.empty() ? system_error_text(e.error_number) : e.refusal;
}

// And as write_file_as words it.
std::string action_failure(std::string_view action, const std::string& path, const kit::AtomicWriteError& e) {
  // With action "write report" and path "out/a.json" a system failure reads "write report
  // out/a.json: {reason}"; a refusal comes back without that lead.
  return e.refusal.empty() ? fmt::format("{} {}: {}", action, path, e.system_message) : e.refusal;
}

}  // namespace

std::expected<void, std::string> write_output(const std::string& path, std::string_view text, bool create_only,
                                              const kit::OutputClaim* claim) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  // With create_only set, a file already at the path is an error instead of being replaced.
  options.refuse_existing = create_only;
  options.claim = claim;
  auto held = hold_output(path, options);
  if (!held) return std::unexpected(output_failure(held.error()));
  auto written = kit::atomic_write(held->name, text, held->options);
  if (!written) return std::unexpected(output_failure(written.error()));
  return {};
}

std::expected<void, std::string> write_file_as(std::string_view action, const std::string& path,
                                               std::string_view text, const kit::AtomicWriteOptions& options) {
  // The caller's options go through unchanged, so create_parent keeps the caller's choice here.
  auto held = hold_output(path, options);
  if (!held) return std::unexpected(action_failure(action, path, held.error()));
  auto written = kit::atomic_write(held->name, text, held->options);
  if (!written) return std::unexpected(action_failure(action, path, written.error()));
  return {};
}

std::expected<void, std::string> write_file_as(std::string_view action, const std::string& path,
                                               std::string_view text, const kit::OutputClaim* claim) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  options.claim = claim;
  return write_file_as(action, path, text, options);
}

std::expected<void, std::string> write_file_chunks_as(std::string_view action, const std::string& path,
                                                      const kit::ChunkProducer& produce, const kit::OutputClaim* claim) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  options.claim = claim;
  // The folder is held before `produce` is handed on, so a refused folder costs no work in making
  // chunks.
  auto held = hold_output(path, options);
  if (!held) return std::unexpected(action_failure(action, path, held.error()));
  auto written = kit::atomic_write_chunks(held->name, produce, held->options);
  if (!written) return std::unexpected(action_failure(action, path, written.error()));
  return {};
}

std::expected<void, std::string> write_output_chunks(const std::string& path, const kit::ChunkProducer& produce) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  auto held = hold_output(path, options);
  if (!held) return std::unexpected(output_failure(held.error()));
  auto written = kit::atomic_write_chunks(held->name, produce, held->options);
  if (!written) return std::unexpected(output_failure(written.error()));
  return {};
}

namespace {

// The writer's options for the file `name` in the held folder `folder`.
kit::AtomicWriteOptions options_in(const kit::Beneath& folder, const std::string& name) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  options.dir_fd = folder.fd();
  // A folder root of "/runs/a" and name "x.json" show as "/runs/a/x.json"; a root ending in "/"
  // gets no second one, and an empty root leaves the bare name.
  std::string shown = folder.root();
  if (!shown.empty() && !shown.ends_with('/')) shown += '/';
  options.shown_path = shown + name;
  return options;
}

}  // namespace

// `name` is taken relative to the folder's descriptor, so `folder` must stay open for the whole
// call. No path is resolved again, which is what write_once_meta depends on.
std::expected<void, std::string> write_output_in(const kit::Beneath& folder, const std::string& name,
                                                 std::string_view text, const kit::OutputClaim* claim) {
  kit::AtomicWriteOptions options = options_in(folder, name);
  options.claim = claim;
  auto written = kit::atomic_write(name, text, options);
  if (!written) return std::unexpected(output_failure(written.error()));
  return {};
}

std::expected<void, std::string> write_output_chunks_in(const kit::Beneath& folder, const std::string& name,
                                                        const kit::ChunkProducer& produce) {
  // The options live only for this call and carry no claim, unlike write_output_in.
  auto written = kit::atomic_write_chunks(name, produce, options_in(folder, name));
  if (!written) return std::unexpected(output_failure(written.error()));
  return {};
}

}  // namespace flow
