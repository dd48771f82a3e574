// The window host process: GTK and the web views, driven by the back end over the channel on `fd`.
// It ends when the back end goes or tells it to.
#pragma once

namespace window_host {

int serve(int fd, bool automation);

}  // namespace window_host
