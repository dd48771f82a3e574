# OBS control against a real OBS Studio (Debian's obs-studio, obs-websocket 5.x) run in a network
# namespace of its own under the test display; skipped (77) when not root or OBS is missing.
add_executable(obs_live_test ${PROJECT_SOURCE_DIR}/tests/integration/obs/obs_live_test.cpp)
target_include_directories(obs_live_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(obs_live_test PRIVATE vorpane_commands GTest::gtest)

add_test(NAME integration.obs
  COMMAND ${PROJECT_SOURCE_DIR}/tests/integration/obs/run_obs_test.sh $<TARGET_FILE:obs_live_test>)
# OBS maps its window on the test display and takes the focus: not while other tests type there; a
# heavy program, it takes its turn with the other heavy tests.
set_tests_properties(integration.obs PROPERTIES
  LABELS integration
  TIMEOUT 600
  SKIP_RETURN_CODE 77
  RESOURCE_LOCK "x11_input;heavy")
