# The Claude web sign-in, the hidden usage window and the sign-out in the program's real windows
# against a local fake of the service's site. The phone link listens on port 8765: serial with the
# other tests that use it; it also presses keys on the shared display.
vorpane_window_test(ui.window_claude window_claude_test.py TIMEOUT 750 SKIP_77)
