// Frames the switch delivers to the router port, through its terminal
// element, and frames from the wire through the uplink's elements: parsing,
// the uplinks' classification and MAC rewrite, ARP input, IPv4 and IPv6
// routing with their ICMP errors, neighbour discovery and resolution, and
// the lookup cache. One host
// per process with the router's tables made as start-up makes them:
// instance 1 with VLAN LIFs 10.0.1.1/24, 2001:db8:1::1/64 and fe80::1 (VLAN
// 10) and 10.0.2.1/24, 2001:db8:2::1/64 (VLAN 20), neighbours 10.0.2.7 and
// 2001:db8:2::7 and routes 192.168.9.0/24 and 2001:db8:9::/48 by them.
//
// Input: records of a VLAN byte (its low bit picks VLAN 10 or 20, the next
// one the uplink's input rather than the router port), a big-endian u16
// length and the frame (at most 32 records). The clock
// moves a second after each input, so resolutions time out and age.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "gnr_flcache.h"
#include "gnr_hxklink.h"
#include "gnr_ipv6.h"
#include "gnr_pkt.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"
#include "ozn_gnr_common.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

constexpr uint32_t kMaxRecords = 32, kMaxFrame = 9000;

struct Name {
  char text[GNR_NAME_LEN] = {};
  explicit Name(const char* s) { std::strncpy(text, s, sizeof text - 1); }
};

void Check(bool ok, const char* what) {
  if (!ok) hxk::testing::FuzzHostBase::Fail(what);
}

struct FuzzHost : hxk::testing::FuzzHostBase {
  hxk_Portset* ps = nullptr;
  GnrConnection* conn = nullptr;
  hxk_PortID uplink = 0;
  std::shared_ptr<hxk::net::MemPort> vm = std::make_shared<hxk::net::MemPort>();
  std::shared_ptr<hxk::net::MemPort> wire = std::make_shared<hxk::net::MemPort>();

  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    h->Start("gnrb-frame-fuzz", true, {"oznt-core", "oznt-traceflow", "oznt-fc", "ozn-vswitch"});
    h->Tables();
    h->Router();
    return h;
  }
  // The module-wide services and tables, as start-up makes them.
  void Tables() {
    hxk_HeapCreateProps hp{};
    hxk_NameInitialize(&hp.name, "ozn_gnrb");
    hp.initial = 1 << 20;
    hp.max = 256 << 20;
    Check(hxk_HeapCreate(&hp, &gnrHeapID) == HXK_OK, "heap");
    hxk_Name dn;
    hxk_NameInitialize(&dn, "gnr");
    Check(hxk_LockDomainCreate(gnrModuleID, gnrHeapID, &dn, &gnrLockDomain) == HXK_OK, "lock domain");
    Check(ozn_TimerStaticQueueCreate("TIMER_GNR_QUEUE", 0, kTimerQueue) == HXK_OK, "timer queue");
    Check(GnrTimerListInit() == HXK_OK && GnrFLInit() == HXK_OK && GNRInstanceInit() == HXK_OK &&
              GNRPolicyInit() == HXK_OK && GNRConnectionListInit() == HXK_OK && GnrPmacListInit() == HXK_OK &&
              GnrVniLifHashInit() == HXK_OK,
          "router tables");
    // Instances report themselves on the channel start-up opens.
    Check(GnrCpActivate() == HXK_OK, "channel");
    gnrglobalCfg.l3ForwardingMode = 2;
  }
  void Router() {
    GnrPortDesc d{};
    for (uint32_t i = 0; i < kSwitchIdLen; ++i) d.switchId[i] = static_cast<uint8_t>(0x30 | i);
    std::snprintf(d.portName, sizeof d.portName, "rtr-1");
    char id[kSwitchIdTextLen];
    GnrSwitchIdText(d.switchId, id);
    hxk::net::PortsetOptions o;
    o.name = "dvs1";
    o.gnsId = id;
    ps = hxk::net::Switch::Get().CreatePortset(o);
    Check(ps != nullptr, "portset");
    // The uplink is there before the router, whose installation finds it.
    hxk::net::PortOptions up;
    up.name = "uplink1";
    up.uplink = true;
    up.backend = wire;
    up.gnsPortId = "zv-uplink1";
    uplink = hxk::net::Switch::Get().ConnectPort(ps, up);
    uint8_t names[4 + kTeamUplinkNameLen] = {1};
    std::memcpy(&names[4], "uplink1", 7);
    hxk_GNSHostPropSet("dvs1", "com.talvor.common.uplinkPorts", names, sizeof names);
    Check(hxk_GNSAddZVPort(id, d.portName) == HXK_OK &&
              GnrConnectionInfoSet(&d, nullptr, nullptr) == HXK_OK,
          "connection");
    GnrReadLock(gnrConnectionLock);
    conn = GnrFindConnectionInfoByMarrowId(id);
    GnrReadUnlock(gnrConnectionLock);
    Check(conn != nullptr, "connection found");
    hxk::net::PortOptions p;
    p.name = "vm1";
    p.backend = vm;
    hxk::net::Switch::Get().ConnectPort(ps, p);
    Check(GNRCreateInstance(Name("r1").text, 1, 1, htonl(1000), htonl(3), nullptr, kInstTypeCp, false) == HXK_OK,
          "instance");
    Check(GnrAddLif(Name("l1").text, 1, id, inet_addr("10.0.1.1"), inet_addr("255.255.255.0"), kLifTypeVlan, 10, 0,
                    kLifLocal | kLifRouting, 0, GNR_COMMON_VMAC, 0) == HXK_OK &&
              GnrAddLif(Name("l2").text, 1, id, inet_addr("10.0.2.1"), inet_addr("255.255.255.0"), kLifTypeVlan, 20,
                        0, kLifLocal | kLifRouting, 0, GNR_COMMON_VMAC, 2) == HXK_OK,
          "LIFs");
    GnrReadLock(gnrListLock);
    GnrInstance* inst = GNRGetInstanceById(1);
    GnrReadUnlock(gnrListLock);
    GnrReadLock(inst->lock);
    GnrLif* l2 = GnrGetLifByName(Name("l2").text, inst);
    GnrReadUnlock(inst->lock);
    inst->tun.maxArpHoldPkts = 4;
    const uint8_t mac[6] = {0x00, 0x50, 0x56, 0, 0, 7};
    GnrWriteLock(l2->arpLock);
    Check(GnrArpAddEntry(l2, inet_addr("10.0.2.7"), mac, kArpFlagStatic) == HXK_OK, "neighbour");
    GnrWriteUnlock(l2->arpLock);
    Check(GnrUpdateRoute(kRouteOpAdd, kRtGateway, inet_addr("192.168.9.0"), inet_addr("255.255.255.0"),
                         inet_addr("10.0.2.7"), 1, nullptr, 0, nullptr, nullptr) == HXK_OK,
          "route");    Ipv6(inst, l2, mac);
  }
  void Ipv6(GnrInstance* inst, GnrLif* l2, const uint8_t mac[6]) {
    uint8_t a[16], gw[16];
    for (auto [lif, text] : {std::pair{"l1", "2001:db8:1::1"}, {"l1", "fe80::1"}, {"l2", "2001:db8:2::1"}}) {
      inet_pton(AF_INET6, text, a);
      Check(GnrLifIpSetv6(Name(lif).text, 1, kLifIpAdd, a, 64) == HXK_OK, "IPv6 addresses");
    }
    inet_pton(AF_INET6, "2001:db8:2::7", gw);
    GnrWriteLock(l2->arpLock);
    Check(GnrNdAddEntry(l2, gw, mac, kArpFlagStatic) == HXK_OK, "IPv6 neighbour");
    GnrWriteUnlock(l2->arpLock);
    inet_pton(AF_INET6, "2001:db8:9::", a);
    GnrWriteLock(inst->lock);
    Check(GnrUpdateRouteLockedv6(inst, kRouteOpAdd, kRtGateway, a, 48, gw, nullptr, 0) == HXK_OK, "IPv6 route");
    GnrWriteUnlock(inst->lock);
    Relay(gw);
  }
  // l1 relays DHCPv6 to 2001:db8:2::7 and advertises its prefix.
  void Relay(const uint8_t server[16]) {
    auto* cfg = static_cast<GnrDhcpRelayConfig*>(GNR_Alloc(GnrDhcpRelaySize(1)));
    cfg->count = 1;
    cfg->server[0].family = kRelayV6;
    std::memcpy(cfg->server[0].addr, server, 16);
    Check(GnrLifConfigDhcpRelay(Name("l1").text, 1, cfg) == HXK_OK, "relay");
    uint8_t entries[2][21] = {{24, 0, 0, 0, 64}, {24, 0, 0, 0, 64}};
    inet_pton(AF_INET6, "2001:db8:1::1", entries[0] + 5);
    inet_pton(AF_INET6, "fe80::1", entries[1] + 5);
    uint8_t profile[31] = {3};
    profile[16] = 30;  // the maximum interval's low byte
    GnrUpdateLifv6(Name("l1").text, 1, entries[0], 2, profile);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& h = FuzzHost::Get();
  hxk_PktList list, fromWire;
  hxk_PktListInit(&list);
  hxk_PktListInit(&fromWire);
  size_t at = 0;
  for (uint32_t n = 0; n < kMaxRecords && at + 3 <= size; ++n) {
    const uint16_t vlan = (data[at] & 1) ? 20 : 10;
    const bool wire = (data[at] & 2) != 0;
    const uint32_t len = static_cast<uint32_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (len == 0 || len > kMaxFrame || at + len > size) break;
    hxk_Pkt* p = nullptr;
    if (hxk_PktAlloc(len, &p) != HXK_OK) break;
    std::memcpy(hxk_PktFrameMappedPointerGet(p), data + at, len);
    at += len;
    hxk_PktVlanIDSet(p, vlan);
    hxk_PktListAppendPkt(wire ? &fromWire : &list, p);
  }
  if (!hxk_PktListIsEmpty(&list)) hxk_PortOutput(h.conn->portId, &list, 1);
  if (!hxk_PktListIsEmpty(&fromWire)) hxk_PortInput(h.uplink, &fromWire);
  h.host->advance(std::chrono::seconds(1));
  h.vm->Take();
  h.wire->Take();
  h.CheckPanics();
  return 0;
}
