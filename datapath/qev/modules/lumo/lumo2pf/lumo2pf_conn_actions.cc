// Actions of connections that already exist, named by their addresses or by
// the id flow records carry: one engine batch per command, built whole
// before it is sent, so a bad record changes nothing.
#include <cerrno>
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_connections.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

constexpr int kConfigMode = 2;
constexpr uint32_t kHeaderLen = 8;
constexpr uint32_t kFlowRecordLen = 260;
// Offset 3 leaves the id unaligned inside a flow record, so it has to be read with memcpy and not
// through a typed pointer.
constexpr uint32_t kFlowRecordIdAt = 3;
constexpr uint32_t kFlowRecordActionAt = 152;
constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr uint32_t kAddr4Len = 4, kAddr6Len = 16;

// Bodies of commands 37, 52 and 53: u32 records | 4 u32 changed (out) |
//   the records from 8.
struct __attribute__((packed)) ActionBody {
  uint32_t count;
  uint32_t changed;
};

// Source and destination into the key's slots by direction; false for a
// direction that names no side.
bool FillKey(const FWConnection_* conn, pf_state_cmp_key* key) {
  // The direction is checked before anything is written, so a refused connection leaves the key as
  // it was.
  uint32_t dir = conn->direction();
  if (dir != kLumoConnIn && dir != kLumoConnOut) return false;
  // Both hosts start zeroed: an IPv4 address fills only the first 4 bytes, and the port stays 0
  // for protocols other than TCP and UDP.
  pf_state_host src{}, dst{};
  uint32_t alen = conn->v6() ? kAddr6Len : kAddr4Len;
  memcpy(&src.addr, conn->src, alen);
  memcpy(&dst.addr, conn->dst, alen);
  if (conn->proto == kProtoTcp || conn->proto == kProtoUdp) {
    src.port = conn->sport;
    dst.port = conn->dport;
  }
  // The source is the external side for an inbound connection and the LAN side for an outbound
  // one. The slot left over (lan inbound, gwy outbound) is not written, so callers must pass a
  // zeroed key.
  if (dir == kLumoConnIn) {
    key->direction = PF_STATE_CMP_IN;
    key->ext = src;
    key->gwy = dst;
  } else {
    key->direction = PF_STATE_CMP_OUT;
    key->lan = src;
    key->ext = dst;
  }
  key->proto = conn->proto;
  key->af = conn->v6() ? PF_AF_INET6 : PF_AF_INET;
  return true;
}

// Translates the library's action code through two parallel tables. The range check has to come
// first, because the code comes straight from the record and is used as the index.
bool SetAction(const char* fn, uint32_t code, pfioc_state_action* e, uint32_t* status) {
  if (code >= kLumoConnActionCodes) {
    printf("%s: Action %d is not supported for set connection action operation.\n", fn, int(code));
    *status = kCmdNotSupported;
    return false;
  }
  e->action = kLumoConnActionToEngine[code];
  e->flag = kLumoConnActionFlag[code];
  return true;
}

// One batch entry from record i; false with the status set when refused.
using EntryFiller = bool (*)(const char* fn, const uint8_t* record, pfioc_state_action* e, uint32_t* status);

// EntryFiller for records that hold a connection. It works on a local copy, so the record's place
// in the packed body puts no alignment demand on the reads. An entry left half filled on refusal
// does no harm, since SetActions then drops the whole batch.
bool FromTuple(const char* fn, const uint8_t* record, pfioc_state_action* e, uint32_t* status) {
  FWConnection_ conn;
  memcpy(&conn, record, sizeof conn);
  e->lookup = PF_STATE_BY_KEY;
  if (!FillKey(&conn, &e->key)) {
    printf("%s: Direction %d is not supported for set connection action operation.\n", fn, int(conn.direction()));
    *status = kCmdNotSupported;
    return false;
  }
  return SetAction(fn, conn.action(), e, status);
}

// EntryFiller for flow records: the id alone finds the connection, so no key is built and no
// direction can be refused.
bool FromFlowRecord(const char* fn, const uint8_t* record, pfioc_state_action* e, uint32_t* status) {
  e->lookup = PF_STATE_BY_ID;
  memcpy(&e->id, record + kFlowRecordIdAt, sizeof e->id);
  return SetAction(fn, record[kFlowRecordActionAt], e, status);
}

// Shared path of the three commands, which differ only in record size and filler. With flow
// records, record 2 starts at 8 + 2 * 260 = 528, its id at 531 and its action at 680.
uint32_t SetActions(const char* fn, pfi_kif* kif, void* body, uint32_t len, uint32_t* status, uint32_t elemLen,
                    EntryFiller fill) {
  auto* msg = static_cast<ActionBody*>(body);
  msg->changed = 0;
  if (LUMOCheckObjArraySize(len, kHeaderLen, elemLen, msg->count, status) != HXK_OK) return HXK_FAILURE;
  // Computed in 64 bits so that a large count is refused below instead of wrapping to a small
  // allocation. kHeaderLen also stands for the engine request's own head here, so it must match
  // the size of pfioc_state_actions, after which the entries start.
  uint64_t reqLen = kHeaderLen + uint64_t(msg->count) * sizeof(pfioc_state_action);
  if (reqLen > UINT32_MAX) {
    printf("%s: Connection state action count is too large: %d\n", fn, int(msg->count));
    *status = kCmdIntegerTooLarge;
    return HXK_FAILURE;
  }
  auto* req = static_cast<pfioc_state_actions*>(malloc(size_t(reqLen), M_TEMP, M_NOWAIT | M_ZERO));
  if (!req) {
    printf("%s: out of memory\n", fn);
    return HXK_NO_MEMORY;
  }
  req->count = msg->count;
  auto* entries = reinterpret_cast<pfioc_state_action*>(req + 1);
  const uint8_t* records = static_cast<const uint8_t*>(body) + kHeaderLen;
  uint32_t rc = HXK_OK;
  // Stops at the first refused record; nothing has reached the engine by then.
  for (uint32_t i = 0; i < msg->count && rc == HXK_OK; ++i) {
    if (!fill(fn, records + size_t(i) * elemLen, &entries[i], status)) rc = HXK_FAILURE;
  }
  if (rc == HXK_OK) {
    int error = pfioctl_buf(kif, DIOCSETSTATEACTION, req, size_t(reqLen), kConfigMode);
    if (error) {
      printf("%s: failed to set state action: %d\n", fn, error);
      *status = LumoEngineStatus(error, kCmdBadState);
      rc = HXK_FAILURE;
    }
  }
  if (rc == HXK_OK) {
    // The engine writes each result into the same buffer, 0 meaning done. A request that succeeds
    // may therefore still change fewer connections than it named.
    for (uint32_t i = 0; i < msg->count; ++i) msg->changed += entries[i].result == 0;
  }
  free(req, M_TEMP);
  return rc;
}

uint32_t NullBody(const char* fn) {
  printf("%s: NULL msg ptr\n", fn);
  return HXK_FAILURE;
}

}  // namespace

// Exported form of FillKey for lookups by connection. It answers with an errno value, 0 or EINVAL,
// and not with an HXK code, and it sets no status, so each caller picks its own.
int LUMOConvertFWConnToPfStateCmp(const FWConnection_* conn, pf_state_cmp_key* key) {
  if (!FillKey(conn, key)) {
    printf("%s : direction is set as inout. invalid pf_state\n", "LUMOConvertFWConnToPfStateCmp");
    return EINVAL;
  }
  return 0;
}

uint32_t LUMOConversionSetConnectionByList(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  return SetActions("LUMOConversionSetConnectionByList", kif, body, len, status, sizeof(FWConnection_), FromTuple);
}

uint32_t LUMOConversionSetNConnActionByTuple(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionSetNConnActionByTuple";
  if (!body) return NullBody(fn);
  return SetActions(fn, kif, body, len, status, sizeof(FWConnection_), FromTuple);
}

uint32_t LUMOConversionSetNConnActionByConnId(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionSetNConnActionByConnId";
  if (!body) return NullBody(fn);
  return SetActions(fn, kif, body, len, status, kFlowRecordLen, FromFlowRecord);
}

}  // namespace lumo
