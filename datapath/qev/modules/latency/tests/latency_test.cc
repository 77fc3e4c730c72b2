// The latency module in a host on the manual clock: the port property and
// what it builds, the samples of each latency type with known delays, the
// cross-host round trip through a request record, ageing, the aggregation
// into the ring and the device's commands.
#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ozn_core.h"
#include "ozn_latency.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using ozn::testing::Eventually;

constexpr const char* kVifKey = "com.talvor.port.extraConfig.vnic.external.id";
const char* kVif1 = "11111111-2222-3333-4444-555555555501";
const char* kVif2 = "11111111-2222-3333-4444-555555555502";

Bytes Prop(uint8_t pnic, uint32_t method, uint32_t value) {
  LatPortProp p{pnic, method, value};
  Bytes b(sizeof p);
  std::memcpy(b.data(), &p, sizeof p);
  return b;
}

class LatencyTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    Load("oznt-core");
    Load("oznt-traceflow");
    Load("oznt-fc");
    Load("oznt-latency");
    hxk::net::PortsetOptions o;
    o.name = "ps1";
    o.gnsId = "gns-1";
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* list) {
      if (hold_) {
        hxk_PktListAppend(&held_, list);
        return;
      }
      hxk_PortOutput(route_, list, 1);
    });
    hxk_PktListInit(&held_);
    vm1_ = Connect("vm1", false, "1001", kVif1);
    vm2_ = Connect("vm2", false, "1002", kVif2);
    up_ = Connect("up1", true, "", nullptr);
    host().advance(1s);  // stamps taken "earlier" stay above 0
  }
  void TearDown() override {
    hxk_PktListReleaseAllPkts(&held_);
    for (hxk_PortID p : {vm1_, vm2_}) hxk_GNSPortDataClear(p, LAT_PORT_PROP_KEY);
    hxk::net::Switch::Get().Reset();
    host().drainEvents();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0);
    scope_.reset();
    HostFixture::TearDown();
  }
  hxk_PortID Connect(const std::string& name, bool uplink, const std::string& zv, const char* vif) {
    hxk::net::PortOptions po{name, uplink, std::make_shared<hxk::net::MemPort>()};
    po.gnsPortId = zv;
    if (!zv.empty()) hxk_GNSAddZVPort("gns-1", zv.c_str());
    hxk_PortID p = hxk::net::Switch::Get().ConnectPort(ps_, po);
    if (vif) hxk_GNSPortDataSet(p, kVifKey, vif, static_cast<uint32_t>(std::strlen(vif) + 1), HXK_GNS_PROP_OPAQUE);
    return p;
  }
  HXK_ReturnStatus Enable(hxk_PortID port, const Bytes& prop) {
    return hxk_GNSPortDataSet(port, LAT_PORT_PROP_KEY, prop.data(), static_cast<uint32_t>(prop.size()),
                              HXK_GNS_PROP_POLICY);
  }
  static Bytes Udp(uint8_t from, uint8_t to, uint16_t sport = 4000, uint16_t dport = 5000) {
    hxk::testing::Ip4Header h;
    h.src = {2, 0, 0, 0, 0, from};
    h.dst = {2, 0, 0, 0, 0, to};
    h.from = {10, 0, 0, from};
    h.to = {10, 0, 0, to};
    const uint8_t body[8] = {};
    return hxk::testing::UdpFrame(h, sport, dport, body);
  }
  // A frame into `from`; held at the dispatch when `hold`, else sent on to `to`.
  void Send(hxk_PortID from, hxk_PortID to, const Bytes& frame, bool hold = false,
            void (*prepare)(hxk_Pkt*, void*) = nullptr, void* data = nullptr) {
    route_ = to;
    hold_ = hold;
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_Pkt* pkt = hxk::net::PacketFromBytes(frame);
    if (prepare) prepare(pkt, data);
    hxk_PktListAppendPkt(&list, pkt);
    hxk_PortInput(from, &list);
    hold_ = false;
  }
  void ReleaseHeld(hxk_PortID to) { hxk_PortOutput(to, &held_, 1); }
  void AdvanceUs(int64_t us) { host().advance(std::chrono::microseconds(us)); }

  int Ioctl(uint32_t cmd, LatIoctlData* d) {
    int fd = hxku_open("/dev/latency", 0);
    EXPECT_GE(fd, 0);
    int r = hxku_ioctl(fd, cmd, d);
    hxku_close(fd);
    return r;
  }
  std::vector<uint64_t> Counters(uint32_t cmd, const void* in, uint32_t inLen, uint32_t n,
                                 HXK_ReturnStatus* status = nullptr) {
    std::vector<uint64_t> out(n, 0xdead);
    LatIoctlData d{inLen, reinterpret_cast<uint64_t>(in), n * 8, reinterpret_cast<uint64_t>(out.data())};
    Ioctl(cmd, &d);
    if (status) *status = hxku_last_status();
    return out;
  }
  std::vector<uint64_t> Vnic(const char* zv, HXK_ReturnStatus* st = nullptr) {
    char q[176] = {};
    std::strcpy(q, "gns-1");
    std::strcpy(q + 128, zv);
    return Counters(LAT_IOCTL_GET_VNIC_STATS, q, sizeof q, LAT_VNIC_COUNTERS, st);
  }
  std::vector<uint64_t> Pnic(hxk_PortID port, HXK_ReturnStatus* st = nullptr) {
    return Counters(LAT_IOCTL_GET_PNIC_STATS, &port, 4, LAT_PNIC_COUNTERS, st);
  }
  std::vector<uint64_t> SwitchCounters(HXK_ReturnStatus* st = nullptr) {
    char q[176] = "gns-1";
    return Counters(LAT_IOCTL_GET_SWITCH_STATS, q, sizeof q, LAT_SWITCH_COUNTERS, st);
  }
  // The ring's records (option 1 peeks, 0 reads and resets).
  struct Rec {
    int vifIds = 0, type = 0;
    std::string source, destination;
    uint64_t average = 0, maximum = 0, minimum = 0;
  };
  std::vector<Rec> Records(uint8_t option = 0) {
    std::vector<uint8_t> out(LAT_E2E_OUT_LEN);
    LatIoctlData d{1, reinterpret_cast<uint64_t>(&option), LAT_E2E_OUT_LEN, reinterpret_cast<uint64_t>(out.data())};
    EXPECT_EQ(Ioctl(LAT_IOCTL_GET_E2E_DATA, &d), 0);
    uint32_t n;
    std::memcpy(&n, out.data(), 4);
    std::vector<Rec> recs(n);
    for (uint32_t i = 0; i < n; ++i) {
      LatStatsRecord r;
      std::memcpy(&r, out.data() + 4 + i * sizeof r, sizeof r);
      recs[i] = Rec{r.vifIds, r.type, r.source, r.destination, r.average, r.maximum, r.minimum};
    }
    return recs;
  }
  // One aggregation period on the manual clock, then the ring.
  std::vector<Rec> Aggregate(size_t expect) {
    std::vector<Rec> all;
    host().advance(1s);
    Eventually([&] {
      auto more = Records();
      all.insert(all.end(), more.begin(), more.end());
      return all.size() >= expect;
    });
    return all;
  }

  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID vm1_ = 0, vm2_ = 0, up_ = 0, route_ = 0;
  bool hold_ = false;
  hxk_PktList held_;
};

TEST_F(LatencyTest, PropertyWritesAreCheckedAndBuildSwitchPortAndUplink) {
  EXPECT_EQ(Enable(vm1_, Bytes(8, 0)), HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("incorrect dataLen for com.talvor.ozn.latency.param"), 1u);
  EXPECT_EQ(Enable(vm1_, Prop(0, LAT_SAMPLING_REJECTED, 1)), HXK_BAD_PARAM);
  EXPECT_EQ(Enable(up_, Prop(1, LAT_SAMPLING_RATE, 1)), HXK_BAD_PARAM) << "an uplink is no vNIC";
  HXK_ReturnStatus st;
  SwitchCounters(&st);
  EXPECT_EQ(st, HXK_FAILURE) << "no record was left behind";

  ASSERT_EQ(Enable(vm1_, Prop(1, LAT_SAMPLING_RATE, 10)), HXK_OK);
  SwitchCounters(&st);
  EXPECT_EQ(st, HXK_OK);
  Pnic(up_, &st);
  EXPECT_EQ(st, HXK_OK) << "the uplink is measured for the pNIC-enabled port";
  Pnic(vm1_, &st);
  EXPECT_EQ(st, HXK_FAILURE);
  EXPECT_EQ(LogCount("Only support uplink portID"), 1u);
  Vnic("1002", &st);
  EXPECT_EQ(st, HXK_FAILURE) << "no latency on vm2";

  // The pNIC flag off on the last such port takes the uplink's record.
  ASSERT_EQ(Enable(vm1_, Prop(0, LAT_SAMPLING_RATE, 10)), HXK_OK);
  Pnic(up_, &st);
  EXPECT_EQ(st, HXK_FAILURE);
  ASSERT_EQ(hxk_GNSPortDataClear(vm1_, LAT_PORT_PROP_KEY), HXK_OK);
  SwitchCounters(&st);
  EXPECT_EQ(st, HXK_FAILURE) << "the last port took the switch with it";
  EXPECT_EQ(host().unload("oznt-latency"), HXK_OK) << "no use of the module is left";
  Load("oznt-latency");
}

TEST_F(LatencyTest, UplinksTakeTheSmallestIntervalOfThePnicPorts) {
  ASSERT_EQ(Enable(vm1_, Prop(1, LAT_SAMPLING_RATE, 1)), HXK_OK);
  ASSERT_EQ(Enable(vm2_, Prop(1, LAT_SAMPLING_INTERVAL, 5)), HXK_OK);
  // One batch per 5 ms, whatever comes in between; the first after 5 ms.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) Send(up_, vm1_, Udp(9, 1));
    EXPECT_EQ(Pnic(up_)[0], static_cast<uint64_t>(round)) << round;
    AdvanceUs(5000);
  }
}

TEST_F(LatencyTest, SameHostVnicToVnicWithKnownDelays) {
  ASSERT_EQ(Enable(vm1_, Prop(0, LAT_SAMPLING_RATE, 1)), HXK_OK);
  ASSERT_EQ(Enable(vm2_, Prop(0, LAT_SAMPLING_RATE, 1)), HXK_OK);
  for (int us : {10, 30, 20}) {
    Send(vm1_, vm2_, Udp(1, 2), true);
    AdvanceUs(us);
    ReleaseHeld(vm2_);
  }
  std::vector<uint64_t> in = Vnic("1001"), out = Vnic("1002");
  EXPECT_EQ(in[0], 3u);
  EXPECT_EQ(in[1], 3u) << "stamped";
  EXPECT_EQ(out[6], 3u);
  EXPECT_EQ(out[7], 3u);
  EXPECT_EQ(out[8], 3u);
  auto recs = Aggregate(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].vifIds, 0);
  EXPECT_EQ(recs[0].type, 1);
  EXPECT_EQ(recs[0].source, kVif1);
  EXPECT_EQ(recs[0].destination, kVif2);
  EXPECT_EQ(recs[0].average, 20u);
  EXPECT_EQ(recs[0].maximum, 30u);
  EXPECT_EQ(recs[0].minimum, 10u);
}

TEST_F(LatencyTest, VnicToPnicAndPnicToVnic) {
  ASSERT_EQ(Enable(vm1_, Prop(1, LAT_SAMPLING_RATE, 1)), HXK_OK);
  ASSERT_EQ(Enable(vm2_, Prop(0, LAT_SAMPLING_RATE, 1)), HXK_OK);
  Send(vm1_, up_, Udp(1, 9), true);
  AdvanceUs(40);
  ReleaseHeld(up_);
  // From a port without the pNIC flag the uplink measures nothing.
  Send(vm2_, up_, Udp(2, 9));
  std::vector<uint64_t> up = Pnic(up_);
  EXPECT_EQ(up[4], 2u);
  EXPECT_EQ(up[5], 1u);
  EXPECT_EQ(up[6], 1u);
  Send(up_, vm1_, Udp(9, 1), true);
  AdvanceUs(70);
  ReleaseHeld(vm1_);
  EXPECT_EQ(Pnic(up_)[1], 1u) << "pNIC stamp set";
  EXPECT_EQ(Vnic("1001")[10], 1u);
  auto recs = Aggregate(2);
  ASSERT_EQ(recs.size(), 2u);
  std::map<int, Rec> byType;
  for (auto& r : recs) byType[r.type] = r;
  EXPECT_EQ(byType[2].average, 40u);
  EXPECT_EQ(byType[2].source, kVif1);
  EXPECT_EQ(byType[2].destination, "up1") << "an uplink is named by its client name";
  EXPECT_EQ(byType[3].average, 70u);
  EXPECT_EQ(byType[3].source, "up1");
}

struct Stamp {
  uint64_t local;
  bool remote;
  uint64_t echoed;
  uint32_t responder;
};

void SetStamps(hxk_Pkt* pkt, void* data) {
  auto* s = static_cast<Stamp*>(data);
  if (s->local) ozn_PktSetLatLocalVnicData(pkt, s->local);
  if (s->remote) {
    uint8_t r[28] = {};
    std::memcpy(r, &s->echoed, 8);
    std::memcpy(r + 8, &s->responder, 4);
    std::memcpy(r + 12, "remote-vif-00001", 16);
    ozn_PktSetLatRemoteVnicData(pkt, r);
  }
}

TEST_F(LatencyTest, CrossHostRoundTripThroughARequestRecord) {
  ASSERT_EQ(Enable(vm1_, Prop(0, LAT_SAMPLING_RATE, 0)), HXK_OK);
  // A request from another host, stamped there, delivered to vm1.
  Stamp req{hxk_GetTimerCycles() - 5000, false, 0, 0};
  Send(up_, vm1_, Udp(9, 1), false, SetStamps, &req);
  EXPECT_EQ(Vnic("1001")[9], 1u);
  EXPECT_EQ(SwitchCounters()[0], 1u) << "one request record";
  AdvanceUs(300);
  // vm1's reply carries how long vm1 took.
  Send(vm1_, up_, Udp(1, 9, 5000, 4000), true);
  ASSERT_EQ(hxk_PktListGetCount(&held_), 1u);
  hxk_uint8* e2e = nullptr;
  ASSERT_EQ(ozn_PktGetE2ELatData(hxk_PktListGetFirstPkt(&held_), &e2e), HXK_OK);
  EXPECT_EQ(e2e[0] & 2, 2) << "remote data set";
  uint64_t echoed;
  uint32_t responder;
  std::memcpy(&echoed, e2e + 9, 8);
  std::memcpy(&responder, e2e + 17, 4);
  EXPECT_EQ(echoed & ~(1ull << 63), req.local);
  EXPECT_EQ(echoed >> 63, 1u) << "vm1's VIF id is a UUID";
  EXPECT_EQ(responder, 300u);
  EXPECT_EQ(Vnic("1001")[2], 1u);
  ReleaseHeld(up_);
  // A second reply finds nothing.
  Send(vm1_, up_, Udp(1, 9, 5000, 4000));
  EXPECT_EQ(Vnic("1001")[2], 1u);

  // This host's side of a round trip: the reply to vm2's request returns
  // with the remote data; 1000 us round trip, 300 us of it the responder's.
  ASSERT_EQ(Enable(vm2_, Prop(0, LAT_SAMPLING_RATE, 0)), HXK_OK);
  Stamp back{0, true, hxk_GetTimerCycles() - 1000 * (hxk_TimerCyclesPerSecond() / 1000000), 300};
  Send(up_, vm2_, Udp(9, 2), false, SetStamps, &back);
  Stamp tooFast{0, true, hxk_GetTimerCycles() - 200 * (hxk_TimerCyclesPerSecond() / 1000000), 300};
  Send(up_, vm2_, Udp(9, 2), false, SetStamps, &tooFast);
  auto recs = Aggregate(1);
  ASSERT_EQ(recs.size(), 1u) << "a trip not longer than the responder's time stores nothing";
  EXPECT_EQ(recs[0].vifIds, 1);
  EXPECT_EQ(recs[0].type, 1);
  EXPECT_EQ(recs[0].source, kVif2);
  EXPECT_EQ(recs[0].destination, "remote-vif-00001");
  EXPECT_EQ(recs[0].average, 700u);
}

TEST_F(LatencyTest, UnansweredRequestsAgeOutInThreeToFourSeconds) {
  ASSERT_EQ(Enable(vm1_, Prop(0, LAT_SAMPLING_RATE, 0)), HXK_OK);
  Stamp req{hxk_GetTimerCycles() - 5000, false, 0, 0};
  Send(up_, vm1_, Udp(9, 1), false, SetStamps, &req);
  host().advance(3s);
  EXPECT_EQ(SwitchCounters()[2], 0u);
  host().advance(1s);
  EXPECT_EQ(SwitchCounters()[2], 1u);
  Send(vm1_, up_, Udp(1, 9, 5000, 4000));
  EXPECT_EQ(Vnic("1001")[2], 0u) << "the reply came too late";
}

TEST_F(LatencyTest, FramesThatAreNotMeasured) {
  ASSERT_EQ(Enable(vm1_, Prop(0, LAT_SAMPLING_RATE, 1)), HXK_OK);
  Bytes bcast = Udp(1, 2);
  std::memset(bcast.data(), 0xff, 6);
  Send(vm1_, vm2_, bcast);
  Bytes arp(60, 0);
  arp[12] = 0x08;
  arp[13] = 0x06;
  Send(vm1_, vm2_, arp);
  std::vector<uint64_t> c = Vnic("1001");
  EXPECT_EQ(c[0], 2u);
  EXPECT_EQ(c[5], 1u) << "broadcast skipped";
  EXPECT_EQ(c[4], 1u) << "ARP unsupported";
  EXPECT_EQ(c[1], 0u);
}

TEST_F(LatencyTest, DeviceCommandsAndTheirRefusals) {
  uint8_t option = 2;
  std::vector<uint8_t> out(LAT_E2E_OUT_LEN, 0xaa);
  LatIoctlData d{2, reinterpret_cast<uint64_t>(&option), LAT_E2E_OUT_LEN, reinterpret_cast<uint64_t>(out.data())};
  EXPECT_EQ(Ioctl(LAT_IOCTL_GET_E2E_DATA, &d), -1);
  EXPECT_EQ(hxku_last_status(), HXK_BAD_PARAM);
  d.dataInLen = 1;
  EXPECT_EQ(Ioctl(LAT_IOCTL_GET_E2E_DATA, &d), -1);
  EXPECT_EQ(hxku_last_status(), HXK_BAD_PARAM) << "option 2";
  EXPECT_EQ(out[0], 0xaa) << "nothing written";

  uint32_t seconds = 0;
  LatIoctlData a{4, reinterpret_cast<uint64_t>(&seconds), 0, 0};
  for (uint32_t s : {0u, 1801u}) {
    seconds = s;
    EXPECT_EQ(Ioctl(LAT_IOCTL_SET_AGGR_DURATION, &a), -1);
    EXPECT_EQ(hxku_last_status(), HXK_BAD_PARAM);
  }
  seconds = 1800;
  EXPECT_EQ(Ioctl(LAT_IOCTL_SET_AGGR_DURATION, &a), 0);
  seconds = 1;
  EXPECT_EQ(Ioctl(LAT_IOCTL_SET_AGGR_DURATION, &a), 0);
  LatIoctlData none{};
  EXPECT_EQ(Ioctl(0x3001, &none), -1);
  EXPECT_EQ(hxku_last_status(), HXK_NOT_SUPPORTED);

  // Peeking twice gives the same records; reading resets.
  ASSERT_EQ(Enable(vm1_, Prop(0, LAT_SAMPLING_RATE, 1)), HXK_OK);
  ASSERT_EQ(Enable(vm2_, Prop(0, LAT_SAMPLING_RATE, 1)), HXK_OK);
  Send(vm1_, vm2_, Udp(1, 2));
  host().advance(1s);
  ASSERT_TRUE(Eventually([&] { return Records(1).size() == 1; }));
  EXPECT_EQ(Records(1).size(), 1u);
  EXPECT_EQ(Records(0).size(), 1u);
  EXPECT_EQ(Records(0).size(), 0u);
}

}  // namespace
