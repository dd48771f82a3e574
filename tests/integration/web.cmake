# The program's own web clients (page metadata, updater, Claude) against loopback TLS and plain servers
# of tests/peers/redirect_peer.py: which redirects they follow.
file(GLOB web_it_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/web/*.cpp)
add_executable(test_web_clients ${web_it_srcs})
target_link_libraries(test_web_clients PRIVATE vorpane_lookups vorpane_plugins vorpane_platform_linux
  vorpane_test_support GTest::gtest GTest::gtest_main)
gtest_discover_tests(test_web_clients DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration TIMEOUT 300)
