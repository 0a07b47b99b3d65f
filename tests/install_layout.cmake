# Installs the build into a fresh prefix and checks what lands there: the
# program guestwarden in bin/ and nothing else (none of the stand-ins, test
# helpers or examples).
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch prefix> -P install_layout.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
file(REMOVE_RECURSE "${PREFIX}")
if(NOT installed STREQUAL "bin/guestwarden")
  message(FATAL_ERROR "installed: '${installed}', expected only bin/guestwarden")
endif()
