/*
 * Finds the device and mount a folder lies on through statx, and words the refusals for moves or
 * links that would split one file's names. Places read by mount_place_at or mount_place_of can
 * fill the NameMove entries; names_split_text then compares them through across_places and returns
 * text only when the names part ways. The other two text functions just word the count they are
 * given.
 */
#include "exec/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "kit/path_confine.h"

namespace exec::executor {

namespace {

std::optional<MountPlace> place_of(int dir_fd, const char* path, int flags) {
  struct statx sx {};
  unsigned mask = STATX_INO;
#ifdef STATX_MNT_ID
  mask |= STATX_MNT_ID;
#endif
  if (::statx(dir_fd, path, flags, mask, &sx) != 0) return std::nullopt;
  MountPlace place;
  place.device = static_cast<dev_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
#ifdef STATX_MNT_ID
  // The kernel may leave out a field it was asked for, so stx_mask is checked; without the id,
  // mount stays 0, meaning unknown.
  if ((sx.stx_mask & STATX_MNT_ID) != 0) place.mount = sx.stx_mnt_id;
#endif
  return place;
}

}  // namespace

std::optional<MountPlace> mount_place_at(int dir_fd) { return place_of(dir_fd, "", AT_EMPTY_PATH); }

std::optional<MountPlace> mount_place_of(const std::string& path) { return place_of(AT_FDCWD, path.c_str(), 0); }

bool across_places(const MountPlace& from, const MountPlace& to) {
  if (from.device != to.device) return true;
  // On one device, mounts 21 and 35 are apart, but 21 and 0 are not: an unknown mount leaves the
  // device alone to decide.
  return from.mount != 0 && to.mount != 0 && from.mount != to.mount;
}

std::optional<std::string> names_split_text(const std::string& source, const std::vector<NameMove>& names) {
  bool within = false;
  std::vector<MountPlace> far;
  for (const NameMove& n : names) {
    if (!across_places(n.from, n.to)) {
      within = true;
      continue;
    }
    bool known = false;
    for (const MountPlace& f : far) known = known || !across_places(f, n.to);
    if (!known) far.push_back(n.to);
  }
  // Two names both bound for mount B give one far place and no split; one to B and one staying, or
  // one to B and one to C, do split.
  if (far.empty() || (!within && far.size() == 1)) return std::nullopt;
  constexpr std::size_t kNamed = 5;
  std::string others;
  std::size_t listed = 0;
  std::size_t more = 0;
  for (const NameMove& n : names) {
    if (n.source == source) continue;
    // With eight names, seven are others: five are listed, then "and 2 more".
    if (listed == kNamed) {
      ++more;
      continue;
    }
    if (listed > 0) others += ", ";
    others += kit::escape_control(n.source);
    ++listed;
  }
  if (more > 0) others += fmt::format(" and {} more", more);
  const std::string how = within ? std::string("some of those names to another file system and others within this one")
                                 : fmt::format("those names to {} other file systems", far.size());
  return fmt::format("{} is one file with {}, and this plan moves {}; that would make them separate files, so none "
                     "of them is moved",
                     kit::escape_control(source), others.empty() ? std::string("no other name") : others, how);
}

std::string names_left_behind_text(const std::string& source, std::uint64_t others) {
  return fmt::format("{} has {} other names this plan does not move; moving it to another file system would split them",
                     kit::escape_control(source), others);
}

std::string names_not_replaced_text(const std::string& target, std::uint64_t others) {
  return fmt::format("{} has {} other names this plan does not replace; a link in its place would split them",
                     kit::escape_control(target), others);
}

}  // namespace exec::executor
