// Recursive directory walk: symbolic links are not followed (a root that is
// a link is), entries come in the order the operating system lists them, and
// each directory is yielded before its contents. Every folder below the
// root is opened through an open ancestor (its parent, or past a bounded
// number of descriptors the nearest ancestor held open), one component at
// a time, never following a link: a folder swapped for a link while the
// walk runs is reported as an unreadable folder, never entered. A folder
// whose path is too long for the system to open is reported alike. Only names and types are
// read (from the directory listing where the file system provides them).
// walk_tree runs on the caller's thread and calls the visitor there;
// list_tree lists directories concurrently on the worker pool and returns
// the same steps, in the same order, once every directory is listed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/unique_fd.h"
#include "scan/walk/file_probe.h"

namespace scan::walk {

enum class EntryType { Regular, Directory, Symlink, Other };

struct WalkEntry {
  // The path as text: the walk does not split paths into components, so a
  // caller that needs a std::filesystem::path makes it where that is cheap.
  std::string path;
  std::uint32_t depth = 0;  // the root is depth 0
  EntryType type = EntryType::Other;
};

struct WalkError {
  std::optional<std::filesystem::path> path;
  std::string message;
  // A folder that was met but whose entries could not be listed.
  bool folder_not_entered = false;
};

// Called once per entry or error; returning false stops the walk. The
// visitor may take the path of an entry that is not a directory (the walk
// no longer needs it); a directory's path must be left in place.
using WalkVisitor = std::function<bool(WalkEntry* entry, const WalkError* error)>;

// Yields entries down to `max_depth` (unlimited when absent) and does not
// descend into directories at that depth. Returns false when the visitor
// stopped the walk.
bool walk_tree(const std::filesystem::path& root, std::optional<std::uint32_t> max_depth, const WalkVisitor& visit);

// The whole walk of walk_tree at once: its entries in walk order, and its
// errors, each with the index of the entry it comes before (the count of
// entries when it comes after them all). With a file hook, `files` points
// at what it returned for each regular entry, in the same order: the probes
// stay where the workers made them, in `storage`, which the listing owns.
//
// `root` is the root folder as the listing opened it, held open so that
// whoever reads the listed files later reaches them from it as the listing
// did, through no link; `root_at` is where a listed path's part below the
// root starts. No descriptor when the root is not a folder, or could not
// be opened.
struct TreeListing {
  std::vector<WalkEntry> entries;
  std::vector<std::pair<std::size_t, WalkError>> errors;
  std::vector<FileProbe*> files;
  std::shared_ptr<void> storage;
  kit::UniqueFd root;
  std::size_t root_at = 0;
};

// Called from any worker, concurrently, for each regular file as soon as
// its folder is listed, with the folder's open descriptor, the file's name
// and its full path, which the hook takes (the entry's path is then left
// empty).
using FileHook = std::function<FileProbe(int dir_fd, const char* name, std::string& path)>;

// Called from any worker, concurrently, before each directory is listed,
// with the number of entries listed so far; returning false abandons the
// listing.
using ListingGate = std::function<bool(std::uint64_t entries_listed)>;

// Called from any worker, concurrently, as the listing meets each error
// (a folder that cannot be opened or read to its end, an entry whose type
// cannot be read), with the path the error names and its errno; the same
// errors are in the listing's `errors` afterwards.
using ErrorHook = std::function<void(const std::string& path, int err)>;

// What the folder hook leaves out of one folder: the indexes of regular
// files, in increasing order, each given a probe that says so
// (FileProbe::left_out) and never handed to the file hook; or, `whole`,
// everything in it: the folder is listed as empty, nothing in it is handed
// over, named or entered.
struct FolderLeftOut {
  std::vector<std::size_t> files;
  bool whole = false;
};

// Called from any worker, concurrently, once for each listed folder, before
// its files are handed to the file hook and its subfolders entered, with
// the folder's open descriptor, its path and the names of its regular files
// in listing order.
using FolderHook = std::function<FolderLeftOut(int dir_fd, const std::string& folder,
                                               std::span<const std::string_view> names)>;

// Lists the tree as walk_tree walks it (same entries, errors, order, depth
// and link rules), with directories listed in parallel on the worker pool,
// and hands each regular file to `on_file` (when given) while its folder
// is open, in the order of their inode numbers (their results keep their
// places); a large folder's files are shared out over the pool. A worker
// waiting on its folder's files takes no other folder meanwhile, and a
// folder stays open after its listing only until its last subdirectory is
// opened through it, and only while the walks of the process hold fewer
// such folders than an eighth of the descriptors it may open (at most
// 256). Each error is handed to `on_error` (when
// given) as it is met, and each folder's regular files to `on_folder` (when
// given) before the file hook sees them or a subfolder is entered. Nothing
// when the gate abandoned the listing.
std::optional<TreeListing> list_tree(const std::filesystem::path& root, std::optional<std::uint32_t> max_depth,
                                     const ListingGate& gate, const FileHook& on_file = {},
                                     const ErrorHook& on_error = {}, const FolderHook& on_folder = {});

}  // namespace scan::walk
