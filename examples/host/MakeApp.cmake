# The app and its versions, made with the `hotstart` tool:
#   cmake -DHOTSTART=<tool> -DGAME=<game module> -DSOURCE_DIR=<this folder> -DOUT=<build> -P MakeApp.cmake
# Version N is content/ with versions/2..N laid over it, and the game's code
# signed into HotDate/hotDll/.
cmake_minimum_required(VERSION 3.25)

function(hotstart)
  execute_process(COMMAND ${HOTSTART} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "hotstart ${command} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

set(keys ${OUT}/keys)
if(NOT EXISTS ${keys}/private.key)
  file(MAKE_DIRECTORY ${keys})
  hotstart(keygen --out-private ${keys}/private.key --out-public ${keys}/public.key --force)
endif()
file(READ ${keys}/public.key public_key)
string(STRIP "${public_key}" public_key)

foreach(version 1 2)
  set(stage ${OUT}/stage/v${version})
  file(REMOVE_RECURSE ${stage})
  file(COPY ${SOURCE_DIR}/content/ DESTINATION ${stage})
  # File by file: file(COPY) skips a file as old as the one it replaces,
  # which a fresh checkout makes likely.
  if(version GREATER 1)
    foreach(overlay RANGE 2 ${version})
      file(GLOB_RECURSE changed RELATIVE ${SOURCE_DIR}/versions/${overlay} ${SOURCE_DIR}/versions/${overlay}/*)
      foreach(file IN LISTS changed)
        get_filename_component(folder ${stage}/${file} DIRECTORY)
        file(MAKE_DIRECTORY ${folder})
        file(COPY_FILE ${SOURCE_DIR}/versions/${overlay}/${file} ${stage}/${file})
      endforeach()
    endforeach()
  endif()
  file(MAKE_DIRECTORY ${stage}/HotDate/hotDll)
  hotstart(sign --key ${keys}/private.key --in ${GAME} --out ${stage}/HotDate/hotDll/Assembly-CSharp.dll.bytes)
  hotstart(pack --content ${stage} --out ${OUT}/resources/v${version} --clean --quiet)
endforeach()

# The app ships version 1: its bundles, and the version file and manifest
# that `publish --app-out` writes beside them.
set(app ${OUT}/app)
file(REMOVE_RECURSE ${app} ${OUT}/scratch-server)
file(COPY ${OUT}/resources/v1/ DESTINATION ${app}/AssetBundles)
hotstart(publish --resources ${OUT}/resources/v1 --server ${OUT}/scratch-server --res-version 1 --app-out ${app}/AssetBundles)
file(REMOVE_RECURSE ${OUT}/scratch-server)
file(WRITE ${app}/Resources/gameVersion.txt "1.0.0")
file(WRITE ${app}/app.json "{\n  \"appId\": \"hotstart.example.host\",\n  \"appVersion\": \"1.0.0\",\n  \"settings\": { \"codePublicKey\": \"${public_key}\" }\n}\n")
