// The filter commands of the device: count (20), list (21), set flags (27),
// refresh (30) and detail (40) of the per-vNIC filters, and the state of one
// moved with its VM (36).
#include <cstring>

#include "hxk/chardev.h"
#include "lumo_device.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_glue.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

// One filter as user space reads it:
//   0 name [100] | 100 zero [100] | 200 u32 switch port | 204 agent [100] |
//   304 VM UUID text [128] | 432 u32 vNIC index | 436 u32 flags |
//   440 u64 configuration generation | 448 u64 statistics [32] |
//   704 the solution's detail block [24] | 728 service profile [32] |
//   760 u16 filter hash | 762 u32 slow path's value | 766 rules configured,
//   enhanced datapath, [2] | 770 vif id [48] | 818 logical switch port [48]
struct __attribute__((packed)) FilterRecord {
  char name[100];
  uint8_t zero[100];
  uint32_t portId;
  char agent[100];
  char vmUuid[128];
  uint32_t vnicIndex;
  uint32_t flags;
  uint64_t configGeneration;
  uint64_t stats[kStatSlots];
  uint8_t detail[24];
  char serviceProfile[32];
  uint16_t hash;
  uint32_t slowPathId;
  uint8_t rulesConfigured;
  uint8_t enhancedDatapath;
  uint8_t reserved[2];
  char vifId[kLumoVifIdLen];
  char lspId[kLumoVifIdLen];
};
static_assert(sizeof(FilterRecord) == kLumoFilterRecordSize);

enum : uint32_t {
  kCmdCount = LUMO_IOCTL_FILTER_COUNT,
  kCmdList = LUMO_IOCTL_FILTER_LIST,
  kCmdSetFlags = LUMO_IOCTL_FILTER_SET_FLAGS,
  kCmdRefresh = LUMO_IOCTL_FILTER_REFRESH,
  kCmdDetail = LUMO_IOCTL_FILTER_DETAIL,
};
// The solution's command that fills a record's detail block.
constexpr uint32_t kDetailCommand = 57;

// Names are cut to the room, always terminated.
void CopyName(char* to, size_t room, const char* from) {
  size_t n = strnlen(from, room - 1);
  memcpy(to, from, n);
  to[n] = 0;
}

void CopyFilterDetail(LumoSolution* solution, LumoPktfilFilter* f, FilterRecord* r) {
  memset(r, 0, sizeof *r);
  if (solution && solution->ops.processIoctl) {
    uint32_t result = 0;
    solution->ops.processIoctl(f->engine, kDetailCommand, r->detail, sizeof r->detail, &result);
  }
  hxk_SpinlockLock(f->lock);
  CopyName(r->name, sizeof r->name, f->name);
  r->portId = uint32_t(f->portId);
  if (f->agent) CopyName(r->agent, sizeof r->agent, f->agent->name);
  CopyName(r->vmUuid, sizeof r->vmUuid, f->vmUuidText);
  r->vnicIndex = f->vnicIndex;
  r->flags = f->flags;
  r->configGeneration = f->configGeneration;
  memcpy(r->stats, f->stats, sizeof r->stats);
  if (auto* glue = static_cast<pf_filter_glue*>(f->engine)) r->hash = glue->hash;
  if (f->slowPath) r->slowPathId = f->slowPath->id;
  r->rulesConfigured = f->rulesConfigured;
  memcpy(r->vifId, f->vifId, sizeof r->vifId);
  memcpy(r->lspId, f->lspId, sizeof r->lspId);
  hxk_SpinlockUnlock(f->lock);
  SPProfile* profile = nullptr;
  if (LUMOSPExists(f->name, &profile) == HXK_OK) {
    LUMOSPGetProfileId(f->name, r->serviceProfile, sizeof r->serviceProfile);
    LUMOSPDecrRefCnt(profile);
  }
}

struct ListWalk {
  uint32_t cmd;
  uint32_t room;  // records the caller has room for (21)
  uint32_t index = 0;
  FilterRecord* records = nullptr;
};

// Filters awaiting a restore of moved state are not yet the caller's.
HXK_ReturnStatus FilterCb(LumoSolution* solution, LumoPktfilFilter* f, void* arg) {
  auto* w = static_cast<ListWalk*>(arg);
  if (f->expectRestore) return w->cmd == kCmdList ? HXK_BUF_TOO_SMALL : HXK_OK;
  if (w->cmd == kCmdCount) {
    ++w->index;
    return HXK_OK;
  }
  if (w->index >= w->room) return HXK_BUF_TOO_SMALL;
  CopyFilterDetail(solution, f, &w->records[w->index++]);
  return HXK_OK;
}

// Every filter of the named agents: a walk by vNIC with no VM named.
HXK_ReturnStatus WalkFilters(const char* agent, ListWalk* w) {
  return LUMOPktfilGetFiltersByVNIC(agent, "", 0, FilterCb, w);
}

HXK_ReturnStatus Count(LumoFilterRequest* req) {
  ListWalk w{kCmdCount, 0};
  if (WalkFilters(req->agent, &w) == HXK_NOT_FOUND)
    hxk_LogLevel(gLumo.log, 6, "There are no filters of agent %s\n", req->agent);
  req->count = w.index;
  return HXK_OK;
}

HXK_ReturnStatus CheckRecordLength(uint32_t length, uint64_t want) {
  if (length == 0) {
    hxk_LogLevel(gLumo.log, 4, "Buffer provided is %d size, can't fill up data\n", 0);
    return HXK_BAD_PARAM;
  }
  if (length != want) return HXK_BUF_TOO_SMALL;
  return HXK_OK;
}

HXK_ReturnStatus List(LumoFilterRequest* req) {
  uint64_t want = uint64_t(req->count) * sizeof(FilterRecord);
  HXK_ReturnStatus st = CheckRecordLength(req->length, want);
  if (st == HXK_BUF_TOO_SMALL)
    hxk_LogLevel(gLumo.log, 4, "Bad buffer size provided, len (%d) count (%d)\n", int(req->length), int(req->count));
  if (st != HXK_OK) return st;
  auto* records = static_cast<FilterRecord*>(LUMOAlloc(req->length));
  if (!records) {
    hxk_LogLevel(gLumo.log, 4, "Local buffer allocation failed\n");
    return HXK_NO_MEMORY;
  }
  ListWalk w{kCmdList, req->count};
  w.records = records;
  st = WalkFilters(req->agent, &w);
  if (st != HXK_OK && st != HXK_NOT_FOUND && st != HXK_BUF_TOO_SMALL)
    hxk_LogLevel(gLumo.log, 4, "Failed to get filters list : %s\n", hxk_StatusToString(st));
  // Only the records filled go out; the rest of the caller's buffer stays.
  st = HXK_OK;
  if (w.index) st = hxk_CopyToUser(req->addr, records, w.index * sizeof(FilterRecord));
  LUMOFree(records);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to copy the filter records to user world (%s)\n", hxk_StatusToString(st));
    return st;
  }
  req->count = w.index;
  return HXK_OK;
}

// Commands 27 and 40 take one record in.
HXK_ReturnStatus ReadRecord(const LumoFilterRequest* req, FilterRecord* r) {
  HXK_ReturnStatus st = CheckRecordLength(req->length, sizeof(FilterRecord));
  if (st == HXK_BUF_TOO_SMALL)
    hxk_LogLevel(gLumo.log, 4, "Invalid buffer length (%d), expected 0x(%lx)\n", int(req->length),
                 (unsigned long)sizeof(FilterRecord));
  if (st != HXK_OK) return st;
  if ((st = hxk_CopyFromUser(r, req->addr, sizeof *r)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to copy from userland : %s\n", hxk_StatusToString(st));
    return st;
  }
  r->name[sizeof r->name - 1] = 0;
  return HXK_OK;
}

HXK_ReturnStatus SetFlags(const LumoFilterRequest* req) {
  FilterRecord r;
  HXK_ReturnStatus st = ReadRecord(req, &r);
  if (st != HXK_OK) return st;
  if ((st = LUMOPktfilSetFilterFlagsByName(r.name, r.flags)) != HXK_OK)
    hxk_LogLevel(gLumo.log, 4, "Failed to get flags for filter (%s) : %s\n", r.name, hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus Refresh(LumoFilterRequest* req) {
  uint32_t count = 0;
  HXK_ReturnStatus st = LUMOPktfilUpdateFilterInfo(req->agent, &count);
  req->count = count;
  if (st != HXK_OK)
    hxk_LogLevel(gLumo.log, 4, "Failed to update vif id for filter of agent (%s): %s\n", req->agent,
                 hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus Detail(const LumoFilterRequest* req) {
  FilterRecord r;
  HXK_ReturnStatus st = ReadRecord(req, &r);
  if (st != HXK_OK) return st;
  LumoPktfilFilter* f = LUMOPktfilFindFilterByName(r.name);
  if (!f) {
    hxk_LogLevel(gLumo.log, 4, "Failed to find filter %s\n", r.name);
    return HXK_NOT_FOUND;
  }
  CopyFilterDetail(f->agent ? f->agent->solution : nullptr, f, &r);
  LUMOPktfilReleaseFilter(f);
  return hxk_CopyToUser(req->addr, &r, sizeof r);
}

HXK_ReturnStatus Run(uint32_t cmd, LumoFilterRequest* req) {
  switch (cmd) {
    case kCmdCount:
      return Count(req);
    case kCmdList:
      return List(req);
    case kCmdSetFlags:
      return SetFlags(req);
    case kCmdRefresh:
      return Refresh(req);
    default:
      return Detail(req);
  }
}

HXK_ReturnStatus IoctlFilterCtrl(uint32_t cmd, LumoIoctlRecord* rec, void*, int32_t*) {
  if (rec->length != sizeof(LumoFilterRequest)) {
    hxk_LogLevel(gLumo.log, 4, "Filter ioctl data size is wrong: %ud\n", rec->length);
    return HXK_FAILURE;
  }
  LumoFilterRequest req;
  HXK_ReturnStatus st = hxk_CopyFromUser(&req, rec->data, sizeof req);
  if (st != HXK_OK) return st;
  req.agent[sizeof req.agent - 1] = 0;
  if ((st = Run(cmd, &req)) != HXK_OK) return st;
  if ((st = hxk_CopyToUser(rec->data, &req, sizeof req)) != HXK_OK)
    hxk_LogLevel(gLumo.log, 4, "Failed to copy the data to the user : %s\n", hxk_StatusToString(st));
  return st;
}

// ---- 36: a filter's state for live migration --------------------------------------

// Request: 0 filter name [100] | 100 u32 sub-command | 104 u32 blob length
// (in/out) | 108 the blob.
struct __attribute__((packed)) ValtryHeader {
  char name[100];
  uint32_t sub;
  uint32_t length;
};
static_assert(sizeof(ValtryHeader) == 108);

enum : uint32_t { kValtryRestore = 3, kValtryLength = 5, kValtrySave = 6 };

// A solution that cannot move state says so rather than answer success.
HXK_ReturnStatus ValtryCtrl(LumoPktfilFilter* f, uint32_t sub, uint8_t* blob, uint32_t* length) {
  LumoSolution* s = f->agent ? f->agent->solution : nullptr;
  const LumoSolutionOps* ops = s ? &s->ops : nullptr;
  const HXK_ReturnStatus none = HXK_NOT_SUPPORTED;
  switch (sub) {
    case kValtryLength:
      return ops && ops->savedStateLen ? ops->savedStateLen(f->engine, length) : none;
    case kValtrySave:
      return ops && ops->exportState ? ops->exportState(f->engine, blob, length) : none;
    case kValtryRestore:
      return ops && ops->importState ? ops->importState(f->engine, blob, *length) : none;
    default:
      hxk_LogLevel(gLumo.log, 3, "invalid valtry data command %u\n", sub);
      return HXK_FAILURE;
  }
}

// On the request as copied in, `total` bytes with the blob.
HXK_ReturnStatus Valtry(uint8_t* buf, uint32_t total) {
  auto* h = reinterpret_cast<ValtryHeader*>(buf);
  if (h->length > total - sizeof(ValtryHeader)) {
    hxk_LogLevel(gLumo.log, 4, "bad valtry blob length %u\n", h->length);
    return HXK_FAILURE;
  }
  h->name[sizeof h->name - 1] = 0;
  LumoPktfilFilter* f = LUMOPktfilFindFilterByName(h->name);
  if (!f) {
    hxk_LogLevel(gLumo.log, 4, "Failed to find filter %s\n", h->name);
    return HXK_NOT_FOUND;
  }
  uint32_t length = h->length;
  HXK_ReturnStatus st = ValtryCtrl(f, h->sub, buf + sizeof(ValtryHeader), &length);
  h->length = length;
  LUMOPktfilReleaseFilter(f);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to run valtry command: %s\n", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus IoctlValtry(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  if (rec->length < sizeof(ValtryHeader)) {
    hxk_LogLevel(gLumo.log, 4, "datalen (%u) is too small\n", rec->length);
    return HXK_FAILURE;
  }
  auto* buf = static_cast<uint8_t*>(LUMOAlloc(rec->length));
  if (!buf) return HXK_NO_MEMORY;
  HXK_ReturnStatus st = hxk_CopyFromUser(buf, rec->data, rec->length);
  if (st == HXK_OK) st = Valtry(buf, rec->length);
  if (st == HXK_OK) st = hxk_CopyToUser(rec->data, buf, rec->length);
  LUMOFree(buf);
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOFilterIoctlImplInit() {
  for (uint32_t cmd : {kCmdCount, kCmdList, kCmdSetFlags, kCmdRefresh, kCmdDetail})
    LUMOIoctlRegister(cmd, IoctlFilterCtrl, nullptr);
  LUMOIoctlRegister(LUMO_IOCTL_VALTRY, IoctlValtry, nullptr);
  return HXK_OK;
}

}  // namespace lumo
