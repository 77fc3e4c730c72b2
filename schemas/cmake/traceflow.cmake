# Traceflow rounds on a host, and the traceflow area's unions and services.

ozn_proto_library(traceflow-msgs
  PROTOS talvor/ozn/traceflow/traceflow.proto
  DEPS core-msgs)

ozn_proto_library(libtraceflow-services-proto
  PROTOS talvor/ozn/traceflow/traceflow_services.proto
  DEPS core-msgs traceflow-msgs libmpa-proto messaging-msgs)
