// The seeds of the reader fuzz targets and the inputs they once failed on
// (fuzz/corpus/TARGET, fuzz/regressions/TARGET), replayed through the same
// runs under this build's sanitizers. A broken promise aborts the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "readers/reader_targets.h"

namespace {

namespace fs = std::filesystem;

struct Target {
  // Names the folder under fuzz/corpus and fuzz/regressions and also the test instance, so it has
  // to keep to letters, digits and underscores.
  const char* name;
  void (*run)(reader_fuzz::Input);
};

const Target kTargets[] = {
    {"kit_json", reader_fuzz::run_kit_json},
    {"plan_json", reader_fuzz::run_plan_json},
    {"journal_json", reader_fuzz::run_journal_json},
    {"receipt_log", reader_fuzz::run_receipt_log},
    {"checkpoint_json", reader_fuzz::run_checkpoint_json},
    {"decision_json", reader_fuzz::run_decision_json},
    {"census_json", reader_fuzz::run_census_json},
    {"report_json", reader_fuzz::run_report_json},
    {"bundle_toml", reader_fuzz::run_bundle_toml},
    {"template_toml", reader_fuzz::run_template_toml},
    {"anlz", reader_fuzz::run_anlz},
    {"adts", reader_fuzz::run_adts},
    {"image_probe", reader_fuzz::run_image_probe},
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class ReaderFuzzInputs : public testing::TestWithParam<Target> {};

TEST_P(ReaderFuzzInputs, SeedsAndRegressionsKeepEveryPromise) {
  const Target& target = GetParam();
  std::size_t seeds = 0;
  for (const char* folder : {"corpus", "regressions"}) {
    fs::path dir = fs::path(VD_SOURCE_DIR) / "fuzz" / folder / target.name;
    // A missing folder is skipped, so a target without regressions passes, while one without a
    // corpus leaves `seeds` at 0 and fails below.
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      std::ifstream file(entry.path(), std::ios::binary);
      std::string bytes(std::istreambuf_iterator<char>(file), {});
      // `bytes` has to live until `run` returns, as the input is a pointer into it and a length.
      // An empty file arrives with length 0.
      target.run({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      // Regression inputs are replayed but not counted, so they cannot hide an empty corpus.
      if (std::string_view(folder) == "corpus") ++seeds;
    }
  }
  EXPECT_GT(seeds, 0u) << "no seeds for " << target.name << "; run tools/fuzz --seeds";
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderFuzzInputs, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
