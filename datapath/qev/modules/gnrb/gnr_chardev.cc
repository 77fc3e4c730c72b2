// The character device "ozn_gnr": registration, poll on configuration
// changes, and the ioctl dispatcher that copies the argument record and the
// two buffers in and out around the command's checks and handler.
#include "gnr_dev.h"
#include "hxk/chardev.h"

#include <sanitizer/asan_interface.h>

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

// A request always fits the call's own buffer, and so does an answer up to
// this size: the module heap's bookkeeping for them cost more than a
// small command's own work. Larger answers come from the heap as before.
constexpr uint32_t kSmallAnswer = 1024;

// Under the address sanitizer, the bytes past what a call uses of its
// buffers are unreadable while it runs, as past a heap block of that size.
struct CallBuffers {
  alignas(8) uint8_t in[GNR_REQUEST_LEN];
  alignas(8) uint8_t out[kSmallAnswer];
  CallBuffers() = default;
  CallBuffers(const CallBuffers&) = delete;
  CallBuffers& operator=(const CallBuffers&) = delete;
  ~CallBuffers() {
    ASAN_UNPOISON_MEMORY_REGION(in, sizeof in);
    ASAN_UNPOISON_MEMORY_REGION(out, sizeof out);
  }
  static void Use(uint8_t* buf, uint32_t used, uint32_t size) { ASAN_POISON_MEMORY_REGION(buf + used, size - used); }
};

// The request, cut to its fixed size, and the zeroed response buffer.
HXK_ReturnStatus CopyIn(const GnrIoctlData& d, GnrDevCall* c, CallBuffers* bufs) {
  if (d.dataInLen != 0) {
    if (d.dataInPtr == 0) return HXK_BAD_PARAM;
    c->inLen = d.dataInLen < GNR_REQUEST_LEN ? d.dataInLen : GNR_REQUEST_LEN;
    c->in = bufs->in;
    CallBuffers::Use(bufs->in, c->inLen, GNR_REQUEST_LEN);
    if (hxk_CopyFromUser(c->in, d.dataInPtr, c->inLen) != HXK_OK) return HXK_INVALID_ADDRESS;
  }
  if (d.dataOutLen != 0) {
    // Nothing answers with more; a larger buffer is a caller's mistake that
    // would otherwise be taken from the module heap.
    if (d.dataOutPtr == 0 || d.dataOutLen > GNR_RESPONSE_MAX) return HXK_BAD_PARAM;
    c->outLen = d.dataOutLen;
    if (c->outLen <= kSmallAnswer) {
      c->out = bufs->out;
      std::memset(c->out, 0, c->outLen);
      CallBuffers::Use(bufs->out, c->outLen, kSmallAnswer);
    } else if ((c->out = static_cast<uint8_t*>(GNR_Alloc(c->outLen))) == nullptr) {
      return HXK_NO_MEMORY;
    }
  }
  return HXK_OK;
}

HXK_ReturnStatus Run(uint32_t cmd, const GnrIoctlData& d, GnrDevCall* c, CallBuffers* bufs) {
  HXK_ReturnStatus st = CopyIn(d, c, bufs);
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
  CallBuffers bufs;
  st = Run(cmd, d, &c, &bufs);
  if (st == HXK_OK) {
    if (c.out != nullptr && c.produced > 0) st = hxk_CopyToUser(d.dataOutPtr, c.out, c.produced);
    if (st == HXK_OK) {
      d.dataOutLen = c.out != nullptr ? c.produced : 0;
      hxk_CopyToUser(userArg, &d, sizeof d);
    }
  } else if (c.errTextLen > 0 && c.out != nullptr && c.outLen >= GNR_ERROR_TEXT_LEN) {
    hxk_CopyToUser(d.dataOutPtr, c.errText, c.errTextLen + 1);
  }
  if (c.out != bufs.out) GNR_Free(c.out);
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
