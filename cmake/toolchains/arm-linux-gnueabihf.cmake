# Cross-compiles for 32-bit ARM Linux (armhf: ARMv7, hard float) with
# Debian's g++-arm-linux-gnueabihf; tests run under qemu-arm. armv7l is
# what such a machine's own uname -m says.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(WORKBOOK_TRIPLE arm-linux-gnueabihf)
set(WORKBOOK_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
