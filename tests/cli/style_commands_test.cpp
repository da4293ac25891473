// The style commands run as the built program, with their own environment
// and working directory; style-draft talks to a test server on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/blake3.h"
#include "kit/output_guard.h"
#include "policy/test_http_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using policy::testing::CannedReply;
using policy::testing::TestHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the style commands as child processes and compares exit status, both output streams and
// written files with expected text. The tests go through the fixture's run, which starts the
// program in a work folder of the test's own and hands back what it printed. The draft tests point
// the program at a local HTTP server with a canned reply, then read the request that server kept
// to learn which model was asked for. Expected profile ids are computed from the prompt text by
// the same digest rule, so no digest is written out by hand.
struct ProgramRun {
  std::string out;
  std::string err;
  // Starts at a value that cannot pass for success, which is 0.
  int status = -1;
};

// Reads in binary so that byte counts and exact comparisons hold. A file that cannot be opened
// gives an empty string, so a missing file shows up as a failed comparison and not as an error
// here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first 12 hex digits of the text's BLAKE3 digest, the form a profile id carries after
// "+prompt-" or "+ollama-". It takes the prompt exactly as typed, spaces included.
std::string fp(std::string_view text) { return kit::blake3_hex(text).substr(0, 12); }

std::string policy_golden(const std::string& name) {
  return read_file(std::string(VD_SOURCE_DIR) + "/tests/policy/golden/" + name);
}

// The captured output files lie beside the work folder, not in it, so the relative paths the
// program writes to cannot collide with them.
class StyleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child starts in this folder, so it has to exist before the first run.
    fs::create_directories(dir_ / "work");
  }

  // Runs the program in dir_/work with only NO_COLOR and `env` set.
  ProgramRun run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Tests list their arguments from the subcommand on; the program's own path goes in front as
    // argv[0].
    args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
    env.push_back("NO_COLOR=1");
    vd_test::ChildSpec spec;
    spec.argv = std::move(args);
    spec.env = std::move(env);
    spec.out = vd_test::ChildStream::file((dir_ / "out").string());
    spec.err = vd_test::ChildStream::file((dir_ / "err").string());
    spec.folder = dir_ / "work";
    const vd_test::ChildRun child = vd_test::run_child(std::move(spec), dir_);
    return {child.out, child.err, child.end.status};
  }

  // The program gets relative names and resolves them in its work folder, but the test process has
  // another working directory, so checks on the same files need this full path.
  std::string work(const std::string& name) const { return (dir_ / "work" / name).string(); }

  // Must be declared before dir_, which is initialised from it: members are built in declaration
  // order. It also has to live as long as the test uses the folder.
  const vd_test::TempDir tmp_{"vd-style-cmds"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(StyleCommands, StylesListsTheBuiltinStyles) {
  const std::string text =
      "media-archive  Media archive (Quillon-OS style planes)\n"
      "flat-type      Flat type pack\n"
      "greek-gods     Olympus media archive (theme labels)\n";
  // Both spellings of the command must print the same bytes.
  for (const char* word : {"styles", "list-styles"}) {
    const ProgramRun r = run({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.err, "");
  }
  const ProgramRun json = run({"list-styles", "--json"});
  EXPECT_EQ(json.status, 0);
  // The array keeps the order of the plain listing, while the keys inside an object are in
  // alphabetical order. The versioned names, such as flat-type-v1, appear as aliases of the short
  // ids.
  EXPECT_EQ(json.out,
            "[\n"
            "  {\n    \"aliases\": [\n      \"media-archive-v1\"\n    ],\n"
            "    \"id\": \"media-archive\",\n"
            "    \"title\": \"Media archive (Quillon-OS style planes)\"\n  },\n"
            "  {\n    \"aliases\": [\n      \"flat-type-v1\"\n    ],\n"
            "    \"id\": \"flat-type\",\n    \"title\": \"Flat type pack\"\n  },\n"
            "  {\n    \"aliases\": [\n      \"greek-gods-v1\"\n    ],\n"
            "    \"id\": \"greek-gods\",\n"
            "    \"title\": \"Olympus media archive (theme labels)\"\n  }\n"
            "]\n");
}

TEST_F(StyleCommands, ExportWritesTheResolvedProfile) {
  // Neither deep nor deep/er exists yet, so a successful export also shows that missing parent
  // folders are created.
  const std::string out = work("deep/er/style.toml");
  const ProgramRun plain = run({"style-export", "--out", out});
  EXPECT_EQ(plain.status, 0) << plain.err;
  // The template, under the line that marks it as the program's own.
  const std::string media = std::string(kit::kStyleTemplateMarker) + "\n" + policy_golden("media-archive-v1.toml");
  EXPECT_EQ(read_file(out), media);
  // The byte count covers the whole file, marker line included, because media already starts with
  // that line.
  EXPECT_EQ(plain.out, "path: " + out + "\nprofile_id: media-archive-v1\nbytes: " +
                           std::to_string(media.size()) + "\n");
  EXPECT_EQ(plain.err, "");

  // An option and its other name are one option: given both, neither is
  // chosen over the other; each alone is read as the option.
  const ProgramRun both =
      run({"style-export", "--structure-style", "greek-gods", "--style", "Flat-Type", "--out", "flat.toml"});
  EXPECT_EQ(both.status, 1);
  // The message speaks of the option as --style, whichever name was typed first, but quotes both
  // spellings with their values in the order given.
  EXPECT_EQ(both.err,
            "style-export failed: --style is given twice (--structure-style greek-gods, then --style Flat-Type): give "
            "it once; nothing was done\n");
  EXPECT_FALSE(fs::exists(work("flat.toml")));
  // The style name is matched without regard to case: Flat-Type selects flat-type. The prompt then
  // adds its digest to the id and changes a folder's purpose.
  const ProgramRun chosen =
      run({"style-export", "--structure-style", "Flat-Type", "--prompt", "monorepo", "--out", "flat.toml"});
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_THAT(chosen.out, HasSubstr("profile_id: flat-type-v1+prompt-" + fp("monorepo") + "\n"));
  EXPECT_THAT(read_file(work("flat.toml")),
              HasSubstr("purpose = \"Source repos / monorepo checkouts\""));

  // The clients keyword renames a projects plane, which flat-type does not have. That gives a note
  // on standard error, and the whole stream is compared to show that nothing else is printed.
  const ProgramRun noted =
      run({"style-export", "--out", "n.toml", "--prompt", "clients", "--style", "flat-type"});
  EXPECT_EQ(noted.err,
            "structure-style: clients keywords: no 01-projects/01-athena plane to rename\n");
}

TEST_F(StyleCommands, ExportFromATemplateKeepsThePromptAsTyped) {
  std::ofstream(work("t.toml")) << "id = \"tpl\"\n[[folders]]\npath = \"01-projects\"\n"
                                   "[type_map]\ncode = \"01-projects/src\"\n";
  // The bogus style does no harm because a template is given, so the style name is not looked up.
  // The prompt's leading space stays in the digest, yet the clients keyword is still recognised.
  const ProgramRun r = run({"style-export", "--out", "o.toml", "--structure-template",
                            work("t.toml"), "--structure-prompt", " clients", "--style", "bogus"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("profile_id: tpl+prompt-" + fp(" clients") + "\n"));
  EXPECT_EQ(r.err, "");
  const std::string written = read_file(work("o.toml"));
  // The rename reaches into type_map values: 01-projects/src becomes 01-clients/src. The template
  // sets no source_code, and the export fills it with the same folder as code.
  EXPECT_THAT(written, HasSubstr("code = \"01-clients/src\"\nsource_code = \"01-clients/src\"\n"));
  // The template lists a single folder, so this one is added by the export.
  EXPECT_THAT(written, HasSubstr("path = \".vantrel-quarantine\""));
  // The bytes line counts bytes, not characters.
  EXPECT_THAT(r.out, HasSubstr("bytes: " + std::to_string(written.size()) + "\n"));
}

TEST_F(StyleCommands, ExportFailures) {
  // Three inputs for the cases below: a template without a type_map, a folder where a file is
  // expected, and a plain file where a folder is expected.
  std::ofstream(work("bad.toml")) << "id = \"x\"\n";
  fs::create_directories(work("adir"));
  std::ofstream(work("file")) << "x";
  // Each message is what follows the common prefix. Some cases fix the order of checks: with the
  // folder adir as destination and a bogus style, the destination is what gets reported. The last
  // one shows that the style name is trimmed before it is quoted.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"style-export"},
       "usage: vantrel-dorrik style-export --out PATH [--style media-archive|flat-type|greek-gods] "
       "[--structure-prompt \"\u2026\"] [--structure-template PATH]"},
      // An option last without its value is refused by the argument check.
      {{"style-export", "--style", "x", "--out"},
       "--out needs a value, got none; nothing was done\n"
       "usage: vantrel-dorrik style-export --out PATH [--style media-archive|flat-type|greek-gods] "
       "[--structure-prompt \"\u2026\"] [--structure-template PATH]"},
      {{"style-export", "--out", "adir", "--style", "bogus"}, "refusing to write adir: it is a folder"},
      {{"style-export", "--out", "o.toml", "--structure-template", "missing.toml"},
       "structure template missing: missing.toml"},
      {{"style-export", "--out", "o.toml", "--structure-template", "adir"}, "structure template missing: adir"},
      {{"style-export", "--out", "o.toml", "--structure-template", "bad.toml"}, "structure template type_map is empty"},
      {{"style-export", "--out", "o.toml", "--style", " Bogus "}, "unknown structure style: Bogus"},
  };
  for (const auto& [args, message] : cases) {
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "style-export failed: " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A parent that is a file is named, as the folder it was taken for.
  const ProgramRun parent = run({"style-export", "--out", "file/o.toml"});
  EXPECT_EQ(parent.status, 1);
  // The start and the end are checked apart, so the full path of the temporary folder between them
  // need not be spelled out.
  EXPECT_THAT(parent.err, ::testing::StartsWith("style-export failed: create parent for file/o.toml: "));
  EXPECT_THAT(parent.err, ::testing::EndsWith("/file is not a folder\n"));
  // Most cases above name o.toml as destination, so one check after the loop covers them: a
  // refused export leaves no file behind.
  EXPECT_FALSE(fs::exists(work("o.toml")));
}

// Wraps a draft, itself JSON, as the string value of the server's "response" field. Only quotes
// are escaped, so {"a":1} goes out as {\"a\":1}. Backslashes pass unchanged, and a caller who
// wants one to survive the outer decoding has to double it.
std::string draft_reply(std::string_view draft) {
  std::string escaped;
  for (char c : draft) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return R"({"response":")" + escaped + R"("})";
}

std::string model_sent(const TestHttpServer& server) {
  const std::string request = server.last_request();
  const std::size_t at = request.find("{\"model\":\"");
  if (at == std::string::npos) return "<none>";
  // The searched text {"model":" is 10 characters long, so this is where the name itself begins;
  // it runs up to the next quote.
  const std::size_t from = at + 10;
  return request.substr(from, request.find('"', from) - from);
}

// The three runs settle which model name wins: --model before STRUCTURE_STYLE_MODEL before
// OLLAMA_MODEL. They share one server that keeps the last request, so model_sent has to be read
// before the next run.
TEST_F(StyleCommands, DraftAgainstTheServer) {
  TestHttpServer server(
      {200, draft_reply(R"({"title":"Client layout","renames":[)"
                        R"({"from":"01-projects","to":"01-clients","purpose":"Clients"}]})")});
  const ProgramRun r = run({"style-draft", "--prompt", "client work", "--endpoint", server.base()},
                           {"STRUCTURE_STYLE_MODEL=gemma4:e2b", "OLLAMA_MODEL=other"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(model_sent(server), "gemma4:e2b");
  const std::string id = "media-archive-v1+ollama-" + fp("client work");
  // Without --out the status line and the folder preview go to standard error, which leaves
  // standard output to the TOML alone.
  EXPECT_THAT(r.err,
              StartsWith("style-draft: style draft via ollama model=gemma4:e2b (validated)\n"
                         "profile_id: " +
                         id +
                         "\n"
                         "title: Client layout (ollama draft)\n"
                         "  00-inbox/ \u2014 Unsorted drops \u2014 camera dumps, Downloads\n"));
  EXPECT_THAT(r.err, HasSubstr("  01-clients/ \u2014 Clients\n"));
  EXPECT_THAT(
      r.err, ::testing::EndsWith("  .vantrel-quarantine/ \u2014 Governed quarantine (rollback)\n"));
  // The TOML on standard output starts at the id; the marker line comes first just in a written
  // file, as the check on profile.toml shows.
  EXPECT_THAT(r.out,
              StartsWith("id = \"" + id + "\"\ntitle = \"Client layout (ollama draft)\"\n\n"));

  // Here the server address comes from OLLAMA_HOST instead of --endpoint, and the time-out is
  // written with a plus sign, which is accepted.
  const ProgramRun chosen =
      run({"style-draft", "--model", "gemma4:12b", "--prompt", "x", "--timeout-secs", "+5", "--out",
           "profile.toml"},
          {"OLLAMA_HOST=" + server.base(), "STRUCTURE_STYLE_MODEL=e", "OLLAMA_MODEL=o"});
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(model_sent(server), "gemma4:12b");
  EXPECT_EQ(chosen.out, "");
  EXPECT_THAT(chosen.err, ::testing::EndsWith("wrote profile.toml\n"));
  EXPECT_THAT(read_file(work("profile.toml")),
              StartsWith(std::string(kit::kStyleTemplateMarker) + "\nid = \"media-archive-v1+ollama-"));

  const ProgramRun fallback_model =
      run({"style-draft", "--prompt", "x", "--endpoint", server.base()},
          {"OLLAMA_MODEL=from-ollama-model"});
  EXPECT_EQ(model_sent(server), "from-ollama-model");
  // Three runs asked for three different models, so three connections in total mean exactly one
  // for each run.
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(StyleCommands, DraftShowsTheModelsTextWithControlCharactersEscaped) {
  TestHttpServer server({200, draft_reply(R"({"title":"Evil\\u001b[2J","renames":[)"
                                          R"({"from":"01-projects","to":"01-clients","purpose":"Cl\\u0007ients"}]})")});
  const ProgramRun r = run({"style-draft", "--prompt", "client work", "--endpoint", server.base()}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("title: Evil\\x1B[2J (ollama draft)\n"));
  EXPECT_THAT(r.err, HasSubstr("  01-clients/ \u2014 Cl\\x07ients\n"));
  // The expected lines hold the four characters \x1B as text. The raw bytes must be absent from
  // the whole stream, since a terminal would act on them: ESC [2J clears the screen.
  EXPECT_EQ(r.err.find('\x1B'), std::string::npos);
  EXPECT_EQ(r.err.find('\x07'), std::string::npos);
}

TEST_F(StyleCommands, DraftFallsBackToTheKeywordOverlay) {
  // This server is reachable but should not be contacted; its connection count is checked after
  // the runs that must not ask a model.
  TestHttpServer idle;
  const std::string overlaid_id = "media-archive-v1+prompt-" + fp("clients");
  // An empty OLLAMA_HOST or --model counts as absent for the draft.
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"style-draft", "--prompt", "clients"}, {"OLLAMA_HOST="}},
           {{"style-draft", "--prompt", "clients", "--model", "", "--endpoint", idle.base()}, {}},
           {{"style-draft", "--prompt", "clients", "--endpoint", idle.base()},
            {"STRUCTURE_STYLE_MODEL=", "OLLAMA_MODEL=m"}},
       }) {
    // In the last case STRUCTURE_STYLE_MODEL is set but empty, and OLLAMA_MODEL=m is not used in
    // its place: the empty value ends the search and no model is asked.
    const ProgramRun r = run(args, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, StartsWith("style-draft: keyword overlay only (no ollama)\nprofile_id: " +
                                  overlaid_id + "\n"));
    EXPECT_THAT(r.out, StartsWith("id = \"" + overlaid_id + "\""));
  }
  const ProgramRun scheme = run({"style-draft", "--prompt", "clients", "--style", "greek-gods",
                                 "--endpoint", "127.0.0.1:" + std::to_string(idle.port())});
  EXPECT_THAT(
      scheme.err,
      StartsWith(
          "style-draft: ollama draft abstained (ollama endpoint invalid: endpoint must "
          "use plain http over loopback); keyword overlay\nprofile_id: greek-gods-v1+prompt-"));
  EXPECT_EQ(idle.connections(), 0);

  // A server that never answers: the time-out from --timeout-secs applies.
  TestHttpServer sleeping({200, "{}", {}, true, std::chrono::seconds(20)});
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun slow = run(
      {"style-draft", "--prompt", "clients", "--endpoint", sleeping.base(), "--timeout-secs", "1"});
  // The server sleeps 20 s: ending well before that shows the time-out applied
  // (the bound leaves room for a slow, loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15000));
  EXPECT_THAT(slow.err, StartsWith("style-draft: ollama draft abstained (ollama request failed: "));
  // A time-out is not a failure of the command: the draft falls back and the exit status stays 0.
  EXPECT_EQ(slow.status, 0);
}

TEST_F(StyleCommands, DraftFailures) {
  const ProgramRun trailing = run({"style-draft", "--prompt"});
  EXPECT_EQ(trailing.status, 1);
  EXPECT_THAT(trailing.err, StartsWith("style-draft failed: --prompt needs a value, got none; nothing was done\n"));
  const ProgramRun usage = run({"style-draft", "--out", "x.toml"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err,
            "style-draft failed: usage: vantrel-dorrik style-draft --prompt \"\u2026\" [--style "
            "media-archive|flat-type|greek-gods] [--out profile.toml] [--model "
            "gemma4:e4b|gemma4:e2b|gemma4:12b] [--endpoint http://127.0.0.1:11434] [--timeout-secs "
            "N]\n  Gemma 4 only (default model gemma4:e4b when --model omitted and "
            "STRUCTURE_STYLE_MODEL/OLLAMA_MODEL unset)\n");
  std::ofstream(work("file")) << "x";
  // The empty OLLAMA_HOST keeps the model out of this, so the run reaches the writing step without
  // a server.
  const ProgramRun parent =
      run({"style-draft", "--prompt", "p", "--out", "file/x.toml"}, {"OLLAMA_HOST="});
  EXPECT_EQ(parent.status, 1);
  EXPECT_THAT(parent.err, ::testing::HasSubstr("style-draft failed: "));
  EXPECT_THAT(parent.err, ::testing::EndsWith("/file is not a folder\n"));
  fs::create_directories(work("adir"));
  const ProgramRun dir = run({"style-draft", "--prompt", "p", "--out", "adir"}, {"OLLAMA_HOST="});
  EXPECT_EQ(dir.status, 1);
  EXPECT_THAT(dir.err, ::testing::EndsWith("style-draft failed: refusing to write adir: it is a folder\n"));
  // A style the program does not have is refused before the model is asked
  // or anything is written; a built-in one is read as style-export reads it.
  const ProgramRun unknown =
      run({"style-draft", "--prompt", "p", "--style", "nosuch", "--out", "n.toml"}, {"OLLAMA_HOST="});
  EXPECT_EQ(unknown.status, 1);
  // The whole of standard error is compared, which shows that no draft status or preview was
  // printed before the refusal.
  EXPECT_EQ(unknown.err,
            "style-draft failed: invalid --style \"nosuch\": not a built-in style (see: vantrel-dorrik styles)\n");
  EXPECT_FALSE(fs::exists(work("n.toml")));
  EXPECT_EQ(run({"style-draft", "--prompt", "p", "--style", " Flat-Type", "--out", "f.toml"}, {"OLLAMA_HOST="}).status,
            0);
}

}  // namespace
