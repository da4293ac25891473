// Flushing a folder to storage, so that the names just created, renamed or
// removed in it survive a crash: the one place the program does it. The
// folder is opened for reading (O_DIRECTORY | O_CLOEXEC) and flushed with
// fsync; a call interrupted by a signal is made again.
//
// The result is 0 or the errno of the open or the flush that failed. Every
// caller today goes on without the flush (a file system may not flush
// folders at all, EINVAL); one that must report it reads the errno.
//
// Thread rules: none; any number of threads at once.
#pragma once

#include <string>

namespace kit {

// Flushes the folder at `path` ("" is the working folder).
int sync_dir(const std::string& path);

// Flushes the folder open as `dir_fd`; any descriptor of it will do, a
// path-only (O_PATH) one too.
int sync_dir_at(int dir_fd);

}  // namespace kit
