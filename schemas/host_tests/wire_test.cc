// Wire forms, defaults and unknown enum values of the host switching, guest
// context and aggregation service messages, as the peers rely on them.
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "rpc/proto/text_format.h"
#include "schemas/testing/schema_checks.h"
#include "talvor/ozn/agg_service/agg_svc_common_types.pb.h"
#include "talvor/ozn/agg_service/fabric_install_status.pb.h"
#include "talvor/ozn/agg_service/l2/agg_svc_logical_switch_msg.pb.h"
#include "talvor/ozn/agg_service/l4l7/agg_svc_dnsforwarder.pb.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/config/mp_lcp_config.pb.h"
#include "talvor/ozn/context/thinagent.pb.h"
#include "talvor/ozn/edge/aggsvc_dp_messages.pb.h"
#include "talvor/ozn/lcp/container/cifconfig.pb.h"
#include "talvor/ozn/lcp/corvane.pb.h"
#include "talvor/ozn/pace/pace_context.pb.h"
#include "talvor/ozn/pace/pace_flows.pb.h"
#include "talvor/ozn/quorin/quorin_solution_config.pb.h"
#include "talvor/ozn/quorin/quorin_mux_config.pb.h"
#include "talvor/ozn/switching/host_config.pb.h"
#include "talvor/ozn/switching/l2_service.pb.h"
#include "talvor/ozn/switching/vif.pb.h"
#include "talvor/ozn/lcp/lcp_dp.pb.h"
#include "talvor/ozn/agg_service/messaging/agg_rpc_service.pb.h"

namespace {

using google::protobuf::Message;
using ozn::testing::FromHex;
using ozn::testing::ToHex;

namespace sw = talvor::ozn::switching;
namespace agg = talvor::ozn::agg_service;

// Compares generated messages with the bytes, defaults and printed text expected of them. A
// WireCase pairs a deferred serializer, normally made by Built, with its expected hex, and one
// loop runs the whole table. The later tests work on single messages or look types up by name in
// the generated pool, then parse, write back and compare. Missing required fields matter
// throughout: the partial calls accept them, while the ordinary parse reports failure.
struct WireCase {
  const char* what;
  std::function<std::string()> serialize;
  const char* hex;
};

template <typename M>
std::function<std::string()> Built(std::function<void(M&)> fill) {
  // Captures the filler by value because the returned function outlives this call. Each run starts
  // from a fresh message, so rows cannot affect one another. The message type has to be named by
  // the caller, as it cannot be deduced from a generic lambda.
  return [fill] {
    M message;
    fill(message);
    // Partial: some of the encodings leave required fields out.
    return message.SerializePartialAsString();
  };
}

TEST(HostSchemaWireTest, EncodingsThePeersExpect) {
  // Spaces in the hex are there for the reader, to set off nested parts. The comparison loop
  // decodes the text and encodes it again, so they do not count.
  const WireCase cases[] = {
      {"controller list request: empty sync_request",
       Built<talvor::ozn::config::MpLcpMsg>([](auto& m) { m.mutable_sync_request(); }), "0a00"},
      {"controller info keys 0x0a to 0x3a",
       Built<talvor::ozn::config::ControllerInfoMsg>([](auto& m) {
         // The deprecated address is still written like any field.
         m.GetReflection()->MutableMessage(&m, m.GetDescriptor()->FindFieldByName("ip"));
         m.set_port(1);
         m.set_ssl_enabled(true);
         // The explicit length makes this exactly one byte, 0xff, which is written as 22 01 ff:
         // tag, length, content.
         m.set_certificate(std::string("\xff", 1));
         // The three empty submessages end the encoding as 2a 00, 32 00 and 3a 00, fields 5 to 7.
         m.mutable_hostaddress();
         m.mutable_uuid();
         m.mutable_version();
       }),
       "0a00100118012201ff2a0032003a00"},
      {"attach request: zero values set are written",
       Built<sw::VifMsg>([](auto& m) {
         // Both enumerators are 0, yet the fields appear as 10 00 and 18 00. Presence is tracked
         // apart from the value, so a set field is written even when it holds zero.
         m.set_operation(sw::VifMsg::ATTACH_VIF_TO_PORT);
         m.set_type(sw::VifMsg::REQUEST);
       }),
       "10001800"},
      {"logical_switch_uuid is 2 in the host's record",
       Built<sw::VifMsg::VifAttachmentInfo>([](auto& m) { m.set_logical_switch_uuid("a"); }), "120161"},
      {"logical_switch_uuid is 9 in the managers' record",
       Built<sw::VifMsg::LogicalPortAttachmentInfo>([](auto& m) { m.set_logical_switch_uuid("a"); }), "4a0161"},
      {"an empty host configuration has no bytes", Built<sw::HostConfigMsg>([](auto&) {}), ""},
      {"container reply: configuration missing",
       Built<talvor::ozn::lcp::container::CifConfigResponseMsg>([](auto& m) {
         // c9 01 is 0x49 + (1 << 7) = 73 + 128 = 201. The next number, 202, is used further down
         // as one the enumeration does not define.
         m.set_return_code(talvor::ozn::lcp::container::CifConfigResponseMsg::CONFIG_INEXISTENCE);
       }),
       "08c901"},
      {"container reply: unsupported version",
       Built<talvor::ozn::lcp::container::CifConfigResponseMsg>([](auto& m) {
         // 9c 03 is 0x1c + (3 << 7) = 28 + 384 = 412.
         m.set_return_code(talvor::ozn::lcp::container::CifConfigResponseMsg::UNSUPPORTED_VERSION);
       }),
       "089c03"},
      {"a session request has no bytes", Built<talvor::ozn::lcp::SessionRequestMsg>([](auto&) {}), ""},
      {"a report without VM activity",
       Built<talvor::ozn::pace::PaceContextInfoMsg>([](auto& m) { m.mutable_guest_info(); }), "0a00"},
      {"layer-7 attribute codes unpacked, one tag each",
       Built<talvor::ozn::pace::AttributeMsg>([](auto& m) {
         // Tag 10 is repeated for each element; a packed list would instead start with tag 12 and
         // a length.
         m.add_enum_value(1);
         m.add_enum_value(2);
       }),
       "10011002"},
      {"package list: entries (1) before status (2), though declared after",
       Built<tamrisLinux::VUrorQueryPackageInfoList>([](auto& m) {
         // The status is set first here as well, so the expected 0a 00 10 05 shows that neither
         // setter order nor declaration order decides the output.
         m.set_status(5);
         m.add_packageentry();
       }),
       "0a001005"},
      {"context engine's own solution over its Unix socket",
       Built<talvor::ozn::quorin::GiSvmMsg>([](auto& m) {
         // The connection is a nested record of 0x0a = 10 bytes: 08 02 for the type, 12 02 08 00
         // for the address and 18 90 fc 02 for the port. The port decodes as 16 + (0x7c << 7) + (2
         // << 14) = 16 + 15872 + 32768 = 48656.
         m.set_solution_id("100");
         auto* connection = m.add_connection_info();
         connection->set_communication_type(talvor::ozn::quorin::ConnectionInfoMsg::UNIX_DOMAIN_COMMUNICATION);
         // Setting the address to 0 is not the same as leaving it out: it produces the inner 08
         // 00, so the peer sees an address that is present.
         connection->mutable_ip_address()->set_ipv4(0);
         connection->set_port(48656);
       }),
       "0a03313030 120a 0802 12020800 1890fc02"},
      {"error NOT_FOUND", Built<agg::ErrorMsg>([](auto& m) { m.set_code(agg::ErrorMsg::NOT_FOUND); }), "0803"},
      {"error INTERNAL_ERROR set explicitly",
       Built<agg::ErrorMsg>([](auto& m) { m.set_code(agg::ErrorMsg::INTERNAL_ERROR); }), "0800"},
      {"software status in order",
       Built<agg::SoftwareStatusMsg>([](auto& m) { m.set_host_software_status(0); }), "0800"},
      {"software status record missing",
       Built<agg::SoftwareStatusMsg>([](auto& m) { m.set_host_software_status(4294967295u); }), "08ffffffff0f"},
      {"DNS forwarder: empty default forwarder statistics",
       Built<agg::DnsForwarderStatisticsMsg>([](auto& m) { m.mutable_default_forwarder_statistics(); }), "5200"},
      {"DNS forwarder: one conditional forwarder",
       Built<agg::DnsForwarderStatisticsMsg>([](auto& m) { m.add_conditional_forwarder_statistics(); }), "5a00"},
      {"negative tunnel endpoint label takes ten bytes",
       Built<agg::l2::VtepTableEntryMsg>([](auto& m) { m.set_vtep_label(-1); }), "08ffffffffffffffffff01"},
      {"edge status request for tunnels",
       Built<talvor::ozn::edge::OznEdgeStatusRequestMsg>([](auto& m) {
         m.set_type(talvor::ozn::edge::OznEdgeStatusRequestMsg::TUNNELS);
       }),
       "0802"},
      {"edge status reply fields in number order",
       Built<talvor::ozn::edge::OznEdgeStatusReplyMsg>([](auto& m) {
         m.mutable_tunnels_summary();
         m.mutable_pnic_bonds();
       }),
       "0a001a00"},
      {"datapath envelope: atomic end with an empty traceflow update",
       Built<talvor::ozn::lcp::LcpDpMsg>([](auto& m) {
         // The flag is field 1 and gives 08 01. The update is field 7 and, though empty, is still
         // announced by 3a 00.
         m.set_atomic_update_end(true);
         m.mutable_traceflow_update();
       }),
       "08013a00"},
      {"aggregation union: two-byte tags from field 16",
       Built<agg::messaging::AggSvcMpUnifiedMsg>([](auto& m) {
         // Field 16 gives the tag 16 * 8 + 2 = 130, written 82 01, and field 110 gives 882,
         // written f2 06. The two strings occupy fields 93 and 94 (ea 05 and f2 05); being set,
         // they are written with length 0 even though they are empty.
         m.mutable_msg1();
         m.mutable_msg16();
         m.mutable_msg20();
         m.set_objecttype("");
         m.set_applicationname("");
         m.mutable_msg110();
       }),
       "0a008201 00a20100ea0500f20500f20600"},
  };
  for (const auto& c : cases) {
    // Decoding the expected text and encoding it again brings both sides to the same unspaced
    // form, so a failure prints two strings that can be compared directly.
    EXPECT_EQ(ToHex(FromHex(c.hex)), ToHex(c.serialize())) << c.what;
  }
}

TEST(HostSchemaWireTest, ImplicitAndExplicitDefaults) {
  sw::HostSwitchMsg host_switch;
  // Reading an unset field returns the schema's default and does not make the field present.
  EXPECT_EQ(sw::HostSwitchMsg::STANDARD, host_switch.mode());
  EXPECT_EQ(sw::HostSwitchMsg::VXLAN, host_switch.overlay_encap());
  EXPECT_EQ(sw::HostSwitchMsg::INVALID, host_switch.type());
  // Sets a value other than the default first, so that the checks after Clear prove a real reset:
  // presence is gone and the getter is back at VXLAN, not at GENEVE.
  host_switch.set_overlay_encap(sw::HostSwitchMsg::GENEVE);
  host_switch.Clear();
  EXPECT_FALSE(host_switch.has_overlay_encap());
  EXPECT_EQ(sw::HostSwitchMsg::VXLAN, host_switch.overlay_encap());

  sw::SibrelProfileMsg sibrel;
  // The default here is true, so an explicit false is a real setting that differs from absence.
  // Clear must restore true, not the zero value of a bool.
  sibrel.set_enabled(false);
  sibrel.Clear();
  EXPECT_TRUE(sibrel.enabled());
  EXPECT_FALSE(sibrel.has_enabled());

  // An explicit default of 2^31 - 1, so an unset field reads as neither 0 nor 1. Code that treats
  // it as a flag has to check presence first.
  EXPECT_EQ(2147483647u, tamrisLinux::VUrorWindowsOSInfo().isterminalserver());
  EXPECT_EQ(talvor::ozn::lcp::container::CifConfigResponseMsg::SUCCESS,
            talvor::ozn::lcp::container::CifConfigResponseMsg().return_code());
  EXPECT_EQ(talvor::ozn::edge::OznEdgeStatusRequestMsg::PNIC_BONDS,
            talvor::ozn::edge::OznEdgeStatusRequestMsg().type());
  EXPECT_FALSE(talvor::ozn::quorin::MuxConfigMsg().fullsync());
  EXPECT_EQ(sw::TransportNodeEventMsg::DHCP_IP_ACQUIRED, sw::TransportNodeEventMsg().event_type());
  EXPECT_EQ(talvor::ozn::lcp::VmCommandRequestMsg::VM_COLLECT_SUPPORTBUNDLE_CMD,
            talvor::ozn::lcp::VmCommandRequestMsg().vm_cmd());
}

// A number that the field's enum does not define stays with the message as
// an unknown field and is written back; the field itself reads as unset.
TEST(HostSchemaWireTest, UnknownEnumNumbersAreKept) {
  // The number is kept as 64 bits because negative enumeration numbers travel sign-extended: -1
  // becomes ten varint bytes.
  struct Case {
    const char* type;
    const char* field;
    int64_t number;
  } cases[] = {
      {"talvor.ozn.switching.HostSwitchMsg", "overlay_encap", 0},
      {"talvor.ozn.switching.HostSwitchMsg", "overlay_encap", 3},
      {"talvor.ozn.switching.HostSwitchMsg", "mode", 3},
      {"talvor.ozn.switching.HostConfigMsg", "type", 7},
      {"talvor.ozn.switching.VtepMsg", "operation", 6},
      {"talvor.ozn.switching.TransportNodeEventMsg", "event_type", 1},
      {"talvor.ozn.switching.MaintenanceModeConfigMsg", "mmode", 7},
      {"talvor.ozn.switching.VifMsg", "type", 2},
      {"talvor.ozn.config.LogicalRouterMsg.LogicalRouterInfo", "operation", 3},
      {"talvor.ozn.lcp.CifConfigResponseMsg", "operation", 2},
      {"talvor.ozn.lcp.container.CifConfigResponseMsg", "return_code", 202},
      {"talvor.ozn.pace.PacketDropMsg", "type", 36},
      {"talvor.ozn.context.HealthStatus", "object_type", 4},
      {"talvor.ozn.context.ids.EventInfo", "session_direction", -1},
      {"talvor.ozn.quorin.ConnectionInfoMsg", "communication_type", 3},
      {"talvor.ozn.agg_service.ErrorMsg", "code", 4},
      {"talvor.ozn.agg_service.ErrorMsg", "code", -1},
      {"talvor.ozn.agg_service.node.NodeInterfacePropertiesMsg", "link_status", 2},
      {"talvor.ozn.agg_service.l2.BridgeClusterStatusMsg", "status", -5},
      {"talvor.ozn.edge.OznEdgeStatusRequestMsg", "type", 0},
      {"talvor.ozn.agg_service.l3.BgpNeighborEntryMsg", "bgp_connection_state", 7},
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The generated factory supplies instances of the compiled classes, so the rows exercise
  // generated parsing even though the types are chosen by name.
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field + " = " + std::to_string(c.number));
    const auto* type = pool->FindMessageTypeByName(c.type);
    ASSERT_NE(nullptr, type);
    const auto* field = type->FindFieldByName(c.field);
    ASSERT_NE(nullptr, field);
    // A misnamed integer field would simply accept the number, and the checks below would then
    // fail for a misleading reason.
    ASSERT_EQ(google::protobuf::FieldDescriptor::CPPTYPE_ENUM, field->cpp_type());

    // The number is planted as an unknown field under the enumeration field's own number, since
    // the typed setter is meant for defined values. The bytes are those a peer with a newer
    // enumeration would send. Rows must name types without missing required fields, or the parse
    // below would return false.
    std::unique_ptr<Message> sent(factory->GetPrototype(type)->New());
    sent->GetReflection()->MutableUnknownFields(sent.get())->AddVarint(field->number(),
                                                                        static_cast<uint64_t>(c.number));
    const std::string bytes = sent->SerializeAsString();

    std::unique_ptr<Message> got(factory->GetPrototype(type)->New());
    ASSERT_TRUE(got->ParseFromString(bytes));
    // Presence must be off, so that a reader gets the default and does not mistake the foreign
    // number for a value the sender chose.
    EXPECT_FALSE(got->GetReflection()->HasField(*got, field));
    const auto& unknown = got->GetReflection()->GetUnknownFields(*got);
    ASSERT_EQ(1, unknown.field_count());
    EXPECT_EQ(field->number(), unknown.field(0).number());
    // Compared as unsigned 64-bit, since that is how unknown varints are stored; -1 appears as
    // 0xffffffffffffffff.
    EXPECT_EQ(static_cast<uint64_t>(c.number), unknown.field(0).varint());
    EXPECT_EQ(ToHex(bytes), ToHex(got->SerializeAsString()));
  }
}

// The input has fields 2, 1, 3, 2 in that order. Parsing collects both entries of field 2 in one
// list, so writing gives 1, 2, 2, 3.
TEST(HostSchemaWireTest, RepeatedEntriesArriveInterleavedAndLeaveByNumber) {
  // overall_status, file systems and interfaces of a node status report.
  EXPECT_EQ("0a 00 12 00 12 00 1a 00", ozn::schema_testing::Reencoded(
                                        "talvor.ozn.agg_service.node.NodeStatusPropertiesMsg", "1200 0a00 1a00 1200"));
}

TEST(HostSchemaWireTest, UnknownValuesFollowTheKnownFields) {
  agg::ErrorMsg parsed;
  // The input is code 4, which the enumeration lacks, followed by the detail text x. The code
  // moves to the unknown fields and is written last, so 08 04 changes from first place to last.
  ASSERT_TRUE(parsed.ParseFromString(FromHex("0804 120178")));
  EXPECT_FALSE(parsed.has_code());
  EXPECT_EQ("x", parsed.detail());
  EXPECT_EQ("1201780804", ToHex(parsed.SerializeAsString()));
}

// An adaptive network I/O control record without its required fields makes
// the whole host configuration uninitialised; only the partial parse takes it.
TEST(HostSchemaWireTest, RequiredFieldsOfAdaptiveRecordsGateTheHostConfiguration) {
  sw::HostConfigMsg config;
  auto* adaptive = config.add_host_switches()
                       ->mutable_host_switch_profiles()
                       ->mutable_sibrel_profile()
                       ->mutable_adaptive_sibrel();
  // The pointer stays owned by the configuration and is used again further down to complete the
  // same record, so nothing may clear or replace the policy list in between.
  auto* policy = adaptive->add_event_policy();
  policy->set_key(sw::SibrelProfileMsg::NFS);
  policy->set_event_type(sw::SibrelProfileMsg::AdaptiveSibrelMsg::HOST_MAINTENANCE_MODE);
  EXPECT_FALSE(config.IsInitialized());
  // Uses the partial form because the ordinary serializer expects a message whose required fields
  // are set.
  const std::string bytes = config.SerializePartialAsString();

  sw::HostConfigMsg checked;
  // The bytes are well formed; the parse returns false because the check for required fields runs
  // at its end.
  EXPECT_FALSE(checked.ParseFromString(bytes));
  sw::HostConfigMsg partial;
  EXPECT_TRUE(partial.ParsePartialFromString(bytes));

  talvor::ozn::messaging::SwitchingHostUnifiedMsg with_config;
  *with_config.mutable_msg4() = partial;
  // The check descends through submessages, so one incomplete policy deep inside makes the
  // enclosing union incomplete too. An absent configuration imposes nothing, as the next message
  // shows.
  EXPECT_FALSE(with_config.IsInitialized());
  talvor::ozn::messaging::SwitchingHostUnifiedMsg without_config;
  without_config.mutable_msg6();
  EXPECT_TRUE(without_config.IsInitialized());

  // The action was the one thing missing, so setting it completes the configuration. The union
  // above holds its own copy and is not affected.
  policy->set_action(sw::SibrelProfileMsg::AdaptiveSibrelMsg::MAX_ALLOCATION);
  EXPECT_TRUE(config.IsInitialized());

  tamrisLinux::VUrorFileVersion version;
  version.set_rpmname("kernel");
  // The version has its name but lacks other required content, so the same gate applies to a flat
  // record.
  EXPECT_FALSE(tamrisLinux::VUrorFileVersion().ParseFromString(version.SerializePartialAsString()));
}

// Like-named messages of two packages are distinct types with one wire form;
// the two switching unions read each other's bytes.
TEST(HostSchemaWireTest, LikeShapedTypesShareTheirBytes) {
  sw::LagConfigMsg host_lag;
  host_lag.set_name("lag1");
  host_lag.set_timout_type(sw::LagConfigMsg::FAST);
  host_lag.add_uplinks()->set_type(sw::UplinkMsg::LAG);
  talvor::ozn::config::LagConfigMsg config_lag;
  // The two classes are unrelated in C++, so content passes between them through bytes, not by
  // assignment.
  ASSERT_TRUE(config_lag.ParseFromString(host_lag.SerializeAsString()));
  EXPECT_EQ(host_lag.SerializeAsString(), config_lag.SerializeAsString());
  // A descriptor is unique to its type within the pool, so comparing pointers is enough to show
  // that the types differ.
  EXPECT_NE(host_lag.GetDescriptor(), config_lag.GetDescriptor());

  talvor::ozn::messaging::SwitchingMpUnifiedMsg mp;
  mp.set_objecttype("com.talvor.ozn.switching.HostConfigAckMsg");
  // Two members are filled so that the exchange covers more than one number and shows that they
  // can coexist.
  mp.mutable_msg5()->set_host_id("h");
  mp.mutable_msg12()->set_host_id("h");
  talvor::ozn::messaging::SwitchingHostUnifiedMsg host;
  ASSERT_TRUE(host.ParseFromString(mp.SerializeAsString()));
  EXPECT_EQ(mp.SerializeAsString(), host.SerializeAsString());
  // Equal bytes alone would not prove that the member was understood, since unknown fields are
  // also written back. Reading the host id through the typed accessor does.
  EXPECT_EQ("h", host.msg12().host_id());
}

// Credentials the schemas carry without an option still print masked.
TEST(HostSchemaWireTest, PrinterMasksCredentials) {
  talvor::ozn::config::LogicalRouterMsg routers;
  auto* router = routers.add_logical_router();
  // An ordinary field beside the credential, so the test can tell masking one field from blanking
  // the whole message.
  router->set_logical_router_id(7);
  router->set_auth_token("tok-3141");
  const std::string text = ozn::proto::ToShortString(routers);
  // Three checks work together: the secret is gone, the marker stands in its place, and the
  // neighbouring number still prints. The first alone would also pass if the printer dropped the
  // field or returned nothing.
  EXPECT_EQ(std::string::npos, text.find("tok-3141")) << text;
  EXPECT_NE(std::string::npos, text.find("auth_token: <REDACTED>")) << text;
  EXPECT_NE(std::string::npos, text.find("logical_router_id: 7")) << text;
  talvor::ozn::lcp::VmUpgradeMsg upgrade;
  upgrade.set_version("1.2");
  // A second message with a differently named credential field, so the masking is not tested for a
  // single field name.
  upgrade.set_token("tok-2718");
  const std::string upgrade_text = ozn::proto::ToShortString(upgrade);
  EXPECT_EQ(std::string::npos, upgrade_text.find("tok-2718")) << upgrade_text;
  EXPECT_NE(std::string::npos, upgrade_text.find("token: <REDACTED>")) << upgrade_text;
}

}  // namespace
