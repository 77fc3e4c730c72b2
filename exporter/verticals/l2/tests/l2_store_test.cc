// The switching vertical's store monitor against a store-server started by
// the test: the logical switches and VIF ports a controller writes are the
// ones it follows, through the daemon's kind of store client.
#include <gtest/gtest.h>

#include <atomic>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "exporter/verticals/l2/l2_exporter.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/modify_request.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace ozn::exporter {
namespace {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;

// Every id shares this left half and differs only in the right, so Id(1) names the same object as
// UuidText(0x5e5e000000000000ULL, 1), the text the test looks the switch up by. Change both
// together.
v::UuidMsg Id(uint64_t n) {
  v::UuidMsg id;
  id.set_left(0x5e5e000000000000ULL);
  id.set_right(n);
  return id;
}

// Two clients of one server share provider_: controller_ writes objects through Write, and the
// vertical follows them through a second client that the test creates.
class L2StoreTest : public ::testing::Test {
 protected:
  L2StoreTest() : dir_("l2-store"), endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())) {
    provider_.RunAsync(2);
  }
  ~L2StoreTest() override {
    // The vertical is let go while the provider still runs; controller_ is released only after
    // this body, as members are destroyed, and before provider_ because it is declared later.
    vertical_.reset();
    provider_.StopAndWait();
  }

  // The first call creates the controller's client, and later calls reuse it. A failed wait ends
  // only this helper, since a fatal assertion returns from the function it stands in.
  void Write(const std::vector<const google::protobuf::Message*>& objects, bool erase = false) {
    if (!controller_) {
      controller_ = std::make_shared<velkdb::VelkDbClient>("central-controller", net::Endpoint(endpoint_), provider_,
                                                           nullptr, true, true, false);
      controller_->StartAsync();
    }
    const v::ModifyRequestMsg request = velkdb::test::ModifyOf(objects, erase);
    std::atomic<bool> done{false};
    controller_->Modify({request}, [&] { done = true; });
    ASSERT_TRUE(ozn::testing::Eventually([&] { return done.load(); }, 30s));
  }

  ozn::testing::TempDir dir_;
  const std::string endpoint_;
  AsioOznProvider provider_{AsioOznProvider::Options{false, nullptr}};
  std::shared_ptr<velkdb::VelkDbClient> controller_;
  std::shared_ptr<L2Exporter> vertical_;
};

TEST_F(L2StoreTest, FollowsWhatTheControllerWrites) {
  velkdb::test::ServerProcess server(dir_.file("db"), {endpoint_});
  ASSERT_TRUE(server.WaitReady()) << server.process().err();
  auto client = std::make_shared<velkdb::VelkDbClient>("stats-exporter", net::Endpoint(endpoint_), provider_, nullptr,
                                                       true, true, false);
  vertical_ = std::make_shared<L2Exporter>(client, nullptr);
  client->StartAsync();

  v::LogSwitchConfigMsg ls;
  *ls.mutable_id() = Id(1);
  ls.set_vni(5001);
  v::LogSwitchPortConfigMsg vif, plain;
  *vif.mutable_id() = Id(11);
  *vif.mutable_log_switch_id() = Id(1);
  // Touching the empty submessage is enough to mark it present. This is all that sets vif apart
  // from plain, so two ports are written but a count of 1 is expected.
  vif.mutable_attachment()->mutable_vif_attachment();
  *plain.mutable_id() = Id(12);
  *plain.mutable_log_switch_id() = Id(1);
  Write({&ls, &vif, &plain});
  const std::string lsId = UuidText(0x5e5e000000000000ULL, 1);
  uint32_t vni = 0;
  // Write returns once the controller's modify has completed, which says nothing of when the
  // vertical's own client hears of it, hence the polling.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return vertical_->GetLswitchVNI(lsId, vni) == 0; }, 30s));
  EXPECT_EQ(vni, 5001u);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return vertical_->VifPortCount() == 1; }, 30s));

  // The port loses its VIF attachment: it is no longer reported.
  vif.clear_attachment();
  ls.set_vni(5002);
  Write({&vif, &ls});
  EXPECT_TRUE(ozn::testing::Eventually([&] { return vertical_->VifPortCount() == 0; }, 30s));
  // The lookup already succeeds with the old 5001, so the value has to be part of the condition.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return vertical_->GetLswitchVNI(lsId, vni) == 0 && vni == 5002; }, 30s));

  Write({&ls}, true);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return vertical_->LswitchCount() == 0; }, 30s));
}

}  // namespace
}  // namespace ozn::exporter
