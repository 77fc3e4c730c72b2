// The bridge on a real switch: a bridging instance made by device commands
// joins VLAN 10 and VLAN 20 through the router port, whose VLAN LIFs pair
// with the bridge's; frames of the VMs on each VLAN cross it, their MACs
// learned, aged on the manual clock and held after a move.
#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/hex.h"
#include "gnr_bridge.h"
#include "gnr_bridge_msg.h"
#include "gnrb_channel_peer.h"
#include "gnrb_dev_call.h"
#include "gnrb_forward_fixture.h"
#include "gnrb_request.h"
#include "hxk/gns.h"
#include "hxk/netstack_host.h"

namespace gnrbtest {
namespace {

constexpr uint16_t kLocalEtherType = 0x88b5;
constexpr uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint32_t kBridgeId = 7;

// Request fields of the bridge commands.
constexpr uint32_t kReqLifSwitchId = 64, kReqLifName = 192, kReqLifType = 352, kReqLifId = 356;
constexpr uint32_t kReqVlan = 68, kReqVni = 72, kReqPort = 80, kReqMac = 84, kReqFlags = 102, kReqValue = 104;
// Offsets of the records' fields.
constexpr uint32_t kInstRecLen = 393, kInstAgeing = 305, kInstMoved = 361, kInstAged = 353;
constexpr uint32_t kNetRecLen = 133, kNetMovedHoldDrops = 101;
constexpr uint32_t kFdbRecLen = 20;

// A frame of the local experimental EtherType with a tag in its payload.
Bytes Local(const uint8_t* dst, const uint8_t* src, uint8_t tag) {
  Bytes f(60, 0);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  f[12] = kLocalEtherType >> 8;
  f[13] = kLocalEtherType & 0xff;
  f[14] = tag;
  return f;
}

struct FdbRec {
  uint8_t mac[6];
  uint16_t vlan;
  uint32_t vni;
  uint8_t flags;
  uint32_t port;
};
std::vector<FdbRec> FdbRecords(const DevReply& r) {
  std::vector<FdbRec> out;
  for (uint32_t off = 0; off + kFdbRecLen <= r.produced; off += kFdbRecLen) {
    const uint8_t* p = r.out.data() + off;
    FdbRec e{};
    std::memcpy(e.mac, p, 6);
    std::memcpy(&e.vlan, p + 6, 2);
    e.vni = p[8] | (p[9] << 8) | (p[10] << 16);
    e.flags = p[11];
    std::memcpy(&e.port, p + 16, 4);
    out.push_back(e);
  }
  return out;
}

// Command 44: the endpoint of that bridge LIF on VLAN vlan of bridge be1.
Request Endpoint(const std::string& lif, uint16_t vlan) {
  Request r("");
  r.Text(128, "be1").Text(192, lif).Text(256, "ep-" + lif).U32(356, 6000);
  std::memcpy(r.bytes.data() + 528, &vlan, 2);
  return r;
}

template <typename T>
T At(const DevReply& r, uint32_t off) {
  T v{};
  std::memcpy(&v, r.out.data() + off, sizeof v);
  return v;
}

class BridgeTest : public ForwardTest {
 protected:
  // Bridge LIFs make the router port a trunk of the overlay.
  void LoadModules() override {
    ForwardTest::LoadModules();
    for (const char* m : {"oznt-swsec", "oznt-bfd"}) Load(m);
    std::string why;
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", "", &why), HXK_OK) << why;
    Load("ozn_gnl2");
  }
  void SetUp() override {
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(BridgeInit(), HXK_OK);
    ASSERT_EQ(Command(52, Request("br1").U32(64, kBridgeId)).status, HXK_OK);
    ASSERT_EQ(Command(56, BridgeLif("bl10", kLifTypeVlan, kVlan1)).status, HXK_OK);
    ASSERT_EQ(Command(56, BridgeLif("bl20", kLifTypeVlan, kVlan2)).status, HXK_OK);
    inst_b_ = BridgeGetInstanceByName("br1", kBridgeByName);
    ASSERT_NE(inst_b_, nullptr);
    // No overlay module here: the instance bridges as once its overlay LIF
    // holds its network.
    inst_b_->flags.fetch_or(kBridgeOverlayReady);
  }
  void TearDown() override {
    if (inst_b_ != nullptr) BridgeUnrefInstance(inst_b_);
    BridgeCleanup();
    ForwardTest::TearDown();
  }
  Request BridgeLif(const std::string& name, uint32_t type, uint32_t id) {
    return Request("br1").Text(kReqLifSwitchId, sw_).Text(kReqLifName, name).U32(kReqLifType, type).U32(kReqLifId, id);
  }
  Request Fdb(uint16_t vlan, uint32_t vni = 0) {
    Request r("br1");
    std::memcpy(r.bytes.data() + kReqVlan, &vlan, 2);
    return r.U32(kReqVni, vni);
  }
  std::vector<FdbRec> InstanceTable() { return FdbRecords(Command(64, Fdb(0), 4096 * kFdbRecLen)); }
  std::optional<FdbRec> Entry(const std::vector<FdbRec>& t, const uint8_t* mac) {
    for (const FdbRec& e : t)
      if (std::memcmp(e.mac, mac, 6) == 0) return e;
    return std::nullopt;
  }
  // The VM's frames of the local EtherType with that tag.
  size_t Got(int vm, uint8_t tag) {
    size_t n = 0;
    for (auto& f : vm_[vm]->Take())
      if (f.size() > 14 && f[12] == (kLocalEtherType >> 8) && f[13] == (kLocalEtherType & 0xff) && f[14] == tag) n++;
    return n;
  }
  size_t AwaitGot(int vm, uint8_t tag) {
    size_t n = 0;
    Eventually([&] { return (n += Got(vm, tag)) > 0; });
    return n;
  }
  BridgeInstance* inst_b_ = nullptr;
};

// A broadcast crosses to the other VLAN and teaches the bridge its source;
// the reply comes back unicast to the MAC just learned, and a frame for a
// MAC on its own VLAN is left to that VLAN.
TEST_F(BridgeTest, BridgesBetweenVlansAndLearns) {
  ToRouter(Local(kBcast, kVm1Mac, 1), kVlan1, 0);
  EXPECT_GE(AwaitGot(1, 1), 1u) << "the broadcast reaches VLAN 20";
  const std::vector<FdbRec> t = InstanceTable();
  const std::optional<FdbRec> vm1 = Entry(t, kVm1Mac);
  ASSERT_TRUE(vm1);
  EXPECT_EQ(vm1->vlan, kVlan1);
  EXPECT_EQ(vm1->port, vmPort_[0]);
  EXPECT_EQ(vm1->flags, 0);
  // 58: the bridge's LIFs as LIF records, paired with the router's.
  const DevReply lifs = Command(58, Request("br1"), 4 * sizeof(GnrLifRecord));
  ASSERT_EQ(lifs.status, HXK_OK);
  ASSERT_EQ(lifs.produced, 2 * sizeof(GnrLifRecord));
  GnrLifRecord lr;
  std::memcpy(&lr, lifs.out.data(), sizeof lr);
  EXPECT_EQ(lr.flags & (kLifBridge | kBridgeLifPaired), kLifBridge | kBridgeLifPaired);
  // The router LIFs' MAC is a static entry of the pairing.
  const std::optional<FdbRec> vmac = Entry(t, GNR_COMMON_VMAC);
  ASSERT_TRUE(vmac);
  EXPECT_EQ(vmac->flags, kFdbStatic | kFdbLifMac);
  EXPECT_EQ(vmac->port, 0u);

  ToRouter(Local(kVm1Mac, kVm2Mac, 2), kVlan2, 1);
  EXPECT_GE(AwaitGot(0, 2), 1u) << "the reply reaches VM1 on VLAN 10";
  const std::vector<FdbRec> t2 = InstanceTable();
  ASSERT_TRUE(Entry(t2, kVm2Mac));
  EXPECT_EQ(Entry(t2, kVm2Mac)->vlan, kVlan2);
  // 61's record: one unicast forward, and the broadcast's flood was not
  // counted as an unknown unicast.
  const DevReply rec = Command(61, Request("br1"), kInstRecLen);
  ASSERT_EQ(rec.status, HXK_OK);
  EXPECT_EQ(At<uint64_t>(rec, 377), 1u);

  // One run of frames: a routed one, whose LIF the run keeps locked, then
  // a broadcast of the same VLAN for the bridge.
  {
    hxk_PktList list;
    hxk_PktListInit(&list);
    for (const Bytes& f : {Frame(Ip4{}), Local(kBcast, kVm1Mac, 6)}) {
      hxk_Pkt* p = nullptr;
      ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
      std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
      hxk_PktVlanIDSet(p, kVlan1);
      hxk_PktSrcPortIDSet(p, vmPort_[0]);
      hxk_PktListAppendPkt(&list, p);
    }
    hxk_PortOutput(conn_->portId, &list, 1);
    EXPECT_GE(AwaitGot(1, 6), 1u);
  }
  // VM2 again, to its own VLAN's MAC: not bridged.
  ToRouter(Local(kVm2Mac, kVm2Mac, 3), kVlan2, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Got(0, 3), 0u);
}

// A MAC seen on VLAN 10 that shows up on VLAN 20 within the hold time is
// dropped; after it, the bridge learns the move. Idle MACs age out on the
// ageing pass, the static LIF MAC stays.
TEST_F(BridgeTest, MoveHoldAndAgeing) {
  ToRouter(Local(kBcast, kVm1Mac, 1), kVlan1, 0);
  ASSERT_GE(AwaitGot(1, 1), 1u);
  ToRouter(Local(kBcast, kVm1Mac, 4), kVlan2, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Got(0, 4), 0u) << "held";
  const DevReply nets = Command(62, Request("br1"), 4 * kNetRecLen);
  ASSERT_EQ(nets.status, HXK_OK);
  ASSERT_EQ(nets.produced, 2 * kNetRecLen);
  uint64_t held = 0;
  for (uint32_t i = 0; i < 2; ++i) held += At<uint64_t>(nets, i * kNetRecLen + kNetMovedHoldDrops);
  EXPECT_EQ(held, 1u);

  Seconds(2);
  ToRouter(Local(kBcast, kVm1Mac, 5), kVlan2, 1);
  EXPECT_GE(AwaitGot(0, 5), 1u) << "after the hold the frame crosses";
  const std::optional<FdbRec> moved = Entry(InstanceTable(), kVm1Mac);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->vlan, kVlan2);
  EXPECT_EQ(At<uint64_t>(Command(61, Request("br1"), kInstRecLen), kInstMoved), 1u);

  ASSERT_EQ(Command(67, Request("br1").U32(kReqValue, 60)).status, HXK_OK);
  EXPECT_EQ(At<uint32_t>(Command(61, Request("br1"), kInstRecLen), kInstAgeing), 60u);
  Seconds(95);
  const std::vector<FdbRec> after = InstanceTable();
  EXPECT_FALSE(Entry(after, kVm1Mac));
  EXPECT_TRUE(Entry(after, GNR_COMMON_VMAC)) << "static entries are not aged";
  EXPECT_EQ(At<uint64_t>(Command(61, Request("br1"), kInstRecLen), kInstAged), 1u);
}

// Commands' answers to good and bad requests.
TEST_F(BridgeTest, CommandTable) {
  auto set = [](Request r, uint16_t vlan, uint32_t vni, const std::string& mac, uint32_t add, uint8_t flags = 0) {
    std::memcpy(r.bytes.data() + kReqVlan, &vlan, 2);
    r.U32(kReqVni, vni).Text(kReqMac, mac).U32(kReqValue, add).U32(kReqPort, 9);
    r.bytes[kReqFlags] = flags;
    return r;
  };
  Request vlan4095("br1");
  vlan4095.U32(kReqVlan, 4095).Text(kReqMac, "00:11:22:33:44:55").U32(kReqValue, 1);
  struct Case {
    const char* name;
    uint32_t cmd;
    Request req;
    HXK_ReturnStatus want;
    uint32_t outLen = GNR_ERROR_TEXT_LEN;
  } cases[] = {
      {"same bridge again", 52, Request("br1").U32(64, 9), HXK_EXISTS},
      {"unknown bridge", 61, Request("nobr"), HXK_NOT_FOUND, kInstRecLen},
      {"record does not fit", 61, Request("br1"), HXK_LIMIT_EXCEEDED, kInstRecLen - 1},
      {"VLAN past 4094", 65, vlan4095, HXK_BAD_PARAM},
      {"VNI past 24 bits", 65, set(Request("br1"), 0, 0x1000000, "00:11:22:33:44:55", 1), HXK_BAD_PARAM},
      {"MAC text short", 65, set(Request("br1"), kVlan1, 0, "00:11:22:33:44", 1), HXK_BAD_PARAM},
      {"MAC text not hex", 65, set(Request("br1"), kVlan1, 0, "00:11:22:33:44:zz", 1), HXK_BAD_PARAM},
      {"no such network", 65, set(Request("br1"), 30, 0, "00:11:22:33:44:55", 1), HXK_FAILURE},
      {"delete of an absent entry", 65, set(Request("br1"), kVlan1, 0, "00:11:22:33:44:55", 0), HXK_OK},
      {"multicast MAC", 65, set(Request("br1"), kVlan1, 0, "01:00:5e:00:00:01", 1), HXK_BAD_PARAM},
      {"ports of no network", 63, Fdb(30), HXK_FAILURE, 1024},
      {"table of no network", 64, Fdb(30), HXK_FAILURE, 1024},
      {"LIF on an unknown switch", 56, Request("br1").Text(kReqLifSwitchId, "00 11").Text(kReqLifName, "x"),
       HXK_FAILURE},
      {"second LIF on VLAN 10", 56, BridgeLif("other", kLifTypeVlan, kVlan1), HXK_EXISTS},
      {"LIF of a bad type", 56, BridgeLif("other", 3, 5), HXK_BAD_PARAM},
      {"LIF of an unknown bridge", 56, BridgeLif("x", kLifTypeVlan, 30).Text(0, "nobr"), HXK_NOT_FOUND},
      {"delete while networks remain", 53, Request("br1"), HXK_BUSY},
      {"delete of an absent LIF", 57, BridgeLif("nolif", kLifTypeVlan, 30), HXK_NOT_FOUND},
  };
  for (Case& c : cases) {
    const DevReply r = Command(c.cmd, c.req, c.outLen);
    EXPECT_EQ(r.status, c.want) << c.name << ": " << hxk_StatusToString(r.status);
  }
  // A static entry by command survives a learn and a clear.
  ASSERT_EQ(Command(65, set(Request("br1"), kVlan1, 0, "00:11:22:33:44:55", 1, kFdbStatic)).status, HXK_OK);
  ASSERT_EQ(Command(66, Fdb(0)).status, HXK_OK);
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::optional<FdbRec> e = Entry(InstanceTable(), mac);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->flags, kFdbStatic);
  EXPECT_EQ(e->port, 9u);
  // Filters of 64: port 9 alone, then a MAC that is not there.
  EXPECT_EQ(FdbRecords(Command(64, Fdb(0).U32(kReqPort, 9), 4096 * kFdbRecLen)).size(), 1u);
  EXPECT_EQ(FdbRecords(Command(64, Fdb(0).Text(kReqMac, "\x02\x02\x02\x02\x02\x02"), 4096 * kFdbRecLen)).size(),
            0u);
}

// Re-adding a VLAN LIF with a new VLAN moves its network there; deleting
// the LIFs leaves a bridge that can go.
TEST_F(BridgeTest, LifMovesAndBridgeGoes) {
  ToRouter(Local(kBcast, kVm1Mac, 1), kVlan1, 0);
  ASSERT_GE(AwaitGot(1, 1), 1u);
  ASSERT_EQ(Command(56, BridgeLif("bl10", kLifTypeVlan, 30)).status, HXK_OK);
  EXPECT_FALSE(Entry(InstanceTable(), kVm1Mac)) << "the moved network's entries go";
  EXPECT_EQ(Command(63, Fdb(30), 1024).produced, 146u) << "the network is VLAN 30 now";
  EXPECT_EQ(Command(63, Fdb(kVlan1), 1024).status, HXK_FAILURE);
  ASSERT_EQ(Command(57, BridgeLif("bl10", kLifTypeVlan, 30)).status, HXK_OK);
  ASSERT_EQ(Command(57, BridgeLif("bl20", kLifTypeVlan, kVlan2)).status, HXK_OK);
  EXPECT_EQ(Command(53, Request("br1")).status, HXK_OK);
  EXPECT_EQ(Command(60, Request(""), kInstRecLen * 2).produced, 0u);
  EXPECT_EQ(bridgeNetworkCount.load(), 0u);
  EXPECT_EQ(bridgePortCount.load(), 0u);
}

// While bridge LIFs use the connection its port is the switch's sink and
// trunks every VLAN, else no frame of a bridged VLAN reaches the router
// from the wire; the last LIF leaves it an access port of VLAN 0.
TEST_F(BridgeTest, BridgeLifsMakeTheRouterPortASinkTrunkingEveryVlan) {
  auto prop = [&](const char* key) {
    const void* value = nullptr;
    uint32_t len = 0;
    if (hxk_GNSPortDataGet(conn_->portId, key, &value, &len) != HXK_OK) return Bytes{};
    const auto* b = static_cast<const uint8_t*>(value);
    return Bytes(b, b + len);
  };
  auto u16 = [](const Bytes& b, size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
  constexpr char kVlanKey[] = "com.talvor.vswitch.port.vlan", kExtraKey[] = "com.talvor.vswitch.port.extraEthFRP";
  // The fixture's own trunk (VLANs 1-4094) is there from the start: wait
  // for the sink's.
  ASSERT_TRUE(Eventually([&] {
    const Bytes t = prop(kVlanKey);
    return prop(kExtraKey).size() == 200 && t.size() == 12 && u16(t, 8) == 0;
  })) << "no sink";
  const Bytes trunk = prop(kVlanKey);
  EXPECT_EQ(u16(trunk, 0), 1u) << "guest tagging";
  EXPECT_EQ(u16(trunk, 6), 1u) << "one range";
  EXPECT_EQ(u16(trunk, 8), 0u);
  EXPECT_EQ(u16(trunk, 10), 4094u);
  const Bytes extra = prop(kExtraKey);
  ASSERT_EQ(extra.size(), 200u);
  EXPECT_EQ(u16(extra, 0) | u16(extra, 2) << 16, 0x10004u) << "sink and all multicast";

  ASSERT_EQ(Command(57, BridgeLif("bl10", kLifTypeVlan, kVlan1)).status, HXK_OK);
  EXPECT_EQ(prop(kVlanKey).size(), 12u) << "one LIF still uses it";
  ASSERT_EQ(Command(57, BridgeLif("bl20", kLifTypeVlan, kVlan2)).status, HXK_OK);
  ASSERT_TRUE(Eventually([&] { return prop(kVlanKey).size() == 8; })) << "still a trunk";
  EXPECT_EQ(prop(kVlanKey), Bytes(8, 0));
  EXPECT_EQ(prop(kExtraKey), Bytes(200, 0)) << "no multicast users: nothing kept";
}

// An endpoint brings its bridge and the bridge's overlay LIF; the last one
// takes them away. The admin HA state and the replication mode by command.
TEST_F(BridgeTest, EndpointsBringAndTakeTheirBridge) {
  ASSERT_EQ(Command(44, Endpoint("v30", 30)).status, HXK_OK);
  ASSERT_EQ(Command(44, Endpoint("v40", 40)).status, HXK_OK) << "a second endpoint of the bridge";
  const DevReply nets = Command(62, Request("be1"), 4 * kNetRecLen);
  ASSERT_EQ(nets.status, HXK_OK);
  EXPECT_EQ(nets.produced, 3 * kNetRecLen) << "the overlay and two VLANs";
  const DevReply rec = Command(61, Request("be1"), kInstRecLen);
  EXPECT_EQ(At<uint32_t>(rec, 76), 6000u) << "the VNI is the bridge's id";
  struct Case {
    const char* name;
    uint32_t cmd;
    Request req;
    HXK_ReturnStatus want;
  } cases[] = {
      {"admin HA state 4", 117, Request("be1").U32(64, 4), HXK_BAD_PARAM},
      {"admin HA state 0", 117, Request("be1").U32(64, 0), HXK_BAD_PARAM},
      {"admin HA state 2", 117, Request("be1").U32(64, 2), HXK_OK},
      {"replication mode", 48, Request("be1").U32(108, 1), HXK_OK},
      {"replication mode without an overlay", 48, Request("br1").U32(108, 1), HXK_FAILURE},
      {"endpoint of no bridge", 45, Endpoint("v30", 30).Text(128, "none"), HXK_NOT_FOUND},
  };
  for (Case& c : cases) EXPECT_EQ(Command(c.cmd, c.req).status, c.want) << c.name;
  EXPECT_EQ(At<uint32_t>(Command(61, Request("be1"), kInstRecLen), 80), 2u);
  ASSERT_EQ(Command(45, Endpoint("v30", 30)).status, HXK_OK);
  EXPECT_EQ(Command(61, Request("be1"), kInstRecLen).status, HXK_OK) << "one endpoint left";
  ASSERT_EQ(Command(45, Endpoint("v40", 40)).status, HXK_OK);
  EXPECT_EQ(Command(61, Request("be1"), kInstRecLen).status, HXK_NOT_FOUND) << "the bridge went with its last";
}

// The endpoints' LIFs are found by name from their add to their delete,
// two of one bucket apart; the bridge's overlay LIF and the LIFs of command
// 56 are not among them, and taking such a LIF out leaves the table as it
// was. A walk ends at the first callback that fails, with its status.
TEST_F(BridgeTest, EndpointLifsAreFoundByNameUntilTheyGo) {
  auto bucket = [](const std::string& n) { return hxk_HashBytes(n.data(), static_cast<uint32_t>(n.size())) & 255; };
  const std::string first = "lp-0";
  std::string second;
  for (int i = 1; second.empty(); ++i)
    if (const std::string n = "lp-" + std::to_string(i); bucket(n) == bucket(first)) second = n;
  ASSERT_EQ(Command(44, Endpoint(first, 30)).status, HXK_OK);
  ASSERT_EQ(Command(44, Endpoint(second, 40)).status, HXK_OK);
  auto named = [](const std::string& name) {
    std::string got;
    const HXK_ReturnStatus st = BridgeGetInfoByLifName(
        Name(name).text,
        [](GnrLif* lif, void* arg) {
          *static_cast<std::string*>(arg) = lif->name;
          return HXK_ReturnStatus{HXK_OK};
        },
        &got);
    return st == HXK_OK ? got : hxk_StatusToString(st);
  };
  auto walked = [] {
    std::vector<std::string> names;
    EXPECT_EQ(BridgeLifTblTraverse({[](GnrLif* lif, void* arg) {
                                      static_cast<std::vector<std::string>*>(arg)->push_back(lif->name);
                                      return HXK_ReturnStatus{HXK_OK};
                                    },
                                    &names}),
              HXK_OK);
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string notFound = hxk_StatusToString(HXK_NOT_FOUND);
  EXPECT_EQ(named(first), first);
  EXPECT_EQ(named(second), second);
  for (const char* absent : {"bl10", "overlay-lif-6000", "lp"}) EXPECT_EQ(named(absent), notFound) << absent;
  EXPECT_EQ(walked(), (std::vector<std::string>{first, second}));
  EXPECT_EQ(Command(49, Request("").Text(kReqLifName, first), 1024).status, HXK_OK) << "its bridging port";
  EXPECT_EQ(Command(49, Request("").Text(kReqLifName, "bl10"), 1024).status, HXK_NOT_FOUND);

  int calls = 0;
  EXPECT_EQ(BridgeLifTblTraverse({[](GnrLif*, void* arg) {
                                    ++*static_cast<int*>(arg);
                                    return HXK_ReturnStatus{HXK_LIMIT_EXCEEDED};
                                  },
                                  &calls}),
            HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(calls, 1);

  BridgeNetwork* net = nullptr;
  GnrLif* bl10 = BridgeFindLifByName(Name("bl10").text, &net);
  ASSERT_NE(bl10, nullptr);
  BridgeLifTblRemove(bl10);
  BridgeUnrefNetwork(net);
  EXPECT_EQ(BridgeLifTblCount(), 2u);
  EXPECT_EQ(walked(), (std::vector<std::string>{first, second}));

  ASSERT_EQ(Command(45, Endpoint(first, 30)).status, HXK_OK);
  EXPECT_EQ(named(first), notFound);
  EXPECT_EQ(named(second), second) << "its bucket neighbour stays";
  ASSERT_EQ(Command(45, Endpoint(second, 40)).status, HXK_OK);
  EXPECT_EQ(BridgeLifTblCount(), 0u);
  EXPECT_EQ(walked(), std::vector<std::string>{});
}

// Disabled, the bridge's LIFs leave the LIF-by-network hash and frames are
// no longer bridged; with the HA byte set the bridge stands by, and learns
// nothing. Enabled again, both come back.
TEST_F(BridgeTest, DisableAndEnable) {
  auto hashed = [] {
    GnrReadLock(gnrVniLifHashLock);
    const bool in = GnrLifInHash(kVlan1, kLifTypeVlan, kVniSlotBridge);
    GnrReadUnlock(gnrVniLifHashLock);
    return in;
  };
  Request withHa("br1");
  withHa.bytes[64] = 1;
  ASSERT_EQ(Command(55, withHa).status, HXK_OK);
  EXPECT_FALSE(hashed());
  EXPECT_EQ(inst_b_->haState, kHaStandby);
  ToRouter(Local(kBcast, kVm1Mac, 1), kVlan1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Got(1, 1), 0u);
  EXPECT_FALSE(Entry(InstanceTable(), kVm1Mac));
  ASSERT_EQ(Command(54, withHa).status, HXK_OK);
  EXPECT_TRUE(hashed());
  EXPECT_EQ(inst_b_->haState, kHaActive);
  ToRouter(Local(kBcast, kVm1Mac, 2), kVlan1, 0);
  EXPECT_GE(AwaitGot(1, 2), 1u);
  EXPECT_TRUE(Entry(InstanceTable(), kVm1Mac));
}

// The bridge belongs to the router its LIFs pair with: state changes and
// FDB uploads of that router find it (never assigned, only router 0 would).
TEST_F(BridgeTest, CarriesThePairedRoutersId) {
  EXPECT_EQ(inst_b_->routerInstId, inst_->id);
  EXPECT_NE(inst_->id, 0u);
}

// The agent's FDB entries: the golden message announces each MAC by a RARP
// from the router port; counts past the TLV's bytes are dropped, counted.
TEST_F(BridgeTest, FdbUpdateMessage) {
  // clang-format off
  const Bytes golden = {
      0x00, 0x11, 0x00, 0x30,             // type 17, length 48
      0x00, 0x00, 0x00, 0x01,             // router instance 1
      0x00, 0x00, 0x00, 0x07,             // bridge 7
      0x00, 0x01, 0x00, 0x01,             // 1 deleted, 1 added
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // the deleted entry, unread
      0x00, 0x50, 0x56, 0x00, 0x00, 0x09, // MAC
      0x00, 0x0a,                         // VLAN 10
      0x00, 0x00, 0x00, 0x00,             // no overlay network
      0x00, 0x00, 0x00, 0x05,             // port
      0, 0, 0, 0};                        // padding past the entry
  // clang-format on
  // An overlay network beside the VLANs: a VLAN 10 entry is announced for
  // it, to the physical network behind the uplink.
  ASSERT_EQ(Command(56, BridgeLif("ov", kLifTypeOverlay, 5000)).status, HXK_OK);
  auto wire = std::make_shared<hxk::net::MemPort>();
  hxk::net::PortOptions up;
  up.name = "bu1";
  up.uplink = true;
  up.backend = wire;
  up.vlanOffload = true;
  up.gnsPortId = "zv-bu1";
  ASSERT_NE(hxk::net::Switch::Get().ConnectPort(ps_, up), 0u);
  uint8_t names[4 + kTeamUplinkNameLen] = {1};
  std::memcpy(&names[4], "bu1", 4);
  ASSERT_EQ(hxk_GNSHostPropSet(hxk_PortsetName(ps_), "com.talvor.common.uplinkPorts", names, sizeof names), HXK_OK);
  host().drainEvents();
  GnrCpProcessBridgeFdbUpdateMessage(GnrCpView{golden.data(), static_cast<uint32_t>(golden.size())});
  const uint8_t mac[6] = {0x00, 0x50, 0x56, 0x00, 0x00, 0x09};
  size_t rarps = 0;
  uint16_t vlan = 0;
  Eventually([&] {
    for (auto& f : wire->Take())
      if (f.size() >= 18 && f[12] == 0x81 && f[13] == 0x00 && f[16] == 0x80 && f[17] == 0x35 &&
          std::memcmp(&f[6], mac, 6) == 0) {
        rarps++;
        vlan = static_cast<uint16_t>(((f[14] << 8) | f[15]) & 0xfff);
      }
    return rarps > 0;
  });
  EXPECT_EQ(vlan, kVlan1) << "the RARP carries the entry's segment";
  EXPECT_GE(rarps, 1u);

  struct Hostile {
    const char* name;
    Bytes msg;
    uint64_t malformed;
  } hostile[] = {
      {"header cut", Bytes(golden.begin(), golden.begin() + 10), 1},
      {"added count past the bytes", [&] {
         Bytes b = golden;
         b[14] = 0xff;
         b[15] = 0xff;
         return b;
       }(), 1},
      {"deleted count past the bytes", [&] {
         Bytes b = golden;
         b[12] = 0xff;
         b[13] = 0xff;
         return b;
       }(), 1},
      {"unknown bridge", [&] {
         Bytes b = golden;
         b[11] = 0x08;
         return b;
       }(), 0},
  };
  for (Hostile& h : hostile) {
    const uint64_t before = gnrCpStats.malformed;
    GnrCpProcessBridgeFdbUpdateMessage(GnrCpView{h.msg.data(), static_cast<uint32_t>(h.msg.size())});
    EXPECT_EQ(gnrCpStats.malformed - before, h.malformed) << h.name;
  }
}

// Limits and lookups of the objects themselves.
TEST_F(BridgeTest, LimitsAndLookups) {
  BridgeInstance* b256 = nullptr;
  BridgeInstance* b512 = nullptr;
  ASSERT_EQ(BridgeCreateBridgingInstance("b256", 256, 0, &b256), HXK_OK);
  ASSERT_EQ(BridgeCreateBridgingInstance("b512", 512, 0, &b512), HXK_OK);
  const uint32_t id256 = 256;
  BridgeInstance* hit = BridgeGetInstanceByName(&id256, kBridgeById);
  EXPECT_EQ(hit, b256);
  if (hit != nullptr) BridgeUnrefInstance(hit);
  EXPECT_EQ(BridgeGetInstanceByName(&id256, 9), nullptr) << "an unknown kind finds nothing";
  std::vector<BridgeInstance*> more;
  while (bridgeInstanceCount.load() < kBridgeMaxInstances) {
    BridgeInstance* b = nullptr;
    ASSERT_EQ(BridgeCreateBridgingInstance(("m" + std::to_string(more.size())).c_str(), 1000 + more.size(), 0, &b),
              HXK_OK);
    more.push_back(b);
  }
  EXPECT_EQ(BridgeCreateBridgingInstance("one-too-many", 9999, 0), HXK_NO_RESOURCES);
  EXPECT_EQ(bridgeInstanceCount.load(), kBridgeMaxInstances);
  for (BridgeInstance* b : more) {
    EXPECT_EQ(BridgeDestroyBridgingInstance(b), HXK_OK);
    BridgeUnrefInstance(b);
  }
  for (BridgeInstance* b : {b256, b512}) {
    BridgeDestroyBridgingInstance(b);
    BridgeUnrefInstance(b);
  }
}

// A table's entries, learned straight into an instance table.
class FdbTableTest : public BridgeTest {
 protected:
  void Mac(uint32_t i, uint8_t mac[6]) {
    const uint8_t m[6] = {0x00, 0x50, 0x57, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                          static_cast<uint8_t>(i)};
    std::memcpy(mac, m, 6);
  }
  BridgeNetwork* Net(uint16_t vlan) { return BridgeGetNetworkInt(inst_b_, vlan, 0); }
};

TEST_F(FdbTableTest, FullTableRefusesTheNextMac) {
  BridgeResetInstanceMacHashTable(inst_b_);
  BridgeFdbTable* t = &inst_b_->fdb;
  uint8_t mac[6];
  // The pairing's static entry counts too.
  uint32_t learned = 1;
  for (uint32_t i = 0; learned < kFdbMaxEntries; ++i, ++learned) {
    Mac(i, mac);
    ASSERT_EQ(BridgeLearnFdbEntryByMac(inst_b_, t, mac, kVlan1, 5, 0, 0, Net(kVlan1)), HXK_OK) << i;
  }
  Mac(kFdbMaxEntries, mac);
  EXPECT_EQ(BridgeLearnFdbEntryByMac(inst_b_, t, mac, kVlan1, 5, 0, 0, Net(kVlan1)), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(static_cast<uint64_t>(t->stat[kFdbAllocFail]), 1u);
  EXPECT_EQ(t->chunks, kFdbMaxChunks);
}

TEST_F(FdbTableTest, EntryKinds) {
  BridgeFdbTable* t = &inst_b_->fdb;
  uint8_t st[6], peer[6], local[6];
  Mac(1, st);
  Mac(2, peer);
  Mac(3, local);
  ASSERT_EQ(BridgeLearnFdbEntryByMac(inst_b_, t, st, kVlan1, 5, 0, kFdbStatic, Net(kVlan1)), HXK_OK);
  ASSERT_EQ(BridgeLearnRemoteFdbEntryByMac(inst_b_, t, peer, kVlan1, 6, 0, Net(kVlan1)), HXK_OK);
  ASSERT_EQ(BridgeLearnFdbEntryByMac(inst_b_, t, local, kVlan1, 7, 0, 0, Net(kVlan1)), HXK_OK);
  // A learn elsewhere does not move the static entry.
  ASSERT_EQ(BridgeLearnFdbEntryByMac(inst_b_, t, st, kVlan2, 8, 0, 0, Net(kVlan2)), HXK_OK);
  std::vector<FdbRec> tab = InstanceTable();
  ASSERT_TRUE(Entry(tab, st));
  EXPECT_EQ(Entry(tab, st)->vlan, kVlan1);
  EXPECT_EQ(Entry(tab, st)->port, 5u);
  EXPECT_EQ(Entry(tab, peer)->flags, kFdbPeer | kFdbUplink);
  // Past every ageing time: the local entry goes, static and peer stay.
  Seconds(400);
  BridgeAgeingTimerCB(inst_b_);
  tab = InstanceTable();
  EXPECT_TRUE(Entry(tab, st));
  EXPECT_TRUE(Entry(tab, peer));
  EXPECT_FALSE(Entry(tab, local));
  // A local learn of the peer's MAC makes it local.
  ASSERT_EQ(BridgeLearnFdbEntryByMac(inst_b_, t, peer, kVlan1, 6, 0, 0, Net(kVlan1)), HXK_OK);
  EXPECT_EQ(Entry(InstanceTable(), peer)->flags & kFdbPeer, 0);
  // Delete keeping statics.
  ASSERT_EQ(BridgeDeleteFdbEntry(inst_b_, t, st, kVlan1, 0, 1, 1), HXK_OK);
  EXPECT_TRUE(Entry(InstanceTable(), st));
  ASSERT_EQ(BridgeDeleteFdbEntry(inst_b_, t, st, kVlan1, 0, 0, 1), HXK_OK);
  EXPECT_FALSE(Entry(InstanceTable(), st));
  // Standby learns nothing but statics.
  inst_b_->haState = kHaStandby;
  EXPECT_EQ(BridgeLearnFdbEntryByMac(inst_b_, t, local, kVlan1, 7, 0, 0, Net(kVlan1)), HXK_OK);
  EXPECT_FALSE(Entry(InstanceTable(), local));
  EXPECT_EQ(BridgeLearnFdbEntryByMac(inst_b_, t, local, kVlan1, 7, 0, kFdbStatic, Net(kVlan1)), HXK_OK);
  EXPECT_TRUE(Entry(InstanceTable(), local));
}

// Chain steps count every entry passed over by every search: a new MAC is
// searched twice (shared, then exclusive), a refresh once, a move twice;
// a peer's entry once under the exclusive lock.
TEST_F(FdbTableTest, SearchesCountTheEntriesTheyPassOver) {
  BridgeResetInstanceMacHashTable(inst_b_);
  BridgeFdbTable* t = &inst_b_->fdb;
  auto steps = [&] { return static_cast<uint64_t>(t->stat[kFdbChainSteps]); };
  auto hits = [&] { return static_cast<uint64_t>(t->stat[kFdbByMacHits]); };
  // Last three bytes XOR to the same bucket; each is pushed at the head.
  const uint8_t a[6] = {0x00, 0x50, 0x57, 0x01, 0x02, 0x59}, b[6] = {0x00, 0x50, 0x57, 0x02, 0x01, 0x59},
                c[6] = {0x00, 0x50, 0x57, 0x00, 0x00, 0x5a}, d[6] = {0x00, 0x50, 0x57, 0x5a, 0x00, 0x00};
  const uint64_t s0 = steps(), h0 = hits();
  for (const uint8_t* m : {a, b, c})
    ASSERT_EQ(BridgeLearnFdbEntryByMac(inst_b_, t, m, kVlan1, 5, 0, 0, Net(kVlan1)), HXK_OK);
  EXPECT_EQ(steps() - s0, 0u + 2 + 4);
  ASSERT_EQ(BridgeLearnFdbEntryByMac(inst_b_, t, a, kVlan1, 5, 0, 0, Net(kVlan1)), HXK_OK);
  EXPECT_EQ(steps() - s0, 6u + 2);
  ASSERT_EQ(BridgeLearnFdbEntryByMac(inst_b_, t, a, kVlan2, 5, 0, 0, Net(kVlan2)), HXK_OK);
  EXPECT_EQ(steps() - s0, 8u + 2 + 2);
  EXPECT_EQ(hits() - h0, 2u);
  ASSERT_EQ(BridgeLearnRemoteFdbEntryByMac(inst_b_, t, d, kVlan1, 0, 0, nullptr), HXK_OK);
  EXPECT_EQ(steps() - s0, 12u + 3);
}

// What the bridge tells the agent on the channel, read by a peer as the
// agent reads it: membership on the router's state changes, the FDB query
// that follows a join, and the entries learned on the uplink side.
class BridgeReportTest : public FdbTableTest {
 protected:
  void SetUp() override {
    FdbTableTest::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("HXK_ROOT", host().config().root.string().c_str(), 1);
    ASSERT_TRUE(agent_.Connect());
    // Posts go nowhere until the channel has taken the peer on; a report
    // that arrives says it has.
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i) {
      GnrCpRequestFullSync();
      heard = !agent_.Next(std::chrono::milliseconds(20)).empty();
    }
    ASSERT_TRUE(heard);
    while (!agent_.Next(std::chrono::milliseconds(50)).empty()) {
    }
  }
  std::string NextHex(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    const Bytes b = agent_.Next(wait);
    return ozn::testing::ToHex(std::string(b.begin(), b.end()));
  }
  static std::string Be32(uint32_t v) {
    char t[9];
    snprintf(t, sizeof t, "%08x", v);
    return t;
  }
  static std::string Plain(const std::string& spaced) {
    std::string s;
    for (char c : spaced)
      if (c != ' ') s += c;
    return s;
  }
  // Entries learned into VLAN 10's network table: on the uplink side or here.
  void LearnOnNetwork(uint32_t n, uint8_t flags, uint32_t first = 0) {
    BridgeNetwork* net = Net(kVlan1);
    ASSERT_NE(net, nullptr);
    uint8_t mac[6];
    for (uint32_t i = first; i < first + n; ++i) {
      Mac(i, mac);
      ASSERT_EQ(BridgeLearnFdbEntry(inst_b_, &net->fdb, mac, kVlan1, 0x60 + (i & 0xf), 0, flags), HXK_OK) << i;
    }
  }
  Peer agent_;
};

TEST_F(BridgeReportTest, StateChangesReportTheRoutersBridges) {
  const std::string inst = Be32(inst_->id);
  // Bridge report: type 4 | 33 | TLV 16 | 29 | 16 zero bytes | instance | bridge | change
  const std::string report = Plain("0004 0021 0010 001d" + std::string(32, '0') + inst + "00000007");
  BridgeProcessStateChange(inst_->id, 1, 1);
  EXPECT_EQ(NextHex(), report + "00");
  // Query: type 5 | 27 | TLV 7 | 23 | instance | command 5 | bridge | any VLAN | any VNI | any port
  EXPECT_EQ(NextHex(), Plain("0005 001b 0007 0017" + inst + "05 00000007 ffff ffffffff ffffffff"));
  BridgeProcessStateChange(inst_->id, 1, 0);
  EXPECT_EQ(NextHex(), report + "01") << "a bridge that left asks for nothing";
  EXPECT_EQ(NextHex(std::chrono::milliseconds(200)), "");
  // Nothing changed, or another router's state: no report.
  BridgeProcessStateChange(inst_->id, 0, 1);
  BridgeProcessStateChange(inst_->id + 1, 1, 1);
  EXPECT_EQ(NextHex(std::chrono::milliseconds(200)), "");
}

TEST_F(BridgeReportTest, UploadSendsOnlyTheUplinkSidesEntries) {
  const std::string inst = Be32(inst_->id);
  LearnOnNetwork(2, 0, 100);
  BridgeUploadFdbTable(inst_->id);
  EXPECT_EQ(NextHex(std::chrono::milliseconds(200)), "") << "no entry of the uplink side, no message";
  LearnOnNetwork(1, kFdbUplink);
  BridgeUploadFdbTable(inst_->id);
  // Update: type 4 | 36 | TLV 17 | 32 | instance | bridge | 0 deleted | 1 added | MAC | VLAN | VNI | port
  const std::string update =
      Plain("0004 0024 0011 0020" + inst + "00000007 0000 0001 005057000000 000a 00000000 00000060");
  EXPECT_EQ(NextHex(), update);
  EXPECT_EQ(NextHex(std::chrono::milliseconds(200)), "");

  // An empty BRIDGE FDB UPDATE from the agent: it is asked to flush the
  // bridge's FDB, and this host's entries go up again.
  const Bytes empty = FromHex(Plain("0011 0010" + inst + "00000007 0000 0000"));
  GnrCpProcessBridgeFdbUpdateMessage(GnrCpView{empty.data(), static_cast<uint32_t>(empty.size())});
  // Flush: type 6 | 28 | TLV 6 | 24 | instance | command 3 | type 0 | bridge | any VLAN | any VNI | any port
  EXPECT_EQ(NextHex(), Plain("0006 001c 0006 0018" + inst + "03 00 00000007 ffff ffffffff ffffffff"));
  EXPECT_EQ(NextHex(), update);
}

// A full table does not fit the message's 16-bit length: it goes in two
// messages that together carry every entry once.
TEST_F(BridgeReportTest, AFullTableGoesInMessagesItsLengthCanCarry) {
  LearnOnNetwork(kFdbMaxEntries, kFdbUplink);
  BridgeUploadFdbTable(inst_->id);
  std::vector<std::string> macs;
  for (int m = 0; m < 2; ++m) {
    const Bytes b = agent_.Next();
    ASSERT_GE(b.size(), 20u) << m;
    const uint32_t len = (b[2] << 8) | b[3], n = (b[18] << 8) | b[19];
    EXPECT_EQ(len, b.size());
    EXPECT_EQ(len, 20 + 16 * n);
    EXPECT_EQ((b[6] << 8) | b[7], static_cast<int>(len - 4));
    for (uint32_t i = 0; i < n; ++i) macs.emplace_back(b.begin() + 20 + 16 * i, b.begin() + 26 + 16 * i);
  }
  EXPECT_EQ(NextHex(std::chrono::milliseconds(200)), "");
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(macs.size(), kFdbMaxEntries);
  EXPECT_EQ(std::unique(macs.begin(), macs.end()), macs.end());
}

}  // namespace
}  // namespace gnrbtest

namespace gnrbtest {
namespace {

// The router port's packet path called with one frame at a time and its
// output read from the run's queue: the VNI or VLAN each copy carries.
class BridgeOverlayTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Command(56, BridgeLif("ov", kLifTypeOverlay, kVni)).status, HXK_OK);
    for (GnrDispatchQueue& q : q_) ASSERT_EQ(GnrDispatchQueueInit(&q, 0), HXK_OK);
  }
  void TearDown() override {
    for (GnrDispatchQueue& q : q_) GnrDispatchQueueFree(&q);
    BridgeTest::TearDown();
  }
  struct Out {
    uint16_t vlan;
    uint32_t vni;
    uint64_t attr;
  };
  // What the bridge queued for the frame, and whether it kept the packet.
  std::vector<Out> Run(const Bytes& f, uint16_t vlan, uint32_t vni, hxk_PortID src, int* result) {
    hxk_Pkt* p = nullptr;
    EXPECT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    if (vni != 0)
      hxk_PktVNISet(p, vni);
    else
      hxk_PktVlanIDSet(p, vlan);
    hxk_PktSrcPortIDSet(p, src);
    GnrPktCtx ctx{};
    ctx.txq = q_;
    EXPECT_EQ(GnrParsePkt(p, &ctx, kParseRxAttr), HXK_OK);
    *result = BridgeForwardOnePkt(conn_->portId, &ctx);
    if (*result != 0) hxk_PktRelease(p);
    std::vector<Out> out;
    while (hxk_Pkt* o = hxk_PktListPopFirstPkt(q_[0].pkts)) {
      Out r{hxk_PktVlanIDGet(o), hxk_PktVNIGet(o), 0};
      ozn_PktAttrGet(o, kGnrTxAttr, &r.attr);
      out.push_back(r);
      hxk_PktRelease(o);
    }
    q_[0].state.fetch_or(kDispQueueDrained);
    return out;
  }
  static constexpr uint32_t kVni = 5000;
  GnrDispatchQueue q_[kCtxTxQueues] = {};
};

TEST_F(BridgeOverlayTest, FramesCrossBetweenVlansAndTheOverlay) {
  const uint8_t remote[6] = {0x00, 0x50, 0x56, 0, 0, 0x42};
  int result = 0;
  // A broadcast from VLAN 10: one copy to VLAN 20 and one to the overlay,
  // each marked bridged; the caller keeps the received frame.
  std::vector<Out> out = Run(Local(kBcast, kVm1Mac, 1), kVlan1, 0, vmPort_[0], &result);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(out.size(), 3u) << "VLAN 20 twice (its paired router gets its own copy) and the overlay";
  int vlan20 = 0, overlay = 0;
  for (const Out& o : out) {
    EXPECT_TRUE(o.attr & 0x4) << "bridged";
    if (o.vni == kVni && o.vlan == 0) overlay++;
    if (o.vni == 0 && o.vlan == kVlan2) vlan20++;
  }
  EXPECT_EQ(overlay, 1);
  EXPECT_EQ(vlan20, 2);
  // The overlay's reply to VM1 goes to VLAN 10 alone, untagged from the VNI.
  out = Run(Local(kVm1Mac, remote, 2), 0, kVni, vmPort_[1], &result);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].vlan, kVlan1);
  EXPECT_EQ(out[0].vni, 0u);
  const std::optional<FdbRec> r = Entry(InstanceTable(), remote);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vni, kVni);
  EXPECT_EQ(r->vlan, 0);
  // The router's own frame for VM1 leaving on VLAN 20's wire is held back
  // while the uplink filter is on: VM1 lives on VLAN 10.
  auto leaving = [&](uint16_t vlan) {
    hxk_Pkt* p = nullptr;
    EXPECT_EQ(hxk_PktAlloc(60, &p), HXK_OK);
    const Bytes f = Local(kVm1Mac, GNR_COMMON_VMAC, 9);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktVlanIDSet(p, vlan);
    GnrPktCtx c{};
    EXPECT_EQ(GnrParsePkt(p, &c, kParseTxAttr), HXK_OK);
    const int drop = BridgeUplinkFilter(&c);
    hxk_PktRelease(p);
    return drop;
  };
  EXPECT_EQ(leaving(kVlan2), 0) << "the filter is off";
  Request on("");
  on.bytes[104] = 1;
  ASSERT_EQ(Command(70, on).status, HXK_OK);
  EXPECT_EQ(leaving(kVlan2), 1);
  EXPECT_EQ(leaving(kVlan1), 0) << "its own segment";
  on.bytes[104] = 0;
  ASSERT_EQ(Command(70, on).status, HXK_OK);
  // A frame bridged already is left alone.
  hxk_Pkt* p = nullptr;
  ASSERT_EQ(hxk_PktAlloc(60, &p), HXK_OK);
  const Bytes f = Local(kBcast, kVm1Mac, 3);
  std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
  hxk_PktVlanIDSet(p, kVlan1);
  ozn_PktAttrSet(p, kGnrTxAttr, 0x4);
  GnrPktCtx ctx{};
  ctx.txq = q_;
  ASSERT_EQ(GnrParsePkt(p, &ctx, kParseRxAttr), HXK_OK);
  EXPECT_EQ(BridgeForwardOnePkt(conn_->portId, &ctx), 1);
  EXPECT_TRUE(hxk_PktListIsEmpty(q_[0].pkts));
  hxk_PktRelease(p);
}

// A router overlay LIF on the bridge's overlay segment, paired with the
// bridge's overlay LIF.
class BridgeRouterOverlayTest : public BridgeOverlayTest {
 protected:
  void SetUp() override {
    BridgeOverlayTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(GnrAddLif(Name("rov").text, 1, sw_.c_str(), A("10.0.5.1"), A("255.255.255.0"), kLifTypeOverlay, kVni,
                        0, kLifLocal | kLifRouting, 0, GNR_COMMON_VMAC, 0),
              HXK_OK);
    rov_ = Lif("rov");
    ASSERT_NE(rov_, nullptr);
    ASSERT_TRUE(Eventually([&] {
      GnrSpLock(conn_->txQueue.lock);
      const bool empty = ozn_ListEmpty(&conn_->ctrlOps);
      GnrSpUnlock(conn_->txQueue.lock);
      return empty;
    }));
    // No overlay module: the LIF is given the network it would take.
    GnrWriteLock(rov_->inst->lock);
    rov_->flags |= kLifOverlayRef;
    GnrWriteUnlock(rov_->inst->lock);
    (void)FromRouter(0);
  }
  void TearDown() override {
    // The LIF goes before the instance, whose deletion would wait on the
    // test's clock. Its name is gone at once, but with the overlay's
    // reference it is freed later by the connection's dispatcher, which a
    // busy host may be slow to run: wait for the instance's count.
    if (rov_ != nullptr) {
      const uint64_t others = inst_->lifCount.load() - 1;
      GnrRemoveLif(Name("rov").text, 1, kLifRemoveByDevice);
      bool gone = false;
      for (int i = 0; i < 10 && !gone; ++i) gone = Eventually([&] { return inst_->lifCount.load() == others; });
      EXPECT_TRUE(gone) << "the overlay LIF's deferred detach never ran";
    }
    BridgeOverlayTest::TearDown();
  }
  GnrLif* rov_ = nullptr;
};

// A VM on VLAN 10 asks for the overlay LIF's address: the bridge hands the
// request to the router, and the router's reply comes back to the VM on
// VLAN 10 through the bridge.
TEST_F(BridgeRouterOverlayTest, TheRoutersArpReplyReachesTheVlanThroughTheBridge) {
  ASSERT_TRUE(rov_->flags & kLifBridged);
  ToRouter(Arp(kArpOpRequest, kVm1Mac, A("10.0.5.9"), kBcast, A("10.0.5.1")), kVlan1);
  std::vector<Bytes> got;
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : FromRouter(0))
      if (f.size() > 21 && f[12] == 0x08 && f[13] == 0x06 && f[21] == kArpOpReply) got.push_back(f);
    return !got.empty();
  })) << "no ARP reply reached VM1 on VLAN 10";
  EXPECT_EQ(Dissect(got, {"arp.src.proto_ipv4", "arp.dst.proto_ipv4", "arp.dst.hw_mac"}),
            "10.0.5.1;10.0.5.9;00:50:56:00:00:01\n");
}


// A bridged VLAN without a router LIF of its own: its frames find the
// router's overlay LIF of its bridge, so an ARP reply to that LIF's address
// is the router's; a VLAN the bridge does not carry finds none.
TEST_F(BridgeRouterOverlayTest, ABridgedVlanFindsTheOverlayLifOfItsBridge) {
  constexpr uint16_t kBridgedOnly = 30, kElsewhere = 40;
  ASSERT_EQ(Command(56, BridgeLif("bl30", kLifTypeVlan, kBridgedOnly)).status, HXK_OK);
  GnrLif* lif = BridgeGetGnrLifFromVlan(kBridgedOnly);
  ASSERT_EQ(lif, rov_);
  GnrReadUnlock(lif->inst->lock);
  EXPECT_EQ(BridgeGetGnrLifFromVlan(kElsewhere), nullptr);
  for (const auto& [vlan, want] : {std::pair{kBridgedOnly, kArpTestReplyToLif}, {kElsewhere, 0u}}) {
    const Bytes f = Arp(kArpOpReply, kVm1Mac, A("10.0.5.9"), GNR_COMMON_VMAC, A("10.0.5.1"));
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktVlanIDSet(p, vlan);
    GnrPktCtx ctx{};
    ASSERT_EQ(GnrParsePkt(p, &ctx, 0), HXK_OK);
    EXPECT_EQ(GnrFilterArp(&ctx, kArpTestReplyToLif), want) << "VLAN " << vlan;
    hxk_PktRelease(p);
  }
}

}  // namespace
}  // namespace gnrbtest
