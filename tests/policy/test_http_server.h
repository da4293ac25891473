// A tiny HTTP server for tests: listens on 127.0.0.1 on an ephemeral port,
// answers every connection with one fixed reply and records what it got.
// It serves on its own thread until destroyed; a reply may be held back for
// a while (or until the client gives up) to test deadlines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace policy::testing {

struct CannedReply {
  int status = 200;
  std::string body;
  std::vector<std::string> headers{};  // extra header lines, without CRLF
  bool content_length = true;         // else the body ends when the connection closes
  std::chrono::milliseconds hold{0};  // wait this long (or until the client leaves) first
};

class TestHttpServer {
 public:
  explicit TestHttpServer(CannedReply reply = {}) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  // The raw bytes of the last request (head and body).
  std::string last_request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_request_;
  }

 private:
  bool wait_readable(int fd, int ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, ms) > 0;
  }

  void serve() {
    while (!stop_) {
      if (!wait_readable(listener_, 50)) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      handle(client);
      ::close(client);
    }
  }

  std::string read_request(int client) {
    std::string data;
    char buffer[65536];
    std::size_t need = std::string::npos;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until &&
           (need == std::string::npos || data.size() < need)) {
      if (!wait_readable(client, 50)) continue;
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      data.append(buffer, static_cast<std::size_t>(got));
      std::size_t head_end = data.find("\r\n\r\n");
      if (need == std::string::npos && head_end != std::string::npos) {
        std::size_t length = 0;
        std::size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
        need = head_end + 4 + length;
      }
    }
    return data;
  }

  // Waits up to `hold`, returning early when the client closes or the
  // server stops.
  void hold_reply(int client) {
    const auto until = std::chrono::steady_clock::now() + reply_.hold;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (!wait_readable(client, 20)) continue;
      char byte;
      if (::recv(client, &byte, 1, MSG_PEEK) <= 0) return;
    }
  }

  void handle(int client) {
    std::string request = read_request(client);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_request_ = request;
    }
    hold_reply(client);
    std::string head =
        "HTTP/1.1 " + std::to_string(reply_.status) + " Canned\r\nConnection: close\r\n";
    if (reply_.content_length)
      head += "Content-Length: " + std::to_string(reply_.body.size()) + "\r\n";
    for (const std::string& line : reply_.headers) head += line + "\r\n";
    std::string all = head + "\r\n" + reply_.body;
    std::size_t sent = 0;
    while (sent < all.size()) {
      ssize_t put = ::send(client, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<std::size_t>(put);
    }
    ::shutdown(client, SHUT_WR);
  }

  CannedReply reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string last_request_;
};

}  // namespace policy::testing
