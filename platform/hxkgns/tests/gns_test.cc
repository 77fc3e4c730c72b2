// The property store: clients per key and switch, stored and volatile
// values, zvPorts, events, state bytes and admin requests.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait.h"
#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/module.h"
#include "hxk/port_host.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using hxk::net::PortsetOptions;
using hxk::net::Switch;
using Bytes = std::vector<uint8_t>;

// One record per client callback that logs. The callbacks append to g_calls, and the tests compare
// the whole list, so the defaulted comparison checks the order of calls along with the switch or
// port, key, value and the module in force. A switch callback has no port and records 0.
struct Call {
  std::string what;
  hxk_PortID port;
  std::string key;
  Bytes value;
  hxk_ModuleID module;
  bool operator==(const Call&) const = default;
};
// Shared by the callbacks without a lock, so the callbacks that run on another thread leave it
// alone. SetUp empties it, and tests empty it again between their stages.
std::vector<Call> g_calls;
HXK_ReturnStatus g_fail = HXK_OK;  // what the failing client answers

// Copies the value, so a record or an expected value does not depend on how long the store keeps
// its own bytes.
Bytes B(const void* v, uint32_t n) {
  auto* p = static_cast<const uint8_t*>(v);
  return Bytes(p, p + n);
}

HXK_ReturnStatus SetA(hxk_Portset*, hxk_PortID port, const char* key, const void* v, uint32_t n) {
  g_calls.push_back({"setA", port, key, B(v, n), hxk_ModuleCurrentID()});
  return HXK_OK;
}
// Logs before it answers, so a write that it refuses still shows up in the list. That is how a
// test tells a client that refused from one that was not reached.
HXK_ReturnStatus SetFails(hxk_Portset*, hxk_PortID port, const char* key, const void* v, uint32_t n) {
  g_calls.push_back({"setFails", port, key, B(v, n), hxk_ModuleCurrentID()});
  return g_fail;
}
void CleanA(hxk_Portset*, hxk_PortID port, const char* key) {
  g_calls.push_back({"cleanA", port, key, {}, hxk_ModuleCurrentID()});
}
// Reports the length that GetStats is going to fill and that there is a value to fetch.
hxk_Bool PollStats(hxk_Portset*, hxk_PortID, const char*, uint32_t* len) {
  *len = 4;
  return HXK_TRUE;
}
// Answers with the port's own number, so a test can see that the question was put for the right
// port. The copy is bounded by the buffer as well as by the four bytes of the number.
HXK_ReturnStatus GetStats(hxk_Portset*, hxk_PortID port, const char*, void* buf, uint32_t len) {
  std::memcpy(buf, &port, std::min<uint32_t>(len, 4));
  return HXK_OK;
}
// The portset's name goes into the record's text, which shows on which switch the callback ran.
HXK_ReturnStatus PsSet(hxk_Portset* ps, const char* key, const void* v, uint32_t n) {
  g_calls.push_back({std::string("psSet ") + hxk_PortsetName(ps), 0, key, B(v, n), hxk_ModuleCurrentID()});
  return HXK_OK;
}
HXK_ReturnStatus PsClear(hxk_Portset* ps, const char* key) {
  g_calls.push_back({std::string("psClear ") + hxk_PortsetName(ps), 0, key, {}, hxk_ModuleCurrentID()});
  return HXK_OK;
}

// The slots stand in the order set, get, poll, clean-up. A null slot means that the client takes
// no part in that operation: kOpsFail has no clean-up and so leaves no trace of a clear.
const hxk_GNSPortPropOps kOpsA = {SetA, nullptr, nullptr, CleanA};
const hxk_GNSPortPropOps kOpsFail = {SetFails, nullptr, nullptr, nullptr};
const hxk_GNSPortPropOps kOpsStats = {nullptr, GetStats, PollStats, nullptr};
const hxk_GNSPortsetPropOps kPsOps = {PsSet, nullptr, PsClear};

// Gives each test two switches with one port apiece. ps1 has the switch id gns-1; ps2 is made by
// name alone, so it serves as the switch without an id, and as the one that a client registered
// for ps1 must not hear of.
class GnsTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The scope has to stand before the switch calls below, and it covers this thread; threads
    // that a test starts set up their own.
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    g_calls.clear();
    g_fail = HXK_OK;
    PortsetOptions o;
    o.name = "ps1";
    o.gnsId = "gns-1";
    ps1_ = Switch::Get().CreatePortset(o);
    ps2_ = Switch::Get().CreatePortset("ps2");
    a_ = Switch::Get().ConnectPort(ps1_, {"a", false, nullptr});
    b_ = Switch::Get().ConnectPort(ps2_, {"b", false, nullptr});
  }
  // The switch is reset while the scope still stands, then the scope goes, then the host
  // underneath it: the reverse of SetUp.
  void TearDown() override {
    Switch::Get().Reset();
    scope_.reset();
    HostFixture::TearDown();
  }
  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Portset* ps1_ = nullptr;
  hxk_Portset* ps2_ = nullptr;
  hxk_PortID a_ = 0, b_ = 0;
};

// Follows three clients of one key through writing, refusal, clearing and unregistering, and
// checks which of them ran, in which order and under which module.
TEST_F(GnsTest, PortWritesReachTheClientsOfTheirSwitchInOrder) {
  hxk_GNSClient onPs1 = nullptr, everywhere = nullptr, failing = nullptr;
  // The module id is in force during the registration alone, yet the calls to this client are
  // logged under 11. The store therefore remembers who registered and switches to that module for
  // the callback.
  hxk_ModulePushId(11, nullptr, nullptr);
  ASSERT_EQ(hxk_GNSClientPortRegister(&onPs1, "ps1", "k", &kOpsA), HXK_OK);
  hxk_ModulePopId();
  // Without a switch name the client hears of the key on ps1 and ps2 alike. It was registered
  // second and is called second on a_.
  ASSERT_EQ(hxk_GNSClientPortRegister(&everywhere, nullptr, "k", &kOpsFail), HXK_OK);
  const uint32_t v = 3;
  ASSERT_EQ(hxk_GNSPortDataSet(a_, "k", &v, 4, HXK_GNS_PROP_POLICY), HXK_OK);
  ASSERT_EQ(hxk_GNSPortDataSet(b_, "k", &v, 4, HXK_GNS_PROP_POLICY), HXK_OK);
  // No client is registered for this key, so the write succeeds and leaves no record.
  ASSERT_EQ(hxk_GNSPortDataSet(a_, "other", &v, 4, HXK_GNS_PROP_POLICY), HXK_OK);
  EXPECT_EQ(g_calls, (std::vector<Call>{{"setA", a_, "k", B(&v, 4), 11},
                                        {"setFails", a_, "k", B(&v, 4), 0},
                                        {"setFails", b_, "k", B(&v, 4), 0}}));

  // A refusing client ends the write: nothing after it runs, nothing stored.
  g_calls.clear();
  // From here kOpsFail refuses. The next client is registered after it, so a write to a_ passes
  // SetA, stops at SetFails and does not get to the third: two records, not three.
  g_fail = HXK_BAD_PARAM;
  ASSERT_EQ(hxk_GNSClientPortRegister(&failing, "ps1", "k", &kOpsA), HXK_OK);
  const uint32_t w = 9;
  EXPECT_EQ(hxk_GNSPortDataSet(a_, "k", &w, 4, HXK_GNS_PROP_POLICY), HXK_BAD_PARAM);
  EXPECT_EQ(g_calls.size(), 2u);
  const void* got = nullptr;
  uint32_t len = 0;
  // The value is still 3 although the first client had already accepted 9. Storing waits until the
  // clients have agreed.
  ASSERT_EQ(hxk_GNSLocalCachePortDataGet(a_, "k", &got, &len), HXK_OK);
  EXPECT_EQ(B(got, len), B(&v, 4));

  // Clearing reaches the clean-ups; a value read stays readable meanwhile.
  g_calls.clear();
  ASSERT_EQ(hxk_GNSPortDataClear(a_, "k"), HXK_OK);
  EXPECT_EQ(B(got, len), B(&v, 4));
  // Of the three clients, the two with a clean-up slot ran, in the order of registration: the
  // first under module 11, the last under 0.
  EXPECT_EQ(g_calls, (std::vector<Call>{{"cleanA", a_, "k", {}, 11}, {"cleanA", a_, "k", {}, 0}}));
  // With the value gone a second clear has nothing to do and says so, and a local read finds
  // nothing either.
  EXPECT_EQ(hxk_GNSPortDataClear(a_, "k"), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_GNSLocalPortDataGet(a_, "k", &got, &len), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_GNSPortDataSet(0x7fffffff, "k", &v, 4, 8), HXK_NOT_FOUND) << "no such port";

  // Unregistering works once per handle; a repeat on the first handle answers HXK_NOT_FOUND. The
  // write after that still succeeds, with nobody left to call.
  for (hxk_GNSClient c : {onPs1, everywhere, failing}) EXPECT_EQ(hxk_GNSClientPortUnregister(c), HXK_OK);
  EXPECT_EQ(hxk_GNSClientPortUnregister(onPs1), HXK_NOT_FOUND);
  g_calls.clear();
  ASSERT_EQ(hxk_GNSPortDataSet(a_, "k", &v, 4, HXK_GNS_PROP_POLICY), HXK_OK);
  EXPECT_TRUE(g_calls.empty());
}

// Shows the two kinds of reads: one that may ask a client for the value, and a local one that
// looks at stored values alone.
TEST_F(GnsTest, VolatileKeysAreAnsweredByTheirClient) {
  hxk_GNSClient stats = nullptr;
  ASSERT_EQ(hxk_GNSClientPortRegister(&stats, nullptr, "com.talvor.common.port.statistics", &kOpsStats), HXK_OK);
  const void* got = nullptr;
  uint32_t len = 0;
  // Nothing was written under this key. The client reports a length of 4 and fills in the port's
  // number, which is what comes back.
  ASSERT_EQ(hxk_GNSPortDataGet(b_, "com.talvor.common.port.statistics", &got, &len), HXK_OK);
  EXPECT_EQ(B(got, len), B(&b_, 4));
  EXPECT_EQ(hxk_GNSLocalPortDataGet(b_, "com.talvor.common.port.statistics", &got, &len), HXK_NOT_FOUND);
  // Values read stay valid for the thread's next fifteen reads.
  const uint32_t v = 5;
  // The value is read, then cleared from the store, and then fifteen more reads are made on this
  // thread. That is the full number the first pointer must outlast; one more round would go past
  // what is promised.
  ASSERT_EQ(hxk_GNSPortDataSet(a_, "plain", &v, 4, HXK_GNS_PROP_OPAQUE), HXK_OK);
  const void* first = nullptr;
  ASSERT_EQ(hxk_GNSPortDataGet(a_, "plain", &first, &len), HXK_OK);
  ASSERT_EQ(hxk_GNSPortDataClear(a_, "plain"), HXK_OK);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(hxk_GNSPortDataGet(b_, "com.talvor.common.port.statistics", &got, &len), HXK_OK);
  EXPECT_EQ(B(first, 4), B(&v, 4));
  EXPECT_EQ(hxk_GNSClientPortUnregister(stats), HXK_OK);
}

// The client is registered for ps1, so the same write on ps2 is stored without a call. Two records
// are expected in the end, one for the write and one for the clear that found a value.
TEST_F(GnsTest, SwitchPropertiesAndTheirClients) {
  hxk_GNSClient c = nullptr;
  ASSERT_EQ(hxk_GNSClientPortsetRegister(&c, "ps1", "com.talvor.net.portset.fc.enabled", &kPsOps, 0), HXK_OK);
  ASSERT_EQ(hxk_GNSHostPropSet("ps1", "com.talvor.net.portset.fc.enabled", "true", 5), HXK_OK);
  ASSERT_EQ(hxk_GNSHostPropSet("ps2", "com.talvor.net.portset.fc.enabled", "true", 5), HXK_OK);
  EXPECT_EQ(hxk_GNSHostPropSet("ps9", "x", "1", 1), HXK_NOT_FOUND);
  const void* got = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(hxk_GNSPortsetDataGet(ps2_, "com.talvor.net.portset.fc.enabled", &got, &len, 0), HXK_OK);
  // The write's length of 5 took in the NUL, which is what allows the stored bytes to be read as a
  // C string.
  EXPECT_EQ(std::string(static_cast<const char*>(got)), "true");
  ASSERT_EQ(hxk_GNSHostPropClear("ps1", "com.talvor.net.portset.fc.enabled"), HXK_OK);
  EXPECT_EQ(hxk_GNSHostPropClear("ps1", "com.talvor.net.portset.fc.enabled"), HXK_NOT_FOUND);
  EXPECT_EQ(g_calls, (std::vector<Call>{{"psSet ps1", 0, "com.talvor.net.portset.fc.enabled", B("true", 5), 0},
                                        {"psClear ps1", 0, "com.talvor.net.portset.fc.enabled", {}, 0}}));
  EXPECT_EQ(hxk_GNSClientPortsetUnregister(c), HXK_OK);

  // Values for the whole host belong to no switch: they are looked up by key alone.
  hxk::gns::SetGlobalProp("com.talvor.global", Bytes{1, 2});
  ASSERT_EQ(hxk_GNSGlobalPropLookup("com.talvor.global", &got, &len), HXK_OK);
  EXPECT_EQ(B(got, len), (Bytes{1, 2}));
  hxk::gns::ClearGlobalProp("com.talvor.global");
  EXPECT_EQ(hxk_GNSGlobalPropLookup("com.talvor.global", &got, &len), HXK_NOT_FOUND);
}

TEST_F(GnsTest, HostAndGlobalSwitchPropertiesAreKeptApartButReachTheSameClients) {
  using hxk::gns::Level;
  // One client watches the key while the two levels are written in turn. Values are kept apart by
  // level, but the client is told of changes at either.
  hxk_GNSClient c = nullptr;
  ASSERT_EQ(hxk_GNSClientPortsetRegister(&c, "ps1", "team", &kPsOps, 0), HXK_OK);
  ASSERT_EQ(hxk::gns::SetSwitchProp(Level::kGlobal, "ps1", "team", Bytes{1}, 0x10), HXK_OK);
  Bytes got;
  // Asking for one level does not fall back to the other, whereas the module's read a few lines
  // below does.
  EXPECT_EQ(hxk::gns::GetSwitchProp(Level::kHost, "ps1", "team", &got), HXK_NOT_FOUND);
  ASSERT_EQ(hxk::gns::GetSwitchProp(Level::kGlobal, "ps1", "team", &got), HXK_OK);
  EXPECT_EQ(got, Bytes{1});
  const void* v = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(hxk_GNSPortsetDataGet(ps1_, "team", &v, &len, 0), HXK_OK) << "the module reads a global value";
  // Given another type and value than the global one, so the snapshot below can show that neither
  // write touched the other's entry.
  ASSERT_EQ(hxk::gns::SetSwitchProp(Level::kHost, "ps1", "team", Bytes{2}, 0x20), HXK_OK);
  ASSERT_EQ(hxk_GNSPortsetDataGet(ps1_, "team", &v, &len, 0), HXK_OK);
  EXPECT_EQ(B(v, len), Bytes{2}) << "this host's value stands before the switch's";

  hxk::gns::State st = hxk::gns::Snapshot();
  // The state carries both levels side by side, with their types. Which value wins is settled on
  // reading, not on storing.
  EXPECT_EQ(st.switches[0].props, (std::vector<hxk::gns::Prop>{{"team", 0x20, {2}}}));
  EXPECT_EQ(st.switches[0].global, (std::vector<hxk::gns::Prop>{{"team", 0x10, {1}}}));

  ASSERT_EQ(hxk::gns::ClearSwitchProp(Level::kGlobal, "ps1", "team"), HXK_OK);
  EXPECT_EQ(hxk::gns::ClearSwitchProp(Level::kGlobal, "ps1", "team"), HXK_NOT_FOUND);
  // Clearing the global value leaves the host's value in place.
  EXPECT_EQ(hxk::gns::GetSwitchProp(Level::kHost, "ps1", "team", &got), HXK_OK);
  EXPECT_EQ(hxk::gns::SetSwitchProp(Level::kGlobal, "ps9", "team", Bytes{1}, 0x10), HXK_NOT_FOUND);
  // Three records for six changes tried or made would be too many by half of the failures: the
  // repeated clear and the write to the unknown ps9 reached no client.
  EXPECT_EQ(g_calls, (std::vector<Call>{{"psSet ps1", 0, "team", {1}, 0},
                                        {"psSet ps1", 0, "team", {2}, 0},
                                        {"psClear ps1", 0, "team", {}, 0}}));
  EXPECT_EQ(hxk_GNSClientPortsetUnregister(c), HXK_OK);
}

// These point at locals of the test, since the callback has no argument to carry them. They must
// be set before the writer starts and are of use just while that test runs.
std::promise<void>* g_entered = nullptr;
std::shared_future<void>* g_release = nullptr;
// The handle is global so that the callback can unregister the very client it is running for.
hxk_GNSClient g_self = nullptr;

// Announces that it is running, then holds the operation open until the test lets go. A promise
// can be fulfilled once, so the key may be written a single time per pair of promises.
HXK_ReturnStatus SetBlocks(hxk_Portset*, hxk_PortID, const char*, const void*, uint32_t) {
  g_entered->set_value();
  g_release->wait();
  return HXK_OK;
}
HXK_ReturnStatus SetUnregistersItself(hxk_Portset*, hxk_PortID, const char*, const void*, uint32_t) {
  return hxk_GNSClientPortUnregister(g_self);
}

// First another thread unregisters a client whose callback is still running; then a callback
// unregisters its own client, where waiting for itself would hang forever.
TEST_F(GnsTest, UnregisterWaitsForARunningOperationButNotForItsOwn) {
  const hxk_GNSPortPropOps blocking = {SetBlocks, nullptr, nullptr, nullptr};
  hxk_GNSClient c = nullptr;
  ASSERT_EQ(hxk_GNSClientPortRegister(&c, "ps1", "slow", &blocking), HXK_OK);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  g_entered = &entered;
  g_release = &released;
  // The write runs on its own thread because it stays inside the callback until the release.
  std::thread writer([&] {
    hxk::Host::Scope s(host());
    hxk_GNSPortDataSet(a_, "slow", "x", 1, HXK_GNS_PROP_OPAQUE);
  });
  // Waits until the callback is really running, so the unregister call that follows meets a busy
  // client and not one that has yet to start.
  entered.get_future().wait();
  std::atomic<bool> done{false};
  std::thread unregister([&] {
    hxk::Host::Scope s(host());
    EXPECT_EQ(hxk_GNSClientPortUnregister(c), HXK_OK);
    done = true;
  });
  // It cannot finish while the operation runs; after the release it must.
  EXPECT_FALSE(done.load());
  // The release has to come before the joins: the writer waits for it, and the unregistering
  // thread waits for the writer's callback.
  release.set_value();
  writer.join();
  unregister.join();
  EXPECT_TRUE(done.load());

  const hxk_GNSPortPropOps self = {SetUnregistersItself, nullptr, nullptr, nullptr};
  ASSERT_EQ(hxk_GNSClientPortRegister(&g_self, "ps1", "self", &self), HXK_OK);
  EXPECT_EQ(hxk_GNSPortDataSet(a_, "self", "x", 1, HXK_GNS_PROP_OPAQUE), HXK_OK);
  // The callback already took the client off during the write, so the handle is no longer known.
  EXPECT_EQ(hxk_GNSClientPortUnregister(g_self), HXK_NOT_FOUND);
}

// Takes a zvPort through add, connect, flag and data changes, disconnect and remove, and tries the
// steps that are out of turn: connecting before adding, adding twice, and removing while
// connected.
TEST_F(GnsTest, ZVPortsConnectAndTakeTheirDataAlong) {
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 7};
  hxk_PortID port = 0;
  EXPECT_EQ(hxk_GNSConnectZVPort("gns-1", "zv-1", HXK_PORT_CLIENT_CONTAINER, "ctr", mac, &port), HXK_NOT_FOUND);
  ASSERT_EQ(hxk_GNSAddZVPort("gns-1", "zv-1"), HXK_OK);
  EXPECT_EQ(hxk_GNSAddZVPort("gns-1", "zv-1"), HXK_EXISTS);
  EXPECT_EQ(hxk_GNSAddZVPort("no-such-switch", "zv-1"), HXK_NOT_FOUND);
  ASSERT_EQ(hxk_GNSConnectZVPort("gns-1", "zv-1", HXK_PORT_CLIENT_CONTAINER, "ctr", mac, &port), HXK_OK);
  hxk_PortID found = 0;
  ASSERT_EQ(hxk_PortFindByGNSPortID("gns-1", "zv-1", &found), HXK_OK);
  EXPECT_EQ(found, port);
  EXPECT_EQ(hxk_GNSRemoveZVPort("gns-1", "zv-1"), HXK_BUSY);
  // Starts as true so that the check below proves the call wrote a false: a freshly connected port
  // does not have the flag set.
  hxk_Bool up = HXK_TRUE;
  ASSERT_EQ(hxk_GNSPortFlagIsSet(port, HXK_GNS_PORT_FLAG_LINK_UP, &up), HXK_OK);
  EXPECT_FALSE(up);
  hxk::gns::SetPortFlags(port, HXK_GNS_PORT_FLAG_LINK_UP);
  ASSERT_EQ(hxk_GNSPortFlagIsSet(port, HXK_GNS_PORT_FLAG_LINK_UP, &up), HXK_OK);
  EXPECT_TRUE(up);
  EXPECT_EQ(hxk_GNSPortFlagIsSet(a_, HXK_GNS_PORT_FLAG_LINK_UP, &up), HXK_NOT_FOUND) << "not a zvPort";

  ASSERT_EQ(hxk_GNSPortDataSet(port, "k", "v", 2, HXK_GNS_PROP_POLICY), HXK_OK);
  hxk::gns::State before = hxk::gns::Snapshot();
  // The port connected in SetUp comes first and the zvPort second, which is why the checks look at
  // index 1. The two bytes written for "v" appear as 'v' and 0, and the policy type as 8.
  ASSERT_EQ(before.switches[0].ports.size(), 2u);
  EXPECT_EQ(before.switches[0].ports[1].zvPortId, "zv-1");
  EXPECT_EQ(before.switches[0].ports[1].data, (std::vector<hxk::gns::Prop>{{"k", 8, {'v', 0}}}));
  ASSERT_EQ(hxk_GNSDisconnectZVPort(port), HXK_OK);
  // Disconnecting queues work, and the port's data is looked for once that has run.
  host().drainEvents();
  const void* got = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(hxk_GNSLocalPortDataGet(port, "k", &got, &len), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_GNSDisconnectZVPort(a_), HXK_NOT_FOUND);
  // The same call was refused as busy while the port was connected; the disconnect is what lets it
  // through now.
  ASSERT_EQ(hxk_GNSRemoveZVPort("gns-1", "zv-1"), HXK_OK);
  EXPECT_EQ(hxk_GNSRemoveZVPort("gns-1", "zv-1"), HXK_NOT_FOUND);
}

// A port a module connects comes up enabled, and the modules that put their
// paths on enabled ports hear of it. Their handlers take the portset, which
// the connecting module may hold while it waits for an event of its own, so
// the news leaves once the module lets go of the portset.
TEST_F(GnsTest, AConnectedZVPortIsAnnouncedEnabledOnceItsConnectorLetsGoOfThePortset) {
  // Static because the handler is a plain function without captures. It outlives the test body, so
  // it is emptied at the start for a repeated run.
  static std::vector<hxk_PortID> seen;
  seen.clear();
  hxk_NetEventHandle sub = nullptr;
  ASSERT_EQ(hxk_NetEventPortEventSubscribe(
                0, HXK_PORT_EVENT_ENABLE,
                [](hxk_SwitchPortID p, void*, void*) {
                  // A port is noted only if its portset could be taken, so an entry in the list
                  // also proves that the handler was able to get the portset.
                  hxk_Portset* held = nullptr;
                  if (hxk_PortsetAcquireByPortID(p, 0, &held) != HXK_OK) return;
                  seen.push_back(p);
                  hxk_PortsetRelease(held);
                },
                nullptr, &sub),
            HXK_OK);
  ASSERT_EQ(hxk_GNSAddZVPort("gns-1", "zv-3"), HXK_OK);
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 3};
  hxk_PortID port = 0;
  hxk_Portset* ps = nullptr;
  ASSERT_EQ(hxk_PortsetAcquireByGNSID("gns-1", 1, &ps), HXK_OK);
  // The status is kept and checked after the release: an ASSERT at this point would leave the test
  // with the portset still held.
  const HXK_ReturnStatus st = hxk_GNSConnectZVPort("gns-1", "zv-3", 0, "rtr", mac, &port);
  host().drainEvents();  // the module's own event, waited for under its hold
  // Counted while the portset is held. The drain just before gave the announcement its chance, so
  // 0 means it was being kept back and not that it was still waiting for its turn.
  const size_t before = std::count(seen.begin(), seen.end(), port);
  hxk_PortsetRelease(ps);
  ASSERT_EQ(st, HXK_OK);
  EXPECT_EQ(before, 0u);
  host().drainEvents();
  // Exactly one announcement: the release neither loses it nor sends it twice.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), port), 1);
  EXPECT_EQ(hxk_NetEventPortEventUnsubscribe(sub), HXK_OK);
  EXPECT_EQ(hxk_GNSDisconnectZVPort(port), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(hxk_GNSRemoveZVPort("gns-1", "zv-3"), HXK_OK);
}

// Data can be given with the zvPort or written to it before it has a connection. This follows both
// kinds into the connected port and then out with the zvPort.
TEST_F(GnsTest, AZVPortsDataGoesWithItToItsConnection) {
  ASSERT_EQ(hxk::gns::AddZVPortWithData("gns-1", "zv-9", {{"k", 0x10, {1, 2}}}), HXK_OK);
  EXPECT_EQ(hxk::gns::AddZVPortWithData("gns-1", "zv-9", {}), HXK_EXISTS);
  ASSERT_EQ(hxk::gns::SetZVPortData("gns-1", "zv-9", "j", Bytes{3}, 0x10), HXK_OK);
  Bytes got;
  ASSERT_EQ(hxk::gns::GetZVPortData("gns-1", "zv-9", "k", &got), HXK_OK);
  EXPECT_EQ(got, (Bytes{1, 2}));
  hxk_PortID port = 0;
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
  ASSERT_EQ(hxk_GNSConnectZVPort("gns-1", "zv-9", 0, "vm9", mac, &port), HXK_OK);
  const void* v = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(hxk_GNSPortDataGet(port, "j", &v, &len), HXK_OK) << "read as the port's own once connected";
  EXPECT_EQ(B(v, len), Bytes{3});
  // The zvPort came with {1, 2} under this key. The write on the port is what the next read
  // returns.
  ASSERT_EQ(hxk_GNSPortDataSet(port, "k", "x", 1, 0x10), HXK_OK);
  ASSERT_EQ(hxk_GNSPortDataGet(port, "k", &v, &len), HXK_OK);
  EXPECT_EQ(B(v, len), B("x", 1)) << "a module's write stands before it";
  EXPECT_EQ(hxk_GNSDisconnectZVPort(port), HXK_OK);
  ASSERT_EQ(hxk_GNSRemoveZVPort("gns-1", "zv-9"), HXK_OK);
  EXPECT_EQ(hxk::gns::GetZVPortData("gns-1", "zv-9", "k", &got), HXK_NOT_FOUND) << "the data goes with the zvPort";
}

TEST_F(GnsTest, EventsAreKeptForTheManagers) {
  // One record is filled and posted twice, changed in between. It starts zeroed, so the first post
  // carries no arguments.
  hxk_GNSEventEx e{};
  std::strcpy(e.name, "com.talvor.vxlan.instance.notexist");
  ASSERT_EQ(hxk_GNSEventExPost(ps1_, &e), HXK_OK);
  std::strcpy(e.name, "com.talvor.vxlan.network.cpdown");
  std::strcpy(e.args[0].name, "vxlanID");
  std::strcpy(e.args[0].value, "5001");
  e.numArgs = 1;
  ASSERT_EQ(hxk_GNSPortEventExPost(b_, &e), HXK_OK);
  // Seven arguments are too many. The post is refused and not kept, so two events are taken below
  // and not three.
  e.numArgs = 7;
  EXPECT_EQ(hxk_GNSPortEventExPost(b_, &e), HXK_BAD_PARAM);
  // Taking the events empties the store, as the second call at the end shows. An event posted on a
  // switch has port 0; one posted on a port names it.
  auto events = hxk::gns::TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].switchName, "ps1");
  EXPECT_EQ(events[0].port, 0u);
  EXPECT_EQ(events[1].port, b_);
  EXPECT_STREQ(events[1].event.args[0].value, "5001");
  EXPECT_TRUE(hxk::gns::TakeEvents().empty());
}

// Compares the state format byte for byte in both directions, then damages it one field at a time,
// and last sends the live state through the same round trip.
TEST_F(GnsTest, StateBytesRoundTripAndRefuseDamage) {
  hxk::gns::State tiny;
  // Small enough to write out by hand, yet it has an entry at both property levels, a zvPort and a
  // port. The values differ, so two swapped fields would show.
  tiny.switches.push_back({"s", "g", {{"k", 8, {7}}}, {"z"}, {{5, "z", 2, {}}}, "v", "a", {{"G", 4, {9}}}, 64, 100});
  // Numbers are four bytes, low byte first. A text or value follows its length and a list follows
  // its count, so an empty list is four zero bytes.
  const Bytes golden = {'H', 'X', 'K', 'G', 'N', 'S', 0, 2,        // magic, version
                        1, 0, 0, 0,                                 // one switch
                        1, 0, 0, 0, 's', 1, 0, 0, 0, 'g',           // name, switch id
                        1, 0, 0, 0, 'v', 1, 0, 0, 0, 'a',           // class, alias
                        64, 0, 0, 0, 100, 0, 0, 0,                  // port capacity, version
                        1, 0, 0, 0, 1, 0, 0, 0, 'k', 8, 0, 0, 0,    // one host prop: key, type
                        1, 0, 0, 0, 7,                              //   value
                        1, 0, 0, 0, 1, 0, 0, 0, 'G', 4, 0, 0, 0,    // one global prop
                        1, 0, 0, 0, 9,                              //   value
                        1, 0, 0, 0, 1, 0, 0, 0, 'z',                // one zvPort
                        1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 'z',    // one port: id, zvPort id
                        2, 0, 0, 0, 0, 0, 0, 0,                     //   flags, no data
                        0, 0, 0, 0};                                // no host-wide props
  EXPECT_EQ(hxk::gns::Serialize(tiny), golden);
  hxk::gns::State back;
  std::string error;
  ASSERT_TRUE(hxk::gns::Deserialize(golden, &back, &error)) << error;
  EXPECT_EQ(back, tiny);

  struct Bad {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  Bytes longCount = golden;
  // Turns the count of switches from 1 into 255 while 98 bytes follow it, so the count can be
  // refused before a single switch is read.
  longCount[8] = 0xff;
  Bytes longValue = golden;
  // Offset 53 is the length of the host property's value: the key ends at 48 and its type takes 49
  // to 52. The length becomes 64, but 53 bytes are left from the value on.
  longValue[53] = 0x40;
  Bytes version = golden;
  version[7] = 1;
  Bytes tail = golden;
  tail.push_back(0);
  const Bad bad[] = {{"empty", {}, "not a switch state"},
                     {"cut", Bytes(golden.begin(), golden.end() - 1), "cut short"},
                     {"count past the end", longCount, "a count past the end"},
                     {"value past the end", longValue, "a length past the end"},
                     {"version", version, "unknown version"},
                     {"trailing bytes", tail, "bytes after the end"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    error.clear();
    EXPECT_FALSE(hxk::gns::Deserialize(b.bytes, &back, &error));
    EXPECT_EQ(error, b.error);
    // The state still held the good decode before the first bad row, so this shows that a failed
    // decode empties its output.
    EXPECT_TRUE(back.switches.empty());
  }

  ASSERT_EQ(hxk_GNSHostPropSet("ps1", "sw.key", "on", 3), HXK_OK);
  hxk::gns::State live = hxk::gns::Snapshot();
  ASSERT_TRUE(hxk::gns::Deserialize(hxk::gns::Serialize(live), &back, &error)) << error;
  EXPECT_EQ(back, live);
  EXPECT_EQ(live.switches.size(), 2u);
  EXPECT_EQ(live.switches[0].gnsId, "gns-1");
  EXPECT_EQ(live.switches[0].className, "vswitch");
  EXPECT_EQ(live.switches[0].version, 100u);
  EXPECT_GT(live.switches[0].maxPorts, 0u);
  // ps1 was created without an alias in SetUp, and ps2 without a switch id; the second is what
  // leaves its class empty.
  EXPECT_EQ(live.switches[0].alias, "ps1") << "a switch without an alias goes by its name";
  EXPECT_EQ(live.switches[1].className, "") << "no distributed switch";
}

TEST_F(GnsTest, AdminRequests) {
  using hxk::gns::Admin;
  // The target is "port:" and the decimal number. The same text is expected back in the error
  // message, so it is built once.
  const std::string port = "port:" + std::to_string(a_);
  // Here the requests run in the loop and not while the table is built, and their order counts:
  // the get after the clear must miss. A value starting with 0x is taken as raw bytes, and other
  // text is stored with a closing NUL. "0x0g" fails for its digit, "0x123" for its odd number of
  // digits.
  struct Row {
    std::vector<std::string> words;
    std::string reply;
  } rows[] = {
      {{"property", "set", "ps1", "com.talvor.net.portset.fc.enabled", "true"}, "ok"},
      {{"property", "get", "ps1", "com.talvor.net.portset.fc.enabled"}, "ok 0x7472756500"},
      {{"property", "set", port, "com.talvor.net.port.fc.enabled", "0x03000000"}, "ok"},
      {{"property", "get", port, "com.talvor.net.port.fc.enabled"}, "ok 0x03000000"},
      {{"property", "clear", port, "com.talvor.net.port.fc.enabled"}, "ok"},
      {{"property", "get", port, "com.talvor.net.port.fc.enabled"},
       "error HXK_NOT_FOUND no com.talvor.net.port.fc.enabled on " + port},
      {{"property", "set", "ps1", "k", "0x0g"}, "error HXK_BAD_PARAM bad value \"0x0g\""},
      {{"property", "set", "ps1", "k", "0x123"}, "error HXK_BAD_PARAM bad value \"0x123\""},
      {{"property", "set", "port:zz", "k", "1"}, "error HXK_BAD_PARAM bad port \"port:zz\""},
      {{"property", "set", "nosuch", "k", "1"}, "error HXK_NOT_FOUND cannot set k on nosuch"},
      {{"property", "get", "ps1"}, "error HXK_BAD_PARAM property set|get|clear TARGET KEY [VALUE]"},
      {{"property", "drop", "ps1", "k"},
       "error HXK_BAD_PARAM property set TARGET KEY VALUE | get TARGET KEY | clear TARGET KEY"},
  };
  // The failure text reads the second and third word, so a new row needs at least three.
  for (const Row& r : rows) EXPECT_EQ(Admin(r.words), r.reply) << r.words[1] << " " << r.words[2];

  std::string hex = Admin({"state"});
  ASSERT_EQ(hex.rfind("ok 0x", 0), 0u);
  Bytes bytes;
  // The digits start behind the five characters of "ok 0x" and are read in pairs. The bound on i +
  // 1 keeps the last pair inside the string.
  for (size_t i = 5; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  hxk::gns::State back;
  std::string error;
  ASSERT_TRUE(hxk::gns::Deserialize(bytes, &back, &error)) << error;
  EXPECT_EQ(back, hxk::gns::Snapshot());
}

}  // namespace

namespace {
// Refuses the clear and logs nothing; the table below pairs it with the ordinary PsSet so that
// writing still works.
HXK_ReturnStatus PsClearBusy(hxk_Portset*, const char*) { return HXK_BUSY; }
const hxk_GNSPortsetPropOps kPsBusyOps = {PsSet, nullptr, PsClearBusy};
}  // namespace

// On a switch, the client's refusal has to reach the caller unchanged and leave the value stored,
// so that the clear can be tried again.
TEST_F(GnsTest, ARefusedSwitchClearKeepsTheValue) {
  hxk_GNSClient c = nullptr;
  ASSERT_EQ(hxk_GNSClientPortsetRegister(&c, "ps1", "k", &kPsBusyOps, 0), HXK_OK);
  ASSERT_EQ(hxk_GNSHostPropSet("ps1", "k", "v", 2), HXK_OK);
  EXPECT_EQ(hxk_GNSHostPropClear("ps1", "k"), HXK_BUSY);
  const void* got = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(hxk_GNSPortsetDataGet(ps1_, "k", &got, &len, 0), HXK_OK) << "still there for the next clear";
  // With the refusing client gone the same clear goes through, which shows that the client was the
  // one obstacle and the value had not been damaged.
  EXPECT_EQ(hxk_GNSClientPortsetUnregister(c), HXK_OK);
  EXPECT_EQ(hxk_GNSHostPropClear("ps1", "k"), HXK_OK);
  EXPECT_EQ(hxk_GNSPortsetDataGet(ps1_, "k", &got, &len, 0), HXK_NOT_FOUND);
}
