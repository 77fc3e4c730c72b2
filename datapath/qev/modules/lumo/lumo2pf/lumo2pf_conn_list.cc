// Connections read out of the engine for the library: a page of them as
// flow records with their attributes, less those the filter's flow
// exclusions remove (command 24) and the inspection state of connections named
// by id (command 78).  Each is one engine read into a buffer of our own,
// sized from counts the body has already been checked to hold.
#include <cerrno>
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"
#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumo_flowexcl.h"
#include "lumo_pf/pf_glue.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Command 24 (32 bytes, flow records inline after it):
//   0 u8 flags (bit 0 every connection, bit 1 to the engine, bit 2 with
//   attributes) | 4 u64 first id (network order) | 12 u32 records wanted |
//   16 u32 written | 20 u32 attributes written | 24 u32 attribute bytes |
//   28 u32 reply size with this head (room in, used out).
struct __attribute__((packed)) ConnStatBody {
  uint8_t flags;
  uint8_t pad[3];
  uint64_t first_id;
  uint32_t wanted;
  uint32_t written;
  uint32_t attrs;
  uint32_t attr_bytes;
  uint32_t size;
};
static_assert(sizeof(ConnStatBody) == 32);
constexpr uint8_t kStatAll = 1u << 0, kStatEngineFlag = 1u << 1, kStatAttrs = 1u << 2;

// Command 78 (8 bytes, entries of 16 inline after it): u32 entries | 4 u32
//   found (out).  Entry: u64 id (network order) | 8 u8 found | 9 u8
//   inspection state (0 none, 1 punt, 2 copy, 3 done).
struct __attribute__((packed)) DpiInfoBody {
  uint32_t count;
  uint32_t found;
};
struct __attribute__((packed)) DpiInfoEntry {
  uint64_t id;
  uint8_t found;
  uint8_t inspection;
  uint8_t pad[6];
};
static_assert(sizeof(DpiInfoEntry) == 16);

uint32_t Failed(const char* fn, const char* what, int error, uint32_t* status) {
  printf("%s: %s: %d\n", fn, what, error);
  *status = LumoEngineStatus(error, kCmdBadUpdate);
  return HXK_FAILURE;
}

bool TooLarge(const char* fn, uint32_t count, uint32_t* status) {
  if (uint64_t(count) * PF_EXPORTED_STATE_SIZE <= UINT32_MAX) return false;
  printf("%s: Connection state count is too large: %d\n", fn, int(count));
  *status = kCmdIntegerTooLarge;
  return true;
}

// The reply area the library offers must hold what it asks for.
uint32_t CheckStatBody(const char* fn, const ConnStatBody* msg, uint32_t len, uint32_t* status) {
  if (uint32_t rc = LUMOCheckObjArraySize(len, sizeof *msg, kLumoFlowRecordLen, msg->wanted, status)) return rc;
  uint64_t need = uint64_t(msg->wanted) * kLumoFlowRecordLen + msg->attr_bytes + sizeof *msg;
  if (need > msg->size) {
    printf("%s: Connection state sizes are incorrect: %ld+%d+%ld > %d\n", fn,
           long(uint64_t(msg->wanted) * kLumoFlowRecordLen), int(msg->attr_bytes), long(sizeof *msg),
           int(msg->size));
    *status = kCmdIntegerTooLarge;
    return HXK_FAILURE;
  }
  if (TooLarge(fn, msg->wanted, status)) return HXK_FAILURE;
  return HXK_OK;
}

// The host filter behind the interface, whose exclusions a listing of
// active connections honours (none for every filter at once).
LumoPktfilFilter* HostFilter(pfi_kif* kif) {
  auto* glue = kif == pfi_all ? nullptr : static_cast<pf_filter_glue*>(kif->drop_report_ctx);
  return glue ? static_cast<LumoPktfilFilter*>(glue->host) : nullptr;
}

// The returned connections as records, each followed by its attributes when
// asked for, until the reply area is full.  A record an exclusion removes
// is written over by the next.
uint32_t StoreRecords(const char* fn, pfi_kif* kif, const pfioc_flows* req, ConnStatBody* msg, uint32_t len,
                      uint32_t* status) {
  auto* states = reinterpret_cast<const pf_state_export*>(req + 1);
  uint32_t n = req->len / PF_EXPORTED_STATE_SIZE;
  if (n > msg->wanted) n = msg->wanted;
  uint32_t limit = len < msg->size ? len : msg->size;
  pfi_kif* attrsOf = (msg->flags & kStatAttrs) ? kif : nullptr;
  bool filtered = !(msg->flags & kStatAll);
  LumoPktfilFilter* host = filtered ? HostFilter(kif) : nullptr;
  auto* out = reinterpret_cast<uint8_t*>(msg + 1);
  uint32_t used = sizeof *msg;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t rc = LUMOConvertPfToFlowRecord(&states[i], out, limit > used ? limit - used : 0, attrsOf);
    if (rc == HXK_LIMIT_EXCEEDED) {
      if (LumoConversionTrace(kif)) {
        printf("%s: Input buffer length exceeded, breaking after %d active records\n", fn, int(msg->written));
      }
      break;
    }
    if (rc != HXK_OK) {
      *status = kCmdBadState;
      return rc;
    }
    const auto* r = reinterpret_cast<const LumoFlowRecord*>(out);
    if (filtered && LUMOAllowFlowRecord(host, r) != HXK_OK) continue;
    out += r->len;
    used += r->len;
    msg->written++;
    msg->attrs += r->nattrs;
    msg->attr_bytes += r->len - kLumoFlowRecordLen;
  }
  msg->size = used;
  return HXK_OK;
}

}  // namespace

uint32_t LUMOConversionGetConnectionStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetConnectionStat";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    auto* msg = static_cast<ConnStatBody*>(body);
    msg->written = 0;
    if (uint32_t rc = CheckStatBody(fn, msg, len, status)) return rc;
    size_t reqLen = sizeof(pfioc_flows) + size_t(msg->wanted) * PF_EXPORTED_STATE_SIZE;
    auto* req = static_cast<pfioc_flows*>(malloc(reqLen, M_TEMP, M_NOWAIT | M_ZERO));
    if (!req) {
      printf("%s: out of memory\n", fn);
      return HXK_NO_MEMORY;
    }
    req->len = uint32_t(reqLen - sizeof *req);
    req->start_id = msg->first_id;
    req->skip_quiet = !(msg->flags & kStatAll);
    req->clear_rtt = (msg->flags & kStatEngineFlag) != 0;
    req->with_counts = (msg->flags & kStatAttrs) != 0;
    uint32_t rc = HXK_OK;
    if (int error = pfioctl_buf(kif, DIOCGETFLOWS, req, reqLen, 0)) {
      rc = Failed(fn, "Failed to get connection state", error, status);
    } else if (msg->wanted == 0) {
      msg->written = req->len / PF_EXPORTED_STATE_SIZE;
      msg->attrs += req->counts[0];
      msg->attr_bytes += req->counts[1];
      msg->size = uint32_t(sizeof *msg + uint64_t(msg->written) * kLumoFlowRecordLen + msg->attr_bytes);
    } else {
      rc = StoreRecords(fn, kif, req, msg, len, status);
    }
    free(req, M_TEMP);
    return rc;
  });
}

uint32_t LUMOConversionGetNConnDPIInfoByID(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetNConnDPIInfoByID";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    if (!body) {
      printf("%s: NULL msg ptr\n", fn);
      return HXK_FAILURE;
    }
    auto* msg = static_cast<DpiInfoBody*>(body);
    if (uint32_t rc = LUMOCheckObjArraySize(len, sizeof *msg, sizeof(DpiInfoEntry), msg->count, status)) return rc;
    if (TooLarge(fn, msg->count, status)) return HXK_FAILURE;
    bool trace = LumoConversionTrace(kif);
    if (trace) printf("%s:  ************ msg->num is %d\n", fn, int(msg->count));
    size_t reqLen = sizeof(pfioc_states_get) + size_t(msg->count) * PF_EXPORTED_STATE_SIZE;
    auto* req = static_cast<pfioc_states_get*>(malloc(reqLen, M_TEMP, M_NOWAIT | M_ZERO));
    if (!req) {
      printf("%s: out of memory\n", fn);
      return HXK_NO_MEMORY;
    }
    auto* entries = reinterpret_cast<DpiInfoEntry*>(msg + 1);
    auto* states = reinterpret_cast<pf_state_export*>(req + 1);
    req->lookup = PF_STATE_BY_ID;
    req->count = msg->count;
    for (uint32_t i = 0; i < msg->count; ++i) states[i].id = entries[i].id;
    uint32_t rc = HXK_OK;
    if (int error = pfioctl_buf(kif, DIOCGETSTATE, req, reqLen, 0)) {
      rc = Failed(fn, "Failed to get connection state", error, status);
    } else {
      for (uint32_t i = 0; i < msg->count; ++i) {
        bool found = states[i].id != 0 && !(states[i].purge_flags & PF_EXPORT_PURGING);
        entries[i].found = found;
        entries[i].inspection = found ? states[i].inspection : 0;
        if (found) {
          msg->found++;
        } else if (trace) {
          printf("%s : failed to find state id : %lu\n", fn, static_cast<unsigned long>(entries[i].id));
        }
      }
      if (trace) printf("%s:  ************ Count returned is: %d\n", fn, int(msg->found));
    }
    // The engine attaches no attribute-id arrays to the records it fills.
    free(req, M_TEMP);
    return rc;
  });
}

}  // namespace lumo
