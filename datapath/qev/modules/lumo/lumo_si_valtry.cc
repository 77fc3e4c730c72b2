// The chain table carried with a migrating VM: saved as one blob of chain
// TLVs under the chain lock, and merged into the new host's table, where
// chains it already holds win over the saved ones.
#include <cstring>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"
#include "lumo_si_valtry.h"

namespace lumo {

namespace {

// The TLV type is the bit position in supportedTlvs, so type 1 gives mask 2. LUMOSIValtryInit sets
// only the chain bit.
constexpr uint32_t kTlvBitChain = 1u << kSiTlvChain;
constexpr uint32_t kTlvBitProxy = 1u << kSiTlvProxy;
constexpr uint32_t kTlvBitStaticProxy = 1u << kSiTlvStaticProxy;
constexpr uint64_t kHeaderLen = sizeof(SIValtryBlob);
constexpr uint64_t kTlvHeaderLen = sizeof(SIValtryTlv);
constexpr uint64_t kRecordLen = sizeof(SIChainTlvRecord);

// Both are zero until LUMOSIValtryInit runs. Until then saveVersion fails the version check, so
// the length query and the save both report 0 bytes; restoring reads neither variable.
uint32_t saveVersion;
uint32_t supportedTlvs;

// Formats a UUID for a log line. The buffer is inside the object, so a temporary's text stays
// valid until the log call it is passed to has returned.
struct UuidText {
  char text[kSiUuidTextLen];
  explicit UuidText(const uint8_t* u) {
    hxk_Snprintf(text, sizeof text,
                 "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                 u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                 u[15]);
  }
};

// Rounds up, with one TLV even for an empty table, because LUMOSIPopulateChainV1Tlv opens one
// before it walks: 1310 chains need one TLV, 1311 need two. Another answer here would make the
// measured length disagree with the bytes written.
uint64_t ChainTlvCount(uint64_t chains) { return chains == 0 ? 1 : (chains + kSiChainsPerTlv - 1) / kSiChainsPerTlv; }

// Every chain TLV's header and count, and a record per chain.
uint64_t LUMOSIGetChainV1TlvSize(uint64_t chains) {
  // For 3 chains this is 1 * (4 + 4) + 50 * 3 = 158 bytes, and SaveLen adds the 12-byte blob
  // header to make 170.
  return ChainTlvCount(chains) * (kTlvHeaderLen + kSiChainCountLen) + kRecordLen * chains;
}

uint64_t ChainCount_locked() {
  ozn_HashTable* t = LumoSiChainTable();
  return t ? ozn_HashCount(t) : 0;
}

uint64_t SaveLen(uint64_t chains) {
  uint64_t len = kHeaderLen;
  if (supportedTlvs & kTlvBitChain) {
    const uint64_t size = LUMOSIGetChainV1TlvSize(chains);
    hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: Size of chain is %lu\n", (unsigned long)size);
    len += size;
  }
  return len;
}

// Where the next record goes; a full TLV closes and the next one opens.
struct ChainWalk {
  uint8_t* out;
  uint64_t pos;        // of the next byte to write
  uint8_t* tlv;        // the open TLV's header
  uint32_t inTlv;      // records in it
  uint64_t index;      // records written
  uint64_t capacity;   // records the length was measured for
};

// Only reserves room for the header and count, since the number of records is not known until
// CloseTlv fills them in. An open TLV must be closed before the next one opens, or its header
// stays zero.
void OpenTlv(ChainWalk* w) {
  w->tlv = w->out + w->pos;
  w->inTlv = 0;
  w->pos += kTlvHeaderLen + kSiChainCountLen;
}

void CloseTlv(ChainWalk* w) {
  // The narrowing to 16 bits holds because a TLV gets at most kSiChainsPerTlv records: 4 + 50 *
  // 1310 = 65504, while one more would make 65554.
  const SIValtryTlv h{kSiTlvChain, uint16_t(kSiChainCountLen + kRecordLen * w->inTlv)};
  memcpy(w->tlv, &h, sizeof h);
  memcpy(w->tlv + kTlvHeaderLen, &w->inTlv, sizeof w->inTlv);
}

void FillRecord(SIChainTlvRecord* r, const SIChainEntry* e) {
  r->fwdSpi = e->fwd.spi;
  r->fwdSi = e->fwd.si;
  r->fwdScid = SIChainPathScid(e->fwd);
  memcpy(r->fwdMac, e->fwd.mac, 6);
  r->revSpi = e->rev.spi;
  r->revSi = e->rev.si;
  r->revScid = SIChainPathScid(e->rev);
  memcpy(r->revMac, e->rev.mac, 6);
  memcpy(r->uuid, e->uuid, kSiUuidLen);
  r->failurePolicy = e->failurePolicy;
  r->fwdValid = e->fwd.valid;
  r->revValid = e->rev.valid;
}

bool LUMOSI_GetChaintable(const SIChainEntry* e, void* state) {
  auto* w = static_cast<ChainWalk*>(state);
  // Tested before a new TLV can open: the buffer was measured for capacity records, so neither a
  // record nor a TLV header may go beyond that.
  if (w->index >= w->capacity) return false;
  // A full TLV is closed only when another record is at hand, so a table of exactly 1310 chains
  // does not end in an empty second TLV that ChainTlvCount left no room for.
  if (w->inTlv == kSiChainsPerTlv) {
    CloseTlv(w);
    OpenTlv(w);
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: Migration save Getchainlist called \n");
  // Zeroed so that the reserved bytes, which FillRecord leaves alone, go out as zeros.
  SIChainTlvRecord r{};
  FillRecord(&r, e);
  memcpy(w->out + w->pos, &r, sizeof r);
  w->pos += kRecordLen;
  ++w->inTlv;
  ++w->index;
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: Migration save saving chainlist done \n");
  return true;
}

// Under the chain lock: the chain TLVs from offset 12 on; the bytes written.
uint64_t LUMOSIPopulateChainV1Tlv(uint8_t* blob, uint64_t chains) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: Migration save Populate chain TLV called \n");
  ChainWalk w{blob, kHeaderLen, nullptr, 0, 0, chains};
  OpenTlv(&w);
  LUMOSIWalkChains_locked(LUMOSI_GetChaintable, &w);
  CloseTlv(&w);
  return w.pos - kHeaderLen;
}

// The caller has checked that the table exists. The entry returned is the table's own, so the
// chain lock must stay held while it is used.
SIChainEntry* FindChain_locked(const uint8_t* uuid) {
  ozn_HashTable* t = LumoSiChainTable();
  ozn_HashLink* l = ozn_HashFind(t, uuid);
  return l ? static_cast<SIChainEntry*>(ozn_HashObjectOf(t, l)) : nullptr;
}

// Splits the 10-bit SCID into its low byte and top two bits: 0x2A5 becomes 0xA5 and 0x02. Bits
// above 9 in the saved value are dropped.
void FillPath(SIChainPath* p, uint32_t spi, uint8_t si, uint16_t scid, uint8_t valid, const uint8_t* mac) {
  p->spi = spi;
  p->si = si;
  p->scid[0] = uint8_t(scid);
  p->scid[1] = uint8_t((scid >> 8) & 3u);
  p->valid = valid;
  memcpy(p->mac, mac, 6);
  p->redirect = 0;  // the record carries none: copy
}

void LogRestored(const SIChainEntry* e) {
  const uint8_t* m = e->fwd.mac;
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: POLICY MAC %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx\n", m[0], m[1], m[2],
               m[3], m[4], m[5]);
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: spi fwd  %d chain table\n", int(e->fwd.spi));
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: si  fwd %d chain table \n", e->fwd.si);
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: scid fwd  %d\n", SIChainPathScid(e->fwd));
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: POLICY UUID : %s \n", UuidText(e->uuid).text);
}

// One saved chain, under the chain lock held for writing.
HXK_ReturnStatus RestoreChain_locked(const SIChainTlvRecord& r) {
  // An entry already present is left untouched and counts as success. A UUID that occurs twice in
  // one blob also ends here the second time, so its first record wins.
  if (FindChain_locked(r.uuid)) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: POLICY UUID already exists: %s \n", UuidText(r.uuid).text);
    return HXK_OK;
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: Migration Restore entry not found \n");
  auto* e = static_cast<SIChainEntry*>(LUMOSI_Alloc(sizeof(SIChainEntry)));
  if (!e) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Valtry: valtry restore failed to create hash entry: %s\n",
                 hxk_StatusToString(HXK_OK));
    return HXK_NO_RESOURCES;
  }
  // The UUID has to be copied before the insert, because the bucket is chosen from the entry's own
  // copy.
  memcpy(e->uuid, r.uuid, kSiUuidLen);
  FillPath(&e->fwd, r.fwdSpi, r.fwdSi, r.fwdScid, r.fwdValid, r.fwdMac);
  FillPath(&e->rev, r.revSpi, r.revSi, r.revScid, r.revValid, r.revMac);
  e->failurePolicy = r.failurePolicy;
  ozn_HashTable* t = LumoSiChainTable();
  ozn_HashListInsertHead(t, ozn_HashListBucketOf(t, e->uuid), &e->link);
  LogRestored(e);
  return HXK_OK;
}

// One chain TLV's value (its count and records).
HXK_ReturnStatus LUMOSIProceesChainV1Tlv(const uint8_t* value, uint16_t length) {
  if (!value) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: TLV is null");
    return HXK_BAD_PARAM;
  }
  // Relies on LUMOSIValtryWellFormed having made sure that these four bytes are there. The count
  // is only logged; the loop below goes by the length, which that check tied to the count.
  uint32_t count = 0;
  memcpy(&count, value, sizeof count);
  hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: Processing Chain entry  TLV  tlv_length: %u", unsigned(length));
  hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: Trying to restore %u ", count);
  if (!LumoSiChainTable()) return HXK_NOT_READY;
  // Held across all records of this TLV, so that no other writer comes between a lookup and its
  // insert. A table saved as several TLVs takes the lock once for each.
  hxk_SpinlockWriteLock(LumoSiChainLock());
  for (uint32_t off = kSiChainCountLen; off + kRecordLen <= length; off += kRecordLen) {
    SIChainTlvRecord r;
    memcpy(&r, value + off, sizeof r);
    const HXK_ReturnStatus st = RestoreChain_locked(r);
    if (st != HXK_OK) {
      hxk_SpinlockWriteUnlock(LumoSiChainLock());
      return st;
    }
  }
  hxk_SpinlockWriteUnlock(LumoSiChainLock());
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: VALTRY chain entries restored \n");
  return HXK_OK;
}

// A false result means ignore, not refuse: both callers turn it into success.
bool CurrentBlob(const uint8_t* blob, uint64_t len) {
  if (!blob || len < kHeaderLen) return false;
  SIValtryBlob h;
  memcpy(&h, blob, sizeof h);
  return h.magic == kSiValtryMagic && h.version == kSiValtryVersion;
}

// The TLV at off, when it fits in the blob; false at the end of the walk.
bool NextTlv(const uint8_t* blob, uint64_t len, uint64_t off, SIValtryTlv* h) {
  // off must not exceed len, or the unsigned difference would wrap. The walks keep to that because
  // they advance only over a TLV that was found to fit.
  if (len - off < kTlvHeaderLen) return false;
  memcpy(h, blob + off, sizeof *h);
  // Compares with what is left after the header: in a 170-byte blob at offset 12, a length of 154
  // just fits and 155 does not.
  return h->length <= len - off - kTlvHeaderLen;
}

// A chain TLV says how many records it holds, and holds exactly those.
bool ChainTlvWellFormed(const uint8_t* value, uint16_t length) {
  if (length < kSiChainCountLen) return false;
  uint32_t count = 0;
  memcpy(&count, value, sizeof count);
  // A length of 104 needs a count of 2; a length of 110 fails on the remainder of 6.
  return (length - kSiChainCountLen) % kRecordLen == 0 && (length - kSiChainCountLen) / kRecordLen == count;
}

HXK_ReturnStatus LUMOSIValtryRestoreTlv(const uint8_t* blob, uint64_t len) {
  hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: valtry restoring in TLV for port \n");
  if (!CurrentBlob(blob, len)) return HXK_OK;
  SIValtryTlv h;
  // A TLV that overruns the blob would look like a normal end here. LUMOSIValtryRestore rules that
  // out by checking the whole blob first.
  for (uint64_t off = kHeaderLen; NextTlv(blob, len, off, &h); off += kTlvHeaderLen + h.length) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: Processing Tlv of type: %#x, length: %u", unsigned(h.type),
                 unsigned(h.length));
    if (h.type == kSiTlvChain) {
      // A chain that could not be made fails the restore; those restored
      // before it stay.
      const HXK_ReturnStatus st = LUMOSIProceesChainV1Tlv(blob + off + kTlvHeaderLen, h.length);
      if (st != HXK_OK) return st;
    } else if (h.type != kSiTlvProxy && h.type != kSiTlvStaticProxy) {
      hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: Unknown Tlv of type: %#x, length: %u", unsigned(h.type),
                   unsigned(h.length));
    }
  }
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus LUMOSIValtryInit() {
  saveVersion = kSiValtryVersion;
  supportedTlvs = kTlvBitChain;
  return HXK_OK;
}

// The lock is dropped before returning, so the table may grow before the save.
// LUMOSIMigrationSaveTlv measures again and writes nothing if the buffer has become too small.
uint64_t LUMOSIGetSaveLen() {
  if (saveVersion != kSiValtryVersion) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: Invalid saveVersion: %#x", saveVersion);
    return 0;
  }
  uint64_t chains = 0;
  if (LumoSiChainTable()) {
    hxk_SpinlockReadLock(LumoSiChainLock());
    chains = ChainCount_locked();
    hxk_SpinlockReadUnlock(LumoSiChainLock());
  }
  const uint64_t len = SaveLen(chains);
  hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: Save length for  version: TLV is %lu\n", (unsigned long)len);
  return len;
}

// Returns HXK_OK even when nothing was written, so a caller has to look at *written, which is 0
// for a wrong save version, a null buffer or one that is too short. Without a chain table the
// length still comes to 20 bytes: the blob header and one empty chain TLV.
HXK_ReturnStatus LUMOSIMigrationSaveTlv(void* buf, uint64_t bufLen, uint64_t* written) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: Migration save TLV initiated for port \n");
  *written = 0;
  if (saveVersion != kSiValtryVersion) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: Invalid saveVersion: %#x", saveVersion);
    return HXK_OK;
  }
  const bool haveTable = LumoSiChainTable() != nullptr;
  // Held to the end, so that the length, the count and the records agree.
  if (haveTable) hxk_SpinlockReadLock(LumoSiChainLock());
  const uint64_t chains = haveTable ? ChainCount_locked() : 0;
  const uint64_t len = SaveLen(chains);
  if (!buf || len > bufLen) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: Insufficient size bufLen : %ld needed (saveLenLumosi): %ld \n",
                 long(bufLen), long(len));
    if (haveTable) hxk_SpinlockReadUnlock(LumoSiChainLock());
    return HXK_OK;
  }
  auto* blob = static_cast<uint8_t*>(buf);
  memset(blob, 0, len);
  const SIValtryBlob h{kSiValtryMagic, kSiValtryVersion};
  memcpy(blob, &h, sizeof h);
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: Migration save TLV initiated TLV created \n");
  uint64_t total = kHeaderLen;
  if (supportedTlvs & kTlvBitChain) total += LUMOSIPopulateChainV1Tlv(blob, chains);
  if (haveTable) hxk_SpinlockReadUnlock(LumoSiChainLock());
  if (supportedTlvs & kTlvBitProxy) hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: Proxy entry tlv not supported\n");
  if (supportedTlvs & kTlvBitStaticProxy) hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: static config tlv not supported\n");
  *written = total;
  hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: Finished saving the SI data  saveLen: %ld", long(total));
  return HXK_OK;
}

bool LUMOSIValtryWellFormed(const void* blob, uint64_t len) {
  const auto* b = static_cast<const uint8_t*>(blob);
  if (!CurrentBlob(b, len)) return true;  // ignored whole, so harmless
  // Fewer than a TLV header's bytes at the end end the walk, as on restore.
  for (uint64_t off = kHeaderLen; len - off >= kTlvHeaderLen;) {
    SIValtryTlv h;
    if (!NextTlv(b, len, off, &h)) return false;
    if (h.type == kSiTlvChain && !ChainTlvWellFormed(b + off + kTlvHeaderLen, h.length)) return false;
    off += kTlvHeaderLen + h.length;
  }
  return true;
}

HXK_ReturnStatus LUMOSIValtryRestore(const void* blob, uint64_t len, uint64_t elapsedMs) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: valtry  restore initiated  buffLen: %lu, elapsedMS: %lu",
               (unsigned long)len, (unsigned long)elapsedMs);
  const auto* b = static_cast<const uint8_t*>(blob);
  if (!b || len < kHeaderLen) return HXK_OK;
  SIValtryBlob h;
  memcpy(&h, b, sizeof h);
  if (h.version == kSiValtryOldVersion) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: wrong version for valtry received");
    return HXK_OK;
  }
  if (h.version != kSiValtryVersion) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: Invalid version: %#x", h.version);
    return HXK_OK;
  }
  // Checks every TLV before the first insert, so a malformed one late in the blob cannot leave the
  // table partly merged. A blob with the right version but another magic passes here and is then
  // ignored by LUMOSIValtryRestoreTlv, which gives HXK_OK.
  if (!LUMOSIValtryWellFormed(b, len)) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: TLVs do not fit the blob of %lu bytes, nothing restored",
                 (unsigned long)len);
    return HXK_BAD_PARAM;
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Valtry: TLV received of correct type ");
  const HXK_ReturnStatus st = LUMOSIValtryRestoreTlv(b, len);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Pelix Valtry: valtry restored failed");
  return st;
}

}  // namespace lumo
