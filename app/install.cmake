# Desktop integration of the window, and the program that makes the README's screenshot.
# Included from the top CMakeLists.txt after the tests, so BUILD_TESTING is known.
set(tapwarden_resources ${CMAKE_CURRENT_LIST_DIR}/../resources)
install(FILES ${tapwarden_resources}/tapwarden.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${tapwarden_resources}/tapwarden.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Drives the real window with the test fixtures (a pseudo-terminal, a local HTTP server).
if(BUILD_TESTING)
  add_executable(tapwarden_screenshot ${CMAKE_CURRENT_LIST_DIR}/screenshot/main.cpp)
  target_link_libraries(tapwarden_screenshot PRIVATE tapwarden_testsupport)
endif()
