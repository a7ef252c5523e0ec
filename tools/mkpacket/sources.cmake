# The packet builder's code, listed once for its own build and for the fuzz project.
# The library: building, compressing, checking packets and the values of the options.
set(QUOR_BUILDER_SOURCES
  build_refusals.cpp
  elf_identity.cpp
  lz77_compress.cpp
  packet_builder.cpp
  packet_check.cpp
  response_files.cpp
  run_check.cpp
  sign_placement.cpp
  values.cpp)
# The commands that read packets, and what every command reports through.
set(QUOR_READING_COMMAND_SOURCES
  check_command.cpp
  cli.cpp
  json_writer.cpp
  list_command.cpp
  packet_json.cpp)
# The rest of quor_mkpacket.
set(QUOR_MKPACKET_SOURCES
  ${QUOR_READING_COMMAND_SOURCES}
  build_command.cpp
  keys_command.cpp
  quor_mkpacket.cpp
  sign_command.cpp)
foreach(list QUOR_BUILDER_SOURCES QUOR_READING_COMMAND_SOURCES QUOR_MKPACKET_SOURCES)
  list(TRANSFORM ${list} PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
endforeach()
