// A LIF's neighbour and proxy-ARP tables on the manual clock: what an add
// refuses and returns, the instance's limit, three timeouts that give up
// and let the held packets go, the ten-minute expiry, the dump, the clear
// that keeps the LIF's own address, and the proxy soft flush.
#include <arpa/inet.h>

#include <string>

#include "gnrb_tables_fixture.h"
#include "hxk/pkt.h"

namespace gnrbtest {
namespace {

// Drives one LIF's tables by calling the table functions directly, then checks the entries, the
// counters and the text they leave behind. The fixture makes one instance with one LIF, and its
// helpers take the LIF's arpLock for the length of one table call. Time moves only when a test
// calls Seconds, which makes retries and expiry happen at a known point and is called with no
// table lock held. A lookup after that tells whether an entry survived, so an entry pointer is
// read again only once the lookup has returned it.
uint32_t Ip(const char* s) { return inet_addr(s); }
// The 0x02 in the first byte marks a locally administered unicast address; the dumps print it as
// 02:00:00:00:10:01.
const uint8_t kMac[6] = {0x02, 0, 0, 0, 0x10, 0x01};

class ArpTest : public GnrTablesTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it is checked here
  // before the instance is made on a broken base.
  void SetUp() override {
    GnrTablesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Create(1, "r1"), HXK_OK);
    inst_ = Find(1);
    lif_ = AddLif(inst_, "lif-a", "10.0.0.0", 24);
    ASSERT_NE(lif_, nullptr);
  }
  // Takes the lock for writing because an add may change the table. Leaving out mac gives kMac, so
  // a test that wants an entry without a MAC has to pass nullptr itself.
  HXK_ReturnStatus Add(const char* addr, uint32_t flags, const uint8_t* mac = kMac, GnrArpEntry** out = nullptr) {
    GnrWriteLock(lif_->arpLock);
    HXK_ReturnStatus st = GnrArpAddEntry(lif_, Ip(addr), mac, flags, out);
    GnrWriteUnlock(lif_->arpLock);
    return st;
  }
  // Flags of 0 only look, so the read lock is enough. The pointer is returned after the lock is
  // dropped: a test may compare it, but should read through it only while the entry is known to be
  // in the table.
  GnrArpEntry* Lookup(const char* addr) {
    GnrReadLock(lif_->arpLock);
    GnrArpEntry* e = GnrArpLookup(lif_, 0, Ip(addr));
    GnrReadUnlock(lif_->arpLock);
    return e;
  }
  // A packet waiting on the entry's resolution, counted as the path does.
  void Hold(GnrArpEntry* e) {
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(64, &p), HXK_OK);
    GnrSpLock(e->lock);
    hxk_PktListAppendPkt(e->holdQ, p);
    GnrSpUnlock(e->lock);
    // The packet was put on the queue by hand, so the instance's count is raised by hand too; the
    // tests expect it back at 0 once the entry is given up.
    inst_->heldPkts.fetch_add(1);
  }
  std::string Dump() {
    char buf[4096];
    uint32_t len = 0;
    GnrReadLock(lif_->arpLock);
    // EXPECT rather than ASSERT: the function returns a string, and the lock must still be
    // released after a failure.
    EXPECT_EQ(GnrArpDumpTable(lif_, nullptr, 0, buf, sizeof buf, 0, &len), HXK_OK);
    GnrReadUnlock(lif_->arpLock);
    return std::string(buf, len);
  }
  GnrInstance* inst_ = nullptr;
  GnrLif* lif_ = nullptr;
};

TEST_F(ArpTest, AddRefusesBadFlagsAndReturnsTheEntryThatIsThere) {
  EXPECT_EQ(Add("10.0.0.5", kArpFlagStatic, nullptr), HXK_BAD_PARAM) << "static without a MAC";
  EXPECT_EQ(Add("10.0.0.5", kArpFlagIface), HXK_BAD_PARAM) << "interface without static";
  GnrArpEntry* pending = nullptr;
  ASSERT_EQ(Add("10.0.0.5", kArpFlagResolve, nullptr, &pending), HXK_OK);
  EXPECT_EQ(pending->state, kArpIncomplete);
  EXPECT_EQ(pending->refCount.load(), 2u) << "the table's and the retry timer's";
  GnrArpEntry* again = nullptr;
  // Both adds succeed, but the second hands back the first one's entry, so the instance counts one
  // entry and the LIF counts it as dynamic.
  ASSERT_EQ(Add("10.0.0.5", kArpFlagStatic, kMac, &again), HXK_OK);
  EXPECT_EQ(again, pending) << "a static add does not turn it static";
  EXPECT_FALSE(again->state & kArpStatic);
  EXPECT_EQ(inst_->arpEntryCount.load(), 1u);
  EXPECT_EQ(lif_->arp.dynamicCount, 1u);
}

TEST_F(ArpTest, TheInstanceLimitCountsEveryEntry) {
  // Lowered so that three adds fill the instance; being at the limit, 3 of 3, already counts as
  // exceeded below.
  inst_->tun.maxArpEntries = 3;
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) ASSERT_EQ(Add(a, kArpFlagStatic), HXK_OK) << a;
  EXPECT_EQ(Add("10.0.0.4", kArpFlagStatic), HXK_NO_RESOURCES);
  EXPECT_EQ(inst_->arpEntryCount.load(), 3u);
  EXPECT_TRUE(GnrIsArpLimitExceeded(lif_)) << "IPv6 entries count against the same limit";
  GnrWriteLock(lif_->arpLock);
  // The delete flag makes the look-up take the entry out, which needs the write lock. The result
  // is only compared with null. The count goes from 3 to 2, leaving room for 10.0.0.4.
  EXPECT_NE(GnrArpLookup(lif_, kArpLookupDelete, Ip("10.0.0.2")), nullptr);
  GnrWriteUnlock(lif_->arpLock);
  EXPECT_EQ(Add("10.0.0.4", kArpFlagStatic), HXK_OK);
}

TEST_F(ArpTest, ThreeTimeoutsGiveUpAndReleaseTheHeldPackets) {
  GnrArpEntry* e = nullptr;
  ASSERT_EQ(Add("10.0.0.7", kArpFlagResolve, nullptr, &e), HXK_OK);
  // Two packets, so that giving up has to empty the queue and not just drop its head.
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(Hold(e));
  Seconds(2);
  // Asserted before retries is read, so a vanished entry ends the test instead of being read.
  // Timeouts come one second apart: two have passed and the third is due at 3 s.
  ASSERT_EQ(Lookup("10.0.0.7"), e);
  EXPECT_EQ(e->retries, 2u);
  Seconds(1);
  EXPECT_EQ(Lookup("10.0.0.7"), nullptr) << "the third timeout deletes it";
  EXPECT_EQ(inst_->heldPkts.load(), 0u);
  EXPECT_EQ(inst_->arpEntryCount.load(), 0u);
}

// An IPv6 address whose first four bytes spell an IPv4 one, and one that
// differs only in its last byte, stay apart; a resolution given up deletes
// from the IPv6 table and lets its held packet go.
TEST_F(ArpTest, IPv6EntriesKeepToTheirOwnTable) {
  uint8_t v6[16], near[16], pending[16];
  ASSERT_EQ(inet_pton(AF_INET6, "a00:5::1", v6), 1);
  ASSERT_EQ(inet_pton(AF_INET6, "a00:5::2", near), 1);
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:1::7", pending), 1);
  GnrArpEntry *four = nullptr, *six = nullptr, *wait = nullptr;
  ASSERT_EQ(Add("10.0.0.5", kArpFlagStatic, kMac, &four), HXK_OK);
  GnrWriteLock(lif_->arpLock);
  ASSERT_EQ(GnrNdAddEntry(lif_, v6, kMac, kArpFlagStatic, &six), HXK_OK);
  ASSERT_EQ(GnrNdAddEntry(lif_, pending, nullptr, kArpFlagResolve, &wait), HXK_OK);
  EXPECT_EQ(GnrNdLookup(lif_, 0, v6), six);
  EXPECT_EQ(GnrNdLookup(lif_, 0, near), nullptr);
  GnrWriteUnlock(lif_->arpLock);
  EXPECT_NE(four, six);
  EXPECT_EQ(Lookup("10.0.0.5"), four);
  EXPECT_EQ(six->family, kArpFamilyV6);
  EXPECT_EQ(std::memcmp(six->addr, v6, 16), 0);
  EXPECT_EQ(lif_->arp6.staticCount, 1u);
  EXPECT_EQ(lif_->arp6.dynamicCount, 1u);

  ASSERT_NO_FATAL_FAILURE(Hold(wait));
  Seconds(3);
  GnrReadLock(lif_->arpLock);
  EXPECT_EQ(GnrNdLookup(lif_, 0, pending), nullptr);
  EXPECT_EQ(GnrNdLookup(lif_, 0, v6), six);
  GnrReadUnlock(lif_->arpLock);
  EXPECT_EQ(lif_->arp6.dynamicCount, 0u);
  // The IPv4 counts are untouched by the IPv6 give-up; the instance keeps two entries, the static
  // one of each family.
  EXPECT_EQ(lif_->arp.staticCount, 1u);
  EXPECT_EQ(lif_->arp.dynamicCount, 0u);
  EXPECT_EQ(inst_->heldPkts.load(), 0u);
  EXPECT_EQ(inst_->arpEntryCount.load(), 2u);
}

TEST_F(ArpTest, ResolvedEntriesExpireAfterTenMinutes) {
  GnrArpEntry* e = nullptr;
  ASSERT_EQ(Add("10.0.0.8", kArpFlagResolve | kArpFlagRestore, kMac, &e), HXK_OK);
  // Set by hand in place of a resolution. The entry is still there at 599 s and gone at 600 s.
  e->state = kArpValid;
  Seconds(599);
  EXPECT_EQ(Lookup("10.0.0.8"), e);
  Seconds(1);
  EXPECT_EQ(Lookup("10.0.0.8"), nullptr);
}

TEST_F(ArpTest, DumpClearAndDeleteWithATimerArmed) {
  ASSERT_EQ(Add("10.0.0.1", kArpInterface), HXK_OK);
  ASSERT_EQ(Add("10.0.0.2", kArpFlagStatic), HXK_OK);
  GnrArpEntry* e = nullptr;
  ASSERT_EQ(Add("10.0.0.3", kArpFlagResolve | kArpFlagRestore, kMac, &e), HXK_OK);
  e->state = kArpValid;
  Seconds(100);
  std::string text = Dump();
  auto line = [&](const char* addr) {
    size_t at = text.find(std::string(addr) + " ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_NE(line("10.0.0.1").find(" VI         permanent"), std::string::npos) << text;
  EXPECT_NE(line("10.0.0.2").find(" VS         permanent"), std::string::npos) << text;
  // 100 of the 600 seconds are used up, which leaves 500 in the dump.
  EXPECT_NE(line("10.0.0.3").find(" V          500 "), std::string::npos) << text;
  EXPECT_NE(line("10.0.0.3").find("02:00:00:00:10:01"), std::string::npos);
  char tiny[40];
  uint32_t len = 0;
  EXPECT_EQ(GnrArpDumpTable(lif_, nullptr, 0, tiny, sizeof tiny, 0, &len), HXK_BUF_TOO_SMALL);
  GnrArpTableClear(lif_);
  EXPECT_NE(Lookup("10.0.0.1"), nullptr) << "the LIF's own address stays";
  EXPECT_EQ(Lookup("10.0.0.2"), nullptr);
  EXPECT_EQ(Lookup("10.0.0.3"), nullptr) << "deleted with its timer";
  // Runs past the 500 s the deleted entry had left; a timer still armed would act on it and could
  // disturb the count, which stays at the interface entry.
  Seconds(600);
  EXPECT_EQ(inst_->arpEntryCount.load(), 1u);
}

TEST_F(ArpTest, ProxySoftFlushKeepsWhatWasSentAgain) {
  // The families passed below, 2 and 10, are Linux's AF_INET and AF_INET6. Addresses take 16 bytes
  // in both, with an IPv4 one in the first four and the rest zero.
  uint8_t a[16] = {}, b[16] = {}, v6[16] = {};
  std::memcpy(a, "\x0a\x00\x00\x21", 4);
  std::memcpy(b, "\x0a\x00\x00\x22", 4);
  std::memcpy(v6, "\x0a\x00\x00\x23", 4);
  v6[15] = 1;
  GnrWriteLock(lif_->proxyLock);
  ASSERT_EQ(GnrProxyArpAddEntry(lif_, 2, a, kMac), HXK_OK);
  ASSERT_EQ(GnrProxyArpAddEntry(lif_, 2, b, kMac), HXK_OK);
  ASSERT_EQ(GnrProxyArpAddEntry(lif_, 10, v6, kMac), HXK_OK);
  GnrWriteUnlock(lif_->proxyLock);
  EXPECT_EQ(lif_->proxy.count, 3u);
  EXPECT_FALSE(GnrProxyArpExists(lif_, 2, v6)) << "an IPv6 entry with the same first bytes";
  EXPECT_TRUE(GnrProxyArpExists(lif_, 10, v6));
  ASSERT_EQ(GnrProxyArpFlushTable(lif_), HXK_OK);
  EXPECT_TRUE(lif_->state & kLifStateProxySoftFlush);
  GnrWriteLock(lif_->proxyLock);
  // Only a is sent again between the flush and its completion, so b and the IPv6 entry go and the
  // count falls from 3 to 1.
  ASSERT_EQ(GnrProxyArpAddEntry(lif_, 2, a, kMac), HXK_OK);
  GnrWriteUnlock(lif_->proxyLock);
  GnrProxyArpProcessSoftFlushComplete(lif_);
  EXPECT_TRUE(GnrProxyArpExists(lif_, 2, a));
  EXPECT_FALSE(GnrProxyArpExists(lif_, 2, b));
  EXPECT_EQ(lif_->proxy.count, 1u);
  char buf[256];
  uint32_t len = 0;
  ASSERT_EQ(GnrProxyArpDumpTable(lif_, buf, sizeof buf, 0, &len), HXK_OK);
  // 0x21 is 33. The address takes 9 characters and 30 spaces follow, making a column of 39, the
  // length of a full IPv6 address: 8 groups of 4 digits and 7 colons.
  EXPECT_EQ(std::string(buf, len), std::string("10.0.0.33") + std::string(30, ' ') + " 02:00:00:00:10:01" +
                                       std::string(3, ' ') + "\n");
}

}  // namespace
}  // namespace gnrbtest
