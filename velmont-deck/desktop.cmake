# The desktop: libvelmont-deck-desktop.so (the GTK 3 + WebKitGTK platform
# with the web UI embedded) and the velmont-deck executable, which links no
# GUI, HTTP or SQLite library and loads the shared object only for the
# desktop. Included from this folder's CMakeLists.txt.
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 egl keybinder-3.0 ayatana-appindicator3-0.1 libnotify libcurl x11 xtst)
find_library(XDO_LIBRARY xdo REQUIRED)

set(VDECK_ANALYTICS_HOST "" CACHE STRING "Analytics service address for a self-hosted key (empty: the key's region)")

# --- the web UI, built when its sources change and embedded as byte arrays ----
set(VDECK_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(VDECK_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
file(GLOB_RECURSE VDECK_UI_INPUTS CONFIGURE_DEPENDS ${VDECK_UI_DIR}/src/*)
list(FILTER VDECK_UI_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$|/src/test/")
list(APPEND VDECK_UI_INPUTS ${VDECK_UI_DIR}/index.html ${VDECK_UI_DIR}/vite.config.ts
  ${VDECK_UI_DIR}/tsconfig.json ${VDECK_UI_DIR}/package.json ${VDECK_UI_DIR}/package-lock.json)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/ui-dist.stamp
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-ui.sh ${VDECK_UI_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-dist.stamp
  DEPENDS ${VDECK_UI_INPUTS} ${PROJECT_SOURCE_DIR}/scripts/build-ui.sh
  COMMENT "Building the web UI"
  VERBATIM)

add_executable(embed_assets src/platform/gtk/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::SODIUM)

set(VDECK_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
add_custom_command(
  OUTPUT ${VDECK_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_assets ${VDECK_UI_DIST} ${VDECK_ASSETS_CPP}
  DEPENDS ${CMAKE_BINARY_DIR}/ui-dist.stamp embed_assets
  COMMENT "Embedding the web UI"
  VERBATIM)

# --- the GTK platform --------------------------------------------------------------
file(GLOB VDECK_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/gtk/*.cpp)
add_library(velmont_gtk STATIC ${VDECK_GTK_SOURCES} ${VDECK_ASSETS_CPP})
# The platform sees only platform/platform.hpp and the core, never the shell.
target_include_directories(velmont_gtk PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(velmont_gtk PUBLIC velmont_core velmont_http Threads::Threads PkgConfig::DESKTOP ${XDO_LIBRARY})
target_compile_definitions(velmont_gtk PRIVATE VDECK_ANALYTICS_HOST="${VDECK_ANALYTICS_HOST}")

add_library(velmont-deck-desktop SHARED src/desktop/desktop_main.cpp)
set_target_properties(velmont-deck-desktop PROPERTIES OUTPUT_NAME velmont-deck-desktop)
target_link_libraries(velmont-deck-desktop PRIVATE velmont_gtk velmont_shell)
# Only the entry point leaves the library.
target_link_options(velmont-deck-desktop PRIVATE -Wl,--exclude-libs,ALL)

add_executable(velmont-deck src/main.cpp)
# mimalloc first, so that its malloc and free stand before the C library's
# for the whole process, the desktop object included: a projection round
# spends a quarter of its instructions allocating, and glibc's per-thread
# arenas grow and shrink with every command.
target_link_libraries(velmont-deck PRIVATE mimalloc velmont_shell ${CMAKE_DL_LIBS})
# The shell's libraries bring SQLite along; the executable uses none of it
# and must not load it.
target_link_options(velmont-deck PRIVATE -Wl,--as-needed)
# vdeck must start about as fast as a C program: the C++ runtime linked in
# saves loading and relocating libstdc++ at every headless call. Only
# argc/argv cross into the desktop object, which has its own runtime.
target_link_options(velmont-deck PRIVATE -static-libstdc++ -static-libgcc)
add_dependencies(velmont-deck velmont-deck-desktop)
add_custom_command(TARGET velmont-deck POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink velmont-deck $<TARGET_FILE_DIR:velmont-deck>/vdeck
  VERBATIM)

if(VDECK_BUILD_TESTS)
  file(GLOB VDECK_DESKTOP_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/*_test.cpp)
  add_executable(velmont_desktop_tests ${VDECK_DESKTOP_TESTS} ${PROJECT_SOURCE_DIR}/velmont-core/tests/test_main.cpp)
  target_include_directories(velmont_desktop_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/velmont-core/tests)
  # The shell too, for the hand-over to a running instance.
  target_link_libraries(velmont_desktop_tests PRIVATE velmont_gtk velmont_shell GTest::gtest GTest::gmock)
  target_compile_definitions(velmont_desktop_tests PRIVATE
    VDECK_UI_DIST="${VDECK_UI_DIST}" VELMONT_DECK_BIN="$<TARGET_FILE:velmont-deck>")
  add_dependencies(velmont_desktop_tests velmont-deck)
  vdeck_discover_tests(velmont_desktop_tests)
endif()
