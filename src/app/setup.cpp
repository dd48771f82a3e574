#include "app/setup.hpp"

namespace app {

util::Result<void> setup(Application&) { return {}; }

}  // namespace app
