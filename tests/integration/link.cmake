# The phone link end to end: the real server (hosted by a small test binary on 127.0.0.1 with a
# temporary database) against a fake phone built on python3-websockets and python3-dissononce.
add_executable(link_test_server ${PROJECT_SOURCE_DIR}/tests/integration/link_server.cpp)
target_include_directories(link_test_server PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(link_test_server PRIVATE vorpane_link vorpane_platform_linux)

add_test(NAME integration.link
  COMMAND /usr/bin/python3 -m unittest -v link_test
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
set_tests_properties(integration.link PROPERTIES
  LABELS integration
  TIMEOUT 1200
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:link_test_server>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# What a phone's layout may cost: a phone filling an 8 x 8 page is refused past the layout's bound
# while another phone's presses are answered; a start on a layout stored beyond the bound sends it within it.
add_test(NAME integration.link_bounds
  COMMAND /usr/bin/python3 -m unittest -v link_bounds_test
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
set_tests_properties(integration.link_bounds PROPERTIES
  LABELS integration
  TIMEOUT 600
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:link_test_server>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# Attackers with thousands of loopback addresses, and IPv6 addresses of one /64, against the real
# server, in a network namespace of the test's own (as root; without one the IPv6 cases skip).
add_test(NAME integration.link_guessing
  COMMAND ${PROJECT_SOURCE_DIR}/tests/ui/in_own_netns.sh /usr/bin/python3 -m unittest -v link_guessing_test
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
# Tens of thousands of connections: it takes its turn with the other heavy tests.
set_tests_properties(integration.link_guessing PROPERTIES
  LABELS integration
  TIMEOUT 2400
  RESOURCE_LOCK heavy
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:link_test_server>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# A text button pressed on a fake phone types into a window on the test's X display.
add_test(NAME integration.link_typing
  COMMAND /usr/bin/python3 -m unittest -v link_typing_test
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
set_tests_properties(integration.link_typing PROPERTIES
  LABELS integration
  TIMEOUT 300
  RESOURCE_LOCK x11_input
  SKIP_RETURN_CODE 77
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:link_test_server>;LINK_TEST_X11=1;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# The tests typing through an input method on X11 wait on the daemon's and the window's answers, and
# the paste way gives a window 5 s to fetch its text: they take turns with the Shell's tests, which
# load the machine most, as well as with the other tests of the X display's input.

# Text and hotkey buttons on X11 into a GTK field whose input method (IBus, started by the test on a
# bus of its own) is in Hangul or Hiragana mode, or Mozc.
add_test(NAME integration.ime_typing
  COMMAND /usr/bin/python3 ime_typing_test.py -v
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
set_tests_properties(integration.ime_typing PROPERTIES
  LABELS integration
  TIMEOUT 600
  RESOURCE_LOCK "x11_input;gnome_shell"
  SKIP_RETURN_CODE 77
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:link_test_server>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# The same under fcitx5 (Hangul; Anthy in Hiragana) and uim (Anthy in Hiragana), each daemon started
# by the test with its own bus and settings.
add_test(NAME integration.im_frameworks
  COMMAND /usr/bin/python3 im_frameworks_test.py -v
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
set_tests_properties(integration.im_frameworks PROPERTIES
  LABELS integration
  TIMEOUT 600
  RESOURCE_LOCK "x11_input;gnome_shell"
  SKIP_RETURN_CODE 77
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:link_test_server>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# What the user copied survives a paste on X11 (IBus Hangul composes, so texts are pasted): every form
# of the clipboard and the primary selection, from GTK owners and xclip, read back by a GTK reader;
# parcellite and GPaste never keep the paste text; the real program hands the clipboard to a clipboard
# manager when it quits or gets SIGTERM. In its own network namespace for the program's phone port.
add_test(NAME integration.clipboard
  COMMAND ${PROJECT_SOURCE_DIR}/tests/ui/in_own_netns.sh /usr/bin/python3 clipboard_test.py -v
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
set_tests_properties(integration.clipboard PROPERTIES
  LABELS integration
  TIMEOUT 900
  RESOURCE_LOCK "x11_input;gnome_shell"
  SKIP_RETURN_CODE 77
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:link_test_server>;DESKTOP_APP=$<TARGET_FILE:desktop_app>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# Key, text and media buttons on GNOME's compositor (headless mutter, the desktop portal and its GNOME
# back end, all started by the test): through the portal's keyboard to a native Wayland window and to
# an X11 window under XWayland, the portal's dialog answered by the test, and a refused dialog.
add_test(NAME integration.wayland_keys
  COMMAND /usr/bin/python3 wayland_keys_test.py -v
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
set_tests_properties(integration.wayland_keys PROPERTIES
  LABELS integration
  TIMEOUT 600
  SKIP_RETURN_CODE 77
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:link_test_server>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# Texts and hotkeys on GNOME Shell itself, for each keyboard set-up (us, de with an English UI, de+us
# with either active, fr), and texts the layout lacks pasted into a GTK field, GNOME Terminal and a
# Chromium field: the Shell and the portals as a desktop has them, the dialog answered with the
# compositor's pointer (tests/peers/gnome_session.py, Session(shell=True)).
add_test(NAME integration.gnome_shell_keys
  COMMAND /usr/bin/python3 gnome_shell_keys_test.py -v ShellKeys
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
# A headless GNOME Shell started beside another one has stalled before its start was over: the Shell's
# tests take turns.
set_tests_properties(integration.gnome_shell_keys PROPERTIES
  LABELS integration
  RESOURCE_LOCK gnome_shell
  TIMEOUT 1500
  SKIP_RETURN_CODE 77
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:link_test_server>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# The Shell's own IBus, which the Shell hands every key to while a text field has the focus: chords
# keep their modifiers, Hangul and Anthy in their own language type every text exactly and keep their
# mode, and a primary selection that offers nothing is pasted over.
add_test(NAME integration.gnome_shell_input_method
  COMMAND /usr/bin/python3 gnome_shell_keys_test.py -v ShellInputMethod
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
set_tests_properties(integration.gnome_shell_input_method PROPERTIES
  LABELS integration
  RESOURCE_LOCK gnome_shell
  TIMEOUT 2400
  SKIP_RETURN_CODE 77
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:link_test_server>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# The link under a flood of idle and half-sent connections while a real phone pairs and presses
# (the load driver in bench/; figures and targets are the benchmark's, the test checks behaviour).
add_test(NAME integration.link_attack_load
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/bench/link_attack_load.py --no-targets
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
set_tests_properties(integration.link_attack_load PROPERTIES
  LABELS integration
  TIMEOUT 900
  RESOURCE_LOCK heavy
  ENVIRONMENT "LINK_TEST_SERVER=$<TARGET_FILE:link_test_server>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# The recorder on GNOME's compositor: the real window host holds the keyboard with a seat grab, so
# Super and Alt+Tab combinations typed on the compositor's keyboard reach it and no other window.
add_executable(window_capture_probe ${PROJECT_SOURCE_DIR}/tests/integration/window_capture_probe.cpp)
target_link_libraries(window_capture_probe PRIVATE vorpane_actions vorpane_platform_linux)
add_dependencies(window_capture_probe vorpane-window)
add_test(NAME integration.wayland_recorder
  COMMAND /usr/bin/python3 wayland_recorder_test.py -v
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
set_tests_properties(integration.wayland_recorder PROPERTIES
  LABELS integration
  RESOURCE_LOCK gnome_shell
  TIMEOUT 900
  SKIP_RETURN_CODE 77
  ENVIRONMENT "CAPTURE_PROBE=$<TARGET_FILE:window_capture_probe>;WINDOW_HOST=$<TARGET_FILE:vorpane-window>;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")
