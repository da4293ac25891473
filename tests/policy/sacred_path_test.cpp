/*
 * Tests how paths are matched against protected patterns and extensions, from reducing a pattern
 * to its core up to the whole predicate. The path tables go through expect_answers, which asks
 * each question once with compiled rules and once with the plain configuration, so both forms have
 * to agree. The global operator new and delete are replaced for the whole test program; a
 * thread-local switch and counter then let the last test show that calls with compiled rules
 * allocate nothing.
 */
#include "policy/sacred_path.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/path_text.h"
#include "policy/base_bundle.h"
#include "policy/bundle.h"

// Counts operator new calls made on this thread while counting is on, so a
// test can show that a call allocates nothing.
namespace {
// Off by default, so that setup and the test framework do not count. Being per thread, the pair
// also ignores allocations made on other threads.
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// malloc(0) may return null, which would look like a failed allocation, so a size of zero asks for
// one byte. Failure is returned as null because the throwing and the nothrow forms share this
// function.
void* counted_alloc(std::size_t size) noexcept {
  if (counting) ++allocations;
  return std::malloc(size ? size : 1);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
// Goes through the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
// The forms of delete here all end in free, because the memory handed out above comes from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace policy {
namespace {

// Parses the embedded text on first use and shares the result between the tests. The call to
// value() relies on that text being a valid bundle.
const SacredPathConfig& base_config() {
  static const SacredPathConfig config =
      parse_bundle(base_bundle_text(), kEmbeddedBundleLabel).value().sacred_paths;
  return config;
}

TEST(PatternCore, ReducesAffixesInOrder) {
  struct Case {
    std::string pattern;
    std::string core;
  };
  const std::vector<Case> cases = {
      {"**/.git/**", ".git"},
      {"**/**/id_rsa", "id_rsa"},
      {"**/*.pem", ".pem"},
      {"**/PIONEER/**", "pioneer"},
      {"**/ALPHATHETA REC/**", "alphatheta rec"},
      {"**/service-account*.json", "service-account*.json"},
      {"**/PIONEER/**/*.DAT", "pioneer/**/*.dat"},
      {"*/x", "/x"},  // a single leading asterisk leaves the separator
      {"***/a", "/a"},
      {"a/***", "a/"},
      {"a/**/**", "a"},
      {"logs/", "logs/"},
      {"", ""},
      {"**", ""},
      {"*", ""},
      {"**/**", ""},
      {"**/", ""},
      {"/**", ""},
      {"\xC4\xB0X", "i\xCC\x87x"},  // U+0130 lowers to i + combining dot above
  };
  for (const Case& c : cases) EXPECT_EQ(pattern_core(c.pattern), c.core) << c.pattern;
}

// Trailing separators and "." components are skipped when looking for the name, while a final ".."
// gives no name. A leading dot alone does not start an extension, so ".db" has none but "..db" has
// "db". "name." has an empty extension, which differs from having none.
TEST(PathParts, FileNameAndExtension) {
  struct Case {
    std::string path;
    std::string name;
    std::optional<std::string> extension;
  };
  const std::vector<Case> cases = {
      {"/a/b", "b", std::nullopt},
      {"/a/b/", "b", std::nullopt},
      {"/a/b/.", "b", std::nullopt},
      {"/a/b/.//", "b", std::nullopt},
      {"a", "a", std::nullopt},
      {"/a/..", "", std::nullopt},
      {"/", "", std::nullopt},
      {"/.", "", std::nullopt},
      {".", "", std::nullopt},
      {"./", "", std::nullopt},
      {"", "", std::nullopt},
      {"/u/app.db", "app.db", "db"},
      {"/u/a.tar.db", "a.tar.db", "db"},
      {"/u/.db", ".db", std::nullopt},
      {"/u/..db", "..db", "db"},
      {"/u/name.", "name.", ""},
      {"/x.app/", "x.app", "app"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
    // The kit function reports a path without a name as an empty optional, the policy one as empty
    // text, so value_or brings them to the same form.
    EXPECT_EQ(path_file_name(c.path), kit::path_file_name(c.path).value_or("")) << c.path;
    auto extension = file_name_extension(path_file_name(c.path));
    EXPECT_EQ(extension, c.extension) << c.path;
    EXPECT_EQ(extension, kit::path_extension(c.path)) << c.path;
  }
}

struct PathCase {
  std::string path;
  bool sacred;
};

void expect_answers(const SacredPathConfig& config, const std::vector<PathCase>& cases) {
  const SacredPathRules rules = compile_sacred_paths(config);
  for (const PathCase& c : cases) {
    EXPECT_EQ(is_sacred_path(c.path, rules), c.sacred) << c.path;
    EXPECT_EQ(is_sacred_path(c.path, config), c.sacred) << c.path;
  }
}

// A core matches anywhere in the lowered path, so it reaches further than the pattern suggests:
// .gitignore is protected along with .git, deck.keynote along with site.key, and Pioneer
// Square.mp3 along with the PIONEER folder. Some false rows come close but lack one character, as
// git-notes.txt lacks the dot.
TEST(IsSacredPath, BaseBundlePatterns) {
  expect_answers(base_config(), {
      {"/Users/op/code/site/.git/config", true},
      {"/Users/op/code/site/.gitignore", true},
      {"/Users/op/code/site/.github/workflows/ci.yml", true},
      {"/Users/op/code/site/git-notes.txt", false},
      {"/Users/op/.ssh/known_hosts", true},
      {"/Users/op/.ssh", true},
      {"/Users/op/ssh-notes.txt", false},
      {"/Users/op/.gnupg/pubring.kbx", true},
      {"/Users/op/gnupg.txt", false},
      {"/Users/op/keys/server.PEM", true},
      {"/Users/op/x.pem/y", true},
      {"/Users/op/pem/readme.txt", false},
      {"/Users/op/tls/site.key", true},
      {"/Users/op/Talks/deck.keynote", true},
      {"/Users/op/keys/readme.txt", false},
      {"/Users/op/certs/me.p12", true},
      {"/Users/op/certs/me.pfx", true},
      {"/Users/op/certs/store.jks", true},
      {"/Users/op/backup/id_rsa.pub", true},
      {"/Users/op/id_rsa_old/notes.txt", true},
      {"/Users/op/id-rsa.txt", false},
      {"/Users/op/keys/id_ed25519", true},
      {"/Users/op/keys/id_ecdsa", true},
      {"/Users/op/app/.env", true},
      {"/Users/op/app/.envrc", true},
      {"/Users/op/app/.env.local", true},
      {"/Users/op/app/.venv/bin/tool", false},
      {"/Users/op/gcp/credentials.json.bak", true},
      {"/Users/op/gcp/credentials.yaml", false},
      {"/Volumes/USB/PIONEER/rekordbox/export.pdb", true},
      {"/Volumes/USB/pioneer/a.mp3", true},
      {"/Volumes/USB/Pioneer/a.mp3", true},
      {"/Users/op/Music/Pioneer Square.mp3", true},
      {"/Users/op/Music/ALPHATHETA REC/set1.wav", true},
      {"/Users/op/x/data.pdb", true},
      {"/Users/op/data.pdbx", true},
  });
}

// A "*" inside a core matches any run of characters within one component.
TEST(IsSacredPath, StarInsideCoreStaysInOneComponent) {
  expect_answers(base_config(), {
      {"/Users/op/gcp/service-account-prod.json", true},
      {"/Users/op/gcp/service-account.json", true},
      {"/Users/op/gcp/Service-Account_2.JSON", true},
      {"/Users/op/gcp/service-account*.json", true},
      {"/Users/op/gcp/service-account/prod.json", false},
      {"/Users/op/gcp/service-account-prod.yaml", false},
  });
  // The core is "a*b*c". In /x/a/b-c the gap between a and b would have to cross a separator, so
  // nothing matches.
  SacredPathConfig config{{"**/a*b*c"}, {}, {}};
  expect_answers(config, {
      {"/x/abc", true},
      {"/x/a-b-c", true},
      {"/x/a/b-c", false},
      {"/x/a-b/c", false},
      {"/x/a/xa-b-c", true},  // a later start succeeds where the first fails
      {"/x/ab", false},
  });
  SacredPathConfig deep{{"**/PIONEER/**/*.DAT"}, {}, {}};
  expect_answers(deep, {
      {"/v/PIONEER/USBANLZ/a.DAT", true},
      {"/v/pioneer/a/b/c.dat", false},
      {"/v/pioneer/c.dat", false},
  });
}

// Extensions are taken from the final name only. Editor.app is protected with or without a
// trailing slash, but Info.plist inside it is not, and x.db/.. has no final name at all.
TEST(IsSacredPath, WholePredicateWithBaseBundle) {
  expect_answers(base_config(), {
      {"/Users/op/.ssh2/id_ed25519", true},
      {"/Users/op/lib/app.db", true},
      {"/Users/op/lib/APP.DB", true},
      {"/Users/op/lib/cache.sqlite3", true},
      {"/Users/op/lib/app.sqlite-wal", false},
      {"/Users/op/.db", false},
      {"/Applications/Editor.app", true},
      {"/Applications/Editor.app/", true},
      {"/Applications/Editor.app/Contents/Info.plist", false},
      {"/Users/op/notes.txt", false},
      {"/", false},
      {"", false},
      {"/Users/op/x.db/..", false},
  });
}

// In each configuration the first list holds the patterns and the second the extensions; the third
// stays empty.
TEST(IsSacredPath, PatternEdgeCases) {
  // Wildcards alone protect nothing, not everything.
  expect_answers({{"", "**", "*", "**/**", "**/", "/**"}, {}, {}},
                 {{"/any/path", false}, {"/", false}});
  // Repeated and overlapping cores keep their protection.
  expect_answers({{"**/.git/**", ".GIT", "**/.git", "x*.git*y"}, {}, {}},
                 {{"/a/.git/b", true}, {"/a/x-.git-y", true}, {"/a/git", false}});
  // Without patterns only the extensions decide.
  expect_answers({{}, {"db"}, {}}, {{"/a/x.db", true}, {"/a/x.dbx", false}});
  // A core ending in a separator protects what lies below, not the folder
  // (its path text holds the separator only when written with one).
  expect_answers({{"cache/"}, {}, {}},
                 {{"/u/cache/a", true}, {"/u/cache", false}, {"/u/cache/", true}});
  // Extension entries are compared exactly with the lowered extension.
  expect_answers({{"zzz"}, {"DB", ""}, {}},
                 {{"/a/x.DB", false}, {"/a/x.db", false}, {"/a/name.", true}, {"/a/name", false}});
}

// In the last group F0 80 80 decodes to three replacement characters, because 80 cannot follow F0,
// while E2 82 is a single truncated sequence and gives one. The core asks for three, so only the
// first path matches it.
TEST(IsSacredPath, UnicodeLowering) {
  expect_answers({{"**/\xC3\x84RGER/**"}, {}, {}},  // ÄRGER
                 {{"/x/\xC3\xA4rger/y", true}, {"/x/\xC3\x84RGER", true}});
  // Full mapping: U+0130 lowers to two characters on both sides.
  expect_answers({{"**/\xC4\xB0STANBUL"}, {}, {}},
                 {{"/x/\xC4\xB0stanbul", true}, {"/x/istanbul", false}});
  // Final sigma: ΟΔΟΣ lowers to a final ς, which ΟΔΟΣΑ does not contain.
  expect_answers({{"**/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}, {}, {}},
                 {{"/x/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", true},
                  {"/x/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/y", true},
                  {"/x/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\xCE\x91", false}});
  // No normalisation: precomposed é does not match e + combining acute.
  expect_answers({{"caf\xC3\xA9"}, {}, {}},
                 {{"/x/caf\xC3\xA9", true}, {"/x/cafe\xCC\x81", false}});
  // Invalid bytes decode to U+FFFD, one per maximal invalid subsequence.
  expect_answers({{"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, {"d\xEF\xBF\xBD"}, {}},
                 {{"/x/A\xF0\x80\x80", true}, {"/x/A\xE2\x82", false}, {"/x/y.D\xFF", true}});
}

// Both folder names are longer than kSacredInlinePathBytes: deep is three times that many bytes,
// and wide is twice as many because Ä takes two bytes. Cores and extensions at the far end still
// have to be found.
TEST(IsSacredPath, LongPathsBeyondInlineSpace) {
  std::string deep(3 * kSacredInlinePathBytes, 'd');
  std::string wide;
  for (std::size_t i = 0; i < kSacredInlinePathBytes; ++i) wide += "\xC3\x84";  // Ä
  expect_answers(base_config(), {
      {"/" + deep + "/.ssh/k", true},
      {"/" + deep + "/notes.txt", false},
      {"/" + deep + "/x.DB", true},
      {"/" + wide + "/PIONEER/a", true},
      {"/" + wide + "/x." + wide, false},
      {"/" + wide + "/notes.txt", false},
  });
}

// Rules and paths are built before counting starts, so only the calls themselves are measured. The
// expectations come after counting stops, since they may allocate. The counter is not reset, so
// another test that counted on this thread would add to it.
TEST(IsSacredPath, CompiledRulesAllocateNothingPerCall) {
  const SacredPathRules rules = compile_sacred_paths(base_config());
  const std::vector<std::string> paths = {
      "/Users/op/Music/library/2024/sets/warmup/track-01-intro-extended-mix.flac",
      "/Users/op/M\xC3\xBCsik/\xC4\xB0stanbul/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/a.mp3",
      "/Users/op/lib/APP.DB",
      "/Users/op/bad\xFF/x.Sqlite",
      "/Users/op/gcp/service-account-prod.json",
  };
  // Adding up the answers shows that the calls did real work: APP.DB, x.Sqlite and
  // service-account-prod.json make three.
  int sacred = 0;
  counting = true;
  for (const std::string& path : paths) sacred += is_sacred_path(path, rules) ? 1 : 0;
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(sacred, 3);
}

}  // namespace
}  // namespace policy
