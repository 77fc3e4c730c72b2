// Changes to the service-insertion tables from the control plane's chain
// and NSH records, keeping the proxy table (and so the proxies) in step.
#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"

namespace lumo {

namespace {

constexpr const char* kUuidFormat =
    "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx";
constexpr const char* kMacFormat = "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx";

// Formats 16 UUID bytes as lower-case text for a log line. Used as a temporary, it lives until the
// end of the full expression, so its text stays valid during the logging call.
struct UuidText {
  char text[kSiUuidTextLen];
  explicit UuidText(const uint8_t* u) {
    hxk_Snprintf(text, sizeof text, kUuidFormat, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10],
                 u[11], u[12], u[13], u[14], u[15]);
  }
};

// Takes digits of either case and returns -1 for anything else: 'b' and 'B' both give 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An all-zero MAC in a chain request means that the path has no proxy to set up.
bool ZeroMac(const uint8_t* mac) {
  static const uint8_t zero[6] = {};
  return memcmp(mac, zero, 6) == 0;
}

// Returns null when the MAC has no entry. The caller holds the proxy lock, and must keep it for as
// long as it uses the entry.
SIProxyEntry* FindProxy(const uint8_t* mac) {
  ozn_HashTable* t = LumoSiProxyTable();
  ozn_HashLink* l = ozn_HashFind(t, mac);
  return l ? static_cast<SIProxyEntry*>(ozn_HashObjectOf(t, l)) : nullptr;
}

// Does not look for duplicates: callers hold the proxy write lock and have found no entry for this
// MAC. The MAC must be filled in before the call, since it picks the bucket.
void AddProxy(SIProxyEntry* e) {
  ozn_HashTable* t = LumoSiProxyTable();
  ozn_HashListInsertHead(t, ozn_HashListBucketOf(t, e->mac), &e->link);
}

void DropProxy(const uint8_t* mac, const char* line) {
  ozn_HashTable* t = LumoSiProxyTable();
  SIProxyEntry* e = FindProxy(mac);
  if (!e) return;
  ozn_HashListRemove(t, ozn_HashListBucketOf(t, mac), &e->link);
  LUMOSI_Free(e, sizeof *e);
  
}

// Must run before UpdateProxy, which builds the proxy's configuration from these fields.
void SetModes(SIProxyEntry* e, uint8_t proxyMode, uint8_t canDec, uint8_t liveness, uint8_t copyRedirect) {
  e->proxyMode = proxyMode;
  e->canServiceDecrement = canDec;
  e->livenessSupport = liveness;
  e->copyRedirect = copyRedirect;
}

// Hands the entry's configuration to the proxy; its status is the result.
HXK_ReturnStatus UpdateProxy(const SIProxyEntry* e, bool fromNsh) {
  hxk_LogLevel(gLumo.log, 5, fromNsh ? "Pelix Configuration: Proxy instance endpoint added through nsh entry\n"
                 : "Pelix Configuration: Proxy instance endpoint added\n");
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: proxy mode %d\n", e->proxyMode);
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: can service decrement %d\n", e->canServiceDecrement);
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: liveness support %d\n", e->livenessSupport);
  if (fromNsh) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: copy redirect mode %d\n", e->copyRedirect);
  } else {
    hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: copy redirect mode  %d\n", e->copyRedirect);
  }
  SIStaticProxyConfig cfg;
  LUMOSI_FillStaticProxyconfig(&cfg, e);
  HXK_ReturnStatus st = LUMOPelixProxyUpdate(e->mac, &cfg);
  // A failure is only logged and returned. The entry stays in the proxy table, so the table can
  // hold a MAC whose configuration the proxy did not accept.
  if (st != HXK_OK) {
    const uint8_t* m = e->mac;
    // Six pairs of digits, five colons and the NUL make 18 bytes.
    char mac[18];
    hxk_Snprintf(mac, sizeof mac, kMacFormat, m[0], m[1], m[2], m[3], m[4], m[5]);
    hxk_LogLevel(gLumo.log, 3, "Pelix Configuration: error while updating proxy instance for MAC %s\n", mac);
  }
  return st;
}

void FillPath(SIChainPath& p, const SIChainRequestPath& r) {
  // The no-path marker is kept as it is, because swapping its bytes could make it unrecognisable
  // to code that compares with kSiNoPath. Real SPIs are stored in table form.
  p.spi = r.spi == kSiNoPath ? kSiNoPath : LUMOSIByteswapConvert(r.spi);
  p.si = r.si;
  // Splits a 10-bit value, low byte first: scid 0x2A5 becomes 0xA5 and 0x02. Bits above the tenth
  // are dropped.
  p.scid[0] = uint8_t(r.scid & 0xFF);
  p.scid[1] = uint8_t((r.scid >> 8) & 3);
  p.valid = r.valid;
  memcpy(p.mac, r.mac, 6);
  p.redirect = r.copyRedirect;
}

void LogPath(const SIChainPath& p, const char* dir) {
  const uint8_t* m = p.mac;
  char mac[18];
  hxk_Snprintf(mac, sizeof mac, kMacFormat, m[0], m[1], m[2], m[3], m[4], m[5]);
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: Policy %s MAC %s\n", dir, mac);
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: spi %s  %d chain table\n", dir, int(p.spi));
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: si  %s %d chain table \n", dir, p.si);
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: scid %s  %d\n", dir, SIChainPathScid(p));
}

// The chain row under the chain lock; false when no entry could be made.
bool StoreChain(const uint8_t* uuid, const SIChainRequest* r) {
  // The caller holds the chain write lock across the lookup and the change, so an existing row can
  // be rewritten in place without a reader under the lock seeing half of it.
  ozn_HashTable* t = LumoSiChainTable();
  ozn_HashLink* l = ozn_HashFind(t, uuid);
  SIChainEntry* e = l ? static_cast<SIChainEntry*>(ozn_HashObjectOf(t, l)) : nullptr;
  if (e) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: Chain already there, updating it\n");
  } else if (!(e = static_cast<SIChainEntry*>(LUMOSI_Alloc(sizeof(SIChainEntry))))) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Configuration: failed to create hash entry: %s\n", hxk_StatusToString(HXK_OK));
    return false;
  }
  // Clears both paths first, so an updated row keeps nothing from its earlier contents.
  e->fwd = {};
  e->rev = {};
  memcpy(e->uuid, uuid, kSiUuidLen);
  FillPath(e->fwd, r->fwd);
  FillPath(e->rev, r->rev);
  e->failurePolicy = r->failurePolicy;
  // Only a new row is linked; an updated one is already in its bucket, and linking it again would
  // corrupt the list.
  if (!l) ozn_HashListInsertHead(t, ozn_HashListBucketOf(t, uuid), &e->link);
  LogPath(e->fwd, "fwd");
  LogPath(e->rev, "rev");
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: Policy UUID: %s \n", UuidText(uuid).text);
  // Set while the chain lock is still held, so that it agrees with the count; LUMOSIDoDeleteChain
  // recomputes it under the same lock.
  if (ozn_HashCount(t) != 0) siConfigured = 1;
  return true;
}

}  // namespace

// Accepts just the dashed form, 32 hex digits in groups of 8, 4, 4, 4 and 12, in either case. On
// failure uuid may already be partly written, so callers must not use it.
bool LumoSiParseUuid(const char text[kSiUuidTextLen], uint8_t uuid[kSiUuidLen]) {
  // Checked up front so that the loop can read text[i + 1] without running past the end. Both
  // shorter text and text without a NUL in its last place are refused.
  if (hxk_Strnlen(text, kSiUuidTextLen) != kSiUuidTextLen - 1) return false;
  uint32_t n = 0;
  for (uint32_t i = 0; i < kSiUuidTextLen - 1;) {
    // The dashes' places. The groups between them have an even length, so a valid pair of digits
    // does not straddle a dash; a misplaced dash fails in HexDigit.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i++] != '-') return false;
      continue;
    }
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "7f" gives 7 << 4 | 15, which is 127.
    uuid[n++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// Works in two steps under separate locks: the chain row is stored first, then proxy entries are
// made for its MACs. If the second step fails the row stays, and repeating the request updates it
// and tries again for MACs still without an entry.
HXK_ReturnStatus LUMOSIAddChainSpiSi(const SIChainRequest* r) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: Chain entry received and Adding it...\n");
  uint8_t uuid[kSiUuidLen];
  if (!LumoSiParseUuid(r->uuid, uuid)) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Configuration: malformed chain uuid %.36s refused\n", r->uuid);
    return HXK_BAD_PARAM;
  }
  if (!LUMOSITablesExist()) return HXK_NOT_READY;
  hxk_SpinlockWriteLock(LumoSiChainLock());
  bool stored = StoreChain(uuid, r);
  hxk_SpinlockWriteUnlock(LumoSiChainLock());
  if (!stored) return HXK_NO_RESOURCES;
  // Only missing proxy entries are made; existing ones keep their modes.
  HXK_ReturnStatus st = HXK_OK;
  hxk_SpinlockWriteLock(LumoSiProxyLock());
  for (const SIChainRequestPath* p : {&r->fwd, &r->rev}) {
    // Also covers a chain whose two paths share a MAC: the forward round makes the entry and the
    // reverse round finds it, so the forward path's modes win.
    if (ZeroMac(p->mac) || FindProxy(p->mac)) continue;
    auto* e = static_cast<SIProxyEntry*>(LUMOSI_Alloc(sizeof(SIProxyEntry)));
    if (!e) {
      hxk_LogLevel(gLumo.log, 3, "Pelix Configuration: failed to create hash entry: %s\n", hxk_StatusToString(st));
      hxk_SpinlockWriteUnlock(LumoSiProxyLock());
      return HXK_NO_RESOURCES;
    }
    memcpy(e->mac, p->mac, 6);
    SetModes(e, p->proxyMode, p->canServiceDecrement, p->livenessSupport, p->copyRedirect);
    AddProxy(e);
    st = UpdateProxy(e, false);
  }
  hxk_SpinlockWriteUnlock(LumoSiProxyLock());
  return st;
}

// Adds the record to the NSH table, then brings the proxy entry of its MAC up to date. The two
// steps take their locks one after the other, so a reader can find the NSH entry shortly before
// its proxy is configured.
HXK_ReturnStatus LUMOSIAddNshSpiSi(const SINshRequest* r) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: NSH entry received and Adding it...\n");
  if (!LUMOSITablesExist()) return HXK_NOT_READY;
  // The SPI is converted to table form before the lookup. LUMOSI_DeleteSpiSi must convert in the
  // same way, or its keys would not match.
  SINshKey key{LUMOSIByteswapConvert(r->spi), r->si};
  ozn_HashTable* nsh = LumoSiNshTable();
  hxk_SpinlockLock(LumoSiNshLock());
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  // A known key keeps its first MAC, validity and redirect setting; the values in this record are
  // not copied to it. The proxy step below still runs, for the MAC in the record.
  if (ozn_HashFindRcu(nsh, &key)) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: proxy nsh entry already there, update not supported\n");
  } else {
    auto* e = static_cast<SINshEntry*>(LUMOSI_Alloc(sizeof(SINshEntry)));
    if (!e) {
      hxk_LogLevel(gLumo.log, 3, "Pelix Configuration: failed to create hash entry for NSH: %s\n",
                   hxk_StatusToString(HXK_OK));
      hxk_RCUDomainExit(LumoSiRcu(), c);
      hxk_SpinlockUnlock(LumoSiNshLock());
      return HXK_NO_RESOURCES;
    }
    e->key = key;
    e->valid = r->valid;
    memcpy(e->mac, r->mac, 6);
    e->redirect = r->copyRedirect;
    // Comes last because RCU readers take no lock: once linked, the entry can be found, so its key
    // and fields must already be filled in.
    ozn_HashRcuInsertTail(nsh, &e->next);  // fenced: readers see it whole
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: NSH_entry spi %d nsh\n", int(key.spi));
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: NSH_entry si %d\n", key.si);
  hxk_RCUDomainExit(LumoSiRcu(), c);
  hxk_SpinlockUnlock(LumoSiNshLock());

  // Every NSH record refreshes its MAC's configuration.
  hxk_SpinlockWriteLock(LumoSiProxyLock());
  SIProxyEntry* e = FindProxy(r->mac);
  if (e) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: proxy table is there, updating it \n");
  } else if ((e = static_cast<SIProxyEntry*>(LUMOSI_Alloc(sizeof(SIProxyEntry))))) {
    memcpy(e->mac, r->mac, 6);
    AddProxy(e);
  } else {
    hxk_LogLevel(gLumo.log, 3, "Pelix Configuration: failed to create hash entry: %s\n", hxk_StatusToString(HXK_OK));
    hxk_SpinlockWriteUnlock(LumoSiProxyLock());
    // The NSH entry stays. A repeat of the record takes the branch for a known key and gets
    // another try at the proxy entry.
    return HXK_NO_RESOURCES;
  }
  // Overwrites the modes even of an existing entry, unlike LUMOSIAddChainSpiSi, so for a MAC named
  // by both kinds of record the NSH record's modes take effect.
  SetModes(e, r->proxyMode, r->canServiceDecrement, r->livenessSupport, r->copyRedirect);
  HXK_ReturnStatus st = UpdateProxy(e, true);
  hxk_SpinlockWriteUnlock(LumoSiProxyLock());
  return st;
}

// With remove set, the row is unlinked and freed and the proxy entries are left alone. Without it,
// the row stays under its UUID with both paths emptied, and the proxy entries of its MACs are
// dropped.
HXK_ReturnStatus LUMOSIDoDeleteChain(const uint8_t uuid[kSiUuidLen], uint8_t remove) {
  if (!LUMOSITablesExist()) return HXK_NOT_READY;
  ozn_HashTable* t = LumoSiChainTable();
  hxk_SpinlockWriteLock(LumoSiChainLock());
  HXK_ReturnStatus st = HXK_OK;
  ozn_HashLink* l = ozn_HashFind(t, uuid);
  if (!l) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Configuration: delete chain uuid  %s not found\n", UuidText(uuid).text);
    st = HXK_NOT_FOUND;
  } else {
    hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: Chain entry with uuid %s found and deleted\n",
                 UuidText(uuid).text);
    auto* e = static_cast<SIChainEntry*>(ozn_HashObjectOf(t, l));
    if (remove) {
      ozn_HashListRemove(t, ozn_HashListBucketOf(t, uuid), l);
      LUMOSI_Free(e, sizeof *e);
    } else {
      uint8_t fwdMac[6], revMac[6];
      // Saved before the paths are cleared, since the proxy entries are looked up by these MACs
      // afterwards.
      memcpy(fwdMac, e->fwd.mac, 6);
      memcpy(revMac, e->rev.mac, 6);
      e->fwd = {};
      e->rev = {};
      // Clearing leaves an SPI of 0, which is not the marker for no path, so the marker has to be
      // set separately.
      e->fwd.spi = e->rev.spi = kSiNoPath;
      // Taken inside the chain lock. Code that holds the proxy lock must therefore not go on to
      // take the chain lock, or the two could deadlock.
      hxk_SpinlockWriteLock(LumoSiProxyLock());
      DropProxy(fwdMac, "Pelix Configuration: proxy config 1st entry found and was deleted\n");
      // If both paths had the same MAC, the first call has already removed the entry and this one
      // finds nothing and returns.
      DropProxy(revMac, "Pelix Configuration: proxy config 2nd entry found and was deleted\n");
      hxk_SpinlockWriteUnlock(LumoSiProxyLock());
    }
  }
  // Recomputed on every outcome, under the chain lock. A row that was only emptied still counts,
  // so the flag stays 1 until the last row is removed.
  siConfigured = ozn_HashCount(t) != 0 ? 1 : 0;
  hxk_SpinlockWriteUnlock(LumoSiChainLock());
  return st;
}

// Unlinks the entry at once but leaves the freeing to the deferred world, as a packet-path reader
// may have found it just before. The NSH lock keeps other writers out meanwhile.
HXK_ReturnStatus LUMOSIDoDeleteNsh(const SINshKey* key) {
  if (!LUMOSITablesExist()) return HXK_NOT_READY;
  ozn_HashTable* nsh = LumoSiNshTable();
  hxk_SpinlockLock(LumoSiNshLock());
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  auto* e = reinterpret_cast<SINshEntry*>(ozn_HashFindRcu(nsh, key));
  if (!e) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Configuration: delete entry from nshtable no entry match\n");
    hxk_RCUDomainExit(LumoSiRcu(), c);
    hxk_SpinlockUnlock(LumoSiNshLock());
    return HXK_NOT_FOUND;
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: nsh/proxy entry got deleted \n");
  ozn_HashRcuRemove(nsh, &e->next);
  hxk_SpinlockWriteLock(LumoSiProxyLock());
  // The entry is unlinked but not yet freed, so its MAC can still be read here. The proxy lock
  // nests inside the NSH lock.
  DropProxy(e->mac, "Pelix Configuration: proxy config 1st entry found and was deleted\n");
  hxk_SpinlockWriteUnlock(LumoSiProxyLock());
  // Readers may still hold the entry until the grace period is over.
  LumoSiCallAfterGracePeriod(&e->deferred, LUMOSI_FreeDeferred);
  hxk_RCUDomainExit(LumoSiRcu(), c);
  hxk_SpinlockUnlock(LumoSiNshLock());
  return HXK_OK;
}

// ---- batches ------------------------------------------------------------------------

HXK_ReturnStatus LUMOSI_SIAddChaintableEntry(const void* records, uint32_t count, uint32_t size) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: entry_size %d\n", int(size));
  // The size is the distance between records and may exceed the structure, in which case the extra
  // bytes are skipped. A smaller one would make the copy read into the next record or past the
  // last. An empty batch succeeds whatever its size.
  if (count && size < sizeof(SIChainRequest)) return HXK_BAD_PARAM;
  for (uint32_t i = 0; i < count; ++i) {
    SIChainRequest r;
    // Copying frees the records from any alignment rule. The offset is computed in 64 bits: record
    // 70000 of size 70000 starts at 4900000000, which does not fit in 32.
    memcpy(&r, static_cast<const uint8_t*>(records) + uint64_t(i) * size, sizeof r);
    // Stops at the first failure. Records before it stay applied, and those after it are not
    // looked at.
    if (HXK_ReturnStatus st = LUMOSIAddChainSpiSi(&r)) return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus LUMOSI_SIAddNshtableEntry(const void* records, uint32_t count, uint32_t size) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: entry_size %d\n", int(size));
  if (count && size < sizeof(SINshRequest)) return HXK_BAD_PARAM;
  for (uint32_t i = 0; i < count; ++i) {
    SINshRequest r;
    memcpy(&r, static_cast<const uint8_t*>(records) + uint64_t(i) * size, sizeof r);
    // As with chains, the first failure ends the batch without undoing earlier records. Sending
    // the batch again is harmless for those, since known keys are left as they are and their
    // proxies refreshed.
    if (HXK_ReturnStatus st = LUMOSIAddNshSpiSi(&r)) return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus LUMOSI_DeleteChainEntries(const SIChainDeleteRequest* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const SIChainDeleteRequest& r = records[i];
    hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: delete for chain uuid %.36s\n", r.uuid);
    uint8_t uuid[kSiUuidLen];
    if (!LumoSiParseUuid(r.uuid, uuid)) {
      hxk_LogLevel(gLumo.log, 3, "Pelix Configuration: malformed chain uuid %.36s refused\n", r.uuid);
      return HXK_BAD_PARAM;
    }
    // A UUID that is not found also ends the batch, so a list naming the same chain twice with
    // remove set stops at the second mention with HXK_NOT_FOUND.
    if (HXK_ReturnStatus st = LUMOSIDoDeleteChain(uuid, r.remove)) return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus LUMOSI_DeleteSpiSi(const SINshDeleteRequest* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: delete for proxy table\n");
    SINshKey key{LUMOSIByteswapConvert(records[i].spi), records[i].si};
    // The same holds here: an unknown key returns HXK_NOT_FOUND and leaves the remaining records
    // untouched.
    if (HXK_ReturnStatus st = LUMOSIDoDeleteNsh(&key)) return st;
  }
  return HXK_OK;
}

}  // namespace lumo
