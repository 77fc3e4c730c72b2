// One table decides which commands exist and how long their bodies must be;
// handlers never see a command the table did not pass.
#include "lumo2pf/lumo2pf.h"

#include "hxk/status.h"
#include "lumo_pf/pf_glue.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

uint32_t LUMOToPFIoctl(pf_filter_glue* glue, uint32_t command, void* body, uint32_t len, uint32_t* status) {
  static const char* const fn = "LUMOToPFIoctl";
  pfi_kif* kif = glue ? PFKif(glue) : pfi_all;
  *status = kCmdOk;
  if (command == 0 || command >= kLumoConversionCommands) {
    printf("%s: invalid command %u\n", fn, command);
    *status = kCmdBadMessage;
    return HXK_FAILURE;
  }
  const LumoConversionOp& op = g_lumo2pf_ops[command];
  if (len < op.minLength) {
    printf("%s: cmd %u (%s) expects %u bytes but only gets %u bytes.\n", fn, command, op.name, op.minLength, len);
    *status = kCmdBufferTooSmall;
    return HXK_FAILURE;
  }
  if (!op.handler) {
    printf("%s: cmd %u (%s) has no handler\n", fn, command, op.name);
    *status = kCmdNotSupported;
    return HXK_FAILURE;
  }
  uint32_t rc = op.handler(kif ? kif : pfi_all, body, len, status);
  if (rc != HXK_OK) return rc;
  *status = kCmdOk;
  return HXK_OK;
}

uint32_t LUMOCheckObjArraySize(uint32_t len, uint32_t headerLen, uint32_t elemLen, uint32_t count,
                               uint32_t* status) {
  static const char* const fn = "LUMOCheckObjArraySize";
  uint32_t product = count * elemLen;
  if (elemLen != 0 && product / elemLen != count) {
    printf("%s: %d objects of size %d is too large\n", fn, int(count), int(elemLen));
    *status = kCmdIntegerTooLarge;
    return HXK_FAILURE;
  }
  uint32_t total = headerLen + product;
  if (total <= product && headerLen != 0) {
    printf("%s: %d objects of size %d plus header is too large\n", fn, int(count), int(elemLen));
    *status = kCmdIntegerTooLarge;
    return HXK_FAILURE;
  }
  if (len < total) {
    printf("%s: message of %d bytes is smaller than %d objects of size %d\n", fn, int(len), int(count),
           int(elemLen));
    *status = kCmdBufferTooSmall;
    return HXK_FAILURE;
  }
  return HXK_OK;
}

uint32_t LUMOConversionNotSupported(pfi_kif*, void*, uint32_t, uint32_t* status) {
  *status = kCmdNotSupported;
  return HXK_FAILURE;
}

// The connection-info reads are refused without a status: the reply carries
// 0 beside the failed result, which the library reads as "no answer".
uint32_t LUMOConversionRefused(pfi_kif*, void*, uint32_t, uint32_t*) { return HXK_FAILURE; }

}  // namespace lumo
