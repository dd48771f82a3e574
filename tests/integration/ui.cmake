# The web UI's logic tests (Vitest with happy-dom), run by npm in ui/ when its packages are installed.
if(VORPANE_UI AND EXISTS ${PROJECT_SOURCE_DIR}/ui/node_modules)
  find_program(VORPANE_NPM npm)
  if(VORPANE_NPM)
    add_test(NAME ui.vitest COMMAND ${VORPANE_NPM} test --silent -- --reporter=dot
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
    set_tests_properties(ui.vitest PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT "NO_COLOR=1;CI=1")
  endif()
endif()
