// Port IP bindings on their own: the table code linked with stand-ins for
// the rest of the module and for switch security, so that owners, static
// and learned bindings, the limits, loading and dumps can be driven one
// binding at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gnl2_dev.h"
#include "gnl2_iptable.h"
#include "hxk/lock.h"
#include "hxk/util.h"
#include "platform/hxktest/host_fixture.h"

// ---- the rest of the module, as the tables see it ----
namespace fake {
std::vector<std::string> log;
std::vector<std::string> reports;  // "del <ip> <mac byte 5>"
std::vector<uint32_t> swsecDeleted;  // port IDs
std::vector<SwSec_PortDBEntry> portDB;
HXK_ReturnStatus portDBStatus = HXK_OK;
}  // namespace fake

hxk_HeapID gnl2HeapID = nullptr;
hxk_LogHandle gnl2LogHandle = nullptr;
void* __GNL2_Alloc(hxk_HeapID, uint32_t size, const void*) { return std::calloc(1, size); }
void __GNL2_Free(hxk_HeapID, void* block) { std::free(block); }
int GNL2_LogLevel(hxk_LogHandle) { return 5; }
void GNL2_LogLine(hxk_LogHandle, int, bool, bool, HXK_ReturnStatus, const char*, int, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  fake::log.emplace_back(msg);
}
bool GNL2_CPIsARPProxyEnabled(GNL2_Network* n) { return (n->cp.flags & GNL2_CP_ARP_PROXY) != 0; }
HXK_ReturnStatus GNL2_CPUpdateBindingToController(bool add, GNL2_Port*, uint32_t ip, const uint8_t* mac) {
  char s[64];
  std::snprintf(s, sizeof s, "%s " GNL2_IPFMT " %u", add ? "add" : "del", GNL2_IPARG(ip), unsigned(mac[5]));
  fake::reports.emplace_back(s);
  return HXK_OK;
}
HXK_ReturnStatus GNL2_CPUpdateIPv6BindingToController(bool, GNL2_Port*, const uint8_t*, const uint8_t*) {
  fake::reports.emplace_back("v6");
  return HXK_OK;
}
HXK_ReturnStatus SwSec_PortDBDelEntries(hxk_uint32 portID, hxk_uint32, const hxk_uint8*) {
  fake::swsecDeleted.push_back(portID);
  return HXK_OK;
}
HXK_ReturnStatus SwSec_PortDBGetNumEntries(hxk_uint32, hxk_uint32, hxk_uint32* count) {
  *count = static_cast<uint32_t>(fake::portDB.size());
  return fake::portDBStatus;
}
HXK_ReturnStatus SwSec_PortDBGetEntries(hxk_uint32, hxk_uint32, SwSec_PortDBEntry* buf, hxk_uint32 cap,
                                        hxk_uint32* count) {
  *count = std::min<uint32_t>(cap, static_cast<uint32_t>(fake::portDB.size()));
  std::memcpy(buf, fake::portDB.data(), *count * sizeof *buf);
  return HXK_OK;
}
void GNL2_PortForEachHxknicLocked(GNL2_Hxknic*, GNL2_PortIterFn, void*) {}
int GNL2_CPPortUpdateFreqControl(GNL2_Port*) { return 1; }
HXK_ReturnStatus GNL2_CPUpdatePortVMIPv4(GNL2_Port*, bool) { return HXK_OK; }
HXK_ReturnStatus GNL2_CPUpdatePortVMIPv6(GNL2_Port*, bool) { return HXK_OK; }
HXK_ReturnStatus GNL2_CPUpdateVMMAC(GNL2_Port* p, bool del) {
  char s[32];
  std::snprintf(s, sizeof s, "mac %s %u", del ? "del" : "add", unsigned(p->mac[5]));
  fake::reports.emplace_back(s);
  return HXK_OK;
}
HXK_ReturnStatus GNL2_IFMAdvertisePortMAC(GNL2_Port*) { return HXK_OK; }
GNL2_Port* GNL2_GetPortFromNcsByPortID(uint32_t) { return nullptr; }

namespace {

ozn_HashTable* NewTable(uint32_t keyLen) {
  auto* t = static_cast<ozn_HashTable*>(std::calloc(1, OZN_HASH_LIST_TABLE_SIZE(8192)));
  ozn_HashListInit(t, 0, 8192, keyLen, GNL2_IP_KEY_OFFSET, GNL2_IP_LINK_OFFSET, OZN_HASH_KEY_BYTES,
                   OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  return t;
}

class IPTableTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    in_.ipv4Bindings = NewTable(8);
    in_.ipv6Bindings = NewTable(20);
    hxk_SpinlockCreateProps p{};
    hxk_NameInitialize(&p.name, "gnl2_ipcache");
    p.type = HXK_SPINLOCK_RW;
    p.domain = HXK_INVALID_LOCK_DOMAIN_ID;
    p.rank = GNL2_RANK_IPCACHE;
    hxk_Spinlock l = nullptr;
    ASSERT_EQ(hxk_SpinlockCreate(&p, &l), HXK_OK);
    in_.ipCacheLock = reinterpret_cast<GNL2_Lock>(l);
    net_.networkID = 5001;
    net_.instance = &in_;
    for (int i = 0; i < 3; ++i) {
      ports_[i].portID = 100 + i;
      ports_[i].instance = &in_;
      ports_[i].network = &net_;
      const uint8_t mac[6] = {2, 0, 0, 0, 0x10, uint8_t(i + 1)};
      std::memcpy(ports_[i].mac, mac, 6);
    }
    fake::log.clear();
    fake::reports.clear();
    fake::swsecDeleted.clear();
    fake::portDB.clear();
    fake::portDBStatus = HXK_OK;
  }
  void TearDown() override {
    for (GNL2_Port& p : ports_) {
      GNL2_RemovePortIPList(&p);
      GNL2_RemovePortIPv6List(&p);
    }
    EXPECT_EQ(ozn_HashCount(in_.ipv4Bindings), 0u);
    hxk_SpinlockDestroy(GNL2_L(in_.ipCacheLock));
    std::free(in_.ipv4Bindings);
    std::free(in_.ipv6Bindings);
    scope_.reset();
    HostFixture::TearDown();
  }
  static GNL2_IPBindingRequest V4(const char* ip, bool isStatic = false, uint32_t vni = 5001, uint8_t macLast = 1) {
    GNL2_IPBindingRequest r{};
    r.vni = vni;
    const uint8_t mac[6] = {2, 0, 0, 0, 0x10, macLast};
    std::memcpy(r.mac, mac, 6);
    r.flags = isStatic ? GNL2_IP_STATIC : 0;
    uint32_t a = inet_addr(ip);
    std::memcpy(r.addr, &a, 4);
    return r;
  }
  static GNL2_IPBindingRequest V6(const char* ip) {
    GNL2_IPBindingRequest r{};
    r.vni = 5001;
    inet_pton(AF_INET6, ip, r.addr);
    return r;
  }
  // The IPv4 dump as "vni ip mac5 flags" lines.
  std::vector<std::string> Dump(uint32_t vni = 0) {
    std::vector<uint8_t> out(GNL2_IP_TABLE_MAX * GNL2_IP_REC_LEN);
    uint32_t n = 0;
    GNL2_DumpIPTable(&in_, vni, out.data(), &n);
    std::vector<std::string> got;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* r = out.data() + i * GNL2_IP_REC_LEN;
      uint32_t v, ip;
      std::memcpy(&v, r, 4);
      std::memcpy(&ip, r + 4, 4);
      char s[64];
      std::snprintf(s, sizeof s, "%u " GNL2_IPFMT " %u %u", v, GNL2_IPARG(ip), unsigned(r[13]), unsigned(r[14]));
      got.emplace_back(s);
    }
    std::sort(got.begin(), got.end());
    return got;
  }

  std::unique_ptr<hxk::Host::Scope> scope_;
  GNL2_Instance in_{};
  GNL2_Network net_{};
  GNL2_Port ports_[3]{};
};

TEST_F(IPTableTest, OnlyUnicastAddressesAreBound) {
  struct Case {
    const char* ip;
    bool bound;
  } cases[] = {{"169.254.1.1", false}, {"224.0.0.5", false},     {"255.255.255.255", false}, {"0.0.0.0", false},
               {"239.1.1.1", false},   {"223.255.255.255", true}, {"240.0.0.1", true},        {"10.0.0.1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    GNL2_IPBindingRequest r = V4(c.ip);
    EXPECT_EQ(GNL2_InsertPortIP(&ports_[0], &r), HXK_OK);
    EXPECT_EQ(GNL2_RemovePortIP(&ports_[0], &r) == HXK_OK, c.bound);
  }
  struct Case6 {
    const char* ip;
    bool bound;
  } cases6[] = {{"fe80::1", true}, {"ff02::1", false}, {"::", false}, {"2001:db8::5", true}};
  for (const Case6& c : cases6) {
    SCOPED_TRACE(c.ip);
    GNL2_IPBindingRequest r = V6(c.ip);
    EXPECT_EQ(GNL2_InsertPortIPv6(&ports_[0], &r), HXK_OK);
    EXPECT_EQ(ozn_HashCount(in_.ipv6Bindings), c.bound ? 1u : 0u);
    EXPECT_EQ(GNL2_RemovePortIPv6(&ports_[0], &r) == HXK_OK, c.bound);
  }
}

TEST_F(IPTableTest, OwnersOfAnAddress) {
  GNL2_IPBindingRequest learned = V4("10.0.0.5");
  ASSERT_EQ(GNL2_InsertPortIP(&ports_[0], &learned), HXK_OK);
  EXPECT_EQ(GNL2_InsertPortIP(&ports_[0], &learned), HXK_EALREADY);
  GNL2_IPBindingRequest asStatic = V4("10.0.0.5", true);
  EXPECT_EQ(GNL2_InsertPortIP(&ports_[0], &asStatic), HXK_BAD_PARAM);
  EXPECT_EQ(Dump(), (std::vector<std::string>{"5001 10.0.0.5 1 0"}));

  // A learned twin on another port with another MAC joins; the clean-up
  // drops the first owner's binding from switch security.
  GNL2_IPBindingRequest twin = V4("10.0.0.5", false, 5001, 2);
  twin.cleanup = 1;
  ASSERT_EQ(GNL2_InsertPortIP(&ports_[1], &twin), HXK_OK);
  EXPECT_EQ(fake::swsecDeleted, (std::vector<uint32_t>{100}));
  EXPECT_EQ(Dump(), (std::vector<std::string>{"5001 10.0.0.5 1 0", "5001 10.0.0.5 2 0"}));

  // A static owner takes the address from the learned one it finds first,
  // which is reported withdrawn.
  GNL2_IPBindingRequest st = V4("10.0.0.5", true, 5001, 3);
  ASSERT_EQ(GNL2_InsertPortIP(&ports_[2], &st), HXK_OK);
  ASSERT_EQ(fake::reports.size(), 1u);
  EXPECT_EQ(fake::reports[0], "del 10.0.0.5 1");
  EXPECT_EQ(Dump(), (std::vector<std::string>{"5001 10.0.0.5 2 0", "5001 10.0.0.5 3 1"}));

  // The same address in another network is another key.
  GNL2_IPBindingRequest other = V4("10.0.0.5", false, 5002);
  EXPECT_EQ(GNL2_InsertPortIP(&ports_[0], &other), HXK_OK);
  EXPECT_EQ(Dump(5002), (std::vector<std::string>{"5002 10.0.0.5 1 0"}));
  EXPECT_EQ(Dump(5001).size(), 2u);

  // Removal needs the same static flag.
  GNL2_IPBindingRequest wrong = V4("10.0.0.5", false, 5001, 3);
  EXPECT_EQ(GNL2_RemovePortIP(&ports_[2], &wrong), HXK_NOT_FOUND);
  EXPECT_EQ(GNL2_RemovePortIP(&ports_[2], &st), HXK_OK);
  EXPECT_EQ(GNL2_RemovePortIP(&ports_[2], &st), HXK_NOT_FOUND);
}

TEST_F(IPTableTest, AStaticOwnerRefusesLearnedOnes) {
  GNL2_IPBindingRequest st = V4("10.0.0.7", true);
  ASSERT_EQ(GNL2_InsertPortIP(&ports_[0], &st), HXK_OK);
  GNL2_IPBindingRequest learned = V4("10.0.0.7", false, 5001, 2);
  EXPECT_EQ(GNL2_InsertPortIP(&ports_[1], &learned), HXK_EALREADY);
  EXPECT_EQ(Dump(), (std::vector<std::string>{"5001 10.0.0.7 1 1"}));
  EXPECT_TRUE(fake::reports.empty());
}

TEST_F(IPTableTest, RulesOfTheSearch) {
  GNL2_IPBindingRequest a = V4("10.0.1.1");
  ASSERT_EQ(GNL2_InsertPortIP(&ports_[0], &a), HXK_OK);
  // Port 2 has port 1's MAC.
  std::memcpy(ports_[1].mac, ports_[0].mac, 6);
  ASSERT_EQ(GNL2_InsertPortIP(&ports_[1], &a), HXK_OK);
  GNL2_IPEntry* e0 = ports_[0].ipHead;
  GNL2_IPEntry* e1 = ports_[1].ipHead;
  ASSERT_TRUE(e0 && e1);
  GNL2_IPEntry probe{};
  probe.vni = 5001;
  probe.ip = inet_addr("10.0.1.1");
  EXPECT_NE(GNL2_FindIPHL(in_.ipv4Bindings, &probe, 3), nullptr);
  EXPECT_EQ(GNL2_FindIPHL(in_.ipv4Bindings, e0, 2), e1);  // another port, same MAC
  EXPECT_EQ(GNL2_FindIPHL(in_.ipv4Bindings, e0, 1), e0);
  EXPECT_EQ(GNL2_FindIPHL(in_.ipv4Bindings, e0, 4), nullptr);
  ports_[1].mac[5] = 9;
  EXPECT_EQ(GNL2_FindIPHL(in_.ipv4Bindings, e0, 2), nullptr);
  GNL2_IPv6Entry p6{};
  EXPECT_EQ(GNL2_FindIPv6HL(in_.ipv6Bindings, &p6, 1), nullptr);
}

TEST_F(IPTableTest, TheTableHoldsAtMost16384) {
  GNL2_IPBindingRequest r = V4("10.0.0.0");
  uint32_t base = ntohl(inet_addr("10.1.0.1"));
  for (uint32_t i = 0; i < GNL2_IP_TABLE_MAX; ++i) {
    uint32_t a = htonl(base + i);
    std::memcpy(r.addr, &a, 4);
    ASSERT_EQ(GNL2_InsertPortIP(&ports_[i % 3], &r), HXK_OK) << i;
  }
  GNL2_IPBindingRequest more = V4("10.9.9.9");
  EXPECT_EQ(GNL2_InsertPortIP(&ports_[0], &more), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(Dump().size(), GNL2_IP_TABLE_MAX);
  uint32_t a = htonl(base);
  std::memcpy(r.addr, &a, 4);
  ASSERT_EQ(GNL2_RemovePortIP(&ports_[0], &r), HXK_OK);
  EXPECT_EQ(GNL2_InsertPortIP(&ports_[0], &more), HXK_OK);
  EXPECT_EQ(ports_[0].ipCount + ports_[1].ipCount + ports_[2].ipCount, int32_t(GNL2_IP_TABLE_MAX));
}

TEST_F(IPTableTest, LoadingFromSwitchSecurity) {
  auto entry = [](uint8_t macLast, bool v4, const char* ip) {
    SwSec_PortDBEntry e{};
    const uint8_t mac[6] = {2, 0, 0, 0, 0x10, macLast};
    std::memcpy(e.mac, mac, 6);
    e.isIPv4 = v4;
    if (v4) {
      uint32_t a = inet_addr(ip);
      std::memcpy(e.addr, &a, 4);
    } else {
      inet_pton(AF_INET6, ip, e.addr);
    }
    return e;
  };
  EXPECT_EQ(GNL2_AddPortIPList(&ports_[0]), HXK_NOT_SUPPORTED);  // ARP proxy off
  net_.cp.flags = GNL2_CP_ARP_PROXY;
  EXPECT_EQ(GNL2_AddPortIPList(&ports_[0]), HXK_OK);  // nothing configured
  fake::portDB = {entry(1, true, "10.0.0.1"), entry(2, true, "10.0.0.2"), entry(1, false, "fe80::1"),
                  entry(1, true, "10.0.0.3")};
  EXPECT_EQ(GNL2_AddPortIPList(&ports_[0]), HXK_OK);
  EXPECT_EQ(Dump(), (std::vector<std::string>{"5001 10.0.0.1 1 0", "5001 10.0.0.3 1 0"}));
  EXPECT_EQ(GNL2_AddPortIPList(&ports_[0]), HXK_EALREADY);
  EXPECT_EQ(GNL2_AddPortIPv6List(&ports_[0]), HXK_OK);
  EXPECT_EQ(ports_[0].ip6Count, 1);
  fake::portDBStatus = HXK_FAILURE;
  EXPECT_EQ(GNL2_AddPortIPList(&ports_[1]), HXK_FAILURE);
}

TEST_F(IPTableTest, AMacChangeIsReportedAndStored) {
  const uint8_t mac[6] = {2, 0, 0, 0, 0x10, 0x42};
  GNL2ProcessL2AddrUpdate(&ports_[0], mac);
  EXPECT_EQ(fake::reports, (std::vector<std::string>{"mac del 1", "mac add 66"}));
  EXPECT_EQ(ports_[0].mac[5], 0x42);
  fake::reports.clear();
  GNL2ProcessL2AddrUpdate(&ports_[0], mac);
  EXPECT_TRUE(fake::reports.empty());
}

}  // namespace
