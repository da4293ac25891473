// The one home for what a copy of a user's file keeps besides its bytes:
// owner (where the process may set it), extended attributes (POSIX access
// lists among them: the attributes "system.posix_acl_access" and
// "system.posix_acl_default"), permission bits and times. Every copy the
// program makes of a user's file (the verified copies of execution and
// rollback, exec/fs_ops.h, and an offload's staged copies,
// kit/atomic_write.h) gives its copy these through keep_attributes; nothing
// else sets them on a copy. An output that replaces a file (kit/atomic_write.h)
// takes the replaced file's through it too, all but its times.
//
// Attributes are read and written on open descriptors only (flistxattr,
// fgetxattr, fsetxattr), so no link is ever followed. An attribute the
// destination refuses (its file system does not support it: ENOTSUP, or the
// process may not set it) is not fatal here: it is returned, and logged as
// a warning (target "copy") naming the file and the attribute, never dropped
// in silence; a copy that takes the place of its source fails on it
// (exec/fs_ops.h). A permission-bit failure is fatal.
//
// Reentrant; no shared state (the log is spdlog's, safe from any thread).
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// One extended attribute: its full name ("user.origin") and value bytes.
struct Xattr {
  std::string name;
  std::string value;

  bool operator==(const Xattr&) const = default;
};

// The extended attributes of the open file, ordered by name; none where its
// file system keeps none (ENOTSUP). The error is the errno of the listing or
// of reading a value (an attribute removed meanwhile is passed over).
std::expected<std::vector<Xattr>, int> read_xattrs(int fd);

// The extended attributes of the entry at `path`, a final link not followed
// (llistxattr, lgetxattr); as read_xattrs.
std::expected<std::vector<Xattr>, int> read_xattrs_at(const std::string& path);

// The first attribute name (in name order) that one of two lists from
// read_xattrs holds and the other does not, or holds with another value;
// none when they are the same.
std::optional<std::string> xattr_difference(const std::vector<Xattr>& a, const std::vector<Xattr>& b);

// The first attribute name (in name order) that `held` holds and `copy`
// lacks or holds with another value; none when the copy holds them all (it
// may hold more).
std::optional<std::string> xattr_missing(const std::vector<Xattr>& held, const std::vector<Xattr>& copy);

// The first access list (in name order) that `copy` holds and `held` does
// not; none when the copy holds no access list beyond those of `held` (an
// access list it holds otherwise is what xattr_missing finds). A copy that
// gained an access list gives someone a way in that `held` did not.
std::optional<std::string> acl_added(const std::vector<Xattr>& held, const std::vector<Xattr>& copy);

// True for the attributes that hold a POSIX access list.
bool is_acl_xattr(std::string_view name);
// How texts name an extended attribute: "access list {name}" for one that
// holds an access list, else "extended attribute {name}".
std::string xattr_shown(std::string_view name);

// An attribute a copy could not be given, and the errno why. `attribute` is
// an extended attribute's name, "times", "extended attributes" when the
// source's could not be read, or "owner {uid}:{gid}" when the copy could not
// be given the owner and group of its source (a file of another user, or of
// a group this user is not in, copied by an unprivileged process; a file
// system that keeps no owners).
struct AttributeLoss {
  std::string attribute;
  int code = 0;
};

// What the file written takes from the other.
enum class KeptFrom {
  kSource,    // a copy of `from`: owner, extended attributes, all the bits 07777, times
  kReplaced,  // an output that takes the place of `from`: owner, extended attributes (file
              // capabilities aside) and the permission bits 0777; neither the set-id and sticky bits
              // nor the times (its content is new)
};

// The warning for one loss: "{path}: {attribute} not kept on the copy: {why}",
// or for a replacement "{path}: {attribute} of the file it replaces not kept: {why}"
// (the extended attribute named as such, an access list as such, the owner
// as "owner {uid}:{gid}").
std::string attribute_loss_text(std::string_view path, const AttributeLoss& loss,
                                KeptFrom kept_from = KeptFrom::kSource);

// Gives the open file `to` (written as a copy of `from`, whose status is
// `from_st`) the owner of `from` where the process may set it (an owner or
// group it could not give is returned as a loss), each of its
// extended attributes, its permission bits (07777) and its access and
// modification times, in that order (the owner first, as changing it clears
// set-user-id bits and file capabilities; the bits after the access list,
// which they agree with); for KeptFrom::kReplaced what that says. Each
// attribute `to` refuses is returned and logged as a warning naming
// `to_path`. A failure to set the permission bits fails with its errno.
std::expected<std::vector<AttributeLoss>, int> keep_attributes(int from, const struct stat& from_st, int to,
                                                               std::string_view to_path,
                                                               KeptFrom kept_from = KeptFrom::kSource);

}  // namespace kit
