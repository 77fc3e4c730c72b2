// Reading an address set back: the engine's table entries as message
// addresses, with their validity or their statistics; a container's entries
// as attribute values.
#include "lumo2pf/lumo2pf_addrset.h"

#include <cstring>

#include "lumo2pf/lumo2pf_tlv.h"

#include "hxk/status.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// What differs between the three reads, down to their log lines.
struct SetRead {
  const char* fn;
  uint32_t cmd;
  int32_t esize;
  int32_t flags;
  const char* tooLarge;
  const char* engineFailed;
  const char* tooMany;
  const char* idTooLong = "%s: addrset id %.38s is too long";
  uint32_t otherwise = kCmdNoAddress;  // for engine errors without a name
};

uint32_t Refuse(const char* fn, const char* what, uint32_t value, uint32_t code, uint32_t* status) {
  printf(what, fn, value);
  *status = code;
  return HXK_FAILURE;
}

// The checks before any request, then the request itself: on success `*out`
// holds the set's entries, no more than `capacity`, for the caller to free.
uint32_t ReadSet(pfi_kif* kif, const SetRead& r, const char* id, uint32_t capacity, uint32_t position,
                 pfioc_table** out, uint32_t* status) {
  if (!LumoIdFits(id, kLumoAddrSetIdLen)) {
    printf(r.idTooLong, r.fn, id);
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  if (position != 0) {
    return Refuse(r.fn, "%s: getting address by position (%d) is not supported!\n", position, kCmdKernelUnsupported,
                  status);
  }
  if (capacity == 0) return Refuse(r.fn, "%s: Number of address to return cannot be zero!\n", 0, kCmdBadMessage, status);
  uint64_t room = uint64_t(capacity) * uint32_t(r.esize);
  if (room > UINT32_MAX - sizeof(pfioc_table)) return Refuse(r.fn, r.tooLarge, capacity, kCmdIntegerTooLarge, status);
  uint32_t len = uint32_t(sizeof(pfioc_table) + room);
  auto* io = static_cast<pfioc_table*>(malloc(len, M_TEMP, M_NOWAIT | M_ZERO));
  if (!io) return HXK_NO_MEMORY;
  hxk_Strlcpy(io->pfrio_table.pfrt_name, id, kLumoAddrSetIdLen);
  io->pfrio_esize = r.esize;
  io->pfrio_size = int32_t(capacity);
  io->pfrio_flags = r.flags;
  uint32_t rc = HXK_OK;
  if (int err = pfioctl_buf(kif, r.cmd, io, len, 0)) {
    printf(r.engineFailed, r.fn, err);
    *status = LumoEngineStatus(err, r.otherwise);
    rc = HXK_FAILURE;
  } else if (uint32_t(io->pfrio_size) > capacity) {
    // The engine gives the true size without filling: the caller asks again.
    printf(r.tooMany, r.fn, int(capacity), io->pfrio_size);
    *status = kCmdBufferTooSmall;
    rc = HXK_FAILURE;
  }
  if (rc != HXK_OK) {
    free(io, M_TEMP);
    return rc;
  }
  *out = io;
  return HXK_OK;
}

// Each entry through `convert` (entry, record index), counting what it wrote.
template <typename Entry, typename Convert>
uint32_t ConvertEntries(pfioc_table* io, uint32_t* count, uint32_t* status, Convert convert) {
  const auto* entries = static_cast<const Entry*>(pfioc_table_elements(io));
  for (int32_t i = 0; i < io->pfrio_size; ++i) {
    if (uint32_t rc = convert(entries[i], uint32_t(i))) {
      *status = kCmdBadState;
      return rc;
    }
    ++*count;
  }
  return HXK_OK;
}

// One read whole: the body's room checked, the set read, each entry
// converted into the body's records; the commit time and generation go back
// where the body has room for them.
template <typename Entry, typename Record, typename Body, typename Convert>
uint32_t ReadInto(pfi_kif* kif, const SetRead& r, Body* b, uint32_t len, uint32_t* status, Convert convert) {
  b->count = 0;
  if (LUMOCheckObjArraySize(len, sizeof *b, sizeof(Record), b->capacity, status)) return HXK_FAILURE;
  pfioc_table* io = nullptr;
  if (uint32_t rc = ReadSet(kif, r, b->id, b->capacity, b->position, &io, status)) return rc;
  uint32_t written = 0;
  uint32_t rc = ConvertEntries<Entry>(io, &written, status, convert);
  b->count = written;
  if constexpr (requires { b->gen; }) {
    b->realized = io->pfrio_info1;
    b->gen = io->pfrio_info2;
  }
  free(io, M_TEMP);
  return rc;
}

}  // namespace

uint32_t LUMOConversionGetAddressOfAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const SetRead kRead{"LUMOConversionGetAddressOfAddrSet",      DIOCRGETADDRS, sizeof(pfr_addr), 0,
                             "%s: number of address is too large: %u!\n", "%s: cannot get address: %d\n",
                             "%s: There are more than %d addresses (%d). Please try again\n"};
  auto* b = static_cast<LumoAddrSetAddrsBody*>(body);
  return ReadInto<pfr_addr, LumoAddress>(kif, kRead, b, len, status, [&](const pfr_addr& e, uint32_t i) {
    memset(&b->addrs[i], 0, sizeof b->addrs[i]);
    return LUMOConvertAddressToMsg(kif, &e, &b->addrs[i]);
  });
}

uint32_t LUMOConversionGetAddrValidOfAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const SetRead kRead{"LUMOConversionGetAddrValidOfAddrSet",     DIOCRGETADDRVALID, sizeof(pfr_addrvalid), 0,
                             "%s: number of addresses is too large: %u!\n", "%s: cannot get address: %d\n",
                             "%s: There are more than %d addresses (%d). Please try again.\n"};
  auto* b = static_cast<LumoAddrSetValidBody*>(body);
  return ReadInto<pfr_addrvalid, LumoAddrValid>(kif, kRead, b, len, status, [&](const pfr_addrvalid& e, uint32_t i) {
    memset(&b->addrs[i], 0, sizeof b->addrs[i]);
    b->addrs[i].valid = e.valid;
    return LUMOConvertAddressToMsg(kif, &e.a, &b->addrs[i].addr);
  });
}

uint32_t LUMOConversionGetAddressStatOfAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const SetRead kRead{"LUMOConversionGetAddressStatOfAddrSet",   DIOCRGETASTATS, sizeof(pfr_astats), 0,
                             "%s: number of address is too large: %u!\n", "%s: cannot get stats: %d\n",
                             "%s: There are more than %d stats (%d). Please try again.\n"};
  auto* b = static_cast<LumoAddrSetStatBody*>(body);
  SetRead read = kRead;
  if (b->clear) read.flags = PFR_FLAG_CLSTATS;
  uint64_t now = uint64_t(pf_time_second());
  return ReadInto<pfr_astats, LumoAddrStat>(kif, read, b, len, status, [&](const pfr_astats& e, uint32_t i) {
    LumoAddrStat& s = b->stats[i];
    memcpy(s.packets, e.pfras_packets, sizeof s.packets);
    memcpy(s.bytes, e.pfras_bytes, sizeof s.bytes);
    s.tcpConnections = e.tcp_conn_cur;
    s.tcpConnectionsPeak = e.tcp_conn_max;
    s.age = now - e.pfras_tzero;
    return uint32_t(HXK_OK);
  });
}

namespace {

constexpr const char* kElementsFn = "LUMOConversionGetElementsOfContainer";
constexpr uint32_t kElementsAt = sizeof(LumoContainerBody) + sizeof(LumoTlvChain);

uint32_t TooSmall(unsigned long want, uint32_t room, uint32_t* status) {
  printf("%s: message buffer is too small: expected %lu, set %u\n", kElementsFn, want, room);
  *status = kCmdBufferTooSmall;
  return HXK_FAILURE;
}

uint32_t BadElement(const char* what, uint32_t rc, uint32_t* status) {
  printf(what, kElementsFn);
  *status = kCmdBadState;
  return rc;
}

// One stored element as a message TLV at `out`, `room` bytes left there.
// The value's own length must be the element's before anything is copied.
uint32_t WriteElement(pfi_kif* kif, const pfr_addr& e, uint8_t* out, uint32_t room, uint32_t* status) {
  const auto& tlv = e.pfra_u.tlv;
  if (room < sizeof(LumoMsgTlv)) return TooSmall(sizeof(LumoMsgTlv), room, status);
  // An address entry's bytes are no pointer: a set read as a container is
  // refused before its value is followed.
  if (e.pfra_af != PF_AF_TLV) return BadElement("%s: invalid tlv)\n", HXK_BAD_PARAM, status);
  if (!tlv.value) return BadElement("%s: tlv value is null\n", HXK_BAD_PARAM, status);
  if (tlv.len > room - sizeof(LumoMsgTlv)) {
    printf("%s: FW tlv size %u is smaller than required size %u\n", kElementsFn, room, tlv.len + 8);
    *status = kCmdBadState;
    return HXK_BAD_PARAM;
  }
  if (tlv.type != kLumoEngineTlvAttrValue) {
    printf("%s: invalid tlv type (%d)", kElementsFn, int(tlv.type));
    *status = kCmdBadState;
    return HXK_FAILURE;
  }
  uint32_t own = 0;
  if (tlv.len >= sizeof own + 4) memcpy(&own, tlv.value + 4, sizeof own);
  if (own != tlv.len) return BadElement("%s: size error while writing tlv element\n", HXK_FAILURE, status);
  LumoMsgTlv head{tlv.field, kLumoMsgTlvAttrValue, tlv.len};
  memcpy(out, &head, sizeof head);
  memcpy(out + sizeof head, tlv.value, tlv.len);
  if (!LUMOValidateFWAttrValue(kif, out + sizeof head, tlv.len)) {
    return BadElement("%s: failed to convert pf attr value to fw attr value\n", HXK_FAILURE, status);
  }
  return HXK_OK;
}

uint32_t WriteElements(pfi_kif* kif, pfioc_table* io, LumoContainerBody* b, uint32_t len, uint32_t* status) {
  if (len < kElementsAt) return TooSmall(kElementsAt, len, status);
  LumoTlvChain chain{0, uint32_t(io->pfrio_size), io->pfrio_table.pfrt_content_size - uint32_t(sizeof chain)};
  auto* at = reinterpret_cast<uint8_t*>(b) + sizeof *b;
  memcpy(at + offsetof(LumoTlvChain, count), &chain.count, sizeof chain.count);
  memcpy(at + offsetof(LumoTlvChain, size), &chain.size, sizeof chain.size);
  uint8_t* out = reinterpret_cast<uint8_t*>(b) + kElementsAt;
  uint32_t room = len - kElementsAt;
  const auto* entries = static_cast<const pfr_addr*>(pfioc_table_elements(io));
  for (int32_t i = 0; i < io->pfrio_size; ++i) {
    if (uint32_t rc = WriteElement(kif, entries[i], out, room, status)) return rc;
    uint32_t used = uint32_t(sizeof(LumoMsgTlv)) + entries[i].pfra_u.tlv.len;
    out += used;
    room -= used;
    ++b->count;
  }
  return HXK_OK;
}

}  // namespace

uint32_t LUMOConversionGetElementsOfContainer(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const SetRead kRead{kElementsFn,
                             DIOCRGETADDRS,
                             sizeof(pfr_addr),
                             0,
                             "%s: number of elements is too large: %u!\n",
                             "%s: cannot get elements: %d\n",
                             "%s: There are more than %d elements (%d). Please try again\n",
                             "%s: container id %.38s is too long",
                             kCmdBadState};
  auto* b = static_cast<LumoContainerBody*>(body);
  b->count = 0;
  pfioc_table* io = nullptr;
  if (uint32_t rc = ReadSet(kif, kRead, b->id, b->capacity, 0, &io, status)) return rc;
  uint32_t rc = WriteElements(kif, io, b, len, status);
  b->realized = io->pfrio_info1;
  free(io, M_TEMP);
  return rc;
}

}  // namespace lumo
