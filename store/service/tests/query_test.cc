// Query statements over a small store: where clauses of every operation and
// field kind, selections, sort orders, VDb visibility and the refusals, as
// one table; then Get and Query over a real connection.
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "store/service/identity.h"
#include "store/service/tests/read_test_support.h"

namespace ozn::velkdb {
namespace {

namespace msg = talvor::ozn::velkdb;
using test::Body;
using test::kRule;
using test::kSection;

// Rule operation texts are built as this type and rule values as kRule, so one clause pairs two
// messages: "priority { op: EQUALS }" of this type with "priority: 5" of the rule type.
constexpr char kRuleOp[] = "talvor.ozn.readtest.RuleOpMsg";
// A length that runs past the end: no message parses from it.
const char* const kGarbage = "\x0a\x7f";

// gtest builds a new fixture for each test, so each one starts its own server on an empty store
// and fills it again in SetUp.
class QueryTest : public ::testing::Test {
 protected:
  // Creation order matters here. The first VDb must get id 2, and the table then writes 3 as a
  // plain number for the second one. The same member takes both ids, so after SetUp it holds only
  // that of "third".
  void SetUp() override {
    three_ = server_.CreateVDb("three");
    ASSERT_EQ(three_, 2);
    three_ = server_.CreateVDb("third");
    // Only r1 has a weight, a nested pair, an element in pairs and two tags, so a row that expects
    // r1 alone often rests on one of these. Its priority of 5 is shared with r3 to give the sort
    // rows a tie.
    ASSERT_TRUE(server_.Put(kRule,
                           "name: 'r1' section: 's1' priority: 5 level: HIGH tags: 'a' tags: 'b' "
                           "inner { label: 'x' code: 1 pair { left: 1 right: 2 } } pairs { left: 1 } "
                           "weight: 1.5 secret: 'pw'")
                    .ok());
    // r2 has inner without pair and just one of r1's two tags, which separates the rows that ask
    // for one tag from those that ask for several.
    ASSERT_TRUE(server_.Put(kRule, "name: 'r2' section: 's1' priority: 3 level: LOW tags: 'b' "
                                  "inner { label: 'y' code: 2 }").ok());
    // r3 sets neither tags, inner nor weight. It stands for the absent side in the presence,
    // nested sort and unset equality rows.
    ASSERT_TRUE(server_.Put(kRule, "name: 'r3' section: 's2' priority: 5 level: MID").ok());
    // r4 is put in the second VDb alone. Rows that read VDb 1 must not return it, even when they
    // look it up by its key.
    ASSERT_TRUE(server_.Put(kRule, "name: 'r4' section: 's2' priority: 9", {three_}).ok());
    ASSERT_TRUE(server_.Put(kSection, "name: 's1'").ok());
  }

  // Calls the read service directly, without RPC, but on the server's own thread, where the served
  // calls run too. Run blocks until the job has finished, so the references the lambda captures
  // stay valid and status is set before it is returned.
  Status RunQuery(const std::string& client, const msg::QueryRequestMsg& request, VDbId vdb,
                  std::vector<msg::QueryResponseMsg>& responses) {
    Status status;
    server_.Run([&] { status = server_.store().reads().RunQuery(client, request, vdb, responses); });
    return status;
  }

  test::ReadServer server_;
  VDbId three_ = 0;
};

// Null: the field is absent; kGarbage: bytes that do not parse.
struct Row {
  // Goes into the failure trace, so it should tell the row apart from its neighbours.
  const char* name;
  // Null and "" differ: "" sets the field to the bytes of an empty message, while null leaves it
  // unset. If this and where_value are both null, the statement gets no where clause at all.
  const char* where_op;
  const char* where_value;
  // Null leaves the statement without a select, and likewise without a sort for the next field.
  const char* select = nullptr;
  const char* sort = nullptr;
  // Rule names in answer order, or the refusal's text.
  const char* expected = "";
  // Text of each returned body, " | " between them; checked when set.
  const char* bodies = nullptr;
  // The default is the VDb in which the table expects r1, r2 and r3; the rows about r4 pass 3.
  VDbId vdb = 1;
  const char* client = "admin";
  // Decides how expected is read: with SUCCESS it is a list of rule names, with any other code the
  // exact text of the refusal.
  int code = Status::SUCCESS;
};

// Turns a row into a request with a single statement. Only the parts the row sets are filled in,
// so the refusals for missing parts can be reached by passing null.
msg::QueryRequestMsg Request(const Row& row, const std::string& type = kRule) {
  msg::QueryRequestMsg request;
  msg::StatementMsg* statement = request.mutable_object();
  test::ReadSchema().SetObjectType(type, statement);
  // Compares the pointers, not the characters, so a row must pass kGarbage itself to get the raw
  // bytes. Other text goes through Body, which throws if the fixture text is wrong, so a typo in a
  // row is not mistaken for a refusal by the store.
  auto bytes = [](const char* text, const std::string& of) {
    return text == kGarbage ? std::string(kGarbage) : Body(of, text);
  };
  // One of the two is enough to add the clause. That gives the rows "where without op_msg" and
  // "where without value" a clause with one half missing.
  if (row.where_op != nullptr || row.where_value != nullptr) {
    msg::WhereMsg* where = statement->add_where();
    if (row.where_op) where->set_op_msg(bytes(row.where_op, kRuleOp));
    if (row.where_value) where->set_value(bytes(row.where_value, kRule));
  }
  // Select and sort are written in the same operation type as the where clause; only the op values
  // differ.
  if (row.select) statement->mutable_select()->set_op_msg(bytes(row.select, kRuleOp));
  if (row.sort) statement->mutable_sort_by()->set_op_msg(bytes(row.sort, kRuleOp));
  return request;
}

// All rows run against the one store that SetUp filled, so a new object there changes the expected
// names of every row that scans its VDb.
TEST_F(QueryTest, StatementsSelectProjectAndOrder) {
  // Two orders worked out: priority descending gives r1 and r3 with 5 before r2 with 3, and the
  // ascending name settles the tie, hence "r1 r3 r2". Level ascending gives LOW, MID, HIGH, hence
  // "r2 r3 r1"; sorting the enum by its names would have put HIGH first.
  const Row rows[] = {
      {"empty where: every object of the VDb", "", "", nullptr, nullptr, "r1 r2 r3"},
      {"key lookup", "name { op: EQUALS }", "name: 'r2'", nullptr, nullptr, "r2"},
      {"key lookup of an object of another VDb", "name { op: EQUALS }", "name: 'r4'", nullptr, nullptr, ""},
      {"key lookup in that VDb", "name { op: EQUALS }", "name: 'r4'", nullptr, nullptr, "r4", nullptr, 3},
      {"scan in that VDb", "", "", nullptr, nullptr, "r4", nullptr, 3},
      {"equals", "priority { op: EQUALS }", "priority: 5", nullptr, nullptr, "r1 r3"},
      {"not equals", "priority { op: NOT_EQUALS }", "priority: 5", nullptr, nullptr, "r2"},
      {"equals unset in both", "weight { op: EQUALS }", "", nullptr, nullptr, "r2 r3"},
      {"not equals needs both", "weight { op: NOT_EQUALS }", "", nullptr, nullptr, ""},
      {"enum equals", "level { op: EQUALS }", "level: HIGH", nullptr, nullptr, "r1"},
      {"present, not on an empty list", "tags { op: IS_PRESENT }", "", nullptr, nullptr, "r1 r2"},
      {"contains one", "tags { op: CONTAINS_ONE }", "tags: 'a' tags: 'z'", nullptr, nullptr, "r1"},
      {"contains one of nothing", "tags { op: CONTAINS_ONE }", "", nullptr, nullptr, ""},
      {"contains all counts duplicates", "tags { op: CONTAINS_ALL }", "tags: 'b' tags: 'b'", nullptr, nullptr, "r1"},
      {"contains all", "tags { op: CONTAINS_ALL }", "tags: 'b'", nullptr, nullptr, "r1 r2"},
      {"list equality keeps order", "tags { op: EQUALS }", "tags: 'b' tags: 'a'", nullptr, nullptr, ""},
      {"list equality", "tags { op: EQUALS }", "tags: 'a' tags: 'b'", nullptr, nullptr, "r1"},
      {"self not equals, absent in the object", "inner { self { op: NOT_EQUALS } }", "inner { label: 'z' }", nullptr,
       nullptr, "r1 r2 r3"},
      {"self equals", "inner { self { op: EQUALS } }", "inner { label: 'y' code: 2 }", nullptr, nullptr, "r2"},
      {"nested field", "inner { label { op: EQUALS } }", "inner { label: 'x' }", nullptr, nullptr, "r1"},
      {"two levels down", "inner { pair { left { op: EQUALS } } }", "inner { pair { left: 1 } }", nullptr, nullptr,
       "r1"},
      {"repeated messages by whole elements", "pairs { self { op: CONTAINS_ONE } }", "pairs { left: 1 }", nullptr,
       nullptr, "r1"},
      {"repeated messages by a sub-field", "pairs { left { op: EQUALS } }", "pairs { left: 1 }", nullptr, nullptr,
       ""},
      {"unsupported operation", "priority { op: CONTAINS_ONE }", "priority: 5", nullptr, nullptr, ""},
      {"select keeps keys and the field", "priority { op: EQUALS }", "priority: 5", "priority { op: SELECT }",
       nullptr, "r1 r3", "name: \"r1\" priority: 5 | name: \"r3\" priority: 5"},
      {"select of a field few objects have", "", "", "weight { op: SELECT }", nullptr, "r1",
       "name: \"r1\" weight: 1.5"},
      {"select two levels down keeps each level's key", "name { op: EQUALS }", "name: 'r1'",
       "inner { pair { left { op: SELECT } } }", nullptr, "r1", "name: \"r1\" inner { pair { left: 1 } code: 1 }"},
      {"select with self is whole", "name { op: EQUALS }", "name: 'r2'", "self { op: SELECT } level { op: SELECT }",
       nullptr, "r2", "name: \"r2\" section: \"s1\" priority: 3 level: LOW tags: \"b\" inner { label: \"y\" code: 2 }"},
      {"sort descending, ties by the secondary", "", "", nullptr,
       "priority { op: DESCENDING } name { op: SECONDARY_ASCENDING }", "r1 r3 r2"},
      {"sort by an enum", "", "", nullptr, "level { op: ASCENDING }", "r2 r3 r1"},
      {"sort by a nested field, absent as default", "", "", nullptr, "inner { label { op: DESCENDING } }",
       "r2 r1 r3"},
      {"sort by self", "", "", nullptr, "self { op: DESCENDING }", "r3 r2 r1"},
      // Refusals, one per text.
      {"only a secondary", "", "", nullptr, "name { op: SECONDARY_ASCENDING }",
       "SortByMsg does not contain ASCENDING/DESCENDING operation", nullptr, 1, "admin", Status::INVALID_ARGUMENT},
      {"two primaries", "", "", nullptr, "self { op: ASCENDING } priority { op: DESCENDING }",
       "SortByMsg contains multiple ASCENDING/DESCENDING operations", nullptr, 1, "admin", Status::INVALID_ARGUMENT},
      {"two secondaries", "", "", nullptr,
       "name { op: ASCENDING } priority { op: SECONDARY_ASCENDING } level { op: SECONDARY_DESCENDING }",
       "SortByMsg contains multiple SECONDARY_ASCENDING/SECONDARY_DESCENDING operations", nullptr, 1, "admin",
       Status::INVALID_ARGUMENT},
      {"sort on a repeated field", "", "", nullptr, "pairs { left { op: ASCENDING } }",
       "sort_by field is not allowed on repeated field", nullptr, 1, "admin", Status::INVALID_ARGUMENT},
      {"sort with another operation", "", "", nullptr, "priority { op: EQUALS }",
       "SortByMsg contains non-SORT operation", nullptr, 1, "admin", Status::INVALID_ARGUMENT},
      {"sort that does not parse", "", "", nullptr, kGarbage,
       "Unable to parse SortByMsg for object type talvor.ozn.readtest.RuleMsg", nullptr, 1, "admin",
       Status::INVALID_ARGUMENT},
      {"where op that does not parse", kGarbage, "", nullptr, nullptr, "Invalid op_msg while decoding WhereMsg",
       nullptr, 1, "admin", Status::INVALID_ARGUMENT},
      {"where value that does not parse", "", kGarbage, nullptr, nullptr, "Invalid value while decoding WhereMsg",
       nullptr, 1, "admin", Status::INVALID_ARGUMENT},
      {"no where clause", nullptr, nullptr, nullptr, nullptr, "where clause not provided", nullptr, 1, "admin",
       Status::INVALID_ARGUMENT},
      {"where without op_msg", nullptr, "", nullptr, nullptr, "op_msg not provided", nullptr, 1, "admin",
       Status::INVALID_ARGUMENT},
      {"where without value", "", nullptr, nullptr, nullptr, "value not provided", nullptr, 1, "admin",
       Status::INVALID_ARGUMENT},
      {"key lookup without the key", "name { op: EQUALS }", "priority: 1", nullptr, nullptr,
       "object id missing from value", nullptr, 1, "admin", Status::INVALID_ARGUMENT},
      {"no read right", "", "", nullptr, nullptr,
       "nobody does not have read permission for talvor.ozn.readtest.RuleMsg", nullptr, 1, "nobody",
       Status::PERMISSION_DENIED},
  };
  // The refusals in the table are expected, so logging below FATAL is held back while the rows
  // run.
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_FATAL);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<msg::QueryResponseMsg> responses;
    Status status = RunQuery(row.client, Request(row), row.vdb, responses);
    // A refusal must match in code and in its whole text, and must leave no response behind, not
    // even a partial one.
    if (row.code != Status::SUCCESS) {
      EXPECT_EQ(status.code, row.code);
      EXPECT_EQ(status.message, row.expected);
      EXPECT_TRUE(responses.empty());
      continue;
    }
    // An ASSERT ends the whole test, so the rows after this one do not run, whereas a failed
    // EXPECT lets the loop go on.
    ASSERT_TRUE(status.ok()) << status.message;
    std::string names, bodies;
    // Names are joined across all responses in the order they came, so the check does not depend
    // on how the objects are split over messages.
    for (const auto& response : responses) {
      for (const auto& object : response.object()) {
        // Parsing as kRule fits each row because Request is called with its default type.
        auto message = test::ReadSchema().ParseMessage(kRule, object.object_body());
        ASSERT_TRUE(message);
        // The name is read by reflection, through the descriptor of the parsed message. This works
        // for projected bodies too, since the select rows expect the key to be kept.
        names += (names.empty() ? "" : " ") + message->GetReflection()->GetString(
                                                   *message, message->GetDescriptor()->FindFieldByName("name"));
        bodies += (bodies.empty() ? "" : " | ") + message->ShortDebugString();
      }
    }
    EXPECT_EQ(names, row.expected);
    // Most rows check only which objects came and in what order; the select rows also check what
    // is left in each body.
    if (row.bodies) {
      EXPECT_EQ(bodies, row.bodies);
    }
  }
}

// Covers the two refusals that come before any clause is looked at, which the table can't reach
// because Request always sets a statement and a type.
TEST_F(QueryTest, UnknownTypeAndMissingStatement) {
  msg::QueryRequestMsg request;
  std::vector<msg::QueryResponseMsg> responses;
  Status status = RunQuery("admin", request, 1, responses);
  EXPECT_EQ(status.message, "ObjectSelectionMsg not provided");
  // Creates the statement but leaves its type unset. The added clause has no op_msg either, yet
  // the expected refusal names the type, so this also fixes the order of the checks.
  request.mutable_object()->add_where();
  status = RunQuery("admin", request, 1, responses);
  EXPECT_EQ(status.code, Status::INVALID_ARGUMENT);
  // rfind with position 0 tests for a prefix; what follows the prefix is left open and printed on
  // failure.
  EXPECT_EQ(status.message.rfind("Unrecognized object type ", 0), 0u) << status.message;
}

}  // namespace
}  // namespace ozn::velkdb
