# cmake -DFILE=<shared library> [-DALLOW_C=<name;...>] -P CheckExportedSymbols.cmake
#
# Holds a library to the API it means to export (cmake/libhotstart.map): every
# symbol it defines in its dynamic table must be a name of namespace hotstart,
# or the type information, virtual table, VTT, thunk or guard variable of one,
# or one of the C names ALLOW_C lists. Decides on the mangled names, as the
# map does (a demangled function template name begins with its return type,
# "hotstart::TimerNode* std::__addressof<...>"), and names the offenders
# demangled. Prints how many symbols of each kind the library exports; fails
# naming the first few that it should not.
cmake_minimum_required(VERSION 3.25)
if(NOT FILE)
  message(FATAL_ERROR "usage: cmake -DFILE=<library> [-DALLOW_C=...] -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

# The same table twice, in the table's order (-p): mangled and demangled.
foreach(form mangled demangled)
  set(flags -D --defined-only -p)
  if(form STREQUAL "demangled")
    list(APPEND flags -C)
  endif()
  execute_process(COMMAND nm ${flags} "${FILE}" OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm ${flags} ${FILE} failed (${result}): ${error}")
  endif()
  # One symbol a line, "address type name". A demangled name may hold ";" and
  # square brackets, which a CMake list would split on or not split inside:
  # both are replaced before the lines become a list, and put back for the
  # message.
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" ${form} "${text}")
endforeach()
list(LENGTH mangled count)
list(LENGTH demangled demangled_count)
if(count EQUAL 0 OR NOT count EQUAL demangled_count)
  message(FATAL_ERROR "nm -D ${FILE} listed ${count} symbols mangled and ${demangled_count} demangled")
endif()

# A name in hotstart: N, the member function qualifiers, 8hotstart.
set(in "N[rVK]*[RO]?8hotstart")
set(kinds function typeinfo typeinfo_name vtable vtt thunk guard c)
set(pattern_function "^_ZZ?${in}")
set(pattern_typeinfo "^_ZTIN8hotstart")
set(pattern_typeinfo_name "^_ZTSN8hotstart")
set(pattern_vtable "^_ZT[VC]N8hotstart")
set(pattern_vtt "^_ZTTN8hotstart")
set(pattern_thunk "^_ZT[hvc][^N]*${in}")
set(pattern_guard "^_Z(GVZ?${in}|T[HW]N8hotstart)")
foreach(kind IN LISTS kinds)
  set(count_${kind} 0)
endforeach()
set(stray_count 0)
set(stray "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET mangled ${i} line)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  set(kind "")
  foreach(k IN LISTS kinds)
    if(NOT k STREQUAL "c" AND name MATCHES "${pattern_${k}}")
      set(kind ${k})
      break()
    endif()
  endforeach()
  if(NOT kind AND name IN_LIST ALLOW_C)
    set(kind c)
  endif()
  if(kind)
    math(EXPR count_${kind} "${count_${kind}} + 1")
    continue()
  endif()
  math(EXPR stray_count "${stray_count} + 1")
  if(stray_count LESS_EQUAL 10)
    list(GET demangled ${i} shown)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" shown "${shown}")
    string(REPLACE "<semicolon>" ";" shown "${shown}")
    string(REPLACE "<open>" "[" shown "${shown}")
    string(REPLACE "<close>" "]" shown "${shown}")
    string(APPEND stray "\n  ${shown}")
  endif()
endforeach()

if(stray_count GREATER 0)
  # Indented, so CMake prints the lines as they are rather than wrapping them.
  message(FATAL_ERROR "\n  ${FILE} exports ${count} symbols, ${stray_count} of them outside namespace hotstart; the first:${stray}")
endif()
message(STATUS "${FILE} exports ${count} symbols, all of namespace hotstart: "
  "${count_function} functions and variables, ${count_typeinfo} typeinfo, ${count_typeinfo_name} typeinfo names, "
  "${count_vtable} vtables, ${count_vtt} VTTs, ${count_thunk} thunks, ${count_guard} guard variables, ${count_c} C names")
