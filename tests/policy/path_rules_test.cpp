/*
 * Checks how a profile picks a folder for a file, from the bottom up: glob matching on plain text,
 * rules matched against the end of a path, then the destination chosen from rules or category. The
 * last tests cover the category lookup alone, with its overrides, related names and built-in
 * defaults. Where nothing applies the expected answer is nullopt, not an empty folder name. Each
 * test builds its own profile, and some change it midway, so the order of their later expectations
 * matters.
 */
#include "policy/path_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace policy {
namespace {

TEST(SimpleGlob, WholeTextMatchWithStarsInsideOneComponent) {
  struct Case {
    std::string pattern, text;
    bool matches;
  };
  const Case cases[] = {
      {"*.JPG", "a.jpg", false},
      {"*.jpg", "a.jpg", true},
      {"a?c", "a?c", true},
      {"a?c", "abc", false},
      {"*", "x", true},
      {"*", "", true},
      {"*", "x/y", false},
      {"**/*.pdf", "docs/a.pdf", true},
      {"**/*.pdf", "a.pdf", false},
      {"**/*.pdf", "a/b/c.pdf", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY/c", false},
      {"*b", "aab", true},
      {"x", "xx", false},
      {"b", "ab", false},
      {"*.pdf*", "x.pdf", true},
      {"", "", true},
      {"", "a", false},
      {"caf\xC3\xA9*", "caf\xC3\xA9-1", true},
      {"*\xC3\xA9", "\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simple_glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  // Many stars against a long non-matching text stay fast (no exponential
  // backtracking); with a naive matcher this call would not finish.
  const std::string stars = "a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b*";
  // The text holds no b, so every way of sharing out the letters among the stars fails in the end,
  // the worst case for a matcher that retries them all.
  EXPECT_FALSE(simple_glob_matches(stars, std::string(5000, 'a')));
}

TEST(PathRule, AnchoredAtTheEndFloatingAtTheStart) {
  struct Case {
    std::string pattern, path;
    bool matches;
  };
  const Case cases[] = {
      {"*.pdf", "/x/y/z.pdf", true},
      {"  *.pdf  ", "/x/z.pdf", true},
      {"   ", "/x/z.pdf", false},
      {"Inbox/*", "/Users/x/Inbox/scan.pdf", true},
      {"Users/*/Inbox/*.pdf", "/Users/x/Inbox/scan.pdf", true},
      {"/Users/*", "/Users/x", false},
      {"Inbox/", "/Users/Inbox/a", false},
      {"Downloads/*.pdf", "/a/Downloads/b/c.pdf", false},
      {"*/*.pdf", "/a/b.pdf", true},
      {"*/*.pdf", "b.pdf", false},
      {"**/*.pdf", "/a/b.pdf", true},
      {"a/*.txt", "/d/a\\b.txt", true},  // a backslash inside a name reads as "/"
      {"x/*", "/a/./x/../x/f", true},    // "." and ".." are dropped
      {"b.txt", "/a/ab.txt", false},     // a rule starts at a component
      {"*", "/", false},
      {"*", "", false},
      {"\xEF\xBF\xBD.txt", "/d/\xFF.txt", true},  // invalid bytes read as U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_matches_rule(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
  }
}

StructureProfile rule_profile() {
  StructureProfile p;
  p.id = "custom";
  // Both patterns fit scan1.pdf, so list order alone decides; the broader rule first means
  // docs/scans is not reached for it.
  p.glob_rules = {{"*.pdf", "docs/pdf"}, {"scan*.pdf", "docs/scans"}};
  // The *.pdf entry overlaps the glob rules on purpose, to show that they are asked first.
  p.date_bucket_rules = {{"*.pdf", "dated"}, {"*.txt", "dated/text"}};
  p.type_map = {{"images", "pics"}, {"documents", "docs"}};
  return p;
}

TEST(Destination, GlobRulesThenDateBucketsThenCategory) {
  const StructureProfile p = rule_profile();
  EXPECT_EQ(destination_for_path(p, "/in/scan1.pdf", "documents"), "docs/pdf");  // earlier rule
  // No glob rule fits a .txt, and the date bucket beats the docs folder that the documents
  // category would give. The bucket's folder comes back as written, with no date added.
  EXPECT_EQ(destination_for_path(p, "/in/a.txt", "documents"), "dated/text");
  EXPECT_EQ(destination_for_path(p, "/in/a.png", "images"), "pics");
  EXPECT_EQ(destination_for_path(p, "/in/a.mov", "video"), std::nullopt);
}

TEST(CategoryFolder, LookupOrderAndFallbacks) {
  StructureProfile p;
  p.id = "custom";
  p.type_map = {{"images", "02-media/photos"}, {"spreadsheet", "sheets"}, {"code", "src"}};
  // Overrides win only for the category as asked for, after lowercasing: IMAGES finds Pictures,
  // while image has to go through the type_map.
  p.category_overrides = {{"images", "Pictures"}};
  struct Case {
    std::string category;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"IMAGES", "Pictures"},
      {"image", "02-media/photos"},  // fallback to "images" in type_map, not the override
      {" images", std::nullopt},     // no trimming
      {"spreadsheets", "sheets"},
      {"source_code", "src"},
      {"video", std::nullopt},  // no defaults outside the media-archive style
      {"other", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(soft_pack_folder_for_profile(p, c.category), c.folder) << c.category;
  }
  // With no spreadsheet entry left in the map, both spellings fall back to documents.
  p.type_map = {{"documents", "docs"}};
  EXPECT_EQ(soft_pack_folder_for_profile(p, "spreadsheets"), "docs");
  EXPECT_EQ(soft_pack_folder_for_profile(p, "spreadsheet"), "docs");
  EXPECT_EQ(p.folder_for_category("DOCUMENTS"), "docs");
  // The member lookup ignores case but tries no related names, unlike the free function above.
  EXPECT_EQ(p.folder_for_category("document"), std::nullopt);
}

TEST(CategoryFolder, MediaArchiveDefaultsFollowTheProjectsPlane) {
  const StructureProfile builtin = StructureProfile::media_archive_default();
  EXPECT_EQ(soft_pack_folder_for_profile(builtin, "source_code"), "01-projects/_code");
  EXPECT_EQ(soft_pack_folder_for_profile(builtin, "config"), std::nullopt);

  StructureProfile overlaid;
  overlaid.id = "media-archive-v1+prompt-0123456789ab";
  // The folder for code and models is taken from the first entry starting with 01-, cut to its top
  // component: 01-clients/deep gives 01-clients, and 01-other is passed over. The media folders
  // need no entry here.
  overlaid.folders = {{"00-inbox", ""}, {"01-clients/deep", ""}, {"01-other", ""}};
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"code", "01-clients/_code"},       {"source_code", "01-clients/_code"},
      {"models", "01-clients/_models"},   {"Images", "02-media/photos"},
      {"video", "02-media/video"},        {"audio", "02-media/audio"},
      {"archive", "03-cold/archives"},    {"transcripts", "04-derived/transcripts"},
      {"spreadsheets", "00-inbox/other"}, {"unknown", "00-inbox/other"},
      {"config", std::nullopt},
  };
  for (const auto& [category, folder] : cases) {
    EXPECT_EQ(soft_pack_folder_for_profile(overlaid, category), folder) << category;
  }
  // With no 01- folder to follow, the default plane is 01-projects again.
  overlaid.folders.clear();
  EXPECT_EQ(soft_pack_folder_for_profile(overlaid, "code"), "01-projects/_code");
  // A suffix after media-archive-v1 kept the defaults above; another version number loses them.
  overlaid.id = "media-archive-v2";
  EXPECT_EQ(soft_pack_folder_for_profile(overlaid, "video"), std::nullopt);
}

}  // namespace
}  // namespace policy
