/*
 * Counts the process's sync calls, makes test records from their numbers and reads process figures
 * from /proc. Keys and values derive from mix(), so a record number gives the same text each time
 * and a workload need not store its keys. The sync and write counts are running totals, so the
 * cost of a workload is the difference of two readings. Peak memory instead needs
 * reset_peak_memory() before the workload and peak_memory() after it.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine.h"

// Every fsync and fdatasync of the process, the engines' libraries included,
// passes through these two and is counted.
namespace {
// Atomic because an engine may sync from several threads; relaxed is enough for a plain tally that
// orders nothing else.
std::atomic<uint64_t> sync_calls{0};

template <class F>
F real_function(const char* name) {
  // RTLD_NEXT looks past this program's own definition to the library's; a plain call by name
  // would come back to the wrapper and recurse.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fsync(int fd) {
  static auto real = real_function<int (*)(int)>("fsync");
  sync_calls.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static auto real = real_function<int (*)(int)>("fdatasync");
  sync_calls.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace compare {

void fail(const std::string& what) {
  std::fprintf(stderr, "engine_compare: %s\n", what.c_str());
  std::exit(1);
}

uint64_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// The SplitMix64 mixing step. Each operation can be undone modulo 2^64, so distinct inputs give
// distinct outputs.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

namespace {
// Writes the lowest `digits` hex digits, highest first, and drops the bits above them: 0x12345
// with 4 digits gives 2345.
void append_hex(std::string& out, uint64_t value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(value >> (4 * d)) & 15]);
}

const char* const kWords[] = {"holiday", "scan",   "invoice", "draft",  "final",  "photo",
                              "backup",  "export", "album",   "report", "notes",  "march",
                              "copy",    "raw",    "edited",  "mix",    "sample", "archive"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
}  // namespace

std::string uuid_key(uint64_t i) {
  // Random-looking leading digits; the record number in the last eight, so
  // keys never collide.
  uint64_t a = mix(i);
  uint64_t b = mix(i ^ 0x5555555555555555ULL);
  std::string out;
  out.reserve(36);
  append_hex(out, a >> 32, 8);
  out.push_back('-');
  append_hex(out, a >> 16, 4);
  out.push_back('-');
  // Sets the version digit to 4; the next group is held to 8000 to bfff, the variant bits of a
  // random UUID.
  append_hex(out, 0x4000 | (a & 0x0fff), 4);
  out.push_back('-');
  append_hex(out, 0x8000 | (b >> 48 & 0x3fff), 4);
  out.push_back('-');
  // Four digits from b, then the low 32 bits of i: record 255 ends in 000000ff.
  append_hex(out, (b >> 32 & 0xffff) << 32 | (i & 0xffffffffULL), 12);
  return out;
}

// Folder words, year (2000 to 2026) and number come from different bits of the hash; the record
// number in the file name keeps paths distinct.
std::string path_key(uint64_t i) {
  uint64_t h = mix(i);
  std::string out = "/home/operator/";
  out += kWords[h % kWordCount];
  out += '/';
  out += std::to_string(2000 + (h >> 8) % 27);
  out += '/';
  out += kWords[(h >> 16) % kWordCount];
  out += '-';
  out += std::to_string((h >> 24) % 1000);
  out += "/IMG_";
  out += std::to_string(i);
  out += ".jpg";
  return out;
}

void json_value(uint64_t i, size_t bytes, std::string& out) {
  uint64_t h = mix(i + 77);
  out.clear();
  out += "{\"id\":\"";
  out += uuid_key(i);
  out += "\",\"path\":\"";
  out += path_key(i);
  out += "\",\"size\":";
  out += std::to_string(h % 100000000);
  out += ",\"hash\":\"";
  for (int w = 0; w < 4; ++w) append_hex(out, mix(h + w), 16);
  out += "\",\"note\":\"";
  uint64_t r = h;
  while (out.size() + 3 < bytes) {
    r = mix(r);
    out += kWords[r % kWordCount];
    out += ' ';
  }
  // Leaves room for the closing quote and brace: for 400 bytes the text is cut to at most 398.
  out.resize(bytes - 2 < out.size() ? bytes - 2 : out.size());
  out += "\"}";
}

Counters read_counters() {
  Counters c;
  c.fsyncs = sync_calls.load();
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  // The file holds pairs of name and number. If it can't be read, the byte count stays 0.
  while (io >> name >> value) {
    if (name == "wchar:") c.write_calls_bytes = value;
  }
  return c;
}

void reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 makes Linux lower the recorded peak to the current resident size.
  clear << "5";
}

uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB; stoull skips the leading blanks and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace compare
