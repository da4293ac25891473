// Prints the shape of the named tables of a database file: per level from
// the root, its pages, how full they are and how many children or pairs
// they hold. A look at what a point read passes through.
//
//   tree_shape FILE TABLE...
//
// The file is opened read-only and never written.
#include <cstdio>
#include <string>

#include "../tool_args.h"
#include "vorn/db.h"

int main(int argc, char** argv) {
  if (auto status = bench_tool::answer_help(argc, argv, "usage: tree_shape FILE TABLE...")) return *status;
  if (argc < 3) {
    std::fprintf(stderr, "usage: tree_shape FILE TABLE...\n");
    return 2;
  }
  if (!bench_tool::existing_database("tree_shape", argv[1])) return 1;
  vorn::Builder builder = vorn::Database::builder();
  builder.read_only = true;
  auto db = vorn::Database::create_with(argv[1], builder);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text().c_str());
    return 1;
  }
  auto read = db->begin_read();
  if (!read) {
    std::fprintf(stderr, "begin_read: %s\n", read.error().text().c_str());
    return 1;
  }
  for (int a = 2; a < argc; ++a) {
    auto table = read->open_table(argv[a]);
    if (!table) {
      std::fprintf(stderr, "%s: %s\n", argv[a], table.error().text().c_str());
      return 1;
    }
    auto shape = table->shape();
    if (!shape) {
      std::fprintf(stderr, "%s: %s\n", argv[a], shape.error().text().c_str());
      return 1;
    }
    std::printf("%s: %zu levels\n", argv[a], shape->size());
    std::printf("  level      pages   used %%   per page   page KiB\n");
    for (size_t l = 0; l < shape->size(); ++l) {
      const auto& at = (*shape)[l];
      std::printf("  %5zu %10llu %8.1f %10.1f %10.2f\n", l, (unsigned long long)at.pages,
                  at.page_bytes ? 100.0 * double(at.used_bytes) / double(at.page_bytes) : 0.0,
                  at.pages ? double(at.entries) / double(at.pages) : 0.0,
                  at.pages ? double(at.page_bytes) / double(at.pages) / 1024 : 0.0);
    }
  }
  return 0;
}
