# Core value types, managed resources and the messaging schemas.

ozn_proto_library(core-msgs
  PROTOS talvor/ozn/core_field_options.proto
         talvor/ozn/core_types.proto)

# Stand-in for the replicated database's options schema, which lies outside
# the system; programs that load the schemas importing it load this too.
ozn_proto_library(libtessel-options-proto
  PROTOS tesseldb/runtime/tessel_options.proto)

ozn_proto_library(libmanaged-resources-proto
  PROTOS talvor/ozn/managed_resources.proto
  DEPS libtessel-options-proto)

ozn_proto_library(messaging-msgs
  PROTOS talvor/ozn/messaging/control_header_unified_messaging.proto
         talvor/ozn/messaging/generic_unified_messaging.proto
         talvor/ozn/messaging/messaging.proto
  DEPS core-msgs)

ozn_proto_library(libmpa-proto
  PROTOS talvor/ozn/messaging/appinit/mpa.proto)

ozn_proto_library(libapplproxyinfo-proto
  PROTOS talvor/ozn/messaging/applproxyinfo.proto
  DEPS core-msgs librpc-proto)
