// The tree scan: walks one directory tree and describes every regular file
// (sizes, times, MIME type, protection, and in full mode content and image
// fingerprints) on the worker pool, reusing the content hashes of a
// checkpoint it is given for unchanged files. Writes nothing to the graph.
// The program's own files (kit/own_files.h: its signing key, databases,
// journals and their companions, plans, run folders, and every folder it
// holds: a quarantine, an offload tier's copies until the offload ends) are
// left out as if they were not there: they are never the operator's, so no
// census counts and no planner proposes them.
//
// Thread rules: scan_with_controls blocks its caller and runs the per-file
// pass on the process's worker pool; the progress callback may be called
// from any worker, concurrently, and so is the sink of its lines
// (ScanControls::lines).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/checkpoint.h"
#include "graph/records.h"
#include "kit/own_files.h"
#include "kit/time.h"
#include "kit/unique_fd.h"
#include "policy/sacred_path.h"
#include "scan/walk/cancel.h"
#include "scan/walk/file_record.h"
#include "scan/walk/line_gate.h"
#include "scan/walk/progress_line.h"

namespace scan::walk {

enum class ScanMode { Quick, Metadata, Full };

// "quick", "metadata", "full".
std::string_view flag_word(ScanMode mode);
// "quick_inventory", "metadata_only", "full".
std::string_view result_text(ScanMode mode);

// Files in one folder that a scan leaves out as if they were not there (a
// scan's own outputs, staged files and locks, when they lie in the tree it
// scans: neither counted nor named among what it leaves out): in `folder`, the folder's path as the walk names it followed by
// "/", a regular file whose name is one of `names`, or starts with one of
// `prefixes` and has the exact shape of one of the program's own passing
// files (kit::is_own_transient_name).
struct LeftOutFiles {
  std::string folder;
  std::vector<std::string> names;
  std::vector<std::string> prefixes;
};

struct ScanConfig {
  std::filesystem::path root;
  std::string volume_id;
  policy::SacredPathConfig sacred;
  ScanMode mode = ScanMode::Full;
  std::uint32_t quick_inventory_depth = 2;
  std::uint64_t hash_sample_threshold_bytes = 10'737'418'240ull;
  std::uint64_t hash_sample_head_bytes = 1'048'576;
  std::uint64_t hash_sample_tail_bytes = 1'048'576;
  std::uint64_t last_used_budget = 500;  // 0 means every file
  bool probe_last_used = false;
  std::vector<LeftOutFiles> left_out;
};

struct ScanProgress {
  std::optional<std::uint64_t> total_files;
  std::string phase;  // "walk" or "scan"
  std::string message;
  std::uint64_t files_done = 0;
  std::uint64_t bytes_seen = 0;
  std::uint64_t allocated_seen = 0;
};

using ProgressCallback = std::shared_ptr<std::function<void(ScanProgress)>>;

struct ScanControls {
  CancelFlag cancel;
  ProgressCallback progress;
  // When set, the scan's lines wait at this gate (see line_gate.h); a
  // discarded gate ends the scan as cancelled.
  std::shared_ptr<LineGate> line_gate;
  // Where the scan's lines for its operator go (the walk, the file pass,
  // the pipeline's stages, what could not be read); none are made without.
  LineSink lines;
  // Called on the scan's thread once the walk has listed the tree, before
  // the file pass reads any file: what changes on the disk meanwhile is
  // what a scan must withstand.
  std::function<void()> after_walk;
};

struct ScanError {
  std::filesystem::path path;
  std::string message;
};

// The only way a scan fails.
enum class ScanFailure { Cancelled };

// One file as the file pass describes it, before it is kept as a record
// (scan/walk/file_record.h).
struct ScannedFile {
  // The path as text: a million files would otherwise each keep their
  // components on the heap (std::filesystem::path), which nothing reads.
  std::string path;
  std::string relative_path;
  std::string mime_type;
  std::optional<std::string> extension;
  std::optional<std::string> blake3_hash;
  std::optional<std::string> perceptual_hash;
  std::uint64_t size = 0;
  std::uint64_t allocated_size = 0;
  kit::Timestamp modified_at{};
  std::optional<kit::Timestamp> created_at;
  std::optional<kit::Timestamp> last_used_at;
  bool is_sacred = false;
  bool blake3_hash_is_sampled = false;
  std::optional<graph::LastUsedSource> last_used_source;
};

// Where the file pass, and the stages after it, open again the files the
// walk listed: the root folder the walk listed, held open (shared by every
// copy, closed with the last), and where a listed path's part below the
// root starts. A root that is a file is opened by its path, as the probe
// did. Opened through scan::walk::open_listed_file (file_probe.h).
struct ListedRoot {
  std::shared_ptr<const kit::UniqueFd> owner;
  int fd = -1;
  std::size_t at = 0;
  bool is_file = false;
};

struct ScanResult {
  std::filesystem::path root;
  // The root as the walk listed it: what the stages read of a file's
  // content they read through it, never by the path.
  ListedRoot listed_root;
  std::string volume_id;
  std::string scan_mode;
  // Every file described, in listing order, as compact records.
  FileRecords files;
  std::vector<ScanError> errors;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t total_allocated_bytes = 0;
  std::uint64_t sparse_bytes = 0;
  std::uint64_t sparse_file_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t dir_count = 0;
  std::uint64_t sacred_count = 0;
  std::uint64_t checkpoint_hits = 0;
  std::uint64_t dirs_not_entered = 0;
  // Of `errors`, the symbolic links and aliases skipped by design (never
  // followed); the rest could not be read.
  std::uint64_t links_skipped = 0;
  // The folders where runs hold files (a quarantine, an offload tier), with
  // what the walk left out of each, and the files of a passing shape it left
  // out, with why (kit::HeldFiles).
  std::vector<kit::HeldFiles::Tally> held;
  kit::Timestamp started_at{};
  kit::Timestamp finished_at{};
};

std::expected<ScanResult, ScanFailure> scan_with_controls(const ScanConfig& config,
                                                          const std::optional<std::vector<graph::CheckpointEntry>>& checkpoint,
                                                          const ScanControls& controls);

// The MIME type the scan records for an extension (exact, case kept).
std::string_view mime_type_for_extension(const std::optional<std::string>& extension);

// The file name split at "_", "-", "." and " ", empty pieces dropped.
std::vector<std::string> filename_tokens(std::string_view file_name);

graph::FileNode scanned_to_file_node(const ScannedFile& file, const std::string& volume_id);
// The same record, taking the scanned file's texts instead of copying them.
graph::FileNode scanned_to_file_node(ScannedFile&& file, const std::string& volume_id);

// The number of processors this process may run on.
unsigned usable_cpu_count();

}  // namespace scan::walk
