// The bridge sync channel with a real UDP peer on loopback: the peer sits on
// 127.0.0.2 at the channel's port, the router's socket on every address at
// the same port. What the bridge learns reaches the peer byte for byte, the
// peer's updates and requests are taken, hostile datagrams are counted and
// dropped, and a take-over announces the table by RARPs into the other VLAN.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/testing/hex.h"
#include "common/testing/ports.h"
#include "gnr_bridge_bfd.h"
#include "gnr_bridge_sync.h"
#include "gnrb_dev_call.h"
#include "gnrb_forward_fixture.h"
#include "gnrb_request.h"
#include "hxk/netstack_host.h"

namespace gnrbtest {
namespace {

constexpr uint32_t kBridgeId = 7;
constexpr uint32_t kReqLifSwitchId = 64, kReqLifName = 192, kReqLifType = 352, kReqLifId = 356;
constexpr char kPeerAddr[] = "127.0.0.2", kStrangerAddr[] = "127.0.0.3";

std::string Hex(const Bytes& b) { return ozn::testing::ToHex(std::string(b.begin(), b.end())); }
std::string Plain(const std::string& spaced) {
  std::string s;
  for (char c : spaced)
    if (c != ' ') s += c;
  return s;
}
// The bridge name field: "br1" NUL-padded to 64 bytes.
std::string NameField() { return "627231" + std::string(122, '0'); }

class BridgeSyncTest : public ForwardTest {
 protected:
  void LoadModules() override {
    ForwardTest::LoadModules();
    for (const char* m : {"oznt-swsec", "oznt-bfd"}) Load(m);
    std::string why;
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", "", &why), HXK_OK) << why;
    Load("ozn_gnl2");
  }
  void SetUp() override {
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    bridgeSyncPort = ozn::testing::FreeUdpPort();
    ASSERT_EQ(BridgeInit(), HXK_OK);
    // As the first connection's start points the channel at its dispatcher.
    GnrBridgeSyncSetWakeTarget(conn_);
    ASSERT_EQ(Command(52, Request("br1").U32(64, kBridgeId)).status, HXK_OK);
    ASSERT_EQ(Command(56, BridgeLif("bl10", kLifTypeVlan, kVlan1)).status, HXK_OK);
    ASSERT_EQ(Command(56, BridgeLif("bl20", kLifTypeVlan, kVlan2)).status, HXK_OK);
    inst_b_ = BridgeGetInstanceByName("br1", kBridgeByName);
    ASSERT_NE(inst_b_, nullptr);
    inst_b_->flags.fetch_or(kBridgeOverlayReady);
    // The physical network the announcements are for.
    hxk::net::PortOptions up;
    up.name = "uplink1";
    up.uplink = true;
    up.backend = wire_;
    up.vlanOffload = true;
    up.gnsPortId = "zv-uplink1";
    ASSERT_NE(hxk::net::Switch::Get().ConnectPort(ps_, up), 0u);
    uint8_t names[4 + kTeamUplinkNameLen] = {1};
    std::memcpy(&names[4], "uplink1", 8);
    ASSERT_EQ(hxk_GNSHostPropSet(hxk_PortsetName(ps_), "com.talvor.common.uplinkPorts", names, sizeof names), HXK_OK);
    host().drainEvents();
    peer_ = Bound(kPeerAddr);
    stranger_ = Bound(kStrangerAddr);
    ASSERT_GE(peer_, 0);
    ASSERT_GE(stranger_, 0);
  }
  void TearDown() override {
    for (int fd : {peer_, stranger_})
      if (fd >= 0) close(fd);
    if (inst_b_ != nullptr) BridgeUnrefInstance(inst_b_);
    BridgeCleanup();
    bridgeSyncPort = kBridgeSyncPort;
    ForwardTest::TearDown();
  }
  int Bound(const char* addr) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(addr);
    a.sin_port = htons(bridgeSyncPort);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << addr;
    return fd;
  }
  Request BridgeLif(const std::string& name, uint32_t type, uint32_t id) {
    return Request("br1").Text(kReqLifSwitchId, sw_).Text(kReqLifName, name).U32(kReqLifType, type).U32(kReqLifId, id);
  }
  void KnowPeer() { BridgeSyncUpdateRemoteCpIp(inet_addr(kPeerAddr)); }
  void SendFrom(int fd, const Bytes& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(bridgeSyncPort);
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  // The listener and the dispatcher poll on the host's clock: it is moved
  // on while waiting.
  void Pump() {
    host().advance(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Bytes Received(int rounds = 200) {
    std::vector<uint8_t> b(70000);
    for (int i = 0; i < rounds; ++i) {
      Pump();
      const ssize_t n = recv(peer_, b.data(), b.size(), MSG_DONTWAIT);
      if (n >= 0) return Bytes(b.begin(), b.begin() + n);
    }
    return {};
  }
  template <typename Done>
  bool PumpUntil(Done done, int rounds = 300) {
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      Pump();
    }
    return done();
  }
  void Mac(uint32_t i, uint8_t mac[6]) {
    const uint8_t m[6] = {0x00, 0x50, 0x57, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                          static_cast<uint8_t>(i)};
    std::memcpy(mac, m, 6);
  }
  BridgeNetwork* Net(uint16_t vlan) { return BridgeGetNetworkInt(inst_b_, vlan, 0); }
  HXK_ReturnStatus Learn(const uint8_t mac[6], uint16_t vlan, uint32_t port, uint8_t flags = 0) {
    return BridgeLearnFdbEntryByMac(inst_b_, &inst_b_->fdb, mac, vlan, port, 0, flags, Net(vlan));
  }
  // The entry's flags in the instance table; -1 when it has none.
  int Flags(const uint8_t mac[6]) {
    GnrReadLock(inst_b_->fdb.lock);
    const BridgeFdbEntry* e = BridgeLookupFdbEntryByMac(&inst_b_->fdb, mac);
    const int f = e != nullptr ? FdbFlags(e) : -1;
    GnrReadUnlock(inst_b_->fdb.lock);
    return f;
  }
  uint64_t Stat(BridgeSyncStat s) { return BridgeSyncStatGet(s); }
  // An FDB update of the peer: MACs 0x10.. deleted, 0x20.. added, on VLAN 10.
  static Bytes Update(uint16_t dels, uint16_t adds, uint16_t lengthField, size_t datagram, uint8_t version = 1) {
    Bytes d(datagram, 0);
    d[0] = version;
    d[1] = kSyncFdbUpdate;
    d[2] = lengthField >> 8;
    d[3] = lengthField & 0xff;
    std::memcpy(&d[24], "br1", 3);
    d[88] = dels >> 8;
    d[89] = dels & 0xff;
    d[90] = adds >> 8;
    d[91] = adds & 0xff;
    for (uint32_t i = 0; i < uint32_t{dels} + adds && kSyncHdrLen + kSyncRecordLen * (i + 1) <= datagram; ++i) {
      uint8_t* r = &d[kSyncHdrLen + kSyncRecordLen * i];
      const uint8_t mac[6] = {0x00, 0x50, 0x58, 0, 0, static_cast<uint8_t>(i < dels ? 0x10 + i : 0x20 + i - dels)};
      std::memcpy(r, mac, 6);
      r[7] = kVlan1;
      r[15] = 0x99;  // the sender's port id
    }
    return d;
  }
  static Bytes Request2(const char* name) {
    Bytes d(kSyncHdrLen, 0);
    d[0] = kSyncVersion;
    d[1] = kSyncFdbRequest;
    d[3] = kSyncHdrLen;
    std::memcpy(&d[24], name, std::strlen(name));
    return d;
  }
  // The VLANs of the RARPs from that MAC the wire got since last asked.
  std::vector<uint16_t> Rarps(const uint8_t mac[6]) {
    std::vector<uint16_t> vlans;
    for (auto& f : wire_->Take()) {
      uint16_t vlan = 0;
      size_t l2 = 12;
      if (f.size() >= 16 && f[12] == 0x81 && f[13] == 0x00) {
        vlan = static_cast<uint16_t>(((f[14] << 8) | f[15]) & 0xfff);
        l2 = 16;
      }
      const uint8_t* r = f.data() + l2 + 2;
      if (f.size() >= l2 + 30 && f[l2] == 0x80 && f[l2 + 1] == 0x35 && r[7] == 3 && std::memcmp(&f[6], mac, 6) == 0 &&
          std::memcmp(r + 8, mac, 6) == 0 && std::memcmp(r + 18, mac, 6) == 0)
        vlans.push_back(vlan);
    }
    return vlans;
  }

  BridgeInstance* inst_b_ = nullptr;
  int peer_ = -1, stranger_ = -1;
  std::shared_ptr<hxk::net::MemPort> wire_ = std::make_shared<hxk::net::MemPort>();
};

// Every message the bridge sends, as the peer reads it off the wire.
TEST_F(BridgeSyncTest, MessagesReachThePeerByteForByte) {
  KnowPeer();
  inst_b_->haState = kHaActive;
  const uint8_t mac[6] = {0x00, 0x50, 0x56, 0xaa, 0xbb, 0xcc};
  ASSERT_EQ(Learn(mac, kVlan1, 0x1234), HXK_OK);
  // Update: v1 | type 1 | 112 | 20 zero | name | 0 deleted | 1 added | 0 | MAC | VLAN | VNI | port
  const std::string hdr = "01 01 0070" + std::string(40, '0') + NameField();
  const std::string record = "005056aabbcc 000a 00000000 00001234";
  EXPECT_EQ(Hex(Received()), Plain(hdr + "0000 0001 00000000" + record));
  ASSERT_EQ(BridgeDeleteFdbEntry(inst_b_, &inst_b_->fdb, mac, kVlan1, 0, 1, 1), HXK_OK);
  EXPECT_EQ(Hex(Received()), Plain(hdr + "0001 0000 00000000" + record));

  ASSERT_EQ(BridgeSyncSendFdbRequest(inst_b_), HXK_OK);
  EXPECT_EQ(Hex(Received()), Plain("01 02 0060" + std::string(40, '0') + NameField() + "0000 0000 00000000"));
  // The admin HA state goes as this host holds it: little-endian.
  inst_b_->adminHaState = kHaStandby;
  ASSERT_EQ(BridgeSyncSendHAAdminState(inst_b_), HXK_OK);
  EXPECT_EQ(Hex(Received()), Plain("01 04 0060" + std::string(40, '0') + NameField() + "0000 0000 03000000"));
  EXPECT_EQ(Stat(kSyncTxPkts), 4u);
  EXPECT_EQ(Stat(kSyncTxBytes), 112u + 112 + 96 + 96);
  EXPECT_EQ(Stat(kSyncTxFdbAdd), 1u);
  EXPECT_EQ(Stat(kSyncTxFdbDelete), 1u);

  // A standby learns nothing, so it announces nothing.
  inst_b_->haState = kHaStandby;
  const uint8_t other[6] = {0x00, 0x50, 0x56, 0xaa, 0xbb, 0xcd};
  ASSERT_EQ(Learn(other, kVlan1, 0x1234), HXK_OK);
  EXPECT_EQ(Hex(Received(30)), "");
}

// Messages wait while no peer is known and leave once HA names it; with
// no dispatcher the queue is dropped.
TEST_F(BridgeSyncTest, TheQueueWaitsForThePeerAndGoesWithoutADispatcher) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(BridgeSyncSendFdbRequest(inst_b_), HXK_OK);
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_EQ(BridgeSyncQueued(), 3u);
  KnowPeer();
  GnrConnWakeDispatcher(conn_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Received().size(), kSyncHdrLen) << i;
  EXPECT_EQ(BridgeSyncQueued(), 0u);

  BridgeSyncUpdateRemoteCpIp(0);
  ASSERT_EQ(BridgeSyncSendFdbRequest(inst_b_), HXK_OK);
  GnrBridgeSyncSetWakeTarget(nullptr);
  EXPECT_EQ(BridgeSyncSendFdbRequest(inst_b_), HXK_FAILURE);
  EXPECT_EQ(BridgeSyncQueued(), 0u);
}

// The peer's update deletes its records' entries and learns its adds as
// peer entries; the same update from another address changes nothing.
TEST_F(BridgeSyncTest, ThePeersUpdateIsLearnedAndAStrangersIgnored) {
  uint8_t gone[2][6] = {{0x00, 0x50, 0x58, 0, 0, 0x10}, {0x00, 0x50, 0x58, 0, 0, 0x11}};
  for (auto& m : gone) ASSERT_EQ(Learn(m, kVlan1, 3), HXK_OK);
  KnowPeer();
  inst_b_->haState = kHaStandby;
  const Bytes update = Update(2, 3, 176, 176);
  SendFrom(stranger_, update);
  for (int i = 0; i < 30; ++i) Pump();
  EXPECT_EQ(Stat(kSyncRxPkts), 0u);
  EXPECT_NE(Flags(gone[0]), -1);

  SendFrom(peer_, update);
  ASSERT_TRUE(PumpUntil([&] { return Stat(kSyncRxFdbAdd) == 3; }));
  for (auto& m : gone) EXPECT_EQ(Flags(m), -1);
  for (uint8_t i = 0; i < 3; ++i) {
    const uint8_t mac[6] = {0x00, 0x50, 0x58, 0, 0, static_cast<uint8_t>(0x20 + i)};
    EXPECT_EQ(Flags(mac), kFdbPeer | kFdbUplink) << int{i};
  }
  EXPECT_EQ(Stat(kSyncRxUpdates), 1u);
  EXPECT_EQ(Stat(kSyncRxFdbDelete), 2u);
  EXPECT_EQ(Stat(kSyncRxBytes), 176u);
  // Peer entries are never announced back.
  EXPECT_EQ(Hex(Received(30)), "");
}

// The agent's endpoint flush: a LIF sent again between start and completion
// stays, the others go with their networks, and the peer hears each entry
// on them deleted. A bridge left with one network loses it, and itself.
TEST_F(BridgeSyncTest, AnEndpointFlushDeletesWhatWasNotSentAgain) {
  constexpr uint16_t kVlan3 = 30;
  ASSERT_EQ(Command(56, BridgeLif("bl30", kLifTypeVlan, kVlan3)).status, HXK_OK);
  KnowPeer();
  inst_b_->haState = kHaActive;
  uint8_t mac[3][6];
  const uint16_t vlans[3] = {kVlan1, kVlan2, kVlan3};
  for (uint32_t i = 0; i < 3; ++i) {
    Mac(0x100 + i, mac[i]);
    ASSERT_EQ(Learn(mac[i], vlans[i], 0x40), HXK_OK);
    ASSERT_EQ(Received().size(), kSyncHdrLen + kSyncRecordLen) << i;
  }
  // A deleted entry as the peer reads it: one delete, no add, the record.
  auto deleted = [&](uint32_t i) {
    char rec[40];
    snprintf(rec, sizeof rec, "%02x%02x%02x%02x%02x%02x %04x 00000000 00000040", mac[i][0], mac[i][1], mac[i][2],
             mac[i][3], mac[i][4], mac[i][5], vlans[i]);
    return Plain("01 01 0070" + std::string(40, '0') + NameField() + "0001 0000 00000000" + rec);
  };

  ASSERT_EQ(Command(46, {}).status, HXK_OK);
  EXPECT_EQ(Command(56, BridgeLif("bl10", kLifTypeVlan, kVlan1)).status, HXK_EXISTS);
  EXPECT_EQ(Command(56, BridgeLif("bl30", kLifTypeVlan, kVlan3)).status, HXK_EXISTS);
  ASSERT_EQ(Command(47, {}).status, HXK_OK);
  EXPECT_EQ(Net(kVlan2), nullptr);
  EXPECT_NE(Net(kVlan1), nullptr);
  EXPECT_NE(Net(kVlan3), nullptr);
  EXPECT_EQ(Flags(mac[1]), -1);
  EXPECT_EQ(Flags(mac[0]), 0);
  EXPECT_EQ(Hex(Received()), deleted(1));
  EXPECT_EQ(Hex(Received(30)), "");
  // Another completion without a start changes nothing.
  ASSERT_EQ(Command(47, {}).status, HXK_OK);
  EXPECT_EQ(inst_b_->networkCount, 2u);

  ASSERT_EQ(Command(46, {}).status, HXK_OK);
  EXPECT_EQ(Command(56, BridgeLif("bl10", kLifTypeVlan, kVlan1)).status, HXK_EXISTS);
  ASSERT_EQ(Command(47, {}).status, HXK_OK);
  EXPECT_EQ(inst_b_->networkCount, 0u);
  EXPECT_EQ(BridgeGetInstanceByName("br1", kBridgeByName), nullptr);
  std::vector<std::string> got;
  for (Bytes b = Received(); !b.empty(); b = Received(30)) got.push_back(Hex(b));
  // VLAN 30's entry, then VLAN 10's two: the VM's and the paired router
  // LIF's MAC.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], deleted(2));
  EXPECT_NE(std::find(got.begin(), got.end(), deleted(0)), got.end());
}

// A request is answered with the entries learned here, 256 to a message;
// a bridge this host does not have gets nothing.
TEST_F(BridgeSyncTest, ARequestIsAnsweredWithTheLocalTableIn256s) {
  uint8_t mac[6];
  for (uint32_t i = 0; i < 600; ++i) {
    Mac(i, mac);
    ASSERT_EQ(Learn(mac, kVlan1, 0x40), HXK_OK) << i;
  }
  // Neither a static nor a peer entry is the peer's to hear of.
  Mac(1000, mac);
  ASSERT_EQ(Learn(mac, kVlan1, 0x40, kFdbStatic), HXK_OK);
  Mac(1001, mac);
  ASSERT_EQ(BridgeLearnRemoteFdbEntryByMac(inst_b_, &inst_b_->fdb, mac, kVlan1, 0, 0, nullptr), HXK_OK);
  KnowPeer();
  SendFrom(peer_, Request2("nobody"));
  ASSERT_TRUE(PumpUntil([&] { return Stat(kSyncRxRequests) == 1; }));
  EXPECT_EQ(Hex(Received(30)), "");

  SendFrom(peer_, Request2("br1"));
  std::vector<uint32_t> counts;
  std::vector<std::string> macs;
  for (int m = 0; m < 3; ++m) {
    const Bytes b = Received();
    ASSERT_GE(b.size(), kSyncHdrLen) << m;
    const uint32_t n = (b[90] << 8) | b[91];
    EXPECT_EQ(b[1], kSyncFdbUpdate);
    EXPECT_EQ(((b[2] << 8) | b[3]), static_cast<int>(b.size()));
    EXPECT_EQ(b.size(), kSyncHdrLen + kSyncRecordLen * n);
    counts.push_back(n);
    for (uint32_t i = 0; i < n; ++i) macs.emplace_back(b.begin() + 96 + 16 * i, b.begin() + 102 + 16 * i);
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{256, 256, 88}));
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(std::unique(macs.begin(), macs.end()), macs.end());
  EXPECT_EQ(Hex(Received(30)), "");
  EXPECT_EQ(Stat(kSyncTxFdbAdd), 600u);
}

// The socket's data-ready wake-up: with the host's clock standing still the
// listener's poll never times out, so everything here is its doing. A
// request is answered, a burst of updates is taken whole, and the listener
// stops while it waits.
TEST_F(BridgeSyncTest, TheListenerWakesForEachArrivalWithoutItsPoll) {
  auto within = [](int fd, Bytes* out) {
    pollfd p{fd, POLLIN, 0};
    std::vector<uint8_t> b(70000);
    if (poll(&p, 1, 5000) != 1) return false;
    const ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
    if (n < 0) return false;
    out->assign(b.begin(), b.begin() + n);
    return true;
  };
  auto eventually = [](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  uint8_t mac[6];
  for (uint32_t i = 0; i < 300; ++i) {
    Mac(i, mac);
    ASSERT_EQ(Learn(mac, kVlan1, 0x40), HXK_OK) << i;
  }
  KnowPeer();
  SendFrom(peer_, Request2("br1"));
  Bytes answer;
  ASSERT_TRUE(within(peer_, &answer)) << "requests taken " << Stat(kSyncRxRequests) << ", queued " << BridgeSyncQueued();
  EXPECT_EQ((answer[90] << 8) | answer[91], 256);
  ASSERT_TRUE(within(peer_, &answer));
  EXPECT_EQ((answer[90] << 8) | answer[91], 44);

  inst_b_->haState = kHaStandby;
  constexpr uint32_t kBurst = 100;
  for (uint32_t k = 0; k < kBurst; ++k) {
    Bytes one = Update(0, 1, 112, 112);
    one[kSyncHdrLen + 4] = static_cast<uint8_t>(k);
    SendFrom(peer_, one);
  }
  ASSERT_TRUE(eventually([&] { return Stat(kSyncRxFdbAdd) == kBurst; })) << Stat(kSyncRxFdbAdd);
  for (uint32_t k = 0; k < kBurst; ++k) {
    const uint8_t m[6] = {0x00, 0x50, 0x58, 0, static_cast<uint8_t>(k), 0x20};
    EXPECT_EQ(Flags(m), kFdbPeer | kFdbUplink) << k;
  }
  EXPECT_EQ(Stat(kSyncRxUpdates), kBurst);

  // Waiting again, with nothing to read: it stops at once.
  EXPECT_EQ(BridgeSyncTerminateWorld(), HXK_OK);
  EXPECT_EQ(Stat(kSyncErrRx), 0u);
}

// Hostile datagrams from the peer: counted, dropped, the table untouched.
TEST_F(BridgeSyncTest, HostileDatagramsAreCountedAndDropped) {
  KnowPeer();
  struct Case {
    const char* what;
    Bytes datagram;
    BridgeSyncStat counted;
  } const cases[] = {
      {"95 bytes", Bytes(95, 1), kSyncErrRx},
      {"version 2", Update(0, 1, 112, 112, 2), kSyncErrVersion},
      {"counts past the length", Update(0, 200, 112, 112), kSyncErrTooSmall},
      {"length past the datagram", Update(0, 3, 144, 112), kSyncErrTooSmall},
      {"counts past a full buffer", Update(0xffff, 0xffff, 0xffff, kSyncRecvBufLen + 100), kSyncErrTooSmall},
      {"unknown type", [] {
         Bytes d = Request2("br1");
         d[1] = 3;
         return d;
       }(), kSyncErrType},
  };
  for (const Case& c : cases) {
    const uint64_t before = Stat(c.counted), small = Stat(kSyncErrTooSmall);
    SendFrom(peer_, c.datagram);
    EXPECT_TRUE(PumpUntil([&] { return Stat(c.counted) > before; })) << c.what;
    if (c.counted == kSyncErrRx) {
      EXPECT_EQ(Stat(kSyncErrTooSmall), small + 1) << c.what;
    }
  }
  EXPECT_EQ(Stat(kSyncRxUpdates), 0u);
  EXPECT_EQ(Stat(kSyncRxFdbAdd), 0u);
  const uint8_t first[6] = {0x00, 0x50, 0x58, 0, 0, 0x20};
  EXPECT_EQ(Flags(first), -1);
  EXPECT_EQ(Hex(Received(30)), "");
}

// A take-over announces every MAC into the bridge's other networks: VM1's
// MAC, learned on VLAN 10, reaches VLAN 20 only, and a peer entry becomes
// this host's own.
TEST_F(BridgeSyncTest, ATakeOverAnnouncesTheTableByRarps) {
  ASSERT_EQ(Learn(kVm1Mac, kVlan1, vmPort_[0]), HXK_OK);
  BridgeSyncRequestSendRARP(inst_b_);
  std::vector<uint16_t> got;
  ASSERT_TRUE(PumpUntil([&] {
    for (uint16_t v : Rarps(kVm1Mac)) got.push_back(v);
    return !got.empty();
  }));
  for (int i = 0; i < 20; ++i) Pump();
  for (uint16_t v : Rarps(kVm1Mac)) got.push_back(v);
  EXPECT_EQ(got, std::vector<uint16_t>{kVlan2}) << "once, into the other VLAN only";
  EXPECT_EQ(Stat(kSyncTxRarpRequests), 1u);

  // An update from the peer while Active: learned, then announced as this
  // host's own.
  KnowPeer();
  inst_b_->haState = kHaActive;
  SendFrom(peer_, Update(0, 1, 112, 112));
  const uint8_t added[6] = {0x00, 0x50, 0x58, 0, 0, 0x20};
  got.clear();
  ASSERT_TRUE(PumpUntil([&] {
    for (uint16_t v : Rarps(added)) got.push_back(v);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<uint16_t>{kVlan2});
  EXPECT_EQ(Flags(added), kFdbUplink);
  EXPECT_EQ(Stat(kSyncTxRarpRequests), 2u);

  // The device's enable with its HA byte takes over the same way.
  Request withHa("br1");
  withHa.bytes[64] = 1;
  ASSERT_EQ(Command(54, withHa).status, HXK_OK);
  EXPECT_EQ(Stat(kSyncTxRarpRequests), 3u);
}

// A bridge deleted while it waits to go Active: its timer changes nothing,
// the peer hears no FDB request, the wire sees no RARP, and the instance
// is not kept alive by the timer.
TEST_F(BridgeSyncTest, ABridgeDeletedWhileWaitingToGoActiveStaysQuiet) {
  // A MAC only the bridge knows: the switch's own announcements of its VMs
  // are not the bridge's.
  uint8_t mac[6];
  Mac(0x300, mac);
  ASSERT_EQ(Learn(mac, kVlan1, vmPort_[0]), HXK_OK);
  auto id = [](const std::string& s) { return s + std::string(kClusterIdLen - s.size(), '\0'); };
  const std::string cluster = id("11111111-2222-3333-4444-555555555555");
  const std::string me = "0a0b0c0d-0000-0000-0000-000000000001", peer = "0a0b0c0d-0000-0000-0000-000000000002";
  const uint8_t meMac[6] = {0x02, 0, 0, 0, 0, 0x01}, peerMac[6] = {0x02, 0, 0, 0, 0, 0x02};
  const uint32_t labels[kVtepLabels] = {101, 102};
  ASSERT_EQ(BridgeSetLocalClusterNode(me.c_str(), "hs-1", "bfd-7", inet_addr("10.0.0.5"), labels, true), HXK_OK);
  ASSERT_EQ(BridgeCreateClusterNode(id(me).c_str(), cluster.c_str(), meMac), HXK_OK);
  ASSERT_EQ(BridgeCreateClusterNode(id(peer).c_str(), cluster.c_str(), peerMac), HXK_OK);
  // Without BFD the cluster has no sessions: Down once the hold ends.
  BridgeNetwork* net = nullptr;
  GnrLif* lif = BridgeFindLifByName(Name("bl10").text, &net);
  ASSERT_NE(lif, nullptr);
  BFD_GlobalWriteLock();
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  EXPECT_EQ(BridgeHAAddEndpoint(lif, inst_b_->name, "bl10", kVlan1, cluster.c_str(), 0, 0, false), HXK_OK);
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
  BFD_GlobalWriteUnlock();
  BridgeUnrefNetwork(net);
  Seconds(3);
  ASSERT_EQ(inst_b_->haState, kHaWaitActive);
  ASSERT_NE(inst_b_->waitActiveTimer, nullptr);

  // The peer is known again; what the endpoint's delete sends is let go.
  KnowPeer();
  Request del("");
  del.Text(128, "br1").Text(192, "bl20").Text(256, "ep-bl20");
  ASSERT_EQ(Command(45, del).status, HXK_OK);
  ASSERT_EQ(BridgeGetInstanceByName("br1", kBridgeByName), nullptr);
  EXPECT_EQ(inst_b_->refCount.load(), 1u) << "only this test's reference is left";
  while (!Received(30).empty()) {
  }
  wire_->Take();
  const uint64_t requests = Stat(kSyncTxRequests), rarps = Stat(kSyncTxRarpRequests);

  Seconds(5);
  EXPECT_EQ(inst_b_->haState, kHaWaitActive);
  EXPECT_EQ(inst_b_->enabled, 0);
  EXPECT_EQ(Hex(Received(50)), "");
  EXPECT_EQ(Rarps(mac), std::vector<uint16_t>{});
  EXPECT_EQ(Stat(kSyncTxRequests), requests);
  EXPECT_EQ(Stat(kSyncTxRarpRequests), rarps);
}

TEST_F(BridgeSyncTest, TheContextReportListsEveryStatistic) {
  KnowPeer();
  char buf[4096];
  const uint32_t n = BridgeSyncDumpContext(buf, sizeof buf);
  ASSERT_EQ(n, std::strlen(buf));
  const std::string text(buf, n);
  EXPECT_NE(text.find("destination ip 127.0.0.2"), std::string::npos) << text;
  EXPECT_NE(text.find("RX Pkts:" + std::string(27, ' ') + "0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Err No memory:"), std::string::npos) << text;
  // A short buffer is never overrun.
  char small[40];
  EXPECT_EQ(BridgeSyncDumpContext(small, sizeof small), sizeof small - 1);
}

}  // namespace
}  // namespace gnrbtest
