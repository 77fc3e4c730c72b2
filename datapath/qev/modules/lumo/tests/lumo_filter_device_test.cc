// The device's commands that reach the per-vNIC filters, on a host with one
// vNIC whose filter the firewall agent made: firewall command messages by
// filter name, vif id and vNIC, engine commands on a named filter, and the
// filter control commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "datapath/qev/modules/lumo/tests/lumo_engine_client.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "lumo_flowexcl.h"
#include "lumo_msg.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pfvar.h"
#include "lumo_pf/tests/engine_support.h"
#include "lumo_si.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The same spelling, spaces and dash included, goes into the port options, the requests addressed
// by vNIC and the comparison with the listed record.
constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
constexpr const char* kFilterName = "vm1.eth0.talvor-sfw";
constexpr const char* kAgent = "talvor-sfw";
constexpr const char* kVifKey = "com.talvor.port.extraConfig.vnic.external.id";

// `length` is passed on as given instead of being taken from the data, which lets a test claim a
// size that is too small or too large. What the device writes back lands in `data` itself, since
// the record carries its address.
uint32_t Ioctl(int fd, uint32_t cmd, void* data, uint32_t length) {
  LumoIoctlRecord rec{cmd, 0xffffffffu, length, reinterpret_cast<uintptr_t>(data)};
  return hxku_ioctl(fd, cmd, &rec) == 0 ? 0 : hxku_last_status();
}

// vm1's vNIC 1 on a distributed switch, filtered by the firewall agent.
hxk_PortID ConnectVnic(hxk::Host& host) {
  // Held until the return: the portset and port calls are made inside a scope on the host, as are
  // the other switch and port calls in these tests.
  hxk::Host::Scope scope(host);
  hxk::net::PortsetOptions ps;
  ps.name = "vs0";
  ps.gnsId = "ds-0";
  hxk_Portset* set = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList*) {});
  if (!set) return HXK_PORT_INVALID;
  // The closing 1 is the vNIC index: a kind 1 request with vNIC 1 reaches this port's filter, one
  // with 2 does not.
  hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, kVmUuid, 1};
  o.gnsPortId = "lsp-0001";
  std::string vif = "vif-0001";
  o.gnsData.push_back({kVifKey, std::vector<uint8_t>(vif.begin(), vif.end() + 1)});
  o.pktfil.push_back({kAgent, 0, 0});
  return hxk::net::Switch::Get().ConnectPort(set, std::move(o));
}

// Gives each test a loaded module, one filtered vNIC and an open device descriptor. The module is
// loaded before the vNIC connects, so the firewall agent is there to make the filter when the port
// comes up.
class LumoFilterDeviceTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load("ozn-lumo");
    port_ = ConnectVnic(host());
    ASSERT_NE(port_, HXK_PORT_INVALID);
    fd_ = hxku_open("/dev/ozn-lumo", O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  // GoogleTest runs this even when an assertion stopped SetUp, so the descriptor may still be -1.
  // The inner block ends the scope before the base fixture takes the host down.
  void TearDown() override {
    if (fd_ >= 0) hxku_close(fd_);
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
  }

  int fd_ = -1;
  hxk_PortID port_ = HXK_PORT_INVALID;
};

// The header's length counts what follows the header: with `len` 64 it is sizeof(LumoMsgCommand) +
// 64. Payload and status start as zero, so a message that reached no filter still reads 0.
Bytes OneCommand(uint16_t code, uint32_t len) {
  Bytes m(sizeof(LumoMsgHeader) + sizeof(LumoMsgCommand) + len);
  *reinterpret_cast<LumoMsgHeader*>(m.data()) =
      LumoMsgHeader{kLumoMsgMagic, uint32_t(m.size() - sizeof(LumoMsgHeader)), {}, 0, 1, 1, 0};
  *reinterpret_cast<LumoMsgCommand*>(m.data() + sizeof(LumoMsgHeader)) = LumoMsgCommand{len, code, 0, 0};
  return m;
}

uint32_t StatusOf(const Bytes& m) {
  return reinterpret_cast<const LumoMsgCommand*>(m.data() + sizeof(LumoMsgHeader))->status;
}

// The filter is addressed by name, vif id and vNIC; the one reached gets
// the solution's answer in its status word, the others none.
TEST_F(LumoFilterDeviceTest, MessagesReachTheAddressedFilter) {
  // `want` and `reached` are separate because the call's result does not always tell: the request
  // for vNIC 2 answers 0 like the one for vNIC 1, and it is the status word in the message, 0
  // against 7, that shows no filter took it.
  struct Case {
    uint8_t kind;
    const char* text;
    uint32_t vnic;
    uint32_t want;
    bool reached;
  };
  const Case cases[] = {
      {7, kFilterName, 0, HXK_FAILURE, true}, {7, "vm9.eth0.talvor-sfw", 0, HXK_NOT_FOUND, false},
      {8, "vif-0001", 0, HXK_FAILURE, true},  {8, "vif-0009", 0, HXK_NOT_FOUND, false},
      {1, kVmUuid, 1, 0, true},                      {1, kVmUuid, 2, 0, false},
  };
  for (const Case& c : cases) {
    // SetRootRuleSet: answered by the filter's engine as not supported (7).
    Bytes msg = OneCommand(5, 64);
    LumoFWRequest req{};
    // Copied without its terminator; the zeroed request supplies it.
    memcpy(req.port.text, c.text, strlen(c.text));
    strcpy(req.port.agent, kAgent);
    req.port.vnic[0] = uint8_t(c.vnic);
    req.port.kind = c.kind;
    req.msg_length = uint32_t(msg.size());
    req.msg_addr = reinterpret_cast<uintptr_t>(msg.data());
    std::string what = std::to_string(c.kind) + " " + c.text + " " + std::to_string(c.vnic);
    EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_FW_MESSAGE, &req, sizeof req), c.want) << what;
    EXPECT_EQ(StatusOf(msg), c.reached ? 7u : 0u) << what;
  }
}

// Command 19 on a named filter runs on that filter's engine interface and
// lets the filter go; an unknown name is refused.
TEST_F(LumoFilterDeviceTest, EngineCommandsOnANamedFilter) {
  // Laid out by offset: filter name from 0, command at 100, data length at 104, so 108 bytes make
  // a request with no data behind it.
  Bytes req(108);
  strcpy(reinterpret_cast<char*>(req.data()), kFilterName);
  uint32_t cmd = DIOCSTART, len = 0;
  memcpy(req.data() + 100, &cmd, 4);
  memcpy(req.data() + 104, &len, 4);
  EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_PF, req.data(), 108), 0u);
  strcpy(reinterpret_cast<char*>(req.data()), "vm9.eth0.talvor-sfw");
  EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_PF, req.data(), 108), uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(LogCount("Failed to find filter vm9.eth0.talvor-sfw"), 1u);
}

// A data length whose two copies in the module would pass the 32-bit range
// is refused before anything is copied, however much memory follows.
TEST_F(LumoFilterDeviceTest, AnEngineDataLengthPastHalfTheRangeIsRefused) {
  // Twice 0x81ffffff is 0x103fffffe, which wraps to 0x3fffffe in 32 bits, just under 64 MiB. The
  // 80 MiB mapping is larger than that, so the refusal cannot come from a lack of readable memory
  // behind the request.
  constexpr size_t kMapped = 80u << 20;
  void* m = mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* req = static_cast<uint8_t*>(m);
  strcpy(reinterpret_cast<char*>(req), kFilterName);
  uint32_t cmd = DIOCSTART, len = 0x81ffffffu;
  memcpy(req + 100, &cmd, 4);
  memcpy(req + 104, &len, 4);
  EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_PF, req, 108), uint32_t(HXK_NO_MEMORY));
  munmap(m, kMapped);
}

constexpr uint32_t kRecord = kLumoFilterRecordSize;

// Rebuilds `req` from zero on each call, so a test can reuse one request and what it reads
// afterwards belongs to the latest call. `count` goes in as the caller's figure and comes back as
// the device's. A null `buf` sends length 0 and address 0, the case of a request without a buffer.
uint32_t FilterCtl(int fd, uint32_t cmd, LumoFilterRequest& req, const char* agent, uint32_t count, Bytes* buf) {
  req = LumoFilterRequest{};
  strcpy(req.agent, agent);
  req.count = count;
  req.length = buf ? uint32_t(buf->size()) : 0;
  req.addr = buf ? reinterpret_cast<uintptr_t>(buf->data()) : 0;
  return Ioctl(fd, cmd, &req, sizeof req);
}

// Reads up to the first zero byte, so the field at `at` must end inside the buffer.
std::string Text(const Bytes& b, size_t at) { return reinterpret_cast<const char*>(b.data() + at); }
uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

TEST_F(LumoFilterDeviceTest, FilterCountAndListAgainstTheirBuffers) {
  LumoFilterRequest req;
  struct Count {
    const char* agent;
    uint32_t want;
  };
  // The 7 sent as count is a marker: a device that left the field alone would fail each row. An
  // empty agent name does not narrow the count, hence 1.
  for (const Count& c : {Count{"", 1}, Count{kAgent, 1}, Count{"talvor-si", 0}}) {
    EXPECT_EQ(FilterCtl(fd_, LUMO_IOCTL_FILTER_COUNT, req, c.agent, 7, nullptr), 0u) << c.agent;
    EXPECT_EQ(req.count, c.want) << c.agent;
  }
  // The list: exactly count records of room, filled from the first.
  struct List {
    uint32_t count;
    size_t length;
    uint32_t want;
    uint32_t filled;
  };
  // The length must equal count times the record size: two bytes more than three records is
  // refused, and so is a missing buffer, whether the count is 0 or 1. Room for three with one
  // filter present succeeds and answers 1. `filled` is compared in the rows that succeed.
  const List lists[] = {
      {1, kRecord, 0, 1}, {3, 3 * kRecord, 0, 1}, {3, 3 * kRecord + 2, HXK_BUF_TOO_SMALL, 3},
      {0, 0, HXK_BAD_PARAM, 0}, {1, 0, HXK_BAD_PARAM, 1},
  };
  for (const List& l : lists) {
    Bytes buf(l.length, 0xee);
    std::string what = std::to_string(l.count) + " in " + std::to_string(l.length);
    EXPECT_EQ(FilterCtl(fd_, LUMO_IOCTL_FILTER_LIST, req, "", l.count, l.length ? &buf : nullptr), l.want) << what;
    if (l.want != 0) continue;
    EXPECT_EQ(req.count, l.filled) << what;
    EXPECT_EQ(Text(buf, 0), kFilterName) << what;
    EXPECT_EQ(Text(buf, 204), kAgent);
    EXPECT_EQ(Text(buf, 304), kVmUuid);
    EXPECT_EQ(U32(buf, 432), 1u) << "the vNIC index";
    EXPECT_EQ(Text(buf, 770), "vif-0001");
    if (l.length > kRecord) {
      EXPECT_EQ(buf[kRecord], 0xee) << "room past the filled records is left";
    }
  }
}

TEST_F(LumoFilterDeviceTest, FlagsRefreshAndDetailOfOneFilter) {
  LumoFilterRequest req;
  Bytes rec(kRecord);
  // The record itself names the filter, at offset 0, and carries the flags at 436; the request's
  // agent and count stay empty.
  strcpy(reinterpret_cast<char*>(rec.data()), kFilterName);
  const uint32_t flags = 0x5;
  memcpy(rec.data() + 436, &flags, 4);
  EXPECT_EQ(FilterCtl(fd_, LUMO_IOCTL_FILTER_SET_FLAGS, req, "", 0, &rec), 0u);
  // A fresh record, so the flags read from it come from the device and not from the buffer that
  // set them.
  Bytes detail(kRecord);
  strcpy(reinterpret_cast<char*>(detail.data()), kFilterName);
  ASSERT_EQ(FilterCtl(fd_, LUMO_IOCTL_FILTER_DETAIL, req, "", 0, &detail), 0u);
  EXPECT_EQ(U32(detail, 436), flags) << "the flags set by name";
  EXPECT_EQ(Text(detail, 770), "vif-0001");
  // Count goes in as 9 and must come back as the number of filters handled.
  EXPECT_EQ(FilterCtl(fd_, LUMO_IOCTL_FILTER_REFRESH, req, kAgent, 9, nullptr), 0u);
  EXPECT_EQ(req.count, 1u) << "filters re-read";

  // A record of the wrong size and a filter of no such name.
  Bytes shortRec(kRecord - 1);
  Bytes unknown(kRecord);
  strcpy(reinterpret_cast<char*>(unknown.data()), "vm9.eth0.talvor-sfw");
  // Both commands take exactly one record. The short record has an empty name too, yet the answer
  // is about its size, so the size is judged before the filter is looked up.
  for (uint32_t cmd : {LUMO_IOCTL_FILTER_SET_FLAGS, LUMO_IOCTL_FILTER_DETAIL}) {
    EXPECT_EQ(FilterCtl(fd_, cmd, req, "", 0, nullptr), uint32_t(HXK_BAD_PARAM)) << cmd;
    EXPECT_EQ(FilterCtl(fd_, cmd, req, "", 0, &shortRec), uint32_t(HXK_BUF_TOO_SMALL)) << cmd;
    EXPECT_EQ(FilterCtl(fd_, cmd, req, "", 0, &unknown), uint32_t(HXK_NOT_FOUND)) << cmd;
  }
  // The request structure's own size is checked as well: one byte less fails, even for a command
  // that needs no buffer.
  EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_FILTER_COUNT, &req, sizeof req - 1), uint32_t(HXK_FAILURE));
}

// Each filter comes with a profile of its own, shown in its detail record
// and by the profile commands, and gone with the filter.
TEST_F(LumoFilterDeviceTest, EveryFilterHasAProfile) {
  // Asks the device anew on each call, so the same helper shows the profile before and after it is
  // set. The profile id is read from offset 728 of the detail record.
  auto detailProfile = [&] {
    LumoFilterRequest req;
    Bytes detail(kRecord);
    strcpy(reinterpret_cast<char*>(detail.data()), kFilterName);
    EXPECT_EQ(FilterCtl(fd_, LUMO_IOCTL_FILTER_DETAIL, req, "", 0, &detail), 0u);
    return Text(detail, 728);
  };
  EXPECT_EQ(detailProfile(), kSpProfileNotSet);
  SPListRequest list{};
  strcpy(list.filterName, kFilterName);
  SPProfileRequest one{};
  // Room for a single entry is enough, as the request names one filter and a filter holds one
  // profile.
  list.addr = reinterpret_cast<uintptr_t>(&one);
  ASSERT_EQ(Ioctl(fd_, 12, &list, sizeof list), 0u);
  EXPECT_EQ(list.count, 1u);
  EXPECT_STREQ(one.profileId, kSpProfileNotSet);
  EXPECT_STREQ(one.instanceId, "");

  // Sent before the profile, whose `instanceId` names this instance by its id, svc-a.
  SIInstanceRequest svc{};
  strcpy(svc.id, "svc-a");
  svc.deployment = 4;
  svc.protocol = kSiProtoNone;
  ASSERT_EQ(Ioctl(fd_, 1, &svc, sizeof svc), 0u);
  SPProfileRequest set{};
  strcpy(set.filterName, kFilterName);
  strcpy(set.profileId, "prof-x");
  strcpy(set.instanceId, "svc-a");
  ASSERT_EQ(Ioctl(fd_, 8, &set, sizeof set), 0u);
  // The filter already had its initial profile, so setting one meets an existing entry. The log
  // line records that, while the command still answers 0 and the new profile takes the old one's
  // place.
  EXPECT_EQ(LogCount("Map already exists for given key (vm1.eth0.talvor-sfw)"), 1u);
  EXPECT_EQ(detailProfile(), "prof-x");

  {
    // Disconnecting the port ends its filter while the module stays loaded and the device open, so
    // the count below shows what the filter's end alone removes.
    hxk::Host::Scope scope(host());
    hxk::net::Switch::Get().DisconnectPort(port_);
  }
  SPListRequest count{};
  ASSERT_EQ(Ioctl(fd_, 11, &count, sizeof count), 0u);
  EXPECT_EQ(count.count, 0u) << "the filter took its profile along";
  EXPECT_EQ(Ioctl(fd_, 3, &svc, sizeof svc), 0u);
}

// Command 36 checks its buffer and finds its filter before the solution is
// asked; the engine's solution sizes its saved state and refuses a blob of
// a version it does not speak.
TEST_F(LumoFilterDeviceTest, LiveMigrationRequestsAgainstTheirBuffers) {
  struct Case {
    const char* what;
    const char* name;
    uint32_t sub;
    uint32_t blob;
    size_t size;
    uint32_t want;
  };
  // Each row changes what one check looks at. 107 is one byte below the 108-byte header. 116
  // leaves 8 bytes for the blob, so a claimed 9 overruns by one, while a claimed 8 fits and gets
  // as far as the version check, where its zero bytes are refused.
  const Case cases[] = {
      {"below the header", kFilterName, 5, 0, 107, HXK_FAILURE},
      {"a blob past the buffer", kFilterName, 6, 9, 116, HXK_FAILURE},
      {"no such filter", "vm9.eth0.talvor-sfw", 5, 0, 108, HXK_NOT_FOUND},
      {"no such sub-command", kFilterName, 9, 0, 108, HXK_FAILURE},
      {"a length query", kFilterName, 5, 0, 108, HXK_OK},
      {"a restore of an unknown version", kFilterName, 3, 8, 116, HXK_LIMIT_EXCEEDED},
  };
  for (const Case& c : cases) {
    Bytes req(c.size);
    memcpy(req.data(), c.name, strlen(c.name));
    // The blob length occupies bytes 104 to 107, so writing it into the 107-byte buffer would run
    // one byte past the end.
    if (c.size >= 108) {
      memcpy(req.data() + 100, &c.sub, 4);
      memcpy(req.data() + 104, &c.blob, 4);
    }
    EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_VALTRY, req.data(), uint32_t(c.size)), c.want) << c.what;
  }
  // The two nines have different sources: this one is the unknown sub-command, the next the blob
  // length that exceeds its buffer.
  EXPECT_EQ(LogCount("invalid valtry data command 9"), 1u);
  EXPECT_EQ(LogCount("bad valtry blob length 9"), 1u);
}

// A module loaded without its agents makes no filters until command 41
// creates them; a second 41 finds them there and still answers 0.
class LumoAgentDeviceTest : public hxk::testing::HostFixture {};

TEST_F(LumoAgentDeviceTest, RegisterAgentMakesTheFiltersCome) {
  Load("ozn-lumo", {"LUMO_SKIP_AGENT_REGISTRATION=1"});
  int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  ASSERT_GE(fd, 0);
  LumoFilterRequest req;
  EXPECT_EQ(FilterCtl(fd, LUMO_IOCTL_FILTER_COUNT, req, "", 0, nullptr), 0u);
  EXPECT_EQ(req.count, 0u);
  EXPECT_EQ(Ioctl(fd, LUMO_IOCTL_REGISTER_AGENT, nullptr, 0), 0u);
  EXPECT_EQ(LogCount("Failed to create a fastpath agent"), 0u);
  ASSERT_NE(ConnectVnic(host()), HXK_PORT_INVALID);
  EXPECT_EQ(FilterCtl(fd, LUMO_IOCTL_FILTER_COUNT, req, kAgent, 0, nullptr), 0u);
  EXPECT_EQ(req.count, 1u);
  // The ioctl result is 0 both times, so the log is what tells a repeated registration from the
  // first: no failure line before, at least one for each of the two agents now.
  EXPECT_EQ(Ioctl(fd, LUMO_IOCTL_REGISTER_AGENT, nullptr, 0), 0u);
  EXPECT_GE(LogCount("Failed to create a fastpath agent talvor-sfw"), 1u);
  EXPECT_GE(LogCount("Failed to create a fastpath agent talvor-si"), 1u);
  hxku_close(fd);
  // This fixture has no TearDown of its own, so the test resets the switch itself. The scope ends
  // with the test body, before the base fixture's TearDown runs.
  hxk::Host::Scope scope(host());
  hxk::net::Switch::Get().Reset();
}


// Command 42 checks its buffer and filter before the engine is asked, and a
// connection the engine does not hold fails with the request left as it came.
TEST_F(LumoFilterDeviceTest, RoundTripRequestsReachTheEngine) {
  struct Case {
    const char* what;
    const char* name;
    size_t size;
    uint32_t want;
  };
  // 220 is the smallest size accepted: 219 is refused before the engine is asked, whereas 300
  // passes the size check and fails just because the connection is unknown.
  const Case cases[] = {
      {"below the request", kFilterName, 219, HXK_FAILURE},
      {"no such filter", "vm9.eth0.talvor-sfw", 220, HXK_NOT_FOUND},
      {"no such connection", kFilterName, 220, HXK_FAILURE},
      {"no such connection, a longer buffer", kFilterName, 300, HXK_FAILURE},
  };
  for (const Case& c : cases) {
    // Filled with a non-zero pattern so that a write by the device, even of zeros, would show in
    // the comparison with `sent`. For the same reason the name is copied with its terminator,
    // which the fill does not provide.
    Bytes req(c.size, 0xa5);
    memcpy(req.data(), c.name, strlen(c.name) + 1);
    const uint64_t key = 0x1122334455667788ull;
    memcpy(req.data() + 100, &key, sizeof key);
    const Bytes sent = req;
    EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_RTT, req.data(), uint32_t(c.size)), c.want) << c.what;
    EXPECT_EQ(req, sent) << c.what << ": nothing written back";
  }
  EXPECT_EQ(LogCount("datalen (219) is too small"), 1u);
  // Two of the four rows name a real filter in a large enough buffer; the other two stop before
  // this line is logged.
  EXPECT_EQ(LogCount("Get RTT ioctl returned"), 2u) << "the engine was asked";
}

// Command 19 on vm1.eth0's filter as a rule loader sends it.
int EngineCommand(int fd, uint32_t cmd, void* addr) { return int(LumoEngineCommand(fd, kFilterName, cmd, addr)); }

// Round trips are timed on the host's clock, so the test moves it.
class LumoRttDeviceTest : public LumoFilterDeviceTest {
 protected:
  // Time then moves through `advance` alone, which lets the test expect exact round-trip sums
  // instead of a range.
  void Configure(hxk::HostConfig& config) override { config.manualClock = true; }

  // The default addresses are those of a packet from the VM, which enters at the port's input; the
  // other direction swaps them and goes through the port's output. Ports are not swapped, so a
  // reply must give its own `sport` and `dport`.
  void Send(bool fromVm, const Tcp& tcp) {
    Ip ip;
    if (!fromVm) std::swap(ip.src, ip.dst);
    hxk::Host::Scope scope(host());
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(TcpFrame(ip, tcp)));
    if (fromVm) {
      hxk_PortInput(port_, &l);
    } else {
      hxk_PortOutput(port_, &l, 1);
    }
  }
  // The id the engine gave the only connection, from its reference trace.
  uint64_t ConnectionId() {
    // Stays 0 when no trace line matches, which the caller takes as no connection. Otherwise the
    // last non-zero id wins, so the result is clear only while the filter holds a single
    // connection.
    uint64_t id = 0;
    for (const std::string& line : host().logLines()) {
      size_t at = line.find(" - ref inc to ");
      if (at == std::string::npos || at < 16) continue;
      // The id is the 16 hex digits right before the marker: "00000000000000a1 - ref inc to 2"
      // gives 0xa1. The length test above keeps `at - 16` from wrapping.
      uint64_t v = std::stoull(line.substr(at - 16, 16), nullptr, 16);
      if (v) id = v;
    }
    return id;
  }
  // Places the connection id at offset 100 and the clear word at 120, and returns the same buffer
  // with the device's answer in it. `id` is copied as it is, so the caller must already have put
  // it in big-endian order.
  Bytes Rtt(uint64_t id, uint32_t clear) {
    Bytes req(220);
    strcpy(reinterpret_cast<char*>(req.data()), kFilterName);
    memcpy(req.data() + 100, &id, sizeof id);
    memcpy(req.data() + 120, &clear, 4);
    EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_RTT, req.data(), uint32_t(req.size())), 0u);
    return req;
  }
};

uint64_t U64(const Bytes& b, size_t at) {
  uint64_t v;
  memcpy(&v, b.data() + at, 8);
  return v;
}

// A connection the keep-state rule passed, with one data segment each way
// acknowledged 3 ms and 1 ms later: command 42 answers its round trips and,
// asked to clear, empties the record it answered from.
TEST_F(LumoRttDeviceTest, RoundTripOfAKeptConnection) {
  uint32_t trace = 3;  // reference tracing names each connection's id
  // Has to come before the first packet: ConnectionId finds the id in lines logged while the
  // connection is being made.
  ASSERT_EQ(EngineCommand(fd_, DIOCSETDEBUG, &trace), 0);
  // In PF the last matching rule wins unless a match is quick, so rule 10 must be quick or the
  // drop in rule 20 would override it. Rule 10 passes outbound TCP; the replies get in through the
  // state it keeps.
  ASSERT_EQ(CommitRulesVia([this](uint32_t cmd, void* addr) { return EngineCommand(fd_, cmd, addr); }, nullptr,
                           {MakeRule({.id = 10, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1,
                                      .quick = 1}),
                            MakeRule({.id = 20, .action = PF_DROP})}),
            0);
  EXPECT_EQ(LogCount("configured filter vm1.eth0.talvor-sfw"), 1u) << "the committed rules are looked at";
  // Each SYN uses one sequence number, so data starts at 101 and 901. The VM's 10 bytes are
  // acknowledged by 111 and the peer's 20 bytes by 921. The peer's data segment does two jobs: it
  // acknowledges the VM's segment after 3 ms and starts the 1 ms round trip of its own.
  Send(true, {.seq = 100, .flags = TH_SYN});
  Send(false, {.sport = 80, .dport = 40000, .seq = 900, .ack = 101, .flags = TH_SYN | TH_ACK});
  Send(true, {.seq = 101, .ack = 901, .flags = TH_ACK});
  Send(true, {.seq = 101, .ack = 901, .flags = TH_ACK | TH_PUSH, .payload = Bytes(10, 'a')});
  host().advance(std::chrono::milliseconds(3));
  Send(false, {.sport = 80, .dport = 40000, .seq = 901, .ack = 111, .flags = TH_ACK | TH_PUSH,
               .payload = Bytes(20, 'b')});
  host().advance(std::chrono::milliseconds(1));
  Send(true, {.seq = 111, .ack = 921, .flags = TH_ACK});
  const uint64_t id = ConnectionId();
  ASSERT_NE(id, 0u) << "no connection was made";

  // The trace gives the id as a plain number, but the request carries it in big-endian order. The
  // clear word is 1, yet this answer must still hold the full figures.
  Bytes got = Rtt(pf_htobe64(id), 1);
  EXPECT_EQ(U32(got, 108), 1u) << "has data";
  EXPECT_EQ(U32(got, 112), sizeof(pfioc_rtt));
  pf_rtt rtt;
  memcpy(&rtt, got.data() + 124, sizeof rtt);
  // The sums are kept in clock units, and this field says how many make a microsecond. 3 ms is
  // therefore 3000 * perUs. Were it 0, both expected sums would be 0 too, hence the assertion that
  // follows.
  const uint64_t perUs = U64(got, 188);
  ASSERT_GT(perUs, 0u);
  EXPECT_EQ(rtt.out_count, 1u);
  EXPECT_EQ(rtt.in_count, 1u);
  EXPECT_EQ(rtt.out_sum, 3000 * perUs) << "the VM's segment, acknowledged 3 ms later";
  EXPECT_EQ(rtt.in_sum, 1000 * perUs);
  // The 3000 of one direction and the 1000 of the other.
  EXPECT_EQ(U32(got, 196), 4000u) << "both ways, in microseconds";
  EXPECT_EQ(U32(got, 200), 32u);
  EXPECT_EQ(U32(got, 204), 1u);
  EXPECT_EQ(U32(got, 208), 7u);

  // Asked without clearing this time, to see what the previous request left behind.
  Bytes again = Rtt(pf_htobe64(id), 0);
  EXPECT_EQ(U32(again, 108), 1u) << "the record stays, emptied";
  // Bytes 124 up to 188 are the 64 that hold the round-trip record, ending where the clock rate
  // begins.
  EXPECT_EQ(Bytes(again.begin() + 124, again.begin() + 188), Bytes(64, 0));
  EXPECT_EQ(U32(again, 196), 0u);
}

// ---- flow exclusions (25, 26) ----

using ExclusionRequest = LumoFlowExclusionRequest;
using Exclusions = std::vector<LumoFlowExclusion>;

void V4(uint8_t* at, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  at[0] = a, at[1] = b, at[2] = c, at[3] = d;
}

// UDP to port 53.
LumoFlowExclusion Dns() {
  LumoFlowExclusion e{};
  e.flags = kExclProtos | kExclDstPort;
  e.protoCount = 1;
  e.protos[0] = 17;
  // Ports are in network byte order and given as a range, so a single port has both ends equal.
  e.dstPorts[0] = e.dstPorts[1] = htons(53);
  return e;
}
// Source 10.1.2.3/16.
LumoFlowExclusion Net() {
  LumoFlowExclusion e{};
  e.flags = kExclSrcIp;
  V4(e.srcIp, 10, 1, 2, 3);
  // Without the range flag the second four bytes are a mask; with kExclSrcIpRange they are the
  // last address. The address has bits outside the mask on purpose, so that storing it masked
  // changes it to 10.1.0.0.
  V4(e.srcIp + 4, 255, 255, 0, 0);
  return e;
}

// Counts the length in bytes, from whole entries. For a set it is the size of the list, and null
// sends an empty one; for a get it is the room offered, and `req.length` then holds the bytes the
// device has to give. An empty name means the global list.
uint32_t Exclude(int fd, uint32_t cmd, ExclusionRequest& req, const char* name, Exclusions* list,
                 uint32_t switches = 0) {
  req = ExclusionRequest{};
  strcpy(req.name, name);
  req.switches = switches;
  req.length = list ? uint32_t(list->size() * sizeof(LumoFlowExclusion)) : 0;
  req.addr = list ? reinterpret_cast<uintptr_t>(list->data()) : 0;
  return Ioctl(fd, cmd, &req, sizeof req);
}

// A filter's own list and the global one are set and read back apart,
// addresses masked; the global read gives the collection switches, and a
// read with too little room answers how much it needs and writes nothing.
TEST_F(LumoFilterDeviceTest, FlowExclusionsSetAndReadBack) {
  ExclusionRequest req;
  Exclusions own{Dns(), Net()};
  ASSERT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, req, kFilterName, &own), 0u);
  Exclusions global{Net()};
  ASSERT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, req, "", &global, 0x5), 0u);
  for (const char* line : {"Turn off flow collection", "Turn on non-IP L2 flow collection",
                           "Turn off L2 flow collection", "Turn on drop flow collection"}) {
    EXPECT_EQ(LogCount(line), 1u) << line;
  }

  // One entry more than the filter holds, to see that the spare one is left zero. The 0xff in the
  // switches is a marker that a read of a filter's list must not overwrite.
  Exclusions back(3);
  ASSERT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_GET, req, kFilterName, &back, 0xff), 0u);
  EXPECT_EQ(req.length, 2 * sizeof(LumoFlowExclusion));
  EXPECT_EQ(req.switches, 0xffu) << "a filter's read leaves the switches";
  // An entry without addresses comes back byte for byte; the second is checked by field because
  // masking alters it.
  EXPECT_EQ(memcmp(&back[0], &own[0], sizeof own[0]), 0);
  EXPECT_EQ(Bytes(back[1].srcIp, back[1].srcIp + 4), (Bytes{10, 1, 0, 0})) << "stored masked";
  EXPECT_EQ(back[2].flags, 0u) << "room past the list is left";

  // The switches go in as 0 here, so the 0x5 read back is what the global set stored.
  ASSERT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_GET, req, "", &back), 0u);
  EXPECT_EQ(req.length, sizeof(LumoFlowExclusion));
  EXPECT_EQ(req.switches, 0x5u);
  EXPECT_EQ(back[0].flags, uint32_t(kExclSrcIp));
  EXPECT_EQ(LogCount("Flow collection is off"), 1u);

  Exclusions one(1);
  EXPECT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_GET, req, kFilterName, &one), uint32_t(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(LogCount("There are 2 flow exclusions"), 1u);
  EXPECT_EQ(one[0].flags, 0u) << "nothing written";

  // An empty replace clears; the filter's list is still its own.
  ASSERT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, req, "", nullptr), 0u);
  // Clearing the global list is a success with length 0, not an error, and the filter's two
  // entries must survive it.
  EXPECT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_GET, req, "", &back), 0u);
  EXPECT_EQ(req.length, 0u);
  EXPECT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_GET, req, kFilterName, &back), 0u);
  EXPECT_EQ(req.length, 2 * sizeof(LumoFlowExclusion));
  // Left for the unload, which must free it (the fixture counts leaks).
  ASSERT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, req, "", &global), 0u);
}

// Bad requests and bad entries are refused before anything changes: the
// list set before stays.
TEST_F(LumoFilterDeviceTest, FlowExclusionsRefused) {
  ExclusionRequest req;
  Exclusions kept{Dns()};
  ASSERT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, req, kFilterName, &kept), 0u);

  // The size has to match exactly: a byte too many is refused like a byte too few, unlike the
  // round-trip command, which takes a longer buffer.
  for (uint32_t size : {115u, 117u}) {
    EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_GET, &req, size), uint32_t(HXK_FAILURE)) << size;
  }
  Exclusions two(2);
  // Called to fill the request with a valid name and address. The length is then spoiled by hand,
  // since Exclude derives it from the list.
  Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_GET, req, kFilterName, &two);
  req.length = 161;
  EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_GET, &req, sizeof req), uint32_t(HXK_FAILURE));
  EXPECT_EQ(LogCount("Invalid flow exclusions ioctl data: 161"), 1u);
  Exclusions one{Net()};
  EXPECT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, req, "vm9.eth0.talvor-sfw", &one),
            uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_GET, req, "vm9.eth0.talvor-sfw", &one),
            uint32_t(HXK_NOT_FOUND));

  struct Case {
    const char* log;
    LumoFlowExclusion entry;
  };
  std::vector<Case> cases;
  // The message numbers entries from 0, and the loop below puts a valid entry first, so the bad
  // one is entry 1.
  cases.push_back({"filter 1 is empty", LumoFlowExclusion{}});
  LumoFlowExclusion e = Dns();
  e.protos[0] = 1;
  cases.push_back({"port is defined for protocol 1", e});
  e = Dns();
  e.negateB = kExclNegateProtos;
  cases.push_back({"port is defined for negate protocol", e});
  e = Dns();
  // The protocol count and number are still filled in; with their flag gone they do not count, so
  // the port stands without a protocol.
  e.flags = kExclDstPort;
  cases.push_back({"port is defined but protocol is not defined", e});
  e = Dns();
  e.protoCount = 9;
  cases.push_back({"bad number of protocols: 9", e});
  e = LumoFlowExclusion{};
  e.flags = kExclSrcIp | kExclSrcIpRange;
  V4(e.srcIp, 10, 0, 0, 9);
  V4(e.srcIp + 4, 10, 0, 0, 1);
  cases.push_back({"reversed source ipv4 range: 1", e});
  V4(e.srcIp, 10, 0, 0, 1);
  cases.push_back({"reversed source ipv4 range: 1", e});  // one address is no range
  e = LumoFlowExclusion{};
  // The ends are in ascending order here, fd then fe, but differ in their first byte, and that is
  // refused with a message of its own.
  e.flags = kExclDstIp | kExclDstIpRange | kExclIpv6;
  e.dstIp[0] = 0xfd;
  e.dstIpEnd[0] = 0xfe;
  cases.push_back({"dest ipv6 range do not match: 1", e});
  for (const Case& c : cases) {
    // The valid entry in front must not be stored either: a set takes the whole list or nothing.
    Exclusions list{Net(), c.entry};
    EXPECT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, req, kFilterName, &list), uint32_t(HXK_FAILURE)) << c.log;
    // At least one, not exactly one, because two cases produce the same text.
    EXPECT_GE(LogCount(c.log), 1u) << c.log;
  }
  Exclusions back(2);
  ASSERT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_GET, req, kFilterName, &back), 0u);
  EXPECT_EQ(req.length, sizeof(LumoFlowExclusion)) << "the list set first stays";
  // Protocol 17 identifies the entry as the DNS one set at the start, not the network entry sent
  // with each bad list.
  EXPECT_EQ(back[0].protos[0], 17);
}
// The firewall agent's filter behind the device: a listing of active
// connections leaves out what the filter's own exclusions name, a listing
// of all of them does not.
using LumoConnectionListDeviceTest = LumoRttDeviceTest;

TEST_F(LumoConnectionListDeviceTest, ActiveListingHonoursTheFiltersExclusions) {
  // With no drop rule this time, the pass rule need not be quick. It keeps state for both packets
  // below, which differ in their source port and so make two connections.
  ASSERT_EQ(CommitRulesVia([this](uint32_t cmd, void* addr) { return EngineCommand(fd_, cmd, addr); }, nullptr,
                           {MakeRule({.id = 10, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1})}),
            0);
  Send(true, {.sport = 40000});
  Send(true, {.sport = 40001});
  LumoFlowExclusion from40000{};
  from40000.flags = kExclProtos | kExclSrcPort;
  from40000.protoCount = 1;
  from40000.protos[0] = 6;
  from40000.srcPorts[0] = from40000.srcPorts[1] = htons(40000);
  ExclusionRequest req;
  Exclusions own{from40000};
  ASSERT_EQ(Exclude(fd_, LUMO_IOCTL_FLOW_EXCLUSIONS_SET, req, kFilterName, &own), 0u);

  // Sends one listing command by filter name and returns the source ports found in the answer,
  // which the device writes into the same message. `flags` 0 lists active connections, 1 lists all
  // of them.
  auto listed = [&](uint8_t flags) {
    // This `kRecord` hides the file's filter record size. The payload is 32 + 2 * 260 = 552 bytes,
    // the figure that also goes in the last of the five words.
    constexpr uint32_t kHead = 32, kRecord = 260, kWanted = 2;
    Bytes msg = OneCommand(24, kHead + kWanted * kRecord);
    uint8_t* body = msg.data() + sizeof(LumoMsgHeader) + sizeof(LumoMsgCommand);
    // The words fill offsets 12 to 31, up to the first record. The number of records wanted is at
    // 12, and the count found is read back from 16.
    const uint32_t words[5] = {kWanted, 0, 0, 0, kHead + kWanted * kRecord};  // from 12
    body[0] = flags;
    memcpy(body + 12, words, sizeof words);
    LumoFWRequest fw{};
    memcpy(fw.port.text, kFilterName, strlen(kFilterName));
    strcpy(fw.port.agent, kAgent);
    fw.port.kind = 7;
    fw.msg_length = uint32_t(msg.size());
    fw.msg_addr = reinterpret_cast<uintptr_t>(msg.data());
    EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_FW_MESSAGE, &fw, sizeof fw), 0u);
    EXPECT_EQ(StatusOf(msg), 0u);
    std::vector<uint16_t> ports;
    uint32_t n;
    memcpy(&n, body + 16, 4);
    // Bounded by the room as well as by the answer, so a count larger than two cannot lead the
    // reads past the message.
    for (uint32_t i = 0; i < n && i < kWanted; ++i) {
      uint16_t port;
      memcpy(&port, body + kHead + i * kRecord + 182, 2);
      ports.push_back(ntohs(port));
    }
    return ports;
  };
  EXPECT_EQ(listed(0), std::vector<uint16_t>{40001});
  // Compares the number alone, so the test does not depend on the order in which connections are
  // listed.
  EXPECT_EQ(listed(1).size(), 2u) << "every connection";
}

}  // namespace
}  // namespace lumo::testing
