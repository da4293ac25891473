#include "flow/output_paths.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kit/atomic_write.h"

namespace flow {

std::expected<void, std::string> ensure_parent(const std::string& path) {
  // Trailing separators name the same entry ("out/" is "out"), whose parent
  // is what must exist.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::filesystem::path entry(trimmed);
  if (!entry.has_relative_path()) return {};  // a root, or empty
  const std::filesystem::path parent = entry.parent_path();
  if (parent.empty()) return {};

  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("failed to create {}: {}", parent.string(), ec.message()));
  return {};
}

std::string system_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::expected<void, std::string> write_output(const std::string& path, std::string_view text, bool create_only,
                                              const kit::OutputClaim* claim) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  options.refuse_existing = create_only;
  options.claim = claim;
  auto written = kit::atomic_write(path, text, options);
  if (!written && !written.error().refusal.empty()) return std::unexpected(written.error().refusal);
  if (!written) return std::unexpected(system_error_text(written.error().error_number));
  return {};
}

std::expected<void, std::string> write_file_as(std::string_view action, const std::string& path,
                                               std::string_view text, const kit::AtomicWriteOptions& options) {
  auto written = kit::atomic_write(path, text, options);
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
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  options.claim = claim;
  auto written = kit::atomic_write_chunks(path, produce, options);
  if (!written && !written.error().refusal.empty()) return std::unexpected(written.error().refusal);
  if (!written) return std::unexpected(fmt::format("{} {}: {}", action, path, written.error().system_message));
  return {};
}

std::expected<void, std::string> write_output_chunks(const std::string& path, const kit::ChunkProducer& produce) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  auto written = kit::atomic_write_chunks(path, produce, options);
  if (!written && !written.error().refusal.empty()) return std::unexpected(written.error().refusal);
  if (!written) return std::unexpected(system_error_text(written.error().error_number));
  return {};
}

}  // namespace flow
