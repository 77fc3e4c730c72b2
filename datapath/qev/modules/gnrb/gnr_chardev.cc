// The character device "ozn_gnr": registration, poll on configuration
// changes, and the ioctl dispatcher that copies the argument record and the
// two buffers in and out around the command's checks and handler.
#include "gnr_dev.h"
#include "hxk/chardev.h"

namespace {

hxk_CharDev gnrCharDevHandle = nullptr;

HXK_ReturnStatus GNRCharDevOpen(hxk_CharDevFile*) { return HXK_OK; }
HXK_ReturnStatus GNRCharDevClose(hxk_CharDevFile*) { return HXK_OK; }
HXK_ReturnStatus GNRCharDevUnregCleanup(uint64_t) { return HXK_OK; }

// One change is reported once: the poll that sees it clears it.
HXK_ReturnStatus GNRCharDevPoll(hxk_CharDevFile*, uint32_t* events) {
  GnrWriteLock(gnrLifUpdateLock);
  *events = gnrLifUpdate ? HXK_POLL_IN : 0;
  gnrLifUpdate = 0;
  GnrWriteUnlock(gnrLifUpdateLock);
  return HXK_OK;
}

// The request, cut to its fixed size, and the zeroed response buffer.
HXK_ReturnStatus CopyIn(const GnrIoctlData& d, GnrDevCall* c) {
  if (d.dataInLen != 0) {
    if (d.dataInPtr == 0) return HXK_BAD_PARAM;
    c->inLen = d.dataInLen < GNR_REQUEST_LEN ? d.dataInLen : GNR_REQUEST_LEN;
    if ((c->in = static_cast<uint8_t*>(GNR_Alloc(c->inLen))) == nullptr) return HXK_NO_MEMORY;
    if (hxk_CopyFromUser(c->in, d.dataInPtr, c->inLen) != HXK_OK) return HXK_INVALID_ADDRESS;
  }
  if (d.dataOutLen != 0) {
    // Nothing answers with more; a larger buffer is a caller's mistake that
    // would otherwise be taken from the module heap.
    if (d.dataOutPtr == 0 || d.dataOutLen > GNR_RESPONSE_MAX) return HXK_BAD_PARAM;
    c->outLen = d.dataOutLen;
    if ((c->out = static_cast<uint8_t*>(GNR_Alloc(c->outLen))) == nullptr) return HXK_NO_MEMORY;
  }
  return HXK_OK;
}

HXK_ReturnStatus Run(uint32_t cmd, const GnrIoctlData& d, GnrDevCall* c) {
  HXK_ReturnStatus st = CopyIn(d, c);
  if (st != HXK_OK) return st;
  const GnrDevCommand* command = GnrDevCommandOf(cmd);
  if (command == nullptr) return HXK_INVALID_IOCTL;
  if ((st = GnrDevCheck(*command, *c)) != HXK_OK) return st;
  if (command->handler == nullptr) return HXK_NOT_SUPPORTED;
  return command->handler(c);
}

HXK_ReturnStatus GNRCharDevIoctl(hxk_CharDevFile*, uint32_t cmd, uint64_t userArg, int32_t* result) {
  GnrIoctlData d;
  HXK_ReturnStatus st = hxk_CopyFromUser(&d, userArg, sizeof d);
  if (st != HXK_OK) return st;
  GnrDevCall c{};
  st = Run(cmd, d, &c);
  if (st == HXK_OK) {
    if (c.out != nullptr && c.produced > 0) st = hxk_CopyToUser(d.dataOutPtr, c.out, c.produced);
    if (st == HXK_OK) {
      d.dataOutLen = c.out != nullptr ? c.produced : 0;
      hxk_CopyToUser(userArg, &d, sizeof d);
    }
  } else if (c.errTextLen > 0 && c.out != nullptr && c.outLen >= GNR_ERROR_TEXT_LEN) {
    hxk_CopyToUser(d.dataOutPtr, c.errText, c.errTextLen + 1);
  }
  GNR_Free(c.in);
  GNR_Free(c.out);
  if (result != nullptr) *result = st == HXK_OK ? 0 : -1;
  return st;
}

const hxk_CharDevOps charDevOps = {GNRCharDevOpen, GNRCharDevClose, GNRCharDevIoctl, GNRCharDevPoll};

}  // namespace

HXK_ReturnStatus GNR_CharDevActivate(uint8_t upgrade) {
  const char* name = upgrade ? GNR_DEVICE_UPGRADE_NAME : GNR_DEVICE_NAME;
  HXK_ReturnStatus st = hxk_CharDevRegister(gnrModuleID, name,
                                            &charDevOps, GNRCharDevUnregCleanup, 0, &gnrCharDevHandle);
  if (st != HXK_OK) {
    gnrCharDevHandle = nullptr;
    GNR_LOGST(2, st, "CP:Failed to register character device[%s] status: %s", name, hxk_StatusToString(st));
  }
  return st;
}

void GNR_CharDevDeactivate() {
  if (gnrCharDevHandle != nullptr) hxk_CharDevUnregister(gnrCharDevHandle);
  gnrCharDevHandle = nullptr;
}

void GnrSetLifUpdate() {
  GnrWriteLock(gnrLifUpdateLock);
  gnrLifUpdate = 1;
  if (gnrCharDevHandle != nullptr) hxk_CharDevWakePollers(gnrCharDevHandle);
  GnrWriteUnlock(gnrLifUpdateLock);
}
