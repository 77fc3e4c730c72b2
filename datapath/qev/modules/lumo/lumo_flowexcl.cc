// The flow-exclusion lists and their check before one is installed.
#include "lumo_flowexcl.h"

#include <cstring>

#include "lumo_log.h"
#include "lumo_mem.h"
#include "hxk/rcu.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

// Checks flow-exclusion lists, swaps them in and frees the replaced ones once readers are done.
// Verification also normalises entries by masking their addresses, so it belongs before the
// install. Beside each list goes a bitmap of protocols that the list cannot match, and the install
// updates the two in an order that keeps them consistent for concurrent readers. The list it
// returns goes to LumoFlowExclusionListRetire, which waits on the RCU domain made by
// LUMOFlowExclusionsInit.
hxk_Spinlock gFlowExclusionLock;
LumoFlowExclusionList* gFlowExclusions;
// One bit per protocol number. A set bit says that no entry of the list can match the protocol; a
// clear bit promises nothing.
uint64_t gFlowExclusionPass[kExclPassWords];
uint32_t gLUMOFlowConfigFlags;
hxk_RCUDomain gFlowExclusionRcu;

namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;

void Mask(uint8_t* addr, const uint8_t* mask, size_t n) {
  for (size_t i = 0; i < n; ++i) addr[i] &= mask[i];
}

// Big-endian compare of n bytes.
int Compare(const uint8_t* a, const uint8_t* b, size_t n) { return memcmp(a, b, n); }

// A count matters only when its flag is set. The upper bounds also keep the loop over the
// protocols in Ports within eight entries.
bool Counts(const LumoFlowExclusion& e) {
  if ((e.flags & kExclEtherTypes) && (e.etherCount < 1 || e.etherCount > 4)) {
    hxk_LogLevel(gLumo.log, 4, "bad number of ethertypes: %d \n", int(e.etherCount));
    return false;
  }
  if ((e.flags & kExclProtos) && (e.protoCount < 1 || e.protoCount > 8)) {
    hxk_LogLevel(gLumo.log, 4, "bad number of protocols: %d \n", int(e.protoCount));
    return false;
  }
  return true;
}

// Ports need a protocol list made up of TCP and UDP alone. A negated list is refused because it
// stands for protocols it does not name. Runs after Counts, which has bounded protoCount.
bool Ports(const LumoFlowExclusion& e) {
  if (!(e.flags & (kExclSrcPort | kExclDstPort))) return true;
  if (!(e.flags & kExclProtos)) {
    hxk_LogLevel(gLumo.log, 4, "port is defined but protocol is not defined\n");
    return false;
  }
  if (e.negateB & kExclNegateProtos) {
    hxk_LogLevel(gLumo.log, 4, "port is defined for negate protocol\n");
    return false;
  }
  for (uint8_t i = 0; i < e.protoCount; ++i) {
    if (e.protos[i] != kTcp && e.protos[i] != kUdp) {
      hxk_LogLevel(gLumo.log, 4, "port is defined for protocol %d\n", int(e.protos[i]));
      return false;
    }
  }
  return true;
}

// One side's address: masked, or a range whose start lies below its end.
struct Side {
  uint32_t flag, rangeFlag;
  const char* name;  // "source" or "dest"
};

bool Address(LumoFlowExclusion& e, uint8_t* ip, uint8_t* end, const Side& side, uint32_t index) {
  if (!(e.flags & side.flag)) return true;
  const bool v6 = e.flags & kExclIpv6;
  if (!(e.flags & side.rangeFlag)) {
    // An IPv4 mask sits right after its address.
    Mask(ip, v6 ? end : ip + 4, v6 ? 16 : 4);
    return true;
  }
  if (!v6) {
    if (Compare(ip, ip + 4, 4) >= 0) {
      hxk_LogLevel(gLumo.log, 4, "reversed %s ipv4 range: %d\n", side.name, int(index));
      return false;
    }
    return true;
  }
  // Both ends must share their first 8 bytes, so an IPv6 range can vary only in the lower 64 bits.
  if (Compare(ip, end, 8) != 0) {
    hxk_LogLevel(gLumo.log, 4, "%s ipv6 range do not match: %d\n", side.name, int(index));
    return false;
  }
  if (Compare(ip + 8, end + 8, 8) >= 0) {
    hxk_LogLevel(gLumo.log, 4, "reversed %s ipv6 range: %d\n", side.name, int(index));
    return false;
  }
  return true;
}

bool Verify(LumoFlowExclusion& e, uint32_t index) {
  if (e.flags == 0) {
    hxk_LogLevel(gLumo.log, 4, "filter %d is empty\n", int(index));
    return false;
  }
  if (!Counts(e) || !Ports(e)) return false;
  // Masks in place, so the entry the caller later installs no longer has address bits outside its
  // mask.
  if (e.flags & kExclSrcMac) Mask(e.srcMac, e.srcMacMask, sizeof e.srcMac);
  if (e.flags & kExclDstMac) Mask(e.dstMac, e.dstMacMask, sizeof e.dstMac);
  return Address(e, e.srcIp, e.srcIpEnd, {kExclSrcIp, kExclSrcIpRange, "source"}, index) &&
         Address(e, e.dstIp, e.dstIpEnd, {kExclDstIp, kExclDstIpRange, "dest"}, index);
}

}  // namespace

// Stops at the first bad entry. Those before it have already been masked, so a refused array is
// not as it came.
HXK_ReturnStatus LUMOVerifyFlowExclusions(LumoFlowExclusion* entries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!Verify(entries[i], i)) return HXK_FAILURE;
  }
  return HXK_OK;
}

LumoFlowExclusionList* LumoFlowExclusionListAlloc(uint32_t count) {
  uint64_t size = sizeof(LumoFlowExclusionList) + uint64_t(count) * sizeof(LumoFlowExclusion);
  // An empty list is not allocated: having no exclusions is expressed by a null list.
  if (count == 0 || size > UINT32_MAX) return nullptr;
  auto* list = static_cast<LumoFlowExclusionList*>(LUMOAlloc(uint32_t(size)));
  if (list) list->count = count;
  return list;
}

namespace {

// The protocols none of the list's entries can match.  Only an entry's
// protocol condition is read: its other conditions can only narrow it.
void PassOf(const LumoFlowExclusionList* list, uint64_t* pass) {
  // Starts from every protocol and lets each entry take some away. Without a list the bits stay
  // clear.
  for (uint32_t w = 0; w < kExclPassWords; ++w) pass[w] = list ? ~uint64_t(0) : 0;
  for (uint32_t i = 0; list && i < list->count; ++i) {
    const LumoFlowExclusion& e = list->Entries()[i];
    // An entry without a protocol condition could match any protocol, so nothing can be promised
    // and the remaining entries cannot change that.
    if (!(e.flags & kExclProtos)) {
      for (uint32_t w = 0; w < kExclPassWords; ++w) pass[w] = 0;
      return;
    }
    // As the match reads the list: no more than eight.
    uint64_t listed[kExclPassWords] = {};
    // Protocol 17 sets bit 17 of word 0, and protocol 89 sets bit 25 of word 1.
    for (uint8_t k = 0; k < e.protoCount && k < 8; ++k) listed[e.protos[k] / 64] |= uint64_t(1) << (e.protos[k] % 64);
    const bool negated = e.negateB & kExclNegateProtos;
    // A plain entry rules out what it lists; a negated one matches everything else, so only its
    // listed protocols survive. With an entry for 6 and a negated one for 6 and 17, the first
    // leaves all but 6 and the second leaves just 17.
    for (uint32_t w = 0; w < kExclPassWords; ++w) pass[w] &= negated ? listed[w] : ~listed[w];
  }
}

}  // namespace

// Returns the replaced list, which readers may still be using, so it must be retired and not freed
// directly. Null as the new list removes the exclusions.
LumoFlowExclusionList* LumoFlowExclusionInstall(void** slot, uint64_t* pass, LumoFlowExclusionList* list) {
  uint64_t next[kExclPassWords];
  PassOf(list, next);
  // First what both lists pass, then the list, then what it alone passes.
  for (uint32_t w = 0; w < kExclPassWords; ++w) {
    // If the old list passes 17 but not 6 and the new one 6 but not 17, neither is passed during
    // the swap, and readers consult a list for both. Load and store are separate steps, so
    // installs on the same slot must not overlap.
    __atomic_store_n(&pass[w], __atomic_load_n(&pass[w], __ATOMIC_RELAXED) & next[w], __ATOMIC_SEQ_CST);
  }
  auto* old = static_cast<LumoFlowExclusionList*>(__atomic_exchange_n(slot, static_cast<void*>(list), __ATOMIC_SEQ_CST));
  for (uint32_t w = 0; w < kExclPassWords; ++w) __atomic_store_n(&pass[w], next[w], __ATOMIC_SEQ_CST);
  return old;
}

// The list must already be out of its slot, as the barrier waits only for readers that could have
// picked it up before.
void LumoFlowExclusionListRetire(LumoFlowExclusionList* list) {
  if (!list) return;
  if (gFlowExclusionRcu) hxk_RCUDomainBarrier(gFlowExclusionRcu);
  LUMOFree(list);
}

HXK_ReturnStatus LUMOFlowExclusionsInit() {
  gFlowExclusions = nullptr;
  memset(gFlowExclusionPass, 0, sizeof gFlowExclusionPass);
  gLUMOFlowConfigFlags = 0;
  hxk_RCUDomainCreateProps props{};
  hxk_NameInitialize(&props.name, "lumo.flowexclusions");
  props.moduleID = gLumo.module;
  props.heapID = gLumo.moduleHeap;
  HXK_ReturnStatus st = hxk_RCUDomainCreate(&props, &gFlowExclusionRcu);
  if (st != HXK_OK) {
    gFlowExclusionRcu = nullptr;
    return st;
  }
  st = LumoCreateSPLock(41, "lumo.flowexcllock", nullptr, &gFlowExclusionLock);
  // Undoes the domain too, so a failed init leaves no RCU domain behind.
  if (st != HXK_OK) {
    hxk_RCUDomainDestroy(gFlowExclusionRcu);
    gFlowExclusionRcu = nullptr;
  }
  return st;
}

void LUMOFlowExclusionsEnd() {
  // Goes first because retiring the list still needs the domain that is destroyed below.
  LumoFlowExclusionListRetire(gFlowExclusions);
  gFlowExclusions = nullptr;
  memset(gFlowExclusionPass, 0, sizeof gFlowExclusionPass);
  if (gFlowExclusionLock) LumoDestroySPLock(&gFlowExclusionLock);
  if (gFlowExclusionRcu) hxk_RCUDomainDestroy(gFlowExclusionRcu);
  gFlowExclusionRcu = nullptr;
}

}  // namespace lumo
