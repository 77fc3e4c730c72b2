// The service-insertion tables on a started module: chain lookups by their
// forward path, chain and NSH records with the proxy configuration they
// carry, deletes and their batches, and UUID texts that are refused.
#include <vector>

#include "datapath/qev/modules/lumo/tests/lumo_si_fixture.h"

namespace lumo::testing {
namespace {

using LumoSiTablesTest = LumoSiStartedTest;

// Returns a copy of the entry, so callers can read it after the lock is gone. The _locked lookup
// runs between the acquire and release calls, which have to stay paired around it. A MAC with no
// entry still yields a filled-in configuration, so test the found field to tell the two apart.
SIStaticProxyConfig ProxyConfig(Mac m) {
  SIStaticProxyConfig c{};
  LUMOSI_LookupStaticProxyconfigAcquireReadLock();
  LUMOSI_LookupStaticProxyconfig_locked(m.b, &c);
  LUMOSI_LookupStaticProxyconfigReleaseReadLock();
  return c;
}

// Takes the SPI in host order and converts it to the byte order the table is keyed by, so 5 is
// looked up as 0x00050000. Passing a plain host-order SPI in SINshKey would miss the entry. In
// these tests status 6 means that no entry has the key.
SINshLookupResult LookupNsh(uint32_t hostSpi, uint8_t si) {
  SINshKey k{LUMOSIByteswapConvert(hostSpi), si};
  SINshLookupResult r{};
  LUMOSI_LookupNshbyspisi(&k, &r);
  return r;
}

// Keeps the requests in the order of the list. That order matters to the callers, because a batch
// stops at its first failing request and the ones after it stay undone. A remove of 1 takes the
// chain record away, while 0 only clears its paths.
std::vector<SIChainDeleteRequest> Deletes(std::initializer_list<std::pair<const char*, uint8_t>> list) {
  std::vector<SIChainDeleteRequest> v;
  for (auto& [uuid, remove] : list) {
    SIChainDeleteRequest d{};
    SetUuidText(d.uuid, uuid);
    d.remove = remove;
    v.push_back(d);
  }
  return v;
}

// Only the forward SPI says whether a chain has a path; without one the
// failure policy picks the status and nothing else is written.
TEST_F(LumoSiTablesTest, ChainLookupsAnswerByTheForwardPath) {
  // Status 1 means a forward path was found. Without one, policy 1 gives 3 and the policies 0, 2
  // and 3 give 2. SPIs are expected in the table's form, with their three bytes reversed: 0x123456
  // becomes 0x00563412. An SCID of 0xFC01 loses its upper six bits and reads back as 0x001.
  hxk::Host::Scope scope(host());
  struct Case {
    const char* name;
    SIChainRequestPath fwd, rev;
    uint8_t policy;
    uint32_t status, fwdSpi, revSpi;
    uint16_t fwdScid;
  } cases[] = {
      {"no path, drop", Path(kSiNoPath, 0, 0, {}), Path(kSiNoPath, 0, 0, {}), 1, 3, 0, 0, 0},
      {"no path, invalid", Path(kSiNoPath, 0, 0, {}), Path(kSiNoPath, 0, 0, {}), 0, 2, 0, 0, 0},
      {"no path, allow", Path(kSiNoPath, 0, 0, {}), Path(kSiNoPath, 0, 0, {}), 2, 2, 0, 0, 0},
      {"no path, default", Path(kSiNoPath, 0, 0, {}), Path(kSiNoPath, 0, 0, {}), 3, 2, 0, 0, 0},
      {"forward only", Path(5, 40, 0x3FF, M(1)), Path(kSiNoPath, 0, 0, {}), 1, 1, 0x00050000, kSiNoPath, 0x3FF},
      {"scid kept to 10 bits", Path(0x123456, 2, 0xFC01, M(1)), Path(7, 1, 9, M(2)), 2, 1, 0x00563412, 0x00070000,
       0x001},
  };
  // Each round writes the same UUID, so a case overwrites the record the one before it left. The
  // table size of 1 checked after the loop depends on this.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SIChainRequest r = Chain(kUuidA, c.fwd, c.rev, c.policy);
    ASSERT_EQ(LUMOSIAddChainSpiSi(&r), HXK_OK);
    SIChainLookupResult got = LookupChain(kUuidA);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.pathFound, c.status == 1 ? 1u : 0u);
    EXPECT_EQ(got.fwdSpi, c.fwdSpi);
    EXPECT_EQ(got.revSpi, c.revSpi);
    EXPECT_EQ(got.fwdScid, c.fwdScid);
    if (c.status == 1) {
      EXPECT_EQ(got.fwdSi, c.fwd.si);
      EXPECT_EQ(memcmp(got.fwdMac, c.fwd.mac, 6), 0);
      EXPECT_EQ(got.failurePolicy, c.policy);
    } else {
      EXPECT_EQ(got.fwdSi, 0) << "left as the caller zeroed it";
    }
  }
  EXPECT_EQ(LUMOSIGetServiceHashTblSize(), 1u) << "every record updated the one chain";
  EXPECT_EQ(LookupChain(kUuidB).status, 5u);
  // On a little-endian host the converted value 0x00050000 lies in memory as 00 00 05 00, which is
  // the 24-bit SPI in wire order followed by one spare byte.
  uint32_t spi = LUMOSIByteswapConvert(5);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&spi);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0, 0, 5, 0})) << "network order in three bytes";
}

// A chain record replaces every path field and makes proxy entries only for
// MACs that have none; an NSH record always refreshes its MAC's modes.
TEST_F(LumoSiTablesTest, RecordsKeepTheProxyTableInStep) {
  hxk::Host::Scope scope(host());
  const std::string added = "Pelix Configuration: Proxy instance endpoint added";
  // The last Path argument is the native mode that a new proxy entry for that MAC receives. This
  // record creates M1 and M2 with mode 1, and the next one names M1 again with mode 0 to show that
  // the stored mode survives.
  SIChainRequest first = Chain(kUuidA, Path(10, 4, 1, M(1), 1), Path(11, 4, 2, M(2), 1), 2);
  ASSERT_EQ(LUMOSIAddChainSpiSi(&first), HXK_OK);
  EXPECT_EQ(LUMOSIGetProxyHashTblSize(), 2u);
  EXPECT_EQ(siConfigured, 1u);
  SIChainRequest second = Chain(kUuidA, Path(20, 3, 5, M(1), 0), Path(21, 3, 6, M(3), 0), 1);
  ASSERT_EQ(LUMOSIAddChainSpiSi(&second), HXK_OK);
  EXPECT_EQ(LUMOSIGetServiceHashTblSize(), 1u);
  SIChainLookupResult got = LookupChain(kUuidA);
  EXPECT_EQ(got.fwdSpi, LUMOSIByteswapConvert(20));
  EXPECT_EQ(got.revMac[5], 3);
  EXPECT_EQ(got.failurePolicy, 1);
  // The entries are now M1, M2 and M3. M2 stays although the chain's new reverse path no longer
  // names it, so replacing a path does not clean up the proxy entry of the old one.
  EXPECT_EQ(LUMOSIGetProxyHashTblSize(), 3u) << "only M3 was new";
  EXPECT_EQ(ProxyConfig(M(1)).nativeMode, 1) << "an existing entry keeps its modes";
  EXPECT_EQ(ProxyConfig(M(3)).nativeMode, 0);
  SIChainRequest same = Chain(kUuidB, Path(30, 1, 0, M(4)), Path(31, 1, 0, M(4)), 2);
  ASSERT_EQ(LUMOSIAddChainSpiSi(&same), HXK_OK);
  EXPECT_EQ(LUMOSIGetProxyHashTblSize(), 4u);
  // The four messages are for M1, M2, M3 and M4. The searched text is also the beginning of the
  // message logged for NSH records, so this count has to come before the first NSH record is
  // added.
  EXPECT_EQ(LogCount(added), 4u) << "one update for two equal MACs";
  SIChainRequest policyOnly = Chain(kUuidC, Path(kSiNoPath, 0, 0, {}), Path(kSiNoPath, 0, 0, {}), 1);
  ASSERT_EQ(LUMOSIAddChainSpiSi(&policyOnly), HXK_OK);
  EXPECT_EQ(LUMOSIGetProxyHashTblSize(), 4u) << "zero MACs make no proxy entry";
  EXPECT_EQ(LookupChain(kUuidC).status, 3u);

  // The last two arguments of Nsh are the redirect mode and the native mode. The first record has
  // redirect 0, which reads back as status 2. The second flips both modes, yet the lookup still
  // gives 2 because the existing NSH entry keeps its own redirect value.
  SINshRequest nsh = Nsh(5, 3, M(5), 0, 1);
  ASSERT_EQ(LUMOSIAddNshSpiSi(&nsh), HXK_OK);
  SINshRequest again = Nsh(5, 3, M(5), 1, 0);
  again.livenessSupport = 0;
  ASSERT_EQ(LUMOSIAddNshSpiSi(&again), HXK_OK);
  EXPECT_EQ(LUMOSIGetNshHashTblSize(), 1u);
  EXPECT_EQ(LookupNsh(5, 3).status, 2u) << "the NSH entry itself is not changed";
  SIStaticProxyConfig m5 = ProxyConfig(M(5));
  EXPECT_EQ(m5.nativeMode, 0) << "but its MAC's modes are";
  EXPECT_EQ(m5.redirectMode, 1);
  EXPECT_EQ(m5.livenessSupport, 0);
  // One message for each NSH record, including the second, which only refreshed an entry that was
  // already there.
  EXPECT_EQ(LogCount("Pelix Configuration: Proxy instance endpoint added through nsh entry"), 2u);
}

// A redirect of 0 gives status 2 and any other tested value, 7 included, gives 1. The four records
// are added before the first lookup, so two keys with the same SPI, or an SPI wider than 24 bits,
// would show up here if they overwrote one another. The MAC number equals the SI, which lets the
// lookup prove that it found the right entry.
TEST_F(LumoSiTablesTest, NshLookupsAndDeletes) {
  hxk::Host::Scope scope(host());
  struct Case {
    uint32_t spi;
    uint8_t si, redirect;
    uint32_t status;
  } cases[] = {{5, 3, 0, 2}, {5, 2, 1, 1}, {0xABCDEF, 255, 7, 1}, {0xFFFFFFFF, 1, 0, 2}};
  for (const Case& c : cases) {
    SINshRequest r = Nsh(c.spi, c.si, M(c.si), c.redirect);
    ASSERT_EQ(LUMOSIAddNshSpiSi(&r), HXK_OK);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spi);
    SINshLookupResult got = LookupNsh(c.spi, c.si);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.mac[5], c.si);
  }
  EXPECT_EQ(LookupNsh(5, 4).status, 6u);
  // Delete requests carry the SPI in host order, unlike SINshKey. The batch removes 5/3, fails on
  // 5/9 and never reaches 5/2, so three of the four entries remain. Work done before the failure
  // is not rolled back.
  SINshDeleteRequest dels[] = {{5, 3}, {5, 9}, {5, 2}};
  EXPECT_EQ(LUMOSI_DeleteSpiSi(dels, 3), HXK_NOT_FOUND) << "the second has no entry";
  EXPECT_EQ(LookupNsh(5, 3).status, 6u);
  EXPECT_EQ(LookupNsh(5, 2).status, 1u) << "the batch stopped before the third";
  EXPECT_EQ(ProxyConfig(M(3)).found, 0) << "its MAC's proxy entry went with it";
  EXPECT_EQ(LUMOSIGetNshHashTblSize(), 3u);
}

// The codes of the first two UUID characters serve as MAC numbers, so the three UUIDs must differ
// there. That gives six proxy entries, and clearing chain A takes its two away and leaves four.
TEST_F(LumoSiTablesTest, ChainDeletesClearOrRemove) {
  hxk::Host::Scope scope(host());
  for (const char* u : {kUuidA, kUuidB, kUuidC}) {
    SIChainRequest r = Chain(u, Path(1, 2, 3, M(u[0])), Path(4, 2, 3, M(u[1] + 1)), 2);
    ASSERT_EQ(LUMOSIAddChainSpiSi(&r), HXK_OK);
  }
  uint8_t a[kSiUuidLen];
  Uuid(kUuidA, a);
  // With remove at 0 the record stays in the table with its paths cleared. It therefore still
  // counts as a chain and siConfigured remains 1. Policy 2 without a path then answers with status
  // 2.
  ASSERT_EQ(LUMOSIDoDeleteChain(a, 0), HXK_OK);
  EXPECT_EQ(LUMOSIGetServiceHashTblSize(), 3u);
  EXPECT_EQ(siConfigured, 1u);
  EXPECT_EQ(LookupChain(kUuidA).status, 2u) << "only the failure policy is left";
  EXPECT_EQ(ProxyConfig(M(kUuidA[0])).found, 0);
  EXPECT_EQ(ProxyConfig(M(kUuidA[1] + 1)).found, 0);
  EXPECT_EQ(LUMOSIGetProxyHashTblSize(), 4u);

  auto batch = Deletes({{kUuidB, 1}, {"99999999-2222-3333-4444-555555555555", 1}, {kUuidC, 1}});
  EXPECT_EQ(LUMOSI_DeleteChainEntries(batch.data(), 3), HXK_NOT_FOUND);
  EXPECT_EQ(LookupChain(kUuidB).status, 5u);
  EXPECT_EQ(LookupChain(kUuidC).status, 1u) << "left by the failed batch";
  // Chain A had its paths cleared earlier, but its record still exists, so removing it succeeds.
  // When the last record goes, siConfigured falls back to 0.
  auto rest = Deletes({{kUuidC, 1}, {kUuidA, 1}});
  EXPECT_EQ(LUMOSI_DeleteChainEntries(rest.data(), 2), HXK_OK);
  EXPECT_EQ(siConfigured, 0u);
  EXPECT_EQ(LUMOSI_isSVCtableEmpty(), 1);
}

// A UUID text is read only when it is exactly 8-4-4-4-12 hex digits; any
// other text is refused before a table is touched.
TEST_F(LumoSiTablesTest, MalformedUuidTextsAreRefused) {
  hxk::Host::Scope scope(host());
  SIChainRequest good = Chain(kUuidA, Path(1, 1, 0, M(1)), Path(2, 1, 0, M(2)), 2);
  ASSERT_EQ(LUMOSIAddChainSpiSi(&good), HXK_OK);
  // The dashes are in the right places and the other characters are hex digits, so the missing
  // terminator is the one thing wrong with this text.
  std::string unterminated(37, 'a');
  unterminated[8] = unterminated[13] = unterminated[18] = unterminated[23] = '-';
  const std::string bad[] = {
      "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f",    // 35 characters
      unterminated,                              // no NUL within 37 bytes
      "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg",   // not a digit
      "0a1b2c3d4-e5f-6071-8293-a4b5c6d7e8f9",   // dash misplaced
      "0a1b2c3d-4e5f-6071-8293-a4b5c6d7 8f9",   // space
      "",                                        // empty
      "+a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",   // what a scanner would skip
  };
  // If a bad text were accepted, the add would move chain A to SPI 9 and create a proxy entry for
  // M9, and the delete would remove the chain. The checks after the loop would catch either one.
  // The delete copies the raw bytes of the add request, so both calls see the same text, even
  // without a terminator.
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    SIChainRequest r = Chain(kUuidA, Path(9, 9, 0, M(9)), Path(9, 9, 0, M(9)), 1);
    SetUuidText(r.uuid, text);
    EXPECT_EQ(LUMOSIAddChainSpiSi(&r), HXK_BAD_PARAM);
    SIChainDeleteRequest d{};
    memcpy(d.uuid, r.uuid, sizeof d.uuid);
    d.remove = 1;
    EXPECT_EQ(LUMOSI_DeleteChainEntries(&d, 1), HXK_BAD_PARAM);
  }
  EXPECT_EQ(LUMOSIGetServiceHashTblSize(), 1u);
  EXPECT_EQ(LookupChain(kUuidA).fwdSpi, LUMOSIByteswapConvert(1)) << "the chain was not touched";
  EXPECT_EQ(LUMOSIGetProxyHashTblSize(), 2u);
  EXPECT_EQ(LookupChain("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9").status, 1u) << "upper case digits read the same";
}

TEST_F(LumoSiTablesTest, StaticProxyConfigurationAndItsDefault) {
  hxk::Host::Scope scope(host());
  SIStaticProxyConfig none = ProxyConfig(M(1));
  // Compares the run of one-byte fields from canServiceDecrement through found, so it depends on
  // these fields staying adjacent and in this order. A MAC without an entry reads as 1 in the four
  // settings and 0 in found.
  EXPECT_EQ(std::vector<uint8_t>(&none.canServiceDecrement, &none.found + 1), (std::vector<uint8_t>{1, 1, 1, 1, 0}));
  SINshRequest r = Nsh(1, 1, M(1), 0, 1);
  r.canServiceDecrement = 0;
  r.livenessSupport = 1;
  ASSERT_EQ(LUMOSIAddNshSpiSi(&r), HXK_OK);
  SIStaticProxyConfig got = ProxyConfig(M(1));
  EXPECT_EQ(std::vector<uint8_t>(&got.canServiceDecrement, &got.found + 1), (std::vector<uint8_t>{0, 1, 1, 0, 1}));
}

// Listings visit every entry; emptying leaves every count at 0 and the NSH
// entries go after their grace period (the fixture checks the heaps).
TEST_F(LumoSiTablesTest, ListingsAndEmptying) {
  hxk::Host::Scope scope(host());
  // The chain and the NSH record of one round share a MAC, so 40 rounds make 40 proxy entries and
  // not 80. The hex UUIDs run from 00000001 to 00000028.
  for (uint8_t i = 1; i <= 40; ++i) {
    char uuid[kSiUuidTextLen];
    snprintf(uuid, sizeof uuid, "%08x-0000-0000-0000-000000000000", i);
    SIChainRequest c = Chain(uuid, Path(i, 2, 0, M(i)), Path(kSiNoPath, 0, 0, {}), 2);
    ASSERT_EQ(LUMOSIAddChainSpiSi(&c), HXK_OK);
    SINshRequest n = Nsh(i, 2, M(i), 1);
    ASSERT_EQ(LUMOSIAddNshSpiSi(&n), HXK_OK);
  }
  std::vector<uint32_t> chains, nshs, proxies;
  LUMOSIGetServiceTableEntries([](const SIChainEntry* e, void* b) {
    static_cast<std::vector<uint32_t>*>(b)->push_back(e->fwd.spi);
    return true;
  }, &chains);
  LUMOSIGetNshTableEntries([](const SINshEntry* e, void* b) {
    static_cast<std::vector<uint32_t>*>(b)->push_back(e->key.spi);
    return true;
  }, &nshs);
  LUMOSIGetProxyTableEntries([](const SIProxyEntry* e, void* b) {
    static_cast<std::vector<uint32_t>*>(b)->push_back(e->mac[5]);
    return true;
  }, &proxies);
  EXPECT_EQ(chains.size(), 40u);
  EXPECT_EQ(nshs.size(), 40u);
  EXPECT_EQ(proxies.size(), 40u);
  size_t stopped = 0;
  // The callback returns true on its first two calls and false on the third, so a walk that
  // ignored the return value would count 40 instead of 3.
  LUMOSIGetNshTableEntries([](const SINshEntry*, void* b) { return ++*static_cast<size_t*>(b) < 3; }, &stopped);
  EXPECT_EQ(stopped, 3u) << "a writer without room ends the walk";
  ASSERT_EQ(LUMOSI_DestroyAlltables(), HXK_OK);
  EXPECT_EQ(LUMOSIGetServiceHashTblSize() + LUMOSIGetNshHashTblSize() + LUMOSIGetProxyHashTblSize(), 0u);
  EXPECT_EQ(LookupNsh(1, 2).status, 6u);
}

}  // namespace
}  // namespace lumo::testing
