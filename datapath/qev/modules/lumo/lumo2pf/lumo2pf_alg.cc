// The application gateways of a filter and the connections they expect,
// reshaped from the engine's records into the library's smaller ones.  The
// engine's expected-connection records grew with the export version, so
// they are walked by the size the filter's version gives.
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_readouts.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

constexpr int kConfigMode = 2;
constexpr uint32_t kHeaderLen = 8;
constexpr uint32_t kEngineAlgLen = 72;
constexpr uint32_t kEnginePortLen = 72, kEnginePortLenLong = 80;
constexpr uint32_t kLongPortsFrom = 500;  // export versions 500 and later

// Bodies of 47 and 48, and the engine's request: u32 size of the records
// (body) or records filled (request) | u32 records (body) or their total
// (request) | records from 8.
struct __attribute__((packed)) AlgHead {
  uint32_t first;
  uint32_t second;
};

// Command 47's record (6 bytes): kind | family | u16 port | direction |
// transport.
struct __attribute__((packed)) AlgRecord {
  uint8_t kind;
  uint8_t af;
  uint16_t port;
  uint8_t dir;
  uint8_t transport;
};
static_assert(sizeof(AlgRecord) == 6);

// Command 48's record (40 bytes): zero [16] | 16 u16 destination port | 18
// u16 port | 20 bits: 0 engine flag, 1 active, 2-7 family | 21 protocol |
// 22 direction | 23 kind | 24 u32 references | 28 u32 age | 32 u64 control
// connection id.
struct __attribute__((packed)) AlgPortRecord {
  uint8_t zero[16];
  uint16_t dport;
  uint16_t port;
  uint8_t bits;
  uint8_t proto;
  uint8_t dir;
  uint8_t kind;
  uint32_t refs;
  uint32_t age;
  uint64_t ctrl_id;
};
static_assert(sizeof(AlgPortRecord) == 40);

// Where the fields sit in the engine's records.
struct AlgAt {
  static constexpr size_t kPort = 16, kAf = 18, kDir = 19, kTransport = 20, kKind = 56;
};
struct PortAt {
  static constexpr size_t kDport = 16, kAf = 18, kProto = 19, kDir = 20, kRefs = 56, kAge = 60, kPort = 64,
                          kFlag = 66, kActive = 67, kKind = 68, kCtrlId = 72;
};

template <typename T>
T Read(const uint8_t* rec, size_t at) {
  T v;
  memcpy(&v, rec + at, sizeof v);
  return v;
}

void ToAlg(const uint8_t* e, AlgRecord* out) {
  out->kind = uint8_t(Read<uint32_t>(e, AlgAt::kKind));
  out->af = e[AlgAt::kAf];
  out->port = Read<uint16_t>(e, AlgAt::kPort);
  out->dir = e[AlgAt::kDir];
  out->transport = e[AlgAt::kTransport];
}

void ToAlgPort(const uint8_t* e, bool long_form, AlgPortRecord* out) {
  memset(out, 0, sizeof *out);
  out->dport = Read<uint16_t>(e, PortAt::kDport);
  out->port = Read<uint16_t>(e, PortAt::kPort);
  out->bits = uint8_t((e[PortAt::kFlag] & 1u) | (e[PortAt::kActive] & 1u) << 1 | e[PortAt::kAf] << 2);
  out->proto = e[PortAt::kProto];
  out->dir = e[PortAt::kDir];
  out->refs = Read<uint32_t>(e, PortAt::kRefs);
  out->age = Read<uint32_t>(e, PortAt::kAge);
  if (long_form) {
    out->kind = e[PortAt::kKind];
    out->ctrl_id = Read<uint64_t>(e, PortAt::kCtrlId);
  }
}

struct AlgKind {
  const char* fn;
  uint32_t cmd;
  uint32_t recLen;     // the library's record
  uint32_t engineLen;  // room per record in the request
  const char* failure;
  const char* traced;
};

uint32_t ReadAlgs(const AlgKind& k, pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  auto* msg = static_cast<AlgHead*>(body);
  uint32_t n = msg->second;
  if (n != 0 && uint64_t(msg->first) != uint64_t(n) * k.recLen) {
    printf("%s: Input buffer size mismatch in retrieval of alg records\n", k.fn);
    *status = kCmdInvalidArgument;
    return HXK_FAILURE;
  }
  // The records are written into the body: it must hold them.
  if (LUMOCheckObjArraySize(len, kHeaderLen, k.recLen, n, status) != HXK_OK) return HXK_FAILURE;
  if (n == 0) msg->first = k.recLen;
  uint64_t reqLen = kHeaderLen + uint64_t(n) * k.engineLen;
  auto* req = static_cast<uint8_t*>(malloc(size_t(reqLen), M_TEMP, M_NOWAIT | M_ZERO));
  if (!req) {
    printf("%s: out of memory\n", k.fn);
    return HXK_NO_MEMORY;
  }
  auto* head = reinterpret_cast<AlgHead*>(req);
  head->first = n;
  int error = pfioctl_buf(kif, k.cmd, req, size_t(reqLen), kConfigMode);
  if (error) {
    free(req, M_TEMP);
    printf("%s: %s: %d\n", k.fn, k.failure, error);
    *status = LumoEngineStatus(error, kCmdBadUpdate);
    return HXK_FAILURE;
  }
  uint32_t filled = head->first < n ? head->first : n;
  msg->second = n ? filled : head->second;
  if (LumoConversionTrace(kif)) printf("%s: %s: %d\n", k.fn, k.traced, int(msg->second));
  uint8_t* out = static_cast<uint8_t*>(body) + kHeaderLen;
  if (k.cmd == DIOCGETALGS) {
    for (uint32_t i = 0; i < filled; ++i) {
      ToAlg(req + kHeaderLen + size_t(i) * kEngineAlgLen, reinterpret_cast<AlgRecord*>(out) + i);
    }
  } else {
    bool long_form = kif->export_version >= kLongPortsFrom;
    size_t stride = long_form ? kEnginePortLenLong : kEnginePortLen;
    for (uint32_t i = 0; i < filled; ++i) {
      ToAlgPort(req + kHeaderLen + i * stride, long_form, reinterpret_cast<AlgPortRecord*>(out) + i);
    }
  }
  free(req, M_TEMP);
  return HXK_OK;
}

}  // namespace

uint32_t LUMOConversionGetAlgInfo(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const AlgKind k{"LUMOConversionGetAlgInfo", DIOCGETALGS, sizeof(AlgRecord), kEngineAlgLen,
                         "Failed to get algs", "Got count of algs"};
  return LumoConversionTraced(kif, k.fn, [&] { return ReadAlgs(k, kif, body, len, status); });
}

uint32_t LUMOConversionGetAlgPortInfo(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const AlgKind k{"LUMOConversionGetAlgPortInfo", DIOCGETALGPORTS, sizeof(AlgPortRecord), kEnginePortLenLong,
                         "Failed to get alg port count", "Got count of alg ports"};
  return LumoConversionTraced(kif, k.fn, [&] { return ReadAlgs(k, kif, body, len, status); });
}

}  // namespace lumo
