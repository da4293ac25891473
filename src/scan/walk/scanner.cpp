#include "scan/walk/scanner.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <chrono>
#include <thread>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

#include "kit/blake3.h"
#include "kit/own_files.h"
#include "kit/unique_fd.h"
#include "kit/byte_size.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/time.h"
#include "kit/uuid.h"
#include "platform/process.h"
#include "policy/protected_paths.h"
#include "scan/walk/file_probe.h"
#include "scan/detect/fingerprint.h"
#include "scan/walk/progress_line.h"
#include "scan/walk/resource_shortage.h"
#include "scan/walk/walker.h"
#include "scan/walk/worker_pool.h"

namespace scan::walk {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_seconds_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

std::string elapsed(std::uint64_t seconds) { return kit::format_minutes_seconds(seconds); }

// A file-system time as a time stamp; nothing when it is out of range.
std::optional<kit::Timestamp> to_utc(const statx_timestamp& ts) { return kit::from_unix(ts.tv_sec, ts.tv_nsec); }


class UnreadableLines;

// The first path at which the process ran short of file handles or
// memory, met by any worker; the walk and the file pass stop once it is.
class Shortage {
 public:
  // Records `path` when `err` is a shortage (the first one only); false
  // when it is not one.
  bool note(std::string_view path, int err) {
    if (!is_resource_shortage(err)) return false;
    std::lock_guard lock(mutex_);
    if (!met_.load(std::memory_order_relaxed)) {
      path_ = std::string(path);
      error_ = err;
      met_.store(true, std::memory_order_release);
    }
    return true;
  }
  bool met() const { return met_.load(std::memory_order_acquire); }
  // Throws the shortage when one was met.
  void raise_if_met() const {
    if (!met()) return;
    std::lock_guard lock(mutex_);
    throw ResourceShortage(path_, error_);
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> met_{false};
  std::string path_;
  int error_ = 0;
};

struct Shared {
  const ScanConfig& config;
  // What protects a file by itself (its name, extension or a sacred
  // pattern); the folders above it are judged after the file pass.
  const policy::ProtectedPaths& protection;
  const CheckpointTable* checkpoint;  // present and not empty
  const ScanControls& controls;
  Clock::time_point scan_start;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> allocated{0};
  std::atomic<std::uint64_t> unreadable{0};
  std::atomic<std::uint64_t> checkpoint_hits{0};
  std::atomic<bool> cancelled{false};
  // Files whose content hash is known (made or reused) and images
  // fingerprinted, of `image_total` images, for the progress line.
  std::atomic<std::uint64_t> hashed{0};
  std::atomic<std::uint64_t> fingerprinted{0};
  std::uint64_t image_total = 0;
  ProgressThrottle throttle{};
  std::mutex errors_mutex{};
  std::vector<std::pair<std::size_t, ScanError>> errors{};  // by index in the file list
  std::atomic<std::uint64_t> last_count_line_second{0};
  // Where the files the probe left unread are opened again.
  ListedRoot listed_root{};
  UnreadableLines* unreadable_lines = nullptr;
  // The files of several links met so far (device, inode).
  std::mutex linked_mutex{};
  std::set<std::pair<std::uint64_t, std::uint64_t>> linked{};
  std::atomic<std::uint64_t> linked_again{0};
  Shortage* shortage = nullptr;
};

// Names each folder or file that could not be read through the line sink as
// the walk meets it, one line each (the name escaped, so that one that is
// not UTF-8 or holds a line feed still reads as one name), up to a limit; those beyond it are
// counted and summed up in one line at the end. While the caller holds the
// scan's lines at its gate, the lines are kept and printed once it opens
// (`release`), ahead of any line that comes after. Called from any worker.
class UnreadableLines {
 public:
  static constexpr std::uint64_t kNamed = 200;

  UnreadableLines(const LineSink& sink, const LineGate* gate) : sink_(sink), gate_(gate) {}

  void name(std::string_view path, int err) { name(path, std::string_view(std::strerror(err))); }
  void name(std::string_view path, std::string_view reason) {
    std::lock_guard lock(mutex_);
    if (++count_ > kNamed) return;
    std::string line = fmt::format("cannot read: {} ({})", kit::escape_control(path), reason);
    if (gate_ && !gate_->is_open()) {
      held_.push_back(std::move(line));
      return;
    }
    print_held();
    write_line(sink_, line);
  }
  // The lines kept while the gate was shut, once it is open.
  void release() {
    std::lock_guard lock(mutex_);
    print_held();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    print_held();
    if (count_ > kNamed) {
      write_line(sink_, fmt::format("cannot read: {} more not named ({} in all)", count_ - kNamed, count_));
    }
  }

 private:
  void print_held() {
    for (const std::string& line : held_) write_line(sink_, line);
    held_ = {};
  }

  const LineSink& sink_;
  const LineGate* gate_;
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::vector<std::string> held_;
};

void report(const ScanControls& controls, ScanProgress progress) {
  if (controls.progress && *controls.progress) (*controls.progress)(std::move(progress));
}

// The line of the k-th file, printed only once the pass has run a second
// and at most once in any second: a fast pass prints none.
void progress_line(Shared& s, std::uint64_t k) {
  report(s.controls, {s.total, "scan", fmt::format("{}/{} files", k, s.total), k, s.bytes.load(), s.allocated.load()});
  std::uint64_t secs = whole_seconds_since(s.scan_start);
  std::uint64_t last = s.last_count_line_second.load(std::memory_order_relaxed);
  if (secs == 0 || secs <= last ||
      !s.last_count_line_second.compare_exchange_strong(last, secs, std::memory_order_relaxed)) {
    return;
  }
  std::uint64_t rate = secs > 0 && k >= secs ? k / secs : 0;
  std::uint64_t remaining = rate > 0 ? (s.total - k) / rate : 0;
  write_line(s.controls.lines, fmt::format("[scan] {}/{} files | {} | {} elapsed | ~{} remaining", k, s.total,
                                           kit::format_bytes(s.bytes.load()), elapsed(secs), elapsed(remaining)));
}

// At most once a second: how far the file pass has come. A full scan
// counts the files hashed and the images fingerprinted.
void timed_progress_line(Shared& s) {
  const std::uint64_t done = s.processed.load(std::memory_order_relaxed);
  const std::string when = elapsed(whole_seconds_since(s.scan_start));
  if (s.config.mode == ScanMode::Full) {
    write_line(s.controls.lines,
               fmt::format("[scan] progress: {}/{} files hashed, {}/{} images fingerprinted | {} elapsed",
                           s.hashed.load(std::memory_order_relaxed), s.total,
                           s.fingerprinted.load(std::memory_order_relaxed), s.image_total, when));
  } else {
    write_line(s.controls.lines, fmt::format("[scan] progress: {}/{} files | {} elapsed", done, s.total, when));
  }
}

// The walk's line every second, "[walk] {} entries | {} elapsed", from
// whichever thread finds it due.
class WalkLines {
 public:
  WalkLines(Clock::time_point start, const LineSink& sink)
      : start_(start), sink_(sink), next_(ticks(start) + kEvery) {}

  void maybe_print(std::uint64_t entries) {
    const std::int64_t now = ticks(Clock::now());
    std::int64_t due = next_.load(std::memory_order_relaxed);
    if (now < due || !next_.compare_exchange_strong(due, now + kEvery, std::memory_order_relaxed)) return;
    write_line(sink_, fmt::format("[walk] {} entries | {} elapsed", entries, elapsed(whole_seconds_since(start_))));
  }

 private:
  static constexpr std::int64_t kEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  Clock::time_point start_;
  const LineSink& sink_;
  std::atomic<std::int64_t> next_;
};

// What the file pass made of one listed file.
enum class Outcome : char { Skipped, Scanned, Failed };

// What one task of the file pass counted, added to the shared counters
// once per task rather than once per file (the workers would otherwise
// fight over their cache line).
struct Tally {
  std::uint64_t processed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t allocated = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t checkpoint_hits = 0;
  std::uint64_t hashed = 0;
  std::uint64_t fingerprinted = 0;
  // Blocks of names whose file another name scanned already holds.
  std::uint64_t linked_again = 0;
};

// Adds a task's counts, prints the line of every ten-thousandth file they
// pass, and the timed line when it is due.
void add_tally(Shared& s, const Tally& t) {
  s.bytes.fetch_add(t.bytes, std::memory_order_relaxed);
  s.allocated.fetch_add(t.allocated, std::memory_order_relaxed);
  if (t.unreadable) s.unreadable.fetch_add(t.unreadable, std::memory_order_relaxed);
  if (t.checkpoint_hits) s.checkpoint_hits.fetch_add(t.checkpoint_hits, std::memory_order_relaxed);
  if (t.hashed) s.hashed.fetch_add(t.hashed, std::memory_order_relaxed);
  if (t.fingerprinted) s.fingerprinted.fetch_add(t.fingerprinted, std::memory_order_relaxed);
  if (t.linked_again) s.linked_again.fetch_add(t.linked_again, std::memory_order_relaxed);
  const std::uint64_t before = s.processed.fetch_add(t.processed);
  constexpr std::uint64_t kLineEvery = 10'000;
  for (std::uint64_t k = (before / kLineEvery + 1) * kLineEvery; k <= before + t.processed; k += kLineEvery) {
    progress_line(s, k);
  }
  if (s.throttle.due()) timed_progress_line(s);
}

// Whether the open file is still the one the walk saw: a regular file of
// the size and modification time its status gave. A file replaced or
// rewritten since is not read, so that no hash is kept with a status it
// does not belong to.
bool same_file_as_listed(int fd, const FileStatus& listed) {
  struct statx now;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MTIME, &now) != 0) return false;
  return S_ISREG(now.stx_mode) && now.stx_size == listed.size && now.stx_mtime.tv_sec == listed.mtime.tv_sec &&
         now.stx_mtime.tv_nsec == listed.mtime.tv_nsec;
}

// Whether the probe's failure to open a file passes (the process ran short
// of descriptors or memory): the file pass then opens it again, and a
// second such failure ends the scan.
bool open_failure_passes(int err) { return is_resource_shortage(err); }

// A file whose content the file pass could not read: kept without the
// hashes, its error kept in listing order and named as the walk names
// what it cannot read.
void file_unread(Shared& s, std::size_t index, const std::string& path, int err) {
  if (s.shortage && s.shortage->note(path, err)) {
    s.cancelled = true;  // the pass stops; the shortage is thrown once it has
    return;
  }
  const char* reason = err == EAGAIN ? "changed since it was listed" : std::strerror(err);
  {
    std::lock_guard lock(s.errors_mutex);
    s.errors.emplace_back(index, ScanError{path, fmt::format("IO error at {}: {}", path, reason)});
  }
  if (err != ENOENT && s.unreadable_lines) s.unreadable_lines->name(path, std::string_view(reason));
}

// Describes the probed file into `f` (taking its path and texts), counting
// it in `t`. Errors are kept with the file's index, so they can be put back
// in listing order.
Outcome scan_one(Shared& s, std::size_t index, FileProbe& probe, ScannedFile& f, Tally& t) {
  if (is_cancelled(s.controls.cancel) || (s.shortage && s.shortage->met())) {
    s.cancelled = true;
    return Outcome::Skipped;
  }
  ++t.processed;

  if (!probe.utf8) {
    if (s.unreadable_lines) s.unreadable_lines->name(probe.path, std::string_view("name is not valid UTF-8"));
    std::lock_guard lock(s.errors_mutex);
    s.errors.emplace_back(index, ScanError{probe.path, "path is not valid UTF-8"});
    return Outcome::Failed;
  }
  f.path = std::move(probe.path);
  const std::string& native = f.path;
  const ScanConfig& config = s.config;
  const bool hash_allowed = probe.hashable;

  if (!probe.status) {
    ++t.unreadable;
    return Outcome::Skipped;
  }
  const FileStatus& st = *probe.status;
  // A probe that ran short of descriptors or memory leaves the file's
  // content to be read here; any other failure to open it stands.
  const bool open_again = open_failure_passes(probe.open_error);
  if (probe.open_error != 0 && !open_again) {
    // Its status is known, its content is not: the file is kept, and its
    // failure counted (the walk named it).
    const char* reason = std::strerror(probe.open_error);
    std::lock_guard lock(s.errors_mutex);
    s.errors.emplace_back(index, ScanError{f.path, fmt::format("IO error at {}: {}", native, reason)});
  }
  f.size = st.size;
  f.allocated_size = st.blocks > (UINT64_MAX / 512) ? UINT64_MAX : st.blocks * 512;
  t.bytes += f.size;
  t.allocated += f.allocated_size;

  f.relative_path = probe.relative.empty() ? relative_to_root(native, config.root.native()) : std::move(probe.relative);

  auto modified = (st.mask & STATX_MTIME) ? to_utc(st.mtime) : std::nullopt;
  if (!modified) {
    ++t.unreadable;
    return Outcome::Skipped;
  }
  f.modified_at = *modified;
  if (st.mask & STATX_BTIME) f.created_at = to_utc(st.btime);

  if (auto name = kit::path_file_name(native)) {
    if (auto ext = kit::path_extension(*name)) f.extension = std::string(*ext);
  }
  f.mime_type = std::string(mime_type_for_extension(f.extension));
  f.is_sacred = policy::file_protects_itself(s.protection, native);

  const graph::CheckpointEntry* hit = checkpoint_hit(s.checkpoint, f.relative_path, st);
  const bool sampled = f.size > config.hash_sample_threshold_bytes;
  // A file the probe could not open is not tried again: its error is kept.
  const bool readable = probe.open_error == 0 || open_again;
  const bool read_hash = readable && !hit && hash_allowed && (sampled || !probe.digest);
  const bool read_image = readable && hash_allowed && probe.image && !probe.fingerprinted;
  if (open_again && !read_hash && !read_image) file_unread(s, index, f.path, probe.open_error);
  // What the probe left unread is read here, through a descriptor opened
  // again from the root the walk listed, never by the path (a folder on it
  // may have been swapped for a link since), and only while the file is
  // still the one the walk saw.
  kit::UniqueFd content;
  if (read_hash || read_image) {
    content = kit::UniqueFd(open_listed_file(s.listed_root, f.path));
    int err = content ? 0 : errno;
    if (!err && !same_file_as_listed(content.get(), st)) err = EAGAIN;
    if (err != 0) {
      content = kit::UniqueFd();
      file_unread(s, index, f.path, err);
    }
  }
  if (hit) {
    ++t.checkpoint_hits;
    f.blake3_hash = hit->blake3_hash;
    f.blake3_hash_is_sampled = hit->blake3_is_sampled;
  } else if (hash_allowed) {
    if (!sampled && probe.digest) {
      f.blake3_hash = kit::to_hex(*probe.digest);  // read whole by the walk
    } else if (content) {
      auto digest = sampled ? fingerprint::sampled_blake3_fd(content.get(), f.path, f.size, config.hash_sample_head_bytes,
                                                             config.hash_sample_tail_bytes)
                            : fingerprint::full_blake3_fd(content.get(), f.path,
                                                          [&s] { return is_cancelled(s.controls.cancel); });
      if (digest) f.blake3_hash = std::move(*digest);
    }
    f.blake3_hash_is_sampled = sampled;
  }
  if (hit || hash_allowed) ++t.hashed;
  if (hash_allowed && probe.image) {
    if (probe.fingerprinted) {
      if (probe.perceptual) f.perceptual_hash = fingerprint::perceptual_hash_hex(*probe.perceptual);
    } else if (content) {
      if (auto hash = fingerprint::perceptual_hash_image_fd(content.get(), f.path)) {
        f.perceptual_hash = fingerprint::perceptual_hash_hex(*hash);
      }
    }
    ++t.fingerprinted;
  }
  if (st.nlink > 1 && (st.mask & STATX_INO)) {
    std::lock_guard lock(s.linked_mutex);
    if (!s.linked.emplace(st.dev, st.ino).second) t.linked_again += f.allocated_size;
  }
  return Outcome::Scanned;
}

// Metadata work per file is small: hand the pool 16 files at a time.
constexpr std::size_t kFilesPerTask = 16;

std::optional<kit::Timestamp> parse_last_used(const std::string& raw) {
  std::string text(kit::trim_unicode_whitespace(kit::utf8_lossy(raw)));
  if (text.empty() || text == "(null)") return std::nullopt;
  auto parsed = kit::parse_time(text, "%Y-%m-%d %H:%M:%S %z");
  if (!parsed) parsed = kit::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Asks for each file's last use (one process per file), until cancelled.
void probe_last_used(const ScanConfig& config, const ScanControls& controls, FileRecords& records) {
  std::vector<FileRecord>& files = records.records;
  if (!config.probe_last_used) return;
  std::size_t n = config.last_used_budget == 0 ? files.size()
                                               : std::min<std::uint64_t>(config.last_used_budget, files.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (is_cancelled(controls.cancel)) return;
    auto out = platform::run_capture(
        {"mdls", "-name", "kMDItemLastUsedDate", "-raw", std::string(files[i].path.native())});
    if (!out || out->exit_status != 0) continue;
    if (auto when = parse_last_used(out->stdout_text)) {
      files[i].last_use = records.keep(LastUse{*when, graph::LastUsedSource::Spotlight});
    }
  }
  if (n > 0) write_line(controls.lines, fmt::format("[scan] last-used probe: {} paths attempted (Spotlight fail-soft)", n));
}

// Whether the file `name` at `path` is one of the files the scan leaves out.
bool is_left_out(const std::vector<LeftOutFiles>& left_out, std::string_view path, std::string_view name) {
  for (const LeftOutFiles& files : left_out) {
    if (path.size() != files.folder.size() + name.size() || !path.starts_with(files.folder)) continue;
    for (const std::string& n : files.names) {
      if (name == n) return true;
    }
    for (const std::string& prefix : files.prefixes) {
      if (name.starts_with(prefix) && kit::is_own_transient_name(name)) return true;
    }
  }
  return false;
}

// Of the regular files `names` of `folder`, the indexes (increasing) of
// those that are the scan's own files (ScanConfig::left_out).
std::vector<std::size_t> scan_own_in(const std::vector<LeftOutFiles>& left_out, const std::string& folder,
                                      std::span<const std::string_view> names) {
  std::vector<std::size_t> own;
  std::string path = folder;
  if (!path.ends_with('/')) path.push_back('/');
  if (std::ranges::none_of(left_out, [&](const LeftOutFiles& files) { return files.folder == path; })) return own;
  const std::size_t stem = path.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    path.resize(stem);
    path.append(names[i]);
    if (is_left_out(left_out, path, names[i])) own.push_back(i);
  }
  return own;
}

// Whether a file the file pass is about to describe is one a run the walk
// came to know after it met the file set aside (kit::HeldFiles): left out
// as that run's.
bool set_aside_late(kit::HeldFiles& held, const FileProbe& file) {
  if (!file.status) return false;
  const auto slash = file.path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string_view name = std::string_view(file.path).substr(slash + 1);
  if (!name.starts_with('.') || !name.ends_with(".tmp") || !kit::is_own_transient_name(name)) return false;
  const FileStatus& st = *file.status;
  const kit::PlacedFile placed{static_cast<std::uint64_t>(::makedev(static_cast<unsigned>(st.dev >> 32),
                                                                     static_cast<unsigned>(st.dev & 0xffffffffu))),
                               st.ino, st.size, st.mtime.tv_sec * 1000000000LL + st.mtime.tv_nsec};
  return held.claims_set_aside(std::string_view(file.path).substr(0, slash == 0 ? 1 : slash), name, placed);
}

FileProbe left_out_probe() {
  FileProbe probe;
  probe.left_out = true;
  return probe;
}

}  // namespace

bool is_resource_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

ResourceShortage::ResourceShortage(const std::string& path, int err)
    : std::runtime_error(fmt::format("ran out of {} at {} ({})", err == ENOMEM ? "memory" : "file handles",
                                     kit::escape_control(path), std::strerror(err))),
      path_(path),
      error_(err) {}

std::string_view flag_word(ScanMode mode) {
  switch (mode) {
    case ScanMode::Quick: return "quick";
    case ScanMode::Metadata: return "metadata";
    case ScanMode::Full: return "full";
  }
  return "full";
}

std::string_view result_text(ScanMode mode) {
  switch (mode) {
    case ScanMode::Quick: return "quick_inventory";
    case ScanMode::Metadata: return "metadata_only";
    case ScanMode::Full: return "full";
  }
  return "full";
}

unsigned usable_cpu_count() { return kit::usable_cpu_count(); }

std::expected<ScanResult, ScanFailure> scan_with_controls(const ScanConfig& config,
                                                          const std::optional<std::vector<graph::CheckpointEntry>>& checkpoint,
                                                          const ScanControls& controls) {
  ScanResult result;
  result.root = config.root;
  result.volume_id = config.volume_id;
  result.scan_mode = std::string(result_text(config.mode));
  result.started_at = kit::now_utc();
  CheckpointTable table;
  if (checkpoint) {
    for (const auto& entry : *checkpoint) table[entry.relative_path] = &entry;
  }
  report(controls, {std::nullopt, "walk", fmt::format("walking {}", config.root.string()), 0, 0, 0});

  // Walk: list entries and their types, directories in parallel. Alias
  // files are found by reading them, so each regular file is looked at on
  // the pool as soon as its folder is listed, through that folder's
  // descriptor; its status read there serves the file pass, and so do the
  // hashes of the small files a full scan reads whole. Its path stays
  // text until the file pass keeps it, so the listing holds no parsed
  // paths.
  const std::optional<std::uint32_t> depth_limit =
      config.mode == ScanMode::Quick ? std::optional<std::uint32_t>(config.quick_inventory_depth + 1) : std::nullopt;
  const Clock::time_point walk_start = Clock::now();
  WalkLines walk_lines(walk_start, controls.lines);
  // The walk's periodic line is left out while the caller holds the lines.
  const LineGate* gate = controls.line_gate.get();
  auto walk_line = [&](std::uint64_t entries_listed) {
    if (!gate || gate->is_open()) walk_lines.maybe_print(entries_listed);
  };
  std::atomic<std::uint64_t> listed{0};
  const CheckpointTable* table_in_use = checkpoint && !table.empty() ? &table : nullptr;
  const ProbeContext probe_context{config, table_in_use};
  // What cannot be read is named as the walk meets it: a folder or an entry
  // by the listing, a file that cannot be opened by its probe (one that has
  // vanished since its folder was listed is no longer there to name).
  UnreadableLines unreadable_lines(controls.lines, gate);
  // Running short of file handles or memory is the program's own failure,
  // not the folder's: the walk stops at it and the scan fails.
  Shortage shortage;
  const kit::OwnPlaces own_places = kit::OwnPlaces::from_environment();
  // The files the runs hold in the folders the walk meets (and in those
  // above its root), counted as they are left out.
  kit::HeldFiles held_files;
  held_files.seed_above(config.root.native());
  std::optional<TreeListing> listing = list_tree(
      config.root, depth_limit,
      [&](std::uint64_t entries_listed) {
        if (is_cancelled(controls.cancel) || shortage.met()) return false;
        listed.store(entries_listed, std::memory_order_relaxed);
        walk_line(entries_listed);
        return true;
      },
      [&](int dir_fd, const char* name, std::string& path) {
        if (is_cancelled(controls.cancel)) return FileProbe{};
        if (!config.left_out.empty() && is_left_out(config.left_out, path, name)) return left_out_probe();
        // The clock is read every few dozen files a thread probes, not for each.
        thread_local std::uint32_t probed = 0;
        if (++probed % 64 == 0) walk_line(listed.load(std::memory_order_relaxed));
        FileProbe probe = probe_regular_file(probe_context, dir_fd, name, path);
        if (probe.open_error != 0 && probe.open_error != ENOENT && !open_failure_passes(probe.open_error)) {
          unreadable_lines.name(probe.path, probe.open_error);
        }
        return probe;
      },
      [&](const std::string& path, int err) {
        if (!shortage.note(path, err)) unreadable_lines.name(path, err);
      },
      // The program's own files (its key, databases, journals, plans, run
      // folders, the files a run holds in a quarantine or on a tier) are
      // never the operator's: the scan leaves them out, and the structure
      // styles' quarantine folder whole, counting what it holds so that the
      // folder is named with it, and the files of a passing shape it leaves
      // out, naming them (but for its own outputs as it writes them).
      [&](int dir_fd, const std::string& folder, std::span<const std::string_view> names) {
        if (kit::is_style_quarantine(folder)) {
          held_files.left_out_whole(dir_fd, folder);
          return FolderLeftOut{{}, true};
        }
        const std::vector<std::size_t> quiet = scan_own_in(config.left_out, folder, names);
        return FolderLeftOut{kit::own_files_in_folder(dir_fd, folder, names, own_places, held_files, quiet), false};
      });
  shortage.raise_if_met();
  if (!listing || is_cancelled(controls.cancel)) return std::unexpected(ScanFailure::Cancelled);
  if (controls.after_walk) controls.after_walk();
  const std::uint64_t entries = listing->entries.size();

  // One pass over the listing, in walk order: its errors, symbolic links
  // and aliases become errors in place, folders are counted, and the other
  // regular files are the ones the pass describes (the listing keeps them).
  std::vector<FileProbe*> regular;
  regular.reserve(listing->files.size());
  prepare_large_buffer(regular.data(), regular.capacity() * sizeof(FileProbe*));
  std::uint64_t images = 0;
  std::uint64_t unreadable_dirs = 0;  // folders met but not listed
  {
    std::size_t next_error = 0;
    std::size_t files_seen = 0;
    auto listing_errors_before = [&](std::size_t entry) {
      for (; next_error < listing->errors.size() && listing->errors[next_error].first <= entry; ++next_error) {
        WalkError& err = listing->errors[next_error].second;
        if (err.folder_not_entered) ++unreadable_dirs;
        result.errors.push_back({err.path.value_or("unknown"), std::move(err.message)});
      }
    };
    for (std::size_t i = 0; i < listing->entries.size(); ++i) {
      listing_errors_before(i);
      WalkEntry& e = listing->entries[i];
      if (e.type == EntryType::Symlink) {
        result.errors.push_back({std::move(e.path), "symlink skipped (not followed)"});
        ++result.links_skipped;
      } else if (e.type == EntryType::Directory) {
        ++result.dir_count;
        if (depth_limit && e.depth == *depth_limit) ++result.dirs_not_entered;
      } else if (e.type == EntryType::Regular) {
        FileProbe& file = *listing->files[files_seen++];
        if (file.left_out || set_aside_late(held_files, file)) continue;
        if (file.alias) {
          result.errors.push_back({std::move(file.path), "macos alias skipped (not followed)"});
          ++result.links_skipped;
        } else {
          regular.push_back(&file);
          images += file.image ? 1 : 0;
        }
      }
    }
    listing_errors_before(listing->entries.size());
  }
  result.held = held_files.tallies();
  std::uint64_t walk_secs = whole_seconds_since(walk_start);
  if (controls.line_gate && !controls.line_gate->wait()) return std::unexpected(ScanFailure::Cancelled);
  unreadable_lines.release();
  if (result.dirs_not_entered == 0 && unreadable_dirs == 0) {
    write_line(controls.lines,
               fmt::format("[walk] complete: {} entries, {} dirs | {}", entries, result.dir_count, elapsed(walk_secs)));
  } else if (unreadable_dirs == 0) {
    write_line(controls.lines,
               fmt::format("[walk] complete: {} entries, {} dirs ({} NOT entered \u2014 depth cap; coverage is partial) | {}",
                           entries, result.dir_count, result.dirs_not_entered, elapsed(walk_secs)));
  } else {
    write_line(controls.lines,
               fmt::format("[walk] complete: {} entries, {} dirs ({} NOT entered \u2014 {} unreadable; coverage is partial) | {}",
                           entries, result.dir_count, result.dirs_not_entered + unreadable_dirs, unreadable_dirs,
                           elapsed(walk_secs)));
  }
  // Every folder the scan could not look into, by the depth cap or because
  // it could not be read, leaves the coverage partial.
  result.dirs_not_entered += unreadable_dirs;

  // Per-file pass.
  const std::uint64_t n = regular.size();
  report(controls, {n, "scan", fmt::format("processing {} files", n), 0, 0, 0});
  const policy::ProtectedPaths protection = policy::protected_paths(config.sacred);
  Shared shared{config, protection, table_in_use, controls, Clock::now(), n};
  {
    auto owner = std::make_shared<const kit::UniqueFd>(std::move(listing->root));
    const int fd = owner->get();
    shared.listed_root = {std::move(owner), fd, listing->root_at,
                          !listing->entries.empty() && listing->entries.front().type == EntryType::Regular};
  }
  result.listed_root = shared.listed_root;
  shared.unreadable_lines = &unreadable_lines;
  shared.shortage = &shortage;
  shared.image_total = images;  // the probe marks images in a full scan only
  write_line(controls.lines, fmt::format("[scan] processing {} files (mode: {}, checkpoint: {})", n,
                                         flag_word(config.mode), checkpoint ? "yes" : "no"));
  // Every file is described in listing order, straight into its compact
  // record: what a file pass describes is only ever held as records, their
  // texts in an arena per worker. The array is large, so it asks for huge
  // pages before it is first touched.
  std::vector<FileRecord>& records = result.files.records;
  records.reserve(regular.size());
  prepare_large_buffer(records.data(), records.capacity() * sizeof(FileRecord));
  records.resize(regular.size());
  std::vector<Outcome> outcomes(regular.size(), Outcome::Skipped);
  tbb::enumerable_thread_specific<kit::TextArena> arenas;
  for_each_range(regular.size(), kFilesPerTask, [&](std::size_t begin, std::size_t end) {
    Tally tally;
    kit::TextArena& arena = arenas.local();
    for (std::size_t i = begin; i != end && !shared.cancelled.load(std::memory_order_relaxed); ++i) {
      ScannedFile file;
      outcomes[i] = scan_one(shared, i, *regular[i], file, tally);
      if (outcomes[i] == Outcome::Scanned) fill_record(arena, file, records[i]);
    }
    add_tally(shared, tally);
  });
  for (kit::TextArena& arena : arenas) result.files.adopt(std::move(arena));
  shortage.raise_if_met();
  if (shared.cancelled || is_cancelled(controls.cancel)) return std::unexpected(ScanFailure::Cancelled);
  unreadable_lines.finish();
  regular = {};
  listing.reset();
  std::sort(shared.errors.begin(), shared.errors.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, error] : shared.errors) result.errors.push_back(std::move(error));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i] != Outcome::Scanned) continue;
    if (kept != i) records[kept] = records[i];
    ++kept;
  }
  records.resize(kept);
  outcomes = {};

  probe_last_used(config, controls, result.files);
  if (is_cancelled(controls.cancel)) return std::unexpected(ScanFailure::Cancelled);

  for (const FileRecord& f : records) {
    result.total_size_bytes += f.size;
    result.total_allocated_bytes += f.allocated_size;
    if (f.allocated_size < f.size) {
      result.sparse_bytes += f.size - f.allocated_size;
      ++result.sparse_file_count;
    }
    if (f.is_sacred) ++result.sacred_count;
  }
  // A file of several names holds its blocks once.
  result.total_allocated_bytes -= std::min(result.total_allocated_bytes, shared.linked_again.load());
  result.file_count = records.size();
  result.checkpoint_hits = shared.checkpoint_hits.load();
  write_line(controls.lines, fmt::format("[scan] complete: {} files, {} | {}", result.file_count,
                                         kit::format_bytes(shared.bytes.load()),
                                         elapsed(whole_seconds_since(shared.scan_start))));
  report(controls, {n, "scan", "scan metadata complete", result.file_count, shared.bytes.load(), result.total_allocated_bytes});
  if (std::uint64_t unreadable = shared.unreadable.load()) {
    result.errors.push_back(
        {config.root, fmt::format("{} files skipped (metadata unreadable: resource forks, broken symlinks)", unreadable)});
  }
  std::uint64_t fresh = result.file_count > result.checkpoint_hits ? result.file_count - result.checkpoint_hits : 0;
  write_line(controls.lines,
             fmt::format("[scan] checkpoint: {} files skipped, {} freshly scanned", result.checkpoint_hits, fresh));
  result.finished_at = kit::now_utc();
  return result;
}

std::string_view mime_type_for_extension(const std::optional<std::string>& extension) {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"rs", "text/x-rust"},        {"py", "text/x-python"},       {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"ts", "text/typescript"},     {"tsx", "text/typescript"},
      {"md", "text/markdown"},      {"txt", "text/plain"},         {"htm", "text/html"},
      {"html", "text/html"},        {"css", "text/css"},           {"json", "application/json"},
      {"toml", "application/toml"}, {"yaml", "application/yaml"},  {"yml", "application/yaml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"mp4", "video/mp4"},         {"mov", "video/quicktime"},    {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"},  {"mp3", "audio/mpeg"},         {"wav", "audio/wav"},
      {"flac", "audio/flac"},       {"pdf", "application/pdf"},    {"zip", "application/zip"},
      {"tar", "application/x-tar"}, {"gz", "application/gzip"},    {"tgz", "application/gzip"},
      {"db", "application/x-sqlite3"}, {"sqlite", "application/x-sqlite3"}, {"sqlite3", "application/x-sqlite3"},
      {"svg", "image/svg+xml"},     {"gif", "image/gif"},          {"webp", "image/webp"},
  };
  if (extension) {
    auto it = table.find(*extension);
    if (it != table.end()) return it->second;
  }
  return "application/octet-stream";
}

std::vector<std::string> filename_tokens(std::string_view file_name) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= file_name.size(); ++i) {
    if (i == file_name.size() || file_name[i] == '_' || file_name[i] == '-' || file_name[i] == '.' || file_name[i] == ' ') {
      if (i > start) tokens.emplace_back(file_name.substr(start, i - start));
      start = i + 1;
    }
  }
  return tokens;
}

graph::FileNode scanned_to_file_node(const ScannedFile& file, const std::string& volume_id) {
  return scanned_to_file_node(ScannedFile(file), volume_id);
}

graph::FileNode scanned_to_file_node(ScannedFile&& file, const std::string& volume_id) {
  graph::FileNode node;
  node.id = kit::new_uuid_v4();
  if (auto name = kit::path_file_name(file.path)) {
    node.filename_tokens = kit::is_valid_utf8(*name) ? filename_tokens(*name) : filename_tokens(kit::utf8_lossy(*name));
  }
  node.path = std::move(file.path);
  node.relative_path = std::move(file.relative_path);
  node.size = file.size;
  node.allocated_size = file.allocated_size;
  node.blake3_hash = std::move(file.blake3_hash);
  node.blake3_hash_is_sampled = file.blake3_hash_is_sampled;
  node.perceptual_hash = std::move(file.perceptual_hash);
  node.mime_type = std::move(file.mime_type);
  node.extension = std::move(file.extension);
  node.created_at = file.created_at;
  node.modified_at = file.modified_at;
  node.last_used_at = file.last_used_at;
  node.last_used_source = file.last_used_source;
  node.is_sacred = file.is_sacred;
  if (file.is_sacred) {
    graph::SacredProvenance provenance;
    provenance.reasons = {graph::SacredReason::DirectPatternMatch};
    node.sacred_provenance = provenance;
  }
  node.volume_id = volume_id;
  return node;
}

}  // namespace scan::walk
