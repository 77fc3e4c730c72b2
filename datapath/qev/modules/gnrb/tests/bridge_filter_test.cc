// The bridge's packet filter on a real switch: filters on hxknic ports of
// "dvs1" name a VLAN or a VNI, make the switch's bridge instance with its
// elements on the port and the uplink, learn both sides' MACs and keep
// each side's frames from the other; the port's MACs move with its saved
// state to the filter that takes it over, and a hostile state is refused.
#include <arpa/inet.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait.h"
#include "gnr_bridge.h"
#include "gnr_bridge_filter.h"
#include "gnrb_forward_fixture.h"
#include "hxk/pktfil_host.h"
#include "hxk/uplink.h"

namespace gnrbtest {
namespace {

constexpr uint16_t kFilterVlan = 10;
constexpr uint32_t kFilterVni = 5001;
constexpr uint8_t kVmA[6] = {0x00, 0x50, 0x56, 0, 0xa, 1};
constexpr uint8_t kVmB[6] = {0x00, 0x50, 0x56, 0, 0xa, 2};
constexpr uint8_t kWire[6] = {0x00, 0x50, 0x56, 0, 0xb, 1};
constexpr uint8_t kRemote[6] = {0x00, 0x50, 0x56, 0, 0xc, 1};
constexpr uint8_t kBcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint16_t kEthTypeRarp = 0x8035;

Bytes Eth(const uint8_t* dst, const uint8_t* src) {
  Bytes f(60, 0);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  f[12] = 0x88;
  f[13] = 0xb5;
  return f;
}

hxk_Pkt* Pkt(const Bytes& f, uint16_t vlan, uint32_t vni) {
  hxk_Pkt* p = nullptr;
  EXPECT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
  std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
  if (vni != 0)
    hxk_PktVNISet(p, vni);
  else
    hxk_PktVlanIDSet(p, vlan);
  return p;
}

Bytes State(uint64_t magic, uint32_t count, size_t len) {
  Bytes s(len, 0);
  BridgeSavedStateHdr h{magic, count};
  std::memcpy(s.data(), &h, std::min(len, sizeof h));
  return s;
}

class BridgeFilterTest : public ForwardTest {
 protected:
  // The bridge's clusters go with the router's switch connection, under the
  // BFD module's lock.
  void LoadModules() override {
    ForwardTest::LoadModules();
    Load("oznt-bfd");
  }
  void SetUp() override {
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    hxk::net::PortOptions up;
    up.name = "uplink1";
    up.uplink = true;
    up.backend = wire_;
    uplink_ = hxk::net::Switch::Get().ConnectPort(ps_, up);
    ASSERT_NE(uplink_, HXK_PORT_INVALID);
    ASSERT_EQ(BridgeInit(), HXK_OK);
    refusedBefore_ = bridgeSavedStateRefused;
  }
  void TearDown() override {
    BridgeCleanup();
    ForwardTest::TearDown();
  }
  // A VM port with the filter of that configuration.
  hxk_PortID FilteredVm(const std::string& name, std::vector<std::pair<std::string, std::string>> params,
                        const uint8_t* mac = kVmA) {
    hxk::net::PortOptions vm;
    vm.name = name;
    std::memcpy(vm.mac.data(), mac, 6);
    vm.hasFrp = true;
    vm.frp = hxk::net::GuestReceiveFilter(vm.mac);
    vm.gnsPortId = "zv-" + name;
    vm.backend = std::make_shared<hxk::net::MemPort>();
    vm.pktfil.push_back({kBridgeFilterName, 0, 0, std::move(params)});
    backends_.push_back(std::static_pointer_cast<hxk::net::MemPort>(vm.backend));
    return hxk::net::Switch::Get().ConnectPort(ps_, vm);
  }
  hxk_PortID FilteredVm(const std::string& name, uint16_t vlan, uint32_t vni, const uint8_t* mac = kVmA) {
    return FilteredVm(name, {{"vlanID", std::to_string(vlan)}, {"vxlanID", std::to_string(vni)}}, mac);
  }
  BridgeInstance* Instance() { return BridgeGetInstanceByName("dvs1", kBridgeBySwitchName); }
  bool HasInstance() {
    BridgeInstance* inst = Instance();
    if (inst != nullptr) BridgeUnrefInstance(inst);
    return inst != nullptr;
  }
  // The filter's port, referenced; null when the port has none.
  BridgePort* Port(hxk_PortID id) {
    BridgeInstance* inst = Instance();
    if (inst == nullptr) return nullptr;
    BridgePort* port = BridgeGetPortFromInstanceByPortID(inst, id);
    BridgeUnrefInstance(inst);
    return port;
  }
  std::vector<BridgeFdbEntry> Table(BridgePort* port) {
    std::vector<BridgeFdbEntry> t(kFdbMaxEntries);
    t.resize(BridgeDumpFdb(&port->network->fdb, t.data(), kFdbMaxEntries));
    return t;
  }
  static const BridgeFdbEntry* Find(const std::vector<BridgeFdbEntry>& t, const uint8_t* mac) {
    for (const BridgeFdbEntry& e : t)
      if (std::memcmp(e.mac, mac, 6) == 0) return &e;
    return nullptr;
  }
  void In(hxk_PortID port, hxk_Pkt* p) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, p);
    hxk_PortInput(port, &l);
  }
  // Sent out of the port: whether its back end got it.
  bool Out(hxk_PortID port, hxk::net::MemPort& backend, hxk_Pkt* p) {
    backend.Take();
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, p);
    hxk_PortOutput(port, &l, 1);
    return backend.Take().size() == 1;
  }
  uint32_t Elements(hxk_PortID port) {
    uint32_t in = 0, out = 0;
    hxk_PortIOChainInfoGet(port, HXK_IOCHAIN_INPUT, 1, &in);
    hxk_PortIOChainInfoGet(port, HXK_IOCHAIN_OUTPUT, 1, &out);
    return in + out;
  }
  // The instance's records of the uplink.
  static uint32_t Records(BridgeInstance* inst, hxk_PortID port) {
    uint32_t n = 0;
    GnrReadLock(inst->lock);
    for (ozn_ListLink* l = inst->uplinks.next; l != &inst->uplinks; l = l->next)
      n += reinterpret_cast<BridgeUplink*>(reinterpret_cast<char*>(l) - offsetof(BridgeUplink, link))->portId == port;
    GnrReadUnlock(inst->lock);
    return n;
  }
  hxk_PortID Uplink(const std::string& name) {
    hxk::net::PortOptions up;
    up.name = name;
    up.uplink = true;
    up.backend = std::make_shared<hxk::net::MemPort>();
    return hxk::net::Switch::Get().ConnectPort(ps_, up);
  }
  std::shared_ptr<hxk::net::MemPort> wire_ = std::make_shared<hxk::net::MemPort>();
  std::vector<std::shared_ptr<hxk::net::MemPort>> backends_;
  hxk_PortID uplink_ = HXK_PORT_INVALID;
  uint64_t refusedBefore_ = 0;
};

// The VLAN filter's VM and the overlay filter's VM share the switch's one
// instance; each side's MACs are learned where they came from, and frames
// for a MAC of the other side are kept from leaving on this one.
TEST_F(BridgeFilterTest, FilterPortsLearnAndKeepEachSidesFrames) {
  const uint32_t uplinkElems = Elements(uplink_);
  const hxk_PortID vlanVm = FilteredVm("vmA", kFilterVlan, 0);
  const hxk_PortID overlayVm = FilteredVm("vmB", kBridgeNoVlan, kFilterVni, kVmB);
  BridgeInstance* inst = Instance();
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->networkCount, 2u);
  EXPECT_EQ(inst->uplinkCount, 1u);
  BridgeUnrefInstance(inst);
  EXPECT_EQ(Elements(uplink_), uplinkElems + 2);
  BridgePort* a = Port(vlanVm);
  BridgePort* b = Port(overlayVm);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->iocCount, 2u);
  EXPECT_EQ(a->network->vlan, kFilterVlan);
  EXPECT_EQ(b->network->vni, kFilterVni);

  // Each VM's frame, and the wire's on the VLAN and on the overlay.
  In(vlanVm, Pkt(Eth(kBcastMac, kVmA), kFilterVlan, 0));
  In(overlayVm, Pkt(Eth(kBcastMac, kVmB), 0, kFilterVni));
  In(uplink_, Pkt(Eth(kVmA, kWire), kFilterVlan, 0));
  In(uplink_, Pkt(Eth(kVmB, kRemote), 0, kFilterVni));
  const std::vector<BridgeFdbEntry> ta = Table(a), tb = Table(b);
  ASSERT_NE(Find(ta, kVmA), nullptr);
  EXPECT_EQ(Find(ta, kVmA)->portId, vlanVm);
  EXPECT_EQ(FdbFlags(Find(ta, kVmA)), 0);
  ASSERT_NE(Find(ta, kWire), nullptr);
  EXPECT_EQ(Find(ta, kWire)->portId, uplink_);
  EXPECT_EQ(FdbFlags(Find(ta, kWire)), kFdbUplink);
  ASSERT_NE(Find(tb, kRemote), nullptr);
  EXPECT_EQ(FdbVni(Find(tb, kRemote)), kFilterVni);
  EXPECT_EQ(Find(tb, kVmA), nullptr) << "one network's MACs stay in its table";
  EXPECT_EQ(a->counter[kPortRxPkts], 1u);
  EXPECT_EQ(a->counter[kPortRxBcast], 1u);

  // To the VLAN VM: its own MAC goes, the wire's MAC (learned on the
  // uplink) does not.
  auto& vmA = *backends_[0];
  EXPECT_TRUE(Out(vlanVm, vmA, Pkt(Eth(kVmA, kWire), kFilterVlan, 0)));
  EXPECT_FALSE(Out(vlanVm, vmA, Pkt(Eth(kWire, kVmB), kFilterVlan, 0)));
  EXPECT_EQ(a->counter[kPortOutOtherPortDrops], 1u);
  EXPECT_TRUE(Out(vlanVm, vmA, Pkt(Eth(kBcastMac, kWire), kFilterVlan, 0))) << "broadcasts go";
  // To the wire: a MAC learned behind the filtered port stays off it.
  EXPECT_FALSE(Out(uplink_, *wire_, Pkt(Eth(kVmA, kWire), kFilterVlan, 0)));
  EXPECT_TRUE(Out(uplink_, *wire_, Pkt(Eth(kWire, kVmA), kFilterVlan, 0)));
  EXPECT_FALSE(Out(uplink_, *wire_, Pkt(Eth(kVmB, kRemote), 0, kFilterVni)));
  BridgeUnrefPort(a);
  BridgeUnrefPort(b);

  // The last filter takes the instance and the uplink's elements with it.
  hxk::net::Switch::Get().DisconnectPort(vlanVm);
  EXPECT_TRUE(HasInstance());
  hxk::net::Switch::Get().DisconnectPort(overlayVm);
  EXPECT_FALSE(HasInstance());
  EXPECT_EQ(bridgeInstanceCount.load(), 0u);
  EXPECT_EQ(bridgeNetworkCount.load(), 0u);
  EXPECT_EQ(bridgePortCount.load(), 0u);
  EXPECT_EQ(Elements(uplink_), uplinkElems);
}

// Uplinks that come and go: the router's connection takes each new one,
// the switch instance puts its two elements on it and learns the wire's
// MACs there, and an uplink that goes takes its record with it. Without an
// instance the event is only counted.
TEST_F(BridgeFilterTest, UplinksThatComeAndGoFollowTheSwitchInstance) {
  GnrTeamDesc team{};
  team.policy = kTeamSrcPort;
  team.numUplinks = 3;
  for (uint32_t i = 0; i < 3; ++i) snprintf(team.uplink[i], kTeamUplinkNameLen, "uplink%u", i + 1);
  ASSERT_EQ(GnrInitConnectionTeamInfo(conn_, &team), HXK_OK);
  auto routerHas = [&](hxk_PortID port) {
    GnrReadLock(gnrConnectionLock);
    bool found = false;
    for (ozn_ListLink* l = conn_->uplinks.next; l != &conn_->uplinks; l = l->next)
      found |= reinterpret_cast<GnrUplink*>(reinterpret_cast<char*>(l) - offsetof(GnrUplink, link))->portId == port;
    GnrReadUnlock(gnrConnectionLock);
    return found;
  };
  auto connect = [&](const char* name, std::shared_ptr<hxk::net::MemPort> wire) {
    hxk::net::PortOptions up;
    up.name = name;
    up.uplink = true;
    up.backend = wire;
    return hxk::net::Switch::Get().ConnectPort(ps_, up);
  };
  const uint64_t strays = bridgeModuleStats;
  auto wire2 = std::make_shared<hxk::net::MemPort>();
  const hxk_PortID up2 = connect("uplink2", wire2);
  ASSERT_NE(up2, HXK_PORT_INVALID);
  EXPECT_TRUE(routerHas(up2));
  EXPECT_EQ(bridgeModuleStats, strays + 1) << "no switch instance yet";

  const hxk_PortID vm = FilteredVm("vmA", kFilterVlan, 0);
  BridgeInstance* inst = Instance();
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->uplinkCount, 2u);
  const uint32_t bare = Elements(up2) - 2;
  auto wire3 = std::make_shared<hxk::net::MemPort>();
  const hxk_PortID up3 = connect("uplink3", wire3);
  ASSERT_NE(up3, HXK_PORT_INVALID);
  EXPECT_TRUE(routerHas(up3));
  EXPECT_EQ(inst->uplinkCount, 3u);
  EXPECT_EQ(Elements(up3), bare + 2);
  GnrReadLock(inst->lock);
  const BridgeUplink* ul = BridgeGetUplink(inst, up3);
  const bool whole = ul != nullptr && ul->in != nullptr && ul->out != nullptr;
  GnrReadUnlock(inst->lock);
  EXPECT_TRUE(whole);
  In(up3, Pkt(Eth(kVmA, kWire), kFilterVlan, 0));
  BridgePort* a = Port(vm);
  ASSERT_NE(a, nullptr);
  const std::vector<BridgeFdbEntry> t = Table(a);
  ASSERT_NE(Find(t, kWire), nullptr);
  EXPECT_EQ(Find(t, kWire)->portId, up3);
  EXPECT_EQ(FdbFlags(Find(t, kWire)), kFdbUplink);
  BridgeUnrefPort(a);

  // The router's record goes with the element the port takes with it.
  hxk::net::Switch::Get().DisconnectPort(up3);
  EXPECT_FALSE(routerHas(up3));
  EXPECT_EQ(inst->uplinkCount, 2u);
  GnrReadLock(inst->lock);
  EXPECT_EQ(BridgeGetUplink(inst, up3), nullptr);
  GnrReadUnlock(inst->lock);
  BridgeUnrefInstance(inst);
  hxk::net::Switch::Get().DisconnectPort(vm);
  EXPECT_FALSE(HasInstance());
  hxk::net::Switch::Get().DisconnectPort(up2);
  EXPECT_EQ(bridgeModuleStats, strays + 2);
}

// The walk a new switch instance makes over the uplinks and an uplink's
// connect event may both find the uplink without a record: it ends with
// one record and one pair of elements, whichever lists it first.
TEST_F(BridgeFilterTest, TheInstancesWalkAndAConnectLeaveOneRecordPerUplink) {
  const hxk_PortID vm = FilteredVm("vmA", kFilterVlan, 0);
  BridgeInstance* inst = Instance();
  ASSERT_NE(inst, nullptr);
  const hxk_PortID up2 = Uplink("uplink2");
  ASSERT_NE(up2, HXK_PORT_INVALID);
  const uint32_t whole = Elements(up2);
  auto records = [&] { return Records(inst, up2); };
  ASSERT_EQ(records(), 1u);
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(BridgeIOChainUplinkRemove(inst, up2), HXK_OK);
    std::thread walk([&] { BridgeIOChainAllUplinksInsert(ps_, inst); });
    std::thread connect([] { BridgeUplinkEventCB("uplink2", HXK_UPLINK_EVENT_CONNECT, nullptr); });
    walk.join();
    connect.join();
    ASSERT_EQ(records(), 1u) << "round " << i;
    ASSERT_EQ(Elements(up2), whole) << "round " << i;
  }
  EXPECT_EQ(inst->uplinkCount, 2u);
  hxk::net::Switch::Get().DisconnectPort(up2);
  EXPECT_EQ(records(), 0u);
  BridgeUnrefInstance(inst);
  hxk::net::Switch::Get().DisconnectPort(vm);
  EXPECT_FALSE(HasInstance());
}

// A new instance walks the switch's uplinks and is then listed; an uplink
// that joins the switch between the two and whose event comes before the
// listing, so that the event finds no instance, still ends with one whole
// record. The module lock holds the instance back from its listing while
// the uplink connects; freed, the listing and the event's look-up race.
TEST_F(BridgeFilterTest, AnUplinkConnectingWhileTheInstanceIsMadeGetsItsElements) {
  ASSERT_FALSE(HasInstance());
  const uint32_t bare = Elements(uplink_);
  constexpr int kRounds = 20;
  constexpr auto kSettle = std::chrono::milliseconds(5);
  for (int i = 0; i < kRounds; ++i) {
    BridgeInstance* inst = nullptr;
    HXK_ReturnStatus made = HXK_FAILURE;
    GnrSpLock(bridgeModuleLock);
    std::thread create([&] { made = BridgeCreateInstance(ps_, &inst); });
    // The walk is over once the switch's uplink has its elements.
    const bool walked = ozn::testing::Eventually([&] { return Elements(uplink_) == bare + 2; });
    hxk_PortID up2 = HXK_PORT_INVALID;
    std::thread connect([&] { up2 = Uplink("uplink2"); });
    std::this_thread::sleep_for(kSettle);
    GnrSpUnlock(bridgeModuleLock);
    create.join();
    connect.join();
    ASSERT_TRUE(walked);
    ASSERT_NE(up2, HXK_PORT_INVALID);
    ASSERT_EQ(made, HXK_OK) << "round " << i;
    const uint32_t records = Records(inst, up2);
    const uint32_t count = inst->uplinkCount, elements = Elements(up2), whole = Elements(uplink_);
    hxk::net::Switch::Get().DisconnectPort(up2);
    EXPECT_EQ(BridgeDestroyInstance(inst), HXK_OK);
    BridgeUnrefInstance(inst);
    ASSERT_EQ(records, 1u) << "round " << i;
    ASSERT_EQ(count, 2u) << "round " << i;
    ASSERT_EQ(elements, whole) << "round " << i;
  }
}

// Parameters the filter takes and those it refuses; a refused filter
// leaves no port, network or instance behind.
TEST_F(BridgeFilterTest, Parameters) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> params;
    bool made;
  } cases[] = {
      {"VLAN 10", {{"vlanID", "10"}, {"vxlanID", "0"}}, true},
      {"overlay 5001", {{"vlanID", "4095"}, {"vxlanID", "5001"}}, true},
      {"neither", {{"vlanID", "4095"}, {"vxlanID", "0"}}, false},
      {"VNI past 24 bits", {{"vlanID", "4095"}, {"vxlanID", "16777216"}}, false},
      {"trailing text", {{"vlanID", "10x"}, {"vxlanID", "0"}}, false},
      {"negative", {{"vlanID", "-1"}, {"vxlanID", "5001"}}, false},
      {"empty", {{"vlanID", ""}, {"vxlanID", "0"}}, false},
      {"no VNI", {{"vlanID", "10"}}, false},
      {"none", {}, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    const hxk_PortID port = FilteredVm("vm-p" + std::to_string(i++), c.params);
    ASSERT_NE(port, HXK_PORT_INVALID) << c.what;
    BridgePort* p = Port(port);
    EXPECT_EQ(p != nullptr, c.made) << c.what;
    if (p != nullptr) BridgeUnrefPort(p);
    hxk::net::Switch::Get().DisconnectPort(port);
    EXPECT_EQ(bridgeInstanceCount.load(), 0u) << c.what;
    EXPECT_EQ(bridgeNetworkCount.load(), 0u) << c.what;
  }
}

// The port's MACs go in the saved state and come back on the port that
// takes the filter over, each announced by a RARP.
TEST_F(BridgeFilterTest, SavedStateMovesThePortsMacs) {
  const hxk_PortID from = FilteredVm("vmA", kFilterVlan, 0);
  In(from, Pkt(Eth(kBcastMac, kVmA), kFilterVlan, 0));
  In(uplink_, Pkt(Eth(kVmA, kWire), kFilterVlan, 0));
  // A second MAC behind the port (the switch keeps the VM to its own).
  {
    BridgePort* p = Port(from);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(BridgeLearnFdbEntry(p->network->inst, &p->network->fdb, kVmB, kFilterVlan, from, 0, 0), HXK_OK);
    BridgeUnrefPort(p);
  }
  std::vector<uint8_t> state;
  ASSERT_EQ(hxk::net::PktfilSaveFilterState(kBridgeFilterName, from, &state), HXK_OK);
  ASSERT_EQ(state.size(), 16u + 2 * 32u) << "the port's two MACs, not the wire's";
  BridgeSavedStateHdr h;
  std::memcpy(&h, state.data(), sizeof h);
  EXPECT_EQ(h.magic, kBridgeSavedStateMagic);
  EXPECT_EQ(h.count, 2u);

  // Too small a room: the header alone, or one record for two MACs.
  BridgePort* port = Port(from);
  ASSERT_NE(port, nullptr);
  for (uint32_t room : {15u, 48u}) {
    std::vector<uint8_t> buf(room);
    uint32_t len = room;
    EXPECT_EQ(BridgeFilterSaveState(port, buf.data(), &len), HXK_LIMIT_EXCEEDED) << room;
  }
  BridgeUnrefPort(port);

  hxk::net::Switch::Get().DisconnectPort(from);
  const hxk_PortID to = FilteredVm("vmA2", kFilterVlan, 0);
  // What the new port puts in, seen first in its input chain.
  struct Seen {
    std::mutex mu;
    std::vector<Bytes> frames;
    std::vector<uint16_t> vlans;
  } seen;
  hxk_IOChainInsertProps probe{};
  probe.portID = to;
  probe.name = "rarp-probe";
  probe.rank = "INPUT";
  probe.chain = HXK_IOCHAIN_INPUT;
  probe.priv = &seen;
  probe.fn = [](hxk_IOChainHandle, hxk_PortID, hxk_PktList* l, void* priv) -> HXK_ReturnStatus {
    auto* s = static_cast<Seen*>(priv);
    hxk_PktListIter it;
    for (hxk_PktListIterStart(l, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
      hxk_Pkt* p = hxk_PktListIterGetPkt(&it);
      const uint8_t* f = hxk_PktFrameMappedPointerGet(p);
      std::lock_guard<std::mutex> g(s->mu);
      s->frames.emplace_back(f, f + hxk_PktFrameMappedLenGet(p));
      s->vlans.push_back(hxk_PktVlanIDGet(p));
    }
    return HXK_OK;
  };
  hxk_IOChainHandle probeHandle = nullptr;
  ASSERT_EQ(hxk_IOChainInsert(&probe, &probeHandle), HXK_OK);
  ASSERT_EQ(hxk::net::PktfilRestoreFilterState(kBridgeFilterName, to, state), HXK_OK);
  port = Port(to);
  ASSERT_NE(port, nullptr);
  const std::vector<BridgeFdbEntry> t = Table(port);
  ASSERT_EQ(t.size(), 2u);
  for (const uint8_t* mac : {kVmA, kVmB}) {
    ASSERT_NE(Find(t, mac), nullptr);
    EXPECT_EQ(Find(t, mac)->portId, to);
    EXPECT_EQ(Find(t, mac)->vlan, kFilterVlan);
  }
  BridgeUnrefPort(port);
  // A RARP for each MAC, put in by the new port on the VLAN.
  hxk::net::Switch::Get().DrainDeferredInput();
  int rarps = 0;
  {
    std::lock_guard<std::mutex> g(seen.mu);
    for (size_t i = 0; i < seen.frames.size(); ++i) {
      const Bytes& f = seen.frames[i];
      if (f.size() == 60 && f[12] == (kEthTypeRarp >> 8) && f[13] == (kEthTypeRarp & 0xff) && f[21] == 3 &&
          std::memcmp(f.data(), kBcastMac, 6) == 0 && seen.vlans[i] == kFilterVlan &&
          (std::memcmp(f.data() + 6, kVmA, 6) == 0 || std::memcmp(f.data() + 6, kVmB, 6) == 0) &&
          std::memcmp(f.data() + 22, f.data() + 6, 6) == 0)
        rarps++;
    }
  }
  EXPECT_EQ(rarps, 2);
  hxk_IOChainRemove(probeHandle);
  EXPECT_EQ(bridgeSavedStateRefused - refusedBefore_, 0u);
}

// Saved states that do not hold what they say are counted and refused
// with nothing learned; the smallest valid ones are taken.
TEST_F(BridgeFilterTest, HostileSavedStates) {
  const hxk_PortID id = FilteredVm("vmA", kFilterVlan, 0);
  BridgePort* port = Port(id);
  ASSERT_NE(port, nullptr);
  Bytes one = State(kBridgeSavedStateMagic, 1, 48);
  std::memcpy(one.data() + 12, kVmA, 6);
  one[18] = kFilterVlan;
  struct Case {
    const char* what;
    Bytes bytes;
    bool nullBuffer;
    HXK_ReturnStatus want;
    size_t learned;
  } cases[] = {
      {"short", State(kBridgeSavedStateMagic, 0, 15), false, HXK_FAILURE, 0},
      {"wrong magic", State(0x1738ABCDull, 0, 16), false, HXK_FAILURE, 0},
      {"count past the bytes", State(kBridgeSavedStateMagic, 2, 48), false, HXK_FAILURE, 0},
      {"count short of the bytes", State(kBridgeSavedStateMagic, 0, 48), false, HXK_FAILURE, 0},
      {"2^27 records in 16 bytes", State(kBridgeSavedStateMagic, 1u << 27, 16), false, HXK_FAILURE, 0},
      {"2^27 + 1 records in 48 bytes", State(kBridgeSavedStateMagic, (1u << 27) + 1, 48), false, HXK_FAILURE, 0},
      {"a length without bytes", Bytes(16), true, HXK_FAILURE, 0},
      {"empty", State(kBridgeSavedStateMagic, 0, 16), false, HXK_OK, 0},
      {"one MAC", one, false, HXK_OK, 1},
  };
  for (const Case& c : cases) {
    const uint64_t refused = bridgeSavedStateRefused;
    // Exactly its size, so a read past it is seen.
    std::vector<uint8_t> heap(c.bytes.begin(), c.bytes.end());
    const void* buf = c.nullBuffer ? nullptr : heap.data();
    EXPECT_EQ(BridgeFilterRestoreState(port, buf, static_cast<uint32_t>(heap.size())), c.want) << c.what;
    EXPECT_EQ(bridgeSavedStateRefused - refused, c.want == HXK_OK ? 0u : 1u) << c.what;
    EXPECT_EQ(Table(port).size(), c.learned) << c.what;
  }
  EXPECT_EQ(BridgeFilterRestoreState(port, nullptr, 0), HXK_OK) << "no state at all";
  BridgeUnrefPort(port);
}

}  // namespace
}  // namespace gnrbtest
