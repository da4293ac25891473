/*
 * Runs the folder style drafting code against a loopback server that sends one canned reply, then
 * checks the returned note and the profile id. The note says how the attempt ended. The id shows
 * whether the model's renames or the keyword overlay produced the profile, and which prompt it was
 * made for. A failed attempt must still hand back a usable profile, so the refusal cases check
 * both values. The last tests skip the network and feed drafts straight into the rename and
 * summary steps, where path rules and terminal escaping are decided.
 */
#include "policy/style_draft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/blake3.h"
#include "test_http_server.h"

namespace policy::structure_style_draft {
namespace {

using policy::testing::CannedReply;
using policy::testing::TestHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The title of the unmodified media archive profile. A draft that brings no title keeps it and
// gains only suffixes, so expected titles are built by appending to this text.
const std::string kBaseTitle = "Media archive (Quillon-OS style planes)";

// Profile ids carry the first 12 hex digits of the BLAKE3 hash, which is 48 bits of it. Expected
// ids must be computed from the prompt as it stands after trimming.
std::string fp(std::string_view text) { return kit::blake3_hex(text).substr(0, 12); }

// The reply envelope around a draft text, as the server writes it.
std::string envelope(std::string_view draft) {
  // Only quotes, backslashes and newlines are escaped here. Other control characters would make
  // the envelope invalid JSON, so a test that needs one writes its envelope by hand.
  std::string escaped;
  for (char c : draft) {
    if (c == '"' || c == '\\') escaped += '\\';
    // A newline becomes the two characters backslash and n, and the loop moves on so that the raw
    // newline is not appended as well.
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return R"({"model":"m","created_at":"2024-01-01T00:00:00Z","response":")" + escaped +
         R"(","done":true})";
}

// Fixes the model and the style, so callers vary only the reply, the prompt and the deadline. The
// expected notes and ids in the callers rely on these fixed values.
std::pair<StructureProfile, std::string> draft_via(const TestHttpServer& server,
                                                   std::string_view prompt = "client work",
                                                   std::chrono::milliseconds timeout = 10s) {
  return draft_or_keyword_overlay(server.base(), std::string("gemma4:e4b"), "media-archive", prompt,
                                  timeout);
}

// Sets an environment variable for one scope and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer that getenv returns may stop
    // being valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again rather than set to empty, since code reading
  // the environment can tell the two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard. The string literals passed in
  // this file do.
  const char* name_;
  std::optional<std::string> old_;
};

// Pins the whole request, so any change to the prompt wording, key order or spacing shows up here
// and has to be made in both places.
TEST(DraftRequest, IsByteExact) {
  TestHttpServer server(
      {200, envelope(R"({"renames":[{"from":"01-projects","to":"01-clients"}]})")});
  // The inputs are padded on purpose of the check: a trailing slash on the address, spaces around
  // the model, and spaces and a newline around the prompt. The request must carry the trimmed
  // forms, while the note repeats the model as it was given, spaces included.
  auto [profile, note] = draft_or_keyword_overlay(server.base() + "/", std::string(" gemma4:e4b "),
                                                  "media-archive", "  client work\n", 10s);
  EXPECT_EQ(note, "style draft via ollama model= gemma4:e4b  (validated)");
  const std::string request = server.last_request();
  EXPECT_THAT(request, StartsWith("POST /api/generate HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nContent-Type: application/json\r\n"));
  // The head ends at the first blank line, and adding 4 steps over its two CRLF pairs to the first
  // body byte.
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  // The doubled backslashes are JSON escapes as sent on the wire. The arrows, in contrast, must
  // travel as raw UTF-8 and not as escape sequences.
  EXPECT_EQ(body,
            "{\"model\":\"gemma4:e4b\",\"prompt\":\"Base profile id: media-archive-v1\\nExisting "
            "planes:\\n- 00-inbox\\n- 00-inbox/video\\n- 00-inbox/photos\\n- 00-inbox/other\\n- "
            "01-projects\\n- 02-media/video\\n- 02-media/photos\\n- 02-media/audio\\n- 03-cold\\n- "
            "04-derived/proxies\\n- 04-derived/transcripts\\n- 99-preserve\\n- "
            ".vantrel-quarantine\\n\\nOperator request:\\nclient work\\n\",\"system\":\"You rename "
            "folder plane labels for a media archive structure.\\nRespond ONLY with "
            "JSON:\\n{\\n  \\\"title\\\": \\\"short title\\\",\\n  \\\"renames\\\": [\\n    "
            "{\\\"from\\\": \\\"existing-path-segment\\\", \\\"to\\\": \\\"new-path-segment\\\", "
            "\\\"purpose\\\": \\\"optional purpose\\\"}\\n  ],\\n  \\\"notes\\\": "
            "\\\"optional\\\"\\n}\\nRules:\\n- Only rename known planes (from list in the user "
            "prompt). Never invent absolute paths.\\n- Never rename or remove "
            ".vantrel-quarantine.\\n- Prefer short ASCII path segments (a-z, 0-9, hyphen).\\n- At "
            "most 12 renames.\\n- No markdown, no prose outside JSON.\\n- Numbered plane prefixes "
            "(Quillon OS): if `from` starts with NN- (two digits + hyphen), `to` MUST keep the "
            "same NN- prefix (e.g. 01-projects \u2192 01-clients OK; \u2192 projects "
            "FORBIDDEN).\\n- Prefer renaming only the label after the prefix (01-projects "
            "\u2192 01-client-deliverables).\\n- Nested paths: if from is 02-media/video, to may "
            "be 02-media/video-packs but must not become bare video.\\n- Never strip leading NN- "
            "plane numbers.\",\"stream\":false,\"format\":\"json\"}");
  EXPECT_EQ(profile.id, "media-archive-v1+ollama-" + fp("client work"));
}

// Each reply text of the model with the note and id it leads to.
TEST(DraftReplies, CleaningDecodingAndValidation) {
  // A success note is known in full. A failure note is given only up to the point where a parser's
  // own wording may follow, so these two constants are used with different matchers below.
  const std::string ok = "style draft via ollama model=gemma4:e4b (validated)";
  const std::string abstained = "ollama draft abstained (";
  const std::string fallback_id = "media-archive-v1+prompt-" + fp("client work");
  const std::string drafted_id = "media-archive-v1+ollama-" + fp("client work");
  // Each entry is blank, yet it still counts toward the limit of 12 renames. Twelve of them are
  // accepted and thirteen are refused, which places the limit exactly.
  std::string twelve = R"({"renames":[)", thirteen;
  for (int i = 0; i < 12; ++i) twelve += std::string(i ? "," : "") + R"({"from":" ","to":""})";
  // Must run before the next line closes the list: it copies the still open twelve entries and
  // adds one more.
  thirteen = twelve + R"(,{"from":"","to":""}]})";
  twelve += "]}";
  struct Case {
    std::string draft;
    std::string note_start;  // the whole note for success, else its beginning
    std::string id;
  };
  const std::string rename = R"({"renames":[{"from":"01-projects","to":"01-clients"}]})";
  // A closing fence is stripped with or without its opening one, and unknown keys are ignored. An
  // opening fence that is never closed, or prose after the JSON, makes the draft invalid. One bad
  // rename refuses the whole draft: in the last case the first entry is complete, but the second
  // lacks `from`.
  const Case cases[] = {
      {"```json\n" + rename + "\n```", ok, drafted_id},
      {"```\n" + rename + "\n```", ok, drafted_id},
      {rename + "\n```", ok, drafted_id},
      {R"({"renames":[{"from":"01-projects","to":"01-clients","x":1}],"extra":[1,2]})", ok,
       drafted_id},
      {twelve, ok, drafted_id},
      {"```json\n" + rename, abstained + "ollama returned invalid JSON draft: ", fallback_id},
      {rename + " Hope this helps!",
       abstained + "ollama returned invalid JSON draft: ", fallback_id},
      {thirteen,
       abstained + "draft failed validation: draft has more than 12 renames); keyword overlay",
       fallback_id},
      {R"({"renames":[{"from":".vantrel-quarantine","to":"q"}]})",
       abstained + "draft failed validation: draft tried to touch quarantine or use ..);",
       fallback_id},
      {R"({"renames":[{"from":"00-inbox","to":".vantrel-quarantine/inbox"}]})",
       abstained + "draft failed validation: draft tried to touch quarantine or use ..);",
       fallback_id},
      {R"({"renames":[{"from":"01-projects","to":"projects"}]})",
       abstained + "draft failed validation: rename must keep plane prefix 01-: 01-projects \u2192 "
                   "projects); keyword overlay",
       fallback_id},
      {R"({"renames":[{"from":"01-projects","to":"01-a/"}, {"to":"x"}]})",
       abstained + "ollama returned invalid JSON draft: missing field `from`", fallback_id},
  };
  // Each case gets its own server, so a connection count of one proves that a refused draft is not
  // asked for again.
  for (const Case& c : cases) {
    TestHttpServer server({200, envelope(c.draft)});
    auto [profile, note] = draft_via(server);
    if (c.note_start == ok) {
      EXPECT_EQ(note, ok) << c.draft;
    } else {
      // Checks the beginning and the end separately, which leaves the parser's detail and the
      // quoted body in between free to vary.
      EXPECT_THAT(note, StartsWith(c.note_start)) << c.draft;
      EXPECT_THAT(note, ::testing::EndsWith("; keyword overlay")) << c.draft;
    }
    EXPECT_EQ(profile.id, c.id) << c.draft;
    EXPECT_EQ(server.connections(), 1) << c.draft;
  }
  // An unclosed fence stays in the body text that the note shows, with its
  // control characters escaped: the note goes to a terminal.
  TestHttpServer open_fence({200, envelope("```json\n{}")});
  EXPECT_THAT(draft_via(open_fence).second, HasSubstr("; body=```json\\n{}); keyword overlay"));
  TestHttpServer escape({200, R"({"model":"m","created_at":"2024-01-01T00:00:00Z",)"
                               R"("response":"\u001b]0;owned\u0007","done":true})"});
  // The JSON escapes decode to the bytes 0x1B and 0x07. The text is not a JSON draft, so it ends
  // up quoted in the note, where both bytes must appear as visible text.
  EXPECT_THAT(draft_via(escape).second, HasSubstr("; body=\\x1B]0;owned\\x07); keyword overlay"));
}

TEST(DraftReplies, EnvelopeStatusEncodingAndSize) {
  struct Case {
    CannedReply reply;
    std::string note_part;
  };
  // One byte more than 10 * 1024 * 1024 = 10485760, the smallest body that must be refused.
  const std::string big(10 * 1024 * 1024 + 1, 'x');
  // The oversized body comes twice, with and without a Content-Length header, because the limit
  // must also hold when the size is only discovered while reading. The 500 case carries a
  // well-formed envelope, so the status alone has to cause the failure.
  const Case cases[] = {
      {{200, R"({"model":"m","done":true})"},
       "(ollama returned invalid JSON draft: envelope: missing field `response`"},
      {{200, "not json"}, "(ollama returned invalid JSON draft: envelope: "},
      {{500, envelope("{}")}, "(ollama request failed: HTTP status 500"},
      {{200, "{\"response\":\"\xFF\xFE\"}"}, "(ollama request failed: response body from"},
      {{200, big}, "(ollama request failed: response body exceeds 10485760 bytes"},
      {{200, big, {}, false}, "(ollama request failed: response body exceeds 10485760 bytes"},
  };
  for (const Case& c : cases) {
    TestHttpServer server(c.reply);
    auto [profile, note] = draft_via(server);
    // The body is cut to 60 bytes in the failure message, since two cases hold more than 10 MB.
    EXPECT_THAT(note, HasSubstr(c.note_part)) << c.reply.body.substr(0, 60);
    EXPECT_EQ(profile.id, "media-archive-v1+prompt-" + fp("client work"));
  }
}

TEST(DraftTransport, NeverUsesAProxyNorFollowsARedirect) {
  // Serves both as the proxy and as the redirect target, so its single connection count at the end
  // covers both parts of the test.
  TestHttpServer elsewhere({200, envelope("{}")});
  {
    ScopedEnv a("http_proxy", elsewhere.base()), b("HTTP_PROXY", elsewhere.base()),
        c("ALL_PROXY", elsewhere.base()), d("all_proxy", elsewhere.base()), e("NO_PROXY", ""),
        f("no_proxy", "");
    TestHttpServer server({200, envelope(R"({"renames":[]})")});
    auto [profile, note] = draft_via(server);
    EXPECT_EQ(note, "style draft via ollama model=gemma4:e4b (validated)");
    EXPECT_EQ(server.connections(), 1);
  }
  // Points at a server that would answer with a valid envelope, so following the redirect would
  // change the note as well as the count.
  TestHttpServer redirecting({302, "", {"Location: " + elsewhere.base() + "/api/generate"}});
  auto [profile, note] = draft_via(redirecting);
  EXPECT_THAT(note, HasSubstr("(ollama request failed: HTTP status 302 (redirect refused)"));
  EXPECT_EQ(redirecting.connections(), 1);
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST(DraftTransport, EndpointChecksRefuseWithoutConnecting) {
  TestHttpServer server({200, envelope("{}")});
  const std::string port = std::to_string(server.port());
  const std::string scheme = "endpoint must use plain http over loopback";
  const std::string extras = "endpoint must not contain credentials, query, or fragment";
  const std::string path = "endpoint authority required; no path";
  const std::string loopback = "endpoint must target loopback only";
  const std::pair<std::string, std::string> refused[] = {
      {"https://127.0.0.1:" + port, scheme},
      {"HTTP://127.0.0.1:" + port, scheme},
      {"127.0.0.1:" + port, scheme},
      {"http://user@127.0.0.1:" + port, extras},
      {"http://127.0.0.1:" + port + "?q=1", extras},
      {"http://127.0.0.1:" + port + "#f", extras},
      {"http://", extras},
      {"http://127.0.0.1:" + port + "/api", path},
      {"http:///", path},
      {"http://LOCALHOST:" + port, loopback},
      {"http://127.0.0.2:" + port, loopback},
      {"http://[::2]:" + port, loopback},
      {"http://127.0.0.1.nip:" + port, loopback},
  };
  // Each address is checked directly and then through the full call, which must wrap the same
  // reason in its abstention note.
  for (const auto& [endpoint, reason] : refused) {
    auto checked = checked_endpoint(endpoint);
    ASSERT_FALSE(checked) << endpoint;
    EXPECT_EQ(to_string(checked.error()), "ollama endpoint invalid: " + reason) << endpoint;
    auto [profile, note] =
        draft_or_keyword_overlay(endpoint, std::string("m"), "media-archive", "clients", 5s);
    EXPECT_EQ(note,
              "ollama draft abstained (ollama endpoint invalid: " + reason + "); keyword overlay");
  }
  // Counted after the whole loop. Most of the refused addresses carry this server's port, so a
  // request sent before the check could show up here.
  EXPECT_EQ(server.connections(), 0);
  // Accepted addresses come back trimmed and without the trailing slash, ready to have the request
  // path appended.
  EXPECT_EQ(checked_endpoint(" http://127.0.0.1:11434/ "), "http://127.0.0.1:11434");
  EXPECT_EQ(checked_endpoint("http://localhost:1"), "http://localhost:1");
  EXPECT_EQ(checked_endpoint("http://[::1]:1"), "http://[::1]:1");
  // A port that is not a number passes the check and fails as a request.
  auto [profile, note] = draft_or_keyword_overlay(std::string("http://127.0.0.1:abc"),
                                                  std::string("m"), "media-archive", "x", 5s);
  EXPECT_THAT(note, StartsWith("ollama draft abstained (ollama request failed: "));
}

// The server holds its reply until the client leaves (or far longer than
// the deadline): only a client that gives up at its deadline gets the
// abstention, and it never leaves before that.
TEST(DraftTransport, ASleepingServerFailsWithinTheDeadline) {
  constexpr auto kHold = 120s;
  // The empty braces and `true` stand for no extra headers and a sent Content-Length, so the hold
  // is the one unusual thing about this reply.
  TestHttpServer server({200, envelope("{}"), {}, true, kHold});
  const auto start = std::chrono::steady_clock::now();
  auto [profile, note] = draft_via(server, "client work", 1s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(note, StartsWith("ollama draft abstained (ollama request failed: "));
  // The upper bound is the hold itself, not the one second deadline, so a slow machine does not
  // fail the test. The lower bound allows 100 ms of slack below the deadline.
  EXPECT_LT(elapsed, kHold);
  EXPECT_GE(elapsed, 900ms);
}

TEST(DraftFallback, WithoutServerOrWithBlankSettings) {
  // No server address means that no draft is attempted, so the note speaks of no failure. The
  // keyword overlay still marks the id with the prompt.
  auto [keyword, note] =
      draft_or_keyword_overlay(std::nullopt, std::string("m"), "media-archive", "clients", 1s);
  EXPECT_EQ(note, "keyword overlay only (no ollama)");
  EXPECT_EQ(keyword.id, "media-archive-v1+prompt-" + fp("clients"));
  // A model of only spaces counts as none. Had the address been tried, the note would report an
  // abstention instead.
  EXPECT_EQ(draft_or_keyword_overlay(std::string("http://127.0.0.1:1"), std::string(" "),
                                     "media-archive", "clients", 1s)
                .second,
            "keyword overlay only (no ollama)");
  // The blank prompt is refused by validation before any request. With nothing to overlay, the
  // default of the requested style comes back unchanged, id included.
  auto [blank, blank_note] = draft_or_keyword_overlay(std::string("http://127.0.0.1:1"),
                                                      std::string("m"), "flat-type", "  ", 1s);
  EXPECT_EQ(blank_note,
            "ollama draft abstained (draft failed validation: prompt must be non-empty); keyword "
            "overlay");
  EXPECT_EQ(blank, StructureProfile::flat_type_default());
  // An unknown style falls back to the plain media archive default. The keyword overlay is not
  // applied, although the same prompt changes the id for a known style.
  auto [unknown, unknown_note] = draft_or_keyword_overlay(std::string("http://127.0.0.1:1"),
                                                          std::string("m"), "bogus", "clients", 1s);
  EXPECT_EQ(unknown_note,
            "ollama draft abstained (unknown structure style: bogus); keyword overlay");
  EXPECT_EQ(unknown, StructureProfile::media_archive_default());
  auto [no_model, no_model_note] =
      draft_or_keyword_overlay(std::nullopt, std::nullopt, "bogus", "clients", 1s);
  EXPECT_EQ(no_model, StructureProfile::media_archive_default());
}

TEST(DraftRules, RenamesChainAndKeepPurposesTitlesAndQuarantine) {
  const StructureProfile base = StructureProfile::media_archive_default();
  DraftBody draft;
  // Renames apply in order, each to the result of those before it: 00-inbox becomes 00-drop and
  // then 00-tmp. Outer spaces and slashes are trimmed from both paths first.
  draft.renames = {{"01-projects", "01-clients", " Client work "},
                   {"02-media/video", "02-media/video-packs", std::nullopt},
                   {" /00-inbox/ ", "00-drop/", "Drops"},
                   {"00-drop", "00-tmp", std::nullopt}};
  auto p = apply_draft(base, draft, "client work");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->folders[4], (ProfileFolder{"01-clients", "Client work"}));
  // A rename without a purpose keeps the one already there. That is also why 00-tmp still says
  // "Drops", which the earlier step gave it.
  EXPECT_EQ(p->folders[5], (ProfileFolder{"02-media/video-packs", "Keeper video library"}));
  EXPECT_EQ(p->folders[0], (ProfileFolder{"00-tmp", "Drops"}));
  // Renaming a plane carries its nested folders and the type map entries below it along, so files
  // are not routed to a folder name that is gone.
  EXPECT_EQ(p->folders[1], (ProfileFolder{"00-tmp/video", "Video still in inbox"}));
  EXPECT_EQ(p->type_map.at("code"), "01-clients/_code");
  EXPECT_EQ(p->type_map.at("models"), "01-clients/_models");
  EXPECT_EQ(p->type_map.at("video"), "02-media/video-packs");
  EXPECT_EQ(p->type_map.at("unknown"), "00-tmp/other");
  EXPECT_EQ(p->folders.back().path, ".vantrel-quarantine");
  EXPECT_EQ(p->id, "media-archive-v1+ollama-" + fp("client work"));
  EXPECT_EQ(p->title, kBaseTitle + " (ollama draft)");

  DraftBody titled;
  titled.title = "My Ollama layout";
  // The suffix is left off only for the title that already has the word in lower case. "My Ollama
  // layout" differs in case and still gets it.
  titled.renames = {{"x", "y", std::nullopt}};
  EXPECT_EQ(apply_draft(base, titled, "p")->title, "My Ollama layout (ollama draft)");
  titled.title = "ollama plan";
  EXPECT_EQ(apply_draft(base, titled, "p")->title, "ollama plan");

  // With no renames in the draft, the keyword overlay runs on top of it, and both leave their mark
  // on the id and title. If no keyword matches, as with "nothing here", only the draft's mark
  // remains.
  DraftBody empty;
  auto overlaid = apply_draft(base, empty, "client deliverables");
  ASSERT_TRUE(overlaid);
  EXPECT_EQ(overlaid->id, "media-archive-v1+ollama-" + fp("client deliverables") + "+prompt-" +
                              fp("client deliverables"));
  EXPECT_EQ(overlaid->title, kBaseTitle + " (ollama draft) (prompt overlay)");
  EXPECT_EQ(overlaid->folders[4].path, "01-clients");
  auto unchanged = apply_draft(base, empty, "nothing here");
  EXPECT_EQ(unchanged->id, "media-archive-v1+ollama-" + fp("nothing here"));

  // A trailing slash does not hide the quarantine folder, and full-width dots count as a parent
  // step. In the messages the escape byte is made visible, while the printable full-width dots
  // stay as they are.
  const std::pair<DraftRename, std::string> broken[] = {
      {{"02-media/video", "video", std::nullopt},
       "rename must keep plane prefix 02-: 02-media/video \u2192 video"},
      {{"01-projects", "01-a/../b", std::nullopt}, "draft tried to touch quarantine or use .."},
      {{"01-projects", "01-a//b", std::nullopt},
       "invalid path in structure style overlay: empty segment in path: 01-a//b"},
      {{".vantrel-quarantine/", "x", std::nullopt}, "draft tried to touch quarantine or use .."},
      // The model's paths get the strict check, and its text is escaped.
      {{"01-projects", "01-a\x1B[2J", std::nullopt},
       "invalid path in structure style overlay: non-normalized component (unicode homoglyph "
       "slash, backslash, or control character) in path: 01-a\\x1B[2J"},
      {{"01-projects", "01-a/\xEF\xBC\x8E\xEF\xBC\x8E/x", std::nullopt},
       "invalid path in structure style overlay: unicode-confusable '.' or '..' component "
       "(renders as traversal) in path: 01-a/\xEF\xBC\x8E\xEF\xBC\x8E/x"},
  };
  // A good rename goes first, so the refusal shows that one bad entry discards the whole draft.
  // The bad entry is reported even where the good one has already renamed its source.
  for (const auto& [rename, text] : broken) {
    DraftBody bad;
    bad.renames = {{"01-projects", "01-ok", std::nullopt}, rename};
    auto refused = apply_draft(base, bad, "p");
    ASSERT_FALSE(refused) << rename.to;
    EXPECT_EQ(to_string(refused.error()), "draft failed validation: " + text);
  }
}

}  // namespace
TEST(DraftRules, SummaryLinesEscapeTheModelsText) {
  StructureProfile profile;
  profile.id = "media-archive-v1+ollama-1";
  profile.title = "Layout\x1B[2J (ollama draft)";
  profile.folders = {{"01-clients", "Client\nwork"}, {"02-media", "Media"}};
  // Only the line breaks of the layout itself survive. The newline inside a purpose is written as
  // text, so each folder keeps to one line.
  EXPECT_EQ(summary_lines(profile, "note\r"),
            "style-draft: note\\r\nprofile_id: media-archive-v1+ollama-1\n"
            "title: Layout\\x1B[2J (ollama draft)\n"
            "  01-clients/ \u2014 Client\\nwork\n"
            "  02-media/ \u2014 Media\n");
}

}  // namespace policy::structure_style_draft
