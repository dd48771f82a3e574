// The window host's messages to and from its code in WebKit's web process (page_extension_main.cpp),
// which hands a command's answer of bytes to the program's page from a sealed memory file: one
// copy into the page and no text form on the way.
#pragma once
#include <string_view>

namespace platform::linux_impl {

// The web process module's folder beside the window host's program.
inline constexpr std::string_view kPageExtensionFolder = "page-extension";
// Web process -> window host, once a page exists: bytes may now come as memory files.
inline constexpr const char* kPageReadyMessage = "vorpane-page-ready";
// Window host -> web process: parameters (t) the ticket; one file descriptor, the bytes.
inline constexpr const char* kPageBytesMessage = "vorpane-page-bytes";
// The page's event that carries {ticket, bytes}; its reply names the same ticket.
inline constexpr std::string_view kPageBytesEvent = "__vorpane_bytes";

}  // namespace platform::linux_impl
