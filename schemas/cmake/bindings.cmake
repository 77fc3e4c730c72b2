# RPC binding libraries: one per schema file that declares services, named
# after the file's message library with "-rpc" for "-proto".

ozn_rpc_binding_library(libdaemon-health-rpc
  PROTO talvor/ozn/daemon/health.proto DEPS libdaemon-health-proto)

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
