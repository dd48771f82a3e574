// Process entry of the desktop program.
#pragma once

namespace app {
int run(int argc, char** argv);
}
