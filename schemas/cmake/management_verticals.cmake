# Management areas spoken with the managers as unified messages: inventory
# discovery, system health, platform management and service fabric.

ozn_proto_library(inventory-discovery-msgs
  PROTOS talvor/ozn/ida/inventory_discovery_message.proto
  DEPS core-msgs libmpa-proto messaging-msgs)

ozn_proto_library(sha-msgs
  PROTOS talvor/ozn/sha/sha.proto
  DEPS core-msgs libmpa-proto messaging-msgs)

ozn_proto_library(platform-management-msgs
  PROTOS talvor/ozn/platform_management/common.proto
         talvor/ozn/platform_management/audit_log.proto
         talvor/ozn/platform_management/central_api.proto
         talvor/ozn/platform_management/central_cli.proto
         talvor/ozn/platform_management/platform_client_services.proto
  DEPS core-msgs libmpa-proto messaging-msgs)

ozn_proto_library(sfhc-msgs
  PROTOS talvor/ozn/sfhc/service_fabric_message.proto
  DEPS core-msgs libmpa-proto messaging-msgs)

if(EXISTS ${OZN_PROTO_ROOT}/management_tests/CMakeLists.txt)
  add_subdirectory(${OZN_PROTO_ROOT}/management_tests ${CMAKE_CURRENT_BINARY_DIR}/management_tests)
endif()
