// The schema files of the host switching, guest context and aggregation
// service message libraries, and the files they import.
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace ozn::host_schema_test {

// Supplies the schema paths that drive the cross-language test, which fills messages from these
// files and passes the same list through WithImports to add their imports. The paths must match
// the names under which the files are registered in the generated descriptor pool, because they
// are looked up there by string. A file is registered only if its library is loaded, so a path
// added here needs its library represented in OneMessagePerLibrary as well.
inline std::vector<std::string> OwnSchemaFiles() {
  // The order carries no meaning for imports: WithImports visits dependencies first and skips
  // files it has already seen.
  std::vector<std::string> files = {
      "talvor/ozn/switching/host_config.proto",
      "talvor/ozn/config/mp_lcp_config.proto",
      "talvor/ozn/switching/vif.proto",
      "talvor/ozn/switching/l2_restore.proto",
      "talvor/ozn/switching/l2_service.proto",
      "talvor/ozn/lcp/corvane.proto",
      "talvor/ozn/lcp/container/cifconfig.proto",
      "talvor/ozn/pace/pace_kifstats.proto",
      "talvor/ozn/pace/pace_flows.proto",
      "talvor/ozn/pace/pace_context.proto",
      "talvor/ozn/context/thinagent.proto",
      "talvor/ozn/context/health_status.proto",
      "talvor/ozn/context/ids/ids_event_data.proto",
      "talvor/ozn/context/ids/ids_event.proto",
      "talvor/ozn/context/idfw/idfw.proto",
      "talvor/ozn/quorin/quorin_solution_config.proto",
      "talvor/ozn/quorin/quorin_mux_config.proto",
      "talvor/ozn/agg_service/agg_svc_common_types.proto",
      "talvor/ozn/agg_service/fabric_install_status.proto",
      "talvor/ozn/agg_service/transport_node_status.proto",
      "talvor/ozn/agg_service/l4l7/agg_svc_lb.proto",
      "talvor/ozn/agg_service/l2/agg_svc_logical_switch_msg.proto",
      "talvor/ozn/agg_service/node/host_node_status.proto",
      "talvor/ozn/agg_service/agent/agg_svc_lcp_agents_msg.proto",
      "talvor/ozn/agg_service/l2/logical_port.proto",
      "talvor/ozn/agg_service/simple/simple_l2.proto",
      "talvor/ozn/agg_service/l2/agg_svc_bridging_msg.proto",
      "talvor/ozn/agg_service/l4l7/agg_svc_dhcp.proto",
      "talvor/ozn/agg_service/l4l7/agg_svc_dnsforwarder.proto",
      "talvor/ozn/edge/aggsvc_dp_messages.proto",
      "talvor/ozn/agg_service/messaging/agg_service.proto",
      "talvor/ozn/agg_service/l3/agg_svc_l3_msg.proto",
  };
  // These entries are equal in standing to those above; they simply end up last in the returned
  // list.
  files.push_back("talvor/ozn/lcp/lcp_dp.proto");
  files.push_back("talvor/ozn/agg_service/vpn/agg_svc_vpn.proto");
  files.push_back("talvor/ozn/agg_service/messaging/agg_rpc_service.proto");
  // Callers get their own vector and may change it freely.
  return files;
}

// One message of each library the test program links (linked_libraries.cc);
// naming them keeps the libraries loaded.
std::vector<const google::protobuf::Descriptor*> OneMessagePerLibrary();

}  // namespace ozn::host_schema_test
