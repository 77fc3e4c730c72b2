// Wire forms of the firewall, application-firewall and traceflow messages:
// field-number order, kept unknown values, what absent enumeration fields
// read, and the enumerations' valid numbers.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "schemas/testing/schema_checks.h"
#include "talvor/ozn/firewall/application_firewall.pb.h"
#include "talvor/ozn/firewall/application_firewall_enums.pb.h"
#include "talvor/ozn/firewall/firewall_common.pb.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"
#include "talvor/ozn/traceflow/traceflow.pb.h"
#include "talvor/ozn/traceflow/traceflow_services.pb.h"

namespace {

namespace fw = talvor::ozn::firewall;
namespace tf = talvor::ozn::traceflow;
namespace pb = google::protobuf;

using ozn::schema_testing::Encode;

// Checks generated message code against hand-written expectations in two ways. The first three
// tests pass tables to shared schema helpers: the golden rows build a message through its setters
// and give the bytes expected, while the reparse and absent-field rows name the message type and
// field as strings. The enumeration tests bypass those helpers and ask the generated validity
// functions and descriptors directly. The tests share no state and can run in any order. A
// renumbered field or a moved enumeration value shows up here as a changed byte, position or
// number.
TEST(FirewallSchemaWire, EncodesInFieldNumberOrder) {
  // A row is a label, a builder and the bytes expected in hex. An empty hex string expects a
  // message that serializes to nothing, which is what a message with no field set does.
  ozn::schema_testing::ExpectGoldens({
      {"ProtocolSpecMsg: 10 and 11 declared early, written late",
       [] {
         // Setter order is deliberately unlike the expected order, because the serializer goes by
         // field number. The ether type closes the bytes as tag 60 (field 12) and dd 8d 02, which
         // is 0x5d + (0x0d << 7) + (2 << 14) = 34525, or 0x86DD.
         return Encode<fw::ProtocolSpecMsg>([](auto& m) {
           m.set_ether_type(fw::ET_IPV6);
           // Calling a mutable accessor is enough to make a submessage present. With nothing set
           // inside, it is written as its tag and a zero length, such as 12 00.
           m.mutable_igmp();
           m.set_alg(fw::FTP);
           m.mutable_tcp_flags();
           m.mutable_tcp_options();
           m.mutable_src_ports();
           m.mutable_dst_ports();
           m.mutable_icmp();
           m.set_not_ether_type(true);
           m.mutable_ether();
           m.set_not_ip_protocol(true);
           m.set_ip_protocol(6);
         });
       },
       "08 06 12 00 1a 00 22 00 2a 00 32 00 3a 00 40 02 4a 00 50 01 58 01 60 dd 8d 02"},
      {"url categories unpacked, one tag each",
       [] {
         // A packed list would have a single tag and a length; here tag 10 (field 2, varint) comes
         // before each number. The value 300 needs two bytes, ac 02: 0x2c + (2 << 7) = 44 + 256.
         return Encode<fw::UrlCategorizationDataRecordMsg>([](auto& m) {
           m.add_category(1);
           m.add_category(2);
           m.add_category(300);
         });
       },
       "10 01 10 02 10 ac 02"},
      {"status request has no fields",
       [] { return Encode<fw::EdgeToCloudConnectionStatusRequestMsg>([](auto&) {}); }, ""},
      {"rule: uuid (18) declared first, written last; 17 and up take two-byte tags",
       [] {
         // A tag is the field number times 8 plus the wire type, itself written as a varint, so
         // numbers above 15 need two bytes. Field 15 gives 122, or 7a; field 17 gives 136, or 88
         // 01; field 18 gives 146, or 92 01. The uuid body is nine bytes: tag 09 and the 64-bit
         // value 1 in little-endian order.
         return Encode<fw::LcpRuleMsg>([](auto& m) {
           m.mutable_uuid()->set_left(1);
           m.set_ether_type(fw::ET_IPV4);
           m.mutable_nat();
           m.set_id(5);
         });
       },
       "08 05 7a 00 88 01 80 10 92 01 09 09 01 00 00 00 00 00 00 00"},
      {"empty update", [] { return Encode<fw::LcpFirewallUpdateMsg>([](auto&) {}); }, ""},
      {"traceflow message with status only",
       [] { return Encode<tf::TraceflowMsg>([](auto& m) { m.mutable_status(); }); }, "1a 00"},
      {"mp union carries msg1 and msg5 together",
       [] {
         // Creating the second member does not clear the first, as it would in a oneof. Both are
         // written, lowest number first, although msg5 was created first.
         return Encode<tf::TraceflowMpUnifiedMsg>([](auto& m) {
           m.mutable_msg5();
           m.mutable_msg1();
         });
       },
       "0a 00 2a 00"},
      {"empty mp union", [] { return Encode<tf::TraceflowMpUnifiedMsg>([](auto&) {}); }, ""},
      {"layer-7 protocol with both attribute lists",
       [] {
         // Adding an element without filling it still writes an entry, hence 12 00 and 1a 00. The
         // protocol number 94 0f is 0x14 + (0x0f << 7) = 20 + 1920 = 1940, the number the
         // identifier test below expects for APP_HTTPS.
         return Encode<fw::L7ProtocolMsg>([](auto& m) {
           m.add_l7_flow_attribute();
           m.add_l7_attribute();
           m.set_l7protocol(fw::APP_HTTPS);
         });
       },
       "08 94 0f 12 00 1a 00"},
      {"attribute key with both keys",
       [] {
         // string_val is field 1 and int_val is field 2, so the key set last comes out first. The
         // bytes a1 9c 01 decode to 33 + 3584 + 16384 = 20001, and 91 4e to 17 + 9984 = 10001.
         return Encode<fw::L7AttributeKeyMsg>([](auto& m) {
           m.set_int_val(fw::SSL_VERSION);
           m.set_string_val(fw::SSL_COMMON_NAME);
         });
       },
       "08 a1 9c 01 10 91 4e"},
      {"identity attributes",
       [] {
         // The key is written before the values because it has the lower number. 53 2d 31 is the
         // text S-1 after its length, 3.
         return Encode<fw::IdFirewallMsg>([](auto& m) {
           m.add_id_value("S-1");
           m.set_id_key(fw::USER_SID);
         });
       },
       "08 02 12 03 53 2d 31"},
      {"empty application view", [] { return Encode<fw::AppMsg>([](auto&) {}); }, ""},
  });
}

// Numbers that are no value of the field's enumeration, and fields that the
// schema does not have, survive a parse and are written after the known
// fields.
TEST(FirewallSchemaWire, KeepsUnknownValuesAndFields) {
  // The second column is the input and the third the bytes expected back. A number outside the
  // enumeration goes to the unknown fields at parse time, so it can change place: in 08 00 20 01
  // the known field 4 is written first, giving 20 01 08 00. Where the unknown field already came
  // last, as in 08 11 60 01, the bytes come back as they were.
  ozn::schema_testing::ExpectReparsed({
      {"talvor.ozn.firewall.ProtocolSpecMsg", "40 00", "40 00", "alg"},
      // The store's ET_BOTH is 1, which is no value here.
      {"talvor.ozn.firewall.ProtocolSpecMsg", "08 11 60 01", "08 11 60 01", "ether_type"},
      {"talvor.ozn.firewall.NATSpecMsg", "08 00 40 04", "08 00 40 04", "option"},
      // A stored section's is_default (5).
      {"talvor.ozn.firewall.LcpRuleSectionMsg", "28 01 50 07", "50 07 28 01", nullptr},
      // The store's INVALID filter.
      {"talvor.ozn.firewall.LcpConfigSpanMsg", "08 00 20 01", "20 01 08 00", "filter"},
      {"talvor.ozn.firewall.LcpEntityGroupRelationMsg", "10 04", "10 04", "entity_type"},
      {"talvor.ozn.traceflow.TraceflowObservationLogicalDroppedMsg", "08 00 48 01", "48 01 08 00",
       "drop_reason"},
      {"talvor.ozn.traceflow.TraceflowObservationDroppedMsg", "08 02", "08 02", "drop_reason"},
      {"talvor.ozn.traceflow.TraceflowPacketOutRequestStatusMsg", "10 06", "10 06", "request_status"},
      {"talvor.ozn.traceflow.TraceflowHostUnifiedMsg", "2a 00 1a 01 78", "1a 01 78 2a 00", nullptr},
      {"talvor.ozn.firewall.L7ProtocolMsg", "08 88 27", "08 88 27", "l7protocol"},
      {"talvor.ozn.firewall.L7AttributeKeyMsg", "10 93 4e", "10 93 4e", "int_val"},
      {"talvor.ozn.firewall.IdFirewallMsg", "08 00 12 00", "12 00 08 00", "id_key"},
  });
}

// Without an explicit default, proto2 reads an absent enumeration field as the first value
// declared, whatever its number. Reordering the declarations would therefore change what receivers
// read for an absent field without changing a byte on the wire.
TEST(FirewallSchemaWire, AbsentEnumerationFieldsReadTheirFirstValue) {
  ozn::schema_testing::ExpectAbsentEnumReads({
      {"talvor.ozn.firewall.ProtocolSpecMsg", "alg", fw::OracleTNS},
      {"talvor.ozn.firewall.ProtocolSpecMsg", "ether_type", fw::ET_BOTH},
      {"talvor.ozn.firewall.NATSpecMsg", "option", fw::NAT_ROUND_ROBIN},
      {"talvor.ozn.firewall.NATSpecMsg", "firewall_match", fw::MATCH_INVALID},
      {"talvor.ozn.firewall.LBSpecMsg", "lbtype", fw::NAT_LB_L4},
      {"talvor.ozn.firewall.LcpRuleMsg", "action", fw::RA_DROP},
      {"talvor.ozn.firewall.LcpRuleSectionMsg", "component_name", fw::CN_DFW},
      {"talvor.ozn.firewall.LcpConfigSpanMsg", "filter", fw::LcpConfigSpanMsg::DISTRIBUTED_FIREWALL},
      {"talvor.ozn.firewall.LcpEntityGroupRelationMsg", "entity_type", fw::LcpEntityGroupRelationMsg::INVALID},
      {"talvor.ozn.firewall.L7ProtocolMsg", "l7protocol", fw::APP_ALL},
      {"talvor.ozn.firewall.L7AttributeKeyMsg", "string_val", fw::HTTP_METHOD},
      {"talvor.ozn.firewall.L7AttributeKeyMsg", "int_val", fw::APP_ID},
      {"talvor.ozn.firewall.IdFirewallMsg", "id_key", fw::GROUP_SID},
      {"talvor.ozn.traceflow.TraceflowPacketOutRequestStatusMsg", "request_status", 0},
      {"talvor.ozn.traceflow.TraceflowObservationMsg", "component", 0},
      {"talvor.ozn.traceflow.TraceflowObservationDroppedMsg", "drop_reason", 1},
      {"talvor.ozn.traceflow.TraceflowObservationDeliveredMsg", "resolution_type", 1},
      {"talvor.ozn.traceflow.TraceflowObservationLogicalReceivedMsg", "service_insertion_subtype", 0},
      {"talvor.ozn.traceflow.TraceflowObservationLogicalForwardedMsg", "resend_type", 1},
      {"talvor.ozn.traceflow.TraceflowObservationLogicalDroppedMsg", "drop_reason", 1},
      {"talvor.ozn.traceflow.TraceflowObservationLogicalDroppedMsg", "arp_fail_reason", 1},
      {"talvor.ozn.traceflow.TraceflowObservationLogicalRelayedMsg", "message_type", 1},
      {"talvor.ozn.traceflow.TraceflowObservationLogicalReplicationMsg", "replicate_type", 1},
  });
}

TEST(FirewallSchemaEnums, ValidNumbers) {
  // The generated validity functions take a plain int, so one function pointer type serves all the
  // enumerations and a row can hold numbers that have no enumerator.
  struct Case {
    const char* what;
    bool (*valid)(int);
    int number;
    bool expected;
  };
  // The rows sit mostly on edges: 1975 is valid and 1976 is not, 20005 is valid and 20006 is not.
  // The version rows follow the identifier formula: 1000321 is 1000000 + 1000 * 0 + 321, and
  // 1004323 is 1000000 + 1000 * 4 + 323.
  const std::vector<Case> cases = {
      {"L7Protocol last consecutive", fw::L7Protocol_IsValid, 1975, true},
      {"L7Protocol after the consecutive ones", fw::L7Protocol_IsValid, 1976, false},
      {"L7Protocol invalid marker", fw::L7Protocol_IsValid, 16777215, true},
      {"L7Protocol negative", fw::L7Protocol_IsValid, -1, false},
      {"L7Protocol SSL version 0", fw::L7Protocol_IsValid, 1000321, true},
      {"L7Protocol CIFS version 4, not listed", fw::L7Protocol_IsValid, 1004323, false},
      {"L7Protocol CIFS version 0, not listed", fw::L7Protocol_IsValid, 1000323, false},
      {"L7AttributeIntKey unused 10003", fw::L7AttributeIntKey_IsValid, 10003, false},
      {"L7AttributeIntKey 10004", fw::L7AttributeIntKey_IsValid, 10004, true},
      {"L7AttributeStringKey 20005", fw::L7AttributeStringKey_IsValid, 20005, true},
      {"L7AttributeStringKey 20006", fw::L7AttributeStringKey_IsValid, 20006, false},
      {"DPOpType 0", fw::DPOpType_IsValid, 0, false},
      {"DPOpType 6", fw::DPOpType_IsValid, 6, true},
      {"IDAttributeKey 3", fw::IDAttributeKey_IsValid, 3, false},
      {"ComponentName 1 is no value", fw::ComponentName_IsValid, 1, false},
      {"AppLevelGatewayService 0 is no value", fw::AppLevelGatewayService_IsValid, 0, false},
      {"TcpFlagMask CWR has no value", fw::TcpFlagMask_IsValid, 128, false},
      {"EtherType store ET_BOTH", fw::EtherType_IsValid, 1, false},
      {"FilterType 0 is no value", fw::LcpConfigSpanMsg_FilterType_IsValid, 0, false},
      {"traceflow drop reason 0", tf::TraceflowObservationDroppedMsg_DropReasonType_IsValid, 0, false},
      {"traceflow logical drop reason 31", tf::TraceflowObservationLogicalDroppedMsg_DropReasonType_IsValid, 31,
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, c.valid(c.number)) << c.what;
  }
}

// Application identifiers: 0 to 1975 in order, then the protocol versions,
// each 1000000 + 1000 * version index + its base identifier, then the
// largest 24-bit number.
TEST(FirewallSchemaEnums, ApplicationIdentifiers) {
  const pb::EnumDescriptor* e = fw::L7Protocol_descriptor();
  // The total is 1976 consecutive identifiers, 7 protocol versions and the closing marker. A
  // mismatch has to stop the test, because the code below indexes values by position up to 1983.
  ASSERT_EQ(1984, e->value_count());
  // value(i) goes by position in the declaration, not by number, so this shows that the two agree.
  // The assertion ends the test at the first mismatch; one inserted value would otherwise report a
  // failure for each value after it.
  for (int i = 0; i <= 1975; ++i) ASSERT_EQ(i, e->value(i)->number()) << i;
  struct Known {
    const char* name;
    int number;
  };
  // The loop above proves the numbers but says nothing about names. These spot checks would catch
  // two names swapped within the consecutive range.
  for (const Known& k : std::vector<Known>{{"APP_ALL", 0},        {"APP_ARP", 5},       {"APP_ICMP", 17},
                                           {"APP_TCP", 32},       {"APP_UDP", 33},      {"APP_ICMPV6", 34},
                                           {"APP_FTP", 45},       {"APP_SSH", 48},      {"APP_DNS", 65},
                                           {"APP_DHCP", 74},      {"APP_HTTP", 81},     {"APP_3COMTSMX", 104},
                                           {"APP_SSL", 321},      {"APP_CIFS", 323},    {"APP_HTTPS", 1940},
                                           {"APP_FB_ACKIT", 1956}, {"APP_ZOOM", 1973},  {"APP_BITTOWEB", 1975}}) {
    const auto* v = e->FindValueByName(k.name);
    // Stops on an unknown name, since the next line dereferences the result.
    ASSERT_NE(nullptr, v) << k.name;
    EXPECT_EQ(k.number, v->number()) << k.name;
  }
  struct Version {
    const char* name;
    const char* base;
    int index;
  };
  // The order of rows matters: row i must be the value declared at position 1976 + i. The SSL
  // family starts at index 0 and the CIFS family at 1, which agrees with 1000323 being no valid
  // number in the test above.
  const std::vector<Version> versions = {
      {"APP_SSL_V3", "APP_SSL", 0},       {"APP_TLS_V10", "APP_SSL", 1},     {"APP_TLS_V11", "APP_SSL", 2},
      {"APP_TLS_V12", "APP_SSL", 3},      {"APP_TLS_V13", "APP_SSL", 4},     {"APP_CIFS_SMB_V1", "APP_CIFS", 1},
      {"APP_CIFS_SMB_V2", "APP_CIFS", 2},
  };
  for (size_t i = 0; i < versions.size(); ++i) {
    const auto& v = versions[i];
    EXPECT_EQ(v.name, e->value(1976 + static_cast<int>(i))->name());
    // For APP_TLS_V12 this is 1000000 + 1000 * 3 + 321 = 1003321; for APP_CIFS_SMB_V1 it is
    // 1000000 + 1000 * 1 + 323 = 1001323.
    EXPECT_EQ(1000000 + 1000 * v.index + e->FindValueByName(v.base)->number(), e->FindValueByName(v.name)->number())
        << v.name;
  }
  EXPECT_EQ("APP_INVALID", e->value(1983)->name());
  EXPECT_EQ(0xffffff, e->value(1983)->number());
  for (int i = 0; i < e->value_count(); ++i) {
    const std::string& name = e->value(i)->name();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_TRUE(name.rfind("APP_", 0) == 0) << name;
    if (i <= 1975) {
      // The limit of 12 characters counts the prefix: APP_3COMTSMX just fits. The version names
      // are exempt, as APP_CIFS_SMB_V1 already has 15.
      EXPECT_LE(name.size(), 12u) << name;
    }
  }
}

TEST(FirewallSchemaEnums, NamesAsPeersSpellThem) {
  // The lower-case i is part of the name. Correcting its case would change the text that this
  // function returns and that text-based peers would have to match.
  EXPECT_EQ("FW_iDENT_ATTR_OP_UPDATE", fw::DPOpType_Name(fw::FW_iDENT_ATTR_OP_UPDATE));
  EXPECT_EQ(6, fw::FW_iDENT_ATTR_OP_UPDATE);
  // Nested values keep their own scope: the two drop reasons are distinct types.
  EXPECT_NE(tf::TraceflowObservationDroppedMsg_DropReasonType_descriptor(),
            tf::TraceflowObservationLogicalDroppedMsg_DropReasonType_descriptor());
  // Three enumerators with similar roles live in different scopes: the package-level UNKNOWN is 0
  // while the one nested in the dropped observation is 1, so leaving out the qualifier picks
  // another number.
  EXPECT_EQ(0, tf::UNKNOWN);
  EXPECT_EQ(1, tf::TraceflowObservationMsg::PHYSICAL);
  EXPECT_EQ(1, tf::TraceflowObservationDroppedMsg::UNKNOWN);
}

}  // namespace
