// The service-insertion device "ozn-lumo-pelix" on the module loaded in the
// test's own process: its commands as one table through the rule library's
// SI_Ioctl, what it refuses of hostile headers and records, and its life
// with the module.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "hxkuser/hxku.h"
#include "lumo_si_device.h"
#include "lumo_si_fixture.h"
#include "lumofw/lumofw.h"
#include "platform/hxktest/host_program.h"

namespace lumo::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOk = 0;
constexpr uint32_t kFailure = HXK_FAILURE;
constexpr uint32_t kBad = HXK_BAD_PARAM;
constexpr uint32_t kMemmap = HXK_INVALID_MEMMAP;
constexpr uint32_t kNotFound = HXK_NOT_FOUND;

uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

SIIoctlHeader Header(uint32_t cmd, const void* in, uint32_t inLength, void* out = nullptr, uint32_t outLength = 0) {
  return SIIoctlHeader{cmd, 0, inLength, outLength, Addr(in), Addr(out)};
}

// The same on a handle of the test's own, so the header itself can be bad.
uint32_t Raw(int fd, uint32_t cmd, const void* header) {
  return hxku_ioctl(fd, cmd, const_cast<void*>(header)) == 0 ? kOk : hxku_last_status();
}
// The kernel status of one command: through the library, or on the test's
// own handle while it has one.
int gOwnHandle = -1;
uint32_t Si(SIIoctlHeader h) {
  if (gOwnHandle >= 0) return Raw(gOwnHandle, h.cmd, &h);
  return SI_Ioctl(h.cmd, &h) == 0 ? kOk : hxku_last_status();
}

template <typename Record>
uint32_t Set(uint32_t cmd, const std::vector<Record>& records) {
  SISetRequest req{uint32_t(records.size()), sizeof(Record), Addr(records.data())};
  return Si(Header(cmd, &req, sizeof req));
}
template <typename Record>
uint32_t Delete(uint32_t cmd, const std::vector<Record>& records) {
  SIDeleteRequest req{uint32_t(records.size()), Addr(records.data())};
  return Si(Header(cmd, &req, sizeof req));
}

uint64_t Count(uint32_t cmd) {
  uint64_t n = ~0ull;
  EXPECT_EQ(Si(Header(cmd, nullptr, 0, &n, sizeof n)), kOk) << "count command " << cmd;
  return n;
}

// A listing of room for `n` records: its header and the records.
struct Listing {
  SIListingHeader head{};
  Bytes records;
};
Listing List(uint32_t cmd, uint64_t n, uint32_t size) {
  Bytes buf(sizeof(SIListingHeader) + n * size, 0xee);
  EXPECT_EQ(Si(Header(cmd, &n, sizeof n, buf.data(), uint32_t(buf.size()))), kOk) << "listing " << cmd;
  Listing l;
  memcpy(&l.head, buf.data(), sizeof l.head);
  l.records.assign(buf.begin() + sizeof(SIListingHeader), buf.end());
  return l;
}
template <typename Record>
Record At(const Listing& l, size_t i) {
  Record r;
  memcpy(&r, l.records.data() + i * sizeof r, sizeof r);
  return r;
}

SISpiFailRequest Fail(uint32_t spi, bool fail, uint8_t si = kSiAllServiceIndexes) {
  return SISpiFailRequest{spi, uint8_t(fail ? 1 : 0), si};
}

SIChainDeleteRequest ChainDelete(const char* uuid, uint8_t remove) {
  SIChainDeleteRequest r{};
  SetUuidText(r.uuid, uuid);
  r.remove = remove;
  return r;
}

// Chains and NSH entries set, listed and deleted, service paths failed and
// unfailed, and the read-outs of a host without service-VM ports.
void RunCommandTable() {
  const uint32_t spi = 0x123456, revSpi = 0x654321;
  ASSERT_EQ(Set(LUMO_SI_IOCTL_SET_CHAIN,
                std::vector<SIChainRequest>{
                    Chain(kUuidA, Path(spi, 255, 0x2ab, M(1)), Path(revSpi, 254, 0x101, M(2)), kSiPolicyDrop),
                    Chain(kUuidB, Path(kSiNoPath, 0, 0, Mac{}), Path(kSiNoPath, 0, 0, Mac{}), 2)}),
            kOk);
  std::vector<SINshRequest> nsh{Nsh(spi, 255, M(9), 1)};
  ASSERT_EQ(Set(LUMO_SI_IOCTL_SET_NSH, nsh), kOk);
  EXPECT_EQ(Count(LUMO_SI_IOCTL_CHAIN_COUNT), 2u);
  EXPECT_EQ(Count(LUMO_SI_IOCTL_NSH_COUNT), 1u);
  EXPECT_EQ(Count(LUMO_SI_IOCTL_PROXY_COUNT), 3u) << "both MACs of the first chain and the NSH entry's";

  // The chain rows: SPIs in table form, the reverse MAC before its SPI.
  Listing chains = List(LUMO_SI_IOCTL_CHAIN_LIST, 2, sizeof(SIChainListing));
  ASSERT_EQ(chains.head.written, 2u);
  EXPECT_EQ(chains.head.capacity, 2u);
  bool sawA = false, sawB = false;
  for (size_t i = 0; i < 2; ++i) {
    auto r = At<SIChainListing>(chains, i);
    ASSERT_EQ(r.uuid[36], '\0');
    if (std::string(r.uuid) == kUuidA) {
      sawA = true;
      EXPECT_EQ(r.fwdSpi, LUMOSIByteswapConvert(spi));
      EXPECT_EQ(r.fwdSi, 255u);
      EXPECT_EQ(r.fwdScid, 0x2abu);
      EXPECT_EQ(memcmp(r.fwdMac, M(1).b, 6), 0);
      EXPECT_EQ(r.fwdValid, 1);
      EXPECT_EQ(memcmp(r.revMac, M(2).b, 6), 0);
      EXPECT_EQ(r.revSpi, LUMOSIByteswapConvert(revSpi));
      EXPECT_EQ(r.revSi, 254u);
      EXPECT_EQ(r.revScid, 0x101u);
      EXPECT_EQ(r.failurePolicy, kSiPolicyDrop);
    } else if (std::string(r.uuid) == kUuidB) {
      sawB = true;
      EXPECT_EQ(r.fwdSpi, kSiNoPath);
      EXPECT_EQ(r.failurePolicy, 2);
    }
    EXPECT_EQ(r.pad0 | r.pad1 | r.pad2 | r.pad3, 0u);
  }
  EXPECT_TRUE(sawA && sawB);
  // Room for one: one row, the rest skipped and said so.
  Listing one = List(LUMO_SI_IOCTL_CHAIN_LIST, 1, sizeof(SIChainListing));
  EXPECT_EQ(one.head.written, 1u);
  EXPECT_EQ(one.head.capacity, 1u);

  Listing nshRows = List(LUMO_SI_IOCTL_NSH_LIST, 1, sizeof(SINshListing));
  ASSERT_EQ(nshRows.head.written, 1u);
  auto n = At<SINshListing>(nshRows, 0);
  EXPECT_EQ(n.spi, LUMOSIByteswapConvert(spi));
  EXPECT_EQ(n.si, 255u);
  EXPECT_EQ(n.valid, 1);
  EXPECT_EQ(memcmp(n.mac, M(9).b, 6), 0);
  EXPECT_EQ(n.serviceType, 0);
  EXPECT_EQ(n.redirect, 1);

  Listing proxies = List(LUMO_SI_IOCTL_PROXY_LIST, 3, sizeof(SIProxyListing));
  ASSERT_EQ(proxies.head.written, 3u);
  bool sawNshMac = false;
  for (size_t i = 0; i < 3; ++i) {
    auto p = At<SIProxyListing>(proxies, i);
    if (memcmp(p.mac, M(9).b, 6) != 0) continue;
    sawNshMac = true;
    EXPECT_EQ(p.proxyMode, 1);
    EXPECT_EQ(p.copyRedirect, 1);
  }
  EXPECT_TRUE(sawNshMac);

  // No service-VM port, no classifier port: the chains alone enable it.
  SIStatusRecord status{};
  memset(&status, 0xee, sizeof status);
  ASSERT_EQ(Si(Header(LUMO_SI_IOCTL_STATUS, nullptr, 0, &status, sizeof status)), kOk);
  EXPECT_EQ(status.proxyMacs, 0u);
  EXPECT_EQ(status.classifierPorts, 0u);
  EXPECT_EQ(status.chains, 2u);
  EXPECT_EQ(status.enabled, 1);

  // Failed paths: a listing of one still tells the table's total.
  ASSERT_EQ(Set(LUMO_SI_IOCTL_FAIL_SPI, std::vector<SISpiFailRequest>{Fail(spi, true), Fail(0x777, true)}), kOk);
  EXPECT_EQ(Count(LUMO_SI_IOCTL_FAILED_SPI_COUNT), 2u);
  Listing failed = List(LUMO_SI_IOCTL_FAILED_SPI_LIST, 1, kSiFailedSpiListingLen);
  EXPECT_EQ(failed.head.written, 1u);
  EXPECT_EQ(failed.head.capacity, 2u) << "the total replaces the capacity";
  Listing both = List(LUMO_SI_IOCTL_FAILED_SPI_LIST, 2, kSiFailedSpiListingLen);
  ASSERT_EQ(both.head.written, 2u);
  uint64_t a = At<uint64_t>(both, 0), b = At<uint64_t>(both, 1);
  EXPECT_EQ(a + b, uint64_t(LUMOSIByteswapConvert(spi)) + LUMOSIByteswapConvert(0x777));
  // A per-index record stops the batch; the one before it stays applied.
  EXPECT_EQ(Set(LUMO_SI_IOCTL_FAIL_SPI, std::vector<SISpiFailRequest>{Fail(spi, false), Fail(0x777, false, 3)}),
            kFailure);
  EXPECT_EQ(Count(LUMO_SI_IOCTL_FAILED_SPI_COUNT), 1u);

  // Deletes: a chain kept without its paths (its proxies go), one removed;
  // a missing NSH entry is not found.
  ASSERT_EQ(Delete(LUMO_SI_IOCTL_DELETE_CHAIN, std::vector<SIChainDeleteRequest>{ChainDelete(kUuidA, 0),
                                                                                 ChainDelete(kUuidB, 1)}),
            kOk);
  EXPECT_EQ(Count(LUMO_SI_IOCTL_CHAIN_COUNT), 1u);
  EXPECT_EQ(Count(LUMO_SI_IOCTL_PROXY_COUNT), 1u);
  Listing kept = List(LUMO_SI_IOCTL_CHAIN_LIST, 1, sizeof(SIChainListing));
  EXPECT_EQ(At<SIChainListing>(kept, 0).fwdSpi, kSiNoPath);
  std::vector<SINshDeleteRequest> nshDel{{spi, 255}};
  ASSERT_EQ(Delete(LUMO_SI_IOCTL_DELETE_NSH, nshDel), kOk);
  EXPECT_EQ(Count(LUMO_SI_IOCTL_NSH_COUNT), 0u);
  EXPECT_EQ(Count(LUMO_SI_IOCTL_PROXY_COUNT), 0u);
  EXPECT_EQ(Delete(LUMO_SI_IOCTL_DELETE_NSH, nshDel), kNotFound);

  // Commands 6 to 9 do nothing; a vNIC the classifier does not know and a
  // port that does not exist are refused by the calls below.
  for (uint32_t cmd = 6; cmd <= 9; ++cmd) EXPECT_EQ(Si(Header(cmd, nullptr, 0)), kOk) << cmd;
  char vif[kSiVifIdLen] = "vm9.eth0";
  uint64_t flows = 0;
  EXPECT_EQ(Si(Header(LUMO_SI_IOCTL_FLOW_PROG_COUNT, vif, sizeof vif, &flows, sizeof flows)), kFailure);
  SIFlowProgRequest fp{};
  strcpy(fp.vifId, "vm9.eth0");
  SIListingHeader empty{};
  EXPECT_EQ(Si(Header(LUMO_SI_IOCTL_FLOW_PROG_LIST, &fp, sizeof fp, &empty, sizeof empty)), kFailure);
  uint32_t port = 0x7777;
  uint8_t stats[kSiPortStatsLen];
  EXPECT_NE(Si(Header(LUMO_SI_IOCTL_PORT_STATS, &port, sizeof port, stats, sizeof stats)), kOk);
}

class LumoSiDeviceTest : public hxk::testing::HostFixture {};

TEST_F(LumoSiDeviceTest, TheCommandsInTheModulesOwnProcess) {
  Load("ozn-lumo");
  gOwnHandle = hxku_open("/dev/ozn-lumo-pelix", O_RDWR);
  ASSERT_GE(gOwnHandle, 0);
  RunCommandTable();
  hxku_close(gOwnHandle);
  gOwnHandle = -1;
  EXPECT_EQ(LogCount("LUMOSIGetServiceTableIterator buffer is full, skipping.."), 1u);
  EXPECT_EQ(LogCount("Per si fail/unfail is not supported"), 1u);
  EXPECT_EQ(LogCount("Pelix IOCTL: Failed to acquire port[30583] portset"), 1u);
}

// The library keeps its handle for the life of the process, so a child of
// the test's runs the table, against the module in a host of its own as the
// agent reaches it; the child's end closes the handle.
TEST(LumoSiDeviceProcessTest, TheCommandsThroughTheLibrary) {
  hxk::test::HostProgram host(HXKHOST_PATH,
                              "name: host-1\npcpus: 4\nmachineMemory: 32G\n"
                              "modulePath: [" HXK_MODULE_DIR "]\nmodules: [ozn-lumo]\n",
                              "lumo-si-device");
  ASSERT_TRUE(host.ready()) << host.err();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("HXK_ROOT", host.root().c_str(), 1);
    RunCommandTable();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's failures are above";
  EXPECT_TRUE(host.Stop()) << host.stopError();
  EXPECT_EQ(host.stopError().find("LEAK:"), std::string::npos) << host.stopError();
}

// One page of records with nothing mapped after it.
struct EdgePage {
  uint8_t* base;
  long page = sysconf(_SC_PAGESIZE);
  EdgePage() {
    base = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base + page, page, PROT_NONE);
  }
  ~EdgePage() { munmap(base, 2 * page); }
  // The last `n` bytes of the page.
  uint8_t* Tail(size_t n) { return base + page - n; }
};

// Headers and records a caller should never send: each is refused with its
// status, nothing is read or written past what it gave, and no table
// changes.
TEST_F(LumoSiDeviceTest, HostileHeadersAndRecordsAreRefused) {
  Load("ozn-lumo");
  int fd = hxku_open("/dev/ozn-lumo-pelix", O_RDWR);
  ASSERT_GE(fd, 0);
  EdgePage edge;

  SIChainRequest good = Chain(kUuidA, Path(0x10, 255, 1, M(1)), Path(0x11, 255, 1, M(2)), 1);
  SIChainRequest unterminated = good;
  memset(unterminated.uuid, 'a', sizeof unterminated.uuid);
  SIChainRequest malformed = good;
  malformed.uuid[8] = 'x';
  // One whole record at the page's end, announced as two.
  memcpy(edge.Tail(sizeof good), &good, sizeof good);

  auto set = [](uint32_t count, uint32_t size, const void* records) {
    return SISetRequest{count, size, Addr(records)};
  };
  auto del = [](uint32_t count, const void* records) { return SIDeleteRequest{count, Addr(records)}; };
  struct Case {
    const char* what;
    uint32_t cmd;
    SIIoctlHeader h;
    uint32_t want;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, uint32_t cmd, SIIoctlHeader h, uint32_t want) {
    h.cmd = cmd;
    cases.push_back({what, cmd, h, want});
  };
  // The requests live until the table has run.
  std::vector<std::unique_ptr<Bytes>> keep;
  auto hold = [&](const void* p, size_t n) {
    keep.push_back(std::make_unique<Bytes>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n));
    return keep.back()->data();
  };
  auto setH = [&](SISetRequest r, uint32_t length = sizeof(SISetRequest)) {
    return Header(0, hold(&r, sizeof r), length);
  };
  auto delH = [&](SIDeleteRequest r, uint32_t length = sizeof(SIDeleteRequest)) {
    return Header(0, hold(&r, sizeof r), length);
  };
  const uint32_t chainSize = sizeof(SIChainRequest);
  add("set: no input", 2, Header(0, nullptr, 16), kBad);
  add("set: request one byte short", 2, setH(set(1, chainSize, &good), 15), kBad);
  add("set: request one byte long", 2, setH(set(1, chainSize, &good), 17), kBad);
  add("set: request unmapped", 2, Header(0, edge.base + edge.page, 16), kMemmap);
  add("set: no record", 2, setH(set(0, chainSize, &good)), kBad);
  add("set: no records address", 2, setH(set(1, chainSize, nullptr)), kBad);
  add("set: record size one short", 2, setH(set(1, chainSize - 1, &good)), kBad);
  add("set: record size one over", 2, setH(set(1, chainSize + 1, &good)), kBad);
  add("set: count times size past 32 bits", 2, setH(set(58040099, chainSize, &good)), kBad);
  add("set: a count past the bytes", 2, setH(set(2, chainSize, edge.Tail(chainSize))), kMemmap);
  add("set: unterminated UUID text", 2, setH(set(1, chainSize, hold(&unterminated, chainSize))), kBad);
  add("set: malformed UUID text", 2, setH(set(1, chainSize, hold(&malformed, chainSize))), kBad);
  add("nsh: record size of a chain", 3, setH(set(1, chainSize, &good)), kBad);
  add("nsh: count times size past 32 bits", 3, setH(set(0x10000000, 16, &good)), kBad);
  add("fail: record size 5", 10, setH(set(1, 5, &good)), kBad);
  add("fail: a count past the bytes", 10, setH(set(2, 6, edge.Tail(6))), kMemmap);
  add("delete chain: request of a set", 4, delH(del(1, &good), 16), kBad);
  add("delete chain: no record", 4, delH(del(0, &good)), kBad);
  add("delete chain: count times 38 past 32 bits", 4, delH(del(113025456, &good)), kBad);
  add("delete chain: a count past the bytes", 4, delH(del(2, edge.Tail(38))), kMemmap);
  add("delete chain: unterminated UUID text", 4, delH(del(1, hold(&unterminated, 38))), kBad);
  add("delete nsh: count times 5 past 32 bits", 5, delH(del(858993460, &good)), kBad);
  add("delete nsh: no records address", 5, delH(del(1, nullptr)), kBad);

  // Read-outs: lengths and addresses of the output.
  static uint64_t one = 1, wraps = 50529028;  // 85 * wraps + 16 is 100 in 32 bits
  static uint64_t huge = 1ull << 62;
  static uint8_t out[256];
  add("count: output of 7 bytes", 12, Header(0, nullptr, 0, out, 7), kBad);
  add("count: no output", 14, Header(0, nullptr, 0, nullptr, 8), kBad);
  add("count: output unmapped", 16, Header(0, nullptr, 0, edge.base + edge.page, 8), kMemmap);
  add("list: no input", 13, Header(0, nullptr, 8, out, 101), kBad);
  add("list: input of no bytes", 15, Header(0, &one, 0, out, 33), kBad);
  add("list: output one byte short", 13, Header(0, &one, 8, out, 100), kBad);
  add("list: output one byte over", 13, Header(0, &one, 8, out, 102), kBad);
  add("list: a count that wraps to the output's size", 13, Header(0, &wraps, 8, out, 100), kBad);
  add("list: a count of 2^62", 17, Header(0, &huge, 8, out, 16), kBad);
  add("list: input unmapped", 20, Header(0, edge.base + edge.page, 8, out, 24), kMemmap);
  add("status: 12 bytes", 18, Header(0, nullptr, 0, out, 12), kBad);
  add("status: 14 bytes", 18, Header(0, nullptr, 0, out, 14), kBad);
  static uint32_t port = 1;
  add("stats: input of 3 bytes", 11, Header(0, &port, 3, out, 192), kBad);
  add("stats: output of 191 bytes", 11, Header(0, &port, 4, out, 191), kBad);
  static char vif[kSiVifIdLen + 4];
  memset(vif, 'v', kSiVifIdLen);
  add("flow count: VIF id of 47 bytes", 21, Header(0, vif, 47, out, 8), kBad);
  add("flow count: unterminated VIF id", 21, Header(0, vif, 48, out, 8), kBad);
  add("flow count: output of 7 bytes", 21, Header(0, vif, 48, out, 7), kBad);
  add("flow list: no input", 22, Header(0, nullptr, 52, out, 16), kBad);
  add("flow list: input of 51 bytes", 22, Header(0, vif, 51, out, 16), kBad);
  add("flow list: unterminated VIF id", 22, Header(0, vif, 52, out, 16), kBad);
  for (const Case& c : cases) EXPECT_EQ(Raw(fd, c.cmd, &c.h), c.want) << c.what;

  // The dispatcher: numbers outside 2 to 22, a header that is not there.
  SIIoctlHeader h{};
  for (uint32_t cmd : {0u, 1u, 23u, 0xffffffffu}) EXPECT_EQ(Raw(fd, cmd, &h), kFailure) << cmd;
  EXPECT_EQ(LogCount("Invalid cmd value for CharDevIoctl, cmd=23"), 1u);
  EXPECT_EQ(Raw(fd, 12, edge.base + edge.page - 16), kMemmap) << "half the header mapped";

  // A listing writes its bytes and not one more.
  Bytes guarded(16 + 85 + 8, 0xee);
  SISetRequest one_chain = set(1, chainSize, &good);
  SIIoctlHeader s = Header(2, &one_chain, sizeof one_chain);
  ASSERT_EQ(Raw(fd, 2, &s), kOk);
  SIIoctlHeader l = Header(13, &one, 8, guarded.data(), 16 + 85);
  ASSERT_EQ(Raw(fd, 13, &l), kOk);
  EXPECT_EQ(guarded[0], 1u) << "one record written";
  EXPECT_EQ(Bytes(guarded.end() - 8, guarded.end()), Bytes(8, 0xee)) << "nothing past the output";

  // Nothing else reached a table.
  uint64_t n = 0;
  SIIoctlHeader c = Header(12, nullptr, 0, &n, 8);
  ASSERT_EQ(Raw(fd, 12, &c), kOk);
  EXPECT_EQ(n, 1u);
  for (uint32_t cmd : {14u, 19u}) {
    c = Header(cmd, nullptr, 0, &n, 8);
    ASSERT_EQ(Raw(fd, cmd, &c), kOk);
    EXPECT_EQ(n, 0u) << cmd;
  }
  hxku_close(fd);
}

// The device comes and goes with the module, and an open handle holds it.
TEST_F(LumoSiDeviceTest, AnOpenHandleHoldsTheModule) {
  Load("ozn-lumo");
  EXPECT_EQ(LogCount("Registered char device ozn-lumo-pelix"), 1u);
  int fd = hxku_open("/dev/ozn-lumo-pelix", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_NE(host().unload("ozn-lumo"), HXK_OK) << "a handle is open";
  hxku_close(fd);
  ASSERT_EQ(host().unload("ozn-lumo"), HXK_OK);
  EXPECT_EQ(LogCount("Unregistered char device ozn-lumo-pelix"), 1u);
  EXPECT_LT(hxku_open("/dev/ozn-lumo-pelix", O_RDWR), 0);
}

}  // namespace
}  // namespace lumo::testing
