// The router app's full synchronisations: what the router module holds
// afterwards is what the store holds, and the module's requests and
// reports, sent over the link by a socket peer, start the right work.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/router/l3_app.h"
#include "agents/config/router/l3_app_dispatch_kernel.h"
#include "agents/config/router/tests/l3_app_sync_fixture.h"
#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/gnl2_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "gnrbmgmt/gnrhxk.h"
#include "mgmt/gnrb/tests/router_host_suite.h"

namespace CfgAgent {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ozn::testing::Eventually;
using Bytes = std::vector<uint8_t>;
using Calls = std::vector<std::string>;

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}

// An UPDATE from the module whose records are `records`.
Bytes Update(const std::vector<Bytes>& records) {
  Bytes m(4);
  for (const Bytes& r : records) m.insert(m.end(), r.begin(), r.end());
  Put16(m, 0, GNR_MSG_UPDATE);
  Put16(m, 2, static_cast<uint16_t>(m.size()));
  return m;
}
// An INSTANCE REPORT record as the module builds it (41 bytes), or one
// whose length field says `length`.
Bytes InstanceReport(uint32_t gnrId, uint8_t change, uint16_t length = 41) {
  Bytes r(std::max<uint16_t>(length, 4));
  Put16(r, 0, GNR_REC_INSTANCE_REPORT);
  Put16(r, 2, length);
  if (r.size() >= 25) {
    Put32(r, 20, gnrId);
    r[24] = change;
  }
  return r;
}
Bytes DadReport(const std::string& lifName, const std::string& version) {
  Bytes r(149);
  Put16(r, 0, GNR_REC_DAD_STATUS_REPORT);
  Put16(r, 2, 149);
  std::memcpy(r.data() + 4, lifName.data(), std::min<size_t>(lifName.size(), 64));
  r[84] = 2;
  std::memcpy(r.data() + 85, version.data(), std::min<size_t>(version.size(), 64));
  return r;
}
Bytes Message(uint16_t type) { return {uint8_t(type >> 8), uint8_t(type), 0, 4}; }

// The module's requests and reports, over the link from a socket peer.
class L3AppKernelMessageTest : public ::testing::Test {
 protected:
  L3AppKernelMessageTest() : dir_("cfgagent-l3-sync"), workers_(2, 6) {
    ::setenv("HXK_ROOT", dir_.file("root").c_str(), 1);
    peer_ = std::make_unique<Gnl2Peer>("gnrb-sync-link");
    peer_->SetAuto(false);
    cache_.reset(new StateCache);
    store_.reset(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", "gnrb-sync-link");
    app_.reset(new L3App(cfg, cache_.get(), store_.get()));
    auto handlers = std::make_unique<RecordingHandlers>();
    handlers_ = handlers.get();
    app_->SetHandlers(std::move(handlers));
    // In the table before the app observes it: no synchronisation yet.
    cache_->GetL3Table()->UpdateDesiredState(
        {Row(LOG_ROUTER_CONFIG, 1, OPERATION_UPDATE, Router(1, 11)), BarrierRow(8)}, false);
    app_->Start();
  }
  ~L3AppKernelMessageTest() override { app_->Stop(); }

  // What the app did with `messages`: the handler calls before those of a
  // DAD report of a marker port, sent last (the link keeps the order).
  Calls Handled(const std::vector<Bytes>& messages) {
    handlers_->Clear();
    for (const Bytes& m : messages) EXPECT_TRUE(peer_->Send(m));
    return Drained();
  }
  // The handler calls so far, once a marker sent now was handled.
  Calls Drained() {
    EXPECT_TRUE(peer_->Send(Update({DadReport(UuidMsgToString(Uuid(999)), "end")})));
    const std::string end = "DadReport(999/1/end)";
    EXPECT_TRUE(Eventually([&] {
      Calls calls = handlers_->Calls();
      return !calls.empty() && calls.back() == end;
    }, 20s));
    Calls calls = handlers_->Calls();
    if (!calls.empty()) calls.pop_back();
    return calls;
  }

  ozn::testing::TempDir dir_;
  ScopedWorkers workers_;
  std::unique_ptr<Gnl2Peer> peer_;
  boost::intrusive_ptr<StateCache> cache_;
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<L3App> app_;
  RecordingHandlers* handlers_ = nullptr;
};

TEST_F(L3AppKernelMessageTest, TheModulesMessagesStartTheirWork) {
  ASSERT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.connected(); }));
  const std::string port = UuidMsgToString(Uuid(6));
  const std::string version = UuidMsgToString(Uuid(7));
  struct Case {
    const char* what;
    std::vector<Bytes> messages;
    Calls calls;
    const char* log;
  } cases[] = {
      {"a request for one router", {Update({InstanceReport(11, GNR_CHANGE_FULL_SYNC)})},
       {"FullSyncPorts(1/11)", "FullSyncFib(1/11)"}, "handle kernel full sync request, LR"},
      {"a request for every router", {Update({InstanceReport(GNR_ALL_ROUTERS, GNR_CHANGE_FULL_SYNC)})},
       {"FullSyncRouters(1)", "FullSyncPrefixLists", "FullSyncPorts(1/11)", "FullSyncFib(1/11)"},
       "handle kernel full sync request for all instances"},
      {"a request for a router the store does not hold", {Update({InstanceReport(99, GNR_CHANGE_FULL_SYNC)})}, {},
       "LR UUID not found for gnr ID 99"},
      {"joins and leaves", {Update({InstanceReport(11, 0)}), Update({InstanceReport(11, 1)})}, {},
       "Handle gnrb msg type 4, sub type 3"},
      {"a request that is not the first record",
       {Update({Bytes{0, 5, 0, 12, 0, 0, 0, 11, 0, 0, 0, 0}, InstanceReport(11, GNR_CHANGE_FULL_SYNC)})}, {}, nullptr},
      {"a request shorter than its fields", {Update({InstanceReport(11, GNR_CHANGE_FULL_SYNC, 20)})}, {},
       "short record of type 3 from kernel"},
      {"a DAD report", {Update({DadReport(port, version)})}, {"DadReport(6/1/" + version + ")"},
       "Got the report. lifName: "},
      {"a DAD report without version", {Update({DadReport(port, "")})}, {}, "Empty version"},
      {"a DAD report of no port", {Update({DadReport("not-a-port", version)})}, {}, "LS UUID invalid not-a-port"},
      {"messages of other types", {Message(GNR_MSG_ERROR), Message(20)}, {}, "unknown gnr msg 20"},
  };
  for (const Case& c : cases) {
    ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_DEBUG);
    ozn::testing::LogCapture log;
    EXPECT_EQ(Handled(c.messages), c.calls) << c.what;
    const std::string text = log.Stop();
    if (c.log) {
      EXPECT_NE(text.find(c.log), std::string::npos) << c.what << "\n" << text;
    }
  }
  // The request for every router ended like the first synchronisation,
  // the DAD report reached the store; the rest wrote nothing.
  EXPECT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.Count(GNR_MSG_FULL_SYNC_END) == 1; }));
  auto& q = *store_->GetWriteQueue();
  std::string writes;
  while (q.size() > 0) {
    std::unique_ptr<ModifyRequestList> list(q.Get());
    for (const auto& request : *list) writes += request.SerializeAsString();
  }
  v3::ProcessedBarrierMsg ack;
  ack.set_vertical_id(v3::VERTICAL_ID_L3);
  ack.set_barrier_num(8);
  EXPECT_NE(writes.find(ack.SerializeAsString()), std::string::npos);
  v3::LogRouterPortDadStateMsg dad;
  *dad.mutable_id() = Uuid(6);
  EXPECT_NE(writes.find(dad.SerializeAsString()), std::string::npos);
  EXPECT_FALSE(app_->KernelSynced());
}

// The module's host restarts: its channel goes, and a new module, which
// holds nothing and asks for nothing, takes the link. Once the app has
// synced with the store, the link coming back brings a full
// synchronisation; before that, nothing (the first notification syncs).
TEST_F(L3AppKernelMessageTest, AModuleThatComesBackIsSyncedOnceTheStoreWasSeen) {
  ASSERT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.connected(); }));
  auto comeBack = [&] {
    handlers_->Clear();
    peer_.reset();
    peer_ = std::make_unique<Gnl2Peer>("gnrb-sync-link");
    peer_->SetAuto(false);
    EXPECT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.connected(); }));
    // The link reports itself up before it reads: the marker comes after
    // what the app did then.
    return Drained();
  };
  EXPECT_EQ(comeBack(), Calls{}) << "before the store was seen";
  EXPECT_FALSE(app_->KernelSynced());

  cache_->GetL3Table()->UpdateDesiredState({BarrierRow(9)}, false);
  ASSERT_TRUE(app_->KernelSynced());
  // That synchronisation's end must have left before this module goes:
  // still queued, the link would hand it to the next one.
  ASSERT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.Count(GNR_MSG_FULL_SYNC_END) == 1; }));
  const Calls all = {"FullSyncRouters(1)", "FullSyncPrefixLists", "FullSyncPorts(1/11)", "FullSyncFib(1/11)"};
  EXPECT_EQ(comeBack(), all) << "after";
  EXPECT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.Count(GNR_MSG_FULL_SYNC_END) == 1; }));
}

// The reader sees a record only whole inside both the bytes received and
// the message's length field.
TEST(L3AppKernelRecordTest, OnlyWholeRecordsAreRead) {
  Bytes claimsLess = Update({InstanceReport(11, GNR_CHANGE_FULL_SYNC)});
  Put16(claimsLess, 2, 20);
  const Bytes request = Update({InstanceReport(11, GNR_CHANGE_FULL_SYNC)});
  const Bytes dad = Update({DadReport("x", "y")});
  struct Case {
    const char* what;
    Bytes message;
    size_t received;
    KernelRecord::Kind kind;
  } cases[] = {
      {"a request", request, request.size(), KernelRecord::INSTANCE_REPORT},
      {"a DAD report", dad, dad.size(), KernelRecord::DAD_STATUS_REPORT},
      {"a header alone", Message(GNR_MSG_UPDATE), 4, KernelRecord::NONE},
      {"fewer bytes than a header", request, 3, KernelRecord::NONE},
      {"a record cut short by the bytes received", request, 30, KernelRecord::TOO_SHORT},
      {"a record past the message's length", claimsLess, claimsLess.size(), KernelRecord::TOO_SHORT},
      {"a request shorter than its fields", Update({InstanceReport(11, 2, 24)}), 28, KernelRecord::TOO_SHORT},
      {"a DAD report shorter than its fields", dad, 148, KernelRecord::TOO_SHORT},
      {"another record type", Update({Bytes{0, 5, 0, 4}}), 8, KernelRecord::OTHER},
  };
  for (const Case& c : cases) {
    const KernelRecord r = ReadKernelRecord(c.message.data(), c.received);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    if (r.kind == KernelRecord::INSTANCE_REPORT) {
      EXPECT_EQ(ntohl(r.instanceReport->gnrId), 11u);
      EXPECT_EQ(r.instanceReport->change, GNR_CHANGE_FULL_SYNC);
    }
  }
}

// Against the router module: the instances it holds after each
// synchronisation are the store's routers, and those it held before that
// the store no longer has are gone.
class L3AppModuleSyncTest : public hxk::test::HostSuite<L3AppModuleSyncTest> {
 public:
  static constexpr char kHostName[] = "l3app-sync";
  static std::string HostConfig() { return gnrbtest::RouterHostConfig(); }

 protected:
  // What the host wrote, for a failed check.
  static std::string HostErr() { return host_ != nullptr ? host_->err() : std::string(); }
  // The module's instances: kernel router id to name.
  static std::map<uint32_t, std::string> Instances() {
    std::map<uint32_t, std::string> out;
    GnrhxkList* list = nullptr;
    if (GNRHXK_GetInstances(&list) != 0) return out;
    const auto* entries = static_cast<const GnrhxkInstance*>(list->entries);
    for (int32_t i = 0; i < list->count; ++i) {
      const uint32_t id = entries[i].routerId;  // a packed record
      out[id] = entries[i].name;
    }
    GNRHXK_ReleaseInstances(list);
    return out;
  }
  static std::map<uint32_t, std::string> Expected(const std::map<uint32_t, uint64_t>& routers) {
    std::map<uint32_t, std::string> out;
    for (const auto& [gnrId, n] : routers) out[gnrId] = UuidMsgToString(Uuid(n));
    return out;
  }
  // A started app over the module's channel, with the table as given.
  struct Agent {
    explicit Agent(const UpdateList& rows) : workers(2, 6) {
      cache.reset(new StateCache);
      store.reset(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
      boost::property_tree::ptree cfg;
      cfg.put("hxklink.path", "ozn_gnrb_hxklink");
      // The app's own handlers send the instances.
      app.reset(new L3App(cfg, cache.get(), store.get()));
      cache->GetL3Table()->UpdateDesiredState(rows, false);
      app->Start();
    }
    ~Agent() { app->Stop(); }
    bool Connected() {
      return Eventually([&] { return static_cast<DataplaneHxklink*>(app->GetLink())->connected(); }, 30s);
    }
    void Store(const UpdateList& rows) { cache->GetL3Table()->UpdateDesiredState(rows, false); }

    ScopedWorkers workers;
    boost::intrusive_ptr<StateCache> cache;
    boost::intrusive_ptr<VelkdbClient> store;
    boost::intrusive_ptr<L3App> app;
  };

  static inline hxk::test::HostProgram* host_ = nullptr;
};

TEST_F(L3AppModuleSyncTest, TheModuleHoldsTheStoresRoutersAfterASynchronisation) {
  auto router = [](uint64_t n, uint32_t gnrId, uint32_t op = OPERATION_UPDATE) {
    return Row(LOG_ROUTER_CONFIG, n, op, Router(n, gnrId));
  };
  {
    Agent first({router(1, 21), router(2, 22)});
    ASSERT_TRUE(first.Connected());
    first.Store({BarrierRow(3)});  // the first notification
    EXPECT_TRUE(Eventually([] { return Instances() == Expected({{21, 1}, {22, 2}}); }, 30s)) << HostErr();
    EXPECT_TRUE(first.app->KernelSynced());
  }
  // The agent starts again with a store that changed meanwhile: router 2
  // is gone, router 3 came.
  Agent second({router(1, 21), router(3, 23)});
  ASSERT_TRUE(second.Connected());
  second.Store({BarrierRow(4)});
  EXPECT_TRUE(Eventually([] { return Instances() == Expected({{21, 1}, {23, 3}}); }, 30s)) << HostErr();
  // Dispatched: one router deleted, one added.
  second.Store({router(1, 21, OPERATION_DELETE), router(4, 24)});
  EXPECT_TRUE(Eventually([] { return Instances() == Expected({{23, 3}, {24, 4}}); }, 30s)) << HostErr();
  second.Store({router(3, 23, OPERATION_DELETE), router(4, 24, OPERATION_DELETE)});
  EXPECT_TRUE(Eventually([] { return Instances().empty(); }, 30s)) << HostErr();
}

}  // namespace
}  // namespace CfgAgent
