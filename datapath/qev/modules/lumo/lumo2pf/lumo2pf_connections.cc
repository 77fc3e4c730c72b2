// Each command here is one engine request; the body is checked and cleared
// where the library expects zeros before the request is sent.
#include "lumo2pf/lumo2pf_connections.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "hxk/status.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Mode passed to pfioctl_buf. The connection count and the rate counters are read with mode 0
// instead.
constexpr int kConfigMode = 2;
constexpr uint64_t kMicrosPerSecond = 1000000;

// Command 23: u32 unused | 4 u32 connections | 8, 12 u32 counters left 0.
struct __attribute__((packed)) ConnCountBody {
  uint32_t unused;
  uint32_t count;
  uint32_t more[2];
};
static_assert(sizeof(ConnCountBody) == 16);

// Command 38: u32 action code | 4 u32 cleared.
struct __attribute__((packed)) DefaultActionBody {
  uint32_t action;
  uint32_t unused;
};

// Command 57: six rate counters as the engine keeps them.
constexpr uint32_t kCpsWords = 6;
constexpr uint32_t kCpsBytes = kCpsWords * sizeof(uint32_t);

// Command 75 (60 bytes): u32 tuple flag | 4 connection [40] | 44 u64 id,
//   0 to find it by the connection | 52 u32 attributes | 56 u32 bytes.
struct __attribute__((packed)) AttrInfoBody {
  uint32_t tuple_flag;
  FWConnection_ conn;
  uint64_t id;
  uint32_t count;
  uint32_t size;
};
static_assert(sizeof(AttrInfoBody) == 60);
// What serializing the attributes adds: a head per attribute and one for
// the whole set.
constexpr uint32_t kAttrHead = 8, kAttrSetHead = 12;

// Command 92 (120 bytes):
//   0 u32 has data | 4 u32 record length | 8 u32 passed | 12 u32 clear |
//   16 u64 id (network order) | 24 round-trip record [64] | 88 u64 cycles
//   per microsecond | 96 u32 round trip in microseconds | 100 u32 32 |
//   104 u32 1 | 108 u32 7 | 112, 116 u32 from the engine.
struct __attribute__((packed)) RttBody {
  // The library fills arg, clear and id; the handler writes the other fields, and only after the
  // engine has answered.
  uint32_t present;
  uint32_t len;
  uint32_t arg;
  uint32_t clear;
  uint64_t id;
  uint8_t rtt[64];
  uint64_t cycles_per_us;
  uint32_t usec;
  uint32_t constants[3];
  uint32_t tail[2];
};
// The struct is the wire layout, so a field added or resized must keep these offsets: the
// constants follow usec at 100, and the tail starts at 100 + 12 = 112.
static_assert(sizeof(RttBody) == 120 && offsetof(RttBody, rtt) == 24 && offsetof(RttBody, usec) == 96);
constexpr uint32_t kRttConstants[3] = {32, 1, 7};

// A failed request: logged, its status set.
uint32_t Failed(const char* fn, const char* what, int error, uint32_t* status) {
  // Returns HXK_FAILURE for every error, so handlers can return its result directly; the engine's
  // own number is kept in the log line.
  printf("%s: %s: %d\n", fn, what, error);
  *status = LumoEngineStatus(error, kCmdBadUpdate);
  return HXK_FAILURE;
}

}  // namespace

// Counts connections without fetching them: the request is only a head with no room for records,
// and the engine answers with the length the records would take. A length of 5 *
// PF_EXPORTED_STATE_SIZE gives 5.
uint32_t LUMOConversionGetConnectionCount(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetConnectionCount";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    auto* msg = static_cast<ConnCountBody*>(body);
    // Cleared before the request, so a failed one reports no connections.
    msg->count = 0;
    pfioc_flows req;
    // Zero also leaves skip_quiet off, the setting the listing command uses when it is asked for
    // every connection.
    memset(&req, 0, sizeof req);
    int error = pfioctl_buf(kif, DIOCGETFLOWS, &req, sizeof req, 0);
    if (error) return Failed(fn, "Failed to get connection states", error, status);
    msg->count = req.len / PF_EXPORTED_STATE_SIZE;
    msg->more[0] = req.counts[0];
    msg->more[1] = req.counts[1];
    if (LumoConversionTrace(kif)) printf("%s: Got count of connection state: %d\n", fn, int(msg->count));
    return HXK_OK;
  });
}

// Sets the action for the filter as a whole and not for listed connections, so there is no batch
// and the per-action flag table is not consulted.
uint32_t LUMOConversionSetConnectionActionByFilter(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionSetConnectionActionByFilter";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    auto* msg = static_cast<DefaultActionBody*>(body);
    msg->unused = 0;
    // Must precede the table lookup below, which uses the code as its index.
    if (msg->action >= kLumoConnActionCodes) {
      printf("%s: action %d is not supported for set default connection action operation.\n", fn, int(msg->action));
      *status = kCmdNotSupported;
      return HXK_FAILURE;
    }
    uint32_t req[2] = {kLumoConnActionToEngine[msg->action], 0};
    int error = pfioctl_buf(kif, DIOCSETDEFAULTSTATEACTION, req, sizeof req, kConfigMode);
    if (error) return Failed(fn, "Failed to set default connection state", error, status);
    return HXK_OK;
  });
}

// The body is a single u32 that receives the number of connections removed; it is zeroed first, so
// it reads 0 if the request fails.
uint32_t LUMOConversionClearAllConnection(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionClearAllConnection";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    auto* removed = static_cast<uint32_t*>(body);
    *removed = 0;
    // Left all zero, so the request names no particular connection; the engine puts its count in
    // killed.
    pfioc_state_kill req;
    memset(&req, 0, sizeof req);
    int error = pfioctl_buf(kif, DIOCCLRSTATES, &req, sizeof req, kConfigMode);
    if (error) return Failed(fn, "Failed to clear all connections", error, status);
    *removed = req.killed;
    if (LumoConversionTrace(kif)) printf("%s: cleared all active connections: %u\n", fn, *removed);
    return HXK_OK;
  });
}

uint32_t LUMOConversionGetCpsStat(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetCpsStat";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    // The copy below always writes 6 * 4 = 24 bytes, so a shorter body is refused before anything
    // is allocated.
    if (len < kCpsBytes) {
      printf("%s: cps stat structure mismatch\n", fn);
      *status = kCmdBadMessage;
      return HXK_FAILURE;
    }
    auto* req = static_cast<uint32_t*>(malloc(kCpsBytes, M_TEMP, M_NOWAIT | M_ZERO));
    if (!req) {
      printf("%s: out of memory\n", fn);
      return HXK_NO_MEMORY;
    }
    int error = pfioctl_buf(kif, DIOCGETCPSSTATS, req, kCpsBytes, 0);
    // The body is written only on success; after a failed request it still holds what the caller
    // sent. The buffer is freed before the error is reported, so both outcomes release it.
    if (!error) memcpy(body, req, kCpsBytes);
    free(req, M_TEMP);
    if (error) return Failed(fn, "Failed to get cps stats", error, status);
    return HXK_OK;
  });
}

// Tells the library how much room a connection's attributes need once serialized. A nonzero id
// takes precedence; the connection is converted to a key only when the id is 0.
uint32_t LUMOConversionGetConnAttrInfo(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetConnAttrInfo";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    if (len < sizeof(AttrInfoBody)) {
      printf("%s: input buffer too small. buffer size : %u less than header size : %lu\n", fn, len,
             static_cast<unsigned long>(sizeof(AttrInfoBody)));
      *status = kCmdBufferTooSmall;
      return HXK_FAILURE;
    }
    auto* msg = static_cast<AttrInfoBody*>(body);
    auto* req = static_cast<pfioc_state_attr_info*>(malloc(sizeof(pfioc_state_attr_info), M_TEMP, M_NOWAIT | M_ZERO));
    if (!req) {
      printf("%s: failed to allocate buffer of size : %lu\n", fn, static_cast<unsigned long>(sizeof *req));
      *status = kCmdOutOfMemory;
      return HXK_FAILURE;
    }
    req->tuple_flag = msg->tuple_flag;
    req->id = msg->id;
    uint32_t rc = HXK_OK;
    // Copied out of the packed body so that the converter gets a pointer to an aligned object.
    FWConnection_ conn = msg->conn;
    // Zeroed because the converter leaves one host slot unwritten, and because it is sent as it is
    // when the id is used.
    pf_state_cmp_key key{};
    if (msg->id == 0 && LUMOConvertFWConnToPfStateCmp(&conn, &key) != 0) {
      *status = kCmdInvalidArgument;
      rc = HXK_FAILURE;
    }
    if (rc == HXK_OK) {
      req->key = key;
      int error = pfioctl_buf(kif, DIOCGETSTATEATTRINFO, req, sizeof *req, kConfigMode);
      // These two errors get a status of their own; any other becomes kCmdBadState. The reply's
      // error field is checked as well, since the request can return 0 and still report a failure
      // there.
      if (error == ENOMEM || error == EINVAL) {
        *status = LumoEngineStatus(error, kCmdBadState);
        rc = HXK_FAILURE;
      } else if (error || req->error) {
        printf("%s: failed to get connection attribute info\n", fn);
        *status = kCmdBadState;
        rc = HXK_FAILURE;
      } else {
        msg->count = req->count;
        // The engine counts only the attribute bytes, so the heads are added here: 3 attributes of
        // 100 bytes in all give 100 + 8 * 3 + 12 = 136, and none give 12.
        msg->size = req->bytes + kAttrHead * req->count + kAttrSetHead;
      }
    }
    // Reached by every path after the allocation; failures above set rc and do not return, so that
    // the request is freed.
    free(req, M_TEMP);
    return rc;
  });
}

// Copies the request fields in, sends one request and copies the reply out. The id is passed on in
// the byte order it arrived in. On failure the body is left untouched.
uint32_t LUMOConversionGetRTTData(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetRTTData";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    auto* msg = static_cast<RttBody*>(body);
    pfioc_rtt req;
    memset(&req, 0, sizeof req);
    req.id = msg->id;
    req.arg = msg->arg;
    req.clear = msg->clear;
    int error = pfioctl_buf(kif, DIOCGETRTTDATA, &req, sizeof req, kConfigMode);
    if (error) {
      printf("%s: failed to get RTT data: %u\n", fn, unsigned(error));
      *status = kCmdBadState;
      return HXK_FAILURE;
    }
    // A reply with present equal to 0 is still a success, and the remaining fields are filled all
    // the same.
    msg->present = req.present;
    msg->len = req.len;
    memcpy(msg->rtt, &req.rtt, sizeof msg->rtt);
    msg->usec = req.usec;
    msg->tail[0] = req.zero[0];
    msg->tail[1] = req.zero[1];
    memcpy(msg->constants, kRttConstants, sizeof kRttConstants);
    // Lets the reader turn cycle counts into microseconds. The division drops any fraction:
    // 2,400,000,000 cycles per second gives 2400.
    msg->cycles_per_us = pf_timer_cycles_per_second() / kMicrosPerSecond;
    return HXK_OK;
  });
}

}  // namespace lumo
