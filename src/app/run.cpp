#include "app/run.hpp"

#include "app/log.hpp"

namespace app {
int run(int, char**) {
  vlog::info(vlog::kRoot, "starting");
  return 0;
}
}  // namespace app
