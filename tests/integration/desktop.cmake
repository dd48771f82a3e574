# The desktop shell's integration tests: the LAN announcement against a real avahi-daemon in a
# network namespace of the test's own, and the real program under Xvfb with its tray and menus.
add_executable(desktop_probe ${CMAKE_CURRENT_LIST_DIR}/desktop_probe.cpp)
target_link_libraries(desktop_probe PRIVATE vorpane_commands vorpane_platform_linux vorpane_test_support)

add_test(NAME desktop.mdns
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/desktop/mdns_test.py $<TARGET_FILE:desktop_probe>)
set_tests_properties(desktop.mdns PROPERTIES LABELS integration TIMEOUT 600 SKIP_RETURN_CODE 77)

# The program itself with its events printed and commands taken from standard input.
add_executable(desktop_app ${CMAKE_CURRENT_LIST_DIR}/desktop_app.cpp)
target_link_libraries(desktop_app PRIVATE vorpane_app)
# Beside the window host it starts, as the program is.
set_target_properties(desktop_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)
add_dependencies(desktop_app vorpane-window)

# Its own network namespace keeps the program's phone port apart from any other program on the machine.
add_test(NAME desktop.gui
  COMMAND ${PROJECT_SOURCE_DIR}/tests/ui/in_own_netns.sh /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/desktop/gui_test.py
          $<TARGET_FILE:desktop_app>)
# Serial: it drives the shared display and session bus with real key presses and reads the tray watcher.
set_tests_properties(desktop.gui PROPERTIES LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")
