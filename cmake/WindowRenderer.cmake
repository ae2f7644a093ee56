# The window renderer, hs_uikit_window: the SDL files of src/uikit/window/sdl/
# when SDL2, SDL2_ttf and Dear ImGui were found (HotstartDependencies), the
# stand-in of src/uikit/window/unavailable/ otherwise. Their sources end in
# .cc, so the toolkit's *.cpp glob leaves them to this file. A library of its
# own above the toolkit: only what opens a window (libhotstart, the window
# tests) links SDL, not the `hotstart` tool or the other tests.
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
add_library(hs_uikit_window STATIC ${_window_sources})
# Hidden like every module: libhotstart exports what the public headers mark.
set_target_properties(hs_uikit_window PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(hs_uikit_window PUBLIC hs_engine hs_uikit ${_window_libs})
target_include_directories(hs_uikit_window PRIVATE ${PROJECT_SOURCE_DIR}/src)
set_property(GLOBAL APPEND PROPERTY HOTSTART_MODULE_GRAPH "uikit_window=uikit/window=engine,uikit")
set_property(CACHE HOTSTART_MODULES PROPERTY VALUE "hs_uikit_window;${HOTSTART_MODULES}")
set_property(GLOBAL APPEND PROPERTY HOTSTART_MODULE_LIBS ${_window_libs})

if(HOTSTART_TESTS AND _window_test_sources)
  add_executable(test_window ${_window_test_sources} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_include_directories(test_window PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_window PRIVATE hs_test_support hs_uikit_window hs_ui GTest::gtest GTest::gmock)
  gtest_discover_tests(test_window DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "HOTSTART_SOURCE_DIR=${PROJECT_SOURCE_DIR};HOTSTART_BINARY_DIR=${PROJECT_BINARY_DIR};SDL_VIDEODRIVER=offscreen")
endif()
