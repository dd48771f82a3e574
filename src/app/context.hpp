// The application configuration compiled into the program: product, version, identifier, the main
// window's attributes, the deep-link scheme, the page's content policy and the updater's endpoint and key.
#pragma once
#include <string>
#include <vector>

#include "platform/window.hpp"

namespace app {

using WindowConfig = platform::WindowOptions;

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string deep_link_scheme;
  std::vector<WindowConfig> windows;
  std::string update_endpoint;
  std::string update_public_key;  // Base64, minisign-style Ed25519 public key
  // Served with every page of the embedded assets.
  std::string content_security_policy;
};

// The product's name and version, as the context carries them.
extern const char* const kProductName;
extern const char* const kVersion;

// Builds the compiled-in context. Runs on the context thread at start.
AppContext build_context();

// The main window opens at the size of the view the page will show first (the page's own sizes for
// its views, `windowSizes` in ui/src/shell/store.ts): the editor once a phone is paired, else the
// pairing view. Its first layout is then its last; the page still sets the size it wants.
void size_for_first_view(WindowConfig& main, bool phone_paired);

}  // namespace app
