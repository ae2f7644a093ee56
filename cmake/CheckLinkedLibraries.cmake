# cmake -DFILE=<executable or library> [-DFORBID=<regex>] [-DREQUIRE=<regex>]
#       [-DFORBID_SYMBOLS=<regex>] [-DLDD=<command>] -P CheckLinkedLibraries.cmake
#
# Reads the shared libraries FILE loads (ldd, or LDD: for a cross-built FILE
# the target's loader under its emulator, "qemu-aarch64 /lib/ld-linux-aarch64.so.1 --list") and fails when one matches
# FORBID, or when none matches REQUIRE; and, for what is linked in statically
# (Dear ImGui), when a symbol FILE defines matches FORBID_SYMBOLS (nm).
if(NOT LDD)
  set(LDD ldd)
endif()
separate_arguments(ldd UNIX_COMMAND "${LDD}")
execute_process(COMMAND ${ldd} "${FILE}" OUTPUT_VARIABLE loaded ERROR_VARIABLE error RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT loaded MATCHES "libc\\.so")
  message(FATAL_ERROR "${LDD} ${FILE} failed (${result}): ${error}")
endif()
string(REGEX REPLACE "\n[ \t]*" ";" lines "${loaded}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[ \t]*([^ \t]+).*" "\\1" library "${line}")
  if(FORBID AND library MATCHES "${FORBID}")
    list(APPEND forbidden ${library})
  endif()
  if(REQUIRE AND library MATCHES "${REQUIRE}")
    set(required_found TRUE)
  endif()
endforeach()
if(forbidden)
  string(REPLACE ";" ", " forbidden "${forbidden}")
  message(FATAL_ERROR "${FILE} loads ${forbidden}")
endif()
if(REQUIRE AND NOT required_found)
  message(FATAL_ERROR "${FILE} loads no library matching ${REQUIRE}")
endif()
if(FORBID_SYMBOLS)
  # One pass of awk over nm's lines: their count (a symbol table nm could not
  # read must not pass for a clean one) and the first that matches. A CMake
  # regex over the whole text of a debug build's table takes a minute.
  execute_process(COMMAND nm -C --defined-only "${FILE}"
    COMMAND awk -v "pattern=${FORBID_SYMBOLS}" "{ n++ } !hit && $0 ~ pattern { hit = $0 } END { print n + 0; print hit }"
    OUTPUT_VARIABLE scan RESULTS_VARIABLE results)
  string(REGEX MATCH "^([0-9]+)\n([^\n]*)" scan "${scan}")
  set(count "${CMAKE_MATCH_1}")
  set(hit "${CMAKE_MATCH_2}")
  if(NOT results STREQUAL "0;0" OR NOT count GREATER 0)
    message(FATAL_ERROR "nm ${FILE} failed (${results}, ${count} symbols)")
  endif()
  if(NOT hit STREQUAL "")
    message(FATAL_ERROR "${FILE} defines ${hit}")
  endif()
endif()
message(STATUS "${FILE}: the libraries it loads pass")
