# Time-outs here and beside every test leave room for a machine four times slower than a developer's:
# a test waits for its answers, and its time-out only ends a hang.

# vorpane_window_test(<name> <script> [NETNS] [TIMEOUT s] [SKIP_77]): a Python test of the
# program's own window (tests/ui/<script>), given the test program; with NETNS in a network
# namespace of its own. The phone link listens on port 8765, so window tests run serially.
function(vorpane_window_test name script)
  cmake_parse_arguments(W "NETNS;SKIP_77" "TIMEOUT" "" ${ARGN})
  if(NOT VORPANE_UI OR NOT TARGET vorpane_ui)
    return()
  endif()
  set(cmd /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/ui/${script} $<TARGET_FILE:vorpane_test_host>)
  if(W_NETNS)
    list(PREPEND cmd ${PROJECT_SOURCE_DIR}/tests/ui/in_own_netns.sh)
  endif()
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${W_TIMEOUT} RUN_SERIAL TRUE
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")
  if(W_SKIP_77)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()

# vorpane_browser_test(<name> <script> [TIMEOUT s]): the built UI in Debian's Chromium against the
# real back end through the test bridge (tests/ui/<script> under node), when Chromium is there.
function(vorpane_browser_test name script)
  cmake_parse_arguments(B "" "TIMEOUT" "" ${ARGN})
  if(NOT VORPANE_UI OR NOT EXISTS ${PROJECT_SOURCE_DIR}/ui/node_modules OR NOT DEFINED VORPANE_UI_DIST_DIR OR NOT TARGET vorpane_ui)
    return()
  endif()
  find_program(VORPANE_NODE node)
  if(NOT VORPANE_NODE OR NOT EXISTS /usr/bin/chromium)
    return()
  endif()
  if(NOT B_TIMEOUT)
    set(B_TIMEOUT 600)
  endif()
  add_test(NAME ${name}
    COMMAND ${VORPANE_NODE} ${PROJECT_SOURCE_DIR}/tests/ui/${script} $<TARGET_FILE:vorpane_test_host> ${VORPANE_UI_DIST_DIR}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${B_TIMEOUT} RESOURCE_LOCK x11_input)
endfunction()
