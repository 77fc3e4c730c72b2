// The L2 app between a real store-server and a test peer of the overlay
// channel, with bare store clients beside it: the agent's store client,
// dispatcher, state cache, runtime-state writer and L2 app on logical switch
// 1 (VNI 5001), a controller, and monitors. Shared by the L2 bench and the
// write-back tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/switching/l2_app.h"
#include "agents/config/tests/gnl2_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent::testing {

namespace l2road {

namespace v = talvor::ozn::velkdb;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline constexpr uint32_t kVni = 5001;
inline constexpr uint32_t kSwitchId = 7;

inline v::UuidMsg Id(uint64_t hi, uint64_t n) {
  v::UuidMsg id;
  id.set_left(hi);
  id.set_right(n);
  return id;
}

inline boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

inline void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xffff);
}
inline void PutMac(Bytes& b, size_t at, uint64_t mac) {
  for (int i = 0; i < 6; ++i) b[at + i] = static_cast<uint8_t>(mac >> (40 - 8 * i));
}

// The module's update of learned VM MACs [first, first + n), behind VTEP
// 192.0.2.1.
inline Bytes LearnedMacs(uint64_t first, size_t n) {
  Bytes m(4 + 14 + 20 * n, 0);
  Put16(m, 0, VXLAN_MSG_UPDATE);
  Put16(m, 2, static_cast<uint32_t>(m.size()));
  Put16(m, 4, VXLAN_UPDATE_VM_MAC);
  Put16(m, 6, static_cast<uint32_t>(m.size() - 4));
  Put32(m, 8, kSwitchId);
  Put32(m, 12, kVni);
  for (size_t i = 0; i < n; ++i) {
    const size_t e = 18 + 20 * i;
    PutMac(m, e, first + i);
    PutMac(m, e + 6, 0x020000000001ull);
    Put32(m, e + 12, 0xc0000201u);
  }
  return m;
}
// The module's report of its VTEP 192.0.2.1 (label 1) in the global routing
// domain, whose id is all zeros.
inline Bytes GlobalRdVtep() {
  Bytes m(4 + 27 + 19, 0);
  Put16(m, 0, VXLAN_MSG_UPDATE);
  Put16(m, 2, static_cast<uint32_t>(m.size()));
  Put16(m, 4, VXLAN_UPDATE_RD_VTEP);
  Put16(m, 6, static_cast<uint32_t>(m.size() - 4));
  Put32(m, 24, kSwitchId);
  m[28] = 1;
  Put32(m, 31, 0xc0000201u);
  Put32(m, 35, 1);
  Put32(m, 39, 0xc0000200u);
  PutMac(m, 43, 0x020000000001ull);
  return m;
}
inline Bytes VniJoin() {
  Bytes m(13, 0);
  Put16(m, 0, VXLAN_MSG_VNI_MEMBERSHIP);
  Put16(m, 2, 13);
  Put32(m, 4, kSwitchId);
  Put32(m, 8, kVni);
  m[12] = 1;
  return m;
}

inline v::LogSwitchMacEntryMsg MacEntry(uint64_t mac) {
  v::LogSwitchMacEntryMsg e;
  e.mutable_mac()->set_mac(mac);
  e.mutable_vtep_ip()->set_ipv4(0xc0000202u);
  e.mutable_vtep_mac()->set_mac(0x020000000002ull);
  return e;
}

// The runtime state of switch `id` holding the entries LearnedMacs sends.
inline v::LogSwitchStateMsg StateOf(const v::UuidMsg& id, uint64_t first, size_t n) {
  v::LogSwitchStateMsg s;
  *s.mutable_id() = id;
  for (size_t i = 0; i < n; ++i) {
    auto* e = s.add_mac();
    e->mutable_mac()->set_mac(first + i);
    e->mutable_vtep_ip()->set_ipv4(0xc0000201u);
    e->mutable_vtep_mac()->set_mac(0x020000000001ull);
  }
  return s;
}

// A store-server with logical switch 1 on VNI 5001; the agent's pipeline
// from its store client through the L2 app to the peer, and back through
// the runtime-state writer; a controller, a writer as the agent's client
// id, and a bare monitor.
class Road {
 public:
  Road()
      : dir_("cfgagent-l2-bench"),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        workers_(2, 6),
        provider_(NoSignals()) {
    ::setenv("HXK_ROOT", dir_.file("root").c_str(), 1);
    provider_.RunAsync(4);
    server_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
    ok_ = server_->WaitReady(60s);
    peer_ = std::make_unique<testing::Gnl2Peer>("gnl2_hxklink");
  }
  ~Road() {
    if (app_) app_->Stop();
    if (agent_) agent_->Stop();
    if (observer_) observer_->Unregister();
    if (dispatcher_) dispatcher_->Stop();
    agent_.reset();
    clients_.clear();
    provider_.StopAndWait();
  }
  bool ok() const { return ok_; }

  std::shared_ptr<ozn::velkdb::VelkDbClient> Client(const std::string& id) {
    auto c = std::make_shared<ozn::velkdb::VelkDbClient>(id, ozn::net::Endpoint(endpoint_), provider_, nullptr, true,
                                                         true, false);
    clients_.push_back(c);
    return c;
  }
  // One transaction; false if it was not answered.
  bool Write(ozn::velkdb::VelkDbClient& client, const std::vector<const google::protobuf::Message*>& objects,
             bool erase = false) {
    const v::ModifyRequestMsg request = ozn::velkdb::test::ModifyOf(objects, erase, false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    client.Modify({request}, [done] { *done = true; });
    return ozn::testing::Eventually([&] { return done->load(); }, 120s, 1ms);
  }
  bool Populate() {
    controller_ = Client("central-controller");
    controller_->StartAsync();
    v::LogSwitchConfigMsg ls;
    *ls.mutable_id() = Id(1, 1);
    ls.set_vni(kVni);
    ls.set_admin_state_up(true);
    ls.set_replication_mode(v::REPLICATION_MODE_SOURCE_NODE);
    ls.set_type(v::LogSwitchConfigMsg::DEFAULT);
    return Write(*controller_, {&ls});
  }
  // The agent up, in session with the peer, the switch's VNI joined.
  bool StartAgent() {
    cache_.reset(new StateCache);
    queue_ = std::make_shared<DispatchQueue>();
    dispatcher_.reset(new MsgDispatcher(queue_));
    dispatcher_->RegisterComponent(CONFIGCACHE, ComponentPtr(cache_->GetConfigTable()));
    dispatcher_->RegisterComponent(L2CACHE, ComponentPtr(cache_->GetL2Table()));
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    observer_ = std::make_unique<StateCacheObserver>(agent_, cache_);
    observer_->Register();
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", "gnl2_hxklink");
    app_.reset(new L2App(cfg, cache_.get(), dispatcher_.get()));
    app_->Start();
    agent_->Start();
    dispatcher_->Start();
    if (!ozn::testing::Eventually([&] { return app_->SessionState() == 3; }, 120s, 1ms)) return false;
    // The switch known from the store before the module joins its VNI.
    if (!ozn::testing::Eventually(
            [&] {
              std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
              UuidMsg ls;
              return cache_->GetConfigTable()->FindLogicalSwitchByVni(kVni, ls);
            },
            120s, 1ms))
      return false;
    peer_->Send(VniJoin());
    return ozn::testing::Eventually(
        [&] {
          std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
          return app_->JoinedVnis().count(kVni) == 1 && !app_->JoinedVnis().at(kVni).second.empty();
        },
        120s, 1ms);
  }
  // A bare monitor of one object type; `seen` runs for every update with a
  // value, `ended` at every transaction end, on the client's thread.
  void Monitor(v::ObjectType type, std::function<void(const v::MonitorUpdateMsg&)> seen,
               std::function<void()> ended = [] {}) {
    monitor_ = Client("stats-exporter");
    monitor_->RegisterMonitorCallback(
        7, [seen](const v::MonitorUpdateMsg& u) { if (u.has_value()) seen(u); }, [ended] { ended(); }, 1);
    v::MonitorStatementMsg s;
    s.mutable_object()->set_object_type(type);
    monitor_->ConfigureMonitor({s}, {}, 7, 1);
    monitor_->StartAsync();
  }

  testing::Gnl2Peer& peer() { return *peer_; }
  L2App& app() { return *app_; }
  ozn::velkdb::VelkDbClient& controller() { return *controller_; }

 private:
  ozn::testing::TempDir dir_;
  const std::string endpoint_;
  testing::ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  bool ok_ = false;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> server_;
  std::unique_ptr<testing::Gnl2Peer> peer_;
  boost::intrusive_ptr<StateCache> cache_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<L2App> app_;
  boost::intrusive_ptr<VelkdbClient> agent_;
  std::unique_ptr<StateCacheObserver> observer_;
  std::vector<std::shared_ptr<ozn::velkdb::VelkDbClient>> clients_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_, monitor_;
};

}  // namespace l2road

}  // namespace CfgAgent::testing
