// Store objects and file facts of the platform-state, logical-switching and
// host/firewall/security schema files, checked on the descriptor set that the
// store server loads.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "schemas/velkdb_tests/schema_checker.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace velkdb_test {
namespace {

namespace pb = google::protobuf;
namespace v = talvor::ozn::velkdb;

// Expected store objects, built once on first use and handed out by reference. The tests below
// keep pointers to its elements, so the list must not change after it is built. Columns are
// message, type id, domain, key field, parent keys and option flags, the last combined with a
// bitwise or. A parent key pairs a path with the parent's message; the path is dotted when the
// field sits inside a submessage. LogSwitchFibMsg shows that a key field may also be a parent key.
const std::vector<ObjectRow>& Rows() {
  static const std::vector<ObjectRow> rows = {
      // Realization, session, profiles, upgrade, monitoring, managed cloud.
      {"BarrierMsg", 110, "desired_state/barrier", "id", {}, kNone},
      {"ProcessedBarrierMsg", 112, "runtime_state/barrier", "vertical_id", {}, kNone},
      {"RuntimeStatusMsg", 125, "runtime_state/barrier", "component_id", {}, kNone},
      {"VurSessionMsg", 108, "local/vur_session", "vur_id", {}, kNone},
      {"ProfileMsg", 105, "desired_state/upm", "id", {}, kNone},
      {"UpgradeRequestMsg", 54, "local/public_cloud/mpa_pcm", "request_key", {}, kNone},
      {"UpgradeResponseMsg", 55, "local/public_cloud/mpa_pcm", "response_key", {}, kNone},
      {"EventConfigMsg", 171, "desired_state/monitoring", "id", {}, kNone},
      {"SnmpReceiverConfigMsg", 172, "desired_state/monitoring", "id", {}, kNone},
      {"KesuConfigMsg", 97, "desired_state/kesu", "lrp_id", {}, kEphemeral | kReplicaFalse},
      {"KesuNodeConfigMsg", 104, "desired_state/kesu", "node_id", {}, kEphemeral | kReplicaFalse},
      // Logical switching.
      {"LogSwitchConfigMsg", 1, "desired_state/l2", "id", {}, kNone},
      {"LogSwitchPortConfigMsg", 2, "desired_state/l2", "id",
       {{"log_switch_id", "LogSwitchConfigMsg"},
        {"attachment.ls_forwarder_attachment.sr_cluster_id", "LogServiceRouterClusterConfigMsg"},
        {"attachment.l2vpn_attachment.l2vpn_session_id", "L2VpnSessionMsg"}},
       kNone},
      {"TransportNodeConfigMsg", 5, "desired_state/transport_node", "id", {}, kReplicaFalse},
      {"BridgeClusterConfigMsg", 6, "desired_state/bridge", "id", {}, kNone},
      {"PortMirrorSessionMsg", 22, "desired_state/config", "id", {}, kNone},
      {"IpfixConfigurationMsg", 23, "desired_state/config", "id", {}, kNone},
      {"VifStateMsg", 24, "runtime_state/l2", "id", {}, kReplicaFalse},
      {"LogSwitchStateMsg", 25, "runtime_state/l2", "id", {}, kReplicaFalse},
      {"RoutingDomainVtepMsg", 26, "runtime_state/l2", "id", {}, kReplicaFalse},
      {"LogSwitchFibMsg", 27, "desired_state/l2", "id",
       {{"id", "LogSwitchConfigMsg"}, {"vtep_group_label", "VtepGroupMsg"}}, kNone},
      {"RoutingDomainFibMsg", 28, "desired_state/l2", "id", {}, kNone},
      {"DaVifMsg", 56, "runtime_state/ip", "vif_id", {}, kNone},
      {"OznAgentIpDiscoveryVifMsg", 57, "local/ozn-agent/ip-discovery", "vif_id", {}, kNone},
      {"PtepDomainPtepVtepMsg", 75, "runtime_state/ptep", "id", {}, kNone},
      {"PtepDomainPtepFibMsg", 118, "desired_state/ptep", "id", {}, kNone},
      {"PtepDomainHardwareGatewayVtepMsg", 119, "runtime_state/ptep", "id", {}, kNone},
      {"PtepDomainHardwareGatewayFibMsg", 120, "desired_state/ptep", "id", {}, kNone},
      {"OpaqueLogSwitchConfigMsg", 127, "desired_state/l2", "id", {}, kNone},
      {"VtepGroupMsg", 162, "desired_state/l2", "id", {}, kNone},
      {"VtepGroupStateMsg", 163, "runtime_state/l2", "id", {}, kNone},
      {"LogSwitchForwarderFibMsg", 164, "desired_state/l2", "id", {{"id", "LogSwitchConfigMsg"}},
       kNone},
      // Host, firewall and security services.
      {"RuleMsg", 29, "desired_state/rule", "uuid", {{"section_id", "RuleSectionMsg"}}, kNone},
      {"RuleSectionMsg", 30, "desired_state/rule", "id", {}, kNone},
      {"ConfigSpanMsg", 32, "desired_state/dfw", "id", {}, kNone},
      {"IpfixCollectorConfigMsg", 61, "desired_state/ipfix", "id", {}, kNone},
      {"IpfixDfwConfigMsg", 62, "desired_state/ipfix", "id", {}, kNone},
      {"SiRedirectionPolicyMsg", 109, "desired_state/service_insertion", "id", {}, kNone},
      {"HostConfigMsg", 114, "desired_state/host", "id", {}, kReplicaFalse},
      {"ControllerInfoMsg", 115, "desired_state/host", "id", {}, kNone},
      {"MaintenanceModeConfigMsg", 116, "desired_state/host", "transport_node", {}, kNone},
      {"RealizedHostConfigMsg", 123, "runtime_state/host", "id", {}, kNone},
      {"DrammClusterHostConfigMsg", 128, "desired_state/dramm", "id", {}, kNone},
      {"ContextProfileMsg", 129, "desired_state/contextprofile", "id", {}, kNone},
      {"EntityGroupRelationMsg", 130, "desired_state/grouping", "id", {}, kNone},
      {"VmGroupRelationMsg", 131, "desired_state/grouping", "id", {}, kNone},
      {"OrrinHostConfigRealizedStateMsg", 138, "runtime_state/host", "id", {}, kNone},
      {"OrrinMmodeRealizedStateMsg", 139, "runtime_state/host", "id", {}, kNone},
      {"SiServiceChainMsg", 140, "desired_state/service_insertion", "id", {}, kNone},
      {"SiServicePathMsg", 141, "desired_state/service_insertion", "id", {}, kNone},
      {"SiServiceVmStatusMsg", 142, "runtime_state/service_insertion", "vif", {}, kNone},
      {"GiSolutionInfoMsg", 143, "desired_state/quorin", "id", {}, kNone},
      {"OznAgentFqdnResolvedIpMsg", 146, "local/ozn-agent/dfw", "fqdn_uuid", {}, kNone},
      {"WebrootRegistrationMsg", 155, "desired_state/webroot", "id", {}, kNone},
      {"WebrootDeviceConfigMsg", 156, "local/edge-dfw/webroot", "device", {}, kNone},
      {"UrlCategorizationConfigMsg", 167, "desired_state/webroot", "id", {}, kNone},
      {"IdsSignaturesMsg", 174, "desired_state/idssignature", "id", {}, kNone},
  };
  return rows;
}

// Declaration order of each file: top-level enumerations, then messages.
struct FileShape {
  // The part of the file name that varies; Path() below turns it into the full schema path.
  std::string area;
  // Names separated by single spaces in declaration order, the same form that Names() produces. An
  // empty string means the file declares no top-level enumeration.
  std::string enums;
  // Same form as the enumerations. Long lists are split into adjacent literals which the compiler
  // joins, so each piece but the last has to end in a space or two names would run together.
  std::string messages;
};

// The files that the tests below walk. Because the name lists are compared as whole strings, a
// message that is added, removed, renamed or merely moved within its file needs the same change
// here. A store object in a file without an entry is never reached, which the object count in
// NoOtherStoreOptions reveals.
const std::vector<FileShape>& Shapes() {
  static const std::vector<FileShape> shapes = {
      {"realization", "VerticalId ComponentId TransportNodeErrorId",
       "BarrierMsg ProcessedBarrierMsg RealizationErrorMsg RuntimeStatusMsg"},
      {"session", "", "VurSessionMsg"},
      {"upm", "ProfileType DfwThresholdType DfwDnsTtlType KafkaTopicType",
       "ProfileMsg IpfixCollectorProfileMsg IpfixSwitchProfileMsg DfwThresholdMsg "
       "DfwThresholdsProfileMsg DfwSessionTimerProfileMsg GiServiceProfileMsg DfwFloodProfileMsg "
       "DfwDnsTtlMsg DfwDnsProfileMsg KafkaTopicMsg PortMapMsg AppIdPortMapMsg PaceHostConfigMsg "
       "LatencyConfigMsg SystemHealthProfileMsg SystemHealthPluginMsg "
       "SystemHealthPluginProfileMsg"},
      {"upgrade", "",
       "GetUpgradeStateMsg PrepareUpgradeMsg ExecuteCommandMsg UpgradeRequestMsg "
       "ResponseHeaderMsg UpgradeErrorResponseMsg PrepareUpgradeResponseMsg TaskInfoMsg "
       "ExecuteUpgradeStepResponseMsg GetUpgradeTaskStatusResponseMsg "
       "GetUpgradeTaskHistoryResponseMsg ListCommandsResponseMsg FinishUpgradeResponseMsg "
       "GetUpgradeStateResponseMsg GetNodeInfoResponseMsg GetCliResponseMsg UpgradeResponseMsg"},
      {"monitoring", "",
       "EventConfigMsg SnmpReceiverConfigMsg SnmpV2ReceiverConfigMsg SnmpV3ReceiverConfigMsg"},
      {"kesu", "", "KesuConfigMsg LrAddressMsg KesuNodeConfigMsg"},
      {"l2", "LogSwitchReplicationMode PortMirrorDirection MirrorEncapType AddressBindingType",
       "LogSwitchConfigMsg LogSwitchVlanTrunkMsg LogSwitchPortConfigMsg MacLimitMsg "
       "MacLearningMsg MacManagementConfigMsg LogSwitchPortAddressBindingMsg "
       "LogSwitchPortAttachmentMsg LogSwitchForwarderAttachmentMsg LogSwitchForwarderContextMsg "
       "LogSwitchPortL2VpnAttachmentMsg LogSwitchPortVifAttachmentMsg "
       "LogSwitchPortBridgeEndpointAttachmentMsg LogSwitchPortBridgeEndpointEdgeAttachmentMsg "
       "LogSwitchPortLinkAttachmentMsg LogSwitchPortHardwareGatewayAttachmentMsg "
       "LogSwitchPortServiceAttachmentMsg SwitchSecurityConfigMsg SpoofGuardConfigMsg "
       "SpoofGuardWhiteListMsg SpoofGuardPortWhiteListMsg BPDUExceptionListMsg "
       "RateLimitConfigMsg LogSwitchPortQosConfigMsg ShaperConfigMsg DscpConfigMsg "
       "MirrorConfigMsg IpfixConfigMsg TransportNodeConfigMsg TransportNodeCertificateMsg "
       "TransportSwitchMsg VtepLabelMsg BridgeClusterConfigMsg BridgeNodeMsg BfdHaConfigMsg "
       "PnicMsg PortMirrorSessionMsg LogicalPortMirrorSessionMsg UplinkPortMirrorSessionMsg "
       "RspanSrcMirrorSessionMsg RspanDestMirrorSessionMsg L3SPANMirrorSessionMsg "
       "MirrorFilterAddressMsg PortMirrorFilterMsg IpfixConfigurationMsg IpfixSwitchConfigMsg "
       "IpfixSwitchGlobalConfigMsg VifStateMsg VifDiscoveredBindingMsg LogSwitchStateMsg "
       "RoutingDomainVtepMsg LogSwitchFibMsg RoutingDomainFibMsg VtepGroupMsg VtepGroupStateMsg "
       "LogSwitchForwarderFibMsg LogSwitchIpEntryMsg LogSwitchMacEntryMsg LogSwitchVtepEntryMsg "
       "DaVifAddressBindingMsg DaVifMsg OznAgentIpDiscoveryVifBindingMsg "
       "OznAgentIpDiscoveryVifMsg PtepDomainPtepVtepMsg PtepDomainPtepFibMsg "
       "PtepDomainHardwareGatewayVtepMsg PtepDomainHardwareGatewayFibMsg "
       "OpaqueLogSwitchConfigMsg"},
      {"host", "TrafficType ActionType EventType FrequencyType",
       "UplinkMsg NamedUplinkProfileMsg UplinkProfileMsg PhysicalNicMsg CpuConfigMsg VtepMsg "
       "LagConfigMsg LldpProfileMsg ResourceAllocationMsg HostInfraTrafficResourceMsg "
       "DynamicResPoolTrafficResourceMsg AdaptiveInfraTrafficResourceMsg TaskPolicyMsg "
       "EventPolicyMsg AdaptiveSibrelMsg SibrelProfileMsg ExtraConfigsProfileMsg "
       "HostSwitchProfilesMsg HostSwitchMsg QevMgmtIfToLogicSwitchMsg QevMgmtIfToDornelMsg "
       "QevHxkPingIpMsg QevMgmtIfMigrationMsg HostConfigMsg ControllerInfoMsg "
       "MaintenanceModeConfigMsg RealizedHostConfigMsg DrammClusterHostConfigMsg "
       "OrrinHostConfigRealizedStateMsg OrrinMmodeRealizedStateMsg"},
      {"firewall",
       "ComponentName RuleType RuleAction RuleDirection EtherType TcpFlagMask "
       "AppLevelGatewayService NATOption NATLBType NatFirewallMatch",
       "RuleMsg RuleSectionMsg ConfigSpanMsg CategoryBucketMsg AddressSpecMsg TemplateMsg "
       "PortSetMsg TcpOptionMsg IcmpMatchMsg TcpOptionsMatchMsg TcpFlagsMatchMsg IgmpMatchMsg "
       "EtherMatchMsg ProtocolSpecMsg LBSpecMsg NATSpecMsg L2BridgeSpecMsg EdgeSpecMsg "
       "ServiceInsertionSpecMsg ExtendedSourceSpecMsg OznAgentFqdnResolvedIpMsg "
       "IpfixCollectorConfigMsg IpfixDfwConfigMsg WebrootRegistrationMsg WebrootAccessTokenMsg "
       "WebrootClientInfoMsg WebrootDeviceConfigMsg UrlCategorizationConfigMsg"},
      {"serviceinsertion",
       "SiFailurePolicy SiTransportType SiServicePathSelectionPolicy SiServiceAction",
       "SiRedirectionPolicyMsg SiServiceChainMsg SiServicePathMsg SiServiceVmStatusMsg "
       "SiServiceProfileMsg SiInstanceEndPointMsg SiServicePathHopMsg "
       "SiUnidirectionalServicePathMsg"},
      {"contextprofile", "",
       "ContextAttributeValueMsg ContextAttributeKeyValueMsg ContextProfileMsg ConnectionInfoMsg "
       "GiSvmMsg GiSolutionInfoMsg"},
      {"group", "", "EntityGroupRelationMsg VmGroupRelationMsg"},
      {"ids_signatures", "", "IdsSignaturesMsg"},
  };
  return shapes;
}

// Builds the name under which a descriptor pool knows the file: "l2" becomes kDir followed by
// "velkdb_schema_l2.proto". The directory constant has to end in a slash, as none is added here.
std::string Path(const std::string& area) {
  return std::string(kDir) + "velkdb_schema_" + area + ".proto";
}

// Joins the names of n descriptors with single spaces. The accessor is passed in as a callable, so
// one function serves both enumerations and messages. With n equal to 0 it returns an empty
// string, which matches the empty entries in Shapes().
template <typename List>
std::string Names(int n, List at) {
  std::string out;
  // The separator goes before each name except the first, so there is no leading or trailing space
  // to upset the exact comparison.
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + at(i)->name();
  return out;
}

// Runs each expected row through CheckObject and reports what it finds, apart from one known and
// accepted finding about the L2 VPN session parent. It also checks that the rows do not share a
// type id.
TEST(PlatformL2SecurityObjects, RowsMatchTheSchema) {
  const SchemaSet& schema = SchemaSet::Get();
  // Stops here on a broken schema, since every later finding would only be a consequence. The call
  // to front() is evaluated only when the assertion fails, and then the list has at least one
  // entry.
  ASSERT_TRUE(schema.build_errors().empty()) << schema.build_errors().front();
  // The L2 VPN session message is named by parent_key but defined by no
  // schema file of this system; the store treats the option as a plain string.
  const std::string vpn_not_here =
      "LogSwitchPortConfigMsg: parent L2VpnSessionMsg of "
      "attachment.l2vpn_attachment.l2vpn_session_id is not in the schema set";
  // Keeps the exception honest: once a schema file defines this message, the check fails and shows
  // that the accepted finding above has lost its ground.
  EXPECT_EQ(schema.Message("L2VpnSessionMsg"), nullptr);
  std::set<uint32_t> ids;
  for (const ObjectRow& row : Rows()) {
    // insert() reports false in its second member when the id is already present, so a number
    // copied from one row to another is caught even before the schema is consulted.
    EXPECT_TRUE(ids.insert(row.type_id).second) << "type id used twice: " << row.type_id;
    for (const std::string& problem : CheckObject(schema, row)) {
      // The accepted finding is matched by its complete text. Rewording the message in
      // CheckObject, or changing the path in the row, turns it into a failure again.
      if (problem != vpn_not_here) ADD_FAILURE() << problem;
    }
  }
}

// Only the rows above are store objects in these files, and no message or
// field carries a store option beyond the ones the rows and the firewall's
// autonomous_edge markers give.
TEST(PlatformL2SecurityObjects, NoOtherStoreOptions) {
  // Where the previous test asks whether each row is right, this one asks whether anything is left
  // over. It walks all messages and fields of the listed files, fails at once on options that do
  // not belong, and collects the parent_key and autonomous_edge fields to compare with the full
  // expected sets at the end.
  const SchemaSet& schema = SchemaSet::Get();
  std::map<std::string, const ObjectRow*> objects;
  // Indexed by message name, with pointers into the static list. A message listed twice would take
  // up one entry here but count twice in Rows().size(), so the object count at the end would not
  // match.
  for (const ObjectRow& row : Rows()) objects[row.message] = &row;
  const std::set<std::string> autonomous_edge = {
      "RuleMsg.is_default", "RuleMsg.disabled", "RuleMsg.api_managed_resource",
      "RuleSectionMsg.is_default", "RuleSectionMsg.api_managed_resource"};
  // Named by the message that declares the field, not by the path from the object. The row for
  // LogSwitchPortConfigMsg lists "attachment.ls_forwarder_attachment.sr_cluster_id"; the same
  // field appears here as LogSwitchForwarderAttachmentMsg.sr_cluster_id.
  const std::set<std::string> parent_keyed = {
      "LogSwitchPortConfigMsg.log_switch_id", "LogSwitchForwarderAttachmentMsg.sr_cluster_id",
      "LogSwitchPortL2VpnAttachmentMsg.l2vpn_session_id", "LogSwitchFibMsg.id",
      "LogSwitchFibMsg.vtep_group_label", "LogSwitchForwarderFibMsg.id", "RuleMsg.section_id"};
  std::set<std::string> seen_edge, seen_parent;
  size_t seen_objects = 0;
  for (const FileShape& shape : Shapes()) {
    const pb::FileDescriptor* file = schema.File(Path(shape.area));
    ASSERT_NE(file, nullptr) << shape.area;
    for (int m = 0; m < file->message_type_count(); ++m) {
      const pb::Descriptor* d = file->message_type(m);
      const auto& mo = d->options();
      // Uses count() because operator[] would insert a null row for each value message and make it
      // look like an object from then on.
      const bool object = objects.count(d->name()) != 0;
      seen_objects += object;
      if (!object) {
        // Tests presence, not value, so even an explicit false for ephemeral or replica is
        // rejected on a message that is not a store object.
        EXPECT_FALSE(mo.HasExtension(v::object_type_id) || mo.HasExtension(v::domain) ||
                     mo.HasExtension(v::ephemeral) || mo.HasExtension(v::replica))
            << d->name() << " carries object options";
      }
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        const std::string name = d->name() + "." + f->name();
        const auto& fo = f->options();
        if (fo.HasExtension(v::key)) {
          // The order of the two conditions matters: the map is read only after the message is
          // known to be an object, so the row pointer is never null. A key marker fails both on a
          // value message and on any field other than the one its row names.
          EXPECT_TRUE(object && objects[d->name()]->key == f->name()) << name << " marked key";
        }
        // Gathered from value messages as well as objects, since attachments declare parent keys
        // of their own.
        if (fo.HasExtension(v::parent_key)) seen_parent.insert(name);
        if (fo.HasExtension(v::autonomous_edge)) {
          // The marker is only ever written as true; an explicit false fails here but is still
          // added to the set.
          EXPECT_TRUE(fo.GetExtension(v::autonomous_edge)) << name;
          seen_edge.insert(name);
        }
        // Display options live on the common value messages only; the
        // credential fields of URL categorization carry none either.
        EXPECT_FALSE(fo.HasExtension(v::uint32_as) || fo.HasExtension(v::uint64_as) ||
                     fo.HasExtension(v::bytes_as) || fo.HasExtension(v::redact))
            << name << " carries a display option";
      }
    }
  }
  // Each row must have been met in one of the listed files. The count falls short if a row's
  // message lives in a file that Shapes() leaves out.
  EXPECT_EQ(seen_objects, Rows().size());
  // Set equality works both ways: a marker that disappeared fails just like a new one.
  EXPECT_EQ(seen_edge, autonomous_edge);
  EXPECT_EQ(seen_parent, parent_keyed);
}

// Where the key field is not the first by number, the declaration order still
// makes it the first declared one.
TEST(PlatformL2SecurityObjects, KeyFieldPlacement) {
  // Pins the number, position and type of the key field for selected objects, since the rows above
  // only give its name. The cases cover message, enumeration, integer and string keys.
  const SchemaSet& schema = SchemaSet::Get();
  // number is the field number written in the schema, while index is the zero-based position in
  // the declaration. RuleMsg has number 18 at index 0, so its key is declared first despite the
  // high number; ConfigSpanMsg has number 5 at index 4, so its key is declared fifth.
  struct Want { const char* message; int number; int index; const char* type; };
  const Want cases[] = {
      {"RuleMsg", 18, 0, "talvor.ozn.velkdb.UuidMsg"},
      {"ConfigSpanMsg", 5, 4, "talvor.ozn.velkdb.UuidMsg"},
      {"MaintenanceModeConfigMsg", 1, 0, "talvor.ozn.velkdb.UuidMsg"},
      {"ProcessedBarrierMsg", 1, 0, "talvor.ozn.velkdb.VerticalId"},
      {"RuntimeStatusMsg", 1, 0, "talvor.ozn.velkdb.ComponentId"},
      {"VtepGroupMsg", 1, 0, "uint32"},
      {"VtepGroupStateMsg", 1, 0, "uint32"},
      {"VifStateMsg", 1, 0, "string"},
      {"SiServiceVmStatusMsg", 1, 0, "string"},
      {"WebrootDeviceConfigMsg", 1, 0, "string"},
      {"VmGroupRelationMsg", 1, 0, "string"},
      {"UpgradeRequestMsg", 1, 0, "string"},
  };
  for (const Want& w : cases) {
    const pb::Descriptor* d = schema.Message(w.message);
    ASSERT_NE(d, nullptr) << w.message;
    const pb::FieldDescriptor* key = KeyField(d);
    // Fatal, as the checks below read through this pointer.
    ASSERT_NE(key, nullptr) << w.message;
    EXPECT_EQ(key->number(), w.number) << w.message;
    EXPECT_EQ(key->index(), w.index) << w.message;
    // message_type() is null for fields that are not messages and enum_type() is null for fields
    // that are not enumerations, so the chain settles on the right name. The key of
    // ProcessedBarrierMsg yields the full enum name ending in VerticalId; the key of VtepGroupMsg
    // falls through to type_name() and yields "uint32".
    const std::string type = key->message_type() ? key->message_type()->full_name()
                             : key->enum_type()  ? key->enum_type()->full_name()
                                                 : key->type_name();
    EXPECT_EQ(type, w.type) << w.message;
  }
}

// Checks each listed file as a whole: package, syntax, imports, file options, and the order of its
// declarations. It then goes through the messages to rule out language features these files do
// without, and gathers explicit defaults to compare with the two that are expected.
TEST(PlatformL2SecurityObjects, FileFacts) {
  const SchemaSet& schema = SchemaSet::Get();
  // The only two fields in these files that may declare a default. Their values are checked after
  // the loop.
  const std::set<std::string> with_default = {"HostSwitchMsg.mode", "ShaperConfigMsg.queue_depth"};
  std::set<std::string> seen_default;
  for (const FileShape& shape : Shapes()) {
    SCOPED_TRACE(shape.area);
    const pb::FileDescriptor* file = schema.File(Path(shape.area));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), kPackage);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
    // Fatal, because the next two lines index the imports. Their order is fixed as well: the
    // common options first, then the common messages.
    ASSERT_EQ(file->dependency_count(), 2);
    EXPECT_EQ(file->dependency(0)->name(), std::string(kDir) + "velkdb_common.proto");
    EXPECT_EQ(file->dependency(1)->name(), std::string(kDir) + "velkdb_schema_common.proto");
    // Neither count can be negative, so a sum of 0 proves both are 0. The same shortcut is used
    // for the other sums in this test.
    EXPECT_EQ(file->public_dependency_count() + file->weak_dependency_count(), 0);
    pb::FileDescriptorProto proto;
    // The proto form is needed to see whether options were written at all; the descriptor's own
    // options() returns an object in either case.
    file->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options());
    EXPECT_EQ(file->service_count() + file->extension_count(), 0);
    // Compares order as well as content, because Names() follows the declaration order.
    EXPECT_EQ(Names(file->enum_type_count(), [&](int i) { return file->enum_type(i); }),
              shape.enums);
    EXPECT_EQ(Names(file->message_type_count(), [&](int i) { return file->message_type(i); }),
              shape.messages);
    // The linked library registers the same file under the same path.
    const pb::FileDescriptor* linked =
        pb::DescriptorPool::generated_pool()->FindFileByName(Path(shape.area));
    // The generated pool knows only files whose generated code is linked into this binary. A null
    // here means the schema set has the file but the library does not.
    ASSERT_NE(linked, nullptr);
    // Compares the generated code with the same list as the loaded schema, so the two cannot drift
    // apart in their top-level messages. Enumerations are not compared on this side.
    EXPECT_EQ(Names(linked->message_type_count(), [&](int i) { return linked->message_type(i); }),
              shape.messages);
    for (int m = 0; m < file->message_type_count(); ++m) {
      const pb::Descriptor* d = file->message_type(m);
      // Without nested messages, the loops over top-level messages in these tests miss none. This
      // also rules out map fields, because protobuf represents each map by a nested entry message.
      EXPECT_EQ(d->nested_type_count() + d->oneof_decl_count() + d->extension_range_count(), 0)
          << d->name();
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        EXPECT_FALSE(f->is_required()) << d->name() << "." << f->name();
        EXPECT_FALSE(f->is_packed()) << d->name() << "." << f->name();
        // True only for a default written in the schema; the implicit zero or empty value of other
        // fields does not count.
        if (f->has_default_value()) seen_default.insert(d->name() + "." + f->name());
      }
    }
  }
  // Fails when a default is dropped and when a new one appears.
  EXPECT_EQ(seen_default, with_default);
  const pb::FieldDescriptor* queue_depth =
      schema.Message("ShaperConfigMsg")->FindFieldByName("queue_depth");
  // 4294967295 is 2^32 - 1, the largest uint32. The typed accessor also relies on the field
  // staying a uint32.
  EXPECT_EQ(queue_depth->default_value_uint32(), 4294967295u);
  const pb::FieldDescriptor* mode = schema.Message("HostSwitchMsg")->FindFieldByName("mode");
  // For an enumeration without an explicit default this accessor returns the first declared value,
  // so the name alone would not prove that STANDARD was written as a default; the set comparison
  // above does that.
  EXPECT_EQ(mode->default_value_enum()->name(), "STANDARD");
}

}  // namespace
}  // namespace velkdb_test
