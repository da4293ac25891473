// Measures a quarantine plan's look-alike moves with a difference hash of
// its own, made apart from the scanner's: each PNG is read with libpng,
// laid on mid grey, turned to luma and reduced to 9 x 8 by area averages;
// a bit is set where a cell is lighter than its right neighbour by more
// than the sums' rounding residue. For every action whose file and kept
// copy are both PNGs it prints the distance in bits, and it counts the
// moves farther than LIMIT bits (default 24) from their kept copy:
//   look_alike_distances PLAN_JSON [LIMIT]
// Run it before the plan is executed: the files are read where they are.
// Main thread only.
#include <png.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tool_args.h"

namespace {

std::optional<std::uint64_t> independent_dhash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  if (image.width == 0 || image.height == 0 || std::uint64_t{image.width} * image.height > 64'000'000) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return std::nullopt;
  const std::size_t w = image.width, h = image.height;
  std::vector<double> luma(w * h);
  for (std::size_t i = 0; i < w * h; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    const double a = p[3] / 255.0;
    auto on_grey = [a](double c) { return c * a + 128.0 * (1.0 - a); };
    luma[i] = 0.299 * on_grey(p[0]) + 0.587 * on_grey(p[1]) + 0.114 * on_grey(p[2]);
  }
  // Area averages: cell (cx, cy) covers [cx * w / 9, (cx + 1) * w / 9) by
  // [cy * h / 8, (cy + 1) * h / 8), pixels counted by the share they cover.
  constexpr int kW = 9, kH = 8;
  double cells[kH][kW] = {};
  for (int cy = 0; cy < kH; ++cy) {
    const double y0 = static_cast<double>(cy) * h / kH, y1 = static_cast<double>(cy + 1) * h / kH;
    for (int cx = 0; cx < kW; ++cx) {
      const double x0 = static_cast<double>(cx) * w / kW, x1 = static_cast<double>(cx + 1) * w / kW;
      double sum = 0, area = 0;
      for (auto y = static_cast<std::size_t>(y0); y < h && static_cast<double>(y) < y1; ++y) {
        const double fy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        for (auto x = static_cast<std::size_t>(x0); x < w && static_cast<double>(x) < x1; ++x) {
          const double f = fy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
          sum += f * luma[y * w + x];
          area += f;
        }
      }
      cells[cy][cx] = area > 0 ? sum / area : 0;
    }
  }
  // Two cells of one plain shade come out of the sums above a few ulps
  // apart; a bit is set only where the left cell is lighter by more than
  // that residue, or a plain background would set bits at random.
  constexpr double kResidue = 1e-9;
  std::uint64_t hash = 0;
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < 8; ++c)
      if (cells[r][c] > cells[r][c + 1] + kResidue) hash |= std::uint64_t{1} << (8 * r + c);
  return hash;
}

bool is_png(std::string_view path) {
  return path.size() > 4 && (path.ends_with(".png") || path.ends_with(".PNG"));
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kUsage = "usage: look_alike_distances PLAN_JSON [LIMIT]";
  if (auto status = bench_tool::answer_help(argc, argv, kUsage)) return *status;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "%s\n", kUsage.data());
    return 2;
  }
  int limit = 24;
  if (argc == 3) {
    try {
      limit = std::stoi(argv[2]);
    } catch (const std::exception&) {
      std::fprintf(stderr, "look_alike_distances: LIMIT %s is no whole number\n", argv[2]);
      return 2;
    }
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "look_alike_distances: cannot read %s\n", argv[1]);
    return 1;
  }
  nlohmann::json plan;
  try {
    plan = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "look_alike_distances: %s is no JSON: %s\n", argv[1], e.what());
    return 1;
  }
  std::size_t actions = 0, measured = 0, unreadable = 0, beyond = 0;
  for (const auto& action : plan.value("actions", nlohmann::json::array())) {
    ++actions;
    const std::string source = action.value("source_path", "");
    std::string kept;
    for (const auto& p : action.value("preconditions", nlohmann::json::array())) {
      const std::string text = p.get<std::string>();
      if (text.starts_with("kept_copy:")) kept = text.substr(10);
    }
    if (kept.empty() || !is_png(source) || !is_png(kept)) continue;
    auto a = independent_dhash(source), b = independent_dhash(kept);
    if (!a || !b) {
      ++unreadable;
      continue;
    }
    ++measured;
    const int d = std::popcount(*a ^ *b);
    if (d > limit) {
      ++beyond;
      std::printf("%d\t%s\t%s\n", d, source.c_str(), kept.c_str());
    }
  }
  std::printf("actions %zu, measured %zu, unreadable %zu, farther than %d bits: %zu\n", actions, measured, unreadable,
              limit, beyond);
  return 0;
}
