# The Discord relay end to end: the real listener and pump (hosted by a small test binary) between a
# WebSocket client on python3-websockets and a fake Discord client serving IPC sockets in a temporary
# runtime folder.
# The relay shares nothing with the rest of its module: its tests build its sources alone, so that
# they do not wait on the other plug-in services.
file(GLOB discord_relay_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/discord/*.cpp)
add_library(discord_relay_for_tests OBJECT ${discord_relay_srcs})
target_link_libraries(discord_relay_for_tests PUBLIC vorpane_link)

add_executable(discord_relay_test_host ${PROJECT_SOURCE_DIR}/tests/integration/discord_relay.cpp)
target_link_libraries(discord_relay_test_host PRIVATE discord_relay_for_tests)

add_test(NAME integration.discord
  COMMAND /usr/bin/python3 -m unittest -v discord_test
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
set_tests_properties(integration.discord PROPERTIES
  LABELS integration
  TIMEOUT 900
  ENVIRONMENT "DISCORD_RELAY_HOST=$<TARGET_FILE:discord_relay_test_host>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")
