// The loopback TLS and plain servers of tests/peers/redirect_peer.py, and a way to run a client that
// trusts their certificate as the system's own: in a child process with a mount namespace of its own
// where the system's CA bundle also holds that certificate (so the program's TLS set-up is untouched).
#pragma once
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

class RedirectPeers {
 public:
  static constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

  // Root can give a child its own mount namespace; others cannot make the system trust the peer.
  static bool can_trust() { return ::geteuid() == 0; }

  RedirectPeers() {
    dir_ = std::filesystem::temp_directory_path() / ("vorpane-redirects-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    const std::string script = std::string(VORPANE_SOURCE_DIR) + "/tests/peers/redirect_peer.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::istringstream(line) >> ready_ >> https_port_ >> http_port_;
  }
  ~RedirectPeers() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_ == "ready"; }

  std::string https(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https_port_) + path; }
  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port_) + path; }

  // "<scheme> <path>" of every request the servers received, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream log(dir_ / "requests");
    for (std::string l; std::getline(log, l);) out.push_back(l);
    return out;
  }

  // The text `client` returns, run in a child whose system CA bundle also trusts the peers.
  std::string trusting(const std::function<std::string()>& client) const {
    const auto bundle = dir_ / "bundle.pem";
    {
      std::ifstream system(kSystemBundle), peer(dir_ / "cert.pem");
      std::ofstream out(bundle);
      out << system.rdbuf() << "\n" << peer.rdbuf();
    }
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
      ::close(p[0]);
      std::string text;
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
        text = "cannot trust the test certificate";
      } else {
        text = client();
      }
      for (std::size_t at = 0; at < text.size();) {
        auto n = ::write(p[1], text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      _exit(0);
    }
    ::close(p[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    ::waitpid(child, nullptr, 0);
    return text;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string ready_;
  int https_port_ = 0, http_port_ = 0;
};

}  // namespace test_support
