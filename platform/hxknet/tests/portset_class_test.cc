// Portset classes: activation whenever class and portset meet, the port
// life cycle in order under the exclusive portset, dispatch of input, the
// class's platform block, per-port facts, deferred input, uplinks and LAGs.
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "hxk/event.h"
#include "hxk/module.h"
#include "hxk/port_overlay_filter.h"
#include "hxk/portset_class.h"
#include "platform/hxk/host.h"
#include "platform/hxknet/tests/net_test_support.h"

namespace hxk::net::testing {
namespace {

// The calls the class saw, in order, as "op port" texts.
struct Journal {
  // Guards calls and dispatched, because deferred input can be dispatched away from the test's
  // thread.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::pair<hxk_PortID, uint32_t>> dispatched;  // source, frames
  // Returned by Activate and Connect as they stand; a test changes them to make the class refuse a
  // portset or a port.
  HXK_ReturnStatus activateResult = HXK_OK;
  HXK_ReturnStatus connectResult = HXK_OK;
  // When false, the class leaves a port blocked after its filter update, and the test must unblock
  // it.
  bool unblockOnFrp = true;
  bool heldExclusively = true;
  // When set, connecting a port queues deferred input on this one and takes
  // a while about the rest of the connect.
  hxk_PortID deferFrom = 0;
  // Raised while Connect lingers after queuing deferred input. DispatchOp sets the flag below if
  // it runs in that window.
  std::atomic<bool> inConnect{false};
  std::atomic<bool> dispatchedInsideConnect{false};
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(s);
  }
  // Moves the calls out and leaves the journal empty, so each comparison covers just the steps
  // since the previous Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::move(calls);
  }
};
// The class operations are plain functions with no user pointer, so they reach the running test's
// journal through this global.
Journal* gJ = nullptr;

std::string Id(hxk_PortID p) { return std::to_string(p); }

// Inside an operation the portset is held: a nested acquisition succeeds at
// once instead of deadlocking.
void CheckHeld(hxk_Portset* ps) {
  hxk_Portset* again = nullptr;
  // The nested acquisition must return the very same portset, and it is released again so that the
  // caller's hold is left as it was.
  if (hxk_PortsetAcquireByName(hxk_PortsetName(ps), 1, &again) != HXK_OK || again != ps)
    gJ->heldExclusively = false;
  else
    hxk_PortsetRelease(again);
}

HXK_ReturnStatus Deactivate(hxk_Portset* ps) {
  gJ->Add("deactivate");
  return HXK_OK;
}
HXK_ReturnStatus DispatchOp(hxk_Portset* ps, hxk_PktList* list, hxk_PortID src) {
  if (gJ->inConnect) gJ->dispatchedInsideConnect = true;
  {
    std::lock_guard<std::mutex> g(gJ->mu);
    // The count is taken before the list is emptied, as it would read zero afterwards.
    gJ->dispatched.push_back({src, hxk_PktListGetCount(list)});
  }
  // The class consumes the frames it is given, so it has to release them.
  hxk_PktListReleaseAllPkts(list);
  return HXK_OK;
}
HXK_ReturnStatus Connect(hxk_Portset* ps, hxk_PortID p) {
  CheckHeld(ps);
  gJ->Add("connect " + Id(p));
  if (gJ->deferFrom != 0) {
    // Set before the frame is queued, or a dispatch that came too early could be missed. The 20 ms
    // pause then gives such a dispatch time to happen while the portset is still held.
    gJ->inConnect = true;
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, PacketFromBytes(std::vector<uint8_t>(60, 0)));
    hxk_PortInputDeferred(gJ->deferFrom, &l);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gJ->inConnect = false;
  }
  return gJ->connectResult;
}
HXK_ReturnStatus Disconnect(hxk_Portset* ps, hxk_PortID p) {
  CheckHeld(ps);
  gJ->Add("disconnect " + Id(p));
  return HXK_OK;
}
HXK_ReturnStatus Enable(hxk_Portset* ps, hxk_PortID p) {
  CheckHeld(ps);
  gJ->Add("enable " + Id(p));
  return HXK_OK;
}
HXK_ReturnStatus Disable(hxk_Portset* ps, hxk_PortID p) {
  gJ->Add("disable " + Id(p));
  return HXK_OK;
}
// What data points to depends on type: a single number for a link change, two filter records for a
// filter change. Other types are accepted and not journalled.
HXK_ReturnStatus Update(hxk_Portset* ps, hxk_PortID p, uint32_t type, void* data) {
  CheckHeld(ps);
  if (type == HXK_PORT_UPDATE_LINK) {
    gJ->Add("link " + Id(p) + " " + std::to_string(*static_cast<uint32_t*>(data)));
  } else if (type == HXK_PORT_UPDATE_ETH_FRP) {
    auto* rec = static_cast<hxk_EthFRP*>(data);
    // rec[0] is the request and rec[1] the answer. The request is copied whole and promiscuous
    // mode is then taken out of the answer alone, so a request for unicast and promiscuous is
    // answered with unicast.
    rec[1] = rec[0];  // the answer the class gives
    rec[1].flags &= ~HXK_ETH_FILTER_PROMISC;
    // The journal shows the flags asked for, not those granted.
    gJ->Add("frp " + Id(p) + " " + std::to_string(rec[0].flags));
    // Called from inside the update, while the portset is held; the port takes input from here on.
    if (gJ->unblockOnFrp) hxk_PortUnblock(p);
  }
  return HXK_OK;
}

// The entries are matched by position, so their order must follow hxk_PortsetOps. Null marks
// operations this class does not have.
const hxk_PortsetOps kOps = {nullptr, Deactivate, DispatchOp, Connect, Disconnect, Enable, Disable, Update,
                             nullptr, nullptr,    nullptr,    nullptr, nullptr,    nullptr};

// Only its address is used, to recognise the private data again.
int gPriv;
// The operations are set before the result is returned, so even a failed activation can be
// followed by Deactivate.
HXK_ReturnStatus Activate(hxk_Portset* ps) {
  gJ->Add(std::string("activate ") + hxk_PortsetName(ps));
  EXPECT_EQ(hxk_PortsetOpsSet(ps, &kOps), HXK_OK);
  EXPECT_EQ(hxk_PortsetPrivDataSet(ps, &gPriv), HXK_OK);
  return gJ->activateResult;
}

class PortsetClassTest : public PacketTest {
 protected:
  void SetUp() override {
    PacketTest::SetUp();
    gJ = &journal_;
  }
  void TearDown() override {
    // Unregistering comes first because it can still run Disable, Disconnect and Deactivate, which
    // write through gJ. The status is ignored, since a test may have unregistered the class itself
    // or never registered it.
    hxk_PortsetClassUnregister("testclass");
    PacketTest::TearDown();
    gJ = nullptr;
  }
  static hxk_PktList One(size_t n = 60) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, Frame(n));
    return l;
  }
  size_t Dispatched() {
    std::lock_guard<std::mutex> g(journal_.mu);
    return journal_.dispatched.size();
  }
  Journal journal_;
  hxk::Host host_;
};

// The class name ties the portset to the test class, whichever of the two comes into being first.
PortsetOptions Options(const std::string& name) {
  PortsetOptions o;
  o.name = name;
  o.className = "testclass";
  return o;
}

// The last address byte tells the ports apart and turns up again in the multicast group derived
// from the address.
PortOptions Vnic(const std::string& name, uint8_t last) {
  PortOptions o{name, false, nullptr};
  o.mac = {0x00, 0x50, 0x56, 0x00, 0x00, last};
  return o;
}

TEST_F(PortsetClassTest, ActivationReplaysPortsAndUnregisterUndoesThemInOrder) {
  hxk_Portset* ps = Switch::Get().CreatePortset(Options("ps0"));
  hxk_PortID vm = Switch::Get().ConnectPort(ps, Vnic("vm1", 1));
  PortOptions up{"uplink0", true, nullptr};
  hxk_PortID uplink = Switch::Get().ConnectPort(ps, up);
  // The portset names a class that is not registered yet, so it and its ports work without any
  // class call.
  EXPECT_TRUE(journal_.Take().empty()) << "no class yet";
  EXPECT_EQ(hxk_PortsetPrivDataGet(ps), nullptr);

  // Registering finds the waiting portset, activates it and then replays its ports in connect
  // order. Each port is connected and enabled; after that a vNIC sends its filter and an uplink
  // its link state.
  ASSERT_EQ(hxk_PortsetClassRegister("testclass", Activate), HXK_OK);
  EXPECT_EQ(hxk_PortsetClassRegister("testclass", Activate), HXK_EXISTS);
  // A vNIC asks what a guest's driver does: its address, broadcast and its
  // neighbour protocols' groups.
  const std::string frp = std::to_string(HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_MULTICAST);
  // The number after link is the value handed to Update: 2 while the uplink is up, and 3 further
  // down, after SetUplinkLink turned it off.
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"activate ps0", "connect " + Id(vm), "enable " + Id(vm),
                                                       "frp " + Id(vm) + " " + frp, "connect " + Id(uplink),
                                                       "enable " + Id(uplink), "link " + Id(uplink) + " 2"}));
  EXPECT_EQ(hxk_PortsetPrivDataGet(ps), &gPriv);
  EXPECT_TRUE(journal_.heldExclusively);

  // A port added later takes the same road; link changes reach the class.
  hxk_PortID vm2 = Switch::Get().ConnectPort(ps, Vnic("vm2", 2));
  Switch::Get().SetUplinkLink(uplink, false);
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"connect " + Id(vm2), "enable " + Id(vm2),
                                                       "frp " + Id(vm2) + " " + frp, "link " + Id(uplink) + " 3"}));
  hxk_EthFRP answer{};
  ASSERT_TRUE(Switch::Get().GetPortFRPAnswer(vm2, &answer));
  // Equal to the request, because no promiscuous bit was asked for and Update removes nothing
  // else.
  EXPECT_EQ(answer.flags, HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_MULTICAST);
  ASSERT_EQ(answer.multicastCount, 3u);
  // The third group follows from the port's address: vm2 has 00:50:56:00:00:02, whose last three
  // bytes 00:00:02 come after 33:33:ff. The first two groups are the same for any port.
  const uint8_t groups[3][6] = {{0x01, 0x00, 0x5e, 0, 0, 1}, {0x33, 0x33, 0, 0, 0, 1}, {0x33, 0x33, 0xff, 0, 0, 2}};
  EXPECT_EQ(std::memcmp(answer.multicastAddrs, groups, sizeof groups), 0) << "all hosts, all nodes, its solicited node";

  // vm2 goes before the class does, so its disable and disconnect lead the journal. Unregistering
  // then undoes the remaining ports in connect order, disable before disconnect, and deactivates
  // last.
  Switch::Get().DisconnectPort(vm2);
  ASSERT_EQ(hxk_PortsetClassUnregister("testclass"), HXK_OK);
  EXPECT_EQ(journal_.Take(),
            (std::vector<std::string>{"disable " + Id(vm2), "disconnect " + Id(vm2), "disable " + Id(vm),
                                      "disconnect " + Id(vm), "disable " + Id(uplink), "disconnect " + Id(uplink),
                                      "deactivate"}));
  // The private data goes with the class, so the block set in Activate is no longer handed out.
  EXPECT_EQ(hxk_PortsetPrivDataGet(ps), nullptr);
  EXPECT_EQ(hxk_PortsetClassUnregister("testclass"), HXK_NOT_FOUND);
}

// Helpers of a module look portsets up by name, port or switch id while
// the host destroys them: each either holds a live portset or is told it is
// gone, never touches a freed one.
TEST_F(PortsetClassTest, AcquisitionsRacingADestroyEndWithNotFound) {
  for (int round = 0; round < 20; ++round) {
    PortsetOptions o = Options("ps-race");
    o.gnsId = "gns-race";
    hxk_Portset* ps = Switch::Get().CreatePortset(o);
    hxk_PortID vm = Switch::Get().ConnectPort(ps, Vnic("vm1", 1));
    std::atomic<bool> started{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        hxk::Host::Scope scope(host_);
        for (;;) {
          hxk_Portset* got = nullptr;
          // The thread number picks the lookup: 0 by name, 1 by port id, 2 by switch id, so all
          // three run against the same destroy.
          HXK_ReturnStatus st = t == 0   ? hxk_PortsetAcquireByName("ps-race", t & 1, &got)
                                : t == 1 ? hxk_PortsetAcquireByPortID(vm, 1, &got)
                                         : hxk_PortsetAcquireByGNSID("gns-race", 0, &got);
          // A failed lookup is the only way out of the loop, so the threads need no stop flag:
          // they end once the portset is gone, and any status but HXK_NOT_FOUND fails the test.
          if (st != HXK_OK) {
            EXPECT_EQ(st, HXK_NOT_FOUND);
            return;
          }
          // Reads the portset while it is held, which would touch freed memory if the acquisition
          // did not keep it alive.
          EXPECT_EQ(hxk_PortsetName(got), std::string("ps-race"));
          started = true;
          hxk_PortsetRelease(got);
        }
      });
    }
    while (!started) std::this_thread::yield();
    // Begins only after one helper has held the portset, so the destroy meets lookups in progress
    // and not threads that have yet to start.
    Switch::Get().DestroyPortset(ps);
    // The threads refer to this round's locals, so they must be finished before the next round
    // replaces them.
    for (auto& t : threads) t.join();
  }
}

// Helpers and worlds read a port's private data while the port goes away:
// they see it or HXK_NOT_FOUND, never a record already freed (ASan).
TEST_F(PortsetClassTest, PrivateDataReadsRacingAPortsRemovalEndWithNotFound) {
  hxk_Portset* ps = Switch::Get().CreatePortset(Options("ps-priv-race"));
  int data = 0;
  for (int round = 0; round < 500; ++round) {
    hxk_PortID vm = Switch::Get().ConnectPort(ps, Vnic("vm1", 1));
    // Set before any thread starts, so a successful read has to return this address and cannot see
    // an empty one.
    ASSERT_EQ(hxk_PortPrivDataSet(vm, &data, 0), HXK_OK);
    std::atomic<bool> started{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        hxk::Host::Scope scope(host_);
        for (;;) {
          void* got = nullptr;
          // The read is made without acquiring the portset, so the call itself must cope with the
          // port vanishing.
          HXK_ReturnStatus st = hxk_PortPrivDataGet(vm, &got);
          if (st != HXK_OK) {
            EXPECT_EQ(st, HXK_NOT_FOUND);
            return;
          }
          EXPECT_EQ(got, &data);
          started = true;
        }
      });
    }
    while (!started) std::this_thread::yield();
    // At least one read has succeeded by now; the loops end when they get HXK_NOT_FOUND for the
    // removed port.
    Switch::Get().DisconnectPort(vm);
    for (auto& t : threads) t.join();
  }
  Switch::Get().DestroyPortset(ps);
}

// Worlds and timers send to and from ports outside any input while ports
// come and go: the per-port counters they add to, and the LAG members a LAG
// port picks from, are never freed under them (ASan), and a gone port
// answers HXK_NOT_FOUND.
TEST_F(PortsetClassTest, OutputsInputsAndReadsRacingPortRemovalNeverTouchAFreedPort) {
  hxk_Portset* ps = Switch::Get().CreatePortset(Options("ps-out-race"));
  const hxk_PortID lag = Switch::Get().CreateLag(ps, "lag-race", 1);
  ASSERT_NE(lag, HXK_PORT_INVALID);
  // The ids of the round's ports. 0 means none has been published yet; after a removal the old ids
  // stay until the next round, so the threads also use ports already gone.
  std::atomic<hxk_PortID> current{0}, currentUplink{0};
  std::atomic<uint64_t> sends{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Thread 0 sends out of the port, 1 sends into it, 2 sends through the LAG, and 3 reads facts of
  // the port and the uplink.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      hxk::Host::Scope scope(host_);
      while (!stop.load()) {
        // Read once per pass, so one pass works on a single id even if the main thread publishes
        // another meanwhile.
        hxk_PortID port = current.load();
        if (port == 0) {
          std::this_thread::yield();
          continue;
        }
        if (t == 3) {
          // A world reading a port's facts while it goes.
          uint32_t flags;
          hxk_Bool set;
          hxk_EthFRP frp;
          uint8_t mac[6];
          uint64_t n;
          hxk_IOChainStats cs;
          // The results of these reads are ignored, since the port may go between any two of them;
          // what matters is that none touches freed memory.
          hxk_PortFlagsGet(port, &flags);
          hxk_PortFlagIsSet(port, HXK_PORT_FLAG_ENABLED, &set);
          hxk_PortIsInputActive(port, &set);
          hxk_PortGetFRP(port, &frp);
          hxk_PortGetUnicastAddr(port, mac);
          hxk_PortPktStatsGet(port, HXK_PORT_DIR_INPUT, HXK_PORT_STAT_DROPPED, &n);
          hxk_PortIOChainStatsGet(port, HXK_IOCHAIN_INPUT, &cs);
          hxk_Uplink uplink = nullptr;
          // If the uplink is still there, its handle is held across both reads and released after
          // them.
          if (hxk_UplinkGetByPortID(currentUplink.load(), &uplink) == HXK_OK) {
            hxk_UplinkLinkStatusGet(uplink);
            hxk_UplinkFlagsGet(uplink, &flags);
            hxk_UplinkRelease(uplink);
          }
          sends++;
          continue;
        }
        hxk_PktList l;
        hxk_PktListInit(&l);
        for (int i = 0; i < 32; ++i) hxk_PktListAppendPkt(&l, Frame(60));
        HXK_ReturnStatus st = t == 0   ? hxk_PortOutput(port, &l, 1)
                              : t == 1 ? hxk_PortInput(port, &l)
                                       : hxk_PortOutput(lag, &l, 1);
        // The port may go before or during the send, so both outcomes are right; any other status
        // is an error.
        EXPECT_TRUE(st == HXK_OK || st == HXK_NOT_FOUND) << hxk_StatusToString(st);
        // Frees whatever the call left in the list, so frames of a refused send are not leaked.
        hxk_PktListReleaseAllPkts(&l);
        sends++;
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    hxk_PortID vm = Switch::Get().ConnectPort(ps, Vnic("vm1", 1));
    hxk_PortID up = Switch::Get().ConnectPort(ps, PortOptions{"uplink-race", true, nullptr});
    // Makes the uplink a member, so its removal below changes the set of members thread 2 is
    // choosing from.
    EXPECT_EQ(Switch::Get().LagAddMember(lag, up, true), HXK_OK);
    // Stored before current: a thread that finds a port for the first time also finds an uplink
    // id.
    currentUplink = up;
    current = vm;
    // The senders are at work while the ports go.
    const uint64_t seen = sends.load();
    while (sends.load() < seen + 3) std::this_thread::yield();
    // Three more passes have been completed since the ports were published, so the removals fall
    // amid running traffic. The uplink is disconnected while it is still a member of the LAG.
    Switch::Get().DisconnectPort(vm);
    Switch::Get().DisconnectPort(up);
  }
  stop = true;
  // The portset stays for the whole run and is destroyed only after the threads have ended; this
  // test is about ports going, not portsets.
  for (auto& t : threads) t.join();
  Switch::Get().DestroyPortset(ps);
}

TEST_F(PortsetClassTest, FailuresLeaveNoClassOrNoPort) {
  journal_.activateResult = HXK_NO_MEMORY;
  // Registered before any portset exists, so here the activation comes from CreatePortset and not
  // from the registration.
  ASSERT_EQ(hxk_PortsetClassRegister("testclass", Activate), HXK_OK);
  hxk_Portset* ps = Switch::Get().CreatePortset(Options("ps-fail"));
  // A refused activation is followed by deactivate, which lets the class undo what it had set up.
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"activate ps-fail", "deactivate"}));
  EXPECT_EQ(hxk_PortsetPrivDataGet(ps), nullptr);
  // The portset lives on without its class: a port can be connected, and the journal stays empty.
  hxk_PortID p = Switch::Get().ConnectPort(ps, Vnic("vm1", 1));
  EXPECT_NE(p, HXK_PORT_INVALID);
  EXPECT_TRUE(journal_.Take().empty());

  journal_.activateResult = HXK_OK;
  hxk_Portset* ok = Switch::Get().CreatePortset(Options("ps-ok"));
  journal_.Take();
  // Changed only after ps-ok has been activated, so the class refuses the port and not the
  // portset.
  journal_.connectResult = HXK_NO_RESOURCES;
  EXPECT_EQ(Switch::Get().ConnectPort(ok, Vnic("vm2", 2)), HXK_PORT_INVALID);
  // ps has one connected port and ok has none, yet the sizes agree, so the size does not follow
  // the number of connected ports.
  EXPECT_EQ(hxk_PortsetSize(ok), hxk_PortsetSize(ps));
  hxk_PortID none = 0;
  EXPECT_EQ(hxk_PortsetGetPortFromIndex(ok, 0, &none), HXK_NOT_FOUND) << "the refused port is gone";
}

TEST_F(PortsetClassTest, InputWaitsForTheClassToUnblockThePort) {
  journal_.unblockOnFrp = false;
  ASSERT_EQ(hxk_PortsetClassRegister("testclass", Activate), HXK_OK);
  hxk_Portset* ps = Switch::Get().CreatePortset(Options("ps0"));
  hxk_PortID vm = Switch::Get().ConnectPort(ps, Vnic("vm1", 1));
  hxk_PktList l = One();
  // A blocked port still returns HXK_OK: the frame is dropped and counted and does not reach the
  // class.
  ASSERT_EQ(hxk_PortInput(vm, &l), HXK_OK);
  EXPECT_EQ(Dispatched(), 0u);
  uint64_t dropped = 0;
  ASSERT_EQ(hxk_PortPktStatsGet(vm, HXK_PORT_DIR_INPUT, HXK_PORT_STAT_DROPPED, &dropped), HXK_OK);
  EXPECT_EQ(dropped, 1u);
  hxk_Bool set = 0;
  ASSERT_EQ(hxk_PortFlagIsSet(vm, HXK_PORT_FLAG_BLOCKED, &set), HXK_OK);
  EXPECT_TRUE(set);

  ASSERT_EQ(hxk_PortUnblock(vm), HXK_OK);
  l = One(100);
  ASSERT_EQ(hxk_PortInput(vm, &l), HXK_OK);
  ASSERT_EQ(Dispatched(), 1u);
  // One entry for vm with one frame, which is the 100-byte one; the frame sent while blocked was
  // not kept for later.
  EXPECT_EQ(journal_.dispatched[0], std::make_pair(vm, 1u));
  uint64_t pkts = 0, bytes = 0;
  hxk_PortPktStatsGet(vm, HXK_PORT_DIR_INPUT, HXK_PORT_STAT_UCAST_PKTS, &pkts);
  hxk_PortPktStatsGet(vm, HXK_PORT_DIR_INPUT, HXK_PORT_STAT_UCAST_BYTES, &bytes);
  // The dropped frame is missing from the traffic counters: one packet of 100 bytes, although two
  // were offered.
  EXPECT_EQ(pkts, 1u);
  EXPECT_EQ(bytes, 100u);

  // Deferred input runs the same road later, on the platform's world.
  l = One();
  ASSERT_EQ(hxk_PortInputDeferred(vm, &l), HXK_OK);
  // Queuing takes the frames out of the caller's list at once, so there is nothing left to
  // release.
  EXPECT_EQ(hxk_PktListGetCount(&l), 0u);
  // Waits for the queued input to be handled, so the count can be checked without a delay.
  Switch::Get().DrainDeferredInput();
  EXPECT_EQ(Dispatched(), 2u);
  // Queued from inside an operation, it enters once the operation is done.
  journal_.deferFrom = vm;
  ASSERT_NE(Switch::Get().ConnectPort(ps, Vnic("vm2", 2)), HXK_PORT_INVALID);
  Switch::Get().DrainDeferredInput();
  // The frame queued inside Connect was put off, not lost: it is the third dispatch, after the
  // direct one and the first deferred one.
  EXPECT_EQ(Dispatched(), 3u);
  EXPECT_FALSE(journal_.dispatchedInsideConnect);
}

TEST_F(PortsetClassTest, PortFactsFlagsAndPrivateData) {
  ASSERT_EQ(hxk_PortsetClassRegister("testclass", Activate), HXK_OK);
  PortsetOptions o = Options("ps-gns");
  o.gnsId = "aa bb";
  o.alias = "dvs-1";
  o.version = 99;
  hxk_Portset* ps = Switch::Get().CreatePortset(o);
  hxk_Portset* plain = Switch::Get().CreatePortset(Options("ps-plain"));
  PortOptions vo = Vnic("vm1.eth0", 7);
  vo.vnicType = 5;
  vo.flags = HXK_PORT_FLAG_SERVICE;
  hxk_PortID vm = Switch::Get().ConnectPort(ps, vo);
  PortOptions uo{"pnic1", true, nullptr};
  uo.alias = "uplink1";
  hxk_PortID up = Switch::Get().ConnectPort(ps, uo);
  // plain has no gnsId, alias or version, so the lookups on it and on this port find nothing.
  hxk_PortID other = Switch::Get().ConnectPort(plain, Vnic("vm2", 8));

  int data = 0;
  void* got = nullptr;
  ASSERT_EQ(hxk_PortPrivDataSet(vm, &data, 0), HXK_OK);
  ASSERT_EQ(hxk_PortPrivDataGet(vm, &got), HXK_OK);
  EXPECT_EQ(got, &data);
  EXPECT_EQ(hxk_PortPrivDataGet(0x7fffffff, &got), HXK_NOT_FOUND);

  uint32_t flags = 0;
  ASSERT_EQ(hxk_PortFlagsGet(vm, &flags), HXK_OK);
  // The switch adds the guest flag by itself, since only the service flag was given at connect.
  EXPECT_EQ(flags, HXK_PORT_FLAG_SERVICE | HXK_PORT_FLAG_GUEST) << "unblocked by its filter update";
  hxk_PortFlagsSet(vm, HXK_PORT_FLAG_UPLINK_CHECK);
  hxk_PortFlagsClear(vm, HXK_PORT_FLAG_SERVICE);
  hxk_PortFlagsGet(vm, &flags);
  // Setting and clearing touch just the named bits: the service flag goes, the new one stays and
  // the guest flag is kept.
  EXPECT_EQ(flags, HXK_PORT_FLAG_UPLINK_CHECK | HXK_PORT_FLAG_GUEST);

  uint8_t mac[6];
  ASSERT_EQ(hxk_PortClientFixedEthAddrGet(vm, mac), HXK_OK);
  EXPECT_EQ(mac[5], 7);
  uint32_t type = 0;
  hxk_VNICHandle vnic = 0;
  ASSERT_EQ(hxk_VNICHandleGet(vm, &vnic), HXK_OK);
  ASSERT_EQ(hxk_VNICTypeGet(vnic, &type), HXK_OK);
  // The vNIC type is reached in two steps, port to handle and handle to type, and returns the 5
  // given at connect.
  EXPECT_EQ(type, 5u);

  char buf[128];
  ASSERT_EQ(hxk_PortsetLookupGNSClassName(ps, buf, sizeof buf), HXK_OK);
  EXPECT_STREQ(buf, "testclass");
  ASSERT_EQ(hxk_PortsetLookupGNSName(ps, buf, sizeof buf), HXK_OK);
  // The lookup returns the alias dvs-1, not the portset's own name ps-gns.
  EXPECT_STREQ(buf, "dvs-1");
  uint32_t version = 0;
  ASSERT_EQ(hxk_PortsetLookupGNSVersion(ps, &version), HXK_OK);
  EXPECT_EQ(version, 99u);
  EXPECT_EQ(hxk_PortsetLookupGNSVersion(plain, &version), HXK_NOT_FOUND);
  ASSERT_EQ(hxk_PortLookupGNSPortAlias(up, buf, 81), HXK_OK);
  EXPECT_STREQ(buf, "uplink1");
  ASSERT_EQ(hxk_PortLookupGNSPortAlias(vm, buf, 81), HXK_OK);
  // vm was connected without an alias, so its port name is returned in its place; up above has one
  // and returns that.
  EXPECT_STREQ(buf, "vm1.eth0");
  EXPECT_EQ(hxk_PortLookupGNSPortAlias(other, buf, 81), HXK_NOT_FOUND);

  hxk_PortID mgmt = 0;
  // There is no management port until one is reserved; after that it belongs to the portset like
  // any other port.
  EXPECT_EQ(hxk_PortsetGetMgmtPort(ps, &mgmt), HXK_NOT_FOUND);
  ASSERT_EQ(hxk_PortsetReserveMgmtPort(ps), HXK_OK);
  ASSERT_EQ(hxk_PortsetGetMgmtPort(ps, &mgmt), HXK_OK);
  hxk_Bool same = 0;
  ASSERT_EQ(hxk_PortsBelongToSamePortset(mgmt, vm, &same), HXK_OK);
  EXPECT_TRUE(same);
  ASSERT_EQ(hxk_PortsBelongToSamePortset(mgmt, other, &same), HXK_OK);
  EXPECT_FALSE(same);

  // A filter change reaches the class as update 2, with its answer kept.
  hxk_EthFRP f{};
  f.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_PROMISC;
  // The port keeps the request with both flags, while the answer holds unicast alone, because
  // Update strips the promiscuous bit from the second record.
  ASSERT_EQ(Switch::Get().SetPortFRP(vm, f), HXK_OK);
  hxk_EthFRP back{}, answer{};
  ASSERT_EQ(hxk_PortGetFRP(vm, &back), HXK_OK);
  EXPECT_EQ(back.flags, f.flags);
  ASSERT_TRUE(Switch::Get().GetPortFRPAnswer(vm, &answer));
  EXPECT_EQ(answer.flags, HXK_ETH_FILTER_UNICAST);
}

// Removing a port's receive filter drops the VLAN filter and the overlay's
// alike, so re-advertising must ask both fillers, or the overlay's is lost.
TEST_F(PortsetClassTest, AdvertisingReceiveFiltersAsksEachFiller) {
  ASSERT_EQ(hxk_PortsetClassRegister("testclass", Activate), HXK_OK);
  hxk_Portset* ps = Switch::Get().CreatePortset(Options("ps-filters"));
  hxk_PortID vm = Switch::Get().ConnectPort(ps, Vnic("vm1.eth0", 7));
  hxk_PortID other = Switch::Get().ConnectPort(ps, Vnic("vm2.eth0", 8));
  struct Count {
    std::atomic<int> vlan{0}, overlay{0};
  } counts;
  auto vlanCb = [](hxk_SwitchPortID, void*, void* c) { static_cast<Count*>(c)->vlan++; };
  // Does what an overlay module would do on this event: puts the port's filter back, here with
  // network 5001, so the test can see the refill as well as the call.
  auto overlayCb = [](hxk_SwitchPortID port, void*, void* c) {
    hxk_PortRxOverlayFilter f{};
    f.networkID = 5001;
    hxk_PortSetOverlayRxFilter(port, &f);
    static_cast<Count*>(c)->overlay++;
  };
  hxk_NetEventHandle hv = nullptr, ho = nullptr, hOther = nullptr;
  ASSERT_EQ(hxk_NetEventPortEventSubscribe(vm, HXK_PORT_EVENT_FILL_VLAN_FILTER, vlanCb, &counts, &hv), HXK_OK);
  ASSERT_EQ(hxk_NetEventPortEventSubscribe(vm, HXK_PORT_EVENT_FILL_VXLAN_FILTER, overlayCb, &counts, &ho), HXK_OK);
  // Shares the overlay counter with the subscription on vm, so a count of 2 would reveal that the
  // other port's filler had run too.
  ASSERT_EQ(hxk_NetEventPortEventSubscribe(other, HXK_PORT_EVENT_FILL_VXLAN_FILTER, overlayCb, &counts, &hOther),
            HXK_OK);

  ASSERT_EQ(hxk_PortRemoveRxFilter(vm), HXK_OK);
  // Raises both fill events for vm, since the removal just before emptied both kinds of filter.
  ASSERT_EQ(hxk_PortAdvertiseRxFilter(vm), HXK_OK);
  EXPECT_EQ(counts.vlan.load(), 1);
  EXPECT_EQ(counts.overlay.load(), 1) << "only the advertised port's fillers run";
  hxk_PortRxOverlayFilter back{};
  ASSERT_EQ(hxk_PortGetOverlayRxFilter(vm, &back), HXK_OK) << "the overlay's filter is filled again";
  EXPECT_EQ(back.networkID, 5001u);
  // No event was raised for this port, so its callback did not set a filter.
  EXPECT_EQ(hxk_PortGetOverlayRxFilter(other, &back), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_PortAdvertiseRxFilter(0x7fffffff), HXK_NOT_FOUND);

  // The callbacks hold a pointer to counts, a local, so they have to be unsubscribed before the
  // test returns.
  for (hxk_NetEventHandle h : {hv, ho, hOther}) EXPECT_EQ(hxk_NetEventPortEventUnsubscribe(h), HXK_OK);
}

TEST_F(PortsetClassTest, UplinkServicesAndLagsOfTheLacpService) {
  ASSERT_EQ(hxk_PortsetClassRegister("testclass", Activate), HXK_OK);
  PortsetOptions o = Options("ps0");
  o.gnsId = "aa";
  hxk_Portset* ps = Switch::Get().CreatePortset(o);
  PortOptions a{"uplink0", true, nullptr}, b{"uplink1", true, nullptr};
  hxk_PortID up0 = Switch::Get().ConnectPort(ps, a);
  hxk_PortID up1 = Switch::Get().ConnectPort(ps, b);

  hxk_Uplink u = nullptr;
  ASSERT_EQ(hxk_UplinkGetByPortID(up0, &u), HXK_OK);
  hxk_Name name;
  ASSERT_EQ(hxk_UplinkNameGet(u, &name), HXK_OK);
  EXPECT_STREQ(name.string, "uplink0");
  EXPECT_EQ(hxk_UplinkLinkStatusGet(u), HXK_UPLINK_LINK_UP);
  Switch::Get().SetUplinkLink(up0, false);
  // The same handle reports the new state, so the link status is read at the time of the call and
  // not kept in the handle.
  EXPECT_EQ(hxk_UplinkLinkStatusGet(u), HXK_UPLINK_LINK_DOWN);
  // 512 bytes give one bit for each of the 4096 VLAN ids. The test only checks that the bytes are
  // kept as they were given.
  uint8_t bitmap[512] = {};
  bitmap[1] = 0x04;
  ASSERT_EQ(hxk_UplinkVLANFilterBitmapSet(u, bitmap), HXK_OK);
  std::vector<uint8_t> kept;
  ASSERT_TRUE(Switch::Get().UplinkVlanFilter(up0, &kept));
  EXPECT_EQ(kept[1], 0x04);
  // A MAC filter steering to a port of the portset, kept once; other types
  // are refused; it goes with its port.
  hxk_PortID bfd = Switch::Get().ConnectPort(ps, Vnic("bfd-port", 9));
  const hxk_UplinkPortFilter mac{HXK_UPLINK_PORT_FILTER_MAC, {0x02, 0, 0, 0, 0, 0x01}};
  ASSERT_EQ(hxk_UplinkQueueApplyPortFilter(u, bfd, &mac), HXK_OK);
  // Applying the same filter again succeeds but adds nothing, as the single entry below shows.
  EXPECT_EQ(hxk_UplinkQueueApplyPortFilter(u, bfd, &mac), HXK_OK);
  const hxk_UplinkPortFilter other{2, {}};
  EXPECT_EQ(hxk_UplinkQueueApplyPortFilter(u, bfd, &other), HXK_NOT_SUPPORTED);
  EXPECT_EQ(hxk_UplinkQueueApplyPortFilter(u, 0x7777, &mac), HXK_NOT_FOUND);
  std::vector<UplinkPortFilter> filters = Switch::Get().UplinkPortFilters(up0);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].port, bfd);
  EXPECT_EQ(filters[0].type, HXK_UPLINK_PORT_FILTER_MAC);
  EXPECT_EQ(filters[0].mac[5], 0x01);
  // Removing the target port also removes the filter that steers to it, so no entry is left
  // pointing at a port that is gone.
  Switch::Get().DisconnectPort(bfd);
  EXPECT_TRUE(Switch::Get().UplinkPortFilters(up0).empty());
  // A service can be released only after it has been requested: the same call fails here and
  // succeeds after the request.
  EXPECT_EQ(hxk_UplinkServiceRelease(u, 5), HXK_NOT_FOUND);
  ASSERT_EQ(hxk_UplinkServiceRequest(u, 5), HXK_OK);
  EXPECT_EQ(hxk_UplinkServiceRelease(u, 5), HXK_OK);
  EXPECT_EQ(hxk_UplinkPTOp(u, 3, up0, nullptr), HXK_NOT_SUPPORTED);
  uint32_t unblock = 0;
  EXPECT_EQ(hxk_UplinkPTOp(u, 4, up0, &unblock), HXK_NOT_FOUND) << "not a function of this uplink";
  hxk_UplinkRelease(u);
  hxk_PortID vm = Switch::Get().ConnectPort(ps, Vnic("vm1", 1));
  EXPECT_EQ(hxk_UplinkGetByPortID(vm, &u), HXK_NOT_FOUND);

  // The LACP service: a LAG port with its block, events for every change.
  std::vector<hxk_LACPLagEvent> events;
  hxk_NetEventHandle sub = nullptr;
  // Subscribed before the LAG is created; creating it raises no event of this kind, so the first
  // one recorded is the added member.
  ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(
                ps, HXK_PORTSET_EVENT_LACP_LAG,
                [](hxk_Portset*, void* ev, void* data) {
                  // Copies the event, so the fields can be compared after the callback has
                  // returned.
                  static_cast<std::vector<hxk_LACPLagEvent>*>(data)->push_back(*static_cast<hxk_LACPLagEvent*>(ev));
                },
                &events, &sub),
            HXK_OK);
  hxk_PortID lag = Switch::Get().CreateLag(ps, "lag1", 77);
  ASSERT_NE(lag, HXK_PORT_INVALID);
  EXPECT_TRUE(hxk_LACPIsLAG("lag1"));
  EXPECT_FALSE(hxk_LACPIsLAG("uplink0"));
  uint32_t ct = 0;
  ASSERT_EQ(hxk_PortGetClientType(lag, &ct), HXK_OK);
  EXPECT_EQ(ct, HXK_PORT_CLIENT_LAG);
  hxk_NCSHandle ncs = nullptr;
  uint64_t block = 0;
  ASSERT_EQ(hxk_PortGetNCS(lag, &ncs), HXK_OK);
  // The lookup returns the block's address as a number. The id is then read 4 bytes into the block
  // and the name 8 bytes in.
  ASSERT_EQ(hxk_NCSGetByName(ncs, HXK_LACP_LAG_NCS_CLIENT, &block), HXK_OK);
  uint32_t id = 0;
  std::memcpy(&id, reinterpret_cast<uint8_t*>(block) + 4, 4);
  EXPECT_EQ(id, 77u);
  EXPECT_STREQ(reinterpret_cast<char*>(block) + 8, "lag1");

  ASSERT_EQ(Switch::Get().LagAddMember(lag, up1, true), HXK_OK);
  uint8_t info[HXK_LACP_LAG_INFO_LEN] = {};
  ASSERT_EQ(hxk_LACPGetLAGInfo(up1, info), HXK_OK);
  uint32_t member = 0, status = 0;
  // The member mark is at the start of the record and the link status at offset 0x4c.
  std::memcpy(&member, info, 4);
  std::memcpy(&status, info + 0x4c, 4);
  EXPECT_EQ(member, 1u);
  EXPECT_EQ(status, HXK_LACP_LINK_UP);
  // Cleared so that the member mark read for up0 cannot be a leftover from up1. An uplink outside
  // any LAG still gets HXK_OK, with the mark at 0.
  std::memset(info, 0, sizeof info);
  ASSERT_EQ(hxk_LACPGetLAGInfo(up0, info), HXK_OK);
  std::memcpy(&member, info, 4);
  EXPECT_EQ(member, 0u);
  uint8_t entries[4 * HXK_LACP_LAG_UPLINK_LEN];
  uint32_t n = 0;
  ASSERT_EQ(hxk_LACPGetLAGUplinks(ps, "lag1", entries, 4, &n), HXK_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(reinterpret_cast<char*>(entries), "uplink1");
  // These four calls raise one event each, in this order; with the added member that makes the
  // five expected below.
  ASSERT_EQ(Switch::Get().LagMemberLink(up1, false), HXK_OK);
  ASSERT_EQ(Switch::Get().LagState(lag, false), HXK_OK);
  ASSERT_EQ(Switch::Get().LagUpdateId(lag, 78), HXK_OK);
  ASSERT_EQ(Switch::Get().LagRemoveMember(up1), HXK_OK);
  // Stops the callback before events, which it writes to, goes out of scope.
  hxk_NetEventPortsetEventUnsubscribe(sub);

  ASSERT_EQ(events.size(), 5u);
  // The rows carry state forward: the LAG stays down after its state event, the id is 78 from the
  // update on, and the removed member still reports the link as down. Events about the LAG itself
  // have port 0 and link 0.
  struct Row {
    uint32_t type, lagId, lagLink;
    hxk_PortID port;
    uint32_t portLink;
  } rows[] = {{HXK_LACP_EVENT_UPLINK_ADD, 77, HXK_LACP_LINK_UP, up1, HXK_LACP_LINK_UP},
              {HXK_LACP_EVENT_UPLINK_LINK_STATUS, 77, HXK_LACP_LINK_UP, up1, HXK_LACP_LINK_DOWN},
              {HXK_LACP_EVENT_LAG_STATE, 77, HXK_LACP_LINK_DOWN, 0, 0},
              {HXK_LACP_EVENT_LAGID_UPDATE, 78, HXK_LACP_LINK_DOWN, 0, 0},
              {HXK_LACP_EVENT_UPLINK_REMOVE, 78, HXK_LACP_LINK_DOWN, up1, HXK_LACP_LINK_DOWN}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].eventType, rows[i].type);
    EXPECT_EQ(events[i].lagId, rows[i].lagId);
    EXPECT_STREQ(events[i].lagName, "lag1");
    EXPECT_EQ(events[i].lagLinkStatus, rows[i].lagLink);
    EXPECT_EQ(events[i].portID, rows[i].port);
    EXPECT_EQ(events[i].portLinkStatus, rows[i].portLink);
  }
}

// A port with VLAN offload carries tags in metadata inside and in the frame
// outside, as a NIC does.
TEST_F(PortsetClassTest, VlanOffloadMovesTagsBetweenFrameAndMetadata) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> in;
  hxk_Portset* ps = Switch::Get().CreatePortset("ps-plain", [&](hxk_PortID, hxk_PktList* l) {
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(l)) {
      // 0xffff marks a frame without a tag in its metadata; it cannot be mistaken for a VLAN id,
      // which has 12 bits.
      in.emplace_back(hxk_PktMustVlanTag(p) ? hxk_PktVlanIDGet(p) : 0xffff, PacketBytes(p));
      // The list's receiver owns the frames it pops and has to release them.
      hxk_PktRelease(p);
    }
  });
  auto mem = std::make_shared<MemPort>();
  PortOptions o{"up", true, mem};
  o.vlanOffload = true;
  hxk_PortID port = Switch::Get().ConnectPort(ps, o);
  std::vector<uint8_t> plain(60, 0x11), tagged = plain;
  plain[12] = 0x08, plain[13] = 0x00;
  // Copied again because the EtherType was written into plain after the first copy was made.
  tagged = plain;
  // The last two bytes hold priority and id: 3 shifted left by 13 is 0x6000, and adding 10 gives
  // 0x600a.
  const std::vector<uint8_t> tag = {0x81, 0x00, 0x60, 0x0a};  // priority 3, VLAN 10
  // The tag goes after the two 6-byte addresses, ahead of the EtherType, which makes the frame 64
  // bytes long.
  tagged.insert(tagged.begin() + 12, tag.begin(), tag.end());
  for (const auto& f : {tagged, plain}) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, PacketFromBytes(f));
    ASSERT_EQ(hxk_PortInput(port, &l), HXK_OK);
  }
  ASSERT_EQ(in.size(), 2u);
  // The tag has left the frame: 60 bytes equal to plain arrive, with 10 in the metadata. The
  // untagged frame passes unchanged.
  EXPECT_EQ(in[0], std::make_pair(uint16_t{10}, plain));
  EXPECT_EQ(in[1], std::make_pair(uint16_t{0xffff}, plain));

  hxk_Pkt* p = PacketFromBytes(plain);
  hxk_PktVlanIDSet(p, 10);
  hxk_PktPrioritySet(p, 3);
  hxk_Pkt* clone = nullptr;
  // The clone shares its bytes with p, so the tag cannot simply be written into them on the way
  // out.
  ASSERT_EQ(hxk_PktClone(p, &clone), HXK_OK);  // shared: tagged through a copy
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, clone);
  ASSERT_EQ(hxk_PortOutput(port, &l, 1), HXK_OK);
  hxk_PktRelease(p);
  // The tag is built from the metadata and gives the very bytes that were stripped on input,
  // priority included.
  EXPECT_EQ(mem->Take(), (std::vector<std::vector<uint8_t>>{tagged}));
}

}  // namespace
}  // namespace hxk::net::testing
