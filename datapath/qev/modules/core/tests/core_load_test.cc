/*
 * Checks what loading the core sets up on the host, and that an unload or a failed load takes it
 * away again. The fixture has already loaded the module when a test body starts, so the load tests
 * only inspect, while the last two begin by unloading it. The rank test places a probe at each
 * rank of the switch and compares the order in which they run with a table written out here.
 * Events, ranks and attributes are looked up through the platform's own calls, not through the
 * core.
 */
#include <regex>

#include "datapath/qev/modules/core/tests/core_fixture.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"

namespace ozn::core::testing {
namespace {

using Names = std::vector<std::string>;

// Bytewise, reflected CRC-32C using only the first slicing table: start from all ones, shift right
// a byte at a time, invert at the end. Stops at the NUL, so it suits text only.
uint32_t Crc32c(const char* s) {
  uint32_t c = 0xffffffffu;
  for (; *s; ++s) c = gCrc32SlicingTable[0][(c ^ static_cast<uint8_t>(*s)) & 0xff] ^ (c >> 8);
  return ~c;
}

// Names the core holds while loaded. Registering one gives HXK_EXISTS then, and HXK_OK once the
// core has let it go.
const char* const kEvents[] = {"com.talvor.ozn.rtm.client", "com.talvor.ozn.spf.spfport.connect",
                               "com.talvor.ozn.vswitch.activate.15945993",
                               "com.talvor.ozn.vswitch.deactivate.15945993", "com.talvor.ozn.rtm.predualload"};

TEST_F(CoreTest, LoadProvidesEventsTablesAndExports) {
  EXPECT_EQ(OZN_BUILD_NUMBER, 15945993u);
  EXPECT_NE(OZN_LockGetDomainID(), HXK_INVALID_LOCK_DOMAIN_ID);
  EXPECT_EQ(oznMonotonicCounterFrequency, hxk_GetMonotonicCounterFrequency());
  for (const char* e : kEvents) EXPECT_EQ(hxk_NetEventRegister(e), HXK_EXISTS) << e;

  EXPECT_EQ(ozn_Crc32IsInitialized, 1);
  EXPECT_EQ(gCrc32SlicingTable[0][1], 0xF26B8303u);
  // The standard CRC-32C check value, which depends on many table entries and not just the one
  // tested above.
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  // Each further table carries an entry through one more zero byte: shift it right by 8 and fold
  // in the first table's entry for the byte shifted out, here the low byte 0x03 of 0xF26B8303.
  EXPECT_EQ(gCrc32SlicingTable[1][1], (0xF26B8303u >> 8) ^ gCrc32SlicingTable[0][0x03]);
  // The shift tables are examined only when the CRC instructions are reported as supported.
  // Shifting zero gives zero, and two different distances must not share a table.
  if (ozn_Crc32InstructionsSupported) {
    EXPECT_EQ(crc32Shift21[0][0], 0u);
    EXPECT_NE(crc32Shift21[0][1], 0u);
    EXPECT_NE(crc32Shift21[0][1], crc32Shift170[0][1]);
  }
}

// Lines name the function and line; failures carry QEV and the status's low
// 16 bits; misuse of the lock helpers creates nothing.
TEST_F(CoreTest, LockHelpersRefuseMisuseInTheCoreLogForm) {
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "core-test");
  hp.max = 1 << 20;
  hxk_HeapID heap;
  ASSERT_EQ(hxk_HeapCreate(&hp, &heap), HXK_OK);
  ozn_LockCreateRecord rec{OZN_LockGetDomainID(), 0, heap};
  ozn_Spinlock lock = OZN_INVALID_LOCK;
  // Two separate refusals: rank 0 with a good record, then a good rank with no record. Neither may
  // write to lock.
  EXPECT_EQ(ozn_SpinlockCreate("t", 0, &rec, &lock), HXK_BAD_PARAM);
  EXPECT_EQ(ozn_SpinlockCreateRW("t", 5, nullptr, &lock), HXK_BAD_PARAM);
  EXPECT_EQ(lock, OZN_INVALID_LOCK);
  auto bad = Lines("invalid spinlock parameters: t");
  ASSERT_EQ(bad.size(), 1u);
  // The source line is matched as any digits, so edits to the core that move the call do not break
  // this test.
  EXPECT_TRUE(std::regex_match(bad[0], std::regex(R"(oznt-core: ozn_SpinlockCreate:\d+: \[ozn@32473 comp="ozn-qev" )"
                                                  R"(subcomp="core" errorCode="QEV7"\]invalid spinlock parameters: t)")))
      << bad[0];
  EXPECT_EQ(Lines("invalid spinlock_rw parameters: t").size(), 1u);

  ASSERT_EQ(ozn_SpinlockCreateRW("core-test-rw", 40, &rec, &lock), HXK_OK);
  hxk_SpinlockWriteLock(reinterpret_cast<hxk_Spinlock>(lock));
  hxk_SpinlockWriteUnlock(reinterpret_cast<hxk_Spinlock>(lock));
  // Destroying resets the handle to OZN_INVALID_LOCK, so the second call finds nothing to destroy
  // and only logs, without an errorCode.
  ozn_SpinlockDestroy(&lock);
  EXPECT_EQ(lock, OZN_INVALID_LOCK);
  ozn_SpinlockDestroy(&lock);
  auto invalid = Lines("the spinklock is invalid");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].find("errorCode"), std::string::npos);
  EXPECT_EQ(hxk_HeapDestroy(heap), HXK_OK);
}

// The whole rank table hangs off the platform ranks in table order: a probe
// at every rank, on a leaf and an uplink, input and output, runs in it.
struct Probe {
  // Owns the text, because the insert properties receive a bare c_str() pointer to it.
  std::string rank;
  Names* log;
};
// Records its rank and leaves the packet list untouched, so the packet is still there for the
// probes that follow.
HXK_ReturnStatus ProbeFn(hxk_IOChainHandle, hxk_SwitchPortID, hxk_PktList*, void* priv) {
  auto* p = static_cast<Probe*>(priv);
  p->log->push_back(p->rank);
  return HXK_OK;
}

// The core's ranks carry the build number, as in LAT_INPUT.15945993; the platform's own ranks do
// not. Works on a copy of the list.
Names Versioned(Names names) {
  for (auto& n : names) n += ".15945993";
  return names;
}

TEST_F(CoreTest, ProbeAtEveryRankRunsInTheGlobalOrder) {
  Names order;
  // Appends one platform rank followed by the core's ranks that hang off it, so the sequence of
  // calls below is itself the expected order.
  auto group = [&](const char* base, Names ranks) {
    order.push_back(base);
    for (auto& r : Versioned(ranks)) order.push_back(r);
  };
  group("INPUT", {"LAT_INPUT", "QUILLAN_LEAF_INPUT", "QUILLAN_UPLINK_INPUT", "TF_LEAF_INPUT", "KCP_INPUT",
                  "VSWITCH_MIRROR_INPUT", "SWSEC_INPUT"});
  group("OVERLAY_INPUT", {"PELIX_PROXY_INPUT", "SPF_SVM_INPUT", "PELIX_GVM_INPUT_PRE", "SPF_GVM_INPUT",
                          "PELIX_GVM_INPUT_POST", "OZNT_SVCPORT_LF_IP", "DUV_INPUT", "IPFIX_INPUT", "FC_INPUT",
                          "GNL2_UPLINK_INPUT", "GNL2_LEAF_OUTPUT"});
  group("UPLINK_SW_LRO", {"OZNT_SVCPORT_UL_IP"});
  group("PRE_FILTER", {"GNL2_INPUT", "FC_LEAF_OUTPUT", "IPFIX_LEAF_OUTPUT", "DUV_LEAF_OUTPUT"});
  // No core rank hangs here, yet the platform rank still takes its place in the order.
  group("POST_INPUT", {});
  group("POST_QUEUE", {"OZNT_SVCPORT_LF_OP", "OZNT_SVCPORT_UL_OP", "GNL2_UPLINK_OUTPUT", "FC_UPLINK_OUTPUT",
                       "IPFIX_UPLINK_OUTPUT", "DUV_UPLINK_OUTPUT"});
  group("PRE_TERMINAL", {"SWSEC_OUTPUT", "SPF_SVM_OUTPUT", "PELIX_PROXY_OUTPUT", "PELIX_GVM_OUTPUT_PRE",
                         "SPF_GVM_OUTPUT", "PELIX_GVM_OUTPUT_POST", "TF_LEAF_OUTPUT", "QUILLAN_LEAF_OUTPUT",
                         "QUILLAN_UPLINK_OUTPUT", "KCP_OUTPUT", "LAT_OUTPUT"});
  auto& sw = hxk::net::Switch::Get();
  ASSERT_EQ(sw.RankOrder(), order);

  // The callback releases the packets handed to it; without that the live packet count at the end
  // would not reach zero.
  hxk_Portset* ps = sw.CreatePortset("vs0", [](hxk_SwitchPortID, hxk_PktList* l) { hxk_PktListReleaseAllPkts(l); });
  hxk_SwitchPortID leaf = sw.ConnectPort(ps, {"vm1.eth0", false, nullptr});
  hxk_SwitchPortID uplink = sw.ConnectPort(ps, {"uplink1", true, nullptr});
  Names log;
  std::vector<Probe> probes;
  probes.reserve(order.size());
  // Probes are inserted last rank first, so a switch that ran them in insertion order would fail
  // the comparison. The vector must not grow after this loop, since the chains are given pointers
  // into it.
  for (auto it = order.rbegin(); it != order.rend(); ++it) probes.push_back({*it, &log});
  for (hxk_SwitchPortID port : {leaf, uplink}) {
    for (uint32_t chain : {HXK_IOCHAIN_INPUT, HXK_IOCHAIN_OUTPUT}) {
      SCOPED_TRACE(std::to_string(port) + "/" + std::to_string(chain));
      for (auto& p : probes) {
        hxk_IOChainInsertProps props{0, port, "probe", chain, 1, p.rank.c_str(), ProbeFn, nullptr, &p};
        hxk_IOChainHandle h;
        ASSERT_EQ(hxk_IOChainInsert(&props, &h), HXK_OK) << p.rank;
      }
      hxk_PktList l;
      hxk_PktListInit(&l);
      hxk_Pkt* pkt;
      ASSERT_EQ(hxk_PktAlloc(60, &pkt), HXK_OK);
      hxk_PktListAppendPkt(&l, pkt);
      // Each port and chain pair gets its own set of probes and one packet, so a cleared log must
      // end up holding every rank exactly once.
      log.clear();
      if (chain == HXK_IOCHAIN_INPUT) hxk_PortInput(port, &l);
      else hxk_PortOutput(port, &l, 1);
      EXPECT_EQ(log, order);
    }
  }
  sw.DestroyPortset(ps);
  EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0);
}

TEST_F(CoreTest, UnloadLeavesNothingBehind) {
  ASSERT_EQ(host().unload("oznt-core"), HXK_OK);
  EXPECT_TRUE(host().liveHeaps().empty());
  // Seven is the number of platform ranks that head the groups in the rank test.
  EXPECT_EQ(hxk::net::Switch::Get().RankOrder().size(), 7u) << "only the platform's ranks";
  hxk_PktAttrHandle h;
  EXPECT_EQ(hxk_PktAttrFind("com.talvor.ozn.15945993", &h), HXK_NOT_FOUND);
  for (const char* e : kEvents) {
    // Success proves the name was free; it is given back at once so the check leaves nothing
    // registered.
    EXPECT_EQ(hxk_NetEventRegister(e), HXK_OK) << e;
    EXPECT_EQ(hxk_NetEventUnregister(e), HXK_OK);
  }
}

// A load that fails at the events step undoes every earlier step.
TEST_F(CoreTest, FailedLoadLeavesNothingBehind) {
  // The fixture's load succeeded, so the core has to go before a second load can be made to fail.
  ASSERT_EQ(host().unload("oznt-core"), HXK_OK);
  // Taking one of the core's event names beforehand makes its own registration of that name fail.
  ASSERT_EQ(hxk_NetEventRegister("com.talvor.ozn.vswitch.deactivate.15945993"), HXK_OK);
  host().clearLog();
  EXPECT_NE(host().load("oznt-core"), HXK_OK);
  EXPECT_FALSE(host().isLoaded("oznt-core"));
  // The text stops before the status, so only the event name is pinned down.
  EXPECT_EQ(LogCount("Failed to register event com.talvor.ozn.vswitch.deactivate.15945993 : "), 1u);
  EXPECT_TRUE(host().liveHeaps().empty());
  EXPECT_EQ(hxk::net::Switch::Get().RankOrder().size(), 7u);
  hxk_PktAttrHandle h;
  EXPECT_EQ(hxk_PktAttrFind("com.talvor.ozn.spf", &h), HXK_NOT_FOUND);
  for (const char* e : kEvents) {
    EXPECT_EQ(hxk_NetEventRegister(e), HXK_OK) << e;
    EXPECT_EQ(hxk_NetEventUnregister(e), HXK_OK);
  }
}

}  // namespace
}  // namespace ozn::core::testing
