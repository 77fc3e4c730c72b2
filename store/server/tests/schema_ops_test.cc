/*
 * Builds messages from text format against the fixture schema, runs one group of schema helpers on
 * them and compares the result, mostly as debug text. The groups are reading and writing
 * operations in op messages, turning fields into values, comparing fields and messages, and
 * editing repeated fields. Field descriptors are looked up by name on a parsed message and then
 * passed to the helpers, so the messages in a call have to come from the same schema. The tests
 * share that schema and keep no other state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <google/protobuf/text_format.h>

#include "store/server/schema.h"
#include "store/server/tests/fixture.h"

namespace ozn::velkdb {
namespace {

using google::protobuf::Message;

constexpr char kShape[] = "talvor.ozn.storetest.ShapeMsg";
constexpr char kShapeOp[] = "talvor.ozn.storetest.ShapeOpMsg";
// Numbers of the fixture's operations as GetOperation returns them and SetOperation takes them;
// debug text shows the same values as SET, INSERT and SELECT.
constexpr int kSet = 7, kInsert = 9, kSelect = 1;

const Schema& S() { return test::FixtureSchema(); }

// ASSERT macros need a void function, so a bad text is reported with EXPECT and the message is
// returned all the same. An empty text is valid and gives a message with no field set.
std::unique_ptr<Message> Parse(const char* type, const std::string& text) {
  auto m = S().NewMessage(type);
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

// Returns null for an unknown name. The descriptor belongs to the schema's pool, not to the
// message, so one lookup serves other messages of the same type.
const google::protobuf::FieldDescriptor* F(const Message& m, const char* name) {
  return m.GetDescriptor()->FindFieldByName(name);
}

// An op message with nothing set reads as operation 0 and index -1. The -1 keeps "no index" apart
// from index 0, which is a real position.
TEST(SchemaOpsTest, OperationAndIndexOfOpMsg) {
  auto op = Parse(kShapeOp, "colour { } weight { op: SET index: 4 }");
  const auto* r = op->GetReflection();
  const Message& empty = r->GetMessage(*op, F(*op, "colour"));
  const Message& set = r->GetMessage(*op, F(*op, "weight"));
  EXPECT_TRUE(S().IsOpMsg(empty));
  EXPECT_FALSE(S().IsOpMsg(*op));
  EXPECT_EQ(S().GetOperation(empty), 0);
  EXPECT_EQ(S().GetIndex(empty), -1);
  EXPECT_EQ(S().GetOperation(set), kSet);
  EXPECT_EQ(S().GetIndex(set), 4);
}

// What SetOperation does depends on the field: a singular op message is set in place, a wrapper
// gets the operation in its nested self, and a repeated field grows by one element per call, so
// the two calls on sizes leave two entries.
TEST(SchemaOpsTest, SetOperationPerFieldKind) {
  auto op = S().NewMessage(kShapeOp);
  S().SetOperation(F(*op, "weight"), kSet, op.get());   // singular OpMsg
  S().SetOperation(F(*op, "pair"), kSelect, op.get());  // nested wrapper: its self
  S().SetOperation(F(*op, "sizes"), kSet, op.get());    // repeated: one element each time
  S().SetOperation(F(*op, "sizes"), kInsert, op.get());
  EXPECT_EQ(op->ShortDebugString(),
            "weight { op: SET } pair { self { op: SELECT } } sizes { op: SET } sizes { op: INSERT }");
  EXPECT_EQ(S().GetSelfField(op->GetReflection()->GetMessage(*op, F(*op, "pair")))->ShortDebugString(),
            "op: SELECT");
  EXPECT_EQ(S().GetSelfField(*op), nullptr);
}

// An enum comes back as its number, so BLUE is expected as 3, and an unset singular message comes
// back as false.
TEST(SchemaOpsTest, FieldValuesByKind) {
  auto shape = Parse(kShape, R"(name: "s" colour: BLUE weight: 2.5 sizes: 7 pairs { left: 1 } blob: "\001")");
  // An element of a repeated message field is returned as its serialized bytes, so a separate
  // message with the same content supplies the expected string.
  auto pair = Parse("talvor.ozn.storetest.PairMsg", "left: 1");
  struct Case {
    const char* field;
    int index;  // -1: singular
    FieldValue want;
  } cases[] = {
      {"name", -1, std::string("s")},
      {"colour", -1, int32_t{3}},
      {"weight", -1, 2.5},
      {"blob", -1, std::string("\001")},
      {"pair", -1, false},  // unset message: presence
      {"sizes", 0, uint32_t{7}},
      {"pairs", 0, pair->SerializeAsString()},
  };
  for (const Case& c : cases) {
    const auto* f = F(*shape, c.field);
    FieldValue got = c.index < 0 ? Schema::GetFieldValue(*shape, f) : Schema::GetRepeatedFieldValue(*shape, f, c.index);
    EXPECT_EQ(got, c.want) << c.field;
  }
}

// Floating point values compare by number, not by bits: 0 equals -0, and NaN differs even from
// itself, also inside a repeated field. Presence counts, so right: 0 is not the same as no right.
// Order and length of repeated fields count too, while fields other than the one asked for are
// ignored.
TEST(SchemaOpsTest, FieldEqualsAndMessagesEqual) {
  struct Case {
    const char* field;
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"weight", "", "", true},
      {"weight", "weight: 1", "", false},
      {"weight", "weight: 0", "weight: -0", true},
      {"weight", "weight: nan", "weight: nan", false},
      {"ratios", "ratios: nan", "ratios: nan", false},
      {"sizes", "sizes: [1, 2]", "sizes: [2, 1]", false},
      {"sizes", "sizes: [1, 2]", "sizes: [1, 2] name: \"other\"", true},
      {"sizes", "sizes: [1]", "sizes: [1, 1]", false},
      {"pair", "pair { left: 1 }", "pair { left: 1 }", true},
      {"pair", "pair { left: 1 }", "pair { left: 1 right: 0 }", false},
      {"pairs", "pairs { left: 1 }", "pairs { left: 2 }", false},
  };
  for (const Case& c : cases) {
    auto a = Parse(kShape, c.a), b = Parse(kShape, c.b);
    EXPECT_EQ(Schema::FieldEquals(F(*a, c.field), *a, *b), c.equal) << c.field << ": " << c.a << " / " << c.b;
  }
  // Two nulls are equal; a null and a message are not.
  auto a = Parse(kShape, "name: \"s\"");
  EXPECT_TRUE(Schema::MessagesEqual(nullptr, nullptr));
  EXPECT_FALSE(Schema::MessagesEqual(nullptr, a.get()));
  EXPECT_TRUE(Schema::MessagesEqual(a.get(), Parse(kShape, "name: \"s\"").get()));
}

TEST(SchemaOpsTest, ClearAppendAndElementEdits) {
  auto shape = Parse(kShape, "name: \"s\" weight: 1 pair { left: 1 } sizes: [1, 2]");
  // name is the key of this type, so it alone survives.
  Schema::ClearNonKeyFields(shape.get());
  EXPECT_EQ(shape->ShortDebugString(), "name: \"s\"");

  auto src = Parse(kShape, "sizes: [7, 8] pairs { left: 7 } pairs { left: 8 }");
  auto dst = Parse(kShape, "sizes: [1, 2, 3] pairs { left: 1 }");
  const auto* sizes = F(*src, "sizes");
  const auto* pairs = F(*src, "pairs");
  // The first call copies the whole source field to the end, the second only the element at source
  // index 1, which is 8.
  Schema::AppendRepeatedField(*src, pairs, dst.get());
  Schema::AppendRepeatedElement(*src, sizes, 1, dst.get());
  EXPECT_EQ(dst->ShortDebugString(),
            "sizes: 1 sizes: 2 sizes: 3 sizes: 8 pairs { left: 1 } pairs { left: 7 } pairs { left: 8 }");
  // The first number is the source index, the second the position in the target. Source element 0
  // is 7 and lands before the 2.
  Schema::InsertRepeatedField(*src, sizes, 0, 1, dst.get());    // [1, 7, 2, 3, 8]
  // Position 5 equals the current length, which is still a valid place to insert.
  Schema::InsertRepeatedField(*src, sizes, 1, 5, dst.get());    // at the end
  Schema::RemoveRepeatedField(sizes, 0, dst.get());             // [7, 2, 3, 8, 8]
  // Overwrites target element 2 (left: 8) with source element 0 (left: 7). The next call then puts
  // source element 1 (left: 8) in front, giving 8, 1, 7, 7.
  Schema::UpdateRepeatedField(*src, pairs, 0, 2, dst.get());
  Schema::InsertRepeatedField(*src, pairs, 1, 0, dst.get());
  // Out of range: logged, nothing changes.
  Schema::RemoveRepeatedField(sizes, 5, dst.get());
  // sizes has two elements in the source, so source index 2 is one past the end.
  Schema::UpdateRepeatedField(*src, sizes, 2, 0, dst.get());
  // The target holds five elements here, so position 7 lies beyond the last valid insert position,
  // 5.
  Schema::InsertRepeatedField(*src, sizes, 0, 7, dst.get());
  EXPECT_EQ(dst->ShortDebugString(),
            "sizes: 7 sizes: 2 sizes: 3 sizes: 8 sizes: 8 "
            "pairs { left: 8 } pairs { left: 1 } pairs { left: 7 } pairs { left: 7 }");
}

}  // namespace
}  // namespace ozn::velkdb
