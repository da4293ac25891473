#include "graph/scan_promotion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "graph/open_graph_store.h"
#include "kit/atomic_write.h"
#include "kit/dir_sync.h"
#include "kit/file_read.h"
#include "kit/process_gone.h"
#include "kit/text.h"
#include "kit/unique_fd.h"

namespace graph {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingTag = ".cli-scan-";
constexpr std::string_view kRecordTag = ".cli-scan-promotion";
constexpr std::string_view kRecordHeading = "vantrel-dorrik scan promotion 1\n";

std::string shown(const fs::path& p) { return kit::utf8_lossy(p.native()); }

std::string_view direction_word(PromotionDirection d) { return d == PromotionDirection::Forward ? "forward" : "back"; }

std::optional<kit::OutputKind> kind_of_word(std::string_view word) {
  for (const kit::OutputKind kind : kit::kOutputKinds) {
    if (kit::output_kind_word(kind) == word) return kind;
  }
  return std::nullopt;
}

// The record as text: the heading line, then fields each ended by a NUL
// (paths may hold any other byte): the direction, the number of entries,
// and per entry its kind word, staged path, final path, "1" or "0" for
// whether it replaces a file, and the staged file's device and inode.
std::string record_text(const PromotionRecord& record) {
  std::string text(kRecordHeading);
  auto field = [&text](std::string_view f) {
    text.append(f);
    text.push_back('\0');
  };
  field(direction_word(record.direction));
  field(std::to_string(record.entries.size()));
  for (const PromotionEntry& e : record.entries) {
    field(kit::output_kind_word(e.kind));
    field(e.staged.native());
    field(e.final_path.native());
    field(e.replaces ? "1" : "0");
    field(std::to_string(e.staged_id.first));
    field(std::to_string(e.staged_id.second));
  }
  return text;
}

std::optional<std::uint64_t> number_of(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::expected<PromotionRecord, std::string> parse_record(std::string_view text) {
  const auto bad = [](std::string_view why) { return std::unexpected(fmt::format("the record is damaged ({})", why)); };
  if (!text.starts_with(kRecordHeading)) return bad("no heading");
  text.remove_prefix(kRecordHeading.size());
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return bad("an unended field");
    fields.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  if (fields.size() < 2) return bad("too short");
  PromotionRecord record;
  if (fields[0] == "forward") {
    record.direction = PromotionDirection::Forward;
  } else if (fields[0] == "back") {
    record.direction = PromotionDirection::Back;
  } else {
    return bad("an unknown direction");
  }
  const auto count = number_of(fields[1]);
  if (!count || fields.size() != 2 + *count * 6) return bad("a wrong number of fields");
  for (std::size_t i = 0; i < *count; ++i) {
    const std::string_view* f = &fields[2 + i * 6];
    PromotionEntry e;
    const auto kind = kind_of_word(f[0]);
    const auto dev = number_of(f[4]);
    const auto ino = number_of(f[5]);
    if (!kind || f[1].empty() || f[2].empty() || (f[3] != "0" && f[3] != "1") || !dev || !ino) {
      return bad("an unreadable entry");
    }
    e.kind = *kind;
    e.staged = fs::path(std::string(f[1]));
    e.final_path = fs::path(std::string(f[2]));
    e.replaces = f[3] == "1";
    e.staged_id = {*dev, *ino};
    // Every name the record gives is a scan's own beside its final name.
    const auto staged_name = scan_file_name_of(scan_staging_base(e.final_path), e.staged.filename().native());
    if (!e.staged.is_absolute() || e.staged.parent_path() != e.final_path.parent_path() || !staged_name ||
        staged_name->role != ScanFileRole::Staged) {
      return bad("an entry that is not a staged output beside its final name");
    }
    record.entries.push_back(std::move(e));
  }
  return record;
}

std::string errno_text(int error) { return std::strerror(error); }

std::function<void(std::string_view, const fs::path&)>& step_hook() {
  static std::function<void(std::string_view, const fs::path&)> hook;
  return hook;
}

void before_step(std::string_view step, const fs::path& path) {
  if (step_hook()) step_hook()(step, path);
}

// A file in the folder open as `at`, by the name the command gives it
// there: its last name, or its whole path when the folder is AT_FDCWD.
struct Named {
  int at = AT_FDCWD;
  std::string name;
};

Named in_folder(int folder, const fs::path& path) {
  return folder == AT_FDCWD ? Named{AT_FDCWD, path.native()} : Named{folder, path.filename().native()};
}

Named staged_of(const PromotionEntry& e) { return in_folder(e.folder, e.staged); }
Named final_of(const PromotionEntry& e) { return in_folder(e.folder, e.final_path); }
Named backup_of(const PromotionEntry& e) { return in_folder(e.folder, backup_path_for(e.staged)); }
Named named(const FileAt& f) { return Named{f.folder, f.name.native()}; }

// The status of the entry `n`, not followed through a link.
std::optional<struct stat> status_of(const Named& n) {
  struct stat st {};
  if (::fstatat(n.at, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::pair<std::uint64_t, std::uint64_t> id_in(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> id_of(const Named& n) {
  const auto st = status_of(n);
  if (!st) return std::nullopt;
  return id_in(*st);
}

bool entry_exists(const Named& n) { return status_of(n).has_value(); }

bool holds(const Named& n, kit::OutputKind kind, kit::LookedFile* judged = nullptr) {
  return kit::holds_output(n.name, kind, n.at, judged);
}

// Flushes the folder an entry's files are in.
void sync_folder(int folder, const fs::path& file) {
  if (folder == AT_FDCWD) {
    kit::sync_dir(file.parent_path().native());
  } else {
    kit::sync_dir_at(folder);
  }
}

// Renames `from` to `to` in their folder (kit::sync_and_rename): to a free
// name, or, with `replaces`, over that file alone. The failure as text,
// naming the two as shown.
std::expected<void, std::string> move_named(const Named& from, const Named& to, const fs::path& shown_from,
                                            const fs::path& shown_to,
                                            kit::RenameSource source = kit::RenameSource::StagedFile,
                                            const kit::LookedFile* replaces = nullptr) {
  before_step("move", shown_to);
  auto moved = kit::sync_and_rename(from.name, to.name, source, from.at, replaces);
  if (moved) return {};
  if (moved.error().fault == kit::RenameFault::kSystem) return std::unexpected(errno_text(moved.error().code));
  return std::unexpected(kit::rename_text(moved.error(), shown(shown_from), shown(shown_to)));
}

bool remove_named(const Named& n, const fs::path& shown) {
  before_step("remove", shown);
  return ::unlinkat(n.at, n.name.c_str(), 0) == 0;
}

// Whether the entry is a regular file of the user running the command whose
// identity is `id`: a file a scan of this user made, as the record says.
bool is_files_own(const Named& n, std::pair<std::uint64_t, std::uint64_t> id) {
  const auto st = status_of(n);
  return st && S_ISREG(st->st_mode) && st->st_uid == ::geteuid() && id_in(*st) == id;
}

// How a promotion is settled: by any command from a record on disk, which
// is evidence and never authority, or by the scan that wrote the record,
// undoing its own promotion from the record it holds.
struct Settling {
  const PromotionScope& scope;
  fs::path record_path;
  bool own = false;
};

// The staged file the entry names, still at its staged name.
bool staged_here(const Settling& s, const PromotionEntry& e) {
  return s.own ? id_of(staged_of(e)) == e.staged_id : is_files_own(staged_of(e), e.staged_id);
}

// The entry's final name holds its staged file, and that file is an output
// of the entry's kind.
bool final_is_new(const Settling& s, const PromotionEntry& e) {
  if (s.own) return id_of(final_of(e)) == e.staged_id;
  return is_files_own(final_of(e), e.staged_id) && holds(final_of(e), e.kind);
}

// Whether the file at the entry's final name may be replaced by its staged
// file: nothing there, or positively an earlier output of the entry's kind
// (never a link, a user's file, or an empty file): that file as judged.
std::expected<std::optional<kit::LookedFile>, std::string> final_name_replaceable(const PromotionEntry& e) {
  const Named at = final_of(e);
  const auto st = status_of(at);
  if (!st) return std::nullopt;
  if (kit::LookedFile judged; holds(at, e.kind, &judged)) return judged;
  if (S_ISLNK(st->st_mode)) return std::unexpected(kit::OutputRefusal{e.final_path.native(), "it is a symbolic link"}.display());
  if (auto ok = kit::check_output_at(at.at, at.name, e.final_path.native(), kit::OutputClaim{e.kind, {}}); !ok) {
    return std::unexpected(ok.error().display());
  }
  return std::unexpected(kit::OutputRefusal{e.final_path.native(),
                                            fmt::format("it is not an earlier {}", kit::output_kind_word(e.kind)), true}
                             .display());
}

std::expected<void, std::string> go_forward(const Settling& s, const PromotionRecord& record) {
  for (const PromotionEntry& e : record.entries) {
    if (!staged_here(s, e)) continue;  // it took its final name already
    if (!s.own && !holds(staged_of(e), e.kind)) {
      return std::unexpected(fmt::format("refusing to move {}: it is not a {}", shown(e.staged),
                                         kit::output_kind_word(e.kind)));
    }
    auto replaceable = final_name_replaceable(e);
    if (!replaceable) return std::unexpected(replaceable.error());
    const kit::LookedFile* replaces = *replaceable ? &**replaceable : nullptr;
    if (auto moved = move_named(staged_of(e), final_of(e), e.staged, e.final_path, kit::RenameSource::StagedFile,
                                replaces);
        !moved) {
      return std::unexpected(fmt::format("failed to move {} to {}: {}", shown(e.staged), shown(e.final_path),
                                         moved.error()));
    }
  }
  return {};
}

// Each replaced file takes its name again, over the new file only. A new
// file that replaced nothing goes only when the scan that made it undoes
// its own promotion: on a record's word it stays (it is a whole output, and
// the next scan replaces it).
std::expected<void, std::string> go_back(const Settling& s, const PromotionRecord& record) {
  for (auto it = record.entries.rbegin(); it != record.entries.rend(); ++it) {
    const PromotionEntry& e = *it;
    const fs::path backup = backup_path_for(e.staged);
    const auto backup_st = status_of(backup_of(e));
    if (e.replaces && backup_st) {
      if (!s.own && backup_st->st_uid != ::geteuid()) {
        return std::unexpected(fmt::format("refusing to move {}: it belongs to another user", shown(backup)));
      }
      if (id_in(*backup_st) == id_of(final_of(e))) continue;  // the old file never left its name
      const bool taken = entry_exists(final_of(e));
      if (taken && !final_is_new(s, e)) {
        // Never promoted: the file another program put at the final name
        // meanwhile stays, and the old one is the backup's alone.
        if (staged_here(s, e)) continue;
        return std::unexpected(fmt::format("refusing to replace {}: it is neither the new {} nor the one it replaced",
                                           shown(e.final_path), kit::output_kind_word(e.kind)));
      }
      // Over the new file alone.
      const kit::LookedFile new_file{static_cast<dev_t>(e.staged_id.first), static_cast<ino_t>(e.staged_id.second),
                                     std::nullopt, std::nullopt};
      if (auto moved = move_named(backup_of(e), final_of(e), backup, e.final_path, kit::RenameSource::AsItIs,
                                  taken ? &new_file : nullptr);
          !moved) {
        return std::unexpected(
            fmt::format("failed to move {} back to {}: {}", shown(backup), shown(e.final_path), moved.error()));
      }
    } else if (!e.replaces && s.own && id_of(final_of(e)) == e.staged_id) {
      if (!remove_named(final_of(e), e.final_path) && errno != ENOENT) {
        return std::unexpected(fmt::format("failed to remove {}: {}", shown(e.final_path), errno_text(errno)));
      }
    }
  }
  return {};
}

// Forward is possible while every staged file is either still there or at
// its final name; back while every replaced file still has a name.
bool can_go_forward(const Settling& s, const PromotionRecord& record) {
  return std::ranges::all_of(record.entries,
                             [&](const PromotionEntry& e) { return staged_here(s, e) || final_is_new(s, e); });
}

bool can_go_back(const Settling& s, const PromotionRecord& record) {
  return std::ranges::all_of(record.entries, [&](const PromotionEntry& e) {
    return !e.replaces || entry_exists(backup_of(e)) || !final_is_new(s, e);
  });
}

// A backup, once its promotion is settled, when it is this user's, the
// final name holds a file (so it is not the only copy) and it holds an
// earlier output of its kind, nothing, or a link (the old output was one).
bool backup_may_go(const PromotionEntry& e) {
  const auto st = status_of(backup_of(e));
  if (!st || st->st_uid != ::geteuid() || !entry_exists(final_of(e))) return false;
  if (S_ISLNK(st->st_mode)) return true;
  return S_ISREG(st->st_mode) && (st->st_size == 0 || holds(backup_of(e), e.kind));
}

// A staged file left over: the one the record names, holding an output of
// its kind or nothing.
bool staged_may_go(const Settling& s, const PromotionEntry& e) {
  if (!staged_here(s, e)) return false;
  if (s.own) return true;
  const auto st = status_of(staged_of(e));
  return st && (st->st_size == 0 || holds(staged_of(e), e.kind));
}

// The device and inode of a folder: one held open, or one at a path (links
// followed, as a record's paths are taken).
std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_id(int fd, const fs::path& folder) {
  struct stat st {};
  const int got = fd == AT_FDCWD ? ::stat(folder.empty() ? "." : folder.c_str(), &st) : ::fstat(fd, &st);
  if (got != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return id_in(st);
}

// What makes a record one this command may act on: its file is this
// user's and no one else may write it; it names exactly one database, the
// command's; every name it gives is beside an output the command was
// given; and the scan that wrote it is gone. Each entry is given the
// folder, of those the command holds, that its final name lies in (a
// scan's own record has them already).
std::expected<void, std::string> within_scope(const Settling& s, PromotionRecord& record,
                                              std::int64_t record_changed) {
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, int>> folders;
  for (const PromotionFolder& f : s.scope.folders) {
    if (auto id = folder_id(f.fd, f.path)) folders.emplace_back(*id, f.fd);
  }
  const int database_folder = s.scope.database.folder;
  int databases = 0;
  for (PromotionEntry& e : record.entries) {
    if (!s.own) {
      const auto folder = folder_id(AT_FDCWD, e.final_path.parent_path());
      const auto at = folder ? std::ranges::find_if(folders, [&](const auto& f) { return f.first == *folder; })
                             : folders.end();
      if (at == folders.end()) {
        return std::unexpected(fmt::format("it names {}, which is not beside the outputs of this command (a scan "
                                           "given that output finishes it)",
                                           shown(e.final_path)));
      }
      e.folder = at->second;
    }
    if (e.kind == kit::OutputKind::Database) {
      ++databases;
      const auto database_id = folder_id(database_folder, s.scope.database.path.parent_path());
      if (folder_id(e.folder, e.final_path.parent_path()) != database_id ||
          e.final_path.filename() != s.scope.database.path.filename()) {
        return std::unexpected(fmt::format("it names {} as the database, not {}", shown(e.final_path),
                                           shown(s.scope.database.path)));
      }
    }
    const auto name = scan_file_name_of(scan_staging_base(e.final_path), e.staged.filename().native());
    if (!s.own && name->pid != ::getpid() && !kit::process_is_gone(name->pid, record_changed)) {
      return std::unexpected(fmt::format("the scan that wrote it (process {}) is still running", name->pid));
    }
  }
  if (databases != 1) return std::unexpected(std::string("it does not name the database once"));
  return {};
}

// The record's text, read through the database's folder from a regular
// file of this user's that no one else may write; the time it last changed.
std::expected<std::pair<std::string, std::int64_t>, std::string> read_record(const FileAt& record, bool& present,
                                                                             kit::LookedFile& read) {
  present = false;
  const auto st = status_of(named(record));
  if (!st) return std::pair{std::string(), std::int64_t{0}};
  present = true;
  if (!S_ISREG(st->st_mode)) return std::unexpected(std::string("it is not a regular file"));
  if (st->st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("it belongs to another user (uid {}), not to the one running this command; "
                                       "remove it once you have checked the files it names",
                                       st->st_uid));
  }
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(std::string("other users may write it; remove it once you have checked the files it names"));
  }
  kit::UniqueFd fd(::openat(record.folder, record.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(errno_text(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || id_in(opened) != id_in(*st)) {
    return std::unexpected(std::string("it changed while it was read"));
  }
  auto text = kit::read_open_file(fd.get());
  if (!text) return std::unexpected(errno_text(text.error().error_number));
  read = kit::LookedFile::of(opened);
  return std::pair{std::move(*text), static_cast<std::int64_t>(st->st_ctim.tv_sec)};
}

FileAt record_of(const FileAt& database) {
  return database.beside(promotion_record_path(database.name).filename());
}

void remove_record(const FileAt& database) {
  const FileAt record = record_of(database);
  before_step("remove", record.path);
  if (::unlinkat(record.folder, record.name.c_str(), 0) == 0) sync_folder(record.folder, record.path);
}

std::expected<bool, std::string> settle(const Settling& s, std::optional<PromotionRecord> held) {
  const fs::path& path = s.record_path;
  const auto failed = [&](const std::string& why) {
    return std::unexpected(
        fmt::format("cannot finish the promotion an interrupted scan began ({}): {}", shown(path), why));
  };
  std::int64_t changed = 0;
  kit::LookedFile read;  // the record as read
  if (!held) {
    bool present = false;
    auto text = read_record(record_of(s.scope.database), present, read);
    if (!present) return false;
    if (!text) return failed(text.error());
    changed = text->second;
    auto parsed = parse_record(text->first);
    if (!parsed) return failed(parsed.error());
    held = std::move(*parsed);
  }
  PromotionRecord& record = *held;
  if (auto ok = within_scope(s, record, changed); !ok) return failed(ok.error());

  bool forward = record.direction == PromotionDirection::Forward && can_go_forward(s, record);
  if (!forward && !can_go_back(s, record)) {
    return failed("its staged files and the files they replace are no longer all there");
  }
  if (forward) {
    if (auto done = go_forward(s, record); !done) return failed(done.error());
  } else {
    // Say so first: a process killed while it undoes must not take the
    // promotion forward again from half-undone outputs.
    if (record.direction == PromotionDirection::Forward) {
      PromotionRecord back = record;
      back.direction = PromotionDirection::Back;
      if (auto written = write_promotion_record(s.scope.database, back, read.known() ? &read : nullptr); !written) {
        return failed(written.error());
      }
    }
    if (auto done = go_back(s, record); !done) return failed(done.error());
  }
  // The backups, and any staged file left over, go before the record.
  for (const PromotionEntry& e : record.entries) {
    bool removed = false;
    if (e.replaces && backup_may_go(e) && remove_named(backup_of(e), backup_path_for(e.staged))) removed = true;
    if (staged_may_go(s, e) && remove_named(staged_of(e), e.staged)) removed = true;
    if (removed) sync_folder(e.folder, e.staged);
  }
  remove_record(s.scope.database);
  return true;
}

}  // namespace

std::string scan_staging_base(const fs::path& final_path) {
  if (final_path.has_filename() && kit::is_valid_utf8(final_path.filename().native())) {
    return final_path.filename().native();
  }
  return "artifact";
}

fs::path staged_path_for(const fs::path& final_path) { return staged_path_for(final_path, ::getpid()); }

fs::path staged_path_for(const fs::path& final_path, pid_t pid) {
  return final_path.parent_path() / fmt::format(".{}{}{}.tmp", scan_staging_base(final_path), kStagingTag, pid);
}

fs::path backup_path_for(const fs::path& staged) {
  fs::path b = staged;
  b.replace_extension("bak");
  return b;
}

fs::path scan_turn_lock_path(const fs::path& final_database) {
  return final_database.parent_path() / fmt::format(".{}.cli-scan.lock", scan_staging_base(final_database));
}

fs::path promotion_record_path(const fs::path& final_database) {
  return final_database.parent_path() / fmt::format(".{}{}", scan_staging_base(final_database), kRecordTag);
}

std::expected<void, std::string> write_promotion_record(const FileAt& final_database, const PromotionRecord& record,
                                                        const kit::LookedFile* replaces, kit::LookedFile* placed) {
  const FileAt path = record_of(final_database);
  before_step("record", path.path);
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  options.mode = 0600;  // no one else may write what a later command acts on
  if (replaces != nullptr) options.replaces = *replaces;
  options.placed = placed;
  if (path.folder != AT_FDCWD) {
    options.dir_fd = path.folder;
    options.shown_path = path.path.native();
  }
  if (auto written = kit::atomic_write(path.name.native(), record_text(record), options); !written) {
    const kit::AtomicWriteError& e = written.error();
    return std::unexpected(fmt::format("failed to write promotion record {}: {}", shown(path.path),
                                       e.refusal.empty() ? e.system_message : e.refusal));
  }
  return {};
}

bool looks_like_promotion_record(std::string_view head) {
  return head.starts_with(kRecordHeading) || (!head.empty() && kRecordHeading.starts_with(head));
}

PromotionScope reader_scope(const FileAt& final_database) {
  return PromotionScope{final_database, {PromotionFolder{final_database.folder, final_database.path.parent_path()}}};
}

std::expected<bool, std::string> settle_promotion(const PromotionScope& scope) {
  return settle(Settling{scope, promotion_record_path(scope.database.path), false}, std::nullopt);
}

std::expected<void, std::string> undo_own_promotion(const PromotionScope& scope, const PromotionRecord& record,
                                                    const kit::LookedFile* written) {
  PromotionRecord back = record;
  back.direction = PromotionDirection::Back;
  if (auto turned = write_promotion_record(scope.database, back, written); !turned) {
    return std::unexpected(turned.error());
  }
  auto settled = settle(Settling{scope, promotion_record_path(scope.database.path), true}, back);
  if (!settled) return std::unexpected(settled.error());
  return {};
}

namespace {

// The refusal of an earlier output that is no longer the one judged.
std::string no_longer_judged(const PromotionEntry& e) {
  return kit::OutputRefusal{e.final_path.native(),
                            fmt::format("it is no longer the earlier {} looked at there (another file took its name, "
                                        "or it was written to since); it is left as it is",
                                        kit::output_kind_word(e.kind))}
      .display();
}

// Gives the earlier output at the entry's final name (the file judged) a
// second name, its backup, leaving it where it is. Where the file system
// makes no hard links it is renamed instead: the final name is then empty
// until the new file takes it. Another file than the one judged is left
// under its name, and its backup name goes again.
std::expected<void, std::string> keep_backup(const PromotionEntry& e) {
  const Named from = final_of(e);
  const Named to = backup_of(e);
  const fs::path backup = backup_path_for(e.staged);
  before_step("backup", backup);
  const auto failed = [&](const std::string& why) {
    return std::unexpected(fmt::format("failed to back up existing artifact {} to {}: {}", shown(e.final_path),
                                       shown(backup), why));
  };
  const auto judged = [&](const std::optional<struct stat>& st) { return !e.replaced || (st && e.replaced->is(*st)); };
  if (::linkat(from.at, from.name.c_str(), to.at, to.name.c_str(), 0) == 0) {
    const auto linked = status_of(to);
    if (judged(linked)) return {};
    if (linked) (void)kit::remove_looked_at(to.at, to.name, kit::LookedFile::identity(*linked));
    return std::unexpected(no_longer_judged(e));
  }
  const int error = errno;
  if (error != EPERM && error != EOPNOTSUPP && error != EMLINK && error != ENOSYS) return failed(errno_text(error));
  if (auto moved = move_named(from, to, e.final_path, backup, kit::RenameSource::AsItIs); !moved) {
    return failed(moved.error());
  }
  if (judged(status_of(to))) return {};
  // Another file than the one judged: back under its name.
  if (auto back = move_named(to, from, backup, e.final_path, kit::RenameSource::AsItIs); !back) {
    return failed(fmt::format("{}; it was moved there and could not be moved back ({})", no_longer_judged(e),
                              back.error()));
  }
  return std::unexpected(no_longer_judged(e));
}

// One output's step of the promotion: the file at the final name gets its
// backup name, then the staged file takes the final name from it.
std::expected<void, std::string> promote_entry(const PromotionEntry& e) {
  if (!entry_exists(staged_of(e))) return std::unexpected(fmt::format("staged artifact missing: {}", shown(e.staged)));
  if (e.replaces && entry_exists(final_of(e))) {
    if (auto kept = keep_backup(e); !kept) return kept;
  }
  const kit::LookedFile* replaces = e.replaces && e.replaced ? &*e.replaced : nullptr;
  if (auto moved = move_named(staged_of(e), final_of(e), e.staged, e.final_path, kit::RenameSource::StagedFile,
                              replaces);
      !moved) {
    return std::unexpected(fmt::format("failed to promote staged artifact {} to {}: {}", shown(e.staged),
                                       shown(e.final_path), moved.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> promote_outputs(const PromotionScope& scope, const PromotionRecord& record) {
  kit::LookedFile written;
  if (auto made = write_promotion_record(scope.database, record, nullptr, &written); !made) {
    return std::unexpected(made.error());
  }
  for (const PromotionEntry& e : record.entries) {
    auto moved = promote_entry(e);
    if (moved) continue;
    // Each replaced file is put back by one rename over the new one, and a
    // new file that replaced nothing is removed, under the record turned
    // back first: a process killed meanwhile leaves it to be undone.
    auto undone = undo_own_promotion(scope, record, &written);
    if (!undone) return std::unexpected(fmt::format("{}; rollback failed: {}", moved.error(), undone.error()));
    return std::unexpected(moved.error());
  }
  // Each backup goes while it is still the earlier output judged.
  for (const PromotionEntry& e : record.entries) {
    if (!e.replaces) continue;
    before_step("remove", backup_path_for(e.staged));
    const Named backup = backup_of(e);
    if (e.replaced) {
      (void)kit::remove_looked_at(backup.at, backup.name, *e.replaced);
    } else {
      ::unlinkat(backup.at, backup.name.c_str(), 0);
    }
  }
  remove_record(scope.database);
  return {};
}

std::expected<void, std::string> settle_interrupted_promotion(const FileAt& final_database) {
  if (!status_of(named(record_of(final_database)))) return {};
  auto turn = hold_removable_lock_file(final_database,
                                       final_database.beside(scan_turn_lock_path(final_database.name).filename()));
  if (!turn) return std::unexpected(turn.error());
  auto settled = settle_promotion(reader_scope(final_database));
  if (!settled) return std::unexpected(settled.error());
  return {};
}

void set_before_promotion_step(std::function<void(std::string_view step, const fs::path& path)> hook) {
  step_hook() = std::move(hook);
}

}  // namespace graph
