/*
 * Opens libcurl at run time, looks up the functions the HTTP client needs and runs the library's
 * global set-up. curl_library starts this on its first call and keeps the outcome for the life of
 * the process. An empty failure text is what marks success, so each failing step in load must fill
 * it.
 */
#include "policy/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

namespace policy {
namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

// Fn is deduced from the pointer being filled, so the cast takes its type from curl's own header.
// On failure, out keeps its old value.
template <typename Fn>
bool bind(void* handle, const char* symbol, Fn& out, std::string& failure) {
  void* found = ::dlsym(handle, symbol);
  if (found == nullptr) {
    failure = fmt::format("HTTP client library {} lacks {}", kLibraryName, symbol);
    return false;
  }
  out = reinterpret_cast<Fn>(found);
  return true;
}

struct Loaded {
  CurlLibrary library;
  std::string failure;
};

Loaded load() {
  Loaded out;
  // Never unloaded: the process keeps it until exit, as a linked library.
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.failure = fmt::format("HTTP client library {} could not be loaded: {}", kLibraryName,
                              why ? why : "unknown error");
    return out;
  }
  CurlLibrary& l = out.library;
  decltype(&curl_global_init) global_init = nullptr;
  // The chain stops at the first missing symbol, so failure names that one. global_init stays out
  // of the table because it is called only here.
  const bool all = bind(handle, "curl_global_init", global_init, out.failure) &&
                   bind(handle, "curl_url", l.url, out.failure) &&
                   bind(handle, "curl_url_set", l.url_set, out.failure) &&
                   bind(handle, "curl_url_get", l.url_get, out.failure) &&
                   bind(handle, "curl_url_cleanup", l.url_cleanup, out.failure) &&
                   bind(handle, "curl_url_strerror", l.url_strerror, out.failure) &&
                   bind(handle, "curl_free", l.free, out.failure) &&
                   bind(handle, "curl_easy_init", l.easy_init, out.failure) &&
                   bind(handle, "curl_easy_setopt", l.easy_setopt, out.failure) &&
                   bind(handle, "curl_easy_perform", l.easy_perform, out.failure) &&
                   bind(handle, "curl_easy_getinfo", l.easy_getinfo, out.failure) &&
                   bind(handle, "curl_easy_strerror", l.easy_strerror, out.failure) &&
                   bind(handle, "curl_easy_cleanup", l.easy_cleanup, out.failure) &&
                   bind(handle, "curl_slist_append", l.slist_append, out.failure) &&
                   bind(handle, "curl_slist_free_all", l.slist_free_all, out.failure);
  if (!all) return out;
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.failure = fmt::format("HTTP client library {} failed to set up: {}", kLibraryName, l.easy_strerror(rc));
  }
  return out;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  static std::once_flag once;
  // Written only inside call_once, which makes concurrent first callers wait; the pointer handed
  // out stays valid because the object is static.
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  // Copies the text rather than moving it, so later callers still find it.
  if (!loaded.failure.empty()) return std::unexpected(loaded.failure);
  return &loaded.library;
}

}  // namespace policy
