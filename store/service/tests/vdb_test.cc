// VDb administration over RPC: who may create and delete VDbs, the ids they
// get, and that a deleted VDb takes its objects with it.
#include <gtest/gtest.h>

#include <map>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::velkdb::test {
namespace {

// Asks without naming a VDb, which the checks below rely on to list them all, and folds the
// answers into one map of name to id. A failed call is recorded by EXPECT_TRUE without stopping
// the test; the map then holds whatever arrived, so the caller's comparison can fail as well.
std::map<std::string, uint32_t> VDbs(StoreClient& client) {
  std::vector<msg::GetVDbIdResponseMsg> answers;
  EXPECT_TRUE(client.Call(&msg::VelkDb::Stub::GetVDbId, msg::GetVDbIdRequestMsg(), &answers).ok());
  std::map<std::string, uint32_t> out;
  for (const auto& answer : answers) {
    for (const auto& vdb : answer.vdb()) out[vdb.vdb_name()] = vdb.vdb_id();
  }
  return out;
}

TEST(VDbRpcs, CreateUseAndDelete) {
  ozn::testing::TempDir dir("store_vdbs");
  InProcessStore store((dir.path() / "db").string());
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  store.Serve({{endpoint, ""}});
  StoreClient agent(endpoint, "cfg-agent");
  StoreClient exporter(endpoint, "stats-exporter");

  msg::CreateVDbRequestMsg create;
  create.set_vdb_name("tenant");
  std::vector<msg::CreateVDbResponseMsg> created;
  rpc::Status refused = exporter.Call(&msg::VelkDb::Stub::CreateVDb, create, &created);
  EXPECT_EQ(refused.code, rpc::Status::PERMISSION_DENIED);
  EXPECT_EQ(refused.message, "stats-exporter does not have permission to create VDb");
  ASSERT_TRUE(agent.Call(&msg::VelkDb::Stub::CreateVDb, create, &created).ok());
  // Call replaces the vector's contents, so the one entry comes from the agent's call and not from
  // the refused one before it.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].vdb_id(), 2u);
  // Read through the exporter: a client that may not create or delete VDbs can still list them.
  EXPECT_EQ(VDbs(exporter), (std::map<std::string, uint32_t>{{"main_vdb", 1}, {"tenant", 2}}));

  // An object in the new VDb goes with it.
  const auto object = VrfInfo(5);
  msg::PutRequestMsg put = PutOf({&object});
  // Puts the object into tenant by the id checked above. The same request is sent again after the
  // deletion, when id 2 no longer names a VDb.
  put.mutable_put(0)->add_vdb_id(2);
  ASSERT_TRUE(agent.Put(put).ok());
  msg::DeleteVDbRequestMsg drop;
  drop.set_vdb_name("tenant");
  EXPECT_EQ(exporter.Call(&msg::VelkDb::Stub::DeleteVDb, drop).code, rpc::Status::PERMISSION_DENIED);
  ASSERT_TRUE(agent.Call(&msg::VelkDb::Stub::DeleteVDb, drop).ok());
  EXPECT_EQ(VDbs(agent), (std::map<std::string, uint32_t>{{"main_vdb", 1}}));
  std::vector<msg::TransactionLogUnitMsg> units;
  ASSERT_TRUE(agent.TransactionLog(units).ok());
  // Counts object ids over all the log's delete groups. One object was put into tenant, so
  // dropping the VDb must log exactly one deletion.
  size_t deleted = 0;
  for (const auto& unit : units) {
    for (const auto& d : unit.deleted()) deleted += static_cast<size_t>(d.object_id_size());
  }
  EXPECT_EQ(deleted, 1u);
  // A write to the deleted VDb is refused.
  EXPECT_FALSE(agent.Put(put).ok());
}

}  // namespace
}  // namespace ozn::velkdb::test
