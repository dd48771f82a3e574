// The window host: started by the back end with its end of the window channel.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/heap.hpp"
#include "window_host/serve.hpp"

int main(int argc, char** argv) {
  // The back end's heap settings: a large answer handed to the page (a full layout's listing) goes
  // back to the system once it is handed over, instead of staying in the heap.
  util::tune_heap();
  int fd = -1;
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fd") == 0 && i + 1 < argc)
      fd = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--automation") == 0)
      automation = true;
    else if (std::strcmp(argv[i], "--host-allocator") == 0)
      unsetenv("Malloc");  // read already by WebKit in this process; web processes keep the hardened heap
  }
  if (fd < 0) {
    std::fprintf(stderr, "vorpane-window is started by vorpane\n");
    return 2;
  }
  return window_host::serve(fd, automation);
}
