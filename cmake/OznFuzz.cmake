# Fuzz targets (libFuzzer). They build only with -DOZN_FUZZ=ON and clang,
# in a build directory of their own (scripts/fuzz.sh uses build-fuzz/): the
# sanitizer runtimes of gcc and clang do not mix.
#
# ozn_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir>)
# One program defining LLVMFuzzerTestOneInput. CORPUS names the seed corpus
# kept in the tree. The program lands in <build>/fuzz/<name> and
# <build>/fuzz/<name>.corpus holds the seed directory, which is how
# scripts/fuzz.sh finds every target. Without OZN_FUZZ it does nothing, so
# directories may call it unconditionally.

if(OZN_FUZZ)
  add_custom_target(ozn-fuzzers)
endif()

function(ozn_add_fuzzer name)
  if(NOT OZN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "ozn_add_fuzzer(${name}): CORPUS <dir> is required")
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "ozn_add_fuzzer(${name}): no corpus directory ${corpus}")
  endif()
  ozn_add_program(${name} SUBCOMP ${name} SOURCES ${F_SOURCES} LIBS ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
    EXCLUDE_FROM_ALL ON)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${corpus}\n")
  add_dependencies(ozn-fuzzers ${name})
endfunction()
