// The style workflows: the built-in list, and drafts and exports written
// whole, with the operator told before anything is written.
#include "flow/style.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "kit/file_read.h"
#include "kit/output_guard.h"

namespace {

namespace fs = std::filesystem;

// The size check is an ASSERT so that a short list ends the test here, before entries[2] is read
// past its end. Positions are checked too, so reordering the built-in list fails this test.
TEST(StyleFlow, BuiltinStylesOnePerProfileWithAliases) {
  const auto entries = flow::builtin_styles();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "media-archive");
  EXPECT_EQ(entries[0].aliases, std::vector<std::string>{"media-archive-v1"});
  EXPECT_EQ(entries[2].name, "greek-gods");
}

// The callback itself looks for the file, which proves the order: it must still be absent when the
// summary arrives. The told flag is needed because checks inside a callback that never ran would
// pass unnoticed.
TEST(StyleFlow, DraftIsToldBeforeItIsWritten) {
  vd_test::TempDir dir;
  // The "new" folder is not made here, so the draft can only be read back if draft_style creates
  // the parent.
  const fs::path out = dir.path() / "new" / "d.toml";
  flow::StyleDraftRequest request;
  request.prompt = "flat please";
  request.base_style = "flat-type";
  request.out_path = out.string();
  request.endpoint = "http://127.0.0.1:9";  // nothing listens: the keyword overlay answers
  request.timeout_secs = 1;
  bool told = false;
  auto drafted = flow::draft_style(request, [&](const flow::DraftedStyle& style) {
    told = true;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(style.summary.starts_with("style-draft: ")) << style.summary;
  });
  ASSERT_TRUE(drafted) << drafted.error();
  EXPECT_TRUE(told);
  EXPECT_EQ(drafted->profile.id, "flat-type-v1");
  // The file holds the marker line, then the template printed.
  EXPECT_EQ(kit::read_file_bytes(out.string()).value(), std::string(kit::kStyleTemplateMarker) + "\n" + drafted->toml);

  // The same request is reused with only the path changed, so the refusal comes from the path
  // being an existing folder.
  request.out_path = dir.path().string();
  EXPECT_EQ(flow::draft_style(request, {}).error(), "refusing to write " + dir.path().string() + ": it is a folder");
}

TEST(StyleFlow, ExportWritesTheResolvedProfileOrSaysWhyNot) {
  vd_test::TempDir dir;
  const std::string out = (dir.path() / "e.toml").string();
  std::string notes;
  // The request is filled by position, with the structure template's path last, so reordering its
  // fields would change what these calls ask for.
  auto exported = flow::export_style({out, "greek-gods", "add a folder for taxes", std::nullopt},
                                     [&](const std::string& n) { notes = n; });
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(exported->profile.id, "greek-gods-v1");
  EXPECT_FALSE(notes.empty());
  // Unlike a draft, an export has no marker line: the file equals the returned toml byte for byte.
  EXPECT_EQ(kit::read_file_bytes(out).value(), exported->toml);

  const std::string folder = dir.path().string();
  EXPECT_EQ(flow::export_style({folder, std::nullopt, std::nullopt, std::nullopt}, {}).error(),
            "--out is a directory: " + folder);
  const std::string missing = (dir.path() / "none.toml").string();
  EXPECT_EQ(flow::export_style({(dir.path() / "f.toml").string(), std::nullopt, std::nullopt, missing}, {}).error(),
            "structure template missing: " + missing);
  // A failed export must leave nothing at the output path, not even an empty file.
  EXPECT_FALSE(fs::exists(dir.path() / "f.toml"));
}

}  // namespace
