# Installs the build into a fresh prefix and checks what lands there: the
# program guestwarden and the guest program guestwarden-guest in bin/ (not
# in a sanitizer build, whose guest program is not static), the
# README, the guest's README, whichever references docs/*.md hold and the
# generated INSTALL in share/doc/guestwarden/, and nothing else (none of the
# stand-ins, test helpers or examples).
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DSANITIZE=<GW_SANITIZE>
#         -DPREFIX=<scratch prefix> -P install_layout.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
file(READ "${PREFIX}/share/doc/guestwarden/INSTALL" notes)
file(REMOVE_RECURSE "${PREFIX}")
set(doc share/doc/guestwarden)
set(expected bin/guestwarden ${doc}/README.md ${doc}/INSTALL ${doc}/guest/README.md)
if(NOT SANITIZE)
  list(APPEND expected bin/guestwarden-guest)
endif()
file(GLOB references RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/docs/*.md")
foreach(r ${references})
  list(APPEND expected ${doc}/${r})
endforeach()
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: '${installed}'\nexpected:  '${expected}'")
endif()
if(NOT notes MATCHES "glibc\\) [0-9]+\\.[0-9]+ or newer")
  message(FATAL_ERROR "INSTALL names no measured glibc version:\n${notes}")
endif()
