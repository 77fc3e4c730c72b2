// The engine's reports as flow records: a dropped packet, a layer-2 frame
// passed or dropped, a connection that ended.  Each is gated by the
// filter's flags and the collection switches, built, checked against the
// exclusions and queued; this runs under the engine's locks and takes none
// below the queue's.
#include <cstring>

#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumo_flow.h"
#include "lumo_flowexcl.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_attr.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_pktfil.h"

namespace lumo {

namespace {

// Filter flags that keep records back.
constexpr uint32_t kNoL2Pass = 1u << 0, kNoL2Drop = 1u << 1, kNoL3Drop = 1u << 2, kNoStateEnd = 1u << 3;
constexpr uint32_t kNoRecords = 1u << 5, kAlwaysCollect = 1u << 6;
constexpr uint16_t kEtherIpv4 = 0x0008, kEtherIpv6 = 0xdd86;  // as the engine holds them
constexpr uint8_t kL3DropKind = 3;

uint32_t Flags(const LumoPktfilFilter* f) { return __atomic_load_n(&f->flags, __ATOMIC_RELAXED); }
uint32_t Switches() { return __atomic_load_n(&gLUMOFlowConfigFlags, __ATOMIC_RELAXED); }

// Room for a record's attributes, from the drop heap; none when it cannot
// be had (the record goes without them).
struct Extra {
  uint8_t* p = nullptr;
  uint32_t len = 0;
  explicit Extra(uint32_t want) {
    if (want && (p = static_cast<uint8_t*>(LUMOAllocFromHeap(LUMODropHeapID, want)))) len = want;
  }
  ~Extra() {
    if (p) LUMOFreeFromHeap(LUMODropHeapID, p);
  }
  Extra(const Extra&) = delete;
  Extra& operator=(const Extra&) = delete;
};

void Queue(LumoPktfilFilter* f, const LumoFlowRecord& r, const uint8_t* extra, const LumoFlowQueueHeader& h) {
  if (LUMOAllowFlowRecord(f, &r) != HXK_OK) return;
  uint32_t extraLen = r.len > kLumoFlowRecordLen ? r.len - kLumoFlowRecordLen : 0;
  HXK_ReturnStatus st = LUMOFlowAddRecordToDropQueue(f, &r, kLumoFlowRecordLen, extra, extraLen, &h);
  if (st != HXK_OK)
    hxk_LogLevel(LUMOLogThrottled, 6, "Failed to add record to defer queue : %s\n", hxk_StatusToString(st));
}

// A plain record built in its queue block: no copy of it on the way.
// False when the queue gives no block; the caller builds it the copying
// way, which logs and drops as a full or stopping queue does.
template <class Build>
bool InPlace(LumoPktfilFilter* f, const LumoFlowQueueHeader& h, Build build) {
  void* block = LUMOFlowRecordBegin(h.type);
  if (!block) return false;
  auto* r = static_cast<LumoFlowRecord*>(block);
  if (build(r) != HXK_OK || LUMOAllowFlowRecord(f, r) != HXK_OK) {
    LUMOFlowRecordGiveBack(block, h.type);
  } else {
    LUMOFlowRecordQueue(f, block, &h);
  }
  return true;
}

void L3Drop(void* host, pf_pdesc* pd, void* connection, uint32_t attrLen, uint16_t ethertype, uint32_t ruleId,
            int dir) {
  auto* f = static_cast<LumoPktfilFilter*>(host);
  uint32_t flags = Flags(f);
  if (flags & (kNoL3Drop | kNoRecords)) return;
  if (!(flags & kAlwaysCollect) && (Switches() & (kFlowStop | kFlowStopDrop))) return;
  if (ruleId == 0) return;
  auto* ac = static_cast<const pfa_attrconn*>(connection);
  const LumoFlowQueueHeader h{kFlowSrcL3Drop, ruleId, uint32_t(dir)};
  if (!ac && InPlace(f, h, [&](LumoFlowRecord* r) {
        return LUMOConvertPfPDescToFlowRecord(pd, nullptr, r, nullptr, kLumoFlowRecordLen, ethertype, ruleId,
                                              uint8_t(dir), kL3DropKind);
      })) {
    return;
  }
  Extra extra(ac ? (attrLen ? attrLen : pfa_get_attrlen(ac)) : 0);
  LumoFlowRecord r{};
  if (LUMOConvertPfPDescToFlowRecord(pd, extra.p ? ac : nullptr, &r, extra.p, kLumoFlowRecordLen + extra.len,
                                     ethertype, ruleId, uint8_t(dir), kL3DropKind) != HXK_OK) {
    return;
  }
  Queue(f, r, extra.p, h);
}

void L2(void* host, const uint8_t* frame, uint16_t ethertype, uint32_t length, uint8_t action, uint32_t ruleId,
        int dir) {
  auto* f = static_cast<LumoPktfilFilter*>(host);
  const bool dropped = action != PF_PASS;
  uint32_t flags = Flags(f);
  if ((flags & kNoRecords) || (flags & (dropped ? kNoL2Drop : kNoL2Pass))) return;
  if (!(flags & kAlwaysCollect)) {
    uint32_t sw = Switches();
    if (sw & (kFlowStop | kFlowStopL2)) return;
    if (dropped && (sw & kFlowStopDrop)) return;
    if ((sw & kFlowStopNonIpL2) && ethertype != kEtherIpv4 && ethertype != kEtherIpv6) return;
  }
  const LumoFlowQueueHeader h{dropped ? kFlowSrcL2Drop : kFlowSrcL2Pass, ruleId, uint32_t(dir)};
  auto build = [&](LumoFlowRecord* r) {
    return LUMOConvertPfL2ToFlowRecord(frame, ethertype, length, dropped ? 1 : 0, ruleId, uint8_t(dir), r);
  };
  if (InPlace(f, h, build)) return;
  LumoFlowRecord r{};
  if (build(&r) != HXK_OK) return;
  Queue(f, r, nullptr, h);
}

void StateEnd(void* host, pfi_kif* kif, pf_state* s, uint32_t attrLen) {
  auto* f = static_cast<LumoPktfilFilter*>(host);
  uint32_t flags = Flags(f);
  if (flags & (kNoStateEnd | kNoRecords)) return;
  if (!(flags & kAlwaysCollect) && (Switches() & kFlowStop)) return;
  auto* ac = static_cast<const pfa_attrconn*>(s->attrconn);
  Extra extra(ac ? (attrLen ? attrLen : pfa_get_attrlen(ac)) : 0);
  LumoFlowRecord r{};
  if (LUMOConvertPfStateToFlowRecord(kif, s, &r, extra.p, kLumoFlowRecordLen + extra.len) != HXK_OK) return;
  Queue(f, r, extra.p, {kFlowSrcStateEnd, 0, 0});
}

constexpr LumoFlowReportOps kReports = {L3Drop, L2, StateEnd};

}  // namespace

void LUMOPktfilFlowReportsStart() { LumoSetFlowReportOps(&kReports); }
void LUMOPktfilFlowReportsStop() { LumoSetFlowReportOps(nullptr); }

}  // namespace lumo
