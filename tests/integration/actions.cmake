# The actions on a real desktop: XTest input seen by a test X client, the keyboard grab capturing keys typed
# with xdotool, the GIO opener reaching a recording fake handler, icons from a test icon theme through
# gdk-pixbuf, page metadata from a loopback HTTP server of the test. Runs under scripts/with-desktop;
# tests that press keys share one lock so no other test types into their windows.
file(GLOB actions_it_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/actions/*.cpp)
add_executable(test_actions_desktop ${actions_it_srcs})
target_include_directories(test_actions_desktop PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(test_actions_desktop PRIVATE vorpane_actions vorpane_lookups vorpane_platform_linux vorpane_test_support
  GTest::gtest GTest::gmock)
gtest_discover_tests(test_actions_desktop DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS integration RESOURCE_LOCK x11_input TIMEOUT 300)
