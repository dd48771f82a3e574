// A small OBS WebSocket server on 127.0.0.1 for tests: Hello (with the authentication challenge when
// a password is set), Identify checked as OBS checks it (close 4009 on a wrong answer), Identified,
// then scripted answers to requests. It can refuse, hang, or drop connections like a quitting OBS.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace obs_test {

struct FakeObsOptions {
  std::optional<std::string> password;  // none: no authentication
  bool send_hello = true;               // false: accept and stay silent
};

class FakeObs {
 public:
  explicit FakeObs(FakeObsOptions options = {});
  ~FakeObs();
  FakeObs(const FakeObs&) = delete;
  FakeObs& operator=(const FakeObs&) = delete;

  std::uint16_t port() const;

  // How a request type is answered. Types with no answer get status 204 (UnknownRequestType).
  void answer(const std::string& type, nlohmann::json response_data);
  void refuse(const std::string& type, int code, const std::string& comment);
  void hang(const std::string& type);      // never answered
  void close_on(const std::string& type);  // the connection is closed (no close frame) instead
  // Closes every open connection at once, as OBS does when it quits.
  void drop_connections();

  int identified() const;                        // connections that completed the handshake
  int open_connections() const;                  // connections not yet closed by either side
  std::vector<nlohmann::json> requests() const;  // {"requestType", "requestData"?} in arrival order
  // Waits until `n` requests have arrived.
  void wait_requests(std::size_t n) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace obs_test
