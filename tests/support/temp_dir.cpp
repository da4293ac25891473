/*
 * Makes the folder in the constructor and removes it in the destructor; an empty path_ marks a
 * folder that could not be made, and then nothing is removed.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>

namespace vd_test {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base) {
  std::error_code ec;
  const std::filesystem::path parent = base.empty() ? std::filesystem::temp_directory_path(ec) : base;
  if (ec) return;
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in the buffer itself, so pattern holds the real name once the
  // call has succeeded.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(std::string_view rel) const { return (path_ / rel).string(); }

std::filesystem::path TempDir::write(const std::filesystem::path& rel, std::string_view content) const {
  const std::filesystem::path file = path_ / rel;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

}  // namespace vd_test
