// Get and Query over a real connection: what each entry carries, the
// order and de-duplication of entries, batching, and the refusals of the
// caller and the VDb.
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "store/service/tests/read_test_support.h"

namespace ozn::velkdb {
namespace {

namespace msg = talvor::ozn::velkdb;
using test::Body;
using test::kRule;
using test::kSection;

// Each test gets its own fixture, so it starts from a new server that holds just the two rules put
// by SetUp.
class GetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Commit("admin", {test::PutItem(kRule, "name: 'r1' priority: 1"),
                                         test::PutItem(kRule, "name: 'r2' priority: 2")})
                    .ok());
  }

  // With empty text only the type is set, which asks for all objects of that type; otherwise the
  // embedded id narrows the request to one key.
  msg::ObjectRequestMsg Key(const std::string& type, const std::string& text) {
    msg::ObjectRequestMsg object;
    test::ReadSchema().SetObjectType(type, &object);
    if (!text.empty()) object.set_embedded_id(Body(type, text));
    return object;
  }

  // One line per entry: "<type name> <body text>", batches separated by "|".
  std::string Entries(const std::vector<msg::GetResponseMsg>& responses) {
    std::string out;
    for (const auto& response : responses) {
      if (!out.empty()) out += " | ";
      for (int i = 0; i < response.object_size(); ++i) {
        const auto& object = response.object(i);
        const std::string type = test::ReadSchema().GetObjectType(object);
        // The package is cut off, leaving "RuleMsg". An entry without a body prints as the bare
        // type name, which is how the cases show that something was asked for but not found.
        out += (i ? "; " : "") + type.substr(type.rfind('.') + 1);
        if (object.has_object_body()) out += " " + test::Text(type, object.object_body());
      }
    }
    return out;
  }

  // The server must be declared before the client: members are built in this order, and the client
  // needs the endpoint. They are destroyed in reverse, so the client goes first.
  test::ReadServer server_;
  test::ReadClient client_{server_.endpoint()};
};

TEST_F(GetTest, EntriesByKeyAndTypeEachObjectOnce) {
  // Keys are answered in request order, r2 before r1 in the third case. In the last one the type
  // is requested first, yet r2 comes first in a batch of its own, and the type's batch then holds
  // only r1.
  struct Case {
    const char* name;
    std::vector<msg::ObjectRequestMsg> objects;
    const char* expected;
  } cases[] = {
      {"an id without a visible object", {Key(kRule, "name: 'zz'")}, "RuleMsg"},
      {"a type without objects, twice", {Key(kSection, ""), Key(kSection, "")}, "SectionMsg"},
      {"one object twice and another", {Key(kRule, "name: 'r2'"), Key(kRule, "name: 'r2'"), Key(kRule, "name: 'r1'")},
       "RuleMsg name: \"r2\" priority: 2; RuleMsg name: \"r1\" priority: 1"},
      {"key requests first, the type skips them", {Key(kRule, ""), Key(kRule, "name: 'r2'")},
       "RuleMsg name: \"r2\" priority: 2 | RuleMsg name: \"r1\" priority: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msg::GetRequestMsg request;
    for (const auto& object : c.objects) *request.add_object() = object;
    test::Collector<msg::GetResponseMsg> get;
    client_.stub().Get(client_.Context("admin"), request, &get);
    ASSERT_TRUE(get.Wait().ok());
    EXPECT_EQ(Entries(get.messages()), c.expected);
  }
}

TEST_F(GetTest, RefusalsOfCallerRequestAndVDb) {
  // text is the expected start of the message, and an empty vdb leaves vdb_id out of the request.
  // The clients differ because the reader may read rules but not sections.
  struct Case {
    const char* name;
    const char* client;
    std::vector<msg::ObjectRequestMsg> objects;
    std::optional<uint32_t> vdb;
    int code;
    std::string text;
  } cases[] = {
      {"no client id", "", {Key(kRule, "")}, {}, rpc::Status::UNAUTHENTICATED,
       "Unable to authenticate client. Missing client id."},
      {"no object request", "admin", {}, {}, rpc::Status::INVALID_ARGUMENT, "Missing object request for GET request"},
      {"no read right", "reader", {Key(kSection, "")}, {}, rpc::Status::PERMISSION_DENIED,
       "reader does not have read permission for talvor.ozn.readtest.SectionMsg"},
      {"id without key", "admin", {Key(kRule, "priority: 1")}, {}, rpc::Status::INVALID_ARGUMENT,
       "Unable to extract id for object type "},
      {"VDb not in use", "admin", {Key(kRule, "")}, 9u, rpc::Status::FAILED_PRECONDITION, "no mapping for vdb_id found"},
      // 65537 would be VDb 1 in 16 bits: it names no VDb.
      {"VDb id past 16 bits", "admin", {Key(kRule, "")}, 65537u, rpc::Status::FAILED_PRECONDITION,
       "no mapping for vdb_id found"},
  };
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_FATAL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msg::GetRequestMsg request;
    for (const auto& object : c.objects) *request.add_object() = object;
    if (c.vdb) request.set_vdb_id(*c.vdb);
    test::Collector<msg::GetResponseMsg> get;
    client_.stub().Get(client_.Context(c.client), request, &get);
    rpc::Status status = get.Wait();
    EXPECT_EQ(status.code, c.code);
    // Compares only as many characters as the case gives, since the message for an id without a
    // key goes on after the quoted part.
    EXPECT_EQ(status.message.substr(0, c.text.size()), c.text);
    // A refusal must come before any data: not even an empty message may precede the status.
    EXPECT_TRUE(get.messages().empty());
  }
}

TEST_F(GetTest, LargeAnswersComeInBatchesOfAboutAMegabyte) {
  // Two blobs alone make 1000000 bytes, just past the 999999 mark, so a batch is full after two
  // large objects.
  const std::string blob(500000, 'x');
  // Five bodies of about 500 kB: two per batch, the third closes past 999999.
  std::vector<msg::ModifyMsg> big;
  for (int i = 0; i < 5; ++i) {
    big.push_back(test::PutItem(kRule, "name: 'b" + std::to_string(i) + "' secret: '" + blob + "'"));
  }
  ASSERT_TRUE(server_.Commit("admin", big).ok());
  msg::GetRequestMsg request;
  *request.add_object() = Key(kRule, "");
  test::Collector<msg::GetResponseMsg> get;
  client_.stub().Get(client_.Context("admin"), request, &get);
  ASSERT_TRUE(get.Wait().ok());
  std::vector<int> sizes;
  for (const auto& response : get.messages()) sizes.push_back(response.object_size());
  // Seven rules in key order: b0 and b1, then b2 and b3, then b4 with the small r1 and r2 from
  // SetUp, which fit into the last batch.
  EXPECT_EQ(sizes, (std::vector<int>{2, 2, 3}));

  msg::QueryRequestMsg query;
  test::ReadSchema().SetObjectType(kRule, query.mutable_object());
  // This single condition selects every rule, so Query has the same seven objects to split and
  // must cut them as Get did.
  query.mutable_object()->add_where()->set_op_msg("");
  query.mutable_object()->mutable_where(0)->set_value("");
  test::Collector<msg::QueryResponseMsg> answer;
  client_.stub().Query(client_.Context("admin"), query, &answer);
  ASSERT_TRUE(answer.Wait().ok());
  sizes.clear();
  for (const auto& response : answer.messages()) sizes.push_back(response.object_size());
  EXPECT_EQ(sizes, (std::vector<int>{2, 2, 3}));
}

// The rules have priorities 1 and 2, so a condition of 7 matches neither. Unlike Get, which names
// the type in an entry without a body, Query answers with a message that holds no entry.
TEST_F(GetTest, QueryThatSelectsNothingAnswersOneEmptyMessage) {
  msg::QueryRequestMsg query;
  test::ReadSchema().SetObjectType(kRule, query.mutable_object());
  msg::WhereMsg* where = query.mutable_object()->add_where();
  where->set_op_msg(Body("talvor.ozn.readtest.RuleOpMsg", "priority { op: EQUALS }"));
  where->set_value(Body(kRule, "priority: 7"));
  test::Collector<msg::QueryResponseMsg> answer;
  client_.stub().Query(client_.Context("reader"), query, &answer);
  rpc::Status status = answer.Wait();
  ASSERT_TRUE(status.ok()) << status.ToString();
  // Asserted, not just expected, because the next line indexes the first message.
  ASSERT_EQ(answer.messages().size(), 1u);
  EXPECT_EQ(answer.messages()[0].object_size(), 0);
}

}  // namespace
}  // namespace ozn::velkdb
