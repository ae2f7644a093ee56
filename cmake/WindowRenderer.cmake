# The window renderer and the audio device sink: the SDL files of
# src/uikit/window/sdl/ when SDL2, SDL2_ttf and Dear ImGui were found
# (HotstartDependencies), the stand-in of src/uikit/window/unavailable/
# otherwise, and the entry of src/uikit/window/entry/. Their sources end in
# .cc, so the toolkit's *.cpp glob leaves them to this file. Included after
# libhotstart, which they are not part of: libhotstart links no SDL.
#
#   hotstart_window (hotstart::window)  libhotstart-window.so, on top of
#                   libhotstart; what the player loads (dlopen) for
#                   `--ui window` or the audio device, what a host links to
#                   open a window
#   hs_uikit_window the same objects as an archive over the engine and toolkit
#                   archives, for the window tests
#
# The tests of tests/uikit/window/ become test_window; they draw the
# launcher's windows (src/ui) and the error console (src/diagnostics).
set(_window_src ${PROJECT_SOURCE_DIR}/src/uikit/window)
set(_window_tests ${PROJECT_SOURCE_DIR}/tests/uikit/window)
if(HOTSTART_HAVE_WINDOW)
  file(GLOB _window_sources CONFIGURE_DEPENDS ${_window_src}/sdl/*.cc)
  file(GLOB _window_test_sources CONFIGURE_DEPENDS ${_window_tests}/sdl/*.cpp)
  set(_window_libs hs::sdl)
else()
  file(GLOB _window_sources CONFIGURE_DEPENDS ${_window_src}/unavailable/*.cc)
  file(GLOB _window_test_sources CONFIGURE_DEPENDS ${_window_tests}/unavailable/*.cpp)
  set(_window_libs "")
endif()
# Compiled once for both libraries; hidden like every module, so each exports
# what the public header marks.
add_library(hs_uikit_window_objects OBJECT ${_window_sources} ${_window_src}/entry/window_entry.cc)
set_target_properties(hs_uikit_window_objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(hs_uikit_window_objects PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(hs_uikit_window_objects PRIVATE hs_engine hs_uikit ${_window_libs})

add_library(hs_uikit_window STATIC $<TARGET_OBJECTS:hs_uikit_window_objects>)
target_link_libraries(hs_uikit_window PUBLIC hs_engine hs_uikit ${_window_libs})
set_property(GLOBAL APPEND PROPERTY HOTSTART_MODULE_GRAPH "uikit_window=uikit/window=engine,uikit")

# The shared library uses libhotstart's exported API only (--no-undefined
# holds it to that) and exports the namespace and its entry, as libhotstart's
# map does plus that one C name.
file(READ ${PROJECT_SOURCE_DIR}/cmake/libhotstart.map _map)
string(REPLACE "global:" "global:\n    hotstart_window_entry;" _map "${_map}")
set(_window_map ${PROJECT_BINARY_DIR}/libhotstart-window.map)
file(CONFIGURE OUTPUT ${_window_map} CONTENT "${_map}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/libhotstart.map)
add_library(hotstart_window SHARED $<TARGET_OBJECTS:hs_uikit_window_objects>)
add_library(hotstart::window ALIAS hotstart_window)
target_link_libraries(hotstart_window PUBLIC hotstart PRIVATE ${_window_libs} fmt::fmt)
target_link_options(hotstart_window PRIVATE "LINKER:--version-script=${_window_map}" ${HOTSTART_GAME_LINK_CHECK})
get_target_property(_soversion hotstart SOVERSION)
set_target_properties(hotstart_window PROPERTIES OUTPUT_NAME hotstart-window EXPORT_NAME window
  LINK_DEPENDS ${_window_map} VERSION ${PROJECT_VERSION} SOVERSION ${_soversion})

if(HOTSTART_TESTS AND _window_test_sources)
  add_executable(test_window ${_window_test_sources} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_include_directories(test_window PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_window PRIVATE hs_test_support hs_uikit_window hs_ui GTest::gtest GTest::gmock)
  gtest_discover_tests(test_window DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "HOTSTART_SOURCE_DIR=${PROJECT_SOURCE_DIR};HOTSTART_BINARY_DIR=${PROJECT_BINARY_DIR};SDL_VIDEODRIVER=offscreen")
endif()
