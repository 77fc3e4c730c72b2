// Flow exclusions: entries that keep chosen traffic out of the flow
// records. One list is global; a filter's own list replaces it for that
// filter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/lock.h"
#include "hxk/rcu.h"
#include "hxk/status.h"

namespace lumo {

// One exclusion (162 bytes, from user space): every condition flagged must
// hold for the entry to exclude a record.
//   0 u32 condition flags | 4 u8 negations A | 5 u8 negations B | 6 [2] |
//   8 u8 protocol count | 9 u8 ether-type count | 10 protocols [8] |
//   18 u16 ether types [4] | 26 source MAC, 32 its mask | 38 destination
//   MAC, 44 its mask | 50 source IP [16], 66 its IPv6 mask or range end |
//   82 destination IP [16], 98 its IPv6 mask or range end | 114 source
//   ports first, last, 118 destination ports (network order) | 122 VM
//   UUID [16], 138 u32 vNIC (inbound) | 142 VM UUID [16], 158 u32 vNIC
struct __attribute__((packed)) LumoFlowExclusion {
  uint32_t flags;
  uint8_t negateA;
  uint8_t negateB;
  uint8_t unused[2];
  uint8_t protoCount;
  uint8_t etherCount;
  uint8_t protos[8];
  uint16_t etherTypes[4];
  uint8_t srcMac[6];
  uint8_t srcMacMask[6];
  uint8_t dstMac[6];
  uint8_t dstMacMask[6];
  uint8_t srcIp[16];
  uint8_t srcIpEnd[16];
  uint8_t dstIp[16];
  uint8_t dstIpEnd[16];
  uint16_t srcPorts[2];
  uint16_t dstPorts[2];
  uint8_t vmIn[16];
  uint32_t vnicIn;
  uint8_t vmOut[16];
  uint32_t vnicOut;
};
static_assert(sizeof(LumoFlowExclusion) == 162 && offsetof(LumoFlowExclusion, srcIp) == 50 &&
              offsetof(LumoFlowExclusion, srcPorts) == 114 && offsetof(LumoFlowExclusion, vnicOut) == 158);

enum : uint32_t {
  kExclSrcMac = 1u << 0,
  kExclDstMac = 1u << 1,
  kExclSrcIp = 1u << 2,
  kExclSrcIpRange = 1u << 3,
  kExclDstIp = 1u << 4,
  kExclDstIpRange = 1u << 5,
  kExclSrcPort = 1u << 6,
  kExclDstPort = 1u << 7,
  kExclEtherTypes = 1u << 8,
  kExclProtos = 1u << 9,
  // The filter's own VM (and vNIC) on the record's outbound or inbound side.
  kExclVnicOut = 1u << 10,
  kExclVnicIn = 1u << 11,
  kExclVmOut = 1u << 12,
  kExclVmIn = 1u << 13,
  kExclIpv6 = 1u << 31,
};
// Negations A invert the MAC, address and port conditions: bit 0 source
// MAC, 1 destination MAC, 2 source IP, 4 destination IP, 6 source port, 7
// destination port.  Negations B: bit 0 ether types, 1 protocols, 2 to 5
// the VM conditions in flag order.
constexpr uint8_t kExclNegateProtos = 1u << 1;  // in negations B

// Checks a list and masks its addresses in place; HXK_FAILURE, logged, on
// the first bad entry (those before it stay masked).
HXK_ReturnStatus LUMOVerifyFlowExclusions(LumoFlowExclusion* entries, uint32_t count);

// A list as it is installed: one block, replaced whole.  The datapath
// reads it inside a read section of the exclusions' RCU domain, so a list
// taken out is freed only after every reader that could see it has left.
struct LumoFlowExclusionList {
  uint32_t count;
  uint32_t reserved;
  LumoFlowExclusion* Entries() { return reinterpret_cast<LumoFlowExclusion*>(this + 1); }
  const LumoFlowExclusion* Entries() const { return reinterpret_cast<const LumoFlowExclusion*>(this + 1); }
};
static_assert(sizeof(LumoFlowExclusionList) == 8);
// Room for `count` entries (module heap; null when there is none).
LumoFlowExclusionList* LumoFlowExclusionListAlloc(uint32_t count);
// Waits out the readers that may see the list, then frees it.
void LumoFlowExclusionListRetire(LumoFlowExclusionList* list);

// Beside each list its owner keeps the protocols that no entry of the list
// can match, a bit each (protocol p: bit p % 64 of word p / 64), so that a
// record of such a protocol is kept without entering the read section.
// All clear, as a zeroed owner starts, only means the list is read.
constexpr uint32_t kExclPassWords = 4;
// Puts `list` (null: none) in `*slot` and its protocols in `pass`, under
// the owner's lock; returns the list it replaces, for the caller to retire.
// A reader that sees the words at any point of the change learns only what
// holds for the list it would have read then.
LumoFlowExclusionList* LumoFlowExclusionInstall(void** slot, uint64_t* pass, LumoFlowExclusionList* list);

struct LumoPktfilFilter;

// 0 when a 260-byte flow record may be kept, HXK_FAILURE when an exclusion
// matches it: the filter's own list when it has one, else the global list.
// A null filter has only the global list.  Takes no lock: callable from
// under the engine's.
HXK_ReturnStatus LUMOAllowFlowRecord(LumoPktfilFilter* filter, const void* record);
// The same with the filter's own list alone (none: 0).
HXK_ReturnStatus LUMOAllowFlowRecordOwn(LumoPktfilFilter* filter, const void* record);
// The match over one list; the filter gives its VM and vNIC (null: none).
HXK_ReturnStatus LUMOAllowFlowRecordInternal(const LumoPktfilFilter* filter, const void* record,
                                             const LumoFlowExclusion* entries, uint32_t count);

// The global list (null: none) and its protocols, replaced under
// gFlowExclusionLock.
extern hxk_Spinlock gFlowExclusionLock;
extern LumoFlowExclusionList* gFlowExclusions;
extern uint64_t gFlowExclusionPass[kExclPassWords];
extern hxk_RCUDomain gFlowExclusionRcu;
// Collection switches: bit 0 stops flow records, bit 1 non-IP layer-2
// records, bit 2 all layer-2 records, bit 3 drop records.
extern uint32_t gLUMOFlowConfigFlags;
enum : uint32_t { kFlowStop = 1, kFlowStopNonIpL2 = 2, kFlowStopL2 = 4, kFlowStopDrop = 8 };

HXK_ReturnStatus LUMOFlowExclusionsInit();
// Frees the global list, its lock and the RCU domain.
void LUMOFlowExclusionsEnd();

}  // namespace lumo
