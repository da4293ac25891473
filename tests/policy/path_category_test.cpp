/*
 * Checks how a path string is turned into a category name: first the test for transcript sidecar
 * names, then the whole classifier, then the extension table and the enum names it can draw on.
 * The classifier's rows are chosen so that several rules could apply to one path, which pins the
 * rule that wins. Only strings are passed in, and the tests share no state.
 */
#include "policy/path_category.h"

#include <gtest/gtest.h>

#include "policy/transcript_name.h"

namespace policy {
namespace {

TEST(TranscriptName, SidecarNamesByLengthSuffixAndEncoding) {
  // The suffix is compared without regard to case and must end the name, so a further .bak rules
  // it out. The leading dot belongs to the suffix, which is why the 15-byte name fails.
  const std::pair<std::string, bool> cases[] = {
      {"/m/clip.transcript.json", true},
      {"/m/CLIP.TRANSCRIPT.JSON", true},
      {"/m/.transcript.json", true},  // 16 bytes
      {"/m/transcript.json", false},  // 15 bytes
      {"/m/clip.transcript.json.bak", false},
      {"/", false},
      {"/m/..", false},
      {"/m/\xFF.transcript.json", false},
      {"/m/clip.transcript.json/", true},  // the final component is still the name
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_transcript_sidecar_path(path), expected) << path;
  }
}

TEST(PathCategory, RulesApplyInOrder) {
  // Folder rules come before extensions: x.png below .cache is cache_build, not images. A name
  // with only a leading dot, or with nothing after its last dot, has no usable extension and ends
  // as unknown.
  const std::pair<std::string, std::string> cases[] = {
      // Transcript sidecars win over cache folders and the json extension.
      {"/p/node_modules/a.transcript.json", "transcript"},
      {"/p/Node_Modules/x.js", "cache_build"},
      {"/p/target/debug/app", "cache_build"},
      {"/p/__pycache__/m.pyc", "cache_build"},
      {"/home/u/.cache/x.png", "cache_build"},
      {"/p/build/x.c", "source_code"},  // only four cache folders here
      {"/p/coverage/x.c", "source_code"},
      {"/p/Desktop.INI", "system"},
      {"/p/.DS_Store", "system"},
      {"/p/thumbs.db", "system"},
      {"/p/.localized", "unknown"},
      {"/blobs/sha256-abc", "models"},
      {"/blobs/SHA256-abc", "unknown"},  // the prefix is case-sensitive
      {"/m/weights.GGUF", "models"},
      {"/m/photo.JPEG", "images"},
      {"/m/sheet.numbers", "spreadsheets"},
      {"/m/run.sh", "scripts"},
      {"/m/lib.dylib", "application"},
      {"/m/conf.properties", "config"},
      {"/m/a.tar.gz", "archives"},
      {"/m/README", "unknown"},
      {"/m/.bashrc", "unknown"},
      {"/m/trailing.", "unknown"},
      {"/m/odd.\xFF", "unknown"},
      {"/m/song.flac", "audio"},
      {"/m/clip.m2ts", "video"},
      {"/m/notes.adoc", "documents"},
      {"", "unknown"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(classify_path_for_structure(path, false), expected) << path;
  }
  // The flag outranks even the sidecar rule, which wins over cache folders in the table above.
  EXPECT_EQ(classify_path_for_structure("/m/a.transcript.json", true), "sensitive");
}

TEST(PathCategory, ExtensionTableIsExactAndNamesAreFixed) {
  EXPECT_EQ(categorize_by_extension("safetensors"), FileCategory::Models);
  EXPECT_EQ(categorize_by_extension("PDF"), FileCategory::Unknown);  // caller lowers first
  EXPECT_EQ(categorize_by_extension(""), FileCategory::Unknown);
  // Entries stand in the numeric order of the enumerators, so inserting or reordering a category
  // shifts the pairs and fails here.
  const char* names[] = {"source_code", "documents", "spreadsheets", "images",  "audio",
                         "video",       "archives",  "config",       "scripts", "cache_build",
                         "system",      "sensitive", "application",  "models",  "unknown"};
  // The bound is written out by hand; a category added to the enum is checked only once both the
  // list and this number grow.
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(file_category_name(static_cast<FileCategory>(i)), names[i]);
  }
}

}  // namespace
}  // namespace policy
