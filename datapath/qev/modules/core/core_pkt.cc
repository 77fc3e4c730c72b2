// Packet attributes and flags of the core block, the service-path and
// latency attributes, Geneve option mapping, and every module's IOChain rank.
#include <arpa/inet.h>
#include <endian.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core_int.h"
#include "hxk/port.h"
#include "ozn_geneve_opts.h"

extern "C" {
// Zero stands for unregistered: AttrInit resets it to zero when registration fails, and
// AttrCleanup deregisters only a nonzero handle.
HXK_EXPORT hxk_PktAttrHandle oznPktAttrHandle = 0;
// Holds a slot id rather than a handle from hxk_PktAttrRegister. AttrInit gives it the slot base,
// so the accessors below send it to slot 0 of the core block, and cleanup just zeroes it.
HXK_EXPORT hxk_uint64 geneveOptPktAttrHandle = 0;
}

namespace ozn::core {
namespace {

using CoreBlock = ozn_PktCoreBlock;
static_assert(sizeof(CoreBlock) == 104);

// The SPF size is 36 data bytes plus the in-path byte at offset 36. The end-to-end size is 1
// presence byte, 8 local bytes at offset 1, 28 remote bytes at offset 9 and 8 PNIC bytes at offset
// 37: 1 + 8 + 28 + 8 = 45. A changed layout must also change the offsets passed to SetLatency and
// used by the readers.
constexpr hxk_uint32 kSpfSize = 37, kTunnelLatSize = 24, kE2ESize = 45;
hxk_PktAttrHandle gSpfAttr = 0, gTunnelLatAttr = 0, gE2EAttr = 0;
char gCoreAttrName[64];

// The low byte is the slot index and the rest must equal the base. The index itself is not bounded
// here, so callers compare it with OZN_PKT_ATTR_SLOTS before shifting by it.
bool IsSlot(hxk_uint64 id) { return (id & ~0xffull) == OZN_PKT_ATTR_SLOT_BASE; }

// The packet's core block, created when asked.
HXK_ReturnStatus Block(hxk_Pkt* pkt, bool create, CoreBlock** out) { return ozn_PktCoreBlockGet(pkt, create, out); }

// Finds an attribute's storage, or with create set makes it when missing. An attribute that
// already exists counts as success, so callers may set repeatedly. On failure *out keeps its old
// value.
HXK_ReturnStatus AttrAddr(hxk_Pkt* pkt, hxk_PktAttrHandle h, bool create, hxk_uint8** out, bool* created) {
  void* addr = nullptr;
  HXK_ReturnStatus st = create ? hxk_PktAttrCreateAndSet(pkt, h, &addr) : hxk_PktAttrGetAddr(pkt, h, &addr);
  // Must run before HXK_EXISTS is turned into HXK_OK, or an old attribute would be reported as new
  // and SetLatency would wipe its presence bits.
  if (created) *created = st == HXK_OK && create;
  if (st == HXK_EXISTS) st = HXK_OK;
  if (st == HXK_OK) *out = static_cast<hxk_uint8*>(addr);
  return st;
}

// Latency values: flag bit 0 of the core block, then the end-to-end
// attribute with its presence bit.
HXK_ReturnStatus SetLatency(hxk_Pkt* pkt, hxk_uint32 offset, const void* data, size_t len, hxk_uint8 bit) {
  HXK_ReturnStatus st = ozn_PktFlagSet(pkt, OZN_PKT_FLAG_E2E_LATENCY);
  if (st != HXK_OK) return st;
  hxk_uint8* e2e = nullptr;
  bool created = false;
  st = AttrAddr(pkt, gE2EAttr, true, &e2e, &created);
  if (st != HXK_OK) {
    // Takes the flag back so that it does not announce latency data for which there is no storage.
    ozn_PktFlagClear(pkt, OZN_PKT_FLAG_E2E_LATENCY);
    return st;
  }
  // Only a new attribute has its presence byte zeroed. On an existing one the byte must survive,
  // so that values stored earlier stay visible: local (1) followed by PNIC (4) leaves 5.
  if (created) e2e[0] = 0;
  std::memcpy(e2e + offset, data, len);
  e2e[0] |= bit;
  return HXK_OK;
}

// Ties a name and size to the global that receives the handle, so AttrInit can register and roll
// back in plain loops.
struct AttrDesc {
  const char* name;
  hxk_uint32 size;
  hxk_PktAttrHandle* handle;
};

// Every failure path leaves *out at zero, which AttrInit's rollback relies on to tell what is
// registered.
HXK_ReturnStatus RegisterAttr(const char* name, hxk_uint32 size, hxk_PktAttrHandle* out) {
  HXK_ReturnStatus st = hxk_PktAttrRegister(name, 1, size, out);
  if (st != HXK_OK) {
    *out = 0;
    CORE_FAIL(st, "hxk_PktAttrRegister for %s failed", name);
    return st;
  }
  hxk_uint32 version = 0;
  st = hxk_PktAttrVersionGet(*out, &version);
  if (st != HXK_OK || version != 1) {
    CORE_FAIL(HXK_VERSION_MISMATCH_MAJOR, "Attribute version mismatch for %s: %d != %d", name,
              static_cast<int>(version), 1);
    // Deregister first, because *out holds the handle that the call needs.
    hxk_PktAttrDeregister(*out);
    *out = 0;
    return HXK_VERSION_MISMATCH_MAJOR;
  }
  return HXK_OK;
}

/* The rank table: groups separated by empty entries, each starting with a
 * platform rank that the group's module ranks hang off in this order. */
const char* const kCoreIOChainRanks[] = {
    "OVERLAY_INPUT", "PELIX_PROXY_INPUT", "SPF_SVM_INPUT", "PELIX_GVM_INPUT_PRE", "SPF_GVM_INPUT",
    "PELIX_GVM_INPUT_POST", "OZNT_SVCPORT_LF_IP", "DUV_INPUT", "IPFIX_INPUT", "FC_INPUT", "GNL2_UPLINK_INPUT",
    "GNL2_LEAF_OUTPUT", "",
    "UPLINK_SW_LRO", "OZNT_SVCPORT_UL_IP", "",
    "PRE_FILTER", "GNL2_INPUT", "FC_LEAF_OUTPUT", "IPFIX_LEAF_OUTPUT", "DUV_LEAF_OUTPUT", "",
    "POST_QUEUE", "OZNT_SVCPORT_LF_OP", "OZNT_SVCPORT_UL_OP", "GNL2_UPLINK_OUTPUT", "FC_UPLINK_OUTPUT",
    "IPFIX_UPLINK_OUTPUT", "DUV_UPLINK_OUTPUT", "",
    "PRE_TERMINAL", "SWSEC_OUTPUT", "SPF_SVM_OUTPUT", "PELIX_PROXY_OUTPUT", "PELIX_GVM_OUTPUT_PRE",
    "SPF_GVM_OUTPUT", "PELIX_GVM_OUTPUT_POST", "TF_LEAF_OUTPUT", "QUILLAN_LEAF_OUTPUT", "QUILLAN_UPLINK_OUTPUT",
    "KCP_OUTPUT", "LAT_OUTPUT", "",
    "INPUT", "LAT_INPUT", "QUILLAN_LEAF_INPUT", "QUILLAN_UPLINK_INPUT", "TF_LEAF_INPUT", "KCP_INPUT",
    "VSWITCH_MIRROR_INPUT", "SWSEC_INPUT",
};
constexpr int kRankEntries = sizeof kCoreIOChainRanks / sizeof kCoreIOChainRanks[0];
// Of the 51 entries, 5 are separators and 6 are platform ranks heading a group, which leaves 40
// ranks to create. Adding or removing an entry means updating this number.
static_assert(kRankEntries == 51);

// The build number keeps rank names of differently numbered builds apart. Creation and removal
// must both go through here, or cleanup would look for the wrong names.
std::string Versioned(const char* name) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s.%u", name, OZN_BUILD_NUMBER);
  return buf;
}

}  // namespace

// Walks neighbouring pairs and places the second rank after the first, so a rank's predecessor
// must already exist and table order is creation order. OVERLAY_INPUT, PELIX_PROXY_INPUT,
// SPF_SVM_INPUT first puts the versioned PELIX_PROXY_INPUT after plain OVERLAY_INPUT, then the
// versioned SPF_SVM_INPUT after the versioned PELIX_PROXY_INPUT. It stops at the first failure and
// leaves the ranks made so far to RanksCleanup.
HXK_ReturnStatus RanksInit() {
  bool groupStart = true;
  for (int i = 0; i + 1 < kRankEntries; ++i) {
    const char* a = kCoreIOChainRanks[i];
    const char* b = kCoreIOChainRanks[i + 1];
    // A separator spoils two pairs, the one ending in it and the one starting with it. Both are
    // skipped, and the next pair begins with a platform rank.
    if (*a == '\0' || *b == '\0') {
      groupStart = true;
      continue;
    }
    // A platform rank is looked up by its bare name; module ranks carry the build suffix.
    std::string rel = groupStart ? std::string(a) : Versioned(a);
    std::string name = Versioned(b);
    groupStart = false;
    HXK_ReturnStatus st = hxk_IOChainRankCreate(name.c_str(), rel.c_str(), HXK_IOCHAIN_RANK_AFTER);
    if (st != HXK_OK) {
      CORE_FAIL(st, "Failed to create rank %s: %s", name.c_str(), hxk_StatusToString(st));
      return st;
    }
  }
  return HXK_OK;
}

// Keeps no record of what was created but rebuilds the names from the table. Only the second entry
// of a pair is destroyed, so the platform ranks heading the groups are left alone. A failure is
// logged and the loop goes on.
void RanksCleanup() {
  for (int i = 0; i + 1 < kRankEntries; ++i) {
    if (*kCoreIOChainRanks[i] == '\0' || *kCoreIOChainRanks[i + 1] == '\0') continue;
    std::string name = Versioned(kCoreIOChainRanks[i + 1]);
    HXK_ReturnStatus st = hxk_IOChainRankDestroy(name.c_str());
    // A rank never created (a load that stopped early) is not a failure.
    if (st != HXK_OK && st != HXK_NOT_FOUND)
      CORE_FAIL(st, "Removing IOChain rank %s failed: %s", name.c_str(), hxk_StatusToString(st));
  }
}

HXK_ReturnStatus AttrInit() {
  std::snprintf(gCoreAttrName, sizeof gCoreAttrName, "com.talvor.ozn.%u", OZN_BUILD_NUMBER);
  HXK_ReturnStatus st = hxk_PktAttrRegister(gCoreAttrName, 1, sizeof(CoreBlock), &oznPktAttrHandle);
  if (st != HXK_OK) {
    oznPktAttrHandle = 0;
    CORE_FAIL(st, "hxk_PktAttrRegister for %s failed", gCoreAttrName);
    return st;
  }
  geneveOptPktAttrHandle = OZN_PKT_ATTR_SLOT_BASE;
  const AttrDesc descs[] = {{"com.talvor.ozn.spf", kSpfSize, &gSpfAttr},
                            {"com.talvor.ozn.latency.tunnel", kTunnelLatSize, &gTunnelLatAttr},
                            {"com.talvor.ozn.latency.e2e", kE2ESize, &gE2EAttr}};
  for (const auto& s : descs) {
    if ((st = RegisterAttr(s.name, s.size, s.handle)) != HXK_OK) {
      // Goes over all descriptors, not just the earlier ones: those that failed or were not
      // reached hold zero and are skipped.
      for (const auto& t : descs) {
        if (*t.handle) hxk_PktAttrDeregister(*t.handle);
        *t.handle = 0;
      }
      return st;
    }
  }
  return HXK_OK;
}

// Skips zero handles and zeroes the rest after use, so it also works after an AttrInit that
// stopped early, or when called twice.
void AttrCleanup() {
  geneveOptPktAttrHandle = 0;
  for (hxk_PktAttrHandle* h : {&gSpfAttr, &gTunnelLatAttr, &gE2EAttr}) {
    if (*h) hxk_PktAttrDeregister(*h);
    *h = 0;
  }
  if (oznPktAttrHandle) hxk_PktAttrDeregister(oznPktAttrHandle);
  oznPktAttrHandle = 0;
}

}  // namespace ozn::core

using namespace ozn::core;

extern "C" {

// Takes slot ids only. Get, IsSet and Clear also accept ordinary attribute handles and pass those
// to the platform.
HXK_ReturnStatus ozn_PktAttrSet(hxk_Pkt* pkt, hxk_uint64 id, hxk_uint64 value) {
  if (pkt == nullptr || id == 0 || !IsSlot(id) || (id & 0xff) >= OZN_PKT_ATTR_SLOTS) return HXK_BAD_PARAM;
  return ozn_PktSlotSetInline(pkt, id, value);
}

HXK_ReturnStatus ozn_PktAttrGet(hxk_Pkt* pkt, hxk_uint64 id, hxk_uint64* out) {
  if (pkt == nullptr || id == 0 || out == nullptr) return HXK_BAD_PARAM;
  if (!IsSlot(id)) return hxk_PktAttrGet(pkt, id, out, sizeof *out);
  if ((id & 0xff) >= OZN_PKT_ATTR_SLOTS) return HXK_BAD_PARAM;
  return ozn_PktSlotGetInline(pkt, id, out);
}

hxk_Bool ozn_PktAttrIsSet(hxk_Pkt* pkt, hxk_uint64 id) {
  if (pkt == nullptr || id == 0) return HXK_FALSE;
  if (!IsSlot(id)) {
    void* addr;
    return hxk_PktAttrGetAddr(pkt, id, &addr) == HXK_OK ? HXK_TRUE : HXK_FALSE;
  }
  CoreBlock* b = nullptr;
  if ((id & 0xff) >= OZN_PKT_ATTR_SLOTS || Block(pkt, false, &b) != HXK_OK) return HXK_FALSE;
  // Presence is read from the mask, not from the slot's value: slot 3 tests mask bit 8.
  return (b->mask & (1u << (id & 0xff))) ? HXK_TRUE : HXK_FALSE;
}

HXK_ReturnStatus ozn_PktAttrClear(hxk_Pkt* pkt, hxk_uint64 id) {
  if (pkt == nullptr || id == 0) return HXK_BAD_PARAM;
  if (!IsSlot(id)) return hxk_PktAttrClear(pkt, id);
  if ((id & 0xff) >= OZN_PKT_ATTR_SLOTS) return HXK_BAD_PARAM;
  CoreBlock* b = nullptr;
  HXK_ReturnStatus st = Block(pkt, false, &b);
  if (st != HXK_OK) return st;
  hxk_uint32 bit = 1u << (id & 0xff);
  // Clearing drops the mask bit and leaves the block in place. A slot that was not set gives
  // HXK_NOT_FOUND.
  if (!(b->mask & bit)) return HXK_NOT_FOUND;
  b->mask &= ~bit;
  return HXK_OK;
}

HXK_ReturnStatus ozn_PktSetGeneveHeaderData(hxk_Pkt* pkt, hxk_uint64 value) {
  return ozn_PktSetGeneveHeaderDataInline(pkt, value);
}

HXK_ReturnStatus ozn_PktGetGeneveHeader(hxk_Pkt* pkt, hxk_uint64* out) {
  return ozn_PktGetGeneveHeaderInline(pkt, out);
}

HXK_ReturnStatus ozn_PktFlagSet(hxk_Pkt* pkt, hxk_uint32 bits) {
  // One unknown bit rejects the whole request before the block is created.
  if (pkt == nullptr || (bits & ~(OZN_PKT_FLAG_E2E_LATENCY | OZN_PKT_FLAG_RARP))) return HXK_BAD_PARAM;
  CoreBlock* b = nullptr;
  HXK_ReturnStatus st = Block(pkt, true, &b);
  if (st != HXK_OK) return st;
  b->flags |= bits;
  return HXK_OK;
}

// Returns 0 alike for a null packet, a packet without a core block and a block with no flags set.
hxk_uint32 ozn_PktFlagGet(hxk_Pkt* pkt) {
  CoreBlock* b = nullptr;
  if (pkt == nullptr || Block(pkt, false, &b) != HXK_OK) return 0;
  return b->flags;
}

HXK_ReturnStatus ozn_PktFlagClear(hxk_Pkt* pkt, hxk_uint32 bits) {
  if (pkt == nullptr) return HXK_BAD_PARAM;
  CoreBlock* b = nullptr;
  // Does not create a block just to clear bits in it; the lookup's status goes back to the caller.
  HXK_ReturnStatus st = Block(pkt, false, &b);
  if (st == HXK_OK) b->flags &= ~bits;
  return st;
}

// Hands out the address of the attribute's own storage, not a copy, so writes through it change
// the packet's data.
HXK_ReturnStatus ozn_PktGetSpfData(hxk_Pkt* pkt, hxk_uint8** out) {
  if (pkt == nullptr || out == nullptr) return HXK_BAD_PARAM;
  return AttrAddr(pkt, gSpfAttr, false, out, nullptr);
}

// Creates the attribute or returns the existing one. The contents are not initialised here;
// filling them is up to the caller.
HXK_ReturnStatus ozn_PktSetSpfData(hxk_Pkt* pkt, hxk_uint8** out) {
  if (pkt == nullptr || out == nullptr) return HXK_BAD_PARAM;
  return AttrAddr(pkt, gSpfAttr, true, out, nullptr);
}

HXK_ReturnStatus ozn_PktClearSpfData(hxk_Pkt* pkt) {
  if (pkt == nullptr) return HXK_BAD_PARAM;
  return hxk_PktAttrClear(pkt, gSpfAttr);
}

hxk_Bool ozn_PktIsInSpf(hxk_Pkt* pkt) {
  hxk_uint8* spf = nullptr;
  if (pkt == nullptr || AttrAddr(pkt, gSpfAttr, false, &spf, nullptr) != HXK_OK) return HXK_FALSE;
  return spf[36] != 0 ? HXK_TRUE : HXK_FALSE;
}

HXK_ReturnStatus ozn_PktSetIsInSpf(hxk_Pkt* pkt, hxk_uint8 value) {
  hxk_uint8* spf = nullptr;
  // Uses the getter, so a packet without SPF data fails here instead of gaining an attribute whose
  // first 36 bytes were never filled.
  HXK_ReturnStatus st = ozn_PktGetSpfData(pkt, &spf);
  if (st == HXK_OK) spf[36] = value;
  return st;
}

HXK_ReturnStatus ozn_PktGetTunnelLatData(hxk_Pkt* pkt, hxk_uint8** out) {
  if (pkt == nullptr || out == nullptr) return HXK_BAD_PARAM;
  return AttrAddr(pkt, gTunnelLatAttr, false, out, nullptr);
}

HXK_ReturnStatus ozn_PktSetTunnelLatData(hxk_Pkt* pkt, hxk_uint8** out) {
  if (pkt == nullptr || out == nullptr) return HXK_BAD_PARAM;
  return AttrAddr(pkt, gTunnelLatAttr, true, out, nullptr);
}

HXK_ReturnStatus ozn_PktGetE2ELatData(hxk_Pkt* pkt, hxk_uint8** out) {
  if (pkt == nullptr || out == nullptr) return HXK_BAD_PARAM;
  return AttrAddr(pkt, gE2EAttr, false, out, nullptr);
}

// Returns the presence bits: 1 local VNIC, 2 remote VNIC, 4 PNIC. Zero also covers a missing
// attribute.
hxk_uint8 ozn_PktGetE2ELatFlag(hxk_Pkt* pkt) {
  hxk_uint8* e2e = nullptr;
  if (pkt == nullptr || AttrAddr(pkt, gE2EAttr, false, &e2e, nullptr) != HXK_OK) return 0;
  return e2e[0];
}

HXK_ReturnStatus ozn_PktGetLatLocalVnicData(hxk_Pkt* pkt, hxk_uint64* out) {
  if (pkt == nullptr || out == nullptr) return HXK_BAD_PARAM;
  hxk_uint8* e2e = nullptr;
  HXK_ReturnStatus st = AttrAddr(pkt, gE2EAttr, false, &e2e, nullptr);
  if (st != HXK_OK) return st;
  // The attribute may exist because only a remote or PNIC value was stored, so its presence alone
  // does not prove a local value.
  if (!(e2e[0] & 1)) return HXK_NOT_FOUND;
  std::memcpy(out, e2e + 1, 8);
  return HXK_OK;
}

HXK_ReturnStatus ozn_PktSetLatLocalVnicData(hxk_Pkt* pkt, hxk_uint64 value) {
  if (pkt == nullptr) return HXK_BAD_PARAM;
  return SetLatency(pkt, 1, &value, 8, 1);
}

HXK_ReturnStatus ozn_PktSetLatRemoteVnicData(hxk_Pkt* pkt, const hxk_uint8* data) {
  if (pkt == nullptr || data == nullptr) return HXK_BAD_PARAM;
  return SetLatency(pkt, 9, data, 28, 2);
}

HXK_ReturnStatus ozn_PktSetLatPnicData(hxk_Pkt* pkt, hxk_uint64 value) {
  if (pkt == nullptr) return HXK_BAD_PARAM;
  return SetLatency(pkt, 37, &value, 8, 4);
}

// Stores each option found in the encap data as packet attributes. It returns at the first
// failure, and attributes stored before that stay on the packet.
HXK_ReturnStatus ozn_GenevePopulatePktAttrFromEncapData(hxk_Pkt* pkt, const OZN_GeneveEncapData* d) {
  if (pkt == nullptr || d == nullptr) return HXK_BAD_PARAM;
  HXK_ReturnStatus st;
  if (d->mirrorU32 != 0 || d->mirrorU16 != 0) {
    // Packs the option type into byte 0, the 32-bit field into bytes 1 to 4 and the 16-bit field
    // into bytes 5 and 6; byte 7 stays zero. The reverse function checks byte 0 and uses the same
    // offsets.
    hxk_uint8 v[8] = {OZN_GENEVE_OPT_MIRROR};
    std::memcpy(v + 1, &d->mirrorU32, 4);
    std::memcpy(v + 5, &d->mirrorU16, 2);
    hxk_uint64 value;
    std::memcpy(&value, v, 8);
    if ((st = ozn_PktSetGeneveHeaderData(pkt, value)) != HXK_OK) return st;
  }
  if (d->spfData) {
    hxk_uint8* spf = nullptr;
    if ((st = ozn_PktSetSpfData(pkt, &spf)) != HXK_OK) return st;
    std::memcpy(spf, d->spfData, 36);
    // This byte does not come from the option data; it is what makes ozn_PktIsInSpf report true.
    spf[36] = 1;
  }
  if (d->localVnicLatency) {
    hxk_uint64 be;
    std::memcpy(&be, d->localVnicLatency, 8);
    // The value is converted to host order and its top bit dropped: 0x8000000000000005 is stored
    // as 5.
    if ((st = ozn_PktSetLatLocalVnicData(pkt, be64toh(be) & ~(1ull << 63))) != HXK_OK) return st;
  }
  if (d->remoteVnicLatency) {
    // Only the leading 8-byte and 4-byte fields change to host order; the last 16 bytes are copied
    // as they are, 8 + 4 + 16 = 28.
    hxk_uint8 r[28];
    hxk_uint64 u64;
    hxk_uint32 u32;
    std::memcpy(&u64, d->remoteVnicLatency, 8);
    std::memcpy(&u32, d->remoteVnicLatency + 8, 4);
    u64 = be64toh(u64);
    u32 = ntohl(u32);
    std::memcpy(r, &u64, 8);
    std::memcpy(r + 8, &u32, 4);
    std::memcpy(r + 12, d->remoteVnicLatency + 12, 16);
    if ((st = ozn_PktSetLatRemoteVnicData(pkt, r)) != HXK_OK) return st;
  }
  return HXK_OK;
}

// Fills only the fields for the listed types. Mirror values are copied, but the SPF and latency
// fields point into the packet's attributes, so they must not be used after those are cleared or
// the packet is gone.
HXK_ReturnStatus ozn_GenevePopulateEncapDataFromPktAttr(hxk_Pkt* pkt, OZN_GeneveEncapData* d, hxk_uint8 count,
                                                        const hxk_uint8* types) {
  if (pkt == nullptr || d == nullptr) return HXK_BAD_PARAM;
  // An empty request must come with a null list; a list with a zero count is rejected.
  if (count == 0) return types ? HXK_BAD_PARAM : HXK_OK;
  if (types == nullptr) return HXK_BAD_PARAM;
  bool latencyDone = false;
  for (hxk_uint8 i = 0; i < count; ++i) {
    switch (types[i]) {
      case OZN_GENEVE_OPT_MIRROR: {
        hxk_uint64 value = 0;
        hxk_uint8 v[8];
        if (ozn_PktGetGeneveHeader(pkt, &value) == HXK_OK) std::memcpy(v, &value, 8);
        // The zero test comes first because v is filled only when the lookup succeeds.
        if (value == 0 || v[0] != OZN_GENEVE_OPT_MIRROR) {
          CORE_FAIL(HXK_NOT_FOUND, "Failed to find the mirrored packet attribute");
          return HXK_NOT_FOUND;
        }
        std::memcpy(&d->mirrorU32, v + 1, 4);
        std::memcpy(&d->mirrorU16, v + 5, 2);
        break;
      }
      case OZN_GENEVE_OPT_SERVICE_PATH: {
        hxk_uint8* spf = nullptr;
        // A missing service path fails the call, while missing latency data below just yields null
        // pointers.
        if (HXK_ReturnStatus st = ozn_PktGetSpfData(pkt, &spf); st != HXK_OK) return st;
        d->spfData = spf;
        break;
      }
      case OZN_GENEVE_OPT_TUNNEL_LATENCY: {
        hxk_uint8* t = nullptr;
        d->tunnelLatency = ozn_PktGetTunnelLatData(pkt, &t) == HXK_OK ? t : nullptr;
        break;
      }
      case OZN_GENEVE_OPT_LOCAL_VNIC_LATENCY:
      case OZN_GENEVE_OPT_REMOTE_VNIC_LATENCY: {
        // Either VNIC latency type fills both pointers from one lookup, so a second such type in
        // the list has nothing left to do.
        if (latencyDone) break;
        latencyDone = true;
        hxk_uint8* e2e = nullptr;
        bool have = ozn_PktGetE2ELatData(pkt, &e2e) == HXK_OK;
        d->localVnicLatency = have && (e2e[0] & 1) ? e2e + 1 : nullptr;
        d->remoteVnicLatency = have && (e2e[0] & 2) ? e2e + 9 : nullptr;
        break;
      }
      default:
        break;
    }
  }
  return HXK_OK;
}

}  // extern "C"
