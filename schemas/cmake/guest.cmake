# Guest context and guest-introspection schemas: the context report, flow
# records and vNIC statistics, thin-agent records, introspection health,
# intrusion-detection and identity-firewall events, and the multiplexer's
# configuration.

# Registered in this order: statistics, flows, then the context report.
ozn_proto_library(pace-ctx-msgs
  PROTOS talvor/ozn/pace/pace_kifstats.proto
         talvor/ozn/pace/pace_flows.proto
         talvor/ozn/pace/pace_context.proto
  DEPS core-msgs)

ozn_proto_library(thinagent-msgs
  PROTOS talvor/ozn/context/thinagent.proto)

ozn_proto_library(guest-health-msgs
  PROTOS talvor/ozn/context/health_status.proto
  DEPS core-msgs libmpa-proto messaging-msgs)

ozn_proto_library(libids-event-proto
  PROTOS talvor/ozn/context/ids/ids_event_data.proto
         talvor/ozn/context/ids/ids_event.proto
  DEPS core-msgs libmpa-proto messaging-msgs)

ozn_proto_library(libidfw-proto
  PROTOS talvor/ozn/context/idfw/idfw.proto
  DEPS core-msgs libmpa-proto messaging-msgs)

ozn_proto_library(libquorin-solution-config-proto
  PROTOS talvor/ozn/quorin/quorin_solution_config.proto
  DEPS core-msgs)

ozn_proto_library(libmux-cfg-proto
  PROTOS talvor/ozn/quorin/quorin_mux_config.proto
  DEPS libquorin-solution-config-proto)
