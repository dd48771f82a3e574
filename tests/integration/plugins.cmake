# The plug-in services' unit tests (tests/unit/plugins) until tests/CMakeLists.txt lists them.
if(NOT TARGET test_plugins)
  vorpane_unit_test(plugins DEPS vorpane_commands)
endif()
