// Wire behaviour of the platform-state, logical-switching and
// host/firewall/security schema messages: exact encodings, unpacked repeated
// scalars, closed enumerations and the two declared defaults.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include "schemas/velkdb_tests/test_util.h"
#include "talvor/ozn/velkdb/velkdb_schema_contextprofile.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_host.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_ids_signatures.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_kesu.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_monitoring.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_serviceinsertion.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upgrade.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace velkdb_test {
namespace {

namespace pb = google::protobuf;
namespace v = talvor::ozn::velkdb;
using MessagePtr = std::unique_ptr<pb::Message>;
using ::ozn::testing::FromHex;

// left 0x0102030405060708, right 0x1112131415161718: each half is a fixed64,
// least significant byte first.
#define UUID_HEX "09 08 07 06 05 04 03 02 01 11 18 17 16 15 14 13 12 11"
// Fills in the value that UUID_HEX spells out. Two tag bytes and two eight-byte halves make 18
// bytes, which is the length byte 12 in front of each UUID_HEX below. All the bytes differ between
// the halves, so swapped halves or a wrong byte order cannot go unnoticed.
void SetUuid(v::UuidMsg* u) {
  u->set_left(0x0102030405060708ULL);
  u->set_right(0x1112131415161718ULL);
}

// Encodes a varint on its own, without the protobuf library, so the enumeration test can build
// input for any field number. Seven bits go out at a time, lowest first: 300 gives 2C with 2 left
// over, hence AC 02.
std::string VarintBytes(uint64_t value) {
  std::string out;
  // The body runs before the test so that 0 still yields one byte, 00, rather than an empty
  // string.
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    // The shift has to come first: the high bit says that more bytes follow, which is known only
    // from what remains.
    if (value) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (value);
  return out;
}

// One message and its exact encoding; the same bytes serve as expected output and as input for the
// parser.
struct GoldenCase {
  const char* name;
  // A builder rather than a finished message, because a braced vector copies its elements and a
  // unique_ptr cannot be copied.
  std::function<MessagePtr()> build;
  // Expected bytes as hex text; "" stands for a message with no field set.
  const char* hex;
};

// Wraps a function that fills an M into one that returns a new, filled message behind the common
// base type. Callers must name M, since it cannot be deduced from a lambda, and that in turn gives
// the "auto&" parameter its type.
template <typename M>
std::function<MessagePtr()> Build(std::function<void(M&)> fill) {
  // Captured by value: the parameter is gone by the time the test calls the builder.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return MessagePtr(std::move(m));
  };
}

// To read the hex: a tag is the field number times 8 plus the wire type, 0 for varint, 1 for
// fixed64 and 2 for length-delimited. From field 16 on the tag takes two bytes: 82 01 is 2 + 128 =
// 130, so field 16, length-delimited.
std::vector<GoldenCase> Cases() {
  return {
      // Firewall matches: number order on the wire whatever the declaration
      // order, unpacked ranges.
      {"ProtocolSpecMsg tcp over ipv4, negated",
       Build<v::ProtocolSpecMsg>([](auto& m) {
         m.set_ip_protocol(6);
         // 2048 has its low seven bits clear and leaves 16 after the shift, so it is written 80
         // 10. With its tag 08 the submessage is 3 bytes long.
         m.mutable_ether()->set_type(2048);
         m.set_not_ip_protocol(true);
       }),
       "08 06 12 03 08 80 10 50 01"},
      {"PortSetMsg inverse ranges",
       Build<v::PortSetMsg>([](auto& m) {
         m.set_inverse(true);
         auto* r = m.add_range();
         r->set_start(80);
         r->set_end(90);
         // The end stays unset and is left out, so this range is 3 bytes long where the first one
         // is 4. 443 is written BB 03: 59 plus the continuation bit, then 3.
         m.add_range()->set_start(443);
       }),
       "08 01 12 04 08 50 10 5A 12 03 08 BB 03"},
      {"RuleMsg key only", Build<v::RuleMsg>([](auto& m) { SetUuid(m.mutable_uuid()); }),
       "92 01 12 " UUID_HEX},
      {"RuleMsg id, ether_type, uuid",
       Build<v::RuleMsg>([](auto& m) {
         // Set first but written last, since uuid is field 18 (tag 92 01). ether_type is field 17
         // and its value 34525 takes three bytes, DD 8D 02.
         SetUuid(m.mutable_uuid());
         m.set_ether_type(v::ET_IPV6);
         m.set_id(7);
       }),
       "08 07 88 01 DD 8D 02 92 01 12 " UUID_HEX},
      {"RuleMsg stateless, high-numbered fields",
       Build<v::RuleMsg>([](auto& m) {
         // An explicit false is written as 70 00; leaving it out would make it look unset to the
         // reader.
         m.set_is_stateful(false);
         // Set before component_name but written after it: the tags B0 01 and A8 01 are fields 22
         // and 21.
         m.set_lbrule(true);
         m.set_component_name(v::CN_IDS);
         SetUuid(m.add_ids_profile_id());
       }),
       "70 00 A8 01 05 B0 01 01 82 02 12 " UUID_HEX},
      {"ConfigSpanMsg key only", Build<v::ConfigSpanMsg>([](auto& m) { SetUuid(m.mutable_id()); }),
       "2A 12 " UUID_HEX},
      {"ConfigSpanMsg exclude_all false",
       Build<v::ConfigSpanMsg>([](auto& m) {
         m.set_filter(v::ConfigSpanMsg::DISTRIBUTED_FIREWALL);
         // Presence again: the flag is false, yet 20 00 is on the wire because it was set.
         m.set_exclude_all(false);
       }),
       "08 01 20 00"},
      {"NATSpecMsg empty lbSpec", Build<v::NATSpecMsg>([](auto& m) { m.mutable_lbspec(); }),
       "32 00"},
      {"LBSpecMsg L4", Build<v::LBSpecMsg>([](auto& m) { m.set_lbtype(v::NAT_LB_L4); }), "20 01"},
      {"TemplateMsg every flag",
       Build<v::TemplateMsg>([](auto& m) {
         // Reflection sets whatever fields the descriptor lists, and SetBool requires each to be a
         // singular bool. The expected bytes cover numbers 1 to 15, so a new flag breaks this case
         // until its two bytes are added.
         const pb::Reflection* r = m.GetReflection();
         for (int i = 0; i < m.GetDescriptor()->field_count(); ++i) {
           r->SetBool(&m, m.GetDescriptor()->field(i), true);
         }
       }),
       "08 01 10 01 18 01 20 01 28 01 30 01 38 01 40 01 48 01 50 01 58 01 60 01 68 01 70 01 78 01"},
      {"SiServiceVmStatusMsg failed",
       Build<v::SiServiceVmStatusMsg>([](auto& m) {
         m.set_vif("vnic0");
         m.set_is_active(false);
       }),
       "0A 05 76 6E 69 63 30 10 00"},
      {"SiRedirectionPolicyMsg two-byte tag list",
       Build<v::SiRedirectionPolicyMsg>([](auto& m) {
         // Each element of a repeated message carries its own tag and length, and equal elements
         // are not merged.
         SetUuid(m.add_service_port_id());
         SetUuid(m.add_service_port_id());
       }),
       "82 01 12 " UUID_HEX " 82 01 12 " UUID_HEX},
      {"SiServicePathMsg empty forward path",
       Build<v::SiServicePathMsg>([](auto& m) { m.mutable_forward_path(); }), "22 00"},
      {"ContextProfileMsg key only",
       Build<v::ContextProfileMsg>([](auto& m) { SetUuid(m.mutable_id()); }), "0A 12 " UUID_HEX},
      {"ContextAttributeValueMsg largest int",
       Build<v::ContextAttributeValueMsg>([](auto& m) { m.set_int_value(~0ULL); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"GiSvmMsg empty service instance",
       Build<v::GiSvmMsg>([](auto& m) { m.set_service_instance_id(""); }), "1A 00"},
      {"VmGroupRelationMsg empty key", Build<v::VmGroupRelationMsg>([](auto& m) { m.set_id(""); }),
       "0A 00"},
      {"EntityGroupRelationMsg",
       Build<v::EntityGroupRelationMsg>([](auto& m) {
         SetUuid(m.mutable_id());
         m.set_entity_type(v::EntityGroupRelationMsg::LOG_SWITCH_PORT);
         SetUuid(m.add_container());
       }),
       "0A 12 " UUID_HEX " 10 01 1A 12 " UUID_HEX},
      {"IdsSignaturesMsg empty and binary files",
       Build<v::IdsSignaturesMsg>([](auto& m) {
         // An empty string that was set still costs a tag and a zero length, 12 00.
         m.set_signature_file("");
         // The length is passed because the data starts with a zero byte; without it the string
         // would end there and be empty.
         m.set_classification_config_file(std::string("\x00\xff\x1f\x8b", 4));
       }),
       "12 00 1A 04 00 FF 1F 8B"},
      // Host configuration.
      {"ResourceAllocationMsg limit 0.0",
       Build<v::ResourceAllocationMsg>([](auto& m) { m.set_limit(0.0); }),
       "09 00 00 00 00 00 00 00 00"},
      {"TaskPolicyMsg negative time",
       Build<v::TaskPolicyMsg>([](auto& m) { m.set_date_time(-1); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"HostSwitchMsg explicit STANDARD",
       Build<v::HostSwitchMsg>([](auto& m) { m.set_mode(v::HostSwitchMsg::STANDARD); }), "68 01"},
      {"HostSwitchMsg two-byte tags",
       Build<v::HostSwitchMsg>([](auto& m) {
         // Field 16 is the first with a two-byte tag, 80 01; the ids that follow are field 17, 8A
         // 01.
         m.set_overlay_encap(v::HostSwitchMsg::GENEVE);
         SetUuid(m.add_vlan_transportzone_id());
         SetUuid(m.add_vlan_transportzone_id());
       }),
       "80 01 02 8A 01 12 " UUID_HEX " 8A 01 12 " UUID_HEX},
      {"HostSwitchMsg negative mtu", Build<v::HostSwitchMsg>([](auto& m) { m.set_mtu(-1); }),
       "38 FF FF FF FF FF FF FF FF FF 01"},
      {"HostSwitchMsg subnet mask /24",
       Build<v::HostSwitchMsg>([](auto& m) {
         // As an unsigned value the mask needs a five-byte varint, 80 FE FF FF 0F. With the tag 08
         // and the prefix 18 18 that makes the 8 bytes announced after 4A.
         m.mutable_subnet_mask()->add_ipv4(0xFFFFFF00u);
         m.mutable_subnet_mask()->set_prefix_length(24);
       }),
       "4A 08 08 80 FE FF FF 0F 18 18"},
      {"HostSwitchProfilesMsg empty bandwidth profile",
       Build<v::HostSwitchProfilesMsg>([](auto& m) { m.mutable_sibrel_profile(); }), "22 00"},
      {"LldpProfileMsg send off",
       Build<v::LldpProfileMsg>([](auto& m) { m.set_send_enabled(false); }), "08 00"},
      {"QevMgmtIfToLogicSwitchMsg teaming name",
       Build<v::QevMgmtIfToLogicSwitchMsg>([](auto& m) { m.set_uplink_teaming_name("t"); }),
       "82 01 01 74"},
      {"HostConfigMsg empty migration",
       Build<v::HostConfigMsg>([](auto& m) {
         SetUuid(m.mutable_id());
         m.mutable_qev_if_migration();
       }),
       "0A 12 " UUID_HEX " 22 00"},
      // Logical switching.
      {"LogSwitchPortConfigMsg empty", Build<v::LogSwitchPortConfigMsg>([](auto&) {}), ""},
      {"LogSwitchPortConfigMsg empty attachment",
       Build<v::LogSwitchPortConfigMsg>([](auto& m) { m.mutable_attachment(); }), "1A 00"},
      {"LogSwitchFibMsg group labels unpacked",
       Build<v::LogSwitchFibMsg>([](auto& m) {
         m.add_vtep_group_label(1);
         m.add_vtep_group_label(300);
       }),
       "28 01 28 AC 02"},
      {"RoutingDomainFibMsg global domain",
       Build<v::RoutingDomainFibMsg>([](auto& m) {
         // Zeros that were set are written in full: a fixed64 takes eight bytes whatever its
         // value, so the id keeps its 18 bytes.
         m.mutable_id()->set_left(0);
         m.mutable_id()->set_right(0);
       }),
       "0A 12 09 00 00 00 00 00 00 00 00 11 00 00 00 00 00 00 00 00"},
      {"ShaperConfigMsg explicit queue depth",
       Build<v::ShaperConfigMsg>([](auto& m) {
         m.set_type(v::ShaperConfigMsg::EGRESS_RATE);
         // This equals the declared default, yet it is written because it was set explicitly.
         // DeclaredDefaults checks the unset side.
         m.set_queue_depth(4294967295u);
       }),
       "08 02 28 FF FF FF FF 0F"},
      // Platform state.
      {"VurSessionMsg unresolved address",
       Build<v::VurSessionMsg>([](auto& m) { m.mutable_ip()->set_ipv4(0); }), "12 02 08 00"},
      {"RuntimeStatusMsg error without kind",
       Build<v::RuntimeStatusMsg>([](auto& m) {
         m.set_component_id(v::COMPONENT_ID_L2_OPSAGENT);
         // Only meta_info is set, so the nested message is just 12 01 78 and nothing marks the
         // absent error kind.
         m.add_realization_error()->set_meta_info("x");
       }),
       "08 05 12 03 12 01 78"},
      {"UpgradeRequestMsg two kinds",
       Build<v::UpgradeRequestMsg>([](auto& m) {
         m.set_request_key("k");
         m.mutable_upgrade_state()->set_bundle_url("u");
         // The outer tag 22 and the inner 22 are both field 4, but of different messages. The two
         // parameters take 3 bytes each, hence the length 06.
         m.mutable_execute_command()->add_parameter("a");
         m.mutable_execute_command()->add_parameter("b");
       }),
       "0A 01 6B 12 03 0A 01 75 22 06 22 01 61 22 01 62"},
      {"SnmpReceiverConfigMsg v2 receiver",
       Build<v::SnmpReceiverConfigMsg>([](auto& m) {
         // The generated C++ accessor is all lower case, although the field is spelt
         // snmpV2ReceiverConfigMsg in text form.
         m.mutable_snmpv2receiverconfigmsg()->set_port(162);
       }),
       "12 03 10 A2 01"},
      {"ProfileMsg two-byte body tag",
       Build<v::ProfileMsg>([](auto& m) { m.mutable_system_health_plugin_profile(); }), "82 01 00"},
      {"PaceHostConfigMsg two-byte tags",
       Build<v::PaceHostConfigMsg>([](auto& m) {
         m.set_enable_l7_always_on(true);
         // An element with nothing in it is still an element and is written as 8A 01 00.
         m.add_appid_port_map();
       }),
       "80 01 01 8A 01 00"},
      {"PortMapMsg ports unpacked",
       Build<v::PortMapMsg>([](auto& m) {
         // Each port gets its own tag 10. PackedRepeatedScalarsAccepted expects these same bytes
         // when it starts from the packed form.
         m.add_port(80);
         m.add_port(443);
       }),
       "10 50 10 BB 03"},
      {"IpfixSwitchProfileMsg sample points unpacked",
       Build<v::IpfixSwitchProfileMsg>([](auto& m) {
         m.add_sample_location(v::IpfixSwitchProfileMsg::VNIC);
         m.add_sample_location(v::IpfixSwitchProfileMsg::UPLINK);
       }),
       "50 01 50 02"},
  };
}

// Checks each case in both directions: the built message must encode to the hex, and the hex must
// decode to an equal message that encodes to it again.
TEST(PlatformL2SecurityWire, GoldenEncodings) {
  for (const GoldenCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    MessagePtr m = c.build();
    const std::string want = FromHex(c.hex);
    EXPECT_EQ(Hex(m->SerializeAsString()), Hex(want));
    MessagePtr back(m->New());
    // Parses the expected bytes, not those just produced, so a wrong encoder does not feed the
    // decoder check.
    ASSERT_TRUE(back->ParseFromString(want));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *back)) << back->ShortDebugString();
    EXPECT_EQ(Hex(back->SerializeAsString()), Hex(want));
  }
}

// Writers send repeated scalars unpacked; the packed form from other writers
// still reads, and goes out unpacked again.
TEST(PlatformL2SecurityWire, PackedRepeatedScalarsAccepted) {
  // Holds the message itself, which works because a plain array is initialised in place and needs
  // no copies.
  struct Case {
    MessagePtr prototype;
    const char* packed;
    const char* unpacked;
  };
  // In the first row 2A is field 5 as length-delimited, with 3 bytes holding 1 and 300. Unpacked,
  // each value follows its own tag 28, the same field as a varint.
  Case cases[] = {
      {std::make_unique<v::LogSwitchFibMsg>(), "2A 03 01 AC 02", "28 01 28 AC 02"},
      {std::make_unique<v::LogSwitchForwarderFibMsg>(), "12 02 07 08", "10 07 10 08"},
      {std::make_unique<v::PortMapMsg>(), "12 03 50 BB 03", "10 50 10 BB 03"},
      {std::make_unique<v::IpfixSwitchProfileMsg>(), "52 02 01 02", "50 01 50 02"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.prototype->GetTypeName());
    ASSERT_TRUE(c.prototype->ParseFromString(FromHex(c.packed)));
    // A parser that did not accept the packed form would keep it as an unknown field and still
    // report success, so the count must be zero.
    EXPECT_EQ(c.prototype->GetReflection()->GetUnknownFields(*c.prototype).field_count(), 0);
    EXPECT_EQ(Hex(c.prototype->SerializeAsString()), Hex(FromHex(c.unpacked)));
  }
}

// Every enumeration of these files is closed: a number it lacks leaves the
// field unset and travels on among the unknown fields; 0 is always a value.
TEST(PlatformL2SecurityWire, UnknownEnumValuesKeptAndWrittenBack) {
  // One name for each schema file under test. Adding one also changes the total checked at the
  // end.
  const char* areas[] = {"realization", "session", "upm",  "upgrade",          "monitoring",
                         "kesu",        "l2",      "host", "firewall",         "serviceinsertion",
                         "contextprofile", "group", "ids_signatures"};
  int enum_fields = 0;
  for (const char* area : areas) {
    const std::string path = std::string("talvor/ozn/velkdb/velkdb_schema_") + area + ".proto";
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(path);
    ASSERT_NE(file, nullptr) << path;
    // Walks the top-level messages of the file; messages nested inside them are not visited.
    for (int m = 0; m < file->message_type_count(); ++m) {
      const pb::Descriptor* d = file->message_type(m);
      // Owned by the factory and used only as a source of new, empty messages.
      const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        if (f->type() != pb::FieldDescriptor::TYPE_ENUM) continue;
        ++enum_fields;
        SCOPED_TRACE(d->name() + "." + f->name());
        // Finds the smallest number from 0 up that the enumeration lacks, which may be a gap
        // instead of one past the end: for ComponentName it is 1, for EtherType 2.
        int missing = 0;
        while (f->enum_type()->FindValueByNumber(missing) != nullptr) ++missing;
        // Wire type 0 adds nothing to the shifted number, so field 21 gives 168, written A8 01.
        const std::string tag = VarintBytes(static_cast<uint64_t>(f->number()) << 3);

        MessagePtr zero(prototype->New());
        ASSERT_TRUE(zero->ParseFromString(tag + VarintBytes(0)));
        const pb::Reflection* r = zero->GetReflection();
        // Zero must count as set, not merely read back as the default. HasField may not be called
        // on a repeated field, so those are checked by size.
        EXPECT_TRUE(f->is_repeated() ? r->FieldSize(*zero, f) == 1 : r->HasField(*zero, f));

        const std::string wire = tag + VarintBytes(missing);
        // Parsing succeeds even though the value is not in the enumeration; what matters is where
        // the number ends up. The reflection object taken above belongs to the type, so it serves
        // this message too.
        MessagePtr odd(prototype->New());
        ASSERT_TRUE(odd->ParseFromString(wire));
        EXPECT_FALSE(f->is_repeated() ? r->FieldSize(*odd, f) != 0 : r->HasField(*odd, f));
        const pb::UnknownFieldSet& unknown = r->GetUnknownFields(*odd);
        // Must hold before element 0 is looked at.
        ASSERT_EQ(unknown.field_count(), 1);
        EXPECT_EQ(unknown.field(0).number(), f->number());
        EXPECT_EQ(unknown.field(0).varint(), static_cast<uint64_t>(missing));
        // A reader that does not know the value passes it on unchanged when it writes the message
        // again.
        EXPECT_EQ(Hex(odd->SerializeAsString()), Hex(wire));
      }
    }
  }
  // Guards the loops themselves, which would pass if they visited nothing. Singular and repeated
  // enum fields both count, so adding or removing one means updating this number.
  EXPECT_EQ(enum_fields, 86);
}

// The gaps in ComponentName and TcpFlagMask are not values.
TEST(PlatformL2SecurityWire, EnumerationGaps) {
  EXPECT_FALSE(v::ComponentName_IsValid(1));
  for (int n : {0, 2, 3, 4, 5}) EXPECT_TRUE(v::ComponentName_IsValid(n)) << n;
  // The values besides 0 are single bits. 3 would be 1 and 2 combined, and a combination is not a
  // value of the enumeration.
  for (int n : {0, 1, 2, 4, 8, 16, 32, 64}) EXPECT_TRUE(v::TcpFlagMask_IsValid(n)) << n;
  for (int n : {3, 128}) EXPECT_FALSE(v::TcpFlagMask_IsValid(n)) << n;
  for (int n : {0, 1, 2048, 34525}) EXPECT_TRUE(v::EtherType_IsValid(n)) << n;
  for (int n : {2, 2054, 65535}) EXPECT_FALSE(v::EtherType_IsValid(n)) << n;
  EXPECT_FALSE(v::AppLevelGatewayService_IsValid(10));
  // The check takes a plain int, so negative numbers can be asked about too.
  EXPECT_FALSE(v::AppLevelGatewayService_IsValid(-1));
}

// A declared default is what the getter returns while the field is unset; it neither sets the
// field nor reaches the wire.
TEST(PlatformL2SecurityWire, DeclaredDefaults) {
  v::ShaperConfigMsg shaper;
  EXPECT_EQ(shaper.queue_depth(), 4294967295u);
  EXPECT_FALSE(shaper.has_queue_depth());
  shaper.set_queue_depth(7);
  // Clearing goes back to the declared default, not to 0 and not to the 7 set before.
  shaper.clear_queue_depth();
  EXPECT_EQ(shaper.queue_depth(), 4294967295u);
  // Nothing is written, so a reader fills in the default from its own schema.
  EXPECT_EQ(shaper.SerializeAsString(), "");

  v::HostSwitchMsg host_switch;
  EXPECT_EQ(host_switch.mode(), v::HostSwitchMsg::STANDARD);
  host_switch.set_mode(v::HostSwitchMsg::QUILLAN);
  // Clear resets the whole message, and mode returns to STANDARD, which is 1 and not the zero
  // value.
  host_switch.Clear();
  EXPECT_EQ(host_switch.mode(), v::HostSwitchMsg::STANDARD);
  // A mode the enumeration lacks leaves the default in place.
  ASSERT_TRUE(host_switch.ParseFromString(FromHex("68 07")));
  // The 7 from 68 07 went to the unknown fields, so the getter falls back to the default and the
  // message does not count as having a mode.
  EXPECT_FALSE(host_switch.has_mode());
  EXPECT_EQ(host_switch.mode(), v::HostSwitchMsg::STANDARD);
}

// Undeclared numbers survive a pass through an older reader, written after
// the known fields.
TEST(PlatformL2SecurityWire, UndeclaredFieldsKept) {
  // The input puts field 2, three bytes long and not declared here, ahead of an empty
  // uplink_profile in field 1.
  v::HostSwitchProfilesMsg profiles;
  ASSERT_TRUE(profiles.ParseFromString(FromHex("12 03 61 62 63 0A 00")));
  EXPECT_TRUE(profiles.has_uplink_profile());
  // The bytes are all kept but change places, so output can differ from input even when nothing
  // was edited.
  EXPECT_EQ(Hex(profiles.SerializeAsString()), Hex(FromHex("0A 00 12 03 61 62 63")));

  // The same with field 7, tag 3A: its single byte 78 ends up behind the empty field 1.
  v::IdsSignaturesMsg signatures;
  ASSERT_TRUE(signatures.ParseFromString(FromHex("3A 01 78 0A 00")));
  EXPECT_EQ(Hex(signatures.SerializeAsString()), Hex(FromHex("0A 00 3A 01 78")));
}

}  // namespace
}  // namespace velkdb_test
