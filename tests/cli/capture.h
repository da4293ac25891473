// Runs a piece of front-end code against in-memory streams and returns what
// it wrote: standard output and standard error apart, and both into one
// stream to show their order.
#pragma once

#include "cli/contract.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace cli::testing {

struct Captured {
  std::string out;
  std::string err;
  std::string both;  // out and err written to one stream
  int status = -1;
};

class MemStream {
 public:
  MemStream() : file_(open_memstream(&data_, &size_)) {}
  ~MemStream() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  MemStream(const MemStream&) = delete;
  MemStream& operator=(const MemStream&) = delete;
  std::FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// Calls `body` twice: once with separate streams, once with one shared stream.
inline Captured capture(const std::function<int(const Console&)>& body) {
  Captured captured;
  MemStream out, err, both;
  captured.status = body(Console{out.file(), err.file()});
  const int again = body(Console{both.file(), both.file()});
  captured.out = out.text();
  captured.err = err.text();
  captured.both = both.text();
  if (again != captured.status) captured.status = -2;
  return captured;
}

}  // namespace cli::testing
