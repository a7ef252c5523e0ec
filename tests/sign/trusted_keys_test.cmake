# The trusted-keys file as the signed build's configure step reads it: base64 decoding, keys of
# quor_mkpacket's own form and PEM public keys mixed in one file, and the files it refuses.
# The keys are RFC 8032's first and second test keys and a key made in a SoftHSM2 token, with
# the bytes that openssl prints of them.
# usage: cmake -DSOURCE_DIR=<source tree> -DSCRATCH_DIR=<folder> -P trusted_keys_test.cmake
cmake_minimum_required(VERSION 3.18)
include(${SOURCE_DIR}/cmake/trusted_keys.cmake)

# One case in a cmake of its own, since a refused file ends the run that reads it.
if(DEFINED KEYS_FILE)
  quor_write_trusted_keys(${KEYS_FILE} ${HEADER} key_count)
  return()
endif()

# A case that fails says so and lets the others run; the script then ends with an error.
function(expect what got want)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${what}:\n  got  '${got}'\n  want '${want}'")
  endif()
endfunction()

# Base64 and the bytes it stands for; "" for text that is not base64.
function(expect_decoded text want)
  quor_base64_to_hex("${text}" hex)
  expect("base64 '${text}'" "${hex}" "${want}")
endfunction()
expect_decoded("TWFu" "4d616e")
expect_decoded("TWE=" "4d61")
expect_decoded("TQ==" "4d")
expect_decoded("TW\r\nFu" "4d616e")
expect_decoded("//79" "fffefd")
expect_decoded("TW*u" "")
expect_decoded("" "")

set(rfc1_pem "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC KEY-----\n")
set(token_pem "-----BEGIN PUBLIC KEY-----\r\nMCowBQYDK2VwAyEA/zbuthiTEpGlxcQE3\r\nM15bj5BVHkZDv9emXPLYhprUHM=\r\n-----END PUBLIC KEY-----\r\n")
set(rfc2_line "quor-ed25519-public 3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C rfc2\n")
set(rfc1_row "    {{0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a, }},\n")
set(token_row "    {{0xff, 0x36, 0xee, 0xb6, 0x18, 0x93, 0x12, 0x91, 0xa5, 0xc5, 0xc4, 0x04, 0xdc, 0xcd, 0x79, 0x6e, 0x3e, 0x41, 0x54, 0x79, 0x19, 0x0e, 0xff, 0x5e, 0x99, 0x73, 0xcb, 0x62, 0x1a, 0x6b, 0x50, 0x73, }},\n")
set(rfc2_row "    {{0x3d, 0x40, 0x17, 0xc3, 0xe8, 0x43, 0x89, 0x5a, 0x92, 0xb7, 0x0a, 0xa7, 0x4d, 0x1b, 0x7e, 0xbc, 0x9c, 0x98, 0x2c, 0xcf, 0x2e, 0xc4, 0x96, 0x8c, 0xc0, 0xcd, 0x55, 0xf1, 0x2a, 0xf4, 0x66, 0x0c, }},\n")

file(REMOVE_RECURSE ${SCRATCH_DIR})
file(MAKE_DIRECTORY ${SCRATCH_DIR})

# run_case(NAME CONTENT WANTED_MESSAGE): "" for a file that is taken, whose table is then
# returned in the variable table.
function(run_case name content wanted)
  set(keys ${SCRATCH_DIR}/${name}.pub)
  set(header ${SCRATCH_DIR}/${name}.h)
  file(WRITE ${keys} "${content}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DKEYS_FILE=${keys} -DHEADER=${header}
                          -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(wanted STREQUAL "")
    expect("${name}: result" "${result}" "0")
    set(table "")
    if(EXISTS ${header})
      file(READ ${header} text)
      string(REGEX REPLACE "^.*TRUSTED_KEYS\\[\\] = {\n(.*)};\n$" "\\1" table "${text}")
    endif()
    set(table "${table}" PARENT_SCOPE)
  else()
    # CMake wraps the lines of its error messages.
    string(REGEX REPLACE "[ \n]+" " " err "${err}")
    string(FIND "${err}" "${wanted}" at)
    if(result EQUAL 0 OR at LESS 0)
      message(SEND_ERROR "${name}: want a refusal with '${wanted}', got ${result}:\n${err}")
    endif()
  endif()
endfunction()

# Every key in file order, whatever its form; comments and blank lines passed over.
run_case(mixed "# release keys\n${rfc1_pem}\n${rfc2_line}token 01, exported:\n${token_pem}" "")
expect("mixed: table" "${table}" "${rfc1_row}${rfc2_row}${token_row}")
run_case(own_form_only "${rfc2_line}" "")
expect("own form: table" "${table}" "${rfc2_row}")

set(x25519_pem "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEAjUxBYaqLGDmuOrmbF70q3aI0OG4HHAhvQw8hCbtM+Vs=\n-----END PUBLIC KEY-----\n")
set(secret_pem "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n-----END PRIVATE KEY-----\n")
run_case(secret "${rfc1_pem}${secret_pem}" "holds a PEM PRIVATE KEY, not a PUBLIC KEY")
run_case(x25519 "${x25519_pem}" "is not an Ed25519 key")
run_case(no_end "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n" "has no END line")
run_case(short_hex "quor-ed25519-public 3D4017C3\n" "a key of 8 hex digits")
run_case(no_key "# nothing here\n" "no public key in")
