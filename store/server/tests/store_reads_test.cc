/*
 * Fills a store through real commits and then checks its two read paths: streaming the transaction
 * log and computing the Merkle tree of a VDb. Log reads are checked for the order of units, the
 * cut between response messages and the refusals. Tree reads are checked first at the level of
 * block digests, against hashes computed here from the expected bodies, and then by comparing
 * roots. The database, core and VDb registry are rebuilt together in that order, so a test can
 * restart the store on the same data.
 */
#include "store/server/store_reads.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "store/server/schema.h"
#include "store/server/store_core.h"
#include "store/server/tests/fixture.h"
#include "store/server/updates_builder.h"
#include "store/server/vdb_registry.h"

namespace ozn::velkdb {
namespace {

namespace msg = talvor::ozn::velkdb;
using test::kPort;
using test::kSwitch;

using Certificates = std::unordered_map<std::string, std::string>;
// Without a digest the caller presents no certificate. The certificate map is passed as a pointer
// and not owned, so it has to outlive the returned caller.
ReadCaller Who(std::string id, std::optional<std::string> digest = std::nullopt,
               const Certificates* certificates = nullptr) {
  return {std::move(id), std::move(digest), certificates};
}

class StoreReadsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(kDefaultTxnLogSize); }

  // The registry is built on the core and the core on the database, so they are torn down from the
  // top before the database closes and built again from the bottom. Data in the directory stays.
  void Reopen(uint64_t max_log_size) {
    vdbs_.reset();
    core_.reset();
    if (db_.is_open()) db_.Close();
    ASSERT_TRUE(db_.Open((dir_.path() / "db").string()).ok());
    core_ = std::make_unique<StoreCore>(schema_, db_, max_log_size, nullptr);
    ASSERT_TRUE(core_->Recover().ok());
    vdbs_ = std::make_unique<VDbRegistry>(schema_, db_, *core_);
    ASSERT_TRUE(vdbs_->Init().ok());
  }

  // One transaction putting (type, id, body) into `vdbs`; the log size of its units.
  uint64_t Put(const char* type, const std::string& id, const std::string& body, const VDbSet& vdbs = {kMainVDb}) {
    uint64_t txn_id = 0;
    EXPECT_TRUE(core_->GetNextTxnId(&txn_id));
    VelkDbUpdateLog::Transaction txn(schema_, "controller", txn_id);
    UpdatesBuilder builder(schema_, db_);
    builder.BuildPut(type, id, body, vdbs);
    msg::PutRequestMsg request;
    request.add_put()->mutable_object()->set_object_body(body);
    VelkDbUpdateLog::AddRequest(txn, request);
    ObjectChanges updated, deleted;
    uint64_t bytes = 0;
    Status status = core_->CommitTransaction(false, builder, txn, nullptr, updated, deleted, &bytes);
    EXPECT_TRUE(status.ok()) << status.message;
    return bytes;
  }
  uint64_t PutSwitch(const std::string& name, const std::string& value, const VDbSet& vdbs = {kMainVDb}) {
    return Put(kSwitch, name, test::SwitchBody(name, value), vdbs);
  }

  // Unit sizes per response message.
  Status ReadLog(std::vector<std::vector<size_t>>& messages, std::vector<uint64_t>* txn_ids = nullptr,
                 const ReadCaller& caller = Who("controller")) {
    return GetTransactionLogs(schema_, db_, caller, {}, [&](const msg::GetTransactionLogsResponseMsg& r) {
      messages.emplace_back();
      for (const std::string& unit : r.txn_log_unit()) {
        messages.back().push_back(unit.size());
        msg::TransactionLogUnitMsg parsed;
        EXPECT_TRUE(parsed.ParseFromString(unit));
        // Only a transaction's first unit carries its header.
        if (txn_ids != nullptr && parsed.has_transaction_id()) {
          txn_ids->push_back(parsed.transaction_id());
        }
      }
    });
  }

  // Returns the serialized root, so two trees can be compared as strings, and an empty string when
  // the response has no root.
  std::string Root(const std::string& client = "controller", VDbId vdb = kMainVDb) {
    msg::GetMerkleTreeRequestMsg request;
    request.set_vdb_id(vdb);
    msg::GetMerkleTreeResponseMsg response;
    Status status = GetMerkleTree(schema_, db_, *vdbs_, Who(client), request, &response);
    EXPECT_TRUE(status.ok()) << status.message;
    return response.has_root() ? response.root().SerializeAsString() : "";
  }

  // Finished digests per block.
  std::map<uint32_t, std::string> Digests(const std::string& client, VDbId vdb) {
    // The blocks come back as open hash states that can still take input. blake2b_final closes a
    // state, so each one is finished exactly once here.
    MerkleTree::BlockStates blocks;
    EXPECT_TRUE(ComputeBlockDigests(schema_, db_, client, vdb, blocks).ok());
    std::map<uint32_t, std::string> out;
    for (auto& [id, state] : blocks) {
      uint8_t hash[kMerkleHashLength];
      blake2b_final(state.get(), hash, sizeof hash);
      out[id] = std::string(reinterpret_cast<char*>(hash), sizeof hash);
    }
    return out;
  }

  // One-shot hash without a key, hence the null pointer and the length 0. It must give the same
  // digest as feeding the same bytes to a state in pieces, which is what the block test relies on.
  static std::string Blake(const std::string& data) {
    uint8_t hash[kMerkleHashLength];
    blake2b(hash, data.data(), nullptr, kMerkleHashLength, data.size(), 0);
    return std::string(reinterpret_cast<char*>(hash), sizeof hash);
  }

  std::string PortBody(uint32_t id) {
    auto port = schema_.NewMessage(kPort);
    port->GetReflection()->SetUInt32(port.get(), port->GetDescriptor()->FindFieldByName("id"), id);
    return port->SerializeAsString();
  }
  // Derives the key from the body as the store does, so tests need not repeat the key encoding.
  std::string PortId(uint32_t id) { return schema_.GetObjectIdFromBody(kPort, PortBody(id)); }

  const Schema& schema_ = test::FixtureSchema();
  testing::TempDir dir_{"store_reads"};
  DbAccess db_{nullptr};
  std::unique_ptr<StoreCore> core_;
  std::unique_ptr<VDbRegistry> vdbs_;
};

// Each log unit holds one transaction here; the log keeps the newest ones
// that fit and is read back oldest first, also after a restart.
TEST_F(StoreReadsTest, LogReadsBackTheTransactionsItKeeps) {
  // The cases build on each other: each one reopens the store with the log the last one left, and
  // ids keep counting. After four transactions, a limit of three units and two more commits leave
  // 4, 5 and 6.
  std::vector<std::vector<size_t>> messages;
  ASSERT_TRUE(ReadLog(messages).ok());
  EXPECT_TRUE(messages.empty());  // empty log: the stream just ends

  const uint64_t unit = PutSwitch("s9", "v9");  // every transaction here is this size
  struct Case {
    uint64_t max_log_size;
    int more_commits;
    std::vector<uint64_t> ids;
  } cases[] = {
      {kDefaultTxnLogSize, 3, {1, 2, 3, 4}},
      {unit * 3, 2, {4, 5, 6}},  // exactly three fit
      {unit * 3 - 1, 1, {6, 7}},  // one byte short of three
      {unit, 1, {8}},
  };
  for (const Case& c : cases) {
    Reopen(c.max_log_size);
    // Names and values stay two characters long, like "s9" and "v9" above. Longer ones would
    // change the record size and with it how many fit.
    for (int i = 0; i < c.more_commits; ++i) PutSwitch("s" + std::to_string(i), "v" + std::to_string(i));
    std::vector<uint64_t> ids;
    messages.clear();
    ASSERT_TRUE(ReadLog(messages, &ids).ok());
    SCOPED_TRACE(c.max_log_size);
    EXPECT_EQ(ids, c.ids);
    // The kept units are far below the size at which a response is cut, so they arrive in one
    // message.
    ASSERT_EQ(messages.size(), 1u);
  }
}

// Responses are cut once they hold more than 999999 unit bytes.
TEST_F(StoreReadsTest, LogResponsesAreCutAfterAMegabyte) {
  // The check comes after a unit has been added, so a message may exceed the limit and a unit is
  // never split. 600000 + 500000 stays together and the next 300 bytes start a new message; 999979
  // + 20 is 999999, which is not over.
  struct Case {
    std::vector<size_t> units;
    std::vector<std::vector<size_t>> messages;
  } cases[] = {
      {{600000, 500000}, {{600000, 500000}}},
      {{600000, 500000, 300}, {{600000, 500000}, {300}}},
      {{999979, 20}, {{999979, 20}}},  // 999999 bytes: not yet over
      {{1000000, 20, 30}, {{1000000}, {20, 30}}},
      {{1200000}, {{1200000}}},
  };
  // Runs on across the cases, so a key written in one case is never among the old keys deleted in
  // the same write.
  uint64_t txn = 100;
  for (const Case& c : cases) {
    std::vector<std::string> old;
    std::vector<KeyValue> records;
    ASSERT_TRUE(db_.PrefixFilter(nullptr, std::string(1, kTxnLogPrefix), records).ok());
    for (auto& [key, value] : records) old.push_back(key);
    std::vector<KeyValue> puts;
    for (size_t size : c.units) {
      msg::TransactionLogUnitMsg unit;
      unit.set_transaction_id(++txn);
      unit.set_transaction_end(true);
      // Pads the unit to an exact size. Starting from the full size, the id is shortened until the
      // bytes taken by tags, length and the other fields fit in as well. Not every size can be
      // hit, since the length prefix itself grows in steps; the ASSERT below catches that.
      for (size_t n = size; n > 0 && unit.ByteSizeLong() != size; --n) unit.set_client_id(std::string(n, 'c'));
      ASSERT_EQ(unit.ByteSizeLong(), size);
      puts.emplace_back(TxnLogKey(txn, 1, 0), unit.SerializeAsString());
    }
    // Deletes the previous case's records and writes the new ones in a single transaction, so the
    // log holds only this case's units.
    ASSERT_TRUE(db_.WriteTxn(puts, old, false).ok());
    std::vector<std::vector<size_t>> messages;
    ASSERT_TRUE(ReadLog(messages).ok());
    EXPECT_EQ(messages, c.messages);
  }
}

// The log covers every type, so reading some of them, as the agent may, is not enough. A digest is
// checked when there is one: it must match the entry for the client, and having no map to check
// against is a refusal too.
TEST_F(StoreReadsTest, LogRefusals) {
  PutSwitch("s", "v");
  const Certificates certs = {{"controller", "good"}};
  struct Case {
    ReadCaller caller;
    Status::Code code;
  } cases[] = {
      {Who(""), Status::UNAUTHENTICATED},
      {Who("agent"), Status::PERMISSION_DENIED},   // reads only some types
      {Who("nobody"), Status::PERMISSION_DENIED},
      {Who("controller", "bad", &certs), Status::PERMISSION_DENIED},
      {Who("controller", "good", nullptr), Status::PERMISSION_DENIED},
      {Who("controller", "good", &certs), Status::SUCCESS},
      {Who("controller"), Status::SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller.client_id);
    std::vector<std::vector<size_t>> messages;
    EXPECT_EQ(ReadLog(messages, nullptr, c.caller).code, c.code);
    // A refusal has to come before the first response, so no unit reaches the caller.
    EXPECT_EQ(messages.empty(), c.code != Status::SUCCESS);
  }
  db_.Close();
  std::vector<std::vector<size_t>> messages;
  // This caller is allowed to read, so the failure comes from the closed database; the text must
  // begin with the database prefix.
  Status closed = ReadLog(messages);
  EXPECT_EQ(closed.code, Status::FAILED_PRECONDITION);
  EXPECT_EQ(closed.message.rfind("LevelDB error: ", 0), 0u);
}

// A block's digest is the BLAKE2b of its bodies in type then key order, for
// the client's writable types in the VDb asked for.
TEST_F(StoreReadsTest, BlockDigestsCoverTheWritableObjectsOfOneVDb) {
  VDbId other = 0;
  // The objects are spread so that each filter shows: a is in the main VDb, b in both, c only in
  // the other.
  ASSERT_TRUE(vdbs_->CreateVDb("controller", "other", &other).ok());
  PutSwitch("a", "1");
  PutSwitch("b", "2", {kMainVDb, other});
  PutSwitch("c", "3", {other});
  Put(kPort, PortId(7), PortBody(7));
  auto status = schema_.NewMessage(test::kStatus);
  status->GetReflection()->SetInt64(status.get(), status->GetDescriptor()->FindFieldByName("id"), 5);
  const std::string status_body = status->SerializeAsString();
  const std::string status_id = schema_.GetObjectIdFromBody(test::kStatus, status_body);
  // The controller may read this type but not write it, so the object belongs in the agent's
  // digests and not in the controller's.
  Put(test::kStatus, status_id, status_body);
  auto block = [&](const char* type, const std::string& id) { return schema_.ComputeBlockId(type, id, kMerkleLeafBlocks); };

  // Works out the digests without the tree code: bodies that fall into the same block are joined
  // in the order given and hashed once. Callers must therefore list objects by type and then key,
  // or two objects sharing a block would give another digest.
  auto expect = [&](std::vector<std::tuple<const char*, std::string, std::string>> objects) {
    std::map<uint32_t, std::string> bodies;
    for (auto& [type, id, body] : objects) bodies[block(type, id)] += body;
    std::map<uint32_t, std::string> out;
    for (auto& [b, data] : bodies) out[b] = Blake(data);
    return out;
  };
  const std::string a = test::SwitchBody("a", "1"), b = test::SwitchBody("b", "2"), c = test::SwitchBody("c", "3");
  struct Case {
    const char* client;
    VDbId vdb;
    std::map<uint32_t, std::string> digests;
  } cases[] = {
      {"controller", kMainVDb, expect({{kSwitch, "a", a}, {kSwitch, "b", b}, {kPort, PortId(7), PortBody(7)}})},
      {"agent", kMainVDb, expect({{test::kStatus, status_id, status_body}})},  // writes status objects only
      {"controller", other, expect({{kSwitch, "b", b}, {kSwitch, "c", c}})},
      {"nobody", kMainVDb, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " " + std::to_string(c.vdb));
    // Comparing whole maps also catches blocks that should not be there; a client with no writable
    // type gets no block at all.
    EXPECT_EQ(Digests(c.client, c.vdb), c.digests);
  }
}

TEST_F(StoreReadsTest, MerkleRootFollowsWritesAndSurvivesReopen) {
  EXPECT_EQ(Root(), "");  // nothing stored: no root
  PutSwitch("a", "1");
  const std::string one = Root();
  ASSERT_NE(one, "");
  PutSwitch("b", "2");
  const std::string two = Root();
  EXPECT_NE(two, one);
  PutSwitch("b", "3");
  EXPECT_NE(Root(), two);
  PutSwitch("b", "2");
  // Going back to "2" must restore the old root, so neither the number of writes nor the
  // transaction id may enter the hash.
  EXPECT_EQ(Root(), two);  // same content, same root
  VDbId other = 0;
  ASSERT_TRUE(vdbs_->CreateVDb("controller", "other", &other).ok());
  PutSwitch("x", "9", {other});
  EXPECT_EQ(Root(), two);  // another VDb's write leaves main_vdb's tree alone
  EXPECT_NE(Root("controller", other), "");
  // The root has to be the same when computed by a newly built core and registry from stored data
  // alone.
  Reopen(kDefaultTxnLogSize);
  EXPECT_EQ(Root(), two);

  msg::GetMerkleTreeResponseMsg response;
  msg::GetMerkleTreeRequestMsg no_vdb;
  ASSERT_TRUE(GetMerkleTree(schema_, db_, *vdbs_, Who("controller"), no_vdb, &response).ok());
  EXPECT_EQ(response.root().SerializeAsString(), two);  // absent vdb_id: main_vdb
}

TEST_F(StoreReadsTest, MerkleRefusals) {
  PutSwitch("a", "1");
  const Certificates certs = {{"controller", "good"}};
  // An empty client id is an invalid argument here, where the log read answers unauthenticated.
  // 65537 is 65536 + 1, so an id cut to 16 bits would turn into 1 and be answered with the main
  // VDb's tree; the lookup has to reject the full value.
  struct Case {
    ReadCaller caller;
    uint32_t vdb;
    Status::Code code;
    std::string text;
  } cases[] = {
      {Who(""), 1, Status::INVALID_ARGUMENT, "Missing client id."},
      {Who("controller", "bad", &certs), 1, Status::PERMISSION_DENIED, "Invalid certificate used for client controller"},
      {Who("controller"), 2, Status::FAILED_PRECONDITION, "no mapping for vdb_id found"},
      {Who("controller"), 65537, Status::FAILED_PRECONDITION, "no mapping for vdb_id found"},  // not VDb 1
      {Who("controller", "good", &certs), 1, Status::SUCCESS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vdb);
    msg::GetMerkleTreeRequestMsg request;
    request.set_vdb_id(c.vdb);
    msg::GetMerkleTreeResponseMsg response;
    Status status = GetMerkleTree(schema_, db_, *vdbs_, c.caller, request, &response);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.text);
    // An object was stored first, so a missing root here means a refusal and not an empty tree.
    EXPECT_EQ(response.has_root(), c.code == Status::SUCCESS);
  }
}

}  // namespace
}  // namespace ozn::velkdb
