/*
 * Runs ApplyOpMsg over a table of patches, each on a fresh copy of one fixture object, and
 * compares the patched object or the text of the refusal. A patch comes in two messages: a
 * ShapeOpMsg that marks which fields to change and how, and a ShapeMsg that holds the operands at
 * the same places. All rows run under one log capture, and their results are kept and checked
 * after it stops. The second test goes the other way and has AddRepeatedFieldOperation write marks
 * from operation numbers.
 */
#include "store/server/patch.h"

#include <gtest/gtest.h>

#include <iterator>
#include <utility>
#include <vector>

#include <google/protobuf/text_format.h>

#include "common/testing/log_capture.h"
#include "store/server/schema.h"
#include "store/server/tests/fixture.h"

namespace ozn::velkdb {
namespace {

constexpr char kShape[] = "talvor.ozn.storetest.ShapeMsg";
constexpr char kShapeOp[] = "talvor.ozn.storetest.ShapeOpMsg";
// sizes holds 1 twice, so that removing one match and removing both give different results. blob
// is left unset, so that a row can show a field being added.
constexpr char kFixture[] =
    R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [1, 2, 1] pairs { left: 1 } pairs { left: 2 })";

const Schema& S() { return test::FixtureSchema(); }

// Empty text gives an empty message, which is how rows without marks or without operands are
// written. Text that does not parse marks the test as failed but does not stop it.
std::unique_ptr<Message> Parse(const char* type, const std::string& text) {
  auto m = S().NewMessage(type);
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

TEST(PatchTest, EachKindOfMarkOnTheFixture) {
  // REMOVE takes out one match for each operand element. With sizes [1, 2, 1] and operands [1, 1,
  // 5], the first 1 removes the leading element and leaves [2, 1], the second leaves [2], and 5
  // matches nothing, which is no error. With the single operand 1 the result is [2, 1].
  const struct {
    // Marks on a sub-message can be narrow or whole: setting left inside pair keeps right: 2,
    // while setting self replaces all of pair, so an operand of right: 9 loses left: 1. On the top
    // object, field marks run before self: clearing weight and then setting self with weight: 3
    // ends with weight 3. An empty op changes nothing.
    const char* op;
    // What a missing operand means depends on the operation. SET then clears the field, APPEND
    // adds nothing, and INSERT and REMOVE on a list are refused. CLEAR ignores an operand that is
    // present: sizes: 5 still ends as an empty list.
    const char* value;
    // Index limits follow from the three elements in sizes. INSERT takes 0 to 3, where 3 adds at
    // the end, and UPDATE takes 0 to 2. The index 2147483648 is one more than a signed 32-bit
    // integer can hold, and it is refused with the same text as an index that was left out.
    const char* want;  // the object after the patch (a result) or the refusal's text
    // Rows that should succeed leave this out. For a refusal, only the status code and text are
    // compared, not the object.
    bool ok = true;
  } cases[] = {
      // Singular fields.
      {"weight { op: SET }", "weight: 9", R"(name: "s" colour: RED weight: 9 pair { left: 1 right: 2 } sizes: [1, 2, 1] pairs { left: 1 } pairs { left: 2 })"},
      {"weight { op: SET }", "", R"(name: "s" colour: RED pair { left: 1 right: 2 } sizes: [1, 2, 1] pairs { left: 1 } pairs { left: 2 })"},
      {"colour { op: CLEAR } blob { op: SET }", R"(blob: "b")", R"(name: "s" weight: 1.5 pair { left: 1 right: 2 } sizes: [1, 2, 1] pairs { left: 1 } pairs { left: 2 } blob: "b")"},
      {"weight { op: APPEND }", "", "Invalid operation 10 on field weight in message talvor.ozn.storetest.ShapeMsg", false},
      {"name { op: SET }", R"(name: "t")", "Cannot patch key field name of type talvor.ozn.storetest.ShapeMsg", false},
      // Nested messages: a key inside them is an ordinary field; no operand clears.
      {"pair { left { op: SET } }", "pair { left: 5 }", R"(name: "s" colour: RED weight: 1.5 pair { left: 5 right: 2 } sizes: [1, 2, 1] pairs { left: 1 } pairs { left: 2 })"},
      {"pair { right { op: SET } }", "", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 } sizes: [1, 2, 1] pairs { left: 1 } pairs { left: 2 })"},
      {"pair { self { op: SET } }", "pair { right: 9 }", R"(name: "s" colour: RED weight: 1.5 pair { right: 9 } sizes: [1, 2, 1] pairs { left: 1 } pairs { left: 2 })"},
      {"pair { self { op: CLEAR } }", "", R"(name: "s" colour: RED weight: 1.5 sizes: [1, 2, 1] pairs { left: 1 } pairs { left: 2 })"},
      {"pair { self { op: INSERT } }", "", "Invalid operation 9 for msg type talvor.ozn.storetest.PairMsg", false},
      // The whole object; self comes after the field marks.
      {"self { op: SET }", R"(name: "t" sizes: 4)", R"(name: "t" sizes: 4)"},
      {"weight { op: CLEAR } self { op: SET }", R"(name: "t" weight: 3)", R"(name: "t" weight: 3)"},
      {"self { op: CLEAR }", "", "Cannot clear top level message talvor.ozn.storetest.ShapeMsg", false},
      {"self { op: EQUALS }", "", "Invalid operation 2 for msg type talvor.ozn.storetest.ShapeMsg", false},
      {"", "", kFixture},
      // Repeated scalars.
      {"sizes { op: SET }", "sizes: 5", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: 5 pairs { left: 1 } pairs { left: 2 })"},
      {"sizes { op: SET }", "", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } pairs { left: 1 } pairs { left: 2 })"},
      {"sizes { op: CLEAR }", "sizes: 5", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } pairs { left: 1 } pairs { left: 2 })"},
      {"sizes { op: INSERT index: 0 }", "sizes: 9", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [9, 1, 2, 1] pairs { left: 1 } pairs { left: 2 })"},
      {"sizes { op: INSERT index: 3 }", "sizes: 9", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [1, 2, 1, 9] pairs { left: 1 } pairs { left: 2 })"},
      {"sizes { op: INSERT index: 4 }", "sizes: 9", "Index provided is greater than one beyond the last item in the repeated field", false},
      {"sizes { op: INSERT }", "sizes: 9", "Missing index in OpMsg", false},
      {"sizes { op: INSERT index: 2147483648 }", "sizes: 9", "Missing index in OpMsg", false},
      {"sizes { op: INSERT index: 0 }", "", "Value must contain exactly 1 element", false},
      {"sizes { op: UPDATE index: 0 }", "sizes: [8, 9]", "Value must contain exactly 1 element", false},
      {"sizes { op: UPDATE index: 2 }", "sizes: 9", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [1, 2, 9] pairs { left: 1 } pairs { left: 2 })"},
      {"sizes { op: UPDATE index: 3 }", "sizes: 9", "Index provided is greater than the size of the repeated field", false},
      {"sizes { op: APPEND }", "", kFixture},
      {"sizes { op: APPEND }", "sizes: [7, 8]", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [1, 2, 1, 7, 8] pairs { left: 1 } pairs { left: 2 })"},
      {"sizes { op: REMOVE }", "sizes: 1", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [2, 1] pairs { left: 1 } pairs { left: 2 })"},
      {"sizes { op: REMOVE }", "sizes: [1, 1, 5]", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: 2 pairs { left: 1 } pairs { left: 2 })"},
      {"sizes { op: REMOVE }", "", "Value to be removed not provided", false},
      {"sizes { op: EQUALS }", "sizes: 5", kFixture},
      // A list inside a sub-message the operand lacks has no operand elements.
      {"pair { self { op: SET } } sizes { op: INSERT index: 0 }", "", "Value must contain exactly 1 element", false},
      // Repeated messages: only self, alone.
      {"pairs { self { op: REMOVE } }", "pairs { left: 1 }", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [1, 2, 1] pairs { left: 2 })"},
      {"pairs { self { op: REMOVE } }", "pairs { left: 2 }", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [1, 2, 1] pairs { left: 1 })"},
      // Equal by bytes only: a field set to its default is not an unset one.
      {"pairs { self { op: REMOVE } }", "pairs { left: 1 right: 0 }", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [1, 2, 1] pairs { left: 1 } pairs { left: 2 })"},
      {"pairs { self { op: REMOVE } }", "pairs { left: 3 } pairs { left: 2 }", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [1, 2, 1] pairs { left: 1 })"},
      {"pairs { self { op: UPDATE index: 1 } }", "pairs { left: 7 }", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [1, 2, 1] pairs { left: 1 } pairs { left: 7 })"},
      {"pairs { self { op: INSERT index: 1 } }", "pairs { right: 7 }", R"(name: "s" colour: RED weight: 1.5 pair { left: 1 right: 2 } sizes: [1, 2, 1] pairs { left: 1 } pairs { right: 7 } pairs { left: 2 })"},
      {"pairs { self { op: SET } left { op: SET } }", "", "Repeated field patch must contain exactly one op msg", false},
      {"pairs { left { op: SET } }", "", "Repeated field patch only supports self op msg", false},
  };
  std::vector<std::pair<Status, std::string>> results;
  ozn::testing::LogCapture capture;
  for (const auto& c : cases) {
    // Every row starts from the unpatched fixture, so rows do not depend on each other and can be
    // added or moved freely.
    auto target = Parse(kShape, kFixture);
    auto op = Parse(kShapeOp, c.op);
    auto value = Parse(kShape, c.value);
    Status status = ApplyOpMsg(S(), *op, value.get(), target.get(), nullptr, nullptr);
    // The target is gone at the end of this round, so its text is kept for the checks below.
    results.emplace_back(status, target->ShortDebugString());
  }
  std::string log = capture.Stop();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& [status, result] = results[i];
    SCOPED_TRACE(std::string(c.op) + " / " + c.value);
    if (c.ok) {
      EXPECT_TRUE(status.ok()) << status.message;
      // The wanted text is parsed and printed again, so the field order and list style used in a
      // row do not matter, only the message it describes.
      EXPECT_EQ(result, Parse(kShape, c.want)->ShortDebugString());
    } else {
      // Every refusal in the table has this same code, so the text alone tells which rule was hit.
      EXPECT_EQ(status.code, Status::INVALID_ARGUMENT);
      EXPECT_EQ(status.message, c.want);
    }
  }
  // Refusals of marks are logged with their text; list-position refusals are not.
  EXPECT_EQ(ozn::testing::CountOf(log, "Cannot patch key field name of type"), 1u);
  // Two rows are refused with this text, and neither may log it.
  EXPECT_EQ(ozn::testing::CountOf(log, "Missing index in OpMsg"), 0u);
}

TEST(PatchTest, RecordsRepeatedFieldOperations) {
  auto op = S().NewMessage(kShapeOp);
  const auto* d = op->GetDescriptor();
  ozn::testing::LogCapture capture;
  // The third argument is the operation number and the fourth the index: 9 with 0 is recorded as
  // INSERT at index 0, and 12 with 2 below as UPDATE at index 2. The second call on sizes adds
  // another mark after the first instead of replacing it.
  AddRepeatedFieldOperation(S(), d->FindFieldByName("sizes"), 9, 0, op.get());
  AddRepeatedFieldOperation(S(), d->FindFieldByName("sizes"), 12, 2, op.get());
  // pairs is a list of messages, so its mark is wrapped in self, the one form that ApplyOpMsg
  // accepts for such lists. Operation 11 is REMOVE.
  AddRepeatedFieldOperation(S(), d->FindFieldByName("pairs"), 11, 1, op.get());
  // weight is not a list: the call logs its complaint and records nothing.
  AddRepeatedFieldOperation(S(), d->FindFieldByName("weight"), 7, 0, op.get());
  AddRepeatedFieldOperation(S(), d->FindFieldByName("sizes"), 99, 5, op.get());  // no such operation
  std::string log = capture.Stop();
  // The unknown operation 99 must leave no trace either, not even an empty sizes entry.
  EXPECT_EQ(op->ShortDebugString(),
            "sizes { op: INSERT index: 0 } sizes { op: UPDATE index: 2 } pairs { self { op: REMOVE index: 1 } }");
  EXPECT_EQ(ozn::testing::CountOf(log, "Provided field is not a repeated field"), 1u);
}

}  // namespace
}  // namespace ozn::velkdb
