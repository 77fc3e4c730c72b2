// Reading an address set back: the engine's table entries as message
// addresses, with the time and generation the set was last committed at.
#include "lumo2pf/lumo2pf_addrset.h"

#include <cstring>

#include "hxk/status.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

uint32_t Refuse(const char* fn, const char* what, uint32_t value, uint32_t code, uint32_t* status) {
  printf(what, fn, value);
  *status = code;
  return HXK_FAILURE;
}

}  // namespace

uint32_t LUMOConversionGetAddressOfAddrSet(pfi_kif* kif, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetAddressOfAddrSet";
  auto* b = static_cast<LumoAddrSetAddrsBody*>(body);
  b->count = 0;
  if (LUMOCheckObjArraySize(len, sizeof *b, sizeof(LumoAddress), b->capacity, status)) return HXK_FAILURE;
  if (!LumoIdFits(b->id, kLumoAddrSetIdLen)) {
    printf("%s: addrset id %.38s is too long", fn, b->id);
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  if (b->position != 0) {
    return Refuse(fn, "%s: getting address by position (%d) is not supported!\n", b->position, kCmdKernelUnsupported,
                  status);
  }
  if (b->capacity == 0) return Refuse(fn, "%s: Number of address to return cannot be zero!\n", 0, kCmdBadMessage, status);
  uint64_t room = uint64_t(b->capacity) * sizeof(pfr_addr);
  if (room > UINT32_MAX - sizeof(pfioc_table)) {
    return Refuse(fn, "%s: number of address is too large: %u!\n", b->capacity, kCmdIntegerTooLarge, status);
  }
  uint32_t rqLen = uint32_t(sizeof(pfioc_table) + room);
  auto* io = static_cast<pfioc_table*>(malloc(rqLen, M_TEMP, M_NOWAIT | M_ZERO));
  if (!io) return HXK_NO_MEMORY;
  hxk_Strlcpy(io->pfrio_table.pfrt_name, b->id, kLumoAddrSetIdLen);
  io->pfrio_esize = sizeof(pfr_addr);
  io->pfrio_size = int32_t(b->capacity);
  uint32_t rc = HXK_OK;
  if (int err = pfioctl_buf(kif, DIOCRGETADDRS, io, rqLen, 0)) {
    printf("%s: cannot get address: %d\n", fn, err);
    *status = LumoEngineStatus(err, kCmdNoAddress);
    rc = HXK_FAILURE;
  } else if (uint32_t(io->pfrio_size) > b->capacity) {
    // The engine gives the true size without filling: the caller asks again.
    printf("%s: There are more than %d addresses (%d). Please try again\n", fn, int(b->capacity), io->pfrio_size);
    *status = kCmdBufferTooSmall;
    rc = HXK_FAILURE;
  } else {
    const auto* entries = static_cast<const pfr_addr*>(pfioc_table_elements(io));
    for (int32_t i = 0; rc == HXK_OK && i < io->pfrio_size; ++i) {
      memset(&b->addrs[i], 0, sizeof b->addrs[i]);
      rc = LUMOConvertAddressToMsg(kif, &entries[i], &b->addrs[i]);
      if (rc == HXK_OK) {
        ++b->count;
      } else {
        *status = kCmdBadState;
      }
    }
    b->realized = io->pfrio_info1;
    b->gen = io->pfrio_info2;
  }
  free(io, M_TEMP);
  return rc;
}

}  // namespace lumo
