# Configuration store: protocol files, object schemas, the operation wrappers
# derived from the schemas at build time, and the schema descriptor set that
# the store server loads with --schema.
#
# Schema files are picked up by name: every
# schemas/talvor/ozn/velkdb/velkdb_schema_<area>.proto joins
# libvelkdb-schema-proto and gets a generated twin
# talvor/ozn/velkdb/velkdb_ops_<area>.proto in libvelkdb-ops-proto.

set(velkdb_dir talvor/ozn/velkdb)

ozn_proto_library(libvelkdb-common-proto
  PROTOS ${velkdb_dir}/velkdb_common.proto)

ozn_proto_library(libvelkdb-types-proto
  PROTOS ${velkdb_dir}/velkdb_types.proto
  DEPS libvelkdb-common-proto)

ozn_proto_library(libvelkdb-proto
  PROTOS ${velkdb_dir}/velkdb.proto
  DEPS libvelkdb-types-proto librpc-proto)

file(GLOB velkdb_schema_abs CONFIGURE_DEPENDS
     ${OZN_PROTO_ROOT}/${velkdb_dir}/velkdb_schema_*.proto)
list(SORT velkdb_schema_abs)
set(OZN_VELKDB_SCHEMA_PROTOS)
set(OZN_VELKDB_OPS_PROTOS)
foreach(abs ${velkdb_schema_abs})
  file(RELATIVE_PATH rel ${OZN_PROTO_ROOT} ${abs})
  list(APPEND OZN_VELKDB_SCHEMA_PROTOS ${rel})
  string(REPLACE "/velkdb_schema_" "/velkdb_ops_" ops ${rel})
  list(APPEND OZN_VELKDB_OPS_PROTOS ${ops})
endforeach()

if(OZN_VELKDB_SCHEMA_PROTOS)
  ozn_proto_library(libvelkdb-schema-proto
    PROTOS ${OZN_VELKDB_SCHEMA_PROTOS}
    DEPS libvelkdb-common-proto)

  # The wrapper files never live in the source tree: they are derived anew
  # whenever a schema file changes.
  set(OZN_VELKDB_OPS_ROOT ${CMAKE_BINARY_DIR}/gen-proto)
  set(velkdb_work ${CMAKE_BINARY_DIR}/velkdb)
  set(velkdb_input_set ${velkdb_work}/velkdb_schema_input.pb)
  set(velkdb_generator ${OZN_PROTO_ROOT}/tools/velkdb_ops_gen.py)
  file(MAKE_DIRECTORY ${velkdb_work} ${OZN_VELKDB_OPS_ROOT})
  file(GLOB_RECURSE velkdb_all_protos CONFIGURE_DEPENDS ${OZN_PROTO_ROOT}/*.proto)

  add_custom_command(
    OUTPUT ${velkdb_input_set}
    COMMAND protobuf::protoc -I${OZN_PROTO_ROOT} --include_imports
            --descriptor_set_out=${velkdb_input_set} ${OZN_VELKDB_SCHEMA_PROTOS}
    DEPENDS ${velkdb_all_protos} protobuf::protoc
    WORKING_DIRECTORY ${OZN_PROTO_ROOT}
    COMMENT "Reading the store schema files"
    VERBATIM)

  set(ops_abs)
  set(ops_srcs)
  set(ops_hdrs)
  foreach(ops ${OZN_VELKDB_OPS_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${ops})
    list(APPEND ops_abs ${OZN_VELKDB_OPS_ROOT}/${ops})
    list(APPEND ops_srcs ${OZN_PROTO_GEN}/${base}.pb.cc)
    list(APPEND ops_hdrs ${OZN_PROTO_GEN}/${base}.pb.h)
  endforeach()

  add_custom_command(
    OUTPUT ${ops_abs}
    COMMAND ${OZN_PYTHON3} ${velkdb_generator}
            --descriptor-set ${velkdb_input_set}
            --out-dir ${OZN_VELKDB_OPS_ROOT}
            --expect ${OZN_VELKDB_OPS_PROTOS}
    DEPENDS ${velkdb_input_set} ${velkdb_generator}
    COMMENT "Deriving the store operation wrappers"
    VERBATIM)

  add_custom_command(
    OUTPUT ${ops_srcs} ${ops_hdrs}
    COMMAND protobuf::protoc -I${OZN_PROTO_ROOT} -I${OZN_VELKDB_OPS_ROOT}
            --cpp_out=${OZN_PROTO_GEN} ${OZN_VELKDB_OPS_PROTOS}
    DEPENDS ${ops_abs} ${velkdb_all_protos} protobuf::protoc
    WORKING_DIRECTORY ${OZN_VELKDB_OPS_ROOT}
    COMMENT "Generating messages of libvelkdb-ops-proto"
    VERBATIM)
  set_source_files_properties(${ops_srcs} PROPERTIES COMPILE_OPTIONS "${OZN_PROTO_GEN_COMPILE_OPTIONS}")
  add_library(libvelkdb-ops-proto SHARED ${ops_srcs} ${ops_hdrs})
  ozn_library_name(libvelkdb-ops-proto)
  target_include_directories(libvelkdb-ops-proto PUBLIC ${OZN_PROTO_GEN} ${Protobuf_INCLUDE_DIRS})
  target_link_libraries(libvelkdb-ops-proto INTERFACE protobuf::libprotobuf libvelkdb-common-proto)
  add_dependencies(libvelkdb-ops-proto libvelkdb-common-proto)
  set_property(TARGET libvelkdb-ops-proto PROPERTY OZN_PROTOS ${OZN_VELKDB_OPS_PROTOS})

  # What the store server's --schema names: the object-type enumeration, the
  # client rows, every schema file and every wrapper file, each after its
  # imports.
  set(OZN_VELKDB_SCHEMA_SET ${velkdb_work}/velkdb_schema.pb
      CACHE INTERNAL "Descriptor set of the store schema")
  add_custom_command(
    OUTPUT ${OZN_VELKDB_SCHEMA_SET}
    COMMAND protobuf::protoc -I${OZN_PROTO_ROOT} -I${OZN_VELKDB_OPS_ROOT}
            --include_imports --descriptor_set_out=${OZN_VELKDB_SCHEMA_SET}
            ${velkdb_dir}/velkdb_types.proto ${velkdb_dir}/velkdb_clients.proto
            ${OZN_VELKDB_SCHEMA_PROTOS} ${OZN_VELKDB_OPS_PROTOS}
    DEPENDS ${ops_abs} ${velkdb_all_protos} protobuf::protoc
    WORKING_DIRECTORY ${OZN_PROTO_ROOT}
    COMMENT "Writing the store schema descriptor set"
    VERBATIM)
  add_custom_target(velkdb-schema-set ALL DEPENDS ${OZN_VELKDB_SCHEMA_SET})
endif()

if(EXISTS ${OZN_PROTO_ROOT}/velkdb_tests/CMakeLists.txt)
  add_subdirectory(${OZN_PROTO_ROOT}/velkdb_tests ${CMAKE_CURRENT_BINARY_DIR}/velkdb_tests)
endif()
