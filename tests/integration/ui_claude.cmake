# The Claude web sign-in, the hidden usage window and the sign-out in the program's real windows
# against a local fake of the service's site. The phone link listens on port 8765: serial with the
# other tests that use it; it also presses keys on the shared display.
add_test(NAME ui.window_claude
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/ui/window_claude_test.py $<TARGET_FILE:vorpane_test_host>)
set_tests_properties(ui.window_claude PROPERTIES LABELS integration TIMEOUT 300 RUN_SERIAL TRUE SKIP_RETURN_CODE 77
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")
