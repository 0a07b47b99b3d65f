# The release preset's toolchain: this machine's compiler, compiling and
# linking against the Debian 11 build root (glibc 2.31) that
# tools/make_release_root.sh makes, so that the package's programs need no
# newer C library than that. The root is $GW_RELEASE_ROOT, by default
# ${XDG_CACHE_HOME:-$HOME/.cache}/guestwarden/debian11-root (the script's).
if(DEFINED ENV{GW_RELEASE_ROOT} AND NOT "$ENV{GW_RELEASE_ROOT}" STREQUAL "")
  set(_root "$ENV{GW_RELEASE_ROOT}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_root "$ENV{XDG_CACHE_HOME}/guestwarden/debian11-root")
else()
  set(_root "$ENV{HOME}/.cache/guestwarden/debian11-root")
endif()
if(NOT EXISTS "${_root}/.guestwarden-release-root")
  message(FATAL_ERROR "The release is built against a Debian 11 build root, and ${_root} is not one: "
                      "make it with tools/make_release_root.sh (about 35 s), or set GW_RELEASE_ROOT")
endif()
set(CMAKE_SYSROOT "${_root}")
set(_lib "${_root}/usr/lib/x86_64-linux-gnu")
# The compiler's own search paths put this machine's C library before the
# sysroot's: its start files (-B) and libraries (-L) come from the root.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${_lib}/ -L${_lib}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-B${_lib}/ -L${_lib}")
set(CMAKE_FIND_ROOT_PATH "${_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
