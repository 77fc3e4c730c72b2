// The schema files of the core, messaging, RPC and monitoring message
// libraries, as they register in the generated pool.
#pragma once

#include <array>

namespace ozn::schema_test {

// The unknown-field round-trip test looks up each name here in the generated descriptor pool and
// visits the messages of that file, nested ones included. The spelling must match the whole path a
// file registered under, because a miss stops that test at its first ASSERT. A new entry therefore
// also needs its generated code linked into the test binary. The element type, const char*, and
// the length are both deduced from the list, so there is no count to update.
inline constexpr std::array kSchemaFiles = {
    "talvor/ozn/core_field_options.proto",
    "talvor/ozn/core_types.proto",
    "tesseldb/runtime/tessel_options.proto",
    "talvor/ozn/managed_resources.proto",
    "talvor/ozn/messaging/control_header_unified_messaging.proto",
    "talvor/ozn/messaging/generic_unified_messaging.proto",
    "talvor/ozn/messaging/messaging.proto",
    "talvor/ozn/messaging/appinit/mpa.proto",
    "talvor/ozn/messaging/applproxyinfo.proto",
    "talvor/ozn/rpc/ozn_rpc.proto",
    "talvor/ozn/rpc/service_options.proto",
    "talvor/ozn/cli/options.proto",
    "talvor/ozn/net/types.proto",
    "talvor/ozn/net/net_cli.proto",
    "talvor/ozn/net/proxy.proto",
    "talvor/ozn/rpc/rpc_cli.proto",
    "talvor/ozn/daemon/health.proto",
    "talvor/ozn/metrics/ozn_metrics.proto",
    "talvor/ozn/handshake/version_mastership_handshake.proto",
    "talvor/ozn/monitoring/monitoring_alarm_config.proto",
    "talvor/ozn/monitoring/monitoring_alarm_context.proto",
    "talvor/ozn/monitoring/monitoring_event_config.proto",
    "talvor/ozn/monitoring/monitoring_event_readonly_config.proto",
    "talvor/ozn/monitoring/monitoring_receiver_config.proto",
    "talvor/ozn/monitoring/node_list.proto",
    "talvor/ozn/monitoring/monitoring_event_report.proto",
    "talvor/ozn/monitoring/monitoring_client_library_service.proto",
    "talvor/ozn/monitoring/monitoring_collector_service.proto",
    "talvor/ozn/monitoring/monitoring_provider_service.proto",
};

}  // namespace ozn::schema_test
