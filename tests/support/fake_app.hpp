// AppHandles for tests; both run main-thread jobs inline.
#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_handle.hpp"

namespace testing_support {

// Records events and notifications.
class FakeApp : public platform::AppHandle {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard l(m_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  bool run_on_main(std::function<void()> job) override {
    std::lock_guard l(main_m_);  // one main thread: jobs never overlap
    job();
    return true;
  }
  void notify(std::string title, std::string body) override {
    std::lock_guard l(m_);
    notifications_.emplace_back(std::move(title), std::move(body));
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<std::pair<std::string, std::string>> notifications() const {
    std::lock_guard l(m_);
    return notifications_;
  }

 private:
  mutable std::mutex m_;
  std::mutex main_m_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

// An AppHandle that drops events and notifications, for servers whose UI side nobody watches.
class QuietApp : public platform::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  bool run_on_main(std::function<void()> job) override {
    job();
    return true;
  }
  void notify(std::string, std::string) override {}
};

}  // namespace testing_support
