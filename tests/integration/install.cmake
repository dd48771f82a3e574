# The program as it is installed and started: its command line, its "vorpane://" handler, and the
# Debian package built, checked, installed, started and removed again on this machine.
add_test(NAME install.command_line
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/command_line_test.py $<TARGET_FILE:vorpane> ${PROJECT_VERSION}
          $<TARGET_FILE:vorpane_test_host>)
set_tests_properties(install.command_line PROPERTIES LABELS integration TIMEOUT 300)

# Started without a display it fails first, before its phone port listens or it claims the
# "vorpane://" handler. Its own network namespace: that port is 8765, as the other tests'.
add_test(NAME install.no_display
  COMMAND ${PROJECT_SOURCE_DIR}/tests/ui/in_own_netns.sh /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/no_display_test.py
          $<TARGET_FILE:vorpane>)
set_tests_properties(install.no_display PROPERTIES LABELS integration TIMEOUT 300)

# Its own network namespace keeps the program's phone port apart from the other tests'.
add_test(NAME install.link_handler
  COMMAND ${PROJECT_SOURCE_DIR}/tests/ui/in_own_netns.sh /usr/bin/python3
          ${CMAKE_CURRENT_LIST_DIR}/desktop/link_handler_test.py $<TARGET_FILE:desktop_app> ${VORPANE_DESKTOP_FILE})
# Serial: the program maps its window on the shared display, which takes the focus from other tests.
set_tests_properties(install.link_handler PROPERTIES LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers")

# The menu entry and the metainfo in English, Japanese and Korean, from the UI's texts, and valid.
add_test(NAME install.desktop_entry
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/package/desktop_entry_test.py ${VORPANE_DESKTOP_FILE}
          ${VORPANE_METAINFO_FILE} ${PROJECT_SOURCE_DIR}/ui/src/i18n/desktopEntry.json)
set_tests_properties(install.desktop_entry PROPERTIES LABELS integration TIMEOUT 120)

# The package's copyright file names what the web UI bundles, as ui/package-lock.json pins it.
add_test(NAME install.copyright
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/package/copyright_test.py ${PROJECT_SOURCE_DIR})
set_tests_properties(install.copyright PROPERTIES LABELS integration TIMEOUT 240)

# The package is built once, beside the other build trees, with scripts/setup's release flags (its
# objects come from ccache) and this tree's web UI: scripts/test builds the target package_for_tests
# with the whole machine before the tests start, so that install.package_build, which the package
# tests share, only finds it up to date (run alone, as under a bare ctest, it builds it, taking its
# turn with the other heavy tests). Installing it changes the machine, so that runs alone.
set(VORPANE_PACKAGE_TEST_DIR ${PROJECT_SOURCE_DIR}/build/package-test CACHE PATH "Build tree of the package test")
if(EXISTS /usr/bin/dpkg-deb AND DEFINED VORPANE_UI_DIST_DIR AND TARGET vorpane_ui)
  set(vorpane_package_ui ${VORPANE_UI_DIST_DIR})
else()
  set(vorpane_package_ui "")
endif()
set(vorpane_package_command ${PROJECT_SOURCE_DIR}/scripts/package ${VORPANE_PACKAGE_TEST_DIR} ${vorpane_package_ui})
add_custom_target(package_for_tests COMMAND ${vorpane_package_command} USES_TERMINAL)
if(vorpane_package_ui)
  add_dependencies(package_for_tests vorpane_ui)
endif()
add_test(NAME install.package_build COMMAND ${CMAKE_COMMAND} -E env VORPANE_PACKAGE_JOBS=3 ${vorpane_package_command})
set_tests_properties(install.package_build PROPERTIES LABELS integration TIMEOUT 3600 FIXTURES_SETUP vorpane_deb
  RESOURCE_LOCK heavy)
add_test(NAME install.package
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/package/package_test.py ${VORPANE_PACKAGE_TEST_DIR} ${PROJECT_VERSION}
          $<TARGET_FILE:vorpane_test_host>)
set_tests_properties(install.package PROPERTIES LABELS integration TIMEOUT 1800 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
  FIXTURES_REQUIRED vorpane_deb)
