// Port IP bindings on their own: the table code and its VM IP reports
// linked with stand-ins for the rest of the module, for switch security and
// for the channel, so that owners, static and learned bindings, the limits,
// loading, dumps and the messages the agent gets can be driven one binding
// at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel_fixtures.h"
#include "gnl2_dev.h"
#include "gnl2_iptable.h"
#include "gnl2_wire.h"
#include "hxk/lock.h"
#include "hxk/util.h"
#include "platform/hxktest/host_fixture.h"
#include "log_standin.h"

// ---- the rest of the module, as the tables see it ----
namespace fake {
std::vector<std::string> log;
std::vector<std::string> reports;  // "del <ip> <mac byte 5>"
std::vector<uint32_t> swsecDeleted;  // port IDs
std::vector<SwSec_PortDBEntry> portDB;
// The answer to the count query of the port database; the query for the entries themselves answers
// HXK_OK whatever is set here.
HXK_ReturnStatus portDBStatus = HXK_OK;
std::vector<std::string> posted;  // channel messages in hexadecimal
HXK_ReturnStatus postStatus = HXK_OK;
bool ready = true;
uint8_t outOfSync = 0;
}  // namespace fake

// The leading 4086 is the message limit, which the sync test lowers to 40 and puts back. SetUp
// does not restore this structure.
GNL2_CPCfgParams gnl2CPCfgParams = {4086, 1000, 100, 20, 720000000u, 600000000u, 600000000u};
ozn_CPMsgNode* GNL2_CPTaskAlloc(uint32_t length) {
  // The length counts the message from its header on, so the part of the node before hdr is added
  // to it. The block comes zeroed.
  return static_cast<ozn_CPMsgNode*>(std::calloc(1, offsetof(ozn_CPMsgNode, hdr) + length));
}
void GNL2_CPTaskFree(ozn_CPMsgNode* node) { std::free(node); }
// Takes the node over in both outcomes: it is freed whether the post is accepted or refused, so a
// caller must not touch it afterwards. Only accepted messages are kept in fake::posted.
HXK_ReturnStatus GNL2_CPWorldPostTask(ozn_CPMsgNode* node) {
  const auto* m = reinterpret_cast<const uint8_t*>(&node->hdr);
  std::string hex;
  // The big-endian length at byte 2 covers the whole message, its own head included, so the
  // hexadecimal text holds exactly what the sender declared. Bytes allocated beyond that are not
  // recorded.
  for (uint32_t i = 0; i < gnl2wire::Be16(m + 2); ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", m[i]);
    hex += b;
  }
  if (fake::postStatus == HXK_OK) fake::posted.push_back(hex);
  std::free(node);
  return fake::postStatus;
}
bool GNL2_CPIsReady() { return fake::ready; }
void GNL2_CPSetOutOfSync(uint8_t flag) { fake::outOfSync = flag; }

hxk_HeapID gnl2HeapID = nullptr;
hxk_LogHandle gnl2LogHandle = nullptr;
void* __GNL2_Alloc(hxk_HeapID, uint32_t size, const void*) { return std::calloc(1, size); }
void __GNL2_Free(hxk_HeapID, void* block) { std::free(block); }
int GNL2_LogLevel(hxk_LogHandle) { return 5; }
GNL2_TEST_LOG_LINE(&fake::log, nullptr)
bool GNL2_CPIsARPProxyEnabled(GNL2_Network* n) { return (n->cp.flags & GNL2_CP_ARP_PROXY) != 0; }
// Prints the MAC it is handed and not the port's, so a test can tell whose binding was withdrawn
// when ports with different MACs share an address.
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
// The count is set even when the status is a failure; a caller has to go by the status.
HXK_ReturnStatus SwSec_PortDBGetNumEntries(hxk_uint32, hxk_uint32, hxk_uint32* count) {
  *count = static_cast<uint32_t>(fake::portDB.size());
  return fake::portDBStatus;
}
// The port ID is ignored: each port is offered the same database. Sorting out the entries of other
// MACs and of the other address family is therefore left to the code under test.
HXK_ReturnStatus SwSec_PortDBGetEntries(hxk_uint32, hxk_uint32, SwSec_PortDBEntry* buf, hxk_uint32 cap,
                                        hxk_uint32* count) {
  *count = std::min<uint32_t>(cap, static_cast<uint32_t>(fake::portDB.size()));
  std::memcpy(buf, fake::portDB.data(), *count * sizeof *buf);
  return HXK_OK;
}
void GNL2_PortForEachHxknicLocked(GNL2_Hxknic*, GNL2_PortIterFn, void*) {}
// A fixed answer, under which the MAC changes of these tests get reported. The real counting of
// changes plays no part here.
int GNL2_CPPortUpdateFreqControl(GNL2_Port*) { return 1; }
// Reads the port's MAC at the moment of the call. That makes the order visible: a MAC change must
// report the deletion before it stores the new MAC and the addition after, or the two lines would
// show the same number.
HXK_ReturnStatus GNL2_CPUpdateVMMAC(GNL2_Port* p, bool del) {
  char s[32];
  std::snprintf(s, sizeof s, "mac %s %u", del ? "del" : "add", unsigned(p->mac[5]));
  fake::reports.emplace_back(s);
  return HXK_OK;
}
HXK_ReturnStatus GNL2_IFMAdvertisePortMAC(GNL2_Port*) { return HXK_OK; }
GNL2_Port* GNL2_GetPortFromNcsByPortID(uint32_t) { return nullptr; }

namespace {

// The bucket count given to the size macro and to the init call must be the same, since the
// buckets live in this one block. Callers pass key length 8 for IPv4 (VNI and 4 address bytes) and
// 20 for IPv6 (VNI and 16). The fixture frees the table with std::free.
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
    // The scope needs the host that HostFixture has just set up, so it is made after the base
    // SetUp and dropped before the base TearDown.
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
    // The instance keeps the lock under the module's own handle type; TearDown turns it back with
    // GNL2_L to destroy it.
    in_.ipCacheLock = reinterpret_cast<GNL2_Lock>(l);
    in_.instanceID = 7;
    net_.networkID = 5001;
    net_.instance = &in_;
    ozn_ListInit(&net_.ports);
    for (int i = 0; i < 3; ++i) {
      // The order of this list matters to the sync tests: where two ports hold the same pair of
      // MAC and address, the earlier one speaks for both.
      ozn_ListAppend(&net_.ports, &ports_[i].networkLink);
      ports_[i].portID = 100 + i;
      ports_[i].instance = &in_;
      ports_[i].network = &net_;
      // Port index i gets a MAC ending in i + 1 and port ID 100 + i, so index 0 appears as "1" in
      // dumps and reports and as 100 in fake::swsecDeleted.
      const uint8_t mac[6] = {2, 0, 0, 0, 0x10, uint8_t(i + 1)};
      std::memcpy(ports_[i].mac, mac, 6);
    }
    fake::log.clear();
    fake::reports.clear();
    fake::swsecDeleted.clear();
    fake::portDB.clear();
    fake::portDBStatus = HXK_OK;
    fake::posted.clear();
    fake::postStatus = HXK_OK;
    fake::ready = true;
    fake::outOfSync = 0;
  }
  void TearDown() override {
    // The bindings go first, while tables and lock still exist. Removing them port by port must
    // also empty the IPv4 table: a count above zero means an entry was taken off a port's list but
    // left in the hash.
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
  // The defaults describe a learned binding of the first port in network 5001. VNI and MAC travel
  // in the request and are not taken from the port, so a test can make them differ from the port's
  // on purpose. The address is in network byte order.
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
  // Leaves the MAC zero and the flags clear, so this is a learned binding without a MAC of its
  // own.
  static GNL2_IPBindingRequest V6(const char* ip) {
    GNL2_IPBindingRequest r{};
    r.vni = 5001;
    inet_pton(AF_INET6, ip, r.addr);
    return r;
  }
  // The IPv4 dump as "vni ip mac5 flags" lines.
  std::vector<std::string> Dump(uint32_t vni = 0) {
    // The dump call gets no buffer size, so the buffer has room for a full table. Each record has
    // the VNI at 0, the address at 4, the MAC from 8 (byte 13 is its last) and the flags at 14.
    // VNI 0 asks for all networks.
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
    // Sorted as text, so that expectations do not depend on the order in which the table is
    // walked.
    std::sort(got.begin(), got.end());
    return got;
  }

  // A binding of switch security's port database.
  static SwSec_PortDBEntry DBEntry(uint8_t macLast, bool v4, const char* ip) {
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
    // The insert answers HXK_OK for a refused address too, so its status proves nothing.
    EXPECT_EQ(GNL2_InsertPortIP(&ports_[0], &r), HXK_OK);
    // The removal tells whether the address was really bound, and it empties the table again for
    // the next case.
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
  // A port cannot turn its own learned binding into a static one by inserting it again. The dump
  // shows that the learned entry, flag 0, stays as it was.
  EXPECT_EQ(GNL2_InsertPortIP(&ports_[0], &asStatic), HXK_BAD_PARAM);
  EXPECT_EQ(Dump(), (std::vector<std::string>{"5001 10.0.0.5 1 0"}));

  // A learned twin on another port with another MAC joins; the clean-up
  // drops the first owner's binding from switch security.
  GNL2_IPBindingRequest twin = V4("10.0.0.5", false, 5001, 2);
  twin.cleanup = 1;
  ASSERT_EQ(GNL2_InsertPortIP(&ports_[1], &twin), HXK_OK);
  // 100 is the port ID of the first owner. Only its entry at switch security goes; the dump that
  // follows still lists both owners in the module's table.
  EXPECT_EQ(fake::swsecDeleted, (std::vector<uint32_t>{100}));
  EXPECT_EQ(Dump(), (std::vector<std::string>{"5001 10.0.0.5 1 0", "5001 10.0.0.5 2 0"}));

  // A static owner takes the address from the learned one it finds first,
  // which is reported withdrawn.
  GNL2_IPBindingRequest st = V4("10.0.0.5", true, 5001, 3);
  ASSERT_EQ(GNL2_InsertPortIP(&ports_[2], &st), HXK_OK);
  ASSERT_EQ(fake::reports.size(), 1u);
  EXPECT_EQ(fake::reports[0], "del 10.0.0.5 1");
  // Only one learned owner is displaced. The first port's binding is gone, while the second
  // port's, MAC 2, stays beside the static one, whose flag shows as 1.
  EXPECT_EQ(Dump(), (std::vector<std::string>{"5001 10.0.0.5 2 0", "5001 10.0.0.5 3 1"}));

  // The same address in another network is another key.
  GNL2_IPBindingRequest other = V4("10.0.0.5", false, 5002);
  // The port itself is in network 5001; the VNI of the request decides the key.
  EXPECT_EQ(GNL2_InsertPortIP(&ports_[0], &other), HXK_OK);
  EXPECT_EQ(Dump(5002), (std::vector<std::string>{"5002 10.0.0.5 1 0"}));
  EXPECT_EQ(Dump(5001).size(), 2u);

  // Removal needs the same static flag.
  GNL2_IPBindingRequest wrong = V4("10.0.0.5", false, 5001, 3);
  // The binding of this port is static, so a learned request for the same address and MAC does not
  // match it.
  EXPECT_EQ(GNL2_RemovePortIP(&ports_[2], &wrong), HXK_NOT_FOUND);
  EXPECT_EQ(GNL2_RemovePortIP(&ports_[2], &st), HXK_OK);
  EXPECT_EQ(GNL2_RemovePortIP(&ports_[2], &st), HXK_NOT_FOUND);
}

TEST_F(IPTableTest, AStaticOwnerRefusesLearnedOnes) {
  GNL2_IPBindingRequest st = V4("10.0.0.7", true);
  ASSERT_EQ(GNL2_InsertPortIP(&ports_[0], &st), HXK_OK);
  GNL2_IPBindingRequest learned = V4("10.0.0.7", false, 5001, 2);
  // The answer is the same HXK_EALREADY as for a repeated insert, though this port holds nothing.
  // A caller cannot take that status as proof that the port has the binding.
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
  // With one binding each, the head of a port's list is the entry just inserted.
  GNL2_IPEntry* e0 = ports_[0].ipHead;
  GNL2_IPEntry* e1 = ports_[1].ipHead;
  ASSERT_TRUE(e0 && e1);
  GNL2_IPEntry probe{};
  probe.vni = 5001;
  probe.ip = inet_addr("10.0.1.1");
  // The probe has only a VNI and an address, no port and no MAC, so rule 3 goes by the key alone.
  EXPECT_NE(GNL2_FindIPHL(in_.ipv4Bindings, &probe, 3), nullptr);
  EXPECT_EQ(GNL2_FindIPHL(in_.ipv4Bindings, e0, 2), e1);  // another port, same MAC
  EXPECT_EQ(GNL2_FindIPHL(in_.ipv4Bindings, e0, 1), e0);
  EXPECT_EQ(GNL2_FindIPHL(in_.ipv4Bindings, e0, 4), nullptr);
  // Only the port's field is changed, not the entry, and the match under rule 2 is lost. The rule
  // therefore reads the MAC of the owning port at the time of the search.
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
  // The base address was the round with i = 0 and so belongs to the first port. One removal frees
  // exactly one place, which the refused binding then takes.
  uint32_t a = htonl(base);
  std::memcpy(r.addr, &a, 4);
  ASSERT_EQ(GNL2_RemovePortIP(&ports_[0], &r), HXK_OK);
  EXPECT_EQ(GNL2_InsertPortIP(&ports_[0], &more), HXK_OK);
  EXPECT_EQ(ports_[0].ipCount + ports_[1].ipCount + ports_[2].ipCount, int32_t(GNL2_IP_TABLE_MAX));
}

TEST_F(IPTableTest, LoadingFromSwitchSecurity) {
  auto entry = DBEntry;
  EXPECT_EQ(GNL2_AddPortIPList(&ports_[0]), HXK_NOT_SUPPORTED);  // ARP proxy off
  net_.cp.flags = GNL2_CP_ARP_PROXY;
  EXPECT_EQ(GNL2_AddPortIPList(&ports_[0]), HXK_OK);  // nothing configured
  fake::portDB = {entry(1, true, "10.0.0.1"), entry(2, true, "10.0.0.2"), entry(1, false, "fe80::1"),
                  entry(1, true, "10.0.0.3")};
  EXPECT_EQ(GNL2_AddPortIPList(&ports_[0]), HXK_OK);
  EXPECT_EQ(Dump(), (std::vector<std::string>{"5001 10.0.0.1 1 0", "5001 10.0.0.3 1 0"}));
  // A second load over bindings already present is refused, yet the IPv6 list still loads: the two
  // families are kept apart.
  EXPECT_EQ(GNL2_AddPortIPList(&ports_[0]), HXK_EALREADY);
  EXPECT_EQ(GNL2_AddPortIPv6List(&ports_[0]), HXK_OK);
  EXPECT_EQ(ports_[0].ip6Count, 1);
  // A failing count query ends the load, and its status reaches the caller unchanged.
  fake::portDBStatus = HXK_FAILURE;
  EXPECT_EQ(GNL2_AddPortIPList(&ports_[1]), HXK_FAILURE);
}

TEST_F(IPTableTest, AMacChangeIsReportedAndStored) {
  const uint8_t mac[6] = {2, 0, 0, 0, 0x10, 0x42};
  GNL2ProcessL2AddrUpdate(&ports_[0], mac);
  // The deletion carries the old last byte, 1, and the addition the new one, 0x42, which is 66 in
  // decimal.
  EXPECT_EQ(fake::reports, (std::vector<std::string>{"mac del 1", "mac add 66"}));
  EXPECT_EQ(ports_[0].mac[5], 0x42);
  fake::reports.clear();
  // The same MAC again is no change, so nothing may be reported.
  GNL2ProcessL2AddrUpdate(&ports_[0], mac);
  EXPECT_TRUE(fake::reports.empty());
}

// ---- the VM IP reports ----

// A whole message of the shared fixtures, as the channel stand-in keeps it.
std::string Module(const std::string& name) {
  for (const auto& f : gnl2fixtures::kModuleMessages) {
    if (name != f.name) continue;
    std::string hex(f.hex);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
  }
  ADD_FAILURE() << "no fixture " << name;
  return "";
}

// Counts the lines that contain the text anywhere, so log prefixes do not matter.
size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class VMIPReportTest : public IPTableTest {
 protected:
  void SetUp() override {
    IPTableTest::SetUp();
    // Without this flag the loads and reports are refused with HXK_NOT_SUPPORTED.
    net_.cp.flags = GNL2_CP_ARP_PROXY;
  }
  void Bind(int port, const char* ip, uint8_t macLast) {
    GNL2_IPBindingRequest r = V4(ip, false, 5001, macLast);
    ASSERT_EQ(GNL2_InsertPortIP(&ports_[port], &r), HXK_OK) << ip;
  }
};

TEST_F(VMIPReportTest, APortsBindingsGoOutAsTheyAreLoadedAndWithdrawnWhole) {
  // What switch security learned for the port, IPv4 and IPv6.
  fake::portDB = {DBEntry(1, true, "10.0.0.1"), DBEntry(1, true, "10.0.0.2"), DBEntry(1, false, "2001:db8::5")};
  GNL2_Port* p = &ports_[0];
  struct Step {
    const char* name;
    HXK_ReturnStatus (*report)(GNL2_Port*, bool);
    bool del;
    int32_t v4Left, v6Left;
  };
  // The steps build on each other and cannot be reordered: each withdrawal needs the bindings that
  // the earlier steps loaded. The counts show that a report for one family leaves the other alone.
  const Step steps[] = {
      {"vm ips learned", GNL2_CPUpdatePortVMIPv4, false, 2, 0},
      {"vm ipv6 learned", GNL2_CPUpdatePortVMIPv6, false, 2, 1},
      {"vm ips withdrawn", GNL2_CPUpdatePortVMIPv4, true, 0, 1},
      {"vm ipv6 withdrawn", GNL2_CPUpdatePortVMIPv6, true, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    fake::posted.clear();
    EXPECT_EQ(s.report(p, s.del), HXK_OK);
    EXPECT_EQ(fake::posted, (std::vector<std::string>{Module(s.name)}));
    EXPECT_EQ(p->ipCount, s.v4Left);
    EXPECT_EQ(p->ip6Count, s.v6Left);
  }
  EXPECT_EQ(ozn_HashCount(in_.ipv4Bindings) + ozn_HashCount(in_.ipv6Bindings), 0u);
  EXPECT_EQ(fake::outOfSync, 0);

  // A MAC change withdraws the bindings under the MAC they were made with.
  ASSERT_EQ(GNL2_CPUpdatePortVMIPv4(p, false), HXK_OK);
  fake::posted.clear();
  const uint8_t mac[6] = {2, 0, 0, 0, 0x10, 0x42};
  GNL2ProcessL2AddrUpdate(p, mac);
  // The same bytes as the withdrawal under MAC 1: had the new MAC been stored first, the entries
  // would end in 42. The bindings are not loaded again under the new MAC, so the count ends at 0.
  EXPECT_EQ(fake::posted, (std::vector<std::string>{Module("vm ips withdrawn")}));
  EXPECT_EQ(fake::reports, (std::vector<std::string>{"mac del 1", "mac add 66"}));
  EXPECT_EQ(p->ipCount, 0);
}

TEST_F(VMIPReportTest, AnotherPortWithTheSameMacAndBindingSpeaksForBoth) {
  std::memcpy(ports_[1].mac, ports_[0].mac, 6);
  Bind(0, "10.0.0.1", 1);
  Bind(1, "10.0.0.1", 1);
  Bind(0, "10.0.0.2", 1);
  // The network's sync names the pair once, for the port that came first.
  ASSERT_EQ(GNL2CPVNISyncVMIPv4(&net_), HXK_OK);
  EXPECT_EQ(fake::posted, (std::vector<std::string>{Module("vm ips learned")}));
  EXPECT_EQ(Count(fake::log, "Skip posting duplicated <mac, ip> pair"), 1u);
  // The first port leaving withdraws only what the other does not hold...
  fake::posted.clear();
  ASSERT_EQ(GNL2_CPUpdatePortVMIPv4(&ports_[0], true), HXK_OK);
  EXPECT_EQ(fake::posted, (std::vector<std::string>{"0005001c0002001800000007000013890001"
                                                    "0a000002020000001001"}));
  EXPECT_EQ(Count(fake::log, "Skip pushing duplicated <mac, ip> pair, it is also in use by others"), 1u);
  // ...and the other is now the one the sync names.
  fake::posted.clear();
  ASSERT_EQ(GNL2CPVNISyncVMIPv4(&net_), HXK_OK);
  EXPECT_EQ(fake::posted, (std::vector<std::string>{"0005001c0002001800000007000013890000"
                                                    "0a000001020000001001"}));
}

TEST_F(VMIPReportTest, ANetworksSyncGoesInMessagesAsLargeAsTheAgentTakes) {
  // 500 IPv4 bindings over three ports: 4072 bytes of entries per message
  // take 407, the rest follows. 200 IPv6 bindings: 185 and 15.
  const uint32_t base = ntohl(inet_addr("10.1.0.1"));
  for (uint32_t i = 0; i < 500; ++i) {
    GNL2_IPBindingRequest r = V4("10.0.0.0", false, 5001, uint8_t(i % 3 + 1));
    uint32_t a = htonl(base + i);
    std::memcpy(r.addr, &a, 4);
    ASSERT_EQ(GNL2_InsertPortIP(&ports_[i % 3], &r), HXK_OK);
  }
  for (uint32_t i = 0; i < 200; ++i) {
    GNL2_IPBindingRequest r = V6("2001:db8::");
    // The low byte runs from 1 to 200, so all the addresses differ and the check for duplicates
    // below means something.
    r.addr[14] = uint8_t(i >> 8);
    r.addr[15] = uint8_t(i + 1);
    ASSERT_EQ(GNL2_InsertPortIPv6(&ports_[0], &r), HXK_OK);
  }
  struct Case {
    const char* name;
    HXK_ReturnStatus (*sync)(GNL2_Network*);
    uint32_t entryLen;
    std::vector<uint32_t> perMessage;
  };
  // An entry is the address and a MAC: 4 + 6 = 10 bytes for IPv4, 16 + 6 = 22 for IPv6. With 4072
  // bytes of room that gives 407 and 185 entries a message.
  const Case cases[] = {{"IPv4", GNL2CPVNISyncVMIPv4, 10, {407, 93}}, {"IPv6", GNL2CPVNISyncVMIPv6, 22, {185, 15}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::posted.clear();
    ASSERT_EQ(c.sync(&net_), HXK_OK);
    ASSERT_EQ(fake::posted.size(), c.perMessage.size());
    std::vector<std::string> seen;
    for (size_t i = 0; i < c.perMessage.size(); ++i) {
      const std::string& m = fake::posted[i];
      char head[64];
      // Two nested lengths: the outer counts the whole message, 18 bytes of head and the entries,
      // the inner the TLV, 4 bytes less. For 407 IPv4 entries they are 4088 and 4084, so the inner
      // one is what stays within the limit of 4086.
      std::snprintf(head, sizeof head, "0005%04x%04x%04x00000007000013890000", 18 + c.perMessage[i] * c.entryLen,
                    c.entryLen == 10 ? 2 : 3, 14 + c.perMessage[i] * c.entryLen);
      // 36 hexadecimal digits are the 18 bytes of the head; the entries start right after them.
      EXPECT_EQ(m.substr(0, 36), head);
      for (size_t at = 36; at + 2 * c.entryLen <= m.size(); at += 2 * c.entryLen)
        seen.push_back(m.substr(at, 2 * c.entryLen));
    }
    // Every binding once.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), c.perMessage[0] + c.perMessage[1]);
  }
  // A smaller limit from the agent makes smaller messages.
  gnl2CPCfgParams.maxMsgLen = 40;
  fake::posted.clear();
  GNL2_RemovePortIPList(&ports_[1]);  // only the first port's 167 left
  GNL2_RemovePortIPList(&ports_[2]);
  ASSERT_EQ(GNL2CPVNISyncVMIPv4(&net_), HXK_OK);
  // Put back before the next expectation, because SetUp does not reset it and later tests count on
  // the large limit.
  gnl2CPCfgParams.maxMsgLen = 4086;
  // 167 bindings make 83 full messages and one with a single entry.
  EXPECT_EQ(fake::posted.size(), 84u);  // two a message
}

TEST_F(VMIPReportTest, RefusedReportsSendNothing) {
  fake::portDB = {DBEntry(1, true, "10.0.0.1"), DBEntry(1, true, "10.0.0.2")};
  GNL2_Port* p = &ports_[0];
  struct Case {
    const char* name;
    void (*set)(GNL2_Network*, GNL2_Port*);
    bool del;
    HXK_ReturnStatus status;
    int32_t left;  // the port's IPv4 bindings after the call
  };
  // The order matters at the end: the delete case works on the two bindings that the add case
  // before it left on the port. A multicast MAC is quietly passed over with HXK_OK, while the
  // other refusals return an error.
  const Case cases[] = {
      {"ARP proxy off", [](GNL2_Network* n, GNL2_Port*) { n->cp.flags = 0; }, false, HXK_NOT_SUPPORTED, 0},
      {"port excluded", [](GNL2_Network*, GNL2_Port* q) { q->cpExcluded = 1; }, false, HXK_LIMIT_EXCEEDED, 0},
      {"multicast MAC", [](GNL2_Network*, GNL2_Port* q) { q->mac[0] = 3; }, false, HXK_OK, 0},
      // The tables change all the same; the next full sync tells the agent.
      {"not ready, add", [](GNL2_Network*, GNL2_Port*) { fake::ready = false; }, false, HXK_NOT_READY, 2},
      {"not ready, delete", [](GNL2_Network*, GNL2_Port*) { fake::ready = false; }, true, HXK_NOT_READY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(&net_, p);
    EXPECT_EQ(GNL2_CPUpdatePortVMIPv4(p, c.del), c.status);
    EXPECT_TRUE(fake::posted.empty());
    EXPECT_EQ(p->ipCount, c.left);
    // Undoes whatever the case has set, so that each case tests one condition alone.
    net_.cp.flags = GNL2_CP_ARP_PROXY;
    p->cpExcluded = 0;
    p->mac[0] = 2;
    fake::ready = true;
  }
  // With ARP proxy off the sync sends nothing and is no failure.
  Bind(0, "10.0.0.1", 1);
  net_.cp.flags = 0;
  EXPECT_EQ(GNL2CPVNISyncVMIPv4(&net_), HXK_OK);
  EXPECT_EQ(GNL2CPVNISyncVMIPv6(&net_), HXK_OK);
  EXPECT_TRUE(fake::posted.empty());
  EXPECT_EQ(fake::outOfSync, 0);
}

TEST_F(VMIPReportTest, AReportTheChannelRefusesMarksTheControlPlaneOutOfSync) {
  fake::portDB = {DBEntry(1, true, "10.0.0.1")};
  fake::postStatus = HXK_LIMIT_EXCEEDED;  // the transmit queue is full
  EXPECT_EQ(GNL2_CPUpdatePortVMIPv4(&ports_[0], false), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(fake::outOfSync, 1);
  EXPECT_EQ(Count(fake::log, "Failed to post port IPv4 update to controller"), 1u);
  // Cleared so that the next check shows whether the sync itself sets the flag. The refused report
  // has left its binding on the port, which gives the sync something to post.
  fake::outOfSync = 0;
  // The sync leaves that to its caller; a withdrawal still empties the port.
  EXPECT_EQ(GNL2CPVNISyncVMIPv4(&net_), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(fake::outOfSync, 0);
  EXPECT_EQ(GNL2_CPUpdatePortVMIPv4(&ports_[0], true), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(fake::outOfSync, 1);
  EXPECT_EQ(Count(fake::log, "Failed to post the <mac, ip> pair deletion to controller"), 1u);
  EXPECT_EQ(ports_[0].ipCount, 0);
}

// Address records as an exported caller hands them over: 32 bytes each, a
// skip flag at 0, the MAC at 2, the kind at 8 (1 IPv4, 0 IPv6), the address
// at 12.
class VMIPArrayTest : public VMIPReportTest {
 protected:
  // With a kind other than 0 or 1 the address bytes stay zero, since neither branch writes them;
  // such a record is only there to be refused.
  void Add(uint8_t macLast, int kind, const char* ip, uint8_t skip = 0) {
    uint8_t r[GNL2_VMIP_ADDR_REC_LEN] = {};
    r[0] = skip;
    const uint8_t mac[6] = {2, 0, 0, 0, 0x10, macLast};
    std::memcpy(r + 2, mac, 6);
    r[8] = static_cast<uint8_t>(kind);
    if (kind == 1) inet_pton(AF_INET, ip, r + 12);
    else if (kind == 0) inet_pton(AF_INET6, ip, r + 12);
    records_.insert(records_.end(), r, r + sizeof r);
  }
  // The count comes from the bytes gathered so far, so the calls of one test apply the same
  // records until records_ is cleared.
  HXK_ReturnStatus Apply(GNL2_Port* p, bool del) {
    return GNL2_CPUpdateVMIPArray(p, static_cast<uint32_t>(records_.size() / GNL2_VMIP_ADDR_REC_LEN), records_.data(),
                                  del);
  }
  std::vector<uint8_t> records_;
};

TEST_F(VMIPArrayTest, RecordsOfThePortsMacChangeItsBindingsAndGoToTheAgent) {
  Add(1, 1, "10.0.0.1");
  Add(1, 1, "10.0.0.2");
  Add(1, 0, "2001:db8::5");
  Add(2, 1, "10.0.0.9");     // another MAC's
  Add(1, 1, "10.0.0.3", 1);  // marked to be passed over
  Add(1, 7, "10.0.0.4");     // no such kind
  GNL2_Port* p = &ports_[0];
  struct Step {
    const char* name;
    bool del;
    std::vector<std::string> posted;
    int32_t v4Left, v6Left;
    const char* logged;
  } steps[] = {
      {"added", false, {Module("vm ips learned"), Module("vm ipv6 learned")}, 2, 1, "Not supported IP entry"},
      {"added again", false, {}, 2, 1, "IP[10.0.0.1] already added"},
      {"removed", true, {Module("vm ips withdrawn"), Module("vm ipv6 withdrawn")}, 0, 0, nullptr},
      {"removed again", true, {}, 0, 0, "IP[2001:db8:0:0:0:0:0:5] already removed"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    fake::posted.clear();
    // Cleared for each step, as the expected line must appear exactly once in that step. A step
    // without a text passes the check by comparing 1 with 1.
    fake::log.clear();
    EXPECT_EQ(Apply(p, st.del), HXK_OK);
    EXPECT_EQ(fake::posted, st.posted);
    EXPECT_EQ(p->ipCount, st.v4Left);
    EXPECT_EQ(p->ip6Count, st.v6Left);
    EXPECT_EQ(st.logged ? Count(fake::log, st.logged) : 1u, 1u);
  }
  // The record with MAC 2 matches the second port, but the call is for the first port only and
  // must not bind it elsewhere.
  EXPECT_EQ(ports_[1].ipCount, 0);
  EXPECT_EQ(fake::outOfSync, 0);
}

TEST_F(VMIPArrayTest, WhatTheAgentIsNotToHear) {
  Add(1, 1, "10.0.0.1");
  Add(1, 0, "2001:db8::5");
  GNL2_Port* p = &ports_[0];
  // Another port of the same MAC holds 10.0.0.1: it speaks for both.
  std::memcpy(ports_[1].mac, p->mac, 6);
  Bind(1, "10.0.0.1", 1);
  EXPECT_EQ(Apply(p, false), HXK_OK);
  EXPECT_EQ(fake::posted, (std::vector<std::string>{Module("vm ipv6 learned")}));
  EXPECT_EQ(Count(fake::log, "Skip pushing the duplicated <mac, ip> pair"), 1u);
  // The pair is kept out of the message but not out of the table: this port holds the binding as
  // well and can speak for it once the other leaves.
  EXPECT_EQ(p->ipCount, 1);
  fake::posted.clear();
  fake::ready = false;  // the tables change all the same
  // The answer is HXK_OK here, whereas GNL2_CPUpdatePortVMIPv4 returns HXK_NOT_READY in the same
  // state.
  EXPECT_EQ(Apply(p, true), HXK_OK);
  EXPECT_TRUE(fake::posted.empty());
  EXPECT_EQ(p->ipCount + p->ip6Count, 0);
  fake::ready = true;

  // A change a table refuses stops the walk and nothing is sent: a static
  // binding is not the learned one a record names.
  records_.clear();
  Add(1, 1, "10.0.0.7");
  Add(1, 1, "10.0.0.8");
  GNL2_IPBindingRequest st = V4("10.0.0.7", true);
  ASSERT_EQ(GNL2_InsertPortIP(p, &st), HXK_OK);
  Bind(0, "10.0.0.8", 1);
  EXPECT_EQ(Apply(p, true), HXK_NOT_FOUND);
  EXPECT_TRUE(fake::posted.empty());
  EXPECT_EQ(p->ipCount, 2);

  // The channel refusing the IPv4 message: out of sync, IPv6 not tried.
  records_.clear();
  Add(1, 1, "10.0.0.5");
  Add(1, 0, "2001:db8::5");
  fake::postStatus = HXK_LIMIT_EXCEEDED;
  EXPECT_EQ(Apply(p, false), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(fake::outOfSync, 1);
  // The absence of the IPv6 line in the next check shows that the call returned at the first
  // refusal and did not merely fail twice.
  EXPECT_EQ(Count(fake::log, "Failed to update VM IP change to controller"), 1u);
  EXPECT_EQ(Count(fake::log, "Failed to update VM IPv6 change to controller"), 0u);
  fake::postStatus = HXK_OK;

  // No records, or a port without a unicast MAC: nothing at all.
  fake::posted.clear();
  // With a count of zero the null record pointer is acceptable.
  EXPECT_EQ(GNL2_CPUpdateVMIPArray(&ports_[2], 0, nullptr, false), HXK_OK);
  ports_[2].mac[0] = 3;
  EXPECT_EQ(Apply(&ports_[2], false), HXK_OK);
  EXPECT_EQ(ports_[2].ipCount, 0);
  EXPECT_TRUE(fake::posted.empty());
}

}  // namespace
