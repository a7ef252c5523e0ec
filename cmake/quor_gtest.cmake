# GoogleTest for the tests, found before any folder defines one. A native build uses the
# installed GoogleTest. A cross build needs one built for the target: one installed in the
# target's root when there is one, else one built here from GoogleTest's sources, named by
# QUOR_GTEST_SOURCE_DIR and by default Debian's (package googletest).
set(QUOR_GTEST_SOURCE_DIR "" CACHE PATH
  "GoogleTest's sources, built for the target in a cross build (default: /usr/src/googletest)")
set(quor_gtest_sources ${QUOR_GTEST_SOURCE_DIR})
if(CMAKE_CROSSCOMPILING AND NOT quor_gtest_sources)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
      message(FATAL_ERROR "A cross build with tests needs GoogleTest built for the target: none is "
        "installed in the target's root and /usr/src/googletest is missing. Name GoogleTest's "
        "sources with -DQUOR_GTEST_SOURCE_DIR=<folder>, or build without tests "
        "(-DQUOR_BUILD_TESTS=OFF).")
    endif()
    set(quor_gtest_sources /usr/src/googletest)
  endif()
endif()

if(quor_gtest_sources)
  if(NOT EXISTS ${quor_gtest_sources}/CMakeLists.txt)
    message(FATAL_ERROR "QUOR_GTEST_SOURCE_DIR=${quor_gtest_sources} holds no GoogleTest sources (no CMakeLists.txt)")
  endif()
  add_subdirectory(${quor_gtest_sources} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)  # older GoogleTest sources define no namespaced names
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
