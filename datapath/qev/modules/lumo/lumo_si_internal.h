// What the service-insertion files share beyond their public header: the
// two tables, their locks, and the lookups that take a reference.
#pragma once

#include "lumo_device.h"
#include "lumo_si.h"

namespace lumo {

extern LumoHashTable* gSiTable;
extern hxk_Spinlock gSiTableSpinLock;
extern uint64_t gInstanceCount;

// Copies at most dstSize - 1 characters of `src`, read no further than
// `srcMax` bytes; the rest of `dst` is zeroed.
void LumoSiCopyText(char* dst, size_t dstSize, const char* src, size_t srcMax);

// Under the instance lock: the instance with one more reference, or null
// (the lock is released either way).
SIInstance* LumoSiTake(const char* id);
// Gives a reference back; the last one of a destroyed instance frees it.
void LumoSiPut(SIInstance* instance);

// The tables exist (between start-up and clean-up); the device's commands
// are refused with 0xbad0039 outside that time.
bool LumoSiReady();
bool LumoSpReady();
template <LumoIoctlHandler H>
HXK_ReturnStatus LumoSiWhenReady(uint32_t cmd, LumoIoctlRecord* rec, void* arg, int32_t* result) {
  if (!LumoSiReady() || !LumoSpReady()) return HXK_NOT_READY;
  return H(cmd, rec, arg, result);
}

// A command's record of exactly `size` bytes copied in; 0xbad0001 for
// another length, else the copy's status.
HXK_ReturnStatus LumoSiCopyRequest(const LumoIoctlRecord* rec, void* req, uint32_t size);

// A listing of the list commands: at most `room` entries (and no more than
// `total`), zeroed, filled by `walk` and copied to `addr`; the bytes written
// come back. Out of memory is told in the record's status; failed
// walks and copies are only logged.
struct LumoSiListTexts {
  const char* noMemory;    // the line, without its newline
  const char* walkFailed;  // before " : <status>"
};
using LumoSiListWalk = HXK_ReturnStatus (*)(void* entries, uint32_t max);
uint32_t LumoSiListMany(uint32_t room, uint64_t total, uint32_t entrySize, uint64_t addr, LumoIoctlRecord* rec,
                        const LumoSiListTexts& texts, LumoSiListWalk walk);

}  // namespace lumo
