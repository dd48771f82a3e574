# The layout, device and preference commands end to end: the real catalogue and phone server on a
# temporary database, a fake phone (python3-websockets, python3-dissononce) watching what it is pushed.
add_executable(commands_test_server ${PROJECT_SOURCE_DIR}/tests/integration/commands/commands_server.cpp)
target_include_directories(commands_test_server PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(commands_test_server PRIVATE vorpane_commands)

add_test(NAME integration.commands
  COMMAND /usr/bin/python3 -m unittest -v commands_test
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration/commands)
set_tests_properties(integration.commands PROPERTIES
  LABELS integration
  TIMEOUT 900
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:commands_test_server>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# The plug-in services through the same catalogue: SQLite look-ups in crafted files end within their
# bounds while file reads, secrets and the plug-in listing answer.
add_test(NAME integration.plugin_services
  COMMAND /usr/bin/python3 -m unittest -v plugin_services_test
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration/commands)
set_tests_properties(integration.plugin_services PROPERTIES
  LABELS integration
  TIMEOUT 300
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:commands_test_server>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")
