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

}  // namespace app
