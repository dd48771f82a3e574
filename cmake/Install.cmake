# What `cmake --install` puts where (GNU layout), and the Debian package built from it by
# `cpack -G DEB`. The program finds its window host and resources from its own folder, so the
# installed tree can be moved as a whole.
set(VORPANE_APP_ID com.vorpane.desktop)
set(VORPANE_MAINTAINER "Vorpane <support@vorpane.app>")
include(${CMAKE_CURRENT_LIST_DIR}/DesktopEntry.cmake)
set(VORPANE_DESKTOP_FILE ${CMAKE_BINARY_DIR}/${VORPANE_APP_ID}.desktop)
vorpane_translated_file(${PROJECT_SOURCE_DIR}/resources/linux/${VORPANE_APP_ID}.desktop.in ${VORPANE_DESKTOP_FILE} desktop)
set(VORPANE_METAINFO_FILE ${CMAKE_BINARY_DIR}/${VORPANE_APP_ID}.metainfo.xml)
vorpane_translated_file(${PROJECT_SOURCE_DIR}/resources/linux/${VORPANE_APP_ID}.metainfo.xml.in ${VORPANE_METAINFO_FILE}
                        xml)

# The man page and the changelog are written from the version and its release date, and compressed
# as Debian wants them: gzip -9 without a time stamp, so that the same sources give the same bytes.
if(VORPANE_UPDATER)
  set(VORPANE_MAN_FETCH_HELPER " and the update check's fetch helper \\fBvorpane\\-fetch\\fR")
else()
  set(VORPANE_MAN_FETCH_HELPER "")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C date -u -R -d "${VORPANE_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE VORPANE_RELEASE_TIME OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
function(vorpane_gzipped_page source out)
  configure_file(${source} ${out} @ONLY)
  execute_process(COMMAND gzip -9 -n -c ${out} OUTPUT_FILE ${out}.gz COMMAND_ERROR_IS_FATAL ANY)
endfunction()
set(VORPANE_MAN_PAGE ${CMAKE_BINARY_DIR}/vorpane.1)
vorpane_gzipped_page(${PROJECT_SOURCE_DIR}/resources/linux/vorpane.1.in ${VORPANE_MAN_PAGE})
vorpane_gzipped_page(${PROJECT_SOURCE_DIR}/resources/linux/changelog.in ${CMAKE_BINARY_DIR}/changelog)

install(FILES ${VORPANE_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VORPANE_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${VORPANE_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME vorpane)
set(CPACK_PACKAGE_VENDOR Vorpane)
set(CPACK_PACKAGE_CONTACT "${VORPANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "phone as a remote button pad for this PC")
# One paragraph, wrapped for an 80-column terminal (every line gets a leading space in the package).
set(CPACK_PACKAGE_DESCRIPTION "\
Vorpane turns a phone into a remote button pad for this PC. The phone shows
pages of buttons; a press runs its action on the desktop: keys, text, media
keys, applications, web pages, folders, shell commands, OBS Studio requests,
macros or plug-in actions. The desktop window edits the layout and pairs
phones over the local network.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://vorpane.app)
# The libraries come from dpkg-shlibdeps; the services and data the program cannot run without are
# named. libcurl is opened at run time, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus, librsvg2-common, libcurl3-gnutls")
# Recommended is what helps on any desktop and brings no desktop with it: being found on the network
# (pairing by QR code or address works without it), the keyring that holds the secrets' key, CJK
# glyphs. Suggested is what one desktop needs: the portal's remote keyboard for keys on Wayland (GNOME's
# recommends GNOME Shell, so recommending it would bring a second desktop) and the tray on GNOME Shell.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, gnome-keyring, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "xdg-desktop-portal-gnome | xdg-desktop-portal-kde, gnome-shell-extension-appindicator")
include(CPack)
