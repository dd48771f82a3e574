# The button editor in the program's own window with a fake phone receiving the edits. The phone
# link listens on port 8765: serial with the other tests that use it.
vorpane_window_test(ui.window_button_editor window_button_editor_test.py NETNS)

# Opening and closing editors writes nothing; one edit writes once; paste and duplicate keep the
# editor on the filled cell. Same window and port as above: serial.
vorpane_window_test(ui.window_editor_writes window_editor_writes_test.py NETNS TIMEOUT 600)

# The editor from the keyboard alone, toasts, faces and key caps, in Chromium against the back end.
vorpane_browser_test(ui.browser_editor editor_keyboard.mjs TIMEOUT 600)

# A layout at its bound (eight full 8 x 8 pages): only the page shown is drawn, it fits the default
# window whole, and a page's clipboard outlives its grid.
vorpane_browser_test(ui.browser_editor_bound editor_bound.mjs TIMEOUT 600)

# Real keys into new buttons' address and text fields while the program is held to a quarter of a
# core (a cpu cgroup; skipped, 77, where none can be made): every key is kept and stored. Same window
# and port as above: serial.
vorpane_window_test(ui.window_typing window_typing_test.py NETNS TIMEOUT 1800 SKIP_77)
