// The notification-area icon with its menu. The Linux implementation is a StatusNotifierItem whose
// menu is exported over dbusmenu.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/icon_images.hpp"
#include "util/result.hpp"

namespace platform {

struct MenuItemSpec {
  std::string id;
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+," style; empty for none, an unparsable text is ignored
};

// What the icon itself reports. Hosts that open the menu on every click report no click; Linux
// hosts report the secondary activation (a middle click) as `activate`.
enum class TrayEventKind { click, double_click, enter, move, leave, activate };
enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TraySpec {
  std::string id;     // hosts know the item by it (and keep its place and visibility under it)
  std::string title;  // the item's name in the host's lists; empty: the id
  // The icon's name in the icon theme, for hosts that look icons up by name; it is given only while
  // an installed theme holds it, and `icons` serve every other host.
  std::string icon_name;
  // The icon at the sizes hosts draw: several images are served as they are; a lone image larger
  // than the usual sizes is scaled down to them.
  std::vector<RgbaImage> icons;
  std::string tooltip;
  std::vector<MenuItemSpec> menu;
  std::function<void(const std::string& item_id)> on_menu;  // main thread
  std::function<void(const TrayEvent&)> on_event;           // main thread
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual util::Result<void> set_visible(bool visible) = 0;  // main thread
  virtual bool visible() const = 0;
  // Whether a host draws the icon now (asked afresh; a host may come and go).
  virtual bool hosted() { return true; }
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Decodes a PNG file's bytes; the error text is the decoder's.
  virtual util::Result<RgbaImage> decode_png(const std::uint8_t* data, std::size_t size) = 0;
  // Creates and shows the icon (main thread).
  virtual util::Result<std::unique_ptr<TrayIcon>> create(TraySpec spec) = 0;
};

}  // namespace platform
