// A blocking HTTP POST to a server on this machine's loopback interface, as
// the model-drafted styles need it: one request, one overall deadline, a cap
// on the reply body, no proxy whatever the environment says, and no redirect
// (a 3xx reply is a failure, so a server cannot send the request elsewhere).
//
// Each call makes and drops its own client; calls on different threads do
// not share anything but the library's one-time global set-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace policy {

struct LoopbackPost {
  std::string url;  // "http://" + loopback host (localhost, 127.0.0.1, [::1]) + path
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds deadline{45'000};  // bounds connect, send and the whole reply
  std::size_t max_reply_bytes = 10 * 1024 * 1024;
};

// The reply body (valid UTF-8, at most max_reply_bytes) of a reply with a
// status below 300, or a description of the failure: a URL whose scheme is
// not http or whose host is not a loopback host (refused before any
// connection), a connection or time-out failure, a status of 300 or above,
// a body over the cap, or a body that is not UTF-8.
std::expected<std::string, std::string> post_to_loopback(const LoopbackPost& request);

}  // namespace policy
