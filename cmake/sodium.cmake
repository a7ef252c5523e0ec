# libsodium, linked statically wherever it is used, so that nothing of it is needed at run
# time. A cross build names the target's Debian package unpacked into its build folder
# (QUOR_SODIUM_ROOT); a host build finds the system's libsodium-dev. Without it the tools
# build without signing, and the signed updater cannot be built.
set(QUOR_SODIUM_ROOT "" CACHE PATH "Unpacked libsodium-dev of the target (usr/include, usr/lib/<triple>)")
if(QUOR_SODIUM_ROOT)
  file(GLOB sodium_archives ${QUOR_SODIUM_ROOT}/usr/lib/*/libsodium.a ${QUOR_SODIUM_ROOT}/usr/lib/libsodium.a)
  list(GET sodium_archives 0 sodium_archive)
  set(QUOR_SODIUM_LIBRARY ${sodium_archive} CACHE FILEPATH "" FORCE)
  set(QUOR_SODIUM_INCLUDE_DIR ${QUOR_SODIUM_ROOT}/usr/include CACHE PATH "" FORCE)
else()
  find_library(QUOR_SODIUM_LIBRARY NAMES libsodium.a)
  find_path(QUOR_SODIUM_INCLUDE_DIR sodium.h)
endif()

if(QUOR_SODIUM_LIBRARY AND QUOR_SODIUM_INCLUDE_DIR AND EXISTS ${QUOR_SODIUM_INCLUDE_DIR}/sodium.h)
  add_library(quor_sodium INTERFACE)
  target_include_directories(quor_sodium SYSTEM INTERFACE ${QUOR_SODIUM_INCLUDE_DIR})
  target_link_libraries(quor_sodium INTERFACE ${QUOR_SODIUM_LIBRARY})
endif()
