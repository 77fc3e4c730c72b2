/*
 * Checks what the schema derives from a descriptor set: type ids, object keys, parent and child
 * types, block ids and client rights. Most tests read the shared fixture schema, which has a
 * switch, a port that is the switch's child, and an ephemeral status type. The load tests build
 * their own Schema objects, because they replace or refuse a schema and would disturb the shared
 * one. The last test loads the store's real set.
 */
#include "store/server/schema.h"

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/hex.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "store/server/tests/fixture.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {
namespace {

using ozn::testing::ToHex;
using test::kPort;
using test::kStatus;
using test::kSwitch;

TEST(SchemaTest, TypeTablesKeysAndParents) {
  const Schema& schema = test::FixtureSchema();
  EXPECT_EQ(schema.TypeId(kStatus), 300u);
  // Type ids are written as varints: 300 is 2 * 128 + 44, so the low seven bits with the
  // continuation bit give ac, followed by 02.
  EXPECT_EQ(ToHex(schema.EncodeObjectTypeId(kStatus)), "ac02");
  uint32_t count = 0;
  EXPECT_EQ(schema.DecodeObjectTypeId("\x02", count), kPort);
  EXPECT_EQ(schema.GetEphemeralTypes(), std::vector<uint32_t>{300});
  EXPECT_EQ(schema.GetObjectTypeNames().size(), 3u);

  // The parent key sits in a nested message of the port.
  EXPECT_EQ(schema.GetParentTypes(kPort), std::set<std::string>{kSwitch});
  EXPECT_EQ(schema.GetChildTypes(kSwitch), std::set<std::string>{kPort});
  EXPECT_TRUE(schema.GetParentTypes(kSwitch).empty());

  // Sets just the key field of a new message and returns the derived object key in hex, so each
  // expectation below shows the encoding of one key type.
  auto object_id = [&](const char* type, auto set) {
    auto m = schema.NewMessage(type);
    set(*m, m->GetReflection(), m->GetDescriptor()->FindFieldByName(type == kSwitch ? "name" : "id"));
    return ToHex(schema.GetObjectKey(*m));
  };
  using pb = google::protobuf::Message;
  using Ref = const google::protobuf::Reflection*;
  using Field = const google::protobuf::FieldDescriptor*;
  // A string key is its raw bytes, with no length in front.
  EXPECT_EQ(object_id(kSwitch, [](pb& m, Ref r, Field f) { r->SetString(&m, f, "ls-1"); }), "6c732d31");
  EXPECT_EQ(object_id(kPort, [](pb& m, Ref r, Field f) { r->SetUInt32(&m, f, 150); }), "9601");
  // The signed key is zigzag encoded before the varint: 150 becomes 300, hence ac02, and -1
  // becomes 1. The unsigned port key above encodes 150 directly as 9601.
  EXPECT_EQ(object_id(kStatus, [](pb& m, Ref r, Field f) { r->SetInt64(&m, f, 150); }), "ac02");
  EXPECT_EQ(object_id(kStatus, [](pb& m, Ref r, Field f) { r->SetInt64(&m, f, -1); }), "01");

  // With no key field set the object key is empty; it is not an error.
  auto keyless = schema.NewMessage(kSwitch);
  EXPECT_EQ(schema.GetObjectKey(*keyless), "");
  EXPECT_EQ(schema.GetObjectIdFromBody(kSwitch, test::SwitchBody("sw", "v")), "sw");

  EXPECT_EQ(Schema::GetOpMsgTypeName("talvor.ozn.velkdb.LogSwitchConfigMsg"),
            "talvor.ozn.velkdb.LogSwitchConfigOpMsg");
  // Block ids run from 1 to the block count and have to be the same on every call for a type and
  // key. That leaves 0 free to report an unknown type.
  uint32_t block = schema.ComputeBlockId(kPort, "\x96\x01", 1024);
  EXPECT_GE(block, 1u);
  EXPECT_LE(block, 1024u);
  EXPECT_EQ(schema.ComputeBlockId(kPort, "\x96\x01", 1024), block);
  EXPECT_EQ(schema.ComputeBlockId("no.such.TypeMsg", "x", 1024), 0u);
}

// Read and write rights are separate: the agent writes status objects without being able to read
// them.
TEST(SchemaTest, ClientRightsFollowDomainPrefixes) {
  const Schema& schema = test::FixtureSchema();
  const struct {
    const char* client;
    const char* type;
    bool read, write;
  } cases[] = {
      {"controller", kSwitch, true, true},   {"controller", kPort, true, true},
      {"controller", kStatus, true, false},  // "all" reads everything; writes only desired_state/
      {"agent", kSwitch, true, false},       // "desired_state/l" covers l2 and l3; a type name grants nothing
      {"agent", kPort, true, false},         {"agent", kStatus, false, true},
      {"nobody", kSwitch, false, false},     {"stranger", kSwitch, false, false},
      {"twice", kSwitch, false, false},      {"twice", kStatus, false, true},  // the later entry holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " " + c.type);
    EXPECT_EQ(schema.HasReadPermission(c.client, c.type), c.read);
    EXPECT_EQ(schema.HasWritePermission(c.client, c.type), c.write);
  }
  EXPECT_TRUE(schema.HasVDbAdminPermission("controller"));
  EXPECT_FALSE(schema.HasVDbAdminPermission("agent"));
  EXPECT_FALSE(schema.HasVDbAdminPermission("stranger"));
  // Writable types come back as encoded type ids, here 1 for the switch and 2 for the port. The
  // status type is absent because the controller may only read it.
  EXPECT_EQ(schema.GetWritableTypeIds("controller"), (std::vector<std::string>{"\x01", "\x02"}));
  EXPECT_TRUE(schema.GetWritableTypeIds("stranger").empty());
}

TEST(SchemaTest, ObjectTypeSurvivesAnEnumerationThatLacksIt) {
  const Schema& schema = test::FixtureSchema();
  // The compiled log-unit entry's ObjectType has no value 300.
  talvor::ozn::velkdb::ObjectTypeAndIdsMsg entry;
  // The type has to survive a round trip through bytes, where the parser meets a number that its
  // enumeration does not define.
  ASSERT_TRUE(schema.SetObjectType(kStatus, &entry));
  talvor::ozn::velkdb::ObjectTypeAndIdsMsg parsed;
  ASSERT_TRUE(parsed.ParseFromString(entry.SerializeAsString()));
  EXPECT_EQ(schema.GetObjectType(parsed), kStatus);
  // Setting a known type on the same entry has to replace the 300, not leave it behind to be read
  // first.
  ASSERT_TRUE(schema.SetObjectType(kSwitch, &parsed));
  EXPECT_EQ(schema.GetObjectType(parsed), kSwitch);
  EXPECT_FALSE(schema.SetObjectType("no.such.TypeMsg", &parsed));
  // A switch message has no field for an object type, so the call reports failure.
  auto no_field = schema.NewMessage(kSwitch);
  EXPECT_FALSE(schema.SetObjectType(kStatus, no_field.get()));
}

// A missing path is reported as a set without a file, unlike garbage, which is a parse failure.
TEST(SchemaTest, RefusedLoadsKeepThePreviousSchema) {
  ozn::testing::TempDir dir("schema");
  const std::string garbage = (dir.path() / "garbage.pb").string();
  ozn::testing::WriteFile(garbage, "not a descriptor set \xff\xff");
  const struct {
    std::string path;
    const char* line;
  } cases[] = {
      {garbage, "Failed to parse schema proto file"},
      {(dir.path() / "missing.pb").string(), "FileDescriptorSet does not contain a file"},
      // A parent-key cycle cannot be ordered parents first; refused at load.
      {OZN_STORE_CYCLE_SET, "parent-key cycle talvor.ozn.storecycle.AMsg -> talvor.ozn.storecycle.BMsg -> "
                            "talvor.ozn.storecycle.AMsg"},
  };
  // One Schema goes through all the cases, so each refused load must leave it whole for the next.
  Schema schema(OZN_STORE_FIXTURE_SET, test::kPackage);
  ASSERT_TRUE(schema.loaded());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ozn::testing::LogCapture capture;
    EXPECT_FALSE(schema.LoadSchema(c.path));
    EXPECT_NE(capture.Stop().find(c.line), std::string::npos);
    // Both the path and the type tables must still be those of the fixture; a load that filled its
    // tables before checking them would show up here.
    EXPECT_EQ(schema.schema_path(), OZN_STORE_FIXTURE_SET);
    EXPECT_EQ(schema.TypeId(kSwitch), 1u);
  }
  // With no earlier schema to fall back on, a refused load must leave the object unloaded.
  Schema fresh("talvor.ozn.storecycle");
  EXPECT_FALSE(fresh.LoadSchema(OZN_STORE_CYCLE_SET));
  EXPECT_FALSE(fresh.loaded());
}

// Looks at a few facts of the real set: the type behind id 2, its parent, an op message and a
// version that is not empty.
TEST(SchemaTest, LoadsTheStoreSchemaSet) {
  Schema schema(OZN_VELKDB_SCHEMA_SET, kDefaultPackagePrefix);
  ASSERT_TRUE(schema.loaded());
  EXPECT_EQ(schema.TypeName(2), "talvor.ozn.velkdb.LogSwitchPortConfigMsg");
  EXPECT_TRUE(schema.GetParentTypes("talvor.ozn.velkdb.LogSwitchPortConfigMsg")
                  .count("talvor.ozn.velkdb.LogSwitchConfigMsg"));
  EXPECT_NE(schema.FindMessageTypeByName("talvor.ozn.velkdb.LogSwitchConfigOpMsg"), nullptr);
  EXPECT_FALSE(schema.GetSchemaVersion().empty());
}

}  // namespace
}  // namespace ozn::velkdb
