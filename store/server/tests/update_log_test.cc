// The request units of a transaction's log record: each request message as
// the unit's field, the header on the first unit and the end mark on the
// last, serialized as the unit message itself would serialize.
#include <gtest/gtest.h>

#include "store/server/tests/fixture.h"
#include "store/server/update_log.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {
namespace {

namespace msg = talvor::ozn::velkdb;

TEST(UpdateLog, RequestUnitsAreCanonicalUnits) {
  const Schema& schema = test::FixtureSchema();
  msg::PutRequestMsg put;
  put.set_sync(true);
  put.add_put()->mutable_object()->set_object_body(test::SwitchBody("sw", "v"));
  // A field this build does not know travels along unchanged.
  put.mutable_unknown_fields()->AddVarint(999, 7);
  msg::FlushRequestMsg flush;
  flush.add_flush()->add_vdb_id(1);
  msg::CreateVDbRequestMsg create;
  create.set_vdb_name("tenant");

  for (size_t requests = 1; requests <= 3; ++requests) {
    VelkDbUpdateLog::Transaction txn(schema, "cfg-agent", 42);
    txn.vdb_id = 3;
    const google::protobuf::Message* all[] = {&put, &flush, &create};
    for (size_t i = 0; i < requests; ++i) VelkDbUpdateLog::AddRequest(txn, *all[i]);
    std::vector<std::string> units;
    BuildTransactionLogUnit(txn, units);
    ASSERT_EQ(units.size(), requests);
    for (size_t i = 0; i < units.size(); ++i) {
      msg::TransactionLogUnitMsg unit;
      ASSERT_TRUE(unit.ParseFromString(units[i]));
      EXPECT_EQ(unit.SerializeAsString(), units[i]) << "unit " << i << " of " << requests;
      EXPECT_EQ(unit.has_transaction_id(), i == 0);
      EXPECT_EQ(unit.transaction_end(), i + 1 == units.size());
      if (i == 0) {
        EXPECT_EQ(unit.client_id(), "cfg-agent");
        EXPECT_EQ(unit.transaction_id(), 42u);
        EXPECT_EQ(unit.put_request().SerializeAsString(), put.SerializeAsString());
      }
      if (i == 1) {
        EXPECT_EQ(unit.flush_request().SerializeAsString(), flush.SerializeAsString());
      }
      if (i == 2) {
        EXPECT_EQ(unit.create_vdb_request().vdb_name(), "tenant");
        EXPECT_EQ(unit.vdb_id(0), 3u);
      }
    }
  }
}

}  // namespace
}  // namespace ozn::velkdb
