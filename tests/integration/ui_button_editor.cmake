# The button editor in the program's own window with a fake phone receiving the edits. The phone
# link listens on port 8765: serial with the other tests that use it.
if(VORPANE_UI AND TARGET vorpane_ui)
  add_test(NAME ui.window_button_editor
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/ui/window_button_editor_test.py $<TARGET_FILE:vorpane_test_host>)
  set_tests_properties(ui.window_button_editor PROPERTIES LABELS integration TIMEOUT 180 RUN_SERIAL TRUE
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")
endif()
