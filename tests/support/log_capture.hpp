// The log's console lines at debug level, without a log file, while it lives.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/log.hpp"

namespace testing_support {

// The log's console lines at debug level, without a log file, while it lives.
class LogCapture {
 public:
  LogCapture() {
    vlog::Setup s;
    s.filter = "debug";
    s.no_color = "1";
    s.home = "/dev/null";  // no folder can be made under it: console only
    s.console = out_ = open_memstream(&buf_, &size_);
    guard_ = vlog::init(s);
  }
  ~LogCapture() {
    vlog::Setup plain;  // back to the console alone
    plain.home = "/dev/null";
    guard_ = vlog::init(plain);
    std::fclose(out_);
    std::free(buf_);
  }
  std::string text() {
    std::fflush(out_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* out_ = nullptr;
  std::unique_ptr<vlog::WriterGuard> guard_;
};

}  // namespace testing_support
