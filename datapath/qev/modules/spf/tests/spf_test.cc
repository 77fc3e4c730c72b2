// The service path module on one switch: instances and port records from
// switch properties, tagged packets steered through service VMs and back,
// the two packet-attribute exports, the device and the live-upgrade hook.
#include <sys/mman.h>

#include "rtm_client.h"
#include "spf_fixture.h"

namespace spftest {
namespace {

// Guest counter numbers (from 1) of one direction block.
enum { kRx = 1, kSteered, kReturned, kUntagged, kPassed, kDropped, kCopied, kCopyFail, kReserved, kBadFlags,
       kSvcTxFail, kInSpfFail, kRestoreFail, kDirMismatch };

const Mac kSpG = {0x02, 0xaa, 0, 0, 0, 0x01};
const Mac kSpG2 = {0x02, 0xaa, 0, 0, 0, 0x02};

TEST_F(SpfTest, InstancesAndPortsFollowTheirProperties) {
  hxk_PortID g = AddVm("guest", 1), g2 = AddVm("guest2", 2), s = AddVm("svm", 3);
  // Only "true" turns the service path on; without it no port is configured.
  EXPECT_EQ(Enable("false"), HXK_NOT_SUPPORTED);
  EXPECT_NE(MakeGuest(g, kSpG), HXK_OK);
  EXPECT_EQ(LogCount("where portset isn't configured"), 1u);
  // A portset of another class got no clients when the module loaded.
  EXPECT_EQ(LogCount("Skipping GNS prop registration for portset class hostswitch"), 1u);
  EXPECT_EQ(Ioctl(SPF_CMD_PORT_LIST, NameRec("vs1"), 4).status, HXK_NOT_FOUND);
  EXPECT_EQ(Enable(), HXK_OK);
  EXPECT_EQ(Enable(), HXK_OK);
  EXPECT_EQ(LogCount("SPF is already configured on ps vs1"), 1u);

  // A service-path MAC must be a full MAC text.
  for (const char* bad : {"02:aa:00:00:01", "02:aa:00:00:00:zz", "02aa00000001xxxxx"}) {
    host().clearLog();
    ASSERT_EQ(SetSpMac(g, bad), HXK_OK);
    EXPECT_EQ(PortProp(g, "com.talvor.ozn.spf.gvm"), HXK_BAD_PARAM) << bad;
    EXPECT_EQ(LogCount("Expect human readable MAC format"), 1u) << bad;
  }
  EXPECT_EQ(spfPort_, 0u);
  // The first configured port connects the service-path port.
  ASSERT_EQ(MakeGuest(g, kSpG), HXK_OK);
  ASSERT_NE(spfPort_, 0u);
  EXPECT_EQ(LogCount("Connected spfPort"), 1u);
  ASSERT_EQ(MakeGuest(g2, kSpG2), HXK_OK);
  ASSERT_EQ(MakeService(s), HXK_OK);
  EXPECT_EQ(LogCount("Connected spfPort"), 1u);
  // A port is a guest or a service, never both.
  EXPECT_EQ(MakeGuest(s, {0x02, 0xaa, 0, 0, 0, 9}), HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("SVM already configured on port"), 1u);
  EXPECT_EQ(MakeService(g), HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("Guest VM already configured on port"), 1u);

  // Two guests and a service: four ports with the service-path port.
  Reply count = Ioctl(SPF_CMD_PORT_LIST, NameRec("vs1"), 4);
  ASSERT_EQ(count.status, HXK_OK);
  EXPECT_EQ(U32(count.out, 0), 4u);
  Bytes offer(36, 0);
  offer[0] = 1;
  EXPECT_EQ(Ioctl(SPF_CMD_PORT_LIST, NameRec("vs1"), 36, offer).status, HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("Provided 1 port entries while 4 have to be reported"), 1u);
  offer[0] = 4;
  EXPECT_EQ(Ioctl(SPF_CMD_PORT_LIST, NameRec("vs1"), 32, offer).status, HXK_BAD_PARAM);
  Reply list = Ioctl(SPF_CMD_PORT_LIST, NameRec("vs1"), 36, offer);
  ASSERT_EQ(list.status, HXK_OK);
  EXPECT_EQ(list.hdr.outLen, 36u);
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  for (uint32_t i = 0; i < U32(list.out, 0); ++i) entries.emplace_back(U32(list.out, 4 + 8 * i), U32(list.out, 8 + 8 * i));
  EXPECT_EQ(entries, (std::vector<std::pair<uint32_t, uint32_t>>{{0, spfPort_}, {1, g}, {1, g2}, {2, s}}));

  // The instance stays while ports use it, and the switch keeps the value.
  EXPECT_EQ(hxk_GNSHostPropClear("vs1", "com.talvor.ozn.spf.enabled"), HXK_BUSY);
  EXPECT_EQ(LogCount("Some ports are still in use: 2 clients and 1 services"), 1u);
  EXPECT_EQ(LogCount("Failed to clear marrow property"), 1u);
  for (hxk_PortID p : {g, g2}) EXPECT_EQ(hxk_GNSPortDataClear(p, "com.talvor.ozn.spf.gvm"), HXK_OK);
  EXPECT_EQ(hxk_GNSPortDataClear(s, "com.talvor.ozn.spf.svm"), HXK_OK);
  EXPECT_EQ(hxk_GNSHostPropClear("vs1", "com.talvor.ozn.spf.enabled"), HXK_OK);
  hxk_PortID gone = 0;
  EXPECT_EQ(hxk_PortFindByGNSPortID(kGnsId, kSpfZvPort, &gone), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("Disconnected spfPort"), 1u);
}

// A guest's tagged frame for the peer visits each service VM in turn with
// its own addresses, and reaches the peer unchanged after the last one.
TEST_F(SpfTest, TaggedFramesVisitOneAndTwoServiceVms) {
  hxk_PortID g = AddVm("guest", 1), peer = AddVm("peer", 2), s1 = AddVm("svm1", 3), s2 = AddVm("svm2", 4);
  ASSERT_EQ(Enable(), HXK_OK);
  ASSERT_EQ(MakeGuest(g, kSpG), HXK_OK);
  ASSERT_EQ(MakeService(s1), HXK_OK);
  ASSERT_EQ(MakeService(s2), HXK_OK);
  Stub* first = Classify(g, kSpG, VmMac(3));
  Stub* out1 = Proxy(s1, kSpG, kSpfMac);
  Proxy(s2, kSpG, kSpfMac);
  const Bytes frame = Frame(VmMac(2), VmMac(1), kTaggedType);

  for (int hops : {1, 2}) {
    SCOPED_TRACE(hops);
    out1->tag.nextHop = hops == 1 ? kSpfMac : VmMac(4);
    Send(g, {frame});
    std::vector<Bytes> at1 = Got(s1);
    ASSERT_EQ(at1.size(), 1u);
    EXPECT_EQ(at1[0], frame);
    EXPECT_TRUE(Got(peer).empty());
    Send(s1, at1);
    if (hops == 2) {
      std::vector<Bytes> at2 = Got(s2);
      ASSERT_EQ(at2.size(), 1u);
      EXPECT_EQ(at2[0], frame);
      Send(s2, at2);
    }
    std::vector<Bytes> atPeer = Got(peer);
    ASSERT_EQ(atPeer.size(), 1u);
    EXPECT_EQ(atPeer[0], frame);
  }
  EXPECT_EQ(Gvm(g, 0, kRx), 2u);
  EXPECT_EQ(Gvm(g, 0, kSteered), 2u);
  EXPECT_EQ(Gvm(g, 0, kReturned), 2u);
  EXPECT_EQ(Gvm(g, 0, kPassed), 2u);
  EXPECT_EQ(Gvm(g, 0, kDropped), 0u);
  EXPECT_EQ(SpfPortStat(1), 2u);  // steeredSentPkts
  EXPECT_EQ(SpfPortStat(3), 2u);  // returnRxPkts
  EXPECT_EQ(Svm(s1, 1), 2u);      // fromSvmPkts
  EXPECT_EQ(Svm(s1, 2), 2u);      // fromSvmForwardedPkts
  EXPECT_EQ(Svm(s1, 9), 2u);      // toSvmRestoredPkts
  EXPECT_EQ(Svm(s2, 9), 1u);

  // Untagged frames go their own way, untouched.
  const Bytes arp = Frame(VmMac(2), VmMac(1), 0x0806);
  Send(g, {arp});
  EXPECT_EQ(Got(peer), std::vector<Bytes>{arp});
  EXPECT_TRUE(Got(s1).empty());
  EXPECT_EQ(Gvm(g, 0, kUntagged), 1u);
  EXPECT_EQ(Gvm(g, 0, kPassed), 3u);
  (void)first;
}

// A frame on its way to the guest is steered from the guest's output chain
// and, back from the service VM, ends the guest's output chain.
TEST_F(SpfTest, FramesForTheGuestSteeredFromItsOutputChain) {
  hxk_PortID g = AddVm("guest", 1), peer = AddVm("peer", 2), s1 = AddVm("svm1", 3);
  ASSERT_EQ(Enable(), HXK_OK);
  ASSERT_EQ(MakeGuest(g, kSpG), HXK_OK);
  ASSERT_EQ(MakeService(s1), HXK_OK);
  const uint8_t out = SPF_DIR_OUTPUT << 3;
  AddStub(g, HXK_IOCHAIN_OUTPUT, "PELIX_GVM_OUTPUT_PRE", Tagging{VmMac(3), Meta(out, kSpG)}, true);
  Proxy(s1, kSpG, kSpfMac, out);
  const Bytes frame = Frame(VmMac(1), VmMac(2), kTaggedType);
  Send(peer, {frame});
  EXPECT_TRUE(Got(g).empty());
  std::vector<Bytes> at1 = Got(s1);
  ASSERT_EQ(at1, std::vector<Bytes>{frame});
  Send(s1, at1);
  EXPECT_EQ(Got(g), std::vector<Bytes>{frame});
  EXPECT_EQ(Gvm(g, 1, kRx), 1u);
  EXPECT_EQ(Gvm(g, 1, kSteered), 1u);
  EXPECT_EQ(Gvm(g, 1, kReturned), 1u);
  EXPECT_EQ(Gvm(g, 1, kPassed), 1u);
  EXPECT_EQ(Gvm(g, 0, kRx), 0u);
}

// Ports that go away take their switch properties without a clear; their
// records go with them, so the service path can be switched off after.
TEST_F(SpfTest, RecordsOfDisconnectedPortsGoWithThem) {
  hxk_PortID g = AddVm("guest", 1), s1 = AddVm("svm1", 3);
  ASSERT_EQ(Enable(), HXK_OK);
  ASSERT_EQ(MakeGuest(g, kSpG), HXK_OK);
  ASSERT_EQ(MakeService(s1), HXK_OK);
  for (hxk_PortID p : {g, s1}) hxk::net::Switch::Get().DisconnectPort(p);
  ports_.clear();
  host().drainEvents();
  OZN_RCUDomainBarrier();
  Reply count = Ioctl(SPF_CMD_PORT_LIST, NameRec("vs1"), 4);
  ASSERT_EQ(count.status, HXK_OK);
  EXPECT_EQ(U32(count.out, 0), 1u);
  EXPECT_EQ(hxk_GNSHostPropClear("vs1", "com.talvor.ozn.spf.enabled"), HXK_OK);
}

// Frames tagged with reserved flag bits or the wrong direction never leave
// the guest; only their own counters move.
TEST_F(SpfTest, FramesWithReservedFlagsOrAnotherDirectionDropped) {
  hxk_PortID g = AddVm("guest", 1), peer = AddVm("peer", 2), s1 = AddVm("svm1", 3);
  ASSERT_EQ(Enable(), HXK_OK);
  ASSERT_EQ(MakeGuest(g, kSpG), HXK_OK);
  ASSERT_EQ(MakeService(s1), HXK_OK);
  Stub* tagger = Classify(g, kSpG, VmMac(3));
  struct Case {
    uint8_t flags;
    int counter;
  };
  uint64_t want[15] = {};
  for (Case c : {Case{0x08 | 0x40, kBadFlags}, Case{0x08 | 0x80, kBadFlags}, Case{0x10, kDirMismatch},
                 Case{0x00, kDirMismatch}}) {
    SCOPED_TRACE(c.flags);
    tagger->tag.meta[8] = c.flags;
    Send(g, {Frame(VmMac(2), VmMac(1), kTaggedType)});
    EXPECT_TRUE(Got(s1).empty());
    EXPECT_TRUE(Got(peer).empty());
    ++want[c.counter];
    EXPECT_EQ(Gvm(g, 0, c.counter), want[c.counter]);
  }
  EXPECT_EQ(Gvm(g, 0, kDropped), 4u);
  EXPECT_EQ(Gvm(g, 0, kSteered), 0u);
  // Reserved bits on the way back from a service VM are dropped there too.
  tagger->tag.meta[8] = SPF_DIR_INPUT << 3;
  Proxy(s1, kSpG, kSpfMac, (SPF_DIR_INPUT << 3) | 0x40);
  Send(g, {Frame(VmMac(2), VmMac(1), kTaggedType)});
  Send(s1, Got(s1));
  EXPECT_TRUE(Got(peer).empty());
  EXPECT_EQ(Svm(s1, 5), 1u);  // fromSvmBadFlagsPkts
  EXPECT_EQ(Svm(s1, 3), 1u);  // fromSvmDroppedPkts

  // A tagged frame put out to a service VM it is not addressed to.
  hxk_Pkt* p = hxk::net::PacketFromBytes(Frame(VmMac(2), VmMac(1), kTaggedType));
  Bytes m = Meta(SPF_DIR_INPUT << 3, kSpG);
  ASSERT_EQ(attrSet_(p, VmMac(2).data(), m.data(), 24), HXK_OK);
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, p);
  hxk_PortOutput(s1, &l, 1);
  EXPECT_TRUE(Got(s1).empty());
  EXPECT_EQ(Svm(s1, 13), 1u);  // toSvmRestoreFailPkts
  EXPECT_EQ(LogCount("Failed restore original packet on port"), 1u);
}

// A guest frame whose header is not mapped is steered from a private copy;
// with the service-path port blocked the steered frames are dropped and the
// untagged ones still pass.
TEST_F(SpfTest, CopiesShortHeadersAndDropsWhileTheServicePathPortIsBlocked) {
  hxk_PortID g = AddVm("guest", 1), peer = AddVm("peer", 2), s1 = AddVm("svm1", 3);
  ASSERT_EQ(Enable(), HXK_OK);
  ASSERT_EQ(MakeGuest(g, kSpG), HXK_OK);
  ASSERT_EQ(MakeService(s1), HXK_OK);
  Classify(g, kSpG, VmMac(3));
  const Bytes frame = Frame(VmMac(2), VmMac(1), kTaggedType);
  Send(g, {frame}, 8);
  EXPECT_EQ(Got(s1), std::vector<Bytes>{frame});
  EXPECT_EQ(Gvm(g, 0, kCopied), 1u);

  ASSERT_EQ(hxk_PortBlock(spfPort_), HXK_OK);
  const Bytes arp = Frame(VmMac(2), VmMac(1), 0x0806);
  Send(g, {frame, arp, frame});
  EXPECT_TRUE(Got(s1).empty());
  EXPECT_EQ(Got(peer), std::vector<Bytes>{arp});
  EXPECT_EQ(SpfPortStat(2), 2u);  // steeredDroppedPkts
  EXPECT_EQ(SpfPortStat(1), 1u);
  EXPECT_EQ(LogCount("is blocked, dropping packets"), 1u);
  ASSERT_EQ(hxk_PortUnblock(spfPort_), HXK_OK);
}

// Returned frames of guests A, A, B, A are put back in three calls, each
// into its own guest's chain after the module's element.
TEST_F(SpfTest, ReturnedFramesGoBackInRunsPerGuest) {
  hxk_PortID a = AddVm("guestA", 1), b = AddVm("guestB", 5), peer = AddVm("peer", 2), s1 = AddVm("svm1", 3);
  ASSERT_EQ(Enable(), HXK_OK);
  ASSERT_EQ(MakeGuest(a, kSpG), HXK_OK);
  ASSERT_EQ(MakeGuest(b, kSpG2), HXK_OK);
  ASSERT_EQ(MakeService(s1), HXK_OK);
  // Counts the lists that reach each guest's chain after the module's element.
  struct Calls {
    int lists = 0;
    int pkts = 0;
  };
  static std::map<hxk_PortID, Calls> calls;
  calls.clear();
  auto counter = [](hxk_IOChainHandle, hxk_PortID port, hxk_PktList* l, void*) -> HXK_ReturnStatus {
    calls[port].lists++;
    calls[port].pkts += static_cast<int>(hxk_PktListGetCount(l));
    return HXK_OK;
  };
  for (hxk_PortID p : {a, b}) InsertElement(p, HXK_IOCHAIN_INPUT, "PELIX_GVM_INPUT_POST", counter, nullptr);
  // The service VM sends the four frames as one burst; the proxy tags each
  // with the guest its source names.
  struct ByGuest {
    static HXK_ReturnStatus Fn(hxk_IOChainHandle, hxk_PortID, hxk_PktList* l, void* priv) {
      auto* t = static_cast<SpfTest*>(priv);
      hxk_PktListIter it;
      for (hxk_PktListIterStart(l, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
        hxk_Pkt* p = hxk_PktListIterGetPkt(&it);
        uint8_t src = 0;
        hxk_PktCopyBytesOut(&src, 1, 11, p);
        Bytes m = Meta(SPF_DIR_INPUT << 3, src == 1 ? kSpG : kSpG2);
        t->attrSet_(p, kSpfMac.data(), m.data(), 24);
      }
      return HXK_OK;
    }
  };
  InsertElement(s1, HXK_IOCHAIN_INPUT, "PELIX_PROXY_INPUT", ByGuest::Fn, this);

  const Bytes fa = Frame(VmMac(2), VmMac(1), kTaggedType, 1), fb = Frame(VmMac(2), VmMac(5), kTaggedType, 2);
  Send(s1, {fa, fa, fb, fa});
  EXPECT_EQ(calls[a].lists, 2);
  EXPECT_EQ(calls[a].pkts, 3);
  EXPECT_EQ(calls[b].lists, 1);
  EXPECT_EQ(calls[b].pkts, 1);
  EXPECT_EQ(Got(peer), (std::vector<Bytes>{fa, fa, fb, fa}));
  EXPECT_EQ(Gvm(a, 0, kReturned), 3u);
  EXPECT_EQ(Gvm(b, 0, kReturned), 1u);

  // A key no guest has is dropped at the service-path port.
  hxk_GNSPortDataClear(b, "com.talvor.ozn.spf.gvm");
  Send(s1, {fb});
  EXPECT_TRUE(Got(peer).empty());
  EXPECT_EQ(SpfPortStat(8), 1u);  // returnNoGuestPkts
  EXPECT_EQ(LogCount("Could not find original vnic for mac 02:aa:00:00:00:02"), 1u);

  // A guest still in the table whose port no longer names it (its removal
  // half done): the whole run counts as unconfigured, not as without guest.
  constexpr uint32_t kRecordSlot = 11;  // the port slot naming the module's record of the port
  uint64_t record = 0;
  ASSERT_EQ(ozn_PortVoltaliteDataGet(a, kRecordSlot, &record), HXK_OK);
  ASSERT_EQ(ozn_PortVoltaliteDataSet(a, kRecordSlot, 0, nullptr), HXK_OK);
  Send(s1, {fa, fa});
  ASSERT_EQ(ozn_PortVoltaliteDataSet(a, kRecordSlot, record, nullptr), HXK_OK);  // the property's removal frees it
  EXPECT_TRUE(Got(peer).empty());
  EXPECT_EQ(SpfPortStat(5), 2u);  // returnUnconfiguredPkts
  EXPECT_EQ(SpfPortStat(8), 1u);
  EXPECT_EQ(SpfPortStat(4), 3u);  // returnDroppedPkts
  EXPECT_EQ(LogCount("is unconfigured"), 1u);
}

TEST_F(SpfTest, ServicePathAttributeAndItsTwoExports) {
  const Mac hop = {0x02, 0xbb, 1, 2, 3, 4};
  const Bytes meta = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
  hxk_Pkt* p = hxk::net::PacketFromBytes(Frame(VmMac(2), VmMac(1), kTaggedType));
  uint8_t *mac = reinterpret_cast<uint8_t*>(1), *m = reinterpret_cast<uint8_t*>(1);
  uint8_t len = 77;
  // No data yet: the core's look-up status, and nothing written.
  EXPECT_NE(attrGetRef_(p, &mac, &m, &len), HXK_OK);
  EXPECT_EQ(len, 77);
  EXPECT_EQ(mac, reinterpret_cast<uint8_t*>(1));
  for (uint8_t bad : {0, 25}) {
    EXPECT_EQ(attrSet_(p, hop.data(), meta.data(), bad), HXK_BAD_PARAM) << int(bad);
    EXPECT_NE(attrGetRef_(p, &mac, &m, &len), HXK_OK);
  }
  EXPECT_EQ(attrSet_(p, nullptr, meta.data(), 8), HXK_BAD_PARAM);
  EXPECT_EQ(attrGetRef_(p, &mac, &m, nullptr), HXK_BAD_PARAM);

  ASSERT_EQ(attrSet_(p, hop.data(), meta.data(), 24), HXK_OK);
  // A shorter set later clears what the longer one left.
  ASSERT_EQ(attrSet_(p, hop.data(), meta.data(), 8), HXK_OK);
  ASSERT_EQ(attrGetRef_(p, &mac, &m, &len), HXK_OK);
  EXPECT_EQ(len, 24);
  EXPECT_EQ(Mac(std::to_array<uint8_t, 6>({mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]})), hop);
  EXPECT_EQ(Bytes(m, m + 8), Bytes(meta.begin(), meta.begin() + 8));
  EXPECT_EQ(Bytes(m + 8, m + 24), Bytes(16, 0));
  uint8_t* spf = nullptr;
  ASSERT_EQ(ozn_PktGetSpfData(p, &spf), HXK_OK);
  EXPECT_EQ(mac, spf + 6);
  EXPECT_EQ(m, spf + 12);
  EXPECT_EQ(Bytes(spf, spf + 6), Bytes(6, 0));
  EXPECT_EQ(spf[36], 0);
  // The references write the packet's own data.
  m[8] = 0x10;
  EXPECT_EQ(spf[20], 0x10);
  hxk_PktRelease(p);
}

// The module's code before its init_module ran: it has no log handles yet,
// and its lines go to the host's plain log.
class SpfWithoutLogsTest : public SpfTest {
 protected:
  void LoadSpf() override {
    module_ = dlopen(HXK_MODULE_DIR "/oznt-spf.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (module_) dlclose(module_);
    SpfTest::TearDown();
  }
  void* module_ = nullptr;
};

TEST_F(SpfWithoutLogsTest, PacketPathWritesNoTracesWithoutALogHandle) {
  hxk_Pkt* p = hxk::net::PacketFromBytes(Frame(VmMac(2), VmMac(1), kTaggedType));
  uint8_t *mac = nullptr, *m = nullptr;
  uint8_t len = 0;
  for (int i = 0; i < 3; ++i) EXPECT_NE(attrGetRef_(p, &mac, &m, &len), HXK_OK);
  EXPECT_EQ(LogCount("Could not get SPF data from pkt"), 0u);
  // Errors still reach the plain log.
  EXPECT_EQ(attrGetRef_(p, &mac, &m, nullptr), HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("Invalid args to SPF pkt attr"), 1u);
  hxk_PktRelease(p);
}

TEST_F(SpfTest, DeviceFrameRefusesBadRequests) {
  hxk_PortID g = AddVm("guest", 1), s = AddVm("svm", 3);
  ASSERT_EQ(Enable(), HXK_OK);
  ASSERT_EQ(MakeGuest(g, kSpG), HXK_OK);
  ASSERT_EQ(MakeService(s), HXK_OK);
  struct Case {
    const char* what;
    uint32_t cmd;
    Bytes in;
    uint32_t outLen;
    HXK_ReturnStatus want;
  };
  const Case cases[] = {
      {"unknown command", 0x3000, NameRec("vs1"), 64, HXK_INVALID_IOCTL},
      {"short query input", SPF_CMD_SPFPORT_STATS, Bytes(100, 0), 64, HXK_BAD_PARAM},
      {"short query output", SPF_CMD_GVM_STATS, PortRec(g), 223, HXK_BAD_PARAM},
      {"query without output", SPF_CMD_SVM_STATS, PortRec(s), 0, HXK_BAD_PARAM},
      {"short plumb", SPF_CMD_PLUMB, Bytes(193, 0), 0, HXK_BAD_PARAM},
      {"guest stats of a service", SPF_CMD_GVM_STATS, PortRec(s), 224, HXK_NOT_FOUND},
      {"service stats of a guest", SPF_CMD_SVM_STATS, PortRec(g), 104, HXK_NOT_FOUND},
      {"plumb without MAC", SPF_CMD_PLUMB, NameRec(kGnsId, "spfPortX", "02:00:00"), 0, HXK_BAD_PARAM},
      {"unplumb of an unknown port", SPF_CMD_UNPLUMB, NameRec(kGnsId, "nope"), 0, HXK_NOT_FOUND},
  };
  for (const Case& c : cases) {
    Reply r = Ioctl(c.cmd, c.in, c.outLen);
    EXPECT_EQ(r.status, c.want) << c.what;
    // Nothing comes back on failure.
    EXPECT_EQ(r.hdr.outLen, c.outLen) << c.what;
    EXPECT_EQ(r.out, Bytes(c.outLen, 0)) << c.what;
  }
  EXPECT_EQ(LogCount("Wrong data length[100/64] for query command"), 1u);
  EXPECT_EQ(LogCount("Wrong dataIn length[193] for query command"), 1u);

  // Longer input is cut to the record and the header says so; a longer
  // output comes back zero past the counters with its own length.
  Bytes big = NameRec("vs1");
  big.resize(500, 0x41);
  Reply r = Ioctl(SPF_CMD_SPFPORT_STATS, big, 100);
  ASSERT_EQ(r.status, HXK_OK);
  EXPECT_EQ(r.hdr.inLen, 194u);
  EXPECT_EQ(r.hdr.outLen, 100u);
  EXPECT_EQ(Bytes(r.out.begin() + 64, r.out.end()), Bytes(36, 0));

  // Pointers into nothing: the header, the input record.
  void* hole = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(hole, MAP_FAILED);
  int fd = hxku_open("/dev/ozn-spf", 0);
  ASSERT_GE(fd, 0);
  EXPECT_LT(hxku_ioctl(fd, SPF_CMD_SPFPORT_STATS, hole), 0);
  EXPECT_NE(hxku_last_status(), HXK_OK);
  Bytes out(64, 0);
  SPF_DevHeader hdr{194, 64, reinterpret_cast<uint64_t>(hole), reinterpret_cast<uint64_t>(out.data())};
  EXPECT_LT(hxku_ioctl(fd, SPF_CMD_SPFPORT_STATS, &hdr), 0);
  EXPECT_EQ(hxku_last_status(), HXK_INVALID_ADDRESS);
  EXPECT_EQ(hdr.outLen, 64u);
  hxku_close(fd);
  munmap(hole, 4096);
}

TEST_F(SpfTest, PlumbAndUnplumbTheServicePathPortByHand) {
  hxk_PortID g = AddVm("guest", 1);
  ASSERT_EQ(Enable(), HXK_OK);
  ASSERT_EQ(MakeGuest(g, kSpG), HXK_OK);
  ASSERT_NE(spfPort_, 0u);
  // Unplumbing disconnects the instance's port; a second time there is none.
  Reply un = Ioctl(SPF_CMD_UNPLUMB, NameRec(kGnsId, kSpfZvPort), 0);
  EXPECT_EQ(un.status, HXK_OK);
  hxk_PortID p = 0;
  EXPECT_EQ(hxk_PortFindByGNSPortID(kGnsId, kSpfZvPort, &p), HXK_NOT_FOUND);
  // Plumbing connects a port, without making it the instance's.
  Reply pl = Ioctl(SPF_CMD_PLUMB, NameRec(kGnsId, kSpfZvPort, "02:53:50:46:00:01"), 0);
  EXPECT_EQ(pl.status, HXK_OK);
  ASSERT_EQ(hxk_PortFindByGNSPortID(kGnsId, kSpfZvPort, &p), HXK_OK);
  EXPECT_EQ(Ioctl(SPF_CMD_UNPLUMB, NameRec(kGnsId, kSpfZvPort), 0).status, HXK_BAD_PARAM);
  hxk_GNSDisconnectZVPort(p);
}

// The live-upgrade module's events as it posts them.
HXK_ReturnStatus FakeRegister(uint32_t, const char* name, const RTM_ClientOps* ops, void** handle);
HXK_ReturnStatus FakeUnregister(void*);
std::string gRegisteredName;
const RTM_ClientOps* gRegisteredOps;
int gUnregisters;
// Every client module hears the events; only this module's calls count.
int gOtherClient;
HXK_ReturnStatus FakeRegister(uint32_t, const char* name, const RTM_ClientOps* ops, void** handle) {
  if (std::string(name) != "oznt-spf") {
    *handle = &gOtherClient;
    return HXK_OK;
  }
  gRegisteredName = name;
  gRegisteredOps = ops;
  *handle = &gRegisteredName;
  return HXK_OK;
}
HXK_ReturnStatus FakeUnregister(void* handle) {
  if (handle == &gRegisteredName) ++gUnregisters;
  return HXK_OK;
}

TEST_F(SpfTest, LiveUpgradeGivesUpTheDeviceBeforeDualLoad) {
  gRegisteredOps = nullptr;
  gUnregisters = 0;
  auto post = [&](uint32_t version, uint8_t op, uint32_t build) {
    RTMEventOps ev{};
    ev.version = version;
    ev.moduleID = 0;
    ev.op = op;
    ev.fn = op == RTM_OP_REGISTER ? reinterpret_cast<void*>(FakeRegister) : reinterpret_cast<void*>(FakeUnregister);
    ev.build = build;
    ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
    host().drainEvents();
  };
  post(2, RTM_OP_REGISTER, OZN_BUILD_NUMBER);
  EXPECT_EQ(LogCount("Warning: SPF: Unsupported RTM version: 2"), 1u);
  post(1, RTM_OP_UNREGISTER, OZN_BUILD_NUMBER);
  EXPECT_EQ(LogCount("Client: oznt-spf not registered with RTM, SKIP unregister"), 1u);
  EXPECT_EQ(gUnregisters, 0);
  post(1, RTM_OP_REGISTER, OZN_BUILD_NUMBER + 1);
  EXPECT_EQ(LogCount("Skip registration for oznt-spf"), 1u);
  EXPECT_EQ(gRegisteredOps, nullptr);

  post(1, RTM_OP_REGISTER, OZN_BUILD_NUMBER);
  ASSERT_NE(gRegisteredOps, nullptr);
  EXPECT_EQ(gRegisteredName, "oznt-spf");
  EXPECT_EQ(gRegisteredOps->save, nullptr);
  EXPECT_EQ(gRegisteredOps->flags, 0u);
  ASSERT_NE(gRegisteredOps->preDualLoad, nullptr);
  // Before the call the name is taken; after it another instance gets it.
  static const hxk_CharDevOps ops = {};
  hxk_CharDev dev = nullptr;
  EXPECT_NE(hxk_CharDevRegister(0, "ozn-spf", &ops, nullptr, 0, &dev), HXK_OK);
  EXPECT_EQ(gRegisteredOps->preDualLoad(nullptr), HXK_OK);
  EXPECT_EQ(LogCount("SPFRtmPreDualLoad for oznt-spf"), 1u);
  ASSERT_EQ(hxk_CharDevRegister(0, "ozn-spf", &ops, nullptr, 0, &dev), HXK_OK);
  hxk_CharDevUnregister(dev);
  post(1, RTM_OP_UNREGISTER, OZN_BUILD_NUMBER);
  EXPECT_EQ(gUnregisters, 1);
}

}  // namespace
}  // namespace spftest
