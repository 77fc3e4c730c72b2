// One message of each library, named so that the test program keeps every
// library it links (the linker drops a library none of whose symbols it
// uses, and an unloaded library registers nothing in the generated pool).
#include <vector>

#include <google/protobuf/descriptor.h>

#include "talvor/ozn/agg_service/agent/agg_svc_lcp_agents_msg.pb.h"
#include "talvor/ozn/agg_service/agg_svc_common_types.pb.h"
#include "talvor/ozn/agg_service/fabric_install_status.pb.h"
#include "talvor/ozn/agg_service/l2/agg_svc_bridging_msg.pb.h"
#include "talvor/ozn/agg_service/l2/agg_svc_logical_switch_msg.pb.h"
#include "talvor/ozn/agg_service/l2/logical_port.pb.h"
#include "talvor/ozn/agg_service/l3/agg_svc_l3_msg.pb.h"
#include "talvor/ozn/agg_service/l4l7/agg_svc_dhcp.pb.h"
#include "talvor/ozn/agg_service/l4l7/agg_svc_dnsforwarder.pb.h"
#include "talvor/ozn/agg_service/l4l7/agg_svc_lb.pb.h"
#include "talvor/ozn/agg_service/l4l7/agg_svc_mdproxy.pb.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/agg_service/node/host_node_status.pb.h"
#include "talvor/ozn/agg_service/simple/simple_l2.pb.h"
#include "talvor/ozn/agg_service/transport_node_status.pb.h"
#include "talvor/ozn/config/mp_lcp_config.pb.h"
#include "talvor/ozn/context/health_status.pb.h"
#include "talvor/ozn/context/idfw/idfw.pb.h"
#include "talvor/ozn/context/ids/ids_event.pb.h"
#include "talvor/ozn/context/ids/ids_event_data.pb.h"
#include "talvor/ozn/context/thinagent.pb.h"
#include "talvor/ozn/edge/aggsvc_dp_messages.pb.h"
#include "talvor/ozn/lcp/container/cifconfig.pb.h"
#include "talvor/ozn/lcp/corvane.pb.h"
#include "talvor/ozn/pace/pace_context.pb.h"
#include "talvor/ozn/quorin/quorin_mux_config.pb.h"
#include "talvor/ozn/quorin/quorin_solution_config.pb.h"
#include "talvor/ozn/switching/host_config.pb.h"
#include "talvor/ozn/switching/l2_restore.pb.h"
#include "talvor/ozn/switching/l2_service.pb.h"
#include "talvor/ozn/switching/logical_switch.pb.h"
#include "talvor/ozn/switching/vif.pb.h"
#include "talvor/ozn/lcp/lcp_dp.pb.h"
#include "talvor/ozn/agg_service/messaging/agg_rpc_service.pb.h"
#include "talvor/ozn/agg_service/vpn/agg_svc_vpn.pb.h"
#include "schemas/host_tests/host_schema_files.h"

namespace ozn::host_schema_test {

// Ties the test program to its schema libraries by calling the static descriptor accessor of a
// message from each of them. Each call refers to a symbol defined in that library's generated
// code, which gives the linker a reason to keep it. The cross-language test calls this function
// first and stops on a null entry, then looks up schema files by name in the generated pool.
// Adding a library therefore takes both its header above and a row in the list. The function keeps
// no state, and repeated calls return the same descriptors.
std::vector<const google::protobuf::Descriptor*> OneMessagePerLibrary() {
  namespace agg = talvor::ozn::agg_service;
  // Rows stand for libraries, not for schema files: the pace package has three files in
  // OwnSchemaFiles but a single row here. The message chosen within a library is immaterial as
  // long as the library defines it. Like-named messages need their own rows when their packages
  // differ, as with HostLogicalPortStatusMsg in l2 and in simple, since they are separate types
  // with separate descriptors. The order of the rows has no effect on the caller, which just loops
  // over them. The pointers belong to the generated pool, live as long as the program, and must
  // not be deleted.
  return {
      talvor::ozn::switching::HostConfigMsg::descriptor(),
      talvor::ozn::config::MpLcpMsg::descriptor(),
      talvor::ozn::switching::VifMsg::descriptor(),
      talvor::ozn::switching::ChecksumMsg::descriptor(),
      talvor::ozn::switching::LogicalSwitchMsg::descriptor(),
      talvor::ozn::messaging::SwitchingMpUnifiedMsg::descriptor(),
      talvor::ozn::lcp::EchoMsg::descriptor(),
      talvor::ozn::lcp::container::CifConfigRequestMsg::descriptor(),
      talvor::ozn::pace::PaceContextInfoMsg::descriptor(),
      tamrisLinux::VUrorSystemInfoOS::descriptor(),
      talvor::ozn::context::HealthStatusMsg::descriptor(),
      talvor::ozn::context::ids::EventInfoMsg::descriptor(),
      talvor::ozn::context::ids::EventInfoDataMsg::descriptor(),
      talvor::ozn::context::idfw::LoginLogoffEventMsg::descriptor(),
      talvor::ozn::quorin::GiSolutionInfoMsg::descriptor(),
      talvor::ozn::quorin::MuxConfigMsg::descriptor(),
      agg::ErrorMsg::descriptor(),
      agg::SoftwareStatusMsg::descriptor(),
      agg::TunnelsMsg::descriptor(),
      agg::HostLbServiceStatusMsg::descriptor(),
      agg::l2::MacTableMsg::descriptor(),
      agg::node::NodeStatusPropertiesMsg::descriptor(),
      agg::agent::TnAgentStatusResponseMsg::descriptor(),
      agg::l2::HostLogicalPortStatusMsg::descriptor(),
      agg::simple::HostLogicalPortStatusMsg::descriptor(),
      agg::l2::BridgeClusterStatusMsg::descriptor(),
      agg::DhcpServerNodeStatusMsg::descriptor(),
      agg::DnsForwarderNodeStatusMsg::descriptor(),
      talvor::ozn::edge::OznEdgeStatusReplyMsg::descriptor(),
      agg::messaging::StatsResponseMsg::descriptor(),
      agg::l3::RouteTableMsg::descriptor(),
      agg::MetadataProxyStatusPerLSMsg::descriptor(),
      talvor::ozn::lcp::LcpDpMsg::descriptor(),
      agg::vpn::L2VpnServiceSummaryMsg::descriptor(),
      agg::messaging::AggSvcMpUnifiedMsg::descriptor(),
  };
}

}  // namespace ozn::host_schema_test
