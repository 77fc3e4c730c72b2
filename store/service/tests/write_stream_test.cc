// Write streams are held whole until the client ends them: their bytes are
// capped, and a stream past the cap is refused at once with nothing written.
#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::velkdb::test {
namespace {

TEST(WriteStream, BytesPastTheCapAreRefused) {
  ozn::testing::TempDir dir("store_stream_cap");
  InProcessStore store((dir.path() / "db").string());
  const size_t cap = 4096;
  store.services().store().set_max_write_stream_bytes(cap);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  store.Serve({{endpoint, ""}});
  StoreClient client(endpoint, "cfg-agent");
  ASSERT_TRUE(client.connected());

  const auto first = VrfInfo(1);
  const msg::PutRequestMsg one = PutOf({&first});
  const size_t per_message = one.ByteSizeLong();
  const size_t fit = cap / per_message;
  // Exactly up to the cap: committed.
  ASSERT_TRUE(client.Put(std::vector<msg::PutRequestMsg>(fit, one)).ok());
  // One message more: refused, and the server keeps nothing of it.
  std::vector<msg::PutRequestMsg> over;
  for (size_t i = 0; i <= fit; ++i) {
    const auto object = VrfInfo(1000 + i);
    over.push_back(PutOf({&object}));
  }
  rpc::Status refused = client.Put(over);
  EXPECT_EQ(refused.code, rpc::Status::RESOURCE_EXHAUSTED) << refused.ToString();
  EXPECT_NE(refused.message.find("exceeds 4096 bytes"), std::string::npos) << refused.message;
  // The connection still serves the next stream.
  const auto after = VrfInfo(2);
  ASSERT_TRUE(client.Put(PutOf({&after})).ok());

  std::vector<msg::TransactionLogUnitMsg> units;
  ASSERT_TRUE(client.TransactionLog(units).ok());
  size_t updated = 0;
  for (const auto& unit : units) {
    for (const auto& u : unit.updated()) updated += static_cast<size_t>(u.object_id_size());
  }
  // The first stream's object (put `fit` times) and the last one.
  EXPECT_EQ(updated, 2u);
}

}  // namespace
}  // namespace ozn::velkdb::test
