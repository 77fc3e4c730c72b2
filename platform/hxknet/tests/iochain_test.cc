/*
 * Drives packets through the input and output chains of a switch's ports and checks which elements
 * run, in what order, and who ends up owning the frames. Most tests insert probes that append
 * their names to a shared log, send a list in, then compare the log with the expected order and
 * count the frames reaching the portset's dispatch or the port's back end. Others hold a frame
 * inside an element or a dispatch while a second thread removes the element, port or portset,
 * using atomic flags to fix the interleaving. The leak counts taken at tear-down are part of each
 * test, so a list that nobody released fails it.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "hxk/event.h"
#include "platform/hxk/host.h"
#include "platform/hxknet/tests/net_test_support.h"

namespace hxk::net::testing {
namespace {

using Names = std::vector<std::string>;

// State behind one chain element, handed over as its priv pointer. The element keeps the bare
// pointer, so a Probe must stay at its address until the element is removed.
struct Probe {
  std::string name;
  std::vector<std::string>* log;
  int action = 0;  // 0 pass, 1 drop the first packet, 2 fail, 3 remove itself at pre-remove
};

HXK_ReturnStatus ProbeFn(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  auto* p = static_cast<Probe*>(priv);
  // Logged before acting, so a probe that fails still shows up in the log.
  p->log->push_back(p->name);
  // A popped packet belongs to the probe; without this release it would count as leaked at
  // tear-down.
  if (p->action == 1) hxk_PktRelease(hxk_PktListPopFirstPkt(list));
  return p->action == 2 ? HXK_FAILURE : HXK_OK;
}

void PreRemoveFn(hxk_IOChainHandle self, hxk_PortID, void* priv) {
  auto* p = static_cast<Probe*>(priv);
  p->log->push_back("pre-remove " + p->name);
  // Modules often remove their element from here; that must not recurse.
  if (p->action == 3) {
    // The element already counts as removed while its own callback runs, so the nested call finds
    // nothing.
    EXPECT_EQ(hxk_IOChainRemove(self), HXK_NOT_FOUND);
  }
}

// One portset with two ports: a leaf whose output is kept in a MemPort, and an uplink without a
// back end. Frames that survive an input chain are counted in dispatched_ and released.
class IOChainTest : public PacketTest {
 protected:
  // A member, so it exists before SetUp and is still there after TearDown has reset the switch.
  hxk::Host host_;
  void SetUp() override {
    // Goes first: it turns on the debug checks and clears their counters before the portset
    // exists.
    PacketTest::SetUp();
    ps_ = Switch::Get().CreatePortset("ps0", [this](hxk_PortID src, hxk_PktList* list) {
      dispatched_ += hxk_PktListGetCount(list);
      // The dispatch owns the list it is given and must empty it.
      hxk_PktListReleaseAllPkts(list);
    });
    leaf_mem_ = std::make_shared<MemPort>();
    leaf_ = Switch::Get().ConnectPort(ps_, {"vm1.eth0", false, leaf_mem_});
    uplink_ = Switch::Get().ConnectPort(ps_, {"uplink0", true, nullptr});
  }
  // A failed insert is recorded, with the rank in the message, and yields null instead of ending
  // the test.
  hxk_IOChainHandle Insert(hxk_PortID port, uint32_t chain, const std::string& rank, Probe* probe) {
    hxk_IOChainInsertProps props{1, port, probe->name.c_str(), chain, 1, rank.c_str(), ProbeFn, PreRemoveFn, probe};
    hxk_IOChainHandle h = nullptr;
    EXPECT_EQ(hxk_IOChainInsert(&props, &h), HXK_OK) << rank;
    return h;
  }
  // Returns n frames of 64 bytes each; the caller has to hand the list on or release it.
  static hxk_PktList OneFrameList(size_t n = 1) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < n; ++i) hxk_PktListAppendPkt(&l, Frame(64));
    return l;
  }
  // Elements outlive the test body: the ports go at tear-down.
  Probe* P(const std::string& name, int action = 0) {
    probes_.push_back(Probe{name, &log, action});
    return &probes_.back();
  }
  Names log;
  // A deque, because push_back leaves earlier elements where they are; in a vector, growth would
  // invalidate the pointers P has given out.
  std::deque<Probe> probes_;
  hxk_Portset* ps_ = nullptr;
  std::shared_ptr<MemPort> leaf_mem_;
  hxk_PortID leaf_ = 0, uplink_ = 0;
  uint32_t dispatched_ = 0;
};

// Ranks hang off the base ranks in creation order; a probe at every rank on
// both chains of a leaf and an uplink runs in exactly that order.
TEST_F(IOChainTest, ProbesRunInGlobalRankOrder) {
  // Pairs of a new rank and the rank it goes after. Some hang off ranks created a moment earlier,
  // such as C_IN after B_IN after A_IN.
  const std::vector<std::pair<std::string, std::string>> created = {
      {"A_IN", "OVERLAY_INPUT"}, {"B_IN", "A_IN"},       {"C_IN", "B_IN"},  {"D_LRO", "UPLINK_SW_LRO"},
      {"E_FILTER", "PRE_FILTER"}, {"F_QUEUE", "POST_QUEUE"}, {"G_TERM", "PRE_TERMINAL"}, {"H_IN", "INPUT"},
      {"I_IN", "H_IN"},
  };
  for (auto& [r, rel] : created) ASSERT_EQ(hxk_IOChainRankCreate(r.c_str(), rel.c_str(), HXK_IOCHAIN_RANK_AFTER), HXK_OK);
  // A second rank after OVERLAY_INPUT goes behind the chain already there.
  ASSERT_EQ(hxk_IOChainRankCreate("Z_IN", "OVERLAY_INPUT", HXK_IOCHAIN_RANK_AFTER), HXK_OK);
  // The one rank placed before its reference; it must come out at the very front.
  ASSERT_EQ(hxk_IOChainRankCreate("PRE_INPUT", "INPUT", HXK_IOCHAIN_RANK_BEFORE), HXK_OK);
  // A taken name and an unknown reference are refused, and the order checked below shows that
  // neither attempt left a trace.
  EXPECT_EQ(hxk_IOChainRankCreate("A_IN", "INPUT", HXK_IOCHAIN_RANK_AFTER), HXK_EXISTS);
  EXPECT_EQ(hxk_IOChainRankCreate("Q", "NO_SUCH_RANK", HXK_IOCHAIN_RANK_AFTER), HXK_NOT_FOUND);

  // Seven base ranks with the eleven new ones between them. Z_IN stands behind C_IN, not directly
  // behind OVERLAY_INPUT.
  const Names order = {"PRE_INPUT", "INPUT",   "H_IN",       "I_IN",     "OVERLAY_INPUT", "A_IN",
                       "B_IN",      "C_IN",    "Z_IN",       "UPLINK_SW_LRO", "D_LRO", "PRE_FILTER",
                       "E_FILTER",  "POST_INPUT", "POST_QUEUE", "F_QUEUE", "PRE_TERMINAL", "G_TERM"};
  ASSERT_EQ(Switch::Get().RankOrder(), order);

  for (hxk_PortID port : {leaf_, uplink_}) {
    for (uint32_t chain : {HXK_IOCHAIN_INPUT, HXK_IOCHAIN_OUTPUT}) {
      SCOPED_TRACE(std::to_string(port) + " chain " + std::to_string(chain));
      log.clear();
      // Lives for one pass only; every element is removed at the end of the pass, before the
      // probes they point to go.
      std::vector<Probe> probes;
      probes.reserve(order.size());
      // Insert in reverse so insertion order cannot pass for rank order.
      for (auto it = order.rbegin(); it != order.rend(); ++it) probes.push_back({*it, &log});
      std::vector<hxk_IOChainHandle> handles;
      // Starts once the vector is complete, so the addresses handed out no longer change.
      for (auto& p : probes) handles.push_back(Insert(port, chain, p.name, &p));
      hxk_PktList l = OneFrameList();
      if (chain == HXK_IOCHAIN_INPUT) ASSERT_EQ(hxk_PortInput(port, &l), HXK_OK);
      else ASSERT_EQ(hxk_PortOutput(port, &l, 1), HXK_OK);
      EXPECT_EQ(log, order);
      // Leaves only the pre-remove entries to be counted after the removals.
      log.clear();
      for (auto h : handles) ASSERT_EQ(hxk_IOChainRemove(h), HXK_OK);
      EXPECT_EQ(log.size(), order.size()) << "pre-remove runs on removal";
    }
  }
  // One input each on the leaf and the uplink; the outputs do not pass through the dispatch.
  EXPECT_EQ(dispatched_, 2u);
  // Only the leaf's output pass ends in this MemPort.
  EXPECT_EQ(leaf_mem_->Take().size(), 1u);
}

// A rank made after elements are in place still runs at its place; elements
// of one rank run in insertion order.
TEST_F(IOChainTest, RankMadeLaterRunsAtItsPlace) {
  ASSERT_EQ(hxk_IOChainRankCreate("X_IN", "INPUT", HXK_IOCHAIN_RANK_AFTER), HXK_OK);
  Insert(leaf_, HXK_IOCHAIN_INPUT, "POST_INPUT", P("first post"));
  Insert(leaf_, HXK_IOCHAIN_INPUT, "X_IN", P("x"));
  // Squeezed in front of X_IN, which already has an element in the chain.
  ASSERT_EQ(hxk_IOChainRankCreate("Y_IN", "X_IN", HXK_IOCHAIN_RANK_BEFORE), HXK_OK);
  Insert(leaf_, HXK_IOCHAIN_INPUT, "Y_IN", P("y"));
  Insert(leaf_, HXK_IOCHAIN_INPUT, "POST_INPUT", P("second post"));
  Insert(leaf_, HXK_IOCHAIN_INPUT, "INPUT", P("input"));
  hxk_PktList l = OneFrameList();
  ASSERT_EQ(hxk_PortInput(leaf_, &l), HXK_OK);
  // Neither the late rank nor the late insert at INPUT runs last; only the two POST_INPUT probes
  // follow insertion order.
  EXPECT_EQ(log, (Names{"input", "y", "x", "first post", "second post"}));
}

TEST_F(IOChainTest, InputFromResumesAfterTheElement) {
  Insert(leaf_, HXK_IOCHAIN_INPUT, "INPUT", P("first"));
  // The element to resume after. Its probe must not run again, so "second" is missing from the
  // expected log.
  hxk_IOChainHandle mid = Insert(leaf_, HXK_IOCHAIN_INPUT, "PRE_FILTER", P("second"));
  Insert(leaf_, HXK_IOCHAIN_INPUT, "POST_INPUT", P("third"));
  hxk_PktList l = OneFrameList(2);
  ASSERT_EQ(hxk_PortInputFrom(leaf_, mid, &l, 0), HXK_OK);
  EXPECT_EQ(log, Names{"third"});
  // Both frames went on from that point to the dispatch.
  EXPECT_EQ(dispatched_, 2u);
  EXPECT_TRUE(hxk_PktListIsEmpty(&l));

  hxk_PktList other = OneFrameList();
  // The handle must belong to the port named in the call. The list is emptied even on this
  // failure, so the caller has nothing left to release.
  EXPECT_EQ(hxk_PortInputFrom(uplink_, mid, &other, 0), HXK_NOT_FOUND) << "element of another port";
  EXPECT_TRUE(hxk_PktListIsEmpty(&other));
}

TEST_F(IOChainTest, ElementsDropAndFailuresReleaseTheRest) {
  Insert(leaf_, HXK_IOCHAIN_INPUT, "INPUT", P("drop", 1));
  hxk_PktList l = OneFrameList(3);
  ASSERT_EQ(hxk_PortInput(leaf_, &l), HXK_OK);
  // Three frames went in, the probe dropped one, and two were dispatched.
  EXPECT_EQ(dispatched_, 2u);

  Insert(leaf_, HXK_IOCHAIN_INPUT, "PRE_FILTER", P("fail", 2));
  Insert(leaf_, HXK_IOCHAIN_INPUT, "POST_INPUT", P("after"));
  l = OneFrameList(3);
  // The first probe drops one of three and the next one fails with two left. Those two are
  // released by the chain, "after" never sees them, and the failure reaches the caller.
  EXPECT_EQ(hxk_PortInput(leaf_, &l), HXK_FAILURE);
  // The first "drop" is from the earlier run, as the log was not cleared in between.
  EXPECT_EQ(log, (Names{"drop", "drop", "fail"}));
  EXPECT_EQ(dispatched_, 2u);
}

TEST_F(IOChainTest, OutputFlagDecidesWhoKeepsTheFrames) {
  hxk_PktList l = OneFrameList(2);
  // With flag 0 clones are sent and the list stays with the caller, who can send it again.
  ASSERT_EQ(hxk_PortOutput(leaf_, &l, 0), HXK_OK);
  EXPECT_EQ(hxk_PktListGetCount(&l), 2u) << "flag 0 leaves the frames";
  EXPECT_TRUE(hxk_PktIsBufDescWritable(hxk_PktListGetFirstPkt(&l))) << "the sent clones are gone";
  ASSERT_EQ(hxk_PortOutput(leaf_, &l, 1), HXK_OK);
  EXPECT_EQ(hxk_PktListGetCount(&l), 0u);
  // Two sends of two frames each. Take also empties the port, which lets the blocked send below be
  // checked against zero.
  EXPECT_EQ(leaf_mem_->Take().size(), 4u);

  ASSERT_EQ(hxk_PortCustomBlock(leaf_, 2, 0), HXK_OK);
  l = OneFrameList();
  // A blocked port still answers HXK_OK and consumes the list.
  ASSERT_EQ(hxk_PortOutput(leaf_, &l, 1), HXK_OK);
  EXPECT_EQ(leaf_mem_->Count(), 0u) << "a blocked port sends nothing";
  ASSERT_EQ(hxk_PortCustomUnblock(leaf_, 2, 0), HXK_OK);
  // The block was lifted by the call before, so there is nothing left to undo.
  EXPECT_EQ(hxk_PortCustomUnblock(leaf_, 2, 0), HXK_NOT_FOUND);
}

// Records what the callbacks saw: client data handed back, and events with the state at that
// moment.
struct Removed {
  std::vector<std::pair<hxk_NCSClient, uint64_t>> data;
  std::vector<std::string> events;
};
// The client data callback takes no user argument, so it reaches the test's local record through
// this pointer.
Removed* g_removed = nullptr;

// Three steps are told apart by their traces: the probe's log entry, the event's text, and the
// data callback's record.
TEST_F(IOChainTest, DisconnectRemovesElementsThenPostsThenDropsClientData) {
  Removed removed;
  g_removed = &removed;
  hxk_NCSClientProps props{1, "test-port-client", HXK_NCS_TYPE_PORT,
                           [](hxk_NCSClient c, uint64_t d) { g_removed->data.push_back({c, d}); }};
  hxk_NCSClient client;
  ASSERT_EQ(hxk_NCSRegisterClient(&props, &client), HXK_OK);
  EXPECT_EQ(hxk_NCSRegisterClient(&props, &client), HXK_EXISTS);
  hxk_NCSHandle ncs;
  ASSERT_EQ(hxk_PortGetNCS(leaf_, &ncs), HXK_OK);
  uint64_t v;
  // A registered client has no value on a port until it sets one.
  EXPECT_EQ(hxk_NCSDataGet(ncs, client, &v), HXK_NOT_FOUND);
  ASSERT_EQ(hxk_NCSDataSet(ncs, client, 0x1234), HXK_OK);
  hxk_NetEventHandle sub;
  ASSERT_EQ(hxk_NetEventPortEventSubscribe(
                0, HXK_PORT_EVENT_DISCONNECT,
                [](hxk_SwitchPortID, void*, void* arg) {
                  auto* r = static_cast<Removed*>(arg);
                  // Storing the size of data at event time is what proves the order: 0 means the
                  // data callback had not run yet.
                  r->events.push_back("disconnect, data " + std::to_string(r->data.size()));
                },
                &removed, &sub),
            HXK_OK);
  // Action 3 makes the probe remove itself from its pre-remove callback; a single log entry below
  // shows that it did not run twice.
  Insert(leaf_, HXK_IOCHAIN_OUTPUT, "PRE_TERMINAL", P("probe", 3));

  Switch::Get().DisconnectPort(leaf_);
  EXPECT_EQ(log, Names{"pre-remove probe"});
  EXPECT_EQ(removed.events, Names{"disconnect, data 0"}) << "data still there when the event runs";
  ASSERT_EQ(removed.data.size(), 1u);
  EXPECT_EQ(removed.data[0].second, 0x1234u);
  EXPECT_EQ(hxk_PortGetNCS(leaf_, &ncs), HXK_NOT_FOUND);
  hxk_PktList l = OneFrameList();
  // The list is consumed even though the port is gone, or the leak check would fail.
  EXPECT_EQ(hxk_PortOutput(leaf_, &l, 1), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_NetEventPortEventUnsubscribe(sub), HXK_OK);
  EXPECT_EQ(hxk_NCSUnregisterClient(client), HXK_OK);
  // The record is a local of this test, so the pointer must not outlast it.
  g_removed = nullptr;
}

// A removal while another thread's frame is inside the element: the removal
// callback, which frees what the element reads, runs only once that frame
// has left; frames of that thread sent later skip the element.
TEST_F(IOChainTest, ARemovalWaitsForTheFrameInsideTheElement) {
  // inside and release steer the interleaving; freed stands for the memory a module would free in
  // its removal callback.
  struct Busy {
    std::atomic<bool> inside{false}, release{false}, freed{false}, usedAfterFree{false};
    std::atomic<int> runs{0};
  } busy;
  hxk_IOChainInsertProps props{1,
                               leaf_,
                               "busy",
                               HXK_IOCHAIN_INPUT,
                               1,
                               "PRE_FILTER",
                               [](hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void* priv) -> HXK_ReturnStatus {
                                 auto* b = static_cast<Busy*>(priv);
                                 ++b->runs;
                                 b->inside = true;
                                 while (!b->release) std::this_thread::yield();
                                 // Read after the wait: a removal that had not waited would have
                                 // set freed by now.
                                 if (b->freed) b->usedAfterFree = true;
                                 b->inside = false;
                                 return HXK_OK;
                               },
                               [](hxk_IOChainHandle, hxk_PortID, void* priv) { static_cast<Busy*>(priv)->freed = true; },
                               &busy};
  hxk_IOChainHandle h = nullptr;
  ASSERT_EQ(hxk_IOChainInsert(&props, &h), HXK_OK);
  std::thread sender([this] {
    hxk_PktList l = OneFrameList();
    hxk_PortInput(leaf_, &l);
  });
  // The removal may start only once the frame is inside the element; otherwise it could finish
  // first and prove nothing.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return busy.inside.load(); }, std::chrono::seconds(20),
                                       std::chrono::milliseconds(1)));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_EQ(hxk_IOChainRemove(h), HXK_OK);
    removed = true;
  });
  // Gives the remover time to go wrong. The flags are checked afterwards, while the frame is still
  // held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed) << "the removal ran its callback under a running frame";
  EXPECT_FALSE(busy.freed);
  // Must come before the joins: the sender spins until this is set, and the remover waits for the
  // sender's frame.
  busy.release = true;
  sender.join();
  remover.join();
  EXPECT_TRUE(busy.freed);
  EXPECT_FALSE(busy.usedAfterFree);
  hxk_PktList l = OneFrameList();
  hxk_PortInput(leaf_, &l);
  // The second frame passed the chain without entering the removed element.
  EXPECT_EQ(busy.runs, 1);
}

TEST_F(IOChainTest, RankWithElementsCannotGo) {
  ASSERT_EQ(hxk_IOChainRankCreate("R1", "PRE_FILTER", HXK_IOCHAIN_RANK_AFTER), HXK_OK);
  ASSERT_EQ(hxk_IOChainRankCreate("R2", "R1", HXK_IOCHAIN_RANK_AFTER), HXK_OK);
  hxk_IOChainHandle h = Insert(leaf_, HXK_IOCHAIN_INPUT, "R1", P("p"));
  // A rank stays as long as an element is inserted at it; once that element is removed the same
  // call succeeds.
  EXPECT_EQ(hxk_IOChainRankDestroy("R1"), HXK_BUSY);
  ASSERT_EQ(hxk_IOChainRemove(h), HXK_OK);
  EXPECT_EQ(hxk_IOChainRemove(h), HXK_NOT_FOUND);
  // Destroyed in creation order, as the core unloads its table.
  EXPECT_EQ(hxk_IOChainRankDestroy("R1"), HXK_OK);
  // Goes behind everything already hanging off PRE_FILTER. R2 was created after R1, so finding it
  // ahead of R3 shows it kept its place when R1 went.
  ASSERT_EQ(hxk_IOChainRankCreate("R3", "PRE_FILTER", HXK_IOCHAIN_RANK_AFTER), HXK_OK);
  auto order = Switch::Get().RankOrder();
  auto pos = [&](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(pos("R2"), pos("R3")) << "R2 still hangs off PRE_FILTER";
  EXPECT_EQ(hxk_IOChainRankDestroy("R2"), HXK_OK);
  // Base ranks cannot be destroyed, even with no elements in them.
  EXPECT_EQ(hxk_IOChainRankDestroy("INPUT"), HXK_NOT_SUPPORTED);
}

TEST_F(IOChainTest, HeadroomAskedByElementsAndPortsetAcquire) {
  hxk_IOChainHandle h = Insert(uplink_, HXK_IOCHAIN_OUTPUT, "POST_QUEUE", P("encap"));
  ASSERT_EQ(hxk_IOChainSetHeadroomLen(h, 72), HXK_OK);
  // The element's request counts for its own port; the leaf, which has no such element, stays at
  // 0.
  EXPECT_EQ(hxk_PortHeadroomLenGet(uplink_), 72u);
  EXPECT_EQ(hxk_PortHeadroomLenGet(leaf_), 0u);
  EXPECT_GE(HXK_PKT_DEFAULT_HEADROOM, 72u) << "allocated frames fit the encapsulation";

  // Shared acquisitions overlap; an exclusive one waits for both to go.
  hxk_Portset* a = nullptr;
  hxk_Portset* b = nullptr;
  // The second argument picks the mode, 0 for shared and 1 for exclusive. Both lookups lead to the
  // same portset, so the two holds overlap on one lock.
  ASSERT_EQ(hxk_PortsetAcquireByPortID(leaf_, 0, &a), HXK_OK);
  ASSERT_EQ(hxk_PortsetAcquireByName("ps0", 0, &b), HXK_OK);
  EXPECT_EQ(a, b);
  std::atomic<bool> got{false};
  std::thread excl([&] {
    hxk_Portset* x = nullptr;
    ASSERT_EQ(hxk_PortsetAcquireByPortID(uplink_, 1, &x), HXK_OK);
    got = true;
    hxk_PortsetRelease(x);
  });
  // Not a wait: the exclusive acquire must stay blocked meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  // Both shared holds have to go before the other thread gets its turn; the join below would hang
  // if one were kept.
  hxk_PortsetRelease(a);
  hxk_PortsetRelease(b);
  excl.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(hxk_PortsetAcquireByName("nope", 0, &a), HXK_NOT_FOUND);
}

// A portset destroyed while another thread's packet is inside its dispatch
// goes only once that dispatch has returned; none starts after.
TEST_F(PacketTest, DestroyingAPortsetWaitsForInputsInFlight) {
  std::atomic<int> inside{0}, entered{0};
  std::atomic<bool> destroyed{false}, late{false};
  hxk_Portset* ps = Switch::Get().CreatePortset("busy", [&](hxk_PortID, hxk_PktList* list) {
    // Tested on entry and again after the sleep, to catch a dispatch that starts late as well as
    // one that is still running when the destroy returns.
    if (destroyed) late = true;
    ++inside;
    ++entered;
    // Not a wait: a dispatch that takes a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (destroyed) late = true;
    --inside;
    hxk_PktListReleaseAllPkts(list);
  });
  const hxk_PortID port = Switch::Get().ConnectPort(ps, {"vm1.eth0", false, nullptr});
  std::thread sender([port] {
    // At 20 ms per dispatch the sender is normally still busy when the portset goes; HXK_NOT_FOUND
    // then ends the loop early.
    for (int i = 0; i < 1000; ++i) {
      hxk_PktList l;
      hxk_PktListInit(&l);
      hxk_PktListAppendPkt(&l, Frame(64));
      if (hxk_PortInput(port, &l) == HXK_NOT_FOUND) return;
    }
  });
  // Makes sure that at least one packet has reached the dispatch before the destroy begins.
  ozn::testing::Eventually([&] { return entered > 0; }, std::chrono::seconds(20), std::chrono::milliseconds(1));
  Switch::Get().DestroyPortset(ps);
  EXPECT_EQ(inside.load(), 0) << "destroyed under a running dispatch";
  // Set only after the destroy has returned, while the sender may still be trying, so any dispatch
  // that sees it is one too many.
  destroyed = true;
  sender.join();
  EXPECT_FALSE(late);
}

// A port disconnected while a send of another thread is inside its output
// chain: that send ends on the elements and the back end it started with,
// which go only once it is done; later sends find no port.
TEST_F(PacketTest, PortRemovedDuringASendKeepsWhatTheSendUses) {
  // Counts its own destruction and the frames written, and checks on each write that it has not
  // been destroyed.
  struct Tracked : Backend {
    Tracked(std::atomic<int>* gone, std::atomic<uint32_t>* written) : gone(gone), written(written) {}
    ~Tracked() override { ++*gone; }
    void Write(hxk_PortID, hxk_PktList* list) override {
      EXPECT_EQ(gone->load(), 0);
      *written += hxk_PktListGetCount(list);
      hxk_PktListReleaseAllPkts(list);
    }
    std::atomic<int>* gone;
    std::atomic<uint32_t>* written;
  };
  struct Gate {
    std::atomic<bool> inside{false}, go{false};
  } gate;
  std::atomic<int> gone{0};
  std::atomic<uint32_t> written{0};
  hxk_Portset* ps = Switch::Get().CreatePortset("ps-gone");
  auto backend = std::make_shared<Tracked>(&gone, &written);
  const hxk_PortID port = Switch::Get().ConnectPort(ps, {"vm1.eth0", false, backend});
  // Gives up the test's own reference; while it was held, the back end could never be seen to go.
  backend.reset();
  hxk_IOChainInsertProps props{1, port, "gate", HXK_IOCHAIN_OUTPUT, 1, "PRE_FILTER",
                               [](hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void* priv) -> HXK_ReturnStatus {
                                 auto* g = static_cast<Gate*>(priv);
                                 g->inside = true;
                                 while (!g->go) std::this_thread::yield();
                                 return HXK_OK;
                               },
                               nullptr, &gate};
  hxk_IOChainHandle h = nullptr;
  ASSERT_EQ(hxk_IOChainInsert(&props, &h), HXK_OK);
  // Starts as a failure, so the success checked below has to come from the send itself.
  HXK_ReturnStatus sent = HXK_FAILURE;
  std::thread sender([&] {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, Frame(64));
    hxk_PktListAppendPkt(&l, Frame(64));
    sent = hxk_PortOutput(port, &l, 1);
  });
  ozn::testing::Eventually([&] { return gate.inside.load(); }, std::chrono::seconds(20), std::chrono::milliseconds(1));
  // Returns although a send is held at the gate, since the gate opens only further down. Unlike
  // hxk_IOChainRemove, it does not wait for the frame inside the element.
  Switch::Get().DisconnectPort(port);
  EXPECT_EQ(gone.load(), 0) << "back end freed under a send";
  gate.go = true;
  sender.join();
  EXPECT_EQ(sent, HXK_OK);
  EXPECT_EQ(written.load(), 2u);
  // Joining the sender first matters: the send's reference is the last one, and the back end goes
  // with it.
  EXPECT_EQ(gone.load(), 1) << "the send kept its back end";
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, Frame(64));
  EXPECT_EQ(hxk_PortOutput(port, &l, 1), HXK_NOT_FOUND);
  l = hxk_PktList{};
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, Frame(64));
  EXPECT_EQ(hxk_PortInput(port, &l), HXK_NOT_FOUND);
  // The element went with its port, so the old handle no longer names anything.
  EXPECT_EQ(hxk_IOChainRemove(h), HXK_NOT_FOUND);
  Switch::Get().DestroyPortset(ps);
}

// Ports come and go and their portset is destroyed while other threads send
// both ways as fast as they can: nothing is used after it is freed (the
// sanitizer's check) and no frame is lost track of (the live counts).
TEST_F(PacketTest, SendsRaceWithPortsAndPortsetsGoing) {
  // Repeated because the outcome depends on timing; each round builds a fresh portset and joins
  // its senders before its locals go.
  for (int round = 0; round < 20; ++round) {
    std::atomic<uint64_t> dispatched{0};
    hxk_Portset* ps = Switch::Get().CreatePortset("churn", [&](hxk_PortID, hxk_PktList* list) {
      dispatched += hxk_PktListGetCount(list);
      hxk_PktListReleaseAllPkts(list);
    });
    std::vector<hxk_PortID> ports;
    for (int i = 0; i < 4; ++i)
      ports.push_back(Switch::Get().ConnectPort(ps, {"vm" + std::to_string(i), false, std::make_shared<MemPort>()}));
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t)
      senders.emplace_back([&, t] {
        // The upper bound ends the loop even if stop were never seen.
        for (uint32_t i = 0; !stop && i < 200000; ++i) {
          hxk_PktList l;
          hxk_PktListInit(&l);
          hxk_PktListAppendPkt(&l, Frame(64));
          // Cycles over all four ports, including those already disconnected. Results are ignored
          // because a missing port is expected here.
          const hxk_PortID to = ports[i % ports.size()];
          // One thread sends only inputs, the other only outputs, so both paths race with the
          // removals.
          if (t == 0) hxk_PortInput(to, &l);
          else hxk_PortOutput(to, &l, 1);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Switch::Get().DisconnectPort(ports[0]);
    Switch::Get().DisconnectPort(ports[1]);
    Switch::Get().DestroyPortset(ps);
    // Set only after the destroy, so that sends also run against ports that are already gone.
    stop = true;
    for (auto& s : senders) s.join();
  }
}

}  // namespace
}  // namespace hxk::net::testing
