// A connection's dispatchers on a real switch: the transmit queue injects
// through the router port in order, in runs per source port, dropping the
// runs of sources that stopped; control operations are checked and hold
// their LIF, and an overlay reference goes only from an idle LIF; deleting
// a connection with work queued leaves nothing behind.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gnrb_dissect.h"
#include "gnrb_tables_fixture.h"
#include "gnr_nd.h"
#include "hxk/gns.h"
#include "hxk/netstack_host.h"
#include "hxk/port.h"
#include "hxk/port_host.h"
#include "hxk/portset_class.h"
#include "ozn_gnr_common.h"

namespace gnrbtest {
namespace {

constexpr uint32_t kFrameLen = 64;

class DispatchTest : public GnrSwitchTablesTest {
 protected:
  void SetUp() override {
    GnrSwitchTablesTest::SetUp();
    if (HasFatalFailure()) return;
    conn_ = ConnectSwitch(0x10, &ps_, &sw_);
    ASSERT_NE(conn_, nullptr);
    hxk::net::PortOptions vm;
    vm.name = "vm-src";
    vm.mac = {0x00, 0x50, 0x56, 0, 0, 1};
    src_ = hxk::net::Switch::Get().ConnectPort(ps_, vm);
    vm.name = "vm-dst";
    vm.mac = {0x00, 0x50, 0x56, 0, 0, 2};
    vm.backend = dst_;
    hxk::net::Switch::Get().ConnectPort(ps_, vm);
    ASSERT_EQ(Create(1, "r1"), HXK_OK);
  }
  void TearDown() override {
    GnrInstanceCleanUp();
    GnrConnectionInfoCleanUp(1);
    if (ps_ != nullptr) hxk::net::Switch::Get().DestroyPortset(ps_);
    GnrSwitchTablesTest::TearDown();
  }
  // A broadcast frame from port src whose last byte counts it.
  static hxk_Pkt* Frame(hxk_PortID src, uint8_t seq) {
    hxk_Pkt* p = nullptr;
    EXPECT_EQ(hxk_PktAlloc(kFrameLen, &p), HXK_OK);
    uint8_t* f = hxk_PktFrameMappedPointerGet(p);
    std::memset(f, 0, kFrameLen);
    std::memset(f, 0xff, 6);
    f[6] = 0x02;
    f[12] = 0x88;
    f[13] = 0xb5;
    f[kFrameLen - 1] = seq;
    hxk_PktSrcPortIDSet(p, src);
    return p;
  }
  // The counts of this test's frames the VM port received so far (the
  // switch may send it frames of its own).
  std::vector<uint8_t> Received() {
    for (const auto& f : dst_->Take())
      if (f.size() == kFrameLen && f[12] == 0x88 && f[13] == 0xb5) got_.push_back(f.back());
    return got_;
  }
  // Waits for the dispatcher (real time: the wake-up, not its timeout).
  template <typename Done>
  static bool Eventually(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
  // Whether the dispatcher took every queued operation; the queue's lock
  // is the transmit queue's.
  bool OpsTaken() const {
    GnrSpLock(conn_->txQueue.lock);
    const bool empty = ozn_ListEmpty(&conn_->ctrlOps);
    GnrSpUnlock(conn_->txQueue.lock);
    return empty;
  }
  // A LIF's flags as a command changes them: under its instance's lock,
  // which the dispatcher reads them with.
  static void ChangeFlags(GnrLif* lif, uint32_t set, uint32_t clear) {
    GnrWriteLock(lif->inst->lock);
    lif->flags = (lif->flags & ~clear) | set;
    GnrWriteUnlock(lif->inst->lock);
  }
  HXK_ReturnStatus AddLif(const std::string& name, uint32_t vlan) {
    return GnrAddLif(Name(name).text, 1, sw_.c_str(), inet_addr("10.0.1.1"), inet_addr("255.255.255.0"),
                     kLifTypeVlan, vlan, 0, kLifLocal | kLifRouting, 0, GNR_COMMON_VMAC, 0);
  }
  GnrLif* Lif(const std::string& name) {
    GnrInstance* i = Find(1);
    GnrReadLock(i->lock);
    GnrLif* lif = GnrGetLifByName(Name(name).text, i);
    GnrReadUnlock(i->lock);
    return lif;
  }

  std::string sw_;
  hxk_Portset* ps_ = nullptr;
  GnrConnection* conn_ = nullptr;
  hxk_PortID src_ = 0;
  std::shared_ptr<hxk::net::MemPort> dst_ = std::make_shared<hxk::net::MemPort>();
  std::vector<uint8_t> got_;
};

TEST_F(DispatchTest, TheTransmitQueueInjectsInOrderAndDropsRunsOfInactiveSources) {
  EXPECT_TRUE(Eventually([&] { return conn_->txState.load() == kDispatcherRunning; }));
  EXPECT_TRUE(Eventually([&] { return conn_->dataState.load() == kDispatcherRunning; }));
  ASSERT_EQ(AddLif("a", 10), HXK_OK);
  GnrLif* lif = Lif("a");
  // Two chunks' worth from the VM port, broken by runs from no port and
  // from a port that is gone: only the VM port's frames enter, in order.
  const hxk_PortID gone = 0x7ffffff0;
  std::vector<uint8_t> want;
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < 150; ++i) {
    const hxk_PortID from = i % 50 < 40 ? src_ : (i % 2 ? 0 : gone);
    if (from == src_)
      want.push_back(static_cast<uint8_t>(i));
    else
      dropped++;
    GnrTxDispatchStart(Frame(from, static_cast<uint8_t>(i)), lif);
  }
  ASSERT_TRUE(Eventually([&] { return Received().size() >= want.size(); })) << got_.size();
  EXPECT_EQ(Received(), want);
  EXPECT_TRUE(Eventually([&] { return conn_->txQueue.dropped.load() == dropped; }));
  EXPECT_TRUE(GnrDispatchQueueDrained(&conn_->txQueue));
  // Bridging is not configured: the data queue's packets are released.
  GnrTxDataPktDispatchStart(Frame(src_, 1), lif);
  EXPECT_TRUE(Eventually([&] { return GnrDispatchQueueDrained(&conn_->dataQueue); }));
  EXPECT_EQ(Received().size(), want.size());
}

TEST_F(DispatchTest, FourProducersKeepTheirOwnOrder) {
  ASSERT_EQ(AddLif("a", 10), HXK_OK);
  GnrLif* lif = Lif("a");
  constexpr int kThreads = 4, kEach = 100;
  GnrLifIpOp rec{};
  rec.lif = lif;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      hxk::Host::Scope scope(host());
      for (int i = 0; i < kEach; ++i) {
        // The producer in the high bits, its count in the low ones.
        GnrTxDispatchStart(Frame(src_, static_cast<uint8_t>(t << 6 | (i % 64))), lif);
        EXPECT_EQ(GnrConnCtrlEnqueue(conn_, kOpLifIp, nullptr, &rec), HXK_OK);
      }
    });
  for (auto& p : producers) p.join();
  ASSERT_TRUE(Eventually([&] { return Received().size() >= kThreads * kEach; })) << got_.size();
  int seen[kThreads] = {};
  for (uint8_t b : Received()) {
    const int t = b >> 6;
    EXPECT_EQ(b & 63, seen[t] % 64) << "producer " << t;
    seen[t]++;
  }
  for (int n : seen) EXPECT_EQ(n, kEach);
  EXPECT_TRUE(Eventually([&] { return OpsTaken() && lif->refCount.load() == 1; }));
}

TEST_F(DispatchTest, APrivateQueueDrainsAtOnceAndADisabledPortReleases) {
  GnrDispatchQueue q{};
  ASSERT_EQ(GnrDispatchQueueInit(&q, 0), HXK_OK);
  EXPECT_EQ(q.state.load(), kDispQueueInit | kDispQueueDrained);
  for (uint8_t i = 0; i < 3; ++i) GnrDispatchQueueAppend(&q, Frame(i == 1 ? 0 : src_, i));
  EXPECT_FALSE(GnrDispatchQueueDrained(&q));
  GnrTxDispatchQueueDrain(&q, conn_->portId);
  EXPECT_TRUE(GnrDispatchQueueDrained(&q));
  EXPECT_EQ(Received(), (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(q.dropped.load(), 1u);
  GnrDispatchQueueFree(&q);
  EXPECT_FALSE(q.state.load() & kDispQueueInit);
  GnrDispatchQueueFree(&q);  // a second free finds nothing to do

  ASSERT_EQ(AddLif("a", 10), HXK_OK);
  GnrDisableConnection(conn_);
  GnrTxDispatchStart(Frame(src_, 9), Lif("a"));
  EXPECT_TRUE(Eventually([&] { return GnrDispatchQueueDrained(&conn_->txQueue); }));
  EXPECT_EQ(Received().size(), 2u) << "released, not injected";
}

TEST_F(DispatchTest, OperationsAreCheckedAndKeepTheirLifAlive) {
  ASSERT_EQ(AddLif("a", 10), HXK_OK);
  GnrLif* lif = Lif("a");
  GnrLif* loose = GnrAllocLif(Name("loose").text, 11, kLifTypeVlan);
  ASSERT_NE(loose, nullptr);
  GnrLifIpOp rec{};
  rec.lif = loose;
  struct Case {
    GnrConnection* conn;
    GnrConnOp op;
    GnrLif* lif;
    const void* rec;
    HXK_ReturnStatus want;
  } cases[] = {
      {conn_, static_cast<GnrConnOp>(21), lif, nullptr, HXK_BAD_PARAM},
      {conn_, kOpRefLif, loose, nullptr, HXK_INVALID_HANDLE},  // a LIF with no connection
      {conn_, kOpLifIp, nullptr, &rec, HXK_INVALID_HANDLE},
      {conn_, kOpLifIp, lif, nullptr, HXK_INVALID_HANDLE},      // no record
      {nullptr, kOpTrunkCreate, nullptr, nullptr, HXK_INVALID_HANDLE},
  };
  for (const Case& c : cases) EXPECT_EQ(GnrConnCtrlEnqueue(c.conn, c.op, c.lif, c.rec), c.want) << c.op;
  EXPECT_EQ(loose->refCount.load(), 1u) << "a refused operation takes no reference";
  GnrFreeLif(loose);

  // Queued address work holds the LIF after its removal; the last
  // operation frees it (the heap check at teardown says so).
  rec.lif = lif;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(GnrConnCtrlEnqueue(conn_, kOpLifIp, nullptr, &rec), HXK_OK);
  ASSERT_EQ(GnrRemoveLif(Name("a").text, 1, kLifRemoveByDevice), HXK_OK);
  EXPECT_EQ(Lif("a"), nullptr);
  EXPECT_TRUE(Eventually([&] { return OpsTaken(); }));
}

// Dropping a LIF's overlay reference waits while its neighbour table
// holds any entry or it saw traffic within the last minute, unless it is going
// away. The router port here is no trunk of the overlay, so a drop that is
// attempted fails, is logged and puts the reference back.
class DispatchOverlayTest : public DispatchTest {
 protected:
  void LoadModules() override {
    DispatchTest::LoadModules();
    for (const char* m : {"oznt-swsec", "oznt-bfd"}) Load(m);
    std::string why;
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", "", &why), HXK_OK) << why;
    Load("ozn_gnl2");
  }
};

TEST_F(DispatchOverlayTest, AnOverlayReferenceIsDroppedOnlyWhenTheLifIsIdle) {
  ASSERT_EQ(AddLif("a", 10), HXK_OK);
  GnrLif* lif = Lif("a");
  const GnrArpTable counts = lif->arp;  // its own address is a static entry
  host().advance(std::chrono::seconds(120));
  const uint64_t now = GnrNowSec();
  struct Case {
    const char* what;
    bool held;
    uint32_t statics, dynamics;
    uint64_t lastRx;
    bool detaching;
    bool dropped;
  } cases[] = {
      {"not held", false, 0, 0, 0, false, false},
      {"idle", true, 0, 0, now - 61, false, true},
      {"traffic within a minute", true, 0, 0, now - 60, false, false},
      {"traffic, but detaching", true, 0, 0, now, true, true},
      {"a learnt neighbour", true, 0, 1, 0, false, false},
      {"a static entry while detaching", true, 1, 0, now - 61, true, false},
  };
  for (const Case& c : cases) {
    GnrInstance* inst = Find(1);
    GnrWriteLock(inst->lock);
    lif->flags = (lif->flags & ~(kLifOverlayRef | kLifDetaching)) | (c.held ? kLifOverlayRef : 0) |
                 (c.detaching ? kLifDetaching : 0);
    lif->arp.staticCount = c.statics;
    lif->arp.dynamicCount = c.dynamics;
    lif->lastRx = c.lastRx;
    GnrWriteUnlock(inst->lock);
    const size_t attempts = LogCount("Unable to UNREF network");
    const size_t already = LogCount("Unref'ing a LIF which was already unref-ed");
    ASSERT_EQ(GnrConnCtrlEnqueue(conn_, kOpUnrefLif, lif), HXK_OK) << c.what;
    ASSERT_TRUE(Eventually([&] { return OpsTaken() && lif->refCount.load() == 1; })) << c.what;
    const bool tried = LogCount("Unable to UNREF network") > attempts || !(lif->flags & kLifOverlayRef);
    EXPECT_EQ(c.held && tried, c.dropped) << c.what;
    EXPECT_EQ(LogCount("Unref'ing a LIF which was already unref-ed") > already, !c.held) << c.what;
  }
  GnrInstance* inst = Find(1);
  GnrWriteLock(inst->lock);
  lif->flags &= ~(kLifOverlayRef | kLifDetaching);
  lif->arp.staticCount = counts.staticCount;
  lif->arp.dynamicCount = counts.dynamicCount;
  GnrWriteUnlock(inst->lock);
}

// An IPv6 address added to an overlay LIF with the announce option is told
// to all nodes of its network once, as a decoder reads it; without the
// option, or on a linked LIF, nothing is sent.
TEST_F(DispatchOverlayTest, AnAddedIpv6AddressIsAnnouncedToAllNodes) {
  const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x13, 0x89};
  ASSERT_EQ(GnrAddLif(Name("vx").text, 1, sw_.c_str(), 0, 0, kLifTypeOverlay, 5001, 0, kLifLocal | kLifEmpty,
                      inet_addr("239.1.1.1"), mac, 0),
            HXK_OK);
  GnrLif* lif = Lif("vx");
  ASSERT_NE(lif, nullptr);
  // The port is no trunk here: the LIF is given the network it would take.
  ASSERT_TRUE(Eventually([&] { return OpsTaken(); }));
  ChangeFlags(lif, kLifOverlayRef, 0);
  GnrLifIpOp rec{};
  rec.lif = lif;
  const uint8_t addr[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 1};
  std::memcpy(rec.addr, addr, sizeof addr);
  rec.family = kArpFamilyV6;
  rec.op = kLifIpAdd;
  ASSERT_EQ(GnrConnCtrlEnqueue(conn_, kOpLifIp, nullptr, &rec), HXK_OK);  // no option: silent
  rec.flags = kLifIpOpNaAfterAdd;
  ASSERT_EQ(GnrConnCtrlEnqueue(conn_, kOpLifIp, nullptr, &rec), HXK_OK);
  // The switch sends group reports of its own.
  std::vector<std::vector<uint8_t>> na;
  auto take = [&] {
    for (auto& f : dst_->Take())
      if (f.size() > 54 && f[12] == 0x86 && f[13] == 0xdd && f[54] == kNdAdvert) na.push_back(f);
    return !na.empty();
  };
  ASSERT_TRUE(Eventually(take));
  ChangeFlags(lif, kLifLink, 0);
  ASSERT_EQ(GnrConnCtrlEnqueue(conn_, kOpLifIp, nullptr, &rec), HXK_OK);
  ASSERT_TRUE(Eventually([&] { return OpsTaken() && lif->refCount.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  take();
  ChangeFlags(lif, 0, kLifLink | kLifOverlayRef);
  ASSERT_EQ(na.size(), 1u);
  EXPECT_EQ(na[0].size(), 86u);
  EXPECT_EQ(Dissect(na, {"eth.dst", "eth.src", "ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.type",
                         "icmpv6.nd.na.flag.r", "icmpv6.nd.na.flag.s", "icmpv6.nd.na.flag.o",
                         "icmpv6.nd.na.target_address", "icmpv6.opt.linkaddr", "icmpv6.checksum.status"}),
            "33:33:00:00:00:01;02:00:00:00:13:89;fd00:0:0:50::1;ff02::1;255;136;0;0;0;fd00:0:0:50::1;"
            "02:00:00:00:13:89;1\n");
  EXPECT_EQ(lif->counter[kLifUnsolNaTx], 1u);
  // Gone before the instance, whose deletion would wait on the test's clock.
  ASSERT_EQ(GnrRemoveLif(Name("vx").text, 1, kLifRemoveByDevice), HXK_OK);
  EXPECT_TRUE(Eventually([&] { return Find(1)->lifCount.load() == 0; }));
}

// The accept-multicast setup of a forwarding-mode change waits for each
// connection's portset without the connection lock: the overlay calls the
// router with the portset's side held and then takes that lock (a host's
// tunnel address coming up as the agent syncs after a restart). Holding the
// lock across the wait deadlocked both, and with them the connection's
// queue, whose next LIF never got its overlay reference.
TEST_F(DispatchTest, TheMulticastFilterSetupWaitsForThePortsetOutsideTheConnectionLock) {
  hxk_Portset* held = nullptr;
  ASSERT_EQ(hxk_PortsetAcquireByPortID(conn_->portId, 1, &held), HXK_OK);
  std::atomic<bool> done{false};
  std::thread setup([&] {
    hxk::Host::Scope scope(host());
    GnrFRPInitialize(0);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done) << "the setup waits for the portset";
  GnrWriteLock(gnrConnectionLock);
  GnrWriteUnlock(gnrConnectionLock);
  hxk_PortsetRelease(held);
  setup.join();
  EXPECT_TRUE(done);
  GnrFRPInitialize(1);
}

TEST_F(DispatchTest, DeferredDetachesCompleteInTheOrderQueued) {
  const std::vector<std::string> order = {"c", "a", "d", "b"};
  for (uint32_t i = 0; i < order.size(); ++i)
    ASSERT_EQ(GnrAddLif(Name(order[i]).text, 1, sw_.c_str(), 0, 0, kLifTypeVlan, 20 + i, 0, kLifLocal | kLifEmpty, 0,
                        GNR_COMMON_VMAC, 0),
              HXK_OK);
  GnrInstance* inst = Find(1);
  // As a detach that waits for the dispatcher leaves them: unnamed, queued.
  GnrWriteLock(inst->lock);
  for (const std::string& n : order) {
    GnrLif* lif = GnrGetLifByName(Name(n).text, inst);
    ASSERT_NE(lif, nullptr);
    lif->flags |= kLifDetaching;
    ASSERT_EQ(GnrConnCtrlEnqueue(conn_, kOpDetachLif, lif), HXK_OK);
  }
  GnrWriteUnlock(inst->lock);
  ASSERT_TRUE(Eventually([&] { return inst->lifCount.load() == 0; }));
  EXPECT_EQ(conn_->lifCount.load(), 0u);
  std::vector<std::string> done;
  for (const std::string& line : host().logLines())
    if (line.find("] Detach complete") != std::string::npos)
      for (const std::string& n : order)
        if (line.find(",L:" + n + ",") != std::string::npos) done.push_back(n);
  EXPECT_EQ(done, order);
}

TEST_F(DispatchTest, AConnectionDeletedWithWorkQueuedRunsAndReleasesIt) {
  ASSERT_EQ(AddLif("a", 10), HXK_OK);
  GnrLif* lif = Lif("a");
  GnrLifIpOp rec{};
  rec.lif = lif;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(GnrConnCtrlEnqueue(conn_, kOpLifIp, nullptr, &rec), HXK_OK);
  for (uint8_t i = 0; i < 100; ++i) GnrDispatchQueueAppend(&conn_->txQueue, Frame(src_, i));
  ASSERT_EQ(GnrRemoveLif(Name("a").text, 1, kLifRemoveByDevice), HXK_OK);
  ASSERT_EQ(GnrConnectionInfoDelete(sw_.c_str()), HXK_OK);
  EXPECT_EQ(gnrNumConnections, 0u);
  EXPECT_EQ(LogCount("SYS:Exiting GnrTxDispatcher thread for Port "), 1u);
  EXPECT_EQ(LogCount("SYS:Exiting GnrTxDataPktDispatcher thread for Port "), 1u);
  // Every record, its LIF and every packet went back to the heap.
}

}  // namespace
}  // namespace gnrbtest
