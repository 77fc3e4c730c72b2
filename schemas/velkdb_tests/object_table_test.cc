// The store's object table: every ObjectType row against the schema set the
// store server loads, and the store options across all schema files.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "schemas/velkdb_tests/schema_checker.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace {

namespace pb = google::protobuf;
namespace vk = talvor::ozn::velkdb;
using velkdb_test::SchemaSet;

// One row ties an enum value to its message. The first two tests below read the schema from
// opposite ends: this table is walked to find messages, and then the messages are walked back to
// their enum values. The table covers numbers 1 to 178 with gaps at 17, 18, 19, 58, 94 and 126,
// which gives 172 rows. A new object type needs a row here as well as its enum value, or the row
// count below no longer fits.
struct TypeRow {
  int number;
  // Must match the enum value's name character for character; it also labels each failure through
  // SCOPED_TRACE.
  const char* name;
  // Held without the package. The row test puts "talvor.ozn.velkdb." in front before comparing it
  // with the enum value's option, so "FibMsg" is checked as "talvor.ozn.velkdb.FibMsg".
  const char* message;
  const char* domain;  // "" when no schema file of the system defines the message
};

// number, constant, message, domain of the message's objects.
const TypeRow kTypes[] = {
    {1, "LOG_SWITCH_CONFIG", "LogSwitchConfigMsg", "desired_state/l2"},
    {2, "LOG_SWITCH_PORT_CONFIG", "LogSwitchPortConfigMsg", "desired_state/l2"},
    {3, "LOG_ROUTER_CONFIG", "LogRouterConfigMsg", "desired_state/l3"},
    {4, "LOG_ROUTER_PORT_CONFIG", "LogRouterPortConfigMsg", "desired_state/l3"},
    {5, "TRANSPORT_NODE_CONFIG", "TransportNodeConfigMsg", "desired_state/transport_node"},
    {6, "BRIDGE_CLUSTER_CONFIG", "BridgeClusterConfigMsg", "desired_state/bridge"},
    {7, "LOG_SERVICE_ROUTER_CLUSTER_CONFIG", "LogServiceRouterClusterConfigMsg", "desired_state/l3"},
    {8, "STATIC_ROUTE", "StaticRouteMsg", "desired_state/l3"},
    {9, "ROUTING_GLOBAL", "RoutingGlobalMsg", "desired_state/l3"},
    {10, "BGP_CONFIG", "BgpConfigMsg", "desired_state/l3"},
    {11, "BGP_NEIGHBOR", "BgpNeighborMsg", "desired_state/l3"},
    {12, "PREFIX_LIST", "PrefixListMsg", "desired_state/l3"},
    {13, "REDISTRIBUTION", "RedistributionMsg", "desired_state/l3"},
    {14, "ROUTE_MAP", "RouteMapMsg", "desired_state/l3"},
    {15, "COMMUNITY_LIST", "CommunityListMsg", "desired_state/l3"},
    {16, "REDISTRIBUTION_RULE_LIST", "RedistributionRuleListMsg", "desired_state/l3"},
    {20, "MPLS_CONFIG", "MplsConfigMsg", "desired_state/l3"},
    {21, "MPLS_VRF_CONFIG", "MplsVrfConfigMsg", "desired_state/l3"},
    {22, "PORT_MIRROR_SESSION", "PortMirrorSessionMsg", "desired_state/config"},
    {23, "IPFIX_CONFIGURATION", "IpfixConfigurationMsg", "desired_state/config"},
    {24, "VIF_STATE", "VifStateMsg", "runtime_state/l2"},
    {25, "LOG_SWITCH_STATE", "LogSwitchStateMsg", "runtime_state/l2"},
    {26, "ROUTING_DOMAIN_VTEP", "RoutingDomainVtepMsg", "runtime_state/l2"},
    {27, "LOG_SWITCH_FIB", "LogSwitchFibMsg", "desired_state/l2"},
    {28, "ROUTING_DOMAIN_FIB", "RoutingDomainFibMsg", "desired_state/l2"},
    {29, "RULE", "RuleMsg", "desired_state/rule"},
    {30, "RULE_SECTION", "RuleSectionMsg", "desired_state/rule"},
    {31, "CONTAINER", "ContainerMsg", "desired_state/grouping"},
    {32, "CONFIG_SPAN", "ConfigSpanMsg", "desired_state/dfw"},
    {33, "DHCP_IP_POOL", "DhcpIpPoolMsg", ""},
    {34, "DHCP_STATIC_BINDING", "DhcpStaticBindingMsg", ""},
    {35, "LOGICAL_DHCP_SERVER", "LogicalDhcpServerMsg", ""},
    {36, "EDGE_SERVICE_BINDING", "EdgeServiceBindingMsg", ""},
    {37, "DHCP_LEASE", "DhcpLeaseMsg", ""},
    {38, "LOG_SERVICE_STATE", "LogServiceStateMsg", ""},
    {39, "DHCP_POOL_STATUS", "DhcpPoolStatusMsg", ""},
    {40, "DHCP_SERVER_STATUS", "DhcpServerStatusMsg", ""},
    {41, "DHCP_SYNC_STATUS", "DhcpSyncStatusMsg", ""},
    {42, "LOGICAL_MD_PROXY_SERVER", "LogicalMdProxyServerMsg", ""},
    {43, "NODE_STATUS", "NodeStatusMsg", ""},
    {44, "VM_CONFIG", "VmConfigMsg", "local/inventory"},
    {45, "VM_STATE", "VmStateMsg", "local/public_cloud/gw"},
    {46, "CLOUD_GW_HA_STATE", "CloudGwHaStateMsg", "local/edge_services"},
    {47, "VM_UPGRADE", "VmUpgradeMsg", "local/public_cloud/gw"},
    {48, "NSD_NAMESPACE", "NsdNamespaceMsg", ""},
    {49, "FIB", "FibMsg", "desired_state/l3"},
    {50, "BFD_CONFIG", "BfdConfigMsg", "desired_state/l3"},
    {51, "LOG_ROUTER_BFD_PEER", "LogRouterBfdPeerMsg", "desired_state/l3"},
    {52, "CORVANE_CHANNEL_VIF_CONFIG", "CorvaneChannelVifConfigMsg", "local/corvane"},
    {53, "CORVANE_CHANNEL_GLOBAL_CONFIG", "CorvaneChannelGlobalConfigMsg", "local/corvane"},
    {54, "UPGRADE_REQUEST", "UpgradeRequestMsg", "local/public_cloud/mpa_pcm"},
    {55, "UPGRADE_RESPONSE", "UpgradeResponseMsg", "local/public_cloud/mpa_pcm"},
    {56, "DA_VIF", "DaVifMsg", "runtime_state/ip"},
    {57, "OZN_AGENT_IP_DISCOVERY_VIF", "OznAgentIpDiscoveryVifMsg", "local/ozn-agent/ip-discovery"},
    {59, "SR_CLUSTER_VRF_INFO", "SrClusterVrfInfoMsg", "runtime_state/l3"},
    {60, "SR_VRF_INFO", "SrVrfInfoMsg", "runtime_state/l3"},
    {61, "IPFIX_COLLECTOR_CONFIG", "IpfixCollectorConfigMsg", "desired_state/ipfix"},
    {62, "IPFIX_DFW_CONFIG", "IpfixDfwConfigMsg", "desired_state/ipfix"},
    {63, "LB_VIRTUAL_SERVER", "LbVirtualServerMsg", "desired_state/edge_services/lb"},
    {64, "LB_APPLICATION_PROFILE", "LbApplicationProfileMsg", "desired_state/edge_services/lb"},
    {65, "LB_CLIENT_SSL_PROFILE", "LbClientSslProfileMsg", "desired_state/edge_services/lb"},
    {66, "LB_SERVER_SSL_PROFILE", "LbServerSslProfileMsg", "desired_state/edge_services/lb"},
    {67, "LB_TCP_PROFILE", "LbTcpProfileMsg", "desired_state/edge_services/lb"},
    {68, "LB_PERSISTENCE_PROFILE", "LbPersistenceProfileMsg", "desired_state/edge_services/lb"},
    {69, "LB_POOL", "LbPoolMsg", "desired_state/edge_services/lb"},
    {70, "LB_APPLICATION_RULE", "LbApplicationRuleMsg", "desired_state/edge_services/lb"},
    {71, "LB_MONITOR", "LbMonitorMsg", "desired_state/edge_services/lb"},
    {72, "LB_SERVICE", "LbServiceMsg", "desired_state/edge_services/lb"},
    {73, "LOG_ROUTER_PORT_INFO", "LogRouterPortInfoMsg", "runtime_state/l3"},
    {74, "PTEP_CLUSTER_CONFIG", "PtepClusterConfigMsg", ""},
    {75, "PTEP_DOMAIN_PTEP_VTEP", "PtepDomainPtepVtepMsg", "runtime_state/ptep"},
    {76, "HARDWARE_GATEWAY_BFD_TUNNEL", "HardwareGatewayBfdTunnelMsg", ""},
    {77, "HARDWARE_GATEWAY_PHYSICAL_INVENTORY", "HardwareGatewayPhysicalInventoryMsg", ""},
    {78, "VM_CERT", "VmCertMsg", "local/public_cloud/gw"},
    {79, "LB_GENERATION", "LbGenerationMsg", "local/edge_services/lb"},
    {80, "LB_TRUNK", "LbTrunkMsg", "local/edge_services/lb"},
    {81, "LB_CURRENT", "LbCurrentMsg", "local/edge_services/lb"},
    {82, "ARP_TABLE_CONFIG", "ArpTableConfigMsg", "desired_state/l3"},
    {83, "MSR_DB_STATE", "MsrDbStateMsg", "runtime_state/l3"},
    {84, "LB_SERVICE_STATUS", "LbServiceStatusMsg", "local/edge_services/lb"},
    {85, "PUBLIC_TO_SECONDARY_IP", "PublicToSecondaryIpMsg", "local/public_cloud/pcm"},
    {86, "IPSEC_DPD_PROFILE", "IpsecDpdProfileMsg", ""},
    {87, "IPSEC_IKE_PROFILE", "IpsecIkeProfileMsg", ""},
    {88, "IPSEC_TUNNEL_PROFILE", "IpsecTunnelProfileMsg", ""},
    {89, "IPSEC_PEER_ENDPOINT", "IpsecPeerEndpointMsg", ""},
    {90, "IPSEC_LOCAL_ENDPOINT", "IpsecLocalEndpointMsg", ""},
    {91, "IPSEC_VPN_SESSION", "IpsecVpnSessionMsg", ""},
    {92, "IPSEC_VPN_SERVICE_BINDING", "IpsecVpnServiceBindingMsg", ""},
    {93, "LB_RULE", "LbRuleMsg", "local/edge_services/lb"},
    {95, "VTI_KEY_POLICY", "VtiKeyPolicyMsg", ""},
    {96, "IPSEC_RULE", "IpsecRuleMsg", ""},
    {97, "KESU_CONFIG", "KesuConfigMsg", "desired_state/kesu"},
    {98, "CLOUD_NETWORK_CIDR_INFO", "CloudNetworkCidrInfoMsg", "local/public_cloud/gw"},
    {99, "PUBLIC_CLOUD_GATEWAY_CONFIG", "PublicCloudGatewayConfigMsg", "local/public_cloud/gw"},
    {100, "L2_VPN_SERVICE", "L2VpnServiceMsg", ""},
    {101, "L2_VPN_SESSION", "L2VpnSessionMsg", ""},
    {102, "IPSEC_VPN_SERVICE_STATUS", "IpsecVpnServiceStatusMsg", ""},
    {103, "EDGE_CLUSTER_CONFIG", "EdgeClusterConfigMsg", ""},
    {104, "KESU_NODE_CONFIG", "KesuNodeConfigMsg", "desired_state/kesu"},
    {105, "PROFILE", "ProfileMsg", "desired_state/upm"},
    {106, "DNS_FORWARDER", "DnsForwarderMsg", ""},
    {107, "PUBLIC_CLOUD_MANAGER_SYNC", "PublicCloudManagerSyncMsg", "local/public_cloud/pcm"},
    {108, "VUR_SESSION", "VurSessionMsg", "local/vur_session"},
    {109, "SI_REDIRECTION_POLICY", "SiRedirectionPolicyMsg", "desired_state/service_insertion"},
    {110, "BARRIER", "BarrierMsg", "desired_state/barrier"},
    {111, "CERTIFICATE", "CertificateMsg", ""},
    {112, "PROCESSED_BARRIER", "ProcessedBarrierMsg", "runtime_state/barrier"},
    {113, "LB_RULE_LOG", "LbRuleLogMsg", "local/edge_services/lb"},
    {114, "HOST_CONFIG", "HostConfigMsg", "desired_state/host"},
    {115, "CONTROLLER_INFO", "ControllerInfoMsg", "desired_state/host"},
    {116, "MAINTENANCE_MODE_CONFIG", "MaintenanceModeConfigMsg", "desired_state/host"},
    {117, "LB_RULE_SECTION", "LbRuleSectionMsg", "local/edge_services/lb"},
    {118, "PTEP_DOMAIN_PTEP_FIB", "PtepDomainPtepFibMsg", "desired_state/ptep"},
    {119, "PTEP_DOMAIN_HARDWARE_GATEWAY_VTEP", "PtepDomainHardwareGatewayVtepMsg", "runtime_state/ptep"},
    {120, "PTEP_DOMAIN_HARDWARE_GATEWAY_FIB", "PtepDomainHardwareGatewayFibMsg", "desired_state/ptep"},
    {121, "BMC_NAT", "BmcNatMsg", ""},
    {122, "PUBLIC_CLOUD_MANAGER_VPN_IP_PREFIX", "PublicCloudManagerVpnIpPrefixMsg", "local/public_cloud/pcm"},
    {123, "REALIZED_HOST_CONFIG", "RealizedHostConfigMsg", "runtime_state/host"},
    {124, "CLOUD_NETWORK_CONFIG", "CloudNetworkConfigMsg", "local/public_cloud/gw"},
    {125, "RUNTIME_STATUS", "RuntimeStatusMsg", "runtime_state/barrier"},
    {127, "OPAQUE_LOG_SWITCH_CONFIG", "OpaqueLogSwitchConfigMsg", "desired_state/l2"},
    {128, "DRAMM_CLUSTER_HOST_CONFIG", "DrammClusterHostConfigMsg", "desired_state/dramm"},
    {129, "CONTEXT_PROFILE", "ContextProfileMsg", "desired_state/contextprofile"},
    {130, "ENTITY_GROUP_RELATION", "EntityGroupRelationMsg", "desired_state/grouping"},
    {131, "VM_GROUP_RELATION", "VmGroupRelationMsg", "desired_state/grouping"},
    {132, "WAF_CRS", "WafCrsMsg", ""},
    {133, "WAF_CATEGORY", "WafCategoryMsg", ""},
    {134, "WAF_PROFILE", "WafProfileMsg", ""},
    {135, "CERTIFICATE_REVOCATION_LIST", "CertificateRevocationListMsg", ""},
    {136, "GLOBAL_CONFIG", "GlobalConfigMsg", "desired_state/config"},
    {137, "INBAND_MGMT_INTERFACE", "InbandMgmtInterfaceMsg", ""},
    {138, "ORRIN_HOST_CONFIG_REALIZED_STATE", "OrrinHostConfigRealizedStateMsg", "runtime_state/host"},
    {139, "ORRIN_MMODE_REALIZED_STATE", "OrrinMmodeRealizedStateMsg", "runtime_state/host"},
    {140, "SI_SERVICE_CHAIN", "SiServiceChainMsg", "desired_state/service_insertion"},
    {141, "SI_SERVICE_PATH", "SiServicePathMsg", "desired_state/service_insertion"},
    {142, "SI_SERVICE_VM_STATUS", "SiServiceVmStatusMsg", "runtime_state/service_insertion"},
    {143, "GI_SOLUTION_INFO", "GiSolutionInfoMsg", "desired_state/quorin"},
    {144, "LOGICAL_PORT_API", "LogicalPortApiMsg", ""},
    {145, "WAF_PROFILE_NODE_STATUS", "WafProfileNodeStatusMsg", ""},
    {146, "OZN_AGENT_FQDN_RESOLVED_IP", "OznAgentFqdnResolvedIpMsg", "local/ozn-agent/dfw"},
    {147, "REPLICA_PEER_CONFIG", "ReplicaPeerConfigMsg", ""},
    {148, "WAF_ERS", "WafErsMsg", ""},
    {149, "REPLICA_STATUS", "ReplicaStatusMsg", ""},
    {150, "NDRA_PROFILE_CONFIG", "NdraProfileConfigMsg", "desired_state/l3"},
    {151, "DAD_PROFILE_CONFIG", "DadProfileConfigMsg", "desired_state/l3"},
    {152, "DNS_FORWARDER_STATUS", "DnsForwarderStatusMsg", ""},
    {153, "LOG_ROUTER_PORT_DAD_STATE", "LogRouterPortDadStateMsg", "runtime_state/l3"},
    {154, "LOG_ROUTER_PORT_FIB_DAD_STATE", "LogRouterPortFibDadStateMsg", "desired_state/l3"},
    {155, "WEBROOT_REGISTRATION", "WebrootRegistrationMsg", "desired_state/webroot"},
    {156, "WEBROOT_DEVICE_CONFIG", "WebrootDeviceConfigMsg", "local/edge-dfw/webroot"},
    {157, "CLOUD_SERVICE_ENDPOINT_IP_CONFIG", "CloudServiceEndpointIpConfigMsg", "local/public_cloud/gw"},
    {158, "IMAGE_INSTALL_HISTORY", "ImageInstallHistoryMsg", ""},
    {159, "VM_UPGRADE_STATE", "VmUpgradeStateMsg", "local/public_cloud/gw"},
    {160, "CLOUD_UPGRADE_CONFIG", "CloudUpgradeConfigMsg", "local/public_cloud/gw"},
    {161, "LB_CONTAINER", "LbContainerMsg", "local/edge_services/lb"},
    {162, "VTEP_GROUP", "VtepGroupMsg", "desired_state/l2"},
    {163, "VTEP_GROUP_STATE", "VtepGroupStateMsg", "runtime_state/l2"},
    {164, "LOG_SWITCH_FORWARDER_FIB", "LogSwitchForwarderFibMsg", "desired_state/l2"},
    {165, "DHCPV6_IP_POOL", "Dhcpv6IpPoolMsg", ""},
    {166, "DHCPV6_STATIC_BINDING", "Dhcpv6StaticBindingMsg", ""},
    {167, "URL_CATEGORIZATION_CONFIG", "UrlCategorizationConfigMsg", "desired_state/webroot"},
    {168, "EVPN_SERVICE", "EvpnServiceMsg", "desired_state/l3"},
    {169, "EVPN_TUNNEL_ENDPOINT", "EvpnTunnelEndpointMsg", "desired_state/l3"},
    {170, "DHCPV6_LEASE", "Dhcpv6LeaseMsg", ""},
    {171, "EVENT_CONFIG", "EventConfigMsg", "desired_state/monitoring"},
    {172, "SNMP_RECEIVER_CONFIG", "SnmpReceiverConfigMsg", "desired_state/monitoring"},
    {173, "LOG_ROUTER_QOS_PROFILE_CONFIG", "LogRouterQosProfileConfigMsg", "desired_state/l3"},
    {174, "IDS_SIGNATURES", "IdsSignaturesMsg", "desired_state/idssignature"},
    {175, "RTEP_GROUP_INFO", "RtepGroupInfoMsg", "runtime_state/l3"},
    {176, "MULTICAST_CONFIG", "MulticastConfigMsg", "desired_state/l3"},
    {177, "PIM_CONFIG", "PimConfigMsg", "desired_state/l3"},
    {178, "VM_LOG_FORWARDING", "VmLogForwardingMsg", "local/public_cloud/gw"},
};

// Checks that the descriptor set loads before the other tests draw conclusions from it. The
// lookups go through the pool owned by SchemaSet and not through the generated descriptors linked
// into the test binary, so they show what the loaded schema text really contains.
TEST(ObjectTable, SchemaSetBuildsInAPrivatePool) {
  const auto& schema = SchemaSet::Get();
  // Each build error becomes its own non-fatal failure, so one run lists them all and still goes
  // on to the lookups.
  for (const auto& e : schema.build_errors()) ADD_FAILURE() << e;
  EXPECT_NE(schema.File("talvor/ozn/velkdb/velkdb_types.proto"), nullptr);
  EXPECT_NE(schema.pool().FindMessageTypeByName("talvor.ozn.velkdb.OpMsg"), nullptr);
  // The walks over SchemaFiles() below, with their totals, depend on this set of files. Adding or
  // dropping a schema file means changing this number and usually the totals too.
  EXPECT_EQ(schema.SchemaFiles().size(), 19u);
}

// Goes from table to schema. Each row must find its enum value by number, and that value must
// carry the right name and message option. Then the message itself is looked up: it must be absent
// when the row's domain is empty, and otherwise must carry the same type id and domain.
TEST(ObjectTable, EveryRowNamesItsMessageWithTypeIdAndDomain) {
  const auto& schema = SchemaSet::Get();
  const auto* types = schema.pool().FindEnumTypeByName("talvor.ozn.velkdb.ObjectType");
  // Fatal, because the loop below calls FindValueByNumber through this pointer for each row.
  ASSERT_NE(types, nullptr);
  // Pins the table itself: 178 possible numbers less 6 gaps is 172. Without it, deleting a row
  // would quietly shrink what the loop checks, as the loop only sees the rows that remain.
  ASSERT_EQ(std::size(kTypes), 172u);
  int defined = 0;
  for (const TypeRow& row : kTypes) {
    // Adds the constant's name to each failure inside this iteration, since a bare mismatch of
    // numbers or strings would not tell which row it came from.
    SCOPED_TRACE(row.name);
    const auto* v = types->FindValueByNumber(row.number);
    // A missing number ends the whole test, not just this row, so rows after the first gap go
    // unreported until it is filled.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->name(), row.name);
    // The option on the enum value holds the fully qualified message name. It is checked even for
    // rows with an empty domain, because the enum names those messages although the schema set
    // does not define them.
    EXPECT_EQ(v->options().GetExtension(vk::full_qualified_name),
              std::string("talvor.ozn.velkdb.") + row.message);
    // May be null, and that is the expected result for rows with an empty domain; the branch below
    // decides which outcome is right.
    const pb::Descriptor* d = schema.Message(row.message);
    // An empty domain asserts absence instead of skipping the check. If a schema file starts to
    // define such a message, for instance DhcpLeaseMsg, this fails until the row is given its
    // domain.
    if (*row.domain == '\0') {
      EXPECT_EQ(d, nullptr) << row.message << " belongs to schemas outside this system";
      continue;
    }
    // Counted before the null check, so the total reflects rows with a domain and not messages
    // found.
    ++defined;
    ASSERT_NE(d, nullptr) << row.message << " is missing from the schema set";
    // The type id is stated twice in the schema, as the enum number and as this message option;
    // both must agree. The cast keeps the comparison between unsigned values.
    EXPECT_EQ(d->options().GetExtension(vk::object_type_id), static_cast<uint32_t>(row.number));
    EXPECT_EQ(d->options().GetExtension(vk::domain), row.domain);
    // rfind with start position 0 can only match at the beginning, so this is a prefix test: the
    // defining file must be one of the velkdb_schema_ files, not the common options or types file.
    EXPECT_TRUE(d->file()->name().rfind("talvor/ozn/velkdb/velkdb_schema_", 0) == 0) << d->file()->name();
  }
  // Of the 172 rows, 46 have an empty domain, which leaves 126. The next test must reach the same
  // figure from the message side.
  EXPECT_EQ(defined, 126);
}

// Goes the other way, from schema to enum, and so catches an object message that the table does
// not know. It also checks the shape of each object: a non-empty domain, exactly one singular key
// field, and parents that are themselves object types.
TEST(ObjectTable, EveryObjectMessageIsNamedByItsRowAndHasOneKey) {
  const auto& schema = SchemaSet::Get();
  const auto* types = schema.pool().FindEnumTypeByName("talvor.ozn.velkdb.ObjectType");
  ASSERT_NE(types, nullptr);
  int objects = 0;
  for (const auto* file : schema.SchemaFiles()) {
    for (int m = 0; m < file->message_type_count(); ++m) {
      const pb::Descriptor* d = file->message_type(m);
      // The type id option is what makes a message a store object here. Value messages such as
      // MacLimitMsg lack it and are skipped. Only top-level messages are visited by this loop.
      if (!d->options().HasExtension(vk::object_type_id)) continue;
      ++objects;
      SCOPED_TRACE(d->full_name());
      // Looks up the enum value by the id the message claims; the cast is needed because the
      // option is unsigned while enum numbers are int.
      const auto* v = types->FindValueByNumber(static_cast<int>(d->options().GetExtension(vk::object_type_id)));
      ASSERT_NE(v, nullptr);
      // Closes the circle: message to id, id to enum value, enum value back to the same full name.
      // Two messages claiming one id cannot both pass, since the value names just one of them.
      EXPECT_EQ(v->options().GetExtension(vk::full_qualified_name), d->full_name());
      EXPECT_FALSE(d->options().GetExtension(vk::domain).empty());
      int keys = 0;
      // Adds the boolean option as 0 or 1 per field, so a message with two marked fields gives 2
      // and one with none gives 0; both fail the check for exactly 1.
      for (int i = 0; i < d->field_count(); ++i) keys += d->field(i)->options().GetExtension(vk::key);
      EXPECT_EQ(keys, 1);
      const auto* key = velkdb_test::KeyField(d);
      ASSERT_NE(key, nullptr);
      // A repeated field could hold no value or several, so it could not identify a single object.
      EXPECT_FALSE(key->is_repeated());
      // Parents named by a field are object types, possibly of schemas
      // outside this system; those defined here are store objects.
      for (const auto& [path, parent] : velkdb_test::ParentKeys(d)) {
        // Holds for parents without a definition too. LogSwitchPortConfigMsg names
        // L2VpnSessionMsg, which is row 101 of the table with an empty domain: it must count as an
        // object type here, while the lookup below finds no message and checks nothing further.
        EXPECT_TRUE(velkdb_test::IsObjectType(schema, parent)) << path << " names " << parent;
        if (const auto* p = schema.Message(parent)) {
          EXPECT_TRUE(p->options().HasExtension(vk::object_type_id)) << path << " names " << parent;
        }
      }
    }
  }
  // Equal to the number of rows with a domain in the test above. A new object message raises both
  // figures.
  EXPECT_EQ(objects, 126);
}

// Counts how often each store option occurs over all top-level messages and their fields. Single
// options on single fields are not named here, so this acts as a net: an option added or lost
// anywhere in the schema files shifts a total even where no row describes that field.
TEST(ObjectTable, OptionTotalsAcrossTheSchemaFiles) {
  const auto& schema = SchemaSet::Get();
  // Keys appear only when first incremented, so an option that never occurs has no entry at all
  // instead of a zero.
  std::map<std::string, int> count;
  for (const auto* file : schema.SchemaFiles()) {
    for (int m = 0; m < file->message_type_count(); ++m) {
      const pb::Descriptor* d = file->message_type(m);
      const auto& mo = d->options();
      // Read by value, so a message that spells out false is not counted.
      if (mo.GetExtension(vk::ephemeral)) ++count["ephemeral"];
      // Read by presence first, because an explicit false must be told apart from an option that
      // was left out. The two values go into separate buckets.
      if (mo.HasExtension(vk::replica)) ++count[mo.GetExtension(vk::replica) ? "replica true" : "replica false"];
      for (int i = 0; i < d->field_count(); ++i) {
        const auto& fo = d->field(i)->options();
        // Counts declarations on fields, whatever message holds them. A parent key inside an
        // attachment message counts once here, however many objects reach it.
        if (fo.HasExtension(vk::parent_key)) ++count["parent_key"];
        if (fo.GetExtension(vk::autonomous_edge)) ++count["autonomous_edge"];
        // This and the three checks after it count one specific enumerator each; a field set to
        // another value of the same option adds nothing.
        if (fo.GetExtension(vk::uint32_as) == vk::UINT32_IPV4) ++count["uint32_as"];
        if (fo.GetExtension(vk::bytes_as) == vk::BYTES_IPV6) ++count["bytes_as"];
        if (fo.GetExtension(vk::uint64_as) == vk::UINT64_MAC_ADDRESS) ++count["uint64_as"];
        if (fo.GetExtension(vk::redact) == vk::REDACT_FULL) ++count["redact full"];
      }
    }
  }
  // There is no "replica true" entry on purpose of the comparison: a single message with replica
  // set to true would add that key and make the maps differ.
  const std::map<std::string, int> want = {
      {"ephemeral", 9},  {"replica false", 14}, {"parent_key", 73}, {"autonomous_edge", 13},
      {"uint32_as", 4},  {"bytes_as", 4},       {"uint64_as", 1},   {"redact full", 1},
  };
  // Compares whole maps, so unexpected keys fail as well as wrong counts.
  EXPECT_EQ(count, want);
}

// File-level options belong to one file only. The test checks the schema version and the list of
// retired type numbers there, makes sure no enum value uses a retired number again, and then
// requires the other schema files to have no file options.
TEST(ObjectTable, OnlyTheCommonFileCarriesVersionAndRetiredNumbers) {
  const auto& schema = SchemaSet::Get();
  // The common file is found through a message it defines, and its path is then checked, so moving
  // UuidMsg to another file shows up here.
  const auto* uuid = schema.Message("UuidMsg");
  ASSERT_NE(uuid, nullptr);
  const auto* common = uuid->file();
  EXPECT_EQ(common->name(), "talvor/ozn/velkdb/velkdb_schema_common.proto");
  EXPECT_EQ(common->options().GetExtension(vk::version), "3.0.0");
  const auto& retired = common->options().GetExtension(vk::deprecated_object_type_id);
  // Fatal, because the loop below indexes both lists up to 6.
  ASSERT_EQ(retired.object_type_id_size(), 6);
  // These are exactly the gaps in the table above: 16 is followed by 20, 57 by 59, 93 by 95 and
  // 125 by 127. The order matters, as the entries are compared by position.
  const uint32_t want[] = {17, 18, 19, 58, 94, 126};
  const auto* types = schema.pool().FindEnumTypeByName("talvor.ozn.velkdb.ObjectType");
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(retired.object_type_id(i), want[i]);
    // A retired number must stay free. Giving 58 to a new type would make this lookup succeed and
    // the test fail.
    EXPECT_EQ(types->FindValueByNumber(static_cast<int>(want[i])), nullptr);
  }
  for (const auto* file : schema.SchemaFiles()) {
    // Comparing pointers is enough, since a pool holds one descriptor per file and both come from
    // the same pool.
    if (file == common) continue;
    pb::FileDescriptorProto proto;
    // options() on the descriptor returns an object whether or not the file set any, so the file
    // is copied into its proto form, where has_options() tells the two cases apart.
    file->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options()) << file->name();
  }
}

// The objects of the common, container-host channel and inventory files.
TEST(ObjectTable, CommonChannelAndInventoryObjects) {
  // Columns are message, type id, domain, key field, parent keys and option flags. None of these
  // five objects has a parent or a flag.
  const velkdb_test::ObjectRow rows[] = {
      {"ContainerMsg", 31, "desired_state/grouping", "id", {}, velkdb_test::kNone},
      {"GlobalConfigMsg", 136, "desired_state/config", "id", {}, velkdb_test::kNone},
      {"CorvaneChannelVifConfigMsg", 52, "local/corvane", "vif_id", {}, velkdb_test::kNone},
      {"CorvaneChannelGlobalConfigMsg", 53, "local/corvane", "id", {}, velkdb_test::kNone},
      {"VmConfigMsg", 44, "local/inventory", "id", {}, velkdb_test::kNone},
  };
  for (const auto& row : rows) {
    // CheckObject returns its findings as text, and each one becomes a separate failure, so one
    // bad row does not hide problems in the next.
    for (const auto& problem : velkdb_test::CheckObject(SchemaSet::Get(), row)) ADD_FAILURE() << problem;
  }
}

}  // namespace
