// The built-in action objects, one per kind; registration_list() lists them in registration order.
#pragma once
#include "actions/executor.hpp"

namespace actions {

const Action& url_action();
const Action& image_action();
const Action& shortcut_action();
const Action& open_path_action();
const Action& text_action();
const Action& media_action();
const Action& hotkey_action();
const Action& shell_action();
const Action& launch_action();

}  // namespace actions
