# Desktop integration of the window, the service, the man page, the Debian package, and the
# program that makes the README's screenshot. Included from the top CMakeLists.txt after the
# tests, so BUILD_TESTING is known.
set(tapwarden_resources ${CMAKE_CURRENT_LIST_DIR}/../resources)
install(FILES ${tapwarden_resources}/tapwarden.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${tapwarden_resources}/tapwarden.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${tapwarden_resources}/io.github.tapwarden.Tapwarden.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# Not CMAKE_INSTALL_LIBDIR: that is lib/<triplet> on Debian, where systemd does not look.
install(FILES ${tapwarden_resources}/tapwarden.service DESTINATION lib/systemd/user)

# Man pages are installed compressed; -n keeps the date out, so the same page gives the same file.
set(tapwarden_manpage ${PROJECT_BINARY_DIR}/tapwarden.1.gz)
add_custom_command(OUTPUT ${tapwarden_manpage}
  COMMAND gzip -9n -c ${tapwarden_resources}/tapwarden.1 > ${tapwarden_manpage}
  DEPENDS ${tapwarden_resources}/tapwarden.1
  VERBATIM)
add_custom_target(tapwarden_manpage ALL DEPENDS ${tapwarden_manpage})
install(FILES ${tapwarden_manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# `make package` (or `cpack` in the build directory): a Debian package of what is installed
# above. Its dependencies are found by dpkg-shlibdeps from the libraries the program links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tapwarden)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tapwarden")
set(CPACK_PACKAGE_CONTACT "Tapwarden maintainers <maintainers@users.noreply.c-seed-18072a45.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Watch a USB serial buzzer box and report each press to the game server")
set(CPACK_PACKAGE_DESCRIPTION [[
Tapwarden watches a USB serial buzzer box during a quiz: it logs every byte
the box sends, plays a short sound for each press and reports the press to
the game server with one HTTP request. It reconnects when the box is
unplugged, remembers its settings, and can run without a window as a
systemd user service.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

# Drives the real window with the test fixtures (a pseudo-terminal, a local HTTP server).
if(BUILD_TESTING)
  add_executable(tapwarden_screenshot ${CMAKE_CURRENT_LIST_DIR}/screenshot/main.cpp)
  target_link_libraries(tapwarden_screenshot PRIVATE tapwarden_testsupport)
endif()
