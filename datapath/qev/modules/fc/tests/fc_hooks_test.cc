// What other modules reach of the cache: the spoofguard hash, the
// enhanced datapath's notifications and switch hand-over, the live-upgrade
// registration, the latency mark, the hook ranks.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "datapath/qev/modules/fc/tests/fc_fixture.h"
#include "rtm_client.h"

namespace ozn::fc::testing {
namespace {

FC_SpoofguardBinding Binding(uint8_t last, bool v6) {
  FC_SpoofguardBinding b{};
  b.flags = v6 ? 2 : 0;
  b.vlan = 10;
  std::memcpy(b.mac, MacOf(1).data(), 6);
  b.addr[0] = v6 ? 0xfd : 10;
  b.addr[v6 ? 15 : 3] = last;
  return b;
}

// The lookup key that belongs to a binding; the port is passed in because the binding does not
// hold one. The key starts as zeros, so the address bytes an IPv4 key does not use are the same in
// every key.
FC_SpoofguardKey Key(const FC_SpoofguardBinding& b, bool v6, hxk_uint32 port) {
  FC_SpoofguardKey k{};
  k.vlan = b.vlan;
  std::memcpy(k.mac, b.mac, 6);
  k.portID = port;
  // The two lengths differ by 12, just as the addresses do (16 against 4 bytes).
  k.keyLen = v6 ? 32 : 20;
  std::memcpy(k.addr, b.addr, v6 ? 16 : 4);
  return k;
}

// Checks that VLAN, MAC and address are found only with the same port and key length, and that an
// entry inserted twice needs two removals.
TEST_F(FcTest, SpoofguardBindings) {
  MakeSwitch(1);
  // Activation alone is enough for the hash to exist; the cache property is not set in this test.
  Activate();
  FC_SpoofguardHash* t = FC_PortsetSpoofguardHash(FC_GetPortsetData(ps_));
  ASSERT_NE(t, nullptr);
  const hxk_PortID port = vms_[0].id;
  // The same bytes as IPv4 and as IPv6 (zeros after the fourth byte).
  FC_SpoofguardBinding v4 = Binding(5, false), v6 = v4;
  // Now only the family differs, so the failed lookup below must come from the key length and not
  // from the address bytes.
  v6.flags = 2;
  ASSERT_EQ(FC_SpoofguardHashInsert(t, &v4, HXK_FALSE, port), HXK_OK);
  FC_SpoofguardKey k4 = Key(v4, false, port);
  EXPECT_TRUE(FC_SpoofguardHashFind(t, &k4));
  FC_SpoofguardKey asV6 = Key(v6, true, port);
  EXPECT_FALSE(FC_SpoofguardHashFind(t, &asV6)) << "lengths 20 and 32 never match";
  FC_SpoofguardKey otherPort = Key(v4, false, port + 1);
  EXPECT_FALSE(FC_SpoofguardHashFind(t, &otherPort));

  // Twice in, once out: still there; out again: gone; absent: no change.
  ASSERT_EQ(FC_SpoofguardHashInsert(t, &v4, HXK_FALSE, port), HXK_OK);
  FC_SpoofguardHashRemove(t, &v4, HXK_FALSE, port);
  EXPECT_TRUE(FC_SpoofguardHashFind(t, &k4));
  FC_SpoofguardHashRemove(t, &v4, HXK_FALSE, port);
  EXPECT_FALSE(FC_SpoofguardHashFind(t, &k4));
  FC_SpoofguardBinding a6 = Binding(7, true);
  ASSERT_EQ(FC_SpoofguardHashInsert(t, &a6, HXK_TRUE, port), HXK_OK);
  FC_SpoofguardHashRemove(t, &v4, HXK_FALSE, port);
  // The family argument, not the binding's flag, decides what is looked for: a removal as IPv4
  // does not find the entry inserted as IPv6.
  FC_SpoofguardHashRemove(t, &a6, HXK_FALSE, port);
  FC_SpoofguardKey k6 = Key(a6, true, port);
  EXPECT_TRUE(FC_SpoofguardHashFind(t, &k6)) << "removing what is not there changes nothing";
  EXPECT_EQ(FC_SpoofguardHashInsert(nullptr, &a6, HXK_TRUE, port), HXK_BAD_PARAM);
  EXPECT_FALSE(FC_SpoofguardHashFind(t, nullptr));
  // Entries left at deactivation go with the switch (the leak check).
}

// Records what the cache passes on. The callbacks get no context argument, so the record is
// static; it outlives a test, and each user has to clear it first.
struct Notified {
  static inline std::vector<std::pair<hxk_uint32, hxk_uint64>> invalidations;
  static inline std::vector<std::pair<hxk_uint32, bool>> routers;
  static void Invalidate(hxk_uint32 kind, hxk_uint64 id) { invalidations.emplace_back(kind, id); }
  static void Router(hxk_uint32 id, hxk_Bool added) { routers.emplace_back(id, added != 0); }
};

// One registration at a time; invalidations and router instances are
// passed on while registered.
TEST_F(FcTest, EnhancedDatapathNotifications) {
  MakeSwitch(2);
  EnableCache();
  Notified::invalidations.clear();
  Notified::routers.clear();
  FC_FastpathOps ops{Notified::Invalidate, Notified::Router};
  FC_FastpathOps* h = nullptr;
  FC_FastpathOps* h2 = nullptr;
  ASSERT_EQ(FC_RegisterFastpathOps(&ops, &h), HXK_OK);
  // A second registration is refused while the first one stands, even with the same operations.
  EXPECT_EQ(FC_RegisterFastpathOps(&ops, &h2), HXK_EALREADY);
  EXPECT_EQ(static_cast<uint32_t>(HXK_EALREADY), 0xbad00dau);
  EXPECT_EQ(FC_InvalidateFlows(FC_INVAL_ALL, 0), HXK_OK);
  EXPECT_EQ(FC_InvalidateFlows(FC_INVAL_PORT, vms_[1].id), HXK_OK);
  EXPECT_EQ(FC_GNRInstanceAdd(77), HXK_OK);
  const hxk_uint32 gone = 77;
  // Removal takes an array and a count, unlike the addition; each id in it is reported on its own.
  EXPECT_EQ(FC_GNRInstanceRemove(&gone, 1), HXK_OK);
  // The reasons arrive as kinds 1 and 3, in the order of the calls; the id is 0 when all flows are
  // meant.
  EXPECT_EQ(Notified::invalidations,
            (std::vector<std::pair<hxk_uint32, hxk_uint64>>{{1, 0}, {3, vms_[1].id}}));
  EXPECT_EQ(Notified::routers, (std::vector<std::pair<hxk_uint32, bool>>{{77, true}, {77, false}}));
  ASSERT_EQ(FC_UnregisterFastpathOps(&h), HXK_OK);
  EXPECT_EQ(h, nullptr);
  FC_InvalidateFlows(FC_INVAL_ALL, 0);
  EXPECT_EQ(Notified::invalidations.size(), 2u) << "not registered any more";
  // The place is free again after the unregistration. This one has to be given back too, or it
  // would still stand after the test.
  ASSERT_EQ(FC_RegisterFastpathOps(&ops, &h2), HXK_OK);
  ASSERT_EQ(FC_UnregisterFastpathOps(&h2), HXK_OK);
}

// The enhanced datapath takes a switch: the cache stops there, and comes
// back when it lets go only where it was on before.
TEST_F(FcTest, EnhancedDatapathTakesTheSwitch) {
  MakeSwitch(2);
  Activate();
  // Sends the same frame twice and returns how many took the slow path: 2 with the cache off, 1
  // with it on, where the first packet inserts the flow and the second hits it. Each call needs a
  // network not used before, or a flow cached earlier could turn the 1 into 0.
  auto slowOfTwo = [&](uint8_t net) {
    int before = dispatched_;
    Send(vms_[0].id, {Tcp(1, 2, net)});
    Send(vms_[0].id, {Tcp(1, 2, net)});
    vms_[1].mem->Take();
    return dispatched_ - before;
  };
  ASSERT_EQ(FC_DisableFCOnQuillanEnable(psName_.c_str()), HXK_OK);
  ASSERT_EQ(FC_EnableFCOnQuillanDisable(psName_.c_str()), HXK_OK);
  EXPECT_EQ(slowOfTwo(1), 2) << "it was off before: stays off";

  // A second caching switch keeps the tables alive meanwhile (the last
  // switch to stop would queue their destruction, which ignores enables).
  hxk::net::PortsetOptions o;
  o.name = "ps-fc-keep";
  hxk_Portset* keep = hxk::net::Switch::Get().CreatePortset(o);
  ASSERT_EQ(hxk_NetEventPortsetEventPost(keep, kActivate, keep), HXK_OK);
  host().drainEvents();
  ASSERT_EQ(hxk_GNSHostPropSet("ps-fc-keep", kPortsetProp, "true", 5), HXK_OK);

  ASSERT_EQ(hxk_GNSHostPropSet(psName_.c_str(), kPortsetProp, "true", 5), HXK_OK);
  EXPECT_EQ(slowOfTwo(2), 1);
  ASSERT_EQ(FC_DisableFCOnQuillanEnable(psName_.c_str()), HXK_OK);
  EXPECT_EQ(slowOfTwo(3), 2);
  // The property is accepted at once, but has no effect on traffic until the switch is handed
  // back.
  EXPECT_EQ(hxk_GNSHostPropSet(psName_.c_str(), kPortsetProp, "true", 5), HXK_OK);
  EXPECT_EQ(slowOfTwo(4), 2) << "an enable while it holds the switch waits";
  ASSERT_EQ(FC_EnableFCOnQuillanDisable(psName_.c_str()), HXK_OK);
  EXPECT_EQ(slowOfTwo(5), 1) << "back on";
  EXPECT_EQ(FC_DisableFCOnQuillanEnable("no-such-switch"), HXK_NOT_FOUND);
  // The fixture takes down only its own switch, so this one is undone here in the same order:
  // clear the property, deactivate, drain the events, destroy.
  hxk_GNSHostPropClear("ps-fc-keep", kPortsetProp);
  hxk_NetEventPortsetEventPost(keep, kDeactivate, keep);
  host().drainEvents();
  hxk::net::Switch::Get().DestroyPortset(keep);
}

// Plays the registration service. The addresses of the two integers serve as handles, so
// Unregister can tell the cache's from those of other clients.
struct RtmSeen {
  static inline std::vector<std::string> registered;
  static inline int unregistered = 0;
  static inline const RTM_ClientOps* ops = nullptr;
  static inline int fcHandle = 0, otherHandle = 0;
  // Other clients of the event answer too; only the cache's count.
  static HXK_ReturnStatus Register(uint32_t, const char* name, const RTM_ClientOps* o, void** handle) {
    bool fc = std::string(name) == "oznt-fc";
    if (fc) {
      registered.emplace_back(name);
      ops = o;
    }
    *handle = fc ? &fcHandle : &otherHandle;
    return HXK_OK;
  }
  static HXK_ReturnStatus Unregister(void* handle) {
    if (handle == &fcHandle) ++unregistered;
    return HXK_OK;
  }
};

// Registration events addressed to another build are ignored; an
// unregistration without registration calls nothing.
TEST_F(FcTest, LiveUpgradeRegistration) {
  // Someone else may have the event already; only then may it be posted.
  HXK_ReturnStatus reg = hxk_NetEventRegister(RTM_CLIENT_EVENT);
  // The result is kept because only the one who registered the event may unregister it at the end.
  ASSERT_TRUE(reg == HXK_OK || reg == HXK_EXISTS);
  RtmSeen::registered.clear();
  RtmSeen::unregistered = 0;
  // Posts one event for the given operation, build and version, without a portset. The checks read
  // its effect right after the post, without draining events first.
  auto post = [&](uint8_t op, uint32_t build, uint32_t version = RTM_VERSION_DUALLOAD) {
    RTMEventOps ev{};
    ev.version = version;
    ev.op = op;
    ev.build = build;
    // The type of fn depends on the operation, so it travels as a plain pointer and has to agree
    // with op.
    ev.fn = op == RTM_OP_REGISTER ? reinterpret_cast<void*>(&RtmSeen::Register)
                                  : reinterpret_cast<void*>(&RtmSeen::Unregister);
    ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
  };
  post(RTM_OP_UNREGISTER, OZN_BUILD_NUMBER);
  EXPECT_EQ(RtmSeen::unregistered, 0) << "never registered";
  post(RTM_OP_REGISTER, OZN_BUILD_NUMBER + 1);
  EXPECT_TRUE(RtmSeen::registered.empty()) << "another build's";
  EXPECT_EQ(LogCount("Skip registration for oznt-fc"), 1u);
  // The build is right this time, so only the version can be the reason for ignoring the event.
  post(RTM_OP_REGISTER, OZN_BUILD_NUMBER, RTM_VERSION_RELOAD);
  EXPECT_TRUE(RtmSeen::registered.empty()) << "version 0 is not supported";
  post(RTM_OP_REGISTER, OZN_BUILD_NUMBER);
  ASSERT_EQ(RtmSeen::registered, std::vector<std::string>{"oznt-fc"});
  ASSERT_NE(RtmSeen::ops, nullptr);
  EXPECT_NE(RtmSeen::ops->preDualLoad, nullptr);
  EXPECT_EQ(RtmSeen::ops->save, nullptr) << "the cache keeps no state across an upgrade";
  post(RTM_OP_UNREGISTER, OZN_BUILD_NUMBER);
  post(RTM_OP_UNREGISTER, OZN_BUILD_NUMBER);
  EXPECT_EQ(RtmSeen::unregistered, 1) << "the second found the handle cleared";
  if (reg == HXK_OK) {
    EXPECT_EQ(hxk_NetEventUnregister(RTM_CLIENT_EVENT), HXK_OK);
  }
}

// The latency mark on a port's entity, and the hooks' ranks by port kind.
TEST_F(FcTest, LatencyMarkAndHookRanks) {
  MakeSwitch(1, true);
  EXPECT_EQ(FC_HandleSourcePortLatencyConfigChanged(vms_[0].id, HXK_TRUE), HXK_NOT_READY) << "no tables yet";
  EnableCache();
  // Reads the flags of one port's entity, or -1 when the port has none. The loop stops at 8 as
  // well, because numEntries counts what exists and may exceed the room given.
  auto flags = [&](hxk_PortID port) {
    uint8_t sel = FC_GET_INVAL_ENTRIES;
    std::vector<uint8_t> out(12 + 8 * sizeof(FC_InvalEntity));
    EXPECT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, &sel, 1, out.data(), static_cast<uint32_t>(out.size())),
              HXK_OK);
    auto* r = reinterpret_cast<FC_IOCInvalEntries*>(out.data());
    for (hxk_uint32 i = 0; i < r->numEntries && i < 8; ++i)
      if (r->entries[i].ikey.val == port) return static_cast<int>(r->entries[i].flags);
    return -1;
  };
  // No frame has been sent yet: the ports have their entities as soon as the cache is enabled.
  EXPECT_EQ(flags(vms_[0].id) & FC_INVAL_FLAG_LATENCY, 0);
  EXPECT_EQ(FC_HandleSourcePortLatencyConfigChanged(vms_[0].id, HXK_TRUE), HXK_OK);
  EXPECT_NE(flags(vms_[0].id) & FC_INVAL_FLAG_LATENCY, 0);
  EXPECT_EQ(FC_HandleSourcePortLatencyConfigChanged(vms_[0].id, HXK_FALSE), HXK_OK);
  EXPECT_EQ(flags(vms_[0].id) & FC_INVAL_FLAG_LATENCY, 0);
  EXPECT_NE(flags(uplink_) & FC_INVAL_FLAG_UPLINK, 0);
  EXPECT_EQ(FC_HandleSourcePortLatencyConfigChanged(0x7777, HXK_TRUE), HXK_NOT_FOUND);

  const std::string build = std::to_string(OZN_BUILD_NUMBER);
  auto ranks = hxk::net::Switch::Get().RankOrder();
  // The ranks carry the build number in their names. Only their presence is checked, not their
  // order.
  for (const std::string& want : {"FC_INPUT." + build, "FC_LEAF_OUTPUT." + build, "FC_UPLINK_OUTPUT." + build})
    EXPECT_NE(std::find(ranks.begin(), ranks.end(), want), ranks.end()) << want;
}

}  // namespace
}  // namespace ozn::fc::testing
