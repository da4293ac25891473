// Whole-file reading: the bytes of a file, read to its end in 64 KiB
// pieces, with the system's error described as "{text} (os error {N})".
//
// Thread rules: reentrant; any thread may call it.
#pragma once

#include <expected>
#include <string>

namespace kit {

// "{strerror(error)} (os error {error})".
std::string os_error_text(int error);

// The whole content of the file at `path` (a final symbolic link followed);
// the error is os_error_text of the failed open or read.
std::expected<std::string, std::string> read_file_bytes(const std::string& path);

}  // namespace kit
