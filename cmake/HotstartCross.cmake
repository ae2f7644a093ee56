# hotstart_runnable(VAR TARGET): in VAR, the path a test starts TARGET's
# program by. Natively the program itself; cross-compiled, a script beside
# the build (BUILD/emulated/NAME) that runs it under the target's emulator
# (CMAKE_CROSSCOMPILING_EMULATOR, qemu-user), since the build machine cannot
# exec the target's programs directly. Tests that spawn the player or the
# tool take this path.
function(hotstart_runnable var target)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(wrapper "${PROJECT_BINARY_DIR}/emulated/$<TARGET_FILE_NAME:${target}>")
    get_property(done GLOBAL PROPERTY HOTSTART_RUNNABLE_${target})
    if(NOT done)
      set_property(GLOBAL PROPERTY HOTSTART_RUNNABLE_${target} ON)
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
      file(GENERATE OUTPUT "${wrapper}"
        CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${target}>\" \"$@\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
    set(${var} "${wrapper}" PARENT_SCOPE)
  else()
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
  endif()
endfunction()

# HOTSTART_LDD: the command that lists the libraries a program of the target
# loads: ldd, or cross-compiled, the target's loader (HOTSTART_CROSS_LOADER)
# under the emulator.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR AND HOTSTART_CROSS_LOADER)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  set(HOTSTART_LDD "${emulator} ${HOTSTART_CROSS_LOADER} --list")
else()
  set(HOTSTART_LDD ldd)
endif()

# hotstart_cross_library_abi(): on a 32-bit target built with a 64-bit
# time_t, the files that use a system library built with a 32-bit time_t
# compile with the library's (HOTSTART_CROSS_TIME32_FLAGS): Debian 12's armhf
# packages predate the 64-bit time transition. Two of the libraries have
# time_t in their ABI: cpp-httplib (httplib::Server keeps time_t members and
# its time-out setters take one: with _TIME_BITS=64 the class has another
# layout, and set_keep_alive_timeout(long long) does not link), and libzip
# (zip_stat_t has a time_t before the compression method and the CRC).
# libcurl, OpenSSL and SQLite take no time_t where the system calls them.
# Every file that includes their header is found here, so a new one cannot
# be missed.
function(hotstart_cross_library_abi)
  if(NOT HOTSTART_CROSS_TIME32_FLAGS)
    return()
  endif()
  file(GLOB_RECURSE sources ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/tools/*.cpp
    ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/apps/*.cpp ${PROJECT_SOURCE_DIR}/demo/*.cpp)
  # The project's headers that include them (a test's own transport, say)
  # make their includers users too.
  file(GLOB_RECURSE headers ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/tests/*.h
    ${PROJECT_SOURCE_DIR}/tools/*.h)
  set(names "httplib|zip")
  foreach(file IN LISTS headers)
    file(STRINGS ${file} includes REGEX "^#include [<\"](httplib|zip)\\.h[>\"]")
    if(includes)
      get_filename_component(name ${file} NAME_WE)
      string(APPEND names "|${name}")
    endif()
  endforeach()
  set(users "")
  foreach(file IN LISTS sources)
    file(STRINGS ${file} includes REGEX "^#include [<\"]([A-Za-z0-9_]+/)*(${names})\\.h[>\"]")
    if(includes)
      list(APPEND users ${file})
    endif()
  endforeach()
  list(LENGTH users count)
  message(STATUS "hotstart: ${count} files use cpp-httplib or libzip, built with their 32-bit time_t (${HOTSTART_CROSS_TIME32_FLAGS})")
  set_source_files_properties(${users} DIRECTORY ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tools
    PROPERTIES COMPILE_OPTIONS "${HOTSTART_CROSS_TIME32_FLAGS}")
endfunction()
