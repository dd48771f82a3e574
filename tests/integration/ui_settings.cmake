# The settings dialog, admin panel and sign-in dialog in the program's own window against the real
# back end. The phone link listens on port 8765: serial with the other tests that use it.
if(VORPANE_UI AND TARGET vorpane_ui)
  add_test(NAME ui.window_settings
    COMMAND ${PROJECT_SOURCE_DIR}/tests/ui/in_own_netns.sh /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/ui/window_settings_test.py $<TARGET_FILE:vorpane_test_host>)
  set_tests_properties(ui.window_settings PROPERTIES LABELS integration TIMEOUT 180 RUN_SERIAL TRUE
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")
endif()
