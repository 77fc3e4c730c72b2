// The overlay's state handed over: across a live upgrade, the running
// instance's records restored into a fresh overlay instance (this platform
// cannot hold two builds of the module at once, and the core's helper queue
// of the overlay goes with the module's unload); across a VM's live
// migration, a port's network MAC table from the source port to the
// destination. What the fresh instance forwards shows what it read back: it
// has learnt nothing itself and no agent tells it anything.
#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <memory>

#include "gnl2_agent.h"
#include "gnl2_fixture.h"
#include "gnl2_staterec.h"
#include "gnl2_vs0_fixture.h"
#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ozn_core.h"
#include "platform/hxktest/frames.h"
#include "rtm_client.h"

namespace gnl2test {
namespace {

using hxk::testing::Ip4Header;
using Mac = std::array<uint8_t, 6>;

constexpr const char* kHxknicKey = "com.talvor.ozn.vxlan.hxknic";
constexpr const char* kNetworkKey = "com.talvor.net.vxlan.id";
constexpr const char* kValtryKey = "com.talvor.net.vxlan";
constexpr Mac kVmkMac = {0x02, 0, 0, 0, 0x0a, 0x01};
constexpr Mac kRemoteVtepMac = {0x02, 0, 0, 0, 0x0b, 0x01};
constexpr Mac kVm1Mac = {0x02, 0, 0, 0, 0x10, 0x01};
constexpr Mac kVm2Mac = {0x02, 0, 0, 0, 0x10, 0x02};
constexpr Mac kRemoteVmMac = {0x02, 0, 0, 0, 0x20, 0x01};

uint32_t U32(const Bytes& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// The client table a module hands over when the test's registration event
// reaches it.
struct RtmCapture {
  static inline const RTM_ClientOps* ops = nullptr;
  static inline int handle = 0;
  static HXK_ReturnStatus Register(uint32_t, const char* name, const RTM_ClientOps* o, void** h) {
    if (std::string(name) == "gnl2") ops = o;
    *h = &handle;
    return HXK_OK;
  }
  static HXK_ReturnStatus Unregister(void*) { return HXK_OK; }
};

class Gnl2StateTest : public Gnl2Vs0Test {
 protected:
  Gnl2StateTest() : Gnl2Vs0Test("gnl2st") {}

  void SetUp() override {
    Gnl2Vs0Test::SetUp();
    if (!Started()) return;
    HXK_ReturnStatus reg = hxk_NetEventRegister(RTM_CLIENT_EVENT);
    ASSERT_TRUE(reg == HXK_OK || reg == HXK_EXISTS);
    uplink_ = Connect("uplink0", {0x02, 0, 0, 0, 0x0f, 0x01}, true);
    vm1_ = Connect("vm1", kVm1Mac);
    vm2_ = Connect("vm2", kVm2Mac);
    ASSERT_NO_FATAL_FAILURE(TellUplink("uplink0"));
    ASSERT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "true"), HXK_OK);
    ASSERT_TRUE(ns_->Ip({"link", "add", "vmk0", "type", "veth", "peer", "name", "vmk0p"}));
    ASSERT_TRUE(ns_->Ip({"addr", "add", "10.9.0.1/24", "dev", "vmk0"}));
    ASSERT_TRUE(ns_->Ip({"link", "set", "vmk0", "up"}));
    vmk_ = Connect("vmk0", kVmkMac, false, true);
    const uint8_t vlan[8] = {};
    ASSERT_EQ(hxk_GNSPortDataSet(vmk_, "com.talvor.vswitch.port.vlan", vlan, 8, HXK_GNS_PROP_POLICY), HXK_OK);
    ASSERT_EQ(PortProp(vmk_, kHxknicKey, 1), HXK_OK);
    ASSERT_TRUE(WaitLog("NETMASK[ffffff00] of VXLAN hxknic[vmk0] on GNS[vs0] updated"));
    for (hxk_PortID p : {vm1_, vm2_}) ASSERT_EQ(PortProp(p, kNetworkKey, 5001), HXK_OK);
    SendVtep();
    ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.2 added"));
    // The remote VM speaks first: its MAC is learnt behind 10.9.0.2.
    Input(uplink_, Vxlan(InnerFrame(kVm1Mac, kRemoteVmMac)));
    ASSERT_EQ(Take(vm1_).size(), 1u);
    // vm1 answers: the entry is in use, so it travels.
    Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
    ASSERT_EQ(TunnelDestinations(), std::vector<std::string>{"10.9.0.2"});
    ops_ = Capture();
    ASSERT_NE(ops_, nullptr);
  }
  void TearDown() override {
    if (ns_ == nullptr) return;
    agent_.Close();
    for (hxk_PortID p : {vm1_, vm2_})
      if (p) hxk_GNSPortDataClear(p, kNetworkKey);
    if (vmk_) hxk_GNSPortDataClear(vmk_, kHxknicKey);
    LeaveHost();
  }

  // The controller's VTEP 10.9.0.2 of VNI 5001, speaking VXLAN.
  void SendVtep() {
    ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                " 0a090002 00000007 0a090000 020000000b01 00")));
  }
  const RTM_ClientOps* Capture(uint8_t op = RTM_OP_REGISTER, uint32_t version = RTM_VERSION_DUALLOAD,
                               uint32_t build = OZN_BUILD_NUMBER) {
    RtmCapture::ops = nullptr;
    RTMEventOps ev{};
    ev.version = version;
    ev.op = op;
    ev.build = build;
    ev.fn = op == RTM_OP_REGISTER ? reinterpret_cast<void*>(&RtmCapture::Register)
                                  : reinterpret_cast<void*>(&RtmCapture::Unregister);
    EXPECT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
    host().drainEvents();
    return RtmCapture::ops;
  }

  // Tunnel packets (VXLAN or Geneve) among those sent to the uplink: their
  // outer destination IPs.
  std::vector<std::string> TunnelDestinations() {
    std::vector<std::string> got;
    for (const Bytes& f : Take(uplink_))
      if (f.size() >= 50 && f[23] == 17 && ((f[36] == 0x12 && f[37] == 0xb5) || (f[36] == 0x17 && f[37] == 0xc1))) {
        char ip[16];
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", f[30], f[31], f[32], f[33]);
        got.emplace_back(ip);
      }
    return got;
  }
  static Bytes InnerFrame(const Mac& dst, const Mac& src) {
    Ip4Header h{src, dst, -1, {10, 0, 0, 2}, {10, 0, 0, 1}};
    return hxk::testing::UdpFrame(h, 7000, 7001, Bytes(40, 0x33));
  }
  static Bytes Vxlan(const Bytes& inner) {
    Ip4Header outer{kRemoteVtepMac, kVmkMac, -1, {10, 9, 0, 2}, {10, 9, 0, 1}};
    Bytes body = {0x08, 0, 0, 0, 0x00, 0x13, 0x89, 0};
    body.insert(body.end(), inner.begin(), inner.end());
    return hxk::testing::UdpFrame(outer, 50000, 4789, body);
  }

  // The running instance's overlay on vs0 taken down: the VMs' ports go
  // (the instance holds them) and the instance with its networks and tables
  // is destroyed. The agent is gone too, so nothing tells the next instance
  // what this one knew.
  void TakeDown() {
    agent_.Close();
    for (hxk_PortID* p : {&vm1_, &vm2_}) {
      ASSERT_EQ(hxk_GNSPortDataClear(*p, kNetworkKey), HXK_OK);
      hxk::net::Switch::Get().DisconnectPort(*p);
      mems_.erase(*p);
      *p = 0;
    }
    ASSERT_EQ(hxk_GNSPortDataClear(vmk_, kHxknicKey), HXK_OK);
    host().drainEvents();
    ASSERT_EQ(hxk_GNSHostPropClear("vs0", "com.talvor.ozn.gnl2.enabled"), HXK_OK);
    host().drainEvents();
    for (int i = 0; i < 3; ++i) host().advance(std::chrono::seconds(1));
    ASSERT_EQ(LogCount("VXLAN instance[vs0] destroyed"), 1u);
  }
  // The overlay on again over the restored instance, and the ports back.
  void BringUp() {
    vm1_ = Connect("vm1", kVm1Mac);
    vm2_ = Connect("vm2", kVm2Mac);
    ASSERT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "true"), HXK_OK);
    ASSERT_EQ(PortProp(vmk_, kHxknicKey, 1), HXK_OK);
    ASSERT_TRUE(WaitLog("NETMASK[ffffff00] of VXLAN hxknic[vmk0] on GNS[vs0] updated", 2));
    for (hxk_PortID p : {vm1_, vm2_}) ASSERT_EQ(PortProp(p, kNetworkKey, 5001), HXK_OK);
    Take(uplink_);
  }

  hxk_PortID uplink_ = 0, vm1_ = 0, vm2_ = 0, vmk_ = 0;
  const RTM_ClientOps* ops_ = nullptr;
};

// The running instance saves its global configuration and the portset's
// runtime record; the newer instance, loaded after it, restores them and
// sends vm1's frame for the remote VM straight to 10.9.0.2.
TEST_F(Gnl2StateTest, LiveUpgradeCarriesTheOverlayToTheNewerInstance) {
  if (!Started()) return;
  ASSERT_TRUE(ops_->preDualLoad && ops_->globalSave && ops_->portsetSave && ops_->portsetComplete);
  ASSERT_EQ(ops_->preDualLoad(nullptr), HXK_OK);
  EXPECT_TRUE(HasHeap("gnl2Rtm"));
  uint64_t cookie = 0;
  void* buf = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(ops_->globalSave(nullptr, &buf, &len, &cookie), HXK_OK);
  ASSERT_EQ(len, 10u + 130);
  const Bytes global(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  EXPECT_EQ(U32(global, 0), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(global.data() + 10)), "vs0");
  EXPECT_EQ(global[138] | global[139] << 8, 0) << "VLAN 0 of vmk0";
  ASSERT_EQ(ops_->globalComplete(nullptr, 1, &cookie), HXK_OK);

  ASSERT_EQ(ops_->portsetSave(nullptr, "vs0", &buf, &len, &cookie), HXK_OK);
  ASSERT_GT(len, 4u);
  const Bytes record(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  ASSERT_EQ(ops_->portsetComplete(nullptr, "vs0", 1, &cookie), HXK_OK);
  // One network section: VNI 5001, the endpoint (encapsulation 0) and vm1's
  // and the remote VM's MAC entries among its tables.
  ASSERT_EQ(U32(record, 4), 0u);
  EXPECT_EQ(U32(record, 8), 5001u);
  EXPECT_EQ(U32(record, 24), len - 28) << "the only section";
  EXPECT_EQ(U32(record, 28), 0u) << "subtype 0 first: no group, no routing domain";
  ASSERT_EQ(U32(record, 32), 46u);
  EXPECT_EQ(Bytes(record.begin() + 36, record.begin() + 46), Hex("0a090002 020000000b01"));
  EXPECT_EQ(U32(record, 36 + 18), 0u) << "VXLAN, from the instance's global record";
  EXPECT_EQ(U32(record, 82), 1u) << "then the MAC table";
  const Bytes remote = Hex("020000002001 020000000b01 0a090002");
  EXPECT_NE(std::search(record.begin(), record.end(), remote.begin(), remote.end()), record.end());
  // Per-port state is not kept while the portset record carries the tables.
  uint32_t size = 1;
  ASSERT_EQ(ops_->stateSize(nullptr, vm1_, &size, &cookie), HXK_OK);
  EXPECT_EQ(size, 0u);

  // The upgrade ends: the running instance's upgrade mode is over.
  Capture(RTM_OP_UNREGISTER);
  TakeDown();
  const RTM_ClientOps* next = Capture();
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(next->globalRestore(nullptr, global.data(), uint32_t(global.size())), HXK_OK);
  ASSERT_EQ(LogCount("VXLAN instance[vs0] created"), 2u);
  ASSERT_EQ(next->portsetRestore(nullptr, "vs0", record.data(), uint32_t(record.size())), HXK_OK);
  BringUp();
  Take(uplink_);
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
  EXPECT_EQ(TunnelDestinations(), std::vector<std::string>{"10.9.0.2"});
}


// A restored network whose ports never come back goes with its instance
// (else the module's unload waits for it forever).
TEST_F(Gnl2StateTest, ARestoredNetworkWithoutPortsGoesWithItsInstance) {
  if (!Started()) return;
  uint64_t cookie = 0;
  void* buf = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(ops_->preDualLoad(nullptr), HXK_OK);
  ASSERT_EQ(ops_->globalSave(nullptr, &buf, &len, &cookie), HXK_OK);
  const Bytes global(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  ASSERT_EQ(ops_->globalComplete(nullptr, 1, &cookie), HXK_OK);
  ASSERT_EQ(ops_->portsetSave(nullptr, "vs0", &buf, &len, &cookie), HXK_OK);
  const Bytes record(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  ASSERT_EQ(ops_->portsetComplete(nullptr, "vs0", 1, &cookie), HXK_OK);
  Capture(RTM_OP_UNREGISTER);
  TakeDown();
  const size_t destroyed = LogCount("[network:5001 switch:vs0] Destroy GNl2 network");
  const RTM_ClientOps* next = Capture();
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(next->globalRestore(nullptr, global.data(), uint32_t(global.size())), HXK_OK);
  ASSERT_EQ(next->portsetRestore(nullptr, "vs0", record.data(), uint32_t(record.size())), HXK_OK);
  ASSERT_EQ(LogCount("GNL2_Network not found with vni 5001"), 1u) << "the restore made the network";
  // The overlay comes on over the restored instance and goes off again
  // before any port is bound.
  ASSERT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "true"), HXK_OK);
  ASSERT_EQ(hxk_GNSHostPropClear("vs0", "com.talvor.ozn.gnl2.enabled"), HXK_OK);
  host().drainEvents();
  for (int i = 0; i < 3; ++i) host().advance(std::chrono::seconds(1));
  ASSERT_EQ(LogCount("VXLAN instance[vs0] destroyed"), 2u);
  EXPECT_EQ(LogCount("[network:5001 switch:vs0] Destroy GNl2 network"), destroyed + 1);
  // On again, as the fixture leaves the host.
  ASSERT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "true"), HXK_OK);
}

using ValtryOps = hxk_GNSValtryStateOps;

// A moving VM's two ports on one network give one record; it restored on
// the destination's port makes the remote VM known there at once.
TEST_F(Gnl2StateTest, LiveMigrationCarriesTheNetworksMacTable) {
  if (!Started()) return;
  const auto* ops = static_cast<const ValtryOps*>(hxk::gns::ValtryOps("vs0", kValtryKey));
  ASSERT_NE(ops, nullptr);
  const int32_t size = ops->getSize(vm1_);
  ASSERT_GE(size, 8 + 16);
  EXPECT_EQ((size - 8) % 16, 0);
  EXPECT_EQ(ops->getSize(vm2_), 0) << "the network has already been checked";
  EXPECT_EQ(ops->getSize(uplink_), 0) << "not an overlay port";
  Bytes record(size);
  uint32_t written = 0;
  ASSERT_EQ(ops->save(vm1_, record.data(), uint32_t(size), &written), HXK_OK);
  ASSERT_EQ(written, 8u + 16) << "the remote VM's entry, the one in use";
  record.resize(written);
  EXPECT_EQ(record, Hex("89130000 01000000 020000002001 020000000b01 0a090002"));
  Bytes again(size);
  ASSERT_EQ(ops->save(vm2_, again.data(), uint32_t(size), &written), HXK_OK);
  EXPECT_EQ(written, 0u);
  // A later phase keeps the list; the move's end frees it.
  ops->completed(2, HXK_OK);
  EXPECT_EQ(ops->getSize(vm1_), 0);
  ops->completed(1, HXK_OK);
  EXPECT_EQ(ops->getSize(vm1_), size);
  ops->completed(1, HXK_OK);

  // What the destination refuses, and a port it has nothing for.
  Bytes valid = record;
  struct Case {
    const char* what;
    Bytes rec;
    uint64_t elapsed;
    bool onUplink;
    int32_t st;
    const char* log;
  } cases[] = {
      {"15001 ms", valid, 15001, false, int32_t(HXK_TIMEOUT), "has elapsed about 15001 millisecond"},
      {"no count", Hex("89130000"), 0, false, int32_t(HXK_BUF_TOO_SMALL), "smaller than data size: 4"},
      {"count past the record", Hex("89130000 02000000 020000002001 020000000b01 0a090002"), 0, false,
       int32_t(HXK_BUF_TOO_SMALL), "smaller than data size: 24"},
      {"network 0", Hex("00000000 00000000"), 0, false, int32_t(HXK_BAD_PARAM), "Invalid GNL2 ID[0]"},
      {"kind bits", Hex("89130001 00000000"), 0, false, int32_t(HXK_BAD_PARAM), "Invalid GNL2 ID[16782217]"},
      {"negative", Hex("89130080 00000000"), 0, false, int32_t(HXK_BAD_PARAM), "Invalid GNL2 ID[2147488649]"},
      {"not an overlay port", valid, 0, true, 0, "Not a GNL2 port["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = LogCount(c.log);
    EXPECT_EQ(ops->restore(c.onUplink ? uplink_ : vm1_, c.rec.data(), uint32_t(c.rec.size()), c.elapsed), c.st);
    EXPECT_EQ(LogCount(c.log), before + 1);
  }
  // The live-upgrade slot answers a failed check with HXK_FAILURE.
  EXPECT_EQ(ops_->restore(nullptr, vm1_, valid.data(), 0, nullptr), HXK_OK) << "nothing to restore";
  EXPECT_EQ(ops_->restore(nullptr, vm1_, valid.data(), 4, nullptr), HXK_FAILURE);
  EXPECT_EQ(ops_->restore(nullptr, uplink_, valid.data(), uint32_t(valid.size()), nullptr), HXK_FAILURE);

  // The destination: a fresh instance, nothing learnt, no agent.
  TakeDown();
  BringUp();
  ASSERT_EQ(ops->restore(vm1_, valid.data(), uint32_t(valid.size()), 15000), HXK_OK);
  EXPECT_EQ(LogCount("Migrating BTEs for GNL2 network[5001] are valid, elapsed about 15000 millisecond"), 1u);
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
  EXPECT_EQ(TunnelDestinations(), std::vector<std::string>{"10.9.0.2"});
}

// Records and registrations a newer instance does not take.
TEST_F(Gnl2StateTest, RefusedRecordsAndRegistrations) {
  if (!Started()) return;
  EXPECT_EQ(ops_->globalRestore(nullptr, Hex("000000000000000000").data(), 9), HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("Incorrect buffer length 9"), 1u);
  EXPECT_EQ(ops_->globalRestore(nullptr, Hex("01000000 ffffffffffff").data(), 10), HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("Invalid GNL2 RTM Global config version 1"), 1u);
  EXPECT_EQ(ops_->portsetRestore(nullptr, "vs0", Hex("00000000").data(), 4), HXK_OK);
  EXPECT_EQ(ops_->portsetRestore(nullptr, "vs0", Hex("01000000").data(), 4), HXK_OK);
  EXPECT_EQ(LogCount("Invalid GNL2 RTM PS state version 1"), 1u);
  EXPECT_EQ(ops_->portsetRestore(nullptr, "vs9", Hex("00000000").data(), 4), HXK_OK);
  EXPECT_EQ(LogCount("GNL2 Instance not found for ps vs9"), 1u);
  // An unknown subtype after the endpoints ends its section; the endpoints
  // stay and the next section is read. A section type 3 ends the walk. (The
  // networks are vm1's: one without ports would outlive the instance.)
  // Saved endpoints 10.9.0.3 and 10.9.0.4: IP, MAC, label 7, segment, VXLAN, no BFD bits.
  const std::string zeros = " 00000000 00000000 00000000 00000000 00000000 00000000";
  const std::string vtep3 = " 0a090003 020000000b03 07000000 0a090000 00000000" + zeros;
  const std::string vtep4 = " 0a090004 020000000b04 07000000 0a090000 00000000" + zeros;
  const Bytes rec = Hex("00000000"
                        " 00000000 89130000 000000000000000000000000 3e000000"  // network 5001
                        " 00000000 2e000000" + vtep3 +
                        " 09000000 00000000"
                        " 00000000 89130000 000000000000000000000000 36000000"  // and again
                        " 00000000 2e000000" + vtep4 +
                        " 03000000 00000000000000000000000000000000 00000000");
  ASSERT_EQ(ops_->portsetRestore(nullptr, "vs0", rec.data(), uint32_t(rec.size())), HXK_OK);
  EXPECT_EQ(LogCount("]VTEP 10.9.0.3 added"), 1u);
  EXPECT_EQ(LogCount("]VTEP 10.9.0.4 added"), 1u);

  Capture(RTM_OP_UNREGISTER);
  EXPECT_EQ(LogCount("Client: gnl2 not registered with RTM, SKIP unregister"), 0u) << "it was registered";
  Capture(RTM_OP_UNREGISTER);
  EXPECT_EQ(LogCount("Client: gnl2 not registered with RTM, SKIP unregister"), 1u);
  EXPECT_EQ(Capture(RTM_OP_REGISTER, RTM_VERSION_DUALLOAD, OZN_BUILD_NUMBER + 1), nullptr);
  EXPECT_EQ(LogCount("do not match, Skip registration for gnl2"), 1u);
  EXPECT_EQ(Capture(RTM_OP_REGISTER, 2), nullptr) << "registered without a table";
  EXPECT_EQ(LogCount("Unsupported RTM version : 2"), 1u);
}

// An endpoint group and a routing domain read back into the instance, with
// network 5001 joined to both, are saved again as they were read.
TEST_F(Gnl2StateTest, RestoredGroupAndRoutingDomainAreSavedAgain) {
  if (!Started()) return;
  const std::string rd = "00112233445566778899aabbccddeeff";
  std::string group = "09000000 00 01 01 00 07000000 0a090002 020000000b01 0000 00000000 01000000";
  group += std::string(2 * (392 - 32), '0');
  const std::string vtep5 = " 0a090005 020000000b05 08000000 0a090000 00000000"
                            " 80000000 04000000 01000000 00000000 00000000 00000000";
  const Bytes rec = Hex("00000000"
                        " 02000000 09000000 000000000000000000000000 90010000 06000000 88010000 " + group +
                        " 01000000 " + rd + " 36000000 00000000 2e000000" + vtep5 +
                        " 00000000 89130000 000000000000000000000000 24000000"
                        " 04000000 04000000 09000000 05000000 10000000 " + rd);
  ASSERT_EQ(ops_->portsetRestore(nullptr, "vs0", rec.data(), uint32_t(rec.size())), HXK_OK);
  ASSERT_EQ(LogCount("]VTEP 10.9.0.5 added"), 1u);

  ASSERT_EQ(ops_->preDualLoad(nullptr), HXK_OK);
  uint64_t cookie = 0;
  void* buf = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(ops_->portsetSave(nullptr, "vs0", &buf, &len, &cookie), HXK_OK);
  const Bytes saved(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  ASSERT_EQ(ops_->portsetComplete(nullptr, "vs0", 1, &cookie), HXK_OK);
  ASSERT_GE(saved.size(), 4u);
  GNL2_StateCursor c{saved.data() + 4, uint32_t(saved.size() - 4)};
  GNL2_StateSection s;
  std::vector<std::string> seen;
  while (GNL2_StateNextSection(&c, &s)) {
    std::string what = std::to_string(s.type) + ":" + ToHex(Bytes(s.key, s.key + (s.type == 1 ? 16 : 4)));
    GNL2_StateSub sub;
    while (GNL2_StateNextSub(&s.payload, &sub)) {
      what += " " + std::to_string(sub.subtype);
      if (sub.subtype == GNL2_SUB_VG_LABEL || sub.subtype == GNL2_SUB_RD_ID) what += "=" + ToHex(Bytes(sub.data, sub.data + sub.len));
      if (sub.subtype == GNL2_SUB_VTEPS) what += "x" + std::to_string(sub.len / GNL2_SAVED_VTEP_LEN);
      if (sub.subtype == GNL2_SUB_VG_DATA) what += "=" + ToHex(Bytes(sub.data, sub.data + 8));
    }
    seen.push_back(what);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "2:09000000 6=0900000000010100",
                      "1:" + rd + " 0x1",
                      "0:89130000 4=09000000 5=" + rd + " 0x1 1 2 3",
                  }));
}

}  // namespace
}  // namespace gnl2test
