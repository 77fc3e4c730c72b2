// Deletion of dependents over the write stream: which objects of a small
// parent/child graph a delete takes along, in which VDbs, and who may.
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "store/service/tests/read_test_support.h"

namespace ozn::velkdb {
namespace {

namespace msg = talvor::ozn::velkdb;
using test::DeleteItem;
using test::kNote;
using test::kRule;
using test::kSection;
using test::kTag;
using test::PutItem;

// "Type:key ..." of every object visible in `vdb`, in type then key order.
std::string Remaining(test::ReadServer& server, test::ReadClient& client, uint32_t vdb) {
  msg::GetRequestMsg request;
  // The objects are listed in the order the answer gives them, so the order of these types fixes
  // the order of the text that the cases compare with.
  for (const char* type : {kSection, kRule, kNote, kTag}) {
    test::ReadSchema().SetObjectType(type, request.add_object());
  }
  request.set_vdb_id(vdb);
  test::Collector<msg::GetResponseMsg> get;
  client.stub().Get(client.Context("admin"), request, &get);
  // No case expects this text, so a failed read shows up as a mismatch and cannot pass for an
  // empty VDb.
  if (!get.Wait().ok()) return "<Get failed>";
  std::string out;
  for (const auto& response : get.messages()) {
    for (const auto& object : response.object()) {
      // A type without objects still gets an entry that names the type but has no body; it stands
      // for no object.
      if (!object.has_object_body()) continue;
      const std::string type = test::ReadSchema().GetObjectType(object);
      auto message = test::ReadSchema().ParseMessage(type, object.object_body());
      const auto* key = test::ReadSchema().GetKeyField(message->GetDescriptor());
      // Takes the first letter after the last dot: a RuleMsg with key r1 becomes "R:r1". GetString
      // needs the key field to be a string.
      out += (out.empty() ? "" : " ") + type.substr(type.rfind('.') + 1, 1) + ":" +
             message->GetReflection()->GetString(*message, key);
    }
  }
  return out;
}

TEST(DeleteDependents, GraphsTable) {
  // Two separate branches: s1 has rule r1 with note n1, and s2 has r2 with n2. t1 names s1 only as
  // its second section, after an s0 that is never put. Deleting s1 with its dependents must
  // therefore take r1, n1 and t1 and leave the s2 branch whole.
  const std::vector<msg::ModifyMsg> tree = {
      PutItem(kSection, "name: 's1'"),          PutItem(kSection, "name: 's2'"),
      PutItem(kRule, "name: 'r1' section: 's1'"), PutItem(kRule, "name: 'r2' section: 's2'"),
      PutItem(kNote, "id: 'n1' rule: 'r1'"),      PutItem(kNote, "id: 'n2' rule: 'r2'"),
      PutItem(kTag, "id: 't1' sections: 's0' sections: 's1'"), PutItem(kTag, "id: 't2' sections: 's2'"),
  };
  // vdb1 and vdb2 are what must remain in each VDb after the request. In the moved-child case r1
  // already belongs to s2 when s1 is deleted, so r1 and n1 stay and only t1 goes along. In the
  // last case the refusal comes although no tag exists, and s1 must survive it.
  struct Case {
    const char* name;
    std::vector<msg::ModifyMsg> setup;
    std::vector<msg::ModifyMsg> request;
    const char* client;
    int code;
    const char* text;
    const char* vdb1;
    const char* vdb2;
  } cases[] = {
      {"without the flag only the object goes", tree, {DeleteItem(kSection, "name: 's1'")}, "admin", 0, "",
       "S:s2 R:r1 R:r2 N:n1 N:n2 T:t1 T:t2", ""},
      {"children and grandchildren, any element of a repeated key", tree,
       {DeleteItem(kSection, "name: 's1'", {}, true)}, "admin", 0, "", "S:s2 R:r2 N:n2 T:t2", ""},
      {"a leaf's delete takes nothing else", tree, {DeleteItem(kNote, "id: 'n1'", {}, true)}, "admin", 0, "",
       "S:s1 S:s2 R:r1 R:r2 N:n2 T:t1 T:t2", ""},
      {"only in the VDbs of the delete",
       {PutItem(kSection, "name: 's1'", {1, 2}), PutItem(kRule, "name: 'r1' section: 's1'", {1, 2})},
       {DeleteItem(kSection, "name: 's1'", {1}, true)}, "admin", 0, "", "", "S:s1 R:r1"},
      {"a child put earlier in the transaction",
       {PutItem(kSection, "name: 's1'")},
       {PutItem(kRule, "name: 'r3' section: 's1'"), DeleteItem(kSection, "name: 's1'", {}, true)}, "admin", 0, "",
       "", ""},
      {"a child moved to another parent earlier in the transaction", tree,
       {PutItem(kRule, "name: 'r1' section: 's2'"), DeleteItem(kSection, "name: 's1'", {}, true)}, "admin", 0, "",
       "S:s2 R:r1 R:r2 N:n1 N:n2 T:t2", ""},
      {"write right on every child type, with objects or not", {PutItem(kSection, "name: 's1'")},
       {DeleteItem(kSection, "name: 's1'", {}, true)}, "sections", rpc::Status::PERMISSION_DENIED,
       "sections does not have write permission for talvor.ozn.readtest.TagMsg", "S:s1", ""},
  };
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_FATAL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps objects from leaking into the next one and lets the new
    // VDb get id 2 every time, the number the cases use.
    test::ReadServer server;
    test::ReadClient client(server.endpoint());
    ASSERT_EQ(server.CreateVDb("two"), 2);
    // The setup is written as admin, so that a case's limited client matters only for the request
    // under test.
    ASSERT_TRUE(server.Commit("admin", c.setup).ok());
    rpc::Status status = server.Commit(c.client, c.request);
    EXPECT_EQ(status.code, c.code) << status.ToString();
    EXPECT_EQ(status.message, c.text);
    // Checked after refusals too: a rejected request must leave both VDbs as the setup made them.
    EXPECT_EQ(Remaining(server, client, 1), c.vdb1);
    EXPECT_EQ(Remaining(server, client, 2), c.vdb2);
  }
}

}  // namespace
}  // namespace ozn::velkdb
