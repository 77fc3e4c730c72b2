# Aggregation service schemas: the status reports, statistics pulls and the
# unions that carry them between a host and the managers.

ozn_proto_library(libagg-svc-common-types-proto
  PROTOS talvor/ozn/agg_service/agg_svc_common_types.proto)

ozn_proto_library(libfabric-install-status-proto
  PROTOS talvor/ozn/agg_service/fabric_install_status.proto)

ozn_proto_library(libtransport-node-status-proto
  PROTOS talvor/ozn/agg_service/transport_node_status.proto
  DEPS core-msgs)

ozn_proto_library(libagg-svc-lb-proto
  PROTOS talvor/ozn/agg_service/l4l7/agg_svc_lb.proto
  DEPS core-msgs libagg-svc-common-types-proto)

ozn_proto_library(libagg-svc-logical-switch-msg-proto
  PROTOS talvor/ozn/agg_service/l2/agg_svc_logical_switch_msg.proto
  DEPS core-msgs libagg-svc-common-types-proto)

ozn_proto_library(libhost-node-status-proto
  PROTOS talvor/ozn/agg_service/node/host_node_status.proto
  DEPS core-msgs)

ozn_proto_library(libagg-svc-lcp-agents-msg-proto
  PROTOS talvor/ozn/agg_service/agent/agg_svc_lcp_agents_msg.proto
  DEPS core-msgs libagg-svc-common-types-proto)

ozn_proto_library(liblogical-port-proto
  PROTOS talvor/ozn/agg_service/l2/logical_port.proto
  DEPS libagg-svc-common-types-proto)

ozn_proto_library(libsimple-l2-proto
  PROTOS talvor/ozn/agg_service/simple/simple_l2.proto)

ozn_proto_library(libagg-svc-bridging-msg-proto
  PROTOS talvor/ozn/agg_service/l2/agg_svc_bridging_msg.proto)

ozn_proto_library(libagg-svc-dhcp-proto
  PROTOS talvor/ozn/agg_service/l4l7/agg_svc_dhcp.proto
  DEPS core-msgs libagg-svc-common-types-proto)

ozn_proto_library(libagg-svc-dnsforwarder-proto
  PROTOS talvor/ozn/agg_service/l4l7/agg_svc_dnsforwarder.proto
  DEPS core-msgs libagg-svc-common-types-proto)

ozn_proto_library(libaggsvc-dp-messages-proto
  PROTOS talvor/ozn/edge/aggsvc_dp_messages.proto
  DEPS core-msgs libtransport-node-status-proto)

ozn_proto_library(agg-service-msgs
  PROTOS talvor/ozn/agg_service/messaging/agg_service.proto
  DEPS core-msgs)

ozn_proto_library(agg-l3-msgs
  PROTOS talvor/ozn/agg_service/l3/agg_svc_l3_msg.proto
  DEPS core-msgs libagg-svc-common-types-proto)

# Stand-in for the metadata-proxy status schema, which lies outside the
# system; programs that load the aggregation unions load this too.
ozn_proto_library(libagg-svc-mdproxy-proto
  PROTOS talvor/ozn/agg_service/l4l7/agg_svc_mdproxy.proto)

# The VPN reports embed the IPsec schemas' endpoint and enum types, and the
# unions carry the VPN reports.
ozn_proto_library(agg-vpn-msgs
  PROTOS talvor/ozn/agg_service/vpn/agg_svc_vpn.proto
  DEPS core-msgs libipsec-common-proto libipsec-config-proto)

ozn_proto_library(agg-rpc-service-msgs
  PROTOS talvor/ozn/agg_service/messaging/agg_rpc_service.proto
  DEPS core-msgs messaging-msgs libmpa-proto agg-service-msgs libagg-svc-bridging-msg-proto
       libagg-svc-dhcp-proto libagg-svc-dnsforwarder-proto libaggsvc-dp-messages-proto
       agg-l3-msgs libagg-svc-lb-proto libagg-svc-lcp-agents-msg-proto agg-vpn-msgs
       libagg-svc-mdproxy-proto libagg-svc-logical-switch-msg-proto
       libfabric-install-status-proto libhost-node-status-proto liblogical-port-proto
       libsimple-l2-proto libtransport-node-status-proto)
