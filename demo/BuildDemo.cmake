# Builds the demo's packaged app and its later resource versions.
#   cmake -DHOTSTART=... -DGAME_V1=... -DGAME_V3=... -DSOURCE_DIR=... -DDEMO_DIR=... [-DEMULATOR=...] -P BuildDemo.cmake
# EMULATOR runs a cross-built tool on the build machine (qemu-aarch64).
#
# DEMO_DIR/
#   keys/            the signing key pair (the private key never enters app/)
#   stage/vN/        content of version N: demo/content, its overlay, the signed code
#   resources/vN/    `hotstart pack` of stage/vN
#   app/             the packaged app: version 1, app.json with the public key,
#                    host.json, channel_myConfig.xml, Resources/gameVersion.txt
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "demo: `${ARGN}` failed (${rc}):\n${out}${err}")
  endif()
endfunction()

set(hotstart ${EMULATOR} ${HOTSTART})

set(keys ${DEMO_DIR}/keys)
if(NOT EXISTS ${keys}/private.key OR NOT EXISTS ${keys}/public.key)
  file(MAKE_DIRECTORY ${keys})
  run(${hotstart} keygen --out-private ${keys}/private.key --out-public ${keys}/public.key --force)
endif()
file(READ ${keys}/public.key public_key)
string(STRIP "${public_key}" public_key)

foreach(version 1 2 3)
  set(stage ${DEMO_DIR}/stage/v${version})
  file(REMOVE_RECURSE ${stage})
  file(COPY ${SOURCE_DIR}/demo/content/ DESTINATION ${stage})
  # Each version carries the changes of the versions before it. Copied file
  # by file with COPY_FILE: file(COPY) skips a file whose time stamp equals
  # the one it would replace, and in a fresh clone the overlay and the
  # content it replaces are checked out in the same second.
  if(version GREATER 1)
    foreach(earlier RANGE 2 ${version})
      set(overlay ${SOURCE_DIR}/demo/versions/${earlier})
      file(GLOB_RECURSE changed RELATIVE ${overlay} ${overlay}/*)
      foreach(file IN LISTS changed)
        get_filename_component(folder ${stage}/${file} DIRECTORY)
        file(MAKE_DIRECTORY ${folder})
        file(COPY_FILE ${overlay}/${file} ${stage}/${file})
      endforeach()
    endforeach()
  endif()
  # Version 3 ships new game code; 1 and 2 the first build of it.
  set(game ${GAME_V1})
  if(version EQUAL 3)
    set(game ${GAME_V3})
  endif()
  file(MAKE_DIRECTORY ${stage}/HotDate/hotDll)
  run(${hotstart} sign --key ${keys}/private.key --in ${game} --out ${stage}/HotDate/hotDll/Assembly-CSharp.dll.bytes)
  run(${hotstart} pack --content ${stage} --out ${DEMO_DIR}/resources/v${version} --clean --quiet)
endforeach()

set(app ${DEMO_DIR}/app)
file(REMOVE_RECURSE ${app} ${DEMO_DIR}/packaged-server)
file(MAKE_DIRECTORY ${app}/Resources)
file(COPY ${DEMO_DIR}/resources/v1/ DESTINATION ${app}/AssetBundles)
# The packaged copies of the version file and the manifest of version 1.
run(${hotstart} publish --resources ${DEMO_DIR}/resources/v1 --server ${DEMO_DIR}/packaged-server
    --res-version 1 --app-out ${app}/AssetBundles)
file(REMOVE_RECURSE ${DEMO_DIR}/packaged-server)

file(WRITE ${app}/app.json "{\n  \"appId\": \"hotstart.demo\",\n  \"appVersion\": \"1.0.0\",\n  \"settings\": {\n    \"webUrl\": \"http://127.0.0.1:9\",\n    \"codePublicKey\": \"${public_key}\"\n  }\n}\n")
file(WRITE ${app}/host.json "{\n  \"pfid\": \"kya\",\n  \"chid\": \"demo\",\n  \"configFiles\": { \"channel_myConfig.xml\": \"channel_myConfig.xml\" }\n}\n")
# `hotstart demo` writes the address of its server here in its copy of the app.
file(WRITE ${app}/channel_myConfig.xml "<config>\n  <entry key=\"postWeb\">http://127.0.0.1:9/check_version</entry>\n</config>\n")
file(WRITE ${app}/Resources/gameVersion.txt "1.0.0")
message(STATUS "demo: app in ${app}")
