// What the back end and its window host say to each other over the window channel: the names of
// the frames and the JSON forms of window options, dialog options and menus.
//   back end -> host: config, create, op, emit, answer, eval, dialog, menu, quit
//   host -> back end: ready, fatal, invoke, event, state, evaluated, dialog_result, menu_item, menu_quit
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_menu.hpp"
#include "platform/services.hpp"
#include "platform/window.hpp"

namespace platform::linux_impl::window_messages {

std::string event_name(WindowEventKind kind);
std::optional<WindowEventKind> event_kind(std::string_view name);

std::string options_json(const WindowOptions& o);
WindowOptions options_from_json(std::string_view json);

std::string dialog_json(const FileDialogOptions& o);
FileDialogOptions dialog_from_json(std::string_view json);

std::string menu_json(const std::vector<Submenu>& menu);
std::vector<Submenu> menu_from_json(std::string_view json);

}  // namespace platform::linux_impl::window_messages
