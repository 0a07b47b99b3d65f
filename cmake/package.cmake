# What `cmake --install` and the release package hold, beside the two
# programs (installed by their folders: bin/guestwarden, and the static
# bin/guestwarden-guest for guest images):
#
#   share/doc/guestwarden/README.md          this repository's README
#   share/doc/guestwarden/docs/*.md          the references, whichever exist
#   share/doc/guestwarden/guest/README.md    what a guest image needs
#   share/doc/guestwarden/INSTALL            for projects: what to ship, and
#                                            the oldest C library the program
#                                            needs, measured at install time
#
# CPack makes guestwarden-<version>-linux-<processor>.tar.gz of it
# (`cmake --workflow --preset release`).
set(_doc share/doc/guestwarden)
# Directories of the package are 0755 whatever the packager's umask
# (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS, set before every folder).
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${_doc})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${_doc}/docs OPTIONAL
  FILES_MATCHING PATTERN "*.md")
install(FILES ${CMAKE_SOURCE_DIR}/tools/guest/README.md DESTINATION ${_doc}/guest)
# After the program is in place (install rules run in the order written, and
# this file is included after every folder).
install(CODE "
  set(GW_INSTALL_ROOT \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(GW_VERSION \"${PROJECT_VERSION}\")
  set(GW_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/INSTALL.in\")
  set(GW_OUTPUT \"\${GW_INSTALL_ROOT}/${_doc}/INSTALL\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_notes.cmake\")")

string(TOLOWER "${CMAKE_SYSTEM_NAME}" _system)
set(CPACK_PACKAGE_NAME guestwarden)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "guestwarden-${PROJECT_VERSION}-${_system}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
