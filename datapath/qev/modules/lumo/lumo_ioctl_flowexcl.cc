// Commands 25 and 26: replace and read a filter's own flow-exclusion list,
// or the global one with the collection switches.
#include <cstring>

#include "hxk/chardev.h"
#include "lumo_device.h"
#include "lumo_flowexcl.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

using ExclusionRequest = LumoFlowExclusionRequest;
constexpr uint32_t kEntry = sizeof(LumoFlowExclusion);

const char* Off(bool stopped) { return stopped ? "off" : "on"; }

struct Switch {
  uint32_t bit;
  const char* turned;  // "Turn off <turned>"
  const char* state;   // "<state> is off"
};
constexpr Switch kSwitches[] = {{kFlowStop, "flow collection", "Flow collection"},
                                {kFlowStopNonIpL2, "non-IP L2 flow collection", "Non-IP L2 flow collection"},
                                {kFlowStopL2, "L2 flow collection", "L2 flow collection"},
                                {kFlowStopDrop, "drop flow collection", "Drop flow collection"}};

void LogSwitches(uint32_t flags, bool turned) {
  for (const Switch& s : kSwitches) {
    if (turned) {
      hxk_LogLevel(gLumo.log, 5, "Turn %s %s\n", Off(flags & s.bit), s.turned);
    } else {
      hxk_LogLevel(gLumo.log, 5, "%s is %s\n", s.state, Off(flags & s.bit));
    }
  }
}

// The global list copied under its lock (null and 0 when empty).
HXK_ReturnStatus CopyGlobal(void** copy, uint32_t* count) {
  HXK_ReturnStatus st = HXK_OK;
  *copy = nullptr;
  hxk_SpinlockLock(gFlowExclusionLock);
  *count = gFlowExclusions ? gFlowExclusions->count : 0;
  if (*count) {
    *copy = LUMOAlloc(*count * kEntry);
    if (*copy) {
      memcpy(*copy, gFlowExclusions->Entries(), *count * kEntry);
    } else {
      hxk_LogLevel(gLumo.log, 4, "No memory to copy %d flow exclusions\n", int(*count));
      st = HXK_NO_MEMORY;
    }
  }
  hxk_SpinlockUnlock(gFlowExclusionLock);
  return st;
}

// 26. The request goes back only when the list fitted its room.
HXK_ReturnStatus Read(ExclusionRequest* req, bool* copyBack) {
  const bool global = req->name[0] == 0;
  void* list = nullptr;
  uint32_t count = 0;
  HXK_ReturnStatus st = global ? CopyGlobal(&list, &count)
                               : LUMOPktfilCopyFilterExclusionsByName(req->name, kEntry, &list, &count);
  if (st != HXK_OK) return st;
  if (count == 0) {
    if (global) {
      hxk_LogLevel(gLumo.log, 6, "There are no flow exclusions\n");
    } else {
      hxk_LogLevel(gLumo.log, 6, "There are no flow exclusions for filter %s\n", req->name);
    }
    req->length = 0;
  } else if (count * kEntry > req->length) {
    hxk_LogLevel(gLumo.log, 4, "There are %d flow exclusions\n", int(count));
    LUMOFree(list);
    return HXK_LIMIT_EXCEEDED;
  } else {
    req->length = count * kEntry;
    st = hxk_CopyToUser(req->addr, list, req->length);
    if (st == HXK_OK) hxk_LogLevel(gLumo.log, 6, "Copied %lu flow exclusions\n", (unsigned long)count);
  }
  LUMOFree(list);
  if (st != HXK_OK) return st;
  if (global) {
    req->switches = __atomic_load_n(&gLUMOFlowConfigFlags, __ATOMIC_RELAXED);
    LogSwitches(req->switches, false);
  }
  *copyBack = true;
  return HXK_OK;
}

// The entries of a replace, copied in and checked (null for none).
HXK_ReturnStatus TakeEntries(const ExclusionRequest& req, LumoFlowExclusionList** out) {
  *out = nullptr;
  if (!req.addr || !req.length) {
    hxk_LogLevel(gLumo.log, 6, "Clear all flow exclusions\n");
    return HXK_OK;
  }
  LumoFlowExclusionList* list = LumoFlowExclusionListAlloc(req.length / kEntry);
  if (!list) {
    hxk_LogLevel(gLumo.log, 4, "No memory to copy flow exclusions from userland\n");
    return HXK_NO_MEMORY;
  }
  HXK_ReturnStatus st = hxk_CopyFromUser(list->Entries(), req.addr, req.length);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to copy flow exclusions from userspace: %s\n", hxk_StatusToString(st));
  } else {
    st = LUMOVerifyFlowExclusions(list->Entries(), list->count);
  }
  if (st != HXK_OK) {
    LUMOFree(list);
    return st;
  }
  *out = list;
  return HXK_OK;
}

// 25.
HXK_ReturnStatus Replace(const ExclusionRequest& req) {
  const uint32_t count = req.length / kEntry;
  hxk_LogLevel(gLumo.log, 5, "Replace %d flow exclusions\n", int(count));
  LumoFlowExclusionList* list;
  HXK_ReturnStatus st = TakeEntries(req, &list);
  if (st != HXK_OK) return st;
  if (req.name[0]) {
    // The filter takes the list; a name no filter has is an error, not a
    // list installed nowhere.
    st = LUMOPktfilSetFilterExclusionsByName(req.name, list, list ? list->count : 0);
    if (st != HXK_OK && list) LUMOFree(list);
    return st;
  }
  hxk_SpinlockLock(gFlowExclusionLock);
  LumoFlowExclusionList* old =
      LumoFlowExclusionInstall(reinterpret_cast<void**>(&gFlowExclusions), gFlowExclusionPass, list);
  hxk_SpinlockUnlock(gFlowExclusionLock);
  LumoFlowExclusionListRetire(old);
  LogSwitches(req.switches, true);
  __atomic_store_n(&gLUMOFlowConfigFlags, req.switches, __ATOMIC_RELAXED);
  return HXK_OK;
}

HXK_ReturnStatus IoctlFlowExclusionCtrl(uint32_t cmd, LumoIoctlRecord* rec, void*, int32_t*) {
  if (rec->length != sizeof(ExclusionRequest)) {
    hxk_LogLevel(gLumo.log, 4, "Flow exclusion ioctl data size is wrong: %ud\n", rec->length);
    return HXK_FAILURE;
  }
  ExclusionRequest req;
  HXK_ReturnStatus st = hxk_CopyFromUser(&req, rec->data, sizeof req);
  if (st != HXK_OK) return st;
  if (req.length % kEntry != 0) {
    hxk_LogLevel(gLumo.log, 4, "Invalid flow exclusions ioctl data: %d\n", int(req.length));
    return HXK_FAILURE;
  }
  req.name[sizeof req.name - 1] = 0;
  bool copyBack = false;
  st = cmd == LUMO_IOCTL_FLOW_EXCLUSIONS_SET ? Replace(req) : Read(&req, &copyBack);
  if (st == HXK_OK && copyBack) st = hxk_CopyToUser(rec->data, &req, sizeof req);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to process flow exclusion settings : %s\n", hxk_StatusToString(st));
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOFlowExclusionIoctlImplInit() {
  HXK_ReturnStatus st = LUMOFlowExclusionsInit();
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Flow exclusion lock creation failed: %s\n", hxk_StatusToString(st));
    return st;
  }
  LUMOIoctlRegister(LUMO_IOCTL_FLOW_EXCLUSIONS_SET, IoctlFlowExclusionCtrl, nullptr);
  return LUMOIoctlRegister(LUMO_IOCTL_FLOW_EXCLUSIONS_GET, IoctlFlowExclusionCtrl, nullptr);
}

}  // namespace lumo
