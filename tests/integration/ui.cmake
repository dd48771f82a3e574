# The web UI's logic tests (Vitest with happy-dom), run by npm in ui/ when its packages are installed.
if(VORPANE_UI AND EXISTS ${PROJECT_SOURCE_DIR}/ui/node_modules)
  find_program(VORPANE_NPM npm)
  if(VORPANE_NPM)
    add_test(NAME ui.vitest COMMAND ${VORPANE_NPM} test --silent -- --reporter=dot
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
    set_tests_properties(ui.vitest PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT "NO_COLOR=1;CI=1")
  endif()
endif()

# The built UI in Debian's Chromium against the real back end through the test bridge. Runs under
# the private desktop (the back end opens its own window too), serialised with the other window tests.
vorpane_browser_test(ui.browser smoke.mjs)

# The UI in the program's own window with a fake phone pairing and receiving an edit. The phone
# link listens on port 8765: serial with the other tests that use it.
vorpane_window_test(ui.window window_pairing_test.py NETNS)

# The pairing view following the network: interfaces are added and removed, so only in a network
# namespace of the test's own (skipped, 77, without root).
vorpane_window_test(ui.window_network window_network_test.py NETNS TIMEOUT 240 SKIP_77)
