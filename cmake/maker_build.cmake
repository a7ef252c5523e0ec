# The board maker's build options, each off by default and free to combine with the others
# and with the signed build (QUOR_TRUSTED_KEYS):
#   QUOR_BOARD_HARDWARE=01:02:03:04[,01:02:03:05...]  the hardware identities the updater
#                                                    accepts; a packet for any other is refused
#   QUOR_CHECK_FIRST=ON                             the whole packet is checked before any of
#                                                    it is acted on; every signed build does so
# Each option is named in the updater's version string, which `strings` shows on a board's
# copy and the footprint checks read. Without any of them the updater is the default program,
# byte for byte.
set(QUOR_BOARD_HARDWARE "" CACHE STRING
    "Hardware identities the updater accepts, HH:HH:HH:HH[,HH:HH:HH:HH...]; empty: every packet's")
option(QUOR_CHECK_FIRST "Check the whole packet before acting on any of it (every signed build does)" OFF)

# Writes the table of accepted hardware identities; sets out_text to the list as the version
# string names it (lower-case hex, in the order given).
function(quor_write_board_hardware list header out_text)
  string(REPLACE "," ";" ids "${list}")
  set(rows "")
  set(names "")
  # Every item counts, an empty one too: it is refused like any other that is not four bytes.
  foreach(id IN LISTS ids)
    string(STRIP "${id}" id)
    string(TOLOWER "${id}" id)
    if(NOT id MATCHES "^([0-9a-f][0-9a-f]):([0-9a-f][0-9a-f]):([0-9a-f][0-9a-f]):([0-9a-f][0-9a-f])$")
      message(FATAL_ERROR "QUOR_BOARD_HARDWARE: '${id}' is not four hex bytes HH:HH:HH:HH")
    endif()
    string(APPEND rows "    {{0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}, 0x${CMAKE_MATCH_3}, 0x${CMAKE_MATCH_4}}},\n")
    list(APPEND names "${id}")
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "QUOR_BOARD_HARDWARE: no hardware identity in '${list}'")
  endif()
  string(REPLACE ";" "," names "${names}")
  message(STATUS "Board maker's build: hardware ${names}")
  string(CONCAT text "// Generated from QUOR_BOARD_HARDWARE: the hardware identities this updater accepts.\n"
           "#pragma once\n\n#include \"check/rules.h\"\n\n"
           "constexpr hardware_id BOARD_HARDWARE[] = {\n${rows}};\n")
  quor_write_if_different(${header} "${text}")
  set(${out_text} "${names}" PARENT_SCOPE)
endfunction()

# Writes the text that the updater's version string carries after its version: nothing for
# the default build, else " (signed: 2 keys; hardware 01:02:03:04; checks first)" with the
# options that are on. The whole version string is the global property
# QUOR_UPDATER_VERSION_TEXT, for the checks that look for it in the binary.
function(quor_write_updater_features header)
  set(text "")
  if(ARGN)
    string(REPLACE ";" "; " features "${ARGN}")
    set(text " (${features})")
  endif()
  quor_write_if_different(${header}
    "// Generated: the board maker's options this updater is built with, as its version string names them.\n#pragma once\n\n#define QUOR_UPDATER_FEATURES \"${text}\"\n")
  set_property(GLOBAL PROPERTY QUOR_UPDATER_VERSION_TEXT "quor_fwupd ${PROJECT_VERSION}${text}")
endfunction()

# A generated header that is rewritten only when it changes, so nothing rebuilds for nothing.
function(quor_write_if_different file text)
  file(WRITE ${file}.new "${text}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()
