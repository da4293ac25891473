/*
 * Wraps JSON bodies in checksummed envelopes, and asks an external guard program for a verdict.
 * For the guard, find_guard_program picks the executable, ostrel_guard_preflight runs it under a
 * time limit, and allowed_of extracts the answer from its output. Failures to find, start or
 * understand the guard end up as text in the result's error, next to whatever was learned. The two
 * to_pretty_json overloads turn an envelope or a guard result into text.
 */
#include "census/federation.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kit/blake3.h"
#include "kit/json_read.h"
#include "kit/json_tree.h"
#include "kit/text.h"
#include "platform/process.h"

namespace census::federation {
namespace {

// Both limits count characters, not bytes, so the kept text can be longer in bytes than the number
// says.
constexpr std::size_t kRawCharacters = 4000;
constexpr std::size_t kErrorCharacters = 500;

// The first `count` characters of valid UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  // Steps over whole sequences so the cut never splits one: for "aéb" and a count of 2, `at` goes
  // 0, 1, 3 and "aé" is returned. A length of 0 still advances one byte, which keeps the loop
  // moving.
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
    const std::size_t length = kit::utf8_sequence_length(text, at);
    at += length == 0 ? 1 : length;
  }
  return text.substr(0, at);
}

// An unset variable gives nullopt, one set to nothing gives an empty string; find_guard_program
// has to test for both.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// stat follows symbolic links, so a link to a regular file counts. Execute permission is not
// looked at, and a failing stat means false.
bool is_regular_file(const std::string& path) {
  struct ::stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The "allowed" member of a JSON object answer, when it is a boolean.
std::optional<bool> allowed_of(const std::string& text) {
  // With repeated keys refused, an answer holding both "allowed": true and "allowed": false yields
  // no verdict instead of one of the two. The string "true" or the number 1 yields none either.
  auto parsed = kit::json::parse(text, {.reject_duplicate_keys = true});
  if (!parsed || parsed->kind != kit::json::Kind::Object) return std::nullopt;
  const kit::json::Value* allowed = parsed->find("allowed");
  if (allowed == nullptr || allowed->kind != kit::json::Kind::Bool) return std::nullopt;
  return allowed->boolean;
}

void optional_text(kit::json::Writer& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  out.optional_string(value);
}

}  // namespace

std::string body_checksum(const kit::json::Tree& body) { return kit::blake3_hex(kit::json::to_compact(body)); }

FederationEnvelope wrap_federation(std::string run_id, std::string verdict, std::vector<std::string> artifact_refs,
                                   std::vector<std::string> invariant_asserts, kit::json::Tree body) {
  FederationEnvelope envelope;
  envelope.run_id = std::move(run_id);
  envelope.recorded_at = kit::now_utc();
  envelope.verdict = std::move(verdict);
  envelope.artifact_refs = std::move(artifact_refs);
  envelope.invariant_asserts = std::move(invariant_asserts);
  // The checksum has to be taken before the next line moves the body away.
  envelope.body_checksum = body_checksum(body);
  envelope.body = std::move(body);
  return envelope;
}

std::expected<std::string, kit::json::WriteError> to_pretty_json(const FederationEnvelope& envelope) {
  kit::json::Writer out(kit::json::Style::Pretty);
  out.begin_object();
  out.key("schema_version");
  out.string(envelope.schema_version);
  out.key("engine");
  out.string(envelope.engine);
  out.key("run_id");
  out.string(envelope.run_id);
  out.key("recorded_at");
  out.time(envelope.recorded_at);
  out.key("verdict");
  out.string(envelope.verdict);
  out.key("artifact_refs");
  out.strings(envelope.artifact_refs);
  out.key("invariant_asserts");
  out.strings(envelope.invariant_asserts);
  out.key("body");
  // The body is written in pretty style here, while the checksum covers its compact text. A
  // consumer must write the body compactly again before comparing.
  out.value(envelope.body);
  out.key("body_checksum");
  out.string(envelope.body_checksum);
  out.end_object();
  return out.take();
}

std::expected<std::string, kit::json::WriteError> to_pretty_json(const OstrelGuardResult& result) {
  kit::json::Writer out(kit::json::Style::Pretty);
  out.begin_object();
  out.key("attempted");
  out.boolean(result.attempted);
  out.key("allowed");
  // Three states reach the reader: true, false, and null for no verdict. Null must not be taken as
  // a refusal or a grant.
  if (result.allowed) {
    out.boolean(*result.allowed);
  } else {
    out.null();
  }
  optional_text(out, "raw", result.raw);
  optional_text(out, "error", result.error);
  out.end_object();
  return out.take();
}

GuardSearch guard_search_from_environment() {
  return {env_value("OSTREL_BIN"), env_value("PATH"), env_value("HOME")};
}

std::optional<std::string> find_guard_program(const GuardSearch& search) {
  // An OSTREL_BIN that fails one of these tests, such as the relative "bin/ostrel", is passed over
  // without a report and the search goes on.
  if (search.ostrel_bin && !search.ostrel_bin->empty() && search.ostrel_bin->front() == '/' &&
      is_regular_file(*search.ostrel_bin)) {
    return search.ostrel_bin;
  }
  if (search.search_path) {
    if (auto found = platform::find_on_path("ostrel", *search.search_path)) return found;
  }
  if (search.home && !search.home->empty() && search.home->front() == '/') {
    const std::string per_user = *search.home + "/.local/bin/ostrel";
    if (is_regular_file(per_user)) return per_user;
  }
  const std::string packaged = "/opt/homebrew/bin/ostrel";
  if (is_regular_file(packaged)) return packaged;
  return std::nullopt;
}

OstrelGuardResult ostrel_guard_preflight(std::uint16_t port, const std::string& repo, const GuardSearch& search,
                                         std::chrono::milliseconds time_limit) {
  OstrelGuardResult result;
  const auto program = find_guard_program(search);
  if (!program) {
    // `attempted` stays false here, which tells a guard that was not found from one that was found
    // but failed.
    result.error = std::string(kGuardNotFound);
    return result;
  }
  // Set before the launch, so a guard that could not be started reports attempted as true, with an
  // error and no raw output.
  result.attempted = true;
  auto run = platform::run_capture({*program, "guard", "--json", "--port", std::to_string(port), "--repo", repo},
                                   {.capture_stderr = true, .time_limit = time_limit});
  if (!run) {
    result.error = run.error().message;
    return result;
  }
  // Converted first because first_characters expects valid UTF-8 and the texts later go into JSON
  // strings.
  const std::string out = kit::utf8_lossy(run->stdout_text);
  const std::string err = kit::utf8_lossy(run->stderr_text);
  // Only the stored copy is cut. The verdict below is read from the full output, since a JSON
  // answer cut at 4000 characters would no longer parse. Raw output is kept after a timeout too.
  result.raw = first_characters(out, kRawCharacters);
  std::vector<std::string> notes;
  // After a timeout the output is not parsed, so `allowed` stays empty even if an answer had been
  // printed.
  if (run->timed_out) {
    notes.push_back(fmt::format("ostrel guard did not answer within {} ms and was stopped", time_limit.count()));
  } else {
    // Status 0 with true gives true; status 3 with true gives no verdict; status 3 with false
    // gives false. Both status 3 cases add a note.
    result.allowed = allowed_of(out);
    if (run->exit_status != 0) {
      notes.push_back(run->exit_status < 0 ? std::string("ostrel guard was ended by a signal")
                                           : fmt::format("ostrel guard exited with status {}", run->exit_status));
      // A guard that failed cannot grant; its refusal still stands.
      if (result.allowed == true) result.allowed.reset();
    }
    // Limited to status 0, because a non-zero status has already added its own note explaining an
    // empty verdict.
    if (!result.allowed && run->exit_status == 0) notes.push_back("ostrel guard gave no boolean \"allowed\" verdict");
  }
  // The guard's own standard error comes first, as it wrote it; the
  // reasons this side adds follow it.
  if (!err.empty()) notes.insert(notes.begin(), first_characters(err, kErrorCharacters));
  // With "bad port" on standard error and status 2 this gives "bad port; ostrel guard exited with
  // status 2". A guard that grants but also prints a warning sets both `allowed` and `error`, so a
  // filled error alone does not mean there is no verdict.
  if (!notes.empty()) result.error = fmt::format("{}", fmt::join(notes, "; "));
  return result;
}

}  // namespace census::federation
