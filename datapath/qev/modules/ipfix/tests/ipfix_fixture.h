// A host with the core and IPFIX modules, a distributed switch "ps1" with
// two vNIC ports and an uplink on memory back ends, the port property as
// bytes, the device's counters and a collector socket on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/hex.h"
#include "common/testing/ports.h"
#include "common/testing/udp.h"
#include "common/testing/wait.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ozn_ipfix.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"

namespace ozn::ipfix::testing {

using Bytes = std::vector<uint8_t>;

struct Collector4 {
  uint32_t addr;  // network order
  uint16_t port;
};

inline Bytes PortProp(uint32_t idle, uint32_t active, uint32_t rate, uint8_t flags,
                      const std::vector<Collector4>& collectors, const std::string& obs = "", uint32_t domain = 7) {
  IpfixOznPortProp p{};
  p.idleFlowTimeout = idle;
  p.activeFlowTimeout = active;
  p.samplingRate = rate;
  p.flags = flags;
  // The count comes from the whole list while at most 8 entries are copied, so a list of nine
  // yields a property with a count over the limit without writing past the array.
  p.collectorCount = static_cast<uint8_t>(collectors.size());
  p.virtualObsLen = static_cast<uint16_t>(obs.size());
  p.obsDomainID = domain;
  p.srcIPv4 = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < collectors.size() && i < 8; ++i) {
    std::memcpy(p.collectors[i].address, &collectors[i].addr, 4);
    p.collectors[i].collectorPort = collectors[i].port;
  }
  // The id follows the fixed struct directly and has no terminator; its length is known from
  // virtualObsLen.
  Bytes b(sizeof p + obs.size());
  std::memcpy(b.data(), &p, sizeof p);
  std::memcpy(b.data() + sizeof p, obs.data(), obs.size());
  return b;
}

// A UDP socket of the test on 127.0.0.1 that the module exports to.
struct CollectorSocket : ozn::testing::UdpReceiver {
  // This member hides the base function of the same name, hence the qualified call; it is set
  // once, at construction.
  uint16_t port = UdpReceiver::port();
  Bytes Receive(int ms = 20000) {
    std::string b = UdpReceiver::Receive(ms);
    return Bytes(b.begin(), b.end());
  }
  Collector4 Where() const { return {htonl(INADDR_LOOPBACK), port}; }
};

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) { return uint32_t{Be16(p)} << 16 | Be16(p + 2); }
inline uint64_t Be64(const uint8_t* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }

// One message: header fields and its sets as {id, bytes of the set body}.
struct Message {
  uint16_t version = 0, length = 0;
  uint32_t exportTime = 0, sequence = 0, domain = 0;
  std::vector<std::pair<uint16_t, Bytes>> sets;
};
// Under 16 bytes the result is an all-zero Message. A set whose length is below its own 4-byte
// header, which would keep the loop from advancing, or that runs past the end stops the loop, and
// the sets read so far are kept. A set with one 72-byte record has length 76 and yields a 72-byte
// body.
inline Message ReadMessage(const Bytes& m) {
  Message out;
  if (m.size() < 16) return out;
  out.version = Be16(&m[0]);
  out.length = Be16(&m[2]);
  out.exportTime = Be32(&m[4]);
  out.sequence = Be32(&m[8]);
  out.domain = Be32(&m[12]);
  for (size_t at = 16; at + 4 <= m.size();) {
    uint16_t id = Be16(&m[at]), len = Be16(&m[at + 2]);
    if (len < 4 || at + len > m.size()) break;
    out.sets.emplace_back(id, Bytes(m.begin() + static_cast<long>(at) + 4, m.begin() + static_cast<long>(at) + len));
    at += len;
  }
  return out;
}

// Runs the module inside a test host. Configure sets a port's property, Send pushes a frame
// through the switch, Tick moves the clock so that flows expire, and Stats reads the counters
// through the device. SetUp connects the three ports before a test body starts.
class IpfixTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    Load("oznt-core");
    Load("oznt-traceflow");
    Load("oznt-fc");
    Load("oznt-ipfix");
    hxk::net::PortsetOptions o;
    o.name = "ps1";
    o.gnsId = "gns-1";
    // This callback is the switch's forwarding: it outputs to route_ whatever the source port is,
    // so a test picks the destination through Send.
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* list) {
      hxk_PortOutput(route_, list, 1);
    });
    vm1_ = Connect("vm1", false, "1001");
    vm2_ = Connect("vm2", false, "1002");
    up_ = Connect("up1", true, "");
  }
  void TearDown() override {
    // Properties are cleared while the ports still exist, then the switch goes, then pending
    // events run. The use count has to reach zero before the scope is released and the host torn
    // down.
    for (hxk_PortID p : {vm1_, vm2_, up_}) hxk_GNSPortDataClear(p, IPFIX_PORT_PROP_KEY);
    hxk::net::Switch::Get().Reset();
    host().drainEvents();
    // Switch data is freed on the module's helper.
    EXPECT_TRUE(ozn::testing::Eventually([&] { return UseCount() == 0; })) << UseCount();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0);
    scope_.reset();
    HostFixture::TearDown();
  }
  hxk_PortID Connect(const std::string& name, bool uplink, const std::string& zv) {
    auto mem = std::make_shared<hxk::net::MemPort>();
    hxk::net::PortOptions po{name, uplink, mem};
    po.gnsPortId = zv;
    // The id is registered before the port connects; the uplink passes an empty one and registers
    // nothing.
    if (!zv.empty()) hxk_GNSAddZVPort("gns-1", zv.c_str());
    hxk_PortID p = hxk::net::Switch::Get().ConnectPort(ps_, po);
    mems_[p] = mem;
    return p;
  }
  HXK_ReturnStatus Configure(hxk_PortID port, const Bytes& prop) {
    return hxk_GNSPortDataSet(port, IPFIX_PORT_PROP_KEY, prop.data(), static_cast<uint32_t>(prop.size()),
                              HXK_GNS_PROP_POLICY);
  }
  // A frame into `from`, delivered to `to`.
  void Send(hxk_PortID from, hxk_PortID to, const Bytes& frame) {
    // Has to be set before hxk_PortInput, because the portset's callback reads it to output the
    // list.
    route_ = to;
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(frame));
    hxk_PortInput(from, &list);
  }
  static Bytes Tcp(uint16_t sport, uint16_t dport, uint8_t flags = 0x10, uint8_t last = 2) {
    hxk::testing::Ip4Header h;
    h.src = {2, 0, 0, 0, 0, 1};
    h.dst = {2, 0, 0, 0, 0, 2};
    h.from = {10, 0, 0, 1};
    h.to = {10, 0, 0, last};
    h.protocol = 6;
    const uint8_t payload[10] = {};
    return hxk::testing::TcpFrame(h, sport, dport, 1, flags, payload);
  }
  // The counters of the switch (port 0) or of one port by its zvPort id.
  HXK_ReturnStatus Stats(IpfixStats* out, const char* zvPort = nullptr, uint32_t outLen = sizeof(IpfixStats)) {
    int fd = hxku_open("/dev/ipfix", 0);
    if (fd < 0) return HXK_NOT_FOUND;
    IPFIXIOCtlQuery q{};
    // With a zvPort id the switch field carries the GNS id instead of the portset name. The query
    // is zeroed and one byte is held back, so the strings stay terminated.
    std::strncpy(q.switchID, zvPort ? "gns-1" : "ps1", sizeof q.switchID - 1);
    if (zvPort) std::strncpy(q.zvPortID, zvPort, sizeof q.zvPortID - 1);
    IPFIXIOCtlData d{sizeof q, outLen, reinterpret_cast<uint64_t>(&q), reinterpret_cast<uint64_t>(out)};
    hxku_ioctl(fd, zvPort ? IPFIX_IOCTL_GET_GRANULAR_STATS : IPFIX_IOCTL_GET_STATS, &d);
    // Read before hxku_close, which could put its own status in place of the ioctl's.
    HXK_ReturnStatus st = hxku_last_status();
    hxku_close(fd);
    return st;
  }
  IpfixStats PortStats(const char* zv) {
    IpfixStats s{};
    EXPECT_EQ(Stats(&s, zv), HXK_OK);
    return s;
  }
  int UseCount() {
    // A module that is not in the list counts as unused.
    for (const auto& m : host().modules())
      if (m.name == "oznt-ipfix") return m.useCount;
    return 0;
  }
  void Tick(int seconds = 1) {
    // Advances in steps of one second instead of one jump, so Tick(16) is sixteen separate moves
    // of the clock.
    for (int i = 0; i < seconds; ++i) host().advance(std::chrono::seconds(1));
  }

  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID vm1_ = 0, vm2_ = 0, up_ = 0;
  hxk_PortID route_ = 0;
  std::map<hxk_PortID, std::shared_ptr<hxk::net::MemPort>> mems_;
};

}  // namespace ozn::ipfix::testing
