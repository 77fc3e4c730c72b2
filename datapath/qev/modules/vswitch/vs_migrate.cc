// Learned MAC entries of a port carried across a live migration: saved on the
// source into a versioned blob, checked on the destination, and announced
// there with RARPs sent four times at growing delays.
//
// Blob, little-endian:
//   0  u64 magic 0xb81d6ef11738eeee
//   8  u32 version (2; 1 is read too)
//   12 u32 numTLVs (version 1: number of 6-byte MACs that follow)
//   16 TLVs: u16 type, u16 count, u16 length, `length` bytes
//      type 1: count entries {u8 mac[6], u16 vlanID}
#include "vs_migrate.h"

#include "hxk/gns.h"
#include "ozn_rarp.h"

namespace {

// The sizes below are part of the blob's format, shared by the host that saves and the host that
// restores, so they cannot change without a new version.
constexpr uint64_t kMagic = 0xb81d6ef11738eeeeull;
constexpr uint32_t kHeader = 16, kTlvHeader = 6, kEntry = 8, kRunLen = 64;
constexpr uint64_t kMaxElapsedMs = 15000;

// The bytes are put together one by one, so fields may lie at odd offsets and the host's byte
// order does not matter.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool OwnPort(uint32_t portID) { return VSwitch_IsVswitchPortID(portID); }

// Only learned addresses travel; entries from other sources are left out of the blob.
bool SavedEntry(const VSwitchLookupEntry* e) {
  return e->kind == VS_ENTRY_MAC && e->source.load() == VS_MAC_ADDR_TYPE_LEARNED;
}

int32_t GetSize(uint32_t portID) { return VSwitch_ValtryGetSize(portID); }
int32_t Save(uint32_t portID, uint8_t* buf, uint32_t len, uint32_t* written) {
  return VSwitch_ValtrySave(portID, buf, len, written);
}
int32_t Restore(uint32_t portID, const uint8_t* buf, uint32_t len, uint64_t elapsedMs) {
  return VSwitch_ValtryRestore(portID, buf, len, elapsedMs);
}
void Completed(int isCrossHost, uint32_t status) { VSwitch_ValtryCompleted(isCrossHost != 0, status); }

// The same table is registered for each switch; the callbacks find theirs through the port ID.
const hxk_GNSValtryStateOps vswitchValtryStateOps{GetSize, Save, Restore, Completed};

void FreeRarpList(hxk_PktList* l) { hxk_PktListFree(l); }

}  // namespace

HXK_ReturnStatus VSwitch_ValtryRegister(VSwitch* vs) {
  return hxk_GNSValtryClientRuntimeRegister(vs->name, "com.talvor.vswitch.valtry", &vswitchValtryStateOps,
                                            &vs->valtryHandle);
}

void VSwitch_ValtryUnregister(VSwitch* vs) {
  if (vs->valtryHandle) hxk_GNSValtryClientRuntimeUnregister(vs->valtryHandle);
  // Cleared so that a second call does nothing.
  vs->valtryHandle = nullptr;
}

// Three learned entries need 16 + 6 + 3 * 8 = 46 bytes, and a port with none asks for 0. The count
// can move before the save runs, so VSwitch_ValtrySave goes by the buffer length it is given and
// not by this figure.
int32_t VSwitch_ValtryGetSize(uint32_t portID) {
  if (!OwnPort(portID)) return 0;
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) {
    VS_LOGST(2, HXK_NOT_FOUND, "Cannot get port 0x%x data for determining valtry runtime data size\n", portID);
    return 0;
  }
  const uint32_t n = *VSPortLearnedCount(port);
  const int32_t size = n ? static_cast<int32_t>(kHeader + kTlvHeader + kEntry * n) : 0;
  VS_LOG(1, "vswitch valtry runtime data size for port 0x%x = %d\n", portID, size);
  return size;
}

// Returns 0 on every path, failures included, so a port that cannot be saved does not report an
// error to the caller. What was saved shows only in `written`: 0, the bare 16-byte header, or
// header and TLV.
int32_t VSwitch_ValtrySave(uint32_t portID, uint8_t* buf, uint32_t len, uint32_t* written) {
  if (!OwnPort(portID)) {
    if (written) *written = 0;
    return 0;
  }
  if (buf == nullptr || written == nullptr) {
    VS_LOG(1, "Not saving runtime data for 0x%x as valtry might have been aborted\n", portID);
    return 0;
  }
  *written = 0;
  hxk_Portset* ps = nullptr;
  VSwitch* vs = portID == VS_PORT_ID_NONE ? nullptr : VSwitch_AcquireByPort(portID, false, &ps);
  VSwitchPortData* port = vs ? VSPort(portID) : nullptr;
  if (port == nullptr) {
    if (vs) VSwitch_Release(vs, ps);
    VS_LOG(1, "Not saving runtime data for 0x%x as the port might have been disconnected\n", portID);
    return 0;
  }
  if (len < kHeader) {
    VSwitch_Release(vs, ps);
    VS_LOGST(2, HXK_LIMIT_EXCEEDED, "Unable to save vswitch state for port: 0x%x\n", portID);
    return 0;
  }
  Put32(buf, static_cast<uint32_t>(kMagic));
  Put32(buf + 4, static_cast<uint32_t>(kMagic >> 32));
  Put32(buf + 8, 2);
  // Starts at zero TLVs, so the early returns below leave a complete 16-byte blob that
  // VSwitchValtryCheck accepts. It becomes 1 only after the TLV has been filled in.
  Put32(buf + 12, 0);
  *written = kHeader;
  if (port->entryList.head == nullptr) {
    VSwitch_Release(vs, ps);
    VS_LOG(1, "No MAC entries on 0x%x to be carried over\n", portID);
    return 0;
  }
  // A buffer of 46 bytes has room for (46 - 16 - 6) / 8 = 3 entries. The comparison first keeps
  // the subtraction from wrapping when the TLV header does not fit.
  const uint32_t capacity = len - kHeader >= kTlvHeader ? (len - kHeader - kTlvHeader) / kEntry : 0;
  if (capacity == 0) {
    VSwitch_Release(vs, ps);
    VS_LOG(1, "Unable to pack VSwitch MAC entries due to unavailable buffer\n");
    return 0;
  }
  uint8_t* tlv = buf + kHeader;
  // VLAN IDs are kept only where the guest tags its own frames. Otherwise 0 is saved, and the
  // restored RARP goes out without a VLAN ID set.
  const bool guestTagging = port->vlanPolicy.defaultVID == VS_VLAN_GUEST;
  uint32_t count = 0;
  {
    LearnGuard g(vs);
    for (VSwitchLookupEntry* e = port->entryList.head; e; e = e->portLink) {
      if (!SavedEntry(e)) continue;
      // Tested before the write, so a table that has grown since it was sized is cut and not
      // written past the buffer.
      if (count == capacity) {
        VS_LOG(1, "Unable to save full MAC table due to unavailable buffer. Packed %u entries\n", capacity);
        break;
      }
      uint8_t* d = tlv + kTlvHeader + kEntry * count;
      std::memcpy(d, e->mac, 6);
      Put16(d + 6, guestTagging ? e->vlanID : 0);
      count++;
    }
  }
  // The TLV's count and length are 16-bit: a table that does not fit them is cut.
  if (count > 0xffff / kEntry) count = 0xffff / kEntry;
  Put16(tlv, 1);
  Put16(tlv + 2, static_cast<uint16_t>(count));
  Put16(tlv + 4, static_cast<uint16_t>(count * kEntry));
  *written += kTlvHeader + count * kEntry;
  Put32(buf + 12, 1);
  VSwitch_Release(vs, ps);
  VS_LOG(1, "vswitch valtry save on port 0x%x: %u entries, TLV size %u\n", portID, count, count * kEntry);
  return 0;
}

// Checks the whole layout before anything is restored, so that VSwitch_ValtryRestore and
// VSwitchRestoreMACEntries can walk the blob without bounds checks of their own. A rule loosened
// here must be added there. `version` is written only on success.
HXK_ReturnStatus VSwitchValtryCheck(const uint8_t* buf, uint32_t len, uint64_t elapsedMs, uint32_t portID,
                                    uint32_t* version) {
  if (buf == nullptr || len < kHeader) {
    VS_LOGST(2, HXK_FAILURE, "Unable to read saved state header: invalid size for port: 0x%x\n", portID);
    return HXK_FAILURE;
  }
  if (elapsedMs > kMaxElapsedMs) {
    VS_LOGST(2, HXK_TIMEOUT, "Migrating vswitch state for port: 0x%x has timed out,elapsed about %lu millisecond\n",
             portID, static_cast<unsigned long>(elapsedMs));
    return HXK_TIMEOUT;
  }
  if (Le64(buf) != kMagic) {
    VS_LOGST(2, HXK_BAD_PARAM, "Unable to read saved state header: invalid magic for port: 0x%x\n", portID);
    return HXK_BAD_PARAM;
  }
  const uint32_t v = Le32(buf + 8), n = Le32(buf + 12);
  if (v != 1 && v != 2) {
    VS_LOGST(2, HXK_BAD_PARAM, "Version %d not supported on port: 0x%x\n", int(v), portID);
    return HXK_BAD_PARAM;
  }
  // Six bytes serve both versions: a MAC in version 1, a bare TLV header in version 2. In 64 bits
  // a huge count cannot wrap to a small minimum.
  const uint64_t minimum = kHeader + uint64_t(6) * n;
  if (len < minimum) {
    VS_LOGST(2, HXK_BUF_TOO_SMALL,
             "Unable to restore saved state V%d: bufLen does not match minimum expected size %u for port: 0x%x\n",
             int(v), static_cast<unsigned>(minimum > 0xffffffffu ? 0xffffffffu : minimum), portID);
    return HXK_BUF_TOO_SMALL;
  }
  if (v == 2) {
    uint64_t at = kHeader;
    for (uint32_t i = 0; i < n; ++i) {
      if (at + kTlvHeader > len) return HXK_BUF_TOO_SMALL;
      const uint16_t type = Le16(buf + at), count = Le16(buf + at + 2), length = Le16(buf + at + 4);
      if (at + kTlvHeader + length > len) return HXK_BUF_TOO_SMALL;
      // Only too short a length is refused. Entries longer than 8 bytes pass, and the restore uses
      // the first 8 of each.
      if (type == 1 && length < uint32_t(kEntry) * count) {
        VS_LOGST(2, HXK_BUF_TOO_SMALL,
                 "Unable to restore MAC entry TLV with size of each entry is %u bytes and expected is %u bytes\n",
                 count ? length / count : 0u, kEntry);
        return HXK_BUF_TOO_SMALL;
      }
      at += kTlvHeader + length;
    }
  }
  *version = v;
  return HXK_OK;
}

// Returns 0 even when the blob is refused. The port then gets no announcements, and the reason is
// only logged.
int32_t VSwitch_ValtryRestore(uint32_t portID, const uint8_t* buf, uint32_t len, uint64_t elapsedMs) {
  if (!OwnPort(portID)) return 0;
  uint32_t version = 0;
  if (HXK_ReturnStatus st = VSwitchValtryCheck(buf, len, elapsedMs, portID, &version); st != HXK_OK) {
    VS_LOGST(2, st, "Not proceeding with valtry restore on port 0x%x as validation failed\n", portID);
    return 0;
  }
  VS_LOG(1, "vswitch valtry restore on port 0x%x, version %u, size %u\n", portID, version, len);
  // Version 1 has no TLVs; its MACs follow the header directly, which the null `tlv` tells the
  // callee.
  if (version == 1) {
    VSwitchRestoreMACEntries(buf, nullptr, portID);
    return 0;
  }
  const uint32_t n = Le32(buf + 12);
  uint64_t at = kHeader;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* tlv = buf + at;
    if (Le16(tlv) == 1) VSwitchRestoreMACEntries(buf, tlv, portID);
    else VS_LOG(1, "Ignoring unsupported TLV type %u\n", Le16(tlv));
    // Steps by the stored length, so a TLV of an unknown type is passed over whole.
    at += kTlvHeader + Le16(tlv + 4);
  }
  return 0;
}

void VSwitch_ValtryCompleted(bool isCrossHost, uint32_t status) {
  VS_LOG(1, "vSwitch valtry completed CB, isCrosshost = %s, type = %s\n", isCrossHost ? "True" : "False",
         hxk_StatusToString(status));
}

// On success the caller owns the packet; on failure `out` is left untouched.
HXK_ReturnStatus VSwitchCreateRARPPkt(const uint8_t mac[6], uint16_t vlanID, uint32_t portID, hxk_Pkt** out) {
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st = OZNARP_CreateRARPPkt(mac, &pkt);
  if (st != HXK_OK) {
    VS_TLOG(2, st, __func__, "Unable to allocate RARP pkt for port 0x%x\n", portID);
    return st;
  }
  // The platform's metadata setters cannot fail.
  if (vlanID != 0) hxk_PktVlanIDSet(pkt, vlanID);
  // VSwitchSendDelayedRARPs later reads the port back from the first packet, as it is handed only
  // the list.
  hxk_PktSrcPortIDSet(pkt, portID);
  *out = pkt;
  return HXK_OK;
}

void VSwitchRestoreMACEntries(const uint8_t* blob, const uint8_t* tlv, uint32_t portID) {
  hxk_PktList* list = nullptr;
  if (hxk_PktListAlloc(&list) != HXK_OK) {
    VS_LOG(2, "Unable to allocate RARP pktlist for port: 0x%x\n", portID);
    return;
  }
  uint32_t count, size;
  const uint8_t* entries;
  if (tlv) {
    count = Le16(tlv + 2);
    // The entry size is worked out from the TLV: a length of 24 for 2 entries gives 12, so the
    // second is read at offset 12. A count of 0 must not reach the division.
    size = count ? Le16(tlv + 4) / count : 0;
    entries = tlv + kTlvHeader;
    VS_LOG(1, "Number of MAC entries restored on port 0x%x = %u, TLV size = %u\n", portID, count, Le16(tlv + 4));
  } else {
    count = Le32(blob + 12);
    size = 6;
    entries = blob + kHeader;
    VS_LOG(1, "Number of MAC entries restored port 0x%x = %u\n", portID, count);
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Zeroed first, so an entry shorter than 8 bytes leaves no stray bytes behind the MAC. Version
    // 1 passes VLAN 0 regardless.
    uint8_t e[kEntry] = {};
    std::memcpy(e, entries + uint64_t(i) * size, size < kEntry ? size : kEntry);
    hxk_Pkt* pkt = nullptr;
    // An address whose packet cannot be made is left out, and the others are still announced.
    if (VSwitchCreateRARPPkt(e, tlv ? Le16(e + 6) : 0, portID, &pkt) == HXK_OK) hxk_PktListAppendPkt(list, pkt);
  }
  if (hxk_PktListIsEmpty(list)) {
    FreeRarpList(list);
    return;
  }
  // Hands the list over; it must not be touched after this call.
  VSwitchScheduleDelayedRARPs(portID, list);
}

// Takes ownership of `list`. Clones go out after 100, 200 and 300 ms and the original after 400,
// because each send empties and frees the list it gets. A round that fails is skipped without
// stopping the rest.
void VSwitchScheduleDelayedRARPs(uint32_t portID, hxk_PktList* list) {
  for (uint64_t delay : {100, 200, 300}) {
    hxk_PktList* clone = nullptr;
    if (hxk_PktListAlloc(&clone) != HXK_OK) {
      VS_LOG(2, "Unable to allocate RARP cloned pktlist for port: 0x%x\n", portID);
      continue;
    }
    if (hxk_PktListClone(clone, list, 0) != HXK_OK) {
      VS_LOG(2, "Unable to clone RARP pktlist for port: 0x%x\n", portID);
      FreeRarpList(clone);
      continue;
    }
    // Once scheduled, the clone belongs to the helper; if scheduling fails it is still owned here
    // and must be freed.
    if (VSwitch_InvokeHelperDelayed(VSwitchSendDelayedRARPs, delay, portID, clone) != HXK_OK) FreeRarpList(clone);
  }
  // Scheduled last, since the helper drains the original and the clones have to be made from it
  // before that.
  if (VSwitch_InvokeHelperDelayed(VSwitchSendDelayedRARPs, 400, portID, list) != HXK_OK) FreeRarpList(list);
}

void VSwitchSendDelayedRARPs(void* arg) {
  auto* list = static_cast<hxk_PktList*>(arg);
  hxk_Pkt* first = hxk_PktListGetFirstPkt(list);
  // Read before the loop pops the packets; an empty list gives 0 and sends nothing.
  const uint32_t portID = first ? hxk_PktSrcPortIDGet(first) : 0;
  while (!hxk_PktListIsEmpty(list)) {
    // Feeds the packets in short runs and yields between them: 100 packets go as 64 and 36.
    // VSwitchInputRARPs takes the switch anew for each run, so none is held across a yield.
    hxk_PktList run;
    hxk_PktListInit(&run);
    for (uint32_t i = 0; i < kRunLen; ++i) {
      hxk_Pkt* p = hxk_PktListPopFirstPkt(list);
      if (p == nullptr) break;
      hxk_PktListAppendPkt(&run, p);
    }
    VSwitchInputRARPs(portID, &run);
    if (!hxk_PktListIsEmpty(list)) hxk_WorldYield();
  }
  FreeRarpList(list);
  // Kept as the last step, since the use count is what keeps the module loaded while this helper
  // runs.
  hxk_ModuleDecUseCount(vswitchModID);
}

// Uses up the packets on every path, but not the list head, which lives on the caller's stack. If
// the switch has gone since the RARPs were scheduled, they are simply released.
void VSwitchInputRARPs(uint32_t portID, hxk_PktList* list) {
  hxk_Portset* ps = nullptr;
  VSwitch* vs = VSwitch_AcquireByPort(portID, false, &ps);
  if (vs == nullptr) {
    VS_LOGST(2, HXK_FAILURE, "Unable to acquire vswitch to add RARP pkt(s) to port Input Chainfor port :0x%x\n",
             portID);
    hxk_PktListReleaseAllPkts(list);
    return;
  }
  if (hxk_PortInputDeferred(portID, list) != HXK_OK)
    VS_LOG(2, "Unable to add RARP pkt(s) to port Input Chainfor port :0x%x\n", portID);
  // Whatever is still on the list is released, whether or not the input call succeeded.
  hxk_PktListReleaseAllPkts(list);
  VSwitch_Release(vs, ps);
}
