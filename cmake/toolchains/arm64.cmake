# 64-bit arm (aarch64), Debian's arm64.
set(HOTSTART_CROSS_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
