// Flow records through the device's command 22, on a host with vm1's vNIC
// filtered by the loaded module: traffic the rules pass or drop, the move
// every 11 seconds, counting and taking the records with their fields, the
// filter's exclusions, and requests the command refuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "datapath/qev/modules/lumo/tests/lumo_engine_client.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "lumo_flow.h"
#include "lumo_flowexcl.h"
#include "lumo_msg.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pfvar.h"
#include "lumo_pf/tests/engine_support.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
constexpr const char* kFilterName = "vm1.eth0.talvor-sfw";
constexpr const char* kAgent = "talvor-sfw";
constexpr uint32_t kRecord = 260;

// The request of command 22.
struct __attribute__((packed)) FlowReq {
  char agent[100];
  LumoFilterPort port;
  uint8_t command, peek, fastPath, full;
  uint32_t length;
  uint64_t addr;
  LumoFlowCounters fp, state, drop;
};
static_assert(sizeof(FlowReq) == 264);

uint32_t Ioctl(int fd, uint32_t cmd, void* data, uint32_t length) {
  LumoIoctlRecord rec{cmd, 0xffffffffu, length, reinterpret_cast<uintptr_t>(data)};
  return hxku_ioctl(fd, cmd, &rec) == 0 ? 0 : hxku_last_status();
}

template <class T>
T At(const Bytes& b, size_t off) {
  T v;
  memcpy(&v, b.data() + off, sizeof v);
  return v;
}

class LumoFlowDeviceTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load("ozn-lumo");
    hxk::Host::Scope scope(host());
    hxk::net::PortsetOptions ps;
    ps.name = "vs0";
    ps.gnsId = "ds-0";
    hxk_Portset* set = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList*) {});
    ASSERT_NE(set, nullptr);
    hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, kVmUuid, 1};
    o.gnsPortId = "lsp-0001";
    o.pktfil.push_back({kAgent, 0, 0});
    port_ = hxk::net::Switch::Get().ConnectPort(set, std::move(o));
    ASSERT_NE(port_, HXK_PORT_INVALID);
    fd_ = hxku_open("/dev/ozn-lumo", O_RDWR);
    ASSERT_GE(fd_, 0);
    auto engine = [&](uint32_t cmd, void* addr) { return int(LumoEngineCommand(fd_, kFilterName, cmd, addr)); };
    // UDP to port 9 is dropped, other UDP from the VM passes with state.
    ASSERT_EQ(CommitRulesVia(engine, nullptr,
                             {MakeRule({.id = 20, .action = PF_DROP, .proto = 17, .dport_op = PF_OP_EQ,
                                        .dport = {9, 0}, .quick = 1}),
                              MakeRule({.id = 10, .action = PF_PASS, .dir = PF_OUT, .proto = 17, .keep_state = 1,
                                        .quick = 1})}),
              0);
  }
  void TearDown() override {
    if (fd_ >= 0) hxku_close(fd_);
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
  }

  void FromVm(uint16_t dport) {
    hxk::Host::Scope scope(host());
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(UdpFrame(Ip{}, 40000, dport, Bytes(18, 0x5a))));
    hxk_PortInput(port_, &l);
  }
  // Eleven seconds of the clock: the collection world's round.
  void Collect() {
    for (int s = 0; s < 11; ++s) {
      for (int i = 0; i < 2000 && !host().worldWakesAt(kLumoFlowWorldName); ++i) usleep(1000);
      uint64_t blocks = host().worldBlocks(kLumoFlowWorldName);
      host().advance(std::chrono::seconds(1));
      for (int i = 0; i < 2000 && host().worldBlocks(kLumoFlowWorldName) == blocks; ++i) usleep(1000);
    }
  }
  FlowReq Request(uint8_t command) {
    FlowReq r{};
    strcpy(r.agent, kAgent);
    strcpy(r.port.text, kFilterName);
    r.port.kind = 7;
    r.command = command;
    return r;
  }
  uint32_t Count(FlowReq* r) {
    *r = Request(kFlowCmdCount);
    return Ioctl(fd_, LUMO_IOCTL_FLOW_DATA, r, sizeof *r);
  }
  // Takes what a count reported; the buffer comes back in `out`.
  uint32_t Take(const FlowReq& counted, Bytes* out, bool peek = false, int32_t shorter = 0) {
    FlowReq r = counted;
    r.command = kFlowCmdRetrieve;
    r.peek = peek;
    out->assign(32 + counted.fp.totalBytes + counted.state.totalBytes + counted.drop.totalBytes - shorter, 0);
    r.length = uint32_t(out->size());
    r.addr = reinterpret_cast<uintptr_t>(out->data());
    uint32_t st = Ioctl(fd_, LUMO_IOCTL_FLOW_DATA, &r, sizeof r);
    last_ = r;
    return st;
  }
  uint32_t ClearStates() {
    pfioc_state_kill k{};
    return LumoEngineCommand(fd_, kFilterName, DIOCCLRSTATES, &k);
  }

  int fd_ = -1;
  hxk_PortID port_ = HXK_PORT_INVALID;
  FlowReq last_{};
};

// A live connection is counted from the engine; a drop and the connection's
// end reach the tables only with the 11-second move; taking them returns
// each with its owner, type and rule, a peek leaves them, a take does not.
TEST_F(LumoFlowDeviceTest, DropsAndEndedConnectionsAreCountedAndTaken) {
  FromVm(5201);
  FromVm(9);
  FlowReq c;
  ASSERT_EQ(Count(&c), 0u);
  EXPECT_EQ(c.fp.records, 1u) << "the live connection";
  EXPECT_EQ(c.fp.totalBytes, kRecord);
  EXPECT_EQ(c.drop.records, 0u) << "not moved yet";
  ASSERT_EQ(ClearStates(), 0u);
  Collect();
  ASSERT_EQ(Count(&c), 0u);
  EXPECT_EQ(c.fp.records, 0u);
  EXPECT_EQ(c.state.records, 1u);
  EXPECT_EQ(c.state.totalBytes, kRecord);
  EXPECT_EQ(c.drop.records, 1u);
  EXPECT_EQ(c.drop.totalBytes, kRecord);

  Bytes peeked, taken;
  ASSERT_EQ(Take(c, &peeked, true), 0u);
  ASSERT_EQ(Take(c, &taken), 0u);
  EXPECT_EQ(peeked, taken) << "a peek returns what the next take does";
  EXPECT_EQ(last_.state.records, 1u);
  EXPECT_EQ(last_.drop.records, 1u);
  ASSERT_EQ(taken.size(), 32u + 2 * kRecord);
  struct Want {
    size_t at;
    uint8_t type;
    uint32_t rule;
    uint16_t dport;
  };
  for (const Want& w : {Want{32, 2, 10, 5201}, Want{32 + kRecord, 3, 20, 9}}) {
    SCOPED_TRACE(w.type);
    EXPECT_EQ(At<uint16_t>(taken, w.at), kRecord);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken.data() + w.at + 11)), kVmUuid);
    EXPECT_EQ(At<uint32_t>(taken, w.at + 75), 1u) << "vNIC index";
    EXPECT_EQ(taken[w.at + 87], w.type);
    EXPECT_EQ(taken[w.at + 89], 17) << "protocol";
    EXPECT_EQ(At<uint32_t>(taken, w.at + 138), w.rule);
    EXPECT_EQ(ntohs(At<uint16_t>(taken, w.at + 182)), 40000);
    EXPECT_EQ(ntohs(At<uint16_t>(taken, w.at + 184)), w.dport);
    EXPECT_EQ(At<uint64_t>(taken, w.at + 105) + At<uint64_t>(taken, w.at + 113), 1u) << "one packet";
  }
  ASSERT_EQ(Count(&c), 0u);
  EXPECT_EQ(c.state.records + c.drop.records, 0u) << "taken records are gone";
}

// Records the filter's own exclusions name are not queued; ones already
// stored are dropped when read, and still removed.  Filter flags keep
// record types back the same way.
TEST_F(LumoFlowDeviceTest, ExclusionsAndFlagsKeepRecordsBack) {
  FromVm(9);
  Collect();
  LumoFlowExclusion e{};
  e.flags = kExclProtos | kExclDstPort;
  e.protoCount = 1;
  e.protos[0] = 17;
  e.dstPorts[0] = e.dstPorts[1] = htons(9);
  LumoFlowExclusionRequest set{};
  strcpy(set.name, kFilterName);
  set.length = sizeof e;
  set.addr = reinterpret_cast<uintptr_t>(&e);
  ASSERT_EQ(Ioctl(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, &set, sizeof set), 0u);
  FromVm(9);
  Collect();
  FlowReq c;
  ASSERT_EQ(Count(&c), 0u);
  EXPECT_EQ(c.drop.records, 1u) << "the second drop was never queued";
  Bytes out;
  ASSERT_EQ(Take(c, &out), 0u);
  EXPECT_EQ(last_.drop.records, 0u) << "the stored one is dropped at read time";
  ASSERT_EQ(Count(&c), 0u);
  EXPECT_EQ(c.drop.records, 0u) << "and removed";

  // Clearing the list and setting flag bit 2 (no layer-3 drop records).
  set.length = 0;
  set.addr = 0;
  ASSERT_EQ(Ioctl(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, &set, sizeof set), 0u);
  // The filter record: name at 0, flags at 436.
  Bytes record(kLumoFilterRecordSize, 0);
  strcpy(reinterpret_cast<char*>(record.data()), kFilterName);
  const uint32_t noL3Drops = 1u << 2;
  memcpy(record.data() + 436, &noL3Drops, 4);
  LumoFilterRequest flags{};
  flags.length = kLumoFilterRecordSize;
  flags.addr = reinterpret_cast<uintptr_t>(record.data());
  ASSERT_EQ(Ioctl(fd_, LUMO_IOCTL_FILTER_SET_FLAGS, &flags, sizeof flags), 0u);
  FromVm(9);
  Collect();
  ASSERT_EQ(Count(&c), 0u);
  EXPECT_EQ(c.drop.records, 0u);
}

// Layer-2 frames: a drop and a passed non-IP frame each leave a record
// (types 5 and 4); with non-IP collection switched off neither does.
TEST_F(LumoFlowDeviceTest, LayerTwoFramesAndTheCollectionSwitch) {
  auto engine = [&](uint32_t cmd, void* addr) { return int(LumoEngineCommand(fd_, kFilterName, cmd, addr)); };
  pf_rule drop = MakeRule({.id = 30, .action = PF_DROP, .af = PF_AF_LINK, .quick = 1});
  drop.ethertype = pf_htons(0x88cc);
  pf_rule pass = MakeRule({.id = 31, .action = PF_PASS, .af = PF_AF_LINK, .quick = 1});
  ASSERT_EQ(CommitRulesVia(engine, nullptr, {MakeRule({.id = 100, .action = PF_PASS, .af = 0})}, true, {drop, pass}),
            0);
  auto frame = [&](uint16_t ethertype) {
    Bytes f(60, 0);
    const uint8_t dst[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, src[6] = {0x00, 0x50, 0x56, 0x01, 0x02, 0x03};
    memcpy(f.data(), dst, 6);
    memcpy(f.data() + 6, src, 6);
    f[12] = uint8_t(ethertype >> 8);
    f[13] = uint8_t(ethertype);
    hxk::Host::Scope scope(host());
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
    hxk_PortInput(port_, &l);
  };
  frame(0x88cc);
  frame(0x0806);
  Collect();
  FlowReq c;
  ASSERT_EQ(Count(&c), 0u);
  ASSERT_EQ(c.state.records, 1u) << "the passed frame";
  ASSERT_EQ(c.drop.records, 1u) << "the dropped one";
  Bytes out;
  ASSERT_EQ(Take(c, &out), 0u);
  ASSERT_EQ(out.size(), 32u + 2 * kRecord);
  EXPECT_EQ(out[32 + 87], 4);
  EXPECT_EQ(At<uint32_t>(out, 32 + 138), 31u);
  EXPECT_EQ(out[32 + kRecord + 87], 5);
  EXPECT_EQ(At<uint32_t>(out, 32 + kRecord + 138), 30u);
  EXPECT_EQ(out[32 + 93], 0x00) << "source MAC";
  EXPECT_EQ(out[32 + 98], 0x03);

  LumoFlowExclusionRequest global{};
  global.switches = kFlowStopNonIpL2;
  ASSERT_EQ(Ioctl(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, &global, sizeof global), 0u);
  frame(0x88cc);
  frame(0x0806);
  Collect();
  ASSERT_EQ(Count(&c), 0u);
  EXPECT_EQ(c.state.records + c.drop.records, 0u);
}

// Drops keep checking the filter's own list and the global one while both
// are replaced again and again: a list is freed only after the packets
// that could still read it are done (ASan).
TEST_F(LumoFlowDeviceTest, ListsReplacedUnderTrafficAreNotReadAfterTheyGo) {
  std::atomic<bool> done{false};
  std::thread traffic([&] {
    for (uint16_t i = 0; !done.load(); ++i) FromVm(i % 2 ? 9 : 5201);
  });
  LumoFlowExclusion e[2] = {};
  for (LumoFlowExclusion& x : e) {
    x.flags = kExclProtos;
    x.protoCount = 1;
    x.protos[0] = 6;
  }
  for (int i = 0; i < 1500; ++i) {
    LumoFlowExclusionRequest set{};
    if (i % 2) strcpy(set.name, kFilterName);
    set.length = i % 3 ? sizeof e : 0;
    set.addr = reinterpret_cast<uintptr_t>(e);
    ASSERT_EQ(Ioctl(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, &set, sizeof set), 0u) << i;
  }
  done = true;
  traffic.join();
}

// Requests the command refuses, and what it says when no filter matches.
TEST_F(LumoFlowDeviceTest, BadRequestsAreRefused) {
  FromVm(9);
  Collect();
  FlowReq c;
  ASSERT_EQ(Count(&c), 0u);
  ASSERT_EQ(c.drop.records, 1u);
  Bytes out;
  EXPECT_EQ(Take(c, &out, false, 1), uint32_t(HXK_FAILURE)) << "one byte short";
  EXPECT_EQ(LogCount("Insufficient buffer length"), 1u);
  FlowReq none = Request(kFlowCmdRetrieve);
  Bytes room(32);
  none.length = 32;
  none.addr = reinterpret_cast<uintptr_t>(room.data());
  EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_FLOW_DATA, &none, sizeof none), uint32_t(HXK_FAILURE));
  EXPECT_EQ(LogCount("Records count cannot be zero for cmdId (2)"), 1u);

  struct Case {
    const char* name;
    void (*change)(FlowReq&);
    uint32_t want;
  };
  const Case cases[] = {
      {"unknown agent", [](FlowReq& r) { strcpy(r.agent, "talvor-xx"); }, HXK_FAILURE},
      {"bad selector kind", [](FlowReq& r) { r.port.kind = 3; }, HXK_FAILURE},
      {"unknown command", [](FlowReq& r) { r.command = 3; }, HXK_FAILURE},
      {"no such filter", [](FlowReq& r) { strcpy(r.port.text, "vm9.eth0.talvor-sfw"); }, HXK_NOT_FOUND},
  };
  for (const Case& k : cases) {
    FlowReq r = Request(kFlowCmdCount);
    k.change(r);
    EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_FLOW_DATA, &r, sizeof r), k.want) << k.name;
  }
  // The request is a fixed record: longer or shorter is refused.
  std::vector<uint8_t> big(265);
  memcpy(big.data(), &c, sizeof c);
  EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_FLOW_DATA, big.data(), 265), uint32_t(HXK_FAILURE));
  EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_FLOW_DATA, big.data(), 263), uint32_t(HXK_FAILURE));
  ASSERT_EQ(Count(&c), 0u);
  EXPECT_EQ(c.drop.records, 1u) << "nothing taken by the refused requests";
}

}  // namespace
}  // namespace lumo::testing
