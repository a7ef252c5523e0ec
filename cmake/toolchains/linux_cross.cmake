# The part that every Linux cross toolchain file here shares; the file that includes it sets
# CMAKE_SYSTEM_PROCESSOR, QUOR_CROSS_TRIPLE (Debian's cross compilers) and QUOR_CROSS_QEMU.
# A vendor SDK is named on the command line:
#   -DQUOR_CROSS_PREFIX=/opt/sdk/bin/arm-vendor-linux-gnueabihf-   compilers <prefix>gcc, <prefix>g++
#   -DCMAKE_SYSROOT=/opt/sdk/sysroot                               the target's root file system
# By default the compilers are Debian's <triple>-gcc and <triple>-g++, with the target's
# libraries in /usr/<triple>.
set(CMAKE_SYSTEM_NAME Linux)
set(QUOR_CROSS_PREFIX "${QUOR_CROSS_TRIPLE}-" CACHE STRING
  "Prefix of the cross compilers, a folder in front of it when they are not on PATH")
# The compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUOR_CROSS_PREFIX)
set(CMAKE_C_COMPILER ${QUOR_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${QUOR_CROSS_PREFIX}g++)

if(CMAKE_SYSROOT)
  set(quor_target_root ${CMAKE_SYSROOT})
else()
  set(quor_target_root /usr/${QUOR_CROSS_TRIPLE})
endif()
set(CMAKE_FIND_ROOT_PATH ${quor_target_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUOR_CROSS_QEMU} -L ${quor_target_root})
