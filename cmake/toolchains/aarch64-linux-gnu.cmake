# Cross-compiles for 64-bit ARM Linux (arm64) with Debian's
# g++-aarch64-linux-gnu; tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WORKBOOK_TRIPLE aarch64-linux-gnu)
set(WORKBOOK_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
