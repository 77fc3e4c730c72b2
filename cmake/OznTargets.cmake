# Helpers shared by every directory.
#
# The structured logger is compiled into each program and exported from it;
# the shared libraries of the process resolve their logger calls against the
# program's copy. Each program names its default log subcomponent.

set(OZN_LOGGER_SOURCE ${OZN_ROOT}/common/logging/logger.cc)

# ozn_add_program(<name> SUBCOMP <default subcomponent> SOURCES ... LIBS ...)
function(ozn_add_program name)
  cmake_parse_arguments(P "" "SUBCOMP" "SOURCES;LIBS" ${ARGN})
  if(NOT P_SUBCOMP)
    set(P_SUBCOMP ${name})
  endif()
  set(subcomp_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_default_subcomp.cc)
  file(CONFIGURE OUTPUT ${subcomp_file} CONTENT
    "namespace ozn::logging { extern const char* const kDefaultSubcomp; const char* const kDefaultSubcomp = \"${P_SUBCOMP}\"; }\n")
  add_executable(${name} ${P_SOURCES} ${OZN_LOGGER_SOURCE} ${subcomp_file})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${P_LIBS} Threads::Threads)
endfunction()

# ozn_add_test(<name> SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest program; its cases are listed to CTest when the tests run.
# Every test links the shared test support (ozn-testing, common/testing/).
function(ozn_add_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  ozn_add_program(${name} SUBCOMP ${name} SOURCES ${T_SOURCES}
                  LIBS ${T_LIBS} ozn-testing GTest::gmock GTest::gtest GTest::gtest_main)
  # GCC 12 at -O3 reports false overlapping copies (-Wrestrict) inside
  # libstdc++'s string concatenation, which test code does a lot of; the
  # libraries avoid the pattern instead.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-restrict)
  endif()
  # A test still running shortly before its time-out has every thread's
  # stack printed (common/testing/hang_report.h).
  set(timeout 300)
  math(EXPR hang_report "${timeout} - 30")
  set(properties TIMEOUT ${timeout} ENVIRONMENT OZN_TEST_HANG_REPORT_S=${hang_report})
  # SERIAL: the tests judge by the CPU time their own threads get, which
  # other tests running beside them take away.
  if(T_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(T_LABELS)
    string(REPLACE ";" "\\;" labels "${T_LABELS}")
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# ozn_add_benchmark(<name> SOURCES ... LIBS ...)
# Benchmarks may use the test support too (temp dirs, certificates).
function(ozn_add_benchmark name)
  if(NOT OZN_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  ozn_add_program(${name} SUBCOMP ${name} SOURCES ${B_SOURCES}
                  LIBS ${B_LIBS} ozn-testing benchmark::benchmark)
endfunction()

# ozn_add_shared_library(<name> SOURCES ... LIBS ...)
# Logger symbols stay undefined here and bind to the program's copy at load.
function(ozn_add_shared_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} SHARED ${L_SOURCES})
  ozn_library_name(${name})
  target_link_libraries(${name} PRIVATE ${L_LIBS} PUBLIC ${L_PUBLIC_LIBS})
endfunction()

# Deliverables are named as shipped: "libfoo-proto" is the file libfoo-proto.so,
# "common-runtime" is libcommon-runtime.so.
function(ozn_library_name target)
  if(target MATCHES "^lib")
    set_target_properties(${target} PROPERTIES PREFIX "")
  endif()
endfunction()

# ozn_check_links(<library>)
# Links an empty program against <library> and what it links publicly, and
# nothing else: every symbol the library uses must come from those or from
# the program's logger. A library that calls into one it does not link (a
# layer above it) fails the build here.
function(ozn_check_links library)
  set(name ${library}-links)
  set(main ${CMAKE_CURRENT_BINARY_DIR}/${name}_main.cc)
  file(CONFIGURE OUTPUT ${main} CONTENT "int main() { return 0; }\n")
  ozn_add_program(${name} SOURCES ${main} LIBS ${library})
  target_link_options(${name} PRIVATE LINKER:--no-as-needed LINKER:--no-allow-shlib-undefined)
endfunction()
