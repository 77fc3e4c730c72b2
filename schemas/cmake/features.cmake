# Feature schemas: IPsec, the customer vertical template, support bundles,
# the node proxy's and the metrics command-line services, and LLDP.

ozn_proto_library(libipsec-common-proto
  PROTOS talvor/ozn/vpn/ipsec/ipsec_common.proto)

# Stand-in for the firewall schema of an outside library, for the two
# messages that IPsec policies embed.
ozn_proto_library(libfirewall-proto
  PROTOS talvor/ozn/firewall/firewall.proto
  DEPS core-msgs)

ozn_proto_library(libipsec-config-proto
  PROTOS talvor/ozn/vpn/ipsec/ipsec_config.proto
  DEPS core-msgs libfirewall-proto firewall-common-msgs libipsec-common-proto
       edge-services-config-msgs)

ozn_proto_library(libcustomer-service-proto
  PROTOS talvor/ozn/customer/vertical_template.proto
         talvor/ozn/customer/customer_service.proto
  DEPS core-msgs libmpa-proto messaging-msgs)

ozn_proto_library(libsupport-bundle-proto
  PROTOS talvor/ozn/support_bundle/support_bundle.proto
  DEPS core-msgs libmpa-proto messaging-msgs)

ozn_proto_library(libproxy-cli-proto
  PROTOS talvor/ozn/cli/nodeproxyd-cli.proto
  DEPS libcli-options-proto)

ozn_proto_library(libmetrics-cli-proto
  PROTOS talvor/ozn/cli/metrics-cli.proto
  DEPS libcli-options-proto)

ozn_proto_library(liblldp-proto
  PROTOS talvor/ozn/lldp/lldp.proto)

ozn_proto_library(liblldp-service-proto
  PROTOS talvor/ozn/lldp/lldp_service.proto
  DEPS core-msgs liblldp-proto libmpa-proto messaging-msgs)

if(EXISTS ${OZN_PROTO_ROOT}/feature_tests/CMakeLists.txt)
  add_subdirectory(${OZN_PROTO_ROOT}/feature_tests ${CMAKE_CURRENT_BINARY_DIR}/feature_tests)
endif()
