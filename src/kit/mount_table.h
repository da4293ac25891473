// The mounts this process sees (/proc/self/mountinfo) and the mount a
// descriptor lies on: what tells where an opened folder lies in its file
// system, whichever mount it was reached through. A mount's "root" is the
// folder of its file system that it shows at its mount point, so a folder
// at `mount_point/rest` is `root/rest` in that file system, and any other
// mount of the same file system whose root lies above that place shows it
// too.
//
// The table is outside input and is read strictly: ten or more fields a
// line, the optional ones ended by "-", numbers in full, every "\" of a
// path the start of a three-digit octal escape (the kernel writes space,
// tab, newline and "\" so). A line that breaks any of this makes the whole
// table unreadable. A root that is not a folder's path (a namespace's file
// such as "net:[4026531840]", or a folder removed since it was mounted,
// shown with "//deleted") is kept as unknown. The file system's type and
// its own options (the last fields) are kept as written; an option's value
// is read on demand (mount_option), so that the options of a file system
// nothing asks about never break the table.
//
// Thread rules: free functions, reentrant; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

struct MountEntry {
  std::uint64_t id = 0;      // the mount's id (what statx and fdinfo give)
  std::uint64_t parent = 0;  // the id of the mount it lies on
  unsigned major = 0;        // the file system's device
  unsigned minor = 0;
  // The folder of the file system shown at the mount point, absolute and
  // lexically normal ("/" for the whole of it); "" when it is not a
  // folder's path (see the header).
  std::string root;
  std::string mount_point;  // where it is seen, absolute
  std::string type;         // the file system's type ("ext4", "overlay", ...)
  std::string options;      // the file system's own options, as written
  bool same_file_system(const MountEntry& other) const { return major == other.major && minor == other.minor; }
};

// The mounts listed in `text`, in its order; the error names the line that
// broke it and how ("mount table line {n}: {what}").
std::expected<std::vector<MountEntry>, std::string> parse_mount_table(std::string_view text);

// The value of the file system option `key` of `entry` ("upperdir" of
// "rw,upperdir=/a\\054b,workdir=/w" is "/a,b"), its escapes undone; none
// when the option is not there (or has no value); the error says how the
// value is broken ("option {key}: a broken escape").
std::optional<std::expected<std::string, std::string>> mount_option(const MountEntry& entry, std::string_view key);

// The mounts this process sees, read at once from /proc/self/mountinfo.
std::expected<std::vector<MountEntry>, std::string> read_mount_table();

// The id of the mount the open descriptor lies on (statx's STATX_MNT_ID,
// else the "mnt_id" line of /proc/self/fdinfo); errno on failure.
std::expected<std::uint64_t, int> mount_id_of(int fd);

}  // namespace kit
