# Cross-building for a Debian multiarch target with clang --target: the
# dependencies are the target architecture's -dev packages under
# /usr/lib/<triple> (scripts/bootstrap-arm installs them), simdjson's comes
# from build/sysroot-<arch>, and programs built for the target run under
# qemu-user (tests, ctest's test discovery, the demo's packing steps).
#
# HOTSTART_CROSS_ARCH names the Debian architecture; the presets arm64 and
# armhf set it through cmake/toolchains/arm64.cmake and armhf.cmake.
if(HOTSTART_CROSS_ARCH STREQUAL "arm64")
  set(HOTSTART_CROSS_TRIPLE aarch64-linux-gnu)
  set(HOTSTART_CROSS_PROCESSOR aarch64)
  set(HOTSTART_CROSS_QEMU qemu-aarch64)
  set(HOTSTART_CROSS_LOADER /lib/ld-linux-aarch64.so.1)
  set(HOTSTART_CROSS_FLAGS "")
elseif(HOTSTART_CROSS_ARCH STREQUAL "armhf")
  # Debian's armhf baseline: ARMv7-A, Thumb-2, VFPv3-D16, hard float. off_t
  # and time_t are 32 bits there unless asked for 64: files past 2 GiB and
  # dates past 2038 need the two definitions.
  set(HOTSTART_CROSS_TRIPLE arm-linux-gnueabihf)
  set(HOTSTART_CROSS_PROCESSOR armv7l)
  set(HOTSTART_CROSS_QEMU qemu-arm)
  set(HOTSTART_CROSS_LOADER /lib/ld-linux-armhf.so.3)
  set(HOTSTART_CROSS_FLAGS "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
  # The files that use a library built with Debian 12's 32-bit time_t
  # (hotstart_cross_library_abi in cmake/HotstartCross.cmake).
  set(HOTSTART_CROSS_TIME32_FLAGS -U_TIME_BITS)
else()
  message(FATAL_ERROR "HOTSTART_CROSS_ARCH is \"${HOTSTART_CROSS_ARCH}\": use the arm64 or armhf toolchain file")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${HOTSTART_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${HOTSTART_CROSS_TRIPLE})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${HOTSTART_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${HOTSTART_CROSS_TRIPLE})
# The target's binutils (binutils-<triple>): clang --target finds its ld;
# ar, ranlib, nm, objcopy and readelf must read the target's objects too.
foreach(tool AR RANLIB NM OBJCOPY OBJDUMP READELF STRIP ADDR2LINE)
  string(TOLOWER ${tool} name)
  find_program(CMAKE_${tool} ${HOTSTART_CROSS_TRIPLE}-${name} REQUIRED)
endforeach()

# The target architecture's flags for every compile (the 32-bit target asks
# for 64-bit file offsets and time here).
set(CMAKE_C_FLAGS_INIT "${HOTSTART_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${HOTSTART_CROSS_FLAGS}")

# The host's root is the sysroot (multiarch), plus the unpacked simdjson.
get_filename_component(hotstart_source ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(hotstart_extra_root ${hotstart_source}/build/sysroot-${HOTSTART_CROSS_ARCH}/usr)
if(NOT EXISTS ${hotstart_extra_root}/include/simdjson.h)
  message(FATAL_ERROR "no simdjson for ${HOTSTART_CROSS_ARCH} in ${hotstart_extra_root}: run scripts/bootstrap-arm")
endif()
list(APPEND CMAKE_PREFIX_PATH ${hotstart_extra_root})
# pkg-config reads the target's .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${HOTSTART_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(hotstart_qemu ${HOTSTART_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${hotstart_qemu})
