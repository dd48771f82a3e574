# The program with the loopback test bridge (never part of the release binary), and the tests that
# start it under the private desktop session.
add_executable(vorpane_test_host ${PROJECT_SOURCE_DIR}/tests/bridge/test_host_main.cpp
                                 ${PROJECT_SOURCE_DIR}/tests/bridge/test_bridge.cpp)
target_include_directories(vorpane_test_host PRIVATE ${PROJECT_SOURCE_DIR}/tests/bridge)
target_link_libraries(vorpane_test_host PRIVATE vorpane_app)
# Beside the window host it starts, as the program is.
set_target_properties(vorpane_test_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)
add_dependencies(vorpane_test_host vorpane-window)

add_test(NAME shell_window
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/integration/shell_test.py
          $<TARGET_FILE:vorpane_test_host> $<TARGET_FILE:vorpane>)
# Its window takes the focus: not while other tests type on the display; the real window (WebKit) is
# heavy, so it takes its turn with the other heavy tests.
set_tests_properties(shell_window PROPERTIES LABELS integration TIMEOUT 600 RESOURCE_LOCK "x11_input;heavy"
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")
