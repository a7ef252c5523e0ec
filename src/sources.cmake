# The updater's code, listed once for the updater's own build and for the fuzz project.
set(QUOR_CORE_SOURCES
  flash/components.cpp
  flash/flash.cpp
  lz/bit_file.cpp
  lz/extract.cpp
  lz/lz77.cpp
  main/run.cpp
  main/self_update.cpp
  main/version_gate.cpp
  md5/md5.cpp
  options.cpp
  packet/listing.cpp
  packet/packet.cpp
  replacing_file.cpp
  trace/trace.cpp)
# The board maker's builds: the hardware list, the check before acting, and its digest
# check of the payloads for a build without keys.
set(QUOR_HARDWARE_SOURCES
  check/board_hardware.cpp)
set(QUOR_CHECK_FIRST_SOURCES
  check/first_check.cpp)
set(QUOR_DIGEST_CHECK_SOURCES
  check/digest_check.cpp)
# The signed build's check of the maker's signature.
set(QUOR_SIGN_SOURCES
  sign/kvt_area_stream.cpp
  sign/packet_signature.cpp)
# Unit tests, each beside the code it tests.
set(QUOR_UNIT_TEST_SOURCES
  flash/flash_test.cpp
  lz/bit_file_test.cpp
  lz/lz77_test.cpp
  main/run_test.cpp
  main/self_update_test.cpp
  check/rules_test.cpp
  md5/md5_test.cpp
  packet/packet_test.cpp)
list(TRANSFORM QUOR_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM QUOR_HARDWARE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM QUOR_CHECK_FIRST_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM QUOR_DIGEST_CHECK_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM QUOR_SIGN_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM QUOR_UNIT_TEST_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
