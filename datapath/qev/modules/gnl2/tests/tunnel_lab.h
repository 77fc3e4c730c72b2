// The tunnel tests' lab: hxknics on interfaces of the overlay's netstack
// (veths in a namespace the test makes), a VM port and the uplink, the
// controller's VTEPs of each encapsulation, and the frames and messages the
// tests send and read. Each fixture builds its lab from the parts of `Lab`
// and has a file of its own:
//   gnl2_tunnel_test.cc           endpoint IDs, keys, addresses and events, groups
//   gnl2_uplink_test.cc           VXLAN through the uplink, reports to the agent
//   gnl2_geneve_test.cc           Geneve and its options
//   gnl2_stt_test.cc              STT and its reassembly
//   gnl2_encap_test.cc            what Geneve and STT share, a row each
//   gnl2_suppress_test.cc         ARP and ND suppression
//   gnl2_traced_suppress_test.cc  suppression of traced requests
//   gnl2_replicate_test.cc        replication of floods
//   gnl2_trunk_test.cc            trunks' frames and their reference ports
//   gnl2_traceflow_test.cc        traced frames on the leaf and uplink paths
//   gnl2_mcast_routing_test.cc    multicast routing and IGMP
//   gnl2_routed_receive_test.cc   routed multicast on receive
//   gnl2_team_test.cc             tunnel uplinks and teaming
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "gnl2_agent.h"
#include "gnl2_fixture.h"
#include "gnl2_vs0_fixture.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/heap.h"
#include "hxk/heap_host.h"
#include "hxk/module.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/port_services.h"
#include "hxk/portset_class.h"
#include "hxkuser/hxku.h"
#include "ozn_gnl2_dev.h"
#include "platform/hxktest/frames.h"
#include "common/testing/python.h"
#include "common/testing/wait.h"
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"
#include "hxk/team.h"
#include "ozn_core.h"

namespace gnl2test {

using hxk::testing::Ip4Header;

using Mac = std::array<uint8_t, 6>;

constexpr const char* kHxknicKey = "com.talvor.ozn.vxlan.hxknic";

constexpr Mac kVmkMac = {0x02, 0, 0, 0, 0x0a, 0x01};

constexpr Mac kRemoteVtepMac = {0x02, 0, 0, 0, 0x0b, 0x01};

constexpr Mac kVm1Mac = {0x02, 0, 0, 0, 0x10, 0x01};

constexpr Mac kRemoteVmMac = {0x02, 0, 0, 0, 0x20, 0x01};

inline Bytes InnerFrame(const Mac& dst, const Mac& src, size_t payload = 40) {
  Ip4Header h{src, dst, -1, {10, 0, 0, 2}, {10, 0, 0, 1}};
  return hxk::testing::UdpFrame(h, 7000, 7001, Bytes(payload, 0x33));
}

// The outer headers a remote VTEP 10.9.0.2 puts around `inner`.
inline Bytes Vxlan(const Bytes& inner, uint32_t vni, hxk::testing::Ip4 from = {10, 9, 0, 2},
            hxk::testing::Ip4 to = {10, 9, 0, 1}, uint8_t flags = 0x08) {
  Ip4Header outer{kRemoteVtepMac, kVmkMac, -1, from, to};
  Bytes body = {flags, 0, 0, 0, uint8_t(vni >> 16), uint8_t(vni >> 8), uint8_t(vni), 0};
  body.insert(body.end(), inner.begin(), inner.end());
  return hxk::testing::UdpFrame(outer, 50000, 4789, body);
}

// ---- Geneve ----
constexpr Mac kGeneveVtepMac = {0x02, 0, 0, 0, 0x0b, 0x02};

// A label option of class 0x0104: flags and label bits 16-18, then 8-15, 0-7.
inline Bytes LabelOption(uint32_t label, uint8_t flags = 0) {
  return {0x01, 0x04, 0x80, 0x01, uint8_t(flags | ((label >> 16) & 7)), uint8_t(label >> 8), uint8_t(label), 0};
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& b : parts) all.insert(all.end(), b.begin(), b.end());
  return all;
}

// What the Geneve VTEP 10.9.0.3 sends.
inline Bytes Geneve(const Bytes& inner, const Bytes& options, bool critical = true, uint32_t vni = 5001) {
  Ip4Header outer{kGeneveVtepMac, kVmkMac, -1, {10, 9, 0, 3}, {10, 9, 0, 1}};
  return hxk::testing::GeneveFrame(outer, 50001, vni, options, inner, critical);
}

// ---- STT ----
constexpr Mac kSttVtepMac = {0x02, 0, 0, 0, 0x0b, 0x03};

// The STT frame header and the inner frame: what the TCP-like segments carry.
inline Bytes SttFrame(const Bytes& inner, uint32_t label, uint8_t flags = 0x01, uint32_t vni = 5001) {
  const uint8_t head[] = {0, flags, 0, 0, 0, 0, 0, 0, uint8_t(vni >> 16), uint8_t(vni >> 8), uint8_t(vni), 0,
                          uint8_t(label >> 12), uint8_t(label >> 4), uint8_t((label & 0xf) << 4), 0, 0, 0};
  Bytes f(sizeof head + inner.size());
  std::copy(std::begin(head), std::end(head), f.begin());
  std::copy(inner.begin(), inner.end(), f.begin() + sizeof head);
  return f;
}

// One segment of `stt` (bytes [offset, offset + len)) as VTEP `from` sends it.
inline Bytes SttSegment(const Bytes& stt, uint32_t offset, uint32_t len, uint32_t ack,
                 hxk::testing::Ip4 from = {10, 9, 0, 4}, uint8_t dataOffset = 5) {
  Ip4Header outer{kSttVtepMac, kVmkMac, -1, from, {10, 9, 0, 1}};
  outer.protocol = 6;
  const uint32_t seq = uint32_t(stt.size()) << 16 | offset;
  Bytes tcp = {0xc3, 0x50, 0x1d, 0x2f, uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq),
               uint8_t(ack >> 24), uint8_t(ack >> 16), uint8_t(ack >> 8), uint8_t(ack), uint8_t(dataOffset << 4),
               0x18, 0xff, 0xff, 0, 0, 0, 0};
  tcp.resize(dataOffset * 4u, 0);
  tcp.insert(tcp.end(), stt.begin() + offset, stt.begin() + offset + len);
  return hxk::testing::Ip4Frame(outer, tcp);
}

// ---- ARP and ND suppression ----

using Ip6 = std::array<uint8_t, 16>;

constexpr Mac kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline Bytes ArpFrame(const Mac& dst, const Mac& src, uint16_t op, const Mac& senderMac, hxk::testing::Ip4 sender,
               hxk::testing::Ip4 target) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  Bytes body = {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, uint8_t(op)};
  f.insert(f.end(), body.begin(), body.end());
  f.insert(f.end(), senderMac.begin(), senderMac.end());
  f.insert(f.end(), sender.begin(), sender.end());
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), target.begin(), target.end());
  f.resize(60, 0);
  return f;
}

inline Bytes ArpRequest(const Mac& src, hxk::testing::Ip4 sender, hxk::testing::Ip4 target) {
  return ArpFrame(kBroadcastMac, src, 1, src, sender, target);
}

// The host's answer to `to`: the target MAC is the requester's.
inline Bytes ArpReply(const Mac& to, const Mac& from, hxk::testing::Ip4 fromIP, hxk::testing::Ip4 toIP) {
  Bytes f = ArpFrame(to, from, 2, from, fromIP, toIP);
  std::copy(to.begin(), to.end(), f.begin() + 32);
  return f;
}

inline Ip6 V6(uint16_t last, uint16_t first = 0x2001) {
  Ip6 a{};
  a[0] = uint8_t(first >> 8);
  a[1] = uint8_t(first);
  if (first == 0x2001) a[2] = 0x0d, a[3] = 0xb8;
  a[14] = uint8_t(last >> 8);
  a[15] = uint8_t(last);
  return a;
}

// An ICMPv6 neighbour message with one link-layer option of `optLen` units,
// then `trailer`, and a good checksum.
inline Bytes NdFrame(const Mac& dst, const Mac& src, const Ip6& from, const Ip6& to, uint8_t type, uint8_t flags,
              const Ip6& target, uint8_t optType, const Mac& optMac, uint8_t optLen = 1, const Bytes& trailer = {}) {
  Bytes icmp = {type, 0, 0, 0, flags, 0, 0, 0};
  icmp.insert(icmp.end(), target.begin(), target.end());
  icmp.push_back(optType);
  icmp.push_back(optLen);
  icmp.insert(icmp.end(), optMac.begin(), optMac.end());
  icmp.resize(24 + 8 * size_t(optLen), 0);
  icmp.insert(icmp.end(), trailer.begin(), trailer.end());
  uint32_t sum = 58 + uint32_t(icmp.size());
  auto add = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  };
  add(from.data(), 16);
  add(to.data(), 16);
  add(icmp.data(), icmp.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  icmp[2] = uint8_t(~sum >> 8);
  icmp[3] = uint8_t(~sum);
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  Bytes ip = {0x86, 0xdd, 0x60, 0, 0, 0, 0, uint8_t(icmp.size()), 58, 255};
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), from.begin(), from.end());
  f.insert(f.end(), to.begin(), to.end());
  f.insert(f.end(), icmp.begin(), icmp.end());
  return f;
}

inline Bytes Solicit(const Mac& src, const Ip6& from, const Ip6& target, uint8_t optLen = 1, const Mac* ethSrc = nullptr,
              const Bytes& trailer = {}) {
  Mac dst = {0x33, 0x33, 0xff, target[13], target[14], target[15]};
  Ip6 group = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, target[13], target[14], target[15]};
  return NdFrame(dst, ethSrc ? *ethSrc : src, from, group, 135, 0, target, 1, src, optLen, trailer);
}

// An IGMP message of the given type and group, its checksum filled.
inline Bytes Igmp(uint8_t type, hxk::testing::Ip4 group, uint8_t maxResp = 0) {
  Bytes m = {type, maxResp, 0, 0, group[0], group[1], group[2], group[3]};
  uint32_t sum = 0;
  for (size_t i = 0; i < m.size(); i += 2) sum += uint32_t(m[i] << 8 | m[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  m[2] = uint8_t(~sum >> 8);
  m[3] = uint8_t(~sum);
  return m;
}

// `igmp` in a frame from `src` (10.0.0.2) to `to`.
inline Bytes IgmpFrame(const Mac& src, hxk::testing::Ip4 to, const Bytes& igmp) {
  const Mac dst = {0x01, 0x00, 0x5e, uint8_t(to[1] & 0x7f), to[2], to[3]};
  Ip4Header h{src, dst, -1, {10, 0, 0, 2}, to, 2, 1};
  return hxk::testing::Ip4Frame(h, igmp);
}

// The switch events posted since the last call, each with its arguments.
inline std::vector<std::string> TakeEventLines() {
  std::vector<std::string> got;
  for (const auto& e : hxk::gns::TakeEvents()) {
    std::string s = e.event.name;
    for (uint32_t i = 0; i < e.event.numArgs; ++i)
      s += std::string(" ") + e.event.args[i].name + "=" + e.event.args[i].value;
    got.push_back(s);
  }
  return got;
}

// The module's messages to the agent, as hex: at least `atLeast` (each
// waited for), then any others already on their way.
inline std::vector<std::string> Drain(Agent& agent, size_t atLeast = 0) {
  std::vector<std::string> got;
  for (Bytes m; got.size() < atLeast && !(m = agent.Next()).empty();) got.push_back(ToHex(m));
  for (Bytes m = agent.Next(std::chrono::milliseconds(300)); !m.empty(); m = agent.Next(std::chrono::milliseconds(300)))
    got.push_back(ToHex(m));
  return got;
}

inline std::string Instance(const std::vector<std::string>& msgs) {
  for (const std::string& m : msgs)
    if (m.rfind("0003000d", 0) == 0) return m.substr(8, 8);
  return "";
}

// ---- underlay multicast groups ----
// The groups the netstack's interface `dev` has joined, as `ip maddr` lists them.
inline std::string Joined(const ozn::testing::NetNamespace& ns, const std::string& dev) {
  std::string out = ozn::testing::OutputOrFail({"ip", "-n", ns.name(), "-4", "maddr", "show", "dev", dev});
  std::string groups;
  for (size_t at = 0; (at = out.find("inet ", at)) != std::string::npos;) {
    at = out.find_first_not_of(' ', at + 5);
    std::string g = out.substr(at, out.find_first_of(" \n", at) - at);
    if (g != "224.0.0.1") groups += (groups.empty() ? "" : ",") + g;
  }
  return groups;
}

// ---- multicast routing and IGMP ----
template <class Fn>
inline Fn CoreExport(const char* name) {
  return Export<Fn>(name, "oznt-core.so");
}

// A VM port that also keeps, per frame delivered, whether it carried the
// traceflow attribute (the switch's general queries left out, as Take
// leaves them out).
class TracedPort : public hxk::net::MemPort {
 public:
  void Write(hxk_PortID port, hxk_PktList* list) override {
    hxk_PktList seen;
    hxk_PktListInit(&seen);
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
      if (hxk::testing::IsSwitchGeneralQuery(hxk::net::PacketBytes(p))) {
        hxk_PktListAppendPkt(&seen, p);
        continue;
      }
      uint64_t attr = 0;
      const bool traced = ozn_PktAttrGet(p, OZN_PKT_ATTR_SLOT_BASE + 7, &attr) == HXK_OK;
      {
        std::lock_guard<std::mutex> g(mu_);
        traced_.push_back(traced);
      }
      hxk_PktListAppendPkt(&seen, p);
    }
    MemPort::Write(port, &seen);
  }
  std::vector<bool> TakeTraced() {
    std::lock_guard<std::mutex> g(mu_);
    return std::move(traced_);
  }

 private:
  std::mutex mu_;
  std::vector<bool> traced_;
};

// The agent's end of the traceflow module's channel, with a round's window
// open: the observations the modules send, one message each.
class TraceflowPeer {
 public:
  // The traceflow module's line once it has taken us as its peer.
  static constexpr const char* kTaken = "Unsupported message type: 99";

  ~TraceflowPeer() { Close(); }
  // Opens the window, connects and sends a message the module refuses.
  void Open() {
    window_ = Export<uint64_t*>("traceflow_global_time", "oznt-traceflow.so");
    ASSERT_NE(window_, nullptr);
    *window_ = UINT64_MAX;
    fd_ = hxku_socket(27, SOCK_STREAM, 0);
    ASSERT_GE(fd_, 0);
    uint8_t addr[110] = {};
    const uint16_t family = 27;
    std::memcpy(addr, &family, 2);
    std::strcpy(reinterpret_cast<char*>(addr + 2), "traceflow_oznt_hxklink");
    ASSERT_EQ(hxku_connect(fd_, reinterpret_cast<sockaddr*>(addr), sizeof addr), 0) << strerror(errno);
    const uint8_t probe[4] = {0x00, 0x63, 0x00, 0x04};
    ASSERT_EQ(write(fd_, probe, 4), 4);
  }
  // Before the traceflow module goes.
  void Close() {
    if (window_ != nullptr) *window_ = 0;
    window_ = nullptr;
    if (fd_ >= 0) hxku_close(fd_);
    fd_ = -1;
  }
  // The observations sent until the channel stays quiet for `quiet`.
  std::vector<Bytes> Observations(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<Bytes> got;
    for (;;) {
      Bytes m(4);
      if (!Read(m.data(), 4, quiet)) return got;
      m.resize(size_t(m[2]) << 8 | m[3]);
      if (m.size() < 30 || !Read(m.data() + 4, m.size() - 4, std::chrono::seconds(5))) {
        ADD_FAILURE() << "short observation";
        return got;
      }
      got.push_back(std::move(m));
    }
  }
  static uint64_t Be(const Bytes& m, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | m[at + i];
    return v;
  }

 private:
  bool Read(uint8_t* p, size_t n, std::chrono::milliseconds timeout) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
      const ssize_t got = read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  uint64_t* window_ = nullptr;
  int fd_ = -1;
};

// Traceflow names the switch and its ports by UUIDs.
constexpr const char* kVs0Uuid = "5e0a0b0c-0d0e-4f00-8000-0000000000f0";
constexpr const char* kVm1Uuid = "5e0a0b0c-0d0e-4f00-8000-0000000000a1";
constexpr const char* kVm2Uuid = "5e0a0b0c-0d0e-4f00-8000-0000000000a2";

// The parts of a lab beyond the host, the switch vs0 and the agent's
// session, each named by the fixture that wants it; Build adds them in the
// order they are listed here.
struct Lab {
  // vs0 and the VM ports vm1 and vm2 named by traceflow's UUIDs.
  Lab& Uuids() { return Set(&Lab::uuids); }
  // Two router ports, rtr1 and rtr2, that can become the overlay's trunks.
  Lab& Routers() { return Set(&Lab::routers); }
  // The teaming's uplink uplink0, a traced VM port vm1 on VNI 5001, the
  // hxknic vmk0 at 10.9.0.1/24 and the controller's VTEP 10.9.0.2 of VNI
  // 5001 speaking VXLAN (label 7). Without it the overlay is enabled first.
  Lab& Uplink() { return Set(&Lab::uplink); }
  // With Routers and Uplink: the routers become trunks (Trunks) before the
  // hxknic comes, as a module's port plumbed while its host starts.
  Lab& TrunksFirst() { return Set(&Lab::trunksFirst); }
  // The overlay left disabled, for a fixture that enables it itself.
  Lab& OverlayLater() { return Set(&Lab::overlayLater); }
  // VTEP 10.9.0.3, label 8, speaking Geneve.
  Lab& GeneveVtep() { return Set(&Lab::geneve); }
  // VTEP 10.9.0.4, label 9, speaking STT.
  Lab& SttVtep() { return Set(&Lab::stt); }
  // VM 1's network answers ARP and ND from its tables; its group 239.1.1.1
  // carries what is flooded.
  Lab& Suppress() { return Set(&Lab::suppress); }
  // VM 1's network replicates what it floods itself (multicast proxy on).
  Lab& Replicate() { return Set(&Lab::replicate); }
  // A multicast routing domain (ID 5d..5d) whose querier is network 5001.
  Lab& McastRouting() { return Set(&Lab::mcastRouting); }
  // The agent's end of the traceflow module's channel, a round's window open.
  Lab& TraceflowPeer() { return Set(&Lab::peer); }

  bool uuids = false, routers = false, uplink = false, trunksFirst = false, overlayLater = false, geneve = false,
       stt = false, suppress = false, replicate = false, mcastRouting = false, peer = false;

 private:
  Lab& Set(bool Lab::*part) {
    this->*part = true;
    return *this;
  }
};

// The tunnel tests' fixture: a fixture's SetUp builds its lab, its tests use
// the helpers of the parts it has.
class TunnelLab : public Gnl2Vs0Test {
 protected:
  TunnelLab() : Gnl2Vs0Test("gnl2") {}

  // The lab with `lab`'s parts; a fixture goes on only when Started().
  void Build(const Lab& lab) {
    lab_ = lab;
    if (lab.uuids) {
      vs0GnsId_ = kVs0Uuid;
      gnsPortIds_ = {{"vm1", kVm1Uuid}, {"vm2", kVm2Uuid}};
    }
    Gnl2Vs0Test::SetUp();
    if (!Started()) return;
    if (!lab.uplink) {
      if (!lab.overlayLater) EnableOverlay();
      return;
    }
    ASSERT_NO_FATAL_FAILURE(AddUplink());
    if (lab.geneve) {
      ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                  " 0a090003 00000008 0a090000 020000000b02 02")));
      ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.3 added"));
    }
    if (lab.stt) {
      ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                  " 0a090004 00000009 0a090000 020000000b03 01")));
      ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.4 added"));
    }
    if (lab.suppress) {
      ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 0xef010101u), HXK_OK);
      ASSERT_TRUE(agent_.Send(Hex("0002 0011 0102 000d ffffffff 00001389 01")));
      ASSERT_EQ(agent_.AskOutOfSync(), 0);
      Take(uplink_);
      Take(vm1_);
    }
    if (lab.replicate) {
      ASSERT_TRUE(agent_.Send(Hex("0002 0011 0101 000d ffffffff 00001389 01")));
      ASSERT_EQ(agent_.AskOutOfSync(), 0);
    }
    if (lab.mcastRouting) {
      ASSERT_NO_FATAL_FAILURE(AddMcastRouting());
    }
    if (lab.peer) {
      ASSERT_NO_FATAL_FAILURE(peer_.Open());
      ASSERT_TRUE(WaitLog(TraceflowPeer::kTaken));
    }
  }

  // Undoes the parts in reverse, then leaves the host.
  void TearDown() override {
    if (lab_.peer) peer_.Close();
    if (lab_.mcastRouting && domain_ != nullptr) {
      // The domain's creator holds no reference of its own.
      Routing(false);
      CoreExport<HXK_ReturnStatus (*)(const uint8_t*)>("OZN_DestroyMRoutingDomain")(id_);
      host().advance(std::chrono::milliseconds(250));
    }
    if ((lab_.suppress || lab_.replicate) && vm1_) hxk_GNSPortDataClear(vm1_, "com.talvor.net.vxlan.mcastip");
    if (vm1_) PortProp(vm1_, "com.talvor.net.vxlan.id", 0);
    if (ns_ == nullptr) return;
    agent_.Close();
    for (hxk_PortID p : hxknics_) hxk_GNSPortDataClear(p, kHxknicKey);
    LeaveHost();
  }

  // ---- endpoints ----
  // Ports connected before this get the overlay's elements.
  void EnableOverlay() {
    ASSERT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "true"), HXK_OK);
    hxk::gns::TakeEvents();
  }
  // An interface of the netstack (a veth end), with an address when one is given.
  void Interface(const std::string& name, const std::string& cidr = "") {
    ASSERT_TRUE(ns_->Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}));
    if (!cidr.empty()) {
      ASSERT_TRUE(ns_->Ip({"addr", "add", cidr, "dev", name}));
    }
    ASSERT_TRUE(ns_->Ip({"link", "set", name, "up"}));
  }
  // An hxknic port on VLAN 0 whose interface the netstack has.
  hxk_PortID Hxknic(const std::string& name, uint32_t label, int n) {
    Mac mac = kVmkMac;
    mac[5] = static_cast<uint8_t>(n);
    hxk_PortID p = Connect(name, mac, false, true);
    // VLAN 0 on the switch's side: flags, VLAN, no ranges.
    const uint8_t vlan[8] = {};
    EXPECT_EQ(hxk_GNSPortDataSet(p, "com.talvor.vswitch.port.vlan", vlan, 8, HXK_GNS_PROP_POLICY), HXK_OK);
    EXPECT_EQ(PortProp(p, kHxknicKey, label), HXK_OK) << name;
    hxknics_.push_back(p);
    return p;
  }
  void Tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) host().advance(std::chrono::seconds(1));
  }
  // VXLAN packets among what a port was sent.
  std::vector<Bytes> TunnelPackets(hxk_PortID port) {
    std::vector<Bytes> got;
    for (Bytes& f : Take(port))
      if (f.size() >= 50 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 17 && f[36] == 0x12 && f[37] == 0xb5)
        got.push_back(std::move(f));
    return got;
  }

  // ---- the uplink and vm1 ----
  // A VM frame with packet attributes set by `decorate` before it enters.
  // `mapped`: the bytes of the frame's first part, 0 for all of them.
  void InputWith(hxk_PortID port, const Bytes& frame, const std::function<void(hxk_Pkt*)>& decorate,
                 uint32_t mapped = 0) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_Pkt* pkt = hxk::net::PacketFromBytes(frame, mapped);
    decorate(pkt);
    hxk_PktListAppendPkt(&l, pkt);
    ASSERT_EQ(hxk_PortInput(port, &l), HXK_OK);
    hxk::net::Switch::Get().DrainDeferredInput();
  }
  hxk_PortID ConnectTraced(const std::string& name, const Mac& mac) {
    hxk::net::PortOptions o;
    o.name = name;
    vm1Traced_ = std::make_shared<TracedPort>();
    o.backend = vm1Traced_;
    o.gnsPortId = GnsPortId(name);
    o.mac = mac;
    // A guest that takes every group: the overlay's routing decides here.
    o.hasFrp = true;
    o.frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_ALLMULTI;
    std::memcpy(o.frp.unicastAddr, mac.data(), 6);
    hxk_GNSAddZVPort(vs0GnsId_.c_str(), o.gnsPortId.c_str());
    hxk_PortID p = hxk::net::Switch::Get().ConnectPort(ps_, o);
    EXPECT_NE(p, HXK_PORT_INVALID);
    mems_[p] = vm1Traced_;
    host().drainEvents();
    return p;
  }

  // ---- Geneve ----
  // A frame to vm1 whose IP packet ends with a trace round's identifier
  // (0xa0..0xaf).
  static Bytes TracedFrame() {
    Bytes payload(24, 0x33);
    for (uint8_t i = 0; i < 16; ++i) payload.push_back(uint8_t(0xa0 + i));
    Ip4Header h{kRemoteVmMac, kVm1Mac, -1, {10, 0, 0, 2}, {10, 0, 0, 1}};
    return hxk::testing::UdpFrame(h, 7000, 7001, payload);
  }
  std::vector<Bytes> GenevePackets() {
    std::vector<Bytes> got;
    for (Bytes& f : Take(uplink_))
      if (f.size() >= 50 && f[23] == 17 && f[36] == 0x17 && f[37] == 0xc1) got.push_back(std::move(f));
    return got;
  }
  // scapy's reading of the packets: VNI, C bit, options length, the options
  // as class/type/length and the inner MACs, one line each.
  std::string Scapy(const std::string& pcap) {
    std::string py = ozn::testing::FindPython3With("scapy.all");
    if (py.empty()) return "no scapy";
    static const char* kScript = R"(
import sys
from scapy.all import rdpcap, Ether
from scapy.contrib.geneve import GENEVE
for p in rdpcap(sys.argv[1]):
    g = p[GENEVE]
    # Walk the option area by hand: this scapy lets the first option
    # swallow the ones after it.
    area, opts = bytes(g)[8:8 + 4 * g.optionlen], []
    while area:
        n = 4 + 4 * (area[3] & 0x1f)
        opts.append('%04x/%02x/%d' % (area[0] << 8 | area[1], area[2], area[3] & 0x1f))
        area = area[n:]
    opts = ','.join(opts)
    inner = Ether(bytes(g.payload))
    print('%d;%d;%d;%s;%s;%s' % (g.vni, g.critical, g.optionlen, opts, inner.dst, inner.src))
)";
    return ozn::testing::OutputOrFail({py, "-c", kScript, pcap});
  }

  // ---- STT ----
  // As a NIC that checked the outer checksums hands them up.
  void InputVerified(const Bytes& frame) {
    InputWith(uplink_, frame, [](hxk_Pkt* pkt) { hxk_PktSetCsumVfd(pkt); });
  }
  std::vector<Bytes> SttPackets() {
    std::vector<Bytes> got;
    for (Bytes& f : Take(uplink_))
      if (f.size() >= 54 && f[23] == 6 && f[36] == 0x1d && f[37] == 0x2f) got.push_back(std::move(f));
    return got;
  }

  // ---- ARP and ND suppression ----
  // A frame of a remote VM arriving over the overlay (VM 1 gets the
  // broadcast ones; they are dropped here).
  void FromOverlay(const Bytes& inner) {
    Input(uplink_, Vxlan(inner, 5001));
    Take(vm1_);
  }
  // What VM 1's request brings: the answers it got and the packets that
  // left on the uplink.
  std::pair<std::vector<Bytes>, size_t> Ask(const Bytes& request) {
    Input(vm1_, request);
    std::vector<Bytes> answers = Take(vm1_);
    return {answers, Take(uplink_).size()};
  }
  // The module asks the controller for `addr` (hex) of VNI 5001.
  void ExpectQuery(const std::string& tlv, const std::string& addr) {
    Bytes q = agent_.NextOf(GNL2_MSG_QUERY);
    ASSERT_GE(q.size(), 16u);
    std::string hex = ToHex(q);
    EXPECT_EQ(hex.substr(8, 8), tlv) << hex;
    EXPECT_EQ(hex.substr(24), "00001389" + addr) << hex;
  }
  // The controller's answer: `ip` is `mac`'s, behind VTEP 10.9.0.2.
  void ArpAnswer(const std::string& ip, const std::string& mac) {
    ASSERT_TRUE(agent_.Send(Hex("0005 0024 0006 0020 ffffffff 00001389 " + ip + " 0a090002 " + mac +
                                " 020000000b01")));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
  }
  void NdAnswer(const std::string& ip, const std::string& mac) {
    ASSERT_TRUE(agent_.Send(Hex("0005 0030 0007 002c ffffffff 00001389 " + ip + " 0a090002 " + mac +
                                " 020000000b01")));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
  }
  // VM 2 on the network, owning 10.0.0.31 and 2001:db8::31 in the port IP
  // tables: its own ARP and advertisement teach switch security.
  static constexpr Mac kVm2Mac = {0x02, 0, 0, 0, 0x10, 0x02};
  hxk_PortID LocalVm2() {
    const Mac allNodes = {0x33, 0x33, 0, 0, 0, 1};
    const Ip6 ip6 = V6(0x31);
    const hxk_PortID vm2 = Connect("vm2", kVm2Mac);
    Snoop(vm2);
    host().drainEvents();
    for (const Bytes& f : {ArpRequest(kVm2Mac, {10, 0, 0, 31}, {10, 0, 0, 254}),
                           NdFrame(allNodes, kVm2Mac, ip6, V6(1, 0xff02), 136, 0x20, ip6, 2, kVm2Mac)}) {
      hxk_PktList l;
      hxk_PktListInit(&l);
      hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
      EXPECT_EQ(hxk_PortInput(vm2, &l), HXK_OK);
      hxk::net::Switch::Get().DrainDeferredInput();
    }
    EnableOverlay();  // hooks the new port, as the hypervisor's enable would
    EXPECT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 5001), HXK_OK);
    Take(vm1_);
    Take(vm2);
    Take(uplink_);
    return vm2;
  }
  std::string Tshark(const std::vector<Bytes>& frames, const std::vector<std::string>& fields) {
    ozn::testing::TempDir dir("gnl2-suppress");
    std::string pcap = (dir.path() / "a.pcap").string();
    EXPECT_TRUE(hxk::net::WritePcap(pcap, frames));
    std::vector<std::string> cmd = {"tshark", "-r", pcap, "-T", "fields", "-E", "separator=;"};
    for (const std::string& f : fields) cmd.insert(cmd.end(), {"-e", f});
    return ozn::testing::OutputOrFail(cmd);
  }

  // ---- replication ----
  void Mode(uint32_t group) { ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", group), HXK_OK); }
  // Each packet as tshark reads it: destination, then its protocols past IP.
  std::vector<std::string> Decode(const std::vector<Bytes>& frames) {
    ozn::testing::TempDir dir("gnl2-repl");
    std::string pcap = (dir.path() / "r.pcap").string();
    EXPECT_TRUE(hxk::net::WritePcap(pcap, frames));
    std::string out = ozn::testing::OutputOrFail(
        {"tshark", "-r", pcap, "-o", "ip.try_heuristic_first:TRUE", "-o", "ip.check_checksum:TRUE", "-T", "fields",
         "-E", "separator=;", "-e", "ip.dst", "-e", "ip.checksum.status", "-e", "frame.protocols"});
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string l = out.substr(at, nl - at);
      // Only the outer destination and the tunnel's name.
      std::string dst = l.substr(0, l.find(','));
      std::string tunnel = l.find("vxlan") != std::string::npos    ? "vxlan"
                           : l.find("geneve") != std::string::npos ? "geneve"
                           : l.find("stt") != std::string::npos    ? "stt"
                                                                   : "?";
      bool sumOK = l.find(";1") != std::string::npos;
      lines.push_back(dst + " " + tunnel + (sumOK ? "" : " bad-sum"));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // ---- routers and trunks ----
  static constexpr Mac kRtr1Mac = {0x02, 0, 0, 0, 0x30, 0x01}, kRtr2Mac = {0x02, 0, 0, 0, 0x30, 0x02};
  // Both become trunks; rtr1 carries VNI 5001, rtr2 no network.
  void Trunks() {
    auto enable = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, int32_t)>("OZNL2_PortEnableTrunking");
    auto ref = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, uint32_t, uint32_t)>("OZNL2_PortRefNetwork");
    ASSERT_TRUE(enable && ref);
    ASSERT_EQ(enable(ps_, rtr1_, 1), HXK_OK);
    ASSERT_EQ(enable(ps_, rtr2_, 1), HXK_OK);
    ASSERT_EQ(ref(ps_, rtr1_, 5001, 0), HXK_OK);
    host().drainEvents();
  }

  // ---- multicast routing ----
  // Attaches network 5001 to the domain (or another ID); the status and
  // the network-has-VMs byte.
  std::pair<HXK_ReturnStatus, uint8_t> Routing(bool on, uint8_t idByte = 0x5d) {
    uint8_t config[18] = {};
    std::memset(config, idByte, 16);
    config[16] = on;
    config[17] = 0xee;
    HXK_ReturnStatus st = setRouting_(ps_, 5001, config);
    return {st, config[17]};
  }
  bool HasReceivers(hxk::testing::Ip4 group) {
    uint32_t g;
    std::memcpy(&g, group.data(), 4);
    OZNL2_VTEPInfo* set = findRemote_(domain_, g);
    return set != nullptr && set->second != nullptr;
  }

  // ---- the overlay's device ----
  // The overlay device's answer to `cmd` about an object of this switch
  // (the rest of `query` names it, the switch's name is put in here);
  // empty when the call is refused.
  Bytes Device(uint32_t cmd, Bytes query, uint32_t outLen = 4096) {
    query.resize(GNL2_IOCTL_IN_MAX);
    int fd = hxku_open("/dev/" GNL2_DEV_NAME, 0);
    EXPECT_GE(fd, 0);
    Bytes all(4096), out(outLen);
    GnrIoctlData d{uint32_t(query.size()), uint64_t(query.data()), uint32_t(all.size()), uint64_t(all.data())};
    EXPECT_EQ(hxku_ioctl(fd, GNL2_IOC_GET_SWITCHES, &d), 0);
    std::memcpy(query.data() + GNL2_Q_SWITCH_NAME, all.data() + 64, 64);
    d = {uint32_t(query.size()), uint64_t(query.data()), outLen, uint64_t(out.data())};
    const bool ok = hxku_ioctl(fd, cmd, &d) == 0;
    hxku_close(fd);
    out.resize(ok ? d.dataOutLen : 0);
    return out;
  }
  std::vector<hxk_PortID> hxknics_;
  hxk_PortID uplink_ = 0, vmk_ = 0, vm1_ = 0, rtr1_ = 0, rtr2_ = 0;
  std::shared_ptr<TracedPort> vm1Traced_;
  TraceflowPeer peer_;
  HXK_ReturnStatus (*setRouting_)(hxk_Portset*, uint32_t, uint8_t*) = nullptr;
  OZNL2_VTEPInfo* (*findRemote_)(OZN_MRoutingDomain*, uint32_t) = nullptr;
  OZN_MRoutingDomain* domain_ = nullptr;
  uint8_t id_[16];

 private:
  void AddUplink() {
    uplink_ = Connect("uplink0", {0x02, 0, 0, 0, 0x0f, 0x01}, true);
    vm1_ = ConnectTraced("vm1", kVm1Mac);
    // Further ports get the overlay's elements with the others.
    if (lab_.routers) {
      rtr1_ = Connect("rtr1", kRtr1Mac);
      rtr2_ = Connect("rtr2", kRtr2Mac);
    }
    ASSERT_NO_FATAL_FAILURE(TellUplink("uplink0"));
    EnableOverlay();
    if (lab_.routers && lab_.trunksFirst) {
      ASSERT_NO_FATAL_FAILURE(Trunks());
    }
    Interface("vmk0", "10.9.0.1/24");
    vmk_ = Hxknic("vmk0", 1, 1);
    ASSERT_TRUE(WaitLog("NETMASK[ffffff00] of VXLAN hxknic[vmk0] on GNS[vs0] updated"));
    ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.id", 5001), HXK_OK);
    // The controller's VTEP 10.9.0.2 of VNI 5001 speaks VXLAN (encapsulation 0).
    ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                " 0a090002 00000007 0a090000 020000000b01 00")));
    ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.2 added"));
    Take(uplink_);
    Take(vm1_);
  }
  void AddMcastRouting() {
    auto create = CoreExport<HXK_ReturnStatus (*)(const OZN_MRoutingDomainCreateRecord*, OZN_MRoutingDomain**)>(
        "OZN_CreateMRoutingDomain");
    setRouting_ = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, uint8_t*)>("OZNL2_SetNetworkMcastRouting");
    findRemote_ = CoreExport<OZNL2_VTEPInfo* (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_MRoutingDomainFindRemoteRcvrs");
    ASSERT_NE(create, nullptr);
    ASSERT_NE(setRouting_, nullptr);
    ASSERT_NE(findRemote_, nullptr);
    OZN_MRoutingDomainCreateRecord r{};
    std::memset(r.uuid, 0x5d, 16);
    std::memcpy(id_, r.uuid, 16);
    ASSERT_EQ(create(&r, &domain_), HXK_OK);
    CoreExport<void (*)(OZN_MRoutingDomain*, uint64_t)>("OZN_MRoutingDomainSetRcvrExpireTimeMS")(domain_, 5000);
    CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_SetMRoutingDomainQuerierVni")(domain_, 5001);
  }

  Lab lab_;
};

}  // namespace gnl2test
