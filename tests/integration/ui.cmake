# The web UI's logic tests (Vitest with happy-dom), run by npm in ui/ when its packages are installed.
if(VORPANE_UI AND EXISTS ${PROJECT_SOURCE_DIR}/ui/node_modules)
  find_program(VORPANE_NPM npm)
  if(VORPANE_NPM)
    add_test(NAME ui.vitest COMMAND ${VORPANE_NPM} test --silent -- --reporter=dot
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
    # Its workers take every core: it takes its turn with the other heavy tests.
    set_tests_properties(ui.vitest PROPERTIES LABELS unit TIMEOUT 1200 RESOURCE_LOCK heavy ENVIRONMENT "NO_COLOR=1;CI=1")
  endif()
  find_program(VORPANE_NODE node)
  if(VORPANE_NODE)
    # ui/src's folders import only down and no modules in a circle (scripts/check-ui-imports holds the ranks).
    add_test(NAME ui.imports COMMAND ${VORPANE_NODE} ${PROJECT_SOURCE_DIR}/scripts/check-ui-imports)
    # ESLint without a warning, and the layout of ui/prettier.config.js (scripts/format-ui applies it).
    add_test(NAME ui.lint COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-ui-lint)
    add_test(NAME ui.format COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-ui-format)
    # Every pinned package takes Debian 12's Node.js, so npm ci there warns of no engine.
    add_test(NAME ui.engines COMMAND ${VORPANE_NODE} ${PROJECT_SOURCE_DIR}/scripts/check-ui-engines)
    set_tests_properties(ui.imports ui.lint ui.format ui.engines PROPERTIES LABELS unit TIMEOUT 900 ENVIRONMENT "NO_COLOR=1")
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
vorpane_window_test(ui.window_network window_network_test.py NETNS TIMEOUT 600 SKIP_77)

# The window with a fake phone where the back end takes part: a phone's edit in the editor, a typed
# address opened by a recording default handler, a failed macro step on stderr, close hiding the
# window. The phone link listens on port 8765: serial with the other window tests.
vorpane_window_test(ui.window_phone_desktop window_phone_desktop_test.py NETNS TIMEOUT 600)

# A locked or missing login keyring (a real gnome-keyring on a bus of the test's own, its prompts
# answered from the keyboard): the window says so and phones are served once it is unlocked; a first
# start keeps its keys in a key file. Port 8765: serial with the other window tests.
vorpane_window_test(ui.window_keyring window_keyring_test.py NETNS TIMEOUT 1200 SKIP_77)

# Closing the window on a bus of the test's own: with no tray host it quits (on GNOME the window
# says once how to get the icon); with a watcher and a registered host it hides. Port 8765: serial.
vorpane_window_test(ui.window_tray window_tray_test.py NETNS TIMEOUT 600 SKIP_77)

# Paste from an empty cell's menu, lasting warnings that cover no control and hold no Tab, the
# desktop's words, the update row after a failed check, the editor's rows and the picker's list in
# their boxes: in Chromium against the back end, light and dark, English, Japanese and Korean.
vorpane_browser_test(ui.browser_window_chrome window_chrome.mjs TIMEOUT 1500)

# Korean lines that break only between words, Japanese lines that break by Japanese rules, an
# accessible name on every control, and none of four axe-core rules broken (contrast, names that
# leave out visible text, unnamed images and dialogs) on the pairing view with the settings over it,
# the editor with its picker and a button's editor, and the settings, in three languages, light and
# dark: in Chromium against the back end.
vorpane_browser_test(ui.browser_words_names words_and_names.mjs TIMEOUT 1500)

# Ten first starts, each paired with a fake phone: the first editor shows both pages of the default
# layout. Port 8765: serial with the other window tests.
vorpane_window_test(ui.window_first_pages window_first_pages_test.py NETNS TIMEOUT 1000)

# The keyboard in the program's own window with real X keys, on a desktop set to Japanese over an
# English locale: a Japanese page, the focus on a visible control after Escape from each dialog, and
# Ctrl+Z and its redo keys in a text field. Port 8765: serial with the other window tests.
vorpane_window_test(ui.window_keyboard window_keyboard_test.py NETNS)

# Two toasts at the top of the pairing view on a machine without avahi-daemon (the discovery warning
# and the lock-out notice), in the program's own window in English, Japanese and Korean: the QR code,
# its refresh button and the links clear of them, and the settings' tabs readable over the view.
# Adds an interface, so only in a network namespace of the test's own (skipped, 77, without root).
vorpane_window_test(ui.window_toasts window_toasts_test.py NETNS SKIP_77)
