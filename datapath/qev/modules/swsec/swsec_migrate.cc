// A port's learnt bindings as a byte stream, for live migration and live
// upgrade: a 12-byte header, then one TLV per kind of binding (IPv4 active
// and stale, ND active and stale, DHCPv6). The reader trusts nothing: a
// block that would run past its TLV or the buffer ends the walk there.
//
//   header  magic 0x0000005011D1F1ED (u64) | version u32 (100 TLV, 1 older)
//   TLV     type u16 | length u16 (bytes after these 4) | count u32 | ...
//   2, 5    ... | client-id total u32 | count x (48-byte record + client id)
//   3, 6    ... | count x 32-byte record (VLAN, MAC, address, lifetime)
//   4       ... | records of 70 + DUID length bytes (SwSecPopulateDhcp6V1Tlv)
#include "swsec_int.h"

namespace ozn::swsec {
namespace {

constexpr hxk_uint64 kMagic = 0x0000005011D1F1EDull;
constexpr hxk_uint32 kTlvVersion = 100, kOldVersion = 1;
// These are the fixed parts only: 32 is 2 (VLAN) + 6 (MAC) + 16 (address) + 8 (lifetime), and IPv4
// and DHCPv6 records grow by the length of their id. The size sums, the writers and the readers
// share these values, so changing one changes the stream format.
constexpr hxk_uint32 kHdrLen = 12, kV4Rec = 48, kNdRec = 32, kV6Rec = 70;
// A version 1 stream keeps its record count at offset 128 and its records from this offset on.
constexpr hxk_uint32 kOldRecords = 136;

// Stays 0 until SwSecMigrationInit runs; until then SwSecGetFilterSaveLen answers 0 and nothing is
// saved.
hxk_uint32 saveVersion = 0;
// Bit n stands for TLV type n, so 0x04 enables type 2 and 0x20 enables type 5.
hxk_uint32 supportedTlvs = 0;

// Copies bytes instead of casting the pointer, because a client id or DUID of odd length leaves
// the next record unaligned. Values travel in the host's own byte order.
template <class T>
void Put(hxk_uint8* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
// The caller must already have checked that sizeof(T) bytes are left at p.
template <class T>
T Take(const hxk_uint8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Lifetimes are sent relative to now because the receiver has its own uptime, which the restore
// adds back. With expiry 1000 and now 1500 the result is -500, or 0 with clamp set. Active
// bindings are clamped; stale ones keep the negative value.
hxk_int64 Remaining(hxk_int64 expiry, hxk_int64 now, bool clamp) {
  const hxk_int64 left = expiry - now;
  return clamp && left < 0 ? 0 : left;
}

// The sizes of the blocks, in the written order 2, 5, 3, 6, 4.
struct Sizes {
  hxk_uint64 v4, v4Stale, nd, ndStale, dhcp6;
};
// These sums must cover what the writers emit, since the save checks its buffer against them and
// nothing else. Client ids count towards the active block only: they belong to DHCP bindings,
// which never move to the stale list. With three bindings, one of them stale, and 5 bytes of
// client ids, v4 is 12 + 96 + 5 = 113 and v4Stale is 60.
Sizes BlockSizes(const SwSecFilter* f) {
  Sizes s{};
  const hxk_uint32 stale4 = f->numExpiredArpVmi, stale6 = f->numExpiredNdVmi;
  // The cast makes the multiplication 64-bit, so a large count cannot wrap the product.
  s.v4 = 12 + kV4Rec * static_cast<hxk_uint64>(f->numVmiEntries - stale4) + f->totalClientIdLen;
  s.v4Stale = 12 + kV4Rec * static_cast<hxk_uint64>(stale4);
  s.nd = 8 + kNdRec * static_cast<hxk_uint64>(f->numNdVmi - stale6);
  s.ndStale = 8 + kNdRec * static_cast<hxk_uint64>(stale6);
  s.dhcp6 = 8 + kV6Rec * static_cast<hxk_uint64>(f->numDhcpv6Vmi) + f->totalDuidLen;
  return s;
}

// Writes the records first and the 12-byte block head last, because the count and the client id
// total are known only after the walk. Returns the first byte after the block, where the next TLV
// starts. The caller must have zeroed the buffer, as the gaps between fields are not written.
hxk_uint8* V4Tlv(hxk_uint16 type, const List& list, bool stale, hxk_uint8* out) {
  const hxk_uint8* start = out;
  hxk_uint32 count = 0, idTotal = 0;
  hxk_uint8* rec = out + 12;
  for (Link* l = list.head.next; l != &list.head; l = l->next) {
    const SwSecBinding* b = stale ? Of<SwSecBinding, &SwSecBinding::stale>(l) : Of<SwSecBinding, &SwSecBinding::aging>(l);
    Put(rec, b->vlanId);
    std::memcpy(rec + 2, b->macAddr, 6);
    std::memcpy(rec + 8, &b->ipv4Addr, 4);
    rec[12] = b->discMethod;
    // A static binding has no lifetime; its field keeps the zero from the caller's memset and the
    // reader ignores it.
    if (b->discMethod != SWSEC_DISC_STATIC) Put<hxk_int64>(rec + 16, Remaining(b->expiryTs, Uptime(), !stale));
    hxk_uint32 idLen = 0;
    if (!stale && b->discMethod == SWSEC_DISC_DHCP) {
      std::memcpy(rec + 24, b->dhcpClientAddr, 6);
      // A missing id string is written as length 0, so the length byte always matches the bytes
      // that follow the record and the reader can find the next one.
      idLen = b->clientIdStr ? b->dhcpClientIdLen : 0;
      rec[30] = static_cast<hxk_uint8>(idLen);
      Put(rec + 40, b->dhcpServerIp);
      Put(rec + 44, b->dhcpLeaseTime);
      if (idLen) std::memcpy(rec + kV4Rec, b->clientIdStr, idLen);
    }
    rec += kV4Rec + idLen;
    idTotal += idLen;
    ++count;
  }
  Put(out, type);
  // The length leaves out the type and length fields themselves. One ARP record makes a block of
  // 12 + 48 = 60 bytes with a length of 56.
  Put<hxk_uint16>(out + 2, static_cast<hxk_uint16>(rec - start - 4));
  Put(out + 4, count);
  Put(out + 8, idTotal);
  return rec;
}

// Works like V4Tlv, but with an 8-byte head and records of one size, so the length follows from
// the count alone.
hxk_uint8* NdTlv(hxk_uint16 type, const List& list, bool stale, hxk_uint8* out) {
  hxk_uint32 count = 0;
  hxk_uint8* rec = out + 8;
  const hxk_int64 now = Uptime();
  for (Link* l = list.head.next; l != &list.head; l = l->next) {
    const SwSecV6Binding* b =
        stale ? Of<SwSecV6Binding, &SwSecV6Binding::stale>(l) : Of<SwSecV6Binding, &SwSecV6Binding::aging>(l);
    // DHCPv6 bindings are left to TLV 4. Skipping them here also keeps them out of count, which
    // the reader uses to bound its walk.
    if (b->discMethod != SWSEC_DISC_ND) continue;
    Put(rec, b->vlanId);
    std::memcpy(rec + 2, b->macAddr, 6);
    std::memcpy(rec + 8, b->ipv6Addr, 16);
    Put<hxk_int64>(rec + 24, Remaining(b->expiryTs, stale ? now : Uptime(), !stale));
    rec += kNdRec;
    ++count;
  }
  Put(out, type);
  // The 4 is the count field: two records give 4 + 64 = 68, in a block of 72 bytes.
  Put<hxk_uint16>(out + 2, static_cast<hxk_uint16>(4 + kNdRec * count));
  Put(out + 4, count);
  return rec;
}

// For bindings that never reached the filter's database. They are in no hash table and no counter,
// so they are freed directly instead of through SwSecDelVmi.
void FreeList(List* l) {
  while (!l->Empty()) {
    SwSecBinding* b = Of<SwSecBinding, &SwSecBinding::aging>(l->First());
    List::Unlink(&b->aging);
    SwSecFreeBinding(b);
  }
}

// IPv4 bindings from `count` records at p, none past end; false (and an
// empty list) when a record is cut or memory runs out.
HXK_ReturnStatus BuildV4List(const hxk_uint8* p, const hxk_uint8* end, hxk_uint32 count, List* out) {
  // Comes before the first exit, so the caller can walk or free the list whatever the result.
  out->Init();
  const hxk_int64 now = Uptime();
  // The count comes from the stream and is not believed: each record is measured against end
  // before it is read. A count that is too high fails at the first missing record and drops the
  // ones already built.
  for (hxk_uint32 i = 0; i < count; ++i) {
    if (end - p < static_cast<ptrdiff_t>(kV4Rec)) {
      SWSEC_ERR(HXK_BAD_PARAM, "SwSec migration record %u runs past its block", i);
      FreeList(out);
      return HXK_BAD_PARAM;
    }
    const hxk_uint8 method = p[12];
    // Only a DHCP record carries a client id; for other methods byte 30 has no meaning and must
    // not move p.
    const hxk_uint32 idLen = method == SWSEC_DISC_DHCP ? p[30] : 0;
    // With a 7-byte client id the record takes 48 + 7 = 55 bytes, so the fixed part fitting is not
    // enough.
    if (end - p < static_cast<ptrdiff_t>(kV4Rec + idLen)) {
      SWSEC_ERR(HXK_BAD_PARAM, "SwSec migration client id of record %u runs past its block", i);
      FreeList(out);
      return HXK_BAD_PARAM;
    }
    auto* b = static_cast<SwSecBinding*>(SwSec_HeapAlloc(sizeof(SwSecBinding)));
    if (b == nullptr) {
      SWSEC_ERR(HXK_NO_MEMORY, "SwSec migration VMI alloc failed");
      FreeList(out);
      return HXK_NO_MEMORY;
    }
    b->vlanId = Take<hxk_uint16>(p);
    std::memcpy(b->macAddr, p + 2, 6);
    std::memcpy(&b->ipv4Addr, p + 8, 4);
    b->discMethod = method;
    if (method == SWSEC_DISC_DHCP) {
      std::memcpy(b->dhcpClientAddr, p + 24, 6);
      b->dhcpClientIdLen = static_cast<hxk_uint8>(idLen);
      b->dhcpServerIp = Take<hxk_uint32>(p + 40);
      b->dhcpLeaseTime = Take<hxk_uint32>(p + 44);
      if (idLen) {
        if ((b->clientIdStr = static_cast<hxk_uint8*>(SwSec_HeapAlloc(idLen))) == nullptr) {
          SWSEC_ERR(HXK_NO_MEMORY, "Vmi clientIdStr alloc failed");
          // The binding is not on the list yet, so FreeList would miss it.
          SwSec_HeapFree(b);
          FreeList(out);
          return HXK_NO_MEMORY;
        }
        std::memcpy(b->clientIdStr, p + kV4Rec, idLen);
      }
    }
    // Takes the low 32 bits as a signed number, so a stale lifetime survives: -500 arrives as
    // 0xFFFFFE0C, turns back into -500, and the expiry lies 500 before now.
    if (method != SWSEC_DISC_STATIC)
      b->expiryTs = static_cast<hxk_int32>(static_cast<hxk_uint32>(Take<hxk_int64>(p + 16))) + now;
    out->PushBack(&b->aging);
    p += kV4Rec + idLen;
  }
  return HXK_OK;
}

// Moves bindings from the list into the filter, which must be write-locked. The first add that
// does not return HXK_OK ends the restore; what stays on the list is still the caller's to free.
HXK_ReturnStatus RestoreVmiList(SwSecFilter* f, List* list) {
  while (!list->Empty()) {
    SwSecBinding* b = Of<SwSecBinding, &SwSecBinding::aging>(list->First());
    // SwSecAddVmi resets the link fields and uses them for the filter's own lists, so the binding
    // has to leave this list first.
    List::Unlink(&b->aging);
    HXK_ReturnStatus st = SwSecAddVmi(f, b);
    if (st != HXK_OK) {
      SWSEC_ERR(st, "Add Vmi failed");
      // A refused binding still belongs to this side; back on the list, it is freed by the
      // caller's FreeList.
      list->PushBack(&b->aging);
      // Leaves no half-restored port: this drops the filter's non-static bindings, including those
      // it held before the restore.
      SwSecClearVmi(f, true, 0, nullptr);
      return st;
    }
  }
  return HXK_OK;
}

// Serves the active and the stale block alike. SwSecAddVmi sorts the bindings by expiry, so the
// TLV type need not be passed on.
void RestoreV4(SwSecFilter* f, const hxk_uint8* tlv, const hxk_uint8* end) {
  const hxk_uint16 len = Take<hxk_uint16>(tlv + 2);
  SWSEC_LOG(0, "Processing IPV4 V1 TLV for port: %#x, tlv_length: %u", f->portId, len);
  if (end - tlv < 12) {
    SWSEC_ERR(HXK_BAD_PARAM, "Error creating VMIlist for portID: %#x, %s", f->portId, hxk_StatusToString(HXK_BAD_PARAM));
    return;
  }
  const hxk_uint32 count = Take<hxk_uint32>(tlv + 4);
  // The client id total is only logged; the walk relies on the length byte in each record.
  SWSEC_LOG(5, "numVmientries: %u, totClientIdLen: %u", count, Take<hxk_uint32>(tlv + 8));
  List list;
  HXK_ReturnStatus st = BuildV4List(tlv + 12, end, count, &list);
  // A failed build has already emptied the list, so nothing is left to free here.
  if (st != HXK_OK) {
    SWSEC_ERR(st, "Error creating VMIlist for portID: %#x, %s", f->portId, hxk_StatusToString(st));
    return;
  }
  if (!(f->discFeatures & (SWSEC_DISC_DHCP | SWSEC_DISC_ARP))) SWSEC_LOG(0, "IP Discovery disabled for portID: %#x", f->portId);
  else RestoreVmiList(f, &list);
  // Frees what was not handed over: everything if discovery is off, the remainder after a failed
  // add, nothing after a full restore.
  FreeList(&list);
  SWSEC_LOG(5, "Finished restoring IPv4 runtime data associated with the port Id %#x ", f->portId);
}

// A refused binding is logged and the caller carries on with the next, unlike RestoreVmiList,
// which stops and clears.
void AddV6(SwSecFilter* f, const SwSecV6Binding& t) {
  HXK_ReturnStatus st = SwSecAddV6Vmi(f, &t);
  if (st != HXK_OK) SWSEC_THROT("Filter %#x Unable to add VMI: %s", f->portId, hxk_StatusToString(st));
}

void RestoreNd(SwSecFilter* f, const hxk_uint8* tlv, const hxk_uint8* end) {
  SWSEC_LOG(0, "Processing ND V1 TLV for port: %#x, tlv_length: %u", f->portId, Take<hxk_uint16>(tlv + 2));
  if (!(f->discFeatures & SWSEC_DISC_ND)) {
    SWSEC_LOG(0, "ND Snooping disabled, skipping restoring bindings for port %#x", f->portId);
    return;
  }
  const hxk_uint32 count = end - tlv >= 8 ? Take<hxk_uint32>(tlv + 4) : 0;
  // The product is taken in 64 bits because the count comes from the stream: 0x08000000 records of
  // 32 bytes would be 0 in 32 bits and pass the test.
  if (end - tlv < 8 || static_cast<hxk_uint64>(end - tlv - 8) < kNdRec * static_cast<hxk_uint64>(count)) {
    SWSEC_ERR(HXK_BAD_PARAM, "SwSec migration ND block of %u records runs past its end", count);
    return;
  }
  SWSEC_LOG(0, "Trying to restore %u ND VMIs", count);
  const hxk_int64 now = Uptime();
  for (const hxk_uint8* r = tlv + 8; r < tlv + 8 + kNdRec * static_cast<hxk_uint64>(count); r += kNdRec) {
    SwSecV6Binding t{};
    t.vlanId = Take<hxk_uint16>(r);
    std::memcpy(t.macAddr, r + 2, 6);
    std::memcpy(t.ipv6Addr, r + 8, 16);
    t.discMethod = SWSEC_DISC_ND;
    // The same signed 32-bit reading as in BuildV4List, so a negative lifetime from a type 6 block
    // gives an expiry in the past.
    t.expiryTs = static_cast<hxk_int32>(static_cast<hxk_uint32>(Take<hxk_int64>(r + 24))) + now;
    AddV6(f, t);
  }
  SWSEC_LOG(5, "Finished restoring ND bindings for port %#x", f->portId);
}

void RestoreDhcp6(SwSecFilter* f, const hxk_uint8* tlv, const hxk_uint8* end) {
  SWSEC_LOG(0, "Processing DHCP6 V1 TLV for port: %#x, tlv_length: %u", f->portId, Take<hxk_uint16>(tlv + 2));
  if (!(f->discFeatures & SWSEC_DISC_DHCPV6)) {
    SWSEC_LOG(0, "DHCPv6 Snooping disabled, skipping restoring bindings for port %#x", f->portId);
    return;
  }
  if (end - tlv < 8) return;
  // Every record first, so a cut block adds nothing.
  for (const hxk_uint8* r = tlv + 8; r < end;) {
    // The first test must come first, as it guards the read of the DUID length at offset 60. With
    // a 14-byte DUID the record needs 84 bytes.
    if (end - r < static_cast<ptrdiff_t>(kV6Rec) || end - r < static_cast<ptrdiff_t>(kV6Rec + Take<hxk_uint16>(r + 60))) {
      SWSEC_ERR(HXK_BAD_PARAM, "SwSec migration DHCPv6 record runs past its block");
      return;
    }
    r += kV6Rec + Take<hxk_uint16>(r + 60);
  }
  // The count is only logged; the end of the block decides how many records are read.
  SWSEC_LOG(0, "Trying to restore %u DHCPv6 VMIs", Take<hxk_uint32>(tlv + 4));
  const hxk_int64 now = Uptime();
  // This pass has no bounds checks of its own; it relies on the pass above having measured the
  // same records.
  for (const hxk_uint8* r = tlv + 8; r < end;) {
    const hxk_uint16 n = Take<hxk_uint16>(r + 60);
    SwSecV6Binding t{};
    t.vlanId = Take<hxk_uint16>(r);
    std::memcpy(t.macAddr, r + 2, 6);
    std::memcpy(t.ipv6Addr, r + 8, 16);
    t.discMethod = SWSEC_DISC_DHCPV6;
    t.expiryTs = static_cast<hxk_int32>(static_cast<hxk_uint32>(Take<hxk_int64>(r + 24))) + now;
    t.intIaid = Take<hxk_uint32>(r + 32);
    std::memcpy(t.serverAddr, r + 36, 16);
    t.valLifetime = Take<hxk_uint32>(r + 52);
    t.prefLifetime = Take<hxk_uint32>(r + 56);
    t.duidLen = n;
    // The database copies the DUID; the template lends the stream's.
    SetDuid(&t, const_cast<hxk_uint8*>(r + 62));
    AddV6(f, t);
    r += kV6Rec + n;
  }
  SWSEC_LOG(5, "Finished restoring DHCPv6 bindings for port %#x", f->portId);
}

}  // namespace

// Has to run before the first save. 0x7c sets bits 2 to 6, one for each TLV type that the save can
// write.
HXK_ReturnStatus SwSecMigrationInit() {
  saveVersion = kTlvVersion;
  supportedTlvs |= 0x7c;
  return HXK_OK;
}

// Adds up the enabled blocks; the caller holds the filter lock so that the counters match the
// lists. A filter without bindings still needs 12 + 12 + 12 + 8 + 8 + 8 = 60 bytes, so 0 can only
// mean that there is nothing to save.
hxk_uint32 SwSecGetFilterSaveLen(SwSecFilter* f) {
  if (saveVersion != kTlvVersion) {
    SWSEC_LOG(0, "Invalid saveVersion: %#x", saveVersion);
    return 0;
  }
  if (f->disabled) {
    SWSEC_LOG(1, "Property has already been cleared for port %#x", f->portId);
    return 0;
  }
  const Sizes s = BlockSizes(f);
  hxk_uint64 total = kHdrLen;
  if (supportedTlvs & 0x04) total += s.v4;
  if (supportedTlvs & 0x20) total += s.v4Stale;
  if (supportedTlvs & 0x08) total += s.nd;
  if (supportedTlvs & 0x40) total += s.ndStale;
  if (supportedTlvs & 0x10) total += s.dhcp6;
  SWSEC_LOG(1, "Save length for Port: %#x, version: TLV is %u", f->portId, static_cast<hxk_uint32>(total));
  return static_cast<hxk_uint32>(total);
}

// Returns HXK_OK even when nothing was written, as with a null buffer, an unknown port or too
// small a buffer. The caller has to look at dataLen, which is nonzero only after a complete save.
HXK_ReturnStatus SwSecMigrationSave(hxk_uint32 portId, void* buffer, hxk_uint32 bufLen, hxk_uint32* dataLen) {
  if (buffer == nullptr || dataLen == nullptr) {
    SWSEC_LOG(0, "Params null - buf is %s, dataLen is %s, port Id: 0x%x", buffer ? "Valid" : "Null",
              dataLen ? "Valid" : "Null", portId);
    if (dataLen) *dataLen = 0;
    return HXK_OK;
  }
  *dataLen = 0;
  SwSecFilter* f = SwSec_LockFilter(portId, false);
  if (f == nullptr) {
    SWSEC_LOG(0, "Filter not found for portId: %#x", portId);
    return HXK_OK;
  }
  // The size is computed under the same hold of the lock as the writing below, so no binding can
  // come or go in between.
  const hxk_uint32 size = SwSecGetFilterSaveLen(f);
  if (size == 0) {
    SWSEC_LOG(0, "Stop saving TLV for port Id: 0x%x for SwSec property is cleared, filterSaveLen: %u", portId, size);
  } else if (bufLen < size) {
    SWSEC_LOG(0, "Insufficient buffer size for port Id: %#x, got (bufLen): %u, needed (filterSaveLen): %u", portId,
              bufLen, size);
  } else {
    auto* out = static_cast<hxk_uint8*>(buffer);
    // The TLV writers skip unused fields, and these must read as zero rather than as old buffer
    // contents.
    std::memset(out, 0, size);
    Put(out, kMagic);
    Put(out + 8, kTlvVersion);
    hxk_uint8* p = out + kHdrLen;
    if (supportedTlvs & 0x04) p = V4Tlv(2, f->agingList, false, p);
    if (supportedTlvs & 0x20) p = V4Tlv(5, f->staleList, true, p);
    if (supportedTlvs & 0x08) p = NdTlv(3, f->v6AgingList, false, p);
    if (supportedTlvs & 0x40) p = NdTlv(6, f->v6StaleList, true, p);
    // The last block gets all the room that is left, and its end is not needed, since size already
    // gives the stream's length.
    if (supportedTlvs & 0x10) SwSecPopulateDhcp6V1Tlv(f, p, static_cast<hxk_uint32>(out + size - p));
    *dataLen = size;
    SWSEC_LOG(1, "Finished saving the runtime data for port Id: 0x%x, saveLen: %u", portId, size);
  }
  SwSec_UnlockFilter(f, false);
  return HXK_OK;
}

// Expects a header that SwSecMigrationRestore has already checked. Once the port is found the
// result is HXK_OK: trouble inside a block is logged by its handler and does not stop the blocks
// after it.
HXK_ReturnStatus SwSecMigrationRestoreTlv(hxk_uint32 portId, const void* buffer, hxk_uint32 len, hxk_uint64 elapsedMs) {
  SWSEC_LOG(0, "SwSec migration restore for Port: 0x%x, bufLen: %u, elapsedMS: %lu, version: TLV", portId, len,
            static_cast<unsigned long>(elapsedMs));
  SwSecFilter* f = SwSec_LockFilter(portId, true);
  if (f == nullptr) {
    SWSEC_ERR(HXK_NOT_FOUND, "SwSec Migration restore on unconfigured port %d", portId);
    return HXK_NOT_FOUND;
  }
  const auto* buf = static_cast<const hxk_uint8*>(buffer);
  const hxk_uint8* end = buf + len;
  for (const hxk_uint8* tlv = buf + kHdrLen; tlv < end;) {
    // The length field may be read only if four bytes are left, hence the order of the tests. A
    // cut TLV ends the walk, but blocks already restored stay.
    if (end - tlv < 4 || end - tlv < 4 + static_cast<ptrdiff_t>(Take<hxk_uint16>(tlv + 2))) {
      SWSEC_ERR(HXK_BAD_PARAM, "SwSec migration TLV at offset %u runs past the stream of %u bytes",
                static_cast<hxk_uint32>(tlv - buf), len);
      break;
    }
    const hxk_uint16 type = Take<hxk_uint16>(tlv), tlvLen = Take<hxk_uint16>(tlv + 2);
    // This is the bound for the handlers, so a bad count inside one block cannot reach into the
    // next.
    const hxk_uint8* tlvEnd = tlv + 4 + tlvLen;
    SWSEC_LOG(5, "Processing Tlv of type: %#x, length: %u", type, tlvLen);
    switch (type) {
      case 2:
      case 5:
        RestoreV4(f, tlv, tlvEnd);
        break;
      case 3:
      case 6:
        RestoreNd(f, tlv, tlvEnd);
        break;
      case 4:
        RestoreDhcp6(f, tlv, tlvEnd);
        break;
      default:
        SWSEC_LOG(0, "Unknown Tlv of type: %#x, length: %u", type, tlvLen);
        break;
    }
    // Moves on by the length in the TLV, not by what the handler consumed, which is also how an
    // unknown type is skipped.
    tlv = tlvEnd;
  }
  SwSec_UnlockFilter(f, true);
  return HXK_OK;
}

// Checks the header, then picks the reader by version. An empty stream is a success, matching a
// save that reported 0 bytes.
HXK_ReturnStatus SwSecMigrationRestore(hxk_uint32 portId, const void* buffer, hxk_uint32 len, hxk_uint64 elapsedMs) {
  if (len == 0) {
    SWSEC_LOG(0, "Stop SwSec migration restore for Port: 0x%x, elapsedMS: %lu, for bufLen: %u", portId,
              static_cast<unsigned long>(elapsedMs), len);
    return HXK_OK;
  }
  const auto* buf = static_cast<const hxk_uint8*>(buffer);
  HXK_ReturnStatus st = HXK_OK;
  hxk_uint32 version = 0;
  // The length is tested first because the tests after it read the 12 header bytes.
  if (buf == nullptr || len < kHdrLen) {
    SWSEC_ERR(HXK_FAILURE, "SwSecMigrationValidateData: Unable to read saved state header: invalid length for port: 0x%x",
              portId);
    st = HXK_FAILURE;
  } else if (Take<hxk_uint64>(buf) != kMagic) {
    SWSEC_ERR(HXK_BAD_PARAM, "SwSecMigrationValidateData: Unable to read saved state header: invalid magic for port: 0x%x",
              portId);
    st = HXK_BAD_PARAM;
  } else if ((version = Take<hxk_uint32>(buf + 8)) != kTlvVersion && version != kOldVersion) {
    SWSEC_ERR(HXK_BAD_PARAM, "SwSecMigrationValidateData: Version %d not supported on port: 0x%x", version, portId);
    st = HXK_BAD_PARAM;
  }
  if (st != HXK_OK) {
    SWSEC_LOG(0, "Migration data validation failed for portID: 0x%x, %s", portId, hxk_StatusToString(st));
    return st;
  }
  SWSEC_LOG(4, "SwSec migrating for port: 0x%x elapsed %lu millisecond", portId, static_cast<unsigned long>(elapsedMs));
  if (version == kTlvVersion) {
    st = SwSecMigrationRestoreTlv(portId, buf, len, elapsedMs);
    if (st != HXK_OK) SWSEC_ERR(st, "SwSec migration restore (TLV) failed for Port: %#x", portId);
    return st;
  }
  SWSEC_LOG(0, "SwSec migration restore for Port: 0x%x, bufLen: %u, elapsedMS: %lu, version: V1", portId, len,
            static_cast<unsigned long>(elapsedMs));
  List list;
  list.Init();
  if (len < kOldRecords) {
    st = HXK_BAD_PARAM;
    SWSEC_ERR(st, "SwSec migration stream of %u bytes is too short for its records", len);
  } else {
    // The list is built before the filter lock is taken, so parsing and allocation do not hold up
    // the port.
    st = BuildV4List(buf + kOldRecords, buf + len, Take<hxk_uint32>(buf + 128), &list);
    if (st != HXK_OK) SWSEC_ERR(st, "Error creating VMIlist for portID: %#x, %s", portId, hxk_StatusToString(st));
  }
  if (st == HXK_OK) {
    SwSecFilter* f = SwSec_LockFilter(portId, true);
    if (f == nullptr) {
      SWSEC_ERR(HXK_NOT_FOUND, "SwSec Migration restore on unconfigured port %d", portId);
      st = HXK_NOT_FOUND;
    } else {
      // Any of the four discovery methods lets the records in here, while RestoreV4 asks for DHCP
      // or ARP.
      if (!(f->discFeatures & (SWSEC_DISC_DHCP | SWSEC_DISC_ARP | SWSEC_DISC_ND | SWSEC_DISC_DHCPV6)))
        SWSEC_LOG(0, "IP Discovery disabled for portID: %#x", portId);
      else st = RestoreVmiList(f, &list);
      SwSec_UnlockFilter(f, true);
    }
    // Needed on each path through this branch: with no filter or no discovery, the whole list is
    // still ours.
    FreeList(&list);
    SWSEC_LOG(5, "Finished restoring the runtime data associated with the port Id 0x%x ", portId);
  }
  if (st != HXK_OK) SWSEC_ERR(st, "SwSec migration restore (V1) failed for Port: %#x", portId);
  return st;
}

}  // namespace ozn::swsec
