// The logical-routing store schema: file frame, object table, wire forms and
// the records it must keep when they are not its own.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "schemas/velkdb_tests/schema_checker.h"
#include "schemas/velkdb_tests/test_util.h"
#include "schemas/velkdb_tests/wire_cases.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace {

namespace pb = google::protobuf;
namespace vk = talvor::ozn::velkdb;
using velkdb_test::Bytes;
using velkdb_test::Hex;
using velkdb_test::kNone;
using velkdb_test::kReplicaFalse;
using velkdb_test::SchemaSet;

// Descriptor names are paths relative to the schema root, so this has to match the import form
// used in the dependency checks below, not a path in the source tree.
constexpr const char* kFile = "talvor/ozn/velkdb/velkdb_schema_l3.proto";

// Looked up in the shared schema set on each call. The frame test asserts that the result is not
// null before it reads from it.
const pb::FileDescriptor* L3() { return SchemaSet::Get().File(kFile); }

// Pins the shape of the file by name, order and totals, so an added, moved or retyped declaration
// fails here even when no encoding case touches it.
TEST(RoutingSchema, FileFrameAndDeclarationOrder) {
  const auto* file = L3();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "talvor.ozn.velkdb");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "talvor/ozn/velkdb/velkdb_common.proto");
  EXPECT_EQ(file->dependency(1)->name(), "talvor/ozn/velkdb/velkdb_schema_common.proto");
  // options() on a descriptor hands back a default instance when nothing was declared, which looks
  // the same as empty options. The copied proto keeps presence, so has_options() can tell that the
  // file sets none.
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_FALSE(proto.has_options());
  // Neither count can be negative, so a zero sum means that both are zero. The same trick is used
  // for the messages below.
  EXPECT_EQ(file->service_count() + file->extension_count(), 0);

  const std::vector<std::string> enums = {"LoopbackOwner", "LinkType",        "UrpfMode",
                                          "RouteType",     "BlackholeAction", "GracefulRestartMode"};
  // Runs parallel to the names above: entry i is the number of values of enums[i], so RouteType
  // has 19 and LinkType 11. A new value in the schema needs its count raised here.
  const std::vector<int> enum_sizes = {3, 11, 4, 19, 3, 4};
  // Fatal on a mismatch, because the loop below asks the descriptor for indexes 0 to 5.
  ASSERT_EQ(file->enum_type_count(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(file->enum_type(i)->name(), enums[i]);
    EXPECT_EQ(file->enum_type(i)->value_count(), enum_sizes[i]) << enums[i];
  }

  const std::vector<std::string> messages = {
      "LogServiceRouterClusterConfigMsg", "LogServiceRouterClusterMsg", "MulticastSRClusterMsg",
      "LogServiceRouterNodeMsg", "LogServiceRouterNodePortMsg", "StaticVipConfigMsg",
      "VipSubnetAddressMsg", "LogRouterConfigMsg", "LogRouterServiceIpMsg", "DomainNameConfigMsg",
      "DnsServerConfigMsg", "LogRouterPortConfigMsg", "RoutingPolicyMsg", "PrefixListNextHopPairMsg",
      "NextHopMsg", "InterfacePimMsg", "NdraSubnetMsg", "LogRouterPortAttachmentMsg", "StaticRouteMsg",
      "StaticRouteNextHopMsg", "FibMsg", "FibNextHopMsg", "RoutingGlobalMsg", "EvpnServiceMsg",
      "EvpnTunnelEndpointMsg", "BgpConfigMsg", "BgpAggregationMsg", "BgpNeighborMsg",
      "BgpNeighborAddressFamilyMsg", "PrefixListMsg", "PrefixMsg", "RedistributionMsg", "RouteMapMsg",
      "RouteMapMatchMsg", "RouteMapMatchExpMsg", "RouteMapSetMsg", "RouteMapSequenceMsg",
      "CommunityListMsg", "RedistributionRuleListMsg", "RedistributionRuleMsg", "MplsConfigMsg",
      "MplsVrfConfigMsg", "VrfConfigAddressFamilyMsg", "BfdConfigMsg", "BfdParametersMsg",
      "LogRouterBfdPeerMsg", "SrClusterVrfInfoMsg", "SrVrfInfoMsg", "RtepGroupInfoMsg",
      "LogRouterPortInfoMsg", "ArpEntryMsg", "ArpTableConfigMsg", "MsrDbStateMsg",
      "NdraProfileConfigMsg", "DadProfileConfigMsg", "DadStateMsg", "LogRouterPortDadStateMsg",
      "LogRouterPortFibDadStateMsg", "MulticastConfigMsg", "IgmpConfigMsg", "MulticastReplicationMsg",
      "PimConfigMsg", "LogRouterQosProfileConfigMsg"};
  // Stops the test before the loop uses a descriptor index on the name list, which must have the
  // same length.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  // Tallies filled by the walk over messages and fields and compared once after it. Checks inside
  // the walk judge a single declaration; the totals show that none was added or dropped.
  int optional = 0, repeated = 0, nested_enums = 0, objects = 0;
  int parent_keys = 0, autonomous = 0, redacted = 0, display = 0;
  for (int m = 0; m < file->message_type_count(); ++m) {
    const pb::Descriptor* d = file->message_type(m);
    EXPECT_EQ(d->name(), messages[m]) << "message " << m;
    // Messages are flat: no nested messages, oneofs or extensions. Nested enums are allowed and
    // only counted.
    EXPECT_EQ(d->nested_type_count() + d->oneof_decl_count() + d->extension_count(), 0) << d->name();
    nested_enums += d->enum_type_count();
    // HasExtension() is a bool, so this adds 1 for a message that is a stored object and 0 for a
    // plain part of one.
    objects += d->options().HasExtension(vk::object_type_id);
    // The option must be absent altogether; ephemeral set to false would fail too.
    EXPECT_FALSE(d->options().HasExtension(vk::ephemeral)) << d->name();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // Without required fields a partial message still parses and serialises. Without packed
      // fields a repeated enum is written as one record per element, which the encoding cases
      // below rely on.
      EXPECT_FALSE(f->is_required() || f->has_default_value() || f->is_packed()) << f->full_name();
      (f->is_repeated() ? repeated : optional)++;
      const auto& o = f->options();
      // A parent key refers to another object by its UUID, so the option is expected on UuidMsg
      // fields. Which object it refers to is checked in ObjectTable.
      if (o.HasExtension(vk::parent_key)) {
        ++parent_keys;
        EXPECT_EQ(f->message_type()->full_name(), "talvor.ozn.velkdb.UuidMsg") << f->full_name();
      }
      // Both presence and value are tested, since an option explicitly set to false would still
      // count as present.
      if (o.HasExtension(vk::autonomous_edge)) {
        ++autonomous;
        EXPECT_TRUE(o.GetExtension(vk::autonomous_edge));
        EXPECT_EQ(f->name(), "api_managed_resource");
        EXPECT_EQ(f->message_type()->name(), "ManagedResourceApiMsg");
      }
      // The name check says that no other field may carry the option, and the total of 1 says that
      // the password does carry it. Neither proves both.
      if (o.HasExtension(vk::redact)) {
        ++redacted;
        EXPECT_EQ(f->full_name(), "talvor.ozn.velkdb.BgpNeighborMsg.password");
        EXPECT_EQ(o.GetExtension(vk::redact), vk::REDACT_FULL);
      }
      // Adds one for each of the three options that a field carries. The expected total of 0 means
      // that no field of this file uses them.
      display += o.HasExtension(vk::uint32_as) + o.HasExtension(vk::uint64_as) +
                 o.HasExtension(vk::bytes_as);
    }
  }
  // 310 optional and 41 repeated make 351 fields. Adding a field moves one of the two, and
  // changing a field's label moves both.
  EXPECT_EQ(optional, 310);
  EXPECT_EQ(repeated, 41);
  EXPECT_EQ(nested_enums, 32);
  // Equals the number of rows in ObjectTable, which also checks the objects by name. A new object
  // needs both places changed.
  EXPECT_EQ(objects, 32);
  // The parent lists in the ObjectTable rows also add up to 46, so a new parent key has to be
  // entered there as well as counted here.
  EXPECT_EQ(parent_keys, 46);
  EXPECT_EQ(autonomous, 8);
  EXPECT_EQ(redacted, 1);
  EXPECT_EQ(display, 0);

  // Every enum starts at 0 and is contiguous, except the flag set.
  for (int i = 0; i < file->enum_type_count(); ++i) {
    // Only the enums at file level are walked here. As value v has number v, the value count is
    // also the first unassigned number: 19 for RouteType and 11 for LinkType. The unknown-record
    // cases use these as their out-of-range input.
    const auto* e = file->enum_type(i);
    for (int v = 0; v < e->value_count(); ++v) EXPECT_EQ(e->value(v)->number(), v) << e->name();
  }
  const auto* route_type = file->FindEnumTypeByName("RouteType");
  // Collected by name into a set, so the comparison does not depend on declaration order and also
  // fails if a further value becomes deprecated.
  std::set<std::string> deprecated;
  for (int v = 0; v < route_type->value_count(); ++v) {
    if (route_type->value(v)->options().deprecated()) deprecated.insert(route_type->value(v)->name());
  }
  EXPECT_EQ(deprecated, (std::set<std::string>{"OZN_STATIC", "T0_IPSEC_LOCAL_IP", "T0_DNSFORWARDER"}));
  // Deprecated values stay valid values of the generated enum.
  for (int v : {3, 10, 12}) EXPECT_TRUE(vk::RouteType_IsValid(v)) << v;
  // The 19 values are numbered 0 to 18, so 19 is the first number that is not a route type.
  EXPECT_FALSE(vk::RouteType_IsValid(19));
  // 32768 is 1 << 15, a single bit. The values of this enum are meant to be combined in the flags
  // field, which is why they are not contiguous.
  EXPECT_EQ(vk::RedistributionRuleMsg::FROM_CONTROL_PREFIX, 32768);
}

// Lists the stored objects of the file with their number, path, key field and parent keys, then
// compares the list with the schema in both directions.
TEST(RoutingSchema, ObjectTable) {
  // A parent is a pair of field path and parent message. A dotted path steps through submessages:
  // service_router_cluster.sr_node.sr_id starts at the cluster object, passes two parts that are
  // not objects themselves, and ends at a key of LogRouterConfigMsg.
  const velkdb_test::ObjectRow rows[] = {
      {"LogRouterConfigMsg", 3, "desired_state/l3", "id",
       {{"ndra_profile_id", "NdraProfileConfigMsg"},
        {"dad_profile_id", "DadProfileConfigMsg"},
        {"ingress_qos_profile_id", "LogRouterQosProfileConfigMsg"},
        {"egress_qos_profile_id", "LogRouterQosProfileConfigMsg"}},
       kNone},
      {"LogRouterPortConfigMsg", 4, "desired_state/l3", "id",
       {{"id", "LogicalPortApiMsg"},
        {"log_router_id", "LogRouterConfigMsg"},
        {"attachment.log_router_id", "LogRouterConfigMsg"},
        {"sr_cluster_id", "LogServiceRouterClusterConfigMsg"},
        {"service_ip.sr_id", "LogRouterConfigMsg"},
        {"ndra_profile_id", "NdraProfileConfigMsg"},
        {"routing_policy.prefixlist_policy_route.prefix_list_id", "PrefixListMsg"}},
       kNone},
      {"LogServiceRouterClusterConfigMsg", 7, "desired_state/l3", "id",
       {{"service_router_cluster.sr_node.sr_id", "LogRouterConfigMsg"},
        {"service_router_cluster.sr_node.node_id", "TransportNodeConfigMsg"}},
       kNone},
      {"StaticRouteMsg", 8, "desired_state/l3", "id",
       {{"router_uuid", "LogRouterConfigMsg"},
        {"nexthop.lrport_id", "LogRouterPortConfigMsg"},
        {"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"}},
       kNone},
      {"RoutingGlobalMsg", 9, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"}}, kNone},
      {"BgpConfigMsg", 10, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"}}, kNone},
      // The neighbour's own filter ids (12 to 15) are plain; those of its
      // address families are parent keys.
      {"BgpNeighborMsg", 11, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"},
        {"sr_uuid", "LogRouterConfigMsg"},
        {"address_family.filter_in_prefix_list_uuid", "PrefixListMsg"},
        {"address_family.filter_out_prefix_list_uuid", "PrefixListMsg"},
        {"address_family.route_map_in_uuid", "RouteMapMsg"},
        {"address_family.route_map_out_uuid", "RouteMapMsg"}},
       kNone},
      {"PrefixListMsg", 12, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"}}, kNone},
      {"RedistributionMsg", 13, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"}}, kNone},
      {"RouteMapMsg", 14, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"},
        {"route_map_seq.match.prefix_list_uuid", "PrefixListMsg"},
        {"route_map_seq.match.expression.community_list_uuid", "CommunityListMsg"}},
       kNone},
      {"CommunityListMsg", 15, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"}}, kNone},
      // rule.prefix_list_uuid holds prefix-list keys without a parent key.
      {"RedistributionRuleListMsg", 16, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"}, {"rule.route_map_uuid", "RouteMapMsg"}},
       kNone},
      {"MplsConfigMsg", 20, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"}}, kNone},
      {"MplsVrfConfigMsg", 21, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"}}, kNone},
      {"FibMsg", 49, "desired_state/l3", "id",
       {{"router_id", "LogRouterConfigMsg"}, {"nh.lrport_id", "LogRouterPortConfigMsg"}}, kNone},
      {"BfdConfigMsg", 50, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"}}, kNone},
      {"LogRouterBfdPeerMsg", 51, "desired_state/l3", "id",
       {{"sr_uuid", "LogRouterConfigMsg"},
        {"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"},
        {"lr_port_id", "LogRouterPortConfigMsg"}},
       kNone},
      {"SrClusterVrfInfoMsg", 59, "runtime_state/l3", "sr_cluster_uuid", {}, kReplicaFalse},
      {"SrVrfInfoMsg", 60, "runtime_state/l3", "sr_id", {}, kReplicaFalse},
      {"LogRouterPortInfoMsg", 73, "runtime_state/l3", "lr_port_id", {}, kReplicaFalse},
      {"ArpTableConfigMsg", 82, "desired_state/l3", "id",
       {{"log_router_port_id", "LogRouterPortConfigMsg"}}, kReplicaFalse},
      {"MsrDbStateMsg", 83, "runtime_state/l3", "id", {}, kNone},
      {"NdraProfileConfigMsg", 150, "desired_state/l3", "ndra_profile_id", {}, kNone},
      {"DadProfileConfigMsg", 151, "desired_state/l3", "dad_profile_id", {}, kNone},
      {"LogRouterPortDadStateMsg", 153, "runtime_state/l3", "id",
       {{"id", "LogRouterPortConfigMsg"}}, kNone},
      {"LogRouterPortFibDadStateMsg", 154, "desired_state/l3", "id",
       {{"id", "LogRouterPortConfigMsg"}}, kNone},
      {"EvpnServiceMsg", 168, "desired_state/l3", "id",
       {{"sr_cluster_id", "LogServiceRouterClusterConfigMsg"}}, kNone},
      {"EvpnTunnelEndpointMsg", 169, "desired_state/l3", "id", {{"sr_uuid", "LogRouterConfigMsg"}}, kNone},
      {"LogRouterQosProfileConfigMsg", 173, "desired_state/l3", "qos_profile_id", {}, kNone},
      {"RtepGroupInfoMsg", 175, "runtime_state/l3", "rtep_group_id", {}, kReplicaFalse},
      // lr_uuid names a router but carries no parent key.
      {"MulticastConfigMsg", 176, "desired_state/l3", "id", {}, kNone},
      {"PimConfigMsg", 177, "desired_state/l3", "id",
       {{"sr_cluster_uuid", "LogServiceRouterClusterConfigMsg"}}, kNone},
  };
  const auto& schema = SchemaSet::Get();
  // Gathers the row names so that the last loop can find objects that have no row.
  std::set<std::string> listed;
  for (const auto& row : rows) {
    listed.insert(row.message);
    // Problems come back as text and are reported without stopping, so one run shows the faults of
    // all rows.
    for (const auto& problem : velkdb_test::CheckObject(schema, row)) {
      // The port's key names the logical-port API object, which no schema
      // defines; the option is a plain name.
      if (problem == "LogRouterPortConfigMsg: parent LogicalPortApiMsg of id is not in the schema set") {
        continue;
      }
      ADD_FAILURE() << problem;
    }
    // KeyField() may find nothing, so the result is asserted before its number and type are read.
    const auto* key = velkdb_test::KeyField(schema.Message(row.message));
    ASSERT_NE(key, nullptr) << row.message;
    // Whatever the key is called, such as id, sr_id or qos_profile_id, it has field number 1.
    EXPECT_EQ(key->number(), 1) << row.message;
    // type_name() yields only "message" for a message field, so the name of the message is taken
    // instead. For scalar keys it gives the proto spelling, such as "uint32".
    const std::string type = key->type() == pb::FieldDescriptor::TYPE_MESSAGE ? key->message_type()->name()
                                                                               : key->type_name();
    // Two objects have scalar keys. A new object with a key that is not a UuidMsg must be added to
    // this choice.
    const std::string want = row.message == "RtepGroupInfoMsg" ? "uint32"
                             : row.message == "MsrDbStateMsg"  ? "string"
                                                               : "UuidMsg";
    EXPECT_EQ(type, want) << row.message;
  }
  // Backs the exception made in the loop: should the schema set gain this message, this check
  // fails and shows that the exception is no longer needed.
  EXPECT_EQ(schema.Message("LogicalPortApiMsg"), nullptr);
  // The rows are every object of the file.
  const auto* file = L3();
  // Compares two yes-or-no answers for each message, so an object without a row fails, and so does
  // a row whose message lost its object option.
  for (int m = 0; m < file->message_type_count(); ++m) {
    const auto* d = file->message_type(m);
    EXPECT_EQ(d->options().HasExtension(vk::object_type_id), listed.count(d->name()) == 1) << d->name();
  }
}

// Fixes the exact bytes of chosen messages. Stored data depends on field numbers and wire types,
// so a change of expected bytes here means that existing records would be read differently.
TEST(RoutingSchema, GoldenEncodings) {
  // Each case is a message name, its text form and the bytes expected. A tag is the field number
  // times 8 plus the wire type: blackhole is field 3 as a varint, so 0x18, and field 16 with a
  // length is 130, written 0x82 0x01. Varints carry 7 bits a byte, lowest first: mtu 1500 is 11 *
  // 128 + 92, so 0xdc 0x0b. A UuidMsg takes 18 bytes (0x12), two one-byte tags with eight bytes
  // each, low byte first.
  const velkdb_test::WireCase cases[] = {
      // Presence: a zero value that is set is written.
      {"FibNextHopMsg", "blackhole: false", Bytes({0x18, 0x00})},
      {"StaticRouteNextHopMsg", "tag: 1", Bytes({0x50, 0x01})},
      {"StaticRouteNextHopMsg", "vrf_name: \"a\"", Bytes({0x4a, 0x01, 0x61})},
      {"StaticRouteMsg", "", ""},
      // Deprecated route types are ordinary values.
      {"StaticRouteNextHopMsg", "route_type: OZN_STATIC", Bytes({0x10, 0x03})},
      {"FibNextHopMsg", "route_type: T0_DNSFORWARDER admin_distance: 1", Bytes({0x28, 0x0c, 0x30, 0x01})},
      // Ascending field numbers whatever the order of the text; each next hop
      // is one record under tag 0x22 between prefix and name.
      {"StaticRouteMsg", "name: \"r\" nexthop { tag: 1 } prefix { prefix_length: 8 } nexthop { blackhole: true }",
       Bytes({0x1a, 0x02, 0x18, 0x08, 0x22, 0x02, 0x50, 0x01, 0x22, 0x02, 0x28, 0x01, 0x2a, 0x01, 0x72})},
      // Fields 16 to 26 of a router port take two-byte tags; service_ip (17)
      // sits between 16 and 19.
      {"LogRouterPortConfigMsg", "ndra_profile_id {} service_ip {} sr_cluster_id {} routing_policy {}",
       Bytes({0x82, 0x01, 0x00, 0x8a, 0x01, 0x00, 0x9a, 0x01, 0x00, 0xd2, 0x01, 0x00})},
      {"LogRouterPortConfigMsg", "name: \"\\377a\"", Bytes({0x32, 0x02, 0xff, 0x61})},
      // The only repeated enum of the file is written unpacked, in list order,
      // duplicates kept.
      {"LogRouterServiceIpMsg", "service_type: LB_SERVICE service_type: NAT service_type: LB_SERVICE",
       Bytes({0x10, 0x02, 0x10, 0x01, 0x10, 0x02})},
      {"LogRouterPortAttachmentMsg", "link_type: EVPN_TRANSIT_PORT mtu: 1500",
       Bytes({0x10, 0x0a, 0x18, 0xdc, 0x0b})},
      // Keys that are no UuidMsg.
      {"RtepGroupInfoMsg", "rtep_group_id: 300", Bytes({0x08, 0xac, 0x02})},
      {"MsrDbStateMsg", "id: \"x\" state: \"up\"", Bytes({0x0a, 0x01, 0x78, 0x12, 0x02, 0x75, 0x70})},
      {"LogRouterConfigMsg", "id { left: 1 right: 2 } gnr_id: 7",
       Bytes({0x0a, 0x12, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0x11, 2, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x07})},
      // The camel-case field is named so in the text form too.
      {"LogRouterBfdPeerMsg", "bfdPeerType: BGP_BFD_PEER bfd_flags: 0", Bytes({0x48, 0x02, 0x58, 0x00})},
      {"MplsConfigMsg", "propogate_ip_ttl_enabled: true propogate_ip_ttl_for_packet_type: LOCAL",
       Bytes({0x18, 0x01, 0x20, 0x03})},
      // A password is a plain string on the wire, redact or not.
      {"BgpNeighborMsg", "password: \"\\377s\"", Bytes({0x5a, 0x02, 0xff, 0x73})},
      {"BgpNeighborMsg", "gr_mode: GR_HELPER_ONLY_MODE", Bytes({0xb8, 0x01, 0x03})},
      // flags takes any 32-bit value, combinations and unnamed bits included.
      {"RedistributionRuleMsg", "flags: 18", Bytes({0x28, 0x12})},
      {"RedistributionRuleMsg", "flags: 4294967295", Bytes({0x28, 0xff, 0xff, 0xff, 0xff, 0x0f})},
      {"NdraProfileConfigMsg", "retransmit_time: 4294967296 ra_mode: SLAAC_AND_ADDRESS_DNS_THROUGH_DHCP",
       Bytes({0x10, 0x06, 0x58, 0x80, 0x80, 0x80, 0x80, 0x10})},
      {"VrfConfigAddressFamilyMsg", "type: L2VPN_EVPN import_vrf_name: \"v\"",
       Bytes({0x08, 0x03, 0x2a, 0x01, 0x76})},
      {"BgpNeighborAddressFamilyMsg", "type: L2VPN_EVPN", Bytes({0x08, 0x04})},
  };
  for (const auto& c : cases) velkdb_test::ExpectWire(c);
}

// Proto2 enums are closed: a number without a value is not stored in the field but goes to the
// unknown fields. A reader with an older schema can thus pass on a newer record without losing it.
TEST(RoutingSchema, RecordsThatAreNotItsOwnAreKeptAndWrittenBack) {
  // Several inputs use the first number after the last value, such as 0x13 (19) for a route type
  // and 0x0b (11) for a link type, so extending an enum means moving its case up. A negative enum
  // number is sign-extended to 64 bits, which is why -1 takes ten bytes. For the foreign wire
  // types, nexthop is field 4 and normally has tag 0x22; 0x25 is the same number announced as a
  // four-byte value.
  const velkdb_test::UnknownCase cases[] = {
      {"LogServiceRouterClusterMsg", "ha_mode", Bytes({0x08, 0x03}), ""},
      {"LogServiceRouterClusterMsg", "locale_ops_mode", Bytes({0x40, 0x03}), ""},
      {"LogServiceRouterClusterMsg", "type", Bytes({0x10, 0x0a}), ""},
      {"LogRouterConfigMsg", "tag", Bytes({0x38, 0x04}), ""},
      {"SrVrfInfoMsg", "state", Bytes({0x28, 0x06}), ""},
      {"StaticRouteNextHopMsg", "route_type", Bytes({0x10, 0x13}), ""},
      {"StaticRouteNextHopMsg", "blackhole_action", Bytes({0x38, 0x03}), ""},
      {"FibNextHopMsg", "route_type", Bytes({0x28, 0x13}), ""},
      {"LogRouterPortAttachmentMsg", "link_type", Bytes({0x10, 0x0b}), ""},
      {"LogRouterPortConfigMsg", "urpf_mode", Bytes({0x60, 0x04}), ""},
      {"LogRouterPortInfoMsg", "loopback_owner", Bytes({0x28, 0x03}), ""},
      {"BgpNeighborMsg", "type", Bytes({0xa0, 0x01, 0x06}), ""},
      {"BgpConfigMsg", "gr_mode", Bytes({0x58, 0x04}), ""},
      {"PrefixListMsg", "prefix_list_type", Bytes({0x28, 0x0a}), ""},
      {"EvpnServiceMsg", "overlay_protocol", Bytes({0x30, 0x06}), ""},
      {"NdraProfileConfigMsg", "ra_mode", Bytes({0x10, 0x07}), ""},
      {"DadStateMsg", "status", Bytes({0x10, 0x06}), ""},
      // Negative numbers are out of every enum.
      {"LogRouterBfdPeerMsg", "bfdPeerType",
       Bytes({0x48, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), ""},
      // Unknown records follow the known ones when written again.
      {"LogServiceRouterClusterMsg", "ha_mode", Bytes({0x08, 0x03, 0x38, 0x05}), Bytes({0x38, 0x05, 0x08, 0x03})},
      // A known number with a foreign wire type is kept as it came.
      {"LogRouterPortConfigMsg", "attachment", Bytes({0x28, 0x01}), ""},
      {"PrefixListMsg", "name", Bytes({0x18, 0x01}), ""},
      {"StaticRouteMsg", "nexthop", Bytes({0x25, 1, 2, 3, 4}), ""},
  };
  for (const auto& c : cases) velkdb_test::ExpectUnknownKept(c);

  // Unassigned numbers (6 of the cluster, 18 of the port, 8 of a static next
  // hop, 4 of a rule list and an address family) come back after the known fields.
  struct Gap {
    const char* type;
    // The bytes given to the parser, and the bytes expected after parsing and serialising again.
    std::string wire, rewritten;
  };
  // The port row shows the reordering: tag 0x90 0x01 is field 18 and comes first in the input, but
  // field 7 (0x38) is known and is written before it. Should one of these numbers be assigned in
  // the schema, its row no longer describes an unknown field.
  const Gap gaps[] = {
      {"LogServiceRouterClusterMsg", Bytes({0x30, 0x01, 0x08, 0x01}), Bytes({0x08, 0x01, 0x30, 0x01})},
      {"LogRouterPortConfigMsg", Bytes({0x90, 0x01, 0x07, 0x38, 0x05}), Bytes({0x38, 0x05, 0x90, 0x01, 0x07})},
      {"StaticRouteNextHopMsg", Bytes({0x40, 0x01}), Bytes({0x40, 0x01})},
      {"RedistributionRuleListMsg", Bytes({0x22, 0x00}), Bytes({0x22, 0x00})},
      {"VrfConfigAddressFamilyMsg", Bytes({0x22, 0x01, 0x61}), Bytes({0x22, 0x01, 0x61})},
  };
  for (const auto& g : gaps) {
    auto m = velkdb_test::NewGenerated(g.type);
    // An unassigned number is no parse error; the record is set aside and parsing goes on.
    ASSERT_TRUE(m->ParseFromString(g.wire)) << g.type;
    // Exactly one record is unknown. In the first two rows this also shows that the assigned field
    // beside it was recognised.
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 1) << g.type;
    // Compared as hex so that a failure prints readable bytes.
    EXPECT_EQ(Hex(m->SerializeAsString()), Hex(g.rewritten)) << g.type;
  }
}

TEST(RoutingSchema, RepeatedEnumReadsBothFormsInInputOrder) {
  // Unpacked 3, packed {1, 2}, unpacked 4: appended in arrival order.
  vk::LogRouterServiceIpMsg ip;
  // Tag 0x10 is field 2 as a single varint, and 0x12 is the same field as a run with a length. A
  // parser must accept both forms, whichever one the schema declares.
  ASSERT_TRUE(ip.ParseFromString(Bytes({0x10, 0x03, 0x12, 0x02, 0x01, 0x02, 0x10, 0x04})));
  ASSERT_EQ(ip.service_type_size(), 4);
  EXPECT_EQ(ip.service_type(0), vk::LogRouterServiceIpMsg::IPSEC_LOCAL_EDP);
  EXPECT_EQ(ip.service_type(1), vk::LogRouterServiceIpMsg::NAT);
  EXPECT_EQ(ip.service_type(2), vk::LogRouterServiceIpMsg::LB_SERVICE);
  EXPECT_EQ(ip.service_type(3), vk::LogRouterServiceIpMsg::DNS_FORWARDER);
  // The form of the input is not remembered: the packed pair comes back as two separate records,
  // in the same order.
  EXPECT_EQ(Hex(ip.SerializeAsString()), Hex(Bytes({0x10, 0x03, 0x10, 0x01, 0x10, 0x02, 0x10, 0x04})));

  // An out-of-range element of a packed run never enters the list. The
  // runtime keeps it among the unknown fields (as an unpacked record), so
  // nothing of the input is lost.
  vk::LogRouterServiceIpMsg packed;
  // The run holds 1, 9 and 5. Since 9 is no service type, the list becomes {1, 5} and the elements
  // around the gap close up.
  ASSERT_TRUE(packed.ParseFromString(Bytes({0x12, 0x03, 0x01, 0x09, 0x05})));
  ASSERT_EQ(packed.service_type_size(), 2);
  EXPECT_EQ(packed.service_type(0), vk::LogRouterServiceIpMsg::NAT);
  EXPECT_EQ(packed.service_type(1), vk::LogRouterServiceIpMsg::EVPN_TUNNEL_EDP);
  // The 9 is written after the known elements, so its place between 1 and 5 is lost although its
  // value is kept.
  EXPECT_EQ(Hex(packed.SerializeAsString()), Hex(Bytes({0x10, 0x01, 0x10, 0x05, 0x10, 0x09})));
}

TEST(RoutingSchema, CamelCaseFieldKeepsItsNameForLookupsOnly) {
  // Checked at compile time. Number 9 is what gives the tag 0x48 in the encoding cases.
  static_assert(vk::LogRouterBfdPeerMsg::kBfdPeerTypeFieldNumber == 9);
  vk::LogRouterBfdPeerMsg peer;
  // The C++ accessors are generated in lower case, while the descriptor keeps the declared
  // spelling.
  peer.set_bfdpeertype(vk::LogRouterBfdPeerMsg::STATIC_HOP_BFD_PEER);
  const auto* f = peer.GetDescriptor()->FindFieldByName("bfdPeerType");
  ASSERT_NE(f, nullptr);
  // Lookup by name is case-sensitive, so code that goes through descriptors must use bfdPeerType
  // and not the accessor's spelling.
  EXPECT_EQ(peer.GetDescriptor()->FindFieldByName("bfdpeertype"), nullptr);
  // Shows that the lower-case setter and the camel-case descriptor reach the same field.
  EXPECT_TRUE(peer.GetReflection()->HasField(peer, f));
  EXPECT_EQ(peer.ShortDebugString(), "bfdPeerType: STATIC_HOP_BFD_PEER");
}

// Writes one of the two DAD state objects and reads the bytes as the other. This works only while
// both keep the same field numbers and types, so a change to one must be made in the other too.
TEST(RoutingSchema, DadStateObjectsShareOneLayoutAndTheirPortsKey) {
  vk::LogRouterPortDadStateMsg reported;
  reported.mutable_id()->set_left(0x1122334455667788ULL);
  reported.mutable_id()->set_right(9);
  auto* state = reported.add_state();
  // Sixteen bytes, the length of an IPv6 address.
  state->mutable_ip()->set_ipv6(std::string(16, '\xfe'));
  state->set_status(vk::DadStateMsg::DADSTATUS_FAILURE);
  state->mutable_version()->set_left(3);
  // The second entry has a status and nothing else, which tests that entries stay separate and
  // that unset parts stay unset.
  reported.add_state()->set_status(vk::DadStateMsg::DADSTATUS_INVALID);
  const std::string wire = reported.SerializeAsString();

  vk::LogRouterPortFibDadStateMsg desired;
  ASSERT_TRUE(desired.ParseFromString(wire));
  // Needed beside the byte comparison below: unknown records are written back as well, so equal
  // bytes alone would not prove that the second type declares these fields.
  EXPECT_EQ(desired.GetReflection()->GetUnknownFields(desired).field_count(), 0);
  EXPECT_EQ(desired.state_size(), 2);
  EXPECT_TRUE(desired.state(1).has_status());
  EXPECT_EQ(desired.SerializeAsString(), wire);
  // Both objects use the id of their router port as key, and in ObjectTable that id is also their
  // parent key to LogRouterPortConfigMsg.
  EXPECT_EQ(desired.id().SerializeAsString(), reported.id().SerializeAsString());
}

}  // namespace
