// The members of BasicJournalStore (exec/journal_store.h), for the files
// that instantiate the store for an entry type: include this header and
// write `template class BasicJournalStore<Entry>;` once. The seal and
// signature helpers they share live in journal_store.cpp.
//
// Thread rules as in exec/journal_store.h.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "exec/journal_bounds.h"
#include "exec/journal_store.h"
#include "exec/receipts/context.h"
#include "exec/receipts/fs_util.h"
#include "kit/blake3.h"
#include "kit/json_read.h"
#include "kit/atomic_write.h"
#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"

namespace exec::executor {

namespace journal_seal {

namespace json = kit::json;

struct SealRead {
  JournalBinding binding;
  std::string digest;
  std::string prior;
  std::uint64_t bytes = 0;        // the journal's size (0: not recorded)
  std::uint64_t prior_bytes = 0;  // and the one before it's
};

// The signature of `body` under the signer in hex, or "-" without one.
std::string sign_text(const receipts::ReceiptSigner* signer, std::string_view body);
bool signature_holds(const receipts::ReceiptSigner& signer, std::string_view sig_hex, std::string_view body);
// A state line's signature: over a digest of its body (see journal_store.cpp);
// a line signed over its whole body, as earlier versions wrote them, holds too.
std::string sign_state_text(const receipts::ReceiptSigner* signer, std::string_view body);
bool state_signature_holds(const receipts::ReceiptSigner& signer, std::string_view sig_hex, std::string_view body);
std::string render_seal_body(const JournalBinding& b, const std::string& digest, std::uint64_t bytes,
                             const std::string& prior, std::uint64_t prior_bytes, const std::string& key_id);
// Why a seal is refused: `other_key` when it names another key than the
// signer's (a run of this machine under another user's key).
struct SealProblem {
  bool other_key = false;
  std::string text;
};
std::expected<SealRead, SealProblem> parse_seal(std::string_view text, const receipts::ReceiptSigner* signer);
std::string write_error_text(const kit::AtomicWriteError& e, std::string_view what);
void append_unique(std::vector<std::string>& into, const std::vector<std::string>& add);
RollbackError journal_error(std::string message);
// Why a text is no journal at all (a journal is a JSON array): "it holds a
// plan; …" for a plan, "it is not a JSON array of journal entries" for
// anything else; none for an array.
std::optional<std::string> not_a_journal(std::string_view text);
// True for the text of a journal without entries ("[]", with or without
// its final line feed).
bool is_empty_journal(std::string_view text);

template <class Entry>
struct StateLine {
  std::uint64_t seq = 0;
  std::string prev;
  std::vector<std::string> dirs;
  std::vector<Entry> entries;
};

template <class Entry>
std::expected<StateLine<Entry>, std::string> parse_state_line(std::string_view line, const receipts::ReceiptSigner* signer) {
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return std::unexpected(std::string("no signature"));
  const std::string_view body = line.substr(sp + 1);
  if (signer && !journal_seal::state_signature_holds(*signer, line.substr(0, sp), body)) {
    return std::unexpected(fmt::format("signature does not verify under this machine's receipt key {}", signer->key_id));
  }
  auto root = json::parse(body);
  if (!root || root->kind != json::Kind::Object) return std::unexpected(std::string("not a JSON object"));
  StateLine<Entry> out;
  const json::Value* seq = root->find("seq");
  const json::Value* prev = root->find("prev");
  const json::Value* dirs = root->find("dirs");
  const json::Value* entries = root->find("entries");
  if (!seq || seq->kind != json::Kind::UInt || !prev || prev->kind != json::Kind::String || !dirs ||
      dirs->kind != json::Kind::Array || !entries || entries->kind != json::Kind::Array) {
    return std::unexpected(std::string("a field is missing"));
  }
  out.seq = seq->uint;
  out.prev = prev->text;
  for (const auto& d : dirs->items) {
    if (d.kind != json::Kind::String) return std::unexpected(std::string("dirs holds a non-text"));
    out.dirs.push_back(d.text);
  }
  for (const auto& v : entries->items) {
    VD_TRY_ASSIGN(auto e, JournalCodec<Entry>::read(v));
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace journal_seal

template <class Entry>
BasicJournalStore<Entry>::BasicJournalStore(BasicJournalStore&& o) noexcept
    : folder_(std::move(o.folder_)),
      path_(std::move(o.path_)),
      signer_(o.signer_),
      binding_(std::move(o.binding_)),
      entries_(std::move(o.entries_)),
      journal_digest_(std::move(o.journal_digest_)),
      journal_read_(std::move(o.journal_read_)),
      seal_read_(std::move(o.seal_read_)),
      state_read_(std::move(o.state_read_)),
      journal_read_size_(o.journal_read_size_),
      state_read_size_(o.state_read_size_),
      unfolded_(o.unfolded_),
      prev_(std::move(o.prev_)),
      log_base_(std::move(o.log_base_)),
      journal_bytes_(o.journal_bytes_),
      log_base_bytes_(o.log_base_bytes_),
      seq_(o.seq_),
      state_fd_(std::move(o.state_fd_)),
      journal_made_(o.journal_made_),
      seal_made_(o.seal_made_),
      state_made_(o.state_made_) {}

template <class Entry>
BasicJournalStore<Entry>::~BasicJournalStore() = default;

template <class Entry>
std::expected<void, std::string> BasicJournalStore<Entry>::write_seal(const std::string& digest, std::uint64_t bytes,
                                                                    const std::string& prior, std::uint64_t prior_bytes) {
  // What the receipt log holds now, so that a later reading of it allows
  // for what it held before this command's appends (kit::read_kept_file_at
  // bounds it by this).
  const std::string receipts_path = receipts::receipt_path_for_journal(folder_.name);
  const std::string receipts(kit::path_file_name(receipts_path).value_or(""));
  if (struct stat st {}; !receipts.empty() && folder_.dir_fd() >= 0 &&
                         ::fstatat(folder_.dir_fd(), receipts.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(st.st_mode)) {
    binding_.receipts_bytes = std::max(binding_.receipts_bytes, static_cast<std::uint64_t>(st.st_size));
  }
  const std::string body = journal_seal::render_seal_body(binding_, digest, bytes, prior, prior_bytes,
                                                          signer_ ? signer_->key_id : std::string());
  const std::string text = journal_seal::sign_text(signer_, body) + "\n" + body;
  kit::LookedFile placed;
  if (auto ok = write_beside(folder_, seal_path_for(folder_.name), text, "journal.json.sig",
                             seal_made_.known() ? &seal_made_ : nullptr, &placed);
      !ok) {
    return std::unexpected(journal_seal::write_error_text(ok.error(), "journal seal"));
  }
  seal_made_ = placed;
  return {};
}

template <class Entry>
std::expected<BasicJournalStore<Entry>, std::string> BasicJournalStore<Entry>::create(const std::string& journal_path, JournalBinding binding,
                                                              const receipts::ReceiptSigner* signer) {
  VD_TRY_ASSIGN(const JournalFolder folder, open_journal_folder(journal_path, JournalUse::kWrite, true));
  return create(folder, std::move(binding), signer);
}

template <class Entry>
std::expected<BasicJournalStore<Entry>, std::string> BasicJournalStore<Entry>::create(const JournalFolder& folder, JournalBinding binding,
                                                              const receipts::ReceiptSigner* signer) {
  BasicJournalStore s;
  s.folder_ = folder;
  s.path_ = folder.journal;
  s.signer_ = signer;
  s.binding_ = std::move(binding);
  // Nothing at the journal's name, its seal's or its state log's is a file
  // of this run's, and none is replaced.
  if (auto refused = new_journal_refusal(folder)) return std::unexpected(std::move(*refused));
  VD_TRY_ASSIGN(const std::string empty, Codec::to_json({}));
  VD_TRY(Codec::write_text(folder, empty, nullptr, &s.journal_made_));
  s.journal_digest_ = kit::blake3_hex(empty);
  s.journal_read_ = s.journal_digest_;
  s.prev_ = s.journal_digest_;
  s.log_base_ = s.journal_digest_;
  s.journal_bytes_ = empty.size();
  s.log_base_bytes_ = empty.size();
  s.journal_read_size_ = empty.size();
  // What the run made goes again (while it is still the journal made) when
  // it cannot start: its path is free again for the same command.
  const auto give_up = [&](const std::string& why) {
    const fsops::MadeRemoval removed = fsops::remove_made_at(
        folder.dir_fd(), folder.name, fsops::MadeFile{s.journal_made_.dev, s.journal_made_.ino});
    fsops::sync_dir_at(folder.dir_fd());
    const std::string shown_journal = kit::utf8_lossy(folder.journal);
    return std::unexpected(fmt::format(
        "{}; {}", why,
        removed == fsops::MadeRemoval::kRemoved || removed == fsops::MadeRemoval::kGone
            ? fmt::format("the journal {} made for this run is removed, and nothing was moved", shown_journal)
            : fmt::format("{} is no longer the journal made for this run and is left as it is; nothing was moved",
                          shown_journal)));
  };
  // The journal and its seal are rewritten as the run goes on, by an
  // exchange that shows what it took: a folder whose file system has none
  // could never rewrite them, and the run does not start.
  if (auto exchange = kit::check_exchange_at(folder.dir_fd(), folder.name); !exchange) {
    if (exchange.error().fault == kit::RenameFault::kNoExchange) {
      return give_up(fmt::format("journal {}: its folder's file system cannot exchange two names ({}), and a journal "
                                 "and its seal are replaced as the run goes on only by an exchange that shows what "
                                 "it took (keep the journal on a file system that can, a local disk)",
                                 kit::utf8_lossy(folder.journal), fsops::errno_text(exchange.error().code)));
    }
    return give_up(fmt::format("journal {}: {}", kit::utf8_lossy(folder.journal),
                               fsops::errno_text(exchange.error().code)));
  }
  // The seal is made where nothing is, as the journal was: a file another
  // program put at its name the instant after the journal appeared stays.
  if (auto sealed = s.write_seal(s.journal_digest_, s.journal_bytes_, "", 0); !sealed) {
    const std::string seal = seal_path_for(folder.name);
    if (exists_beside(folder, seal)) {
      return give_up(fmt::format("{} appeared beside the new journal before its seal was written; it is left as it "
                                 "is (move it away, then run again)",
                                 kit::utf8_lossy(folder.beside(seal))));
    }
    return give_up(sealed.error());
  }
  return s;
}

template <class Entry>
std::expected<BasicJournalStore<Entry>, RollbackError> BasicJournalStore<Entry>::open(const std::string& journal_path,
                                                              const receipts::ReceiptSigner* signer, bool write_fold) {
  auto folder = open_journal_folder(journal_path, write_fold ? JournalUse::kWrite : JournalUse::kRead);
  if (!folder) {
    return std::unexpected(RollbackError::with_message(
        RollbackErrorKind::Io, fmt::format("read journal {}: {}", kit::utf8_lossy(journal_path), folder.error())));
  }
  return open(*folder, signer, write_fold);
}

template <class Entry>
std::expected<BasicJournalStore<Entry>, RollbackError> BasicJournalStore<Entry>::open(const JournalFolder& folder,
                                                              const receipts::ReceiptSigner* signer, bool write_fold,
                                                              bool with_entries) {
  const std::string& journal_path = folder.journal;
  const std::string shown = kit::utf8_lossy(journal_path);
  // The seal first: it says how large the journal it binds can be.
  struct stat seal_status {};
  auto seal_text = fsops::read_beside_journal_at(folder.dir_fd(), seal_path_for(folder.name),
                                                 seal_path_for(journal_path), kSealLimit, "a journal's seal",
                                                 &seal_status);
  if (!seal_text && seal_text.error().code != ENOENT) {
    return std::unexpected(journal_seal::journal_error(fmt::format("journal {}: {}", shown, seal_text.error().text)));
  }
  const bool has_seal = seal_text && *seal_text;
  journal_seal::SealRead seal;
  if (has_seal) {
    auto parsed = journal_seal::parse_seal(**seal_text, signer);
    if (!parsed) {
      const std::string_view what =
          parsed.error().other_key ? "was sealed under another key" : "is not bound to a run of this machine";
      return std::unexpected(journal_seal::journal_error(fmt::format(
          "journal {} {}: seal {}: {}", shown, what, kit::utf8_lossy(seal_path_for(journal_path)), parsed.error().text)));
    }
    seal = std::move(*parsed);
  }
  // Without a seal, a journal this user's runs wrote is only the "[]" of a
  // run cut short before it sealed it: read a little past that, to say what
  // else it is (a plan given for a journal), it is refused below as a
  // journal without its seal. Without a signer (tests) nothing binds it.
  const std::uint64_t limit = !signer     ? kUnsizedJournalLimit
                              : has_seal ? journal_limit(seal.bytes, seal.prior_bytes)
                                         : kUnsealedJournalLimit;
  struct stat journal_status {};
  auto text = fsops::read_beside_journal_at(folder.dir_fd(), folder.name, journal_path, limit,
                                            has_seal ? "the journal its seal records" : "a journal without a seal",
                                            &journal_status);
  if (!text && text.error().code == EFBIG && !has_seal && signer) {
    return std::unexpected(journal_seal::journal_error(fmt::format(
        "journal {} is not bound to a run of this machine: its seal {} is missing", shown,
        kit::utf8_lossy(seal_path_for(journal_path)))));
  }
  if (!text && text.error().code == EFBIG) {
    return std::unexpected(journal_seal::journal_error(
        fmt::format("journal {} was changed outside the program: {}", shown, text.error().text)));
  }
  if (!text || !*text) {
    const std::string why =
        !text && text.error().code != ENOENT ? text.error().text : fsops::errno_text(ENOENT);
    return std::unexpected(
        RollbackError::with_message(RollbackErrorKind::Io, fmt::format("read journal {}: {}", shown, why)));
  }
  if (auto why = journal_seal::not_a_journal(**text)) {
    return std::unexpected(journal_seal::journal_error(fmt::format("{} is not an execution journal: {}", shown, *why)));
  }
  BasicJournalStore s;
  s.folder_ = folder;
  s.path_ = journal_path;
  s.signer_ = signer;
  // The journal and seal as read: the files a fold replaces.
  s.journal_made_ = kit::LookedFile::of(journal_status);
  if (has_seal) s.seal_made_ = kit::LookedFile::of(seal_status);
  const std::string read_digest = kit::blake3_hex(**text);
  std::string digest = read_digest;
  std::uint64_t bytes = (**text).size();
  if (has_seal) {
    s.seal_read_ = kit::blake3_hex(**seal_text);
    // The digest the seal and the state log know the journal by. A journal
    // written without a final line feed (as earlier versions wrote them)
    // and saved since by an editor that added one is still that journal.
    if (digest != seal.digest && digest != seal.prior && (**text).ends_with('\n')) {
      const std::string without = kit::blake3_hex(std::string_view(**text).substr(0, (**text).size() - 1));
      if (without == seal.digest || (!seal.prior.empty() && without == seal.prior)) {
        digest = without;
        bytes -= 1;
      }
    }
  } else if (signer && !(journal_seal::is_empty_journal(**text) && !exists_beside(folder, state_path_for(folder.name)))) {
    // (A run cut short between creating its empty journal and sealing it
    // did nothing: that journal is read as it is.)
    return std::unexpected(journal_seal::journal_error(fmt::format(
        "journal {} is not bound to a run of this machine: its seal {} is missing", shown,
        kit::utf8_lossy(seal_path_for(journal_path)))));
  } else {
    seal.digest = digest;
    seal.binding.sealed = false;
  }
  if (signer && digest != seal.digest && (seal.prior.empty() || digest != seal.prior)) {
    return std::unexpected(journal_seal::journal_error(fmt::format(
        "journal {} was changed outside the program: its digest {} is not the one its seal records", shown, digest)));
  }
  if (!kit::is_valid_utf8(**text)) {
    return std::unexpected(RollbackError::with_message(
        RollbackErrorKind::Io, fmt::format("read journal {}: stream did not contain valid UTF-8", shown)));
  }
  if (!with_entries && !write_fold) {
    // The text its seal records, checked; its entries left unread. A
    // state log beside it (or a fold cut short) leaves it unfolded.
    s.binding_ = std::move(seal.binding);
    s.journal_digest_ = digest;
    s.journal_read_ = read_digest;
    struct stat st {};
    const bool logged = ::fstatat(folder.dir_fd(), state_path_for(folder.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        (!S_ISREG(st.st_mode) || st.st_size > 0);
    s.unfolded_ = logged || digest != seal.digest;
    return s;
  }
  auto entries = Codec::from_json(**text);
  if (!entries) return std::unexpected(journal_seal::journal_error(fmt::format("parse journal: {}", entries.error())));
  s.entries_ = std::move(*entries);
  s.binding_ = std::move(seal.binding);
  s.journal_digest_ = digest;
  s.journal_read_ = read_digest;
  s.journal_read_size_ = (**text).size();
  s.log_base_ = digest;
  s.journal_bytes_ = bytes;
  s.log_base_bytes_ = bytes;

  // The state log: lines chained from the journal text that is on disk.
  const std::string state_path = state_path_for(journal_path);
  // A seal of an earlier build records neither the journal's size nor the
  // plan's actions: its state log is bound as a journal without a size.
  const bool sized = has_seal && seal.bytes > 0;
  const std::uint64_t run_entries = std::max<std::uint64_t>(s.binding_.actions, s.entries_.size());
  struct stat state_status {};
  auto state = fsops::read_beside_journal_at(folder.dir_fd(), state_path_for(folder.name), state_path,
                                             sized ? state_log_limit(run_entries) : kUnsizedJournalLimit,
                                             "the state log of this run", &state_status);
  if (state && *state) s.state_made_ = fsops::MadeFile::of(state_status);
  if (!state) {
    return std::unexpected(RollbackError::with_message(
        RollbackErrorKind::Io, fmt::format("read journal state: {}", state.error().text)));
  }
  bool pending = false;
  if (*state && !(*state)->empty()) {
    s.state_read_ = kit::blake3_hex(**state);
    s.state_read_size_ = (*state)->size();
  }
  if (*state && !(*state)->empty()) {
    std::string_view rest = **state;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < s.entries_.size(); ++i) index.emplace(Codec::id(s.entries_[i]), i);
    std::string prev = digest;
    std::uint64_t seq = 0;
    bool first = true;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) break;  // cut short by a crash: never acknowledged
      const std::string_view line = rest.substr(0, nl);
      rest = rest.substr(nl + 1);
      auto parsed = journal_seal::parse_state_line<Entry>(line, signer);
      if (!parsed) {
        return std::unexpected(journal_seal::journal_error(fmt::format("journal state {} line {}: {}", kit::utf8_lossy(state_path),
                                                         seq + 1, parsed.error())));
      }
      // The first line chains to the journal text it was written beside, or
      // to the one before it when a fold ended before removing the log
      // (folding it again changes nothing).
      const bool chained = parsed->prev == prev || (first && !seal.prior.empty() && parsed->prev == seal.prior);
      if (!chained || parsed->seq != seq) {
        return std::unexpected(journal_seal::journal_error(fmt::format(
            "journal state {} line {} does not follow the journal it lies beside", kit::utf8_lossy(state_path), seq + 1)));
      }
      if (first && parsed->prev != s.log_base_) {
        s.log_base_ = parsed->prev;
        s.log_base_bytes_ = seal.prior_bytes;
      }
      first = false;
      pending = true;
      journal_seal::append_unique(s.binding_.created_dirs, parsed->dirs);
      for (auto& e : parsed->entries) {
        auto it = index.find(Codec::id(e));
        if (it == index.end()) {
          index.emplace(Codec::id(e), s.entries_.size());
          s.entries_.push_back(std::move(e));
        } else {
          s.entries_[it->second] = std::move(e);
        }
      }
      prev = kit::blake3_hex(line);
      ++seq;
      (void)first;
    }
  }
  if (signer && !pending && digest != seal.digest) {
    return std::unexpected(journal_seal::journal_error(fmt::format(
        "journal {} was changed outside the program: its digest {} is not the one its seal records", shown, digest)));
  }
  if (write_fold && (pending || (*state && !(*state)->empty()))) {
    if (auto folded = s.fold(); !folded) return std::unexpected(journal_seal::journal_error(folded.error()));
  } else {
    s.prev_ = digest;
    s.unfolded_ = !s.state_read_.empty();
  }
  return s;
}

template <class Entry>
std::expected<bool, RollbackError> BasicJournalStore<Entry>::adopt_if_unchanged() {
  // Each file's digest as it is now; none when it cannot be read.
  auto digest_of = [](const auto& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return *text && !(*text)->empty() ? kit::blake3_hex(**text) : std::string();
  };
  // Read as open read them, within the same bounds: a file that grew past
  // what was read is not the file that was read.
  struct stat journal_status {};
  struct stat seal_status {};
  const auto journal = digest_of(fsops::read_beside_journal_at(folder_.dir_fd(), folder_.name, path_,
                                                               journal_read_size_, "the journal that was read",
                                                               &journal_status));
  const auto seal = digest_of(fsops::read_beside_journal_at(folder_.dir_fd(), seal_path_for(folder_.name),
                                                            seal_path_for(path_), kSealLimit, "a journal's seal",
                                                            &seal_status));
  const auto state = digest_of(fsops::read_beside_journal_at(folder_.dir_fd(), state_path_for(folder_.name),
                                                             state_path_for(path_), state_read_size_,
                                                             "the state log that was read"));
  if (!journal || *journal != journal_read_ || !seal || *seal != seal_read_ || !state || *state != state_read_) {
    return false;
  }
  // Those very texts, as read now: the files a fold replaces.
  journal_made_ = kit::LookedFile::of(journal_status);
  seal_made_ = seal->empty() ? kit::LookedFile{} : kit::LookedFile::of(seal_status);
  if (unfolded_) {
    if (auto folded = fold(); !folded) return std::unexpected(journal_seal::journal_error(folded.error()));
    unfolded_ = false;
  }
  return true;
}

template <class Entry>
std::expected<void, std::string> BasicJournalStore<Entry>::hold_log() {
  if (state_fd_) return {};
  // Made here and now, or the empty log this store read when it opened (a
  // run killed before its first line left it): anything else at its name
  // (a file another program put there, a link) is not written to.
  const std::string state_path = state_path_for(path_);
  const std::string name = state_path_for(folder_.name);
  struct stat st {};
  auto opened = fsops::open_beside_journal_at(folder_.dir_fd(), name, state_path,
                                              O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0666, &st);
  if (!opened && opened.error().code == EEXIST) {
    opened = fsops::open_beside_journal_at(folder_.dir_fd(), name, state_path, O_WRONLY | O_APPEND, 0, &st);
    if (opened && (st.st_size != 0 || !state_made_.known() || st.st_dev != state_made_.dev ||
                   st.st_ino != state_made_.ino)) {
      return std::unexpected(fmt::format("journal state: {} is there already and is not a state log this run "
                                         "made; it is left as it is (move it away, then run again)",
                                         kit::utf8_lossy(state_path)));
    }
  }
  if (!opened) return std::unexpected(fmt::format("journal state: {}", opened.error().text));
  state_fd_ = std::move(*opened);
  state_made_ = fsops::MadeFile::of(st);
  fsops::sync_dir_at(folder_.dir_fd());
  return {};
}

template <class Entry>
std::expected<void, std::string> BasicJournalStore<Entry>::record(const std::vector<std::size_t>& changed,
                                                      const std::vector<std::string>& new_dirs) {
  kit::json::Writer w(kit::json::Style::Compact, std::move(body_buffer_));
  w.begin_object();
  w.key("seq");
  w.u64(seq_);
  w.key("prev");
  w.string(prev_);
  w.key("dirs");
  w.begin_array();
  for (const auto& d : new_dirs) w.path(d);
  w.end_array();
  w.key("entries");
  w.begin_array();
  for (std::size_t i : changed) Codec::write(w, entries_[i]);
  w.end_array();
  w.end_object();
  auto body = w.take();
  if (!body) return std::unexpected(fmt::format("serialize journal state: {}", body.error().message));
  // The line and its line feed in one text, in storage kept from the last
  // line (a batch's line is long: growing a new one each time costs more
  // than writing it).
  std::string& text = line_buffer_;
  text.clear();
  text += journal_seal::sign_state_text(signer_, *body);
  text += ' ';
  text += *body;
  text += '\n';
  body_buffer_ = std::move(*body);
  const std::string_view line = std::string_view(text).substr(0, text.size() - 1);
  const std::string state_path = state_path_for(path_);
  if (auto held = hold_log(); !held) return held;
  // What the store knows once the line is written is made first: nothing
  // after the write may fail (running out of memory), or the next line
  // would not chain to this one.
  std::string next_prev = kit::blake3_hex(line);
  std::vector<std::string> dirs;
  if (!new_dirs.empty()) {
    dirs = binding_.created_dirs;
    journal_seal::append_unique(dirs, new_dirs);
  }
  struct stat st {};
  const off_t size = ::fstat(state_fd_.get(), &st) == 0 ? st.st_size : 0;
  if (!receipts::write_all_fd(state_fd_.get(), text) || ::fdatasync(state_fd_.get()) != 0) {
    const int err = errno;
    (void)::ftruncate(state_fd_.get(), size);
    return std::unexpected(fmt::format("append journal state {}: {}", kit::utf8_lossy(state_path), fsops::errno_text(err)));
  }
  if (!new_dirs.empty()) binding_.created_dirs = std::move(dirs);
  prev_ = std::move(next_prev);
  ++seq_;
  return {};
}

template <class Entry>
std::expected<void, std::string> BasicJournalStore<Entry>::fold() {
  auto text = Codec::to_json(entries_);
  if (!text) return std::unexpected(fmt::format("serialize journal: {}", text.error()));
  const std::string digest = kit::blake3_hex(*text);
  // The seal names the new text and the one the state log chains to first,
  // so a crash between the two renames, or before the log is removed,
  // leaves a journal that its seal still accepts, with its state log. The
  // log chains to the journal on disk, or to the one before it when this
  // folds again a log that an interrupted fold left: that text stays named
  // however often folding is cut short there.
  if (auto sealed = write_seal(digest, text->size(), log_base_, log_base_bytes_); !sealed) return sealed;
  kit::LookedFile placed;
  if (auto written = Codec::write_text(folder_, *text, journal_made_.known() ? &journal_made_ : nullptr, &placed);
      !written) {
    return written;
  }
  journal_made_ = placed;
  journal_digest_ = digest;
  journal_read_ = digest;
  journal_bytes_ = text->size();
  journal_read_size_ = text->size();
  state_fd_ = kit::UniqueFd();
  // The state log goes only while it is the one written or read here.
  const auto removed = fsops::remove_made_at(folder_.dir_fd(), state_path_for(folder_.name), state_made_);
  state_made_ = {};
  fsops::sync_dir_at(folder_.dir_fd());
  if (removed == fsops::MadeRemoval::kOther) {
    return std::unexpected(fmt::format("journal state: {} is no longer the state log this run wrote (another file "
                                       "took its name); it is left as it is (move it away, then run again)",
                                       kit::utf8_lossy(state_path_for(path_))));
  }
  prev_ = digest;
  log_base_ = digest;
  log_base_bytes_ = journal_bytes_;
  seq_ = 0;
  return {};
}

template <class Entry>
typename BasicJournalStore<Entry>::MadeFiles BasicJournalStore<Entry>::made_files() const {
  return {{journal_made_.dev, journal_made_.ino}, {seal_made_.dev, seal_made_.ino}, state_made_};
}

}  // namespace exec::executor
