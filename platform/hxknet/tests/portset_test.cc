// Portset facts, distributed-switch ids, portset messages, uplink events,
// output resumed after an element, and events posted by portset holders.
#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "hxk/event.h"
#include "hxk/module.h"
#include "platform/hxk/host.h"
#include "platform/hxknet/tests/net_test_support.h"

namespace hxk::net::testing {
namespace {

// The tests here build portsets and ports through Switch::Get(), then check them through the hxk_
// C calls. Later ones hang callbacks on them and compare what was logged, and the last two run
// helper threads that hold a portset, with atomic flags to force the order of steps.
class PortsetTest : public PacketTest {
 protected:
  // Host whose options a test can change. Helper threads open a Host::Scope on it before they call
  // the API.
  hxk::Host host_;
};

// Three ports fill a portset of size 3. Freeing the middle one must make index 1, and no other,
// available to the next port.
TEST_F(PortsetTest, PortIndexesAreReusedAndBounded) {
  PortsetOptions o;
  o.name = "ps-small";
  o.size = 3;
  hxk_Portset* ps = Switch::Get().CreatePortset(o);
  EXPECT_EQ(hxk_PortsetSize(ps), 3u);
  const char* cls = nullptr;
  ASSERT_EQ(hxk_PortsetGetClassName(ps, &cls), HXK_OK);
  EXPECT_STREQ(cls, "vswitch");
  uint32_t max = 0;
  ASSERT_EQ(hxk_PortsetGetMaxTotalPorts(&max), HXK_OK);
  // The call takes no portset: the limit is independent of the size of 3 chosen above.
  EXPECT_EQ(max, 1024u);

  std::vector<hxk_PortID> p;
  for (int i = 0; i < 3; ++i) p.push_back(Switch::Get().ConnectPort(ps, {"p" + std::to_string(i), false, nullptr}));
  // A full portset reports failure through the returned id, not through a status.
  EXPECT_EQ(Switch::Get().ConnectPort(ps, {"full", false, nullptr}), HXK_PORT_INVALID);
  Switch::Get().DisconnectPort(p[1]);
  hxk_PortID again = Switch::Get().ConnectPort(ps, {"again", false, nullptr});
  struct Row {
    hxk_PortID port;
    uint32_t index;
  } rows[] = {{p[0], 0}, {again, 1}, {p[2], 2}};
  for (const Row& r : rows) {
    uint32_t idx = 99;
    ASSERT_EQ(hxk_PortsetPortIndex(r.port, &idx), HXK_OK);
    EXPECT_EQ(idx, r.index);
    hxk_PortID back = 0;
    ASSERT_EQ(hxk_PortsetGetPortFromIndex(ps, r.index, &back), HXK_OK);
    EXPECT_EQ(back, r.port);
  }
  uint32_t idx = 0;
  // The index was handed on but the id was not: p[1] stays unknown although "again" now sits at
  // index 1.
  EXPECT_EQ(hxk_PortsetPortIndex(p[1], &idx), HXK_NOT_FOUND);
  hxk_PortID none = 0;
  // Indexes run from 0 to size - 1, so 3 is the first one out of range.
  EXPECT_EQ(hxk_PortsetGetPortFromIndex(ps, 3, &none), HXK_NOT_FOUND);
}

TEST_F(PortsetTest, DistributedSwitchIds) {
  PortsetOptions o;
  o.name = "ps-gns";
  o.gnsId = "50 2a 9c 11-de ad be ef";
  hxk_Portset* ps = Switch::Get().CreatePortset(o);
  hxk_Portset* plain = Switch::Get().CreatePortset("ps-local");
  PortOptions zv{"vm1.eth0", false, nullptr};
  zv.gnsPortId = "port-17";
  zv.clientType = HXK_PORT_CLIENT_CONTAINER;
  // Connected before zv because its id goes into zv.associatedPort. It has no GNS port id and no
  // container client type, so it serves as the negative case for the lookups below.
  hxk_PortID vm = Switch::Get().ConnectPort(ps, {"vm0.eth0", false, nullptr});
  zv.associatedPort = vm;
  hxk_PortID port = Switch::Get().ConnectPort(ps, zv);
  ASSERT_NE(port, HXK_PORT_INVALID);
  // The same options are used three times. "port-17" is unique within one portset, so the second
  // connect to ps fails while the one to plain succeeds.
  EXPECT_EQ(Switch::Get().ConnectPort(ps, zv), HXK_PORT_INVALID) << "port id taken";
  EXPECT_NE(Switch::Get().ConnectPort(plain, zv), HXK_PORT_INVALID) << "ids are per switch";

  hxk_PortID found = 0;
  ASSERT_EQ(hxk_PortFindByGNSPortID(o.gnsId.c_str(), "port-17", &found), HXK_OK);
  EXPECT_EQ(found, port);
  // The switch id is part of the key: "port-17" exists, but not under "other".
  EXPECT_EQ(hxk_PortFindByGNSPortID("other", "port-17", &found), HXK_NOT_FOUND);
  char buf[HXK_GNS_PORT_ID_LEN];
  ASSERT_EQ(hxk_PortLookupGNSPortID(port, buf, sizeof buf), HXK_OK);
  EXPECT_STREQ(buf, "port-17");
  // "port-17" has 7 characters and needs 8 bytes with its terminator, so a 7-byte buffer is one
  // short and must be refused, not filled with a cut-off id.
  EXPECT_EQ(hxk_PortLookupGNSPortID(port, buf, 7), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(hxk_PortLookupGNSPortID(vm, buf, sizeof buf), HXK_NOT_FOUND);
  // Starts at -1, which is neither answer, so a call that returns HXK_OK without writing the
  // result fails the check.
  int is = -1;
  ASSERT_EQ(hxk_PortIsZVPort(port, &is), HXK_OK);
  EXPECT_EQ(is, 1);
  ASSERT_EQ(hxk_PortIsZVPort(vm, &is), HXK_OK);
  EXPECT_EQ(is, 0);
  hxk_PortID assoc = 0;
  ASSERT_EQ(hxk_PortGetAssociatedPort(port, &assoc), HXK_OK);
  EXPECT_EQ(assoc, vm);
  EXPECT_EQ(hxk_PortGetAssociatedPort(vm, &assoc), HXK_NOT_FOUND);

  hxk_Portset* acquired = nullptr;
  ASSERT_EQ(hxk_PortsetAcquireByGNSID(o.gnsId.c_str(), 0, &acquired), HXK_OK);
  EXPECT_EQ(acquired, ps);
  char id[HXK_GNS_ID_LEN];
  ASSERT_EQ(hxk_PortsetLookupGNSID(acquired, id, sizeof id), HXK_OK);
  EXPECT_EQ(id, o.gnsId);
  // Balances the acquire above; the id is read while the portset is still held.
  hxk_PortsetRelease(acquired);
  // A portset created from a name alone has no GNS id, which is reported as not found and not as
  // an empty string.
  EXPECT_EQ(hxk_PortsetLookupGNSID(plain, id, sizeof id), HXK_NOT_FOUND);
}

// One delivered message as the listener saw it, including the module id that was current during
// the callback.
struct Heard {
  hxk_PortID port;
  uint64_t message;
  uint32_t payload;
  hxk_ModuleID module;
};

// The data pointer given at registration is the log to append to. A null payload is recorded as 0;
// any other is read as a uint32_t during the callback.
void Listen(hxk_PortID port, uint64_t message, const void* payload, void* data) {
  auto* log = static_cast<std::vector<Heard>*>(data);
  log->push_back({port, message, payload ? *static_cast<const uint32_t*>(payload) : 0, hxk_ModuleCurrentID()});
}

// Listeners are chosen by portset and by message bit. Of the four posts, 0x10 on a and bit 51 on b
// reach h1, 0x20 on a reaches h2, and 0x20 on b reaches nobody: h1 lacks that bit and h2 listens
// to a alone. Ports 5 and 6 are never connected, so a post doesn't need a live port.
TEST_F(PortsetTest, MessagesReachMatchingListeners) {
  hxk_Portset* a = Switch::Get().CreatePortset("ps-a");
  hxk_Portset* b = Switch::Get().CreatePortset("ps-b");
  std::vector<Heard> all, onlyA;
  hxk_PortsetMessageHandle h1 = nullptr, h2 = nullptr;
  // Module 7 is current just for the registration and popped before any post, so a 7 seen in the
  // callback can come only from what registration remembered.
  hxk_ModulePushId(7, nullptr, nullptr);
  // A null portset means any portset. The mask joins bit 4 with bit 51, which would be lost if
  // masks were cut to 32 bits.
  ASSERT_EQ(hxk_PortsetRegisterMessageCB(nullptr, &all, 0x8000000000010ull, Listen, &h1), HXK_OK);
  hxk_ModulePopId();
  ASSERT_EQ(hxk_PortsetRegisterMessageCB(a, &onlyA, 0x20, Listen, &h2), HXK_OK);
  uint32_t payload = 0xfeed;
  ASSERT_EQ(hxk_PortsetPostMessage(a, 5, 0x10, &payload), HXK_OK);
  ASSERT_EQ(hxk_PortsetPostMessage(b, 6, 0x8000000000000ull, &payload), HXK_OK);
  ASSERT_EQ(hxk_PortsetPostMessage(b, 6, 0x20, nullptr), HXK_OK);
  ASSERT_EQ(hxk_PortsetPostMessage(a, 0, 0x20, nullptr), HXK_OK);
  // Checked right after the posts without waiting: delivery is finished when the post returns.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].port, 5u);
  EXPECT_EQ(all[0].payload, 0xfeedu);
  EXPECT_EQ(all[0].module, 7u) << "runs as the registering module";
  EXPECT_EQ(all[1].message, 0x8000000000000ull);
  ASSERT_EQ(onlyA.size(), 1u);
  EXPECT_EQ(onlyA[0].port, 0u);
  ASSERT_EQ(hxk_PortsetUnregisterMessageCB(h1), HXK_OK);
  // A handle is good for one unregister; the second is reported as not found.
  EXPECT_EQ(hxk_PortsetUnregisterMessageCB(h1), HXK_NOT_FOUND);
  ASSERT_EQ(hxk_PortsetPostMessage(a, 5, 0x10, &payload), HXK_OK);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(hxk_PortsetUnregisterMessageCB(h2), HXK_OK);
}

// The two vectors grow together: portSeen[i] is the port found by name while events[i] was being
// delivered.
struct UplinkLog {
  std::vector<std::pair<std::string, uint32_t>> events;
  std::vector<hxk_PortID> portSeen;
};

// Looks the uplink up from inside the event, to show whether it can still be found at that moment.
// The port stays 0 if the lookup fails, and the reference is released only when one was obtained.
void OnUplink(const char* name, uint32_t event, void* data) {
  auto* log = static_cast<UplinkLog*>(data);
  log->events.push_back({name, event});
  hxk_Uplink u = nullptr;
  hxk_PortID port = 0;
  if (hxk_UplinkGetByName(name, &u) == HXK_OK) {
    hxk_UplinkGetPortID(u, &port);
    hxk_UplinkRelease(u);
  }
  log->portSeen.push_back(port);
}

// Connect must be announced once the uplink can be found, and disconnect before it is gone. The
// leaf port connects and disconnects too but is no uplink, so it leaves no event.
TEST_F(PortsetTest, UplinkEventsWhileThePortIsThere) {
  hxk_Portset* ps = Switch::Get().CreatePortset("ps-up");
  UplinkLog log;
  hxk_UplinkEventHandle h = nullptr;
  ASSERT_EQ(hxk_UplinkEventCBRegister(HXK_UPLINK_EVENT_CONNECT | HXK_UPLINK_EVENT_DISCONNECT, OnUplink, &log, &h),
            HXK_OK);
  hxk_PortID leaf = Switch::Get().ConnectPort(ps, {"vm.eth0", false, nullptr});
  hxk_PortID up = Switch::Get().ConnectPort(ps, {"uplink0", true, nullptr});
  Switch::Get().SetUplinkLink(up, false);  // not asked for
  Switch::Get().DisconnectPort(up);
  Switch::Get().DisconnectPort(leaf);
  using Ev = std::pair<std::string, uint32_t>;
  EXPECT_EQ(log.events, (std::vector<Ev>{{"uplink0", HXK_UPLINK_EVENT_CONNECT}, {"uplink0", HXK_UPLINK_EVENT_DISCONNECT}}));
  // The real port id twice, not 0, proves that the lookup worked during the disconnect event as
  // well.
  EXPECT_EQ(log.portSeen, (std::vector<hxk_PortID>{up, up}));
  hxk_Uplink u = nullptr;
  // Once DisconnectPort has returned, the name no longer resolves.
  EXPECT_EQ(hxk_UplinkGetByName("uplink0", &u), HXK_NOT_FOUND);
  ASSERT_EQ(hxk_UplinkEventCBUnregister(h), HXK_OK);
}

struct Mark {
  std::string name;
  std::vector<std::string>* log;
};

// Logs its name and the packet count, for example "second:2", and returns HXK_OK with the list
// untouched so that the packets go on along the chain.
HXK_ReturnStatus MarkFn(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  auto* m = static_cast<Mark*>(priv);
  m->log->push_back(m->name + ":" + std::to_string(hxk_PktListGetCount(list)));
  return HXK_OK;
}

// Resuming from h[0] skips that element and runs what follows it, so "first" never shows up in the
// log.
TEST_F(PortsetTest, OutputFromResumesAfterTheElement) {
  hxk_Portset* ps = Switch::Get().CreatePortset("ps-out");
  auto mem = std::make_shared<MemPort>();
  hxk_PortID port = Switch::Get().ConnectPort(ps, {"vm.eth0", false, mem});
  hxk_PortID other = Switch::Get().ConnectPort(ps, {"vm.eth1", false, nullptr});
  std::vector<std::string> log;
  std::deque<Mark> marks = {{"first", &log}, {"second", &log}};
  hxk_IOChainHandle h[2];
  const char* ranks[2] = {"INPUT", "POST_INPUT"};
  for (int i = 0; i < 2; ++i) {
    // Both elements sit on the output chain of the same port; the rank INPUT puts "first" ahead of
    // POST_INPUT. The last field hands each element its own Mark.
    hxk_IOChainInsertProps props{1, port, marks[i].name.c_str(), HXK_IOCHAIN_OUTPUT, 0, ranks[i], MarkFn, nullptr,
                                 &marks[i]};
    ASSERT_EQ(hxk_IOChainInsert(&props, &h[i]), HXK_OK);
  }
  hxk_PktList l;
  hxk_PktListInit(&l);
  for (int i = 0; i < 2; ++i) hxk_PktListAppendPkt(&l, Frame(60));
  // Not the last send: the caller keeps its packets.
  ASSERT_EQ(hxk_PortOutputFrom(port, h[0], &l, 0, 1), HXK_OK);
  // Both packets are still in the list although they were sent, which lets the next call send the
  // same two again.
  EXPECT_EQ(hxk_PktListGetCount(&l), 2u);
  // With the flag set to 1 the call takes the packets over and leaves the list empty.
  ASSERT_EQ(hxk_PortOutputFrom(port, h[0], &l, 1, 1), HXK_OK);
  EXPECT_EQ(hxk_PktListGetCount(&l), 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"second:2", "second:2"}));
  // Two sends of two frames each: the send that left the caller its packets did reach the port.
  EXPECT_EQ(mem->Take().size(), 4u);

  hxk_PktListAppendPkt(&l, Frame(60));
  EXPECT_EQ(hxk_PortOutputFrom(other, h[0], &l, 1, 1), HXK_NOT_FOUND) << "element of another port";
  // Even a failed call empties the list when this is the last send, so the caller must not release
  // or resend those packets.
  EXPECT_EQ(hxk_PktListGetCount(&l), 0u) << "consumed all the same";
  EXPECT_EQ(hxk_PortOutputFrom(port, nullptr, &l, 1, 1), HXK_BAD_PARAM);

  hxk_PktListAppendPkt(&l, Frame(100));
  ASSERT_EQ(hxk_PortInput(port, &l), HXK_OK);
  // The stats call counts the packet without taking it, so the test still has to release it.
  hxk_Pkt* p = Frame(40);
  ASSERT_EQ(hxk_PortUpdateDispatchStatsDir(port, p, HXK_PORT_DIR_OUTPUT, 0), HXK_OK);
  hxk_PktRelease(p);
  hxk_PortDispatchStats st{};
  ASSERT_EQ(hxk_PortGetDispatchStats(port, &st), HXK_OK);
  EXPECT_EQ(st.pkts[HXK_PORT_DIR_INPUT], 1u);
  EXPECT_EQ(st.bytes[HXK_PORT_DIR_INPUT], 100u);
  // One packet, not five: the four frames sent with hxk_PortOutputFrom aren't in the dispatch
  // stats, only the 40-byte one counted by hand.
  EXPECT_EQ(st.pkts[HXK_PORT_DIR_OUTPUT], 1u);
  EXPECT_EQ(st.bytes[HXK_PORT_DIR_OUTPUT], 40u);
}

TEST_F(PortsetTest, EnhancedDatapathAndGenevePort) {
  PortsetOptions o;
  o.name = "ps-q";
  o.quillan = true;
  hxk_Portset* q = Switch::Get().CreatePortset(o);
  hxk_Portset* plain = Switch::Get().CreatePortset("ps-plain");
  EXPECT_TRUE(hxk_QuillanIsEnabled(q));
  EXPECT_FALSE(hxk_QuillanIsEnabled(plain));
  Switch::Get().SetQuillan(q, false);
  EXPECT_FALSE(hxk_QuillanIsEnabled(q));
  EXPECT_EQ(hxk_GenevePortGet(), 6081);
  host_.setOption("Net", "GenevePort", "7000");
  // The default 6081 was read just before, so a kept value has to give way when the option is set.
  EXPECT_EQ(hxk_GenevePortGet(), 7000);
  // The port read once is kept, but never across hosts, each with its own.
  for (const char* port : {"7100", "7200"}) {
    hxk::HostConfig c;
    c.options["Net/GenevePort"] = port;
    auto other = std::make_unique<hxk::Host>(c);
    // Declared after the host it refers to, so it is left before that host is destroyed at the end
    // of each turn.
    hxk::Host::Scope scope(*other);
    EXPECT_EQ(hxk_GenevePortGet(), std::stoi(port));
  }
  // Back on the first host, neither 7100 nor 7200 may have stuck.
  EXPECT_EQ(hxk_GenevePortGet(), 7000);
}

// A portset acquired elsewhere (a helper world) stays until released: the
// destruction waits, and meanwhile no one finds it.
TEST_F(PortsetTest, DestroyWaitsForHolders) {
  hxk_Portset* ps = Switch::Get().CreatePortset("ps-held");
  std::atomic<bool> held{false}, release{false}, destroyed{false};
  std::thread holder([&] {
    hxk::Host::Scope scope(host_);
    hxk_Portset* got = nullptr;
    // Taken on another thread, so the destroyer's wait is for a hold that isn't its own.
    ASSERT_EQ(hxk_PortsetAcquireByName("ps-held", 0, &got), HXK_OK);
    held = true;
    while (!release) std::this_thread::yield();
    EXPECT_STREQ(hxk_PortsetName(got), "ps-held") << "still readable while held";
    hxk_PortsetRelease(got);
  });
  while (!held) std::this_thread::yield();
  // DestroyPortset blocks until the holder lets go, so it needs its own thread; called from the
  // test body it would never reach the release below.
  std::thread destroyer([&] {
    hxk::Host::Scope scope(host_);
    Switch::Get().DestroyPortset(ps);
    destroyed = true;
  });
  // The name disappearing shows that destruction has begun. Without this wait, the check that
  // destroyed is still false could pass simply because the destroyer hadn't started.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Switch::Get().FindPortset("ps-held") == nullptr; }));
  hxk_Portset* again = nullptr;
  EXPECT_EQ(hxk_PortsetAcquireByName("ps-held", 0, &again), HXK_NOT_FOUND);
  EXPECT_FALSE(destroyed);
  // Frees the holder, whose release in turn lets DestroyPortset return; joining the threads before
  // this would hang.
  release = true;
  holder.join();
  destroyer.join();
  EXPECT_TRUE(destroyed);

  // The thread holding it may destroy it itself; its hold ends there.
  hxk_Portset* own = Switch::Get().CreatePortset("ps-own");
  hxk_Portset* got = nullptr;
  ASSERT_EQ(hxk_PortsetAcquireByName("ps-own", 1, &got), HXK_OK);
  // Returns although got was never released: waiting for the caller's own hold would block
  // forever.
  Switch::Get().DestroyPortset(own);
  EXPECT_EQ(hxk_PortsetAcquireByName("ps-own", 1, &got), HXK_NOT_FOUND);
}


// A switch posts while it holds its portset and waits for the handlers; a
// handler of an earlier post, from another thread, waits for that portset.
// The holder's post is delivered on the holder, so neither waits forever.
TEST_F(PortsetTest, PostsOfAPortsetHolderPassHandlersWaitingForIt) {
  // The order is forced by flags: the holder takes the portset, "earlier" posts and its handler
  // blocks on it, then the holder posts its own event while still holding. The portset is released
  // only after everything in between has been checked.
  hxk_Portset* ps = Switch::Get().CreatePortset("ps-events");
  ASSERT_EQ(hxk_NetEventRegister("test.wants.portset"), HXK_OK);
  ASSERT_EQ(hxk_NetEventRegister("test.from.holder"), HXK_OK);
  std::atomic<bool> holding{false}, waiting{false}, holderHandled{false}, release{false};
  std::atomic<bool> inHandler{false}, leaveHandler{false};
  std::thread::id handledOn;
  // Sets flags[0] on entry and flags[1] once it has the portset; the acquire between them blocks
  // as long as the holder has it.
  auto wantsPortset = [](hxk_SwitchPortID, void*, void* d) {
    auto* flags = static_cast<std::atomic<bool>*>(d);
    flags[0] = true;
    hxk_Portset* got = nullptr;
    if (hxk_PortsetAcquireByName("ps-events", 0, &got) == HXK_OK) {
      flags[1] = true;
      hxk_PortsetRelease(got);
    }
  };
  std::atomic<bool> wantFlags[2];
  wantFlags[0] = false;
  wantFlags[1] = false;
  // The handler captures nothing, so whatever it touches travels through its data pointer.
  struct HolderSeen {
    std::atomic<bool>* handled;
    std::thread::id* on;
    std::atomic<bool>* in;
    std::atomic<bool>* leave;
  } seen{&holderHandled, &handledOn, &inHandler, &leaveHandler};
  // Records its thread before raising "in": the test body reads that plain id only after seeing
  // the atomic flag. It then stays inside until told to leave, which keeps a delivery running for
  // the unsubscribe check.
  auto fromHolder = [](hxk_SwitchPortID, void*, void* d) {
    auto* s = static_cast<HolderSeen*>(d);
    *s->on = std::this_thread::get_id();
    *s->in = true;
    while (!*s->leave) std::this_thread::yield();
    *s->handled = true;
  };
  hxk_NetEventHandle h1 = nullptr, h2 = nullptr;
  // Subscribed with port 0 yet reached by posts for port 7, so 0 stands for any port.
  ASSERT_EQ(hxk_NetEventPortEventSubscribe(0, "test.wants.portset", wantsPortset, wantFlags, &h1), HXK_OK);
  ASSERT_EQ(hxk_NetEventPortEventSubscribe(0, "test.from.holder", fromHolder, &seen, &h2), HXK_OK);

  std::thread::id holderId;
  std::atomic<bool> posted{false};
  std::thread holder([&] {
    hxk::Host::Scope scope(host_);
    holderId = std::this_thread::get_id();
    hxk_Portset* got = nullptr;
    ASSERT_EQ(hxk_PortsetAcquireByName("ps-events", 1, &got), HXK_OK);
    holding = true;
    while (!waiting) std::this_thread::yield();
    // Makes sure the earlier delivery is already under way before the second post; otherwise the
    // post would have nothing to pass.
    EXPECT_TRUE(ozn::testing::Eventually([&] { return wantFlags[0].load(); }));
    // Posted with the portset still held. If it queued behind the earlier handler, that handler
    // would wait for the portset and the holder for the handler.
    EXPECT_EQ(hxk_NetEventPortEventPost(7, "test.from.holder", nullptr), HXK_OK);
    posted = true;
    while (!release) std::this_thread::yield();
    hxk_PortsetRelease(got);
  });
  std::thread earlier([&] {
    hxk::Host::Scope scope(host_);
    while (!holding) std::this_thread::yield();
    waiting = true;
    EXPECT_EQ(hxk_NetEventPortEventPost(7, "test.wants.portset", nullptr), HXK_OK);
  });

  // The holder's handler runs while the earlier one still waits; meanwhile
  // unsubscribing it waits for it to return.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return inHandler.load(); }));
  // Delivery happens on the posting thread itself and not on one busy with the earlier event.
  EXPECT_EQ(handledOn, holderId);
  std::atomic<bool> unsubscribed{false};
  // Unsubscribing blocks until the handler returns, and the handler waits for leaveHandler, so it
  // can't be called from the thread that sets that flag.
  std::thread unsubscriber([&] {
    hxk::Host::Scope scope(host_);
    EXPECT_EQ(hxk_NetEventPortEventUnsubscribe(h2), HXK_OK);
    unsubscribed = true;
  });
  // Gives a wrongly early return time to show before the flag is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(unsubscribed) << "gone while its handler runs";
  leaveHandler = true;
  unsubscriber.join();
  EXPECT_TRUE(holderHandled);
  // The holder's post has returned although the earlier handler is still stuck.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return posted.load(); }));
  EXPECT_FALSE(wantFlags[1]) << "the earlier handler got the portset while it was held";
  // The holder releases the portset, the earlier handler's acquire then succeeds, and both threads
  // can be joined.
  release = true;
  holder.join();
  earlier.join();
  EXPECT_TRUE(wantFlags[1]);
  // Both threads are joined by now, so no handler is running and no hold is left to delay this or
  // the destruction.
  EXPECT_EQ(hxk_NetEventPortEventUnsubscribe(h1), HXK_OK);
  Switch::Get().DestroyPortset(ps);
}

}  // namespace
}  // namespace hxk::net::testing
