#include "exec/hold_judge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <tuple>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "exec/journal_folder.h"
#include "exec/journal_store.h"
#include "exec/offload/offload_journal.h"
#include "exec/offload/offload_phases.h"
#include "exec/receipts/crypto.h"
#include "exec/receipts/hex.h"
#include "exec/receipts/keys.h"
#include "kit/blake3.h"
#include "kit/mutex.h"
#include "kit/path_text.h"
#include "kit/text.h"

namespace exec {

namespace {

using executor::RunKind;

// A file as far as its status tells whether it changed.
struct Stamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) {
  return Stamp{true,
               st.st_dev,
               st.st_ino,
               st.st_size,
               st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
               st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec,
               st.st_uid,
               st.st_mode};
}

Stamp stamp_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Stamp{};
  return stamp_of(st);
}

// Where a journal's entry says a file of its run is.
struct Place {
  bool there = false;
  std::optional<kit::PlacedFile> file;
};

// What one journal says, as read with its files' stamps: its seal alone
// (checked against the journal's text, its entries unread), or its entries
// too (`full`).
struct Word {
  std::array<Stamp, 3> stamps;  // journal, seal, state log
  std::string key_id;
  bool full = false;
  std::optional<std::string> doubt;  // of the journal itself
  executor::JournalBinding binding;
  std::string digest;     // of the journal text its seal records
  bool unfolded = false;  // a state log beside it: its entries are more than its text
  std::unordered_map<std::string, Place> places;  // by the file's whole path
  std::vector<std::string> placing;               // below the root: the files on their way in, or in
  // Below the root: the files the journal records put there by what they
  // are, and those it records only on their way in with the file taken.
  std::vector<kit::RunWord::Unnamed> placed;
  std::vector<kit::RunWord::Arriving> arriving;
  // Below the root: the names its steps give its files for a while.
  std::vector<std::string> passing;
};

// `path` (a path below the root or a whole one) with its last name given
// the temporary name a step tagged `tag` gives it beside it
// (fsops::temp_name_for); none for a path without a name or a tag that
// cannot stand in one.
std::optional<std::string> beside(std::string_view path, std::string_view tag, bool offload_copy = false) {
  const auto name = kit::path_file_name(path);
  if (!name || tag.empty() || tag.find('/') != std::string_view::npos) return std::nullopt;
  const std::string temporary = offload_copy ? offload::copy_temp_name(tag) : fsops::temp_name_for(*name, tag);
  const std::optional<std::string> parent = kit::path_parent(path);
  return parent && !parent->empty() ? kit::path_join(*parent, temporary) : temporary;
}

// This user's signer, read again when its file changed.
struct Signer {
  std::string path;
  Stamp stamp;
  std::optional<receipts::ReceiptSigner> signer;
  std::string failure;
};

struct Kept {
  kit::Mutex mutex;
  std::map<std::string, std::shared_ptr<const Word>> words VD_GUARDED_BY(mutex);
  std::optional<Signer> signer VD_GUARDED_BY(mutex);
};

Kept& kept() {
  static Kept k;
  return k;
}

// Journals kept at most; past it the words are read afresh.
constexpr std::size_t kKeptJournals = 64;

std::string_view kind_name(RunKind kind) {
  switch (kind) {
    case RunKind::Move:
      return "move";
    case RunKind::Quarantine:
      return "quarantine";
    case RunKind::Hardlink:
      return "hard-link";
    case RunKind::Offload:
      return "offload";
  }
  return "run";
}

// This user's signer (read once, and again when its file changed), or why
// there is none.
const receipts::ReceiptSigner* current_signer(Kept& k, std::string& failure) VD_REQUIRES(k.mutex) {
  auto config = receipts::KeyConfig::resolve();
  if (!config) {
    failure = config.error().display();
    return nullptr;
  }
  struct stat st {};
  const Stamp stamp = ::stat(config->path.c_str(), &st) == 0 ? stamp_of(st) : Stamp{};
  if (!k.signer || k.signer->path != config->path || !(k.signer->stamp == stamp)) {
    Signer fresh;
    fresh.path = config->path;
    fresh.stamp = stamp;
    auto loaded = receipts::ReceiptSigner::load(*config);
    if (loaded) {
      fresh.signer.emplace(std::move(*loaded));
    } else {
      fresh.failure = loaded.error().display();
    }
    k.signer.emplace(std::move(fresh));
  }
  if (!k.signer->signer) failure = k.signer->failure;
  return k.signer->signer ? &*k.signer->signer : nullptr;
}

// The reader's refusal, naming the journal once.
template <class Entry>
std::expected<executor::BasicJournalStore<Entry>, std::string> read_store(const executor::JournalFolder& folder,
                                                                          const receipts::ReceiptSigner& signer,
                                                                          bool entries = true) {
  auto store = executor::BasicJournalStore<Entry>::open(folder, &signer, false, entries);
  if (store) return std::move(*store);
  const std::string shown = kit::utf8_lossy(folder.journal);
  const std::string& said = store.error().message.empty() ? store.error().display() : store.error().message;
  if (said.find(shown) != std::string::npos) return std::unexpected(said);
  return std::unexpected(fmt::format("journal {}: {}", shown, said));
}

// Reads what the journal says, its files' stamps taken before and after;
// a journal changed while it was read is read again.
std::shared_ptr<const Word> read_word(const executor::JournalFolder& folder, kit::HoldKind kind,
                                      const receipts::ReceiptSigner& signer, const std::array<Stamp, 3>& stamps,
                                      bool full) {
  auto word = std::make_shared<Word>();
  word->stamps = stamps;
  word->key_id = signer.key_id;
  word->full = full;
  const std::string shown = kit::utf8_lossy(folder.journal);
  if (!full) {
    const auto take = [&](const auto& store) {
      if (!store) {
        word->doubt = store.error();
        return;
      }
      word->binding = store->binding();
      word->digest = store->digest();
      word->unfolded = store->unfolded();
    };
    if (kind == kit::HoldKind::Quarantine) {
      take(read_store<executor::JournalEntry>(folder, signer, false));
    } else {
      take(read_store<offload::OffloadJournalEntry>(folder, signer, false));
    }
    if (!word->doubt && !word->binding.sealed) word->doubt = fmt::format("journal {} has no seal", shown);
    return word;
  }
  if (kind == kit::HoldKind::Quarantine) {
    auto store = read_store<executor::JournalEntry>(folder, signer);
    if (!store) {
      word->doubt = store.error();
      return word;
    }
    word->binding = store->binding();
    word->digest = store->digest();
    word->unfolded = store->unfolded();
    for (const executor::JournalEntry& e : store->entries()) {
      if (e.action != plan::ActionType::Quarantine || !e.target || e.plan_id != word->binding.plan_id) continue;
      // Beside its target, whatever became of the entry: the copy on its
      // way in from another file system, the copy a purge or a rollback
      // sets aside as it leaves.
      if (auto below = kit::path_strip_prefix(*e.target, word->binding.root); below && !below->empty()) {
        if (auto temporary = beside(*below, e.op_id)) word->passing.push_back(std::move(*temporary));
      }
      Place place;
      place.there = e.status == executor::JournalStatus::Complete && !e.purged_at;
      place.file = executor::placed_by(e);
      auto [at, fresh] = word->places.try_emplace(*e.target, place);
      if (!fresh && !at->second.there) at->second = place;
      const bool arriving = e.status == executor::JournalStatus::InProgress;
      if (!place.there && !arriving) continue;
      auto below = kit::path_strip_prefix(*e.target, word->binding.root);
      if (!below || below->empty()) continue;
      // Put there by what it is, or on its way in with the file taken and
      // its content: held on the journal's word whether the mark names it
      // yet or not (a run going, or cut short before it named it).
      if (place.there && place.file) {
        word->placed.push_back({*below, *place.file});
      } else if (arriving) {
        if (auto found = executor::found_by(e); found && e.content_hash) {
          // Moved from another file system, it is set aside beside its
          // old name once its copy is in place (fsops::LosingName).
          const std::string aside = e.source.starts_with('/') ? beside(e.source, e.op_id).value_or("") : "";
          word->arriving.push_back({*below, *found, *e.content_hash, aside});
        }
      }
      // On its way in, or in: the run's, never the operator's.
      word->placing.push_back(std::move(*below));
    }
  } else {
    auto store = read_store<offload::OffloadJournalEntry>(folder, signer);
    if (!store) {
      word->doubt = store.error();
      return word;
    }
    word->binding = store->binding();
    word->digest = store->digest();
    word->unfolded = store->unfolded();
    const std::vector<offload::OffloadJournalEntry>& records = store->entries();
    std::unordered_map<std::string_view, const offload::OffloadJournalEntry*> by_id;
    for (const offload::OffloadJournalEntry& r : records) by_id.emplace(r.entry_id, &r);
    for (const offload::OffloadJournalEntry& r : records) {
      if (r.plan_id != word->binding.plan_id || r.dest_path.empty()) continue;
      // Its copy on its way onto the tier.
      if (auto below = kit::path_strip_prefix(r.dest_path, word->binding.root); below && !below->empty()) {
        if (auto temporary = beside(*below, r.entry_id, true)) word->passing.push_back(std::move(*temporary));
      }
      Place place;
      place.file = offload::copy_placed(r);
      if (!place.file && r.linked_to) {
        // A later name of a file: a link of its first name's copy.
        if (auto first = by_id.find(*r.linked_to); first != by_id.end()) place.file = offload::copy_placed(*first->second);
      }
      // Only a copy the run made, known by what it is: a record that names
      // none took a file of the operator's at its place for its copy (as
      // an earlier build did with an identical one), which stays theirs.
      // Held from the moment it is placed: waiting for a later phase, or on
      // its way in (recorded by what it is before it takes its name, as a
      // copy killed before it recorded it Copied leaves it).
      place.there = place.file && offload::copy_held(r);
      auto [at, fresh] = word->places.try_emplace(r.dest_path, place);
      if (!fresh && !at->second.there) at->second = place;
      if (!place.there) continue;
      if (auto below = kit::path_strip_prefix(r.dest_path, word->binding.root); below && !below->empty()) {
        word->placed.push_back({std::move(*below), *place.file});
      }
    }
  }
  if (!word->binding.sealed) word->doubt = fmt::format("journal {} has no seal", shown);
  return word;
}

kit::RunWord doubted(std::string why) {
  kit::RunWord word;
  word.doubt = std::move(why);
  return word;
}

// What a run's signature covers: the digest of hold_run_body, under a name
// of its own.
kit::Blake3Digest run_digest(std::string_view body) {
  kit::Blake3Hasher hasher;
  hasher.update(std::string_view("vd-hold-run-signature/1\n"));
  hasher.update(body);
  return hasher.finalize();
}

// Whether the run's signature holds under this user's key for the folder.
bool signed_by(const receipts::ReceiptSigner& signer, const kit::HoldRun& run, const kit::FileIdentity& folder) {
  auto bytes = receipts::decode_hex(run.signature);
  if (!bytes || bytes->size() != 64) return false;
  receipts::crypto::Signature sig{};
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  const kit::Blake3Digest digest = run_digest(kit::hold_run_body(run, folder));
  return receipts::crypto::verify(signer.signing_key.public_key(), std::span<const std::uint8_t>(digest), sig);
}

// The word of the journal, as kept when its files are as they were and the
// key the same, else read (again); `full` asks for its entries.
std::shared_ptr<const Word> word_of(Kept& k, const executor::JournalFolder& folder, const kit::HoldRun& run,
                                    const receipts::ReceiptSigner& signer, std::array<Stamp, 3> stamps,
                                    const std::function<std::array<Stamp, 3>()>& look, bool full)
    VD_REQUIRES(k.mutex) {
  if (auto known = k.words.find(run.journal); known != k.words.end() && known->second->stamps == stamps &&
                                              known->second->key_id == signer.key_id &&
                                              (known->second->full || !full)) {
    return known->second;
  }
  std::shared_ptr<const Word> word;
  for (int attempt = 0; attempt < 3; ++attempt) {
    word = read_word(folder, run.kind, signer, stamps, full);
    const std::array<Stamp, 3> after = look();
    if (after == stamps) break;
    stamps = after;  // changed as it was read: read again
    word.reset();
  }
  if (!word) return nullptr;
  if (k.words.size() >= kKeptJournals) k.words.clear();
  k.words[run.journal] = word;
  return word;
}

// Why the journal's binding does not bear the run out in this folder.
std::optional<std::string> binding_doubt(const executor::JournalBinding& binding, const kit::HoldRun& run,
                                         const kit::MarkedFolder& marked, const std::string& shown) {
  const RunKind wanted = run.kind == kit::HoldKind::Quarantine ? RunKind::Quarantine : RunKind::Offload;
  if (binding.kind != wanted) {
    return fmt::format("journal {} is the journal of a {} run, not of a {}", shown, kind_name(binding.kind),
                       kind_name(wanted));
  }
  if (binding.plan_id != run.plan_id) {
    return fmt::format("journal {} is of plan {}, not of plan {} that the mark names", shown,
                       kit::utf8_lossy(binding.plan_id), kit::utf8_lossy(run.plan_id));
  }
  struct stat root {};
  if (binding.root.empty() || ::stat(binding.root.c_str(), &root) != 0 ||
      kit::FileIdentity{static_cast<std::uint64_t>(root.st_dev), static_cast<std::uint64_t>(root.st_ino)} !=
          marked.identity) {
    return fmt::format("journal {} puts its files in {}, not in this folder", shown, kit::utf8_lossy(binding.root));
  }
  return std::nullopt;
}

}  // namespace

kit::RunWord judge_hold_run(const kit::HoldRun& run, const kit::MarkedFolder& marked) {
  const std::string& journal = run.journal;
  const std::string shown = kit::utf8_lossy(journal);
  if (!journal.starts_with('/')) return doubted(fmt::format("the mark names its journal {} by no whole path", shown));
  auto folder = executor::open_journal_folder(journal, executor::JournalUse::kRead);
  if (!folder) return doubted(fmt::format("journal {}: {}", shown, folder.error()));
  if (!folder->exists()) return doubted(fmt::format("journal {} is not there", shown));
  const uid_t me = ::geteuid();
  const std::string seal = executor::seal_path_for(folder->name);
  const std::function<std::array<Stamp, 3>()> look = [&]() {
    return std::array<Stamp, 3>{stamp_at(folder->dir_fd(), folder->name), stamp_at(folder->dir_fd(), seal),
                                stamp_at(folder->dir_fd(), executor::state_path_for(folder->name))};
  };
  const std::array<Stamp, 3> stamps = look();
  for (std::size_t k = 0; k < 2; ++k) {
    const Stamp& s = stamps[k];
    const std::string what = k == 0 ? fmt::format("journal {}", shown)
                                    : fmt::format("the seal {} of journal {}", kit::utf8_lossy(folder->beside(seal)), shown);
    if (!s.present) {
      return doubted(k == 0 ? fmt::format("journal {} is not there", shown)
                            : fmt::format("journal {} has no seal {}", shown, kit::utf8_lossy(folder->beside(seal))));
    }
    if (!S_ISREG(s.mode)) return doubted(fmt::format("{} is not a regular file", what));
    if (s.owner != me) return doubted(fmt::format("{} belongs to user {}, not to this user ({})", what, s.owner, me));
  }

  Kept& k = kept();
  std::shared_ptr<const Word> word;
  {
    std::lock_guard guard(k.mutex);
    std::string no_signer;
    const receipts::ReceiptSigner* signer = current_signer(k, no_signer);
    if (!signer) return doubted(fmt::format("this user's signing key cannot verify journal {}: {}", shown, no_signer));
    // A run the mark records with this user's signature, for the journal
    // text its seal still records with nothing pending beside it, is borne
    // out by the seal alone: its entries need not be read again.
    // A run of an offload whose mark names a copy with no file took a file
    // of the operator's at its place (an earlier build did): its journal is
    // read, which holds no such copy.
    const bool unknown_copy = run.kind == kit::HoldKind::Offload &&
                              std::ranges::any_of(run.placed, [](const std::string& p) { return p.empty(); });
    if (!run.signature.empty() && !run.journal_blake3.empty() && !unknown_copy &&
        (run.kind != kit::HoldKind::Offload || run.placed.size() >= run.files.size())) {
      word = word_of(k, *folder, run, *signer, stamps, look, false);
      if (word && !word->doubt && !word->unfolded && word->digest == run.journal_blake3 &&
          signed_by(*signer, run, marked.identity)) {
        if (auto doubt = binding_doubt(word->binding, run, marked, shown)) return doubted(std::move(*doubt));
        kit::RunWord out;
        out.files.reserve(run.files.size());
        for (std::size_t i = 0; i < run.files.size(); ++i) {
          out.files.push_back({true, i < run.placed.size() ? kit::placed_file(run.placed[i]) : std::nullopt});
        }
        return out;
      }
    }
    word = word_of(k, *folder, run, *signer, stamps, look, true);
    if (!word) return doubted(fmt::format("journal {} kept changing while it was read", shown));
  }
  if (word->doubt) return doubted(*word->doubt);
  const executor::JournalBinding& binding = word->binding;
  if (auto doubt = binding_doubt(binding, run, marked, shown)) return doubted(std::move(*doubt));
  const RunKind wanted = run.kind == kit::HoldKind::Quarantine ? RunKind::Quarantine : RunKind::Offload;
  kit::RunWord out;
  out.files.reserve(run.files.size());
  for (const std::string& file : run.files) {
    const std::string whole = kit::path_join(binding.root, file);
    auto place = word->places.find(whole);
    if (place == word->places.end()) {
      return doubted(fmt::format("journal {} records no {} of {} by its run", shown, kind_name(wanted),
                                 kit::utf8_lossy(whole)));
    }
    out.files.push_back({place->second.there, place->second.file});
  }
  // What the journal records placed that the mark does not name (yet), and
  // what it records on its way in.
  if (!word->placed.empty()) {
    const std::unordered_set<std::string_view> named(run.files.begin(), run.files.end());
    for (const kit::RunWord::Unnamed& placed : word->placed) {
      if (!named.contains(placed.path)) out.unnamed.push_back(placed);
    }
  }
  out.arriving = word->arriving;
  out.placing = word->placing;
  out.passing = word->passing;
  return out;
}

std::string sign_hold_run(std::string_view body) {
  Kept& k = kept();
  std::lock_guard guard(k.mutex);
  std::string no_signer;
  const receipts::ReceiptSigner* signer = current_signer(k, no_signer);
  if (!signer) return {};
  const kit::Blake3Digest digest = run_digest(body);
  return kit::to_hex(signer->signing_key.sign(std::span<const std::uint8_t>(digest)));
}

void install_hold_judge() {
  kit::set_hold_judge(&judge_hold_run);
  kit::set_hold_signer(&sign_hold_run);
}

}  // namespace exec
