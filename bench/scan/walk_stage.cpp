// The scan's walk stage alone, as a whole process, to time beside
// `find DIR -type f` (warm cache):
//
//   scan_walk_stage [--probe metadata|full] [--serial] DIR
//
// By default it lists the tree as the scan does (folders in parallel on the
// worker pool), reading names and types only, as find does. --probe adds
// the scan's look at every regular file while its folder is open (open,
// status, alias test; a full scan also hashes small files), which is the
// whole of the scan's walk stage. --serial walks one folder at a time on
// the calling thread instead. Prints the counts of entries, regular files
// and errors, so two builds can be checked to agree.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "scan/walk/file_probe.h"
#include "scan/walk/scanner.h"
#include "scan/walk/walker.h"

#include "../tool_args.h"

namespace {

constexpr const char* kUsage = "usage: scan_walk_stage [--probe metadata|full] [--serial] DIR";

int usage() {
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = bench_tool::answer_help(argc, argv, kUsage)) return *status;
  std::optional<scan::walk::ScanMode> probe;
  bool serial = false;
  std::filesystem::path root;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serial") == 0) {
      serial = true;
    } else if (std::strcmp(argv[i], "--probe") == 0 && i + 1 < argc) {
      const std::string mode = argv[++i];
      if (mode == "metadata") probe = scan::walk::ScanMode::Metadata;
      else if (mode == "full") probe = scan::walk::ScanMode::Full;
      else return usage();
    } else if (root.empty() && argv[i][0] != '-') {
      root = argv[i];
    } else {
      return usage();
    }
  }
  if (root.empty() || (serial && probe)) return usage();

  std::size_t entries = 0, files = 0, errors = 0;
  if (serial) {
    scan::walk::walk_tree(root, std::nullopt, [&](scan::walk::WalkEntry* e, const scan::walk::WalkError* err) {
      if (err) ++errors;
      else if (++entries, e->type == scan::walk::EntryType::Regular) ++files;
      return true;
    });
  } else {
    scan::walk::ScanConfig config;
    config.root = root;
    config.mode = probe.value_or(scan::walk::ScanMode::Metadata);
    const scan::walk::ProbeContext context{config, nullptr};
    scan::walk::FileHook hook;
    if (probe) {
      hook = [&](int dir_fd, const char* name, std::string& path) {
        return scan::walk::probe_regular_file(context, dir_fd, name, path);
      };
    }
    auto listing = scan::walk::list_tree(root, std::nullopt, [](std::uint64_t) { return true; }, hook);
    if (!listing) return 1;
    entries = listing->entries.size();
    errors = listing->errors.size();
    for (const auto& e : listing->entries) files += e.type == scan::walk::EntryType::Regular ? 1 : 0;
  }
  std::printf("%zu entries, %zu regular files, %zu errors\n", entries, files, errors);
  return 0;
}
