# What `cmake --install` puts where (GNU layout), and the Debian package built from it by
# `cpack -G DEB`. The program finds its window host and resources from its own folder, so the
# installed tree can be moved as a whole.
set(VORPANE_APP_ID com.vorpane.desktop)
set(VORPANE_DESKTOP_FILE ${CMAKE_BINARY_DIR}/${VORPANE_APP_ID}.desktop)
configure_file(${PROJECT_SOURCE_DIR}/resources/linux/${VORPANE_APP_ID}.desktop.in ${VORPANE_DESKTOP_FILE} @ONLY)
set(VORPANE_METAINFO_FILE ${CMAKE_BINARY_DIR}/${VORPANE_APP_ID}.metainfo.xml)
configure_file(${PROJECT_SOURCE_DIR}/resources/linux/${VORPANE_APP_ID}.metainfo.xml.in ${VORPANE_METAINFO_FILE} @ONLY)

install(FILES ${VORPANE_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VORPANE_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

set(CPACK_PACKAGE_NAME vorpane)
set(CPACK_PACKAGE_VENDOR Vorpane)
set(CPACK_PACKAGE_CONTACT "Vorpane <support@vorpane.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "phone as a remote button pad for this PC")
set(CPACK_PACKAGE_DESCRIPTION
    "Vorpane turns a phone into a remote button pad for this PC. The phone shows pages of buttons; a\n"
    "press runs its action on the desktop: keys, text, media keys, applications, web pages, folders,\n"
    "shell commands, OBS Studio requests, macros or plug-in actions. The desktop window edits the\n"
    "layout and pairs phones over the local network.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://vorpane.app)
# The libraries come from dpkg-shlibdeps; the services and data the program uses at run time are named.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened at run time, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "avahi-daemon, dbus, librsvg2-common, libcurl3-gnutls")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, fonts-noto-cjk")
include(CPack)
