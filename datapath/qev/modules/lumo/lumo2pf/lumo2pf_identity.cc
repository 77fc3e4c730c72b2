// The engine answers a mapping request in its result word, not in its
// error: both are turned into the library's statuses here.
#include "lumo2pf/lumo2pf_identity.h"

#include <cerrno>
#include <cstring>

#include "hxk/status.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

constexpr int kConfigMode = 2;
constexpr uint32_t kIdentityLen = 72;
constexpr uint32_t kRequestHeader = sizeof(pfioc_uid2sid);
constexpr uint32_t kAdd = 0, kDelete = 1;
// Results of the engine's mapping requests.
constexpr uint32_t kResultNoMemory = 12, kResultInvalid = 22, kResultNoRoom = 28;

// Command 81 (88 bytes, SID records from 88):
//   0 u32 unused | 4 u32 operation | 8 u32 SIDs | 12 u32 correlation id |
//   16 user identity [72].
struct __attribute__((packed)) SetBody {
  uint32_t unused;
  uint32_t op;
  uint32_t count;
  uint32_t corr_id;
  uint8_t uid[kIdentityLen];
};
static_assert(sizeof(SetBody) == 88);

// Commands 82 and 83 (84 bytes, entries from 84 for 82):
//   0 u32 result | 4 u32 entries | 8 u32 bytes of the entries | 12 unused.
struct __attribute__((packed)) GetBody {
  uint32_t result;
  uint32_t count;
  uint32_t size;
  uint8_t unused[kIdentityLen];
};
static_assert(sizeof(GetBody) == kRequestHeader);

// The engine's result word as a status the library explains: no memory,
// a bad argument and entries that did not fit the room offered.
uint32_t ResultStatus(uint32_t result) {
  switch (result) {
    case kResultNoMemory:
      return kCmdOutOfMemory;
    case kResultInvalid:
      return kCmdInvalidArgument;
    case kResultNoRoom:
      return kCmdBufferTooSmall;
    default:
      return result;
  }
}

uint32_t ErrorStatus(int error) { return error == ENOMEM ? kCmdOutOfMemory : kCmdInvalidArgument; }

uint32_t TooSmall(const char* fn, uint32_t len, uint64_t need, uint32_t* status) {
  printf("%s: input buffer too small. buffer size : %u less than header size : %lu\n", fn, len,
         static_cast<unsigned long>(need));
  *status = kCmdBufferTooSmall;
  return HXK_FAILURE;
}

uint32_t HeaderTooSmall(const char* fn, uint32_t len, unsigned long header, uint32_t* status) {
  printf("%s: input buffer too small. buffer size : %u less than header size : %lu\n", fn, len, header);
  *status = kCmdBufferTooSmall;
  return HXK_FAILURE;
}

pfioc_uid2sid* Allocate(const char* fn, uint64_t size, uint32_t* status) {
  auto* req = static_cast<pfioc_uid2sid*>(malloc(size_t(size), M_TEMP, M_NOWAIT | M_ZERO));
  if (!req) {
    printf("%s: failed to allocate buffer of size : %u\n", fn, unsigned(size));
    *status = kCmdOutOfMemory;
  }
  return req;
}

// The request sent, its error or result logged and mapped; the result's
// line names the operation as `result_what`.
uint32_t Send(const char* fn, const char* what, const char* result_what, pfi_kif* kif, uint32_t cmd,
              pfioc_uid2sid* req, uint64_t size, uint32_t* status) {
  int error = pfioctl_buf(kif, cmd, req, size_t(size), kConfigMode);
  if (error) {
    printf("%s: failed to %s: %d\n", fn, what, error);
    *status = ErrorStatus(error);
    return HXK_FAILURE;
  }
  if (req->status != 0) {
    printf("%s : failed to %s: %d\n", fn, result_what, int(req->status));
    *status = ResultStatus(req->status);
    return HXK_FAILURE;
  }
  return HXK_OK;
}

}  // namespace

uint32_t LUMOConversionSetUid2SidMapping(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionSetUid2SidMapping";
  if (len < sizeof(SetBody)) return HeaderTooSmall(fn, len, sizeof(SetBody), status);
  auto* msg = static_cast<const SetBody*>(body);
  uint64_t sids = uint64_t(msg->count) * kIdentityLen;
  if (len < sizeof(SetBody) + sids) return TooSmall(fn, len, sizeof(SetBody) + sids, status);
  uint32_t cmd;
  const char *what, *result_what;
  if (msg->op == kAdd) {
    cmd = DIOCADDUID2SIDMAP;
    what = "add uid to sid mapping";
    result_what = " add uid to sid mapping";
  } else if (msg->op == kDelete) {
    cmd = DIOCDELUID2SIDMAP;
    what = "del uid to sid mapping";
    result_what = " del uid to sid mapping";
  } else {
    printf("%s: invalid command : %d\n", fn, int(msg->op));
    *status = kCmdInvalidArgument;
    return HXK_FAILURE;
  }
  uint64_t size = kRequestHeader + sids;
  pfioc_uid2sid* req = Allocate(fn, size, status);
  if (!req) return HXK_FAILURE;
  req->count = msg->count;
  req->value = msg->corr_id;
  memcpy(req->uid, msg->uid, kIdentityLen);
  memcpy(req + 1, static_cast<const uint8_t*>(body) + sizeof(SetBody), size_t(sids));
  uint32_t rc = Send(fn, what, result_what, kif, cmd, req, size, status);
  free(req, M_TEMP);
  return rc;
}

uint32_t LUMOConversionGetUid2SidMappingSize(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetUid2SidMappingSize";
  if (len < sizeof(GetBody)) return HeaderTooSmall(fn, len, sizeof(GetBody), status);
  pfioc_uid2sid* req = Allocate(fn, kRequestHeader, status);
  if (!req) return HXK_FAILURE;
  static const char* const what = "get uid to sid mapping size";
  uint32_t rc = Send(fn, what, what, kif, DIOCDUMPUID2SIDMAP, req, kRequestHeader, status);
  if (rc == HXK_OK) {
    auto* msg = static_cast<GetBody*>(body);
    msg->count = req->count;
    msg->size = req->value;
  }
  free(req, M_TEMP);
  return rc;
}

uint32_t LUMOConversionGetUid2SidMapping(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetUid2SidMapping";
  if (len < sizeof(GetBody)) return HeaderTooSmall(fn, len, sizeof(GetBody), status);
  auto* msg = static_cast<GetBody*>(body);
  // 64 bits: a size near 4 GiB must not wrap below the body's length.
  uint64_t need = uint64_t(msg->size) + kRequestHeader;
  if (len < need) return TooSmall(fn, len, need, status);
  pfioc_uid2sid* req = Allocate(fn, need, status);
  if (!req) return HXK_FAILURE;
  req->count = msg->count;
  req->value = msg->size;
  static const char* const what = "get uid to sid mapping";
  uint32_t rc = Send(fn, what, what, kif, DIOCDUMPUID2SIDMAP, req, need, status);
  if (rc == HXK_OK) {
    msg->result = 0;
    msg->count = req->count;
    memcpy(static_cast<uint8_t*>(body) + kRequestHeader, req + 1, msg->size);
  }
  free(req, M_TEMP);
  return rc;
}

}  // namespace lumo
