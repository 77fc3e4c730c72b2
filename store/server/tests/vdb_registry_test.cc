/*
 * Checks how VDbs are created, listed and deleted, against a real database. The registry works
 * through a StoreCore on that database, and Reopen rebuilds both objects over the same files, so
 * what survives it must have been stored. Put commits object writes through the same core, which
 * lets the tests see what deleting a VDb does to records and to the transaction log.
 */
#include "store/server/vdb_registry.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "store/server/schema.h"
#include "store/server/store_core.h"
#include "store/server/tests/fixture.h"
#include "store/server/updates_builder.h"

namespace ozn::velkdb {
namespace {

using test::kSwitch;
using Names = std::vector<std::pair<std::string, VDbId>>;

class VDbRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // Acts as a server restart: nothing but the files in dir_ is carried over. `highest` caps the
  // ids the registry may hand out, and a low value lets a test run out of them quickly.
  void Reopen(VDbId highest = 65535) {
    // The registry refers to the core and the core to the database, so they are torn down in that
    // order before the database is closed, and Recover runs before a registry is built on the
    // core.
    vdbs_.reset();
    core_.reset();
    if (db_.is_open()) db_.Close();
    ASSERT_TRUE(db_.Open((dir_.path() / "db").string()).ok());
    core_ = std::make_unique<StoreCore>(schema_, db_, kDefaultTxnLogSize, nullptr);
    ASSERT_TRUE(core_->Recover().ok());
    vdbs_ = std::make_unique<VDbRegistry>(schema_, db_, *core_, highest);
    ASSERT_TRUE(vdbs_->Init().ok());
  }

  // Creates as "controller", a client with the right to do so. A failure is recorded but does not
  // stop the test, which goes on with whatever id was left.
  VDbId Create(const std::string& name) {
    VDbId id = 0;
    Status status = vdbs_->CreateVDb("controller", name, &id);
    EXPECT_TRUE(status.ok()) << status.message;
    return id;
  }

  // One object write as one committed transaction with its own id. It goes through the core and
  // not straight to the database, so the log size the core tracks includes it.
  void Put(const std::string& name, const std::string& value, const VDbSet& vdbs) {
    uint64_t id = 0;
    ASSERT_TRUE(core_->GetNextTxnId(&id));
    VelkDbUpdateLog::Transaction txn(schema_, "controller", id);
    UpdatesBuilder builder(schema_, db_);
    builder.BuildPut(kSwitch, name, test::SwitchBody(name, value), vdbs);
    ObjectChanges updated, deleted;
    ASSERT_TRUE(core_->CommitTransaction(false, builder, txn, nullptr, updated, deleted).ok());
  }

  // VDbs of every stored record of the object.
  std::vector<VDbSet> RecordsOf(const std::string& name) {
    std::vector<KeyValue> records;
    std::string key = EncodeObjectKey(schema_, kSwitch, name);
    EXPECT_TRUE(db_.PrefixFilter(nullptr, key, records).ok());
    std::vector<VDbSet> out;
    // What follows the object key in a stored key is the VDb code, so cutting the key off leaves
    // just that to decode.
    for (const auto& [k, v] : records) out.push_back(RecordVDbs(std::string_view(k).substr(key.size())));
    return out;
  }

  const Schema& schema_ = test::FixtureSchema();
  ozn::testing::TempDir dir_{"vdb_registry"};
  DbAccess db_{nullptr};
  std::unique_ptr<StoreCore> core_;
  std::unique_ptr<VDbRegistry> vdbs_;
};

TEST_F(VDbRegistryTest, IdsAreTheSmallestFreeAndPersist) {
  EXPECT_EQ(vdbs_->GetVDbIds({}), (Names{{"main_vdb", 1}}));
  // The main VDb holds 1, so the first id created is 2.
  EXPECT_EQ(Create("a"), 2);
  EXPECT_EQ(Create("b"), 3);
  EXPECT_EQ(Create("c"), 4);
  ASSERT_TRUE(vdbs_->DeleteVDb("controller", std::string("b")).ok());
  EXPECT_EQ(Create("d"), 3) << "the gap is reused first";
  Reopen();
  // The list comes in id order, not name order: "d" took over id 3 and so stands before "c" with
  // 4.
  EXPECT_EQ(vdbs_->GetVDbIds({}), (Names{{"main_vdb", 1}, {"a", 2}, {"d", 3}, {"c", 4}}));
  // Names that are not in use are left out of the answer, not reported as an error; an empty
  // filter, as above, lists everything.
  EXPECT_EQ(vdbs_->GetVDbIds({"x", "main_vdb"}), (Names{{"main_vdb", 1}}));
  EXPECT_TRUE(vdbs_->GetVDbIds({"x"}).empty());
}

TEST_F(VDbRegistryTest, AReusedIdSeesNothingOfTheDeletedVDb) {
  VDbId b = Create("b");
  Put("shared", "one", {kMainVDb, b});
  Put("only-b", "two", {b});
  // Leaves two records for "moved": "three" in the main VDb and "four" in b. Deleting b must drop
  // the second and not touch the first.
  Put("moved", "three", {kMainVDb});
  Put("moved", "four", {b});
  ObjectChanges deleted;
  ASSERT_TRUE(vdbs_->DeleteVDb("controller", std::string("b"), &deleted).ok());
  // b saw "shared", "only-b" and "moved", so one deletion is reported for each, even though
  // "shared" lives on in the main VDb.
  EXPECT_EQ(deleted.size(), 3u);
  EXPECT_EQ(Create("again"), b);
  EXPECT_EQ(RecordsOf("shared"), (std::vector<VDbSet>{{kMainVDb}}));
  EXPECT_TRUE(RecordsOf("only-b").empty());
  EXPECT_EQ(RecordsOf("moved"), (std::vector<VDbSet>{{kMainVDb}}));
  // Adds up key and value bytes of the stored log entries and compares the sum with the size the
  // core keeps in memory, which would drift if creating or deleting a VDb went round the core.
  EXPECT_EQ(core_->current_log_size(), [&] {
    std::vector<KeyValue> log;
    EXPECT_TRUE(db_.PrefixFilter(nullptr, std::string(1, kTxnLogPrefix), log).ok());
    uint64_t size = 0;
    for (const auto& [k, v] : log) size += k.size() + v.size();
    return size;
  }()) << "VDb creation and deletion are logged like any transaction";
}

TEST_F(VDbRegistryTest, Refusals) {
  // With 3 as the highest id, "a" and "b" use up what the main VDb leaves free, so the next new
  // name finds none.
  Reopen(3);
  EXPECT_EQ(Create("a"), 2);
  EXPECT_EQ(Create("b"), 3);
  // The order of the checks shows in the answers. Creating "a" again reports the name as taken
  // although no id is free either, so the name is checked before an id is sought; "agent" is
  // refused for lack of rights although "a" could be deleted.
  const struct {
    bool create;
    const char* client;
    std::optional<std::string> name;
    Status::Code code;
    const char* text;
  } cases[] = {
      {true, "", std::string("x"), Status::UNAUTHENTICATED, "Unable to authenticate client. Missing client id."},
      {true, "agent", std::string("x"), Status::PERMISSION_DENIED, "agent does not have permission to create VDb"},
      {false, "agent", std::string("a"), Status::PERMISSION_DENIED, "agent does not have permission to delete VDb"},
      {true, "controller", std::nullopt, Status::INVALID_ARGUMENT, "Missing vdb_name."},
      {true, "controller", std::string("main_vdb"), Status::INVALID_ARGUMENT, "Attempt to create main VDb"},
      {false, "controller", std::string("main_vdb"), Status::INVALID_ARGUMENT, "Attempt to delete main VDb"},
      {true, "controller", std::string("a"), Status::ALREADY_EXISTS, "supplied vdb_name is already in use"},
      {true, "controller", std::string("x"), Status::RESOURCE_EXHAUSTED, "No more vdb ids available"},
      {false, "controller", std::string("x"), Status::FAILED_PRECONDITION, "supplied vdb_name is not yet in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VDbId id = 0;
    Status status = c.create ? vdbs_->CreateVDb(c.client, c.name, &id) : vdbs_->DeleteVDb(c.client, c.name);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.text);
  }
  // The main VDb, "a" and "b" are left: no refused call added or removed one.
  EXPECT_EQ(vdbs_->GetVDbIds({}).size(), 3u);
}

}  // namespace
}  // namespace ozn::velkdb
