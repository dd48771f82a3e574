// Gives the whole test process private XDG folders and a fake handler first on PATH before GIO reads
// any of them.
#include <gtest/gtest.h>

#include "desktop_env.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  actions_it::DesktopEnv::instance();
  return RUN_ALL_TESTS();
}
