// Reading an address set back: the engine's table entries as message
// addresses, with their validity or their statistics.
#include "lumo2pf/lumo2pf_addrset.h"

#include <cstring>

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
    printf("%s: addrset id %.38s is too long", r.fn, id);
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
    *status = LumoEngineStatus(err, kCmdNoAddress);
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

}  // namespace lumo
