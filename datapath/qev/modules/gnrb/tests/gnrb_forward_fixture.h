// Two VLAN LIFs of one instance on a real switch, the router's port trunking
// both VLANs and a VM port on each, for tests that give the router frames
// and read what it sends.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gnr_flcache.h"
#include "gnr_pkt.h"
#include "gnrb_dissect.h"
#include "gnrb_tables_fixture.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/portset_class.h"
#include "ozn_gnr_common.h"

namespace gnrbtest {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kVm1Mac[6] = {0x00, 0x50, 0x56, 0, 0, 1};
constexpr uint8_t kVm2Mac[6] = {0x00, 0x50, 0x56, 0, 0, 2};
constexpr uint16_t kVlan1 = 10, kVlan2 = 20;

inline uint32_t A(const char* dotted) { return inet_addr(dotted); }

// A default T that f changes: a row of a case table.
template <typename T, typename F>
T With(F f) {
  T v{};
  f(v);
  return v;
}

// Ethernet, an IPv4 header and a payload of n bytes.
struct Ip4 {
  uint32_t src = A("10.0.1.5"), dst = A("10.0.2.7");
  uint8_t ttl = 64, proto = kIpProtoUdp, tos = 0;
  uint16_t frag = 0;
  uint32_t payload = 26;
  uint8_t icmpType = 8;  // for ICMP
};

inline Bytes Frame(const Ip4& h, const uint8_t* dstMac = GNR_COMMON_VMAC, const uint8_t* srcMac = kVm1Mac) {
  Bytes f(kEthHdrLen + kIpHdrLen + h.payload, 0);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f.data());
  std::memcpy(eth->dst, dstMac, 6);
  std::memcpy(eth->src, srcMac, 6);
  eth->type = htons(kEthTypeIpv4);
  auto* ip = reinterpret_cast<GnrIpHdr*>(eth + 1);
  ip->verIhl = 0x45;
  ip->tos = h.tos;
  ip->totLen = htons(static_cast<uint16_t>(kIpHdrLen + h.payload));
  ip->id = htons(0x1234);
  ip->fragOff = htons(h.frag);
  ip->ttl = h.ttl;
  ip->proto = h.proto;
  ip->src = h.src;
  ip->dst = h.dst;
  GnrIpSetChecksum(ip);
  uint8_t* l4 = reinterpret_cast<uint8_t*>(ip + 1);
  if (h.proto == kIpProtoIcmp) {
    l4[0] = h.icmpType;
  } else {
    l4[1] = 9;  // UDP from and to port 9
    l4[3] = 9;
    l4[5] = static_cast<uint8_t>(h.payload);
  }
  return f;
}

inline Bytes Arp(uint16_t op, const uint8_t* sha, uint32_t spa, const uint8_t* dstMac, uint32_t tpa) {
  Bytes f(60, 0);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f.data());
  std::memcpy(eth->dst, dstMac, 6);
  std::memcpy(eth->src, sha, 6);
  eth->type = htons(kEthTypeArp);
  auto* arp = reinterpret_cast<GnrArpHdr*>(eth + 1);
  arp->htype = htons(1);
  arp->ptype = htons(kEthTypeIpv4);
  arp->hlen = 6;
  arp->plen = 4;
  arp->op = htons(op);
  std::memcpy(arp->sha, sha, 6);
  arp->spa = spa;
  if (op == kArpOpReply) std::memcpy(arp->tha, dstMac, 6);
  arp->tpa = tpa;
  return f;
}

class ForwardTest : public GnrSwitchTablesTest {
 protected:
  void SetUp() override {
    GnrSwitchTablesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(GnrFLInit(), HXK_OK);
    savedMode_ = gnrglobalCfg.l3ForwardingMode;
    gnrglobalCfg.l3ForwardingMode = 1;
    conn_ = ConnectSwitch(0x20, &ps_, &sw_);
    ASSERT_NE(conn_, nullptr);
    ASSERT_NE(conn_->terminal, nullptr);
    for (int i = 0; i < 2; ++i) {
      hxk::net::PortOptions vm;
      vm.name = i == 0 ? "vm1" : "vm2";
      std::memcpy(vm.mac.data(), i == 0 ? kVm1Mac : kVm2Mac, 6);
      vm.backend = backend_[i] != nullptr ? backend_[i] : vm_[i];
      vm.vlanOffload = true;
      // Every group reaches the VMs: what the router sends to a group is
      // seen whoever listens to it.
      vm.hasFrp = true;
      vm.frp = hxk::net::GuestReceiveFilter(vm.mac);
      vm.frp.flags |= HXK_ETH_FILTER_ALLMULTI;
      vm.gnsPortId = std::string("zv-") + vm.name;
      vmPort_[i] = hxk::net::Switch::Get().ConnectPort(ps_, vm);
      // Each VM on its own access VLAN.
      uint8_t vlan[8] = {};
      const uint16_t id = i == 0 ? kVlan1 : kVlan2;
      std::memcpy(&vlan[2], &id, 2);
      ASSERT_EQ(hxk_GNSPortDataSet(vmPort_[i], "com.talvor.vswitch.port.vlan", vlan, sizeof vlan, HXK_GNS_PROP_POLICY),
                HXK_OK);
    }
    // The router port trunks every VLAN.
    uint8_t trunk[12] = {};
    const uint16_t guestTagging = 1, one = 1, last = 4094, ranges = 1;
    std::memcpy(&trunk[0], &guestTagging, 2);
    std::memcpy(&trunk[6], &ranges, 2);
    std::memcpy(&trunk[8], &one, 2);
    std::memcpy(&trunk[10], &last, 2);
    ASSERT_EQ(hxk_GNSPortDataSet(conn_->portId, "com.talvor.vswitch.port.vlan", trunk, sizeof trunk,
                                 HXK_GNS_PROP_POLICY),
              HXK_OK);
    host().drainEvents();
    ASSERT_EQ(Create(1, instName_, instType_), HXK_OK);
    inst_ = Find(1);
    ASSERT_EQ(AddVlanLif(lifName_[0], kVlan1, "10.0.1.1"), HXK_OK);
    ASSERT_EQ(AddVlanLif(lifName_[1], kVlan2, "10.0.2.1"), HXK_OK);
    l1_ = Lif(lifName_[0]);
    l2_ = Lif(lifName_[1]);
  }
  void TearDown() override {
    GnrFLCleanup();
    gnrglobalCfg.l3ForwardingMode = savedMode_;
    // As at unload: connections stop before the instances go, so that an
    // operation still queued on a connection never reads a table that is gone.
    GnrConnectionInfoCleanUp(0);
    GnrInstanceCleanUp();
    GnrConnectionInfoCleanUp(1);
    if (ps_ != nullptr) hxk::net::Switch::Get().DestroyPortset(ps_);
    GnrSwitchTablesTest::TearDown();
  }
  HXK_ReturnStatus AddVlanLif(const std::string& name, uint32_t vlan, const char* addr) {
    return GnrAddLif(Name(name).text, 1, sw_.c_str(), A(addr), A("255.255.255.0"), kLifTypeVlan, vlan, 0,
                     kLifLocal | kLifRouting, 0, GNR_COMMON_VMAC, 0);
  }
  GnrLif* Lif(const std::string& name) {
    GnrReadLock(inst_->lock);
    GnrLif* lif = GnrGetLifByName(Name(name).text, inst_);
    GnrReadUnlock(inst_->lock);
    return lif;
  }
  // The switch delivers the frame to the router port on the VLAN.
  void ToRouter(const Bytes& f, uint16_t vlan, int fromVm = 0) {
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktVlanIDSet(p, vlan);
    hxk_PktSrcPortIDSet(p, vmPort_[fromVm]);
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, p);
    hxk_PortOutput(conn_->portId, &list, 1);
  }
  // What the VM ports received since last asked, the router's frames only.
  std::vector<Bytes> FromRouter(int vm) {
    std::vector<Bytes> out;
    for (auto& f : vm_[vm]->Take())
      if (f.size() >= 12 && std::memcmp(&f[6], GNR_COMMON_VMAC, 6) == 0) out.push_back(f);
    return out;
  }
  std::vector<Bytes> AllFromRouter() {
    std::vector<Bytes> all = FromRouter(0);
    for (auto& f : FromRouter(1)) all.push_back(f);
    return all;
  }
  template <typename Done>
  static bool Eventually(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
  // Waits for n frames from the router on the VM's port (either, vm < 0).
  std::vector<Bytes> Await(int vm, size_t n) {
    std::vector<Bytes> got;
    Eventually([&] {
      for (auto& f : vm < 0 ? AllFromRouter() : FromRouter(vm)) got.push_back(f);
      return got.size() >= n;
    });
    return got;
  }
  // One frame from the router whose fields tshark reads as want, or, with
  // want empty, none at all.
  void ExpectOneOrNone(int vm, const std::vector<std::string>& fields, const char* want, const char* name) {
    if (*want == '\0') {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(FromRouter(vm).empty()) << name;
      return;
    }
    std::vector<Bytes> got = Await(vm, 1);
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(Dissect(got, fields), want) << name;
  }
  void StaticNeighbour(GnrLif* lif, const char* addr, const uint8_t* mac) {
    GnrWriteLock(lif->arpLock);
    EXPECT_EQ(GnrArpAddEntry(lif, A(addr), mac, kArpFlagStatic), HXK_OK);
    GnrWriteUnlock(lif->arpLock);
  }
  uint16_t ArpState(GnrLif* lif, const char* addr) {
    GnrReadLock(lif->arpLock);
    GnrArpEntry* e = GnrArpLookup(lif, 0, A(addr));
    uint16_t s = e != nullptr ? e->state : 0;
    GnrReadUnlock(lif->arpLock);
    return s;
  }

  uint64_t savedMode_ = 0;
  // The instance's and LIFs' names, which a test may set before SetUp.
  std::string instName_ = "r1", lifName_[2] = {"l1", "l2"};
  uint32_t instType_ = kInstTypeCp;
  std::string sw_;
  hxk_Portset* ps_ = nullptr;
  GnrConnection* conn_ = nullptr;
  GnrInstance* inst_ = nullptr;
  GnrLif* l1_ = nullptr;
  GnrLif* l2_ = nullptr;
  // The VM ports' back ends when a test sets them before SetUp; else vm_.
  std::shared_ptr<hxk::net::Backend> backend_[2];
  std::shared_ptr<hxk::net::MemPort> vm_[2] = {std::make_shared<hxk::net::MemPort>(),
                                               std::make_shared<hxk::net::MemPort>()};
  hxk_PortID vmPort_[2] = {};
};

}  // namespace gnrbtest
