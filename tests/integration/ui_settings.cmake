# The settings dialog, admin panel and sign-in dialog in the program's own window against the real
# back end. The phone link listens on port 8765: serial with the other tests that use it.
vorpane_window_test(ui.window_settings window_settings_test.py NETNS)
