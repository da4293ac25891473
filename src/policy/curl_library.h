// The system's HTTP client library, loaded the first time a request needs
// it instead of when the program starts. Linked at start-up, it and the
// two dozen libraries it pulls in would cost every run of the program
// (every scan, every plan) tens of milliseconds of loading, and only the
// model-drafted styles ever send a request.
//
// The library is found by its versioned name through the dynamic loader's
// usual search, exactly as a link-time dependency would be. Loading and the
// library's one-time global set-up happen once per process; the table it
// returns is read-only afterwards and may be used from any thread.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace policy {

// The library functions the loopback client calls.
struct CurlLibrary {
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The loaded library, set up; or why it could not be loaded ("HTTP client
// library libcurl.so.4 could not be loaded: {loader's text}" or "... lacks
// {symbol}"). A failure is remembered: later calls return the same text.
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace policy
