// Counting and taking a filter's flow records: its active connections
// (through its agent's command 24), then its state table, then its drop
// table.  A request never fails a filter: what does not come shortens the
// reply, and the counter blocks say how much each source gave.
#include <cstring>

#include "flow/lumo_flow_internal.h"
#include "lumo_flowexcl.h"
#include "lumo_log.h"
#include "lumo_msg.h"
#include "lumo_pf/pf_kern.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

constexpr uint32_t kConnectionsCommand = 24;

// The head of the reply and of the connections' request (32 bytes):
//   0 u8 flags (bit 1 the caller's fast-path flag, bit 2 full) | 12 u32
//   connections wanted | 16 u32 given | 20 u32 their second value | 24 u32
//   their extra bytes | 28 u32 size with this head (room in, used out).
struct __attribute__((packed)) ReplyHead {
  uint8_t flags;
  uint8_t zero[11];
  uint32_t wanted;
  uint32_t given;
  uint32_t second;
  uint32_t extraBytes;
  uint32_t size;
};
static_assert(sizeof(ReplyHead) == 32);
constexpr uint8_t kHeadFastPathFlag = 1u << 1, kHeadFull = 1u << 2;

// Filter flags that keep records back: per record type, and for every
// source the active connections skip.
constexpr uint32_t kSkipL2Pass = 1u << 0, kSkipL2Drop = 1u << 1, kSkipL3Drop = 1u << 2, kSkipStateEnd = 1u << 3;
constexpr uint32_t kNoActive = (1u << 4) | (1u << 5), kAlwaysCollect = 1u << 6;

struct Walk {
  const LumoFlowRequest& req;
  LumoPktfilFilter* filter;
  uint8_t* at;
  uint32_t capacity;
  uint32_t used;
  LumoFlowTableCounts copied;
  LumoFlowTableCounts removed;
};

bool Skipped(uint32_t flags, uint8_t type) {
  switch (type) {
    case 2:
      return flags & kSkipStateEnd;
    case 4:
      return flags & kSkipL2Pass;
    case 3:
      return flags & kSkipL3Drop;
    case 5:
      return flags & kSkipL2Drop;
    default:
      return false;
  }
}

// The filter's own list removes records at read time; the global one
// already had its say when they were queued.
bool OwnListExcludes(LumoPktfilFilter* f, const uint8_t* record) {
  if (!__atomic_load_n(&f->exclusions, __ATOMIC_ACQUIRE)) return false;
  return LUMOAllowFlowRecordOwn(f, record) != HXK_OK;
}

// One entry: false stops the walk with the entry left in place.
bool Visit(Walk& w, LumoFlowEntry* e, uint32_t flags) {
  uint16_t len;
  memcpy(&len, e->record, sizeof len);
  uint32_t out = w.req.full ? len : kFlowRecordBase;
  if (w.used + out > w.capacity) return false;
  if (!Skipped(flags, e->record[kFlowTypeAt]) && !OwnListExcludes(w.filter, e->record)) {
    memcpy(w.at + w.used, e->record, out);
    if (!w.req.full) {
      uint16_t base = kFlowRecordBase;
      memcpy(w.at + w.used, &base, sizeof base);
      w.at[w.used + 2] = 0;
    }
    ++w.copied.records;
    w.copied.totalBytes += out;
    if (w.req.full) w.copied.extraBytes += len - kFlowRecordBase;
    w.used += out;
  }
  if (!w.req.peek) {
    ++w.removed.records;
    w.removed.totalBytes += len;
    w.removed.extraBytes += len - kFlowRecordBase;
  }
  return true;
}

void WalkTable(Walk& w, LumoFlowTable& t, uint32_t flags) {
  hxk_SpinlockLock(t.lock);
  bool more = true;
  for (uint32_t b = 0; b < kFlowBuckets && more; ++b) {
    for (LumoFlowEntry** p = &t.buckets[b]; *p;) {
      LumoFlowEntry* e = *p;
      if (!(more = Visit(w, e, flags))) break;
      if (w.req.peek) {
        p = &e->next;
        continue;
      }
      *p = e->next;
      LumoFlowFreeEntry(e);
    }
  }
  if (!w.req.peek) {
    t.counts.records -= w.removed.records;
    t.counts.totalBytes -= w.removed.totalBytes;
    t.counts.extraBytes -= w.removed.extraBytes;
  }
  hxk_SpinlockUnlock(t.lock);
}

void SetBlock(LumoFlowCounters* c, const LumoFlowTableCounts& t) {
  c->records = t.records;
  c->extraBytes = t.extraBytes;
  c->totalBytes = t.totalBytes;
}

struct Context {
  const LumoFlowRequest& req;
  LumoFlowAgentData* data;
};

// The connections the filter has now, through its agent's command 24.
bool AskFastPath(LumoSolution* s, LumoPktfilFilter* f, const LumoFlowRequest& req, ReplyHead* head, uint32_t size) {
  uint32_t flags = __atomic_load_n(&f->flags, __ATOMIC_RELAXED);
  bool collecting = (flags & kAlwaysCollect) || !(__atomic_load_n(&gLUMOFlowConfigFlags, __ATOMIC_RELAXED) & kFlowStop);
  if ((flags & kNoActive) || !collecting) return true;
  uint32_t status = 0;
  HXK_ReturnStatus st = s->ops.processIoctl(f->engine, kConnectionsCommand, head, size, &status);
  if (st == HXK_OK && status != 0) st = HXK_FAILURE;
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.logDatapathThr, 6, "Fast path records of filter %s failed : %s\n", f->name,
                 hxk_StatusToString(st));
    return false;
  }
  return true;
}

void FastPathBlock(const ReplyHead& head, LumoFlowCounters* c) {
  c->records = head.given;
  c->second = head.second;
  c->extraBytes = head.extraBytes;
  c->totalBytes = head.size >= sizeof head ? head.size - uint32_t(sizeof head) : 0;
}

void Count(LumoSolution* s, LumoPktfilFilter* f, Context& ctx) {
  const LumoFlowRequest& req = ctx.req;
  ReplyHead head{};
  head.flags = req.full ? kHeadFull : 0;
  head.size = sizeof head;
  memset(req.fastPath, 0, sizeof *req.fastPath);
  if (AskFastPath(s, f, req, &head, sizeof head)) FastPathBlock(head, req.fastPath);
  LumoFlowTableCounts st{}, dr{};
  hxk_SpinlockLock(ctx.data->lock);
  LumoFlowFilterData* d = LumoFlowFilterFind(ctx.data, f->name);
  if (d) {
    hxk_SpinlockLock(d->state.lock);
    st = d->state.counts;
    hxk_SpinlockUnlock(d->state.lock);
    hxk_SpinlockLock(d->drop.lock);
    dr = d->drop.counts;
    hxk_SpinlockUnlock(d->drop.lock);
  }
  hxk_SpinlockUnlock(ctx.data->lock);
  if (!d) hxk_LogLevel(LUMOLogThrottled, 6, "No data for filter (%s) found : err (%s)\n", f->name, "not found");
  for (LumoFlowTableCounts* t : {&st, &dr}) {
    if (!req.full) {
      t->totalBytes -= t->extraBytes;
      t->extraBytes = 0;
    }
  }
  SetBlock(req.state, st);
  SetBlock(req.drop, dr);
}

// Each fast-path record names the filter's VM and vNIC.
void StampOwner(LumoPktfilFilter* f, uint8_t* at, uint32_t used) {
  for (uint32_t off = 0; off + sizeof(LumoFlowRecordHead) <= used;) {
    auto* h = reinterpret_cast<LumoFlowRecordHead*>(at + off);
    uint16_t len = h->len;
    LumoFlowCopyText(h->vmUuidText, sizeof h->vmUuidText, f->vmUuidText);
    h->vnic = f->vnicIndex;
    if (len < kFlowRecordBase) break;
    off += len;
  }
}

void Retrieve(LumoSolution* s, LumoPktfilFilter* f, Context& ctx) {
  const LumoFlowRequest& req = ctx.req;
  auto* head = reinterpret_cast<ReplyHead*>(req.out);
  memset(head, 0, sizeof *head);
  head->flags = uint8_t((req.fastPathFlag ? kHeadFastPathFlag : 0) | (req.full ? kHeadFull : 0));
  head->wanted = req.fastPath->records;
  uint32_t fpBytes = req.fastPath->totalBytes;
  head->size = uint32_t(sizeof *head) + fpBytes;
  bool asked = req.fastPath->records != 0;
  if (!asked || !AskFastPath(s, f, req, head, uint32_t(sizeof *head) + fpBytes)) {
    head->given = head->second = head->extraBytes = 0;
    head->size = sizeof *head;
  }
  FastPathBlock(*head, req.fastPath);
  uint32_t fpUsed = req.fastPath->totalBytes;
  StampOwner(f, req.out + sizeof *head, fpUsed);
  hxk_SpinlockLock(ctx.data->lock);
  LumoFlowFilterData* d = LumoFlowFilterFind(ctx.data, f->name);
  hxk_SpinlockUnlock(ctx.data->lock);
  // The filter walk holds the filter, so its tables stay until it is done.
  if (!d) return;
  uint32_t flags = __atomic_load_n(&f->flags, __ATOMIC_RELAXED);
  uint8_t* rest = req.out + sizeof *head + fpUsed;
  uint32_t capacity = req.outLen - uint32_t(sizeof *head) - fpUsed;
  if (req.state->records) {
    Walk w{req, f, rest, capacity, 0, {}, {}};
    WalkTable(w, d->state, flags);
    SetBlock(req.state, {w.copied.records, w.copied.extraBytes, w.used});
    rest += w.used;
    capacity -= w.used;
  } else {
    SetBlock(req.state, {});
  }
  if (req.drop->records) {
    Walk w{req, f, rest, capacity, 0, {}, {}};
    WalkTable(w, d->drop, flags);
    SetBlock(req.drop, {w.copied.records, w.copied.extraBytes, w.used});
  } else {
    SetBlock(req.drop, {});
  }
}

HXK_ReturnStatus PerFilter(LumoSolution* s, LumoPktfilFilter* f, void* arg) {
  auto& ctx = *static_cast<Context*>(arg);
  if (!s || !s->ops.processIoctl) {
    hxk_LogLevel(gLumo.log, 4, "No handler found for IOCTL request\n");
    return HXK_OK;
  }
  if (ctx.req.command == kFlowCmdCount) {
    Count(s, f, ctx);
  } else {
    Retrieve(s, f, ctx);
  }
  return HXK_OK;
}

// A retrieval's sizes must add up to its buffer.
bool Sized(const LumoFlowRequest& req) {
  uint64_t records = uint64_t(req.fastPath->records) + req.state->records + req.drop->records;
  if (records == 0) {
    hxk_LogLevel(gLumo.log, 4, "Records count cannot be zero for cmdId (%d)\n", int(req.command));
    return false;
  }
  uint64_t want = uint64_t(req.fastPath->totalBytes) + req.state->totalBytes + req.drop->totalBytes +
                  sizeof(ReplyHead);
  if (!req.out || req.outLen != want) {
    hxk_LogLevel(gLumo.log, 4, "Insufficient buffer length (%d) for (%d) recs expected (%lu)\n", int(req.outLen),
                 int(records), (unsigned long)want);
    return false;
  }
  return true;
}

}  // namespace

HXK_ReturnStatus LUMOFlowGetRecords(const LumoFlowRequest& req) {
  LumoPktfilAgent* agent = nullptr;
  HXK_ReturnStatus st = LUMOPktfilGetAgent(req.agent, &agent);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed find agent %s : error(%s)\n", req.agent, hxk_StatusToString(st));
    return st;
  }
  if (!agent) {
    hxk_LogLevel(gLumo.log, 4, "Unable to get fastpath agent\n");
    return HXK_FAILURE;
  }
  LumoFlowAgentData* data = LumoFlowAgentFind(req.agent);
  if (!data) {
    hxk_LogLevel(gLumo.log, 4, "Failed to get the agent data for fp (%s) : err %s\n", req.agent,
                 hxk_StatusToString(HXK_FAILURE));
    LUMOPktfilReleaseAgent(req.agent);
    return HXK_FAILURE;
  }
  if (req.command != kFlowCmdCount && req.command != kFlowCmdRetrieve) {
    hxk_LogLevel(gLumo.log, 4, "Invalid cmdId (%d) in retrieve command\n", int(req.command));
    st = HXK_FAILURE;
  } else if (req.command == kFlowCmdRetrieve && !Sized(req)) {
    st = HXK_FAILURE;
  } else {
    const auto& port = *reinterpret_cast<const LumoFilterPort*>(req.selector);
    char text[sizeof port.text + 1] = {};
    memcpy(text, port.text, sizeof port.text);
    Context ctx{req, data};
    switch (port.Kind()) {
      case 7:
        st = LUMOPktfilConfigFilterByName(req.agent, text, PerFilter, &ctx);
        break;
      case 8:
        st = LUMOPktfilConfigFilterByVIF(req.agent, text, PerFilter, &ctx);
        break;
      case 1:
        st = LUMOPktfilGetFiltersByVNIC(req.agent, text, port.Vnic(), PerFilter, &ctx);
        break;
      default:
        hxk_LogLevel(gLumo.log, 4, "Bad filter port type %d\n", int(port.Kind()));
        st = HXK_FAILURE;
    }
    if (st != HXK_OK && st != HXK_NOT_FOUND) hxk_LogLevel(gLumo.log, 4, "Failed to Get records for all filters\n");
  }
  LumoFlowAgentPut(data);
  LUMOPktfilReleaseAgent(req.agent);
  return st;
}

}  // namespace lumo
