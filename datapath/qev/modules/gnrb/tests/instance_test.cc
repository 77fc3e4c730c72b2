// Router instances: creation against an existing id, the limit of 1000, the
// full-sync sweep, and the tunables' bounds.
#include <arpa/inet.h>

#include <set>
#include <string>

#include "gnrb_tables_fixture.h"

namespace gnrbtest {
namespace {

using InstanceTest = GnrTablesTest;

TEST_F(InstanceTest, CreatedWithDefaultsFoundAndDestroyed) {
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 7};
  ASSERT_EQ(GNRCreateInstance(Name("r1").text, 5, 2, htonl(1000), htonl(3), mac, kInstTypeLocal, true), HXK_OK);
  EXPECT_EQ(LogCount("SYS:Received Dad. Mode: 2, WT: 1000, MR: 3"), 1u);
  EXPECT_EQ(LogCount("INST:[I:0x5] Instance Created"), 1u);
  GnrInstance* inst = Find(5);
  ASSERT_NE(inst, nullptr);
  GnrReadLock(gnrListLock);
  EXPECT_EQ(GNRGetInstanceByName("r1"), inst);
  EXPECT_EQ(GNRGetInstanceByName("r"), nullptr) << "the whole name";
  GnrReadUnlock(gnrListLock);
  EXPECT_EQ(inst->type, kInstTypeLocal);
  EXPECT_TRUE(GNRInstanceIsCPActive(inst));
  EXPECT_EQ(std::memcmp(inst->creationMac, mac, 6), 0);
  EXPECT_EQ(inst->dad->wt, 1000u) << "host order";
  EXPECT_EQ(inst->sync->state, 1u);
  EXPECT_EQ(inst->resPoolTag, 0xffff);
  EXPECT_NE(inst->routeTable, nullptr);
  const GnrTunables& t = inst->tun;
  EXPECT_EQ(t.defaultTtl, 65);
  EXPECT_EQ(t.defaultDhcpTtl, 65);
  EXPECT_EQ(t.enableFLE + t.enableIcmpEcho + t.garpSupport + t.ecmpMethod, 4);
  EXPECT_EQ(t.enableFrag + t.enableIcmpPMTU + t.enableBcastIcmpEcho + t.enableIcmpRateLimit + t.dpLogLevel, 0);
  EXPECT_EQ(t.maxArpEntries, 20000u);
  EXPECT_EQ(t.maxArpHoldPkts, 1000u);
  EXPECT_EQ(t.maxFLEntries, 8192u);
  EXPECT_EQ(gnrInstanceCount.load(), 1u);
  EXPECT_EQ(GNRInstanceControllerIpSet(5, inet_addr("10.0.0.9")), HXK_OK);
  EXPECT_EQ(inst->controllerIp, inet_addr("10.0.0.9"));
  EXPECT_EQ(GNRInstanceControllerIpSet(6, 1), HXK_NOT_FOUND);
  Destroy(5);
  EXPECT_EQ(LogCount("INST:[I:0x5] Instance Deleted"), 1u);
  EXPECT_EQ(Find(5), nullptr);
  EXPECT_EQ(gnrInstanceCount.load(), 0u);
}

TEST_F(InstanceTest, ExistingIdIsConfirmedOrReplaced) {
  ASSERT_EQ(Create(7, "blue"), HXK_OK);
  GnrInstance* first = Find(7);
  first->flags |= kInstStale;
  // The same name: confirmed, told again, and its DAD settings replaced.
  EXPECT_EQ(GNRCreateInstance(Name("blue").text, 7, 3, htonl(5), htonl(6), nullptr, kInstTypeCp, true),
            HXK_EADDRINUSE);
  EXPECT_EQ(Find(7), first);
  EXPECT_EQ(first->flags & kInstStale, 0u);
  EXPECT_TRUE(GNRInstanceIsCPActive(first));
  EXPECT_EQ(first->dad->mode, 3);
  EXPECT_EQ(first->dad->mr, 6u);
  EXPECT_EQ(LogCount("SYS:GNR instance 7 already available"), 1u);
  // Another name: the old instance goes and the new one takes the id.
  EXPECT_EQ(Create(7, "green"), HXK_OK);
  EXPECT_EQ(LogCount("INST:[I:0x7] Instance Deleted"), 1u);
  ASSERT_NE(Find(7), nullptr);
  EXPECT_STREQ(Find(7)->name, "green");
  EXPECT_EQ(gnrInstanceCount.load(), 1u);
}

TEST_F(InstanceTest, ThousandInstancesAtMost) {
  for (uint32_t id = 1; id <= kMaxInstances; ++id) ASSERT_EQ(Create(id, "r" + std::to_string(id)), HXK_OK) << id;
  EXPECT_EQ(Create(5000, "one-too-many"), HXK_NO_RESOURCES);
  EXPECT_EQ(LogCount("SYS:GNR instances num already reaches the max number: 1000"), 1u);
  EXPECT_EQ(gnrConfigRealizationGlobalState.instanceLimit, 1);
  // Replacing one under a new name needs no room.
  EXPECT_EQ(Create(3, "renamed"), HXK_OK);
  EXPECT_EQ(gnrInstanceCount.load(), kMaxInstances);
  // A destruction while the limit holds is remembered for a full sync.
  EXPECT_EQ(gnrConfigRealizationGlobalState.instanceFreedAfterLimit, 1);
  Destroy(4);
  EXPECT_EQ(Create(5000, "room-again"), HXK_OK);
  gnrConfigRealizationGlobalState = {0, 0, 0, 0};
}

TEST_F(InstanceTest, FullSyncSweepsWhatWasNotResent) {
  ASSERT_EQ(Create(1, "kept"), HXK_OK);
  ASSERT_EQ(Create(2, "dropped"), HXK_OK);
  ASSERT_EQ(Create(3, "local", kInstTypeLocal), HXK_OK);
  GnrInstanceFlushAllStart();
  EXPECT_EQ(Create(1, "kept"), HXK_EADDRINUSE);
  EXPECT_EQ(GnrInstanceFlushAllDone(), HXK_OK);
  EXPECT_NE(Find(1), nullptr);
  EXPECT_EQ(Find(2), nullptr);
  EXPECT_NE(Find(3), nullptr) << "local-only instances outlive full syncs";
  EXPECT_EQ(LogCount("CP:Flush All Done: GNR instance [I:0x3] is Local Only"), 1u);
  std::set<uint32_t> seen, nonLocal;
  GnrInstanceForEach([](GnrInstance* i, void* s) { return static_cast<std::set<uint32_t>*>(s)->insert(i->id).second; },
                     &seen);
  GnrInstanceForEachNonLocal(
      [](GnrInstance* i, void* s) { return static_cast<std::set<uint32_t>*>(s)->insert(i->id).second; }, &nonLocal);
  EXPECT_EQ(seen, (std::set<uint32_t>{1, 3}));
  EXPECT_EQ(nonLocal, (std::set<uint32_t>{1}));
}

TEST_F(InstanceTest, TunableBounds) {
  ASSERT_EQ(Create(9, "t"), HXK_OK);
  GnrInstance* inst = Find(9);
  struct Case {
    const char* name;
    uint32_t value;
    HXK_ReturnStatus want;
  };
  const Case cases[] = {
      {"dpLogLevel", 3, HXK_OK},          {"dpLogLevel", 4, HXK_BAD_PARAM},
      {"enableFLE", 0, HXK_OK},           {"enableFLE", 2, HXK_BAD_PARAM},
      {"enableIcmpRateLimit", 2, HXK_BAD_PARAM},
      {"defaultTtl", 255, HXK_OK},        {"defaultTtl", 256, HXK_BAD_PARAM},
      {"maxArpEntries", 40000, HXK_OK},   {"maxArpEntries", 40001, HXK_BAD_PARAM},
      {"maxArpHoldPkts", 40000, HXK_OK},
      {"maxArpEntries", 500, HXK_OK},     {"maxArpHoldPkts", 501, HXK_BAD_PARAM},
      {"maxFLEntries", 32769, HXK_BAD_PARAM},
      {"ecmpMethod", 2, HXK_BAD_PARAM},   {"ecmpMethod", 1, HXK_OK},
      {"noSuchTunable", 0, HXK_BAD_PARAM}, {"noSuchTunable", 7, HXK_BAD_PARAM},
      {"enableDynResPoolX", 1, HXK_BAD_PARAM},
  };
  for (const Case& c : cases) EXPECT_EQ(GNRInstanceTunablesSet(inst, c.name, c.value), c.want) << c.name << c.value;
  EXPECT_EQ(inst->tun.dpLogLevel, 3);
  EXPECT_EQ(inst->tun.enableFLE, 0);
  EXPECT_EQ(inst->tun.defaultTtl, 255);
  EXPECT_EQ(inst->tun.maxArpEntries, 500u);
  EXPECT_EQ(inst->tun.maxArpHoldPkts, 40000u) << "a refused value changes nothing";
  // The module-wide ones record what their owner keeps.
  EXPECT_EQ(GNRInstanceTunablesSet(inst, "maxFLEntries", 1000), HXK_OK);
  EXPECT_EQ(inst->tun.maxFLEntries, 1024u);
  EXPECT_EQ(GNRInstanceTunablesSet(inst, "maxFLEntries", 0), HXK_BAD_PARAM);
  EXPECT_EQ(inst->tun.maxFLEntries, 1024u);
  EXPECT_EQ(GNRInstanceTunablesSet(inst, "maxFLEntries", 8192), HXK_OK);
  EXPECT_EQ(GNRInstanceTunablesSet(inst, "enableDynResPool", 1), HXK_OK);
  EXPECT_EQ(inst->tun.enableDynResPool, 1);
  EXPECT_EQ(LogCount("INST:[I:0x9] dynamic resource pool tag"), 1u);
  EXPECT_EQ(GNRInstanceTunablesSet(inst, "enableDynResPool", 0), HXK_OK);
  EXPECT_EQ(inst->resPoolTag, 0xffff);
}

}  // namespace
}  // namespace gnrbtest
