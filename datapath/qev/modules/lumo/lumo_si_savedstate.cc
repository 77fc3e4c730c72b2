// A service-insertion filter's saved state: the firewall filter's blob with
// the chain table behind the engine's section, under its own magic.
#include <cstring>

#include "lumo_log.h"
#include "pktfil/lumo_pktfil.h"
#include "lumo_si_internal.h"
#include "lumo_si_valtry.h"

namespace lumo {

namespace {

constexpr uint64_t kHeaderLen = sizeof(LumoSavedStateHeader);
constexpr uint32_t kSiTableVersion = 1;

LumoPktfilFilter* FilterOf(void* filter) { return static_cast<LumoPktfilFilter*>(filter); }

// Copies the header out, so the blob need not be aligned. The caller must know that it holds at
// least kHeaderLen bytes.
LumoSavedStateHeader HeaderOf(const uint8_t* blob) {
  LumoSavedStateHeader h;
  memcpy(&h, blob, sizeof h);
  return h;
}

// siConfigured says whether the chain table holds anything.
void SettleSiConfigured() {
  LUMOSIsvctableAcquirereadlock();
  // Only ever clears the flag. LUMOSIRestoreState sets it beforehand, and this takes it back if
  // the table turns out empty.
  if (LUMOSI_isSVCtableEmpty() == 1) siConfigured = 0;
  LUMOSIsvctableRleasereadlock();
}

// The header's service-insertion fields and the section they name, checked
// before anything is restored.
bool SiSectionOk(const uint8_t* blob, uint64_t size) {
  // Must come first, since HeaderOf reads kHeaderLen bytes whatever the size.
  if (size < kHeaderLen) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Pktfil: Invalid buffer size (%zu), expected (%zu)\n", size_t(size),
                 size_t(kHeaderLen));
    return false;
  }
  const LumoSavedStateHeader h = HeaderOf(blob);
  if (h.magic != kLumoSavedStateMagicServiceInsertion) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Pktfil: Incorrect magic : %08X\n", h.magic);
    return false;
  }
  if (h.slowPathVersion != kLumoSavedStateVersion || h.engineVersion != kLumoSavedStateVersion) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Pktfil: Bad slow path state version (%u), expected (%u)\n",
                 h.slowPathVersion != kLumoSavedStateVersion ? h.slowPathVersion : h.engineVersion,
                 kLumoSavedStateVersion);
    return false;
  }
  if (h.siTableVersion != kSiTableVersion) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Pktfil: Bad si table version (%u), expected (%u)\n", h.siTableVersion,
                 kSiTableVersion);
    return false;
  }
  uint64_t engineEnd = 0, end = 0;
  // Both sums are checked for wrapping, because a wrapped end would look small: offset 2^64 - 16
  // with length 32 gives end 16, which passes the test against size. The section may start right
  // at the engine's end but not before it.
  if (__builtin_add_overflow(h.engineOffset, h.engineLength, &engineEnd) ||
      __builtin_add_overflow(h.extraOffset, h.extraLength, &end) || h.extraOffset < engineEnd || end > size) {
    // An end below its own offset has wrapped or was not computed, so the largest value is logged
    // as the expected size.
    hxk_LogLevel(gLumo.log, 4, "Pelix Pktfil: Invalid buffer size (%zu), expected (%zu)\n", size_t(size),
                 size_t(end < h.extraOffset ? UINT64_MAX : end));
    return false;
  }
  // Checked here so that a malformed chain table is refused before LumoPktfilRestoreSavedState
  // touches the filter.
  if (!LUMOSIValtryWellFormed(blob + h.extraOffset, h.extraLength)) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Pktfil: Malformed si table section of %zu bytes\n", size_t(h.extraLength));
    return false;
  }
  return true;
}

// Runs as the callback of LumoPktfilRestoreSavedState. It uses the offset and length unchecked, so
// SiSectionOk must have accepted the same blob.
HXK_ReturnStatus RestoreSiSection(LumoPktfilFilter*, const uint8_t* blob, uint64_t) {
  const LumoSavedStateHeader h = HeaderOf(blob);
  const HXK_ReturnStatus st = LUMOSIValtryRestore(blob + h.extraOffset, h.extraLength, kSiValtryElapsedMs);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Pelix Pktfil: Failed to restore SI tables : %s\n", hxk_StatusToString(st));
  return st;
}

}  // namespace

// Resets what an earlier restore left in the filter, under its lock so that the three fields
// change together.
HXK_ReturnStatus LUMOSIPrefetchSavedState(void* filter) {
  LumoPktfilFilter* f = FilterOf(filter);
  hxk_LogLevel(gLumo.log, 5, "Prefetch saved state called (%s)\n", f->name);
  hxk_SpinlockLock(f->lock);
  f->valtryState = kValtryReady;
  f->engineRestored = 0;
  f->engineRestoredDigest = 0;
  hxk_SpinlockUnlock(f->lock);
  return HXK_OK;
}

// Asks for the firewall filter's length and adds the chain table's, as LUMOSISaveState writes both
// into one buffer.
HXK_ReturnStatus LUMOSIGetSavedStateLen(void* filter, uint64_t* len) {
  HXK_ReturnStatus st = LUMOPktfilGetSavedStateLen(filter, len);
  if (st == HXK_OK && len) *len += LUMOSIGetSaveLen();
  return st;
}

HXK_ReturnStatus LUMOSISaveState(void* filter, void* buf, const uint64_t* size) {
  HXK_ReturnStatus st = LUMOPktfilSaveState(filter, buf, size);
  if (st != HXK_OK || buf == nullptr || size == nullptr) return st;
  // The chain table goes where the engine's section ended.
  auto* blob = static_cast<uint8_t*>(buf);
  LumoSavedStateHeader h = HeaderOf(blob);
  // All that is left of the buffer goes to the chain table: with *size 4096 and extraOffset 1000,
  // room is 3096.
  const uint64_t room = *size - h.extraOffset;
  // Clears the whole rest, so bytes past the written records don't carry old buffer contents.
  memset(blob + h.extraOffset, 0, room);
  uint64_t written = 0;
  st = LUMOSIMigrationSaveTlv(blob + h.extraOffset, room, &written);
  hxk_LogLevel(gLumo.log, 4, "Pelix Pktfil: valtry trigger , si length is %zu\n", size_t(written));
  h.magic = kLumoSavedStateMagicServiceInsertion;
  h.siTableVersion = kSiTableVersion;
  h.extraLength = written;
  // Written back last, because extraLength is known only after the table is saved. This happens
  // even when the save failed; the caller learns of that from the status.
  memcpy(blob, &h, sizeof h);
  return st == HXK_OK ? HXK_OK : HXK_FAILURE;
}

HXK_ReturnStatus LUMOSIRestoreState(void* filter, const void* buf, uint64_t size) {
  LumoPktfilFilter* f = FilterOf(filter);
  // With nothing to restore, the firewall filter's own restore decides the result and siConfigured
  // stays as it was.
  if (buf == nullptr || size == 0) return LUMOPktfilRestoreState(f, buf, size);
  // Raised before the chain table is filled and settled afterwards on success and failure alike,
  // so a refused blob leaves the flag set only if the table already had entries.
  siConfigured = 1;
  HXK_ReturnStatus st = HXK_FAILURE;
  if (SiSectionOk(static_cast<const uint8_t*>(buf), size)) st = LumoPktfilRestoreSavedState(f, buf, size, RestoreSiSection);
  SettleSiConfigured();
  return st;
}

}  // namespace lumo
