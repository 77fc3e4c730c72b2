// The enhanced datapath in a host: module load, the switch table and its
// commands, ports on ring-backed generic ports and on vNIC backends, and a
// flow's life: the first
// packet through the host switch's slow path, its action object installed,
// later packets on the fast path, a generation change sending them back.
#include <cstdlib>
#include <future>
#include <thread>

#include "quillan_host.h"

namespace {

using namespace quillan_test;
using namespace std::chrono_literals;
using hxk::testing::Ip4Header;
using hxk::testing::Mac;
using ozn::testing::Eventually;

// The test calls the module through its record of function pointers, as a host would. It attaches
// no port and starts no lcore itself, so what it checks is answered from the switch table and the
// switch record alone. The steps build on each other: the commands need the switch activated
// halfway through.
TEST_F(QuillanHost, OperationsRecordAndSwitchCommands) {
  const QuillanModOps* ops = Ops();
  ASSERT_EQ(Quillan_GetModOps(), ops);
  EXPECT_EQ(ops->revision, 1u);
  // The record's layout is fixed between module and host. With 8-byte pointers the size follows
  // from the last offset checked below: commandPort at 88 plus 8 gives 96, so commandPort ends the
  // record. A member added, removed or moved changes one of these numbers.
  EXPECT_EQ(ops->size, 96u);
  EXPECT_NE(ops->moduleID, 0xFFFFFFFFu);
  EXPECT_EQ(ops->maxFastpaths, 64u);
  EXPECT_EQ(ops->maxSwitches, 16u);
  EXPECT_EQ(ops->maxPorts, 128u);
  EXPECT_EQ(offsetof(QuillanModOps, activateSW), 24u);
  EXPECT_EQ(offsetof(QuillanModOps, commandPort), 88u);

  MakePortset("ps1");
  QuillanSwitch* sw = nullptr;
  uint32_t id = 0;
  // Each row breaks one limit by the smallest step: 129 ports against a maximum of 128, and an MTU
  // of 575 or 9191 just outside 576 to 9190. The successful activation further down uses 576 and
  // 128, and a later command sets 9190, which shows that the limits themselves are allowed.
  struct {
    uint32_t mtu, ports;
    HXK_ReturnStatus want;
  } bad[] = {{1500, 129, HXK_BAD_PARAM}, {575, 8, HXK_BAD_PARAM}, {9191, 8, HXK_BAD_PARAM}};
  for (auto& c : bad) EXPECT_EQ(ops->activateSW("ps1", c.mtu, c.ports, &sw, &id), c.want) << c.mtu << "/" << c.ports;
  // a portset the flow cache has no data for is refused
  hxk::net::PortsetOptions plain;
  plain.name = "bare";
  // This portset is created directly on the host switch instead of through MakePortset, so it
  // lacks what activation needs. The callback receives a packet list it then has to dispose of,
  // which is why it releases the packets. The refusal is HXK_NOT_SUPPORTED, distinct from the
  // HXK_BAD_PARAM of a wrong number.
  hxk::net::Switch::Get().CreatePortset(plain, [](hxk_PortID, hxk_PktList* l) { hxk_PktListReleaseAllPkts(l); });
  EXPECT_EQ(ops->activateSW("bare", 1500, 8, &sw, &id), HXK_NOT_SUPPORTED);

  ASSERT_EQ(ops->activateSW("ps1", 576, 128, &sw, &id), HXK_OK);
  QuillanSwitch* again = nullptr;
  // The second activation asks for other, valid numbers, so only the portset's being active
  // already can refuse it. It gets its own handle variable because sw must keep pointing at the
  // first switch for the rest of the test.
  EXPECT_EQ(ops->activateSW("ps1", 1500, 8, &again, &id), HXK_EALREADY);

  // The length works both ways: the room goes in, the size needed comes back. Here 3 goes in,
  // HXK_NO_BUFFERSPACE is returned and len becomes 4, so a caller can retry with the right size.
  uint32_t mtu = 0, len = 3;
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_GET_MTU, 0, nullptr, 0, &mtu, &len), HXK_NO_BUFFERSPACE);
  EXPECT_EQ(len, 4u);
  uint32_t set = 9190;
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_SET_MTU, 0, &set, 4, nullptr, nullptr), HXK_OK);
  // One above the upper limit is refused, and the read that follows still finds 9190. A refused
  // set therefore leaves the earlier value in place.
  set = 9191;
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_SET_MTU, 0, &set, 4, nullptr, nullptr), HXK_BAD_PARAM);
  len = 4;
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_GET_MTU, 0, nullptr, 0, &mtu, &len), HXK_OK);
  EXPECT_EQ(mtu, 9190u);
  EXPECT_EQ(ops->commandSW(sw, 77, 0, nullptr, 0, nullptr, nullptr), HXK_NOT_SUPPORTED);
  // Here the third argument is 2, where every other command in this test passes 0. That alone
  // makes a known command with a large enough buffer fail.
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_GET_MTU, 2, nullptr, 0, &mtu, &len), HXK_BAD_PARAM);

  // Passthrough records: length checks, then the keys.
  std::vector<uint8_t> rec(QUILLAN_PASSTHRU_HDR + 16, 0);
  // Builds a passthrough record in place: the key as a terminated string in the first 128 bytes,
  // the data length at 128, and the data from 136. The whole record is cleared first, so neither a
  // longer earlier key nor an earlier answer can remain and influence the next call.
  auto key = [&rec](const char* k, uint32_t dataLen) {
    std::fill(rec.begin(), rec.end(), 0);
    std::snprintf(reinterpret_cast<char*>(rec.data()), 128, "%s", k);
    std::memcpy(rec.data() + 128, &dataLen, 4);
  };
  key("ozn.quillan.mirror.session.add", 0);
  // A record must at least contain its 136-byte header. 135 is refused before the key matters, and
  // 136 with a data length of 0 is complete.
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_PASSTHRU_SET, 0, rec.data(), 135, nullptr, nullptr), HXK_BAD_PARAM);
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_PASSTHRU_SET, 0, rec.data(), 136, nullptr, nullptr), HXK_OK);
  // The vector holds 136 + 16 = 152 bytes while the length field claims 17 bytes of data, one more
  // than the record can contain. The module has to compare the field with the record's real size
  // instead of trusting it.
  key("ozn.quillan.mirror.session.add", 17);
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_PASSTHRU_SET, 0, rec.data(), 152, nullptr, nullptr), HXK_BAD_PARAM)
      << "data length past the record";
  key("ozn.quillan.sw.kcp.slowpath.output", 8);
  // A get has no separate reply buffer: both output arguments are null, and the answer overwrites
  // the data area of the request. The 8 bytes asked for make the record 144 long and are just
  // enough for one function pointer.
  ASSERT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_PASSTHRU_GET, 0, rec.data(), 144, nullptr, nullptr), HXK_OK);
  void* fn = nullptr;
  std::memcpy(&fn, rec.data() + 136, 8);
  EXPECT_NE(fn, nullptr);
  key("ozn.quillan.unknown", 0);
  EXPECT_EQ(ops->commandSW(sw, QUILLAN_SW_CMD_PASSTHRU_GET, 0, rec.data(), 136, nullptr, nullptr), HXK_NOT_SUPPORTED);

  EXPECT_EQ(ops->deactivateSW(sw), HXK_OK);
  hxk_Portset* ps = nullptr;
  // MakePortset's result was not kept, so the portset is looked up again by name. Only the pointer
  // is wanted; the portset is released before the event is posted, so the event's handlers run
  // without this thread holding it.
  ASSERT_EQ(hxk_PortsetAcquireByName("ps1", 0, &ps), HXK_OK);
  hxk_PortsetRelease(ps);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// Walks the order a port needs: switch, lcore, attach, enable, and then the same way back. At each
// stage the test also tries the step that is not allowed yet and checks that its status says why.
// Attaching a port before any lcore exists gives HXK_NOT_READY, and the identical call succeeds
// once one was added.
TEST_F(QuillanHost, PortLifecycleAndTheLastLcore) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1);
  QuillanSwitch* sw = nullptr;
  uint32_t id = 0;
  ASSERT_EQ(Ops()->activateSW("ps1", 1500, 2, &sw, &id), HXK_OK);
  EXPECT_EQ(Attach(sw, p1), HXK_NOT_READY) << "no lcore yet";
  hxk_QuillanLcore* lc = nullptr;
  // The lcore is started by hand because the attempt without one had to come first. The status of
  // adding it is checked separately from the start, and the handle goes into lcores_, the
  // fixture's list of running lcores.
  ASSERT_EQ(hxk_QuillanLcoreStart(sw, 3, &lc), HXK_OK);
  lcores_.push_back(lc);
  ASSERT_EQ(hxk_QuillanLcoreAddStatus(lc), HXK_OK);

  QuillanGenericAttach bad{};
  bad.portID = 0;
  QuillanAttachOut out{};
  EXPECT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_GENERIC, &bad, &out), HXK_BAD_PARAM);
  // With a valid port id in the record, the only thing left wrong is a wake-up function whose
  // argument is null. The second refusal can therefore not come from the id that caused the first.
  bad.portID = p1.id;
  bad.txNotify = [](void*, void*) {};
  EXPECT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_GENERIC, &bad, &out), HXK_BAD_PARAM) << "wake-up without argument";
  // An unknown port kind gives HXK_NOT_SUPPORTED even though the record behind it is also
  // unusable, so the kind is judged before the record's contents.
  EXPECT_EQ(Ops()->attachPort(sw, 9, &bad, &out), HXK_NOT_SUPPORTED);

  ASSERT_EQ(Attach(sw, p1), HXK_OK);
  EXPECT_EQ(Attach(sw, p1), HXK_EALREADY);
  QuillanPort* port = p1.out.port;
  // A port that was attached but not enabled can be detached directly. The pointer is kept over
  // the detach only to compare it: attaching the same port id again must give the same slot and so
  // the same address.
  EXPECT_EQ(Ops()->detachPort(port), HXK_OK);
  ASSERT_EQ(Attach(sw, p1), HXK_OK);
  EXPECT_EQ(p1.out.port, port) << "a port id keeps its slot across detach and attach";
  // Attaching leaves the port disabled, hence HXK_EALREADY for a disable at this point. Repeating
  // a state change reports HXK_EALREADY, while a step taken out of order, such as detaching an
  // enabled port, reports HXK_NOT_READY.
  EXPECT_EQ(Ops()->disablePort(port), HXK_EALREADY);
  ASSERT_EQ(Ops()->enablePort(port), HXK_OK);
  EXPECT_EQ(Ops()->enablePort(port), HXK_EALREADY);
  EXPECT_EQ(Ops()->detachPort(port), HXK_NOT_READY) << "enabled ports are disabled first";

  // Lcore 3 is the switch's only one and still has a port to serve, so its removal is refused with
  // HXK_BUSY. After the port is disabled and detached, the same command with the same argument
  // succeeds. The log text is compared as the module writes it, spelling included.
  uint32_t lcore = 3;
  EXPECT_EQ(Ops()->commandSW(sw, QUILLAN_SW_CMD_REMOVE_FASTPATH, 0, &lcore, 4, nullptr, nullptr), HXK_BUSY);
  EXPECT_GE(LogCount("Try to dissoctate last lcore when there is still active ports: swID: 0"), 1u);

  QuillanPortStats st{};
  uint32_t len = sizeof st;
  EXPECT_EQ(Ops()->commandPort(port, QUILLAN_PORT_CMD_QUERY_STATS, 0, nullptr, 0, &st, &len), HXK_OK);
  // One byte less than the 128-byte statistics record. The port command answers HXK_BAD_PARAM
  // here, unlike the MTU query of the switch, which answers HXK_NO_BUFFERSPACE.
  len = 127;
  EXPECT_EQ(Ops()->commandPort(port, QUILLAN_PORT_CMD_QUERY_STATS, 0, nullptr, 0, &st, &len), HXK_BAD_PARAM);

  ASSERT_EQ(Ops()->disablePort(port), HXK_OK);
  ASSERT_EQ(Ops()->detachPort(port), HXK_OK);
  EXPECT_EQ(Ops()->commandSW(sw, QUILLAN_SW_CMD_REMOVE_FASTPATH, 0, &lcore, 4, nullptr, nullptr), HXK_OK);
  EXPECT_EQ(Flows(sw).flows, 0u);
  EXPECT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// Follows one flow by its counters: every step sends frames, waits until they arrive, and then
// compares how many packets took the slow path. The waits matter for the counts, because a frame
// sent before the first one's flow is installed could miss as well.
TEST_F(QuillanHost, AFlowsLifeOnGenericPorts) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1), p2 = Connect(ps, "p2", kMac2);
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  ASSERT_EQ(Attach(sw, p1), HXK_OK);
  ASSERT_EQ(Attach(sw, p2), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p2.out.port), HXK_OK);

  // The first packet misses: the slow path carries it through the host
  // switch to p2's output element, which installs the flow.
  Send(p1, Udp(1000, 0));
  // Received hands over each frame once, so the polls collect them here, and the sizes waited for
  // below are totals since the start of the test. Waiting for an exact size also catches
  // duplicates: a second copy would take the total past the number and the wait would fail.
  std::vector<Bytes> got;
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 1;
  }));
  EXPECT_EQ(got[0], Udp(1000, 0));
  EXPECT_EQ(p2.backend->Count(), 0u) << "the port's frames leave through the fast path's writer";
  QuillanFlowStats s = Flows(sw);
  EXPECT_EQ(s.slowpathPkts, 1u);
  EXPECT_EQ(s.flows, 1u);

  // Later packets of the flow stay on the fast path, in order.
  for (uint8_t i = 1; i <= 20; ++i) Send(p1, Udp(1000, i));
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 21;
  }));
  for (uint8_t i = 0; i <= 20; ++i) EXPECT_EQ(got[i], Udp(1000, i)) << int(i);
  s = Flows(sw);
  EXPECT_EQ(s.slowpathPkts, 1u);
  // A later packet is counted in one of two hit counters. Which one is not fixed by the test, so
  // only the sum is compared: 20 packets followed the first, and 20 hits are expected.
  EXPECT_EQ(s.hits + s.groupHits, 20u);

  QuillanPortStats st{};
  uint32_t len = sizeof st;
  // The second word of this request selects the side that is counted: 1 for the fast path, 2 for
  // the slow path. For p2 that splits the 21 frames delivered so far into 20 and 1. len is passed
  // by address to each query along with the record.
  uint32_t fastOnly[2] = {0, 1};
  ASSERT_EQ(Ops()->commandPort(p2.out.port, QUILLAN_PORT_CMD_QUERY_STATS, 0, fastOnly, 8, &st, &len), HXK_OK);
  EXPECT_EQ(st.txPkts, 20u);
  uint32_t slowOnly[2] = {0, 2};
  ASSERT_EQ(Ops()->commandPort(p2.out.port, QUILLAN_PORT_CMD_QUERY_STATS, 0, slowOnly, 8, &st, &len), HXK_OK);
  EXPECT_EQ(st.txPkts, 1u);

  // A generation change (the flow cache invalidating all flows) makes the
  // object stale: the next packet takes the slow path again.
  FC_InvalidateFlows(24, 0);
  Send(p1, Udp(1000, 21));
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 22;
  }));
  s = Flows(sw);
  EXPECT_EQ(s.slowpathPkts, 2u);
  EXPECT_EQ(s.flows, 1u) << "the stale object was replaced in place";

  // So does a change of the output port: disabling and enabling it.
  ASSERT_EQ(Ops()->disablePort(p2.out.port), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p2.out.port), HXK_OK);
  // The frame numbered 22 finds its flow stale because the output port was taken down and up
  // again, which costs one slow-path packet.
  Send(p1, Udp(1000, 22));
  // Without flow-export ports or overlay the key is the frame's L2 part:
  // another UDP port is the same flow, another source MAC a new one.
  Send(p1, Udp(1001, 0));
  Send(p1, Udp(1000, 0, Mac{0x02, 0, 0, 0, 0, 9}));
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 25;
  }));
  // Three more frames bring the total to 25. The slow path goes from 2 to 4: once for frame 22
  // after the port change and once for the new source MAC. The frame from UDP port 1001 is a hit
  // on the existing flow, so the table grows from 1 to 2 and not to 3.
  s = Flows(sw);
  EXPECT_EQ(s.slowpathPkts, 4u);
  EXPECT_EQ(s.flows, 2u);

  // The dump walks both flows and ends with the end-of-table cursor.
  std::vector<uint8_t> req(4096, 0);
  uint32_t dumpLen = static_cast<uint32_t>(req.size());
  // Request and reply share one buffer. The cursor to start from is read at 4, the cursor to
  // continue with is written at 8, the number of records at 12 and the bytes used at 16. Records
  // follow from 20, each a 64-byte key and, for these flows, a 240-byte object: 20 + 2 * 304 =
  // 628.
  ASSERT_EQ(Quillan_FastpathFlowTableDump(0, req.data(), &dumpLen, 1), HXK_OK);
  uint32_t next, records, used;
  std::memcpy(&next, req.data() + 8, 4);
  std::memcpy(&records, req.data() + 12, 4);
  std::memcpy(&used, req.data() + 16, 4);
  EXPECT_EQ(next, 0xFFFFFFFFu);
  EXPECT_EQ(records, 2u);
  EXPECT_EQ(used, 20u + 2 * (64 + 240));
  // too small for one record: none, and the cursor repeats the first entry
  dumpLen = 20 + 64 + 239;
  std::fill(req.begin(), req.end(), 0);
  // The room is 323 bytes, while one record needs 20 + 64 + 240 = 324. The call still succeeds;
  // the caller learns from the record count of 0 that it has to come back with more room.
  ASSERT_EQ(Quillan_FastpathFlowTableDump(0, req.data(), &dumpLen, 1), HXK_OK);
  std::memcpy(&records, req.data() + 12, 4);
  std::memcpy(&next, req.data() + 8, 4);
  EXPECT_EQ(records, 0u);
  // The cursor must be saved before the buffer is cleared, since it lives in that buffer. Placed
  // at 4 as the new starting point it yields both records, which shows that the attempt with too
  // little room skipped nothing.
  uint32_t start = next;
  std::fill(req.begin(), req.end(), 0);
  std::memcpy(req.data() + 4, &start, 4);
  dumpLen = static_cast<uint32_t>(req.size());
  ASSERT_EQ(Quillan_FastpathFlowTableDump(0, req.data(), &dumpLen, 1), HXK_OK);
  std::memcpy(&records, req.data() + 12, 4);
  EXPECT_EQ(records, 2u);

  // The order is fixed: an enabled port cannot be detached, and the switch goes after its ports.
  // The buffer count is compared only after deactivation, when no lcore can hold a frame any more;
  // zero means that every buffer came back to the pool.
  for (Port* p : {&p1, &p2}) {
    ASSERT_EQ(Ops()->disablePort(p->out.port), HXK_OK);
    ASSERT_EQ(Ops()->detachPort(p->out.port), HXK_OK);
  }
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  EXPECT_EQ(hxk_QuillanMbufInUse(), 0u);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// The fast path replays what the slow path recorded: a VLAN the switch
// inserted on the first packet is on every later one.
TEST_F(QuillanHost, RecordedActionsReplayOnTheFastPath) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1), p2 = Connect(ps, "p2", kMac2);
  // Set before the first frame is sent, because what happens to that frame is recorded once and
  // then replayed. A tag that the host switch began inserting later would not reach a flow already
  // installed.
  vlanFor_ = p2.id;
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  for (Port* p : {&p1, &p2}) {
    ASSERT_EQ(Attach(sw, *p), HXK_OK);
    ASSERT_EQ(Ops()->enablePort(p->out.port), HXK_OK);
  }
  std::vector<std::pair<uint64_t, uint16_t>> tags;
  // Takes the buffers off the ring itself instead of using Received, because the tag to be checked
  // is in the buffer's fields and not in the frame's bytes: bit 0 of olFlags says a tag is present
  // and vlanTci holds it. Dequeuing passes ownership, so each buffer is freed here.
  auto drain = [&] {
    void* objs[64];
    unsigned n;
    while ((n = rte_ring_dequeue_burst(p2.out.hostRxRing, objs, 64, nullptr)) > 0)
      for (unsigned i = 0; i < n; ++i) {
        auto* m = static_cast<hxk_QuillanMbuf*>(objs[i]);
        tags.emplace_back(m->olFlags & 1u, m->vlanTci);
        hxk_QuillanMbufFree(m, 0);
      }
  };
  // The frames go out one at a time, each awaited before the next. That guarantees the flow is
  // installed when the second one arrives, and makes the counts below exact: 1 through the slow
  // path and 4 hits.
  for (uint8_t i = 0; i < 5; ++i) {
    Send(p1, Udp(1000, i));
    size_t want = i + 1u;
    ASSERT_TRUE(Eventually([&] {
      drain();
      return tags.size() == want;
    }));
  }
  for (auto& [flag, tci] : tags) {
    EXPECT_EQ(flag, 1u);
    // The tag's low 12 bits are the VLAN id; the mask leaves out the priority bits above them,
    // about which the test makes no claim.
    EXPECT_EQ(tci & 0xFFFu, 42u);
  }
  QuillanFlowStats s = Flows(sw);
  EXPECT_EQ(s.slowpathPkts, 1u);
  EXPECT_EQ(s.hits + s.groupHits, 4u);
  Dismantle(ps, sw, {p1.out.port, p2.out.port});
}

// Deactivation while the lcore world runs: the lcore releases itself and
// the switch goes only after that release is done (ASan sees any overlap).
TEST_F(QuillanHost, DeactivationWithARunningLcore) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1);
  // Portset and host port stay, while switch, lcore and attachment are built anew in each round,
  // so activation must work again on a portset that has just been deactivated. The lcore ids run
  // 0, 1, 2, 3 and start over, ending with 1 in the tenth round.
  for (int round = 0; round < 10; ++round) {
    hxk_QuillanLcore* lc = nullptr;
    QuillanSwitch* sw = Activate("ps1", &lc, static_cast<uint32_t>(round % 4));
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(Attach(sw, p1), HXK_OK);
    ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
    // The frame is deliberately not awaited. It may still be in the ring, on the slow path or
    // already delivered when the port is disabled, so the rounds tear down at different points of
    // its way.
    Send(p1, Udp(1000, 0));
    ASSERT_EQ(Ops()->disablePort(p1.out.port), HXK_OK);
    ASSERT_EQ(Ops()->detachPort(p1.out.port), HXK_OK);
    ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
    // The switch is gone and the lcore's handle is stopped by hand, so it is taken out of the
    // fixture's list first. The pop relies on this round's lcore being the last entry. Stopping
    // comes after deactivation because the test is about deactivating while the lcore still runs.
    lcores_.pop_back();
    hxk_QuillanLcoreStop(lc);
  }
  // Checked once after all ten rounds: frames nobody waited for must have been freed too,
  // whichever stage the teardown found them in.
  EXPECT_EQ(hxk_QuillanMbufInUse(), 0u);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// The burst-size and teaming properties: what a write or clear accepts.
TEST_F(QuillanHost, BurstSizeAndTeamingProperties) {
  hxk_Portset* ps = MakePortset("ps1");
  const char* burst = "com.talvor.ozn.quillan.burstsize";
  const char* team = "com.talvor.ozn.quillan.teaming";
  // A burst-size value is 8 bytes, the version followed by the size. The teaming value built below
  // is 5 bytes, a version and a single byte; it is assembled by hand because a struct with those
  // members would be padded to 8, a length that the row "team long" shows to be refused.
  auto b = [](uint32_t version, uint32_t size) {
    Bytes v(8);
    std::memcpy(v.data(), &version, 4);
    std::memcpy(v.data() + 4, &size, 4);
    return v;
  };
  auto t = [](uint32_t version, uint8_t value) {
    Bytes v(5);
    std::memcpy(v.data(), &version, 4);
    v[4] = value;
    return v;
  };
  // without a switch the values are only stored
  Bytes v = b(0, 16);
  // This write comes before Activate and is accepted although no switch exists to apply it to.
  EXPECT_EQ(hxk_GNSHostPropSet("ps1", burst, v.data(), 8), HXK_OK);
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  struct {
    const char* name;
    const char* key;
    Bytes value;
    HXK_ReturnStatus want;
  } cases[] = {
      {"burst 7", burst, b(0, 7), HXK_BAD_PARAM},     {"burst 129", burst, b(0, 129), HXK_BAD_PARAM},
      {"burst 8", burst, b(0, 8), HXK_OK},            {"burst 128", burst, b(0, 128), HXK_OK},
      {"burst version 1", burst, b(1, 32), HXK_BAD_PARAM}, {"burst short", burst, Bytes(7, 0), HXK_BAD_PARAM},
      {"team 2", team, t(0, 2), HXK_BAD_PARAM},       {"team 0", team, t(0, 0), HXK_OK},
      {"team 1", team, t(0, 1), HXK_OK},              {"team long", team, Bytes(8, 0), HXK_BAD_PARAM},
  };
  // The rows are applied in order to the same active switch, and each limit is tried from both
  // sides: 7 is refused and 8 accepted, 128 accepted and 129 refused. The length is taken from the
  // value itself, so the short and the long record are sent with their true size.
  for (auto& c : cases)
    EXPECT_EQ(hxk_GNSHostPropSet("ps1", c.key, c.value.data(), static_cast<uint32_t>(c.value.size())), c.want)
        << c.name;
  EXPECT_EQ(hxk_GNSHostPropClear("ps1", burst), HXK_OK);
  EXPECT_EQ(hxk_GNSHostPropClear("ps1", team), HXK_OK);
  // The sizes 7 and 129 each produce the line, which gives the two expected. More are allowed, so
  // the test does not fix what a wrong version or length logs.
  EXPECT_GE(LogCount("Invalid value is set for prop com.talvor.ozn.quillan.burstsize switch ps1"), 2u);
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// A guest tag written into the frame needs 4 bytes of headroom; a buffer
// without them is dropped and counted, never written in front of its data.
TEST_F(QuillanHost, GuestTagInsertNeedsHeadroom) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1), p2 = Connect(ps, "p2", kMac2);
  // Both hooks must be in place before the first frame: vlanFor_ makes the host switch insert the
  // VLAN and guestTag_ moves that tag into the frame. The flow then records both actions, and the
  // fast path repeats them on the second frame.
  vlanFor_ = p2.id;
  guestTag_ = true;
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  for (Port* p : {&p1, &p2}) {
    ASSERT_EQ(Attach(sw, *p), HXK_OK);
    ASSERT_EQ(Ops()->enablePort(p->out.port), HXK_OK);
  }
  std::vector<Bytes> got;
  Send(p1, Udp(1000, 0));  // slow path: installs VLAN insert + guest tag
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 1;
  }));
  Send(p1, Udp(1000, 1));
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 2;
  }));
  Bytes plain = Udp(1000, 1);
  // The second frame is the one the fast path wrote. The 12 bytes of MAC addresses stay in front,
  // the tag takes bytes 12 to 15 (0x8100, then the id 42), and everything that began at 12 in the
  // plain frame now begins at 16, which makes the frame 4 bytes longer.
  ASSERT_EQ(got[1].size(), plain.size() + 4);
  EXPECT_EQ(got[1][12], 0x81);
  EXPECT_EQ(got[1][13], 0x00);
  EXPECT_EQ(((got[1][14] << 8) | got[1][15]) & 0xFFF, 42);
  EXPECT_TRUE(std::equal(plain.begin() + 12, plain.end(), got[1].begin() + 16));

  // the same frame at the very start of its buffer
  Bytes f = Udp(1000, 2);
  hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(0, static_cast<uint32_t>(f.size()));
  ASSERT_NE(m, nullptr);
  // Only 2 bytes remain in front of the data, and the tag needs 4. The offset is set before the
  // copy, so the frame's bytes land where the datapath will look for them.
  m->dataOff = 2;
  std::memcpy(hxk_QuillanMbufData(m), f.data(), f.size());
  m->srcPortID = p1.id;
  // The buffer is put on the transmit ring directly, which keeps the chosen offset. From here on
  // it belongs to the datapath, so the test does not free it even though the frame will be
  // dropped.
  ASSERT_EQ(rte_ring_enqueue(p1.out.hostTxRing, m), 0);
  QuillanPortStats st{};
  uint32_t len = sizeof st;
  uint32_t fastOnly[2] = {0, 1};
  // The drop is charged to the port the frame came from. Waiting for that counter comes first,
  // because only then does an empty p2 prove anything: before it, the frame could simply still be
  // on its way. The length is set anew for every poll since the call receives its address.
  ASSERT_TRUE(Eventually([&] {
    len = sizeof st;
    return Ops()->commandPort(p1.out.port, QUILLAN_PORT_CMD_QUERY_STATS, 0, fastOnly, 8, &st, &len) == HXK_OK &&
           st.rxDrops == 1;
  }));
  EXPECT_TRUE(Received(p2).empty());
  for (Port* p : {&p1, &p2}) {
    ASSERT_EQ(Ops()->disablePort(p->out.port), HXK_OK);
    ASSERT_EQ(Ops()->detachPort(p->out.port), HXK_OK);
  }
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  EXPECT_EQ(hxk_QuillanMbufInUse(), 0u);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// A passthrough record: key, data length, data from 136.
template <typename T>
void Put(Bytes& b, size_t off, T v) {
  // The number of bytes written is the size of the argument's type, so callers choose it by
  // literal or cast: 1u writes four bytes, a uint8_t one. The copy works at unaligned offsets as
  // well. The vector must already reach off + sizeof v.
  std::memcpy(b.data() + off, &v, sizeof v);
}

// The host's command entry points reach the module's switch and port only
// for a portset set up for the enhanced datapath, and only while activated
// and attached.
TEST_F(QuillanHost, HostCommandsReachTheModule) {
  // Only the second portset is created with the flag that sets it up for the enhanced datapath.
  // The two are then used side by side, so that each refusal can be told apart: HXK_NOT_SUPPORTED
  // for a portset of the wrong kind, HXK_NOT_FOUND for a right one whose switch or port is not
  // there at the moment.
  hxk_Portset* plain = MakePortset("plain");
  hxk_Portset* ps = MakePortset("ps1", true);
  Port pp = Connect(plain, "pp", kMac2), p1 = Connect(ps, "p1", kMac1);
  void* h = nullptr;
  EXPECT_EQ(hxk_QuillanPortsetActivate(plain, 128, &h), HXK_NOT_SUPPORTED);
  uint32_t mtu = 0, len = 4;
  EXPECT_EQ(hxk_QuillanSwitchCommandLocked(ps, QUILLAN_SW_CMD_GET_MTU, nullptr, 0, &mtu, &len), HXK_NOT_FOUND)
      << "not activated yet";
  ASSERT_EQ(hxk_QuillanPortsetActivate(ps, 128, &h), HXK_OK);
  EXPECT_EQ(hxk_QuillanPortsetActivate(ps, 128, &h), HXK_EALREADY);
  // The handle that activation returns is the module's switch itself. An lcore has to be started
  // on it before a port can be attached.
  auto* sw = static_cast<QuillanSwitch*>(h);
  StartLcore(sw);

  ASSERT_EQ(hxk_QuillanSwitchCommandLocked(ps, QUILLAN_SW_CMD_GET_MTU, nullptr, 0, &mtu, &len), HXK_OK);
  // Activation through the host takes no MTU argument, so 1500 is the value the host's side
  // supplied.
  EXPECT_EQ(mtu, 1500u);
  // what the control-plane module asks for: the slow path's output function
  Bytes rec = Passthru("ozn.quillan.sw.kcp.slowpath.output", Bytes(8, 0));
  // At this entry point the passthrough commands are given as raw codes, 0x1FFF for a get here and
  // 0xFFF for a set in other calls. The answer arrives in the request's own data area, which is
  // why the record was built with 8 bytes of data for the pointer.
  ASSERT_EQ(hxk_QuillanSwitchCommandLocked(ps, 0x1FFF, rec.data(), static_cast<uint32_t>(rec.size()), nullptr,
                                           nullptr),
            HXK_OK);
  void* fn = nullptr;
  std::memcpy(&fn, rec.data() + QUILLAN_PASSTHRU_HDR, 8);
  EXPECT_NE(fn, nullptr);
  EXPECT_EQ(hxk_QuillanSwitchCommandLocked(plain, QUILLAN_SW_CMD_GET_MTU, nullptr, 0, &mtu, &len),
            HXK_NOT_SUPPORTED);

  QuillanPortStats st{};
  uint32_t stLen = sizeof st;
  EXPECT_EQ(hxk_QuillanPortCommand(p1.id, QUILLAN_PORT_CMD_QUERY_STATS, 0, nullptr, 0, &st, &stLen),
            HXK_NOT_FOUND)
      << "not attached yet";
  QuillanGenericAttach a{};
  a.portID = p1.id;
  a.txRingSize = a.rxRingSize = 64;
  ASSERT_EQ(hxk_QuillanPortAttach(ps, p1.id, QUILLAN_PORT_GENERIC, &a, &p1.out), HXK_OK);
  // A second attach of the same port reports HXK_EXISTS from the host's entry point, where the
  // module's own attachPort reports HXK_EALREADY.
  EXPECT_EQ(hxk_QuillanPortAttach(ps, p1.id, QUILLAN_PORT_GENERIC, &a, &p1.out), HXK_EXISTS);
  EXPECT_EQ(hxk_QuillanPortCommand(p1.id, QUILLAN_PORT_CMD_QUERY_STATS, 0, nullptr, 0, &st, &stLen), HXK_OK);
  EXPECT_EQ(hxk_QuillanPortCommand(pp.id, QUILLAN_PORT_CMD_QUERY_STATS, 0, nullptr, 0, &st, &stLen),
            HXK_NOT_SUPPORTED);
  // a key the module does not know is its answer, not the host's
  Bytes unknown = Passthru("ozn.quillan.no.such.key", {});
  // The record without data is complete at 136 bytes, so the first answer concerns the key and the
  // second the length. HXK_NOT_SUPPORTED is also what the host returns for a port on a plain
  // portset, so the status alone does not tell which side refused.
  EXPECT_EQ(hxk_QuillanPortCommand(p1.id, 0xFFF, 0, unknown.data(), 136, nullptr, nullptr), HXK_NOT_SUPPORTED);
  EXPECT_EQ(hxk_QuillanPortCommand(p1.id, 0xFFF, 0, unknown.data(), 135, nullptr, nullptr), HXK_BAD_PARAM);

  // The port was attached but never enabled in this test, so it can be detached without disabling
  // it. Afterwards its commands give HXK_NOT_FOUND again, as they did before the attach, and the
  // same holds for the switch after deactivation.
  ASSERT_EQ(hxk_QuillanPortDetach(p1.id), HXK_OK);
  EXPECT_EQ(hxk_QuillanPortCommand(p1.id, QUILLAN_PORT_CMD_QUERY_STATS, 0, nullptr, 0, &st, &stLen),
            HXK_NOT_FOUND);
  ASSERT_EQ(hxk_QuillanPortsetDeactivate(ps), HXK_OK);
  EXPECT_EQ(hxk_QuillanSwitchCommandLocked(ps, QUILLAN_SW_CMD_GET_MTU, nullptr, 0, &mtu, &len), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_QuillanPortsetDeactivate(ps), HXK_NOT_FOUND);
  for (hxk_Portset* p : {ps, plain}) hxk_NetEventPortsetEventPost(p, kDeactivate, p);
}

// A holder of the portset may send a command while the portset's switch is
// being deactivated, which takes the portset too: both end.
TEST_F(QuillanHost, ADeactivationAndACommandFromThePortsetsHolderBothEnd) {
  // One thread holds the portset and sends a command, the other deactivates the switch and needs
  // the portset for it. If the deactivation kept a lock that the command wants while it waited for
  // the portset, neither could go on. The test forces that overlap and requires both to return.
  hxk_Portset* ps = MakePortset("ps1", true);
  void* h = nullptr;
  ASSERT_EQ(hxk_QuillanPortsetActivate(ps, 128, &h), HXK_OK);
  std::promise<void> held;
  std::future<HXK_ReturnStatus> command = std::async(std::launch::async, [&] {
    hxk::Host::Scope scope(host());
    hxk_Portset* mine = nullptr;
    // Checked with EXPECT because an ASSERT cannot return from a lambda that yields a value. It
    // also lets a failed acquire go on to fulfil the promise; otherwise the test thread would wait
    // for it forever. That is why mine is tested for null before the release.
    EXPECT_EQ(hxk_PortsetAcquireByName("ps1", 1, &mine), HXK_OK);
    held.set_value();
    std::this_thread::sleep_for(300ms);  // the deactivation gets under way
    uint32_t mtu = 0, len = 4;
    const HXK_ReturnStatus st = hxk_QuillanSwitchCommandLocked(ps, QUILLAN_SW_CMD_GET_MTU, nullptr, 0, &mtu, &len);
    if (mine != nullptr) hxk_PortsetRelease(mine);
    return st;
  });
  // The deactivation starts only once the other thread has the portset. Without this wait it might
  // finish before the portset is taken, and the two would not meet.
  held.get_future().wait();
  std::future<HXK_ReturnStatus> deactivation = std::async(std::launch::async, [&] {
    hxk::Host::Scope scope(host());
    return hxk_QuillanPortsetDeactivate(ps);
  });
  for (std::future<HXK_ReturnStatus>* f : {&command, &deactivation}) {
    // Each side gets 30 seconds. A future made by std::async waits for its thread when it is
    // destroyed, so leaving the test with a failure would hang in that destructor; ending the
    // process is the only way to report it.
    if (f->wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the command and the deactivation wait for each other";
      std::abort();  // threads stuck on each other's locks cannot be unwound
    }
  }
  const HXK_ReturnStatus st = command.get();
  // The command races with the deactivation, and both outcomes are right: HXK_OK if it still found
  // the switch, HXK_NOT_FOUND if the switch had gone. The deactivation itself has to succeed, and
  // a second one must find nothing left.
  EXPECT_TRUE(st == HXK_OK || st == HXK_NOT_FOUND) << hxk_StatusToString(st);
  EXPECT_EQ(deactivation.get(), HXK_OK);
  EXPECT_EQ(hxk_QuillanPortsetDeactivate(ps), HXK_NOT_FOUND);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// Port settings as the host sends them: what each key accepts and refuses,
// and what it leaves in the port.
TEST_F(QuillanHost, PortSettings) {
  hxk_Portset* ps = MakePortset("ps1", true);
  Port p1 = Connect(ps, "p1", kMac1), p2 = Connect(ps, "p2", kMac2);
  void* h = nullptr;
  ASSERT_EQ(hxk_QuillanPortsetActivate(ps, 128, &h), HXK_OK);
  auto* sw = static_cast<QuillanSwitch*>(h);
  StartLcore(sw);
  for (Port* p : {&p1, &p2}) {
    QuillanGenericAttach a{};
    a.portID = p->id;
    a.txRingSize = a.rxRingSize = 64;
    ASSERT_EQ(hxk_QuillanPortAttach(ps, p->id, QUILLAN_PORT_GENERIC, &a, &p->out), HXK_OK);
    ASSERT_EQ(Ops()->enablePort(p->out.port), HXK_OK);
  }
  QuillanPort* port = p1.out.port;
  // Sends one key to p1 through the host's port command. The record is always sent with its full
  // length, so a short setting means short data and not a cut record. No reply buffer is passed,
  // only the optional place for its length, which some keys insist on.
  auto set = [&](const char* key, const Bytes& data, uint32_t* outLen = nullptr) {
    Bytes r = Passthru(key, data);
    return hxk_QuillanPortCommand(p1.id, 0xFFF, 0, r.data(), static_cast<uint32_t>(r.size()), nullptr, outLen);
  };
  uint32_t outLen = 99;

  // The record is 212 bytes: flags at 0, the MAC at 4, the number of group addresses at 10, the
  // addresses from 12, and one more word at 204. The room from 12 to 204 holds 32 addresses of 6
  // bytes, so callers must not pass more than that.
  auto frp = [](uint32_t flags, Mac mac, std::vector<Mac> group = {}, uint32_t tail = 0) {
    Bytes d(212, 0);
    Put(d, 0, flags);
    std::copy(mac.begin(), mac.end(), d.begin() + 4);
    Put(d, 10, static_cast<uint16_t>(group.size()));
    for (size_t i = 0; i < group.size(); ++i) std::copy(group[i].begin(), group[i].end(), d.begin() + 12 + 6 * i);
    Put(d, 204, tail);
    return d;
  };
  // The VLAN is at 0, the number of trunked VLANs at 4, and from 8 a map with one bit for each of
  // 4096 ids, 512 bytes, which makes 520. VLAN 4094 for example is bit 6 of byte 8 + 511 = 519,
  // the last byte of the record.
  auto vlan = [](uint16_t v, uint32_t trunks, std::vector<uint16_t> bits = {}) {
    Bytes d(520, 0);
    Put(d, 0, v);
    Put(d, 4, trunks);
    for (uint16_t b : bits) d[8 + b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    return d;
  };
  // Three words in a row serve two keys. For the VNI as well as for sampling they are the version,
  // a switch for on or off, and the value, that is the VNI or the sampling rate.
  auto three = [](uint32_t a, uint32_t b, uint32_t c) {
    Bytes d(12, 0);
    Put(d, 0, a);
    Put(d, 4, b);
    Put(d, 8, c);
    return d;
  };
  const Mac mcast{0x01, 0, 0x5e, 0, 0, 1}, unicast{0x02, 9, 9, 9, 9, 9};
  struct Case {
    const char* what;
    const char* key;
    Bytes data;
    HXK_ReturnStatus want;
  } cases[] = {
      {"mirror", "ozn.quillan.mirror.port.conf", {}, HXK_OK},
      {"rarp", "ozn.quillan.send.rarp", {1}, HXK_OK},
      {"frp group MAC", "ozn.quillan.frp.port", frp(1, mcast), HXK_BAD_PARAM},
      {"frp zero MAC", "ozn.quillan.frp.port", frp(1, Mac{}), HXK_BAD_PARAM},
      {"frp bit 5 without bit 1", "ozn.quillan.frp.port", frp(0x20, unicast, {}, 1), HXK_BAD_PARAM},
      {"frp bit 2 with bit 1", "ozn.quillan.frp.port", frp(0x6, unicast, {mcast}), HXK_BAD_PARAM},
      {"frp unicast in the group", "ozn.quillan.frp.port", frp(0x2, unicast, {unicast}), HXK_BAD_PARAM},
      {"frp group twice", "ozn.quillan.frp.port", frp(0x2, unicast, {mcast, mcast}), HXK_BAD_PARAM},
      {"frp short", "ozn.quillan.frp.port", Bytes(211, 0), HXK_BAD_PARAM},
      {"vlan 4095", "ozn.quillan.vlan.port", vlan(4095, 0), HXK_BAD_PARAM},
      {"vlan with trunks", "ozn.quillan.vlan.port", vlan(10, 1, {10}), HXK_BAD_PARAM},
      {"trunk count 3, 4 bits", "ozn.quillan.vlan.port", vlan(0, 3, {1, 2, 3, 4}), HXK_BAD_PARAM},
      {"trunk of vlan 0", "ozn.quillan.vlan.port", vlan(0, 1, {0}), HXK_BAD_PARAM},
      {"vlan short", "ozn.quillan.vlan.port", Bytes(519, 0), HXK_BAD_PARAM},
      {"trunks 3", "ozn.quillan.vlan.port", vlan(0, 3, {1, 2, 4094}), HXK_OK},
      {"uplink key on a generic port", "ozn.quillan.uplink.txqid", Bytes(8, 0), HXK_BAD_PARAM},
      {"hw caps on a generic port", "ozn.quillan.query.hw.cap", {}, HXK_BAD_PARAM},
      {"vni out of range", "ozn.quillan.gnl2.vni.conf", three(1, 1, 0x1000000), HXK_BAD_PARAM},
      {"vni short", "ozn.quillan.gnl2.vni.conf", Bytes(11, 0), HXK_BAD_PARAM},
      {"ipfix version 2", "ozn.quillan.ipfix.granular.conf", three(2, 1, 100), HXK_BAD_PARAM},
      {"ipfix rate 100001", "ozn.quillan.ipfix.granular.conf", three(1, 1, 100001), HXK_BAD_PARAM},
      {"ipfix rate 0", "ozn.quillan.ipfix.granular.conf", three(1, 1, 0), HXK_BAD_PARAM},
      {"ipfix event 7", "ozn.quillan.ipfix.granular.conf", three(1, 7, 5), HXK_BAD_PARAM},
      {"dfw empty", "ozn.quillan.port.dfw.filter.conf", {}, HXK_BAD_PARAM},
      {"overlay filter short", "ozn.quillan.overlay.port.filter.conf", Bytes(12, 0), HXK_BAD_PARAM},
      {"tx uplinks short", "ozn.quillan.teaming.tx.uplinks.set", Bytes(7, 0), HXK_BAD_PARAM},
      {"tx uplinks n past the data", "ozn.quillan.teaming.tx.uplinks.set", Bytes{0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0},
       HXK_BAD_PARAM},
  };
  // The reply length is passed for every row, so a refusal cannot be due to its absence. The
  // refused rows come close to valid records, such as a count of 3 with 4 bits set, a rate of
  // 100001, or data one byte short, to pin the single check that each is about.
  for (auto& c : cases) EXPECT_EQ(set(c.key, c.data, &outLen), c.want) << c.what;
  // VLAN 4095 and VLAN 10 with trunks were both refused, so the port still has 0. A record has to
  // be checked completely before its first field is stored, or these values would have changed.
  EXPECT_EQ(port->untaggedVlan, 0u);
  EXPECT_EQ(sw->numVniPorts, 0u);
  EXPECT_EQ(sw->staticMacChangedMask[0].load(), 0u) << "refused records change nothing";

  // Static MAC: stored once, the slot marked; the same MAC again marks nothing.
  ASSERT_EQ(set("ozn.quillan.frp.port", frp(0x23, unicast, {mcast}, 1)), HXK_OK);
  // Flags 0x23 are bits 0, 1 and 5 together, with one group address and the last word set. Bit 5
  // is accepted here because bit 1 accompanies it, unlike in the refused row. The change mask has
  // one bit per port slot in words of 64, so slot 1 would be bit 1 of word 0.
  EXPECT_TRUE(std::equal(unicast.begin(), unicast.end(), port->staticMac));
  EXPECT_EQ(sw->staticMacChangedMask[port->index / 64].load(), 1ull << (port->index % 64));
  // The mark is cleared by hand, so that a second one would be visible. Sending the unchanged MAC
  // must leave the word at 0.
  sw->staticMacChangedMask[port->index / 64] = 0;
  ASSERT_EQ(set("ozn.quillan.frp.port", frp(1, unicast)), HXK_OK);
  EXPECT_EQ(sw->staticMacChangedMask[port->index / 64].load(), 0u);

  // VNI: set, a different one refused without change, clear.
  ASSERT_EQ(set("ozn.quillan.gnl2.vni.conf", three(1, 1, 6), &outLen), HXK_OK);
  EXPECT_EQ(outLen, 0u);
  // A port has one VNI at a time. Setting 5 while 6 is in place, or clearing 5, is answered with
  // HXK_OK but changes nothing; for the refused set the log line is the trace. To change the VNI,
  // a caller has to clear the current one by its own number first.
  EXPECT_EQ(set("ozn.quillan.gnl2.vni.conf", three(1, 1, 5), &outLen), HXK_OK);
  EXPECT_EQ(port->vni, 6u);
  EXPECT_EQ(sw->numVniPorts, 1u);
  EXPECT_GE(LogCount("VNI 6 had been set on port"), 1u);
  EXPECT_EQ(set("ozn.quillan.gnl2.vni.conf", three(1, 0, 5), &outLen), HXK_OK);
  EXPECT_EQ(sw->numVniPorts, 1u) << "clearing another VNI changes nothing";
  ASSERT_EQ(set("ozn.quillan.gnl2.vni.conf", three(1, 0, 6), &outLen), HXK_OK);
  EXPECT_EQ(sw->numVniPorts, 0u);
  // The overlay flag goes with the VNI: once 6 is cleared, the switch's count is back at 0 and the
  // port no longer carries the flag.
  EXPECT_EQ(port->flags & QUILLAN_PF_OVERLAY, 0u);

  // Sampling: the vector as the rate spreads it.
  auto bitsSet = [&] {
    uint32_t n = 0;
    for (uint32_t i = 0; i < 128; ++i) n += static_cast<uint32_t>(__builtin_popcount(port->ipfixSampleBits[i]));
    return n;
  };
  ASSERT_EQ(set("ozn.quillan.ipfix.granular.conf", three(1, 1, 100000), &outLen), HXK_OK);
  // The rate is a share of 100000, spread over 1024 positions. 100000 sets all of them, 50000 sets
  // 512, and 100 gives 1.024, rounded down to a single bit at position 0.
  EXPECT_EQ(bitsSet(), 1024u);
  EXPECT_EQ(sw->numIpfixPorts, 1u);
  ASSERT_EQ(set("ozn.quillan.ipfix.granular.conf", three(1, 1, 100), &outLen), HXK_OK);
  EXPECT_EQ(bitsSet(), 1u);
  EXPECT_EQ(port->ipfixSampleBits[0], 1u);
  ASSERT_EQ(set("ozn.quillan.ipfix.granular.conf", three(1, 1, 50000), &outLen), HXK_OK);
  EXPECT_EQ(bitsSet(), 512u);
  // 0x55 is 01010101 in binary: at half the rate the positions 0, 2, 4 and 6 are set, so the
  // samples are spread evenly instead of being bunched at the start.
  EXPECT_EQ(port->ipfixSampleBits[0], 0x55u) << "every other position";
  ASSERT_EQ(set("ozn.quillan.ipfix.granular.conf", three(1, 1, 50), &outLen), HXK_OK);
  // A rate of 50 would be about half a bit in 1024, which the vector cannot express. The port gets
  // an interval instead: 100000 / 50 = 2000. Changing the rate of a port that samples already must
  // not raise the switch's count a second time.
  EXPECT_EQ(port->ipfixInterval, 2000u);
  EXPECT_EQ(sw->numIpfixPorts, 1u) << "a rate change counts the port once";
  ASSERT_EQ(set("ozn.quillan.ipfix.granular.conf", three(1, 0, 0), &outLen), HXK_OK);
  EXPECT_EQ(port->ipfixSampleBits, nullptr);
  EXPECT_EQ(sw->numIpfixPorts, 0u);

  // Transmit uplinks: p2 is not an uplink, so naming it is refused.
  Bytes tx(12, 0);
  // The number of ids is one byte at 4 and the ids follow from 8, so this record names one port.
  // An id of an attached port that is no uplink refuses the record, while an id that the switch
  // does not know is passed over.
  Put(tx, 4, static_cast<uint8_t>(1));
  Put(tx, 8, p2.id);
  EXPECT_EQ(set("ozn.quillan.teaming.tx.uplinks.set", tx, &outLen), HXK_BAD_PARAM);
  Put(tx, 8, 0x7777u);  // unknown ids are skipped: an empty selection
  EXPECT_EQ(set("ozn.quillan.teaming.tx.uplinks.set", tx, &outLen), HXK_OK);

  // Flags the fast paths read.
  ASSERT_EQ(set("ozn.quillan.spoofguard.port.conf", {1}), HXK_OK);
  EXPECT_NE(port->flags & QUILLAN_PF_SPOOFGUARD, 0u);
  ASSERT_EQ(set("ozn.quillan.port.kcp.conf", {0}), HXK_OK);
  EXPECT_EQ(port->flags & QUILLAN_PF_ASSOC, 0u);
  ASSERT_EQ(set("ozn.quillan.port.dfw.filter.conf", {1}), HXK_OK);
  EXPECT_EQ(port->cfgFlags & 1u, 1u);
  // Clearing this flag does not return until the lcore has finished its current round, so that no
  // packet is still being handled under the old setting. It therefore needs the lcore that was
  // started at the beginning of the test.
  ASSERT_EQ(set("ozn.quillan.port.dfw.filter.conf", {0}), HXK_OK) << "waits for the lcore to move on";
  EXPECT_EQ(port->cfgFlags & 1u, 0u);
  // The set is made without a place for the reply's length, which this key requires. The same key
  // with one is used successfully in the vNIC test.
  EXPECT_EQ(set("ozn.quillan.port.block.status", {1}), HXK_BAD_PARAM) << "no room for the answer's length";
  Bytes get = Passthru("ozn.quillan.port.numainfo.get", Bytes(8, 0));
  EXPECT_EQ(hxk_QuillanPortCommand(p1.id, 0x1FFF, 0, get.data(), 144, nullptr, nullptr), HXK_NOT_SUPPORTED)
      << "generic ports have no NUMA answer";

  // Untagged VLAN: tagged frames from the port are dropped on the fast path.
  ASSERT_EQ(set("ozn.quillan.vlan.port", vlan(10, 0)), HXK_OK);
  EXPECT_EQ(port->untaggedVlan, 10u);
  // The frame's bytes are untagged; the tag 7 is in the buffer's fields, marked by bit 0 of
  // olFlags. A port with an untagged VLAN of 10 adds the VLAN itself, so a frame that brings its
  // own tag is dropped and counted as a receive drop of p1.
  Bytes f = Udp(1000, 1);
  hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(0, static_cast<uint32_t>(f.size()));
  ASSERT_NE(m, nullptr);
  std::memcpy(hxk_QuillanMbufData(m), f.data(), f.size());
  m->srcPortID = p1.id;
  m->vlanTci = 7;
  m->olFlags = 1;
  ASSERT_EQ(rte_ring_enqueue(p1.out.hostTxRing, m), 0);
  uint32_t fastOnly[2] = {0, 1};
  QuillanPortStats st{};
  ASSERT_TRUE(Eventually([&] {
    uint32_t len = sizeof st;
    return Ops()->commandPort(port, QUILLAN_PORT_CMD_QUERY_STATS, 0, fastOnly, 8, &st, &len) == HXK_OK &&
           st.rxDrops == 1;
  }));
  EXPECT_TRUE(Received(p2).empty());

  // Leaving with a VNI set gives the switch's count back.
  ASSERT_EQ(set("ozn.quillan.gnl2.vni.conf", three(1, 1, 9), &outLen), HXK_OK);
  ASSERT_EQ(set("ozn.quillan.ipfix.granular.conf", three(1, 1, 1000), &outLen), HXK_OK);
  ASSERT_EQ(Ops()->disablePort(port), HXK_OK);
  ASSERT_EQ(hxk_QuillanPortDetach(p1.id), HXK_OK);
  EXPECT_EQ(sw->numVniPorts, 0u);
  EXPECT_EQ(sw->numIpfixPorts, 0u);
  ASSERT_EQ(Ops()->disablePort(p2.out.port), HXK_OK);
  ASSERT_EQ(hxk_QuillanPortDetach(p2.id), HXK_OK);
  ASSERT_EQ(hxk_QuillanPortsetDeactivate(ps), HXK_OK);
  EXPECT_EQ(hxk_QuillanMbufInUse(), 0u);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// Two guests on vNIC ports: the first frame crosses the host switch, the
// rest stay on the fast path in order; a blocked port drops what its guest
// sends; a guest that stops taking frames loses only what the progress
// check found stuck twice; a port leaving with frames queued frees them.
TEST_F(QuillanHost, AFlowsLifeOnVnicPorts) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "v1", kMac1), p2 = Connect(ps, "v2", kMac2);
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  VnicBackend &g1 = Guest(), &g2 = Guest();

  // Each entry starts from a good attach record and spoils a single field, so the refusal can be
  // traced to that field. The functions capture nothing, which lets them be stored as plain
  // function pointers.
  struct Bad {
    const char* what;
    void (*spoil)(QuillanVnicAttach&);
  } bad[] = {
      {"no receive function", [](QuillanVnicAttach& a) { a.rx = nullptr; }},
      {"no transmit function", [](QuillanVnicAttach& a) { a.tx = nullptr; }},
      {"no backend handle", [](QuillanVnicAttach& a) { a.handle = nullptr; }},
      {"MTU above 9190", [](QuillanVnicAttach& a) { a.mtu = 9191; }},
      {"port id 0", [](QuillanVnicAttach& a) { a.portID = 0; }},
  };
  for (const Bad& b : bad) {
    QuillanVnicAttach a = VnicRecord(g1, p1.id);
    b.spoil(a);
    QuillanAttachOut out{};
    // A refused attach must leave no trace: the same port ids are attached successfully right
    // after this loop. The first of those records uses 9190, the highest MTU allowed, next to the
    // 9191 refused here.
    EXPECT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_VNIC, &a, &out), HXK_BAD_PARAM) << b.what;
  }
  QuillanVnicAttach a1 = VnicRecord(g1, p1.id, 9190), a2 = VnicRecord(g2, p2.id);
  ASSERT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_VNIC, &a1, &p1.out), HXK_OK);
  ASSERT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_VNIC, &a2, &p2.out), HXK_OK);
  // A vNIC port exchanges frames through its backend's functions, so the attach returns no rings
  // for the host.
  EXPECT_EQ(p1.out.hostRxRing, nullptr);
  EXPECT_EQ(p1.out.hostTxRing, nullptr);
  ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p2.out.port), HXK_OK);

  g1.Send(p1.id, Udp(1000, 0));
  // Unlike Received for ring ports, Got returns everything the guest has taken since the start.
  // The sizes waited for in this test are therefore totals: 1, 41, 42, 43 and finally 46.
  ASSERT_TRUE(Eventually([&] { return g2.Got().size() == 1; }));
  EXPECT_EQ(g1.lastLcore.load(), 0u) << "polled by the switch's lcore";
  for (uint8_t i = 1; i <= 40; ++i) g1.Send(p1.id, Udp(1000, i));
  ASSERT_TRUE(Eventually([&] { return g2.Got().size() == 41; }));
  std::vector<Bytes> got = g2.Got();
  for (uint8_t i = 0; i <= 40; ++i) EXPECT_EQ(got[i], Udp(1000, i)) << int(i);
  QuillanFlowStats s = Flows(sw);
  EXPECT_EQ(s.slowpathPkts, 1u);
  // Of 41 frames the first crossed the host switch and installed the flow. The other 40 are hits,
  // and the same 40 appear as fast-path transmits of the receiving port.
  EXPECT_EQ(s.hits + s.groupHits, 40u);
  EXPECT_EQ(p2.backend->Count(), 0u) << "the guest's frames leave through the vNIC writer";
  EXPECT_EQ(FastStats(p2.out.port).txPkts, 40u);

  // Blocked: the reader takes the guest's frames now and then and drops
  // them; nothing reaches the other guest. Unblocked, the flow goes on.
  // The lcore takes up the port's new reader on its next round: frames sent
  // before that may still go the old way.
  auto block = [&](uint8_t on) {
    Bytes r = Passthru("ozn.quillan.port.block.status", {on});
    uint32_t outLen = 0;
    HXK_ReturnStatus st = Ops()->commandPort(p1.out.port, QUILLAN_SW_CMD_PASSTHRU_SET, 0, r.data(),
                                             static_cast<uint32_t>(r.size()), nullptr, &outLen);
    EXPECT_TRUE(g2.AwaitRound()) << "the lcore stopped";
    return st;
  };
  ASSERT_EQ(block(1), HXK_OK);
  for (uint8_t i = 0; i < 5; ++i) g1.Send(p1.id, Udp(1000, 100 + i));
  // The five frames are counted as receive drops of the sender's port. That none are waiting
  // afterwards shows they were taken from the guest and freed, so a blocked guest's transmit queue
  // does not fill up.
  ASSERT_TRUE(Eventually([&] { return FastStats(p1.out.port).rxDrops == 5; }))
      << FastStats(p1.out.port).rxDrops << " dropped, " << g2.Got().size() - 41 << " passed";
  EXPECT_EQ(g1.Waiting(), 0u);
  ASSERT_EQ(block(0), HXK_OK);
  g1.Send(p1.id, Udp(1000, 41));
  ASSERT_TRUE(Eventually([&] { return g2.Got().size() == 42; }));
  EXPECT_EQ(g2.Got().back(), Udp(1000, 41));
  // Blocked and unblocked while disabled: enable installs the tables the
  // flag and the port's kind ask for.
  ASSERT_EQ(Ops()->disablePort(p1.out.port), HXK_OK);
  ASSERT_EQ(block(1), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
  // The count is read after the port was enabled and compared with itself plus one. The test thus
  // does not depend on whether the earlier five drops are still in it.
  uint64_t drops = FastStats(p1.out.port).rxDrops;
  g1.Send(p1.id, Udp(1000, 110));
  ASSERT_TRUE(Eventually([&] { return FastStats(p1.out.port).rxDrops == drops + 1; }));
  ASSERT_EQ(Ops()->disablePort(p1.out.port), HXK_OK);
  ASSERT_EQ(block(0), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
  g1.Send(p1.id, Udp(1000, 111));
  ASSERT_TRUE(Eventually([&] { return g2.Got().size() == 43; }));
  EXPECT_EQ(g2.Got().back(), Udp(1000, 111));

  // A stalled guest: its frames wait in the writer until two progress
  // checks in a row find them, then they are dropped and their buffers
  // return; once it reads again only new frames arrive.
  uint32_t inUse = hxk_QuillanMbufInUse();
  g2.accept = false;
  for (uint8_t i = 0; i < 10; ++i) g1.Send(p1.id, Udp(1000, 42 + i));
  ASSERT_TRUE(Eventually([&] { return FastStats(p2.out.port).txDrops == 10; }));
  EXPECT_EQ(hxk_QuillanMbufInUse(), inUse);
  g2.accept = true;
  for (uint8_t i = 0; i < 3; ++i) g1.Send(p1.id, Udp(1000, 60 + i));
  ASSERT_TRUE(Eventually([&] { return g2.Got().size() == 46; }));
  got = g2.Got();
  // The ten frames numbered 42 to 51 were dropped, so the guest's list goes on directly with 60 at
  // position 43 and ends with 62 at 45. A frame from before the stall would shift these positions
  // and also break the total of 46.
  EXPECT_EQ(got[43], Udp(1000, 60));
  EXPECT_EQ(got[45], Udp(1000, 62));

  // Leaving with frames still queued for the stalled guest frees them.
  g2.accept = false;
  for (uint8_t i = 0; i < 4; ++i) g1.Send(p1.id, Udp(1000, 70 + i));
  // The sender's queue being empty means the lcore has taken all four frames. They are then beyond
  // the first guest and cannot reach the second, so the teardown below meets them inside the
  // datapath. The buffer count of 0 at the end covers them.
  ASSERT_TRUE(Eventually([&] { return g1.Waiting() == 0; }));
  for (Port* p : {&p1, &p2}) {
    ASSERT_EQ(Ops()->disablePort(p->out.port), HXK_OK);
    ASSERT_EQ(Ops()->detachPort(p->out.port), HXK_OK);
  }
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  EXPECT_EQ(hxk_QuillanMbufInUse(), 0u);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// A guest read on one lcore sending to a guest served by another: the
// frames cross through the writer's cross-core ring and arrive complete and
// in order.
TEST_F(QuillanHost, VnicFramesCrossLcores) {
  // The two ports are placed on different lcores by the order of the calls, not by a setting. The
  // switch starts with lcore 1 alone and p2 is attached then; lcore 0 is added afterwards and p1,
  // attached last, goes there.
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "v1", kMac1), p2 = Connect(ps, "v2", kMac2);
  QuillanSwitch* sw = Activate("ps1", nullptr, 1);
  ASSERT_NE(sw, nullptr);
  VnicBackend &g1 = Guest(), &g2 = Guest();
  QuillanVnicAttach a1 = VnicRecord(g1, p1.id), a2 = VnicRecord(g2, p2.id);
  // ports go to the lowest lcore: p2 to lcore 1 before lcore 0 exists
  ASSERT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_VNIC, &a2, &p2.out), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p2.out.port), HXK_OK);
  StartLcore(sw, 0);
  ASSERT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_VNIC, &a1, &p1.out), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
  // The placement is asserted before any frame is sent. With both ports on one lcore the frames
  // would arrive just as well, and the test would pass without having used the path between the
  // cores.
  ASSERT_EQ(p1.out.port->readerOps->f_lcore_get(p1.out.port->reader, 0), 0u);
  ASSERT_EQ(p2.out.port->writerOps->f_lcore_get(p2.out.port->writer, 0), 1u);

  // The number is also the frame's marker and the type of the loop variable, so it has to stay
  // below 256. With 200 every frame has its own marker, and the comparison below detects a lost,
  // doubled or swapped one.
  constexpr uint8_t kFrames = 200;
  for (uint8_t i = 0; i < kFrames; ++i) g1.Send(p1.id, Udp(1000, i));
  ASSERT_TRUE(Eventually([&] { return g2.Got().size() == kFrames; }));
  std::vector<Bytes> got = g2.Got();
  for (uint8_t i = 0; i < kFrames; ++i) EXPECT_EQ(got[i], Udp(1000, i)) << int(i);
  EXPECT_EQ(g1.lastLcore.load(), 0u);
  EXPECT_EQ(FastStats(p2.out.port).txDrops, 0u);

  for (Port* p : {&p1, &p2}) {
    ASSERT_EQ(Ops()->disablePort(p->out.port), HXK_OK);
    ASSERT_EQ(Ops()->detachPort(p->out.port), HXK_OK);
  }
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  EXPECT_EQ(hxk_QuillanMbufInUse(), 0u);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// The device's argument record, as the management library fills it.
struct __attribute__((packed)) DevArgs {
  // The lengths and addresses add up to 4 + 4 + 8 + 8 = 24 bytes. outLen goes in as the room for
  // the reply and comes back as the size written or needed, which most checks on the device rely
  // on.
  uint32_t inLen, outLen;
  uint64_t inPtr, outPtr;
};
constexpr uint64_t kBadPtr = 0x10;  // never mapped

struct DevReply {
  HXK_ReturnStatus st;
  uint32_t outLen;  // what the call left in the record
  Bytes out;
};

// One open, one ioctl, one close.
DevReply Dev(uint32_t cmd, const Bytes& in, uint32_t outLen, uint64_t inPtr = 0, uint64_t outPtr = 0,
             int fd = -1) {
  // The reply buffer is filled with 0xEE, so bytes the device did not write can be recognised. For
  // the two addresses 0 means the real buffer, all ones means a null address in the record, and
  // any other value is passed as it is. That lets one helper send good and broken records.
  DevReply r{HXK_OK, 0, Bytes(outLen, 0xEE)};
  DevArgs a{static_cast<uint32_t>(in.size()), outLen, inPtr, outPtr};
  if (inPtr == 0 && !in.empty()) a.inPtr = reinterpret_cast<uint64_t>(in.data());
  if (outPtr == 0 && outLen != 0) a.outPtr = reinterpret_cast<uint64_t>(r.out.data());
  if (inPtr == ~0ull) a.inPtr = 0;
  if (outPtr == ~0ull) a.outPtr = 0;
  // A descriptor passed in is used and left open, because the claim on the measurements is tied to
  // the open. Without one, the helper opens the device and closes it again itself.
  int f = fd >= 0 ? fd : hxku_open("/dev/quillan", 0);
  EXPECT_GE(f, 0);
  int rc = hxku_ioctl(f, cmd, &a);
  // The call reports only success or failure; the reason has to be fetched separately. It is read
  // before the close, which is a further call into the same library and might change it.
  r.st = static_cast<HXK_ReturnStatus>(rc == 0 ? 0u : hxku_last_status());
  if (fd < 0) hxku_close(f);
  r.outLen = a.outLen;
  return r;
}
// Packs the words in the machine's byte order without gaps, which is how the requests are laid
// out: Words({s, 77}) is 8 bytes.
Bytes Words(std::initializer_list<uint32_t> w) {
  Bytes b(4 * w.size());
  std::memcpy(b.data(), std::data(w), b.size());
  return b;
}
template <typename T>
T At(const Bytes& b, size_t off) {
  // Copies the value out instead of casting a pointer, since offsets such as 12 + 94 = 106 are not
  // aligned for what is read there. The buffer must hold at least off + sizeof v bytes.
  T v{};
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// Goes through the device file from outside: first the pool and an empty switch list, then a table
// of single calls with their status and length, then the contents of the replies, the settings,
// moving a port to another core, and the claim on the measurements. Later parts use the traffic
// counts that earlier ones produced.
TEST_F(QuillanHost, DeviceCommands) {
  // The pool the switches need: a bad size setting is a failure, not success.
  host().setOption("Net", "QuillanMbufpoolMinMBPerGB", "0");
  EXPECT_EQ(Dev(0xEDED2012u, {}, 0).st, HXK_BAD_PARAM);
  host().setOption("Net", "QuillanMbufpoolMinMBPerGB", "10");
  EXPECT_EQ(Dev(0xEDED2012u, {}, 0).st, HXK_OK);
  EXPECT_EQ(Dev(0xEDED2012u, {}, 0).st, HXK_OK) << "an existing pool is success";

  // With no switch in the table the answer would be just its 8-byte header, and even that does not
  // fit into a reply of 0. The record then carries the size needed. With one switch the same
  // command gives 168, so an entry takes 160 bytes.
  DevReply none = Dev(0xEDED1001u, {}, 0);
  EXPECT_EQ(none.st, HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(none.outLen, 8u);

  hxk_Portset* ps = MakePortset("ps-dev");
  Port p[3] = {Connect(ps, "p1", kMac1), Connect(ps, "p2", kMac2), Connect(ps, "p3", {0x02, 0, 0, 0, 0, 3})};
  QuillanSwitch* sw = Activate("ps-dev");
  ASSERT_NE(sw, nullptr);
  for (Port& x : p) {
    ASSERT_EQ(Attach(sw, x), HXK_OK);
    ASSERT_EQ(Ops()->enablePort(x.out.port), HXK_OK);
  }
  const uint32_t s = sw->swID;
  const uint32_t slot2 = p[1].out.slot;
  Send(p[0], Udp(1000, 0));
  // The first frame has to arrive before the other four are sent; only then are those four hits.
  // The wait after them looks at the hit counters, and the delivered frames are fetched and thrown
  // away, so that later waits for a single frame start from an empty ring.
  ASSERT_TRUE(Eventually([&] { return Received(p[1]).size() == 1; }));
  for (uint8_t i = 1; i <= 4; ++i) Send(p[0], Udp(1000, i));
  ASSERT_TRUE(Eventually([&] { return Flows(sw).hits + Flows(sw).groupHits == 4; }));
  (void)Received(p[1]);

  // The static MACs are written straight into the port records as a starting point for the
  // replies: a normal address for the first port and a group address for the third, which the
  // configuration reply is expected to leave out.
  std::memcpy(p[0].out.port->staticMac, kMac1.data(), 6);
  const uint8_t group[6] = {0x01, 0, 0x5e, 0, 0, 1};
  std::memcpy(p[2].out.port->staticMac, group, 6);
  // The transmit selections are also placed directly in the switch, one per port slot. Both hold
  // the two ids 3 and 5 and differ only in their first field, 1 against 2, on which the reply's
  // contents depend.
  auto* tx = reinterpret_cast<ozn::quillan::QuillanTxUplinks*>(sw->portTxUplinks[slot2]);
  auto* tx3 = reinterpret_cast<ozn::quillan::QuillanTxUplinks*>(sw->portTxUplinks[p[2].out.slot]);
  *tx = {1, 2, {}, {3, 5}, {}};
  *tx3 = {2, 2, {}, {3, 5}, {}};

  // Slot 77 is meant to be one that none of the three ports occupies, so the index is in range and
  // only the slot is empty. The ns requests are five words, with the magic first and the switch
  // and slot last; the short one has 19 of the 20 bytes.
  Bytes freeSlot = Words({s, 77});
  Bytes port2 = Words({s, slot2});
  Bytes big(0x100000, 0);
  Bytes ns = Words({0xBEEFBEEFu, 0, 0x57A72001u, s, slot2});
  Bytes nsBadMagic = Words({0xBEEFBEEEu, 0, 0x57A72001u, s, slot2});
  Bytes nsShort(ns.begin(), ns.end() - 1);
  struct Row {
    const char* what;
    uint32_t cmd;
    Bytes in;
    uint32_t outLen;
    uint64_t inPtr, outPtr;
    HXK_ReturnStatus st;
    uint32_t outLenAfter;  // what the record holds after the call
  };
  // The last column follows a pattern. A successful call leaves the size written,
  // HXK_LIMIT_EXCEEDED leaves the size needed, and the other failures leave the caller's number as
  // it was. For the ports command that is 12 + 3 * 90 = 282: room for 300 comes back as 282, and
  // so does room for 281.
  const std::vector<Row> rows = {
      {"not ours", 0x1234u, {}, 0, 0, 0, HXK_BAD_PARAM, 0},
      {"known to the library only", 0xEDED1006u, {}, 0, 0, 0, HXK_BAD_PARAM, 0},
      {"retired", 0xEDED2003u, {}, 0, 0, 0, HXK_NOT_SUPPORTED, 0},
      {"request one above 1 MiB", 0xEDED101Du, Bytes(0x100001), 4, 0, 0, HXK_BAD_PARAM, 4},
      {"reply one above 16 MiB", 0xEDED101Du, {}, 0x1000001, 0, 0, HXK_BAD_PARAM, 0x1000001},
      {"largest request and reply", 0xEDED101Du, big, 0x1000000, 0, 0, HXK_OK, 4},
      {"request without address", 0xEDED1002u, Words({s}), 64, ~0ull, 0, HXK_BAD_PARAM, 64},
      {"reply without address", 0xEDED101Du, {}, 4, 0, ~0ull, HXK_BAD_PARAM, 4},
      {"request at a bad address", 0xEDED1002u, Words({s}), 64, kBadPtr, 0, HXK_INVALID_MEMMAP, 64},
      {"reply to a bad address", 0xEDED101Du, {}, 4, 0, kBadPtr, HXK_INVALID_MEMMAP, 4},
      {"switches, exact size", 0xEDED1001u, {}, 168, 0, 0, HXK_OK, 168},
      {"ports, short request", 0xEDED1002u, Bytes(3), 282, 0, 0, HXK_BAD_PARAM, 282},
      {"ports, unknown switch", 0xEDED1002u, Words({9}), 282, 0, 0, HXK_BAD_PARAM, 282},
      {"ports, switch id 16", 0xEDED1002u, Words({16}), 282, 0, 0, HXK_BAD_PARAM, 282},
      {"ports, one byte short", 0xEDED1002u, Words({s}), 281, 0, 0, HXK_LIMIT_EXCEEDED, 282},
      {"ports", 0xEDED1002u, Words({s}), 300, 0, 0, HXK_OK, 282},
      {"stats, one byte short", 0xEDED1003u, port2, 127, 0, 0, HXK_LIMIT_EXCEEDED, 128},
      {"stats, free slot", 0xEDED1003u, freeSlot, 128, 0, 0, HXK_BAD_PARAM, 128},
      {"stats, index 128", 0xEDED1004u, Words({s, 128}), 128, 0, 0, HXK_BAD_PARAM, 128},
      {"distribution", 0xEDED1005u, port2, 128, 0, 0, HXK_NOT_SUPPORTED, 128},
      {"flows, no entries", 0xEDED1008u, Words({s, 0, 0, 0, 1, 0}), 0, 0, 0, HXK_LIMIT_EXCEEDED, 8},
      {"flows, a core without a context", 0xEDED1008u, Words({s, 2, 0, 0, 3, 0}), 104, 0, 0, HXK_NOT_FOUND, 104},
      {"flows, more entries than any reply", 0xEDED1008u, Words({s, ~0u, 0, 0, 1, 0}), 64, 0, 0, HXK_BAD_PARAM,
       64},
      {"dump, reply of 19", 0xEDED1009u, Words({s, 0, 0, 1}), 19, 0, 0, HXK_BAD_PARAM, 19},
      {"dump, core 64", 0xEDED1009u, Words({s, 64, 0, 1}), 512, 0, 0, HXK_BAD_PARAM, 512},
      {"dump, core without context", 0xEDED1009u, Words({s, 3, 0, 1}), 512, 0, 0, HXK_NOT_FOUND, 512},
      {"conf, one byte short", 0xEDED100Au, port2, 247, 0, 0, HXK_LIMIT_EXCEEDED, 248},
      {"conf, free slot", 0xEDED100Au, freeSlot, 248, 0, 0, HXK_BAD_PARAM, 248},
      {"tx uplinks, short", 0xEDED100Bu, port2, 17, 0, 0, HXK_LIMIT_EXCEEDED, 18},
      {"tx uplinks, mode 1 with two", 0xEDED100Bu, port2, 18, 0, 0, HXK_OK, 6},
      {"uplink stats of a generic port", 0xEDED100Du, port2, 192, 0, 0, HXK_NOT_SUPPORTED, 192},
      {"uplink stats, reply too small", 0xEDED100Du, port2, 191, 0, 0, HXK_BAD_PARAM, 191},
      {"uplink queue, short request", 0xEDED1010u, port2, 192, 0, 0, HXK_BAD_PARAM, 192},
      {"rx filters, no state", 0xEDED1012u, port2, 64, 0, 0, HXK_NOT_READY, 64},
      {"panic flag, unknown switch", 0xEDED1011u, Words({9}), 4, 0, 0, HXK_BAD_PARAM, 4},
      {"burst size, empty name", 0xEDED1018u, {}, 4, 0, 0, HXK_BAD_PARAM, 4},
      {"burst size, name of 129", 0xEDED1018u, Bytes(129, 'a'), 4, 0, 0, HXK_BAD_PARAM, 4},
      {"team, a prefix is no name", 0xEDED1017u, Bytes{'p', 's', '-', 'd'}, 8, 0, 0, HXK_NOT_FOUND, 8},
      {"team, unterminated name", 0xEDED1017u, Bytes{'p', 's', '-', 'd', 'e', 'v'}, 8, 0, 0, HXK_OK, 8},
      {"timeout, reply of 3", 0xEDED101Du, {}, 3, 0, 0, HXK_BAD_PARAM, 3},
      {"timeout 0", 0xEDED2011u, Words({0}), 0, 0, 0, HXK_BAD_PARAM, 0},
      {"cores, reply of 7", 0xEDED101Eu, Words({s}), 7, 0, 0, HXK_BAD_PARAM, 7},
      {"migrate, core 64", 0xEDED2001u, Words({s, slot2, 0, 64, 0}), 0, 0, 0, HXK_BAD_PARAM, 0},
      {"migrate, core not the switch's", 0xEDED2001u, Words({s, slot2, 0, 5, 0}), 0, 0, 0, HXK_BAD_PARAM, 0},
      {"migrate, direction 2", 0xEDED2001u, Words({s, slot2, 0, 0, 2}), 0, 0, 0, HXK_BAD_PARAM, 0},
      {"migrate, free slot", 0xEDED2001u, Words({s, 77, 0, 0, 0}), 0, 0, 0, HXK_NOT_READY, 0},
      {"migrate, short", 0xEDED2001u, Words({s, slot2, 0, 0}), 0, 0, 0, HXK_BAD_PARAM, 0},
      {"unpin", 0xEDED2001u, Words({s, slot2, 0, 0xFFFFFFFFu, 1}), 0, 0, 0, HXK_OK, 0},
      {"reset of a generic port", 0xEDED2004u, port2, 0, 0, 0, HXK_NOT_SUPPORTED, 0},
      {"clear, unknown switch", 0xEDED200Au, Words({9}), 0, 0, 0, HXK_BAD_PARAM, 0},
      {"load balancer weights", 0xEDED1014u, {}, 32, 0, 0, HXK_OK, 32},
      {"load balancer weights, reply of 31", 0xEDED1014u, {}, 31, 0, 0, HXK_BAD_PARAM, 31},
      {"set weights, 31 bytes", 0xEDED200Eu, Bytes(31), 0, 0, 0, HXK_BAD_PARAM, 0},
      {"topology, reply of 8", 0xEDED1015u, Words({s}), 8, 0, 0, HXK_BAD_PARAM, 8},
      {"topology, unknown switch", 0xEDED1015u, Words({9}), 64, 0, 0, HXK_NOT_FOUND, 64},
      {"balancer ports, reply of 9223", 0xEDED1019u, Words({s}), 9223, 0, 0, HXK_BAD_PARAM, 9223},
      {"balancer ports", 0xEDED1019u, Words({s}), 9224, 0, 0, HXK_OK, 9224},
      {"ns, bad magic", 0xEDED3001u, nsBadMagic, 1948, 0, 0, HXK_BAD_PARAM, 1948},
      {"ns, 19 bytes", 0xEDED3001u, nsShort, 1948, 0, 0, HXK_BAD_PARAM, 1948},
      {"ns query without reply", 0xEDED3001u, ns, 0, 0, 0, HXK_BAD_PARAM, 0},
  };
  for (const Row& r : rows) {
    // The log is compared before and after each row, so that a line counts for the row that caused
    // it. Only the code 0x1234 may produce it; commands refused for other reasons stay silent
    // here.
    size_t before = LogCount("Not a valid QUILLAN command");
    DevReply got = Dev(r.cmd, r.in, r.outLen, r.inPtr, r.outPtr);
    EXPECT_EQ(got.st, r.st) << r.what << ": " << hxk_StatusToString(got.st);
    EXPECT_EQ(got.outLen, r.outLenAfter) << r.what;
    EXPECT_EQ(LogCount("Not a valid QUILLAN command") - before, r.cmd == 0x1234u ? 1u : 0u) << r.what;
  }
  int bad = hxku_open("/dev/quillan", 0);
  // Called without the helper, which always passes a valid record. Here the record's own address
  // is unmapped, so there is nowhere to write a length back and only the status can tell.
  EXPECT_EQ(hxku_ioctl(bad, 0xEDED101Du, reinterpret_cast<void*>(kBadPtr)), -1);
  EXPECT_EQ(hxku_last_status(), HXK_INVALID_MEMMAP) << "the record itself at a bad address";
  hxku_close(bad);
  EXPECT_GE(LogCount("Fail to copy output data to user world"), 1u);

  // What the replies hold.
  DevReply list = Dev(0xEDED1001u, {}, 400);
  // The room offered is 400 bytes and 168 are used. The switch's entry starts at 8 with a 128-byte
  // name, followed by the switch id, the number of ports at 136 and the MTU at 144. The byte at
  // 168 still has the filler value.
  ASSERT_EQ(list.outLen, 168u);
  EXPECT_EQ(At<uint32_t>(list.out, 0), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(list.out.data() + 8), "ps-dev");
  EXPECT_EQ(At<uint32_t>(list.out, 8 + 128), s);
  EXPECT_EQ(At<uint32_t>(list.out, 8 + 136), 3u);
  EXPECT_EQ(At<uint32_t>(list.out, 8 + 144), 1500u);
  EXPECT_EQ(At<uint64_t>(list.out, 8 + 152), 1u);
  EXPECT_EQ(list.out[168], 0xEE) << "nothing past the reply";

  DevReply ports = Dev(0xEDED1002u, Words({s}), 282);
  ASSERT_EQ(ports.st, HXK_OK);
  EXPECT_EQ(At<uint32_t>(ports.out, 4), 3u);
  // Port entries are 90 bytes long after a 12-byte header, so the second begins at 102. The bytes
  // at 26 and 58 of an entry name the cores that serve the port's two sides: both 0 now, and both
  // 1 after the migration further down.
  const uint8_t* e = ports.out.data() + 12 + 90;  // the second port
  EXPECT_EQ(At<uint32_t>(ports.out, 12 + 90), p[1].id);
  EXPECT_EQ(At<uint32_t>(ports.out, 12 + 94), slot2);
  EXPECT_EQ(e[8], 1u);
  EXPECT_EQ(e[9], 1u);
  EXPECT_EQ(At<uint32_t>(ports.out, 12 + 90 + 18), QUILLAN_PORT_GENERIC);
  EXPECT_EQ(e[26], 0u);
  EXPECT_EQ(e[58], 0u);
  EXPECT_EQ(0, std::memcmp(ports.out.data() + 12 + 10, kMac1.data(), 6));

  DevReply st = Dev(0xEDED1003u, port2, 128);
  ASSERT_EQ(st.st, HXK_OK);
  // The port has sent five frames, one by the slow path and four by the fast path. This command
  // counts them all, the next one just the slow path's.
  EXPECT_EQ(At<QuillanPortStats>(st.out, 0).txPkts, 5u);
  DevReply slow = Dev(0xEDED1004u, port2, 128);
  EXPECT_EQ(At<QuillanPortStats>(slow.out, 0).txPkts, 1u) << "the first frame only";

  DevReply fl = Dev(0xEDED1008u, Words({s, 2, 0, 0, 1, 0}), 104);
  ASSERT_EQ(fl.st, HXK_OK);
  // The reply has an 8-byte header and 48 bytes per core, here 56 for one. The fifth word of the
  // request selects the cores: 1 asks for core 0, whereas the table's row with 3 also asked for
  // core 1, which did not exist then, and failed.
  EXPECT_EQ(fl.outLen, 56u);
  EXPECT_EQ(At<uint32_t>(fl.out, 0), 1u);
  EXPECT_EQ(At<uint32_t>(fl.out, 8 + 4), 1u) << "one flow";
  EXPECT_EQ(At<uint64_t>(fl.out, 8 + 16), 1u) << "one slow-path packet";

  DevReply dump = Dev(0xEDED1009u, Words({s, 0, 0, 1}), 1024);
  ASSERT_EQ(dump.st, HXK_OK);
  EXPECT_EQ(At<uint32_t>(dump.out, 12), 1u);
  // The object's length varies with its actions, so the expected size is computed from the reply
  // itself: the 20-byte header, the 64-byte key, and the size the object states about itself.
  EXPECT_EQ(dump.outLen, 20u + 64 + At<uint16_t>(dump.out, 20 + 64 + offsetof(ozn::quillan::QuillanActionObject,
                                                                                objSize)));
  EXPECT_EQ(0, std::memcmp(dump.out.data() + 20, kMac2.data(), 6)) << "the key's destination";

  DevReply conf = Dev(0xEDED100Au, Words({s, p[0].out.slot}), 248);
  ASSERT_EQ(conf.st, HXK_OK);
  EXPECT_EQ(At<uint32_t>(conf.out, 0), p[0].id);
  EXPECT_EQ(At<uint32_t>(conf.out, 12), 248u);
  // The word at 20 says whether a static MAC is reported. It is 1 for the first port, whose
  // address follows at 32. For the third port the group address is suppressed: the word is 0 and
  // the six address bytes are zero.
  EXPECT_EQ(At<uint32_t>(conf.out, 20), 1u);
  EXPECT_EQ(0, std::memcmp(conf.out.data() + 32, kMac1.data(), 6));
  conf = Dev(0xEDED100Au, Words({s, p[2].out.slot}), 248);
  EXPECT_EQ(At<uint32_t>(conf.out, 20), 0u) << "a group address";
  EXPECT_EQ(At<uint64_t>(conf.out, 32) & 0xFFFFFFFFFFFFull, 0u);

  DevReply up = Dev(0xEDED100Bu, port2, 18);
  // A selection of kind 1 is reported with a count of 0 although two ids are stored, yet the reply
  // is still 6 bytes long. Kind 2 reports the count of 2 and then the ids, one 16-bit value each,
  // at offsets 2 and 4.
  EXPECT_EQ(up.out[0], 1u);
  EXPECT_EQ(up.out[1], 0u);
  up = Dev(0xEDED100Bu, Words({s, p[2].out.slot}), 18);
  EXPECT_EQ(up.outLen, 6u);
  EXPECT_EQ(up.out[1], 2u);
  EXPECT_EQ(At<uint16_t>(up.out, 2), 3u);
  EXPECT_EQ(At<uint16_t>(up.out, 4), 5u);

  // The name may come with or without its terminator, as this call and the table's row show. The
  // last of these three replies is a mask of the switch's cores, and 1 stands for core 0 alone.
  EXPECT_EQ(At<uint32_t>(Dev(0xEDED1017u, Bytes{'p', 's', '-', 'd', 'e', 'v', 0}, 8).out, 0), s);
  EXPECT_EQ(At<uint32_t>(Dev(0xEDED1018u, Bytes{'p', 's', '-', 'd', 'e', 'v'}, 4).out, 0), 32u);
  EXPECT_EQ(At<uint64_t>(Dev(0xEDED101Eu, Words({s}), 8).out, 0), 1u);

  // Settings.
  EXPECT_EQ(Dev(0xEDED200Cu, Words({s, 1}), 0).st, HXK_OK);
  EXPECT_EQ(At<uint32_t>(Dev(0xEDED1011u, Words({s}), 4).out, 0), 1u);
  EXPECT_EQ(Dev(0xEDED200Cu, Words({s, 0}), 0).st, HXK_OK);
  EXPECT_EQ(At<uint32_t>(Dev(0xEDED1011u, Words({s}), 4).out, 0), 0u);
  // Traces the generation through the flow cache's switch. Turning it on when it is on changes
  // nothing; turning it off raises gen by one and keeps the old value in switchGen; turning it on
  // again and clearing the flows raise it once each. That is gen + 3 at the end.
  uint64_t gen = sw->gen;
  EXPECT_EQ(Dev(0xEDED200Bu, Words({s, 1}), 0).st, HXK_OK);
  EXPECT_EQ(sw->gen, gen) << "the cache was on already";
  EXPECT_EQ(Dev(0xEDED200Bu, Words({s, 0}), 0).st, HXK_OK);
  EXPECT_EQ(sw->gen, gen + 1);
  EXPECT_EQ(sw->switchGen, gen);
  EXPECT_EQ(Dev(0xEDED200Bu, Words({s, 1}), 0).st, HXK_OK);
  EXPECT_EQ(Dev(0xEDED200Au, Words({s}), 0).st, HXK_OK);
  EXPECT_EQ(sw->gen, gen + 3);
  Send(p[0], Udp(1000, 9));
  // The flow's first packet after the clear is the second ever on the slow path. All the rest of
  // the traffic so far were hits.
  ASSERT_TRUE(Eventually([&] { return Received(p[1]).size() == 1; }));
  EXPECT_EQ(Flows(sw).slowpathPkts, 2u) << "the cleared flow went back to the slow path";

  EXPECT_EQ(Dev(0xEDED2011u, Words({7}), 0).st, HXK_OK);
  EXPECT_EQ(At<uint32_t>(Dev(0xEDED101Du, {}, 4).out, 0), 7u);
  // A setting whose length cannot be written back still took effect.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  Bytes nine = Words({9});
  Bytes reply(4);
  // The record is put on a page that is then made read-only. The device can read it and the
  // request it points to, and carries out the setting, but fails when it writes the reply length
  // back. The caller sees an error, although reading the timeout afterwards gives 9.
  DevArgs ro{4, 4, reinterpret_cast<uint64_t>(nine.data()), reinterpret_cast<uint64_t>(reply.data())};
  std::memcpy(page, &ro, sizeof ro);
  mprotect(page, 4096, PROT_READ);
  int fd = hxku_open("/dev/quillan", 0);
  EXPECT_EQ(hxku_ioctl(fd, 0xEDED2011u, page), -1);
  EXPECT_EQ(hxku_last_status(), HXK_INVALID_MEMMAP);
  hxku_close(fd);
  munmap(page, 4096);
  EXPECT_EQ(LogCount("However the set command itself is successful"), 1u);
  EXPECT_EQ(At<uint32_t>(Dev(0xEDED101Du, {}, 4).out, 0), 9u);
  EXPECT_EQ(Dev(0xEDED2011u, Words({90}), 0).st, HXK_OK);

  // Pinning the receive side to a second core moves it there.
  StartLcore(sw, 1);
  ASSERT_EQ(Dev(0xEDED2001u, Words({s, slot2, 0, 1, 0}), 0).st, HXK_OK);
  // The request only asks for the move, which the lcores carry out in their own rounds, so the
  // test polls until the new core shows. The last word of the request selects the direction: 0
  // moves the receive side, 1 the transmit side.
  ASSERT_TRUE(Eventually([&] { return p[1].out.port->readerOps->f_lcore_get(p[1].out.port->reader, 0) == 1u; }));
  ASSERT_EQ(Dev(0xEDED2001u, Words({s, slot2, 0, 1, 1}), 0).st, HXK_OK);
  ASSERT_TRUE(Eventually([&] { return p[1].out.port->writerOps->f_lcore_get(p[1].out.port->writer, 0) == 1u; }));
  ports = Dev(0xEDED1002u, Words({s}), 282);
  EXPECT_EQ(ports.out[12 + 90 + 26], 1u);
  EXPECT_EQ(ports.out[12 + 90 + 58], 1u);
  Send(p[0], Udp(1000, 10));
  // A frame still gets through after both sides of the receiving port have changed cores.
  ASSERT_TRUE(Eventually([&] { return Received(p[1]).size() == 1; }));

  // One device at a time holds the measurements.
  // Generic ports do not measure; reads need no claim.
  int a = hxku_open("/dev/quillan", 0), b = hxku_open("/dev/quillan", 0);
  Bytes start = Words({0xBEEFBEEFu, 0, 0x57A71001u, s, slot2});
  Bytes usage = Words({0xBEEFBEEFu, 0, 0x57A72003u, 0, 0});
  EXPECT_EQ(Dev(0xEDED4001u, start, 0, 0, 0, a).st, HXK_NOT_SUPPORTED);
  EXPECT_EQ(Dev(0xEDED3001u, ns, 1948, 0, 0, b).st, HXK_NOT_READY) << "held by the other open";
  EXPECT_EQ(Dev(0xEDED4001u, start, 0, 0, 0, b).st, HXK_NOT_READY);
  DevReply cores = Dev(0xEDED3001u, usage, 1044, 0, 0, b);
  ASSERT_EQ(cores.st, HXK_OK);
  EXPECT_EQ(At<uint32_t>(cores.out, 0), 0xF00DF00Du);
  EXPECT_EQ(At<uint32_t>(cores.out, 8), 0x57A72003u);
  // The core usage reply is 20 bytes plus 32 for each core, so two cores give 84. The room is
  // checked against 32 cores, 20 + 32 * 32 = 1044, regardless of how many exist, which is why 1043
  // is refused and 1044 reported as the size needed.
  uint32_t ncores = At<uint32_t>(cores.out, 12);
  EXPECT_EQ(ncores, 2u) << "lcores 0 and 1";
  EXPECT_EQ(At<uint32_t>(cores.out, 16), 32u);
  EXPECT_EQ(cores.outLen, 20u + 32 * ncores);
  EXPECT_EQ(At<uint32_t>(cores.out, 20 + 32), 1u);
  EXPECT_EQ(Dev(0xEDED3001u, usage, 1043, 0, 0, b).outLen, 1044u);
  EXPECT_EQ(Dev(0xEDED3001u, ns, 1948, 0, 0, a).st, HXK_NOT_READY) << "the port does not measure";
  EXPECT_EQ(Dev(0xEDED4001u, Words({0xBEEFBEEFu, 0, 0x57A71001u, 16, 0}), 0, 0, 0, a).st, HXK_BAD_PARAM);
  EXPECT_EQ(Dev(0xEDED4001u, Words({0xBEEFBEEFu, 0, 0x57A71001u, s, 128}), 0, 0, 0, a).st, HXK_BAD_PARAM);
  hxku_close(a);
  // Closing the first open gives the claim back. The second now gets past that check and fails for
  // the port's own reason, HXK_NOT_SUPPORTED instead of HXK_NOT_READY.
  EXPECT_EQ(Dev(0xEDED4001u, start, 0, 0, 0, b).st, HXK_NOT_SUPPORTED) << "free to claim again";
  uint32_t ev = 0;
  EXPECT_EQ(hxku_poll(b, &ev), 0);
  EXPECT_EQ(ev, 1u) << "always ready";
  hxku_close(b);

  for (Port& x : p) {
    ASSERT_EQ(Ops()->disablePort(x.out.port), HXK_OK);
    ASSERT_EQ(Ops()->detachPort(x.out.port), HXK_OK);
  }
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}


// What the flow cache invalidates reaches the generations it concerns: every
// flow, one port (a container port through its VM's port), a router
// instance; a portset without a switch is ignored.
TEST_F(QuillanHost, InvalidationsBumpTheGenerationsTheyConcern) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1), p2 = Connect(ps, "p2", kMac2);
  // The container's port is connected to the host switch and linked to p2 as its VM's port. It is
  // not attached to the module, so an invalidation that names it has no port record of its own to
  // act on.
  hxk::net::PortOptions co{"ctr", false, nullptr};
  co.clientType = 1000;
  co.associatedPort = p2.id;
  hxk_PortID container = hxk::net::Switch::Get().ConnectPort(ps, co);
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  ASSERT_EQ(Attach(sw, p1), HXK_OK);
  ASSERT_EQ(Attach(sw, p2), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p2.out.port), HXK_OK);
  QuillanPort* q1 = p1.out.port;
  QuillanPort* q2 = p2.out.port;

  // An invalidation stores the switch's current generation at the place it concerns and then
  // raises the switch's by one. If gen were 5, a switch-wide one would leave switchGen at 5 and
  // gen at 6, and the ports' own values would not move.
  uint64_t g = sw->gen, g1 = q1->gen;
  FC_InvalidateFlows(FC_INVAL_ALL, 0);
  EXPECT_EQ(sw->switchGen, g);
  EXPECT_EQ(sw->gen, g + 1);
  EXPECT_EQ(q1->gen, g1) << "a switch-wide bump leaves the ports alone";

  g = sw->gen;
  FC_InvalidateFlows(FC_INVAL_PORT, container);
  // The container's id was passed, and the value appears at p2. The other port is unchanged, so
  // flows that do not touch the VM's port keep their standing.
  EXPECT_EQ(q2->gen, g) << "the container's VM port";
  EXPECT_EQ(q1->gen, g1);
  EXPECT_EQ(sw->gen, g + 1);

  g = sw->gen;
  FC_InvalidateFlows(FC_INVAL_TEAMING_POLICY, reinterpret_cast<uint64_t>("no-such-portset"));
  FC_InvalidateFlows(FC_INVAL_MCAST_FIRST, p1.id);
  // Neither call concerns anything on this switch: the first names a portset that does not exist,
  // the second is of a kind that raises nothing here. An unmoved gen means no flow was made to go
  // back to the slow path.
  EXPECT_EQ(sw->gen, g);

  // Router instances: created, used by an object's hops, reconfigured,
  // deleted; the reclaim takes only unreferenced, deleted entities.
  ASSERT_EQ(FC_GNRInstanceAdd(7), HXK_OK);
  // The outputs start with values the lookup must not return for a new instance, 9 references and
  // a stale mark. Reading 0 for both therefore shows that the call wrote them.
  uint32_t refs = 9;
  uint64_t gen7 = 0, gen = 0;
  uint8_t stale = 1;
  ASSERT_EQ(Quillan_GnrInvalLookup(7, &refs, &gen7, &stale), HXK_OK);
  EXPECT_EQ(refs, 0u);
  EXPECT_EQ(stale, 0u);
  std::vector<uint8_t> mem(QUILLAN_ACT_LARGE, 0);
  // An action object is assembled by hand in raw memory, with just the fields the router code
  // needs: the size class, a mask with bit 18 set, and a hop count of 2. Hops are 32 bytes apart
  // from offset 14 of the router part, and each has its instance id at 4.
  auto* a = reinterpret_cast<ozn::quillan::QuillanActionObject*>(mem.data());
  a->sizeClass = 5;
  a->mask = 1u << 18;
  a->router[0] = 2;
  uint32_t ids[2] = {7, 1031};  // one bucket apart by the mask
  for (int i = 0; i < 2; ++i) std::memcpy(a->router + 14 + 32 * i + 4, &ids[i], 4);
  ASSERT_EQ(Quillan_GnrActionsInvalInit(a), HXK_OK);
  uint64_t gen1031 = 0;
  // Instance 1031 was never added; initialising the object created its entry. The id is 7 + 1024,
  // so the low ten bits of both ids are the same.
  ASSERT_EQ(Quillan_GnrInvalLookup(1031, &refs, &gen1031, &stale), HXK_OK);
  EXPECT_EQ(refs, 1u);
  EXPECT_GT(gen1031, gen7);
  // The object keeps a single generation for all its hops, the newest of them. Any later change of
  // either instance gets a higher number, so one comparison is enough to find the object stale.
  EXPECT_EQ(a->gnrGen, gen1031) << "the newest generation handed out";
  void* hop0 = nullptr;
  // The first 8 bytes of a hop include the id at 4. Initialising puts a pointer there, so the id
  // can no longer be read from the hop afterwards.
  std::memcpy(&hop0, a->router + 14, 8);
  EXPECT_NE(hop0, nullptr);

  FC_InvalidateFlows(FC_INVAL_GNR_INSTANCE, 7);
  ASSERT_EQ(Quillan_GnrInvalLookup(7, &refs, &gen, &stale), HXK_OK);
  EXPECT_GT(gen, a->gnrGen) << "flows routed through 7 are now stale";
  EXPECT_EQ(refs, 1u);

  uint32_t gone = 7;
  // Removing an instance only marks it. The timer takes an entry when it is both marked and
  // without references: the first run leaves 7 alone because the object still holds it, the run
  // after the release takes it. Instance 1031 stays with no references because nobody removed it.
  ASSERT_EQ(FC_GNRInstanceRemove(&gone, 1), HXK_OK);
  Quillan_GnrInvalTimerCB();
  ASSERT_EQ(Quillan_GnrInvalLookup(7, &refs, nullptr, &stale), HXK_OK) << "still referenced";
  EXPECT_EQ(stale, 1u);
  Quillan_GnrActionsInvalRelease(a);
  Quillan_GnrInvalTimerCB();
  EXPECT_EQ(Quillan_GnrInvalLookup(7, nullptr, nullptr, nullptr), HXK_NOT_FOUND);
  EXPECT_EQ(Quillan_GnrInvalLookup(1031, &refs, nullptr, &stale), HXK_OK) << "live instances stay";
  EXPECT_EQ(refs, 0u);

  Dismantle(ps, sw, {p1.out.port, p2.out.port});
}

// Items freed into a sync object come back only after a grace period: up to
// 256 are kept for reuse when recycling, none otherwise.
TEST_F(QuillanHost, SyncObjectsReleaseAfterAGracePeriod) {
  // A switch record without fast paths passes a grace period at once.
  auto bare = std::make_unique<QuillanSwitch>();
  // The 128 among the arguments is the number of pending items at which a free asks for a flush.
  // The item at index 126 is the 127th and asks for nothing; the one at 127 is the 128th and does.
  ASSERT_EQ(Quillan_InitSyncObj(&bare->sync, "test-sync", 4128, 64, 128, 0), HXK_OK);
  std::vector<void*> items;
  for (int i = 0; i < 300; ++i) items.push_back(Quillan_FCSyncObjAlloc(&bare->sync));
  // The second argument being 0 means flush only if asked for, so this call does nothing and
  // returns 0. After the frees the same call does the work and returns 1. Further down a 1 is
  // passed to flush with just five items pending.
  EXPECT_EQ(Quillan_FlushSyncObj(bare.get(), 0), 0u) << "nothing asked for a flush";
  uint8_t need = 0;
  for (int i = 0; i < 300; ++i) {
    need = Quillan_FCSyncObjFree(&bare->sync, items[i]);
    if (i == 126) {
      EXPECT_EQ(need, 0u);
    }
    if (i == 127) {
      EXPECT_EQ(need, 1u) << "the threshold reached";
    }
  }
  EXPECT_EQ(Quillan_FlushSyncObj(bare.get(), 0), 1u);
  EXPECT_EQ(Quillan_SyncObjCounts(bare.get(), nullptr, nullptr), 0u);
  EXPECT_EQ(bare->sync.pendingCount, 0u);
  EXPECT_EQ(bare->sync.reuseCount, 256u) << "44 of 300 freed";
  void* again = Quillan_FCSyncObjAlloc(&bare->sync);
  // The pointers are compared by value and not followed, since 44 of the 300 have been given back
  // to the heap. A match means the item came from the 256 kept ones, as does the count going down
  // to 255.
  EXPECT_NE(std::find(items.begin(), items.end(), again), items.end()) << "a reused item";
  EXPECT_EQ(bare->sync.reuseCount, 255u);
  EXPECT_EQ(Quillan_FCSyncObjFree(&bare->sync, again), 0u);
  // No deactivation will ever run for this hand-made switch record, so its sync object is cleaned
  // up explicitly. It still has 255 kept items and one pending.
  Quillan_CleanupSyncObj(&bare->sync);

  // A switch's own object, with a running lcore: the flush waits for it.
  hxk_Portset* ps = MakePortset("ps1");
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  for (int i = 0; i < 5; ++i) Quillan_FCSyncObjFree(&sw->sync, Quillan_FCSyncObjAlloc(&sw->sync));
  EXPECT_EQ(Quillan_FlushSyncObj(sw, 1), 1u);
  uint32_t pending = 9, reuse = 9;
  Quillan_SyncObjCounts(sw, &pending, &reuse);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(reuse, 0u) << "the switch's object recycles nothing";
  // left pending at deletion: released with the switch
  Quillan_FCSyncObjFree(&sw->sync, Quillan_FCSyncObjAlloc(&sw->sync));
  // The item freed just before is still pending and nobody flushes it. Deactivating has to release
  // it together with the switch.
  ASSERT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}


// Reads a 16-bit number in network order byte by byte, so neither the machine's byte order nor an
// odd address matters: 0xc0 followed by 0x00 gives 0xc000.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Later packets of a flow that the overlay encapsulated on the slow path
// are encapsulated by the fast path from the prepared header: tshark reads
// every header, the outer source port follows the inner TCP connection, the
// tunnel MTU and the headroom are enforced.
TEST_F(QuillanHost, GeneveEncapsulationOnTheFastPath) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1), p2 = Connect(ps, "p2", kMac2);
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  ASSERT_EQ(Attach(sw, p1), HXK_OK);
  ASSERT_EQ(Attach(sw, p2), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p2.out.port), HXK_OK);
  hxk_PortID tunnel = p2.id;
  // Stands in for the overlay: for frames headed to p2 it records the VNI and a header template,
  // without changing the packet. The slow path's frame thus leaves as it came, and only what the
  // fast path sends later shows the encapsulation. The port id is captured by value, since the
  // hook runs on other threads.
  recorder_ = [tunnel](hxk_Pkt* p, hxk_PortID to) {
    if (to != tunnel) return;
    FC_GNL2EncapActionDataAttr a{};
    a.mtu = 1500;
    a.sPort = htons(0xc000);  // network order, as the overlay hands it over
    std::memcpy(a.daddr, "\x02\x00\x00\x00\x00\xee", 6);
    std::memcpy(a.saddr, "\x02\x00\x00\x00\x00\xdd", 6);
    a.labelBytes[0] = 0x21;
    a.sip = htonl(0xc0a80a01);
    a.dip = htonl(0xc0a80a02);
    FC_OverlayVNIActionData v{5001};
    FC_AddFastPathAction(p, FC_ACTION_OVERLAY_VNI_SET, &v, sizeof v, nullptr);
    FC_AddFastPathAction(p, FC_ACTION_GNL2_ENCAP_GENEVE, &a, sizeof a, nullptr);
  };
  Ip4Header h;
  h.src = kMac1;
  h.dst = kMac2;
  h.from = {10, 0, 0, 1};
  h.to = {10, 0, 9, 9};
  // The two connections differ only in their source port and share all of the frame's Ethernet
  // part, so they fall into one flow but must get different outer source ports.
  Bytes t1 = hxk::testing::TcpFrame(h, 30001, 80, 1, 0, Bytes(40, 1));
  Bytes t2 = hxk::testing::TcpFrame(h, 30002, 80, 1, 0, Bytes(40, 1));
  Bytes t3 = t1;
  t3[15] = 46 << 2;  // DSCP 46, checksum fixed below
  // The second byte of the IPv4 header now holds 46 << 2 = 0xb8, so the checksum at 24 and 25 is
  // cleared and computed anew: the ten words of the header are added, the carries folded back in,
  // and the result inverted. tshark verifies it later together with the outer one.
  t3[24] = t3[25] = 0;
  uint32_t sum = 0;
  for (int i = 14; i < 34; i += 2) sum += Be16(&t3[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  t3[24] = static_cast<uint8_t>(~sum >> 8);
  t3[25] = static_cast<uint8_t>(~sum);
  Bytes u1 = Udp(4001);

  Send(p1, t1);
  std::vector<Bytes> got;
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 1;
  }));
  EXPECT_EQ(got[0], t1) << "the slow path's packet left as the host switch sent it";
  ASSERT_EQ(Flows(sw).flows, 1u);
  // One flow (the key is the frame's L2 part here), four connections.
  for (const Bytes& f : {t1, t2, t1, u1, t3}) Send(p1, f);
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 6;
  }));
  EXPECT_EQ(Flows(sw).slowpathPkts, 1u);

  ozn::testing::TempDir dir;
  std::string pcap = (dir.path() / "encap.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, {got.begin() + 1, got.end()}));
  // The values can be recomputed. The VNI 5001 is 0x1389. The outer IP length of 138 is 20 + 8 + 8
  // for IP, UDP and Geneve, 8 for the option, and 94 for the inner frame, whose own IP length is
  // 80. A status of 1 means a correct checksum, and 0xb8 appears in both headers.
  std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-T", "fields", "-E", "separator=;", "-e", "geneve.vni",
       "-e", "geneve.option.class", "-e", "geneve.option.type", "-e", "ip.checksum.status", "-e", "ip.dsfield",
       "-e", "udp.dstport", "-e", "ip.len"});
  EXPECT_EQ(fields,
            "0x001389;0x0104;0x80;1,1;0x00,0x00;6081;138,80\n"
            "0x001389;0x0104;0x80;1,1;0x00,0x00;6081;138,80\n"
            "0x001389;0x0104;0x80;1,1;0x00,0x00;6081;138,80\n"
            "0x001389;0x0104;0x80;1,1;0x00,0x00;6081,9000;104,46\n"
            "0x001389;0x0104;0x80;1,1;0xb8,0xb8;6081;138,80\n");
  const Bytes* inner[] = {&t1, &t2, &t1, &u1, &t3};
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_GT(got[i].size(), 58u);
    // The outer headers take 14 + 20 + 8 + 8 + 8 = 58 bytes, and the inner frame has to follow
    // unchanged. The outer UDP header begins at 34, with its length at 38 counting everything from
    // 34 to the end of the frame.
    EXPECT_EQ(Bytes(got[i].begin() + 58, got[i].end()), *inner[i - 1]);
    uint16_t sport = Be16(&got[i][34]);
    EXPECT_GE(sport, 49152) << i;
    EXPECT_EQ(Be16(&got[i][38]), got[i].size() - 34) << "UDP length";
  }
  EXPECT_EQ(Be16(&got[1][34]), TcpEntropyPort(t1));
  EXPECT_EQ(Be16(&got[2][34]), TcpEntropyPort(t2));
  EXPECT_EQ(Be16(&got[3][34]), Be16(&got[1][34])) << "the same connection, the same port";
  EXPECT_NE(Be16(&got[1][34]), Be16(&got[2][34]));
  EXPECT_EQ(Be16(&got[4][34]), 0xc000) << "inner UDP keeps the template's port";

  // The tunnel MTU: an inner frame of 1456 bytes fits (1514 outer), 1457
  // does not; nor does a buffer with less headroom than the outer header.
  auto sized = [&](size_t len) { return hxk::testing::TcpFrame(h, 30001, 80, 1, 0, Bytes(len - 54, 3)); };
  QuillanPortStats before{}, after{};
  uint32_t len = sizeof before;
  uint32_t fastOnly[2] = {0, 1};
  ASSERT_EQ(Ops()->commandPort(p1.out.port, QUILLAN_PORT_CMD_QUERY_STATS, 0, fastOnly, 8, &before, &len), HXK_OK);
  // The good frame goes last. When it has arrived as the seventh, the two before it have been
  // dealt with, one for its size and one for having 57 bytes of headroom where 58 are needed. Both
  // count as receive drops of p1, measured against the number read before.
  Send(p1, sized(1457));
  Send(p1, t1, 57);
  Send(p1, sized(1456));
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 7;
  }));
  EXPECT_EQ(got[6].size(), 1514u);
  ASSERT_TRUE(Eventually([&] {
    len = sizeof after;
    Ops()->commandPort(p1.out.port, QUILLAN_PORT_CMD_QUERY_STATS, 0, fastOnly, 8, &after, &len);
    return after.rxDrops == before.rxDrops + 2;
  }));

  // A buffer with exactly the header's headroom (58 bytes) is encapsulated,
  // and the pool's buffer before it, its neighbour in memory, keeps its bytes.
  std::vector<hxk_QuillanMbuf*> held;
  hxk_QuillanMbuf *prev = nullptr, *m = nullptr;
  // Buffers are taken and held until one begins exactly where another ends. Holding them is
  // necessary, because a buffer given back could be handed out again and the search would not
  // advance. Up to 64 are tried before the test gives up.
  for (int i = 0; i < 64 && m == nullptr; ++i) {
    held.push_back(hxk_QuillanMbufAlloc(0, static_cast<uint32_t>(t1.size())));
    ASSERT_NE(held.back(), nullptr);
    for (hxk_QuillanMbuf* x : held)
      if (x != held.back() && held.back()->bufAddr == x->bufAddr + held.back()->bufLen) prev = x, m = held.back();
  }
  ASSERT_NE(m, nullptr) << "no two neighbouring buffers";
  // The last 8 bytes of the neighbour border on the start of m. With exactly 58 bytes of headroom
  // the header fills the space to the first byte, so one written too far forward would overwrite
  // this pattern. The neighbour stays allocated, so nobody else writes to it.
  uint8_t* tail = prev->bufAddr + prev->bufLen - 8;
  std::memset(tail, 0xAB, 8);
  m->dataOff = 58;
  std::memcpy(hxk_QuillanMbufData(m), t1.data(), t1.size());
  m->srcPortID = p1.id;
  // The ring takes over m, so it leaves the list of buffers that are freed at the end; otherwise
  // it would be freed twice.
  held.erase(std::find(held.begin(), held.end(), m));
  ASSERT_EQ(rte_ring_enqueue(p1.out.hostTxRing, m), 0);
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p2)) got.push_back(f);
    return got.size() == 8;
  }));
  EXPECT_EQ(Bytes(got[7].begin() + 58, got[7].end()), t1);
  // Same connection and same length as the first encapsulated frame, so all 58 outer bytes must be
  // equal, whatever the headroom was.
  EXPECT_EQ(Bytes(got[7].begin(), got[7].begin() + 58), Bytes(got[1].begin(), got[1].begin() + 58));
  EXPECT_EQ(Bytes(tail, tail + 8), Bytes(8, 0xAB));
  for (hxk_QuillanMbuf* x : held) hxk_QuillanMbufFree(x, 0);

  recorder_ = nullptr;
  Dismantle(ps, sw, {p1.out.port, p2.out.port});
}


// A NIC driver as the platform hands it over with an uplink: receive queues
// the test fills, a transmit side that keeps (or refuses) what it is given.
struct FakeNic {
  // The lock guards the queues and the list of sent frames: the lcores call Tx and Rx from their
  // threads while the test fills and reads them. accept is atomic because it is read before the
  // lock is taken.
  std::mutex mu;
  std::vector<std::deque<hxk_QuillanMbuf*>> rx = std::vector<std::deque<hxk_QuillanMbuf*>>(100);
  std::vector<std::pair<uint32_t, Bytes>> sent;  // (queue, frame)
  std::atomic<bool> accept{true};

  static FakeNic* Of(void* h) { return static_cast<FakeNic*>(h); }
  static HXK_ReturnStatus Tx(void* h, uint32_t, uint32_t q, hxk_QuillanMbuf** pkts, uint32_t n, uint32_t* done) {
    FakeNic* nic = Of(h);
    *done = 0;
    // A refusal is a successful call that took nothing: HXK_OK with a count of 0. The buffers then
    // still belong to the caller, who has to keep or drop them.
    if (!nic->accept) return HXK_OK;
    std::lock_guard<std::mutex> g(nic->mu);
    for (uint32_t i = 0; i < n; ++i) {
      // Accepted frames are copied and their buffers freed at once, as a driver does after
      // sending. The count returned tells the caller which buffers it no longer owns.
      nic->sent.emplace_back(q, Bytes(hxk_QuillanMbufData(pkts[i]), hxk_QuillanMbufData(pkts[i]) + pkts[i]->dataLen));
      hxk_QuillanMbufFree(pkts[i], 0);
    }
    *done = n;
    return HXK_OK;
  }
  static HXK_ReturnStatus Rx(void* h, uint32_t, uint32_t q, hxk_QuillanMbuf** pkts, uint32_t n, uint32_t* done) {
    FakeNic* nic = Of(h);
    std::lock_guard<std::mutex> g(nic->mu);
    uint32_t k = 0;
    // Hands out at most n frames in the order they were put in, and with them the ownership of
    // their buffers. An empty queue gives a count of 0, which is the usual case while polling.
    while (k < n && !nic->rx[q].empty()) {
      pkts[k++] = nic->rx[q].front();
      nic->rx[q].pop_front();
    }
    *done = k;
    return HXK_OK;
  }
  static HXK_ReturnStatus Link(void*, QuillanLinkStatus* s) {
    *s = QuillanLinkStatus{1, 10000, 1};
    return HXK_OK;
  }
  static HXK_ReturnStatus Stop(void*, uint64_t) { return HXK_OK; }
  void Put(uint32_t q, const Bytes& f) {
    hxk_QuillanMbuf* m = FrameMbuf(f);
    ASSERT_NE(m, nullptr);
    std::lock_guard<std::mutex> g(mu);
    rx[q].push_back(m);
  }
  size_t Sent() {
    std::lock_guard<std::mutex> g(mu);
    return sent.size();
  }
  ~FakeNic() {
    // Frames that no lcore fetched still belong to the driver and are freed with it.
    for (auto& q : rx)
      for (hxk_QuillanMbuf* m : q) hxk_QuillanMbufFree(m, 0);
  }
};

// An uplink's queues spread over two lcores; frames to a remote MAC leave
// through the lcore's own transmit queue; Geneve from the network is
// decapsulated on the fast path once the overlay recorded it; hostile
// frames never reach past their buffers; a queue that makes no progress is
// purged and flagged.
TEST_F(QuillanHost, UplinkQueuesAndGeneveFromTheNetwork) {
  hxk_Portset* ps = MakePortset("ps1");
  Port p1 = Connect(ps, "p1", kMac1);
  const Mac kRemote{0x02, 0, 0, 0, 0, 0x99}, kOuter{0x02, 0, 0, 0, 0, 0x77};
  hxk::net::PortOptions uo{"uplink0", true, nullptr};
  hxk_PortID up = hxk::net::Switch::Get().ConnectPort(ps, uo);
  {
    // The table of MAC addresses is shared with the host switch's code, which runs on other
    // threads, hence the lock. The entry makes frames to the remote address leave through the
    // uplink.
    std::lock_guard<std::mutex> g(mu_);
    macs_[kRemote] = up;
  }
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  StartLcore(sw, 1);
  ASSERT_EQ(Attach(sw, p1), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p1.out.port), HXK_OK);
  // p1 is on logical network 5001: Geneve from the uplink is parsed
  Bytes vni(12, 0);
  // The version, the value for on, and the VNI, the same three words as in the port settings test.
  // Without a port on a logical network, the datapath would have no reason to look into Geneve
  // frames.
  Put(vni, 0, 1u);
  Put(vni, 4, 1u);
  Put(vni, 8, 5001u);
  Bytes rec = Passthru("ozn.quillan.gnl2.vni.conf", vni);
  uint32_t outLen = 0;
  ASSERT_EQ(Ops()->commandPort(p1.out.port, QUILLAN_SW_CMD_PASSTHRU_SET, 0, rec.data(),
                               static_cast<uint32_t>(rec.size()), nullptr, &outLen),
            HXK_OK);

  auto nicp = std::make_shared<FakeNic>();
  // The module gets only a raw pointer to the driver. The fixture keeps a reference as well, so
  // the driver outlives the test's body even if an ASSERT leaves it early while the lcores are
  // still polling.
  keep_ = nicp;
  FakeNic& nic = *nicp;
  static const QuillanUplinkDpOps dp = {1, nullptr, nullptr, FakeNic::Tx, FakeNic::Rx, FakeNic::Link, nullptr, nullptr};
  static const QuillanUplinkQueueOps qo = {1, nullptr, nullptr, nullptr, nullptr, FakeNic::Stop, FakeNic::Stop};
  QuillanUplinkAttach ua{&dp, &qo, &nic, 0, 12, 100, 0, 0, up};
  EXPECT_EQ(offsetof(QuillanUplinkAttach, portID), 36u);
  QuillanUplinkAttach bad = ua;
  bad.queues = nullptr;
  QuillanAttachOut uout{};
  EXPECT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_UPLINK, &bad, &uout), HXK_BAD_PARAM);
  ASSERT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_UPLINK, &ua, &uout), HXK_OK);
  uint16_t txq = 0, rxq = 0;
  // The attach reply holds the queue counts as two 16-bit values at 12 and 14. The driver offers
  // 12 transmit and 100 receive queues, and the module uses 8 and 64 of them.
  std::memcpy(&txq, reinterpret_cast<uint8_t*>(&uout) + 12, 2);
  std::memcpy(&rxq, reinterpret_cast<uint8_t*>(&uout) + 14, 2);
  EXPECT_EQ(txq, 8u);
  EXPECT_EQ(rxq, 64u);
  QuillanPort* u = uout.port;
  EXPECT_EQ(sw->numUplinks, 1u);
  EXPECT_EQ(sw->uplinkIdx[0], u->index);
  ASSERT_EQ(Ops()->enablePort(u), HXK_OK);

  ozn::quillan::rte_port_qlm rq{}, tq{};
  u->readerOps->f_qlm_get(u->reader, &rq);
  u->writerOps->f_qlm_get(u->writer, &tq);
  ASSERT_EQ(rq.n, 64u);
  ASSERT_EQ(tq.n, 8u);
  // The receive queues are dealt out in turn: with lcores 0 and 1 the even ones go to 0 and the
  // odd ones to 1. Frames put on queue 3 further down are therefore read by lcore 1.
  for (uint32_t q = 0; q < 64; ++q) EXPECT_EQ(rq.lcore[q], q % 2) << "queue " << q;
  EXPECT_EQ(tq.lcore[0], 0u);
  EXPECT_EQ(tq.lcore[1], 1u);
  EXPECT_EQ(tq.lcore[2], 0xFFFFFFFFu) << "one transmit queue per lcore";
  QuillanFastpath* fp0 = sw->fastpaths[0];
  // Four moves that must be refused, each for its own reason. Placement stays as it was checked
  // above, and the rest of the test relies on it.
  EXPECT_FALSE(u->writerOps->f_migrate_set(u->writer, fp0, 2, 0)) << "lcore 0 owns queue 0 already";
  EXPECT_FALSE(u->writerOps->f_migrate_set(u->writer, fp0, 0, 1)) << "placed queues are not moved directly";
  EXPECT_FALSE(u->writerOps->f_migrate_set(u->writer, fp0, 8, 0)) << "beyond the queues in use";
  EXPECT_FALSE(u->readerOps->f_migrate_set(u->reader, fp0, 1, 5)) << "not an lcore of the switch";

  // Out: p1 (on lcore 0) to the remote MAC, through the slow path once and
  // then lcore 0's own transmit queue.
  Ip4Header h;
  h.src = kMac1;
  h.dst = kRemote;
  h.from = {10, 0, 0, 1};
  h.to = {10, 0, 9, 9};
  Bytes outFrame = hxk::testing::UdpFrame(h, 5000, 53, Bytes(30, 7));
  Send(p1, outFrame);
  ASSERT_TRUE(Eventually([&] { return nic.Sent() == 1; }));
  Send(p1, outFrame);
  Send(p1, outFrame);
  ASSERT_TRUE(Eventually([&] { return nic.Sent() == 3; }));
  {
    std::lock_guard<std::mutex> g(nic.mu);
    for (auto& [q, f] : nic.sent) EXPECT_EQ(f, outFrame);
    // Only the third frame's queue is checked. By then the flow was installed, so it was the fast
    // path on p1's lcore that chose the queue.
    EXPECT_EQ(nic.sent[2].first, 0u) << "lcore 0's queue";
  }

  // In: Geneve from the network; the overlay strips the outer headers on
  // the slow path and records the decapsulation, the fast path repeats it.
  hxk_PortID uplinkID = up;
  ingress_ = [uplinkID](hxk_Pkt* p, hxk_PortID from) {
    if (from != uplinkID) return;
    const uint8_t* f = hxk_PktFrameMappedPointerGet(p);
    // Decapsulates only what looks like plain IPv4 without options and is at least 64 bytes long.
    // The bytes read below, up to the one at 42, are inside the frame for that reason.
    if (hxk_PktFrameLenGet(p) < 64 || f[12] != 0x08 || f[13] != 0x00 || f[14] != 0x45) return;
    FC_GNL2DecapActionData d{};
    d.vtepPortID = uplinkID;
    std::memcpy(d.dmac, f, 6);
    std::memcpy(&d.sip, f + 26, 4);
    std::memcpy(&d.dip, f + 30, 4);
    FC_AddFastPathAction(p, FC_ACTION_GNL2_DECAP_GENEVE, &d, sizeof d, nullptr);
    // Everything needed from the outer header is copied before this step, which moves the start of
    // the frame past it. The fixed part is 14 + 20 + 8 + 8 = 50 bytes, and the low six bits at 42
    // give the options in units of 4: here 2, so 58 in all. What was parsed at the old start no
    // longer applies.
    hxk_PktPushHeadroom(p, 50 + (f[42] & 0x3fu) * 4);
    hxk_PktHeaderInvalidateIndex(p, 0);
  };
  Ip4Header ih;
  ih.src = kRemote;
  ih.dst = kMac1;
  ih.from = {10, 0, 9, 9};
  ih.to = {10, 0, 0, 1};
  Bytes inner = hxk::testing::UdpFrame(ih, 53, 5000, Bytes(30, 8));
  Bytes opts = {0x01, 0x04, 0x80, 0x01, 0x00, 0x00, 0x21, 0x00};
  Ip4Header o{kOuter, Mac{2, 0, 0, 0, 0, 0x78}, -1, {192, 168, 10, 2}, {192, 168, 10, 1}};
  Bytes geneve = hxk::testing::GeneveFrame(o, 50000, 5001, opts, inner);
  Bytes g1 = geneve;
  nic.Put(3, g1);
  std::vector<Bytes> got;
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p1)) got.push_back(f);
    return got.size() == 1;
  }));
  EXPECT_EQ(got[0], inner);
  uint64_t slow = Flows(sw).slowpathPkts;
  QuillanFlowStats s1{};
  // Statistics of lcore 1 alone, which serves queue 3, taken before the two repeated frames.
  // Unchanged slow-path counts on it and on the default view show that both were hits.
  Quillan_FastpathFlowStats(sw, 1, &s1, 0);
  nic.Put(3, g1);
  nic.Put(3, g1);
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p1)) got.push_back(f);
    return got.size() == 3;
  }));
  EXPECT_EQ(got[1], inner) << "decapsulated on the fast path";
  EXPECT_EQ(got[2], inner);
  QuillanFlowStats s2{};
  Quillan_FastpathFlowStats(sw, 1, &s2, 0);
  EXPECT_EQ(s2.slowpathPkts, s1.slowpathPkts) << "queue 3 is lcore 1's; its hits stay off the slow path";
  EXPECT_EQ(Flows(sw).slowpathPkts, slow);

  // Hostile frames from the network: short, IPv6 outer, a bad UDP length,
  // a Geneve version of 1. Dropped or left to the slow path, never read
  // past (the sanitizer watches).
  Bytes v6outer = hxk::testing::Ip6Frame(
      hxk::testing::Ip6Header{kOuter, Mac{2, 0, 0, 0, 0, 0x78}, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                              {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 17},
      Bytes(geneve.begin() + 34, geneve.end()));
  v6outer[15] = 0x50;  // traffic class bits that read as an IHL of 5
  Bytes badLen = geneve;
  // Byte 38 is the high half of the outer UDP length, so flipping this bit changes the length by
  // 4096. The top two bits at 42 are the Geneve version, which 0x40 makes 1. The cut frames end
  // inside the IP header, one byte before the end of the 50 fixed bytes, and just inside the inner
  // frame.
  badLen[38] ^= 0x10;
  Bytes v1 = geneve;
  v1[42] |= 0x40;
  std::vector<Bytes> hostile = {Bytes(geneve.begin(), geneve.begin() + 20), Bytes(geneve.begin(), geneve.begin() + 49),
                                Bytes(geneve.begin(), geneve.begin() + 60), v6outer, badLen, v1};
  for (auto& f : hostile) nic.Put(3, f);
  // A good frame follows the bad ones on the same queue. Its arrival shows that the lcore got past
  // them, and the frames received are then compared to be sure that nothing else was decapsulated.
  nic.Put(3, g1);
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : Received(p1)) got.push_back(f);
    return got.size() >= 4;
  }));
  for (size_t i = 3; i < got.size(); ++i) EXPECT_EQ(got[i], inner) << "only the good frame is decapsulated";

  // Measuring the uplink through the device: the first burst has no
  // interval; a second open reads only the shared views; closing puts the normal
  // tables back.
  {
    int dev = hxku_open("/dev/quillan", 0), other = hxku_open("/dev/quillan", 0);
    uint32_t s = sw->swID, slot = u->index;
    Bytes start = Words({0xBEEFBEEFu, 0, 0x57A71001u, s, slot});
    Bytes read = Words({0xBEEFBEEFu, 0, 0x57A72001u, s, slot});
    Bytes reset = Words({0xBEEFBEEFu, 0, 0x57A71003u, s, slot});
    // Measuring works by exchanging the port's function tables, so an unmeasured port pays nothing
    // for it. The pointer is remembered to see the exchange now and the return to the same tables
    // when the holder closes the device.
    const auto* normal = u->readerOps;
    ASSERT_EQ(Dev(0xEDED4001u, start, 0, 0, 0, dev).st, HXK_OK);
    EXPECT_NE(u->readerOps, normal) << "the measuring tables";
    EXPECT_EQ(Dev(0xEDED4001u, reset, 0, 0, 0, other).st, HXK_NOT_READY);
    EXPECT_EQ(Dev(0xEDED3001u, read, 1948, 0, 0, other).st, HXK_NOT_READY) << "histograms are the holder's";
    // A core that loaded the normal tables just before the switch reads one
    // more burst with them: send until a frame is measured.
    DevReply r;
    for (int tries = 0; tries < 5; ++tries) {
      nic.Put(3, g1);
      ASSERT_TRUE(Eventually([&] { return Received(p1).size() == 1; }));
      r = Dev(0xEDED3001u, read, 1948, 0, 0, dev);
      ASSERT_EQ(r.st, HXK_OK);
      if (At<uint64_t>(r.out, 44) != 0) break;
    }
    EXPECT_EQ(r.outLen, 1948u);
    EXPECT_EQ(At<uint32_t>(r.out, 8), 0x57A72001u);
    // record 0 (received length) at 12: number, size, then min, max, sum, count
    EXPECT_EQ(At<uint32_t>(r.out, 12), 0u);
    EXPECT_EQ(At<uint32_t>(r.out, 16), 216u);
    // The frame is 58 + 72 = 130 bytes long. A record has its minimum at 20, maximum at 28, sum at
    // 36, count at 44 and the number of buckets at 52; then come pairs of bound and count. 130 is
    // above the first bound of 66, so it is counted in the second pair, at 84.
    EXPECT_EQ(At<int64_t>(r.out, 20), static_cast<int64_t>(g1.size()));
    EXPECT_EQ(At<uint64_t>(r.out, 44), 1u);
    EXPECT_EQ(At<uint64_t>(r.out, 52), 11u) << "buckets";
    EXPECT_EQ(At<uint64_t>(r.out, 60), 66u) << "first bound";
    EXPECT_EQ(At<uint64_t>(r.out, 60 + 16 + 8), 1u) << "counted under 512";
    // The third record starts after two of 8 + 216 bytes. Its count is 24 bytes into its data. One
    // burst gives no interval and the second gives the first, so this count stays one behind the
    // number of bursts.
    size_t h2 = 12 + 2 * (8 + 216);  // time between received bursts
    EXPECT_EQ(At<uint32_t>(r.out, h2), 2u);
    EXPECT_EQ(At<uint32_t>(r.out, h2 + 4), 328u);
    EXPECT_EQ(At<uint64_t>(r.out, h2 + 8 + 24), 0u) << "no interval before the first burst";
    nic.Put(3, g1);
    ASSERT_TRUE(Eventually([&] { return Received(p1).size() == 1; }));
    r = Dev(0xEDED3001u, read, 1948, 0, 0, dev);
    EXPECT_EQ(At<uint64_t>(r.out, 44), 2u);
    EXPECT_EQ(At<uint64_t>(r.out, h2 + 8 + 24), 1u);
    ASSERT_EQ(Dev(0xEDED4001u, reset, 0, 0, 0, dev).st, HXK_OK);
    r = Dev(0xEDED3001u, read, 1948, 0, 0, dev);
    EXPECT_EQ(At<uint64_t>(r.out, 44), 0u);
    EXPECT_EQ(At<int64_t>(r.out, 20), static_cast<int64_t>(g1.size())) << "reset keeps the minimum";
    EXPECT_EQ(Dev(0xEDED3001u, read, 1947, 0, 0, dev).st, HXK_BAD_PARAM);

    // The other open may read this view, as it concerns all ports and nobody's histograms. The
    // room required is that for full tables, 16 + 16 * (12 + 128 * 72) = 147664, while the reply
    // here uses 16 + 12 + 2 * 72 = 172.
    DevReply view = Dev(0xEDED3001u, Words({0xBEEFBEEFu, 0, 0x57A72002u, 0, 0}), 147664, 0, 0, other);
    ASSERT_EQ(view.st, HXK_OK);
    EXPECT_EQ(At<uint32_t>(view.out, 8), 0x57A72004u);
    EXPECT_EQ(At<uint32_t>(view.out, 12), 1u) << "one switch";
    EXPECT_EQ(At<uint32_t>(view.out, 16), 12u + 72 * 2) << "two enabled ports";
    EXPECT_EQ(view.outLen, 16u + 12 + 72 * 2);
    // Entries come in the order of the port slots, so the uplink's is the first or the second
    // depending on its index. Its queue maps hold one byte per queue with the core that serves it,
    // and 0xFF for a queue without one.
    size_t ue = 16 + 12 + 72 * (u->index > p1.out.port->index ? 1 : 0);
    EXPECT_EQ(At<uint32_t>(view.out, ue + 4), up);
    EXPECT_EQ(view.out[ue + 8], 0u) << "transmit queue 0 on lcore 0";
    EXPECT_EQ(view.out[ue + 8 + 2], 0xFFu);
    EXPECT_EQ(view.out[ue + 40 + 1], 1u) << "receive queue 1 on lcore 1";
    EXPECT_EQ(Dev(0xEDED3001u, Words({0xBEEFBEEFu, 0, 0x57A72002u, 0, 0}), 1000, 0, 0, other).outLen, 147664u);
    DevReply rxq = Dev(0xEDED3001u, Words({0xBEEFBEEFu, 0, 0x57A72004u, s, slot}), 64, 0, 0, other);
    EXPECT_EQ(rxq.st, HXK_LIMIT_EXCEEDED) << "the receive-queue view needs room for 32 full queues";
    EXPECT_EQ(rxq.outLen, 12u + 32 * (16 + 512 * 24) + 1);

    hxku_close(dev);
    // The table returns although the other open still exists: measuring ends with its holder, and
    // the histograms go with it.
    EXPECT_EQ(u->readerOps, normal);
    EXPECT_EQ(u->nsHisto, nullptr);
    hxku_close(other);
  }

  // A transmit queue that makes no progress: what it held across two
  // checks is dropped and the queue flagged.
  nic.accept = false;
  // The driver now takes nothing, so the three frames stay in lcore 0's transmit queue, which is
  // bit 0 of the flags. Each poll advances the switch's clock by hand, as the checks for progress
  // depend on it. All three then count as transmit drops.
  for (int i = 0; i < 3; ++i) Send(p1, outFrame);
  ASSERT_TRUE(Eventually([&] {
    Quillan_SWClockTick(sw);
    return (u->txHangFlags.load() & 1u) != 0;
  }));
  QuillanPortStats st{};
  uint32_t len = sizeof st;
  ASSERT_EQ(Ops()->commandPort(u, QUILLAN_PORT_CMD_QUERY_STATS, 0, nullptr, 0, &st, &len), HXK_OK);
  EXPECT_EQ(st.txDrops, 3u);
  nic.accept = true;

  ingress_ = nullptr;
  Dismantle(ps, sw, {p1.out.port, u});
}

// The management side's NUMA nodes of uplink devices: set and listed
// through the device, at most 32 devices, kept for an uplink while it is
// attached (the load balancer takes the node from it) and forgotten when it
// goes.
TEST_F(QuillanHost, UplinkDevicesKeepTheNodesTheManagementSideSets) {
  auto set = [](const std::string& name, uint32_t node) {
    // An entry is 36 bytes: the device's name in 32 and the node at 32. A shorter name is padded
    // with zeros, and one of exactly 32 has no terminator, so readers have to limit the length
    // themselves.
    Bytes in(36, 0);
    std::memcpy(in.data(), name.data(), std::min<size_t>(name.size(), 32));
    Put(in, 32, node);
    return Dev(0xEDED200Du, in, 0).st;
  };
  // Asks for a list with space for the given number of devices and returns the count with a map
  // from name to node. The loop is bounded by the count and by the space, so a larger count could
  // not lead it past the reply.
  auto list = [](uint32_t room) {
    std::map<std::string, uint32_t> got;
    DevReply r = Dev(0xEDED1013u, {}, 4 + 36 * room);
    EXPECT_EQ(r.st, HXK_OK);
    EXPECT_EQ(r.outLen, 4 + 36 * room);
    const uint32_t n = At<uint32_t>(r.out, 0);
    for (uint32_t i = 0; i < n && i < room; ++i) {
      const char* name = reinterpret_cast<const char*>(r.out.data() + 4 + 36 * i);
      got[std::string(name, strnlen(name, 32))] = At<uint32_t>(r.out, 4 + 36 * i + 32);
    }
    return std::make_pair(n, got);
  };
  EXPECT_EQ(Dev(0xEDED200Du, Bytes(35), 0).st, HXK_BAD_PARAM);
  EXPECT_EQ(Dev(0xEDED1013u, {}, 3).st, HXK_BAD_PARAM);
  EXPECT_EQ(list(4).first, 0u);

  const std::string longName(32, 'n');  // fills the field, no terminator
  ASSERT_EQ(set("uplink0", 65), HXK_OK);
  ASSERT_EQ(set(longName, 3), HXK_OK);
  auto [n, got] = list(4);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(got["uplink0"], 1u) << "nodes are taken modulo 64";
  EXPECT_EQ(got[longName], 3u);
  // Together with uplink0 and the long name these thirty fill the table of 32. One more device is
  // refused, while changing one that is already listed needs no new entry and still works.
  for (uint32_t i = 2; i < 32; ++i) ASSERT_EQ(set("dev" + std::to_string(i), i), HXK_OK);
  EXPECT_EQ(set("dev32", 1), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(set("uplink0", 0), HXK_OK) << "a known device changes in a full table";
  // A list that does not fit is not cut short. The call succeeds with a count of 0, and a caller
  // has to offer room for 32 to be certain of getting everything.
  EXPECT_EQ(list(31).first, 0u) << "32 do not fit in 31: nothing written";
  std::tie(n, got) = list(32);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(got["uplink0"], 0u);

  // uplink0 on node 0, the host's one memory node: the balancer knows where
  // the uplink's device is
  hxk_Portset* ps = MakePortset("ps1");
  // The uplink carries the name of a listed device, which is how the node set earlier finds its
  // way to it at attach. That node is 0 by now, so the affinity flag is needed to tell a known
  // node 0 from an unknown one.
  hxk::net::PortOptions uo{"uplink0", true, nullptr};
  hxk_PortID up = hxk::net::Switch::Get().ConnectPort(ps, uo);
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  StartLcore(sw, 1);
  auto nic = std::make_shared<FakeNic>();
  keep_ = nic;
  static const QuillanUplinkDpOps dp = {1, nullptr, nullptr, FakeNic::Tx, FakeNic::Rx, FakeNic::Link, nullptr, nullptr};
  static const QuillanUplinkQueueOps qo = {1, nullptr, nullptr, nullptr, nullptr, FakeNic::Stop, FakeNic::Stop};
  QuillanUplinkAttach ua{&dp, &qo, nic.get(), 0, 12, 100, 0, 0, up};
  QuillanAttachOut out{};
  ASSERT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_UPLINK, &ua, &out), HXK_OK);
  ASSERT_NE(sw->lb, nullptr);
  EXPECT_NE(sw->lb->ports[out.port->index].flags & ozn::quillan::kLBDevAffinity, 0u);
  EXPECT_EQ(sw->lb->ports[out.port->index].devNode, 0u);
  // the switch's teaming asks for a device's node by name, answered at +144
  auto node = [&](const char* device, HXK_ReturnStatus want) {
    Bytes rec = Passthru("ozn.quillan.port.numainfo.get", Bytes(16, 0xEE));
    // The request holds the address of the name, not its characters, so the string must live until
    // the call returns. The answer is written 8 bytes further on. The filler of 0xEE shows that a
    // failed query leaves that place untouched.
    std::memcpy(rec.data() + QUILLAN_PASSTHRU_HDR, &device, sizeof device);
    EXPECT_EQ(Ops()->commandPort(out.port, QUILLAN_SW_CMD_PASSTHRU_GET, 0, rec.data(),
                                 static_cast<uint32_t>(rec.size()), nullptr, nullptr),
              want)
        << device;
    return At<uint32_t>(rec, QUILLAN_PASSTHRU_HDR + 8);
  };
  EXPECT_EQ(node("dev7", HXK_OK), 7u);
  EXPECT_EQ(node("uplink9", HXK_NOT_FOUND), 0xEEEEEEEEu) << "a device without a node";
  // The uplink was never enabled, so it can be detached at once. One of the 32 entries goes with
  // it; the others, set for devices that have no uplink here, remain.
  ASSERT_EQ(Ops()->detachPort(out.port), HXK_OK);
  std::tie(n, got) = list(32);
  EXPECT_EQ(n, 31u);
  EXPECT_EQ(got.count("uplink0"), 0u) << "forgotten with its uplink";
  EXPECT_EQ(got.count(longName), 1u);
  EXPECT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// A vNIC's NUMA answer: its VM's home nodes when the VM is latency-sensitive
// and the switch teams by NUMA, else 0; a VM the host cannot tell about is a
// failure.
using QuillanTwoNodes = OnTwoNodes<QuillanHost>;
TEST_F(QuillanTwoNodes, AVnicsNumaAnswerIsItsLatencySensitiveVmsNodes) {
  hxk_Portset* ps = MakePortset("ps1");
  Port v = Connect(ps, "v1", kMac1);
  QuillanSwitch* sw = Activate("ps1");
  ASSERT_NE(sw, nullptr);
  StartLcore(sw, 1);
  // The VM and its link to the port are set up before the attach, but the answer is worked out at
  // each query: the changes further down take effect without attaching the port again.
  hxk::quillan::SetVM(5001, {1, 2}, true);
  hxk::quillan::SetPortVM(v.id, 5001);
  VnicBackend& g = Guest();
  QuillanVnicAttach a = VnicRecord(g, v.id);
  ASSERT_EQ(Ops()->attachPort(sw, QUILLAN_PORT_VNIC, &a, &v.out), HXK_OK);
  // Asks for the port's nodes and returns the 64-bit mask from the start of the data. The status
  // is checked inside, so the case without a VM calls it for that alone and ignores the mask.
  auto nodes = [&](HXK_ReturnStatus want, const char* why) {
    Bytes rec = Passthru("ozn.quillan.port.numainfo.get", Bytes(16, 0xEE));
    EXPECT_EQ(Ops()->commandPort(v.out.port, QUILLAN_SW_CMD_PASSTHRU_GET, 0, rec.data(),
                                 static_cast<uint32_t>(rec.size()), nullptr, nullptr),
              want)
        << why;
    return At<uint64_t>(rec, QUILLAN_PASSTHRU_HDR);
  };
  // The VM's affinity values 1 and 2 stand for the first and second node, bits 0 and 1, hence
  // 0b11. Every other combination tried below gives 0 with success, so a caller cannot tell "no
  // preference" from the status.
  EXPECT_EQ(nodes(HXK_OK, "latency-sensitive"), 0b11u);
  sw->useTeaming = 1;
  EXPECT_EQ(nodes(HXK_OK, "the switch's own teaming"), 0u);
  sw->useTeaming = 0;
  hxk::quillan::SetVM(5001, {1, 2}, false);
  EXPECT_EQ(nodes(HXK_OK, "not latency-sensitive"), 0u);
  hxk::quillan::SetPortVM(v.id, 0);
  nodes(HXK_NOT_FOUND, "no VM known");
  // The mask needs 8 bytes, and this record offers 7.
  Bytes shortRec = Passthru("ozn.quillan.port.numainfo.get", Bytes(7, 0));
  EXPECT_EQ(Ops()->commandPort(v.out.port, QUILLAN_SW_CMD_PASSTHRU_GET, 0, shortRec.data(),
                               static_cast<uint32_t>(shortRec.size()), nullptr, nullptr),
            HXK_BAD_PARAM);
  ASSERT_EQ(Ops()->detachPort(v.out.port), HXK_OK);
  EXPECT_EQ(Ops()->deactivateSW(sw), HXK_OK);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

// A VM's home nodes from the host's raw property: affinity values turned
// into node positions, how many it lists, and lists the module refuses.
TEST_F(QuillanTwoNodes, AVmsHomeNodesComeFromItsRawProperty) {
  using Values = std::vector<uint64_t>;
  // A home value is a position counted from 1, so 2 sets bit 1. The count is the number of values
  // listed, not of different nodes: 2 twice gives one bit and a count of 2, and a value without a
  // node adds to the count but sets no bit. In the failing rows 0xAA means the output was not
  // touched.
  struct {
    const char* what;
    Values home;
    HXK_ReturnStatus st;
    uint64_t mask;
    uint32_t count;
  } cases[] = {
      {"the second node", {2}, HXK_OK, 0b10, 1},
      {"both nodes", {1, 2}, HXK_OK, 0b11, 2},
      {"a value no node has", {7}, HXK_OK, 0, 1},
      {"a node listed twice", {2, 2}, HXK_OK, 0b10, 2},
      {"64 values", Values(64, 1), HXK_OK, 0b01, 64},
      {"no value", {}, HXK_FAILURE, 0xAA, 0xAA},
      {"65 values", Values(65, 1), HXK_FAILURE, 0xAA, 0xAA},
  };
  for (auto& c : cases) {
    const uint64_t none = 0;  // an empty property, not a missing one
    // A null pointer removes the property, as the end of this test does. An empty one therefore
    // has to be passed as a valid pointer with a length of 0.
    hxk::quillan::SetVMProp(7001, HXK_QUILLAN_VMPROP_NUMA_HOME, c.home.empty() ? &none : c.home.data(),
                            static_cast<uint32_t>(c.home.size()));
    uint64_t mask = 0xAA;
    uint32_t count = 0xAA;
    EXPECT_EQ(ozn::quillan::Quillan_GetNUMAMaskByWorldID(7001, &mask, &count), c.st) << c.what;
    EXPECT_EQ(mask, c.mask) << c.what;
    EXPECT_EQ(count, c.count) << c.what;
  }
  // Two rows fail, the empty list and the one with 65 values, and each logs the line once. The
  // limit is 64, the number of bits in the mask.
  EXPECT_EQ(LogCount("vm 7001: failed to get its NUMAHOME size"), 2u);
  uint64_t mask = 0;
  EXPECT_EQ(ozn::quillan::Quillan_GetNUMAMaskByWorldID(7002, &mask), HXK_NOT_FOUND) << "a VM the host lacks";

  // latency sensitivity: only a value of all ones
  struct {
    const char* what;
    Values value;
    HXK_ReturnStatus st;
    bool yes;
  } latency[] = {{"all ones", {~0ull}, HXK_OK, true}, {"one", {1}, HXK_OK, false}, {"zero", {0}, HXK_OK, false}};
  for (auto& c : latency) {
    hxk::quillan::SetVMProp(7001, HXK_QUILLAN_VMPROP_LATENCY, c.value.data(), 1);
    // Starts as the opposite of what is expected, so a call that forgot to write the result would
    // be noticed. With the property missing, the result is false in addition to the status.
    bool yes = !c.yes;
    EXPECT_EQ(ozn::quillan::Quillan_IsLLVM(7001, &yes), c.st) << c.what;
    EXPECT_EQ(yes, c.yes) << c.what;
  }
  hxk::quillan::SetVMProp(7001, HXK_QUILLAN_VMPROP_LATENCY, nullptr, 0);
  bool yes = true;
  EXPECT_EQ(ozn::quillan::Quillan_IsLLVM(7001, &yes), HXK_NOT_FOUND);
  EXPECT_FALSE(yes);
  hxk::quillan::SetVMProp(7001, HXK_QUILLAN_VMPROP_NUMA_HOME, nullptr, 0);
}

// A device's heap is the heap of the node the host reports for it; a node
// that is not one of the module's, or no device, gives none.
TEST_F(QuillanTwoNodes, ADevicesHeapIsItsNodesHeap) {
  using ozn::quillan::Quillan_GetHeapFromAffinity;
  using ozn::quillan::Quillan_GetHeapFromDevice;
  hxk_Portset* ps = MakePortset("ps1");
  hxk_Uplink up[3] = {};
  for (int i = 0; i < 3; ++i) {
    const std::string name = "uplink" + std::to_string(i);
    hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps, hxk::net::PortOptions{name, true, nullptr});
    // Getting the uplink by its port id takes a reference, which the loop at the end of the test
    // returns.
    ASSERT_EQ(hxk_UplinkGetByPortID(port, &up[i]), HXK_OK);
  }
  // Three cases by device: uplink0 has no affinity set, uplink1 belongs to the second node, and
  // uplink2 names a node that a host with two nodes does not have.
  hxk::quillan::SetDeviceMemAffinity("uplink1", 2);
  hxk::quillan::SetDeviceMemAffinity("uplink2", 5);

  const hxk_HeapID first = Quillan_GetHeapFromAffinity(1), second = Quillan_GetHeapFromAffinity(2);
  ASSERT_NE(first, HXK_INVALID_HEAP_ID);
  ASSERT_NE(second, HXK_INVALID_HEAP_ID);
  EXPECT_NE(first, second);
  EXPECT_EQ(Quillan_GetHeapFromAffinity(0), first) << "no affinity: the first node's";
  EXPECT_EQ(Quillan_GetHeapFromAffinity(3), HXK_INVALID_HEAP_ID);
  EXPECT_EQ(Quillan_GetHeapFromDevice(up[0]), first) << "a device the host places nowhere in particular";
  EXPECT_EQ(Quillan_GetHeapFromDevice(up[1]), second);
  EXPECT_EQ(Quillan_GetHeapFromDevice(up[2]), HXK_INVALID_HEAP_ID) << "a node the module has no heap on";
  EXPECT_EQ(Quillan_GetHeapFromDevice(nullptr), HXK_INVALID_HEAP_ID);

  // the heap is the one the allocator serves that node from
  hxk_HeapID used = HXK_INVALID_HEAP_ID;
  // Allocates with the affinity of the second node and asks which heap served it. The block is
  // then looked up in that heap too, so the reported id is checked against where the memory really
  // lies.
  void* b = ozn::quillan::Quillan_HeapAlignWithAffinity(256, 64, 2, &used);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(used, second);
  EXPECT_TRUE(hxk_HeapManagesExtent(second, b, 256));
  ozn::quillan::Quillan_HeapFree(b);
  const ozn::quillan::QuillanAffinity* rec = ozn::quillan::Quillan_GetAffinityInfoFromMemAffinity(2);
  ASSERT_NE(rec, nullptr);
  // Affinity values count from 1, the module's node positions from 0, so affinity 2 has index 1.
  EXPECT_EQ(rec->index, 1u);
  EXPECT_EQ(rec->heap, second);

  for (hxk_Uplink u : up) hxk_UplinkRelease(u);
  // The affinities are stored under the device's name outside this test's objects. They are set
  // back to 0, so that a device of the same name starts without one elsewhere.
  for (const char* d : {"uplink1", "uplink2"}) hxk::quillan::SetDeviceMemAffinity(d, 0);
  hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
}

}  // namespace
