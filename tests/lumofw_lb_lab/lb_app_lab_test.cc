// The agent's load-balancer app configuring the lab's balancer: store rows
// of a service applied to the container that holds vm1's port, its virtual
// server and pool, through the app's cache to the module's device.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/lb/lb_app.h"
#include "agents/config/lb/tests/lb_rows.h"
#include "agents/config/runtime/logger.h"
#include "tests/lumofw_lb_lab/lb_lab_fixture.h"

namespace {

using namespace lblab;
using namespace CfgAgent::testing;
using CfgAgent::UuidKey;
using CfgAgent::UpdateList;

constexpr UuidKey kService{0x51, 1}, kServer{0x51, 2}, kPoolId{0x51, 3}, kContainer{0x51, 4};

UuidKey KeyOf(const lumo::l4lb_uuid& u) {
  return UuidKey{uint64_t(u.w[0]) << 32 | u.w[1], uint64_t(u.w[2]) << 32 | u.w[3]};
}

uint32_t Ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

class LbAppLabTest : public LbLabTest {
 protected:
  std::string Tag() const override { return "lbapp"; }
  void SetUp() override {
    LbLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dispatcher_.reset(new CfgAgent::MsgDispatcher(std::make_shared<CfgAgent::MsgDispatcher::Queue>()));
    app_.reset(new CfgAgent::LbApp(dispatcher_.get(), nullptr));
    app_->SetIoctl([this](unsigned request, void* argument) {
      if (failNext_) {
        failNext_ = false;
        errno = EIO;
        return -1;
      }
      return hxku_ioctl(fd_, request, argument);
    });
  }
  void TearDown() override {
    app_.reset();
    LbLabTest::TearDown();
  }

  v::LbPoolMsg Members(std::initializer_list<const Member*> members) {
    v::LbPoolMsg pool = Pool(kPoolId, "members", {});
    for (const Member* m : members) {
      auto* member = pool.add_member();
      member->mutable_ip_address()->set_ipv4(Ipv4(m->addr));
      member->set_port(std::to_string(kMemberPort));
    }
    return pool;
  }
  // vm1's port in the container the service is applied to, the virtual
  // server on the balanced address over both members.
  UpdateList Configuration() {
    auto service = CfgAgent::testing::Service(kService, "web", {kServer});
    service.mutable_applied_to()->set_type(v::LbAttachmentMsg::CONTAINER);
    SetId(service.mutable_applied_to()->mutable_attachment_id(), kContainer);
    auto vs = Server(kServer, "balanced", Ipv4(kBalanced), "80");
    SetId(vs.mutable_pool_id(), kPoolId);
    return {Row(v::CONTAINER, Container(kContainer, {})), Row(v::ENTITY_GROUP_RELATION, Relation(KeyOf(kPort), {kContainer})),
            Row(v::LB_POOL, Members({&kMembers[0], &kMembers[1]})), Row(v::LB_VIRTUAL_SERVER, vs),
            Row(v::LB_SERVICE, service)};
  }
  std::map<std::string, int> Spread(int connections) {
    std::map<std::string, int> served;
    for (int i = 0; i < connections; ++i) ++served[Curl(kBalanced).member];
    return served;
  }

  boost::intrusive_ptr<CfgAgent::MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<CfgAgent::LbApp> app_;
  bool failNext_ = false;
};

// Curl from vm1 is spread over both members; a member taken out of the
// pool gets none; a change the device refused comes with the next batch.
TEST_F(LbAppLabTest, StoreRowsSpreadConnectionsAndAMemberRemovedGetsNone) {
  app_->Update(Configuration(), true);
  ASSERT_FALSE(app_->ResendFull());
  EXPECT_EQ(Spread(6), (std::map<std::string, int>{{"vm2", 3}, {"vm3", 3}}));

  app_->Update({Row(v::LB_POOL, Members({&kMembers[1]}))}, false);
  ASSERT_FALSE(app_->ResendFull());
  EXPECT_EQ(Spread(4), (std::map<std::string, int>{{"vm3", 4}}));

  failNext_ = true;
  app_->Update({Row(v::LB_POOL, Members({&kMembers[0]}))}, false);
  ASSERT_TRUE(app_->ResendFull());
  EXPECT_EQ(Spread(2), (std::map<std::string, int>{{"vm3", 2}})) << "the module did not hear of it";
  app_->Update({}, false);
  ASSERT_FALSE(app_->ResendFull());
  EXPECT_EQ(Spread(4), (std::map<std::string, int>{{"vm2", 4}}));
}

}  // namespace
