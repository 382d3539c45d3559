# `cmake --install build --prefix <dir>`: the program as a Linux desktop
# program. The executable and its vdeck link go to bin/, the desktop object
# to the program's own lib folder (where the executable looks for it when it
# is not beside it), with the desktop entry, the icon in the hicolor sizes
# of application menus and trays, and the AppStream metainfo. Included from
# this folder's CMakeLists.txt after desktop.cmake.
include(GNUInstallDirs)

set(VDECK_DESKTOP_LIBDIR ${CMAKE_INSTALL_LIBDIR}/velmont-deck)
file(RELATIVE_PATH VDECK_LIBDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/velmont-deck)
target_compile_definitions(velmont-deck PRIVATE VDECK_INSTALLED_LIBDIR="${VDECK_LIBDIR_FROM_BINDIR}")

install(TARGETS velmont-deck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The link as it stands in the build folder: a relative link to velmont-deck.
install(FILES $<TARGET_FILE_DIR:velmont-deck>/vdeck DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS velmont-deck-desktop LIBRARY DESTINATION ${VDECK_DESKTOP_LIBDIR})

set(VDECK_DATA ${CMAKE_CURRENT_SOURCE_DIR}/data)
install(FILES ${VDECK_DATA}/velmont-deck.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VDECK_DATA}/com.corbel.velmont-deck.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# --- the icon, drawn from the web UI's logo --------------------------------------
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(VDECK_LOGO ${PROJECT_SOURCE_DIR}/ui/src/assets/logo.svg)
set(VDECK_ICON_SIZES 16 22 24 32 48 64 128 256)
set(VDECK_ICONS)
foreach(size IN LISTS VDECK_ICON_SIZES)
  set(dir ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps)
  add_custom_command(
    OUTPUT ${dir}/velmont-deck.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${dir}/velmont-deck.png ${VDECK_LOGO}
    DEPENDS ${VDECK_LOGO}
    VERBATIM)
  list(APPEND VDECK_ICONS ${dir}/velmont-deck.png)
  install(FILES ${dir}/velmont-deck.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(velmont-deck-icons ALL DEPENDS ${VDECK_ICONS})
install(FILES ${VDECK_LOGO} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME velmont-deck.svg)

if(VDECK_BUILD_TESTS)
  # Installed into a fresh prefix: the entry and the metainfo validate, every
  # icon is there in its size, and the installed program runs from there.
  add_test(NAME installed_program
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-install.sh ${CMAKE_BINARY_DIR} ${VDECK_ICON_SIZES})
  set_tests_properties(installed_program PROPERTIES TIMEOUT ${VDECK_TEST_TIMEOUT})
endif()
