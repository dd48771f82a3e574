// Desktop services for tests that never press keys or open anything: every call fails plainly.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyboard.hpp"
#include "platform/launcher.hpp"

namespace testing_support {

class NoKeyboard : public platform::Keyboard {
 public:
  util::Result<std::unique_ptr<platform::InputSession>> open() override {
    return {boost::system::in_place_error, "no keyboard in tests"};
  }
};

class NoLauncher : public platform::Launcher {
 public:
  util::Result<void> open_url(std::string_view) override { return {boost::system::in_place_error, "no launcher"}; }
  util::Result<void> open_path(std::string_view) override { return {boost::system::in_place_error, "no launcher"}; }
  util::Result<void> spawn_detached(const std::vector<std::string>&) override {
    return {boost::system::in_place_error, "no launcher"};
  }
};

}  // namespace testing_support
