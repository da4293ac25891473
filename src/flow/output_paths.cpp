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

// An output's folder, opened the one way a folder written into is opened,
// and the output's name in it; no folder for standard output, or for a
// path that names no file (the writer words what is wrong with it).
struct OutputPlace {
  std::optional<kit::Beneath> folder;
  std::string name;
};

// The text a path that cannot be written names, and the errno to word it
// with when the folder's open failed for a reason of the system.
struct PlaceFailure {
  std::string refusal;  // a refusal of the folder, whole
  int error = 0;
};

// The path without trailing separators ("out/" is "out").
std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::expected<OutputPlace, PlaceFailure> output_place(const std::string& path, bool create_folder) {
  if (kit::names_standard_output(path)) return OutputPlace{std::nullopt, path};
  const std::string_view entry = trimmed(path);
  const auto name = kit::path_file_name(entry);
  if (!name || entry.empty()) return OutputPlace{std::nullopt, path};
  std::string folder = kit::path_parent(entry).value_or("");
  if (folder.empty()) folder = ".";
  policy::ProtectedPaths protection = policy::base_protected_paths();
  kit::RootOpen how;
  how.links = kit::LinksAbove::kResolvedOnce;
  how.create = create_folder;
  how.check = policy::written_folder_check(protection, folder, policy::WrittenFolder::kOutput);
  auto opened = kit::Beneath::open(folder, how);
  if (!opened) {
    // A folder that is not there keeps the writer's own wording.
    const int code = opened.error().code;
    if (!opened.error().refused && (code == ENOENT || code == ENOTDIR)) return std::unexpected(PlaceFailure{{}, code});
    return std::unexpected(PlaceFailure{std::move(opened.error().text), 0});
  }
  return OutputPlace{std::move(*opened), std::string(*name)};
}

// The writer's options for `place`: through its folder when it has one.
kit::AtomicWriteOptions place_options(const OutputPlace& place, const std::string& path) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  if (place.folder) {
    options.dir_fd = place.folder->fd();
    options.shown_path = path;
  }
  return options;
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
  if (!name || parent.empty() || parent == "/" || entry == "/") return {};
  auto made = open_output_folder(parent);
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

std::string system_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::expected<void, std::string> write_output(const std::string& path, std::string_view text, bool create_only,
                                              const kit::OutputClaim* claim) {
  auto place = output_place(path, false);
  if (!place && !place.error().refusal.empty()) return std::unexpected(std::move(place.error().refusal));
  if (!place) return std::unexpected(system_error_text(place.error().error));
  kit::AtomicWriteOptions options = place_options(*place, path);
  options.refuse_existing = create_only;
  options.claim = claim;
  auto written = kit::atomic_write(place->name, text, options);
  if (!written && !written.error().refusal.empty()) return std::unexpected(written.error().refusal);
  if (!written) return std::unexpected(system_error_text(written.error().error_number));
  return {};
}

std::expected<void, std::string> write_file_as(std::string_view action, const std::string& path,
                                               std::string_view text, const kit::AtomicWriteOptions& options) {
  kit::AtomicWriteOptions through = options;
  std::string destination = path;
  std::optional<OutputPlace> held;
  if (options.dir_fd < 0) {
    auto place = output_place(path, options.create_parent);
    if (!place && !place.error().refusal.empty()) return std::unexpected(std::move(place.error().refusal));
    if (!place) {
      return std::unexpected(fmt::format("{} {}: {}", action, path, std::strerror(place.error().error)));
    }
    held.emplace(std::move(*place));
    if (held->folder) {
      through.dir_fd = held->folder->fd();
      through.create_parent = false;
      if (through.shown_path.empty()) through.shown_path = path;
      destination = held->name;
    }
  }
  auto written = kit::atomic_write(destination, text, through);
  if (!written && !written.error().refusal.empty()) return std::unexpected(written.error().refusal);
  if (!written) return std::unexpected(fmt::format("{} {}: {}", action, path, written.error().system_message));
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
  auto place = output_place(path, false);
  if (!place && !place.error().refusal.empty()) return std::unexpected(std::move(place.error().refusal));
  if (!place) return std::unexpected(fmt::format("{} {}: {}", action, path, std::strerror(place.error().error)));
  kit::AtomicWriteOptions options = place_options(*place, path);
  options.claim = claim;
  auto written = kit::atomic_write_chunks(place->name, produce, options);
  if (!written && !written.error().refusal.empty()) return std::unexpected(written.error().refusal);
  if (!written) return std::unexpected(fmt::format("{} {}: {}", action, path, written.error().system_message));
  return {};
}

std::expected<void, std::string> write_output_chunks(const std::string& path, const kit::ChunkProducer& produce) {
  auto place = output_place(path, false);
  if (!place && !place.error().refusal.empty()) return std::unexpected(std::move(place.error().refusal));
  if (!place) return std::unexpected(system_error_text(place.error().error));
  kit::AtomicWriteOptions options = place_options(*place, path);
  auto written = kit::atomic_write_chunks(place->name, produce, options);
  if (!written && !written.error().refusal.empty()) return std::unexpected(written.error().refusal);
  if (!written) return std::unexpected(system_error_text(written.error().error_number));
  return {};
}

}  // namespace flow
