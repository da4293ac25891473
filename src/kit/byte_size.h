// Byte counts as people read them, in 1024-based units with the short names
// "B", "KB", "MB", "GB" and "TB"; and the one rule for what removing a file
// gives back to its disk.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

struct stat;

namespace kit {

enum class ByteUnits {
  // "1023 B", "1.5 KB", "1024.0 KB", "1.0 MB", "3.0 TB": one decimal, and
  // TB for anything larger.
  UpToTerabytes,
  // As above up to MB, then "1.00 GB" with two decimals and no larger unit
  // ("1024.00 GB" for a TiB); the scan summary's form.
  UpToGigabytes,
};

std::string format_bytes(std::uint64_t bytes, ByteUnits units = ByteUnits::UpToTerabytes);

// What removing (or moving away) one name of a file of `size` bytes with
// `allocated` bytes of blocks frees on its disk: nothing while another of
// its `link_count` hard links keeps the content, else the blocks it holds
// (a sparse file holds fewer than its size, a small one a whole block or
// more). No blocks recorded for a file that has bytes is taken as unknown
// (a record of an earlier build): its size. A link count of 0 is taken as
// unknown: one. Every figure of what moving and purging frees goes by it.
std::uint64_t bytes_freed_by_removal(std::uint64_t size, std::uint64_t allocated, std::uint64_t link_count);

// The same rule for a file whose status is at hand: its blocks as they are,
// nothing while another link keeps them.
std::uint64_t bytes_freed_by_removal(const struct stat& st);

// The same rule read from the file at `path` as it is now (its last name
// not followed). A file that cannot be looked at, or is no regular file,
// counts by its record (one link).
std::uint64_t bytes_freed_by_moving_away(const std::string& path, std::uint64_t size, std::uint64_t allocated);

// What removing (or moving away) several names frees, each file once: a
// name frees its file's blocks when every other name of the file was
// tallied before it (so a file all of whose names go frees its blocks once,
// at the last), and nothing while a name outside the tally keeps them.
// One tally per set of names; not shared between threads.
class RemovalTally {
 public:
  // What removing this name frees after the names tallied before it.
  std::uint64_t freed(const struct stat& st);
  // The same read from the file at `path` as it is now, its last name not
  // followed; a file that cannot be looked at, or is no regular file,
  // counts by its record (one link), as bytes_freed_by_moving_away does.
  std::uint64_t freed_by_moving_away(const std::string& path, std::uint64_t size, std::uint64_t allocated);

 private:
  std::map<std::pair<dev_t, ino_t>, std::uint64_t> names_seen_;
};

// The room a copy of a file takes on another file system, whose copy keeps
// its holes (kit/file_copy.h): its blocks when they hold less than its
// length (a sparse file), else its length.
std::uint64_t bytes_a_copy_takes(const struct stat& st);

// The room copying several names takes, each file once: the later names of
// a file are linked to the first one's copy and take no room of their own.
// Not shared between threads.
class CopyRoom {
 public:
  // Counts one name; what it adds (nothing for a file already counted).
  std::uint64_t add(const struct stat& st);
  std::uint64_t total() const { return total_; }

 private:
  std::set<std::pair<dev_t, ino_t>> files_;
  std::uint64_t total_ = 0;
};

}  // namespace kit
