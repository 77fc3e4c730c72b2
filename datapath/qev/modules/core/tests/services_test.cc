/*
 * Tests the core module's small services: data slots on ports and portsets, calls deferred past an
 * RCU grace period, and the helper and timer queues. Callbacks leave their results in globals,
 * which a test clears before the step it checks. Work that completes later is waited for first, by
 * draining events after a disconnect or by a barrier after deferred calls. Much of the rest pairs
 * a refused argument with a nearby accepted one to pin down the limits.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "datapath/qev/modules/core/tests/core_fixture.h"
#include "hxk/port.h"
#include "hxk/port_host.h"

namespace ozn::core::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::pair<int, hxk_SwitchPortID>> g_disconnects;
// The callback receives just the port, so a separate instance per slot number is what tells the
// test which slot fired.
template <int N>
void OnDisconnect(hxk_SwitchPortID port) {
  g_disconnects.push_back({N, port});
}

TEST_F(CoreTest, PortDataSlotsAndDisconnect) {
  auto& sw = hxk::net::Switch::Get();
  hxk_Portset* ps = sw.CreatePortset("vs0");
  hxk_SwitchPortID port = sw.ConnectPort(ps, {"vm1.eth0", false, nullptr});
  uint64_t v = 0;
  host().clearLog();
  EXPECT_EQ(ozn_PortVoltaliteDataGet(port, 5, &v), HXK_NOT_FOUND);
  EXPECT_TRUE(host().logLines().empty()) << "a miss is not logged";
  // Slot 13 is out of range, while 5 and 9 below are accepted.
  EXPECT_EQ(ozn_PortVoltaliteDataSet(port, 13, 1, nullptr), HXK_BAD_PARAM);
  ASSERT_EQ(ozn_PortVoltaliteDataSet(port, 9, 0x99, OnDisconnect<9>), HXK_OK);
  ASSERT_EQ(ozn_PortVoltaliteDataSet(port, 5, 0x55, OnDisconnect<5>), HXK_OK);
  ASSERT_EQ(ozn_PortVoltaliteDataGet(port, 9, &v), HXK_OK);
  EXPECT_EQ(v, 0x99u);
  ASSERT_EQ(ozn_PortVoltaliteDataUnset(port, 5), HXK_OK);
  EXPECT_EQ(ozn_PortVoltaliteDataUnset(port, 5), HXK_NOT_FOUND);
  g_disconnects.clear();
  sw.DisconnectPort(port);
  // Disconnect callbacks arrive through the event queue, so it must be drained before the list is
  // compared.
  host().drainEvents();
  EXPECT_EQ(g_disconnects, (std::vector<std::pair<int, hxk_SwitchPortID>>{{9, port}}))
      << "only the slot still set calls back";

  EXPECT_EQ(ozn_PortsetVolatileDataSet(ps, 3, 1), HXK_BAD_PARAM);
  ASSERT_EQ(ozn_PortsetVolatileDataSet(ps, 2, 0x22), HXK_OK);
  ASSERT_EQ(ozn_PortsetVolatileDataGet(ps, 2, &v), HXK_OK);
  EXPECT_EQ(v, 0x22u);
  ASSERT_EQ(ozn_PortsetVolatileClear(ps), HXK_OK);
  EXPECT_EQ(ozn_PortsetVolatileDataGet(ps, 2, &v), HXK_NOT_FOUND);
  ASSERT_EQ(ozn_PortsetVolatileDataSet(ps, 0, 0x11), HXK_OK);
  sw.DestroyPortset(ps);  // the record goes back to the core heap with it
}

// link must stay the first member: RunDeferred gets its address and casts it straight back to the
// whole object.
struct Deferred {
  uint64_t link = 0;
  int id = 0;
};
std::vector<int> g_ran;
void RunDeferred(uint64_t* node) { g_ran.push_back(reinterpret_cast<Deferred*>(node)->id); }

TEST_F(CoreTest, DeferredCallsRunInOrderAfterAGracePeriod) {
  ozn_RCUCallID id;
  ASSERT_EQ(OZN_RCUDeferredCallRegister(0, RunDeferred, &id), HXK_OK);
  g_ran.clear();
  OZN_RCUDomainBarrier();  // nothing queued: returns after one grace period
  // The queue refers to these stack objects until their callbacks have run, so the barrier must
  // come before they go out of scope.
  Deferred nodes[5];
  for (int i = 0; i < 5; ++i) {
    nodes[i].id = i;
    OZN_RCUCallAfterGracePeriod(id, &nodes[i].link);
  }
  OZN_RCUDomainBarrier();
  EXPECT_EQ(g_ran, (std::vector<int>{0, 1, 2, 3, 4}));
  // Gives the table entry back; otherwise the count below would come to 29.
  OZN_RCUDeferredCallUnregister(id);

  // The barrier's and the multicast domain free's entries are taken, so 30
  // are left.
  std::vector<ozn_RCUCallID> ids;
  ozn_RCUCallID more;
  while (OZN_RCUDeferredCallRegister(0, RunDeferred, &more) == HXK_OK) ids.push_back(more);
  // Two entries in use plus 30 free ones make a table of 32, and the next registration is refused.
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_EQ(OZN_RCUDeferredCallRegister(0, RunDeferred, &more), HXK_NO_MEMORY);
  for (auto i : ids) OZN_RCUDeferredCallUnregister(i);
}

std::atomic<int> g_tasks{0};
void Task(void*) { g_tasks++; }

TEST_F(CoreTest, HelperAndTimerQueuesRefuseWhatIsNotThere) {
  // The 7 is the tag that ozn_HelperCancelTask matches further down.
  ozn_HelperTask task{Task, 0, 0, 7, 0};
  ASSERT_EQ(ozn_HelperPostTask(1, &task), HXK_OK);
  EXPECT_EQ(ozn_HelperPostTask(OZN_HELPER_QUEUE_NONE, &task), HXK_BAD_PARAM);
  ozn_HelperTask nofn{nullptr, 0, 0, 0, 0};
  EXPECT_EQ(ozn_HelperPostTask(0, &nofn), HXK_BAD_PARAM);
  // Clearing also closes the queue: later posts and a second clear are refused.
  ASSERT_EQ(ozn_HelperClearPendingTasks(2), HXK_OK);
  EXPECT_EQ(ozn_HelperPostTask(2, &task), HXK_BAD_PARAM);
  EXPECT_EQ(ozn_HelperClearPendingTasks(2), HXK_BAD_PARAM);
  ozn_HelperQueue dyn;
  EXPECT_EQ(ozn_HelperDynQueueCreate("t", 1, 8, 4, &dyn), HXK_BAD_PARAM);
  // A failed create still writes the output, so the caller does not keep an uninitialised handle.
  EXPECT_EQ(dyn, OZN_HELPER_QUEUE_NONE);
  ASSERT_EQ(ozn_HelperDynQueueCreate("t", 1, 8, 3, &dyn), HXK_OK);
  // A delay of 60 seconds keeps the task pending until the cancel, which therefore reports one
  // task.
  task.delayMs = 60000;
  ASSERT_EQ(ozn_HelperPostTask(dyn, &task), HXK_OK);
  uint32_t cancelled = 0;
  ASSERT_EQ(ozn_HelperCancelTask(dyn, 7, &cancelled), HXK_OK);
  EXPECT_EQ(cancelled, 1u);
  // Queue 1 took a task above, yet it was not made by the dynamic create call, so it cannot be
  // destroyed this way.
  EXPECT_EQ(ozn_HelperDynQueueDestroy(1), HXK_BAD_PARAM);
  EXPECT_EQ(ozn_HelperDynQueueDestroy(dyn), HXK_OK);

  ozn_TimerRecord rec{4, [](void*) {}, 0, 1000, HXK_INVALID_LOCK_DOMAIN_ID, HXK_LOCK_RANK_NONE};
  hxk_Timer timer = 0;
  EXPECT_EQ(ozn_TimerScheduleOneShot(&rec, &timer), HXK_BAD_PARAM) << "static queue 4 was never created";
  ASSERT_EQ(ozn_TimerStaticQueueCreate("TIMER_BFD_QUEUE", 0, 7), HXK_OK);
  // The same record is accepted once it names a queue that exists.
  rec.queue = 7;
  ASSERT_EQ(ozn_TimerSchedulePeriodic(&rec, &timer), HXK_OK);
  EXPECT_EQ(ozn_TimerIsPending(timer), 1u);
  EXPECT_EQ(ozn_TimerCancel(timer, HXK_TRUE), HXK_OK);
  // The result carries either the pending flag or an error status, so a caller must compare with 1
  // rather than test for non-zero.
  EXPECT_EQ(ozn_TimerIsPending(0), static_cast<uint32_t>(HXK_BAD_PARAM));
  ozn_TimerStaticQueueDestroy(7);
  ozn_TimerQueue tq;
  EXPECT_EQ(ozn_TimerDynQueueCreate("t", 2, &tq), HXK_BAD_PARAM);
  ASSERT_EQ(ozn_TimerDynQueueCreate("t", 1, &tq), HXK_OK);
  EXPECT_EQ(ozn_TimerDynQueueDestroy(3), HXK_BAD_PARAM);
  EXPECT_EQ(ozn_TimerDynQueueDestroy(tq), HXK_OK);
}

}  // namespace
}  // namespace ozn::core::testing
