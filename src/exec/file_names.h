// The names of one file (its device and inode) in a plan of moves: they go
// one way or none goes. A rename within one mount keeps them one file; a
// move to another file system copies the file, and its later names are
// linked to that copy, which holds only where they all land on one mount.
// A plan that moves some names of a file across file systems and others
// within one, or to more than one other mount, would leave them two files:
// execution fails each of those actions alone (the files stay where they
// are) and simulate says so, with the one text made here. So is a move to
// another file system that leaves names of its file behind, and a hard-link
// replacement of a duplicate some of whose names the plan does not
// replace: all of a file's names are replaced by links, or none.
//
// Pure functions over the file system; reentrant.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace exec::executor {

// Where a folder lies: its device and its mount's id (0 where the system
// cannot tell mounts apart). Two folders of one device but different
// mounts refuse a rename between them as two file systems do.
struct MountPlace {
  dev_t device = 0;
  std::uint64_t mount = 0;

  bool operator==(const MountPlace&) const = default;
};

// The place of the folder open as `dir_fd` (a path-only descriptor will
// do), or of the folder at `path` (its links followed); none when it cannot
// be read.
std::optional<MountPlace> mount_place_at(int dir_fd);
std::optional<MountPlace> mount_place_of(const std::string& path);

// Whether a rename from the one place to the other cannot be made: another
// device, or another mount of it where both mounts are known.
bool across_places(const MountPlace& from, const MountPlace& to);

// One name of a file a plan moves: its path, the place of its folder and
// that of its target's folder (the nearest one of it that exists).
struct NameMove {
  std::string source;
  MountPlace from;
  MountPlace to;
};

// Why the plan may not move the names `names` of one file (all the plan's
// actions that move one), told for the one whose source is `source`; none
// when they all stay on their mount or all go to one other mount:
// "{source} is one file with {the others}, and this plan moves some of
// those names to another file system and others within this one (or: to
// {n} other file systems); that would make them separate files, so none
// of them is moved".
std::optional<std::string> names_split_text(const std::string& source, const std::vector<NameMove>& names);

// A move to another file system of `source`, whose file has `others` names
// the plan does not move: "{source} has {others} other names this plan does
// not move; moving it to another file system would split them".
std::string names_left_behind_text(const std::string& source, std::uint64_t others);
// A hard-link replacement of the duplicate `target`, whose file has
// `others` names the plan does not replace: "{target} has {others} other
// names this plan does not replace; a link in its place would split them".
std::string names_not_replaced_text(const std::string& target, std::uint64_t others);

}  // namespace exec::executor
