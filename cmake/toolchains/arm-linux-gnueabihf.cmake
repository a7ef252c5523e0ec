# 32-bit ARM hard-float Linux, the board's kind. Another compiler prefix and a sysroot can be
# named on the command line (see linux_cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUOR_CROSS_TRIPLE arm-linux-gnueabihf)
set(QUOR_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
