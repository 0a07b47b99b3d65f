# gw_left_out(<what> <why>): records that a part of the build is left out;
# gw_report_left_out() prints all of them as one configure message.
function(gw_left_out what why)
  set_property(GLOBAL APPEND PROPERTY GW_LEFT_OUT "${what}: ${why}")
endfunction()
function(gw_report_left_out)
  get_property(_parts GLOBAL PROPERTY GW_LEFT_OUT)
  if(_parts)
    list(JOIN _parts "; " _text)
    message(STATUS "Left out of this build -- ${_text}")
  endif()
endfunction()

# gw_unit_library(<target> <dir> [<libs...>] [EXCLUDE <files...>] [LIBS <libs...>]
#                 [TEST_LIBS <libs...>] [DEPENDS <targets...>]): a static library of every *.cpp in
# <dir> that is not a test (*_test.cpp), a benchmark (*_bench.cpp), a fuzz
# target (*_fuzz.cpp) or one of the EXCLUDE file names (a folder's main.cpp,
# which becomes a program of its own), plus one test executable per
# *_test.cpp, registered with ctest (those of *_long_test.cpp with the label
# "long"), and one benchmark per *_bench.cpp.
# The library and its tests link the libraries given after the folder or
# after LIBS; the tests and benchmarks also link TEST_LIBS (test support
# such as vbox_test_home) and are built after the DEPENDS targets (programs
# they run).
function(gw_unit_library target dir)
  cmake_parse_arguments(U "" "" "EXCLUDE;LIBS;TEST_LIBS;DEPENDS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(_src "")
  set(_tests "")
  set(_benches "")
  foreach(f ${_all})
    get_filename_component(_file ${f} NAME)
    if(_file IN_LIST U_EXCLUDE)
      continue()
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND _benches ${f})
    elseif(NOT f MATCHES "_fuzz\\.cpp$")
      list(APPEND _src ${f})
    endif()
  endforeach()
  if(NOT _src)
    return()  # the folder has no code yet
  endif()
  add_library(${target} STATIC ${_src})
  target_include_directories(${target} PUBLIC ${dir})
  target_link_libraries(${target} PUBLIC Threads::Threads ${U_UNPARSED_ARGUMENTS} ${U_LIBS})
  foreach(t ${_tests})
    get_filename_component(_name ${t} NAME_WE)
    # *_long_test.cpp: cases of more than about 20 s each, labelled "long".
    set(_labels "")
    # *_qemu_test.cpp: a real guest under QEMU, labelled "qemu" (its own
    # selection, left out under the sanitizers).
    if(_name MATCHES "_long_test$")
      set(_labels long)
    elseif(_name MATCHES "_qemu_test$")
      set(_labels qemu)
    endif()
    gw_test(${_name} ${t} LIBS ${target} ${U_TEST_LIBS} LABELS ${_labels} DEPENDS ${U_DEPENDS})
  endforeach()
  foreach(b ${_benches})
    get_filename_component(_name ${b} NAME_WE)
    gw_bench(${_name} ${b} LIBS ${target} ${U_TEST_LIBS})
    if(U_DEPENDS AND TARGET ${_name})
      add_dependencies(${_name} ${U_DEPENDS})
    endif()
  endforeach()
endfunction()

# gw_bench(<name> <sources...> [LIBS <libs...>]): a Google Benchmark program
# in build/<preset>/bench, built with everything else but not run by ctest
# (speed goals are measured, not asserted).
function(gw_bench name)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${B_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    GW_BIN_DIR="${CMAKE_BINARY_DIR}/bin" GW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# gw_test(<name> <sources...> [LIBS <libs...>] [LABELS <label>]
#         [DEPENDS <targets...>]): one
# GoogleTest executable, built after the DEPENDS targets (programs it runs),
# whose cases are registered with ctest one by one,
# each with the given ctest label (e.g. "long" for cases of more than about
# 20 s, which `ctest -LE long` leaves out). Tests find the build's programs
# through GW_BIN_DIR and the source tree through GW_SOURCE_DIR.
# Nothing is defined without GoogleTest (GW_HAVE_TESTS off).
function(gw_test name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS;DEPENDS" ${ARGN})
  if(NOT GW_HAVE_TESTS)
    return()
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})  # resolved when generating
  endif()
  # Exported symbols let crash reports of test children name their functions.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Helpers every test may use: a temporary directory, polling with a deadline.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    GW_BIN_DIR="${CMAKE_BINARY_DIR}/bin" GW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # One value per property: gtest_discover_tests splits a property's value
  # at ";", so a two-variable ENVIRONMENT (or two labels) would lose the
  # second and shift every property after it.
  list(LENGTH T_LABELS _n_labels)
  if(_n_labels GREATER 1)
    message(FATAL_ERROR "gw_test(${name}): at most one label")
  endif()
  set(_props ENVIRONMENT "GW_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
             ENVIRONMENT_MODIFICATION "GW_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND _props LABELS ${T_LABELS})
  endif()
  # A real guest under TCG needs the CPUs it is timed for: on a two-CPU host
  # beside a full parallel run it boots too slowly for its client's schedule.
  if(T_LABELS STREQUAL "qemu")
    list(APPEND _props RUN_SERIAL ON)
  endif()
  # DISABLED_ cases run only on request (the scripts of tests/reliability
  # run them from the test program itself): they are left out of ctest, so
  # that a run lists no test it was never going to run.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "-*DISABLED_*"
    PROPERTIES ${_props})
endfunction()
