/*
 * Renders, signs and reads back the seal that ties a journal to its run, signs and checks state
 * lines, and turns down a new journal where files already lie at its names. A seal's text is a
 * signature line and then a JSON body: render_seal_body makes the body, sign_text signs it, and
 * parse_seal splits the two at the first line feed and verifies the body's exact bytes before it
 * takes any field from them. State lines are signed over a digest instead. Without a signer, "-"
 * stands for the signature and parse_seal verifies none.
 */
#include "exec/journal_store.h"
#include "exec/journal_store_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "exec/receipts/fs_util.h"
#include "exec/receipts/hex.h"
#include "kit/atomic_write.h"
#include "kit/blake3.h"
#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/text.h"

namespace exec::executor {

namespace {

using K = RollbackErrorKind;

// Written by render_seal_body and required word for word by parse_seal, so a change here makes
// every seal already written unreadable.
constexpr std::string_view kSealSchema = "vd-journal-seal/1";
// Not the hex of a 64-byte signature, so an unsigned text never verifies when it is read with a
// signer.
constexpr std::string_view kUnsigned = "-";
// The order must match RunKind's values: render_seal_body uses the kind as an index here, and
// parse_seal casts the index found back to a kind.
constexpr std::array<std::string_view, 4> kKindNames = {"move", "quarantine", "hardlink", "offload"};

}  // namespace

namespace journal_seal {

RollbackError journal_error(std::string message) { return RollbackError::with_message(K::Journal, std::move(message)); }

std::string sign_text(const receipts::ReceiptSigner* signer, std::string_view body) {
  if (!signer) return std::string(kUnsigned);
  auto sig = signer->signing_key.sign(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return kit::to_hex(sig);
}

namespace {

// What a state line's signature covers: the BLAKE3 digest of its body under
// a name of its own, so that a long line is hashed once by BLAKE3 rather
// than twice by the signature's SHA-512, and the signature can stand for
// nothing but a state line.
kit::Blake3Digest state_digest(std::string_view body) {
  kit::Blake3Hasher hasher;
  // Part of what is signed: any change to this text makes the digest signatures already written
  // fail.
  hasher.update(std::string_view("vd-journal-state-line/2\n"));
  hasher.update(body);
  return hasher.finalize();
}

}  // namespace

std::string sign_state_text(const receipts::ReceiptSigner* signer, std::string_view body) {
  if (!signer) return std::string(kUnsigned);
  const kit::Blake3Digest digest = state_digest(body);
  return kit::to_hex(signer->signing_key.sign(std::span<const std::uint8_t>(digest)));
}

bool state_signature_holds(const receipts::ReceiptSigner& signer, std::string_view sig_hex, std::string_view body) {
  const kit::Blake3Digest digest = state_digest(body);
  // The digest's bytes seen as text, so that signature_holds serves both forms. The view points
  // into `digest`, which must outlive it.
  const std::string_view signed_digest(reinterpret_cast<const char*>(digest.data()), digest.size());
  // Lines written before the digest was signed carry a signature over the
  // whole body; they are read as they were written.
  return signature_holds(signer, sig_hex, signed_digest) || signature_holds(signer, sig_hex, body);
}

bool signature_holds(const receipts::ReceiptSigner& signer, std::string_view sig_hex, std::string_view body) {
  auto bytes = receipts::decode_hex(sig_hex);
  // 64 bytes are 128 hex digits. The length is settled before the copy below, which fills a
  // signature of fixed size.
  if (!bytes || bytes->size() != 64) return false;
  receipts::crypto::Signature sig{};
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  return receipts::crypto::verify(signer.signing_key.public_key(),
                                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                                body.size()),
                                  sig);
}

// The signature covers these exact bytes, so the body must be stored as returned; rendering it
// again with other spacing or key order would not verify.
std::string render_seal_body(const JournalBinding& b, const std::string& digest, std::uint64_t bytes,
                             const std::string& prior, std::uint64_t prior_bytes, const std::string& key_id) {
  json::Writer w;
  w.begin_object();
  w.key("schema");
  w.string(kSealSchema);
  w.key("key_id");
  w.string(key_id);
  w.key("plan_id");
  w.string(b.plan_id);
  w.key("kind");
  w.string(kKindNames[static_cast<std::size_t>(b.kind)]);
  // Left out when empty; parse_seal takes its absence as no checksum, not as an error.
  if (!b.plan_checksum.empty()) {
    w.key("plan_checksum");
    w.string(b.plan_checksum);
  }
  w.key("root");
  w.string(kit::utf8_lossy(b.root));
  w.key("created_dirs");
  w.begin_array();
  for (const auto& d : b.created_dirs) w.string(kit::utf8_lossy(d));
  w.end_array();
  w.key("actions");
  w.u64(b.actions);
  w.key("receipts_bytes");
  w.u64(b.receipts_bytes);
  w.key("journal_blake3");
  w.string(digest);
  w.key("journal_bytes");
  w.u64(bytes);
  w.key("prior_blake3");
  w.string(prior);
  w.key("prior_bytes");
  w.u64(prior_bytes);
  w.end_object();
  return w.text();
}

// Checks in a fixed order: the key named, the signature, then the fields. With a signer, a body
// that was changed is therefore refused for its signature before its contents are judged.
std::expected<SealRead, SealProblem> parse_seal(std::string_view text, const receipts::ReceiptSigner* signer) {
  // The false marks an ordinary refusal; true is kept for a seal that names another user's key,
  // which has a remedy of its own.
  const auto refuse = [](std::string why) { return std::unexpected(SealProblem{false, std::move(why)}); };
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return refuse(std::string("no signature line"));
  const std::string_view sig = text.substr(0, nl);
  const std::string_view body = text.substr(nl + 1);
  // Parsed ahead of the signature check only so that key_id can be looked at. A body that does not
  // parse is reported further down: with a signer as a failed signature, without one as no JSON
  // object.
  auto root = json::parse(body);
  // A seal signed by another user's key names that key: it is said so, not
  // taken for a forgery (the key named is checked no further).
  if (const json::Value* named = root && root->kind == json::Kind::Object ? root->find("key_id") : nullptr;
      signer && named && named->kind == json::Kind::String && named->text != signer->key_id) {
    return std::unexpected(SealProblem{true, fmt::format("it was signed by key {}, not by this user's signing key {}; {}",
                                                         named->text, signer->key_id, receipts::other_key_remedy())});
  }
  if (signer && !signature_holds(*signer, sig, body)) {
    return refuse(fmt::format("its signature does not verify under this machine's receipt key {}", signer->key_id));
  }
  if (!root || root->kind != json::Kind::Object) return refuse(std::string("its body is not a JSON object"));
  SealRead out;
  // False both for a missing field and for one that is not a text, so the two share one refusal
  // below.
  auto text_of = [&](std::string_view key, std::string& into) {
    const json::Value* v = root->find(key);
    if (!v || v->kind != json::Kind::String) return false;
    into = v->text;
    return true;
  };
  std::string schema, key_id, kind;
  if (!text_of("schema", schema) || schema != kSealSchema || !text_of("key_id", key_id) ||
      !text_of("plan_id", out.binding.plan_id) || !text_of("kind", kind) || !text_of("root", out.binding.root) ||
      !text_of("journal_blake3", out.digest) || !text_of("prior_blake3", out.prior)) {
    return refuse(std::string("it lacks a field"));
  }
  if (signer && key_id != signer->key_id) return refuse(fmt::format("it was signed by key {}", key_id));
  // A seal of an earlier build records no sizes and no count of actions.
  for (auto [key, into] : {std::pair<std::string_view, std::uint64_t*>{"actions", &out.binding.actions},
                           {"receipts_bytes", &out.binding.receipts_bytes},
                           {"journal_bytes", &out.bytes}, {"prior_bytes", &out.prior_bytes}}) {
    const json::Value* v = root->find(key);
    // Absent, the count keeps the value it started with; present, it must be an unsigned number,
    // so a text such as "12" is refused.
    if (!v) continue;
    if (v->kind != json::Kind::UInt) return refuse(fmt::format("its {} is not a count", key));
    *into = v->uint;
  }
  if (const json::Value* checksum = root->find("plan_checksum")) {
    if (checksum->kind != json::Kind::String) return refuse(std::string("its plan_checksum is not a text"));
    out.binding.plan_checksum = checksum->text;
  }
  // The reverse of the lookup in render_seal_body: "hardlink" stops at 2. An unknown name runs on
  // to 4, the size of the table, and is refused before the cast could make a kind of it.
  std::size_t k = 0;
  while (k < kKindNames.size() && kKindNames[k] != kind) ++k;
  if (k == kKindNames.size()) return refuse(fmt::format("unknown kind {}", kind));
  out.binding.kind = static_cast<RunKind>(k);
  // Required even when the run made no folder, as render_seal_body writes the array then too,
  // empty.
  const json::Value* dirs = root->find("created_dirs");
  if (!dirs || dirs->kind != json::Kind::Array) return refuse(std::string("it lacks created_dirs"));
  for (const auto& d : dirs->items) {
    if (d.kind != json::Kind::String) return refuse(std::string("created_dirs holds a non-text"));
    out.binding.created_dirs.push_back(d.text);
  }
  return out;
}

std::optional<std::string> not_a_journal(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Only the first character after white space is looked at, so a broken array passes here and is
  // left to whoever parses the entries. An empty text has no such character and falls through to
  // the refusals.
  if (first != std::string_view::npos && text[first] == '[') return std::nullopt;
  auto root = json::parse(text);
  // An object with both fields is taken for a plan, so that an operator who gave the wrong file is
  // told which one to give.
  if (root && root->kind == json::Kind::Object && root->find("plan_id") && root->find("actions")) {
    return std::string("it holds a plan; give the journal that the plan's run wrote (the --journal of that run)");
  }
  return std::string("it is not a JSON array of journal entries");
}

bool is_empty_journal(std::string_view text) {
  // Takes off one line feed at most: "[]" and "[]\n" are empty journals, while "[ ]" and "[]\n\n"
  // are not.
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text == "[]";
}

std::string write_error_text(const kit::AtomicWriteError& e, std::string_view what) {
  // A refusal is a full explanation in itself, so it stands without the destination and the
  // system's message.
  if (!e.refusal.empty()) return fmt::format("write {}: {}", what, e.refusal);
  return fmt::format("write {} {}: {}", what, kit::utf8_lossy(e.destination), e.system_message);
}

void append_unique(std::vector<std::string>& into, const std::vector<std::string>& add) {
  // Keeps the order of first appearance and drops repeats within `add` too: {"a"} with {"b", "a",
  // "b"} added gives {"a", "b"}. Each name is searched for from the start, so the cost grows with
  // the product of the two lengths.
  for (const auto& d : add) {
    if (std::find(into.begin(), into.end(), d) == into.end()) into.push_back(d);
  }
}

}  // namespace journal_seal

// A plain suffix, so it works on a full path and, as in new_journal_refusal, on a bare name within
// the folder.
std::string seal_path_for(const std::string& journal_path) { return journal_path + ".sig"; }
std::string state_path_for(const std::string& journal_path) { return journal_path + ".state"; }

// A folder still to be made holds nothing, so exists_beside answers false for each name and there
// is no refusal. Even a link at one of the names counts as a file there.
std::optional<std::string> new_journal_refusal(const JournalFolder& folder) {
  for (const std::string& name : {folder.name, seal_path_for(folder.name)}) {
    if (exists_beside(folder, name)) {
      return fmt::format("{} already exists; a journal is the record of its run and is never replaced (choose a new "
                         "journal path)",
                         kit::utf8_lossy(folder.beside(name)));
    }
  }
  // With neither the journal nor its seal there, a state log is no run's
  // of this journal: a run writes it only beside both, and removes it
  // before them.
  if (const std::string state = state_path_for(folder.name); exists_beside(folder, state)) {
    return fmt::format("{} already exists and is not the state log of a run of this journal; a run never replaces a "
                       "file beside its journal that it did not write (choose a new journal path)",
                       kit::utf8_lossy(folder.beside(state)));
  }
  return std::nullopt;
}

// Instantiates the store for JournalEntry here, so that code using it elsewhere can link to this
// one copy.
template class BasicJournalStore<JournalEntry>;

}  // namespace exec::executor
