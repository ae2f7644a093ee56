# cmake -DSOURCE_DIR=<dir> -DMODULES=<name=folder=dep,dep;...> -P CheckModuleIncludes.cmake
#
# Holds the modules to the graph CMakeLists.txt states. A module's files are
# its internal ones under SOURCE_DIR/src/<folder> and its public headers under
# SOURCE_DIR/include/hotstart/<folder>; an include names a module by its folder
# either way ("util/DiffMap.h", "hotstart/assets/ResMgr.h"). Every quoted
# include of another module's header must name a module the including one
# lists in its DEPS, every listed module must be included somewhere, the
# modules' includes must form no cycle, and a public header includes no
# internal one (what a game includes must be installable on its own). A file
# belongs to the module with the longest folder that holds it (uikit/window is
# a module of its own inside uikit).
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT MODULES)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=... -DMODULES=name=folder=deps;... -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

set(names "")
foreach(entry IN LISTS MODULES)
  if(NOT entry MATCHES "^([^=]+)=([^=]+)=([^=]*)$")
    message(FATAL_ERROR "not name=folder=deps: ${entry}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(folder "${CMAKE_MATCH_2}")
  string(REPLACE "," ";" deps "${CMAKE_MATCH_3}")
  list(APPEND names ${name})
  set(folder_${name} "${folder}")
  set(deps_${name} "${deps}")
  set(used_${name} "")
endforeach()

# The module whose folder is the longest prefix of a path under src/ (empty: none).
function(owner path out)
  set(best "")
  set(best_length 0)
  foreach(n IN LISTS names)
    string(LENGTH "${folder_${n}}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${folder_${n}}/" AND length GREATER best_length)
      set(best ${n})
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(errors "")
foreach(name IN LISTS names)
  file(GLOB_RECURSE internal RELATIVE "${SOURCE_DIR}"
    "${SOURCE_DIR}/src/${folder_${name}}/*.h" "${SOURCE_DIR}/src/${folder_${name}}/*.cpp"
    "${SOURCE_DIR}/src/${folder_${name}}/*.cc")
  file(GLOB_RECURSE public RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/include/hotstart/${folder_${name}}/*.h")
  foreach(file IN LISTS internal public)
    string(REGEX REPLACE "^(src|include/hotstart)/" "" module_path "${file}")
    owner("${module_path}" file_owner)
    if(NOT file_owner STREQUAL name)
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      string(REGEX REPLACE "^hotstart/" "" header "${included}")
      if(file MATCHES "^include/" AND NOT included MATCHES "^hotstart/")
        list(APPEND errors "${file} is a public header and includes \"${included}\", which is not one")
      endif()
      owner("${header}" header_owner)
      if(header_owner STREQUAL "" OR header_owner STREQUAL name)
        continue()
      endif()
      list(APPEND used_${name} ${header_owner})
      if(NOT header_owner IN_LIST deps_${name})
        list(APPEND errors "${file} includes \"${included}\" of module ${header_owner}, which ${name} does not depend on")
      endif()
    endforeach()
  endforeach()
  foreach(dep IN LISTS deps_${name})
    if(NOT dep IN_LIST used_${name})
      list(APPEND errors "module ${name} lists ${dep} in its DEPS but includes none of its headers")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES used_${name})
endforeach()

# No cycle among the includes: take away, again and again, every module whose
# included modules are all taken away; what stays lies on a cycle.
set(left ${names})
set(progress TRUE)
while(left AND progress)
  set(progress FALSE)
  foreach(name IN LISTS left)
    set(ready TRUE)
    foreach(used IN LISTS used_${name})
      if(used IN_LIST left)
        set(ready FALSE)
      endif()
    endforeach()
    if(ready)
      list(REMOVE_ITEM left ${name})
      set(progress TRUE)
    endif()
  endforeach()
endwhile()
if(left)
  string(REPLACE ";" ", " left "${left}")
  list(APPEND errors "these modules include each other in a cycle, or include one that does: ${left}")
endif()

if(errors)
  string(REPLACE ";" "\n  " errors "${errors}")
  message(FATAL_ERROR "modules point one way (DEPS in CMakeLists.txt):\n  ${errors}")
endif()
list(LENGTH names count)
message(STATUS "${count} modules include only the modules they depend on")
