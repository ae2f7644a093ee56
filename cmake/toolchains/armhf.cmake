# 32-bit arm, Debian's armhf, with 64-bit off_t and time_t.
set(HOTSTART_CROSS_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
