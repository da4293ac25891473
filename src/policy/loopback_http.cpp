/*
 * Sends one HTTP POST to a loopback address through libcurl and returns the reply body or an error
 * text. post_to_loopback gets the function table from curl_library, has the URL checked, sets up a
 * Transfer and runs it while take_reply collects the body in a ReplySink. Only a 2xx reply within
 * the size cap and in valid UTF-8 counts as success.
 */
#include "policy/loopback_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "kit/text.h"
#include "policy/curl_library.h"

namespace policy {
namespace {

struct ReplySink {
  std::string body;
  std::size_t cap = 0;
  bool over_cap = false;
};

// The write callback, called by libcurl for each piece of the body; user is the ReplySink set as
// CURLOPT_WRITEDATA.
std::size_t take_reply(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  const std::size_t bytes = size * count;
  // The body never grows past cap, so the subtraction cannot wrap, which adding bytes to the size
  // could. With a cap of 10 and 8 bytes held, a piece of 2 fits and a piece of 3 is refused whole.
  if (bytes > sink->cap - sink->body.size()) {
    sink->over_cap = true;
    return 0;  // makes the transfer fail
  }
  sink->body.append(data, bytes);
  return bytes;
}

// The scheme and host as the client itself reads the URL, so that no
// spelling of a URL that passed a text check can reach another host.
std::expected<void, std::string> check_loopback_url(const CurlLibrary& lib, const std::string& url) {
  CURLU* parsed = lib.url();
  if (parsed == nullptr) return std::unexpected(std::string("out of memory"));
  std::string failure;
  if (CURLUcode rc = lib.url_set(parsed, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    failure = fmt::format("invalid URL {}: {}", url, lib.url_strerror(rc));
  } else {
    // A part that cannot be read stays null, becomes an empty view and is refused by the
    // comparisons below.
    char* scheme = nullptr;
    char* host = nullptr;
    lib.url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    lib.url_get(parsed, CURLUPART_HOST, &host, 0);
    std::string_view scheme_text = scheme ? scheme : "";
    std::string_view host_text = host ? host : "";
    if (scheme_text != "http") {
      failure = fmt::format("refused URL {}: scheme is not http", url);
    } else if (host_text != "localhost" && host_text != "127.0.0.1" && host_text != "[::1]") {
      failure = fmt::format("refused URL {}: host is not a loopback host", url);
    }
    // Freed only after the comparisons, because the views point into these strings.
    lib.free(scheme);
    lib.free(host);
  }
  lib.url_cleanup(parsed);
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return {};
}

// Owns one easy handle and its header list.
class Transfer {
 public:
  // The handle may come back null; the caller has to check handle() before using it.
  explicit Transfer(const CurlLibrary& lib) : lib_(lib), handle_(lib.easy_init()) {}
  ~Transfer() {
    lib_.slist_free_all(headers_);
    if (handle_) lib_.easy_cleanup(handle_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return handle_; }
  // Appending returns the head of the list, which is stored so that headers() hands over the whole
  // list.
  void add_header(const std::string& line) { headers_ = lib_.slist_append(headers_, line.c_str()); }
  curl_slist* headers() const { return headers_; }

 private:
  const CurlLibrary& lib_;
  CURL* handle_;
  curl_slist* headers_ = nullptr;
};

// Negative values also become 1, and the upper bound keeps the cast to long from overflowing.
long deadline_ms(std::chrono::milliseconds deadline) {
  // A zero deadline would mean "no deadline" to the library: take 1 ms.
  return static_cast<long>(
      std::clamp<std::chrono::milliseconds::rep>(deadline.count(), 1, LONG_MAX));
}

}  // namespace

std::expected<std::string, std::string> post_to_loopback(const LoopbackPost& request) {
  auto loaded = curl_library();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const CurlLibrary& lib = **loaded;
  if (auto ok = check_loopback_url(lib, request.url); !ok) return std::unexpected(std::move(ok.error()));
  Transfer transfer(lib);
  CURL* curl = transfer.handle();
  if (curl == nullptr) return std::unexpected(std::string("cannot create HTTP client"));
  ReplySink sink;
  sink.cap = request.max_reply_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};
  transfer.add_header("Content-Type: " + request.content_type);
  transfer.add_header("Expect:");  // send the body at once, no 100-continue round trip

  lib.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy, whatever the environment names: the request stays on loopback.
  lib.easy_setopt(curl, CURLOPT_PROXY, "");
  lib.easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which would be a hazard in a program with
  // several threads.
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, deadline_ms(request.deadline));
  lib.easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer instead of copying the body, so request must outlive the transfer.
  // The explicit size on the next line lets the body contain zero bytes.
  lib.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  lib.easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.headers());
  // Stops early when the server announces a size above the cap; take_reply covers replies whose
  // length is not known beforehand.
  lib.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(request.max_reply_bytes));
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_reply);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = lib.easy_perform(curl);
  // Tested before the general error, since a refused piece also makes rc a failure and would
  // otherwise be reported as a vague write error.
  if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(fmt::format("response body exceeds {} bytes from {}",
                                       request.max_reply_bytes, request.url));
  }
  if (rc != CURLE_OK) {
    // The buffer holds the more specific text but can be empty, in which case the generic one
    // stands in.
    std::string detail = error_text[0] != '\0' ? error_text : lib.easy_strerror(rc);
    return std::unexpected(
        fmt::format("error sending request for url ({}): {}", request.url, detail));
  }
  long status = 0;
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400) {
    return std::unexpected(
        fmt::format("HTTP status {} (redirect refused) for url ({})", status, request.url));
  }
  // With 3xx handled above, only 200 to 299 gets past this line.
  if (status >= 400 || status < 200) {
    return std::unexpected(fmt::format("HTTP status {} for url ({})", status, request.url));
  }
  if (!kit::is_valid_utf8(sink.body)) {
    return std::unexpected(fmt::format("response body from {} is not valid UTF-8", request.url));
  }
  // A member of a local is not moved implicitly, so std::move saves copying the body.
  return std::move(sink.body);
}

}  // namespace policy
