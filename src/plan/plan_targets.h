// Collision-free move targets: the target path of one Move action inside a
// destination folder, named after the moved file or a numbered variant of
// it, that does not exist on disk when the plan is made and that no earlier
// action of the same plan was given. Planning only reads the file system.
// Single-threaded: the claimed set belongs to the one caller building a plan.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace plan::plan_targets {

// The targets already given in one plan under construction. Two paths are
// the same member when their components are equal (a/b, a//b and a/./b/ are
// one member), letter case aside: the simulation refuses two targets that
// differ only in case (a case-insensitive file system holds one of them), so
// "Photo.JPG" and "photo.jpg" in one folder are one member, and the second
// gets a numbered name.
class ClaimedSet {
 public:
  // Adds the path; false when an equal member was already there.
  bool claim(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;
  std::size_t size() const { return members_.size(); }

 private:
  std::unordered_set<std::string> members_;  // normalised path texts
};

// `stem` followed by `tail`, the stem shortened (never inside a UTF-8
// sequence) so the whole name is at most `name_max` bytes. When `tail`
// alone is longer, the stem is dropped and the name stays too long; the
// simulation reports such a target.
std::string fitted_name(std::string_view stem, std::string_view tail, std::size_t name_max = 255);

// Tries, in this order: folder/name; folder/"{stem}_{sequence}{suffix}";
// folder/"{stem}_{sequence}_{i}{suffix}" for i = 1..9999. A candidate is
// free when lstat reports that nothing is there (ENOENT only: a dangling
// link, an unreadable folder or any other error is not free) and it is not
// yet claimed; the free candidate is claimed and returned. Returns nothing
// when no candidate is free (the caller abstains from that action), and
// stops early when a probe fails for any reason other than ENOENT, since
// every candidate shares the folder that failed. A file name that is not a
// single name (empty, ".", ".." or holding a "/") gets no target either.
// The numbered names are fitted (fitted_name) to the longest file name the
// file system at `folder` takes, and the plain name is tried only when it
// fits.
std::optional<std::filesystem::path> unique_move_target(const std::filesystem::path& folder,
                                                        const std::filesystem::path& file_name,
                                                        std::size_t sequence,
                                                        ClaimedSet& claimed);

}  // namespace plan::plan_targets
