// The service-insertion device's command table and its changing commands:
// chain and NSH records set (2, 3) and deleted (4, 5), service paths failed
// and unfailed (10). Every record batch is copied in whole, after its count
// and size are checked against each other, before a table sees it.
#include <cstring>

#include "hxk/chardev.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_class.h"
#include "lumo_si_internal.h"
#include "lumo_si_ioctl.h"

namespace lumo {

namespace {

// The lines of one set or delete command, by the step that refused it.
struct BatchTexts {
  const char* nullArg;
  const char* length;
  const char* copy;
  const char* count;
  // Gets two sizes in the chain command and a status string in the other set commands; a delete
  // does not reach this step.
  const char* size;  // set commands only
  // Printed as plain text for a delete; for a set it takes the status string, the count and the
  // size.
  const char* overflow;
  const char* memory;
  const char* records;
};

using BatchApply = HXK_ReturnStatus (*)(const void* records, uint32_t count, uint32_t size);

// Copies the request of `reqLen` bytes in and the `count` records it names.
// `sizeOf` gives the request's record size (set) or the fixed one (delete).
struct Batch {
  uint32_t count = 0;
  uint32_t size = 0;
  // Set only once the buffer exists, so the destructor frees the size that was allocated.
  uint32_t total = 0;
  void* records = nullptr;
  // Frees the buffer on each way out of RunBatch, also when copying the records failed after the
  // allocation.
  ~Batch() { LUMOSI_Free(records, total); }
};

// The status in the log line and the one returned are separate: a missing input pointer is logged
// as HXK_FAILURE and returned as HXK_BAD_PARAM.
HXK_ReturnStatus Refuse(const char* line, HXK_ReturnStatus shown, HXK_ReturnStatus st) {
  hxk_LogLevel(gLumo.log, 3, line, hxk_StatusToString(shown));
  return st;
}

// A fixedSize other than zero selects the delete form, whose request names no record size. Zero
// selects the set form, whose size must equal expectedSize. The checks run before the allocation,
// and each refusal has its own line.
HXK_ReturnStatus CopyBatch(const SIIoctlHeader* h, uint32_t reqLen, uint32_t fixedSize, uint32_t expectedSize,
                           const BatchTexts& t, Batch* b) {
  if (!h->in) return Refuse(t.nullArg, HXK_FAILURE, HXK_BAD_PARAM);
  if (h->inLength != reqLen) return Refuse(t.length, HXK_FAILURE, HXK_BAD_PARAM);
  uint64_t addr;
  HXK_ReturnStatus st;
  if (fixedSize) {
    SIDeleteRequest req;
    st = hxk_CopyFromUser(&req, h->in, sizeof req);
    b->count = req.count;
    b->size = fixedSize;
    addr = req.records;
  } else {
    SISetRequest req;
    st = hxk_CopyFromUser(&req, h->in, sizeof req);
    b->count = req.count;
    b->size = req.size;
    addr = req.records;
  }
  if (st != HXK_OK) return Refuse(t.copy, st, st);
  if (b->count == 0 || !addr) return Refuse(t.count, HXK_OK, HXK_BAD_PARAM);
  if (!fixedSize && b->size != expectedSize) {
    if (expectedSize == sizeof(SIChainRequest)) {
      hxk_LogLevel(gLumo.log, 3, t.size, b->size, size_t(expectedSize));
    } else {
      hxk_LogLevel(gLumo.log, 3, t.size, hxk_StatusToString(HXK_OK));
    }
    return HXK_BAD_PARAM;
  }
  // The product is taken in 32 bits and may wrap; dividing it back shows that. With 16-byte
  // records a count of 268435457 wraps to a total of 16, and 16 / 16 gives 1, not the count. The
  // size cannot be zero here, as it is either fixedSize or equal to expectedSize.
  const uint32_t total = b->count * b->size;
  if (total / b->size != b->count) {
    if (fixedSize) {
      hxk_LogLevel(gLumo.log, 3, "%s", t.overflow);
    } else {
      hxk_LogLevel(gLumo.log, 3, t.overflow, hxk_StatusToString(HXK_OK), b->count, b->size);
    }
    return HXK_BAD_PARAM;
  }
  if (!(b->records = LUMOSI_Alloc(total))) return Refuse(t.memory, HXK_OK, HXK_NO_MEMORY);
  b->total = total;
  if ((st = hxk_CopyFromUser(b->records, addr, total)) != HXK_OK) return Refuse(t.records, st, st);
  return HXK_OK;
}

// The records are freed on return, so apply must finish with them or copy what it keeps. It is
// called only for a batch that was copied whole.
HXK_ReturnStatus RunBatch(const SIIoctlHeader* h, uint32_t reqLen, uint32_t fixedSize, uint32_t expectedSize,
                          const BatchTexts& t, BatchApply apply) {
  Batch b;
  HXK_ReturnStatus st = CopyBatch(h, reqLen, fixedSize, expectedSize, t, &b);
  return st != HXK_OK ? st : apply(b.records, b.count, b.size);
}

// The strings fill BatchTexts by position, and their conversions must fit the arguments CopyBatch
// passes at each step.
constexpr BatchTexts kSetChainTexts = {
    "Pelix IOCTL: Invalid aurgument for data param: %s\n",
    "Pelix IOCTL: data len in ioctl is wrong: %s\n",
    "Pelix IOCTL: failed to copy data from user: %s\n",
    "Pelix IOCTL: Invalid request data len or pointer: %s\n",
    "Pelix IOCTL: Invalid size data in ioctl: %u vs %zu\n",
    "Pelix IOCTL: Invalid chaintable entry : %s count %u and entry size %u\n",
    "Pelix IOCTL: out of mem: %s\n",
    "Pelix IOCTL: copying chain table entry failed: %s\n",
};
constexpr BatchTexts kSetNshTexts = {
    "Pelix IOCTL: Invalid aurgument for nsh data param: %s\n",
    "Pelix IOCTL: data len in nsh ioctl is wrong: %s\n",
    "Pelix IOCTL: nsh failed to copy data from user: %s\n",
    "Pelix IOCTL: nsh Invalid request data len or pointer: %s\n",
    "Pelix IOCTL: nsh Invalid size data in ioctl: %s\n",
    "Pelix IOCTL: nsh Invalid chaintable entry : %s count %u and entry size %u\n",
    "Pelix IOCTL: nsh out of mem: %s\n",
    "Pelix IOCTL: nsh copying chain table entry failed: %s\n",
};
constexpr BatchTexts kFailSpiTexts = {
    "Pelix IOCTL: Invalid aurgument for service path  data param: %s\n",
    "Pelix IOCTL: data len in service path ioctl is wrong: %s\n",
    "Pelix IOCTL: service path failed to copy data from user: %s\n",
    "Pelix IOCTL: service path Invalid request data len or pointer: %s\n",
    "Pelix IOCTL: service path Invalid size data in ioctl: %s\n",
    "Pelix IOCTL: nsh Invalid service path  entry : %s count %u and entry size %u\n",
    "Pelix IOCTL: service path out of mem: %s\n",
    "Pelix IOCTL: nsh copying service path entry failed: %s\n",
};
// The null stands in the place of the size text, which CopyBatch does not use when fixedSize is
// given.
constexpr BatchTexts kDeleteChainTexts = {
    "Pelix IOCTL: Invalid aurgument for dataptr in chain del: %s\n",
    "Pelix IOCTL: Invalid datalen in del chain: %s\n",
    "Pelix IOCTL: delete chain copy from user to kern failed: %s\n",
    "Pelix IOCTL: chain delete invalid entry count or pointer\n",
    nullptr,
    "Pelix IOCTL: delete chain size incorrect\n",
    "Pelix IOCTL: delete chain no memory\n",
    "Pelix IOCTL: delete chain copy from user failed: %s\n",
};
constexpr BatchTexts kDeleteNshTexts = {
    "Pelix IOCTL: delete nsh wrong dataptr: %s\n",
    "Pelix IOCTL: delete nsh wrong datalen: %s\n",
    "Pelix IOCTL: delete nsh copy from user failed: %s\n",
    "Pelix IOCTL: delete nsh entrycount or pointer:\n",
    nullptr,
    "Pelix IOCTL: delete nsh entrycount not matched after calculation:\n",
    "Pelix IOCTL: delete no mem:\n",
    "Pelix IOCTL: delete nsh copy from user to kern failed:\n",
};

// The cast holds because LUMOSI_IoctlDeleteChainentries passes the size of this same type as
// fixedSize, so the size argument is not needed.
HXK_ReturnStatus DeleteChains(const void* records, uint32_t count, uint32_t) {
  return LUMOSI_DeleteChainEntries(static_cast<const SIChainDeleteRequest*>(records), count);
}
HXK_ReturnStatus DeleteNshs(const void* records, uint32_t count, uint32_t) {
  return LUMOSI_DeleteSpiSi(static_cast<const SINshDeleteRequest*>(records), count);
}

// Fills the commands in the range that have no action: they succeed without the header being read.
HXK_ReturnStatus Nothing(uint32_t, const SIIoctlHeader*) { return HXK_OK; }

// Indexed by command, from LUMO_SI_IOCTL_MIN.
constexpr LumoSiIoctlHandler kHandlers[] = {
    LUMOSI_IoctlSetChainEntry,           // 2
    LUMOSI_IoctlSetNshEntry,             // 3
    LUMOSI_IoctlDeleteChainentries,      // 4
    LUMOSI_IoctlDeleteNshentries,        // 5
    Nothing, Nothing, Nothing, Nothing,  // 6-9
    LUMOSI_IoctlFailUnfailSpi,           // 10
    LUMOSI_IoctlGetPortStats,            // 11
    LUMOSI_IoctlGetTableCount,           // 12
    LUMOSI_IoctlGetTableEntries,         // 13
    LUMOSI_IoctlGetTableCount,           // 14
    LUMOSI_IoctlGetTableEntries,         // 15
    LUMOSI_IoctlGetTableCount,           // 16
    LUMOSI_IoctlGetTableEntries,         // 17
    LUMOSI_IoctlGetSiStatusandTableCount,  // 18
    LUMOSI_IoctlGetTableCount,           // 19
    LUMOSI_IoctlGetTableEntries,         // 20
    LUMOSI_IoctlGetFlowProgTableCount,   // 21
    LUMOSI_IoctlGetFlowProgTableEntries,  // 22
};
// The table has 21 entries for commands 2 to 22. An entry added or lost without moving the limits
// would shift the later commands, so the build stops.
static_assert(sizeof kHandlers / sizeof *kHandlers == LUMO_SI_IOCTL_MAX - LUMO_SI_IOCTL_MIN + 1);

}  // namespace

// Commands outside the range are refused before the subtraction could index past the table.
// Command 10 becomes index 8. The number is passed on because several commands share one handler.
HXK_ReturnStatus LUMOSIIoctlDispatch(uint32_t cmd, const SIIoctlHeader* header) {
  if (cmd < LUMO_SI_IOCTL_MIN || cmd > LUMO_SI_IOCTL_MAX) return HXK_FAILURE;
  return kHandlers[cmd - LUMO_SI_IOCTL_MIN](cmd, header);
}

HXK_ReturnStatus LUMOSI_IoctlSetChainEntry(uint32_t, const SIIoctlHeader* h) {
  return RunBatch(h, sizeof(SISetRequest), 0, sizeof(SIChainRequest), kSetChainTexts, LUMOSI_SIAddChaintableEntry);
}

HXK_ReturnStatus LUMOSI_IoctlSetNshEntry(uint32_t, const SIIoctlHeader* h) {
  return RunBatch(h, sizeof(SISetRequest), 0, sizeof(SINshRequest), kSetNshTexts, LUMOSI_SIAddNshtableEntry);
}

// Failing a path and undoing it share this command; each record says which is wanted, so one batch
// may mix them.
HXK_ReturnStatus LUMOSI_IoctlFailUnfailSpi(uint32_t, const SIIoctlHeader* h) {
  return RunBatch(h, sizeof(SISetRequest), 0, sizeof(SISpiFailRequest), kFailSpiTexts, LUMOSI_HandleFailUnfailspi);
}

// Delete requests name no record size, so the one passed here also fixes how many bytes are copied
// for each record.
HXK_ReturnStatus LUMOSI_IoctlDeleteChainentries(uint32_t, const SIIoctlHeader* h) {
  return RunBatch(h, sizeof(SIDeleteRequest), sizeof(SIChainDeleteRequest), 0, kDeleteChainTexts, DeleteChains);
}

HXK_ReturnStatus LUMOSI_IoctlDeleteNshentries(uint32_t, const SIIoctlHeader* h) {
  return RunBatch(h, sizeof(SIDeleteRequest), sizeof(SINshDeleteRequest), 0, kDeleteNshTexts, DeleteNshs);
}

// Records are applied one by one, in order. One that names a single service index ends the batch
// with HXK_FAILURE, and those before it stay applied: a refusal at the third leaves two done.
HXK_ReturnStatus LUMOSI_HandleFailUnfailspi(const void* records, uint32_t count, uint32_t size) {
  for (uint32_t i = 0; i < count; ++i) {
    SISpiFailRequest r;
    // Copied to a local so that the record's alignment in the buffer does not matter. The offset
    // is worked out in 64 bits; with 12-byte records the one at index 2 starts at 24.
    memcpy(&r, static_cast<const uint8_t*>(records) + uint64_t(i) * size, sizeof r);
    if (r.si != kSiAllServiceIndexes) {
      hxk_LogLevel(gLumo.log, 5, "Pelix Configuration: Per si fail/unfail is not supported...\n");
      return HXK_FAILURE;
    }
    const uint32_t spi = LUMOSIByteswapConvert(r.spi);
    if (r.fail) {
      LUMOPelixClassifierFailSPI(spi);
    } else {
      LUMOPelixClassifierUnfailSPI(spi);
    }
  }
  return HXK_OK;
}

}  // namespace lumo
