/*
 * Tests the reading, checking and writing of structure templates. TOML from a string or a file is
 * decoded, its paths are checked and its keys and paths normalised, which gives a StructureProfile
 * that can be written back as TOML or shown as a Markdown tree. The two path checks are tested
 * first on their own: one gives a bare reason, the other is stricter and quotes the path. Many
 * cases compare the exact message, because the order of the checks decides which refusal is seen.
 * The round-trip tests feed the writer's text back to the reader.
 */
#include "policy/structure_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "policy/structure_paths.h"
#include "support/temp_dir.h"

namespace policy {
namespace {

using structure_profile::validate_structure_folder_path;
using structure_profile::validate_template_rel_path;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Success becomes "ok", so that one text column can hold both outcomes and error() is not called
// on a success.
std::string reason_for(std::string_view path) {
  auto checked = validate_structure_folder_path("label", path);
  return checked ? "ok" : checked.error().text;
}

// Only the first failing check is reported, so these rows also pin the order. The confusable check
// counts the dots a component appears to have: "." followed by U+3002 looks like ".." and is
// refused, while U+2026 looks like three dots and passes as an ordinary name, just as "..." does.
TEST(FolderPathCheck, ReasonsInTheirOrder) {
  const std::string homoglyph =
      "non-normalized component (unicode homoglyph slash, backslash, or control character)";
  const std::string confusable = "unicode-confusable '.' or '..' component (renders as traversal)";
  // Some literals are split before the "b" because a hex escape takes in every hex digit that
  // follows, and b is one. The text with a NUL needs its length of 3, or it would end after "a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty path"},
      {std::string("a\0b", 3), "NUL byte"},
      {"a\\b", homoglyph},
      {"a\xEF\xBC\x8F"
       "b",
       homoglyph},  // U+FF0F
      {"a\xE2\x81\x84"
       "b",
       homoglyph},  // U+2044
      {"a\tb", homoglyph},
      {"a\xC2\x85"
       "b",
       homoglyph},  // U+0085, a C1 control
      {"a\x7F", homoglyph},
      {"a//b", "non-normalized empty path component"},
      {"/a//b", "non-normalized empty path component"},  // "//" before absolute
      {"/a", "absolute path"},
      {"C:stuff", "absolute path"},
      {"c:", "absolute path"},
      {"1:x", "ok"},
      {"./a", "non-normalized '.' component"},
      {"a/./b", "non-normalized '.' component"},
      {"../x", "parent traversal (..)"},
      {"a/../b", "parent traversal (..)"},
      {"a/\xEF\xBC\x8E", confusable},                  // U+FF0E
      {"\xE2\x80\xA5", confusable},                    // U+2025, two dots
      {".\xE3\x80\x82", confusable},                   // "." + U+3002
      {"\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8E", "ok"},  // three dots
      {"\xE2\x80\xA6", "ok"},                          // ellipsis, three dots
      {"...", "ok"},
      {"a..b/c", "ok"},
      {"a/", "ok"},
      {"04-derived/proxies", "ok"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(reason_for(path), expected) << path;
  // The caller's label appears in the message, so a user can tell which entry of the template was
  // refused.
  auto error = validate_structure_folder_path("folders[3].path", "..");
  ASSERT_FALSE(error);
  EXPECT_EQ(to_string(error.error()),
            "structure template path for `folders[3].path` rejected: parent traversal (..)");
}

// This check is stricter than the folder check: it refuses ".." anywhere in the text, so
// "notes..old" fails here while "a..b/c" passes there, and it does not accept the trailing slash
// in "a/". Outer blanks are removed first, which is why " /a " is reported as "/a".
TEST(RelPathCheck, MessagesNameTheTrimmedPath) {
  const std::string homoglyph =
      "non-normalized component (unicode homoglyph slash, backslash, or control character)";
  const std::string confusable = "unicode-confusable '.' or '..' component (renders as traversal)";
  // Its own rules run before the folder check. Two backslashes leave an empty segment between them
  // and fail at once, while a single one gets through to the folder check and is refused there.
  // Control characters are escaped in the message, so that printing a refused path cannot send
  // control sequences such as ESC [2J to a terminal.
  const std::pair<std::string, std::string> cases[] = {
      {"  ", "empty path"},
      {" /a ", "absolute path rejected: /a"},
      {"\\a", "absolute path rejected: \\a"},
      {"c:x", "absolute path rejected: c:x"},
      {"notes..old", "parent traversal rejected: notes..old"},
      {"a/", "empty segment in path: a/"},
      {"a\\\\b", "empty segment in path: a\\\\b"},
      {"a/./b", "invalid segment in path: a/./b"},
      {" 01-clients/x ", "ok"},
      // Beyond its own rules it refuses what the folder check refuses, and
      // shows the path with its control characters escaped.
      {"a\tb", homoglyph + " in path: a\\tb"},
      {"a\\b", homoglyph + " in path: a\\b"},
      {"a\xEF\xBC\x8F"
       "b",
       homoglyph + " in path: a\xEF\xBC\x8F"
                   "b"},
      {std::string("a\0b", 3), "NUL byte in path: a\\x00b"},
      {"a/\xE2\x80\xA5", confusable + " in path: a/\xE2\x80\xA5"},
      {"\x1B[2J/..", "parent traversal rejected: \\x1B[2J/.."},
  };
  for (const auto& [path, expected] : cases) {
    auto checked = validate_template_rel_path(path);
    EXPECT_EQ(checked ? "ok" : checked.error(), expected) << path;
  }
}

std::string error_of(std::string_view text) {
  auto profile = StructureProfile::from_toml_str(text);
  return profile ? "ok" : to_string(profile.error());
}

TEST(TemplateReader, RefusalsInStepOrder) {
  // A missing id fails while the text is decoded. An id of blanks decodes and is refused
  // afterwards, with a different message.
  EXPECT_THAT(error_of("title = \"t\"\n[type_map]\na = \"b\"\n"),
              StartsWith("invalid structure template TOML: missing field `id`"));
  EXPECT_EQ(error_of("id = \"  \"\n[type_map]\na = \"b\"\n"),
            "structure template missing required field: id");
  EXPECT_EQ(error_of("id = \"x\"\n[[folders]]\npath = \"ok\"\n"),
            "structure template type_map is empty");
  // The folder path is bad as well, but the check for an empty type_map runs first and decides the
  // message.
  EXPECT_EQ(error_of("id = \"x\"\n[[folders]]\npath = \"../up\"\n[type_map]\n"),
            "structure template type_map is empty");
  EXPECT_EQ(error_of("id = \"x\"\n[type_map]\n\"   \" = \"a\"\n"),
            "structure template path for `   ` rejected: empty type_map key");
  // The label shows the key in lower case, although the template wrote "Images".
  EXPECT_EQ(error_of("id = \"x\"\n[type_map]\nImages = \"/abs\"\n"),
            "structure template path for `type_map.images` rejected: absolute path");
  // Labels count from zero, so the second folder is folders[1].
  EXPECT_EQ(error_of("id = \"x\"\n[type_map]\na = \"b\"\n[[folders]]\npath = \"ok\"\n"
                     "[[folders]]\npath = \"a/../b\"\n"),
            "structure template path for `folders[1].path` rejected: parent traversal (..)");
  // A rule without a dest still decodes; the dest is then treated as empty and refused by the path
  // check. A folder without a path, by contrast, fails earlier as a missing field.
  EXPECT_EQ(error_of("id = \"x\"\n[type_map]\na = \"b\"\n[[glob_rules]]\nglob = \"*.pdf\"\n"),
            "structure template path for `glob_rules[0].dest` rejected: empty path");
  EXPECT_EQ(error_of("id = \"x\"\n[type_map]\na = \"b\"\n[[date_bucket_rules]]\ndest = \"ok\"\n"
                     "[[date_bucket_rules]]\ndest = \"a//b\"\n"),
            "structure template path for `date_bucket_rules[1].dest` rejected: non-normalized "
            "empty path component");
  EXPECT_EQ(error_of("id = \"x\"\n[type_map]\na = \"b\"\n[[category_overrides]]\ndest = \"a\"\n"),
            "structure template path for `category_overrides` rejected: empty category key");
  EXPECT_EQ(error_of("id = \"x\"\n[type_map]\na = \"b\"\n[[category_overrides]]\ncategory = "
                     "\"Pics\"\n"),
            "structure template path for `category_overrides.pics.dest` rejected: empty path");
}

TEST(TemplateReader, ShapeErrorsNameTheRecordAndPointIntoTheText) {
  EXPECT_THAT(error_of("id = \"x\"\nfolders = [5]\n[type_map]\na = \"b\"\n"),
              HasSubstr("expected struct FolderToml"));
  EXPECT_THAT(error_of("id = \"x\"\nglob_rules = [true]\n[type_map]\na = \"b\"\n"),
              HasSubstr("expected struct PathRuleToml"));
  EXPECT_THAT(error_of("id = \"x\"\ncategory_overrides = [\"s\"]\n[type_map]\na = \"b\"\n"),
              HasSubstr("expected struct CategoryOverrideToml"));
  EXPECT_THAT(error_of("id = \"x\"\n[type_map]\na = \"b\"\n[[folders]]\npurpose = \"p\"\n"),
              HasSubstr("missing field `path`"));
  // The wrong value stands on the third line of the text, after the id and the table header, and
  // the message has to point there.
  const std::string typed = error_of("id = \"x\"\n[type_map]\na = 5\n");
  EXPECT_THAT(typed, StartsWith("invalid structure template TOML: TOML parse error at line 3"));
  EXPECT_THAT(typed, HasSubstr("invalid type: integer `5`, expected a string"));
  EXPECT_THAT(error_of("id = \"x\"\n[type_map\n"), StartsWith("invalid structure template TOML: "));
  EXPECT_THAT(error_of("id = 1\n[type_map]\na = \"b\"\n"), HasSubstr("expected a string"));
}

TEST(TemplateReader, NestingTooDeepIsRefusedBeforeParsing) {
  // The header names 50001 nested tables, which could exhaust the stack of a recursive parser.
  // Level 1 is the "t" in column 2 and each ".a" adds two columns, so level n stands in column 2n.
  // The first level beyond 128 is 129, hence column 258 in the message.
  std::string header = "[t";
  for (int i = 0; i < 50000; ++i) header += ".a";
  EXPECT_THAT(error_of("id = \"x\"\n" + header + "]\n[type_map]\na = \"b\"\n"),
              StartsWith("invalid structure template TOML: nesting deeper than 128 levels at line 2, column 258: "));
}

TEST(TemplateReader, NormalisesKeysPathsAndRules) {
  // Folders may be written as arrays of path and purpose, where a left-out purpose becomes empty.
  // The rules mix the key names for the pattern, and the category is given twice in different
  // spellings.
  auto good = StructureProfile::from_toml_str(R"(id = " demo "
folders = [[" 01-work/ ", "Work"], ["02-x"]]
glob_rules = [{ glob = "", pattern = "p", match = "m", dest = "a" }, { pattern = "p", dest = "b/" },
              { dest = "c" }]
[type_map]
Images = " 02-media/photos/ "
Spreadsheet = "docs"
[[category_overrides]]
category = "Images"
dest = "first"
[[category_overrides]]
category = " images "
dest = "second/"
)");
  ASSERT_TRUE(good) << to_string(good.error());
  // The id keeps its outer blanks, unlike the paths, and the title made from it shows them too.
  EXPECT_EQ(good->id, " demo ");
  EXPECT_EQ(good->title, "Structure profile ( demo )");
  EXPECT_EQ(good->folders, (std::vector<ProfileFolder>{{"01-work", "Work"}, {"02-x", ""}}));
  // Keys are lowered, and each known singular or plural form gets its partner with the same
  // target: "Images" also yields "image", and "Spreadsheet" also yields "spreadsheets".
  EXPECT_EQ(good->type_map, (std::map<std::string, std::string>{{"images", "02-media/photos"},
                                                                {"image", "02-media/photos"},
                                                                {"spreadsheet", "docs"},
                                                                {"spreadsheets", "docs"}}));
  // "match" wins when the other names are given too, and "pattern" works alone. A rule with none
  // of them is kept with an empty pattern.
  EXPECT_EQ(good->glob_rules, (std::vector<PathRule>{{"m", "a"}, {"p", "b"}, {"", "c"}}));
  // Both spellings reduce to "images", and the later entry replaces the earlier one.
  EXPECT_EQ(good->category_overrides, (std::map<std::string, std::string>{{"images", "second"}}));
}

// An alias is added only when exactly one word of the pair is present. With neither there is no
// target to copy, and with both the existing entries stay as they are, even if they differ.
TEST(TemplateReader, AliasesFillOnlyTheMissingWordOfAPair) {
  std::map<std::string, std::string> map;
  structure_profile::alias_if_missing(map, "image", "images");
  EXPECT_TRUE(map.empty());
  map = {{"code", "src"}, {"source_code", "other"}};
  structure_profile::alias_if_missing(map, "code", "source_code");
  structure_profile::alias_if_missing(map, "transcript", "transcripts");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"code", "src"}, {"source_code", "other"}}));
}

// Holds values that are hard to write: quotes, a backslash, control characters, a key with a
// space, a pattern with outer blanks and an empty one. Paths and keys are already in normalised
// form, so that reading the written text back has nothing to change.
const StructureProfile& full_profile() {
  static const StructureProfile profile = [] {
    StructureProfile p;
    p.id = "id \"q\" \\ x";
    p.title = "Tab\there\nline\x01 \xC3\xA9";
    p.folders = {{"a", "A"}, {"b/c", ""}};
    p.type_map = {{"zeta", "z"}, {"my key", "m"}, {"a-b_c9", "a"}};
    p.glob_rules = {{" *.pdf ", "docs"}, {"", "never"}};
    p.date_bucket_rules = {{"20*", "dated"}};
    p.category_overrides = {{"video", "v"}, {"audio", "au"}};
    return p;
  }();
  return profile;
}

// Quotes, backslashes and control characters are escaped, while é stays as UTF-8. Only the key
// with a space is quoted. Entries of the maps come out in key order, whatever order they were set
// in, so equal profiles give equal text.
TEST(TemplateWriter, ExactText) {
  EXPECT_EQ(full_profile().to_toml_string(),
            "id = \"id \\\"q\\\" \\\\ x\"\n"
            "title = \"Tab\\there\\nline\\u0001 \xC3\xA9\"\n"
            "\n"
            "[[folders]]\npath = \"a\"\npurpose = \"A\"\n\n"
            "[[folders]]\npath = \"b/c\"\npurpose = \"\"\n\n"
            "[type_map]\n"
            "a-b_c9 = \"a\"\n"
            "\"my key\" = \"m\"\n"
            "zeta = \"z\"\n"
            "\n[[glob_rules]]\nmatch = \" *.pdf \"\ndest = \"docs\"\n"
            "\n[[glob_rules]]\nmatch = \"\"\ndest = \"never\"\n"
            "\n[[date_bucket_rules]]\nmatch = \"20*\"\ndest = \"dated\"\n"
            "\n[[category_overrides]]\ncategory = \"audio\"\ndest = \"au\"\n"
            "\n[[category_overrides]]\ncategory = \"video\"\ndest = \"v\"\n");
  // Sections without entries are left out altogether, headers included.
  StructureProfile bare;
  bare.id = "x";
  bare.title = "T";
  bare.type_map = {{"b", "1"}, {"a", "2"}};
  EXPECT_EQ(bare.to_toml_string(),
            "id = \"x\"\ntitle = \"T\"\n\n[type_map]\na = \"2\"\nb = \"1\"\n");
}

// The second round compares the text as well, to show that repeated saving does not make a
// template drift.
TEST(TemplateWriter, ReadWriteReadGivesTheSameProfile) {
  auto first = StructureProfile::from_toml_str(full_profile().to_toml_string());
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_EQ(*first, full_profile());
  auto second = StructureProfile::from_toml_str(first->to_toml_string());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(second->to_toml_string(), full_profile().to_toml_string());
}

// White space left at an end once the slashes are gone is trimmed too: a
// folder kept as "docs " would have read back as "docs" (the template fuzz
// target's find, kept in fuzz/regressions/template_toml).
TEST(TemplateWriter, FoldersEndingInSlashAndSpaceReadBackAsWritten) {
  auto read = StructureProfile::from_toml_str(
      "id = \"x\"\n[type_map]\ndocs = \"Docs /\"\nmusic = \"Audio/Music /\"\n");
  ASSERT_TRUE(read) << to_string(read.error());
  EXPECT_EQ(read->type_map.at("docs"), "Docs");
  EXPECT_EQ(read->type_map.at("music"), "Audio/Music");
  auto again = StructureProfile::from_toml_str(read->to_toml_string());
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_EQ(*again, *read);
}

TEST(TemplateLoad, ReadFailuresNameThePath) {
  const vd_test::TempDir tmp("vd-template");
  const std::string dir = tmp.path().string();
  const std::string missing = dir + "/missing.toml";
  auto absent = StructureProfile::load_from_path(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(to_string(absent.error()),
            "failed to read structure template " + missing + ": No such file or directory");
  const std::string latin1 = dir + "/latin1.toml";
  // The byte E9 is é in Latin-1 but is not valid UTF-8 before a quote. Loading such a file counts
  // as a read failure, not as a TOML error.
  std::ofstream(latin1) << "id = \"caf\xE9\"\n";
  auto bad = StructureProfile::load_from_path(latin1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StructureProfileError::Kind::ReadFailed);
  const std::string good = dir + "/good.toml";
  std::ofstream(good) << "id = \"g\"\n[type_map]\nvideo = \"v\"\n";
  auto loaded = StructureProfile::load_from_path(good);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, "g");
}

// Slashes at the end of the root are reduced to one, and "///" becomes "/" and not an empty line.
// The title is inserted without escaping its asterisks. An empty purpose still leaves the dash and
// the space after it, and a profile without folders keeps both headings.
TEST(TreeMarkdown, ExactText) {
  StructureProfile profile;
  profile.id = "p-1";
  profile.title = "My *title*";
  profile.folders = {{"00-inbox", "Drops"}, {"02-media/video", ""}};
  EXPECT_EQ(profile.render_tree_markdown("/Volumes/Archive//"),
            "## Profile structure (what Dorrik will follow)\n\n"
            "**Profile:** `p-1` \u2014 My *title*\n\n"
            "```text\n"
            "/Volumes/Archive/\n"
            "\u251c\u2500\u2500 00-inbox/\n"
            "\u251c\u2500\u2500 02-media/video/\n"
            "```\n\n"
            "### Folder purposes\n\n"
            "- **`00-inbox/`** \u2014 Drops\n"
            "- **`02-media/video/`** \u2014 \n"
            "\n");
  profile.folders.clear();
  EXPECT_EQ(profile.render_tree_markdown("///"),
            "## Profile structure (what Dorrik will follow)\n\n"
            "**Profile:** `p-1` \u2014 My *title*\n\n"
            "```text\n/\n```\n\n### Folder purposes\n\n\n");
}

}  // namespace
}  // namespace policy
