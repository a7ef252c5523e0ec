# Read by cpack before it makes the packages of a cross build: each package depends on the
# libraries its binaries need, in the versions their symbol versions ask for.
include(${CPACK_QUOR_BINARIES})
foreach(component UPDATER TOOLS)
  execute_process(COMMAND bash ${CPACK_QUOR_DEPENDS_SCRIPT} ${CPACK_QUOR_READELF} ${QUOR_${component}_BINARIES}
    OUTPUT_VARIABLE libraries OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot find the libraries of ${QUOR_${component}_BINARIES}")
  endif()
  if(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS)
    set(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS "${CPACK_DEBIAN_${component}_PACKAGE_DEPENDS}, ${libraries}")
  else()
    set(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS "${libraries}")
  endif()
endforeach()
