// The module's start-up and its support routines on a host of the test's
// own: a failure at every start-up step, heap sizing, the memory tracker,
// the log throttles, the control-plane world and the engine's error numbers
// as device statuses.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lumo_cpworld.h"
#include "lumo_device.h"
#include "lumo_init.h"
#include "lumo_log.h"
#include "lumo_logchannel.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"
#include "lumo_mem.h"
#include "lumo_port.h"
#include "lumo_thresh.h"
#include "lumo_pf/pf_kern.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

// Runs the module on a simulated host and checks what it returns, what it leaves on that host and
// what it logs. Tests that need a running module call Start(), which also arms the stop in
// TearDown; the start-up and heap-size tests call the functions under test directly. Time moves by
// host().advance(), so CPU use and log windows come out as exact figures. The control-plane test
// alone depends on a second thread, which it holds and releases through HeldLink.
constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

class LumoSupportTest : public hxk::testing::HostFixture {
 protected:
  // A failed ASSERT returns from this helper alone, so started_ stays false and TearDown does not
  // stop a module that never came up.
  void Start() {
    LumoStartParams p;
    p.purgeWorld = false;
    ASSERT_EQ(LumoStart(p), HXK_OK);
    started_ = true;
  }
  // The module stops first, while the host still exists; the inner block ends the host scope
  // before the base fixture takes the host down.
  void TearDown() override {
    if (started_) {
      hxk::Host::Scope scope(host());
      LumoStop(false);
    }
    HostFixture::TearDown();
  }
  bool started_ = false;
};

// Whatever step fails, the start leaves no heap, world, channel or leak, and
// answers the loader as init_module must; a full start and stop leaves no
// heap either.
TEST_F(LumoSupportTest, AFailureAtEveryStepLeavesNothingBehind) {
  hxk::Host::Scope scope(host());
  size_t n = 0;
  const char* const* steps = LumoStartSteps(&n);
  // Guards the loop below: with an empty step list it would pass without checking anything.
  ASSERT_GT(n, 10u);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(steps[i]);
    LumoStartParams p;
    p.device = true;
    p.failStep = steps[i];
    int result = 0;
    EXPECT_NE(LumoStart(p, &result), HXK_OK);
    // Steps 0, 1 and 2 answer -1, and from index 3 on the answer is 1. A step added ahead of the
    // module heap moves this boundary.
    EXPECT_EQ(result, i <= 2 ? -1 : 1) << "before or after the module heap";
    EXPECT_TRUE(host().liveHeaps().empty());
    EXPECT_TRUE(host().liveWorlds().empty());
    // Checked inside the loop, so that what a failed start leaves is reported under the step that
    // caused it and not under a later one.
    EXPECT_TRUE(host().takeLeaks().empty());
    EXPECT_FALSE(std::filesystem::exists(root() / "logchannel" / "dfwpktlogchannel_ozn"));
    EXPECT_FALSE(std::filesystem::exists(root() / "dev" / "ozn-lumo"));
    EXPECT_FALSE(std::filesystem::exists(root() / "dev" / "ozn-lumo-pelix"));
  }
  LumoStartParams p;
  p.device = true;
  ASSERT_EQ(LumoStart(p), HXK_OK);
  EXPECT_EQ(host().liveHeaps().size(), size_t(LUMO_NUM_HEAPS));
  LumoStop(false);
  EXPECT_TRUE(host().liveHeaps().empty()) << "no heap bytes after the stop";
  EXPECT_TRUE(host().liveWorlds().empty());
}

TEST_F(LumoSupportTest, HeapSizesFollowTheHostsTier) {
  hxk::Host::Scope scope(host());
  struct Case {
    const char* what;
    uint64_t min, max, phys;
    uint32_t type;
    HXK_ReturnStatus want;
    uint64_t min_after, max_after;
  };
  // The tier changes sizes left at their defaults: on 16 GiB a module maximum of 256 MiB becomes
  // 512, but beside a minimum of 16 MiB the same 256 stays. The bounds sit exactly on their edges:
  // 0xC0000000 is refused and one byte less is taken, a maximum equal to physical memory is
  // refused, and exactly 8 GiB still belongs to the smaller tier, where 128 MiB becomes 64.
  const Case cases[] = {
      {"defaults on 16 GiB", 8 * kMiB, 256 * kMiB, 16 * kGiB, LUMO_HEAP_MODULE, HXK_OK, 8 * kMiB, 512 * kMiB},
      {"rules defaults on 16 GiB", 8 * kMiB, 128 * kMiB, 16 * kGiB, LUMO_HEAP_RULES, HXK_OK, 8 * kMiB, 128 * kMiB},
      {"defaults on exactly 8 GiB", 8 * kMiB, 128 * kMiB, 8 * kGiB, LUMO_HEAP_RULES, HXK_OK, 8 * kMiB, 64 * kMiB},
      {"defaults above 128 GiB", 8 * kMiB, 128 * kMiB, 256 * kGiB, LUMO_HEAP_RULES, HXK_OK, 8 * kMiB,
       3070 * kMiB},
      {"a minimum of the user's", 16 * kMiB, 256 * kMiB, 16 * kGiB, LUMO_HEAP_MODULE, HXK_OK, 16 * kMiB,
       256 * kMiB},
      {"3 GiB is too much", 8 * kMiB, 0xC0000000ull, 16 * kGiB, LUMO_HEAP_MODULE, HXK_FAILURE, 0, 0},
      {"just below 3 GiB", 8 * kMiB, 0xBFFFFFFFull, 16 * kGiB, LUMO_HEAP_MODULE, HXK_OK, 8 * kMiB, 0xBFFFFFFFull},
      {"minimum above maximum", 64 * kMiB, 32 * kMiB, 16 * kGiB, LUMO_HEAP_MODULE, HXK_FAILURE, 0, 0},
      {"maximum at physical memory", 8 * kMiB, 1 * kGiB, 1 * kGiB, LUMO_HEAP_MODULE, HXK_FAILURE, 0, 0},
  };
  for (const Case& c : cases) {
    // Copies, because the call writes the adjusted sizes back through its pointers and the table
    // is const.
    uint64_t min = c.min, max = c.max;
    ASSERT_EQ(LUMOCheckAdjustHeapValues(&min, &max, c.phys, c.type), c.want) << c.what;
    // After a refusal the sizes are not compared, so the zeros in those rows carry no meaning.
    if (c.want != HXK_OK) continue;
    EXPECT_EQ(min, c.min_after) << c.what;
    EXPECT_EQ(max, c.max_after) << c.what;
  }
  // The text names both sizes, so of all the rows only the one with the 16 MiB minimum can produce
  // it.
  EXPECT_EQ(LogCount("Using user defined values for lumo-module heap size : (16MB, 256MB)"), 1u);
}

TEST_F(LumoSupportTest, TheTrackerCountsEveryAccountedBlock) {
  Start();
  hxk::Host::Scope scope(host());
  uint64_t base_use = 0, base_alloc = 0, base_free = 0;
  // Start-up may already have used this heap, so the checks below compare against these figures
  // and not against zero.
  ASSERT_EQ(lumo_memtrack_get_stat(LUMO_HEAP_STATE, &base_use, &base_alloc, &base_free), 0);
  void* p = LUMOAllocFromHeap(gLumo.stateHeap, 100);
  ASSERT_NE(p, nullptr);
  // Byte 99 is the last of the 100 asked for, so the clearing is seen to reach the end of the
  // block.
  EXPECT_EQ(static_cast<uint8_t*>(p)[99], 0) << "zeroed";
  LUMOFreeFromHeap(gLumo.stateHeap, p);
  uint64_t use = 0, alloc = 0, freed = 0;
  lumo_memtrack_get_stat(LUMO_HEAP_STATE, &use, &alloc, &freed);
  EXPECT_EQ(use, base_use);
  EXPECT_EQ(alloc, base_alloc + 1);
  EXPECT_EQ(freed, base_free + 1);
  lumo_heap_usage u{};
  u.heap_id = reinterpret_cast<uintptr_t>(gLumo.stateHeap);
  lumo_memtrack_get_usage(&u);
  // The block is already freed here: the high mark keeps the peak, while the bytes in use are back
  // at their base.
  EXPECT_GE(u.hwm_bytes, 100u);
  EXPECT_EQ(u.overhead, 8u);

  // An overwritten header is refused and counts nothing; the block still goes.
  p = LUMOAlloc(32);
  ASSERT_NE(p, nullptr);
  lumo_memtrack_get_stat(LUMO_HEAP_MODULE, nullptr, &alloc, &freed);
  // The tracker's header lies directly before the pointer handed out, and its 8 bytes are the
  // overhead reported above.
  reinterpret_cast<lumo_memtrack_hdr*>(static_cast<uint8_t*>(p) - 8)->magic = 0x12345678;
  LUMOFree(p);
  uint64_t alloc2 = 0, freed2 = 0;
  lumo_memtrack_get_stat(LUMO_HEAP_MODULE, nullptr, &alloc2, &freed2);
  EXPECT_EQ(freed2, freed);
  // alloc was read after the allocation, so equality means that the refused free touched neither
  // counter.
  EXPECT_EQ(alloc2, alloc);
  EXPECT_EQ(LogCount("ERROR in memtrack_delete, e->mag_no = 0x12345678"), 1u);

  // A block still held shows at the check.
  p = LUMOAllocFromHeap(LUMOFqdnHeapID, 16);
  lumo_memtrack_check_empty(LUMO_NUM_HEAPS);
  // mem_in_use is the 16 bytes requested, without the 8 of the header. The block must be freed
  // after this check, or there would be nothing to report.
  EXPECT_EQ(LogCount("Heap lumo-fqdn, alloc = 1, free = 0, mem_in_use = 16"), 1u);
  LUMOFreeFromHeap(LUMOFqdnHeapID, p);

  hxk_HeapID state = nullptr, rules = nullptr;
  // The agent's name picks the pair of heaps: this one gets the pelix heaps, the other name below
  // the ordinary state and rules heaps.
  LUMOInitAgentHeaps("talvor-si", &state, &rules);
  EXPECT_EQ(LUMOHeapGetType(state), uint32_t(LUMO_HEAP_PELIX_STATE));
  EXPECT_EQ(LUMOHeapGetType(rules), uint32_t(LUMO_HEAP_PELIX_RULES));
  LUMOInitAgentHeaps("talvor-sfw", &state, &rules);
  EXPECT_EQ(LUMOHeapGetType(state), uint32_t(LUMO_HEAP_STATE));
  EXPECT_EQ(LUMOHeapGetType(rules), uint32_t(LUMO_HEAP_RULES));
  // The address of a local variable is no heap handle, and the lookup answers all ones for it.
  EXPECT_EQ(LUMOHeapGetType(reinterpret_cast<hxk_HeapID>(&state)), 0xFFFFFFFFu);
  // LUMO_NUM_HEAPS is one past the last heap type: the statistics call refuses it with -1, and the
  // dump hands the same number back.
  EXPECT_EQ(lumo_memtrack_get_stat(LUMO_NUM_HEAPS, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(lumo_memtrack_dump(LUMO_NUM_HEAPS), uint32_t(LUMO_NUM_HEAPS));
  // Starts non-null so that the null check after the refused call proves the call cleared it.
  LumoHashTable* t = reinterpret_cast<LumoHashTable*>(1);
  EXPECT_EQ(LUMOHashAllocKeySize(gLumo.moduleHeap, 3, 0, 8, 8, &t), HXK_BAD_PARAM);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(LUMOHashAllocKeySize(gLumo.moduleHeap, 0, 0, 8, 8, &t), HXK_BAD_PARAM);
  ASSERT_EQ(LUMOHashAlloc(gLumo.moduleHeap, 16, 0, 8, &t), HXK_OK);
  // The mask is the bucket count less one, 16 - 1 = 15, which picks a bucket properly only for
  // powers of two; 3 and 0 were refused above.
  EXPECT_EQ(t->mask, 15u);
  // An empty bucket points to itself, not to null, so a walk ends on coming back to the bucket.
  EXPECT_EQ(t->buckets[3].next, &t->buckets[3]);
  LUMOHashRelease(t);
}

// A port's MAC and vif id: one that fits with its NUL, one that does not,
// and a port without one.
TEST_F(LumoSupportTest, PortsGiveTheirMacAndVifId) {
  Start();
  hxk::Host::Scope scope(host());
  hxk::net::PortsetOptions o;
  o.name = "ps1";
  o.gnsId = "gns-1";
  hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o, [](hxk_PortID, hxk_PktList* list) {
    hxk_PktListReleaseAllPkts(list);
  });
  ASSERT_NE(ps, nullptr);
  auto connect = [&](const char* name, uint8_t last) {
    hxk::net::PortOptions po{name, false, nullptr};
    po.mac = {0x02, 0, 0, 0, 0, last};
    return hxk::net::Switch::Get().ConnectPort(ps, po);
  };
  const char* key = "com.talvor.port.extraConfig.vnic.external.id";
  hxk_PortID fits = connect("vm1", 1), too_long = connect("vm2", 2), none = connect("vm3", 3);
  std::string vif47(47, 'v'), vif48(48, 'w');
  // The lengths count the NUL: 47 characters make 48 bytes, which fit, and 48 characters make 49,
  // which do not.
  hxk_GNSPortDataSet(fits, key, vif47.c_str(), 48, HXK_GNS_PROP_OPAQUE);
  hxk_GNSPortDataSet(too_long, key, vif48.c_str(), 49, HXK_GNS_PROP_OPAQUE);
  char vif[kLumoVifIdSize];
  ASSERT_EQ(LUMOGetVifID(fits, vif), HXK_OK);
  EXPECT_EQ(std::string(vif), vif47);
  EXPECT_EQ(LUMOGetVifID(too_long, vif), HXK_FAILURE);
  // The buffer still held the first port's id from the call before, so a failure must wipe it and
  // not leave another port's id behind.
  EXPECT_EQ(vif[0], 0) << "cleared";
  EXPECT_NE(LUMOGetVifID(none, vif), HXK_OK);
  EXPECT_EQ(LogCount("Could not find vif id for switch port"), 1u);
  uint8_t mac[6];
  ASSERT_EQ(LUMOGetMAC(mac, fits), HXK_OK);
  EXPECT_EQ(mac[5], 1);
  EXPECT_EQ(LUMO_PortsetLockAcquireByPortID(fits, 1, nullptr), HXK_FAILURE);
  EXPECT_EQ(LUMO_PortsetAcquireByPortID(fits, 1, nullptr), HXK_OK);
  hxk::net::Switch::Get().Reset();
  host().drainEvents();
}

// The CPU use is the run time the classes added since the last reading,
// over the CPUs they ran on and the time gone by.
TEST_F(LumoSupportTest, CpuUseCountsTheWorkSinceTheLastReading) {
  Start();
  hxk::Host::Scope scope(host());
  LumoThresholds t{};
  // This first reading only sets the starting point; otherwise work done during start-up would
  // count in the next one.
  ASSERT_EQ(LUMOThresholdGet(&t), HXK_OK);
  host().advance(std::chrono::milliseconds(10));
  t = {};
  ASSERT_EQ(LUMOThresholdGet(&t), HXK_OK);
  EXPECT_EQ(t.cpu_usage, 0) << "no work in between";
  EXPECT_EQ(t.cpu, 100);
  EXPECT_EQ(t.third, 100000u);
  // The run time is in microseconds: 2500 of the 10000 that pass before the next reading make 25
  // percent.
  LumoRuntimeAdd(LUMO_RUNTIME_IOCTL, 2500);
  host().advance(std::chrono::milliseconds(10));
  t = {};
  ASSERT_EQ(LUMOThresholdGet(&t), HXK_OK);
  EXPECT_EQ(t.cpu_usage, 25) << "2.5 ms of 10 on one CPU";
  EXPECT_EQ(LUMOThresholdGet(nullptr), HXK_FAILURE);
}

// Before a second copy loads, writes stop silently; the unregister frees
// both names, and the new copy's channels can be made under them again.
TEST_F(LumoSupportTest, ChannelsHandOverTheirNamesForADualLoad) {
  Start();
  hxk::Host::Scope scope(host());
  const auto dir = root() / "logchannel";
  ASSERT_TRUE(std::filesystem::exists(dir / "dlbAccessLogChannel_ozn"));
  // Out of order on purpose: without the clean-up first, the unregister only logs and leaves the
  // channels in place.
  LUMOLoggerPreDualLoadUnregister();
  EXPECT_EQ(LogCount("lumo pre dual load cleanup is false"), 1u) << "nothing freed before the clean-up";
  LUMOLoggerPreDualLoadCleanup();
  log_nothrottle_dlb("line\n", 5, 0);
  EXPECT_EQ(LogCount("dlbAccessLogChannel not found."), 0u) << "dropped without a word";
  LUMOLoggerPreDualLoadUnregister();
  EXPECT_FALSE(std::filesystem::exists(dir / "dfwpktlogchannel_ozn"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dlbAccessLogChannel_ozn"));
  log_nothrottle_dlb("line\n", 5, 0);
  // With the names gone but no clean-up pending, a write complains again; the count of one also
  // shows that the earlier write stayed silent.
  EXPECT_EQ(LogCount("dlbAccessLogChannel not found."), 1u);
  ASSERT_EQ(LumoLogChannelsCreate(false), HXK_OK);
  EXPECT_TRUE(std::filesystem::exists(dir / "dfwpktlogchannel_ozn"));
  EXPECT_TRUE(std::filesystem::exists(dir / "dlbAccessLogChannel_ozn"));
  EXPECT_EQ(LumoLogChannelsCreate(false), HXK_OK) << "channels there stay";
}

// A window lets its budget through and drops the rest until it ends; the
// first line after it opens the next.
TEST_F(LumoSupportTest, ThrottledLogsKeepTheirBudget) {
  Start();
  hxk::Host::Scope scope(host());
  for (int i = 0; i < 25; ++i) hxk_LogLevel(LUMOLogThrottled, 0, "control line %d\n", i);
  for (int i = 0; i < 60; ++i) hxk_LogLevel(LUMOPelixLogDatapathThrottled, 0, "pelix line %d\n", i);
  EXPECT_EQ(LogCount("control line"), 20u);
  EXPECT_EQ(LogCount("control line 19"), 1u);
  EXPECT_EQ(LogCount("pelix line"), 50u);
  host().advance(std::chrono::seconds(3));
  hxk_LogLevel(LUMOLogThrottled, 0, "control line after\n");
  EXPECT_EQ(LogCount("control line after"), 1u);
}

// Every engine number the commands return, and statuses passing through.
TEST(LumoEngineStatusTest, EachEngineNumberHasItsStatus) {
  // Several numbers share a status, as 5, 22 and 99 do with 0xbad0001, so a status cannot be
  // turned back into its number. The last two entries are statuses already and come out unchanged.
  const std::pair<uint32_t, uint32_t> table[] = {
      {0, 0},           {5, 0xbad0001},  {12, 0xbad0014},        {13, 0xbad005a},
      {16, 0xbad0004},  {17, 0xbad0005}, {19, 0xbad0003},        {22, 0xbad0001},
      {28, 0xbad0006},  {45, 0xbad0020}, {87, 0xbad0003},        {99, 0xbad0001},
      {0xbad0014, 0xbad0014}, {0xbad00db, 0xbad00db},
  };
  for (auto [err, status] : table) EXPECT_EQ(uint32_t(LumoEngineStatus(err)), status) << err;
}

// A link that holds its first send until released.
struct HeldLink {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool release = false;
  static inline bool entered = false;
  static inline std::vector<std::string> sent;
  static bool Up() { return true; }
  static HXK_ReturnStatus Send(const uint8_t* m, uint32_t len) {
    std::unique_lock<std::mutex> hold(mu);
    entered = true;
    cv.notify_all();
    // Waiting gives up mu, which lets the test see entered and later set release. Once release is
    // true, later sends pass straight through.
    cv.wait(hold, [] { return release; });
    sent.emplace_back(reinterpret_cast<const char*>(m), len);
    cv.notify_all();
    return HXK_OK;
  }
};

// The message is copied without a NUL; its length alone says where it ends.
LumoCpTask* Task(uint32_t type, const std::string& text) {
  LumoCpTask* t = LumoCpTaskAlloc(type, uint32_t(text.size()));
  memcpy(t->message, text.data(), text.size());
  return t;
}

TEST_F(LumoSupportTest, TheControlPlaneWorldSendsInOrderAndRefusesOverflow) {
  Start();
  hxk::Host::Scope scope(host());
  // Start-up attaches the agent's link; this test brings its own.
  LumoCpWorldAttachLink(nullptr);
  EXPECT_EQ(LumoCpWorldPostTask(Task(0, "early")), HXK_NOT_READY) << "no link yet";
  // One send function for each task type, 0 and 1. Type 2 has no entry and is refused below.
  static const LumoCpLink link = {HeldLink::Up, {HeldLink::Send, HeldLink::Send}};
  LumoCpWorldAttachLink(&link);
  EXPECT_EQ(LumoCpWorldPostTask(Task(2, "bad")), HXK_NOT_SUPPORTED);
  ASSERT_EQ(LumoCpWorldPostTask(Task(0, "first")), HXK_OK);
  {
    std::unique_lock<std::mutex> hold(HeldLink::mu);
    // Without this wait "first" might still sit in the queue and take a slot, and the last post of
    // the loop below would be refused.
    ASSERT_TRUE(HeldLink::cv.wait_for(hold, std::chrono::seconds(30), [] { return HeldLink::entered; }));
  }
  // The world holds "first" in its send: the queue fills behind it.
  for (int i = 0; i < int(LUMO_CP_QUEUE_MAX); ++i) {
    // Alternating the types shows that the order holds across both, not just within one.
    ASSERT_EQ(LumoCpWorldPostTask(Task(i % 2, "t" + std::to_string(i))), HXK_OK) << i;
  }
  EXPECT_EQ(LumoCpWorldPostTask(Task(0, "overflow")), HXK_LIMIT_EXCEEDED);
  {
    std::lock_guard<std::mutex> hold(HeldLink::mu);
    HeldLink::release = true;
    HeldLink::cv.notify_all();
  }
  {
    std::unique_lock<std::mutex> hold(HeldLink::mu);
    // "first" and the 1024 queued tasks make 1025 sends; the refused "overflow" must not be among
    // them. On a timeout the size check below reports how many arrived.
    HeldLink::cv.wait_for(hold, std::chrono::seconds(30), [] { return HeldLink::sent.size() == 1 + LUMO_CP_QUEUE_MAX; });
  }
  ASSERT_EQ(HeldLink::sent.size(), 1 + LUMO_CP_QUEUE_MAX);
  EXPECT_EQ(HeldLink::sent[0], "first");
  EXPECT_EQ(HeldLink::sent[1], "t0");
  EXPECT_EQ(HeldLink::sent.back(), "t1023");
  LumoCpWorldAttachLink(nullptr);
}

}  // namespace
}  // namespace lumo::testing
