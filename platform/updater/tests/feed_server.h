// A tiny HTTP/1.0 server on 127.0.0.1 (port chosen by the system) that answers
// every request with one configured status and body; for tests of code that
// reads an update feed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace orvant::testing {

// One thread, started in the constructor, accepts and answers clients one at a time, so a second
// request waits until the first is answered; `respond` may be called from the test thread while it
// runs, which is why the status and body are read and written only under `mutex_`.
class FeedServer {
 public:
  FeedServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; `getsockname` below reads back the one it chose.
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  // `stopping_` is set before the shutdown so that, once the blocked `accept` returns an error,
  // the loop ends instead of waiting for another client; `join` comes last so the thread never
  // uses a closed listener after the object is gone.
  ~FeedServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  void respond(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }

  // Counts every accepted connection, including one whose request never finished.
  int requests() const { return requests_; }
  std::string url(const std::string& path = "/feed.json") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) break;
      std::string request;
      char buffer[4096];
      // Reads only up to the blank line that ends the headers, or 64 KiB at most; any request body
      // is never read.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      ++requests_;
      std::string response;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The reason phrase is always "X".
        response = "HTTP/1.0 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      }
      size_t sent = 0;
      while (sent < response.size()) {
        // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE in the test
        // process; the send fails instead and the loop stops.
        const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{\"releases\":[]}";
  std::thread thread_;
};

}  // namespace orvant::testing
