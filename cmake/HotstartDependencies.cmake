# Every dependency is a Debian package installed by scripts/bootstrap; nothing
# is downloaded at build time. Each is wrapped in an hs:: target so modules
# name what they use in one word.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(simdjson REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(pugixml REQUIRED)
find_package(CLI11 CONFIG REQUIRED)

add_library(hs::curl INTERFACE IMPORTED)
target_link_libraries(hs::curl INTERFACE CURL::libcurl)
add_library(hs::crypto INTERFACE IMPORTED)
target_link_libraries(hs::crypto INTERFACE OpenSSL::Crypto)
add_library(hs::sqlite INTERFACE IMPORTED)
target_link_libraries(hs::sqlite INTERFACE SQLite::SQLite3)
add_library(hs::zip INTERFACE IMPORTED)
target_link_libraries(hs::zip INTERFACE PkgConfig::LIBZIP)
add_library(hs::simdjson INTERFACE IMPORTED)
target_link_libraries(hs::simdjson INTERFACE simdjson::simdjson)
add_library(hs::pugixml INTERFACE IMPORTED)
target_link_libraries(hs::pugixml INTERFACE pugixml::pugixml)

# Debian ships cpp-httplib compiled: the header declares, the library defines.
pkg_check_modules(HS_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(hs::httplib INTERFACE IMPORTED)
target_link_libraries(hs::httplib INTERFACE PkgConfig::HS_HTTPLIB)

if(HOTSTART_TESTS)
  find_package(GTest REQUIRED)
endif()
if(HOTSTART_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The window renderer (optional): SDL2 and SDL2_ttf draw the widgets, Dear
# ImGui the immediate GUI, stb_image_write (through imgui's stb) saves frames.
# Without them the build goes on and `--ui window` says it is not available.
option(HOTSTART_WINDOW "Build the window renderer when SDL2, SDL2_ttf and Dear ImGui are found" ON)
set(HOTSTART_HAVE_WINDOW OFF)
if(HOTSTART_WINDOW)
  pkg_check_modules(HS_SDL QUIET IMPORTED_TARGET GLOBAL sdl2 SDL2_ttf imgui)
  if(HS_SDL_FOUND)
    set(HOTSTART_HAVE_WINDOW ON)
    add_library(hs::sdl INTERFACE IMPORTED)
    target_link_libraries(hs::sdl INTERFACE PkgConfig::HS_SDL)
    message(STATUS "hotstart: window renderer on (SDL2 ${HS_SDL_sdl2_VERSION}, SDL2_ttf ${HS_SDL_SDL2_ttf_VERSION}, Dear ImGui ${HS_SDL_imgui_VERSION})")
  else()
    message(STATUS "hotstart: window renderer off: SDL2, SDL2_ttf or Dear ImGui not found (libsdl2-dev libsdl2-ttf-dev libimgui-dev, see scripts/bootstrap)")
  endif()
else()
  message(STATUS "hotstart: window renderer off (HOTSTART_WINDOW=OFF)")
endif()
