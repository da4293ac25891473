/*
 * Checks the Markdown structure document, both as one string and as pieces handed to a sink.
 * Hand-built plans and censuses go through render, which fixes the version and profile, and the
 * result is compared with golden files, recomputed hashes or expected lines. Fixed run ids and
 * times make the text repeatable. The later tests cover the folder tree rebuilt from flat
 * suggestions and the escaping that keeps file names from starting lines of their own.
 */
#include "exports/structure_md.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "kit/blake3.h"
#include "plan/organize_generator.h"
#include "plan/organize_json.h"

namespace {

using namespace exports::structure_md;
using plan::organize::ActionEligibility;
using plan::organize::OrganizationPlan;
using plan::organize::Suggestion;

const std::string kGoldenDir = std::string(VD_SOURCE_DIR) + "/tests/exports/golden/";

// The golden text; a missing file is written from `actual` (and the test
// fails) so that a new golden can be reviewed by hand before it is kept.
void expect_golden(const std::string& name, const std::string& actual) {
  // Binary mode here and in the write below keeps line endings as they are, so the comparison is
  // byte for byte on all platforms.
  std::ifstream in(kGoldenDir + name, std::ios::binary);
  if (!in) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before FAIL leaves the function.
    std::ofstream(kGoldenDir + name, std::ios::binary) << actual;
    FAIL() << "wrote missing golden " << name;
  }
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(actual, text.str());
}

// The census behind the small golden. Its values also feed the census hash checks, and changing
// one changes the golden text.
census::CensusReport small_census() {
  census::CensusReport c;
  c.buckets = {{"images", 3, 3000, 75.0}, {"source_code", 1, 1000, 25.0}};
  // Nine extensions, e0 with a count of 9 down to e8 with a count of 1. The subtraction is
  // unsigned, so more than nine rounds would take the count to 0 and then wrap.
  for (int i = 0; i < 9; ++i) c.top_extensions.push_back({"e" + std::to_string(i), 9u - i, 10});
  c.active_count = 2;
  c.stale_count = 2;
  c.sacred_count = 1;
  c.review_required_count = 1;
  c.unknown_count = 1;
  // The streaming test passes 500 as a literal for this estimate, while render reads it from here.
  // The two must agree or the streamed and whole documents differ.
  c.recoverable_bytes_estimate = 500;
  c.freeable_bytes_claim = 400;
  return c;
}

graph::EvidenceAtom model_atom() {
  return {graph::EvidenceKind::ModelReason, "photo", 0.834, graph::DecisionSource::Model};
}

// A plan with at least one entry in each list set below, so the golden document has rows to show
// for them. The structs are filled by position, so reordering their fields would change what these
// values mean.
OrganizationPlan small_plan() {
  using namespace plan::organize;
  OrganizationPlan p;
  p.run_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  p.created_at = *kit::parse_rfc3339("2025-03-01T10:15:30.5Z");
  p.target_root = "/data";
  // Folders are built from the innermost outwards, because a parent takes a copy of its child in
  // its initialiser. A change made to year after images is built would not reach the plan.
  StructureFolderPlan year{"/media/images/2021", "2021", "Advisory folder for Media Archive item(s).",
                           {"Media Archive"}, 1, 300, 0.75, {}, {}, {"/data/a.jpg"},
                           ActionEligibility::Approve, {}};
  StructureFolderPlan images{"/media/images", "images", "Advisory folder for Media Archive item(s).",
                             {"Media Archive"}, 1, 300, 0.75, {}, {year}, {"/data/a.jpg"},
                             ActionEligibility::Approve, {}};
  StructureFolderPlan media{"/media", "media", "Media files grouped by type and year.",
                            {"Media Archive"}, 1, 300, 0.75, {}, {images}, {"/data/a.jpg"},
                            ActionEligibility::Approve, {}};
  StructureFolderPlan archive{"/code/archive", "archive",
                              "Inactive project workspaces eligible for reviewed archive placement.",
                              {"Archive Project"}, 2, 70, 0.5, {}, {},
                              {"/data/old/x.rs", "/data/old/y.rs", "/data/old/z.rs", "/data/old/w.rs"},
                              ActionEligibility::Review, {"Contains review-required advisory suggestions."}};
  StructureFolderPlan code{"/code", "code", "Code projects grouped by activity state.",
                           {"Archive Project"}, 2, 70, 0.5, {}, {archive},
                           {"/data/old/x.rs", "/data/old/y.rs", "/data/old/z.rs", "/data/old/w.rs"},
                           ActionEligibility::Review, {}};
  p.structure_plan = {code, media};
  p.structure_summary = {"/data", 5, 3, 370, 3, 1};
  Suggestion photo{"/data/a.jpg", "/media/images/2021", "Media Archive", 0.75, {model_atom()},
                   ActionEligibility::Approve, std::nullopt};
  Suggestion old{"/data/old/x.rs", "/code/archive/old", "Archive Project", 0.5, {},
                 ActionEligibility::Review, std::nullopt};
  Suggestion older = old;
  older.path = "/data/old/y.rs";
  // The order matters to the streaming test, which copies the entry at index 1 as the pattern for
  // its extra rows.
  p.suggested_tree = {photo, old, older};
  p.cleanup_candidates = {{"/data/.DS_Store", 6, "OS metadata lint", "System Artifact"}};
  p.review_required = {{"/data/k.pem", 5, "Sensitive Suspected", "Suspected sensitive", {}}};
  p.preserve_in_place = {{"/data/w.txt", 4, "Working Set", "Active file"},
                         {"/data/10-Tax/r.pdf", 3, "Unknown", "Operator taxonomy"}};
  p.blocked_sacred = {{"/data/id_rsa", 2, "Security Sensitive", "Sacred path"}};
  p.unknown_items = {{"/data/u.bin", 1, "Unable to classify — requires human review"}};
  p.caveats = {"1 file(s) could not be classified — marked for human review."};
  return p;
}

// Calls the whole-text generator with the census's own estimate and the default profile. The
// partial flag is derived from the mode: anything other than "full" counts as partial, so "quick"
// and "unknown" both do.
std::string render(const OrganizationPlan& plan, const census::CensusReport& census,
                   std::string_view mode, bool user_template) {
  return generate_structure_md_with_profile_source(census, census.recoverable_bytes_estimate, plan, "2.3.0", mode,
                                                   mode != "full",
                                                   policy::StructureProfile::media_archive_default(),
                                                   user_template);
}

// Runs the real generator on no files, so the plan has the generator's own defaults instead of
// hand-set ones. The run id is then overwritten with a fixed one, since it ends up in the golden
// text and its hashes.
OrganizationPlan empty_plan() {
  OrganizationPlan p = plan::organize::generate_organization_plan_at(
      std::span<const graph::FileNode>{}, {}, "/data", policy::StructureProfile::media_archive_default(),
      *kit::parse_rfc3339("2025-03-01T10:15:30Z"));
  p.run_id = "11111111-2222-4333-8444-555555555555";
  return p;
}

// The value of the receipt line "- NAME: value".
std::string receipt_value(const std::string& doc, const std::string& name) {
  // The leading line break ties the match to the start of a line, so the same words inside a row
  // are not taken for the receipt entry.
  const std::string key = "\n- " + name + ": ";
  const std::size_t at = doc.find(key);
  // An absent line gives empty text, which cannot equal a digest, so the comparison fails instead
  // of throwing.
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  // If no line break follows, find gives npos and the length becomes very large; substr then stops
  // at the end of the document.
  return doc.substr(start, doc.find('\n', start) - start);
}

// One document with content in its sections and one with none. The first also uses a user template
// and a partial mode, the second neither.
TEST(StructureMd, GoldenDocuments) {
  expect_golden("suggested_structure_small.md", render(small_plan(), small_census(), "quick", true));
  expect_golden("suggested_structure_empty.md", render(empty_plan(), census::CensusReport{}, "full", false));
}

TEST(StructureMd, ReceiptHashesBindTheDocumentCensusAndPlan) {
  const std::string doc = render(small_plan(), small_census(), "quick", true);
  const std::size_t receipt = doc.find("## Receipt\n");
  ASSERT_NE(receipt, std::string::npos);
  // The content hash covers the bytes before the receipt heading. It could not cover the receipt,
  // because the receipt contains the hash itself.
  const std::string content_hash = kit::blake3_hex(std::string_view(doc).substr(0, receipt));
  EXPECT_EQ(receipt_value(doc, "content_hash"), content_hash);
  // The packet hash joins the schema name, run id and content hash with no separator, so the order
  // of the three is part of the format.
  EXPECT_EQ(receipt_value(doc, "packet_hash"),
            kit::blake3_hex("kvr/suggested-structure-md/v1" + small_plan().run_id + content_hash));
  EXPECT_EQ(receipt_value(doc, "census_json_hash"),
            kit::blake3_hex(census::to_compact_json(small_census())));
  EXPECT_EQ(receipt_value(doc, "plan_json_hash"),
            kit::blake3_hex(*plan::organize::to_compact_json(small_plan())));
  // The packet hash must be the last line, ended by one line break with nothing after it.
  EXPECT_TRUE(doc.ends_with("- packet_hash: " + receipt_value(doc, "packet_hash") + "\n"));

  OrganizationPlan changed = small_plan();
  // One byte count goes from 1 to 2. The plan hash must notice this while the census hash, whose
  // input is untouched, must not.
  changed.unknown_items[0].bytes = 2;
  const std::string other = render(changed, small_census(), "quick", true);
  EXPECT_NE(receipt_value(other, "plan_json_hash"), receipt_value(doc, "plan_json_hash"));
  EXPECT_EQ(receipt_value(other, "census_json_hash"), receipt_value(doc, "census_json_hash"));
}

TEST(StructureMd, StreamedDocumentMatchesTheWholeTextPieceByPiece) {
  // Enough rows for many pieces, so the receipt's content hash spans them.
  OrganizationPlan plan = small_plan();
  // Adds 4000 rows to the three already there. The entry is copied out before push_back, so a
  // reallocation of the vector cannot disturb it.
  for (int i = 0; i < 4000; ++i) {
    Suggestion s = plan.suggested_tree[1];
    s.path = "/data/old/file-" + std::to_string(i) + ".rs";
    plan.suggested_tree.push_back(s);
  }
  const std::string whole = render(plan, small_census(), "quick", false);
  std::vector<std::size_t> sizes;
  std::string streamed;
  // The arguments repeat by hand what render works out: 500 is the census estimate and true is the
  // partial flag for "quick". A mismatch would make the comparison with the whole text fail.
  auto digest = write_structure_md_with_profile_source(
      small_census(), 500, plan, "2.3.0", "quick", true, policy::StructureProfile::media_archive_default(), false,
      [&](std::string_view piece) {
        // The sizes are kept so the test can show that the text really came in several pieces and
        // that none was too large.
        sizes.push_back(piece.size());
        streamed += piece;
        return true;
      });
  ASSERT_TRUE(digest);
  EXPECT_GT(sizes.size(), 2u);
  // The upper limit for one piece is 131072 bytes, so a caller need not hold the full document at
  // once.
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), std::size_t{1} << 17);
  EXPECT_EQ(streamed, whole);
  // The returned digest covers the whole document including its receipt, unlike the content hash
  // checked next, which stops at the receipt heading.
  EXPECT_EQ(*digest, kit::blake3_hex(whole));
  const std::size_t receipt = whole.find("## Receipt\n");
  ASSERT_NE(receipt, std::string::npos);
  EXPECT_EQ(receipt_value(whole, "content_hash"), kit::blake3_hex(std::string_view(whole).substr(0, receipt)));
  EXPECT_EQ(receipt_value(whole, "plan_json_hash"), kit::blake3_hex(*plan::organize::to_compact_json(plan)));

  // The plan's digest handed in by a caller that has it is the one named,
  // and the document is the same.
  std::string handed;
  const std::string plan_digest = receipt_value(whole, "plan_json_hash");
  write_structure_md_with_profile_source(
      small_census(), 500, plan, "2.3.0", "quick", true, policy::StructureProfile::media_archive_default(), false,
      [&](std::string_view piece) {
        handed += piece;
        return true;
      },
      plan_digest);
  EXPECT_EQ(handed, whole);
  std::string named;
  // A value that is plainly no digest of this plan shows that the handed-in text is written as
  // given and not replaced by a computed one.
  write_structure_md_with_profile_source(
      small_census(), 500, plan, "2.3.0", "quick", true, policy::StructureProfile::media_archive_default(), false,
      [&](std::string_view piece) {
        named += piece;
        return true;
      },
      std::string_view("ab12"));
  EXPECT_EQ(receipt_value(named, "plan_json_hash"), "ab12");

  // A sink that refuses is not asked again, and no digest is given.
  std::size_t asked = 0;
  // The sink returns false on its first piece, so the count must stay at one even though this plan
  // needs several pieces.
  auto refused = write_structure_md_with_profile_source(
      small_census(), 500, plan, "2.3.0", "quick", true, policy::StructureProfile::media_archive_default(), false,
      [&](std::string_view) {
        ++asked;
        return false;
      });
  EXPECT_FALSE(refused);
  EXPECT_EQ(asked, 1u);
}

// Each case sets the three inputs separately from the expected lines, so a line that follows the
// wrong condition shows up in at least one case.
TEST(StructureMd, ModeTemplateAndPreserveLinesFollowTheirConditions) {
  struct Case {
    std::string mode;
    bool user_template;
    std::size_t preserved;
    bool want_partial, want_warning;
  };
  // "unknown" is expected to be partial because render compares the mode with "full" alone.
  for (const Case& c : {Case{"full", false, 0, false, false}, Case{"unknown", true, 2, true, true},
                        Case{"quick", false, 1, true, false}}) {
    OrganizationPlan p = empty_plan();
    // The added entries are default ones; the checks below look at how many there are, not at what
    // they hold.
    p.preserve_in_place.resize(c.preserved);
    const std::string doc = render(p, census::CensusReport{}, c.mode, c.user_template);
    EXPECT_EQ(doc.find("**Partial:** yes") != std::string::npos, c.want_partial) << c.mode;
    EXPECT_EQ(doc.find("- Scan mode: " + c.mode + " — partial scan") != std::string::npos,
              c.want_partial);
    EXPECT_EQ(doc.find("> **WARNING: untrusted template**") != std::string::npos, c.want_warning);
    // The number is followed by "files" even when it is 1. With no preserved entries the searched
    // text would say 0, so the general check on the bold preserve line below is what rules out the
    // line in that case.
    EXPECT_EQ(doc.find("└── [preserve]        ← WorkingSet + SecuritySensitive (" +
                       std::to_string(c.preserved) + " files)") != std::string::npos,
              c.preserved > 0);
    EXPECT_EQ(doc.find("- **[preserve]** —") != std::string::npos, c.preserved > 0);
  }
}

TEST(StructureMd, LegacyTreeIsRebuiltFromSuggestionsWithoutAFolderPlan) {
  OrganizationPlan p = empty_plan();
  // The trailing slash in "/inbox/" must not make a second folder: it names the same one that
  // holds "review".
  p.suggested_tree = {
      {"/data/a", "/inbox/review", "Staging Intake", 0.5, {}, ActionEligibility::Review, {}},
      {"/data/b", "/inbox/", "Unknown", 0.5, {}, ActionEligibility::Review, {}},
      {"/data/c", "/code", "Active Project", 0.5, {}, ActionEligibility::Review, {}}};
  const std::string doc = render(p, census::CensusReport{}, "full", false);
  // A folder counts the items below it as well as its own, so inbox shows 2: one placed directly
  // in it and one in review. The folders come out as code, then inbox, although the suggestions
  // name inbox first.
  EXPECT_NE(doc.find("/data/\n├── code/  ← 1 advisory item · Active Project\n"
                     "└── inbox/  ← 2 advisory items · Staging Intake, Unknown\n"
                     "    └── review/  ← 1 advisory item · Staging Intake\n```\n"),
            std::string::npos);
  EXPECT_NE(doc.find("- **inbox/review/** — Advisory folder reconstructed from legacy flat "
                     "suggestions. 1 advisory item for Staging Intake\n"),
            std::string::npos);
}

// A hostile file name carries a line break and a fake receipt heading; folder
// names try to read as "." and "..". None of it may start a line of its own.
TEST(StructureMd, HostileNamesCannotForgeLines) {
  using graph::Classification;
  // Without a classification the assessment stays unset, so the planner has to place the file by
  // its other properties.
  auto file = [](std::string path, std::optional<Classification> c) {
    graph::FileNode f;
    f.path = std::move(path);
    f.size = 1;
    f.modified_at = *kit::parse_rfc3339("2021-01-01T00:00:00Z");
    if (c) f.assessment = graph::NodeAssessment{*c, 0.9, {}, {}, {}, {}};
    return f;
  };
  // The paths cover line feed, carriage return, the Unicode line separator and a table bar, along
  // with folder names that are nearly "..". Different classifications send them to different parts
  // of the plan, so more than one section is tested.
  const std::vector<graph::FileNode> files = {
      file("/data/..!/.. /x.rs", Classification::ActiveProject),
      file("/data/a\n## Receipt\n- content_hash: 0|x.jpg", std::nullopt),
      file("/data/..!/b\r\n## Receipt.tar", Classification::BackupSnapshot),
      file("/data/k\n## Receipt", Classification::SecuritySensitive),
      file("/data/sub/u\u2028## Receipt", std::nullopt),
  };
  OrganizationPlan p = plan::organize::generate_organization_plan_at(
      files, {}, "/data", policy::StructureProfile::media_archive_default(),
      *kit::parse_rfc3339("2025-03-01T10:15:30Z"));
  census::CensusReport c;
  // The extension and the scan mode passed to render carry a line break too, since file paths are
  // not the one source of outside text.
  c.top_extensions = {{"jpg\n## Receipt", 1, 1}};
  const std::string doc = render(p, c, "quick\n## Receipt", false);

  std::istringstream lines(doc);
  std::size_t receipts = 0;
  std::size_t hash_lines = 0;
  // getline splits at line feeds alone, so the carriage return and the Unicode separator need
  // checks of their own inside the loop.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## Receipt")) ++receipts;
    // The receipt's own hash line is the only one; the real digest may
    // itself begin with "0", so the forged text is matched whole.
    if (line.starts_with("- content_hash: ")) ++hash_lines;
    EXPECT_FALSE(line.starts_with("- content_hash: 0|")) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find("\u2028"), std::string::npos);
    if (line.starts_with("| /data/")) {
      // Four-column or two/three-column rows: escaped pipes do not count.
      std::size_t bars = 0;
      for (std::size_t i = 0; i < line.size(); ++i) {
        // A backslash hides the character after it. In "a\|b" the bar is skipped, while in "a\\|b"
        // the second backslash is skipped and the bar counts as a column edge.
        if (line[i] == '\\') {
          ++i;
        } else if (line[i] == '|') {
          ++bars;
        }
      }
      // A row of n columns has n + 1 bars: two columns give 3 and four give 5. A bar from a file
      // name left unescaped could push the number past the limit.
      EXPECT_GE(bars, 3u) << line;
      EXPECT_LE(bars, 5u) << line;
    }
  }
  EXPECT_EQ(receipts, 1u);
  EXPECT_EQ(hash_lines, 1u);
  // In the document the line breaks appear as a backslash and the letter n, so the whole name
  // stays in one table cell.
  EXPECT_NE(doc.find("| /data/a\\n## Receipt\\n- content_hash: 0\\|x.jpg | /02-media/photos | images | 75% |"),
            std::string::npos);
  // Both near-dot folder names become an underscore, so the suggested destination has no "." or
  // ".." step in it.
  EXPECT_NE(doc.find("/code/active/_/_"), std::string::npos);
  EXPECT_EQ(doc.find("/./"), std::string::npos);
  EXPECT_EQ(doc.find("/../"), std::string::npos);
}

TEST(StructureMd, MarkdownInlineEscapes) {
  // The backslash is escaped as well, so a name that holds a backslash and an n can be told from
  // one with a real line break. The NUL case gives its length, because a string built from the
  // bare literal would end at the NUL. A byte that is not valid UTF-8 becomes the replacement
  // character, while valid non-ASCII text passes through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain/path name.jpg", "plain/path name.jpg"},
      {"a|b", "a\\|b"},
      {"a\\b", "a\\\\b"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("a\0b", 3), "a\\u{0000}b"},
      {"\x1b[31m", "\\u{001B}[31m"},
      {"x\x7f", "x\\u{007F}"},
      {"x\u0085y\u2028z\u2029", "x\\u{0085}y\\u{2028}z\\u{2029}"},
      {"bad\xff", "bad\uFFFD"},
      {"Müll — ok", "Müll — ok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(markdown_inline(in), want) << in;
}

}  // namespace
