# Firewall value types and local-control-plane objects, and the
# application-firewall messages with their enumerations.

ozn_proto_library(firewall-common-msgs
  PROTOS talvor/ozn/firewall/firewall_common.proto
  DEPS core-msgs librpc-proto)

ozn_proto_library(firewall-lcp-msgs
  PROTOS talvor/ozn/firewall/firewall_lcp.proto
  DEPS core-msgs firewall-common-msgs)

ozn_proto_library(libapplication-firewall-enums-proto
  PROTOS talvor/ozn/firewall/application_firewall_enums.proto)

ozn_proto_library(libapplication-firewall-proto
  PROTOS talvor/ozn/firewall/application_firewall.proto
  DEPS core-msgs libapplication-firewall-enums-proto)

if(EXISTS ${OZN_PROTO_ROOT}/firewall_tests/CMakeLists.txt)
  add_subdirectory(${OZN_PROTO_ROOT}/firewall_tests ${CMAKE_CURRENT_BINARY_DIR}/firewall_tests)
endif()
