// The application configuration compiled into the program: product, version, identifier, the main
// window's attributes, the deep-link scheme, the asset scope and the updater's endpoint and key.
#pragma once
#include <string>
#include <vector>

namespace app {

struct WindowConfig {
  std::string label;
  std::string url;  // page of the embedded assets
  std::string title;
  int width = 0;
  int height = 0;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = false;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop = true;
  bool decorations = true;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string deep_link_scheme;
  std::vector<WindowConfig> windows;
  std::string update_endpoint;
  std::string update_public_key;  // Base64, minisign-style Ed25519 public key
  std::string capability;
};

// Builds the compiled-in context. Runs on the context thread at start.
AppContext build_context();

}  // namespace app
