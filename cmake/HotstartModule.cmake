# hotstart_module(NAME [DEPS folder...] [LIBS target...])
#
# One folder under src/ is one static library, hs_NAME, built from every .cpp
# in it. DEPS are the modules whose headers it includes; each must be declared
# before it, so the modules form a graph without cycles and a static link
# needs every archive once. Tests under tests/NAME/ become one GoogleTest
# executable, test_NAME.
set(HOTSTART_MODULES "" CACHE INTERNAL "")

function(hotstart_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(hs_${name} STATIC ${sources})
  # Hidden unless marked HOTSTART_API (hotstart/export.h): libhotstart exports
  # the public headers' API and nothing of the system's insides.
  set_target_properties(hs_${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # The public headers (include/hotstart/) for whoever links the module; the
  # internal ones (src/) for the system's own modules and their tests only.
  target_include_directories(hs_${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set(deps "")
  foreach(d IN LISTS M_DEPS)
    if(NOT TARGET hs_${d})
      message(FATAL_ERROR "module ${name} depends on ${d}, which is not declared before it: modules point one way")
    endif()
    list(APPEND deps hs_${d})
  endforeach()
  target_link_libraries(hs_${name} PUBLIC ${deps} ${M_LIBS})
  string(REPLACE ";" "," dep_list "${M_DEPS}")
  set_property(GLOBAL APPEND PROPERTY HOTSTART_MODULE_GRAPH "${name}=${name}=${dep_list}")
  # In link order: each module before the ones it depends on, so a link of
  # them all names none a second time.
  set_property(CACHE HOTSTART_MODULES PROPERTY VALUE "hs_${name};${HOTSTART_MODULES}")
  set_property(GLOBAL APPEND PROPERTY HOTSTART_MODULE_LIBS ${M_LIBS})

  if(HOTSTART_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
    if(tests)
      add_executable(test_${name} ${tests} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
      target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
      target_link_libraries(test_${name} PRIVATE hs_test_support hs_${name} GTest::gtest GTest::gmock)
      if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
        # A thread-safe death test starts the program again: through the emulator.
        hotstart_runnable(self test_${name})
        target_compile_definitions(test_${name} PRIVATE HOTSTART_TEST_SELF="${self}")
      endif()
      gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
        PROPERTIES ENVIRONMENT "HOTSTART_SOURCE_DIR=${PROJECT_SOURCE_DIR};HOTSTART_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endif()
  endif()
endfunction()

# libhotstart: every module in one shared library, so that game code loaded at
# run time links against the same symbols (and the same singletons) as the
# player. It exports the hotstart namespace only (cmake/libhotstart.map): the
# archives are built with hidden visibility, and the map keeps the template
# instantiations of the standard library, fmt and JSON, which come out with
# default visibility, to the library. The soname carries the ABI version:
# while the major version is 0 every minor version may break the ABI and has a
# soname of its own (libhotstart.so.0.2); from 1.0 on, the major version.
function(hotstart_shared_library)
  list(REMOVE_ITEM HOTSTART_MODULES "")
  add_library(hotstart SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  get_property(libs GLOBAL PROPERTY HOTSTART_MODULE_LIBS)
  # Whole archives: the game's code may use any symbol, not only those the
  # player happens to reference. Named as targets, so a changed archive
  # relinks the library.
  target_link_libraries(hotstart PRIVATE "-Wl,--whole-archive" ${HOTSTART_MODULES} "-Wl,--no-whole-archive")
  # The public headers include the standard library only: what the modules
  # link stays inside libhotstart, and a game or host needs none of it.
  target_link_libraries(hotstart PRIVATE ${libs} PUBLIC Threads::Threads)
  target_include_directories(hotstart PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  set(map ${PROJECT_SOURCE_DIR}/cmake/libhotstart.map)
  target_link_options(hotstart PRIVATE "LINKER:--version-script=${map}")
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  else()
    set(soversion ${PROJECT_VERSION_MAJOR})
  endif()
  set_target_properties(hotstart PROPERTIES LINK_DEPENDS ${map}
    VERSION ${PROJECT_VERSION} SOVERSION ${soversion})
  if(HOTSTART_TESTS)
    file(GLOB support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
    list(REMOVE_ITEM support ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
    add_library(hs_test_support STATIC ${support} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    target_include_directories(hs_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(hs_test_support PUBLIC hs_engine GTest::gtest Threads::Threads hs::httplib)
    # Stack traces give hidden frames as object and offset; the tests resolve them.
    target_compile_definitions(hs_test_support PRIVATE HOTSTART_ADDR2LINE="${CMAKE_ADDR2LINE}")
  endif()
endfunction()

# hs_throw_site (hotstart::throw_site): the throw-site recorder, for programs
# that want an exception logged with the stack of the code that threw. Linked
# into an executable, it puts itself in front of the C++ runtime's
# __cxa_throw and registers with the log; without it the log shows where an
# exception was caught. Opt-in, because every throw in the process then pays
# for a backtrace. It names no hotstart library: it goes beside libhotstart
# (the player) or the modules a test links.
function(hotstart_throw_site_library)
  add_library(hs_throw_site STATIC ${PROJECT_SOURCE_DIR}/src/throw_site/throw_hook.cpp)
  add_library(hotstart::throw_site ALIAS hs_throw_site)
  target_include_directories(hs_throw_site PRIVATE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  set_target_properties(hs_throw_site PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # The archive's one object is taken even when nothing on the link line
  # throws, and its __cxa_throw is in the program's dynamic symbols, so the
  # throws of libhotstart and the C++ runtime reach it too.
  target_link_options(hs_throw_site INTERFACE "LINKER:--undefined=hotstart_throw_site_recorder"
    "LINKER:--export-dynamic-symbol=__cxa_throw")
  target_link_libraries(hs_throw_site INTERFACE ${CMAKE_DL_LIBS})
  set_property(GLOBAL APPEND PROPERTY HOTSTART_MODULE_GRAPH "throw_site=throw_site=engine")
endfunction()
