/*
 * Checks the byte form of keys and the blocks derived from it, against fixed bytes and against a
 * second BLAKE2b implementation. The fixture builds message types at run time from a text
 * descriptor, while the schema tests use generated messages. The block tests either hand BlockId a
 * ready-made id or go through BlockOf from a filled object. Malformed ids and a block count of
 * zero must give no value.
 */
#include "store/common/object_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include "common/testing/hex.h"
#include "common/testing/subprocess.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_cloud.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_corvane.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_inventory.pb.h"

namespace {

namespace pb = google::protobuf;
namespace vk = talvor::ozn::velkdb;
using ozn::velkdb::BlockId;
using ozn::velkdb::BlockOf;
using ozn::velkdb::ObjectId;

// Ids may hold NUL and other unprintable bytes, so they are compared as hex to keep a failure
// readable.
std::string Hex(std::string_view s) { return ozn::testing::ToHex(s, " "); }

// Key kinds that no schema file of the system uses, in a pool of their own.
constexpr char kKinds[] = R"(
name: "kinds.proto" package: "talvor.ozn.velkdb"
enum_type { name: "KindE" value { name: "K0" number: 0 } value { name: "NEG" number: -3 } value { name: "K7" number: 7 } }
message_type { name: "StringMsg" field { name: "string" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING } }
message_type { name: "I32Msg" field { name: "id" number: 1 label: LABEL_OPTIONAL type: TYPE_SINT32
  options { [talvor.ozn.velkdb.key]: true } } }
message_type { name: "I64Msg" field { name: "id" number: 1 label: LABEL_OPTIONAL type: TYPE_INT64
  options { [talvor.ozn.velkdb.key]: true } } }
message_type { name: "U64Msg" field { name: "id" number: 1 label: LABEL_OPTIONAL type: TYPE_UINT64
  options { [talvor.ozn.velkdb.key]: true } } }
message_type { name: "DoubleMsg" field { name: "id" number: 1 label: LABEL_OPTIONAL type: TYPE_DOUBLE
  options { [talvor.ozn.velkdb.key]: true } } }
message_type { name: "BoolMsg" field { name: "id" number: 1 label: LABEL_OPTIONAL type: TYPE_BOOL
  options { [talvor.ozn.velkdb.key]: true } } }
message_type { name: "EnumMsg" field { name: "id" number: 1 label: LABEL_OPTIONAL type: TYPE_ENUM
  type_name: ".talvor.ozn.velkdb.KindE" options { [talvor.ozn.velkdb.key]: true } } }
message_type { name: "NamedMsg" field { name: "id" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE
  type_name: ".talvor.ozn.velkdb.StringMsg" options { [talvor.ozn.velkdb.key]: true } } }
message_type { name: "TwoKeysMsg"
  field { name: "a" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
  field { name: "b" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING options { [talvor.ozn.velkdb.key]: true } }
  field { name: "c" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING options { [talvor.ozn.velkdb.key]: true } } }
message_type { name: "ListKeyMsg" field { name: "id" number: 1 label: LABEL_REPEATED type: TYPE_STRING
  options { [talvor.ozn.velkdb.key]: true } } }
message_type { name: "NoKeyMsg" field { name: "id" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING } }
message_type { name: "ListsMsg"
  field { name: "i32" number: 1 label: LABEL_REPEATED type: TYPE_SINT32 }
  field { name: "u64" number: 2 label: LABEL_REPEATED type: TYPE_UINT64 }
  field { name: "d" number: 3 label: LABEL_REPEATED type: TYPE_DOUBLE }
  field { name: "f" number: 4 label: LABEL_REPEATED type: TYPE_FLOAT }
  field { name: "b" number: 5 label: LABEL_REPEATED type: TYPE_BOOL }
  field { name: "e" number: 6 label: LABEL_REPEATED type: TYPE_ENUM type_name: ".talvor.ozn.velkdb.KindE" }
  field { name: "s" number: 7 label: LABEL_REPEATED type: TYPE_STRING }
  field { name: "m" number: 8 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".talvor.ozn.velkdb.StringMsg" } }
)";

// Googletest makes a new fixture object for each test, so the types are built afresh and no test
// sees another's pool.
class ObjectIds : public ::testing::Test {
 protected:
  void SetUp() override {
    pb::FileDescriptorProto file;
    // The `key` option in the text is an extension, which the parser can resolve only because the
    // generated code that declares it is linked in.
    ASSERT_TRUE(pb::TextFormat::ParseFromString(kKinds, &file));
    // A fatal failure in SetUp skips the test body, so New is not reached with a pool that lacks
    // the types.
    ASSERT_NE(pool_.BuildFile(file), nullptr);
  }
  // Makes a message of a type from kKinds, named without its package, and fills it from protobuf
  // text. Text that does not parse marks the test as failed but still returns the message, so the
  // caller carries on.
  std::unique_ptr<pb::Message> New(const std::string& name, const std::string& text) {
    const auto* d = pool_.FindMessageTypeByName("talvor.ozn.velkdb." + name);
    std::unique_ptr<pb::Message> m(factory_.GetPrototype(d)->New());
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
    return m;
  }
  // Must stay ahead of factory_, which points to it: members are destroyed in reverse order, so
  // the factory goes first. Messages from New depend on the factory in turn and must not outlive
  // the fixture.
  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_{&pool_};
};

TEST_F(ObjectIds, BytesByKeyKind) {
  struct Case {
    const char* message;
    const char* text;
    // A std::string, because the expected id of the nan case is a single NUL byte, which a C
    // string would show as empty.
    std::string id;
  };
  // The int32 minimum zigzags to 4294967295, whose 32 bits fill four groups of seven and leave
  // four bits, hence the final 0f. The double -2.7 truncates to -2 and zigzags to 3. TwoKeysMsg
  // has an unmarked field before two marked ones, so "y" shows that neither position nor the later
  // mark decides.
  const Case cases[] = {
      {"I32Msg", "id: -1", "\x01"},
      {"I32Msg", "id: 1", "\x02"},
      {"I32Msg", "id: -2147483648", "\xff\xff\xff\xff\x0f"},
      {"I64Msg", "id: -3", "\x05"},
      {"U64Msg", "id: 300", "\xac\x02"},
      {"DoubleMsg", "id: -2.7", "\x03"},
      {"DoubleMsg", "id: nan", std::string(1, '\0')},
      {"BoolMsg", "id: true", "1"},
      {"BoolMsg", "id: false", "0"},
      {"EnumMsg", "id: NEG", "-3"},
      {"EnumMsg", "id: K7", "7"},
      {"NamedMsg", "id { string: \"web\" }", "web"},
      {"NamedMsg", "id { }", ""},
      {"TwoKeysMsg", "a: \"x\" b: \"y\" c: \"z\"", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + c.text);
    const auto m = New(c.message, c.text);
    const auto id = ObjectId(*m);
    // The case `id { }` expects an id that is present but empty, and this line tells it apart from
    // no id at all.
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(Hex(*id), Hex(c.id));
  }
}

// Each element of a repeated field (a list of parent keys) has the byte
// form a singular field of its kind has, whatever the kind.
TEST_F(ObjectIds, ElementBytesByKind) {
  // Lists with two different elements show that the index is honoured: i32 must give 02 and then
  // 01. The float 1.5 truncates to 1 and encodes as 02.
  const auto m = New("ListsMsg",
                     "i32: 1 i32: -1 u64: 300 d: -2.7 f: 1.5 b: true b: false e: NEG e: K7 s: \"x\" "
                     "m { string: \"web\" }");
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"i32", {"\x02", "\x01"}}, {"u64", {"\xac\x02"}}, {"d", {"\x03"}},       {"f", {"\x02"}},
      {"b", {"1", "0"}},         {"e", {"-3", "7"}},     {"s", {"x"}},          {"m", {"web"}},
  };
  for (const auto& [name, ids] : cases) {
    SCOPED_TRACE(name);
    const pb::FieldDescriptor* field = m->GetDescriptor()->FindFieldByName(name);
    ASSERT_NE(field, nullptr);
    // Stops before the loop if the counts differ, since reading an element past the end of a
    // repeated field is not allowed.
    ASSERT_EQ(m->GetReflection()->FieldSize(*m, field), static_cast<int>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(Hex(ozn::velkdb::RepeatedKeyValueBytes(*m, field, static_cast<int>(i))), Hex(ids[i])) << i;
    }
  }
}

TEST_F(ObjectIds, ObjectsWithoutAKeyHaveNoId) {
  // One case for each way to lack an id: a repeated key field, no marked field, and a marked field
  // left unset. BlockOf has to pass the absence on.
  EXPECT_FALSE(ObjectId(*New("ListKeyMsg", "id: \"a\"")).has_value());
  EXPECT_FALSE(ObjectId(*New("NoKeyMsg", "id: \"a\"")).has_value());
  EXPECT_FALSE(ObjectId(*New("I32Msg", "")).has_value());
  EXPECT_FALSE(BlockOf(*New("I32Msg", "")).has_value());
}

TEST(ObjectIdsOfSchemaObjects, UuidStringNumberAndOtherMessageKeys) {
  vk::ContainerMsg container;
  // The halves differ so that swapping them would show, and the 01 and 02 at the start of their
  // eight bytes pin the little-endian order.
  container.mutable_id()->set_left(1);
  container.mutable_id()->set_right(2);
  EXPECT_EQ(Hex(*ObjectId(container)), "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00");
  // A half left out names another object: the text form.
  container.mutable_id()->clear_left();
  EXPECT_EQ(*ObjectId(container), "right: 2");

  vk::VmConfigMsg vm;
  vm.set_id("vm-1");
  EXPECT_EQ(*ObjectId(vm), "vm-1");

  vk::CorvaneChannelGlobalConfigMsg channel;
  channel.set_id(300);
  EXPECT_EQ(Hex(*ObjectId(channel)), "ac 02");

  vk::PublicCloudManagerVpnIpPrefixMsg prefix;
  const auto* key = ozn::velkdb::KeyField(prefix.GetDescriptor());
  ASSERT_NE(key, nullptr);
  // The static_cast below is valid only if the key really is an IpPrefixMsg, so the type is
  // checked first.
  ASSERT_EQ(key->message_type()->name(), "IpPrefixMsg");
  auto* ip = static_cast<vk::IpPrefixMsg*>(prefix.GetReflection()->MutableMessage(&prefix, key));
  ip->set_ipv4(167772161);
  ip->set_prefix_length(24);
  // This key message is neither a UuidMsg nor a StringMsg, so its id is the text form, field names
  // included.
  EXPECT_EQ(*ObjectId(prefix), "ipv4: 167772161 prefix_length: 24");
}

// Expected blocks come from Python's own BLAKE2b over the same input.
std::string PythonBlocks(const std::vector<std::pair<std::string, std::string>>& inputs) {
  // The 1024 repeats kBlockCount by hand, so a change of that constant makes the comparison fail
  // until the script follows.
  std::string script =
      "import hashlib, sys\n"
      "for line in sys.stdin.read().split():\n"
      "    name, key = line.split(':')\n"
      "    d = hashlib.blake2b(bytes.fromhex(name) + bytes.fromhex(key), digest_size=4).digest()\n"
      "    print(int.from_bytes(d, 'big') % 1024 + 1)\n";
  ozn::testing::ProcessOptions options;
  for (const auto& [name, key] : inputs) {
    // Hex keeps raw key bytes clear of the colon and the white space the script splits on. An
    // empty key leaves nothing after the colon, yet the line is still one token.
    options.stdin_data += ozn::testing::ToHex(name) + ":" + ozn::testing::ToHex(key) + "\n";
  }
  return ozn::testing::OutputOrFail({OZN_PYTHON3, "-c", script}, options);
}

TEST(Blocks, MatchAnIndependentBlake2bAndStayInRange) {
  const std::string ls = "talvor.ozn.velkdb.LogSwitchConfigMsg";
  const std::string vm = "talvor.ozn.velkdb.VmConfigMsg";
  const std::string ch = "talvor.ozn.velkdb.CorvaneChannelGlobalConfigMsg";
  const std::string i64 = "talvor.ozn.velkdb.I64Msg";
  const std::string uuid(16, '\x5a');
  // (name, id, kind, the key bytes that enter the hash)
  struct Case {
    std::string name;
    std::string id;
    pb::FieldDescriptor::CppType kind;
    std::string hashed;
  };
  // Integer ids are not hashed as they stand: ac 02 decodes to 300, which is 2c 01 00 00 in four
  // bytes, and 01 decodes to -1, eight ff bytes. The explicit length 4 is needed because the
  // literal contains NULs, where the string would otherwise end.
  const Case cases[] = {
      {ls, uuid, pb::FieldDescriptor::CPPTYPE_MESSAGE, uuid},
      {vm, "vm-1", pb::FieldDescriptor::CPPTYPE_STRING, "vm-1"},
      {ch, "\xac\x02", pb::FieldDescriptor::CPPTYPE_UINT32, std::string("\x2c\x01\x00\x00", 4)},
      {i64, "\x01", pb::FieldDescriptor::CPPTYPE_INT64, std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)},
      {vm, "", pb::FieldDescriptor::CPPTYPE_STRING, ""},
  };
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const Case& c : cases) inputs.emplace_back(c.name, c.hashed);
  const std::string expected = PythonBlocks(inputs);
  std::string got;
  for (const Case& c : cases) {
    const auto block = BlockId(c.name, c.kind, c.id);
    ASSERT_TRUE(block.has_value());
    EXPECT_GE(*block, 1u);
    EXPECT_LE(*block, 1024u);
    // Each number ends in a newline as the script prints it, so both texts can be compared whole
    // and in case order.
    got += std::to_string(*block) + "\n";
  }
  EXPECT_EQ(got, expected);
}

TEST(Blocks, ObjectBlockFollowsItsId) {
  vk::CorvaneChannelGlobalConfigMsg channel;
  channel.set_id(300);
  channel.set_vlan_tag(7);
  const auto block = BlockOf(channel);
  ASSERT_TRUE(block.has_value());
  // The id is written out by hand, so this ties BlockOf to the encoding of 300 as well as to the
  // hash.
  EXPECT_EQ(block, BlockId(channel.GetDescriptor()->full_name(), pb::FieldDescriptor::CPPTYPE_UINT32, "\xac\x02"));
  channel.set_vlan_tag(8);  // only the key counts
  EXPECT_EQ(BlockOf(channel), block);
  // Any number modulo 1 is 0, so a single block gives 1 whatever the digest.
  EXPECT_EQ(BlockOf(channel, 1), 1u);
}

TEST(Blocks, RefusesMalformedIntegerIdsAndZeroBlocks) {
  const std::string name = "talvor.ozn.velkdb.I32Msg";
  // An empty id has no terminating byte.
  EXPECT_FALSE(BlockId(name, pb::FieldDescriptor::CPPTYPE_INT32, "").has_value());
  // The top bit of 80 announces another byte that never comes.
  EXPECT_FALSE(BlockId(name, pb::FieldDescriptor::CPPTYPE_INT32, "\x80").has_value());
  // The number ends at 01, which leaves 02 over.
  EXPECT_FALSE(BlockId(name, pb::FieldDescriptor::CPPTYPE_INT32, "\x01\x02").has_value());
  // Eleven bytes that all announce a successor exceed the ten a 64-bit varint may take.
  EXPECT_FALSE(BlockId(name, pb::FieldDescriptor::CPPTYPE_UINT64, std::string(11, '\xff')).has_value());
  // String ids are not decoded, so only the block count of zero can refuse this one.
  EXPECT_FALSE(BlockId(name, pb::FieldDescriptor::CPPTYPE_STRING, "x", 0).has_value());
}

}  // namespace
