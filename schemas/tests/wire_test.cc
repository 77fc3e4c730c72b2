// Wire forms of the generated messages: golden encodings, defaults, unknown
// enum values and unknown fields.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "schemas/tests/schema_files.h"
#include "talvor/ozn/core_types.pb.h"
#include "talvor/ozn/daemon/health.pb.h"
#include "talvor/ozn/handshake/version_mastership_handshake.pb.h"
#include "talvor/ozn/messaging/applproxyinfo.pb.h"
#include "talvor/ozn/messaging/appinit/mpa.pb.h"
#include "talvor/ozn/messaging/messaging.pb.h"
#include "talvor/ozn/metrics/ozn_metrics.pb.h"
#include "talvor/ozn/monitoring/monitoring_alarm_config.pb.h"
#include "talvor/ozn/monitoring/monitoring_event_readonly_config.pb.h"
#include "talvor/ozn/monitoring/monitoring_event_report.pb.h"
#include "talvor/ozn/monitoring/monitoring_provider_service.pb.h"
#include "talvor/ozn/monitoring/monitoring_receiver_config.pb.h"
#include "talvor/ozn/monitoring/node_list.pb.h"
#include "talvor/ozn/net/net_cli.pb.h"
#include "talvor/ozn/net/proxy.pb.h"
#include "talvor/ozn/rpc/ozn_rpc.pb.h"
#include "talvor/ozn/rpc/rpc_cli.pb.h"

namespace {

using google::protobuf::Message;
using MessagePtr = std::unique_ptr<Message>;
namespace ozn_pb = talvor::ozn;

// Reads two hex digits per byte and steps over the spaces between pairs, so "0a ff" gives the two
// bytes 0x0a and 0xff. The input needs whole pairs: the loop bound drops a lone last digit, and
// stoi throws on a pair such as "zz". An empty string gives no bytes.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// Undoes Bytes in one fixed form: lower case, one space between bytes, none at the ends. Expected
// strings are compared with this output as text, so "0A04" would fail where "0a 04" passes.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned. Where plain char is signed, 0xff would be -1 and the shift
  // below would give a negative index into digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

// The caller names T, because a lambda cannot be deduced against std::function. The generic
// lambdas in the table then receive a T&, and the result is handed back as a Message so that one
// table can hold unlike types.
template <typename T>
MessagePtr Make(std::function<void(T&)> fill) {
  auto m = std::make_unique<T>();
  fill(*m);
  return m;
}

// make builds a new message at each call, so the table holds recipes and not messages. hex has to
// be spelled the way Hex prints, since the two are compared as strings.
struct Golden {
  const char* name;
  std::function<MessagePtr()> make;
  std::string hex;
};

// To read the bytes: a tag is the field number times eight plus the wire type, so 0a is field 1
// with a length and 10 is field 2 as a varint. Fields come out in number order whatever the order
// of the setter calls, and a field that was set is written even when it holds zero, false or an
// empty string.
std::vector<Golden> Goldens() {
  using namespace ozn_pb;
  return {
      {"echo without msg", [] { return Make<daemon::EchoMsg>([](auto&) {}); }, ""},
      {"echo ping", [] { return Make<daemon::EchoMsg>([](auto& m) { m.set_msg("ping"); }); },
       "0a 04 70 69 6e 67"},
      {"version present but empty",
       [] { return Make<daemon::VersionResponseMsg>([](auto& m) { m.mutable_version(); }); },
       "0a 00"},
      {"appinit ack succeeded",
       [] { return Make<messaging::appinit::AppInitConfigAckMsg>([](auto& m) { m.set_succeeded(true); }); },
       "08 01"},
      {"appinit ack failed",
       [] {
         return Make<messaging::appinit::AppInitConfigAckMsg>([](auto& m) {
           // Setting false still counts as set, hence the leading 08 00. The text that follows is
           // 25 characters long, which is the length byte 19.
           m.set_succeeded(false);
           m.set_error_string("AppInit Handshake failed!");
         });
       },
       "08 00 12 19 41 70 70 49 6e 69 74 20 48 61 6e 64 73 68 61 6b 65 20 66 61 69 6c 65 64 21"},
      {"appinit empty instance",
       [] { return Make<messaging::appinit::AppInitMsg>([](auto& m) { m.set_application_instance(""); }); },
       "0a 00"},
      {"appinit without instance", [] { return Make<messaging::appinit::AppInitMsg>([](auto&) {}); }, ""},
      {"appinit topic with priority only",
       [] {
         return Make<messaging::appinit::AppInitConfigMsg>(
             [](auto& m) { m.add_topic_list()->set_priority(3); });
       },
       "12 02 10 03"},
      {"appinit lists keep their order",
       [] {
         return Make<messaging::appinit::AppInitConfigMsg>([](auto& m) {
           m.add_queue_list("b");
           m.add_queue_list("a");
           // Topics are field 2 and queues field 3, so the topic set last is written first. Within
           // the queue list "b" stays ahead of "a", as nothing sorts it.
           m.add_topic_list()->set_topic("t");
         });
       },
       "12 03 0a 01 74 1a 01 62 1a 01 61"},
      {"applproxy request", [] { return Make<messaging::ApplProxyInfoReqMsg>([](auto&) {}); }, ""},
      {"applproxy master only",
       [] { return Make<messaging::ApplProxyInfoMsg>([](auto& m) { m.set_master(true); }); }, "10 01"},
      {"applproxy zero id",
       [] {
         return Make<messaging::ApplProxyInfoMsg>([](auto& m) {
           // A fixed64 takes eight bytes even for zero, so each half costs nine with its tag and
           // the id has length 0x12, or 18.
           m.mutable_id()->set_left(0);
           m.mutable_id()->set_right(0);
         });
       },
       "0a 12 09 00 00 00 00 00 00 00 00 11 00 00 00 00 00 00 00 00"},
      {"applproxy response entry",
       [] {
         return Make<messaging::ApplProxyInfoRspMsg>(
             [](auto& m) { m.add_applproxy_info()->set_master(false); });
       },
       "12 02 10 00"},
      {"uuid halves are fixed64, least significant byte first",
       [] {
         return Make<UuidMsg>([](auto& m) {
           m.set_left(0x0102030405060708ULL);
           m.set_right(0x1112131415161718ULL);
         });
       },
       "09 08 07 06 05 04 03 02 01 11 18 17 16 15 14 13 12 11"},
      {"repeated scalars are written unpacked",
       [] {
         return Make<IpSubnetAddressMsg>([](auto& m) {
           // As a varint 0xc0a80001 needs five bytes, 81 80 a0 85 0c, lowest seven bits first.
           // Each entry of the list has its own 08 tag.
           m.add_ipv4(0xc0a80001);
           m.add_ipv4(1);
           m.set_prefix_length(24);
         });
       },
       "08 81 80 a0 85 0c 08 01 18 18"},
      {"configuration writes field 5 before field 12",
       [] {
         return Make<messaging::ConfigurationMsg>([](auto& m) {
           m.add_applproxy_info();
           m.set_configuration_hash("h");
         });
       },
       "2a 01 68 62 00"},
      {"framework union writes ctrlHeaders before msg6",
       [] {
         return Make<messaging::FrameworkMpUnifiedMsg>([](auto& m) {
           // Calling the mutable accessor is enough to make a submessage present. Nothing is
           // filled in, so each one is a tag and a zero length.
           m.mutable_msg6();
           m.mutable_ctrlheaders();
         });
       },
       "2a 00 32 00"},
      {"envelope with session id",
       [] {
         return Make<messaging::GenericUnifiedMsg>([](auto& m) {
           m.set_msg("x");
           m.mutable_ctrlheaders()->set_sessionid("s");
         });
       },
       "0a 01 78 12 03 0a 01 73"},
      {"negative sequence number takes ten bytes",
       [] {
         // A negative value is sign-extended to 64 bits before it is cut into groups of seven,
         // which gives nine ff bytes and a last 01.
         return Make<messaging::CtrlHeaderUnifiedMsg>([](auto& m) { m.set_sequencenumber(-1); });
       },
       "10 ff ff ff ff ff ff ff ff ff 01"},
      {"first call id 0 is on the wire",
       [] { return Make<rpc::RpcControlMsg>([](auto& m) { m.set_call_id(0); }); }, "08 00"},
      {"stream open",
       [] {
         return Make<rpc::StreamControlMsg>([](auto& m) {
           m.set_service("s");
           m.set_open_stream(true);
           m.set_priority(64);
           // 1000 is 7 * 128 + 104, so the offset is written as e8 (104 with the continuation bit)
           // and then 07.
           m.mutable_window_update()->set_byte_offset(1000);
         });
       },
       "0a 01 73 10 01 30 40 5a 03 08 e8 07"},
      {"connection settings",
       [] {
         return Make<rpc::FrameMsg>([](auto& m) {
           m.mutable_settings()->set_version(1);
           m.mutable_settings()->add_endpoint_id("ep");
           m.mutable_settings()->add_service("a.B");
         });
       },
       "12 0b 08 01 12 02 65 70 22 03 61 2e 42"},
      {"proxy payload",
       [] {
         // The explicit length keeps the zero byte. Built from the bare literal, the string would
         // end after "a" and the payload would be one byte short.
         return Make<net::NetProxyStreamMsg>(
             [](auto& m) { m.mutable_payload()->set_data(std::string("a\0", 2)); });
       },
       "12 04 0a 02 61 00"},
      {"digest keeps its numbers",
       [] {
         return Make<net::NetConnectionInfoMsg>([](auto& m) {
           m.set_id(7);
           // Each level adds a tag and a length: the two digest bytes take 4 with theirs, so the
           // certificate has length 04 and peer_auth, which wraps it, has length 06.
           m.mutable_peer_auth()->mutable_certificate()->set_sha256_digest("\x01\x02");
         });
       },
       "08 07 32 06 0a 04 52 02 01 02"},
      {"stream listing",
       [] {
         return Make<rpc::RpcStreamInfoMsg>([](auto& m) {
           m.set_stream_side(rpc::RPC_STREAM_SIDE_CLIENT);
           m.set_stream_state(rpc::RPC_STREAM_STATE_OPEN);
         });
       },
       "18 01 38 01"},
      {"metric value",
       [] {
         return Make<metrics::MetricValueMsg>([](auto& m) {
           // The value is wider than 32 bits, so a narrower field would lose its top bit. It is 3
           // * 2^31 and encodes as four 80 bytes and 18.
           m.set_type(0x180000000ULL);
           // The integer is converted to the double 7.0, whose bytes end in 1c 40. The next field
           // has number 31, too large for a one-byte tag, hence f8 01.
           m.set_value_last(7);
           m.set_sample_num(3);
         });
       },
       "08 80 80 80 80 18 51 00 00 00 00 00 00 1c 40 f8 01 03"},
      {"handshake versions",
       [] {
         return Make<handshake::VersionExchangeRequestMsg>([](auto& m) {
           auto* v = m.add_supported_version();
           v->set_major(3);
           v->set_minor(0);
         });
       },
       "12 04 08 03 10 00"},
      {"feature report source id follows the repeated field",
       [] {
         return Make<monitoring::MonitoringEventFeatureReportMsg>([](auto& m) {
           m.set_source_id("S");
           m.add_monitoring_event_type_status()->set_event_type_id(2);
           m.set_feature_id(1);
         });
       },
       "08 01 12 02 08 02 1a 01 53"},
      {"node types one tag per entry",
       [] {
         return Make<monitoring::EventNodeTypeMsg>([](auto& m) {
           m.add_node_type(monitoring::EventNodeTypeMsg::OZN_QEV);
           m.add_node_type(monitoring::EventNodeTypeMsg::OZN_PUBLIC_CLOUD_GATEWAY);
         });
       },
       "08 03 08 01"},
      {"both snmp versions",
       [] {
         return Make<monitoring::SnmpReceiverConfigMsg>([](auto& m) {
           // Setting the second receiver does not clear the first, so both are written, port 162
           // under field 4 and port 161 under field 3.
           m.mutable_snmpv3_receiver_config_msg()->set_port(162);
           m.mutable_snmpv2_receiver_config_msg()->set_port(161);
         });
       },
       "1a 03 10 a1 01 22 03 10 a2 01"},
  };
}

// Checks both directions against the same text. The setters must produce the golden bytes, and a
// new message parsed from the golden bytes must write them again. The second check alone would
// prove little, since a field unknown to the schema also survives a round trip. A failed ASSERT
// ends the whole test, so later rows are then not tried.
TEST(SchemaWire, GoldenEncodingsRoundTrip) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    MessagePtr message = g.make();
    EXPECT_TRUE(message->IsInitialized());
    std::string bytes;
    ASSERT_TRUE(message->SerializeToString(&bytes));
    EXPECT_EQ(g.hex, Hex(bytes));
    // New gives an empty message of the same concrete type, and the caller owns it.
    MessagePtr parsed(message->New());
    ASSERT_TRUE(parsed->ParseFromString(Bytes(g.hex)));
    EXPECT_EQ(g.hex, Hex(parsed->SerializeAsString()));
  }
}

TEST(SchemaWire, UnsetFieldsReadAsTheirDefaults) {
  EXPECT_EQ(ozn_pb::rpc::RpcStatusMsg::UNKNOWN, ozn_pb::rpc::RpcStatusMsg().code());
  ozn_pb::rpc::RpcStatusMsg success;
  // Zero on the wire is SUCCESS, while a missing code reads as UNKNOWN. A status that never had
  // its code set is thus not mistaken for a success. The RpcStatusMsg outside the rpc package
  // differs: its unset error_code does read as SUCCESS.
  ASSERT_TRUE(success.ParseFromString(Bytes("08 00")));
  EXPECT_EQ(ozn_pb::rpc::RpcStatusMsg::SUCCESS, success.code());
  EXPECT_EQ(ozn_pb::RpcStatusMsg::SUCCESS, ozn_pb::RpcStatusMsg().error_code());
  EXPECT_EQ(ozn_pb::messaging::ErrorMsg::INCORRECT_PROTOBUF_TYPE, ozn_pb::messaging::ErrorMsg().code());
  EXPECT_EQ(ozn_pb::messaging::EntityInfoMsg::ENTITY_UNKNOWN, ozn_pb::messaging::EntityInfoMsg().entity_type());
  // A field of this enum would read as its first value.
  EXPECT_EQ(ozn_pb::VLAN, ozn_pb::TransportBindingType_descriptor()->value(0)->number());
  EXPECT_EQ(0u, ozn_pb::monitoring::SnmpV2ReceiverConfigMsg().port());
  // Reading an unset submessage yields its default instance, so left() can be called without
  // testing for presence first.
  EXPECT_EQ(0u, ozn_pb::monitoring::MonitoringEventInstanceStatusMsg().entity_id().left());
}

// Closed enums: a number outside the enum leaves the field unset and is
// kept among the unknown fields, then written again.
TEST(SchemaWire, UnknownEnumValuesAreKeptAsUnknownFields) {
  // message starts out empty and is the target of the parse. field is the name of the enum field
  // that hex tries to fill with a number outside the enum.
  struct Case {
    const char* name;
    MessagePtr message;
    std::string field;
    std::string hex;
  };
  // Filled by push_back because Case holds a unique_ptr and can only be moved. A braced list for
  // the vector would have to copy its elements.
  std::vector<Case> cases;
  cases.push_back({"error code", std::make_unique<ozn_pb::messaging::ErrorMsg>(), "code", "08 07"});
  cases.push_back({"entity type", std::make_unique<ozn_pb::messaging::EntityInfoMsg>(), "entity_type", "08 05"});
  cases.push_back({"alarm status", std::make_unique<ozn_pb::monitoring::AlarmConfigMsg>(), "status", "60 05"});
  cases.push_back({"severity", std::make_unique<ozn_pb::monitoring::EventReadOnlyConfigMsg>(), "severity", "30 08"});
  cases.push_back({"rpc status code", std::make_unique<ozn_pb::rpc::RpcStatusMsg>(), "code", "08 10"});
  cases.push_back({"sub-client answer type",
                   std::make_unique<ozn_pb::monitoring::MonitoringSubClientResponseMsg>(), "msg_type", "08 03"});
  cases.push_back({"side", std::make_unique<ozn_pb::net::NetConnectionInfoMsg>(), "side", "10 03"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(Bytes(c.hex)));
    // Reflection lets one loop serve unrelated message types. A misspelled name would give a null
    // field here, and HasField needs a real one.
    const auto* field = c.message->GetDescriptor()->FindFieldByName(c.field);
    const auto* reflection = c.message->GetReflection();
    EXPECT_FALSE(reflection->HasField(*c.message, field));
    EXPECT_EQ(1, reflection->GetUnknownFields(*c.message).field_count());
    EXPECT_EQ(c.hex, Hex(c.message->SerializeAsString()));
  }

  // The getter falls back to the default after an unknown number: 0x10 is code 16, which the enum
  // lacks, so the code reads as UNKNOWN and not as SUCCESS.
  ozn_pb::rpc::RpcStatusMsg status;
  ASSERT_TRUE(status.ParseFromString(Bytes("08 10")));
  EXPECT_EQ(ozn_pb::rpc::RpcStatusMsg::UNKNOWN, status.code());
}

TEST(SchemaWire, PackedInputIsReadAndWrittenUnpacked) {
  ozn_pb::IpSubnetAddressMsg subnet;
  // Here 0a is field 1 with a length, the packed form: two bytes follow, one per entry. Parsers
  // take either form, but the writer follows the schema and gives each entry a tag.
  ASSERT_TRUE(subnet.ParseFromString(Bytes("0a 02 01 02")));
  ASSERT_EQ(2, subnet.ipv4_size());
  EXPECT_EQ(1u, subnet.ipv4(0));
  EXPECT_EQ(2u, subnet.ipv4(1));
  EXPECT_EQ("08 01 08 02", Hex(subnet.SerializeAsString()));

  // An entry outside the enum never joins the list; it stays an unknown varint.
  ozn_pb::monitoring::EventNodeTypeMsg types;
  // The packed block holds 3, 10 and 9, and 10 is not in the enum.
  ASSERT_TRUE(types.ParseFromString(Bytes("0a 03 03 0a 09")));
  ASSERT_EQ(2, types.node_type_size());
  EXPECT_EQ(ozn_pb::monitoring::EventNodeTypeMsg::OZN_QEV, types.node_type(0));
  EXPECT_EQ(ozn_pb::monitoring::EventNodeTypeMsg::OZN_BMS, types.node_type(1));
  // Known entries are written before unknown ones, so 10 moves from the middle to the end and the
  // original order is lost.
  EXPECT_EQ("08 03 08 09 08 0a", Hex(types.SerializeAsString()));
}

// Merging does not pair entries by position. The source's node becomes a second one and leaves the
// node with the address alone. The same holds for the repeated strings inside a node.
TEST(SchemaWire, MergeAppendsRepeatedEntries) {
  ozn_pb::monitoring::NodeListMsg target, source;
  target.add_node()->add_ip_addresses("10.0.0.1");
  source.add_node()->set_display_name("b");
  target.MergeFrom(source);
  ASSERT_EQ(2, target.node_size());
  EXPECT_EQ("b", target.node(1).display_name());

  ozn_pb::monitoring::NodeMsg a, b;
  a.add_ip_addresses("1");
  b.add_ip_addresses("2");
  a.MergeFrom(b);
  EXPECT_EQ(2, a.ip_addresses_size());
}

// Adds a type and then, by recursion, the types declared inside it, so a parent comes before its
// children. A file lists just its top-level messages, so without this the nested ones would be
// missed. The pointers belong to the pool.
void CollectTypes(const google::protobuf::Descriptor* type,
                  std::vector<const google::protobuf::Descriptor*>& out) {
  out.push_back(type);
  for (int i = 0; i < type->nested_type_count(); ++i) CollectTypes(type->nested_type(i), out);
}

// Fields of a newer schema pass through an older reader untouched.
TEST(SchemaWire, UnknownFieldsOfEveryMessageSurviveARoundTrip) {
  // Numbers no schema uses, one of each wire type.
  const std::string unknown =
      Bytes("f8 ff ff ff 0f 2a") +                      // 536870911, varint 42
      Bytes("e2 ff ff ff 0f 03 61 62 63") +             // 536870908, "abc"
      Bytes("d5 ff ff ff 0f 01 02 03 04") +             // 536870906, fixed32
      Bytes("c9 ff ff ff 0f 01 02 03 04 05 06 07 08");  // 536870905, fixed64
  int checked = 0;
  for (const char* name : ozn::schema_test::kSchemaFiles) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(nullptr, file) << name;
    std::vector<const google::protobuf::Descriptor*> types;
    for (int i = 0; i < file->message_type_count(); ++i) CollectTypes(file->message_type(i), types);
    for (const auto* type : types) {
      SCOPED_TRACE(type->full_name());
      // The factory's prototype is shared and const, so New makes a separate message to parse
      // into.
      MessagePtr message(google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
      // Parsing fails when a required field is missing, and this input sets no known field. A
      // message with a required field would therefore stop the test here.
      ASSERT_TRUE(message->ParseFromString(unknown));
      EXPECT_EQ(4, message->GetReflection()->GetUnknownFields(*message).field_count());
      // With no known field set, the output is just the unknown ones in the order they arrived, so
      // it can be compared byte for byte.
      EXPECT_EQ(Hex(unknown), Hex(message->SerializeAsString()));
      MessagePtr copy(message->New());
      copy->CopyFrom(*message);
      EXPECT_EQ(Hex(unknown), Hex(copy->SerializeAsString()));
      ++checked;
    }
  }
  // Guards against a loop that passes because it visited few or no types.
  EXPECT_GT(checked, 100);
}

}  // namespace
