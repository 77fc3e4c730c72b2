// Live upgrade in process: one router saves its state through the
// runtime-state module's operations, a second one loaded for the upgrade
// takes it, and the device shows the same tables; saved states whose
// sections or counts run past their bytes are refused before anything is
// restored.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "gnr_hxklink.h"
#include "gnr_rtm.h"
#include "gnrb_channel_tables_fixture.h"
#include "gnrb_dev_call.h"
#include "gnrb_request.h"
#include "gnrb_rtm_registrar.h"
#include "hxk/event.h"
#include "hxk/port.h"
#include "hxk/portset_class.h"

extern std::atomic<uint64_t> gnrRtmRefused;

namespace gnrbtest {
namespace {

constexpr uint32_t kBlue = 0x1001;
constexpr uint32_t kThisBuild = 15945993;
constexpr uint8_t kPeerMac[6] = {0x00, 0x50, 0x56, 0x01, 0x02, 0x03};
constexpr uint8_t kPeerMac6[6] = {0x00, 0x50, 0x56, 0x01, 0x02, 0x06};
// Device request offsets of the receiver commands: the group, the LIF.
constexpr uint32_t kReqGroup = 64, kReqRcvrLif = 80;
constexpr uint32_t kLocalRcvrRecLen = 88, kLocalRcvrTimesAt = 72;
const char* const kGroups[] = {"239.1.1.1", "239.1.1.2"};

// UPDATE with an Mcast UPDATE enabling multicast routing for 0x1001 in
// domain 11223344-...-bbccddeef001 over 239.0.0.0/8, query interval 125,
// response time 10.
//   Mcast UPDATE: type 29 | length 68 | domain id text (48) | instance |
//                 enable | group | prefix length | 3 x u16
const std::string kMcastOnBlue = "0004 0048 001d 0044 " +
                                 ozn::testing::ToHex(std::string("11223344-5566-7788-99aa-bbccddeef001") +
                                                     std::string(12, '\0')) +
                                 " 00001001 01 ef000000 08 007d 000a 0000";

RTMEventOps Event(uint8_t op, uint32_t build = kThisBuild, uint32_t version = RTM_VERSION_DUALLOAD) {
  RTMEventOps ev{};
  ev.version = version;
  ev.op = op;
  ev.fn = op == RTM_OP_REGISTER ? reinterpret_cast<void*>(FakeRtmRegister) : reinterpret_cast<void*>(FakeRtmUnregister);
  ev.build = build;
  return ev;
}

Bytes U32(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
void Append(Bytes* to, const Bytes& b) { to->insert(to->end(), b.begin(), b.end()); }
Bytes Section(uint32_t type, const Bytes& data) {
  Bytes s = U32(type);
  Append(&s, U32(static_cast<uint32_t>(data.size())));
  Append(&s, data);
  return s;
}

class RtmTest : public GnrChannelTablesTest {
 protected:
  // The restore's barrier waits on the clock while the dispatchers drain.
  void Configure(hxk::HostConfig& config) override { config.manualClock = false; }
  void LoadModules() override {
    GnrChannelTablesTest::LoadModules();
    Load("ozn-vswitch");
  }
  void SetUp() override {
    GnrChannelTablesTest::SetUp();
    if (HasFatalFailure()) return;
    // The event as the host running the runtime-state module has it.
    HXK_ReturnStatus reg = hxk_NetEventRegister(RTM_CLIENT_EVENT);
    ASSERT_TRUE(reg == HXK_OK || reg == HXK_EXISTS);
    ASSERT_EQ(GnrRtmSubscribe(), HXK_OK);
    GnrMcastRegisterCallbacks();
    gnrRtmBarrierWaitUs = 10000;
    gRtmRegistrar = &reg_;
  }
  void TearDown() override {
    // The switch goes after the connection on it.
    GnrInstanceCleanUp();
    GnrConnectionInfoCleanUp(1);
    gnrglobalCfg.l3ForwardingMode = 0;
    if (ps_ != nullptr) hxk::net::Switch::Get().DestroyPortset(ps_);
    GnrMcastUnregisterCallbacks();
    ResetRtmState();
    GnrChannelTablesTest::TearDown();
  }
  void Register() {
    RTMEventOps ev = Event(RTM_OP_REGISTER);
    ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
    ASSERT_NE(reg_.ops, nullptr);
  }
  // The router's tables torn down as unload does and made again as a
  // second build's start-up makes them.
  void NextBuild() {
    GnrRtmUnsubscribe();
    FreeTables();
    isLiveUpgrade = 1;
    isLiveUpgradeFromMod = false;
    MakeTables();
    if (HasFatalFailure()) return;
    ASSERT_EQ(GnrRtmSubscribe(), HXK_OK);
  }
  // What the device shows of the router: connections, LIFs, routes and
  // both neighbour tables of "blue".
  std::vector<Bytes> Dumps() {
    std::vector<Bytes> out;
    auto take = [&](uint32_t cmd, const std::vector<uint8_t>& req) {
      DevReply r = Command(cmd, req, 1 << 16);
      EXPECT_EQ(r.status, HXK_OK) << "command " << cmd;
      r.out.resize(r.produced);
      out.push_back(r.out);
    };
    take(17, Request());
    take(20, Request("blue"));
    take(35, Request("blue").U32(GNR_REQ_ROUTE_MASK, 0));
    take(39, Request("blue"));
    take(115, Request("blue"));
    // The local receivers of each group, without their times: a restored
    // receiver is held anew.
    for (const char* g : kGroups) {
      take(127, Request("blue").U32(kReqGroup, inet_addr(g)));
      Bytes& r = out.back();
      EXPECT_EQ(r.size() % kLocalRcvrRecLen, 0u);
      for (size_t at = 0; at + kLocalRcvrRecLen <= r.size(); at += kLocalRcvrRecLen)
        std::fill(r.begin() + static_cast<long>(at + kLocalRcvrTimesAt),
                  r.begin() + static_cast<long>(at + kLocalRcvrRecLen), 0);
    }
    return out;
  }
  // lif-a receives both groups, as the device adds a local receiver.
  void JoinGroups() {
    for (const char* g : kGroups) {
      DevReply r = Command(132, Request("blue").U32(kReqGroup, inet_addr(g)).Text(kReqRcvrLif, "lif-a"));
      EXPECT_EQ(r.status, HXK_OK) << g;
    }
  }
  bool McastOn() {
    GnrInstance* inst = Find(kBlue);
    if (inst == nullptr) return false;
    for (int i = 0; i < 2000; ++i) {
      GnrReadLock(inst->lock);
      const bool on = inst->mcastDomain != nullptr;
      GnrReadUnlock(inst->lock);
      if (on) return true;
      hxk_WorldSleep(1000);
    }
    return false;
  }
  // The agent's configuration, as it sends it in a full sync.
  void SendConfig() {
    for (const std::string& m : {kInstanceAddBlue, kLifAddA, kRouteAddTwo, kMcastOnBlue}) Send(m);
  }
  uint32_t ConnectionCount() {
    GnrReadLock(gnrConnectionLock);
    const uint32_t n = gnrNumConnections;
    GnrReadUnlock(gnrConnectionLock);
    return n;
  }
  RtmRegistrar reg_;
  hxk_Portset* ps_ = nullptr;
  std::string sw_;
};

// The upgrade as the runtime-state module runs it, with one router for
// the old build and then one for the new: the full sync fills the buffer,
// the save adds the neighbours, the new build replays the messages, takes
// the neighbours back by LIF name and connects the router port.
TEST_F(RtmTest, SecondBuildTakesConfigurationNeighboursAndConnections) {
  GnrConnection* conn = ConnectSwitch(0x10, &ps_, &sw_);
  ASSERT_NE(conn, nullptr);
  const hxk_PortID port = conn->portId;
  SendConfig();
  GnrInstance* inst = Find(kBlue);
  ASSERT_NE(inst, nullptr);
  {
    GnrReadLock(inst->lock);
    GnrLif* lif = GnrGetLifByName(Name("lif-a").text, inst);
    GnrReadUnlock(inst->lock);
    ASSERT_NE(lif, nullptr);
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};
    GnrWriteLock(lif->arpLock);
    EXPECT_EQ(GnrArpAddEntry(lif, inet_addr("10.0.1.20"), kPeerMac, kArpFlagStatic), HXK_OK);
    EXPECT_EQ(GnrNdAddEntry(lif, v6, kPeerMac6, kArpFlagStatic), HXK_OK);
    GnrWriteUnlock(lif->arpLock);
  }
  ASSERT_TRUE(McastOn());
  JoinGroups();
  const std::vector<Bytes> before = Dumps();
  for (size_t i = 0; i < std::size(kGroups); ++i)
    EXPECT_EQ(before[before.size() - 1 - i].size(), kLocalRcvrRecLen) << "one receiver of " << kGroups[i];

  // The upgrade full sync: the first copy sizes the buffer, the second
  // fills it; neither is applied.
  uint32_t status = 0, len = 0;
  GnrPerformFullSyncSave(&status, &len);
  ASSERT_EQ(status, 0u);
  for (int pass = 0; pass < 2; ++pass) {
    SendConfig();
    Send("000c 0004");
  }
  GnrGetFullSyncSaveStatus(&status, &len);
  ASSERT_EQ(status, uint32_t(HXK_OK));
  EXPECT_TRUE(GnrRtmHeapExists());

  Register();
  EXPECT_EQ(reg_.registered, 1);
  const RTM_ClientOps* ops = reg_.ops;
  EXPECT_EQ(ops->save, nullptr) << "no per-port state";
  EXPECT_EQ(ops->preDualLoad(reg_.handle), HXK_OK);
  EXPECT_TRUE(isLiveUpgradeFromMod);
  void* buf = nullptr;
  uint64_t cookie = 0;
  ASSERT_EQ(ops->globalSave(reg_.handle, &buf, &len, &cookie), HXK_OK);
  ASSERT_GT(len, 12u);
  const Bytes saved(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  EXPECT_EQ(ops->globalComplete(reg_.handle, 1, &cookie), HXK_OK);
  EXPECT_FALSE(GnrRtmHeapExists());
  void* psBuf = nullptr;
  uint32_t psLen = 0;
  ASSERT_EQ(ops->portsetSave(reg_.handle, "dvs1", &psBuf, &psLen, &cookie), HXK_OK);
  EXPECT_EQ(psLen, 0u) << "the save is over once its buffer is released";

  NextBuild();
  if (HasFatalFailure()) return;
  EXPECT_EQ(ConnectionCount(), 0u);
  Register();
  ops = reg_.ops;
  ASSERT_EQ(ops->globalRestore(reg_.handle, saved.data(), static_cast<uint32_t>(saved.size())), HXK_OK);
  EXPECT_EQ(ops->portsetRestore(reg_.handle, "dvs0", "dvs1", 5), HXK_OK);
  EXPECT_EQ(LogCount("CP:Portset is not correct!! PS from old GNR dvs1, PS in CB dvs0"), 1u);
  EXPECT_EQ(ops->portsetRestore(reg_.handle, "dvs1", "dvs1", 5), HXK_OK);
  EXPECT_EQ(ops->portsetComplete(reg_.handle, "dvs1", 1, &cookie), HXK_OK);

  GnrReadLock(gnrConnectionLock);
  GnrConnection* taken = GnrFindConnectionInfoByMarrowId(sw_.c_str());
  GnrReadUnlock(gnrConnectionLock);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->portId, port) << "the same switch port";
  EXPECT_NE(taken->terminal, nullptr) << "the router's elements are on the port";
  const std::vector<Bytes> after = Dumps();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << "dump " << i;

  GnrLif* held = GnrRtmGetRefdLifFromHash(Name("lif-a").text);
  ASSERT_NE(held, nullptr) << "LIFs made for the upgrade are found by name";
  GnrLifUnref(held);
  RTMEventOps gone = Event(RTM_OP_UNREGISTER);
  ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &gone), HXK_OK);
  EXPECT_EQ(reg_.unregistered, 1);
  EXPECT_EQ(isLiveUpgrade, 0);
  EXPECT_EQ(GnrRtmGetRefdLifFromHash(Name("lif-a").text), nullptr);
}

// Registration: only this build's event registers, a missing record or
// register function is refused, a later version registers no operations.
TEST_F(RtmTest, RegistrationEvents) {
  EXPECT_EQ(GnrRtmRegUnregEventCB(nullptr), HXK_BAD_PARAM);
  RTMEventOps other = Event(RTM_OP_REGISTER, 12345);
  EXPECT_EQ(GnrRtmRegUnregEventCB(&other), HXK_OK);
  RTMEventOps old = Event(RTM_OP_REGISTER, kThisBuild, RTM_VERSION_RELOAD);
  EXPECT_EQ(GnrRtmRegUnregEventCB(&old), HXK_OK);
  EXPECT_EQ(reg_.registered, 0);
  RTMEventOps noFn = Event(RTM_OP_REGISTER);
  noFn.fn = nullptr;
  EXPECT_EQ(GnrRtmRegUnregEventCB(&noFn), HXK_BAD_PARAM);
  RTMEventOps later = Event(RTM_OP_REGISTER, kThisBuild, 2);
  EXPECT_EQ(GnrRtmRegUnregEventCB(&later), HXK_OK);
  EXPECT_EQ(reg_.registered, 1);
  EXPECT_EQ(reg_.ops, nullptr);
  RTMEventOps gone = Event(RTM_OP_UNREGISTER);
  EXPECT_EQ(GnrRtmRegUnregEventCB(&gone), HXK_OK);
  EXPECT_EQ(GnrRtmRegUnregEventCB(&gone), HXK_OK);
  EXPECT_EQ(reg_.unregistered, 1);
  EXPECT_EQ(LogCount("CP:Client: gnrb not registered with RTM, SKIP unregister"), 1u);
}

// A LIF name is entered once; the table holds the LIF until it lets go.
TEST_F(RtmTest, LifTableRefusesADuplicateName) {
  GnrLif* lif = GnrAllocLif(Name("lif-x").text, 7, kLifTypeVlan);
  ASSERT_NE(lif, nullptr);
  GnrLif* twin = GnrAllocLif(Name("lif-x").text, 8, kLifTypeVlan);
  ASSERT_NE(twin, nullptr);
  ASSERT_EQ(GnrRtmAddLifToHash(lif), HXK_OK);
  EXPECT_EQ(GnrRtmAddLifToHash(twin), HXK_EXISTS);
  EXPECT_EQ(lif->refCount.load(), 2u);
  GnrRtmRemoveLifFromHash(lif);
  EXPECT_EQ(lif->refCount.load(), 1u);
  GnrFreeLif(lif);
  GnrFreeLif(twin);
}

// The mend: a message length of 32 KiB or more is a byte count, not a
// negative one, and does not pass the free-size check of a small buffer.
TEST_F(RtmTest, LongMessageDoesNotPassTheFreeSizeCheck) {
  ASSERT_EQ(GnrCreateRtmHeapAndAllocBuffer(64), HXK_OK);
  for (uint32_t n : {32768u, 40000u, 65535u}) {
    const Bytes big(n, 0x5a);
    GnrSaveMsgForRtm(big.data(), n);
  }
  EXPECT_EQ(LogCount("CP:GNR RTM buffer too small for LCP config"), 3u);
  const Bytes small = FromHex("0008 0008 00000000");
  GnrSaveMsgForRtm(small.data(), static_cast<uint32_t>(small.size()));
  EXPECT_EQ(LogCount("CP:GNR RTM buffer too small for LCP config"), 3u);
  GnrRtmFree();
}

// Hostile saved states, each behind a good connection and instance: the
// whole buffer is checked first, so none of it is restored.
TEST_F(RtmTest, HostileSavedStatesAreRefusedWhole) {
  Send(kInstanceDelBlue);
  ASSERT_EQ(Find(kBlue), nullptr);
  GnrRtmConnRecord rec{};
  for (uint32_t i = 0; i < kSwitchIdLen; ++i) rec.desc.switchId[i] = static_cast<uint8_t>(0x20 | i);
  std::snprintf(rec.desc.portName, sizeof rec.desc.portName, "rtr-1");
  Bytes good = U32(kRtmFormatVersion);
  Append(&good, Section(kRtmSectionConnections, Bytes(reinterpret_cast<uint8_t*>(&rec),
                                                      reinterpret_cast<uint8_t*>(&rec) + sizeof rec)));
  Append(&good, Section(kRtmSectionLcpConfig, FromHex(kInstanceAddBlue)));
  auto lifBlock = [](uint32_t count, uint32_t records) {
    Bytes b(sizeof(GnrRtmLifHdr) + records * sizeof(GnrRtmNeighRecord), 0);
    std::memcpy(b.data(), "lif-a", 5);
    std::memcpy(b.data() + GNR_NAME_LEN, &count, 4);
    return b;
  };
  // 33 x this count is 1 in 32 bits.
  const uint32_t wraps = 0x3e0f83e1u;
  static_assert(uint32_t(33u * 0x3e0f83e1u) == 1u);
  Bytes bigMsg = FromHex("0004 9000");  // 36864 bytes stated, 4 there
  struct Case {
    const char* what;
    Bytes tail;
    bool versionTwo;
  } cases[] = {
      {"version 2", {}, true},
      {"section length past the buffer", [] {
         Bytes s = Section(kRtmSectionNeighbours, Bytes(68, 0));
         s[4] = 0x45;
         return s;
       }(), false},
      {"message of 32 KiB or more past its section", Section(kRtmSectionLcpConfig, bigMsg), false},
      {"neighbour count past the section", Section(kRtmSectionNeighbours, lifBlock(3, 2)), false},
      {"neighbour count whose bytes wrap in 32 bits", Section(kRtmSectionNeighbours, lifBlock(wraps, 1)), false},
      {"LIF header cut short", Section(kRtmSectionNeighbours, Bytes(40, 0)), false},
      {"receiver count past the section", Section(kRtmSectionMcast, [] {
         Bytes b = U32(0xe1010101);
         Append(&b, U32(2));
         Append(&b, Bytes(GNR_NAME_LEN, 'a'));
         return b;
       }()), false},
      {"receiver count whose bytes wrap in 32 bits", Section(kRtmSectionMcast, [] {
         Bytes b = U32(0xe1010101);
         Append(&b, U32(0x04000000));  // 64 x this is 2^32
         Append(&b, Bytes(GNR_NAME_LEN, 'a'));
         return b;
       }()), false},
      {"receiver record header cut short", Section(kRtmSectionMcast, Bytes(6, 0)), false},
      {"connection record cut short", Section(kRtmSectionConnections, Bytes(2694, 0)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes buf = good;
    Append(&buf, c.tail);
    if (c.versionTwo) buf[0] = 2;
    buf.shrink_to_fit();
    const uint64_t refused = gnrRtmRefused.load();
    EXPECT_EQ(GnrRtmGlobalConfigRestore(nullptr, buf.data(), static_cast<uint32_t>(buf.size())), HXK_BAD_PARAM);
    EXPECT_EQ(gnrRtmRefused.load() - refused, c.versionTwo ? 0u : 1u);
    EXPECT_EQ(ConnectionCount(), 0u) << "no connection was made";
    EXPECT_EQ(Find(kBlue), nullptr) << "no message was replayed";
  }
  EXPECT_EQ(LogCount("CP:GNR RTM config version mismatch"), 1u);
}

// What the restore skips: a LIF it does not have, an IP mode it does not
// know, a section type it does not know, receivers of an instance without
// a domain; the rest is restored.
TEST_F(RtmTest, UnknownLifsModesAndSectionsAreSkipped) {
  auto block = [](const char* name, std::vector<GnrRtmNeighRecord> recs) {
    GnrRtmLifHdr h{};
    std::memcpy(h.name, name, strlen(name));
    h.count = static_cast<uint32_t>(recs.size());
    Bytes b(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
    for (const auto& r : recs)
      b.insert(b.end(), reinterpret_cast<const uint8_t*>(&r), reinterpret_cast<const uint8_t*>(&r) + sizeof r);
    return b;
  };
  Send(kInstanceAddBlue);
  ASSERT_NE(AddLif(Find(kBlue), "lif-b", "10.0.2.0", 24), nullptr);
  GnrRtmNeighRecord v4{}, mode2{};
  v4.port = 0x1234;
  const uint32_t a = inet_addr("10.0.2.30");
  std::memcpy(v4.addr, &a, 4);
  std::memcpy(v4.mac, kPeerMac, 6);
  v4.ipMode = kRtmIpModeV4;
  v4.flags = kArpFlagStatic;
  mode2 = v4;
  mode2.ipMode = 2;
  mode2.addr[3] = 31;
  Bytes neigh = block("lif-gone", {v4});
  Append(&neigh, block("lif-b", {mode2, v4}));
  Bytes buf = U32(kRtmFormatVersion);
  Append(&buf, Section(9, Bytes(3, 0)));
  Append(&buf, Section(kRtmSectionNeighbours, neigh));
  // Receivers on a LIF it does not have and on one whose instance has no
  // multicast routing domain.
  Bytes rcvrs = U32(inet_addr("239.1.1.1"));
  Append(&rcvrs, U32(2));
  for (const char* n : {"lif-gone", "lif-b"}) {
    const Name name(n);
    Append(&rcvrs, Bytes(name.text, name.text + GNR_NAME_LEN));
  }
  Append(&buf, Section(kRtmSectionMcast, rcvrs));
  ASSERT_EQ(GnrRtmGlobalConfigRestore(nullptr, buf.data(), static_cast<uint32_t>(buf.size())), HXK_OK);
  EXPECT_EQ(LogCount("CP:TLV type not supported 9"), 1u);
  EXPECT_EQ(LogCount("CP:Lif lif-gone not found"), 2u);
  EXPECT_EQ(LogCount("INST:[I:0x1001] Mrouting domain not created"), 1u);
  GnrInstance* inst = Find(kBlue);
  GnrReadLock(inst->lock);
  GnrLif* lif = GnrGetLifByName(Name("lif-b").text, inst);
  GnrReadUnlock(inst->lock);
  ASSERT_NE(lif, nullptr);
  GnrReadLock(lif->arpLock);
  GnrArpEntry* e = GnrArpLookup(lif, 0, a);
  const bool found = e != nullptr;
  const hxk_PortID port = found ? e->port : 0;
  GnrArpEntry* skipped = GnrArpLookup(lif, 0, inet_addr("10.0.2.31"));
  GnrReadUnlock(lif->arpLock);
  EXPECT_TRUE(found);
  EXPECT_EQ(port, 0x1234u) << "the saved source port comes back";
  EXPECT_EQ(skipped, nullptr);
}

}  // namespace
}  // namespace gnrbtest
