// The host the enhanced datapath's tests run in: the modules loaded, a
// portset forwarding by destination MAC, switches with their lcores, ring
// ports and guest NIC backends.
#ifndef OZN_QUILLAN_TESTS_QUILLAN_HOST_H
#define OZN_QUILLAN_TESTS_QUILLAN_HOST_H

#include <arpa/inet.h>
#include <rte_ring.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/pkt_host.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"
#include "hxk/quillan.h"
#include "hxkuser/hxku.h"
#include "ozn_fc.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"
#include "quillan.h"
#include "quillan_int.h"
#include "quillan_lb.h"

namespace quillan_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using hxk::testing::Ip4Header;
using hxk::testing::Mac;
using ozn::testing::Eventually;

constexpr const char* kActivate = "com.talvor.ozn.vswitch.activate.15945993";
constexpr const char* kDeactivate = "com.talvor.ozn.vswitch.deactivate.15945993";

inline const QuillanModOps* Ops() { return static_cast<const QuillanModOps*>(hxk_QuillanModOpsGet()); }

// A guest NIC's backend: what the guest sends waits in a queue for the
// reader's poll; what it accepts is copied out, unless the guest stalls.
struct VnicBackend {
  std::mutex mu;
  std::deque<hxk_QuillanMbuf*> fromGuest;
  std::vector<Bytes> toGuest;
  std::atomic<bool> accept{true};
  std::atomic<uint32_t> lastLcore{~0u};
  std::atomic<uint64_t> polls{0};

  static uint32_t Rx(void* h, int32_t, hxk_QuillanMbuf** pkts, uint32_t n, uint32_t lcore) {
    auto* b = static_cast<VnicBackend*>(h);
    b->lastLcore = lcore;
    b->polls++;
    std::lock_guard<std::mutex> g(b->mu);
    uint32_t i = 0;
    for (; i < n && !b->fromGuest.empty(); ++i) {
      pkts[i] = b->fromGuest.front();
      b->fromGuest.pop_front();
    }
    return i;
  }
  static uint32_t Tx(void* h, int32_t, hxk_QuillanMbuf** pkts, uint32_t n, uint32_t lcore) {
    auto* b = static_cast<VnicBackend*>(h);
    if (!b->accept) return 0;
    std::lock_guard<std::mutex> g(b->mu);
    for (uint32_t i = 0; i < n; ++i) {
      b->toGuest.emplace_back(hxk_QuillanMbufData(pkts[i]), hxk_QuillanMbufData(pkts[i]) + pkts[i]->dataLen);
      hxk_QuillanMbufFree(pkts[i], lcore);
    }
    return n;
  }
  void Send(hxk_PortID from, const Bytes& frame) {
    hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(0, static_cast<uint32_t>(frame.size()));
    ASSERT_NE(m, nullptr);
    std::memcpy(hxk_QuillanMbufData(m), frame.data(), frame.size());
    m->srcPortID = from;
    std::lock_guard<std::mutex> g(mu);
    fromGuest.push_back(m);
  }
  size_t Waiting() {
    std::lock_guard<std::mutex> g(mu);
    return fromGuest.size();
  }
  std::vector<Bytes> Got() {
    std::lock_guard<std::mutex> g(mu);
    return toGuest;
  }
  // Returns once the lcore polling this guest (unblocked) has begun a new
  // round of its ports: a reader or writer changed before the call on
  // another port of that lcore is what it polls from then on.
  bool AwaitRound() {
    const uint64_t seen = polls.load();
    return ozn::testing::Eventually([&] { return polls.load() >= seen + 2; });
  }
};

class QuillanHost : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& c) override {
    c.manualClock = false;
    c.logToStderr = getenv("QUILLAN_TEST_LOG") != nullptr;
  }
  void SetUp() override {
    // The balancer may move a port to another lcore on any pass; tests that
    // are not about it keep the placement they set up.
    ozn::quillan::quillanLBPeriodUs = 3600ull * 1000 * 1000;
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "quillan"}) Load(m);
    ASSERT_NE(Ops(), nullptr);
  }
  void TearDown() override {
    for (hxk_QuillanLcore* lc : lcores_) hxk_QuillanLcoreStop(lc);
    keep_.reset();
    hxk::net::Switch::Get().Reset();
    host().drainEvents();
    scope_.reset();
    HostFixture::TearDown();
    ozn::quillan::quillanLBPeriodUs = 4000000;
  }

  // A portset the flow cache knows, forwarding by destination MAC.
  hxk_Portset* MakePortset(const std::string& name, bool enhanced = false) {
    hxk::net::PortsetOptions o;
    o.name = name;
    o.quillan = enhanced;
    o.gnsId = "gns-" + name;
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID from, hxk_PktList* list) {
      std::map<hxk_PortID, hxk_PktList> out;
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
        if (ingress_) ingress_(p, from);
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
        if (recorder_) recorder_(p, to);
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

  // A portset of the virtual switch's class on a distributed switch,
  // handed to the enhanced datapath.
  hxk_Portset* EnhancedSwitchPortset(const std::string& name) {
    hxk::net::PortsetOptions o;
    o.name = name;
    o.gnsId = "gns-" + name;
    o.quillan = true;
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o);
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
    StartLcore(sw, lcore, lcOut);
    return sw;
  }
  VnicBackend& Guest() { return guests_.emplace_back(); }
  void StartLcore(QuillanSwitch* sw, uint32_t lcore = 0, hxk_QuillanLcore** lcOut = nullptr) {
    hxk_QuillanLcore* lc = nullptr;
    EXPECT_EQ(hxk_QuillanLcoreStart(sw, lcore, &lc), HXK_OK);
    EXPECT_EQ(hxk_QuillanLcoreAddStatus(lc), HXK_OK);
    lcores_.push_back(lc);
    if (lcOut) *lcOut = lc;
  }

  HXK_ReturnStatus Attach(QuillanSwitch* sw, Port& p, uint32_t rxRing = 256) {
    QuillanGenericAttach a{};
    a.portID = p.id;
    a.txRingSize = 256;
    a.rxRingSize = rxRing;
    return Ops()->attachPort(sw, QUILLAN_PORT_GENERIC, &a, &p.out);
  }

  // Ports disabled and detached, the switch and its portset taken down.
  static void Dismantle(hxk_Portset* ps, QuillanSwitch* sw, std::initializer_list<QuillanPort*> ports) {
    for (QuillanPort* x : ports) {
      ASSERT_EQ(Ops()->disablePort(x), HXK_OK);
      ASSERT_EQ(Ops()->detachPort(x), HXK_OK);
    }
    ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
    hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
  }

  static void Send(Port& p, const Bytes& frame, int headroom = -1) {
    hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(0, static_cast<uint32_t>(frame.size()));
    ASSERT_NE(m, nullptr);
    if (headroom >= 0) m->dataOff = static_cast<uint16_t>(headroom);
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
  // What the modules on the host switch's road record for a packet.
  std::function<void(hxk_Pkt*, hxk_PortID to)> recorder_;
  // What the overlay does to a packet as it enters the host switch.
  std::function<void(hxk_Pkt*, hxk_PortID from)> ingress_;
  // What the lcores may still reach until they stop (a test's drivers).
  std::shared_ptr<void> keep_;
  // Guests outlive the lcores that poll them, even when a test returns early.
  std::deque<VnicBackend> guests_;
  std::atomic<bool> guestTag_{false};
};

const Mac kMac1{0x02, 0, 0, 0, 0, 1}, kMac2{0x02, 0, 0, 0, 0, 2};

// From `src` to `dst`, numbered in its payload.
inline Bytes NumberedUdp(uint32_t seq, Mac src = kMac1, Mac dst = kMac2, uint16_t sport = 1000) {
  Ip4Header h;
  h.src = src;
  h.dst = dst;
  h.from = {10, 0, 0, 1};
  h.to = {10, 0, 0, 2};
  Bytes payload(18, 0);
  std::memcpy(payload.data(), &seq, 4);
  return hxk::testing::UdpFrame(h, sport, 9000, payload);
}
inline uint32_t SeqOf(const Bytes& f) {
  uint32_t s;
  std::memcpy(&s, f.data() + f.size() - 18, 4);
  return s;
}

// A buffer of the host's pool holding the frame, as a NIC hands it over
// (null when the pool is out).
inline hxk_QuillanMbuf* FrameMbuf(const Bytes& f) {
  hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(0, static_cast<uint32_t>(f.size()));
  if (m == nullptr) return nullptr;
  std::memcpy(hxk_QuillanMbufData(m), f.data(), f.size());
  m->dataLen = static_cast<uint16_t>(f.size());
  m->pktLen = static_cast<uint32_t>(f.size());
  return m;
}

// A passthrough record: the key, then the data.
inline Bytes Passthru(const char* key, const Bytes& data) {
  Bytes r(QUILLAN_PASSTHRU_HDR + data.size(), 0);
  std::strncpy(reinterpret_cast<char*>(r.data()), key, 127);
  uint32_t n = static_cast<uint32_t>(data.size());
  std::memcpy(r.data() + 128, &n, 4);
  std::copy(data.begin(), data.end(), r.begin() + QUILLAN_PASSTHRU_HDR);
  return r;
}

inline Bytes Udp(uint16_t sport, uint8_t seq = 0, Mac src = kMac1) {
  Ip4Header h;
  h.src = src;
  h.dst = kMac2;
  h.from = {10, 0, 0, 1};
  h.to = {10, 0, 0, 2};
  Bytes payload(18, seq);
  return hxk::testing::UdpFrame(h, sport, 9000, payload);
}

inline QuillanVnicAttach VnicRecord(VnicBackend& b, hxk_PortID id, uint32_t mtu = 1500) {
  QuillanVnicAttach a{};
  a.rx = VnicBackend::Rx;
  a.tx = VnicBackend::Tx;
  a.handle = &b;
  a.rxQueues = a.txQueues = 2;
  a.portID = id;
  a.mtu = mtu;
  return a;
}

// Bitwise CRC32-C, apart from the module's table and instructions.
inline uint32_t Crc32c(const uint8_t* p, size_t n, uint32_t crc) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return crc;
}
// The outer source port of an IPv4 TCP frame in Geneve: CRC32-C of the
// inner addresses, the protocol, a zero byte and the ports, top two bits set.
inline uint16_t TcpEntropyPort(const Bytes& f) {
  uint8_t b[14];
  std::memcpy(b, &f[26], 8);
  b[8] = 6;
  b[9] = 0;
  std::memcpy(b + 10, &f[34], 4);
  return static_cast<uint16_t>((~Crc32c(b, sizeof b, 0xFFFF3FFFu) & 0xFFFF) | 0xC000);
}

inline QuillanPortStats FastStats(QuillanPort* port) {
  QuillanPortStats st{};
  uint32_t len = sizeof st;
  uint32_t fastOnly[2] = {0, 1};
  EXPECT_EQ(Ops()->commandPort(port, QUILLAN_PORT_CMD_QUERY_STATS, 0, fastOnly, 8, &st, &len), HXK_OK);
  return st;
}

// A host of two memory nodes, affinity values 1 and 2 (lcores alternate
// between them, even ones on the first), set before the module loads.
template <class Base>
class OnTwoNodes : public Base {
 protected:
  void SetUp() override {
    const uint64_t nodes[2] = {1, 2};
    hxk::quillan::SetMemAffinities(nodes, 2);
    Base::SetUp();
  }
  void TearDown() override {
    Base::TearDown();
    const uint64_t one = 1;
    hxk::quillan::SetMemAffinities(&one, 1);
  }
};

}  // namespace quillan_test

#endif
