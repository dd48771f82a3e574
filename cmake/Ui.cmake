# The web UI: when VORPANE_UI is on and ui/node_modules is installed (scripts/setup runs `npm ci`),
# `npm run build` writes the UI into the build tree and the program embeds it instead of the
# placeholder page. Include before cmake/Assets.cmake.
set(VORPANE_UI_SOURCE_DIR ${PROJECT_SOURCE_DIR}/ui)
set(VORPANE_UI_DIST_DIR ${CMAKE_BINARY_DIR}/ui-dist)

if(VORPANE_UI AND EXISTS ${VORPANE_UI_SOURCE_DIR}/node_modules)
  find_program(VORPANE_NPM npm REQUIRED)
  file(GLOB_RECURSE vorpane_ui_sources CONFIGURE_DEPENDS
    ${VORPANE_UI_SOURCE_DIR}/src/*
    ${VORPANE_UI_SOURCE_DIR}/public/*)
  set(vorpane_ui_stamp ${CMAKE_BINARY_DIR}/ui-dist.stamp)
  add_custom_command(
    OUTPUT ${vorpane_ui_stamp}
    COMMAND ${CMAKE_COMMAND} -E env VORPANE_UI_OUT_DIR=${VORPANE_UI_DIST_DIR} ${VORPANE_NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${vorpane_ui_stamp}
    WORKING_DIRECTORY ${VORPANE_UI_SOURCE_DIR}
    DEPENDS ${vorpane_ui_sources}
      ${VORPANE_UI_SOURCE_DIR}/index.html ${VORPANE_UI_SOURCE_DIR}/package.json
      ${VORPANE_UI_SOURCE_DIR}/package-lock.json ${VORPANE_UI_SOURCE_DIR}/vite.config.ts
      ${VORPANE_UI_SOURCE_DIR}/tsconfig.json
    COMMENT "Building the web UI"
    VERBATIM)
  add_custom_target(vorpane_ui DEPENDS ${vorpane_ui_stamp})
  # Assets.cmake lists the folder's files when it is configured: make sure the folder exists.
  file(MAKE_DIRECTORY ${VORPANE_UI_DIST_DIR})
  set(VORPANE_WEB_ASSETS_DIR ${VORPANE_UI_DIST_DIR})
  set(VORPANE_WEB_ASSETS_DEPENDS vorpane_ui ${vorpane_ui_stamp})
  message(STATUS "Web UI: built from ui/ into ${VORPANE_UI_DIST_DIR}")
elseif(VORPANE_UI)
  message(STATUS "Web UI: ui/node_modules missing (run scripts/setup); embedding the placeholder page")
endif()
