/*
 * Checks how a bundle document in TOML becomes a BundleConfig, and the exact error text when it
 * does not. Many cases take the text of the base bundle, alter it by plain text search with the
 * helpers below, and hand it to parse_bundle; error_text folds the outcome into one string to
 * compare. The key spelling, spacing, blank lines and line numbers of bundles/base/bundle.toml are
 * therefore part of what these tests rely on. The LoadBundle tests go through load_bundle instead,
 * where reading the file can fail before parsing begins.
 */
#include "policy/bundle.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "policy/base_bundle.h"
#include "support/temp_dir.h"

namespace policy {
namespace {

namespace fs = std::filesystem;

const std::string kSourceFile = std::string(VD_SOURCE_DIR) + "/bundles/base/bundle.toml";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The base bundle with each (from, to) edit applied to the first
// occurrence of `from`.
std::string edited(const std::vector<std::pair<std::string, std::string>>& edits) {
  // Edits run in order on the same copy, so a later one also sees the text put in by an earlier
  // one. A `from` that is not found fails the test but leaves the text as it is, because replacing
  // at npos would throw.
  std::string text(base_bundle_text());
  for (const auto& [from, to] : edits) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// The base bundle without the section headed `header`.
std::string without_section(std::string_view header) {
  std::string text(base_bundle_text());
  std::size_t start = text.find(header);
  // A section is taken to end at the first blank line after its header, so one with a blank line
  // inside would be cut only in part. A header that does not occur makes the erase throw
  // std::out_of_range.
  std::size_t end = text.find("\n\n", start);
  text.erase(start, end == std::string::npos ? std::string::npos : end + 2 - start);
  return text;
}

// The base bundle with the section headed `header` given instead as the
// root-level line `line` (a section written as one value).
std::string section_as_value(std::string_view header, const std::string& line) {
  // The line has to come before the first section header; placed later, TOML would read it as a
  // key of whichever section stands above it.
  return line + "\n" + without_section(header);
}

std::string error_text(std::string_view document) {
  // The fixed label `t.toml` appears in the error texts the tests expect. Success gives the word
  // "loaded", so accepted and refused documents can share one table of expected strings.
  auto loaded = parse_bundle(document, "t.toml");
  return loaded ? std::string("loaded") : to_string(loaded.error());
}

// The last line of an error text: the reader's message.
std::string last_line(const std::string& text) {
  std::string_view view = text;
  // Error texts may end in a newline, which has to go first, or the search below would stop at it
  // and return an empty line.
  if (view.ends_with('\n')) view.remove_suffix(1);
  std::size_t newline = view.rfind('\n');
  return std::string(newline == std::string_view::npos ? view : view.substr(newline + 1));
}

TEST(BaseBundle, EmbeddedTextIsTheSourceFileAndLoads) {
  EXPECT_EQ(base_bundle_file(), kSourceFile);
  // Compared byte by byte, so an edit to bundle.toml fails here until the embedded text carries
  // the same change.
  EXPECT_EQ(base_bundle_text(), read_all(kSourceFile));

  auto parsed = parse_bundle(base_bundle_text(), kEmbeddedBundleLabel);
  ASSERT_TRUE(parsed) << to_string(parsed.error());
  const BundleConfig& b = *parsed;
  EXPECT_EQ(b.bundle.id, "kvr.dorrik.base.v1");
  EXPECT_EQ(b.bundle.description,
            "Default configuration for Vantrel Dorrik \xE2\x80\x94 generic, no domain specialization");
  EXPECT_FALSE(b.bundle.parent);
  EXPECT_EQ(b.confidence.exact_duplicate_threshold, 1.0);
  EXPECT_EQ(b.confidence.perceptual_duplicate_threshold, 0.95);
  EXPECT_EQ(b.model.timeout_seconds, 30u);
  EXPECT_EQ(b.model.fallback, "deterministic_only");
  // The count is asserted before the list is indexed: with 22 patterns the last valid index is 21,
  // the highest one read below.
  ASSERT_EQ(b.sacred_paths.patterns.size(), 22u);
  EXPECT_EQ(b.sacred_paths.patterns[15], "**/service-account*.json");
  EXPECT_EQ(b.sacred_paths.patterns[16], "**/PIONEER/**");
  EXPECT_EQ(b.sacred_paths.patterns[21], "**/PIONEER/**/*.2EX");
  EXPECT_EQ(b.sacred_paths.database_extensions, (std::vector<std::string>{"db", "sqlite", "sqlite3"}));
  EXPECT_EQ(b.sacred_paths.app_bundle_extensions, (std::vector<std::string>{"app"}));
  EXPECT_FALSE(b.actions.allow_delete);
  EXPECT_EQ(b.actions.default_risk_level, "Medium");
  // This is 10 GiB (10 * 1024^3), more than the 4294967295 a 32-bit field could hold.
  EXPECT_EQ(b.scanning.hash_sample_threshold_bytes, 10737418240u);
  EXPECT_EQ(b.scanning.hash_sample_head_bytes, 1048576u);
  EXPECT_EQ(b.scanning.ollama_backpressure_limit, 10u);
  // Optional sections are asserted present before use, since reading through an empty optional is
  // undefined.
  ASSERT_TRUE(b.candidates);
  EXPECT_EQ(b.candidates->size_candidate_max_group, 50u);
  EXPECT_EQ(b.candidates->max_groups_to_hash, 200u);
  ASSERT_TRUE(b.cold_start);
  EXPECT_EQ(b.cold_start->quick_inventory_depth, 2u);
  EXPECT_EQ(b.cold_start->metadata_only_threshold_bytes, 5368709120u);
  ASSERT_TRUE(b.budget);
  EXPECT_EQ(b.budget->max_scan_time_seconds, 3600u);

  // The same bundle read from disk must agree with the embedded one; the pattern list stands in
  // for the whole here.
  auto loaded = load_bundle(std::string(base_bundle_file()));
  ASSERT_TRUE(loaded) << to_string(loaded.error());
  EXPECT_EQ(loaded->sacred_paths.patterns, b.sacred_paths.patterns);
}

// The [model] section as four values in field order.
std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string> model_of(const BundleConfig& b) {
  // The array form of [model] gives its values in this same order, so the rows that use it can be
  // compared directly.
  return {b.model.max_calls_percent, b.model.max_calls_absolute, b.model.timeout_seconds, b.model.fallback};
}

// Each row holds a whole document and a callback that checks what was read from it. The callbacks
// capture locals of this test by reference, which holds because they run in the loop below, before
// those locals end.
TEST(ParseBundle, AcceptsLenientKeysAndExactTypes) {
  using Model = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string>;
  // The values of [model] in the base bundle. A row that compares against them shows that its
  // changes elsewhere, or its other way of writing the section, left these four values alone.
  const Model base_model{5, 500, 30, "deterministic_only"};
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const BundleConfig&)> expect;  // what was read
  };
  const std::vector<Case> cases = {
      {"sections in another order",
       without_section("[bundle]") + "\n[bundle]\nid = \"x\"\nname = \"n\"\nversion = \"1\"\n"
                                     "description = \"d\"\nengine_compatibility = \"*\"\n",
       [&](const BundleConfig& b) {
         EXPECT_EQ(b.bundle.id, "x");
         EXPECT_EQ(b.bundle.name, "n");
         EXPECT_EQ(b.bundle.version, "1");
         EXPECT_EQ(b.bundle.description, "d");
         EXPECT_EQ(b.bundle.engine_compatibility, "*");
         // [bundle] now comes last, and the sections that moved ahead of it must still be read in
         // full.
         EXPECT_EQ(model_of(b), base_model);
         EXPECT_EQ(b.sacred_paths.patterns.size(), 22u);
       }},
      {"unknown section, keys and root values of any type",
       "top = 1979-05-27\nlist = [1, \"a\"]\n[extra]\nx = 1\n" +
           edited({{"[model]\n", "[model]\nsurprise = { a = [1.5] }\n"},
                   {"[budget]\n", "[Budget]\nmax_model_calls = \"ignored\"\n[budget]\n"}}),
       [&](const BundleConfig& b) {
         EXPECT_EQ(model_of(b), base_model);
         // An ASSERT inside a callback returns from that callback alone: it guards the next lines,
         // and the loop then goes on to the next row.
         ASSERT_TRUE(b.budget);
         EXPECT_EQ(b.budget->max_model_calls, 500u);  // from [budget], not [Budget]
         EXPECT_EQ(b.budget->fallback_on_exhaustion, "deterministic_only");
       }},
      {"optional sections omitted",
       [] {
         std::string text = without_section("[candidates]");
         text.erase(text.find("[cold_start]"));  // and [budget], the last section
         return text;
       }(),
       [&](const BundleConfig& b) {
         EXPECT_FALSE(b.candidates);
         EXPECT_FALSE(b.cold_start);
         EXPECT_FALSE(b.budget);
         // [scanning] is not optional and stays in the text, so a wrong cut that took more than
         // the three optional sections would show here.
         EXPECT_EQ(b.scanning.ollama_backpressure_limit, 10u);
       }},
      {"inline table section",
       section_as_value("[model]", "model = { max_calls_percent = 5, max_calls_absolute = 500, "
                                   "timeout_seconds = 30, fallback = \"deterministic_only\" }"),
       [&](const BundleConfig& b) { EXPECT_EQ(model_of(b), base_model); }},
      {"dotted keys section",
       section_as_value("[model]", "model.max_calls_percent = 5\nmodel.max_calls_absolute = 500\n"
                                   "model.timeout_seconds = 30\nmodel.fallback = \"x\""),
       [](const BundleConfig& b) { EXPECT_EQ(model_of(b), (Model{5, 500, 30, "x"})); }},
      {"section as an array of its values, extras ignored",
       section_as_value("[model]", "model = [6, 501, 31, \"deterministic_only\", \"extra\"]"),
       [](const BundleConfig& b) { EXPECT_EQ(model_of(b), (Model{6, 501, 31, "deterministic_only"})); }},
      {"integer notations and limits",
       edited({{"max_calls_percent = 5", "max_calls_percent = 0x7"},
               {"max_calls_absolute = 500", "max_calls_absolute = 4_294_967_295"},
               {"timeout_seconds = 30", "timeout_seconds = 0b11110"},
               {"= 10_737_418_240", "= 9223372036854775807"}}),
       [](const BundleConfig& b) {
         // 0x7 is 7, 0b11110 is 16 + 8 + 4 + 2 = 30, and 4_294_967_295 is 2^32 - 1, the largest
         // value a u32 takes. One more is refused in the next test.
         EXPECT_EQ(model_of(b), (Model{7, 4'294'967'295u, 30, "deterministic_only"}));
         // This is 2^63 - 1, the largest integer a signed 64-bit TOML integer can hold, although
         // the field itself is unsigned.
         EXPECT_EQ(b.scanning.hash_sample_threshold_bytes, 9'223'372'036'854'775'807u);
       }},
      {"integer where a real is expected, any risk text, parent",
       edited({{"perceptual_duplicate_threshold = 0.95", "perceptual_duplicate_threshold = 1"},
               {"exact_duplicate_threshold = 1.0", "exact_duplicate_threshold = 1"},
               {"\"Medium\"", "\"whatever\""},
               {"engine_compatibility", "parent = \"kvr.other\"\nengine_compatibility"}}),
       [](const BundleConfig& b) {
         EXPECT_EQ(b.confidence.perceptual_duplicate_threshold, 1.0);
         EXPECT_EQ(b.confidence.exact_duplicate_threshold, 1.0);
         // The risk level is taken as free text at this stage; an unknown word is no parse error.
         EXPECT_EQ(b.actions.default_risk_level, "whatever");
         EXPECT_EQ(b.bundle.parent, "kvr.other");
       }},
      {"empty extension lists, one real pattern among empty ones",
       edited({{"[\"db\", \"sqlite\", \"sqlite3\"]", "[]"},
               {"[\"app\"]", "[]"},
               {"patterns = [", "patterns = [\"**\", \"\","}}),
       [](const BundleConfig& b) {
         // Both extension lists may be empty, unlike the pattern list, which the Invariants test
         // shows being refused when empty.
         EXPECT_TRUE(b.sacred_paths.database_extensions.empty());
         EXPECT_TRUE(b.sacred_paths.app_bundle_extensions.empty());
         // Two entries were put in front of the base bundle's 22. Both are kept as written, the
         // empty one too, and the old first pattern moves to index 2.
         ASSERT_EQ(b.sacred_paths.patterns.size(), 24u);
         EXPECT_EQ(b.sacred_paths.patterns[0], "**");
         EXPECT_EQ(b.sacred_paths.patterns[1], "");
         EXPECT_EQ(b.sacred_paths.patterns[2], "**/.git/**");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = parse_bundle(c.text, "t.toml");
    // Unlike an ASSERT in a callback, this one ends the whole test, so the rows after a refused
    // document do not run.
    ASSERT_TRUE(loaded) << to_string(loaded.error());
    c.expect(*loaded);
  }

  auto omitted = parse_bundle(without_section("[candidates]"), "t.toml");
  ASSERT_TRUE(omitted);
  EXPECT_FALSE(omitted->candidates);
  auto no_cap = parse_bundle(edited({{"max_groups_to_hash = 200", ""}}), "t.toml");
  ASSERT_TRUE(no_cap);
  // The key may be missing while its section stays, so `candidates` is still set and can be read
  // through.
  EXPECT_FALSE(no_cap->candidates->max_groups_to_hash);
  auto integer = parse_bundle(edited({{"= 0.95", "= 1"}}), "t.toml");
  ASSERT_TRUE(integer);
  EXPECT_EQ(integer->confidence.perceptual_duplicate_threshold, 1.0);
}

// Covers which fault is reported and how it is worded. The rows compare the reader's last line
// alone, so they do not depend on where in the document the fault lies.
TEST(ParseBundle, RefusesTheFirstFaultInDocumentOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // the last line of the reader's text
  };
  // The wording separates a wrong type from a right type out of range: "30" in quotes is an
  // invalid type for a u32, while -1 and 4294967296 (2^32) are invalid values. A section that may
  // be left out must still be complete once written, as the emptied [budget] shows. In array form
  // even an optional field needs its place: two values for [candidates] are refused because three
  // are expected.
  const std::vector<Case> cases = {
      {"empty document", "", "missing field `bundle`"},
      {"bundle alone", "[bundle]\nid = \"x\"\nname = \"n\"\nversion = \"1\"\ndescription = \"d\"\n"
                       "engine_compatibility = \"*\"\n",
       "missing field `confidence`"},
      {"section names are case-sensitive", edited({{"[bundle]", "[Bundle]"}}),
       "missing field `bundle`"},
      {"bad value before missing section",
       [] {
         std::string text = without_section("[scanning]");
         // The count 20 is the length of `timeout_seconds = 30` and has to change with it. The
         // document now has two faults, and the bad value in a section that is present is reported
         // ahead of the missing [scanning].
         text.replace(text.find("timeout_seconds = 30"), 20, "timeout_seconds = \"30\"");
         return text;
       }(),
       "invalid type: string \"30\", expected u32"},
      {"empty budget", edited({{"max_model_calls = 500\nmax_embedding_calls = 2000\n"
                                "max_scan_time_seconds = 3600\nenforce_hard_cap = true\n"
                                "fallback_on_exhaustion = \"deterministic_only\"\n", ""}}),
       "missing field `max_model_calls`"},
      {"missing key inside a section", edited({{"version = \"1.0.0\"\n", ""}}),
       "missing field `version`"},
      {"parent not text", edited({{"engine_compatibility", "parent = 5\nengine_compatibility"}}),
       "invalid type: integer `5`, expected a string"},
      {"negative u32", edited({{"max_calls_percent = 5", "max_calls_percent = -1"}}),
       "invalid value: integer `-1`, expected u32"},
      {"u32 overflow", edited({{"timeout_seconds = 30", "timeout_seconds = 4294967296"}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative u64", edited({{"hash_sample_head_bytes = 1_048_576", "hash_sample_head_bytes = -1"}}),
       "invalid value: integer `-1`, expected u64"},
      {"float for u64", edited({{"hash_sample_head_bytes = 1_048_576", "hash_sample_head_bytes = 1.0"}}),
       "invalid type: floating point `1.0`, expected u64"},
      {"text for a count", edited({{"size_candidate_max_group = 50", "size_candidate_max_group = \"50\""}}),
       "invalid type: string \"50\", expected usize"},
      {"integer for boolean", edited({{"allow_delete = false", "allow_delete = 0"}}),
       "invalid type: integer `0`, expected a boolean"},
      {"text for real", edited({{"= 0.95", "= \"high\""}}),
       "invalid type: string \"high\", expected f64"},
      {"text for list", edited({{"app_bundle_extensions = [\"app\"]", "app_bundle_extensions = \"app\""}}),
       "invalid type: string \"app\", expected a sequence"},
      {"non-text list element", edited({{"[\"app\"]", "[\"app\", 7]"}}),
       "invalid type: integer `7`, expected a string"},
      {"table for list", edited({{"[\"app\"]", "{ a = 1 }"}}),
       "invalid type: map, expected a sequence"},
      {"short array section", section_as_value("[model]", "model = [5, 500]"),
       "invalid length 2, expected struct ModelConfig with 4 elements"},
      {"array section with optional field missing",
       section_as_value("[candidates]", "candidates = [1024, 50]"),
       "invalid length 2, expected struct CandidateConfig with 3 elements"},
      {"integer section", section_as_value("[model]", "model = 5"),
       "invalid type: integer `5`, expected struct ModelConfig"},
      {"date-time section", section_as_value("[model]", "model = 1979-05-27T07:32:00Z"),
       "missing field `max_calls_percent`"},
  };
  for (const Case& c : cases) {
    const std::string prefix = "Parse error in t.toml: ";
    std::string text = error_text(c.text);
    // If a document loads by mistake the text is just "loaded", shorter than the prefix, and the
    // substr below would throw. The assert stops the test first and shows the row.
    ASSERT_TRUE(text.starts_with(prefix)) << c.name << ": " << text;
    EXPECT_EQ(last_line(text.substr(prefix.size())), c.message) << c.name << ": " << text;
  }
}

TEST(ParseBundle, ErrorTextsPointIntoTheDocument) {
  EXPECT_EQ(error_text(""), "Parse error in t.toml: missing field `bundle`\n");
  EXPECT_EQ(error_text(edited({{"timeout_seconds = 30", "timeout_seconds = \"30\""}})),
            "Parse error in t.toml: TOML parse error at line 19, column 19\n"
            "   |\n"
            "19 | timeout_seconds = \"30\"\n"
            "   |                   ^^^^\n"
            "invalid type: string \"30\", expected u32\n");
  // A missing key is reported at its section.
  EXPECT_EQ(error_text(edited({{"fallback = \"deterministic_only\"\n", ""}})),
            "Parse error in t.toml: TOML parse error at line 16, column 1\n"
            "   |\n"
            "16 | [model]\n"
            "   | ^^^^^^^\n"
            "missing field `fallback`\n");
  // Columns count characters: the em dash before the fault is one column.
  std::string syntax = error_text("a = \"\xE2\x80\x94\" b\n");
  // Counted in characters, `b` is the ninth; counted in bytes it would be the eleventh, since the
  // em dash takes three. Just the start is compared, which leaves the parser's own message open.
  EXPECT_TRUE(syntax.starts_with("Parse error in t.toml: TOML parse error at line 1, column 9\n"
                                 "  |\n"
                                 "1 | a = \"\xE2\x80\x94\" b\n"
                                 "  |         ^\n"))
      << syntax;
  std::string twice = error_text(edited({{"timeout_seconds = 30", "timeout_seconds = 30\ntimeout_seconds = 31"}}));
  EXPECT_TRUE(twice.starts_with("Parse error in t.toml: TOML parse error at line 20, column ")) << twice;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A document nested deeper than the reader's limit is refused before it is
// parsed (the parser builds nested tables by recursion); the text names the
// depth and where it is passed. Brackets and dots that are no nesting (in
// strings, comments and numbers) do not count, and nesting up to the limit
// loads.
TEST(ParseBundle, NestingDeeperThanTheLimitIsRefusedBeforeParsing) {
  const std::string rest = " levels deep\n";
  struct Deep {
    std::string name;
    std::string text;
    std::string at;  // "line L, column C"
  };
  // The place given is where level 129 opens. In the first row the names stand at columns 2, 4, 6
  // and so on, which puts name 129 at 258. In the second, 128 names and the array itself make 129
  // levels, so the last name, at 257, passes the limit. The last name of a dotted key holds the
  // value and is no level: a header of 100 names leaves room for 28 tables in the key below it,
  // and the 29th starts at column 57.
  const std::vector<Deep> deep = {
      {"table header of 50,000 parts", "[" + repeated("a.", 49999) + "a]\nx = 1\n", "line 1, column 258"},
      {"array of tables", "[[" + repeated("a.", 127) + "a]]\n", "line 1, column 257"},
      {"dotted key", "b = 1\n" + repeated("a.", 49999) + "a = 1\n", "line 2, column 257"},
      {"header and key together", "[" + repeated("a.", 99) + "a]\n" + repeated("b.", 29) + "b = 1\n",
       "line 2, column 57"},
      {"inline tables", "x = " + repeated("{ a = ", 300) + "1" + repeated(" }", 300) + "\n", "line 1, column 773"},
      {"arrays", "x = " + repeated("[", 50000) + repeated("]", 50000) + "\n", "line 1, column 133"},
      {"arrays over lines", "x = [\n" + repeated("  [ # [[[\n", 200) + "\n", "line 129, column 3"},
      {"dotted keys in inline tables",
       "x = { " + repeated("a.", 63) + "a = { " + repeated("b.", 64) + "b = 1 } }\n", "line 1, column 265"},
  };
  for (const Deep& c : deep) {
    SCOPED_TRACE(c.name);
    // The documents have no [bundle] section, yet the depth is what gets reported, as the check
    // runs before any section is looked for.
    EXPECT_EQ(error_text(c.text), "Parse error in t.toml: nesting deeper than 128 levels at " + c.at +
                                      ": table headers, dotted keys, arrays and inline tables may nest at most 128" +
                                      rest);
  }
  const std::vector<std::pair<std::string, std::string>> fine = {
      {"128 levels", "[x" + repeated(".a", 126) + "]\ny = 1\n"},
      {"arrays 128 levels deep", "a = " + repeated("[", 127) + repeated("]", 127) + "\n"},
      {"array of tables at 128 levels", "[[x" + repeated(".a", 126) + "]]\n"},
      {"brackets and dots in strings and comments",
       "s = \"" + repeated("[{a.", 500) + "\"\nt = '" + repeated("[a.", 500) + "'\n# " + repeated("[a.", 500) +
           "\nu = \"\"\"\n[" + repeated("a.", 500) + "a]\n\"\"\"\nv = '''\n" + repeated("{[", 500) + "\n'''\n" +
           "\"" + repeated("q.", 200) + "\" = 1\n"},
      {"numbers and dates", "n = [" + repeated("1.5, 2e3, 1979-05-27T07:32:00Z, ", 300) + "]\n"},
  };
  for (const auto& [name, extra] : fine) {
    SCOPED_TRACE(name);
    // The extra text goes in front because its root-level keys would otherwise belong to the last
    // section of the bundle.
    auto loaded = parse_bundle(extra + "\n" + std::string(base_bundle_text()), "t.toml");
    EXPECT_TRUE(loaded) << to_string(loaded.error());
  }
}

// Every table and array below the document's own table is one level,
// whichever way it is written: one tree as deep as the limit loads in
// every form, and one level deeper is refused in every form.
TEST(ParseBundle, OneTreeIsAsDeepInEveryForm) {
  // Gives `n` names joined by dots, so 3 gives `a.a.a`. `n` must be at least 1, since 0 would wrap
  // round in the unsigned n - 1.
  auto parts = [](std::size_t n) { return repeated("a.", n - 1) + "a"; };
  // A document whose tables and arrays nest `d` deep, written in one form.
  struct Form {
    std::string name;
    std::function<std::string(std::size_t)> text;
  };
  // Each form adjusts its count to reach exactly `d` levels. A dotted key needs d + 1 names
  // because the last one holds the value; an array of tables needs d - 1 because the array is a
  // level of its own. The mixed form splits `d`: 128 gives 64 header names, 32 tables from a key
  // of 33 names and 32 arrays, and for 129 the odd level goes to the arrays, making 33.
  const std::vector<Form> forms = {
      {"table header", [&](std::size_t d) { return "[" + parts(d) + "]\nv = 1\n"; }},
      {"dotted key", [&](std::size_t d) { return parts(d + 1) + " = 1\n"; }},
      {"array of tables", [&](std::size_t d) { return "[[" + parts(d - 1) + "]]\nv = 1\n"; }},
      {"arrays", [&](std::size_t d) { return "x = " + repeated("[", d) + "1" + repeated("]", d) + "\n"; }},
      {"empty arrays", [&](std::size_t d) { return "x = " + repeated("[", d) + repeated("]", d) + "\n"; }},
      {"inline tables", [&](std::size_t d) { return "x = " + repeated("{ a = ", d) + "1" + repeated(" }", d) + "\n"; }},
      {"header, dotted key and array",
       [&](std::size_t d) { return "[" + parts(d / 2) + "]\n" + parts(d / 4 + 1) + " = " +
                                   repeated("[", d - d / 2 - d / 4) + repeated("]", d - d / 2 - d / 4) + "\n"; }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // The accepted depth needs the base bundle behind it to load at all, while the refused one
    // below can stand alone because it never gets as far as the sections.
    auto at_limit = parse_bundle(form.text(128) + "\n" + std::string(base_bundle_text()), "t.toml");
    EXPECT_TRUE(at_limit) << to_string(at_limit.error());
    EXPECT_TRUE(error_text(form.text(129)).starts_with("Parse error in t.toml: nesting deeper than 128 levels at "))
        << error_text(form.text(129));
  }
}

// Covers the rules checked on documents that are valid TOML with the right types: at least one
// pattern with something left in its core, and an exact-duplicate threshold of 1.0. Here the whole
// error text is compared, and it carries no file name or position.
TEST(ParseBundle, Invariants) {
  const std::string empty_patterns =
      "Invariant violation: Invariant 10: sacred_paths.patterns cannot be empty \xE2\x80\x94 would "
      "weaken safety";
  const std::string no_core = empty_patterns + " (every pattern reduces to an empty core)";
  const std::string threshold =
      "Invariant violation: exact_duplicate_threshold must be 1.0 (binary match)";
  std::string base(base_bundle_text());
  std::size_t open = base.find("patterns = [");
  // The first `]` directly followed by a newline is taken as the end of the list. The replacement
  // below runs up to and including that bracket and leaves the newline in place.
  std::size_t close = base.find("]\n", open);
  auto with_patterns = [&](const std::string& list) {
    std::string text = base;
    text.replace(open, close + 1 - open, "patterns = " + list);
    return text;
  };
  auto with_threshold = [&](const std::string& value) {
    return edited({{"exact_duplicate_threshold = 1.0", "exact_duplicate_threshold = " + value}});
  };
  struct Case {
    std::string text;
    std::string expected;
  };
  // Patterns made up of stars and slashes count as empty, but one real pattern beside them is
  // enough. The threshold may be off by one double-precision epsilon, about 2.2e-16:
  // 1.0000000000000002 and 0.9999999999999998 lie exactly that far from 1 and load, while the
  // values at two epsilons above and one and a half below are refused. Infinity and NaN are valid
  // TOML floats and must fail as well.
  const std::vector<Case> cases = {
      {with_patterns("[]"), empty_patterns},
      {with_patterns("[\"\"]"), no_core},
      {with_patterns("[\"**\", \"*\", \"**/**\", \"/**\"]"), no_core},
      {with_patterns("[\"**\", \"**/.git/**\"]"), "loaded"},
      {with_threshold("1.0000000000000002"), "loaded"},
      {with_threshold("0.9999999999999998"), "loaded"},
      {with_threshold("1.0000000000000004"), threshold},
      {with_threshold("0.9999999999999997"), threshold},
      {with_threshold("0.99"), threshold},
      {with_threshold("inf"), threshold},
      {with_threshold("nan"), threshold},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.text), c.expected) << c.text.substr(0, 0);
  // Both broken: the pattern invariant is reported.
  std::string both = with_patterns("[]");
  // The count 31 is the length of the text searched for and has to follow any change to it.
  both.replace(both.find("exact_duplicate_threshold = 1.0"), 31, "exact_duplicate_threshold = 0.5");
  EXPECT_EQ(error_text(both), empty_patterns);
}

// Gives each test its own temporary folder, since GoogleTest builds a new fixture object for every
// test. `write` puts a file straight into that folder and creates no subfolders.
class LoadBundle : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& content) {
    fs::path path = dir_ / name;
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before a test loads it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Must stay declared ahead of `dir_`, which is initialized from it: members are built in the
  // order of their declaration.
  const vd_test::TempDir tmp_{"policy-load"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(LoadBundle, ReadFailuresAreIoErrors) {
  struct Case {
    fs::path path;
    std::string message;
  };
  // The byte FC is ü in Latin-1 but cannot occur in UTF-8. The text is turned down while being
  // read, so the error is of kind Io and not Parse, although the file opens normally.
  fs::path invalid = write("latin1.toml", edited({{"Base Bundle", "Base B\xFCndle"}}));
  const std::vector<Case> cases = {
      {dir_ / "absent.toml", "No such file or directory"},
      {dir_, "Is a directory"},
      {invalid, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto loaded = load_bundle(c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().kind, PolicyError::Kind::Io);
    EXPECT_EQ(to_string(loaded.error()), "IO error reading " + c.path.string() + ": " + c.message);
  }
  // The byte FF in the name is not valid UTF-8, so the message shows the replacement character
  // U+FFFD (EF BF BD) in its place and stays readable as text.
  auto odd_name = load_bundle(dir_ / "b\xFF.toml");
  ASSERT_FALSE(odd_name);
  EXPECT_EQ(to_string(odd_name.error()),
            "IO error reading " + (dir_ / "b\xEF\xBF\xBD.toml").string() + ": No such file or directory");
}

TEST_F(LoadBundle, ParseErrorsNameTheFile) {
  fs::path path = write("bad.toml", "[bundle]\nid = \n");
  auto loaded = load_bundle(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, PolicyError::Kind::Parse);
  EXPECT_TRUE(to_string(loaded.error()).starts_with("Parse error in " + path.string() +
                                                    ": TOML parse error at line 2, column "))
      << to_string(loaded.error());
}

}  // namespace
}  // namespace policy
