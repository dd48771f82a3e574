# The button editor in the program's own window with a fake phone receiving the edits. The phone
# link listens on port 8765: serial with the other tests that use it.
vorpane_window_test(ui.window_button_editor window_button_editor_test.py NETNS)

# Opening and closing editors writes nothing; one edit writes once; paste and duplicate keep the
# editor on the filled cell. Same window and port as above: serial.
vorpane_window_test(ui.window_editor_writes window_editor_writes_test.py NETNS TIMEOUT 240)

# The editor from the keyboard alone, toasts, faces and key caps, in Chromium against the back end.
if(VORPANE_UI AND EXISTS ${PROJECT_SOURCE_DIR}/ui/node_modules AND DEFINED VORPANE_UI_DIST_DIR AND TARGET vorpane_ui)
  find_program(VORPANE_NODE node)
  if(VORPANE_NODE AND EXISTS /usr/bin/chromium)
    add_test(NAME ui.browser_editor
      COMMAND ${VORPANE_NODE} ${PROJECT_SOURCE_DIR}/tests/ui/editor_keyboard.mjs $<TARGET_FILE:vorpane_test_host> ${VORPANE_UI_DIST_DIR}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
    set_tests_properties(ui.browser_editor PROPERTIES LABELS integration TIMEOUT 240 RESOURCE_LOCK x11_input)
  endif()
endif()
