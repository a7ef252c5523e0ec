# Install and packages.
# The updater goes to sbin (scripts of the board run it as root); the packet builder and the
# simulated board's command go to bin. Each installs with its manual page. CPack makes one
# Debian package for the updater and one for the tools, for the architecture built.
include(GNUInstallDirs)

install(TARGETS quor_fwupd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT updater)
install(TARGETS quor_mkpacket RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# tools/board installs the board's command and the core-driver stand-in itself, into the
# same component.
add_subdirectory(man)

# Every package carries the licence as a machine-readable copyright file and the changelog,
# in /usr/share/doc/<package>.
set(QUOR_UPDATER_PACKAGE quor-fwupd)
set(QUOR_TOOLS_PACKAGE quor-fwupd-tools)
set(CPACK_PACKAGE_CONTACT "quor_fwupd maintainers <fwupd@quor.invalid>")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
# The licence's text without its title and copyright line, one space in, "." for a blank line.
string(REGEX REPLACE "^.*\n\n(Permission)" "\\1" license "${license}")
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " QUOR_LICENSE_TEXT " ${license}")
set(deb_docs ${CMAKE_BINARY_DIR}/deb)
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/copyright.in ${deb_docs}/copyright @ONLY)
# The Debian changelog is made from CHANGELOG.md, whose newest released section must be this
# version.
add_custom_command(OUTPUT ${deb_docs}/changelog.gz
  COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/deb/changelog.sh ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          ${PROJECT_VERSION} ${QUOR_UPDATER_PACKAGE} ${CPACK_PACKAGE_CONTACT} ${deb_docs}/changelog
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${deb_docs}/changelog > ${deb_docs}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/deb/changelog.sh
  VERBATIM)
add_custom_target(quor_deb_changelog ALL DEPENDS ${deb_docs}/changelog.gz)
install(FILES ${deb_docs}/copyright ${deb_docs}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUOR_UPDATER_PACKAGE} COMPONENT updater)
install(FILES ${deb_docs}/copyright ${deb_docs}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUOR_TOOLS_PACKAGE} COMPONENT tools)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*)$")
  set(QUOR_DEB_ARCH armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUOR_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(QUOR_DEB_ARCH arm64)
else()
  set(QUOR_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUOR_UPDATER_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUOR_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME ${QUOR_UPDATER_PACKAGE})
set(CPACK_COMPONENT_UPDATER_DESCRIPTION
  "Quor firmware updater\nPrograms the board's flash from a packet file, expands its firmware image\nand updates itself from the packet.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${QUOR_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Quor firmware packet tools\nBuilds, lists and checks packet files for the updater, and runs the updater\non a simulated board: image files as its flash devices, a private /tmp, and\na stand-in for the core driver that records every trace record.")
# The libraries come from the binaries, so that a package refuses to install where the C
# library is older than the one built against. The updater carries its C++ runtime
# statically: the board's root file system has the C library only. The board's command needs
# bash 4.4 (empty arrays under set -u) and unshare --propagation of util-linux 2.27.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "bash (>= 4.4), util-linux (>= 2.27), mount")
find_program(QUOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUOR_DPKG_SHLIBDEPS AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_UPDATER_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
else()
  # dpkg-shlibdeps knows only the libraries of this machine's packages: cpack reads the
  # symbol versions the target's binaries need instead (cmake/deb/depends.cmake).
  file(GENERATE OUTPUT ${deb_docs}/binaries.cmake CONTENT
"set(QUOR_UPDATER_BINARIES \"$<TARGET_FILE:quor_fwupd>\")
set(QUOR_TOOLS_BINARIES \"$<TARGET_FILE:quor_mkpacket>;$<TARGET_FILE:quor_core_standin>;$<TARGET_FILE:quor_core_decode>\")
")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/deb/depends.cmake)
  set(CPACK_QUOR_BINARIES ${deb_docs}/binaries.cmake)
  set(CPACK_QUOR_DEPENDS_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/deb/depends.sh)
  set(CPACK_QUOR_READELF ${CMAKE_READELF})
endif()
include(CPack)
