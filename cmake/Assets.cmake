# The web UI's files are compiled into the program: embed_assets compresses every file of
# VORPANE_WEB_ASSETS_DIR into a generated source of vorpane_assets. A build step that produces that
# folder (the UI's npm build) adds its target to VORPANE_WEB_ASSETS_DEPENDS.
set(VORPANE_WEB_ASSETS_DIR "${PROJECT_SOURCE_DIR}/resources/placeholder" CACHE PATH "Folder of the web UI's built files")
set(VORPANE_WEB_ASSETS_DEPENDS "" CACHE STRING "Targets that build the web UI's files")

add_executable(vorpane_embed_assets ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(vorpane_embed_assets PRIVATE PkgConfig::ZLIB PkgConfig::SODIUM)

file(GLOB_RECURSE vorpane_asset_files CONFIGURE_DEPENDS ${VORPANE_WEB_ASSETS_DIR}/*)
set(vorpane_assets_cpp ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${vorpane_assets_cpp} ${CMAKE_BINARY_DIR}/generated/embedded_assets.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND vorpane_embed_assets ${VORPANE_WEB_ASSETS_DIR} ${vorpane_assets_cpp}
  DEPENDS vorpane_embed_assets ${vorpane_asset_files} ${VORPANE_WEB_ASSETS_DEPENDS}
  COMMENT "Embedding the web UI's files"
  VERBATIM)
add_custom_target(vorpane_web_assets DEPENDS ${vorpane_assets_cpp})
add_dependencies(vorpane_assets vorpane_web_assets)
target_sources(vorpane_assets PRIVATE ${vorpane_assets_cpp})
# The compressed files are assembled in from a blob beside the source.
set_source_files_properties(${vorpane_assets_cpp} PROPERTIES OBJECT_DEPENDS ${CMAKE_BINARY_DIR}/generated/embedded_assets.bin)

# Where the updater looks for a newer version and the key its packages must be signed with.
set(VORPANE_UPDATE_ENDPOINT "https://releases.vorpane.app/updater/latest.json" CACHE STRING "Update manifest URL")
set(VORPANE_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEEyMTA1QjJGNDg1NEQ2NzEKUldSeDFsUklMMXNRb2lzOFZjWnIrYWtoWHFMbTJYM09oUTFIbXg4L291UTAzOXUxRE8wTzNUOGkK"
    CACHE STRING "Base64 minisign public key that update packages must be signed with")
# Without the updater (distribution packages) neither is compiled in and nothing asks the update host.
if(VORPANE_UPDATER)
  target_compile_definitions(vorpane_app PRIVATE
    VORPANE_UPDATE_ENDPOINT="${VORPANE_UPDATE_ENDPOINT}" VORPANE_UPDATE_PUBKEY="${VORPANE_UPDATE_PUBKEY}")
else()
  target_compile_definitions(vorpane_app PRIVATE VORPANE_UPDATE_ENDPOINT="" VORPANE_UPDATE_PUBKEY="")
endif()
target_compile_definitions(vorpane_app PRIVATE VORPANE_VERSION="${PROJECT_VERSION}")
