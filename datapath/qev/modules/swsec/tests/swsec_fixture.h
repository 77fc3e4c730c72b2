// A host with the core, traceflow, flow-cache and switch security modules
// and one activated "vswitch" portset whose dispatch keeps what passed the
// senders' input chains. Frames to a port go through its output chain.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ozn_fc.h"
#include "ozn_swsec.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"

namespace ozn::swsec::testing {

using Bytes = std::vector<uint8_t>;
using hxk::testing::Ip4;
using hxk::testing::Ip4Header;
using hxk::testing::Mac;

// Property names that Set passes to hxk_GNSPortDataSet. Each one selects its own value format, so
// the bytes and the key have to change together.
inline const char* kEnabled = "com.talvor.vswitch.port.swsec.enabled";
inline const char* kDiscovery = "com.talvor.vswitch.port.swsec.discovery";
inline const char* kDiscoveryV6 = "com.talvor.vswitch.port.swsec.discovery.ipv6";
inline const char* kIgnoreList = "com.talvor.vswitch.port.swsec.discovery.ignorelist";
inline const char* kSecurity = "com.talvor.vswitch.port.swsec.security";

// The first byte 0x02 marks a locally administered unicast address. VmMac(1) belongs to the
// connected port; other numbers give further addresses, with n cut to one byte.
inline Mac VmMac(int n) { return {0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(n)}; }

template <class T>
void PutLE(Bytes& b, T v) {
  // Copies the value as it lies in memory, so the output is little-endian because the host is.
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// A white-list (or ignore-list) entry.
inline Bytes Entry(uint32_t flags, uint16_t vlan, const Mac& mac, const Ip4& ip, uint32_t prefix = 32) {
  Bytes b;
  PutLE(b, flags);
  PutLE(b, vlan);
  b.insert(b.end(), mac.begin(), mac.end());
  b.insert(b.end(), ip.begin(), ip.end());
  // Zero-fills the address field to 16 bytes, offsets 12 to 27, so an IPv6 address can be copied
  // over it later. The prefix then sits at 28 and the entry is 32 bytes long.
  b.resize(28, 0);
  PutLE(b, prefix);
  return b;
}

// Builds the value for kSecurity. The counts come from the vectors, so they match the entries that
// follow; two port entries alone give 32 header bytes plus 64, which is 96.
struct SecurityValue {
  uint32_t features = 0;
  uint32_t rxBcast = 0, txBcast = 0, rxMcast = 0, txMcast = 0;
  std::vector<Bytes> switchList, portList;
  std::vector<Mac> bpdu;
  Bytes Build() const {
    Bytes b;
    // Eight 32-bit words form the header. Their order is the format, and the lists must follow in
    // the order of their counts: switch, port, then the 6-byte MACs.
    for (uint32_t v : {features, rxBcast, txBcast, rxMcast, txMcast, uint32_t(switchList.size()),
                       uint32_t(portList.size()), uint32_t(bpdu.size())})
      PutLE(b, v);
    for (auto& e : switchList) b.insert(b.end(), e.begin(), e.end());
    for (auto& e : portList) b.insert(b.end(), e.begin(), e.end());
    for (auto& m : bpdu) b.insert(b.end(), m.begin(), m.end());
    return b;
  }
};

// A BOOTP message with options (the end option appended unless told not).
struct Dhcp {
  uint8_t op = 1, type = 1;
  uint32_t xid = 0x11223344;
  Mac chaddr{};
  Ip4 ciaddr{}, yiaddr{}, siaddr{}, giaddr{};
  Bytes clientId;
  int lease = -1;  // option 51 when >= 0
  Bytes extra;     // more options, raw
  bool end = true;
  Bytes Build() const {
    // The fixed BOOTP part is 236 bytes; fields not set below, such as the flags and the server
    // name, stay zero.
    Bytes b(236, 0);
    b[0] = op;
    b[1] = 1;
    b[2] = 6;
    // Network order, highest byte first: 0x11223344 becomes 11 22 33 44 at offsets 4 to 7.
    for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(xid >> (24 - 8 * i));
    std::copy(ciaddr.begin(), ciaddr.end(), b.begin() + 12);
    std::copy(yiaddr.begin(), yiaddr.end(), b.begin() + 16);
    std::copy(siaddr.begin(), siaddr.end(), b.begin() + 20);
    std::copy(giaddr.begin(), giaddr.end(), b.begin() + 24);
    std::copy(chaddr.begin(), chaddr.end(), b.begin() + 28);
    // The four-byte DHCP magic cookie has to come before the options; option 53, the message type,
    // follows directly.
    b.insert(b.end(), {99, 130, 83, 99, 53, 1, type});
    if (!clientId.empty()) {
      b.push_back(61);
      // The option length is a single byte, so clientId must not exceed 255 bytes.
      b.push_back(uint8_t(clientId.size()));
      b.insert(b.end(), clientId.begin(), clientId.end());
    }
    // Zero still writes the option and only a negative lease leaves it out. The seconds go in
    // network order: 3600 becomes 0, 0, 14, 16.
    if (lease >= 0) b.insert(b.end(), {51, 4, uint8_t(lease >> 24), uint8_t(lease >> 16), uint8_t(lease >> 8), uint8_t(lease)});
    b.insert(b.end(), extra.begin(), extra.end());
    if (end) b.push_back(255);
    return b;
  }
};

// The Ethernet source and the ARP sender MAC are separate arguments, so a test can make them
// disagree. The destination is broadcast for requests and replies alike.
inline Bytes Arp(uint16_t op, const Mac& src, const Mac& sha, const Ip4& spa, const Ip4& tpa) {
  Bytes f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, uint8_t(op >> 8), uint8_t(op)});
  f.insert(f.end(), sha.begin(), sha.end());
  f.insert(f.end(), spa.begin(), spa.end());
  // This is the count-and-value form of insert: six zero bytes for the target MAC.
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), tpa.begin(), tpa.end());
  // Header and ARP body take 14 + 28 = 42 bytes; zeros pad the frame to the 60-byte Ethernet
  // minimum without checksum.
  f.resize(60, 0);
  return f;
}

inline Bytes Raw(const Mac& dst, const Mac& src, uint16_t type) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(uint8_t(type >> 8));
  f.push_back(uint8_t(type));
  f.resize(60, 0);
  return f;
}

class SwSecTest : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& c) override { c.manualClock = true; }

  void SetUp() override {
    HostFixture::SetUp();
    // The scope is entered before the first switch call and left only after the switch is reset in
    // TearDown.
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    hxk::net::SetDebugMode(true);
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-swsec"}) Load(m);
    hxk::net::PortsetOptions o;
    o.name = "vs0";
    o.gnsId = "gns-sw";
    // Takes every packet off the list and releases it, whoever sent it, but records only those
    // from vm_. A packet kept here would show up in the live count that TearDown checks.
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID src, hxk_PktList* l) {
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(l)) {
        if (src == vm_) passed_.push_back(hxk::net::PacketBytes(p));
        hxk_PktRelease(p);
      }
    });
    ASSERT_NE(ps_, nullptr);
    ASSERT_EQ(hxk_NetEventPortsetEventPost(ps_, "com.talvor.ozn.vswitch.activate.15945993", ps_), HXK_OK);
    // Lets the activation run before a port is connected.
    host().drainEvents();
    // The fixture shares this backend with the port, which is how Deliver can read the frames that
    // came out.
    mem_ = std::make_shared<hxk::net::MemPort>();
    hxk::net::PortOptions po{"vm1.eth0", false, mem_};
    po.gnsPortId = "zv-1";
    po.mac = VmMac(1);
    vm_ = hxk::net::Switch::Get().ConnectPort(ps_, po);
    ASSERT_NE(vm_, HXK_PORT_INVALID);
  }

  // Undoes SetUp in reverse: deactivation is posted and drained while the portset still exists.
  // The leak check comes last, after everything that could still hold a packet is gone.
  void TearDown() override {
    hxk_NetEventPortsetEventPost(ps_, "com.talvor.ozn.vswitch.deactivate.15945993", ps_);
    host().drainEvents();
    hxk::net::Switch::Get().Reset();
    scope_.reset();
    HostFixture::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0) << "packets left alive";
  }

  // Moves the clock by `by`, then on in one-second steps (at most a minute)
  // until pred holds. The aging world may measure its wait just before a
  // move and then start it from the moved clock, so it waits up to `by`
  // again: when the small steps have not ended it, one more `by` does.
  bool AdvanceUntil(std::chrono::nanoseconds by, const std::function<bool()>& pred) {
    host().advance(by);
    for (int i = 0;; ++i) {
      if (ozn::testing::Eventually(pred, i == 0 ? std::chrono::seconds(5) : std::chrono::seconds(1))) return true;
      if (i == 60) return false;
      // Sixty moves at most. With `by` at 3s the clock goes 3s, then ten single seconds, then 3s
      // again at i == 10, then 49 more seconds: 65s in all before giving up.
      host().advance(i == 10 ? std::chrono::duration_cast<std::chrono::nanoseconds>(by) : std::chrono::seconds(1));
    }
  }

  HXK_ReturnStatus Set(const char* key, const Bytes& v) {
    return hxk_GNSPortDataSet(vm_, key, v.data(), static_cast<uint32_t>(v.size()), 0);
  }
  // Sends the characters without a terminating zero; a value that needs one goes through the byte
  // overload, as in Enable.
  HXK_ReturnStatus Set(const char* key, const std::string& s) {
    return hxk_GNSPortDataSet(vm_, key, s.data(), static_cast<uint32_t>(s.size()), 0);
  }
  // A failed ASSERT in a helper returns from the helper only; the calling test is marked failed
  // but runs on.
  void Enable() { ASSERT_EQ(Set(kEnabled, Bytes{'t', 'r', 'u', 'e', 0}), HXK_OK); }
  // ARP snooping byte 0, DHCP snooping byte 1.
  void Discover(bool arp, bool dhcp) { ASSERT_EQ(Set(kDiscovery, Bytes{uint8_t(arp), uint8_t(dhcp)}), HXK_OK); }

  // Frames sent by the VM: how many reached the switch.
  size_t Send(const std::vector<Bytes>& frames) {
    // Dispatch fills passed_ while hxk_PortInput runs, so the count is ready on return. The call
    // is expected to succeed even when the frames are dropped.
    passed_.clear();
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (auto& f : frames) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
    EXPECT_EQ(hxk_PortInput(vm_, &l), HXK_OK);
    return passed_.size();
  }
  // Frames the switch sends to the VM: how many reached it.
  size_t Deliver(const std::vector<Bytes>& frames) {
    // Discards frames left from earlier traffic, so the second Take counts this call alone.
    mem_->Take();
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (auto& f : frames) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
    EXPECT_EQ(hxk_PortOutput(vm_, &l, 1), HXK_OK);
    return mem_->Take().size();
  }

  Bytes DhcpFrame(const Dhcp& d, bool fromClient, const Ip4& src = {0, 0, 0, 0}, const Ip4& dst = {255, 255, 255, 255}) {
    // A client frame goes from the VM to broadcast; a server frame comes from a fixed other MAC
    // straight to the VM. The ports swap between 68 and 67 to match.
    Ip4Header h{fromClient ? VmMac(1) : Mac{0x02, 0, 0, 0, 0x99, 1}, fromClient ? Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff} : VmMac(1),
                -1, src, dst};
    return hxk::testing::UdpFrame(h, fromClient ? 68 : 67, fromClient ? 67 : 68, d.Build());
  }

  std::vector<SwSec_PortDBEntry> Bindings(uint32_t kind = 2) {
    std::vector<SwSec_PortDBEntry> out(64);
    // Stays zero if the call fails, which makes the result empty. Kind 0 asks for DHCP bindings, 1
    // for ARP and ND, 2 for both.
    uint32_t n = 0;
    EXPECT_EQ(SwSec_PortDBGetEntries(vm_, kind, out.data(), 64, &n), HXK_OK);
    out.resize(n);
    return out;
  }

  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID vm_ = HXK_PORT_INVALID;
  std::shared_ptr<hxk::net::MemPort> mem_;
  std::vector<Bytes> passed_;
};

}  // namespace ozn::swsec::testing
