// What slow paths hand back to the filters: packets they inspected, and
// their control messages about a filter or about themselves; and the data
// the module sends to a filter's slow path.
#include <cstring>

#include "lumo_pf/pf_kern.h"
#include "lumo_pktfil.h"

namespace lumo {

namespace {

constexpr uint32_t kNotifyTimeout = 2000;

uint64_t ElapsedUs(hxk_TimerCycles start) {
  return uint64_t(hxk_TimerTCToUS(int64_t(hxk_GetTimerCycles() - start)));
}

// One returned packet through the engine: the packets it passes go to
// `forward`; returned packets are never rejected, punted or copied again.
void ReturnOne(LumoPktfilFilter* f, hxk_PktList* work, hxk_PktList* forward, uint32_t dir) {
  lumo_pkt_result result;
  lumo_flow_record meta;
  memset(&result, 0, sizeof result);
  memset(&meta, 0, sizeof meta);
  if (LUMOFWProcessPackets(f->agent->solution, f, work, int(dir), 1, &result, 0, &meta) != HXK_OK) {
    hxk_LogLevel(gLumo.logDatapath, 5, "Failed to process slowpath packet list, default DROP action\n");
    hxk_PktListReleaseAllPkts(work);
    return;
  }
  if (result.disposition == PF_DISP_PASS) {
    hxk_PktListAppend(forward, work);
  } else if (result.disposition == PF_DISP_REJECT && result.send_rst) {
    LUMOL7ResponsePackets(f, dir, result, work);
  }
  hxk_PktListReleaseAllPkts(work);
}

}  // namespace

HXK_ReturnStatus LUMOPktfilProcessSlowPathPackets(void* filter, hxk_PktList* list, uint32_t dir) {
  auto* f = static_cast<LumoPktfilFilter*>(filter);
  // The direction comes from the slow path.
  if (dir != HXK_PKTFIL_DIR_TO_VNIC && dir != HXK_PKTFIL_DIR_TO_SWITCH) {
    hxk_LogLevel(gLumo.logDatapathThr, 4, "Bad direction %u of slowpath packets, dropping\n", dir);
    hxk_PktListReleaseAllPkts(list);
    return HXK_FAILURE;
  }
  const uint32_t d = dir - 1;
  hxk_TimerCycles start = hxk_GetTimerCycles();
  hxk_PktList work, forward;
  hxk_PktListInit(&work);
  hxk_PktListInit(&forward);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    hxk_PktListReleaseAllPkts(&work);
    hxk_PktfilPktReleaseMetadata(p);
    hxk_PktListAppendPkt(&work, p);
    ReturnOne(f, &work, &forward, dir);
  }
  hxk_PktListReleaseAllPkts(&work);
  hxk_PktListAppend(list, &forward);
  const uint32_t issued = hxk_PktListGetCount(list);
  HXK_ReturnStatus st = hxk_PktfilIssuePackets(f->handle, list, dir);
  hxk_SpinlockLock(f->lock);
  if (st == HXK_OK) f->stats[kStatSlowPathIssued + d] += issued;
  f->stats[kStatSlowPathUs + d] += ElapsedUs(start);
  hxk_SpinlockUnlock(f->lock);
  return st;
}

HXK_ReturnStatus LUMOPktfilPelixProcessSlowPathPackets(void*, hxk_PktList* list, uint32_t) {
  hxk_PktListReleaseAllPkts(list);
  return HXK_OK;
}

HXK_ReturnStatus LUMOPktfilFilterIoctl(void* filter, uint32_t requestId, void* buf, uint32_t len) {
  auto* f = static_cast<LumoPktfilFilter*>(filter);
  LumoPktfilAgent* a = f->agent;
  hxk_LogLevel(gLumo.log, 5, "Filter IOCTL called\n");
  hxk_SpinlockLock(a->lock);
  hxk_SpinlockLock(f->lock);
  const bool attached = f->slowPathState == kSlowPathAttached;
  if (attached) {
    HXK_ReturnStatus st = LUMOPelixConfig(f, buf, len);
    if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed in Pelix Config : %s\n", hxk_StatusToString(st));
  } else {
    hxk_LogLevel(gLumo.log, 3, "Filter's slowpath is not in attached state, rejecting\n");
  }
  ++f->refCount;  // while the reply goes out unlocked
  hxk_SpinlockUnlock(f->lock);
  hxk_SpinlockUnlock(a->lock);
  HXK_ReturnStatus st = hxk_PktfilSendFilterIoctlReply(f->handle, requestId, attached ? buf : nullptr, attached ? len : 0);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to send IOCTL reply : %s\n", hxk_StatusToString(st));
  LUMOPktfilReleaseFilter(f);
  return st;
}

HXK_ReturnStatus LUMOPktfilPelixFilterIoctl(void* filter, uint32_t requestId, void*, uint32_t) {
  auto* f = static_cast<LumoPktfilFilter*>(filter);
  hxk_LogLevel(gLumo.log, 5, "Pelix Filter IOCTL called\n");
  hxk_LogLevel(gLumo.log, 3, "Filter's slowpath not available for dummy agents, rejecting\n");
  HXK_ReturnStatus st = hxk_PktfilSendFilterIoctlReply(f->handle, requestId, nullptr, 0);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to send IOCTL reply : %s\n", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus LUMOPktfilSlowPathIoctl(void* slowPath, uint32_t requestId, void* buf, uint32_t len) {
  auto* sp = static_cast<LumoPktfilSlowPath*>(slowPath);
  hxk_LogLevel(gLumo.log, 5, "Slow path IOCTL called\n");
  hxk_SpinlockLock(sp->lock);
  const bool live = sp->state == 1;
  if (live) {
    HXK_ReturnStatus st = LUMOPelixConfig(nullptr, buf, len);
    if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed in PelixConfig : %s\n", hxk_StatusToString(st));
  } else {
    hxk_LogLevel(gLumo.log, 3, "slowpath is not in live state, rejecting\n");
  }
  ++sp->useCount;  // while the reply goes out unlocked
  hxk_SpinlockUnlock(sp->lock);
  HXK_ReturnStatus st = hxk_PktfilSendSlowPathIoctlReply(sp->id, requestId, live ? buf : nullptr, live ? len : 0);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to send SlowpathIOCTL reply : %s\n", hxk_StatusToString(st));
  LUMOPktfilSlowPathRelease(sp);
  return st;
}

HXK_ReturnStatus LUMOPktfilPelixSlowPathIoctl(void* slowPath, uint32_t requestId, void*, uint32_t) {
  auto* sp = static_cast<LumoPktfilSlowPath*>(slowPath);
  hxk_LogLevel(gLumo.log, 5, "Pelix Slow path IOCTL called\n");
  hxk_LogLevel(gLumo.log, 3, "dummy agents do not support slowpath ioctls, rejecting\n");
  HXK_ReturnStatus st = hxk_PktfilSendSlowPathIoctlReply(sp->id, requestId, nullptr, 0);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to send SlowpathIOCTL reply : %s\n", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus LUMOPktfilNotifySlowPath(const char* filterName, const void* data, uint32_t len) {
  if (filterName == nullptr) return HXK_NOT_FOUND;
  LumoPktfilFilter* f = LUMOPktfilFindFilterByName(filterName);
  if (f == nullptr) return HXK_NOT_FOUND;
  hxk_SpinlockLock(f->lock);
  const bool has = f->slowPath != nullptr;
  hxk_SpinlockUnlock(f->lock);
  HXK_ReturnStatus st = HXK_OK;
  if (has) {
    st = hxk_PktfilSendFilterIoctlRequest(f->handle, data, len, 0, 0, kNotifyTimeout);
    if (st != HXK_OK)
      hxk_LogLevel(gLumo.log, 4, "Failed in SendFilterIoctlRequest. Error: %s\n", hxk_StatusToString(st));
  } else {
    hxk_LogLevel(gLumo.log, 5, "No Slowpath for this filter. Skip sending data to slowpath\n");
  }
  LUMOPktfilReleaseFilter(f);
  return st;
}

}  // namespace lumo
