# One rule turns a group of schema files into one shared message library.
#
#   ozn_proto_library(<target>
#     PROTOS <files relative to schemas/> ...
#     [DEPS <other message libraries whose files these import>]
#     [DESCRIPTOR_SET <output .pb file>])   # with imports, for the store server
#
# Generated code lands in ${CMAKE_BINARY_DIR}/gen/<registered path>. The library
# records no needed library of its own: protobuf and the imported schemas'
# messages bind against the program that loads it. Consumers get both through
# the target's interface.

set(OZN_PROTO_ROOT ${OZN_ROOT}/schemas)
set(OZN_PROTO_GEN ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${OZN_PROTO_GEN})
include_directories(${OZN_PROTO_GEN})

# Build-time generators and the schema tests read descriptors through
# python3-protobuf; a python3 earlier on PATH may lack it, so take the first
# one that has it.
if(NOT OZN_PYTHON3)
  find_program(_ozn_sys_python3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(_ozn_any_python3 python3)
  foreach(candidate ${_ozn_sys_python3} ${_ozn_any_python3})
    execute_process(COMMAND ${candidate} -c "import google.protobuf"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(OZN_PYTHON3 ${candidate} CACHE FILEPATH "python3 with the protobuf module")
      break()
    endif()
  endforeach()
  if(NOT OZN_PYTHON3)
    message(FATAL_ERROR "No python3 with the protobuf module (Debian package python3-protobuf) found")
  endif()
endif()

# Compile options of generated message code: the generator's code, so no
# warnings of ours. Under OZN_SANITIZE it is also left uninstrumented, which
# takes its compile time to a third; the code of ours that calls it stays
# instrumented. Mixing is sound here: libstdc++ annotates containers only
# when _GLIBCXX_SANITIZE_VECTOR is defined (it is not), and protobuf's arena
# poisoning is compiled in only where ADDRESS_SANITIZER is defined (GCC does
# not), so no check needs both sides instrumented; globals of uninstrumented
# code are not registered, so the ODR check cannot trip over them either.
set(OZN_PROTO_GEN_COMPILE_OPTIONS -Wno-error -w)
if(OZN_SANITIZE)
  list(APPEND OZN_PROTO_GEN_COMPILE_OPTIONS -fno-sanitize=all)
endif()

function(ozn_proto_library target)
  cmake_parse_arguments(P "" "DESCRIPTOR_SET" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  set(hdrs)
  set(abs_protos)
  foreach(proto ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    list(APPEND srcs ${OZN_PROTO_GEN}/${base}.pb.cc)
    list(APPEND hdrs ${OZN_PROTO_GEN}/${base}.pb.h)
    list(APPEND abs_protos ${OZN_PROTO_ROOT}/${proto})
  endforeach()
  # protoc reads imports as well; depending on every schema keeps the rule
  # honest when an imported file changes.
  file(GLOB_RECURSE all_protos CONFIGURE_DEPENDS ${OZN_PROTO_ROOT}/*.proto)
  add_custom_command(
    OUTPUT ${srcs} ${hdrs}
    COMMAND protobuf::protoc -I${OZN_PROTO_ROOT} --cpp_out=${OZN_PROTO_GEN} ${P_PROTOS}
    DEPENDS ${abs_protos} ${all_protos} protobuf::protoc
    WORKING_DIRECTORY ${OZN_PROTO_ROOT}
    COMMENT "Generating messages of ${target}"
    VERBATIM)
  set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "${OZN_PROTO_GEN_COMPILE_OPTIONS}")
  add_library(${target} SHARED ${srcs} ${hdrs})
  ozn_library_name(${target})
  target_include_directories(${target} PUBLIC ${OZN_PROTO_GEN} ${Protobuf_INCLUDE_DIRS})
  target_link_libraries(${target} INTERFACE protobuf::libprotobuf ${P_DEPS})
  foreach(dep ${P_DEPS})
    add_dependencies(${target} ${dep})
  endforeach()
  set_property(TARGET ${target} PROPERTY OZN_PROTOS ${P_PROTOS})
  if(P_DESCRIPTOR_SET)
    ozn_proto_descriptor_set(${target}_descriptor_set ${P_DESCRIPTOR_SET} ${P_PROTOS})
  endif()
endfunction()

# ozn_proto_descriptor_set(<target> <output> <protos...>): a serialized
# FileDescriptorSet of the files and everything they import.
function(ozn_proto_descriptor_set target output)
  set(protos ${ARGN})
  file(GLOB_RECURSE all_protos CONFIGURE_DEPENDS ${OZN_PROTO_ROOT}/*.proto)
  add_custom_command(
    OUTPUT ${output}
    COMMAND protobuf::protoc -I${OZN_PROTO_ROOT} --include_imports
            --descriptor_set_out=${output} ${protos}
    DEPENDS ${all_protos} protobuf::protoc
    WORKING_DIRECTORY ${OZN_PROTO_ROOT}
    COMMENT "Writing descriptor set ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
