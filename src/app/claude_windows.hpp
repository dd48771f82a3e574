// The Claude meters' windows (sign-in, hidden usage, sign-out) as windows of the program on the
// service's site: no command bridge, none of the app's schemes, one web profile with the rest.
#pragma once
#include <memory>

#include "app/application.hpp"
#include "claude_usage/web_views.hpp"

namespace app {

// `app` must outlive the result.
std::shared_ptr<claude_usage::WebViews> make_claude_windows(Application& app);

}  // namespace app
