# gw_unit_library(<target> <dir>): a static library of every *.cpp in <dir>
# that is not a test (*_test.cpp), a benchmark (*_bench.cpp) or a fuzz target
# (*_fuzz.cpp), plus one test executable per *_test.cpp, registered with ctest.
# Extra link libraries for the library and its tests follow the folder.
function(gw_unit_library target dir)
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(_src "")
  set(_tests "")
  set(_benches "")
  foreach(f ${_all})
    if(f MATCHES "_test\\.cpp$")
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
  target_link_libraries(${target} PUBLIC Threads::Threads ${ARGN})
  foreach(t ${_tests})
    get_filename_component(_name ${t} NAME_WE)
    gw_test(${_name} ${t} LIBS ${target})
  endforeach()
  foreach(b ${_benches})
    get_filename_component(_name ${b} NAME_WE)
    gw_bench(${_name} ${b} LIBS ${target})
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

# gw_test(<name> <sources...> [LIBS <libs...>] [LABELS <labels...>]): one
# GoogleTest executable whose cases are registered with ctest one by one,
# each with the given ctest labels (e.g. "long" for cases of more than about
# 20 s, which `ctest -LE long` leaves out). Tests find the build's programs
# through GW_BIN_DIR and the source tree through GW_SOURCE_DIR.
function(gw_test name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  # Exported symbols let crash reports of test children name their functions.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Helpers every test may use: a temporary directory, polling with a deadline.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    GW_BIN_DIR="${CMAKE_BINARY_DIR}/bin" GW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # One ENVIRONMENT entry only: discovery writes a list value as separate
  # arguments, which would be read as property names (and swallow LABELS).
  # GW_SOURCE_DIR has the same value compiled in.
  set(_props ENVIRONMENT "GW_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${_props})
endfunction()
