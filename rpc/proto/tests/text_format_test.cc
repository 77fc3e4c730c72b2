/*
 * Checks the printer's multi-line and single-line text against literal strings, against protobuf's
 * own printer and against size bounds. Cases() supplies messages with both expected forms, and one
 * table test runs them through the returning and the out-parameter overloads. Separate tests cover
 * what a table cannot show: deep nesting of unknown fields, enum values outside the schema,
 * secrets kept out of the text but kept on the wire, and a stream that runs out of room. A fixture
 * builds a schema at run time from merged descriptor databases, so its messages have no generated
 * class and are filled by reflection.
 */
#include "rpc/proto/text_format.h"

#include <arpa/inet.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "printer_fixture.pb.h"
#include "talvor/ozn/core_types.pb.h"
#include "talvor/ozn/handshake/version_mastership_handshake.pb.h"
#include "talvor/ozn/messaging/applproxyinfo.pb.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace {

using google::protobuf::Message;
using MessagePtr = std::unique_ptr<Message>;

// The string is sized to 16 first because inet_pton writes the address straight into its buffer,
// in network byte order. EXPECT is used since ASSERT cannot return from a function with a result;
// a bad literal is reported and the string is still returned.
std::string Ipv6Bytes(const char* text) {
  std::string bytes(16, '\0');
  EXPECT_EQ(1, inet_pton(AF_INET6, text, bytes.data())) << text;
  return bytes;
}

void SetUuid(talvor::ozn::UuidMsg* uuid, uint64_t left, uint64_t right) {
  uuid->set_left(left);
  uuid->set_right(right);
}

// The two halves fall into different digit groups, aabbccdd-eeff-abcd and efab-cdefabcdefab, so
// swapped halves or a wrong shift change the expected text.
constexpr uint64_t kLeft = 0xaabbccddeeffabcdULL;
constexpr uint64_t kRight = 0xefabcdefabcdefabULL;

// The message is held as a factory, so it is built inside the loop of the table test, under the
// trace that names the case. multi_line ends with a newline when it is not empty, while
// single_line has no trailing space.
struct Case {
  const char* name;
  std::function<MessagePtr()> make;
  const char* multi_line;
  const char* single_line;
};

std::vector<Case> Cases() {
  using namespace talvor::ozn;
  // The using directive above makes messaging:: and handshake:: resolve inside talvor::ozn, while
  // ozn::printer_test is still found from the global ozn namespace.
  return {
      {"empty message", [] { return std::make_unique<VoidMsg>(); }, "", ""},
      {"ipv4 zero",
       [] {
         // A field explicitly set to 0 is present, so it is listed and printed instead of being
         // left out as a default.
         auto m = std::make_unique<IpAddressMsg>();
         m->set_ipv4(0);
         return m;
       },
       "ipv4: 0.0.0.0\n", "ipv4: 0.0.0.0"},
      {"ipv4 all ones",
       [] {
         auto m = std::make_unique<IpAddressMsg>();
         m->set_ipv4(0xffffffffu);
         return m;
       },
       "ipv4: 255.255.255.255\n", "ipv4: 255.255.255.255"},
      {"ipv4 octet order",
       [] {
         // The top byte is the first octet: the value is 0x0a010203 and prints as 10.1.2.3. Four
         // different octets expose a reversed order, and prefix_length shows that a neighbouring
         // field stays a plain number.
         auto m = std::make_unique<IpPrefixMsg>();
         m->set_ipv4((10u << 24) | (1u << 16) | (2u << 8) | 3u);
         m->set_prefix_length(24);
         return m;
       },
       "ipv4: 10.1.2.3\nprefix_length: 24\n", "ipv4: 10.1.2.3 prefix_length: 24"},
      {"ipv6 16 bytes",
       [] {
         // This address has two zero runs of equal length. inet_ntop shortens the first, which
         // gives 2001:db8::1:0:0:1.
         auto m = std::make_unique<IpAddressMsg>();
         m->set_ipv6(Ipv6Bytes("2001:db8:0:0:1:0:0:1"));
         return m;
       },
       "ipv6: 2001:db8::1:0:0:1\n", "ipv6: 2001:db8::1:0:0:1"},
      {"ipv6 of 4 bytes",
       [] {
         // The length is passed explicitly because the bytes contain zeros, and a plain literal
         // would stop after 0x0a. Four bytes are not an IPv6 address, so the printer marks the
         // value and shows the bytes escaped.
         auto m = std::make_unique<IpAddressWithPrefixMsg>();
         m->set_ipv6(std::string("\x0a\x00\x00\x01", 4));
         return m;
       },
       "ipv6: <INVALID> \"\\n\\000\\000\\001\"\n", "ipv6: <INVALID> \"\\n\\000\\000\\001\""},
      {"ipv6 empty",
       [] {
         // Present but empty: the length is 0, not 16, so the marker is followed by an empty pair
         // of quotes.
         auto m = std::make_unique<IpAddressMsg>();
         m->set_ipv6("");
         return m;
       },
       "ipv6: <INVALID> \"\"\n", "ipv6: <INVALID> \"\""},
      {"repeated addresses, one entry each",
       [] {
         // A repeated field prints its name again for every entry. The entry "x" is marked invalid
         // by itself and leaves the valid ::1 before it untouched.
         auto m = std::make_unique<IpSubnetAddressMsg>();
         m->add_ipv4(0x0a000001);
         m->add_ipv4(0x0a000002);
         m->add_ipv4(0xc0a80001);
         m->add_ipv6(Ipv6Bytes("::1"));
         m->add_ipv6("x");
         m->set_prefix_length(8);
         return m;
       },
       "ipv4: 10.0.0.1\nipv4: 10.0.0.2\nipv4: 192.168.0.1\nipv6: ::1\nipv6: <INVALID> \"x\"\n"
       "prefix_length: 8\n",
       "ipv4: 10.0.0.1 ipv4: 10.0.0.2 ipv4: 192.168.0.1 ipv6: ::1 ipv6: <INVALID> \"x\" "
       "prefix_length: 8"},
      {"vip subnet",
       [] {
         auto m = std::make_unique<VipSubnetAddressMsg>();
         m->add_active_ipv4(0x7f000001);
         m->add_active_ipv6(Ipv6Bytes("fe80::"));
         return m;
       },
       "active_ipv4: 127.0.0.1\nactive_ipv6: fe80::\n", "active_ipv4: 127.0.0.1 active_ipv6: fe80::"},
      {"mac address",
       [] {
         // The leading octet 02 checks that octets keep two digits.
         auto m = std::make_unique<MacAddressMsg>();
         m->set_mac(0x021122334455ULL);
         return m;
       },
       "mac: 02:11:22:33:44:55\n", "mac: 02:11:22:33:44:55"},
      {"mac address ignores bits 63 to 48",
       [] {
         // The top 16 bits are ffff here and must vanish: the first octet printed is bits 47 to
         // 40, which hold 0a.
         auto m = std::make_unique<MacAddressMsg>();
         m->set_mac(0xffff0a0b0c0d0e0fULL);
         return m;
       },
       "mac: 0a:0b:0c:0d:0e:0f\n", "mac: 0a:0b:0c:0d:0e:0f"},
      {"uuid as the whole message prints its halves",
       [] {
         // The dashed form is chosen in PrintField, for a field whose type is a UUID message. A
         // message handed to the printer directly skips that step, so its halves print as two
         // decimal numbers.
         auto m = std::make_unique<UuidMsg>();
         SetUuid(m.get(), kLeft, kRight);
         return m;
       },
       "left: 12302652060662213581\nright: 17270123625345576875\n",
       "left: 12302652060662213581 right: 17270123625345576875"},
      {"uuid field",
       [] {
         // The braces of the block stay and the dashed text takes the place of the two fields
         // inside them.
         auto m = std::make_unique<messaging::EntityInfoMsg>();
         m->set_entity_type(messaging::EntityInfoMsg::ENTITY_VUR);
         SetUuid(m->mutable_uuid(), kLeft, kRight);
         m->set_master(true);
         return m;
       },
       "entity_type: ENTITY_VUR\nuuid {\n  aabbccdd-eeff-abcd-efab-cdefabcdefab\n}\nmaster: true\n",
       "entity_type: ENTITY_VUR uuid { aabbccdd-eeff-abcd-efab-cdefabcdefab } master: true"},
      {"uuid field with one half, the other counts as 0",
       [] {
         // left is unset, and reflection returns its default of 0, so the first three groups are
         // zeros and right supplies the final 1.
         auto m = std::make_unique<handshake::MastershipResponseMsg>();
         m->mutable_master_node()->set_right(1);
         return m;
       },
       "master_node {\n  00000000-0000-0000-0000-000000000001\n}\n",
       "master_node { 00000000-0000-0000-0000-000000000001 }"},
      {"nested blocks and repeated uuids",
       [] {
         // Halves 1 and 2 land at the ends of their own parts: 00000000-0000-0001 and
         // 0000-000000000002. The first entity has a UUID whose halves are both 0 and still prints
         // it; the second has none and prints no uuid block.
         auto m = std::make_unique<messaging::ApplProxyCfgMsg>();
         SetUuid(m->mutable_uuid(), 1, 2);
         auto* addr = m->mutable_addr();
         addr->add_ip_addresses()->set_ipv4(0x0a000001);
         addr->set_fqdn("hub.example");
         m->set_port(1234);
         auto* e = m->add_entity();
         e->set_entity_type(messaging::EntityInfoMsg::ENTITY_MP);
         SetUuid(e->mutable_uuid(), 0, 0);
         m->add_entity()->set_master(false);
         return m;
       },
       "uuid {\n"
       "  00000000-0000-0001-0000-000000000002\n"
       "}\n"
       "addr {\n"
       "  ip_addresses {\n"
       "    ipv4: 10.0.0.1\n"
       "  }\n"
       "  fqdn: \"hub.example\"\n"
       "}\n"
       "port: 1234\n"
       "entity {\n"
       "  entity_type: ENTITY_MP\n"
       "  uuid {\n"
       "    00000000-0000-0000-0000-000000000000\n"
       "  }\n"
       "}\n"
       "entity {\n"
       "  master: false\n"
       "}\n",
       "uuid { 00000000-0000-0001-0000-000000000002 } addr { ip_addresses { ipv4: 10.0.0.1 } "
       "fqdn: \"hub.example\" } port: 1234 entity { entity_type: ENTITY_MP uuid { "
       "00000000-0000-0000-0000-000000000000 } } entity { master: false }"},
      {"fields print in number order",
       [] {
         // The setters run in an order different from the field numbers, so the expected text can
         // come out right only if the printer orders the fields itself.
         auto m = std::make_unique<messaging::ConfigurationMsg>();
         m->set_configuration_hash("h");
         m->add_applproxy_info()->set_port(1);
         m->set_heartbeat_interval(5);
         return m;
       },
       "heartbeat_interval: 5\nconfiguration_hash: \"h\"\napplproxy_info {\n  port: 1\n}\n",
       "heartbeat_interval: 5 configuration_hash: \"h\" applproxy_info { port: 1 }"},
      {"redaction, scalar types, groups and extensions",
       [] {
         // One message covers the remaining branches of the printer, and the expected text follows
         // field numbers rather than the calls below.
         auto m = std::make_unique<ozn::printer_test::Sample>();
         m->set_password("hunter2");
         // A redacted repeated field prints one marker per entry, so two ids give two lines: the
         // count shows, the values do not.
         SetUuid(m->add_hidden_ids(), 1, 1);
         SetUuid(m->add_hidden_ids(), 2, 2);
         m->set_partly("shown");
         m->set_secret("s3cr3t");
         m->set_plain_addr(0x0a000001);
         SetUuid(m->add_ids(), kLeft, kRight);
         SetUuid(m->add_ids(), 0, 0);
         // This message also has a left half, yet it is expected to print field by field rather
         // than in dashed form.
         m->mutable_other_uuid()->set_left(1);
         m->set_i32(-7);
         m->set_i64(std::numeric_limits<int64_t>::min());
         m->set_s32(-3);
         m->set_d(2.5);
         // 0.1f reads back from six digits, so it prints as 0.1 and not with the longer digits of
         // its value as a double.
         m->set_f(0.1f);
         m->set_b(false);
         m->set_colour(ozn::printer_test::Sample::GREEN);
         // Thirteen bytes: quotes, backslash and the usual control characters get short escapes,
         // the others three octal digits. The last two bytes are one UTF-8 letter and are still
         // escaped byte by byte, as \303\251.
         m->set_raw(std::string("a\"b\\c'\n\t\r\x01\xff\xc3\xa9", 13));
         m->set_plain_u32(4294967295u);
         m->set_plain_u64(18446744073709551615ULL);
         m->set_hidden_addr(0x0a000001);
         // Redaction applies at every level of nesting, so the child's password is masked while
         // its i32 next to it prints.
         m->mutable_child()->set_password("x");
         m->mutable_child()->set_i32(1);
         // A group is named after its type, so the text says Grp although the accessor is grp.
         m->mutable_grp()->set_x(9);
         // A redacted message field prints as one marker, without opening a block or showing which
         // of its fields are set.
         m->mutable_addr()->set_ipv4(1);
         m->SetExtension(ozn::printer_test::note, "n");
         return m;
       },
       "password: <REDACTED>\n"
       "hidden_ids: <REDACTED>\n"
       "hidden_ids: <REDACTED>\n"
       "partly: \"shown\"\n"
       "secret: <REDACTED>\n"
       "plain_addr: 167772161\n"
       "ids {\n"
       "  aabbccdd-eeff-abcd-efab-cdefabcdefab\n"
       "}\n"
       "ids {\n"
       "  00000000-0000-0000-0000-000000000000\n"
       "}\n"
       "other_uuid {\n"
       "  left: 1\n"
       "}\n"
       "i32: -7\n"
       "i64: -9223372036854775808\n"
       "s32: -3\n"
       "d: 2.5\n"
       "f: 0.1\n"
       "b: false\n"
       "colour: GREEN\n"
       "raw: \"a\\\"b\\\\c\\'\\n\\t\\r\\001\\377\\303\\251\"\n"
       "plain_u32: 4294967295\n"
       "plain_u64: 18446744073709551615\n"
       "hidden_addr: <REDACTED>\n"
       "child {\n"
       "  password: <REDACTED>\n"
       "  i32: 1\n"
       "}\n"
       "Grp {\n"
       "  x: 9\n"
       "}\n"
       "addr: <REDACTED>\n"
       "[ozn.printer_test.note]: \"n\"\n",
       "password: <REDACTED> hidden_ids: <REDACTED> hidden_ids: <REDACTED> partly: \"shown\" "
       "secret: <REDACTED> plain_addr: 167772161 ids { aabbccdd-eeff-abcd-efab-cdefabcdefab } "
       "ids { 00000000-0000-0000-0000-000000000000 } other_uuid { left: 1 } i32: -7 "
       "i64: -9223372036854775808 s32: -3 d: 2.5 f: 0.1 b: false colour: GREEN "
       "raw: \"a\\\"b\\\\c\\'\\n\\t\\r\\001\\377\\303\\251\" plain_u32: 4294967295 "
       "plain_u64: 18446744073709551615 hidden_addr: <REDACTED> child { password: <REDACTED> i32: 1 } Grp { x: 9 } "
       "addr: <REDACTED> [ozn.printer_test.note]: \"n\""},
      {"doubles keep the shortest exact form",
       [] {
         // 1/3 does not read back from 15 digits, so it takes 17 and ends in 31, while 1e100 does
         // and stays short. Infinity and NaN have fixed spellings.
         auto m = std::make_unique<ozn::printer_test::Sample>();
         m->set_d(1.0 / 3.0);
         m->mutable_child()->set_d(1e100);
         m->mutable_child()->mutable_child()->set_d(-std::numeric_limits<double>::infinity());
         m->mutable_child()->mutable_child()->set_f(std::numeric_limits<float>::quiet_NaN());
         return m;
       },
       "d: 0.33333333333333331\nchild {\n  d: 1e+100\n  child {\n    d: -inf\n    f: nan\n  }\n}\n",
       "d: 0.33333333333333331 child { d: 1e+100 child { d: -inf f: nan } }"},
      {"unknown fields follow the known ones, as stored",
       [] {
         // The numbers are added from 99 down to 93, and the text keeps that order, so unknown
         // fields are not sorted. Of the length-delimited ones, 08 01 reads as field 1 with value
         // 1 and becomes a block; ff is a cut-off tag and becomes a string; the empty one prints
         // as empty quotes.
         auto m = std::make_unique<messaging::ApplProxyInfoMsg>();
         m->set_master(true);
         auto* unknown = m->GetReflection()->MutableUnknownFields(m.get());
         unknown->AddVarint(99, 150);
         unknown->AddFixed32(98, 0xabc);
         unknown->AddFixed64(97, 1);
         unknown->AddLengthDelimited(96, "\xff");
         unknown->AddLengthDelimited(95, std::string("\x08\x01", 2));
         unknown->AddLengthDelimited(94, "");
         unknown->AddGroup(93)->AddVarint(1, 2);
         return m;
       },
       "master: true\n99: 150\n98: 0x00000abc\n97: 0x0000000000000001\n96: \"\\377\"\n"
       "95 {\n  1: 1\n}\n94: \"\"\n93 {\n  1: 2\n}\n",
       "master: true 99: 150 98: 0x00000abc 97: 0x0000000000000001 96: \"\\377\" 95 { 1: 1 } "
       "94: \"\" 93 { 1: 2 }"},
  };
}

TEST(TextFormatOzn, PrintsTheTextFormsOfTheTable) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    MessagePtr message = c.make();
    EXPECT_EQ(c.multi_line, ozn::proto::ToString(*message));
    EXPECT_EQ(c.single_line, ozn::proto::ToShortString(*message));

    // The strings start with old content so that an overload that appended instead of replacing
    // would fail.
    std::string out = "left over";
    EXPECT_TRUE(ozn::proto::ToString(*message, out));
    EXPECT_EQ(c.multi_line, out);
    out = "left over";
    EXPECT_TRUE(ozn::proto::ToShortString(*message, out));
    EXPECT_EQ(c.single_line, out);
  }
}

// Where no display option applies, the text is protobuf's own text format.
TEST(TextFormatOzn, MatchesProtobufTextFormatWhereNoOptionApplies) {
  // These messages use fields whose text protobuf would print the same way: nested and repeated
  // messages, strings with control bytes, an enum and the different kinds of unknown field.
  talvor::ozn::messaging::DiscoveryResponseMsg discovery;
  auto* configuration = discovery.mutable_configuration();
  auto* broker = configuration->add_brokers();
  broker->mutable_host()->set_fqdn("broker-1");
  broker->set_port(5671);
  broker->set_thumbprint("ab:cd\x01");
  configuration->set_heartbeat_interval(30000);
  configuration->mutable_product_version()->set_major(3);
  configuration->mutable_product_version()->set_suffix("0");
  configuration->add_manager_accounts("mgr");
  configuration->add_applproxy_info()->set_certificate("-----BEGIN-----\n");
  configuration->set_configuration_hash("h");
  discovery.add_management_queues("q1");
  discovery.add_management_queues("q2");
  discovery.add_management_vertical_queue_map()->set_vertical("v");
  discovery.mutable_error_message()->set_code(talvor::ozn::messaging::ErrorMsg::VERSION_MISMATCH);
  auto* unknown = discovery.GetReflection()->MutableUnknownFields(&discovery);
  unknown->AddVarint(100, 1);
  unknown->AddFixed32(101, 7);
  unknown->AddFixed64(102, 8);
  // 08 02 parses as fields and must become a block, while the next value, ff fe, does not parse
  // and must become an escaped string. Both printers have to make the same choice.
  unknown->AddLengthDelimited(103, std::string("\x08\x02", 2));
  unknown->AddLengthDelimited(104, "\xff\xfe");
  unknown->AddGroup(105)->AddFixed32(1, 1);

  ozn::printer_test::Sample sample;
  sample.set_i32(-1);
  sample.set_d(0.1);
  sample.set_f(1e-7f);
  sample.set_colour(ozn::printer_test::Sample::RED);
  // The bytes sit on both sides of the printable range: 0, 0x7f and 0x80 are escaped, space and ~
  // are not. The length is explicit since the first byte is 0.
  sample.set_raw(std::string("\0\x7f\x80 ~", 5));
  sample.mutable_grp()->set_x(2);
  sample.SetExtension(ozn::printer_test::note, "\"quoted\"");

  for (const Message* message : std::vector<const Message*>{&discovery, &sample}) {
    SCOPED_TRACE(message->GetTypeName());
    std::string expected;
    // The reference text comes from the linked protobuf library at run time, so a change in that
    // library's format shows up here as a failure.
    google::protobuf::TextFormat::Printer printer;
    ASSERT_TRUE(printer.PrintToString(*message, &expected));
    EXPECT_EQ(expected, ozn::proto::ToString(*message));
    EXPECT_EQ(message->ShortDebugString(), ozn::proto::ToShortString(*message));
  }
}

// Unknown field 99 holding field 1 holding field 1 ... `depth` levels.
std::string NestedUnknown(int depth) {
  // Puts a tag and a length in front of the inner bytes. The length goes out seven bits at a time,
  // lowest first, with the high bit set on all but the last byte: 300 becomes ac 02.
  auto wrap = [](const std::string& tag, const std::string& inner) {
    std::string out = tag;
    for (size_t n = inner.size();; n >>= 7) {  // the length as a varint
      if (n < 0x80) {
        out.push_back(static_cast<char>(n));
        break;
      }
      out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    }
    return out + inner;
  };
  // 08 is field 1 as a varint (1 << 3 | 0), followed by its value 1.
  std::string bytes = "\x08\x01";  // the innermost: 1: 1
  // 0a is field 1, length-delimited (1 << 3 | 2). Each round wraps what has been built so far, so
  // the bytes grow from the inside out.
  for (int i = 0; i < depth; ++i) bytes = wrap("\x0a", bytes);
  // The tag for field 99 is 99 << 3 | 2 = 794, which needs two varint bytes: 9a 06.
  return wrap("\x9a\x06", bytes);
}

// Deeply nested unknown fields: blocks down to a bound, bytes below it, and
// text that grows with the input, not its square.
TEST(TextFormatOzn, DeepUnknownFieldsAreBoundedAndLinear) {
  // Depth 2 gives two wrappers around the innermost 1: 1, all inside field 99, and that is few
  // enough levels to print entirely as blocks.
  talvor::ozn::messaging::ApplProxyInfoMsg shallow;
  ASSERT_TRUE(shallow.ParseFromString(NestedUnknown(2)));
  EXPECT_EQ(ozn::proto::ToShortString(shallow), "99 { 1 { 1 { 1: 1 } } }");

  talvor::ozn::messaging::ApplProxyInfoMsg deep;
  // The input comes to about 9,000 bytes. Parsing succeeds at this depth because an unknown
  // length-delimited field is stored as bytes, without looking inside.
  const std::string wire = NestedUnknown(3000);
  ASSERT_TRUE(deep.ParseFromString(wire));
  const std::string text = ozn::proto::ToString(deep);
  const std::string short_text = ozn::proto::ToShortString(deep);
  // An octal escape takes four characters per byte, so a factor of 8 leaves room for names and
  // indentation, while indenting 3000 levels would go far past it.
  EXPECT_LT(text.size(), 8 * wire.size()) << text.substr(0, 200);
  EXPECT_LT(short_text.size(), 8 * wire.size());
  // Eight levels of blocks, then the rest as escaped bytes.
  const std::string blocks = "99 { 1 { 1 { 1 { 1 { 1 { 1 { 1 { ";
  // Field 99 and seven nested 1s are the eight blocks, at depths 0 to 7. The next 1 is at depth 8
  // and prints as a string, whose opening 1: " is the four extra characters compared.
  EXPECT_EQ(short_text.substr(0, blocks.size() + 4), blocks + "1: \"") << short_text.substr(0, 200);
}

TEST(TextFormatOzn, UnknownEnumValueStaysAnUnknownField) {
  // The bytes are field 1 with value 7, then field 2 with the string m. 7 is not a value of the
  // enum, so the parser moves it to the unknown fields, and it prints last although it came first
  // on the wire.
  talvor::ozn::messaging::ErrorMsg error;
  ASSERT_TRUE(error.ParseFromString(std::string("\x08\x07\x12\x01m", 5)));
  EXPECT_FALSE(error.has_code());
  EXPECT_EQ("module: \"m\" 1: 7", ozn::proto::ToShortString(error));
}

TEST(TextFormatOzn, RedactedValuesNeverReachTheText) {
  ozn::printer_test::Sample sample;
  sample.set_password("hunter2");
  sample.set_secret("s3cr3t");
  sample.mutable_child()->set_password("hunter3");
  // Searching for hunter catches both the outer password and the child's, in either form.
  for (const std::string& text : {ozn::proto::ToString(sample), ozn::proto::ToShortString(sample)}) {
    EXPECT_EQ(std::string::npos, text.find("hunter")) << text;
    EXPECT_EQ(std::string::npos, text.find("s3cr3t")) << text;
  }
  // The wire keeps them.
  ozn::printer_test::Sample parsed;
  ASSERT_TRUE(parsed.ParseFromString(sample.SerializeAsString()));
  EXPECT_EQ("hunter2", parsed.password());
}

// A schema of the configuration store, built at run time as the store
// server does: its redact option (50006) is not known to this process and
// stays among the unknown fields of the field options.
class TextFormatOznStoreSchemaTest : public ::testing::Test {
 protected:
  // Builds the schema by hand, then looks up the collector type through a pool that finds its
  // files in merged_. A failed ASSERT here keeps the test body from running with a null
  // descriptor.
  void SetUp() override {
    using google::protobuf::FieldDescriptorProto;
    google::protobuf::FileDescriptorProto file;
    file.set_name("store_fixture.proto");
    file.set_package("talvor.ozn.velkdb");
    // Needed for IpAddressMsg below to resolve. The imported file itself comes from the generated
    // pool, through generated_.
    file.add_dependency("talvor/ozn/core_types.proto");

    auto* uuid = file.add_message_type();
    uuid->set_name("UuidMsg");
    for (auto [name, number] : {std::pair{"left", 1}, std::pair{"right", 2}}) {
      auto* f = uuid->add_field();
      f->set_name(name);
      f->set_number(number);
      f->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
      // fixed64 has the same C++ type as uint64, which is what UuidText checks before it joins the
      // halves.
      f->set_type(FieldDescriptorProto::TYPE_FIXED64);
    }

    auto* collector = file.add_message_type();
    collector->set_name("KelnopCollectorMsg");
    auto* ip = collector->add_field();
    ip->set_name("collector_ip");
    ip->set_number(1);
    ip->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
    ip->set_type(FieldDescriptorProto::TYPE_MESSAGE);
    // The leading dot makes the name fully qualified, so it is not searched for relative to the
    // velkdb package.
    ip->set_type_name(".talvor.ozn.IpAddressMsg");
    // The store's namesake address option does not change the text.
    auto* port = collector->add_field();
    port->set_name("collector_port");
    port->set_number(2);
    port->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
    port->set_type(FieldDescriptorProto::TYPE_UINT32);
    auto* port_options = port->mutable_options();
    port_options->GetReflection()->MutableUnknownFields(port_options)->AddVarint(50003, 2);
    auto* password = collector->add_field();
    password->set_name("password");
    password->set_number(8);
    password->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
    password->set_type(FieldDescriptorProto::TYPE_STRING);
    auto* options = password->mutable_options();
    // Stored as an unknown varint, the form a parser leaves when it does not know the option. The
    // value 3 is the one the printer takes as full redaction.
    options->GetReflection()->MutableUnknownFields(options)->AddVarint(50006, 3);
    auto* id = collector->add_field();
    id->set_name("id");
    id->set_number(12);
    id->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
    id->set_type(FieldDescriptorProto::TYPE_MESSAGE);
    id->set_type_name(".talvor.ozn.velkdb.UuidMsg");

    // The file has to be in the database before the lookup below, because the pool builds files on
    // demand from what the database returns.
    fixtures_.Add(file);
    pool_ = std::make_unique<google::protobuf::DescriptorPool>(&merged_);
    collector_ = pool_->FindMessageTypeByName("talvor.ozn.velkdb.KelnopCollectorMsg");
    ASSERT_NE(nullptr, collector_);
  }

  // The order of these members matters. merged_ points to the two databases, pool_ to merged_, and
  // the factory's messages use descriptors owned by pool_; destruction in reverse order removes
  // the users first.
  google::protobuf::DescriptorPoolDatabase generated_{
      *google::protobuf::DescriptorPool::generated_pool()};
  google::protobuf::SimpleDescriptorDatabase fixtures_;
  google::protobuf::MergedDescriptorDatabase merged_{&generated_, &fixtures_};
  std::unique_ptr<google::protobuf::DescriptorPool> pool_;
  const google::protobuf::Descriptor* collector_ = nullptr;
  google::protobuf::DynamicMessageFactory factory_;
};

TEST_F(TextFormatOznStoreSchemaTest, MasksTheStorePasswordAndShowsStoreUuidsOnly) {
  // The prototype belongs to the factory, and New() hands a separate message to the caller. The
  // message has to be destroyed before the factory, which holds for locals of the test body.
  MessagePtr message(factory_.GetPrototype(collector_)->New());
  const auto* reflection = message->GetReflection();
  reflection->SetString(message.get(), collector_->FindFieldByName("password"), "bgp-secret");
  // Again the number that would be 10.0.0.1. The option 50003 on this field must not turn it into
  // an address.
  reflection->SetUInt32(message.get(), collector_->FindFieldByName("collector_port"), 167772161);
  Message* ip = reflection->MutableMessage(message.get(), collector_->FindFieldByName("collector_ip"));
  // ipv4 belongs to the imported IpAddressMsg, whose own field option makes 0xc0a80102 print as
  // 192.168.1.2.
  ip->GetReflection()->SetUInt32(ip, ip->GetDescriptor()->FindFieldByName("ipv4"), 0xc0a80102);
  Message* id = reflection->MutableMessage(message.get(), collector_->FindFieldByName("id"));
  id->GetReflection()->SetUInt64(id, id->GetDescriptor()->FindFieldByName("left"), kLeft);
  id->GetReflection()->SetUInt64(id, id->GetDescriptor()->FindFieldByName("right"), kRight);

  EXPECT_EQ(
      "collector_ip {\n  ipv4: 192.168.1.2\n}\ncollector_port: 167772161\npassword: <REDACTED>\n"
      "id {\n  aabbccdd-eeff-abcd-efab-cdefabcdefab\n}\n",
      ozn::proto::ToString(*message));
  EXPECT_EQ(
      "collector_ip { ipv4: 192.168.1.2 } collector_port: 167772161 password: <REDACTED> "
      "id { aabbccdd-eeff-abcd-efab-cdefabcdefab }",
      ozn::proto::ToShortString(*message));

  // Only the text hides it.
  MessagePtr parsed(factory_.GetPrototype(collector_)->New());
  ASSERT_TRUE(parsed->ParseFromString(message->SerializeAsString()));
  EXPECT_EQ("bgp-secret",
            parsed->GetReflection()->GetString(*parsed, collector_->FindFieldByName("password")));
}

TEST(TextFormatOzn, PrintReportsAStreamThatCannotTakeTheText) {
  talvor::ozn::ProductVersionMsg version;
  version.set_major(3);
  version.set_suffix("a longer suffix than the buffer holds");
  google::protobuf::TextFormatOzn::Printer printer;

  // The first line, "major: 3" with its newline, is already 9 bytes, so the second request for a
  // buffer fails and Print returns false.
  char small[8];
  google::protobuf::io::ArrayOutputStream too_small(small, sizeof small);
  EXPECT_FALSE(printer.Print(version, &too_small));

  std::string text;
  {
    // This stream hands out more space than the text needs, and the exact comparison below also
    // checks that Print gives the unused tail back. The scope ends the stream before the string is
    // read.
    google::protobuf::io::StringOutputStream stream(&text);
    EXPECT_TRUE(printer.Print(version, &stream));
  }
  EXPECT_EQ("major: 3\nsuffix: \"a longer suffix than the buffer holds\"\n", text);
}

}  // namespace
