// Small loopback fixtures for tests of the program's web clients.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_listener.hpp"

namespace test_support {

// A loopback HTTP/1.0 server with fixed files, as a release host serves them.
class FileServer {
 public:
  // The socket already listens when the thread starts, so a client may connect as soon as the
  // constructor returns; it queues until accept takes it.
  explicit FileServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
    auto l = listen_loopback();
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  // Shutdown wakes a thread blocked in accept, which then fails and ends serve(); without it join
  // could wait forever. A thread busy with a request sees stop_ afterwards.
  ~FileServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::map<std::string, std::string> files_;

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The head may arrive in pieces, and its blank line ends it.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Skips the four characters of "GET ": in "GET /a.txt HTTP/1.1" the next space is at 10, so
      // 6 characters give "/a.txt". Keys of files_ therefore need the leading slash.
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      auto it = files_.find(path);
      std::string body = it == files_.end() ? "missing" : it->second;
      std::string head = std::string("HTTP/1.0 ") + (it == files_.end() ? "404 Not Found" : "200 OK") +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      std::string all = head + body;
      // One send may take only part of the data. MSG_NOSIGNAL makes a departed client an error
      // here, not a SIGPIPE that ends the test process.
      for (std::size_t off = 0; off < all.size();) {
        ssize_t n = send(c, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      close(c);
    }
  }
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether a library whose path holds `name` is mapped into this process.
inline bool mapped(std::string_view name) {
  // Read afresh on each call, so a library loaded later with dlopen counts from then on.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace test_support
