// The protected-tree predicate: whether a path lies in or below something
// that nothing may propose, move or queue.
//
// A path is protected when it, or any folder above it up to "/", is
//  - a sacred path of the bundle (is_sacred_path with the given rules),
//  - an application bundle: a name whose extension is "app" or one of the
//    bundle's application-bundle extensions (compared ignoring ASCII case),
//  - a folder named ".git", or
//  - a folder holding an entry named ".git" (a Git working tree; a ".git"
//    file counts, as linked working trees and submodules use one).
// So a Git working tree above the folder being planned protects everything
// in it. A relative path is first made absolute against the current folder.
//
// The answer for each folder is looked up on the file system once (an lstat
// of "folder/.git") and kept, so asking about every file of a tree costs one
// lookup per file and one per folder.
//
// A folder the program writes into is also judged as it was opened (see
// protected_folder and open_written_folder): the folder and every folder
// above it, reached through ".." from its descriptor, by what they hold and
// by their device and inode, so that a bind mount of a protected folder is
// that folder; and by where it lies in its file system (the mount it lies
// on, kit/mount_table.h), so that a bind mount of a folder below a
// protected one is judged below that one, and an overlay by where it
// writes. The same judgement is made of every folder below it that a walk
// reaches on another mount (kit::Beneath with written_folder_check).
//
// Thread rules: a ProtectedPaths is used by one thread at a time (it caches
// per folder); make one per planner run.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/atomic_write.h"
#include "kit/beneath.h"
#include "kit/hold_mark.h"
#include "kit/own_files.h"
#include "policy/sacred_path.h"

namespace policy {

// Hashes texts and their views alike, so a folder is looked up by a view
// into the path asked about.
struct FolderTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A protected folder that exists at a known place: a sacred name of the
// bundle (".ssh", ".gnupg", ...) in a user's home folder, with the device
// and inode it has (links to it followed).
struct KnownProtectedFolder {
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
};

struct ProtectedPaths {
  SacredPathRules rules;
  // The bundle's patterns that are one literal name ("**/.ssh/**" ->
  // ".ssh"), as written: looked for in the home folders.
  std::vector<std::string> sacred_names;
  // The protected folders at known places, found the first time a folder
  // is judged as opened.
  std::optional<std::vector<KnownProtectedFolder>> known_folders;
  std::vector<std::string> bundle_extensions;  // lower-cased, without the dot
  // Folder -> the path that protects it (itself or an ancestor), or none.
  std::unordered_map<std::string, std::optional<std::string>, FolderTextHash, std::equal_to<>> folders;
  // The folder of the path asked about last and its verdict (empty: none),
  // so the files of one folder asked one after another cost one lookup.
  std::string last_folder;
  std::optional<std::string> last_verdict;
  // Folder as written -> where it leads (kit::resolved_place), for the
  // destinations judged by the place they lead to.
  std::unordered_map<std::string, std::string, FolderTextHash, std::equal_to<>> places;
  // What the runs hold in the folders above the destinations asked about.
  kit::HeldFolderMemo held;
};

// Prepares the predicate for one configuration (the default one protects
// only application bundles and Git trees).
ProtectedPaths protected_paths(const SacredPathConfig& config = {});

// What the caller knows of the path itself: a known regular file is not
// looked up for a ".git" inside it.
enum class PathKind { Unknown, File };

// The path that protects `path`: the outermost protected folder above it,
// else `path` itself when it is protected; none when nothing does.
std::optional<std::string> protecting_path(ProtectedPaths& paths, std::string_view path,
                                           PathKind kind = PathKind::Unknown);
// The same for a caller that knows whether the path is kit::is_plain_path.
std::optional<std::string> protecting_path(ProtectedPaths& paths, std::string_view path, PathKind kind, bool plain);

// The two halves of protecting_path(paths, path, PathKind::File) for a
// plain absolute path (kit::is_plain_path, beginning with "/"), for a caller
// that judges many files' folders on one thread and the files themselves on
// others: the verdict of the folder holding `path` (the text before its last
// "/", or "/"), judged and kept as protecting_path does; and whether the
// file protects itself (its name, extension or a sacred pattern), which
// reads only the configuration and may be asked from any thread at once.
// protecting_path gives the folder's verdict when there is one, else `path`
// when the file protects itself, else none.
// judged_folder_protection gives the folder's verdict only when it has been
// judged already (else null) and only reads, so many threads may ask it
// while none judges; a verdict it gives stays where it is while more
// folders are judged.
const std::optional<std::string>& folder_protection(ProtectedPaths& paths, std::string_view path);
const std::optional<std::string>* judged_folder_protection(const ProtectedPaths& paths, std::string_view path);
bool file_protects_itself(const ProtectedPaths& paths, std::string_view path);

// True when `path` lies in or below something protected.
bool is_protected_path(ProtectedPaths& paths, std::string_view path, PathKind kind = PathKind::Unknown);

// Where a destination leads on the real file system (kit::resolved_place):
// a file's folder is resolved (once per folder) and its own name kept, as a
// file renamed into place replaces a link there; anything else is followed
// to the end. A path the system cannot resolve fails with resolved_place's
// error.
std::expected<std::string, kit::BeneathError> destination_place(ProtectedPaths& paths, std::string_view destination,
                                                                PathKind kind = PathKind::Unknown);

// The protected-destination gate every command that writes or plans a write
// passes a destination through before it plans or writes anything there (a
// planner's destination root and targets, a quarantine, an offload tier,
// receipt and journal folders): none when nothing protects `destination` (a
// path that need not exist yet), else the refusal naming the folder that
// protects it. Both the place the path leads to (destination_place: links
// followed, ".." taken as the kernel takes it) and the path as written are
// judged. "destination {destination} lies in {folder}, which is protected
// (a sacred path, an application bundle or a Git working tree); nothing is
// planned or written there" ("destination {destination} is protected
// (...)" when it protects itself); when the place differs from the path
// as written, "destination {destination} leads to {place}, which lies in
// {folder}, which is protected (...)" (or "..., which is protected (...)").
// A destination the system cannot resolve (a link loop, ".." after a
// missing name or a file) is refused: "destination {resolved_place's
// text}; nothing is planned or written there".
std::optional<std::string> protected_destination(ProtectedPaths& paths, std::string_view destination,
                                                 PathKind kind = PathKind::Unknown);

// The held-destination gate, beside the protected one, that every command
// that plans or moves files into a destination passes each destination
// through (a planner's destination root and targets, a quarantine, an
// offload tier and its copies, at plan time and again at simulate, execute
// and offload-copy): none when no folder at or above `destination` (as
// written, and the place it leads to) is one where a run holds files
// (kit::held_place_of: a run its journal bears out has a file there), or
// when the folder held is `run_root`, the run's own quarantine or tier, and
// every run holding it is of `run_kind` (a quarantine joins a quarantine,
// an offload a tier; a quarantine may also lie below a folder quarantine
// runs hold, as caches-plan's "caches" folder below its quarantine root). Else "destination {destination} lies in {folder}, which the
// program holds for {held_by} while that run has files there; nothing is
// planned or moved there" ("destination {destination} is a folder the
// program holds for ...", "... leads to {place}, which lies in ..."). One
// the system cannot resolve is refused as protected_destination refuses it.
// A known file (PathKind::File) is judged by the folders above it.
std::optional<std::string> held_destination(ProtectedPaths& paths, std::string_view destination,
                                            PathKind kind = PathKind::Unknown, std::string_view run_root = {},
                                            std::optional<kit::HoldKind> run_kind = std::nullopt);

// The gate of a quarantine folder (plan --quarantine, caches-plan
// --quarantine-root, and the quarantine of a plan at simulate and
// execute): a quarantine is a folder of its own, whose files are the
// program's while its runs keep them there. None for a folder that is not
// there, is empty, or holds nothing but the program's own files
// (kit/own_files.h: those earlier runs hold there included, and empty
// folders); else "quarantine folder {folder} holds {file}, which is not the
// program's; a quarantine is a folder of its own: give it a new or empty
// folder" (a link, a device or a pipe in it is not the program's either).
// The user's home folder ($HOME, and the one the system lists for the
// user) and the program's configuration folder ~/.config/vantrel-dorrik, or
// a folder in it, are refused whatever they hold, and so is a folder the
// system cannot resolve ("quarantine folder {resolved_place's text}"):
// "quarantine folder {folder} is the home
// folder {home}, which holds the operator's files and the program's key;
// ..." and "quarantine folder {folder} lies in {config}, the program's
// configuration folder; ...". A folder named through links is judged where
// they lead; given `fd`, the folder a run opened as written at `folder`, it
// is judged (and walked) through that descriptor.
std::optional<std::string> quarantine_folder_refusal(std::string_view folder, int fd = -1);

// What a folder the program writes into receives.
enum class WrittenFolder {
  // Files a plan moves or copies there, or a journal and the files beside
  // it (a quarantine, a move's root, an offload tier, a journal's folder):
  // the whole gate, as protected_destination judges a destination.
  kDestination,
  // The program's own outputs (plans, reports, censuses, packets, the run
  // folders of census, suggest and once): a sacred path refuses them; a
  // Git working tree or an application bundle does not, since a user may
  // keep what the program wrote about their files in a repository.
  kOutput,
};

// The protected places that exist where a user keeps them: each sacred
// name of the bundle in the home folder of $HOME and of every user the
// system lists, when it is a folder (looked up once, then kept).
const std::vector<KnownProtectedFolder>& known_protected_folders(ProtectedPaths& paths);

// The protected-destination gate on a folder as opened: `fd` is the folder,
// reached at `path` (absolute, walked without following a link) for a
// write into `folder` (the folder as the caller names it: `path` or a folder
// below it still to be made). None when nothing protects it, else the
// refusal. The folder as named and the path walked are judged as
// protected_destination judges a destination (for kOutput: by the sacred
// patterns alone), then the opened folder and every folder above it,
// reached through ".." from `fd`: one that is, by device and inode, a
// known protected folder (known_protected_folders) refuses it as that
// folder ("destination {folder} leads to {place}, which lies in {known
// folder}, which is protected (...)"), and for kDestination so does one
// holding a ".git" entry (a Git working tree).
// A level on a mount that shows a folder below the top of its file system
// (its mountinfo root is not "/") is judged where it lies there: the root
// joined with the level's path below the mount point. Where another mount
// of the same file system shows that place (one whose root lies above the
// mount's; the highest first), that folder, found there without following
// a link and taken only when it is the very folder opened (device and
// inode), is judged again in full ("destination {folder} leads to {place
// there}, which lies in {folder}, which is protected (...)"); where none
// does, the place is judged by its names (a sacred path; for kDestination
// a ".git" folder or an application bundle) and against the places of the
// known protected folders on that file system (where its name lies in the
// file system of the folder holding it, and the top of every mount stacked
// on it, so that one hidden under another mount is still known) ("destination {folder} lies
// at {place} in the file system {major}:{minor} (mounted at {mount point}
// from {root}), which lies in {folder}, which is protected (...)"). Where
// that place cannot be told (the mount table unreadable or broken, the
// mount not in it, a root that is no folder's path, a place that a mount of
// the file system would show but a mount of something else covers) the folder is refused:
// "destination {folder}: where {level} lies in its file system cannot be
// told ({why}); nothing is planned or written there". A level on an
// overlay is judged by where the overlay writes: its upper and work
// folders as the mount table names them, with the rest of the folder below
// the upper one, by their names and as opened ("destination {folder} leads
// to {upper}/{rest}, which lies in {folder}, which is protected (...)");
// one named by no absolute path, or not there (unless the overlay itself
// hides its path, as a container's root does: then by its names alone),
// cannot be told. For kOutput the texts read
// "output folder {folder} lies in {folder}, which is protected (a sacred
// path); no output is written there" and "output folder {folder} leads to
// {place}, which lies in {known folder}, which is protected (a sacred
// path); no output is written there" (or "... {folder} is protected ...").
std::optional<std::string> protected_folder(ProtectedPaths& paths, int fd, std::string_view path,
                                            std::string_view folder, WrittenFolder use);

// protected_folder for a folder reached without following a link below
// `judged_fd`, a folder protected_folder judged already (and with it every
// folder above it): the folder as named and as walked, then the folder and
// the folders above it up to `judged_fd` (not again that one nor those above
// it), through ".." from `fd`, by device and inode, by what they hold and by
// the mounts they lie on other than the one `judged_fd` lies on (a bind
// mount put below it is judged in full). For the many folders a run puts
// files into below its judged root: a ".git" entry made in one of them since
// the root was judged refuses it. The same texts as protected_folder.
std::optional<std::string> protected_folder_below(ProtectedPaths& paths, int fd, std::string_view path,
                                                  std::string_view folder, int judged_fd, WrittenFolder use);

// protected_destination, then the deepest folder of `destination` that
// exists judged as opened (the links of its path followed once, then walked
// without following any; protected_folder for kDestination), so that a
// destination in a bind mount of a protected folder is refused as that
// folder. For the few roots a command plans into (a destination root, a
// quarantine), not for every target.
std::optional<std::string> protected_destination_opened(ProtectedPaths& paths, std::string_view destination);

// The check kit::Beneath::open runs on the deepest folder of `folder` that
// exists, and on the folders its walk later enters or makes on another
// mount than the folder above them (kit::RootOpen::check): protected_folder
// for a write into `folder` (for a folder below the root, into that folder,
// named by its path as walked). `paths` must outlive the open; the folders
// below the root are judged by a copy of its rules that the check keeps.
std::function<std::optional<std::string>(const kit::CheckedFolder&)> written_folder_check(ProtectedPaths& paths,
                                                                                          std::string folder,
                                                                                          WrittenFolder use);

// The one way the program opens a folder it writes into: kit::Beneath::open
// with `how` (walked from "/" with no link followed; for LinksAbove::
// kResolvedOnce, the place the links of the path lead to), the deepest
// folder of it that exists judged as opened by protected_folder before
// anything is made there; then every later write of the run goes through
// the Beneath returned. A refusal is protected_folder's text; any other
// failure is kit::Beneath::open's.
std::expected<kit::Beneath, std::string> open_written_folder(ProtectedPaths& paths, const std::string& folder,
                                                             WrittenFolder use, kit::RootOpen how = {});

// The folder of the output file `path`, opened as every output's folder
// is: open_written_folder for an output, judged by the base bundle's
// protection, a link above resolved once, made when `create`. A failure is
// worded as the durable writer words one (kit/atomic_write.h): the step,
// `path` and the system error, with the open's own text as the refusal
// when the folder was refused or could not be opened for another reason
// than being absent (a folder that is not there keeps the writer's
// wording). `path` must name a file (kit::path_file_name).
std::expected<kit::Beneath, kit::AtomicWriteError> open_output_folder_of(std::string_view path, bool create);

// The protection of the base bundle's sacred paths: what every output is
// judged by (protected_paths of the compiled-in bundle's [sacred_paths]).
ProtectedPaths base_protected_paths();

}  // namespace policy
