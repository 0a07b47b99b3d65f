# Writes the package's INSTALL from its template at install time, with the
# oldest GNU C library the installed program needs: the highest GLIBC_x.y
# symbol version its dynamic symbols ask for (objdump -T, else readelf
# --dyn-syms). Run by the install step (package.cmake) with
#   GW_INSTALL_ROOT  where bin/guestwarden was installed
#   GW_VERSION       the program's version
#   GW_TEMPLATE      packaging/INSTALL.in
#   GW_OUTPUT        the file to write
# The template's @GW_GLIBC_NEEDED@ becomes e.g. "2.34", or "(not measured:
# ...)" when neither tool is there.
set(_bin "${GW_INSTALL_ROOT}/bin/guestwarden")
find_program(_objdump objdump)
find_program(_readelf readelf)
set(_symbols "")
if(_objdump)
  execute_process(COMMAND ${_objdump} -T "${_bin}" OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc
    ERROR_QUIET)
elseif(_readelf)
  execute_process(COMMAND ${_readelf} --dyn-syms -W "${_bin}" OUTPUT_VARIABLE _symbols
    RESULT_VARIABLE _rc ERROR_QUIET)
else()
  set(_rc "no objdump or readelf")
endif()
set(GW_GLIBC_NEEDED "(not measured: ${_rc})")
if(_rc EQUAL 0)
  string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)+" _versions "${_symbols}")
  set(_highest "")
  foreach(v ${_versions})
    string(REPLACE "GLIBC_" "" v "${v}")
    if(_highest STREQUAL "" OR v VERSION_GREATER _highest)
      set(_highest "${v}")
    endif()
  endforeach()
  if(_highest STREQUAL "")
    set(GW_GLIBC_NEEDED "(not measured: no GLIBC symbol versions in ${_bin})")
  else()
    set(GW_GLIBC_NEEDED "${_highest}")
  endif()
endif()
# 0644 whatever the template's mode in the checkout.
configure_file("${GW_TEMPLATE}" "${GW_OUTPUT}" @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Installing: ${GW_OUTPUT} (needs glibc ${GW_GLIBC_NEEDED})")
