# Desktop integration of the window, the service, the man page and the Debian package. Included
# from the top CMakeLists.txt after the tests and the program's own install rule, so the program
# is in place for the steps below.
set(tapwarden_resources ${CMAKE_CURRENT_LIST_DIR}/../resources)
# The project has no site of its own: the address its AppStream id names.
set(tapwarden_homepage https://github.com/tapwarden/tapwarden)
set(tapwarden_contact "Tapwarden maintainers <maintainers@users.noreply.c-seed-18072a45.example>")
install(FILES ${tapwarden_resources}/tapwarden.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${tapwarden_resources}/tapwarden.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${tapwarden_resources}/io.github.tapwarden.tapwarden.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# Not CMAKE_INSTALL_LIBDIR: that is lib/<triplet> on Debian, where systemd does not look.
install(FILES ${tapwarden_resources}/tapwarden.service DESTINATION lib/systemd/user)

# Man pages and documents are installed compressed, as Debian has them; -n keeps the date out,
# so the same text gives the same file.
function(tapwarden_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  get_filename_component(name ${output} NAME)
  add_custom_target(tapwarden_${name} ALL DEPENDS ${output})
endfunction()

tapwarden_gzip(${tapwarden_resources}/tapwarden.1 ${PROJECT_BINARY_DIR}/tapwarden.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/tapwarden.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's doc folder: the licence as a DEP-5 copyright file (its text taken from
# LICENSE), the changelog (a native package's, so changelog.gz) and the README.
set(tapwarden_docdir ${CMAKE_INSTALL_DATADIR}/doc/tapwarden)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.+)")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDER\" before its terms")
endif()
set(tapwarden_copyright "${CMAKE_MATCH_1}")
# A DEP-5 licence text: each line indented by one space, an empty line written as " .".
string(STRIP "${CMAKE_MATCH_2}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " tapwarden_licence_text " ${licence}")
configure_file(${tapwarden_resources}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
tapwarden_gzip(${tapwarden_resources}/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
tapwarden_gzip(${PROJECT_SOURCE_DIR}/README.md ${PROJECT_BINARY_DIR}/README.md.gz)
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
              ${PROJECT_BINARY_DIR}/README.md.gz
        DESTINATION ${tapwarden_docdir})
# What lintian would flag wrongly, each with its reason.
install(FILES ${tapwarden_resources}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tapwarden)

# A stripped install (the package's) also drops the sections that dh_strip takes out: the
# compilers' notes, of no use to the program.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(
      COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:tapwarden>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# `make package` (or `cpack` in the build directory): a Debian package of what is installed
# above. Its dependencies are found by dpkg-shlibdeps from the libraries the program links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tapwarden)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tapwarden")
set(CPACK_PACKAGE_CONTACT ${tapwarden_contact})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Watch a USB serial buzzer box and report each press to the game server")
set(CPACK_PACKAGE_DESCRIPTION [[
Tapwarden watches a USB serial buzzer box during a quiz: it logs what
the box sends, plays a short sound for each press and reports the press to
the game server with one HTTP request. It reconnects when the box is
unplugged, remembers its settings, and can run without a window as a
systemd user service.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${tapwarden_homepage})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The chime plays through a pulse server; without one presses are still reported, so it is
# recommended rather than required (a headless board may have no sound at all).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
# libcurl's symbols say nothing of the options the notifier sets, so they would allow a libcurl
# without them. dpkg-shlibdeps takes the package's own word over the symbols from
# debian/shlibs.local in the directory it runs in, which CPack makes the staging directory
# (and removes again before the files are packed).
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/cpack-shlibs-local.cmake @ONLY CONTENT [[
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local"
     "libcurl 4 libcurl4 (>= @TAPWARDEN_CURL_MINIMUM@)\n")
]])
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/cpack-shlibs-local.cmake)
include(CPack)
