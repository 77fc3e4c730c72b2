// Context pushed in from outside: values onto a live connection (command
// 74) and the addresses a domain name resolved to for the filter's VM
// (command 77).  Each body is checked whole first, every value copied into
// the engine's form, the lot handed over in one request, every copy freed
// after.
#include <cerrno>
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_addr.h"
#include "lumo2pf/lumo2pf_connections.h"
#include "lumo2pf/lumo2pf_tlv.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_fqdn.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

constexpr int kConfigMode = 2;
constexpr int kNoSidMapping = 87;

// Command 74 (68 bytes, the chain's head at 68 and its TLVs at 80):
//   0 u32 result (out: 0, or 70 for a user without a mapping) | 4 u32
//   operation | 8 connection [40] | 48 u32 tuple flag | 52 u64 id, 0 to use
//   the connection | 60 u32 attributes | 64 u32 chain size with its head.
//   Chain head: u32 unread | 72 u32 elements | 76 u32 their bytes.
struct __attribute__((packed)) ConnAttrBody {
  uint32_t result;
  uint32_t op;
  FWConnection_ conn;
  uint32_t tuple_flag;
  uint64_t id;
  uint32_t count;
  uint32_t chain_size;
};
static_assert(sizeof(ConnAttrBody) == 68);
struct __attribute__((packed)) ChainHead {
  uint32_t unread;
  uint32_t elements;
  uint32_t bytes;
};
static_assert(sizeof(ChainHead) == 12);

// The chain is whole and agrees with the attribute count; false with the
// status set, or true with `*empty` for a chain that carries nothing.
bool CheckChain(const char* fn, pfi_kif* kif, const ConnAttrBody* msg, uint32_t len, bool* empty,
                uint32_t* status) {
  *empty = false;
  if (uint64_t(len) < sizeof *msg + uint64_t(msg->chain_size)) {
    printf("%s: input buffer too small. buffer size : %u less than header size : %lu\n", fn, len,
           static_cast<unsigned long>(sizeof *msg));
    *status = kCmdBufferTooSmall;
    return false;
  }
  bool trace = LumoConversionTrace(kif);
  if (msg->chain_size == 0) {
    if (trace) printf("%s : empty input message\n", fn);
    return *empty = true;
  }
  if (msg->chain_size < sizeof(ChainHead)) {
    printf("%s : failed to find tlv chain header\n", fn);
    *status = kCmdBadMessage;
    return false;
  }
  auto* head = reinterpret_cast<const ChainHead*>(msg + 1);
  if (head->elements == 0 || head->bytes == 0) {
    if (trace) printf("%s : empty tlv chain\n", fn);
    return *empty = true;
  }
  uint32_t room = len - uint32_t(sizeof *msg + sizeof *head);
  if (head->bytes > room) {
    printf("%s : input buffer too small. buffer size : %u less than tlv chain size : %u\n", fn, len, head->bytes);
    *status = kCmdBufferTooSmall;
    return false;
  }
  if (head->elements != msg->count) {
    printf("%s : mismatch in number of tlvs and attributes (%u != %u)\n", fn, head->elements, msg->count);
    *status = kCmdBadMessage;
    return false;
  }
  return true;
}

// Each element into the next engine value, walking by its own length, never
// past the chain's bytes.
uint32_t ConvertChain(const char* fn, pfi_kif* kif, uint8_t* elems, uint32_t bytes, uint32_t count,
                      pfa_attr_desc* out, uint32_t* status) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    auto* tlv = reinterpret_cast<LumoMsgTlv*>(elems + at);
    if (bytes - at < sizeof *tlv || tlv->len > bytes - at - sizeof *tlv) {
      printf("%s : tlv %u runs past the chain\n", fn, i);
      *status = kCmdBadMessage;
      return HXK_FAILURE;
    }
    LumoEngineTlv e{};
    if (uint32_t rc = LUMOConvertFWtlv2pf_tlv(kif, tlv, &e)) {
      *status = kCmdBadMessage;
      return rc;
    }
    if (LumoConversionTrace(kif)) {
      printf("%s : tlv type %u length %u key %u\n", fn, unsigned(e.type), e.len, unsigned(pfa_value_key(e.value)));
    }
    out[i] = {e.type, e.kind, e.len, e.value};
    at += uint32_t(sizeof *tlv) + tlv->len;
  }
  return HXK_OK;
}

void FillKey(const pf_state_cmp_key& key, pfioc_state_attr* req) {
  req->hosts[0] = key.lan;
  req->hosts[1] = key.gwy;
  req->hosts[2] = key.ext;
  req->af = key.af;
  req->proto = key.proto;
  req->direction = key.direction;
}

uint32_t Send(const char* fn, pfi_kif* kif, pfioc_state_attr* req, size_t reqLen, ConnAttrBody* msg,
              uint32_t* status) {
  int error = pfioctl_buf(kif, DIOCSETSTATEATTR, req, reqLen, kConfigMode | PF_IOCTL_KERNEL_ADDRS);
  if (error == 0) {
    msg->result = 0;
    return HXK_OK;
  }
  if (error == kNoSidMapping) {
    if (LumoConversionTrace(kif)) printf("%s : failed to find user id to sid mapping\n", fn);
    msg->result = kCmdNoSidMapping;
    *status = kCmdNoSidMapping;
    return HXK_OK;
  }
  printf("%s: failed to set connection attributes\n", fn);
  *status = LumoEngineStatus(error, kCmdInternalError);
  return HXK_FAILURE;
}

// Command 77 (8 bytes, then the domain's TLV, then the addresses): u32
//   addresses | 4 u32 bytes after these 8.  Address: u32 time to live (s) |
//   4 the address [144].
struct __attribute__((packed)) DomainBody {
  uint32_t count;
  uint32_t size;
};
struct __attribute__((packed)) DomainAddr {
  uint32_t ttl;
  LumoAddress addr;
};
static_assert(sizeof(DomainAddr) == 148);

// The body holds its head, the domain element and exactly its addresses.
bool CheckDomainBody(const char* fn, pfi_kif* kif, const DomainBody* msg, uint32_t len, bool* empty,
                     uint32_t* status) {
  *empty = false;
  if (uint64_t(len) < sizeof *msg + uint64_t(msg->size)) {
    printf("%s : input buffer too small. Buffer size : %u expected size : ( %lu + %u)\n", fn, len,
           static_cast<unsigned long>(sizeof *msg), msg->size);
    *status = kCmdBufferTooSmall;
    return false;
  }
  if (msg->size == 0) {
    if (LumoConversionTrace(kif)) printf("%s : empty input message\n", fn);
    return *empty = true;
  }
  const auto* tlv = reinterpret_cast<const LumoMsgTlv*>(msg + 1);
  uint64_t head = sizeof *msg + sizeof *tlv;
  if (len < head || uint64_t(len) - head < tlv->len ||
      uint64_t(len) - head - tlv->len != uint64_t(msg->count) * sizeof(DomainAddr)) {
    printf("%s : buffer too small\n", fn);
    *status = kCmdBufferTooSmall;
    return false;
  }
  return true;
}

// Each address with its time to live into the request's entries.
uint32_t ConvertDomainAddrs(pfi_kif* kif, const DomainAddr* in, uint32_t n, pfioc_domain_addr* out,
                            uint32_t* status) {
  for (uint32_t i = 0; i < n; ++i) {
    pf_addr_wrap w{};
    uint8_t af = 0;
    LumoAddress a = in[i].addr;
    if (LUMOConvertMsgToAddrWrap(kif, &a, &w, &af) != HXK_OK) {
      *status = kCmdBadMessage;
      return HXK_FAILURE;
    }
    out[i].af = af;
    out[i].ttl = in[i].ttl;
    static_assert(sizeof w.v.a <= sizeof out[i].addr + sizeof out[i].rest);
    memcpy(&out[i].addr, &w.v.a, sizeof w.v.a);
  }
  return HXK_OK;
}

}  // namespace

uint32_t LUMOConversionAddDomain2IPMapping(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionAddDomain2IPMapping";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    auto* msg = static_cast<DomainBody*>(body);
    bool empty;
    if (!CheckDomainBody(fn, kif, msg, len, &empty, status)) return HXK_FAILURE;
    if (empty) return HXK_OK;
    size_t reqLen = sizeof(pfioc_domain_map) + size_t(msg->count) * sizeof(pfioc_domain_addr);
    auto* req = static_cast<pfioc_domain_map*>(malloc(reqLen, M_TEMP, M_NOWAIT | M_ZERO));
    if (!req) {
      printf("%s: failed to allocate buffer of size : %u\n", fn, unsigned(reqLen));
      *status = kCmdOutOfMemory;
      return HXK_FAILURE;
    }
    req->count = msg->count;
    auto* tlv = reinterpret_cast<LumoMsgTlv*>(msg + 1);
    LumoEngineTlv domain{};
    uint32_t rc = LUMOConvertFWtlv2pf_tlv(kif, tlv, &domain);
    if (rc != HXK_OK) *status = kCmdBadMessage;
    req->type = domain.type;
    req->kind = domain.kind;
    req->value_len = domain.len;
    req->value = reinterpret_cast<uint64_t>(domain.value);
    auto* addrs = reinterpret_cast<const DomainAddr*>(reinterpret_cast<const uint8_t*>(tlv + 1) + tlv->len);
    if (rc == HXK_OK) rc = ConvertDomainAddrs(kif, addrs, msg->count, reinterpret_cast<pfioc_domain_addr*>(req + 1), status);
    if (rc == HXK_OK) {
      if (int error = pfioctl_buf(kif, DIOCADDDOMAIN2IPMAP, req, reqLen, kConfigMode | PF_IOCTL_KERNEL_ADDRS)) {
        printf("%s: failed to add domain to ip mapping: %d\n", fn, error);
        *status = LumoEngineStatus(error, kCmdBadState);
        rc = HXK_FAILURE;
      }
    }
    LUMOFree(domain.value);
    free(req, M_TEMP);
    return rc;
  });
}

uint32_t LUMOConversionSetConnAttr(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionSetConnAttr";
  return LumoConversionTraced(kif, fn, [&]() -> uint32_t {
    auto* msg = static_cast<ConnAttrBody*>(body);
    bool empty;
    if (!CheckChain(fn, kif, msg, len, &empty, status)) return HXK_FAILURE;
    if (empty) return HXK_OK;
    auto* head = reinterpret_cast<ChainHead*>(msg + 1);
    size_t reqLen = sizeof(pfioc_state_attr) + size_t(msg->count) * sizeof(pfa_attr_desc);
    auto* req = static_cast<pfioc_state_attr*>(malloc(reqLen, M_TEMP, M_NOWAIT | M_ZERO));
    if (!req) {
      printf("%s: failed to allocate buffer of size : %u\n", fn, unsigned(reqLen));
      *status = kCmdOutOfMemory;
      return HXK_FAILURE;
    }
    req->lookup = msg->tuple_flag;
    req->id = msg->id;
    req->op = msg->op;
    req->count = msg->count;
    auto* values = reinterpret_cast<pfa_attr_desc*>(req + 1);
    uint32_t rc = HXK_OK;
    pf_state_cmp_key key{};
    FWConnection_ conn = msg->conn;
    if (msg->id == 0 && LUMOConvertFWConnToPfStateCmp(&conn, &key) != 0) {
      *status = kCmdBadMessage;
      rc = HXK_FAILURE;
    }
    FillKey(key, req);
    if (rc == HXK_OK) rc = ConvertChain(fn, kif, reinterpret_cast<uint8_t*>(head + 1), head->bytes, msg->count, values, status);
    if (rc == HXK_OK) rc = Send(fn, kif, req, reqLen, msg, status);
    for (uint32_t i = 0; i < msg->count; ++i) LUMOFree(const_cast<uint8_t*>(values[i].value));
    free(req, M_TEMP);
    return rc;
  });
}

}  // namespace lumo
