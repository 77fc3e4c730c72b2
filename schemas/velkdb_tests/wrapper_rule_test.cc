// The operation wrappers: the reviewer's check of every schema/wrapper pair,
// the wire form of the generated classes, and the generator's refusals.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "schemas/velkdb_tests/schema_checker.h"
#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "schemas/velkdb_tests/test_util.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_lb.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"

namespace {

namespace pb = google::protobuf;
namespace vk = talvor::ozn::velkdb;
using velkdb_test::Bytes;
using velkdb_test::Hex;
using velkdb_test::PairCounts;
using velkdb_test::SchemaSet;

// Maps a schema file's path to that of its wrapper twin: velkdb_schema_l2.proto becomes
// velkdb_ops_l2.proto in the same directory. The path must contain "velkdb_schema_", whose length
// is the 14 below; without it find gives npos and replace throws std::out_of_range.
std::string OpsOf(const std::string& schema_path) {
  std::string p = schema_path;
  p.replace(p.find("velkdb_schema_"), 14, "velkdb_ops_");
  return p;
}

// Works in both directions. Each schema file must have its twin, and since different schema names
// give different twin names, equal file counts then leave no room for a wrapper file without a
// schema.
TEST(WrapperRule, EveryPairPassesTheReviewerCheck) {
  const auto& schema = SchemaSet::Get();
  const auto files = schema.SchemaFiles();
  ASSERT_FALSE(files.empty());
  int ops_files = 0;
  // The leading slash ties the match to the start of the file's base name. The comparison adds 1
  // for a wrapper file and 0 for another.
  for (const auto& f : schema.set().file()) ops_files += f.name().find("/velkdb_ops_") != std::string::npos;
  EXPECT_EQ(ops_files, static_cast<int>(files.size())) << "every wrapper file has one schema twin";
  for (const auto* file : files) {
    const auto* ops = schema.File(OpsOf(file->name()));
    ASSERT_NE(ops, nullptr) << file->name();
    // CheckWrapperPair returns its complaints as a list, and ADD_FAILURE doesn't stop the test, so
    // one run reports the problems of all pairs.
    for (const auto& p : velkdb_test::CheckWrapperPair(file, ops)) ADD_FAILURE() << p;
  }
}

// Pins the size of the schema at two levels: a row of nine counts for each area, and totals over
// all areas. Adding a message or field to a schema means updating its row here and the totals at
// the end. In a row the third and fourth numbers add up to the second, as in cloud, where 50 + 11
// = 61.
TEST(WrapperRule, CountsPerFilePairAndInAll) {
  // area: wrappers, mirrored, OpMsg, wrapper (from other files), repeated (message), enums top/nested
  const std::map<std::string, PairCounts> want = {
      {"cloud", {17, 61, 50, 11, 8, 7, 7, 0, 5}},
      {"common", {34, 117, 82, 35, 0, 19, 14, 3, 2}},
      {"contextprofile", {6, 16, 7, 9, 5, 4, 4, 0, 1}},
      {"firewall", {28, 144, 85, 59, 37, 19, 19, 10, 1}},
      {"group", {2, 5, 2, 3, 3, 2, 2, 0, 1}},
      {"host", {30, 140, 81, 59, 29, 23, 23, 4, 13}},
      {"corvane", {2, 8, 5, 3, 3, 0, 0, 0, 0}},
      {"ids_signatures", {1, 6, 5, 1, 1, 0, 0, 0, 0}},
      {"inventory", {5, 41, 27, 14, 7, 10, 9, 0, 3}},
      {"l2", {68, 302, 156, 146, 83, 49, 47, 4, 15}},
      {"l3", {63, 351, 183, 168, 135, 41, 36, 6, 32}},
      {"lb", {72, 344, 224, 120, 54, 32, 21, 10, 25}},
      {"monitoring", {4, 19, 15, 4, 2, 0, 0, 0, 0}},
      {"realization", {4, 9, 6, 3, 2, 2, 2, 3, 0}},
      {"serviceinsertion", {8, 46, 22, 24, 18, 4, 4, 4, 0}},
      {"session", {1, 6, 4, 2, 2, 0, 0, 0, 1}},
      {"upgrade", {17, 53, 28, 25, 0, 3, 1, 0, 3}},
      {"upm", {18, 91, 67, 24, 7, 13, 6, 4, 3}},
      {"kesu", {3, 19, 6, 13, 12, 7, 7, 0, 2}},
  };
  const auto& schema = SchemaSet::Get();
  PairCounts all;
  int wrapper_fields = 0;
  int opmsg_fields = 0;
  for (const auto* file : schema.SchemaFiles()) {
    const std::string& name = file->name();
    // Cuts the area out of the path: 14 is the length of "velkdb_schema_" and 6 that of ".proto".
    // For talvor/ozn/velkdb/velkdb_schema_l2.proto the match starts at 18 and the path has 40
    // characters, so 40 - 18 - 14 - 6 = 2 are taken from position 32, giving "l2".
    const std::string area = name.substr(name.find("velkdb_schema_") + 14, name.size() - name.find("velkdb_schema_") - 14 - 6);
    const PairCounts got = velkdb_test::CountPair(file);
    auto it = want.find(area);
    // Has to be fatal, because the next line dereferences the iterator. It also makes a new schema
    // file fail until it gets a row in the table.
    ASSERT_NE(it, want.end()) << "unexpected schema file " << name;
    EXPECT_EQ(got, it->second) << area << ": " << velkdb_test::ToString(got) << ", expected "
                               << velkdb_test::ToString(it->second);
    // Five of the nine counts are summed. The enum counts and the count of wrappers from other
    // files are compared per area only. The sums also notice a row whose schema file is gone,
    // which this loop over the files present would pass by.
    all.wrappers += got.wrappers;
    all.mirrored += got.mirrored;
    all.typed_opmsg += got.typed_opmsg;
    all.typed_wrapper += got.typed_wrapper;
    all.repeated += got.repeated;
    const auto* ops = schema.File(OpsOf(name));
    ASSERT_NE(ops, nullptr);
    // A second count, taken from the wrapper file itself, where CountPair was given the schema
    // file. It includes the self fields, which mirror no schema field.
    for (int m = 0; m < ops->message_type_count(); ++m) {
      for (int i = 0; i < ops->message_type(m)->field_count(); ++i) {
        ++wrapper_fields;
        // message_type() is null for a scalar or enum field, so this line relies on wrapper fields
        // being messages without exception.
        opmsg_fields += ops->message_type(m)->field(i)->message_type()->name() == "OpMsg";
      }
    }
  }
  // The totals hang together: 1055 fields typed OpMsg and 723 typed with a wrapper make the 1778
  // mirrored fields. A change to one of these numbers normally moves another.
  EXPECT_EQ(all.wrappers, 383);
  EXPECT_EQ(all.mirrored, 1778);
  EXPECT_EQ(all.typed_opmsg, 1055);
  EXPECT_EQ(all.typed_wrapper, 723);
  EXPECT_EQ(all.repeated, 235);
  // One self field per wrapper comes on top of the mirrored fields: 1778 + 383 = 2161.
  EXPECT_EQ(wrapper_fields, 2161);
  // The self fields are themselves of type OpMsg, so 1055 + 383 = 1438.
  EXPECT_EQ(opmsg_fields, 1438);
}

// Compares the message names of each wrapper file with a fixed list, position by position. A
// message that is moved, renamed, added or dropped fails here, even where the counts per area stay
// the same. A new schema message needs its wrapper's name at the same place in the list.
TEST(WrapperRule, WrapperFilesHoldTheirWrappersInSchemaOrder) {
  const std::map<std::string, std::vector<std::string>> want = {
      {"cloud",
       {"VmThreatOpMsg", "VmStateOpMsg", "CloudGwHaStateOpMsg", "VmUpgradeOpMsg", "VmCertOpMsg", "PublicToSecondaryIpOpMsg", "CloudNetworkCidrInfoOpMsg", "PublicCloudGatewayConfigOpMsg", "PublicCloudManagerSyncOpMsg", "PublicCloudManagerVpnIpPrefixOpMsg", "CloudGatewayIpOpMsg", "CloudNetworkConfigOpMsg", "CloudServiceEndpointIpConfigOpMsg", "VmUpgradeStateOpMsg", "VmDesiredVersionOpMsg", "CloudUpgradeConfigOpMsg", "VmLogForwardingOpMsg"}},
      {"common",
       {"UuidOpMsg", "KeyValuePairOpMsg", "FqdnOpMsg", "IpAddressOpMsg", "IpSubnetAddressOpMsg", "IpPrefixOpMsg", "IpRangeOpMsg", "IpAddressWithPrefixOpMsg", "HostAddressOpMsg", "MacAddressOpMsg", "PortRangeOpMsg", "IpfixCollectorOpMsg", "AppliedToOpMsg", "BfdMonitoringConfigOpMsg", "VlanRangeOpMsg", "ContainerOpMsg", "GlobalSwitchingLogicalUplinkOpMsg", "GlobalSwitchingConfigOpMsg", "FederationSwitchingConfigOpMsg", "L2GlobalConfigOpMsg", "FirewallGlobalConfigOpMsg", "IdsGlobalConfigOpMsg", "QevGlobalOpaqueConfigOpMsg", "KelnopCollectorOpMsg", "KelnopCollectorConfigOpMsg", "FipsGlobalConfigOpMsg", "FederationGlobalConfigOpMsg", "FederationSiteInfoOpMsg", "CentralConfigGlobalConfigOpMsg", "GlobalConfigOpMsg", "ProductVersionOpMsg", "AmqpHeaderOpMsg", "ManagedResourceApiOpMsg", "IpDiscoveryConfigOpMsg"}},
      {"contextprofile",
       {"ContextAttributeValueOpMsg", "ContextAttributeKeyValueOpMsg", "ContextProfileOpMsg", "ConnectionInfoOpMsg", "GiSvmOpMsg", "GiSolutionInfoOpMsg"}},
      {"firewall",
       {"RuleOpMsg", "RuleSectionOpMsg", "ConfigSpanOpMsg", "CategoryBucketOpMsg", "AddressSpecOpMsg", "TemplateOpMsg", "PortSetOpMsg", "TcpOptionOpMsg", "IcmpMatchOpMsg", "TcpOptionsMatchOpMsg", "TcpFlagsMatchOpMsg", "IgmpMatchOpMsg", "EtherMatchOpMsg", "ProtocolSpecOpMsg", "LBSpecOpMsg", "NATSpecOpMsg", "L2BridgeSpecOpMsg", "EdgeSpecOpMsg", "ServiceInsertionSpecOpMsg", "ExtendedSourceSpecOpMsg", "OznAgentFqdnResolvedIpOpMsg", "IpfixCollectorConfigOpMsg", "IpfixDfwConfigOpMsg", "WebrootRegistrationOpMsg", "WebrootAccessTokenOpMsg", "WebrootClientInfoOpMsg", "WebrootDeviceConfigOpMsg", "UrlCategorizationConfigOpMsg"}},
      {"group",
       {"EntityGroupRelationOpMsg", "VmGroupRelationOpMsg"}},
      {"host",
       {"UplinkOpMsg", "NamedUplinkProfileOpMsg", "UplinkProfileOpMsg", "PhysicalNicOpMsg", "CpuConfigOpMsg", "VtepOpMsg", "LagConfigOpMsg", "LldpProfileOpMsg", "ResourceAllocationOpMsg", "HostInfraTrafficResourceOpMsg", "DynamicResPoolTrafficResourceOpMsg", "AdaptiveInfraTrafficResourceOpMsg", "TaskPolicyOpMsg", "EventPolicyOpMsg", "AdaptiveSibrelOpMsg", "SibrelProfileOpMsg", "ExtraConfigsProfileOpMsg", "HostSwitchProfilesOpMsg", "HostSwitchOpMsg", "QevMgmtIfToLogicSwitchOpMsg", "QevMgmtIfToDornelOpMsg", "QevHxkPingIpOpMsg", "QevMgmtIfMigrationOpMsg", "HostConfigOpMsg", "ControllerInfoOpMsg", "MaintenanceModeConfigOpMsg", "RealizedHostConfigOpMsg", "DrammClusterHostConfigOpMsg", "OrrinHostConfigRealizedStateOpMsg", "OrrinMmodeRealizedStateOpMsg"}},
      {"corvane",
       {"CorvaneChannelVifConfigOpMsg", "CorvaneChannelGlobalConfigOpMsg"}},
      {"ids_signatures",
       {"IdsSignaturesOpMsg"}},
      {"inventory",
       {"CloudResourceTagOpMsg", "VmIdentifierOpMsg", "VmInterfaceConfigOpMsg", "VmServiceOpMsg", "VmConfigOpMsg"}},
      {"l2",
       {"LogSwitchConfigOpMsg", "LogSwitchVlanTrunkOpMsg", "LogSwitchPortConfigOpMsg", "MacLimitOpMsg", "MacLearningOpMsg", "MacManagementConfigOpMsg", "LogSwitchPortAddressBindingOpMsg", "LogSwitchPortAttachmentOpMsg", "LogSwitchForwarderAttachmentOpMsg", "LogSwitchForwarderContextOpMsg", "LogSwitchPortL2VpnAttachmentOpMsg", "LogSwitchPortVifAttachmentOpMsg", "LogSwitchPortBridgeEndpointAttachmentOpMsg", "LogSwitchPortBridgeEndpointEdgeAttachmentOpMsg", "LogSwitchPortLinkAttachmentOpMsg", "LogSwitchPortHardwareGatewayAttachmentOpMsg", "LogSwitchPortServiceAttachmentOpMsg", "SwitchSecurityConfigOpMsg", "SpoofGuardConfigOpMsg", "SpoofGuardWhiteListOpMsg", "SpoofGuardPortWhiteListOpMsg", "BPDUExceptionListOpMsg", "RateLimitConfigOpMsg", "LogSwitchPortQosConfigOpMsg", "ShaperConfigOpMsg", "DscpConfigOpMsg", "MirrorConfigOpMsg", "IpfixConfigOpMsg", "TransportNodeConfigOpMsg", "TransportNodeCertificateOpMsg", "TransportSwitchOpMsg", "VtepLabelOpMsg", "BridgeClusterConfigOpMsg", "BridgeNodeOpMsg", "BfdHaConfigOpMsg", "PnicOpMsg", "PortMirrorSessionOpMsg", "LogicalPortMirrorSessionOpMsg", "UplinkPortMirrorSessionOpMsg", "RspanSrcMirrorSessionOpMsg", "RspanDestMirrorSessionOpMsg", "L3SPANMirrorSessionOpMsg", "MirrorFilterAddressOpMsg", "PortMirrorFilterOpMsg", "IpfixConfigurationOpMsg", "IpfixSwitchConfigOpMsg", "IpfixSwitchGlobalConfigOpMsg", "VifStateOpMsg", "VifDiscoveredBindingOpMsg", "LogSwitchStateOpMsg", "RoutingDomainVtepOpMsg", "LogSwitchFibOpMsg", "RoutingDomainFibOpMsg", "VtepGroupOpMsg", "VtepGroupStateOpMsg", "LogSwitchForwarderFibOpMsg", "LogSwitchIpEntryOpMsg", "LogSwitchMacEntryOpMsg", "LogSwitchVtepEntryOpMsg", "DaVifAddressBindingOpMsg", "DaVifOpMsg", "OznAgentIpDiscoveryVifBindingOpMsg", "OznAgentIpDiscoveryVifOpMsg", "PtepDomainPtepVtepOpMsg", "PtepDomainPtepFibOpMsg", "PtepDomainHardwareGatewayVtepOpMsg", "PtepDomainHardwareGatewayFibOpMsg", "OpaqueLogSwitchConfigOpMsg"}},
      {"l3",
       {"LogServiceRouterClusterConfigOpMsg", "LogServiceRouterClusterOpMsg", "MulticastSRClusterOpMsg", "LogServiceRouterNodeOpMsg", "LogServiceRouterNodePortOpMsg", "StaticVipConfigOpMsg", "VipSubnetAddressOpMsg", "LogRouterConfigOpMsg", "LogRouterServiceIpOpMsg", "DomainNameConfigOpMsg", "DnsServerConfigOpMsg", "LogRouterPortConfigOpMsg", "RoutingPolicyOpMsg", "PrefixListNextHopPairOpMsg", "NextHopOpMsg", "InterfacePimOpMsg", "NdraSubnetOpMsg", "LogRouterPortAttachmentOpMsg", "StaticRouteOpMsg", "StaticRouteNextHopOpMsg", "FibOpMsg", "FibNextHopOpMsg", "RoutingGlobalOpMsg", "EvpnServiceOpMsg", "EvpnTunnelEndpointOpMsg", "BgpConfigOpMsg", "BgpAggregationOpMsg", "BgpNeighborOpMsg", "BgpNeighborAddressFamilyOpMsg", "PrefixListOpMsg", "PrefixOpMsg", "RedistributionOpMsg", "RouteMapOpMsg", "RouteMapMatchOpMsg", "RouteMapMatchExpOpMsg", "RouteMapSetOpMsg", "RouteMapSequenceOpMsg", "CommunityListOpMsg", "RedistributionRuleListOpMsg", "RedistributionRuleOpMsg", "MplsConfigOpMsg", "MplsVrfConfigOpMsg", "VrfConfigAddressFamilyOpMsg", "BfdConfigOpMsg", "BfdParametersOpMsg", "LogRouterBfdPeerOpMsg", "SrClusterVrfInfoOpMsg", "SrVrfInfoOpMsg", "RtepGroupInfoOpMsg", "LogRouterPortInfoOpMsg", "ArpEntryOpMsg", "ArpTableConfigOpMsg", "MsrDbStateOpMsg", "NdraProfileConfigOpMsg", "DadProfileConfigOpMsg", "DadStateOpMsg", "LogRouterPortDadStateOpMsg", "LogRouterPortFibDadStateOpMsg", "MulticastConfigOpMsg", "IgmpConfigOpMsg", "MulticastReplicationOpMsg", "PimConfigOpMsg", "LogRouterQosProfileConfigOpMsg"}},
      {"lb",
       {"LbCertificateOpMsg", "LbClientSslProfileBindingOpMsg", "LbServerSslProfileBindingOpMsg", "LbWafProfileBindingOpMsg", "LbVirtualServerOpMsg", "LbAccessListControlOpMsg", "LbHttpProfileOpMsg", "LbFastTcpProfileOpMsg", "LbFastUdpProfileOpMsg", "LbApplicationProfileOpMsg", "LbClientSslProfileOpMsg", "LbServerSslProfileOpMsg", "LbTcpProfileOpMsg", "LbSourceIpPersistenceProfileOpMsg", "LbCookiePersistenceProfileOpMsg", "LbGenericPersistenceProfileOpMsg", "LbPersistenceProfileOpMsg", "LbSnatTranslationOpMsg", "LbPoolMemberOpMsg", "LbPoolMemberGroupOpMsg", "LbPoolOpMsg", "LbAppRuleHttpRequestMethodConfigOpMsg", "LbAppRuleHttpRequestCookieConfigOpMsg", "LbAppRuleHttpRequestUrlConfigOpMsg", "LbAppRuleHttpRequestVersionConfigOpMsg", "LbAppRuleHttpRequestHeaderConfigOpMsg", "LbAppRuleHttpRequestBodyConfigOpMsg", "LbAppRuleTcpHeaderConfigOpMsg", "LbAppRuleIpHeaderConfigOpMsg", "LbAppRuleHttpResponseHeaderConfigOpMsg", "LbAppRuleVariableConfigOpMsg", "LbAppRuleClientCertificateIssuerDnConfigOpMsg", "LbAppRuleClientCertificateSubjectDnConfigOpMsg", "LbAppRuleHttpSslConfigOpMsg", "LbAppRuleSslSniConfigOpMsg", "LbAppRuleMatchConditionOpMsg", "LbAppRuleHttpRequestHeaderRewriteConfigOpMsg", "LbAppRuleHttpRejectConfigOpMsg", "LbAppRuleHttpRedirectConfigOpMsg", "LbAppRuleSelectPoolConfigOpMsg", "LbAppRuleSelectServerConfigOpMsg", "LbAppRuleHttpResponseHeaderRewriteConfigOpMsg", "LbAppRuleHttpRequestUriRewriteConfigOpMsg", "LbAppRuleHttpRequestHeaderDeleteConfigOpMsg", "LbAppRuleHttpResponseHeaderDeleteConfigOpMsg", "LbAppRuleVariableAssignmentConfigOpMsg", "LbAppRuleVariablePersistenceOnConfigOpMsg", "LbAppRuleVariablePersistenceLearnConfigOpMsg", "LbJwtCertificateKeyConfigOpMsg", "LbJwtSymmetricKeyConfigOpMsg", "LbAppRuleJwtAuthConfigOpMsg", "LbAppRuleSslModeSelectionConfigOpMsg", "LbAppRuleActionOpMsg", "LbApplicationRuleOpMsg", "LbTcpMonitorOpMsg", "LbUdpMonitorOpMsg", "LbIcmpMonitorOpMsg", "LbHttpMonitorOpMsg", "LbHttpsMonitorOpMsg", "LbPassiveMonitorOpMsg", "LbMonitorOpMsg", "LbAttachmentOpMsg", "LbServiceOpMsg", "LbContainerOpMsg", "LbRuleSectionOpMsg", "LbRuleOpMsg", "LbIdentifierOpMsg", "LbGenerationOpMsg", "LbTrunkOpMsg", "LbCurrentOpMsg", "LbServiceStatusOpMsg", "LbRuleLogOpMsg"}},
      {"monitoring",
       {"EventConfigOpMsg", "SnmpReceiverConfigOpMsg", "SnmpV2ReceiverConfigOpMsg", "SnmpV3ReceiverConfigOpMsg"}},
      {"realization",
       {"BarrierOpMsg", "ProcessedBarrierOpMsg", "RealizationErrorOpMsg", "RuntimeStatusOpMsg"}},
      {"serviceinsertion",
       {"SiRedirectionPolicyOpMsg", "SiServiceChainOpMsg", "SiServicePathOpMsg", "SiServiceVmStatusOpMsg", "SiServiceProfileOpMsg", "SiInstanceEndPointOpMsg", "SiServicePathHopOpMsg", "SiUnidirectionalServicePathOpMsg"}},
      {"session",
       {"VurSessionOpMsg"}},
      {"upgrade",
       {"GetUpgradeStateOpMsg", "PrepareUpgradeOpMsg", "ExecuteCommandOpMsg", "UpgradeRequestOpMsg", "ResponseHeaderOpMsg", "UpgradeErrorResponseOpMsg", "PrepareUpgradeResponseOpMsg", "TaskInfoOpMsg", "ExecuteUpgradeStepResponseOpMsg", "GetUpgradeTaskStatusResponseOpMsg", "GetUpgradeTaskHistoryResponseOpMsg", "ListCommandsResponseOpMsg", "FinishUpgradeResponseOpMsg", "GetUpgradeStateResponseOpMsg", "GetNodeInfoResponseOpMsg", "GetCliResponseOpMsg", "UpgradeResponseOpMsg"}},
      {"upm",
       {"ProfileOpMsg", "IpfixCollectorProfileOpMsg", "IpfixSwitchProfileOpMsg", "DfwThresholdOpMsg", "DfwThresholdsProfileOpMsg", "DfwSessionTimerProfileOpMsg", "GiServiceProfileOpMsg", "DfwFloodProfileOpMsg", "DfwDnsTtlOpMsg", "DfwDnsProfileOpMsg", "KafkaTopicOpMsg", "PortMapOpMsg", "AppIdPortMapOpMsg", "PaceHostConfigOpMsg", "LatencyConfigOpMsg", "SystemHealthProfileOpMsg", "SystemHealthPluginOpMsg", "SystemHealthPluginProfileOpMsg"}},
      {"kesu",
       {"KesuConfigOpMsg", "LrAddressOpMsg", "KesuNodeConfigOpMsg"}},
  };
  const auto& schema = SchemaSet::Get();
  // Driven by the table and not by the files, so an area listed here without a wrapper file fails
  // at the lookup. The reverse case, a file with no row, is caught by the counting test, which
  // looks up each schema file in its own table.
  for (const auto& [area, names] : want) {
    const auto* ops = schema.File("talvor/ozn/velkdb/velkdb_ops_" + area + ".proto");
    ASSERT_NE(ops, nullptr) << area;
    std::vector<std::string> got;
    for (int m = 0; m < ops->message_type_count(); ++m) got.push_back(ops->message_type(m)->name());
    EXPECT_EQ(got, names) << area;
  }
}

// Checks the imports in three ways: lb and common spelled out, the list for each area built from a
// rule, and a ban on schema imports. Order counts, since dependencies are compared by index.
TEST(WrapperRule, ImportsFollowTheSchemaTwin) {
  const auto& schema = SchemaSet::Get();
  const auto* lb = schema.File("talvor/ozn/velkdb/velkdb_ops_lb.proto");
  ASSERT_NE(lb, nullptr);
  ASSERT_EQ(lb->dependency_count(), 3);
  EXPECT_EQ(lb->dependency(0)->name(), "talvor/ozn/velkdb/velkdb_common.proto");
  EXPECT_EQ(lb->dependency(1)->name(), "talvor/ozn/velkdb/velkdb_ops_common.proto");
  EXPECT_EQ(lb->dependency(2)->name(), "talvor/ozn/velkdb/velkdb_ops_firewall.proto");
  const auto* common = schema.File("talvor/ozn/velkdb/velkdb_ops_common.proto");
  ASSERT_NE(common, nullptr);
  // The common wrapper file can't import itself, so it's the one area left with the options file
  // alone.
  ASSERT_EQ(common->dependency_count(), 1);
  pb::FileDescriptorProto proto;
  // CopyTo sets the options submessage only when the file declares options, so has_options() is a
  // test for any file option at all.
  common->CopyTo(&proto);
  EXPECT_FALSE(proto.has_options()) << "no version and no retired numbers on the wrapper twin";
  // Every wrapper file imports the options file, the common wrappers and at
  // most one more twin.
  const std::map<std::string, std::string> third = {{"cloud", "inventory"}, {"lb", "firewall"}};
  for (const auto* file : schema.SchemaFiles()) {
    const auto* ops = schema.File(OpsOf(file->name()));
    ASSERT_NE(ops, nullptr);
    // The same cut as for schema names, with 11 for the length of "velkdb_ops_" and 6 for
    // ".proto".
    const std::string area = ops->name().substr(ops->name().find("velkdb_ops_") + 11,
                                                ops->name().size() - ops->name().find("velkdb_ops_") - 11 - 6);
    // The order of the pushes is the expected import order. For cloud it gives velkdb_common,
    // velkdb_ops_common, velkdb_ops_inventory; for l2 the first two; for common just the first.
    std::vector<std::string> want = {"talvor/ozn/velkdb/velkdb_common.proto"};
    if (area != "common") want.push_back("talvor/ozn/velkdb/velkdb_ops_common.proto");
    if (third.count(area)) want.push_back("talvor/ozn/velkdb/velkdb_ops_" + third.at(area) + ".proto");
    std::vector<std::string> got;
    for (int i = 0; i < ops->dependency_count(); ++i) got.push_back(ops->dependency(i)->name());
    EXPECT_EQ(got, want) << area;
  }
  // A wrapper file never imports a schema file.
  for (const auto& f : schema.set().file()) {
    if (f.name().find("/velkdb_ops_") == std::string::npos) continue;
    // Looks at direct imports. As this runs over the wrapper files in the set, and their wrapper
    // imports are held to the same rule, a schema file can't slip in through one of those either.
    for (const auto& dep : f.dependency()) EXPECT_EQ(dep.find("velkdb_schema_"), std::string::npos) << f.name();
  }
}

// Samples the typing rule field by field: a field whose schema type is a message gets that
// message's wrapper, other fields get the plain OpMsg, and repeated stays repeated in both cases.
TEST(WrapperRule, FieldsTakeTheWrapperOfTheirMessageType) {
  struct Row {
    const char* wrapper;
    const char* field;
    const char* type;
    bool repeated;
  };
  // The rows are picked for variety. VlanRangeOpMsg is used in l2 but declared in common,
  // VmInterfaceConfigOpMsg in cloud but declared in inventory, and RuleOpMsg in lb but declared in
  // firewall. PortMapOpMsg.port shows a repeated field that still takes OpMsg, and the last two
  // rows check the added self field.
  const Row rows[] = {
      {"LogSwitchConfigOpMsg", "id", "UuidOpMsg", false},
      {"LogSwitchConfigOpMsg", "trunk_vlan", "LogSwitchVlanTrunkOpMsg", false},
      {"LogSwitchConfigOpMsg", "replication_mode", "OpMsg", false},
      {"LogSwitchVlanTrunkOpMsg", "vlan_range", "VlanRangeOpMsg", true},
      {"PortMapOpMsg", "port", "OpMsg", true},
      {"PublicCloudGatewayConfigOpMsg", "interface", "VmInterfaceConfigOpMsg", true},
      {"LbRuleOpMsg", "rule", "RuleOpMsg", false},
      {"LbRuleSectionOpMsg", "section", "RuleSectionOpMsg", false},
      {"ShaperConfigOpMsg", "queue_depth", "OpMsg", false},
      {"HostSwitchOpMsg", "mode", "OpMsg", false},
      {"ContainerOpMsg", "container_type", "OpMsg", false},
      {"GlobalConfigOpMsg", "mp_version", "ProductVersionOpMsg", false},
      {"OpaqueLogSwitchConfigOpMsg", "self", "OpMsg", false},
      {"TcpOptionsMatchOpMsg", "self", "OpMsg", false},
  };
  const auto& schema = SchemaSet::Get();
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.wrapper) + "." + r.field);
    const auto* w = schema.Message(r.wrapper);
    ASSERT_NE(w, nullptr);
    const auto* f = w->FindFieldByName(r.field);
    ASSERT_NE(f, nullptr);
    // Fatal because message_type() below would be null for a field of another kind.
    ASSERT_EQ(f->type(), pb::FieldDescriptor::TYPE_MESSAGE);
    EXPECT_EQ(f->message_type()->name(), r.type);
    EXPECT_EQ(f->is_repeated(), r.repeated);
    // Defaults, key marks and object type ids belong to the stored object and must not be carried
    // over to its wrapper. The last generator test feeds in all three and expects none in the
    // output.
    EXPECT_FALSE(f->has_default_value());
    EXPECT_FALSE(f->options().GetExtension(vk::key));
    EXPECT_FALSE(w->options().HasExtension(vk::object_type_id));
  }
}

// Gives self the same field number and type in all wrappers, which lets a reader find the
// operation without knowing which wrapper it holds. SelfOpMsg at the end is used in just that way.
TEST(WrapperWire, SelfAloneIsTheSameSixBytesForEveryWrapper) {
  // The tag is 5001 << 3 | 2 = 40010, for field 5001 with a length-delimited body. In groups of
  // seven bits, lowest first, that is 0x4a, 0x38, 0x02, and with the continuation bit on the first
  // two, ca b8 02. Then comes the body's length 02, and the body 08 07: field 1 as a varint,
  // holding SET = 7.
  const std::string set_self = Bytes({0xca, 0xb8, 0x02, 0x02, 0x08, 0x07});
  const auto& schema = SchemaSet::Get();
  auto* factory = pb::MessageFactory::generated_factory();
  for (const auto* file : schema.SchemaFiles()) {
    // Looked up by name in the generated pool, since the generated factory makes prototypes only
    // for descriptors that belong to that pool. The assertion therefore also shows that the file
    // is linked into the wrapper library.
    const auto* ops = pb::DescriptorPool::generated_pool()->FindFileByName(OpsOf(file->name()));
    ASSERT_NE(ops, nullptr) << "wrapper library lacks " << OpsOf(file->name());
    for (int m = 0; m < ops->message_type_count(); ++m) {
      // New() hands over ownership, so the message goes into a unique_ptr at once. GetPrototype
      // returns an object the factory keeps, which must not be deleted.
      std::unique_ptr<pb::Message> w(factory->GetPrototype(ops->message_type(m))->New());
      ASSERT_TRUE(w->ParseFromString(set_self));
      EXPECT_EQ(w->SerializeAsString(), set_self) << ops->message_type(m)->name();
    }
  }
  vk::SelfOpMsg self;
  ASSERT_TRUE(self.ParseFromString(set_self));
  // Comparing bytes alone doesn't say what they mean; this reads them through typed accessors and
  // finds SET in self.
  EXPECT_EQ(self.self().op(), vk::OpMsg::SET);
}

// Fixes exact bytes, so a changed field number, operation value or field type shows up even where
// a round trip would still succeed. In these strings 0a is the tag of field 1 and ca b8 02 that of
// self.
TEST(WrapperWire, GoldenEncodings) {
  vk::UuidOpMsg uuid;
  uuid.mutable_self()->set_op(vk::OpMsg::SELECT);
  EXPECT_EQ(Hex(uuid.SerializeAsString()), "ca b8 02 02 08 01");
  // The same message is reused, so self still holds SELECT from above. The new record for left
  // comes first because field 1 is written before field 5001, though it was set later.
  uuid.mutable_left()->set_op(vk::OpMsg::SET);
  EXPECT_EQ(Hex(uuid.SerializeAsString()), "0a 02 08 07 ca b8 02 02 08 01");

  vk::MacAddressOpMsg mac;
  // Calling mutable_self() marks the field as present without setting an op. It is written with a
  // body of length 00, which differs from no self at all, and reading op from it gives the
  // default, INVALID.
  mac.mutable_self();
  EXPECT_EQ(Hex(mac.SerializeAsString()), "ca b8 02 00");
  vk::MacAddressOpMsg mac_back;
  ASSERT_TRUE(mac_back.ParseFromString(mac.SerializeAsString()));
  EXPECT_TRUE(mac_back.has_self());
  EXPECT_EQ(mac_back.self().op(), vk::OpMsg::INVALID);

  vk::ContainerOpMsg container;
  // CLEAR has the value 8, hence the last byte. This self record differs from a SET one in that
  // byte alone.
  container.mutable_self()->set_op(vk::OpMsg::CLEAR);
  EXPECT_EQ(Hex(container.SerializeAsString()), "ca b8 02 02 08 08");

  // The network operations agent's select of the collector configuration.
  vk::GlobalConfigOpMsg global;
  // Only the nested wrapper gets a self; the outer one has none. The tag 2a is 5 << 3 | 2, so the
  // collector configuration is field 5, and 06 is the length of the nested self record.
  global.mutable_kelnop_collector_config()->mutable_self()->set_op(vk::OpMsg::SELECT);
  EXPECT_EQ(Hex(global.SerializeAsString()), "2a 06 ca b8 02 02 08 01");

  // Written in field order whatever the order of setting.
  vk::GlobalConfigOpMsg ordered;
  // Set in the order self, ids_global_config, id, and written as fields 1, 13 and 5001. The tag 6a
  // is 13 << 3 | 2. Each of the two nested wrappers holds the six bytes of a self with SET.
  ordered.mutable_self()->set_op(vk::OpMsg::SET);
  ordered.mutable_ids_global_config()->mutable_self()->set_op(vk::OpMsg::SET);
  ordered.mutable_id()->mutable_self()->set_op(vk::OpMsg::SET);
  EXPECT_EQ(Hex(ordered.SerializeAsString()),
            "0a 06 ca b8 02 02 08 07 6a 06 ca b8 02 02 08 07 ca b8 02 02 08 07");

  vk::IpSubnetAddressOpMsg subnet;
  // A repeated field of messages writes one record per element, each with its own tag 0a, and
  // keeps the order of adding. prefix_length is field 3 with an empty body, so it comes out as 1a
  // 00 and not as nothing.
  subnet.add_ipv4()->set_op(vk::OpMsg::SET);
  subnet.add_ipv4()->set_op(vk::OpMsg::CLEAR);
  subnet.mutable_prefix_length();
  subnet.mutable_self();
  EXPECT_EQ(Hex(subnet.SerializeAsString()), "0a 02 08 07 0a 02 08 08 1a 00 ca b8 02 00");

  vk::UuidOpMsg empty;
  // With no field present nothing is written, and since no field is required, the empty string
  // parses as well.
  EXPECT_EQ(empty.SerializeAsString(), "");
  EXPECT_TRUE(empty.ParseFromString(""));
}

// Shows what happens when the bytes of an object reach the wrapper of the same message. The field
// numbers match, but the object holds numbers where the wrapper expects length-delimited OpMsg
// records.
TEST(WrapperWire, ObjectBytesParsedAsWrapperStayUnknownAndRoundTrip) {
  vk::UuidMsg id;
  id.set_left(1);
  id.set_right(2);
  const std::string wire = id.SerializeAsString();
  vk::UuidOpMsg w;
  // Parsing succeeds in spite of the mismatch: a record with another wire type than its field
  // isn't an error but goes to the unknown fields. A true result thus doesn't prove that the bytes
  // were a wrapper; the has_ checks tell the two apart.
  ASSERT_TRUE(w.ParseFromString(wire));
  EXPECT_FALSE(w.has_left());
  EXPECT_FALSE(w.has_right());
  // Unknown fields are written back as they were read, so passing through the wrong type loses no
  // data.
  EXPECT_EQ(w.SerializeAsString(), wire);
}

TEST(WrapperWire, WrapperLibraryRegistersFilesWithTheirImports) {
  const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("talvor.ozn.velkdb.LbRuleOpMsg");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->file()->name(), "talvor/ozn/velkdb/velkdb_ops_lb.proto");
  // Compares addresses, not contents: the prototype has to be the default instance of the compiled
  // class, so that a message made by reflection has the same C++ type as one made directly.
  EXPECT_EQ(pb::MessageFactory::generated_factory()->GetPrototype(d), &vk::LbRuleOpMsg::default_instance());
  std::unique_ptr<pb::Message> fresh(vk::LbRuleOpMsg::default_instance().New());
  EXPECT_EQ(fresh->ByteSizeLong(), 0u);
}

// The generator refuses schema input outside the rule, naming the cause.
class Generator : public ::testing::Test {
 protected:
  // Runs the whole chain on one schema text: write it to a file, let protoc turn it into a
  // descriptor set, and run the generator on that set. It returns the generator's exit code and
  // puts its output, stderr included, into out. The text must be valid protobuf, since a refusal
  // can come from the generator only if protoc has accepted the input first.
  int Generate(const std::string& schema_text, std::string* out) {
    // The path under the temporary directory matters: protoc resolves it against the import root,
    // and the same relative path appears in the error messages and in the location of the
    // generated file.
    dir_.Write("talvor/ozn/velkdb/velkdb_schema_bad.proto", schema_text);
    // Written for every call, though one case imports it. Its package is the parent of the
    // store's, and its path is not that of a store schema file.
    dir_.Write("talvor/ozn/velkdb_test_other.proto", "syntax = \"proto2\"; package talvor.ozn; message OtherMsg {}\n");
    const std::string set = dir_.file("set.pb");
    // Two import roots are needed: the project's protos for velkdb_common.proto and the temporary
    // directory for the files written above. --include_imports puts the imported files into the
    // set too, so that the set can be read on its own.
    ozn::testing::OutputOrFail({OZN_PROTOC, std::string("-I") + OZN_PROTO_ROOT, "-I" + dir_.path().string(),
                                "--include_imports", "--descriptor_set_out=" + set,
                                "talvor/ozn/velkdb/velkdb_schema_bad.proto"});
    ozn::testing::ProcessOptions merged;
    // The error texts are searched for in the captured output, so stderr has to be part of it.
    merged.merge_stderr = true;
    const ozn::testing::ProcessResult r = ozn::testing::RunProcess(
        {OZN_PYTHON3, OZN_VELKDB_OPS_GENERATOR, "--descriptor-set", set, "--out-dir", dir_.file("out")}, merged);
    *out = r.out;
    // A generator that didn't start or was ended by a signal gives -1, which can't be mistaken for
    // the exit codes 0 and 1 that the tests expect.
    return r.started && r.signal == 0 ? r.exit_code : -1;
  }
  // One directory per test, as the fixture is built anew for each. Cases looped over within a test
  // share it and write their schema to the same path.
  velkdb_test::TempDir dir_;
};

// Runs one minimal schema per rule. The head has no syntax line, so protoc reads the text as
// proto2, which the cases with optional and required fields need.
TEST_F(Generator, RefusesInputOutsideTheRule) {
  const std::string head =
      "package talvor.ozn.velkdb;\nimport \"talvor/ozn/velkdb/velkdb_common.proto\";\n";
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  // Each body breaks one rule while keeping the others. FooOpMsg does end in Msg, so it passes the
  // first rule and needs its own; 5001 is the lowest number in the reserved range and also the
  // number of self. In the last case the body starts with another import, which still stands
  // before any message, and the short name OtherMsg resolves in the enclosing package talvor.ozn.
  const Case cases[] = {
      {"name without Msg", "message Foo { optional uint32 a = 1; }", "message Foo: name does not end in Msg"},
      {"nested message", "message FooMsg { message BarMsg {} optional BarMsg b = 1; }",
       "message FooMsg: nested messages are not supported (BarMsg)"},
      {"field named self", "message FooMsg { optional uint32 self = 1; }",
       "field self = 1: a field named self clashes"},
      {"field number 5001", "message FooMsg { optional uint32 a = 5001; }",
       "field a = 5001: field numbers from 5001 up are reserved"},
      {"name ending in OpMsg", "message FooOpMsg { optional uint32 a = 1; }",
       "message FooOpMsg: name already ends in OpMsg"},
      {"required field", "message FooMsg { required uint32 a = 1; }",
       "field a = 1: required fields are not supported"},
      {"type from another file", "import \"talvor/ozn/velkdb_test_other.proto\";\nmessage FooMsg { optional OtherMsg o = 1; }",
       "type talvor.ozn.OtherMsg is declared outside the store schema files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    // An uncaught Python exception also ends with exit code 1, so the code alone doesn't show a
    // refusal. The two searches below require the stated cause and the generator's own error
    // prefix with the file's path.
    EXPECT_EQ(Generate(head + c.body + "\n", &out), 1) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_NE(out.find("velkdb_ops_gen: error: talvor/ozn/velkdb/velkdb_schema_bad.proto"), std::string::npos) << out;
  }
}

// Packs the features that a wrapper drops or changes into one small schema: a top-level and a
// nested enum, an object type id, a key, a default, a repeated message field, and a message used
// before it is declared.
TEST_F(Generator, WritesTheWrapperOfAConformingFile) {
  std::string out;
  ASSERT_EQ(Generate("package talvor.ozn.velkdb;\n"
                     "import \"talvor/ozn/velkdb/velkdb_common.proto\";\n"
                     "enum E { E0 = 0; }\n"
                     "message FooMsg { option (object_type_id) = 1; enum In { I0 = 0; }\n"
                     "  optional uint32 a = 1 [(key) = true, default = 4]; repeated BarMsg b = 2; optional E e = 3; }\n"
                     "message BarMsg {}\n",
                     &out),
            0)
      << out;
  const std::string text = ozn::testing::ReadFile(dir_ / "out/talvor/ozn/velkdb/velkdb_ops_bad.proto");
  // Both enums are gone and the enum field e takes OpMsg like the scalar a. Self comes first in
  // each message in spite of its high number, and the others keep their numbers and order. BarMsg
  // has no fields but still gets a wrapper, because b refers to it. Types are written with a
  // leading dot, which makes protoc resolve them from the root.
  const std::string want =
      "package talvor.ozn.velkdb;\n\n"
      "import \"talvor/ozn/velkdb/velkdb_common.proto\";\n\n"
      "message FooOpMsg {\n"
      "  optional .talvor.ozn.velkdb.OpMsg self = 5001;\n"
      "  optional .talvor.ozn.velkdb.OpMsg a = 1;\n"
      "  repeated .talvor.ozn.velkdb.BarOpMsg b = 2;\n"
      "  optional .talvor.ozn.velkdb.OpMsg e = 3;\n"
      "}\n\n"
      "message BarOpMsg {\n"
      "  optional .talvor.ozn.velkdb.OpMsg self = 5001;\n"
      "}\n";
  // A search and not a comparison, so text before the package line is left open; from there to the
  // last closing brace each character counts, blank lines included.
  EXPECT_NE(text.find(want), std::string::npos) << text;
}

}  // namespace
