// A host with the core, traceflow and flow-cache modules, and a small
// stand-in virtual switch: it forwards by destination MAC, counts what it
// sees, and lets each test record (and apply) the slow-path actions.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ozn_core.h"
#include "ozn_fc.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"

namespace ozn::fc::testing {

using Bytes = std::vector<uint8_t>;
using hxk::testing::Ip4Header;
using hxk::testing::Mac;

inline const char* kActivate = "com.talvor.ozn.vswitch.activate.15945993";
inline const char* kDeactivate = "com.talvor.ozn.vswitch.deactivate.15945993";
inline const char* kPortsetProp = "com.talvor.net.portset.fc.enabled";
inline const char* kPortProp = "com.talvor.net.port.fc.enabled";
inline const char* kMcastProp = "com.talvor.net.portset.fc.mcast.enabled";

inline Mac MacOf(int n) { return {0x02, 0, 0, 0, 0, static_cast<uint8_t>(n)}; }

class FcTest : public hxk::testing::HostFixture {
 protected:
  struct VmPort {
    hxk_PortID id = 0;
    std::shared_ptr<hxk::net::MemPort> mem;
    Mac mac{};
  };

  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    hxk::net::SetDebugMode(true);
    Load("oznt-core");
    Load("oznt-traceflow");
    Load("oznt-fc");
  }

  void TearDown() override {
    if (ps_) {
      hxk_GNSHostPropClear(psName_.c_str(), kPortsetProp);
      host().drainEvents();
      Deactivate();
      hxk::net::Switch::Get().DestroyPortset(ps_);
      ps_ = nullptr;
    }
    hxk::net::Switch::Get().Reset();
    scope_.reset();
    HostFixture::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0) << "packets left alive";
    EXPECT_EQ(hxk::net::Stats().shared_write_faults.load(), 0);
  }

  // A vswitch portset of a distributed switch with n VM ports and, when
  // asked, one uplink; every port is a zvPort.
  void MakeSwitch(int vms, bool uplink = false, const std::string& cls = "vswitch") {
    hxk::net::PortsetOptions o;
    o.name = psName_;
    o.className = cls;
    o.gnsId = "gns-fc-test";
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID src, hxk_PktList* list) { Dispatch(src, list); });
    for (int i = 0; i < vms; ++i) {
      VmPort p;
      p.mem = std::make_shared<hxk::net::MemPort>();
      p.mac = MacOf(i + 1);
      hxk::net::PortOptions po{"vm" + std::to_string(i) + ".eth0", false, p.mem};
      po.gnsPortId = "zv-" + std::to_string(i);
      p.id = hxk::net::Switch::Get().ConnectPort(ps_, po);
      ASSERT_NE(p.id, HXK_PORT_INVALID);
      byMac_[p.mac] = p.id;
      vms_.push_back(p);
    }
    if (uplink) {
      uplinkMem_ = std::make_shared<hxk::net::MemPort>();
      hxk::net::PortOptions po{"uplink0", true, uplinkMem_};
      po.gnsPortId = "zv-uplink";
      uplink_ = hxk::net::Switch::Get().ConnectPort(ps_, po);
    }
  }

  void Activate() {
    ASSERT_EQ(hxk_NetEventPortsetEventPost(ps_, kActivate, ps_), HXK_OK);
    host().drainEvents();
  }
  void Deactivate() {
    hxk_NetEventPortsetEventPost(ps_, kDeactivate, ps_);
    host().drainEvents();
  }
  // Activates the switch and sets its cache property.
  void EnableCache() {
    Activate();
    ASSERT_EQ(hxk_GNSHostPropSet(psName_.c_str(), kPortsetProp, "true", 5), HXK_OK);
  }

  // The switch's slow path: the test's recorder may add actions (and must
  // then do their work itself, as the real modules would).
  void Dispatch(hxk_PortID src, hxk_PktList* list) {
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
      ++dispatched_;
      if (slowPath_) {
        slowPath_(p, src);
        continue;
      }
      Bytes b = hxk::net::PacketBytes(p);
      Mac dst{};
      std::copy(b.begin(), b.begin() + 6, dst.begin());
      auto it = byMac_.find(dst);
      hxk_PortID out = it != byMac_.end() ? it->second : uplink_;
      if (recorder_) recorder_(p, src, out);
      if (route_) out = route_(p, src);
      hxk_PktList l;
      hxk_PktListInit(&l);
      hxk_PktListAppendPkt(&l, p);
      if (out == HXK_PORT_INVALID) {
        hxk_PktListReleaseAllPkts(&l);
        continue;
      }
      hxk_PortOutput(out, &l, 1);
    }
  }

  hxk_PortID PortOfMac(const uint8_t* mac) {
    Mac m;
    std::copy(mac, mac + 6, m.begin());
    auto it = byMac_.find(m);
    return it != byMac_.end() ? it->second : HXK_PORT_INVALID;
  }

  // Sends frames in one batch into a port.
  void Send(hxk_PortID port, const std::vector<Bytes>& frames) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (auto& f : frames) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
    ASSERT_EQ(hxk_PortInput(port, &l), HXK_OK);
  }

  // A TCP frame from VM a to VM b; flows are told apart by addresses, not
  // by transport ports, so `net` picks the addresses' third octet.
  Bytes Tcp(int a, int b, uint8_t net = 0, uint16_t sport = 40000, uint16_t dport = 80, size_t payload = 10) {
    Ip4Header h{MacOf(a), MacOf(b), -1, {10, 0, net, static_cast<uint8_t>(a)}, {10, 0, net, static_cast<uint8_t>(b)}};
    return hxk::testing::TcpFrame(h, sport, dport, 1, 0, Bytes(payload, 0x5a));
  }

  // An ioctl on the "fc" device in this process.
  HXK_ReturnStatus Ioctl(uint32_t cmd, const void* in, uint32_t inLen, void* out, uint32_t outLen) {
    int fd = hxku_open("/dev/fc", 0);
    if (fd < 0) return HXK_NOT_FOUND;
    FCIOCtlData d{inLen, outLen, reinterpret_cast<uint64_t>(in), reinterpret_cast<uint64_t>(out)};
    int r = hxku_ioctl(fd, cmd, &d);
    HXK_ReturnStatus st = HXK_OK;
    if (r < 0) st = hxku_last_status();
    hxku_close(fd);
    return st;
  }
  uint64_t Stat(int index) {
    FC_CacheStats s{};
    Ioctl(FC_IOCMD_GET_FLOW_CACHE_STATS, nullptr, 0, &s, sizeof s);
    return s.v[index];
  }
  // Flows cached on all CPUs (the listing's total).
  uint32_t Flows() {
    FC_FlowsFilter f{};
    f.vni = f.ether = f.vlanid = f.proto = f.tid = 0xffffffffu;
    std::vector<uint8_t> out(8 + sizeof(FC_FlowEntryIOC));
    if (Ioctl(FC_IOCMD_GET_FLOWS_FILTER, &f, sizeof f, out.data(), static_cast<uint32_t>(out.size())) != HXK_OK)
      return ~0u;
    uint32_t total = 0;
    std::memcpy(&total, out.data(), 4);
    return total;
  }

  std::string psName_ = "ps-fc";
  hxk_Portset* ps_ = nullptr;
  std::vector<VmPort> vms_;
  hxk_PortID uplink_ = HXK_PORT_INVALID;
  std::shared_ptr<hxk::net::MemPort> uplinkMem_;
  std::map<Mac, hxk_PortID> byMac_;
  std::atomic<int> dispatched_{0};
  std::function<void(hxk_Pkt*, hxk_PortID src, hxk_PortID dst)> recorder_;
  // Overrides the destination after the recorder ran (decapsulated frames).
  std::function<hxk_PortID(hxk_Pkt*, hxk_PortID src)> route_;
  // Takes the packet over instead of the MAC forwarding (fan-out to many).
  std::function<void(hxk_Pkt*, hxk_PortID src)> slowPath_;
  std::unique_ptr<hxk::Host::Scope> scope_;
};

}  // namespace ozn::fc::testing
