// Shared state objects of the actions that the framework registers at set-up and hands to
// commands by type.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "platform/icon_images.hpp"
#include "platform/key_capture.hpp"
#include "platform/key_file.hpp"

namespace actions {

// Whether the web UI is recording a shortcut. While set, window close requests are refused and turned
// into `hotkey-system-capture` "cmd+w".
class HotkeyRecordingState {
 public:
  bool recording() const {
    std::lock_guard l(m_);
    return recording_;
  }
  void set(bool on) {
    std::lock_guard l(m_);
    recording_ = on;
  }

 private:
  mutable std::mutex m_;
  bool recording_ = false;
};

// One launchable application: its display name and the path of its desktop entry.
struct InstalledApp {
  std::string name;
  std::string path;
  bool operator==(const InstalledApp&) const = default;
};

// The last scan of installed applications; none until the first listing.
class InstalledAppsCache {
 public:
  std::optional<std::vector<InstalledApp>> get() const {
    std::lock_guard l(m_);
    return apps_;
  }
  void store(std::vector<InstalledApp> apps) {
    std::lock_guard l(m_);
    apps_ = std::move(apps);
  }
  void clear() {
    std::lock_guard l(m_);
    apps_.reset();
  }

 private:
  mutable std::mutex m_;
  std::optional<std::vector<InstalledApp>> apps_;
};

// The desktop services behind the lookup commands. Set-up registers one (with the Linux key capture,
// icon images, key file reader and the runtime's blocking pool); all must outlive it.
struct DesktopLookups {
  platform::KeyCapture& capture;
  platform::IconImages& images;
  const platform::KeyFiles& key_files;
  boost::asio::thread_pool& blocking;
};

}  // namespace actions
