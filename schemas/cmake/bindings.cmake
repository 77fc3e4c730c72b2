# RPC binding libraries: one per schema file that declares services, named
# after the file's message library with "-rpc" for "-proto", or after the
# file itself where its message library is a "-msgs" group.

ozn_rpc_binding_library(libdaemon-health-rpc
  PROTO talvor/ozn/daemon/health.proto DEPS libdaemon-health-proto)

ozn_rpc_binding_library(libdaemon-monitoring-rpc
  PROTO talvor/ozn/daemon/daemon_monitoring.proto DEPS libdaemon-monitoring-proto)

ozn_rpc_binding_library(libversion-mastership-handshake-rpc
  PROTO talvor/ozn/handshake/version_mastership_handshake.proto
  DEPS libversion-mastership-handshake-proto)

ozn_rpc_binding_library(libapplproxyinfo-rpc
  PROTO talvor/ozn/messaging/applproxyinfo.proto DEPS libapplproxyinfo-proto)

ozn_rpc_binding_library(libmessaging-rpc
  PROTO talvor/ozn/messaging/messaging.proto DEPS messaging-msgs)

ozn_rpc_binding_library(libmetrics-rpc
  PROTO talvor/ozn/metrics/ozn_metrics.proto DEPS libmetrics-proto)

ozn_rpc_binding_library(libmonitoring-client-library-rpc
  PROTO talvor/ozn/monitoring/monitoring_client_library_service.proto
  DEPS libmonitoring-service-proto)

ozn_rpc_binding_library(libmonitoring-collector-rpc
  PROTO talvor/ozn/monitoring/monitoring_collector_service.proto
  DEPS libmonitoring-service-proto)

ozn_rpc_binding_library(libmonitoring-provider-rpc
  PROTO talvor/ozn/monitoring/monitoring_provider_service.proto
  DEPS libmonitoring-service-proto)

ozn_rpc_binding_library(libnet-cli-rpc
  PROTO talvor/ozn/net/net_cli.proto DEPS libnet-cli-proto)

ozn_rpc_binding_library(libnet-proxy-rpc
  PROTO talvor/ozn/net/proxy.proto DEPS libnet-proxy-proto)

ozn_rpc_binding_library(librpc-cli-rpc
  PROTO talvor/ozn/rpc/rpc_cli.proto DEPS librpc-cli-proto)

ozn_rpc_binding_library(libvelkdb-rpc
  PROTO talvor/ozn/velkdb/velkdb.proto DEPS libvelkdb-proto)

ozn_rpc_binding_library(libmetrics-cli-rpc
  PROTO talvor/ozn/cli/metrics-cli.proto DEPS libmetrics-cli-proto)

ozn_rpc_binding_library(libproxy-cli-rpc
  PROTO talvor/ozn/cli/nodeproxyd-cli.proto DEPS libproxy-cli-proto)

ozn_rpc_binding_library(libcustomer-service-rpc
  PROTO talvor/ozn/customer/customer_service.proto DEPS libcustomer-service-proto)

ozn_rpc_binding_library(libfirewall-common-rpc
  PROTO talvor/ozn/firewall/firewall_common.proto DEPS firewall-common-msgs)

ozn_rpc_binding_library(libinventory-discovery-rpc
  PROTO talvor/ozn/ida/inventory_discovery_message.proto DEPS inventory-discovery-msgs)

ozn_rpc_binding_library(liblldp-service-rpc
  PROTO talvor/ozn/lldp/lldp_service.proto DEPS liblldp-service-proto)

ozn_rpc_binding_library(libplatform-client-services-rpc
  PROTO talvor/ozn/platform_management/platform_client_services.proto DEPS platform-management-msgs)

ozn_rpc_binding_library(libservice-fabric-rpc
  PROTO talvor/ozn/sfhc/service_fabric_message.proto DEPS sfhc-msgs)

ozn_rpc_binding_library(libsha-rpc
  PROTO talvor/ozn/sha/sha.proto DEPS sha-msgs)

ozn_rpc_binding_library(libsupport-bundle-rpc
  PROTO talvor/ozn/support_bundle/support_bundle.proto DEPS libsupport-bundle-proto)

ozn_rpc_binding_library(libtraceflow-services-rpc
  PROTO talvor/ozn/traceflow/traceflow_services.proto DEPS libtraceflow-services-proto)

ozn_rpc_binding_library(libagg-svc-lcp-agents-msg-rpc
  PROTO talvor/ozn/agg_service/agent/agg_svc_lcp_agents_msg.proto DEPS libagg-svc-lcp-agents-msg-proto)

ozn_rpc_binding_library(libagg-svc-logical-switch-msg-rpc
  PROTO talvor/ozn/agg_service/l2/agg_svc_logical_switch_msg.proto DEPS libagg-svc-logical-switch-msg-proto)

ozn_rpc_binding_library(libagg-rpc-service-rpc
  PROTO talvor/ozn/agg_service/messaging/agg_rpc_service.proto DEPS agg-rpc-service-msgs)

ozn_rpc_binding_library(libmp-lcp-config-rpc
  PROTO talvor/ozn/config/mp_lcp_config.proto DEPS mp-lcp-config-msgs)

ozn_rpc_binding_library(libhealth-status-rpc
  PROTO talvor/ozn/context/health_status.proto DEPS guest-health-msgs)

ozn_rpc_binding_library(libidfw-rpc
  PROTO talvor/ozn/context/idfw/idfw.proto DEPS libidfw-proto)

ozn_rpc_binding_library(libids-event-rpc
  PROTO talvor/ozn/context/ids/ids_event.proto DEPS libids-event-proto)

ozn_rpc_binding_library(libcorvane-rpc
  PROTO talvor/ozn/lcp/corvane.proto DEPS libcorvane-proto)

ozn_rpc_binding_library(libl2-service-rpc
  PROTO talvor/ozn/switching/l2_service.proto DEPS libl2-service-proto)
