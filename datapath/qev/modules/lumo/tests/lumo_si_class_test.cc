// The classifier on a started module: ports shared by VIF id, filters
// registering on a real switch port and detaching after a grace period,
// path selection and the NSH it gives, flow programming, failed paths and
// the packets a chain returns (with the service-path data stood in for).
#include <atomic>
#include <thread>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_si_class.h"
#include "datapath/qev/modules/lumo/tests/lumo_si_fixture.h"
#include "datapath/qev/modules/lumo/tests/lumo_si_spf_standin.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "lumo_pf/pfvar.h"
#include "lumo_pf/tests/engine_support.h"
#include "lumo_log.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo::testing {
namespace {

constexpr hxk_LockRank kFilterRank = 20;  // a filter's lock, below the classifier's
// These bytes come back in the expected NSH blocks at offsets 12 to 17, so a change here has to be
// made there too.
constexpr uint8_t kGuestMac[6] = {0x02, 0x47, 0x56, 0x4d, 0, 1};

// Gives the tests a connected switch port, a filter with just its lock, port id and VIF id set,
// and empty slots. A test that needs the classifier on the port calls Registered(), and TearDown
// undoes that if the slots were filled.
class LumoSiClassTest : public LumoSiStartedTest {
 protected:
  // The base class comes first because the rest needs the started module. The port is connected
  // before the filter is filled in, since the filter records the port id that ConnectPort returns.
  void SetUp() override {
    LumoSiStartedTest::SetUp();
    hxk::Host::Scope scope(host());
    ASSERT_EQ(SpfStandInRegister(), HXK_OK);
    hxk::net::PortsetOptions o;
    o.name = "si-ps";
    o.gnsId = "si-gns";
    // Packets that reach this handler belong to it, so it releases them. Otherwise they would
    // leak.
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o, [](hxk_PortID, hxk_PktList* l) {
      hxk_PktListReleaseAllPkts(l);
    });
    ASSERT_NE(ps, nullptr);
    hxk::net::PortOptions po{"siclass-vm1", false, nullptr};
    memcpy(po.mac.data(), kGuestMac, 6);
    port_ = hxk::net::Switch::Get().ConnectPort(ps, po);
    ASSERT_EQ(LumoCreateSPLock(kFilterRank, "siclass.filterlock", nullptr, &filter_.lock), HXK_OK);
    filter_.portId = port_;
    hxk_Strlcpy(filter_.vifId, "vif-siclass-1", sizeof filter_.vifId);
  }
  // The inner block ends the host scope before the base class's TearDown runs. Inside it the
  // classifier is unregistered and its slots freed while the filter's lock and the switch port
  // still exist, and the pending events are drained before the service-path functions are
  // deregistered.
  void TearDown() override {
    {
      hxk::Host::Scope scope(host());
      if (slots_.port || slots_.instance) {
        LUMOPelixClassifierPFUnregister(nullptr, &slots_);
        PelixClassifierSlotsFree(&slots_);
      }
      LumoDestroySPLock(&filter_.lock);
      hxk::net::Switch::Get().Reset();
      host().drainEvents();
      SpfStandInDeregister();
    }
    LumoSiStartedTest::TearDown();
  }

  // May be called repeatedly in one test. The filled slots are passed in again, so a later call
  // updates the existing registration instead of making a second instance. The result is read from
  // the slots even when registering failed, which is why callers check it for null.
  PelixClassifierInstance* Registered() {
    EXPECT_EQ(LUMOPelixClassifierPFRegister(nullptr, &filter_, &slots_), HXK_OK);
    return slots_.instance;
  }

  hxk_PortID port_ = 0;
  LumoPktfilFilter filter_{};
  PelixClassifierSlots slots_{};
};

// Polls up to 2000 times with a pause of 1 ms, so it gives up after roughly two seconds. It does
// not report a timeout, and the caller has to call the detach function once more to learn whether
// it finished.
void WaitDetached(PelixClassifierSlots* s, const char* vif) {
  for (int i = 0; i < 2000 && !LUMOPelixClassifierDetach(s, vif); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Eight threads ask for the same VIF id at once. They must all receive one port that holds eight
// references, whichever thread created it.
TEST_F(LumoSiClassTest, PortsAreSharedByVifIdUnderConcurrentCreation) {
  std::vector<PelixClassifierPort*> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread enters its own host scope and writes its own element of the vector, so the
    // results need no lock. They are read only after the joins.
    threads.emplace_back([&, i] {
      hxk::Host::Scope scope(host());
      EXPECT_EQ(LUMOPelixClassifierPortLookupOrCreate("vif-shared", kGuestMac, &got[i], false), HXK_OK);
    });
  }
  for (auto& t : threads) t.join();
  hxk::Host::Scope scope(host());
  for (PelixClassifierPort* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(got[0]->refCount, 8u);
  EXPECT_EQ(LUMOPelixGetNumClassifierPorts(), 1u);
  PelixClassifierPort* none = nullptr;
  EXPECT_EQ(LUMOPelixClassifierPortLookupOrCreate("vif-other", kGuestMac, &none, true), HXK_OK);
  EXPECT_EQ(none, nullptr) << "a lookup creates nothing";
  // Eight releases balance the eight successful creations. The lookup of the other VIF id returned
  // no port, so it adds nothing to release.
  for (PelixClassifierPort* p : got) LUMOPelixClassifierPortRelease(p);
  EXPECT_EQ(LUMOPelixGetNumClassifierPorts(), 0u);
}

TEST_F(LumoSiClassTest, RegistrationPublishesAndDetachWaitsForTheDatapath) {
  hxk::Host::Scope scope(host());
  // A copy with an empty VIF id must be refused before the slots receive a port, because ports are
  // found and shared by that id.
  LumoPktfilFilter noVif = filter_;
  memset(noVif.vifId, 0, sizeof noVif.vifId);
  PelixClassifierSlots empty{};
  EXPECT_EQ(LUMOPelixClassifierPFRegister(nullptr, &noVif, &empty), HXK_BAD_PARAM);
  EXPECT_EQ(empty.port, nullptr);

  PelixClassifierInstance* ci = Registered();
  ASSERT_NE(ci, nullptr);
  PelixClassifierPort* cp = slots_.port;
  EXPECT_EQ(cp->instance, ci);
  EXPECT_EQ(memcmp(cp->mac, kGuestMac, 6), 0) << "the return MAC is the port's";
  EXPECT_EQ(Registered(), ci);
  EXPECT_EQ(slots_.port, cp);
  EXPECT_EQ(cp->refCount, 1u) << "registering again takes no reference";

  // Registering under a new VIF id moves the same instance to a new port. The slots held the old
  // port's one reference, so that port disappears and the number of ports stays at 1.
  hxk_Strlcpy(filter_.vifId, "vif-siclass-2", sizeof filter_.vifId);
  EXPECT_EQ(Registered(), ci);
  EXPECT_STREQ(slots_.port->vifId, "vif-siclass-2");
  EXPECT_EQ(slots_.port->instance, ci);
  EXPECT_EQ(LUMOPelixGetNumClassifierPorts(), 1u) << "the old port went with its last reference";

  // The first call takes the instance off the port, so that new packets no longer find it, and
  // returns false because the grace period is still running. Later calls return true once it has
  // passed. The slots keep both pointers throughout, and freeing them is a separate step.
  EXPECT_FALSE(LUMOPelixClassifierDetach(&slots_, filter_.vifId)) << "packets may still be inside";
  EXPECT_EQ(slots_.port->instance, nullptr);
  WaitDetached(&slots_, filter_.vifId);
  EXPECT_TRUE(LUMOPelixClassifierDetach(&slots_, filter_.vifId));
  // The slots still hold the detached instance, so registering succeeds and returns it, but the
  // port's pointer remains null.
  EXPECT_EQ(Registered(), ci);
  EXPECT_EQ(slots_.port->instance, nullptr) << "a detached instance is never published again";
  uint64_t n = 0;
  EXPECT_EQ(LUMOPelixGetFlowProgHashTblSize("vif-siclass-2", &n), HXK_FAILURE) << "port without an instance";
  EXPECT_EQ(LUMOPelixGetFlowProgHashTblSize("vif-unknown", &n), HXK_FAILURE);
  // The two failed size queries left no reference behind on the port they looked up.
  EXPECT_EQ(slots_.port->refCount, 1u);
}

// A vNIC filtered by the service-insertion agent registers with the
// classifier when its filter is made and leaves it when the port goes.
TEST_F(LumoSiClassTest, AServiceInsertionFilterRegistersItsVnic) {
  // Here the registration comes from connecting a port whose options name the service-insertion
  // agent, not from a direct call. The test sees it from outside, by looking the port up under its
  // VIF id.
  hxk::Host::Scope scope(host());
  hxk::net::PortsetOptions ps;
  ps.name = "si-vs";
  ps.gnsId = "si-ds";
  hxk_Portset* set = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList* l) {
    hxk_PktListReleaseAllPkts(l);
  });
  ASSERT_NE(set, nullptr);
  hxk::net::PortOptions o{"siclass-vm2.eth0", false, nullptr, 0, "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc",
                          1};
  o.gnsPortId = "lsp-si-1";
  o.mac = {0x02, 0x47, 0x56, 0x4d, 0, 2};
  std::string vif = "vif-siclass-agent";
  o.gnsData.push_back(
      {"com.talvor.port.extraConfig.vnic.external.id", std::vector<uint8_t>(vif.begin(), vif.end() + 1)});
  o.pktfil.push_back({kLumoAgentServiceInsertion, 0, 0});
  hxk_PortID p = hxk::net::Switch::Get().ConnectPort(set, std::move(o));
  ASSERT_NE(p, HXK_PORT_INVALID);
  PelixClassifierPort* cp = nullptr;
  // The last argument makes this a pure lookup, which succeeds with a null port when the id is
  // unknown. That is why the pointer is checked as well as the status. A port that is found
  // carries a new reference.
  ASSERT_EQ(LUMOPelixClassifierPortLookupOrCreate(vif.c_str(), nullptr, &cp, true), HXK_OK);
  ASSERT_NE(cp, nullptr) << "registered on its VIF id";
  EXPECT_NE(cp->instance, nullptr);
  EXPECT_EQ(cp->mac[5], 2);
  // The reference from the lookup has to go before the vNIC is disconnected. If it were kept, the
  // port would outlive its filter and the last check would fail.
  LUMOPelixClassifierPortRelease(cp);
  hxk::net::Switch::Get().DisconnectPort(p);
  // The port is looked up again only after the pending events have run, so cleanup that the
  // disconnect left to them is finished by then.
  host().drainEvents();
  cp = nullptr;
  ASSERT_EQ(LUMOPelixClassifierPortLookupOrCreate(vif.c_str(), nullptr, &cp, true), HXK_OK);
  EXPECT_EQ(cp, nullptr) << "gone with its filter";
}

struct Selection {
  HXK_ReturnStatus st;
  LumoSIState s;
};
// Runs a selection for a UUID text. A null counter is allowed and leaves the flow id at 0.
// Otherwise the counter is advanced by the call, so callers pass a variable of their own.
Selection Select(const char* uuidText, uint32_t* counter) {
  uint8_t u[kSiUuidLen];
  Uuid(uuidText, u);
  uint64_t first = 0, second = 0;
  // Packs the UUID into two 64-bit halves with its first byte lowest, the same layout as copying
  // the bytes into the rule's pbr_param fields on a little-endian host. For example, the bytes 01
  // 02 03 04 05 06 07 08 give 0x0807060504030201.
  for (int i = 7; i >= 0; --i) {
    first = first << 8 | u[i];
    second = second << 8 | u[8 + i];
  }
  Selection r{};
  r.st = LUMOPelixClassifierSelectPath(first, second, 2, &r.s, counter, nullptr);
  return r;
}

// A flow id is the counter's next value with the top bit set: 41 gives 42, or 0x8000002A. After
// 0x7FFFFFFE the numbering starts again at 0x80000001 and does not reach 0xFFFFFFFF. Chain B shows
// that a chain without a path still gets a flow id, while an unknown UUID fails and gets none.
// Policy 1 turns into the drop action and policy 2 into allow.
TEST_F(LumoSiClassTest, PathSelectionFromTheChainTable) {
  hxk::Host::Scope scope(host());
  SIChainRequest a = Chain(kUuidA, Path(0x10203, 40, 0, M(1)), Path(0x10204, 3, 5, M(2)), 2);
  SIChainRequest b = Chain(kUuidB, Path(kSiNoPath, 0, 0, {}), Path(kSiNoPath, 0, 0, {}), 1);
  SIChainRequest c = Chain(kUuidC, Path(7, 1, 9, M(3)), Path(8, 1, 9, M(4)), 1);
  for (SIChainRequest* r : {&a, &b, &c}) ASSERT_EQ(LUMOSIAddChainSpiSi(r), HXK_OK);
  struct Case {
    const char* uuid;
    uint32_t counterIn;
    HXK_ReturnStatus st;
    uint8_t kind, action;
    uint32_t flowId;  // host order
  } cases[] = {
      {kUuidA, 0x7FFFFFFE, HXK_OK, kSiStatePath, kSiActionAllow, 0x80000001},
      {kUuidA, 41, HXK_OK, kSiStatePath, kSiActionAllow, 0x8000002A},
      {kUuidB, 0, HXK_OK, kSiStateNoPath, kSiActionDrop, 0x80000001},
      {kUuidC, 5, HXK_OK, kSiStatePath, kSiActionDrop, 0x80000006},
      {"00000000-0000-0000-0000-000000000000", 5, HXK_FAILURE, kSiStateNoChain, kSiActionAllow, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.uuid);
    // Each case works on its own copy of the counter, so the order of the cases does not affect
    // the flow ids.
    uint32_t counter = k.counterIn;
    Selection got = Select(k.uuid, &counter);
    EXPECT_EQ(got.st, k.st);
    EXPECT_EQ(got.s.kind, k.kind);
    EXPECT_EQ(got.s.failureAction, k.action);
    uint32_t id;
    memcpy(&id, got.s.flowId, 4);
    EXPECT_EQ(__builtin_bswap32(id), k.flowId) << "stored in network order";
  }
  // The TTLs are twice the service index of their direction: 40 gives 80 and 3 gives 6.
  Selection noCounter = Select(kUuidA, nullptr);
  EXPECT_EQ(noCounter.s.flowId[0] | noCounter.s.flowId[3], 0);
  EXPECT_EQ(noCounter.s.scid, 5) << "the reverse SCID when the forward one is 0";
  EXPECT_EQ(noCounter.s.fwdTtl, 80);
  EXPECT_EQ(noCounter.s.revTtl, 6);
}

// The block the classifier writes, byte for byte, for both directions.
TEST_F(LumoSiClassTest, NshBlockForEachDirection) {
  // The direction picks the SPI, service index, TTL and next hop, and it sets byte 8 to 0x08 from
  // the guest or 0x10 toward it. The guest MAC, SCID and flow id are the same both ways. The
  // forward SCID is 0, so the reverse one, 5, is used, and it appears shifted left by six bits as
  // 01 40.
  hxk::Host::Scope scope(host());
  SIChainRequest a = Chain(kUuidA, Path(0x10203, 40, 0, M(1)), Path(0x0A0B0C, 3, 5, M(2)), 2);
  ASSERT_EQ(LUMOSIAddChainSpiSi(&a), HXK_OK);
  // The next counter value is 0x11223344, and with the top bit set it becomes 0x91223344, the last
  // four bytes of both blocks.
  uint32_t counter = 0x11223343;
  Selection sel = Select(kUuidA, &counter);
  ASSERT_EQ(sel.st, HXK_OK);
  struct Case {
    int dir;
    std::vector<uint8_t> bytes;
    uint8_t nextHop;
  } cases[] = {
      // TTL 80 & 0x3F = 16: byte 0 = 16 >> 2, byte 1 = (16 & 3) << 6 | 6.
      {kSiDirFromGuest,
       {0x04, 0x06, 0x01, 0x03, 0x01, 0x02, 0x03, 40, 0x08, 0, 0, 0, 0x02, 0x47, 0x56, 0x4d, 0, 1, 0x01, 0x40, 0x91,
        0x22, 0x33, 0x44},
       1},
      // TTL 6: byte 0 = 1, byte 1 = 2 << 6 | 6.
      {kSiDirToGuest,
       {0x01, 0x86, 0x01, 0x03, 0x0A, 0x0B, 0x0C, 3, 0x10, 0, 0, 0, 0x02, 0x47, 0x56, 0x4d, 0, 1, 0x01, 0x40, 0x91,
        0x22, 0x33, 0x44},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    LumoSiNsh nsh;
    const uint8_t* hop = nullptr;
    ASSERT_TRUE(LumoPelixBuildNsh(sel.s, c.dir, kGuestMac, &nsh, &hop));
    const auto* b = reinterpret_cast<const uint8_t*>(&nsh);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 24), c.bytes);
    EXPECT_EQ(hop[5], c.nextHop);
    EXPECT_EQ(LumoSiNshCheck(b, 24), kNshOk) << "what the classifier writes passes the returned-packet check";
  }
  LumoSiNsh nsh;
  const uint8_t* hop;
  // A direction that is neither from nor to the guest is refused, so callers must check the result
  // before they use the block or the hop.
  EXPECT_FALSE(LumoPelixBuildNsh(sel.s, 3, kGuestMac, &nsh, &hop));
}

// Builds a 24-byte block that a service VM might send back. The defaults are version 0, a length
// of six 4-byte words, metadata type 1 and next protocol 3, so a test spoils one field by
// overriding just that argument. The control byte goes to offset 8 and the flow id, in network
// order, to offset 20.
std::vector<uint8_t> Returned(uint8_t ctl, uint32_t flowIdHost, uint8_t b0 = 0x04, uint8_t b1 = 0x06, uint8_t md = 1,
                              uint8_t next = 3) {
  std::vector<uint8_t> n(24, 0);
  n[0] = b0;
  n[1] = b1;
  n[2] = md;
  n[3] = next;
  n[7] = 2;
  n[8] = ctl;
  uint32_t id = __builtin_bswap32(flowIdHost);
  memcpy(&n[20], &id, 4);
  return n;
}

// In the control byte, 0x01 asks for accept, 0x02 for drop and 0x04 reports a failure, which is
// answered with the action stored in the connection's state. A value of 0 from the use function
// means there is nothing to apply. The steps share one instance and one state, so the generation
// adds up from step to step and their order matters.
TEST_F(LumoSiClassTest, FlowProgrammingIsConsumedByTheNextUse) {
  hxk::Host::Scope scope(host());
  PelixClassifierInstance* ci = Registered();
  ASSERT_NE(ci, nullptr);
  LumoSIState s{};
  s.kind = kSiStatePath;
  s.failureAction = kSiActionDrop;
  uint32_t id = __builtin_bswap32(0x80000007);
  memcpy(s.flowId, &id, 4);
  // Marks the state as up to date with the failed paths, so that the results below come from flow
  // programming alone.
  s.failedSpiGeneration = LumoPelixFailedSpiGeneration();
  struct Step {
    const char* name;
    std::vector<uint8_t> nsh;
    uint32_t generation;  // after programming
    uint32_t use, useAgain;
  } steps[] = {
      {"drop flow", Returned(0x02, 0x80000007), 1, 2, 0},
      {"FLC 2 still programs", Returned(0x80 | 0x01, 0x80000007), 2, 1, 0},
      {"failure gives the failure action", Returned(0x04, 0x80000007), 3, kSiActionDrop, 0},
      {"FLC bit 6 programs nothing", Returned(0x40 | 0x02, 0x80000007), 3, 0, 0},
      {"flow id 0 programs nothing", Returned(0x02, 0), 3, 0, 0},
      {"no action", Returned(0x08, 0x80000007), 3, 0, 0},
      {"bad version programs nothing", Returned(0x02, 0x80000007, 0x44), 3, 0, 0},
      {"bad length field programs nothing", Returned(0x02, 0x80000007, 0x04, 0x05), 3, 0, 0},
      {"the proxy's O-bit copy of a down service VM", Returned(0x04, 0x80000007, 0x24), 4, kSiActionDrop, 0},
  };
  // Programming accepts some blocks that LumoSiNshCheck refuses, namely those with FLC 2 or the O
  // bit. These still carry a verdict for the flow although they are not user traffic.
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    LumoPelixProgramFlow(ci, st.nsh.data(), 24);
    EXPECT_EQ(ci->flowProgGeneration, st.generation);
    EXPECT_EQ(LUMOPelixClassifierFlowUse(ci, &s, 2), st.use);
    EXPECT_EQ(LUMOPelixClassifierFlowUse(ci, &s, 2), st.useAgain);
  }
  // Starting from generation 4, the first call raises it to 5 and the identical second one leaves
  // it there, because the pending action has not changed.
  std::vector<uint8_t> once = Returned(0x02, 0x80000007);
  LumoPelixProgramFlow(ci, once.data(), 24);
  LumoPelixProgramFlow(ci, once.data(), 24);
  EXPECT_EQ(ci->flowProgGeneration, 5u) << "the same action twice counts once";
  // A different action for the same flow replaces the pending one. The generation rises to 6, yet
  // the table still holds a single entry.
  std::vector<uint8_t> other = Returned(0x01, 0x80000007);
  LumoPelixProgramFlow(ci, other.data(), 24);
  EXPECT_EQ(ci->flowProgGeneration, 6u);
  uint64_t n = 0;
  EXPECT_EQ(LUMOPelixGetFlowProgHashTblSize("vif-siclass-1", &n), HXK_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(LUMOPelixClassifierFlowDelete(ci, &s), HXK_OK);
  EXPECT_EQ(LUMOPelixGetFlowProgHashTblSize("vif-siclass-1", &n), HXK_OK);
  EXPECT_EQ(n, 0u) << "deleting the connection drops what it had pending";
}

// A state remembers the failed-path generation it was last checked against and looks at the table
// again only when the global one has moved on. The state takes its copy before the first failure,
// so the first use notices the change, applies the failure action and brings the state up to date.
TEST_F(LumoSiClassTest, FailedPathsApplyTheFailureAction) {
  hxk::Host::Scope scope(host());
  PelixClassifierInstance* ci = Registered();
  ASSERT_NE(ci, nullptr);
  LumoSIState s{};
  s.failureAction = kSiActionAllow;
  s.fwdSpi = LUMOSIByteswapConvert(5);
  s.revSpi = LUMOSIByteswapConvert(6);
  s.failedSpiGeneration = LumoPelixFailedSpiGeneration();
  uint32_t g0 = LumoPelixFailedSpiGeneration();
  // Failing one path twice keeps a single table entry but raises the generation twice. SPIs are
  // passed in the table's byte order, the same form the state holds.
  LUMOPelixClassifierFailSPI(s.fwdSpi);
  LUMOPelixClassifierFailSPI(s.fwdSpi);
  uint64_t n = 0;
  LUMOPelixGetFailedSpiHashTblSize(&n);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(LumoPelixFailedSpiGeneration(), g0 + 2);
  EXPECT_EQ(LUMOPelixClassifierFlowUse(ci, &s, 2), kSiActionAllow);
  EXPECT_EQ(LUMOPelixClassifierFlowUse(ci, &s, 2), 0u) << "checked again only after the next fail or unfail";
  // SPI 9 had not failed, but the new generation makes the state look again. It finds SPI 5 still
  // failed and returns the failure action a second time.
  LUMOPelixClassifierUnfailSPI(LUMOSIByteswapConvert(9));
  EXPECT_EQ(LumoPelixFailedSpiGeneration(), g0 + 3) << "an unfail of a healthy path still counts";
  EXPECT_EQ(LUMOPelixClassifierFlowUse(ci, &s, 2), kSiActionAllow);
  std::vector<uint32_t> listed;
  LUMOPelixGetFailedSpiHashTblEntries([](uint32_t spi, void* b) {
    static_cast<std::vector<uint32_t>*>(b)->push_back(spi);
    return true;
  }, &listed, &n);
  EXPECT_EQ(listed, std::vector<uint32_t>{s.fwdSpi});
  LUMOPelixClassifierUnfailSPI(s.fwdSpi);
  // The unfail raised the generation once more, so the state is checked again and this time
  // neither of its paths is in the table.
  EXPECT_EQ(LUMOPelixClassifierFlowUse(ci, &s, 2), 0u);
  LUMOPelixClassifierFailSPI(s.revSpi);  // left for the module's stop to free
}

// A null nsh gives a plain packet without the attribute, and then len is ignored. With one, the
// full 24 bytes are attached first and only the reported length is changed, so lengths such as 0
// or 25 can be tested without a buffer of that size. The caller owns the packet and has to release
// it or put it on a list.
hxk_Pkt* Frame(const std::vector<uint8_t>* nsh, uint8_t len = 24) {
  hxk_Pkt* p = nullptr;
  EXPECT_EQ(hxk_PktAlloc(64, &p), HXK_OK);
  if (nsh) {
    const uint8_t hop[6] = {0x02, 0, 0, 0, 0, 9};
    EXPECT_EQ(SPF_PelixPktAttrSet(p, hop, nsh->data(), 24), HXK_OK);
    SpfStandInSetLength(p, len);
  }
  return p;
}

// Returned packets as hostile as a service VM can make them: every header
// field the check reads, one case each; packets without NSH go on.
TEST_F(LumoSiClassTest, ReturnedPacketsWithABadNshAreDroppedAndCounted) {
  // Fifteen packets go in: one without an NSH, one valid user packet and thirteen with a single
  // bad property each. The drop call removes the thirteen and adds one to the counter of the
  // matching verdict for each.
  hxk::Host::Scope scope(host());
  struct Case {
    const char* name;
    std::vector<uint8_t> nsh;
    uint8_t len;
    LumoSiNshVerdict verdict;
  } cases[] = {
      {"user traffic", Returned(0x08, 1), 24, kNshOk},
      {"short", Returned(0x08, 1), 23, kNshBadLength},
      {"long", Returned(0x08, 1), 25, kNshBadLength},
      {"empty", Returned(0x08, 1), 0, kNshBadLength},
      {"version 1", Returned(0x08, 1, 0x44), 24, kNshBadVersion},
      {"version 3", Returned(0x08, 1, 0xC4), 24, kNshBadVersion},
      {"OAM", Returned(0x08, 1, 0x24), 24, kNshOam},
      {"length field 5", Returned(0x08, 1, 0x04, 0x05), 24, kNshBadWords},
      {"length field 63", Returned(0x08, 1, 0x04, 0x3F), 24, kNshBadWords},
      {"metadata type 2", Returned(0x08, 1, 0x04, 0x06, 2), 24, kNshNotMd1},
      {"metadata type 0", Returned(0x08, 1, 0x04, 0x06, 0xF0), 24, kNshNotMd1},
      {"next protocol IPv4", Returned(0x08, 1, 0x04, 0x06, 1, 1), 24, kNshBadNext},
      {"FLC 1", Returned(0x48, 1), 24, kNshNotUser},
      {"FLC 2", Returned(0x88, 1), 24, kNshNotUser},
  };
  // This is a copy, while the later value is a reference to the live counters. The test compares
  // differences, so drops counted earlier do not disturb it.
  PelixReturnedStats before = LumoPelixReturnedStats();
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, Frame(nullptr));
  for (const Case& c : cases) hxk_PktListAppendPkt(&list, Frame(&c.nsh, c.len));
  LUMOPelixClassifierDropOAM(port_, &list);
  EXPECT_EQ(hxk_PktListGetCount(&list), 2u) << "the frame without NSH and the user frame";
  // The expected counts are derived from the table itself, for example three for a bad length and
  // two for a bad version, so a new case needs no second edit here.
  uint64_t want[kNshVerdicts] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LumoSiNshCheck(c.nsh.data(), c.len), c.verdict);
    if (c.verdict != kNshOk) ++want[c.verdict];
  }
  const PelixReturnedStats& after = LumoPelixReturnedStats();
  for (uint32_t v = 1; v < kNshVerdicts; ++v) {
    EXPECT_EQ(after.dropped[v] - before.dropped[v], want[v]) << LumoSiNshVerdictText(LumoSiNshVerdict(v));
  }
  uint8_t *hop, *nsh;
  EXPECT_EQ(LUMOPelixGetNSH(hxk_PktListGetFirstPkt(&list), &hop, &nsh), HXK_NOT_FOUND);
  // The first packet has no NSH. It is taken off for a moment so that the second can be read, and
  // is then put back so that both pass through the metadata clearing.
  hxk_Pkt* user = hxk_PktListGetFirstPkt(&list);
  hxk_PktListPopFirstPkt(&list);
  EXPECT_EQ(LUMOPelixGetNSH(hxk_PktListGetFirstPkt(&list), &hop, &nsh), HXK_OK);
  hxk_PktListPrependPkt(&list, user);
  // Removes the NSH attribute but not the packet, which is why the count stays at 2 and each
  // packet afterwards reports that no NSH is found.
  LUMOPelixClassifierClearMetadata(port_, &list);
  EXPECT_EQ(hxk_PktListGetCount(&list), 2u) << "both go on, stripped";
  hxk_PktListIter it;
  for (hxk_PktListIterStart(&list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    EXPECT_EQ(LUMOPelixGetNSH(hxk_PktListIterGetPkt(&it), &hop, &nsh), HXK_NOT_FOUND);
  }
  std::vector<uint8_t> ok = Returned(0x08, 1);
  // A block that is present but has the wrong length fails differently from a missing one, so
  // callers can tell the two apart. This packet never joins a list and is released on its own.
  hxk_Pkt* shortNsh = Frame(&ok, 20);
  EXPECT_EQ(LUMOPelixGetNSH(shortNsh, &hop, &nsh), HXK_FAILURE);
  hxk_PktRelease(shortNsh);
  hxk_PktListReleaseAllPkts(&list);
}

// The post stage's intake: packets of a registered vNIC program their
// flows; none is taken from the list.
TEST_F(LumoSiClassTest, ReturnedPacketsProgramTheirFlows) {
  // The three packets are a valid drop request, a packet without an NSH and an accept request
  // whose block reports only 20 bytes. Just the first leaves a pending entry. The list keeps its
  // three packets because this stage reads them without consuming them.
  hxk::Host::Scope scope(host());
  ASSERT_NE(Registered(), nullptr);
  std::vector<uint8_t> drop = Returned(0x02, 0x80000010), accept = Returned(0x01, 0x80000011);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, Frame(&drop));
  hxk_PktListAppendPkt(&list, Frame(nullptr));
  hxk_PktListAppendPkt(&list, Frame(&accept, 20));
  LUMOPelixClassifierHandleFlowProgramming(port_, slots_.port, &list);
  EXPECT_EQ(hxk_PktListGetCount(&list), 3u);
  uint64_t n = 0;
  EXPECT_EQ(LUMOPelixGetFlowProgHashTblSize("vif-siclass-1", &n), HXK_OK);
  EXPECT_EQ(n, 1u) << "the short block programs nothing";
  // A null classifier port is accepted, and the packets stay on the list as they were.
  LUMOPelixClassifierHandleFlowProgramming(port_, nullptr, &list);
  EXPECT_EQ(hxk_PktListGetCount(&list), 3u);
  hxk_PktListReleaseAllPkts(&list);
}

// Real frames through the engine of a service-insertion filter: a rule
// redirects TCP onto chain A, another drops DNS; the rest passes untouched.
class LumoSiClassifyTest : public LumoSiClassTest {
 protected:
  // Attaches an engine filter to the base fixture's filter, then loads the rules and the chain.
  // Registering the filter fills glue_, which the remaining steps use, so it has to come first.
  void SetUp() override {
    LumoSiClassTest::SetUp();
    hxk::Host::Scope scope(host());
    ASSERT_EQ(PFRegisterFilter(&glue_, filter_.vifId, nullptr, 2), HXK_OK);
    ASSERT_EQ(PFRegisterPelixFilter(glue_, &filter_), HXK_OK);
    uint8_t u[kSiUuidLen];
    Uuid(kUuidA, u);
    // The rule names its chain by UUID, split into two 8-byte halves, and the chain added below
    // must use the same UUID or the redirect finds nothing. keep_state lets replies match the
    // connection, so no rule is needed for the other direction.
    pf_rule pbr = MakeRule({.id = 1, .action = PF_PBR, .proto = 6, .keep_state = 1, .quick = 1});
    memcpy(&pbr.pbr_param, u, 8);
    memcpy(&pbr.pbr_param2, u + 8, 8);
    pf_rule dns = MakeRule({.id = 2, .action = PF_DROP, .proto = 17, .dport_op = PF_OP_EQ, .dport = {53}, .quick = 1});
    ASSERT_EQ(CommitRules(PFKif(glue_), {pbr, dns}), 0);
    SIChainRequest a = Chain(kUuidA, Path(0x10203, 40, 0, M(1)), Path(0x0A0B0C, 3, 5, M(2)), 1);
    ASSERT_EQ(LUMOSIAddChainSpiSi(&a), HXK_OK);
  }
  // The engine filter is detached before the base class unregisters the classifier and destroys
  // the filter's lock. The null check covers a SetUp that stopped before glue_ was set.
  void TearDown() override {
    {
      hxk::Host::Scope scope(host());
      if (glue_) PFUnregisterPelixFilter(glue_);
    }
    LumoSiClassTest::TearDown();
  }

  // The batch after classification; each packet's NSH (empty: none).
  std::vector<std::vector<uint8_t>> Classify(std::vector<Bytes> frames, int dir) {
    // Dropped packets are missing from the result, so later ones move up: three frames with the
    // second dropped give two entries. A redirected packet yields 30 bytes, the 6-byte next hop
    // MAC followed by the 24-byte NSH, which puts NSH byte n at index 6 + n.
    hxk_PktList list;
    hxk_PktListInit(&list);
    for (const Bytes& f : frames) hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(f));
    LUMOPelixClassifierClassify(port_, glue_->pelix->port, &list, dir);
    std::vector<std::vector<uint8_t>> out;
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&list)) {
      uint8_t *hop, *nsh, len;
      if (SPF_PelixPktAttrGetRef(p, &hop, &nsh, &len) == HXK_OK) {
        std::vector<uint8_t> v(nsh, nsh + len);
        v.insert(v.begin(), hop, hop + 6);
        out.push_back(v);
      } else {
        out.push_back({});
      }
      // The bytes were copied into the result first, since the NSH pointer refers to data attached
      // to the packet.
      hxk_PktRelease(p);
    }
    return out;
  }

  pf_filter_glue* glue_ = nullptr;
};

// The three frames form one TCP handshake as the engine tracks it. SynAck swaps the addresses and
// ports and sends sequence 5000, which Ack confirms with 5001, and both take 1001 as the opener's
// next sequence number. Changing one number means changing its counterpart.
Bytes Syn() { return TcpFrame({}, {.flags = TH_SYN}); }
Bytes SynAck() { return TcpFrame({.src = "10.0.0.2", .dst = "10.0.0.1"}, {.sport = 80, .dport = 40000, .seq = 5000,
                                                                        .ack = 1001, .flags = TH_SYN | TH_ACK}); }
Bytes Ack() { return TcpFrame({}, {.seq = 1001, .ack = 5001, .flags = TH_ACK}); }

TEST_F(LumoSiClassifyTest, RedirectedConnectionsCarryTheirPathBothWays) {
  hxk::Host::Scope scope(host());
  // The SYN matches the redirect rule and creates the connection with the instance's first flow
  // id, 0x80000001. The DNS packet is dropped, so index 1 of the result is the UDP packet to port
  // 5000.
  auto out = Classify({Syn(), UdpFrame({}, 40001, 53, {1, 2}), UdpFrame({}, 40001, 5000, {1, 2})}, kSiDirFromGuest);
  ASSERT_EQ(out.size(), 2u) << "the DNS packet was dropped";
  ASSERT_EQ(out[0].size(), 30u);
  EXPECT_EQ(out[0][5], 1) << "toward the chain's first hop";
  const std::vector<uint8_t> fwd = {0x04, 0x06, 0x01, 0x03, 0x01, 0x02, 0x03, 40, 0x08, 0, 0, 0, 0x02, 0x47, 0x56,
                                    0x4d, 0, 1, 0x01, 0x40, 0x80, 0, 0, 1};
  EXPECT_EQ(std::vector<uint8_t>(out[0].begin() + 6, out[0].end()), fwd);
  EXPECT_TRUE(out[1].empty()) << "no rule: no NSH";
  // The SYN-ACK belongs to the connection the SYN created, so it gets the chain's reverse path:
  // next hop M2 and service index 3.
  auto back = Classify({SynAck()}, kSiDirToGuest);
  ASSERT_EQ(back.size(), 1u);
  ASSERT_EQ(back[0].size(), 30u);
  EXPECT_EQ(back[0][5], 2);
  EXPECT_EQ(back[0][6 + 8], 0x10) << "toward the guest";
  EXPECT_EQ(back[0][6 + 7], 3);
  // The flow id starts at index 26, which is 6 bytes of hop MAC plus NSH offset 20.
  EXPECT_EQ(std::vector<uint8_t>(back[0].begin() + 26, back[0].end()), (std::vector<uint8_t>{0x80, 0, 0, 1}))
      << "the same flow id both ways";
}

// The service VM asks for the flow to be dropped: the connection's next
// packet is dropped by the engine, and so is every later one.
TEST_F(LumoSiClassifyTest, AProgrammedDropEndsTheConnection) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(Classify({Syn()}, kSiDirFromGuest).size(), 1u);
  ASSERT_EQ(Classify({SynAck()}, kSiDirToGuest).size(), 1u);
  // The SYN opened this instance's first connection, so its flow id is 0x80000001. With another id
  // the request would stay pending and the ACK would pass.
  std::vector<uint8_t> drop = Returned(0x02, 0x80000001);
  LumoPelixProgramFlow(glue_->pelix->instance, drop.data(), 24);
  EXPECT_EQ(Classify({Ack()}, kSiDirFromGuest).size(), 0u);
  // The first ACK used up the pending entry, so this second drop can only come from what was
  // recorded for the connection itself.
  EXPECT_EQ(Classify({Ack()}, kSiDirFromGuest).size(), 0u) << "decided for the connection";
}

// Both frames go to port 53 and would be dropped by the DNS rule, so the number left on the list
// shows how many went round the filter. They differ only in the type of the Geneve option.
TEST_F(LumoSiClassifyTest, MirroredCopiesBypassTheFilter) {
  hxk::Host::Scope scope(host());
  hxk_PktList list;
  hxk_PktListInit(&list);
  for (uint8_t type : {0x82, 0x81}) {
    hxk_Pkt* p = hxk::net::PacketFromBytes(UdpFrame({}, 40001, 53, {1}));
    SpfStandInSetGeneveOption(p, type);
    hxk_PktListAppendPkt(&list, p);
  }
  LUMOPelixClassifierClassify(port_, glue_->pelix->port, &list, kSiDirFromGuest);
  EXPECT_EQ(hxk_PktListGetCount(&list), 1u) << "only the mirrored copy passed the DNS rule";
  hxk_PktListReleaseAllPkts(&list);
}

TEST_F(LumoSiClassifyTest, NothingIsClassifiedWithoutChains) {
  hxk::Host::Scope scope(host());
  uint8_t a[kSiUuidLen];
  Uuid(kUuidA, a);
  // The chain is removed, not just cleared, because a cleared record still counts as a configured
  // chain. With the table empty, classification leaves the packets alone.
  ASSERT_EQ(LUMOSIDoDeleteChain(a, 1), HXK_OK);
  auto out = Classify({Syn(), UdpFrame({}, 40001, 53, {1})}, kSiDirFromGuest);
  ASSERT_EQ(out.size(), 2u) << "not even the DNS packet meets the filter";
  EXPECT_TRUE(out[0].empty());
  // The SYN would have created a state if it had reached the engine, so a count of 0 proves that
  // it did not.
  EXPECT_EQ(PFKif(glue_)->states, 0u);
}

}  // namespace
}  // namespace lumo::testing
