# 32-bit big-endian PowerPC Linux: proves that packet and result bytes do not depend on the
# host's byte order. Another compiler prefix and a sysroot can be named on the command line
# (see linux_cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(QUOR_CROSS_TRIPLE powerpc-linux-gnu)
set(QUOR_CROSS_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
