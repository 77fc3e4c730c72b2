# Host switching and local control plane schemas: the managers' host
# configuration, controller list, interface attachments, the switching unions
# and the container-host channel.

ozn_proto_library(host-config-msgs
  PROTOS talvor/ozn/switching/host_config.proto
  DEPS core-msgs)

ozn_proto_library(mp-lcp-config-msgs
  PROTOS talvor/ozn/config/mp_lcp_config.proto
  DEPS core-msgs libmpa-proto messaging-msgs)

ozn_proto_library(libvif-proto
  PROTOS talvor/ozn/switching/vif.proto
  DEPS core-msgs)

ozn_proto_library(libl2-restore-proto
  PROTOS talvor/ozn/switching/l2_restore.proto)

# Stand-in for the logical switch schema, which lies outside the system;
# programs that load the switching unions load this too.
ozn_proto_library(liblogical-switch-proto
  PROTOS talvor/ozn/switching/logical_switch.proto)

ozn_proto_library(libl2-service-proto
  PROTOS talvor/ozn/switching/l2_service.proto
  DEPS core-msgs libmpa-proto messaging-msgs liblogical-switch-proto host-config-msgs
       libl2-restore-proto libvif-proto)

# The datapath envelope carries traceflow messages.
ozn_proto_library(liblcp-dp-proto
  PROTOS talvor/ozn/lcp/lcp_dp.proto
  DEPS traceflow-msgs)

ozn_proto_library(libcorvane-proto
  PROTOS talvor/ozn/lcp/corvane.proto
  DEPS core-msgs librpc-proto)

ozn_proto_library(libcontainer-proto
  PROTOS talvor/ozn/lcp/container/cifconfig.proto)

add_subdirectory(${OZN_PROTO_ROOT}/restore ${CMAKE_CURRENT_BINARY_DIR}/restore)

# One test program covers the host switching, guest context and aggregation
# service libraries.
if(EXISTS ${OZN_PROTO_ROOT}/host_tests/CMakeLists.txt)
  add_subdirectory(${OZN_PROTO_ROOT}/host_tests ${CMAKE_CURRENT_BINARY_DIR}/host_tests)
endif()
