// The enhanced datapath in a host: module load, the switch table and its
// commands, ports on ring-backed generic ports, and a flow's life: the first
// packet through the host switch's slow path, its action object installed,
// later packets on the fast path, a generation change sending them back.
#include <rte_ring.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/testing/wait.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"
#include "hxk/quillan.h"
#include "ozn_fc.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"
#include "quillan.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using hxk::testing::Ip4Header;
using hxk::testing::Mac;
using ozn::testing::Eventually;

constexpr const char* kActivate = "com.talvor.ozn.vswitch.activate.15945993";
constexpr const char* kDeactivate = "com.talvor.ozn.vswitch.deactivate.15945993";

const QuillanModOps* Ops() { return static_cast<const QuillanModOps*>(hxk_QuillanModOpsGet()); }

class QuillanHost : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& c) override {
    c.manualClock = false;
    c.logToStderr = getenv("QUILLAN_TEST_LOG") != nullptr;
  }
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "quillan"}) Load(m);
    ASSERT_NE(Ops(), nullptr);
  }
  void TearDown() override {
    for (hxk_QuillanLcore* lc : lcores_) hxk_QuillanLcoreStop(lc);
    hxk::net::Switch::Get().Reset();
    host().drainEvents();
    scope_.reset();
    HostFixture::TearDown();
  }

  // A portset the flow cache knows, forwarding by destination MAC.
  hxk_Portset* MakePortset(const std::string& name) {
    hxk::net::PortsetOptions o;
    o.name = name;
    o.gnsId = "gns-" + name;
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* list) {
      std::map<hxk_PortID, hxk_PktList> out;
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
        Mac dst;
        hxk_PktCopyBytesOut(dst.data(), 6, 0, p);
        hxk_PortID to = 0;
        {
          std::lock_guard<std::mutex> g(mu_);
          auto it = macs_.find(dst);
          if (it != macs_.end()) to = it->second;
        }
        if (to == 0) {
          hxk_PktRelease(p);
          continue;
        }
        if (vlanFor_ != 0 && to == vlanFor_) {
          // what a VLAN-inserting switch records on the way
          FC_VSwitchVlanActionData v{0, 0, 42};
          FC_AddFastPathAction(p, FC_ACTION_VSWITCH_VLAN_INSERT, &v, sizeof v, nullptr);
          hxk_PktVlanIDSet(p, 42);
          if (guestTag_) FC_AddFastPathAction(p, FC_ACTION_GNL2_GUEST_VLAN_INSERT, nullptr, 0, nullptr);
        }
        auto [it, fresh] = out.try_emplace(to);
        if (fresh) hxk_PktListInit(&it->second);
        hxk_PktListAppendPkt(&it->second, p);
      }
      for (auto& [port, l] : out) hxk_PortOutput(port, &l, 1);
    });
    hxk_NetEventPortsetEventPost(ps, kActivate, ps);
    host().drainEvents();
    return ps;
  }

  struct Port {
    hxk_PortID id = 0;
    std::shared_ptr<hxk::net::MemPort> backend;
    QuillanAttachOut out{};
  };
  Port Connect(hxk_Portset* ps, const std::string& name, Mac mac) {
    Port p;
    p.backend = std::make_shared<hxk::net::MemPort>();
    hxk::net::PortOptions po{name, false, p.backend};
    p.id = hxk::net::Switch::Get().ConnectPort(ps, po);
    std::lock_guard<std::mutex> g(mu_);
    macs_[mac] = p.id;
    return p;
  }

  QuillanSwitch* Activate(const char* name, hxk_QuillanLcore** lcOut = nullptr, uint32_t lcore = 0) {
    QuillanSwitch* sw = nullptr;
    uint32_t id = 0;
    EXPECT_EQ(Ops()->activateSW(name, 1500, 128, &sw, &id), HXK_OK);
    if (sw == nullptr) return nullptr;
    hxk_QuillanLcore* lc = nullptr;
    EXPECT_EQ(hxk_QuillanLcoreStart(sw, lcore, &lc), HXK_OK);
    EXPECT_EQ(hxk_QuillanLcoreAddStatus(lc), HXK_OK);
    lcores_.push_back(lc);
    if (lcOut) *lcOut = lc;
    return sw;
  }

  HXK_ReturnStatus Attach(QuillanSwitch* sw, Port& p, uint32_t rxRing = 256) {
    QuillanGenericAttach a{};
    a.portID = p.id;
    a.txRingSize = 256;
    a.rxRingSize = rxRing;
    return Ops()->attachPort(sw, QUILLAN_PORT_GENERIC, &a, &p.out);
  }

  static void Send(Port& p, const Bytes& frame) {
    hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(0, static_cast<uint32_t>(frame.size()));
    ASSERT_NE(m, nullptr);
    std::memcpy(hxk_QuillanMbufData(m), frame.data(), frame.size());
    m->srcPortID = p.id;
    ASSERT_EQ(rte_ring_enqueue(p.out.hostTxRing, m), 0);
  }
  // Frames the switch sent to the port through its writer's ring.
  static std::vector<Bytes> Received(Port& p) {
    std::vector<Bytes> got;
    void* objs[64];
    unsigned n;
    while ((n = rte_ring_dequeue_burst(p.out.hostRxRing, objs, 64, nullptr)) > 0) {
      for (unsigned i = 0; i < n; ++i) {
        auto* m = static_cast<hxk_QuillanMbuf*>(objs[i]);
        got.emplace_back(hxk_QuillanMbufData(m), hxk_QuillanMbufData(m) + m->dataLen);
        hxk_QuillanMbufFree(m, 0);
      }
    }
    return got;
  }
  static QuillanFlowStats Flows(QuillanSwitch* sw) {
    QuillanFlowStats s{};
    Quillan_FastpathFlowStats(sw, 0, &s, 0);
    return s;
  }

  std::unique_ptr<hxk::Host::Scope> scope_;
  std::vector<hxk_QuillanLcore*> lcores_;
  std::mutex mu_;
  std::map<Mac, hxk_PortID> macs_;
  std::atomic<hxk_PortID> vlanFor_{0};
  std::atomic<bool> guestTag_{false};
};

const Mac kMac1{0x02, 0, 0, 0, 0, 1}, kMac2{0x02, 0, 0, 0, 0, 2};

Bytes Udp(uint16_t sport, uint8_t seq = 0, Mac src = kMac1) {
  Ip4Header h;
  h.src = src;
  h.dst = kMac2;
  h.from = {10, 0, 0, 1};
  h.to = {10, 0, 0, 2};
  Bytes payload(18, seq);
  return hxk::testing::UdpFrame(h, sport, 9000, payload);
}

TEST_F(QuillanHost, OperationsRecordAndSwitchCommands) {
  const QuillanModOps* ops = Ops();
  ASSERT_EQ(Quillan_GetModOps(), ops);
  EXPECT_EQ(ops->revision, 1u);
  EXPECT_EQ(ops->size, 96u);
  EXPECT_NE(ops->moduleID, 0xFFFFFFFFu);
  EXPECT_EQ(ops->maxFastpaths, 64u);
  EXPECT_EQ(ops->maxSwitches, 16u);
  EXPECT_EQ(ops->maxPorts, 128u);
  EXPECT_EQ(offsetof(QuillanModOps, activateSW), 24u);
  EXPECT_EQ(offsetof(QuillanModOps, commandPort), 88u);

  MakePortset("ps1");
  QuillanSwitch* sw = nullptr;
  uint32_t id = 0;
  struct {
    uint32_t mtu, ports;
    HXK_ReturnStatus want;
  } bad[] = {{1500, 129, HXK_BAD_PARAM}, {575, 8, HXK_BAD_PARAM}, {9191, 8, HXK_BAD_PARAM}};
  for (auto& c : bad) EXPECT_EQ(ops->activateSW("ps1", c.mtu, c.ports, &sw, &id), c.want) << c.mtu << "/" << c.ports;
  // a portset the flow cache has no data for is refused
  hxk::net::PortsetOptions plain;
  plain.name = "bare";
  hxk::net::Switch::Get().CreatePortset(plain, [](hxk_PortID, hxk_PktList* l) { hxk_PktListReleaseAllPkts(l); });
  EXPECT_EQ(ops->activateSW("bare", 1500, 8, &sw, &id), HXK_NOT_SUPPORTED);

  ASSERT_EQ(ops->activateSW("ps1", 576, 128, &sw, &id), HXK_OK);
  QuillanSwitch* again = nullptr;
  EXPECT_EQ(ops->activateSW("ps1", 1500, 8, &again, &id), HXK_EALREADY);

  uint32_t mtu = 0, len = 3;
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_GET_MTU, 0, nullptr, 0, &mtu, &len), HXK_NO_BUFFERSPACE);
  EXPECT_EQ(len, 4u);
  uint32_t set = 9190;
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_SET_MTU, 0, &set, 4, nullptr, nullptr), HXK_OK);
  set = 9191;
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_SET_MTU, 0, &set, 4, nullptr, nullptr), HXK_BAD_PARAM);
  len = 4;
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_GET_MTU, 0, nullptr, 0, &mtu, &len), HXK_OK);
  EXPECT_EQ(mtu, 9190u);
  EXPECT_EQ(ops->commandSW(sw, 77, 0, nullptr, 0, nullptr, nullptr), HXK_NOT_SUPPORTED);
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_GET_MTU, 2, nullptr, 0, &mtu, &len), HXK_BAD_PARAM);

  // Passthrough records: length checks, then the keys.
  std::vector<uint8_t> rec(QUILLAN_PASSTHRU_HDR + 16, 0);
  auto key = [&rec](const char* k, uint32_t dataLen) {
    std::fill(rec.begin(), rec.end(), 0);
    std::snprintf(reinterpret_cast<char*>(rec.data()), 128, "%s", k);
    std::memcpy(rec.data() + 128, &dataLen, 4);
  };
  key("ozn.quillan.mirror.session.add", 0);
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_PASSTHRU_SET, 0, rec.data(), 135, nullptr, nullptr), HXK_BAD_PARAM);
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_PASSTHRU_SET, 0, rec.data(), 136, nullptr, nullptr), HXK_OK);
  key("ozn.quillan.mirror.session.add", 17);
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_PASSTHRU_SET, 0, rec.data(), 152, nullptr, nullptr), HXK_BAD_PARAM)
      << "data length past the record";
  key("ozn.quillan.sw.kcp.slowpath.output", 8);
  ASSERT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_PASSTHRU_GET, 0, rec.data(), 144, nullptr, nullptr), HXK_OK);
  void* fn = nullptr;
  std::memcpy(&fn, rec.data() + 136, 8);
  EXPECT_NE(fn, nullptr);
  key("ozn.quillan.unknown", 0);
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_PASSTHRU_GET, 0, rec.data(), 136, nullptr, nullptr), HXK_NOT_SUPPORTED);

  EXPECT_EQ(ops->deactivateSW(sw), HXK_OK);
  hxk_Portset* ps = nullptr;
  ASSERT_EQ(hxk_PortsetAcquireByName("ps1", 0, &ps), HXK_OK);
  hxk_PortsetRelease(ps);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

TEST_F(QuillanHost, PortLifecycleAndTheLastLcore) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1);
  QuillanSwitch* sw = nullptr;
  uint32_t id = 0;
  ASSERT_EQ(Ops()->activateSW("ps1", 1500, 2, &sw, &id), HXK_OK);
  EXPECT_EQ(Attach(sw, p1), HXK_NOT_READY) << "no lcore yet";
  hxk_QuillanLcore* lc = nullptr;
  ASSERT_EQ(hxk_QuillanLcoreStart(sw, 3, &lc), HXK_OK);
  lcores_.push_back(lc);
  ASSERT_EQ(hxk_QuillanLcoreAddStatus(lc), HXK_OK);

  QuillanGenericAttach bad{};
  bad.portID = 0;
  QuillanAttachOut out{};
  EXPECT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_GENERIC, &bad, &out), HXK_BAD_PARAM);
  bad.portID = p1.id;
  bad.txNotify = [](void*, void*) {};
  EXPECT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_GENERIC, &bad, &out), HXK_BAD_PARAM) << "wake-up without argument";
  EXPECT_EQ(Ops()->attachPort(sw, 9, &bad, &out), HXK_NOT_SUPPORTED);

  ASSERT_EQ(Attach(sw, p1), HXK_OK);
  EXPECT_EQ(Attach(sw, p1), HXK_EALREADY);
  QuillanPort* port = p1.out.port;
  EXPECT_EQ(Ops()->detachPort(port), HXK_OK);
  ASSERT_EQ(Attach(sw, p1), HXK_OK);
  EXPECT_EQ(p1.out.port, port) << "a port id keeps its slot across detach and attach";
  EXPECT_EQ(Ops()->disablePort(port), HXK_EALREADY);
  ASSERT_EQ(Ops()->enablePort(port), HXK_OK);
  EXPECT_EQ(Ops()->enablePort(port), HXK_EALREADY);
  EXPECT_EQ(Ops()->detachPort(port), HXK_NOT_READY) << "enabled ports are disabled first";

  uint32_t lcore = 3;
  EXPECT_EQ(Ops()->commandSW(sw, QUILLAN_SW_CMD_REMOVE_FASTPATH, 0, &lcore, 4, nullptr, nullptr), HXK_BUSY);
  EXPECT_GE(LogCount("Try to dissoctate last lcore when there is still active ports: swID: 0"), 1u);

  QuillanPortStats st{};
  uint32_t len = sizeof st;
  EXPECT_EQ(Ops()->commandPort(port, QUILLAN_PORT_CMD_QUERY_STATS, 0, nullptr, 0, &st, &len), HXK_OK);
  len = 127;
  EXPECT_EQ(Ops()->commandPort(port, QUILLAN_PORT_CMD_QUERY_STATS, 0, nullptr, 0, &st, &len), HXK_BAD_PARAM);

  ASSERT_EQ(Ops()->disablePort(port), HXK_OK);
  ASSERT_EQ(Ops()->detachPort(port), HXK_OK);
  EXPECT_EQ(Ops()->commandSW(sw, QUILLAN_SW_CMD_REMOVE_FASTPATH, 0, &lcore, 4, nullptr, nullptr), HXK_OK);
  EXPECT_EQ(Flows(sw).flows, 0u);
  EXPECT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

TEST_F(QuillanHost, AFlowsLifeOnGenericPorts) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1), p2 = Connect(ps, "p2", kMac2);
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  ASSERT_EQ(Attach(sw, p1), HXK_OK);
  ASSERT_EQ(Attach(sw, p2), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p2.out.port), HXK_OK);

  // The first packet misses: the slow path carries it through the host
  // switch to p2's output element, which installs the flow.
  Send(p1, Udp(1000, 0));
  std::vector<Bytes> got;
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 1;
  }));
  EXPECT_EQ(got[0], Udp(1000, 0));
  EXPECT_EQ(p2.backend->Count(), 0u) << "the port's frames leave through the fast path's writer";
  QuillanFlowStats s = Flows(sw);
  EXPECT_EQ(s.slowpathPkts, 1u);
  EXPECT_EQ(s.flows, 1u);

  // Later packets of the flow stay on the fast path, in order.
  for (uint8_t i = 1; i <= 20; ++i) Send(p1, Udp(1000, i));
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 21;
  }));
  for (uint8_t i = 0; i <= 20; ++i) EXPECT_EQ(got[i], Udp(1000, i)) << int(i);
  s = Flows(sw);
  EXPECT_EQ(s.slowpathPkts, 1u);
  EXPECT_EQ(s.hits + s.groupHits, 20u);

  QuillanPortStats st{};
  uint32_t len = sizeof st;
  uint32_t fastOnly[2] = {0, 1};
  ASSERT_EQ(Ops()->commandPort(p2.out.port, QUILLAN_PORT_CMD_QUERY_STATS, 0, fastOnly, 8, &st, &len), HXK_OK);
  EXPECT_EQ(st.txPkts, 20u);
  uint32_t slowOnly[2] = {0, 2};
  ASSERT_EQ(Ops()->commandPort(p2.out.port, QUILLAN_PORT_CMD_QUERY_STATS, 0, slowOnly, 8, &st, &len), HXK_OK);
  EXPECT_EQ(st.txPkts, 1u);

  // A generation change (the flow cache invalidating all flows) makes the
  // object stale: the next packet takes the slow path again.
  FC_InvalidateFlows(24, 0);
  Send(p1, Udp(1000, 21));
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 22;
  }));
  s = Flows(sw);
  EXPECT_EQ(s.slowpathPkts, 2u);
  EXPECT_EQ(s.flows, 1u) << "the stale object was replaced in place";

  // So does a change of the output port: disabling and enabling it.
  ASSERT_EQ(Ops()->disablePort(p2.out.port), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p2.out.port), HXK_OK);
  Send(p1, Udp(1000, 22));
  // Without flow-export ports or overlay the key is the frame's L2 part:
  // another UDP port is the same flow, another source MAC a new one.
  Send(p1, Udp(1001, 0));
  Send(p1, Udp(1000, 0, Mac{0x02, 0, 0, 0, 0, 9}));
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 25;
  }));
  s = Flows(sw);
  EXPECT_EQ(s.slowpathPkts, 4u);
  EXPECT_EQ(s.flows, 2u);

  // The dump walks both flows and ends with the end-of-table cursor.
  std::vector<uint8_t> req(4096, 0);
  uint32_t dumpLen = static_cast<uint32_t>(req.size());
  ASSERT_EQ(Quillan_FastpathFlowTableDump(0, req.data(), &dumpLen, 1), HXK_OK);
  uint32_t next, records, used;
  std::memcpy(&next, req.data() + 8, 4);
  std::memcpy(&records, req.data() + 12, 4);
  std::memcpy(&used, req.data() + 16, 4);
  EXPECT_EQ(next, 0xFFFFFFFFu);
  EXPECT_EQ(records, 2u);
  EXPECT_EQ(used, 20u + 2 * (64 + 240));
  // too small for one record: none, and the cursor repeats the first entry
  dumpLen = 20 + 64 + 239;
  std::fill(req.begin(), req.end(), 0);
  ASSERT_EQ(Quillan_FastpathFlowTableDump(0, req.data(), &dumpLen, 1), HXK_OK);
  std::memcpy(&records, req.data() + 12, 4);
  std::memcpy(&next, req.data() + 8, 4);
  EXPECT_EQ(records, 0u);
  uint32_t start = next;
  std::fill(req.begin(), req.end(), 0);
  std::memcpy(req.data() + 4, &start, 4);
  dumpLen = static_cast<uint32_t>(req.size());
  ASSERT_EQ(Quillan_FastpathFlowTableDump(0, req.data(), &dumpLen, 1), HXK_OK);
  std::memcpy(&records, req.data() + 12, 4);
  EXPECT_EQ(records, 2u);

  for (Port* p : {&p1, &p2}) {
    ASSERT_EQ(Ops()->disablePort(p->out.port), HXK_OK);
    ASSERT_EQ(Ops()->detachPort(p->out.port), HXK_OK);
  }
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  EXPECT_EQ(hxk_QuillanMbufInUse(), 0u);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// The fast path replays what the slow path recorded: a VLAN the switch
// inserted on the first packet is on every later one.
TEST_F(QuillanHost, RecordedActionsReplayOnTheFastPath) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1), p2 = Connect(ps, "p2", kMac2);
  vlanFor_ = p2.id;
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  for (Port* p : {&p1, &p2}) {
    ASSERT_EQ(Attach(sw, *p), HXK_OK);
    ASSERT_EQ(Ops()->enablePort(p->out.port), HXK_OK);
  }
  std::vector<std::pair<uint64_t, uint16_t>> tags;
  auto drain = [&] {
    void* objs[64];
    unsigned n;
    while ((n = rte_ring_dequeue_burst(p2.out.hostRxRing, objs, 64, nullptr)) > 0)
      for (unsigned i = 0; i < n; ++i) {
        auto* m = static_cast<hxk_QuillanMbuf*>(objs[i]);
        tags.emplace_back(m->olFlags & 1u, m->vlanTci);
        hxk_QuillanMbufFree(m, 0);
      }
  };
  for (uint8_t i = 0; i < 5; ++i) {
    Send(p1, Udp(1000, i));
    size_t want = i + 1u;
    ASSERT_TRUE(Eventually([&] {
      drain();
      return tags.size() == want;
    }));
  }
  for (auto& [flag, tci] : tags) {
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(tci & 0xFFFu, 42u);
  }
  QuillanFlowStats s = Flows(sw);
  EXPECT_EQ(s.slowpathPkts, 1u);
  EXPECT_EQ(s.hits + s.groupHits, 4u);
  for (Port* p : {&p1, &p2}) {
    ASSERT_EQ(Ops()->disablePort(p->out.port), HXK_OK);
    ASSERT_EQ(Ops()->detachPort(p->out.port), HXK_OK);
  }
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// Deactivation while the lcore world runs: the lcore releases itself and
// the switch goes only after that release is done (ASan sees any overlap).
TEST_F(QuillanHost, DeactivationWithARunningLcore) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1);
  for (int round = 0; round < 10; ++round) {
    hxk_QuillanLcore* lc = nullptr;
    QuillanSwitch* sw = Activate("ps1", &lc, static_cast<uint32_t>(round % 4));
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(Attach(sw, p1), HXK_OK);
    ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
    Send(p1, Udp(1000, 0));
    ASSERT_EQ(Ops()->disablePort(p1.out.port), HXK_OK);
    ASSERT_EQ(Ops()->detachPort(p1.out.port), HXK_OK);
    ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
    lcores_.pop_back();
    hxk_QuillanLcoreStop(lc);
  }
  EXPECT_EQ(hxk_QuillanMbufInUse(), 0u);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// The burst-size and teaming properties: what a write or clear accepts.
TEST_F(QuillanHost, BurstSizeAndTeamingProperties) {
  hxk_Portset* ps = MakePortset("ps1");
  const char* burst = "com.talvor.ozn.quillan.burstsize";
  const char* team = "com.talvor.ozn.quillan.teaming";
  auto b = [](uint32_t version, uint32_t size) {
    Bytes v(8);
    std::memcpy(v.data(), &version, 4);
    std::memcpy(v.data() + 4, &size, 4);
    return v;
  };
  auto t = [](uint32_t version, uint8_t value) {
    Bytes v(5);
    std::memcpy(v.data(), &version, 4);
    v[4] = value;
    return v;
  };
  // without a switch the values are only stored
  Bytes v = b(0, 16);
  EXPECT_EQ(hxk_GNSHostPropSet("ps1", burst, v.data(), 8), HXK_OK);
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  struct {
    const char* name;
    const char* key;
    Bytes value;
    HXK_ReturnStatus want;
  } cases[] = {
      {"burst 7", burst, b(0, 7), HXK_BAD_PARAM},     {"burst 129", burst, b(0, 129), HXK_BAD_PARAM},
      {"burst 8", burst, b(0, 8), HXK_OK},            {"burst 128", burst, b(0, 128), HXK_OK},
      {"burst version 1", burst, b(1, 32), HXK_BAD_PARAM}, {"burst short", burst, Bytes(7, 0), HXK_BAD_PARAM},
      {"team 2", team, t(0, 2), HXK_BAD_PARAM},       {"team 0", team, t(0, 0), HXK_OK},
      {"team 1", team, t(0, 1), HXK_OK},              {"team long", team, Bytes(8, 0), HXK_BAD_PARAM},
  };
  for (auto& c : cases)
    EXPECT_EQ(hxk_GNSHostPropSet("ps1", c.key, c.value.data(), static_cast<uint32_t>(c.value.size())), c.want)
        << c.name;
  EXPECT_EQ(hxk_GNSHostPropClear("ps1", burst), HXK_OK);
  EXPECT_EQ(hxk_GNSHostPropClear("ps1", team), HXK_OK);
  EXPECT_GE(LogCount("Invalid value is set for prop com.talvor.ozn.quillan.burstsize switch ps1"), 2u);
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// A guest tag written into the frame needs 4 bytes of headroom; a buffer
// without them is dropped and counted, never written in front of its data.
TEST_F(QuillanHost, GuestTagInsertNeedsHeadroom) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1), p2 = Connect(ps, "p2", kMac2);
  vlanFor_ = p2.id;
  guestTag_ = true;
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  for (Port* p : {&p1, &p2}) {
    ASSERT_EQ(Attach(sw, *p), HXK_OK);
    ASSERT_EQ(Ops()->enablePort(p->out.port), HXK_OK);
  }
  std::vector<Bytes> got;
  Send(p1, Udp(1000, 0));  // slow path: installs VLAN insert + guest tag
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 1;
  }));
  Send(p1, Udp(1000, 1));
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 2;
  }));
  Bytes plain = Udp(1000, 1);
  ASSERT_EQ(got[1].size(), plain.size() + 4);
  EXPECT_EQ(got[1][12], 0x81);
  EXPECT_EQ(got[1][13], 0x00);
  EXPECT_EQ(((got[1][14] << 8) | got[1][15]) & 0xFFF, 42);
  EXPECT_TRUE(std::equal(plain.begin() + 12, plain.end(), got[1].begin() + 16));

  // the same frame at the very start of its buffer
  Bytes f = Udp(1000, 2);
  hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(0, static_cast<uint32_t>(f.size()));
  ASSERT_NE(m, nullptr);
  m->dataOff = 2;
  std::memcpy(hxk_QuillanMbufData(m), f.data(), f.size());
  m->srcPortID = p1.id;
  ASSERT_EQ(rte_ring_enqueue(p1.out.hostTxRing, m), 0);
  QuillanPortStats st{};
  uint32_t len = sizeof st;
  uint32_t fastOnly[2] = {0, 1};
  ASSERT_TRUE(Eventually([&] {
    len = sizeof st;
    return Ops()->commandPort(p1.out.port, QUILLAN_PORT_CMD_QUERY_STATS, 0, fastOnly, 8, &st, &len) == HXK_OK &&
           st.rxDrops == 1;
  }));
  EXPECT_TRUE(Received(p2).empty());
  for (Port* p : {&p1, &p2}) {
    ASSERT_EQ(Ops()->disablePort(p->out.port), HXK_OK);
    ASSERT_EQ(Ops()->detachPort(p->out.port), HXK_OK);
  }
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  EXPECT_EQ(hxk_QuillanMbufInUse(), 0u);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

}  // namespace
