# The installed package: libhotstart and libhotstart-window (the window
# renderer and the audio device, hotstart::window) with their soname links, the public
# headers, the throw-site recorder's archive, the CMake package that
# find_package(hotstart) reads (targets hotstart::hotstart and
# hotstart::throw_site; the tool and the player as hotstart::tool and
# hotstart::player), hotstart.pc and hotstart-throw-site.pc for pkg-config,
# and the player and the `hotstart` tool under bin, which find the library
# beside them through their RPATH ($ORIGIN/../lib).
#
#   cmake --install build/debug --prefix /opt/hotstart
#   find_package(hotstart REQUIRED)             # CMAKE_PREFIX_PATH=/opt/hotstart
#   target_link_libraries(game PRIVATE hotstart::hotstart)
#   target_link_libraries(client PRIVATE hotstart::hotstart hotstart::throw_site)
#
# The same names work when hotstart is added with add_subdirectory.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HOTSTART_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/hotstart CACHE STRING
  "Where the CMake package files go, under the prefix")

# The public headers use C++20 (coroutines, spans): whoever links the library
# compiles with it.
target_compile_features(hotstart PUBLIC cxx_std_20)
set_target_properties(hotstart PROPERTIES EXPORT_NAME hotstart)
set_target_properties(hotstart_cli PROPERTIES EXPORT_NAME tool)
set_target_properties(hotstart-player PROPERTIES EXPORT_NAME player)
add_library(hotstart::hotstart ALIAS hotstart)
add_executable(hotstart::tool ALIAS hotstart_cli)
add_executable(hotstart::player ALIAS hotstart-player)

file(RELATIVE_PATH _lib_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(hotstart-player hotstart_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_lib_from_bin}")

# The window library finds libhotstart beside it.
set_target_properties(hotstart_window PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS hotstart hotstart_window EXPORT hotstartTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT hotstart
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS hotstart-player hotstart_cli EXPORT hotstartTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT hotstart)
# The throw-site recorder goes into a program beside libhotstart (its link
# options come with the target).
set_target_properties(hs_throw_site PROPERTIES EXPORT_NAME throw_site)
install(TARGETS hs_throw_site EXPORT hotstartTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT hotstart)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/hotstart DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT hotstart FILES_MATCHING PATTERN "*.h")
install(EXPORT hotstartTargets NAMESPACE hotstart:: DESTINATION ${HOTSTART_INSTALL_CMAKEDIR} COMPONENT hotstart)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/hotstartConfig.cmake.in
  ${PROJECT_BINARY_DIR}/hotstartConfig.cmake INSTALL_DESTINATION ${HOTSTART_INSTALL_CMAKEDIR})
# 0.x: a minor version may change the interface, so only the same one matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/hotstartConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/hotstartConfig.cmake ${PROJECT_BINARY_DIR}/hotstartConfigVersion.cmake
  DESTINATION ${HOTSTART_INSTALL_CMAKEDIR} COMPONENT hotstart)

# hotstart.pc finds the prefix from its own place, so a moved prefix still works.
file(RELATIVE_PATH HOTSTART_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" HOTSTART_PC_PREFIX "\${pcfiledir}/${HOTSTART_PC_PREFIX}")
foreach(pc hotstart hotstart-throw-site hotstart-window)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT hotstart)
endforeach()
