# RPC wire messages and method options, net types, the listing schemas,
# daemon health, metrics reports and the controller handshake.

ozn_proto_library(librpc-proto
  PROTOS talvor/ozn/rpc/ozn_rpc.proto
         talvor/ozn/rpc/service_options.proto)

# Stand-in for the command-line framework's options schema (method option
# 52222), which lies outside the system.
ozn_proto_library(libcli-options-proto
  PROTOS talvor/ozn/cli/options.proto)

ozn_proto_library(libnet-types-proto
  PROTOS talvor/ozn/net/types.proto)

ozn_proto_library(libnet-cli-proto
  PROTOS talvor/ozn/net/net_cli.proto
  DEPS core-msgs libcli-options-proto libnet-types-proto)

ozn_proto_library(libnet-proxy-proto
  PROTOS talvor/ozn/net/proxy.proto
  DEPS libnet-types-proto librpc-proto)

ozn_proto_library(librpc-cli-proto
  PROTOS talvor/ozn/rpc/rpc_cli.proto
  DEPS libcli-options-proto libnet-cli-proto)

ozn_proto_library(libdaemon-health-proto
  PROTOS talvor/ozn/daemon/health.proto
  DEPS core-msgs)

ozn_proto_library(libdaemon-monitoring-proto
  PROTOS talvor/ozn/daemon/daemon_monitoring.proto
  DEPS core-msgs)

ozn_proto_library(libmetrics-proto
  PROTOS talvor/ozn/metrics/ozn_metrics.proto
  DEPS core-msgs librpc-proto)

ozn_proto_library(libversion-mastership-handshake-proto
  PROTOS talvor/ozn/handshake/version_mastership_handshake.proto
  DEPS core-msgs librpc-proto)
