/*
 * Tests how a style name and a free-text prompt become a structure profile. The style selects a
 * built-in profile; keywords in the prompt then rename its main work folder, add a code folder or
 * extend folder purposes, and a changed profile gets a mark in its id. The first test runs that
 * whole path, and the later ones call the overlay, the rename functions and the token search
 * directly. The overlay returns the profile together with optional notes, which say why a keyword
 * had no effect.
 */
#include "policy/structure_style.h"

#include <gtest/gtest.h>

#include "kit/blake3.h"
#include "policy/builtin_styles.h"
#include "policy/structure_template.h"

namespace policy::structure_style {
namespace {

const std::string kNothing = "no recognized keyword overlays applied";
const std::string kClientsPurpose = "Clients / deliverables \u2014 active client work";

// Works out the expected fingerprint separately from the tested code: the first 12 hex digits of
// the BLAKE3 hash. The text is hashed as given, so letter case matters.
std::string fp(std::string_view text) { return kit::blake3_hex(text).substr(0, 12); }

// The message is evaluated only when the check fails, so error() is not called on a good profile.
// A failure returns an empty profile and lets the test run on.
StructureProfile from_toml(std::string_view text) {
  auto profile = StructureProfile::from_toml_str(text);
  EXPECT_TRUE(profile) << to_string(profile.error());
  return profile ? *profile : StructureProfile{};
}

// Style names are matched without regard to outer blanks, letter case or the version ending, so "
// Greek-Gods-V1 " finds greek-gods. The error for an unknown style shows the trimmed name in its
// own case.
TEST(Resolution, StylesPromptsAndErrors) {
  auto plain = resolve_structure_style_detailed({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->base_style, "media-archive");
  EXPECT_EQ(plain->profile, StructureProfile::media_archive_default());
  EXPECT_EQ(plain->prompt_fingerprint, "");
  EXPECT_EQ(plain->overlay_notes, std::nullopt);

  auto greek = resolve_structure_style_detailed({"  Greek-Gods-V1 ", " \t "});
  ASSERT_TRUE(greek);
  EXPECT_EQ(greek->base_style, "greek-gods");
  EXPECT_EQ(greek->profile.id, "greek-gods-v1");
  EXPECT_EQ(greek->overlay_notes, std::nullopt);  // a blank prompt is no prompt

  auto flat = resolve_structure_style_detailed({"flat-type", std::nullopt});
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->base_style, "flat-type");

  auto bogus = resolve_structure_style_detailed({"Bogus ", "clients"});
  ASSERT_FALSE(bogus);
  EXPECT_EQ(to_string(bogus.error()), "unknown structure style: Bogus");

  // The prompt is trimmed before it is fingerprinted and overlaid.
  auto clients = resolve_structure_style_detailed({std::nullopt, "  client deliverables "});
  ASSERT_TRUE(clients);
  EXPECT_EQ(clients->prompt_fingerprint, fp("client deliverables"));
  EXPECT_EQ(clients->profile.id, "media-archive-v1+prompt-" + fp("client deliverables"));
  EXPECT_EQ(clients->overlay_notes, std::nullopt);
  // Called directly, even an empty text gives twelve digits. The empty fingerprint further up
  // comes from resolving without a prompt.
  EXPECT_EQ(fingerprint_prompt("client deliverables"), fp("client deliverables"));
  EXPECT_EQ(fingerprint_prompt("").size(), 12u);
}

// The fifth folder is the main work folder, 01-projects before the overlay. Type targets below it
// have to move with it, or files would be sent to a folder the profile no longer lists. The count
// stays at 13 because the folder is renamed in place, not added.
TEST(Overlay, ClientsOnTheDefaultStyle) {
  auto [p, notes] =
      apply_prompt_overlay(StructureProfile::media_archive_default(), "client deliverables");
  EXPECT_EQ(notes, std::nullopt);
  EXPECT_EQ(p.folders[4], (ProfileFolder{"01-clients", kClientsPurpose}));
  EXPECT_EQ(p.type_map.at("code"), "01-clients/_code");
  EXPECT_EQ(p.type_map.at("source_code"), "01-clients/_code");
  EXPECT_EQ(p.type_map.at("models"), "01-clients/_models");
  EXPECT_EQ(p.id, "media-archive-v1+prompt-" + fp("client deliverables"));
  EXPECT_EQ(p.title, "Media archive (Quillon-OS style planes) (prompt overlay)");
  EXPECT_EQ(p.folders.size(), 13u);
}

// One row per prompt: the style, the expected id (empty: unchanged), the
// primary plane that results and the notes.
TEST(Overlay, KeywordTable) {
  struct Case {
    std::string style, prompt;
    bool changed;
    std::string plane;  // the fifth folder's path after the overlay
    std::optional<std::string> notes;
  };
  // When several groups match, clients wins over school and school over aircraft. "term" counts
  // for school, but "long-term" or "long term" anywhere in the prompt cancels it, even if a
  // separate "term" follows; "school" still works then. Words have to match whole, so "clientele"
  // does nothing, while "Client's" yields the token "client". A known keyword that finds nothing
  // to change, such as "monorepo" on greek-gods, gets the same note as an unknown one.
  const Case cases[] = {
      {"greek-gods", "clients", true, "01-clients", std::nullopt},
      {"flat-type", "clients", false, "code",
       "clients keywords: no 01-projects/01-athena plane to rename"},
      {"media-archive", "clients school aircraft", true, "01-clients", std::nullopt},
      {"media-archive", "school aircraft", true, "01-school", std::nullopt},
      {"media-archive", "aviation", true, "01-aircraft", std::nullopt},
      {"media-archive", "term", true, "01-school", std::nullopt},
      {"media-archive", "term-paper", true, "01-school", std::nullopt},
      {"media-archive", "short-term", true, "01-school", std::nullopt},
      {"media-archive", "long-term term", false, "01-projects", kNothing},
      {"media-archive", "long term term", false, "01-projects", kNothing},
      {"media-archive", "long-term school", true, "01-school", std::nullopt},
      {"media-archive", "Client's school-work, 2024!", true, "01-clients", std::nullopt},
      {"media-archive", "clientele course101 repository source-code", false, "01-projects",
       kNothing},
      {"media-archive", "repo report", false, "01-projects", kNothing},
      {"media-archive", "photos camera", false, "01-projects", kNothing},
      {"flat-type", "heic", false, "code", kNothing},
      {"greek-gods", "monorepo", false, "01-athena", kNothing},
      {"flat-type", "school", false, "code",
       "school keywords: no 01-projects/01-athena plane to rename"},
  };
  for (const Case& c : cases) {
    auto base = structure_profile::resolve_builtin_style(c.style);
    ASSERT_TRUE(base);
    const std::string base_id = base->id;
    auto [p, notes] = apply_prompt_overlay(*base, c.prompt);
    EXPECT_EQ(p.id, c.changed ? base_id + "+prompt-" + fp(c.prompt) : base_id) << c.prompt;
    EXPECT_EQ(p.folders[4].path, c.plane) << c.prompt;
    EXPECT_EQ(notes, c.notes) << c.prompt;
  }
}

// In media-archive the code keyword adds a folder below the main one, placed after the quarantine
// folder. In flat-type the existing folder "code" carries the purpose text instead.
TEST(Overlay, CodeStage) {
  auto [media, media_notes] =
      apply_prompt_overlay(StructureProfile::media_archive_default(), "monorepo");
  ASSERT_EQ(media.folders.size(), 14u);
  EXPECT_EQ(media.folders[12].path, ".vantrel-quarantine");
  EXPECT_EQ(media.folders[13],
            (ProfileFolder{"01-projects/_code", "Source repos / monorepo checkouts"}));
  EXPECT_EQ(media_notes, std::nullopt);

  auto [flat, flat_notes] =
      apply_prompt_overlay(StructureProfile::flat_type_default(), "Source Code");
  EXPECT_EQ(flat.folders.size(), 9u);
  EXPECT_EQ(flat.folders[4], (ProfileFolder{"code", "Source repos / monorepo checkouts"}));
  EXPECT_EQ(flat.id, "flat-type-v1+prompt-" + fp("Source Code"));

  // The stages work independently: "term" still renames the main folder although "report" stops
  // the code stage.
  auto [term, term_notes] =
      apply_prompt_overlay(StructureProfile::media_archive_default(), "term report repo");
  EXPECT_EQ(term.folders[4].path, "01-school");
  EXPECT_EQ(term.folders.size(), 13u);  // "report" blocks the code overlay

  // x_code keeps its own purpose, which already speaks of repos, and mycode and code/x stay blank
  // although their names contain "code".
  StructureProfile custom = from_toml(R"(id = "flat-type-custom"
[[folders]]
path = "x_code"
purpose = "My REPOS"
[[folders]]
path = "mycode"
[[folders]]
path = "code/x"
[type_map]
code = "x_code"
)");
  auto [kept, kept_notes] = apply_prompt_overlay(custom, "repo");
  EXPECT_EQ(kept.folders[0].purpose, "My REPOS");
  EXPECT_EQ(kept.folders[1].purpose, "");
  EXPECT_EQ(kept.folders[2].purpose, "");
  EXPECT_EQ(kept_notes, kNothing);
  EXPECT_EQ(kept.folders.back().path, ".vantrel-quarantine");  // appended even without change
}

// A blank purpose is filled with "Photos library", while existing text is kept and extended, so
// "Family pictures" becomes "Family pictures (photos)". The folder "Pictures" is left alone.
TEST(Overlay, PhotoStageOnTemplates) {
  StructureProfile p = from_toml(R"(id = "t"
[[folders]]
path = "my-images"
[[folders]]
path = "Photos"
purpose = "Family pictures"
[[folders]]
path = "Pictures"
[[folders]]
path = ".vantrel-quarantine/sub"
[type_map]
images = "my-images"
)");
  auto [out, notes] = apply_prompt_overlay(p, "camera");
  EXPECT_EQ(out.folders[0].purpose, "Photos library");
  EXPECT_EQ(out.folders[1].purpose, "Family pictures (photos)");
  EXPECT_EQ(out.folders[2].purpose, "");
  EXPECT_EQ(out.folders.size(), 4u);  // the quarantine sub-folder counts
  EXPECT_EQ(out.id, "t+prompt-" + fp("camera"));
  EXPECT_EQ(notes, std::nullopt);
}

// A profile that already carries the marks must not collect a second one in its id or title.
// Renaming 01-projects to 01-aircraft here produces two folders with the same path; both are kept,
// and the new purpose also replaces "old".
TEST(Overlay, MarkersAndDuplicatePlanesStay) {
  StructureProfile p = StructureProfile::media_archive_default();
  p.id = "x+prompt-abc";
  p.title = "T (prompt overlay)";
  p.folders.insert(p.folders.begin() + 5, {"01-aircraft", "old"});
  auto [out, notes] = apply_prompt_overlay(p, "aviation");
  EXPECT_EQ(out.id, "x+prompt-abc");
  EXPECT_EQ(out.title, "T (prompt overlay)");
  EXPECT_EQ(out.folders[4],
            (ProfileFolder{"01-aircraft", "Aircraft / aviation \u2014 active flight work"}));
  EXPECT_EQ(out.folders[5], out.folders[4]);
}

// A rename happens completely or not at all. The target 01-projects/v..1 passes the template
// reader, but as 01-clients/v..1 it is refused by the overlay's stricter rule against "..". Had
// the folders been renamed anyway, they would no longer agree with the type map. The refusal ends
// up in the notes and does not fail the overlay.
TEST(Overlay, RejectedRenameLeavesTheProfileAsItWas) {
  StructureProfile p = from_toml(R"(id = "media-archive-tpl"
[[folders]]
path = "01-projects"
purpose = "Work"
[[folders]]
path = "01-projects/a"
[type_map]
code = "01-projects/v..1"
video = "01-projects/a"
)");
  auto [out, notes] = apply_prompt_overlay(p, "clients");
  EXPECT_EQ(notes,
            "clients rename skipped: invalid path in structure style overlay: parent traversal "
            "rejected: 01-clients/v..1");
  EXPECT_EQ(out.folders[0], (ProfileFolder{"01-projects", "Work"}));
  EXPECT_EQ(out.folders[1].path, "01-projects/a");
  EXPECT_EQ(out.type_map.at("video"), "01-projects/a");
  EXPECT_EQ(out.id, "media-archive-tpl");
  EXPECT_EQ(out.folders.back().path, ".vantrel-quarantine");
}

// The result has three outcomes: an error for a bad new path, false when nothing was renamed, and
// true after a change. The quarantine folder can be neither the source nor the target of a rename;
// both attempts give false and leave the profile equal to the default.
TEST(Renames, PrefixRulesAndQuarantine) {
  StructureProfile p = StructureProfile::media_archive_default();
  auto quarantine = rename_path_prefix(p, ".vantrel-quarantine", "q");
  ASSERT_TRUE(quarantine);
  EXPECT_FALSE(*quarantine);
  auto into = rename_path_prefix(p, "00-inbox", ".vantrel-quarantine/inbox");
  ASSERT_TRUE(into);
  EXPECT_FALSE(*into);
  EXPECT_EQ(p, StructureProfile::media_archive_default());
  auto bad = rename_path_prefix(p, "00-inbox", "a/../b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(to_string(bad.error()),
            "invalid path in structure style overlay: parent traversal rejected: a/../b");
  auto inbox = rename_path_prefix(p, "00-inbox", "00-drop");
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(*inbox);
  EXPECT_EQ(p.folders[3].path, "00-drop/other");
  EXPECT_EQ(p.type_map.at("unknown"), "00-drop/other");
  // The first call turns 01-projects into 01-x. The second finds no main folder under a name it
  // knows and so reports false.
  auto none = rename_primary_plane(p, "01-x", "P");
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none);
  auto again = rename_primary_plane(p, "01-y", "P");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // This checks the result itself, not the value inside it: a bad path is an error even though no
  // main folder is left to rename.
  EXPECT_FALSE(rename_primary_plane(p, "/abs", "P"));
}

// A keyword without a space has to equal a whole token, so "clients" does not match "client". One
// with a space, such as "s work", is looked up in the text instead.
TEST(Tokens, KeywordsMatchWholeTokensOrSpacedPhrases) {
  const std::vector<std::string> tokens{"client", "s", "work"};
  EXPECT_TRUE(contains_token(tokens, "client's work", {"client"}));
  EXPECT_FALSE(contains_token(tokens, "client's work", {"clients"}));
  EXPECT_TRUE(contains_token(tokens, "client's work", {"s work"}));
}

}  // namespace
}  // namespace policy::structure_style
