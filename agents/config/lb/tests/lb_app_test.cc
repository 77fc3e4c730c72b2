// The load-balancer app against the firewall module loaded in the test's
// process: store rows through the cache to the configuration updates the
// module applies, read back on the module's command channel, and the
// messages held to the bytes the module's own tests hold it to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/lb/lb_app.h"
#include "agents/config/lb/tests/lb_rows.h"
#include "agents/config/runtime/logger.h"
#include "common/testing/log_capture.h"
#include "datapath/qev/modules/lumo/tests/lb/lb_golden.h"
#include "datapath/qev/modules/lumo/tests/lb/lb_state.h"
#include "hxkuser/hxku.h"
#include "lumo_lb_msg.h"
#include "platform/hxktest/host_fixture.h"

namespace CfgAgent::testing {
namespace {

namespace golden = lumo::testing::golden;
using lumo::testing::ReadLbService;

constexpr UuidKey kS{1, 2}, kV{3, 4}, kP{5, 6}, kApp{7, 1}, kPersist{7, 2};
constexpr const char* kServiceText = "00000000-0000-0001-0000-000000000002";

// One message as sent: its head and its entries.
struct Sent {
  lumo::pflb_msg_hdr head{};
  std::vector<std::vector<uint8_t>> entries;
  std::vector<uint8_t> bytes;
};

Sent Decode(const std::vector<uint8_t>& bytes) {
  Sent s;
  s.bytes = bytes;
  std::memcpy(&s.head, bytes.data(), sizeof s.head);
  size_t at = sizeof s.head;
  for (int32_t i = 0; i < s.head.count && at + sizeof(lumo::pflb_entry_hdr) <= bytes.size(); ++i) {
    lumo::pflb_entry_hdr h;
    std::memcpy(&h, &bytes[at], sizeof h);
    if (h.len < sizeof h || at + h.len > bytes.size()) break;
    s.entries.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + h.len));
    at += h.len;
  }
  return s;
}

class LbAppTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load("ozn-lumo");
    dispatcher_.reset(new MsgDispatcher(std::make_shared<MsgDispatcher::Queue>()));
    NewApp();
  }
  void TearDown() override {
    app_.reset();
    HostFixture::TearDown();
  }
  void NewApp() {
    app_.reset(new LbApp(dispatcher_.get(), nullptr));
    app_->SetIoctl([this](unsigned request, void* argument) { return Ioctl(request, argument); });
  }

  // Records the message, then hands it to the module's device, unless the
  // test asked for a failure or for recording only.
  int Ioctl(unsigned request, void* argument) {
    uint32_t length;
    uint64_t data;
    std::memcpy(&length, static_cast<uint8_t*>(argument) + 8, sizeof length);
    std::memcpy(&data, static_cast<uint8_t*>(argument) + 12, sizeof data);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    sent_.push_back(Decode(std::vector<uint8_t>(bytes, bytes + length)));
    if (failNext_) {
      failNext_ = false;
      errno = EIO;
      return -1;
    }
    if (recordOnly_) return 0;
    const int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
    if (fd < 0) return -1;
    const int result = hxku_ioctl(fd, request, argument);
    const int error = errno;
    hxku_close(fd);
    errno = error;
    return result;
  }

  std::optional<lumo::testing::LbServiceState> Module(const std::string& uuid = kServiceText) {
    const int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
    EXPECT_GE(fd, 0);
    auto state = ReadLbService(fd, uuid);
    hxku_close(fd);
    return state;
  }

  // A service "web" with "vip" 10.1.2.3:443 on "pool" of 192.168.0.1:80,
  // a fast-TCP profile of default timeouts and source-IP persistence.
  UpdateList OneService() {
    v::LbApplicationProfileMsg app;
    SetId(app.mutable_id(), kApp);
    app.set_application_type(v::LbApplicationProfileMsg::FAST_TCP);
    app.mutable_fast_tcp_profile();
    v::LbPersistenceProfileMsg persist;
    SetId(persist.mutable_id(), kPersist);
    persist.set_type(v::LbPersistenceProfileMsg::SOURCE_IP);
    persist.mutable_source_ip_persistence()->set_timeout("300");
    auto vs = Server(kV, "vip", Ip(10, 1, 2, 3), "443");
    SetId(vs.mutable_pool_id(), kP);
    SetId(vs.mutable_application_profile_id(), kApp);
    SetId(vs.mutable_persistence_profile_id(), kPersist);
    vs.set_access_log_enabled(true);
    auto service = Service(kS, "web", {kV});
    service.set_create_time(1700000000);
    return {Row(v::LB_APPLICATION_PROFILE, app), Row(v::LB_PERSISTENCE_PROFILE, persist),
            Row(v::LB_POOL, Pool(kP, "pool", {{Ip(192, 168, 0, 1), "80"}})), Row(v::LB_VIRTUAL_SERVER, vs),
            Row(v::LB_SERVICE, service)};
  }

  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<LbApp> app_;
  std::vector<Sent> sent_;
  bool failNext_ = false;
  bool recordOnly_ = false;
};

// Every byte but the buffer's length, which the size pass counts as an
// upper bound.
::testing::AssertionResult SameBytes(std::vector<uint8_t> got, std::vector<uint8_t> want) {
  if (got.size() < 12 || want.size() < 12) return ::testing::AssertionFailure() << "short";
  std::fill(got.begin() + 8, got.begin() + 12, 0);
  std::fill(want.begin() + 8, want.begin() + 12, 0);
  if (got.size() > want.size()) got.resize(want.size());  // past the data: no entry's
  if (got == want) return ::testing::AssertionSuccess();
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) return ::testing::AssertionFailure() << "byte " << i;
  }
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
}

TEST_F(LbAppTest, AFullBatchIsTheGoldenMessageAndTheModuleHoldsIt) {
  const int level = cfgAgentLogLevel;
  cfgAgentLogLevel = LEVEL_DEBUG;
  ozn::testing::LogCapture log;
  app_->Update(OneService(), true);
  const std::string text = log.Stop();
  cfgAgentLogLevel = level;
  ASSERT_EQ(sent_.size(), 1u) << text;
  const Sent& m = sent_[0];
  EXPECT_TRUE(SameBytes(m.bytes, golden::FullSyncOfOneService()));
  // The links' own pool and vs updates were sized, then left to the
  // store's entries of the same objects.
  EXPECT_EQ(m.head.buf_len, 16u + 144 + 2 * 176 + 2 * 192);
  EXPECT_EQ(m.head.data_len, 528u);
  EXPECT_NE(text.find("LB: Skipping man_made msg (vs update), uuid 00000000-0000-0003-0000-000000000004"),
            std::string::npos);
  EXPECT_NE(text.find("LB: Sent LB config update to kernel, full sync true, buf len 896, data len 528, entries 3"),
            std::string::npos)
      << text;
  auto state = Module();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->name, "web");
  EXPECT_EQ(state->vs, std::vector<std::string>{"10.1.2.3:443"});
  EXPECT_EQ(state->members, std::vector<std::string>{"192.168.0.1:80"});
}

// Deletes of objects no longer cached name no service: the delta messages
// the module's tests hold too.
TEST_F(LbAppTest, DeletesOfObjectsGoneAreTheGoldenDeltas) {
  app_->Update({Row(v::LB_POOL, Pool(kP, "pool", {})), Row(v::LB_VIRTUAL_SERVER, Server(kV, "vip", Ip(10, 1, 2, 3), "443")),
                Row(v::LB_SERVICE, Service(kS, "web", {kV}))},
               true);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].head.count, 2) << "the unused pool is not sent";
  ASSERT_TRUE(Module());
  EXPECT_EQ(Module()->vs.size(), 1u);

  app_->Update({Row(v::LB_VIRTUAL_SERVER, Server(kV, "vip", Ip(10, 1, 2, 3), "443"), OPERATION_DELETE)}, false);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].bytes, golden::VsDeleteOfUnknownService());
  EXPECT_TRUE(Module()->vs.empty());

  app_->Update({Row(v::LB_POOL, Pool(kP, "pool", {}), OPERATION_DELETE)}, false);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2].bytes, golden::PoolDeleteFromEveryService());
  EXPECT_FALSE(app_->ResendFull());
}

// A module that lost its configuration refuses the next delta; the batch
// after it, even an empty one, sends the whole cache and repairs it.
TEST_F(LbAppTest, AFailedSendMakesTheNextBatchAFullResend) {
  app_->Update(OneService(), true);
  ASSERT_TRUE(Module());
  ASSERT_EQ(host().unload("ozn-lumo"), HXK_OK);
  Load("ozn-lumo");
  ASSERT_FALSE(Module()) << "a fresh module";

  ozn::testing::LogCapture log;
  auto moved = Server(kV, "vip", Ip(10, 1, 2, 3), "8443");
  SetId(moved.mutable_pool_id(), kP);
  app_->Update({Row(v::LB_VIRTUAL_SERVER, moved)}, false);
  EXPECT_TRUE(app_->ResendFull());
  app_->Update({}, false);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("LB: Failed to update LB config: "), std::string::npos) << text;
  EXPECT_NE(text.find(R"(errorCode="LCP01803")"), std::string::npos);
  EXPECT_NE(text.find("LB: Send full config update - previous update error"), std::string::npos);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2].head.full_sync, 1);
  EXPECT_EQ(sent_[2].head.count, 3) << "service, pool, virtual server";
  EXPECT_FALSE(app_->ResendFull());
  auto state = Module();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->vs, std::vector<std::string>{"10.1.2.3:8443"});
  EXPECT_EQ(state->members, std::vector<std::string>{"192.168.0.1:80"});

  // Then deltas again; a failure of the device itself does the same.
  failNext_ = true;
  app_->Update({Row(v::LB_POOL, Pool(kP, "pool", {{Ip(192, 168, 0, 2), "80"}}))}, false);
  EXPECT_TRUE(app_->ResendFull());
  app_->Update({}, false);
  ASSERT_EQ(sent_.size(), 5u);
  EXPECT_EQ(sent_[3].head.full_sync, 0);
  EXPECT_EQ(sent_[4].head.full_sync, 1);
  EXPECT_EQ(Module()->members, std::vector<std::string>{"192.168.0.2:80"});
}

// Ports and timeouts are texts in the store: one that is not a number of
// its range drops its entry with an error line, the others still go.
TEST_F(LbAppTest, PortAndTimeoutTextsThatAreNotNumbersDropTheirEntry) {
  recordOnly_ = true;
  struct Case {
    const char* what;
    std::string vsPort, memberPort, timeout;
    bool kept;
    uint16_t wirePort;  // of the virtual server, network order as read
  };
  const Case cases[] = {
      {"plain", "80", "8080", "300", true, 80},
      {"leading space and sign", " +443", "80", "300", true, 443},
      {"no port", "", "", "", true, 0},
      {"highest port", "65535", "1", "2147483647", true, 65535},
      {"trailing letters", "80a", "80", "300", false, 0},
      {"out of range", "70000", "80", "300", false, 0},
      {"negative", "-1", "80", "300", false, 0},
      {"sign alone", "+", "80", "300", false, 0},
      {"member port out of range", "80", "70000", "300", false, 0},
      {"member port not a number", "80", "http", "300", false, 0},
      {"timeout past the signed range", "80", "80", "2147483648", false, 0},
      {"timeout with a unit", "80", "80", "300s", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewApp();
    sent_.clear();
    UpdateList rows = OneService();
    v::LbVirtualServerMsg vs;
    v::LbPoolMsg pool;
    v::LbPersistenceProfileMsg persist;
    for (auto& row : rows) {
      if (row.objectType == v::LB_VIRTUAL_SERVER) {
        vs.ParseFromString(row.propertyValue);
        vs.set_port(c.vsPort);
        row.propertyValue = vs.SerializeAsString();
      } else if (row.objectType == v::LB_POOL) {
        pool.ParseFromString(row.propertyValue);
        pool.mutable_member(0)->set_port(c.memberPort);
        row.propertyValue = pool.SerializeAsString();
      } else if (row.objectType == v::LB_PERSISTENCE_PROFILE) {
        persist.ParseFromString(row.propertyValue);
        persist.mutable_source_ip_persistence()->set_timeout(c.timeout);
        row.propertyValue = persist.SerializeAsString();
      }
    }
    ozn::testing::LogCapture log;
    app_->Update(rows, true);
    const std::string text = log.Stop();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].head.count, c.kept ? 3 : 2);
    EXPECT_EQ(text.find(R"(errorCode="LCP01802")") != std::string::npos, !c.kept) << text;
    if (!c.kept) continue;
    lumo::pflb_vs_rec rec;
    ASSERT_EQ(sent_[0].entries[2].size(), sizeof rec);
    std::memcpy(&rec, sent_[0].entries[2].data(), sizeof rec);
    EXPECT_EQ(ntohs(rec.port), c.wirePort);
  }
}

}  // namespace
}  // namespace CfgAgent::testing
