// A filter's saved state when its VM moves to another host: the slow
// path's state of the filter (asked for ahead), the engine's, one blob
// under LumoSavedStateHeader, written on the old side and restored into the
// new filter on the other.
#include <cstring>

#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_pktfil.h"

namespace lumo {

namespace {

// Moves one filter's state between hosts as a single blob: header, slow path section, engine
// section. On the old side the order is prefetch, length, save, and valtryState enforces it by
// going from retrieving to ready and back to idle. On the new side LumoPktfilRestoreSavedState
// checks the blob, restores the engine, runs an optional hook and then sends the slow path its
// section. Slow path requests are answered by callbacks, so the filter lock is dropped around them
// and references keep the filter until the reply.
constexpr uint64_t kHeaderLen = sizeof(LumoSavedStateHeader);
// The platform asks for the length again while the slow path has not answered.
constexpr HXK_ReturnStatus kAskAgain = HXK_EINPROGRESS;

LumoPktfilFilter* FilterOf(void* filter) { return static_cast<LumoPktfilFilter*>(filter); }

// Makes the next restore go through the engine again. Call it with the filter lock held.
void ForgetEngineRestore(LumoPktfilFilter* f) {
  f->engineRestored = 0;
  f->engineRestoredDigest = 0;
}

// Tells one engine section from another, so that only a retry of the same
// blob skips the engine.
uint64_t Digest(const uint8_t* p, uint64_t n) {
  // Each byte is xored in before the multiplication, so the order of the bytes counts as well as
  // their values; the length is mixed in last.
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h ^ n;
}

// a + b into *sum, false on overflow.
bool Add(uint64_t a, uint64_t b, uint64_t* sum) { return !__builtin_add_overflow(a, b, sum); }

}  // namespace

// The callers here hold the filter lock. Pointer and lengths are reset together, so a second call
// frees nothing and no length outlives its bytes. valtryState is left to the caller.
void LumoPktfilDropSavedState(LumoPktfilFilter* f) {
  if (f->slowPathSavedState) LUMOFree(f->slowPathSavedState);
  f->slowPathSavedState = nullptr;
  f->slowPathSavedStateLen = 0;
  f->engineSavedStateLen = 0;
}

// ---- the old side ---------------------------------------------------------------

HXK_ReturnStatus LUMOPktfilPrefetchSavedState(void* filter) {
  LumoPktfilFilter* f = FilterOf(filter);
  hxk_LogLevel(gLumo.log, 5, "Prefetch saved state called (%s)\n", f->name);
  hxk_SpinlockLock(f->lock);
  // Set before the request goes out, because a reply is accepted only in this state and may arrive
  // before the request returns.
  f->valtryState = kValtryRetrieving;
  ForgetEngineRestore(f);
  LumoPktfilSlowPath* sp = f->slowPath;
  // The firewall's own filters keep nothing in their slow path.
  if (sp == nullptr || f->kind == 1) {
    // There is no reply to wait for, so the length can be asked for at once.
    f->valtryState = kValtryReady;
    hxk_SpinlockUnlock(f->lock);
    return HXK_OK;
  }
  f->refCount += 2;  // one for this call, one for the reply
  // Copied while locked, since the request is made without the lock.
  hxk_PktfilHandle h = f->handle;
  hxk_SpinlockUnlock(f->lock);
  HXK_ReturnStatus st =
      hxk_PktfilRetrieveSlowPathState(h, LUMOPktfilRetrieveSlowPathReply, sp, kLumoSlowPathStateTimeoutMs);
  hxk_SpinlockLock(f->lock);
  // Drops this call's own reference; the other one stays until LUMOPktfilRetrieveSlowPathReply
  // runs.
  --f->refCount;
  if (st == HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Issued slowpath state retrieval call\n");
  } else {
    // No reply will come for a failed request, so its reference goes here too: two taken, two
    // returned.
    --f->refCount;
    hxk_LogLevel(gLumo.log, 4, "Failed to request slowpath state : %s\n", hxk_StatusToString(st));
    // Prefetch still returns HXK_OK below; idle makes LUMOPktfilGetSavedStateLen answer
    // HXK_FAILURE.
    f->valtryState = kValtryIdle;
  }
  hxk_SpinlockUnlock(f->lock);
  return HXK_OK;
}

// Keeps a copy of the slow path's bytes and marks the filter ready. The reference that the
// prefetch took for the reply is dropped on every path.
void LUMOPktfilRetrieveSlowPathReply(void* filter, void*, const void* data, uint32_t len, HXK_ReturnStatus status) {
  LumoPktfilFilter* f = FilterOf(filter);
  hxk_LogLevel(gLumo.log, 5, "SlowPath Reply for state of filter %s\n", f->name);
  hxk_SpinlockLock(f->lock);
  if (status != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Slowpath state retrieval failed : %s\n", hxk_StatusToString(status));
    f->valtryState = kValtryIdle;
  } else if (f->valtryState != kValtryRetrieving) {
    // An abort while the request was under way set the state to idle, so a late answer is
    // discarded here.
    hxk_LogLevel(gLumo.log, 4, "Received reply in wrong state, current valtryState=%d\n", int(f->valtryState));
  } else {
    LumoPktfilDropSavedState(f);
    // Ready even when the slow path sent nothing: an empty answer is a valid state of length 0.
    f->valtryState = kValtryReady;
    if (len != 0 && data != nullptr) {
      f->slowPathSavedState = static_cast<uint8_t*>(LUMOAlloc(len));
      if (f->slowPathSavedState == nullptr) {
        hxk_LogLevel(gLumo.log, 4, "Failed to allocate memory to save slowpath data\n");
        // Without the copy the blob would lack the slow path's part, so the whole save is made to
        // fail instead.
        f->valtryState = kValtryIdle;
      } else {
        memcpy(f->slowPathSavedState, data, len);
        f->slowPathSavedStateLen = len;
      }
    }
  }
  --f->refCount;
  hxk_SpinlockUnlock(f->lock);
}

HXK_ReturnStatus LUMOPktfilGetSavedStateLen(void* filter, uint64_t* len) {
  LumoPktfilFilter* f = FilterOf(filter);
  hxk_LogLevel(gLumo.log, 5, "Get Saved State Len called (%s)\n", f->name);
  hxk_SpinlockLock(f->lock);
  // A null length is the platform's abort. The copy is freed, and with the state idle a new
  // prefetch is needed.
  if (len == nullptr) {
    LumoPktfilDropSavedState(f);
    f->valtryState = kValtryIdle;
    hxk_SpinlockUnlock(f->lock);
    hxk_LogLevel(gLumo.log, 5, "valtry aborted for filter %s by pktfil layer\n", f->name);
    return HXK_OK;
  }
  // Taken while locked, because the reply may change the state at any moment.
  const uint32_t state = f->valtryState;
  hxk_SpinlockUnlock(f->lock);
  if (state == kValtryRetrieving) {
    hxk_LogLevel(gLumo.log, 5, "Received state len callback, no reply from slowpath yet\n");
    return kAskAgain;
  }
  if (state != kValtryReady) {
    hxk_LogLevel(gLumo.log, 4, "Invalid valtryState %d\n", int(state));
    return HXK_FAILURE;
  }
  uint32_t engineLen = 0;
  // The engine is measured without the filter lock. If that fails, the slow path's copy is dropped
  // too, since half a state is not sent.
  HXK_ReturnStatus st = LUMOFWGetSavedStateLen(f->agent->solution, f->engine, &engineLen);
  hxk_SpinlockLock(f->lock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to read datapath saved state length\n");
    LumoPktfilDropSavedState(f);
    f->valtryState = kValtryIdle;
    hxk_SpinlockUnlock(f->lock);
    return HXK_FAILURE;
  }
  // Kept because LUMOPktfilSaveState checks its buffer against this measure. With 100 slow path
  // bytes and 900 from the engine, the length sent is the header's plus 1000.
  f->engineSavedStateLen = engineLen;
  *len = kHeaderLen + f->slowPathSavedStateLen + engineLen;
  hxk_SpinlockUnlock(f->lock);
  hxk_LogLevel(gLumo.log, 4, "Sending length of %zu\n", size_t(*len));
  return HXK_OK;
}

namespace {

// The header and the slow path's bytes; the engine's come after them.
void WriteHeaderAndSlowPath(const LumoPktfilFilter* f, uint8_t* blob, uint64_t engineLen) {
  // Zeroed first, so the length of the extra section stays 0. With a header of H bytes, 100 from
  // the slow path and 900 from the engine, the offsets are H, H + 100 and H + 1000.
  LumoSavedStateHeader h{};
  h.magic = kLumoSavedStateMagic;
  h.slowPathVersion = kLumoSavedStateVersion;
  h.slowPathOffset = kHeaderLen;
  h.slowPathLength = f->slowPathSavedStateLen;
  h.engineVersion = kLumoSavedStateVersion;
  h.engineOffset = kHeaderLen + f->slowPathSavedStateLen;
  h.engineLength = engineLen;
  h.extraOffset = h.engineOffset + engineLen;
  memcpy(blob, &h, sizeof h);
  // With length 0 there is no copy and the pointer is null, so nothing is passed to memcpy.
  if (f->slowPathSavedStateLen) memcpy(blob + kHeaderLen, f->slowPathSavedState, f->slowPathSavedStateLen);
}

// Ends the save, whatever came of it.
HXK_ReturnStatus EndSave(LumoPktfilFilter* f, HXK_ReturnStatus st) {
  // Expects the filter lock held and releases it, so callers must not touch the filter afterwards.
  // After success or failure alike, another save has to start from the prefetch.
  LumoPktfilDropSavedState(f);
  f->valtryState = kValtryIdle;
  hxk_SpinlockUnlock(f->lock);
  return st;
}

}  // namespace

// Holds the filter lock from the state check to the end, the engine's write included, so the
// measured lengths cannot change while the blob is filled.
HXK_ReturnStatus LUMOPktfilSaveState(void* filter, void* buf, const uint64_t* size) {
  LumoPktfilFilter* f = FilterOf(filter);
  hxk_LogLevel(gLumo.log, 5, "Save state called for filter %s\n", f->name);
  hxk_SpinlockLock(f->lock);
  if (buf == nullptr || size == nullptr) {
    hxk_LogLevel(gLumo.log, 5, "Received valtry aborted signal...\n");
    return EndSave(f, HXK_OK);
  }
  hxk_LogLevel(LUMOLogThrottled, 6, "Buffer size sent : %zu\n", size_t(*size));
  if (f->valtryState != kValtryReady) {
    hxk_LogLevel(gLumo.log, 4, "Recevied SaveState callback in wrong state : %d\n", int(f->valtryState));
    return EndSave(f, HXK_FAILURE);
  }
  // A larger buffer is accepted; bytes beyond this sum are not written.
  const uint64_t need = kHeaderLen + f->slowPathSavedStateLen + f->engineSavedStateLen;
  if (*size < need) {
    hxk_LogLevel(gLumo.log, 4, "Invalid data length received %zu, expected %zu\n", size_t(*size), size_t(need));
    return EndSave(f, HXK_FAILURE);
  }
  auto* blob = static_cast<uint8_t*>(buf);
  // Zeroed so that what the engine leaves unused holds no old memory. If it measured 1000 bytes
  // and writes 900, the header says 900 and the last 100 are zero.
  memset(blob, 0, need);
  // The engine may write less than it measured; the header says what it wrote.
  uint32_t engineLen = uint32_t(f->engineSavedStateLen);
  uint8_t* section = blob + kHeaderLen + f->slowPathSavedStateLen;
  HXK_ReturnStatus st = LUMOFWGetSavedState(f->agent->solution, f->engine, section, &engineLen);
  // A length above what was measured cannot have fitted the section, so it fails the save like an
  // error status.
  if (st != HXK_OK || engineLen > f->engineSavedStateLen) {
    hxk_LogLevel(gLumo.log, 4, "Failed to retreive PF save state data: %s\n", hxk_StatusToString(st));
    return EndSave(f, HXK_FAILURE);
  }
  WriteHeaderAndSlowPath(f, blob, engineLen);
  return EndSave(f, HXK_OK);
}

// ---- the new side ---------------------------------------------------------------

namespace {

// The pointers point into the caller's buffer and are valid only as long as it is. Use them only
// after ParseBlob returned HXK_OK, as it may set some before it fails.
struct Sections {
  uint32_t magic;
  const uint8_t* slowPath;
  uint64_t slowPathLen;
  const uint8_t* engine;
  uint64_t engineLen;
};

// Every field of the header from outside is checked before it is used:
// each section lies inside the blob, past the header.
bool ReadSection(const uint8_t* blob, uint64_t size, uint64_t off, uint64_t len, const uint8_t** out) {
  // In a blob of 1000 bytes, offset 900 with length 200 ends at 1100 and is refused. A sum that
  // wraps past 64 bits is caught by Add. An empty section may begin right at the blob's end.
  uint64_t end = 0;
  if (off < kHeaderLen || !Add(off, len, &end) || end > size) return false;
  *out = blob + off;
  return true;
}

HXK_ReturnStatus ParseBlob(const uint8_t* blob, uint64_t size, Sections* s, bool serviceInsertion) {
  if (size < kHeaderLen) {
    hxk_LogLevel(gLumo.log, 4, "Invalid buffer size (%zu), expected (%zu)\n", size_t(size), size_t(kHeaderLen));
    return HXK_FAILURE;
  }
  LumoSavedStateHeader h;
  // Copied out because the caller's buffer need not be aligned for the header.
  memcpy(&h, blob, sizeof h);
  // A service-insertion restore takes its own magic alone; a plain one takes the usual magic or
  // the IP discovery one. Blobs of one kind are therefore refused by the other.
  if (serviceInsertion ? h.magic != kLumoSavedStateMagicServiceInsertion
                       : h.magic != kLumoSavedStateMagic && h.magic != kLumoSavedStateMagicIpDiscovery) {
    hxk_LogLevel(gLumo.log, 4, "Incorrect magic : %08X\n", h.magic);
    return HXK_FAILURE;
  }
  if (h.slowPathVersion != kLumoSavedStateVersion || h.engineVersion != kLumoSavedStateVersion) {
    uint32_t bad = h.slowPathVersion != kLumoSavedStateVersion ? h.slowPathVersion : h.engineVersion;
    hxk_LogLevel(gLumo.log, 4, "Bad slow path state version (%u), expected (%u)\n", bad, kLumoSavedStateVersion);
    return HXK_FAILURE;
  }
  uint64_t need = 0;
  bool fits = Add(h.engineOffset, h.engineLength, &need);
  // The extra section counts toward the size only under the IP discovery magic.
  if (fits && h.magic == kLumoSavedStateMagicIpDiscovery) fits = Add(need, h.extraLength, &need);
  // Both section lengths must also fit 32 bits, because the engine and slow path calls take them
  // as uint32_t and a longer one would be cut.
  if (!fits || size < need || !ReadSection(blob, size, h.slowPathOffset, h.slowPathLength, &s->slowPath) ||
      !ReadSection(blob, size, h.engineOffset, h.engineLength, &s->engine) || h.engineLength > UINT32_MAX ||
      h.slowPathLength > UINT32_MAX) {
    hxk_LogLevel(gLumo.log, 4, "Invalid buffer size (%zu), expected (%zu)\n", size_t(size),
                 size_t(fits ? need : UINT64_MAX));
    return HXK_FAILURE;
  }
  s->magic = h.magic;
  s->slowPathLen = h.slowPathLength;
  s->engineLen = h.engineLength;
  return HXK_OK;
}

// The engine's section, once per blob: a retry after a busy answer finds it
// restored and goes on with the slow path's.
HXK_ReturnStatus RestoreEngine(LumoPktfilFilter* f, const Sections& s) {
  const uint64_t digest = Digest(s.engine, s.engineLen);
  hxk_SpinlockLock(f->lock);
  // Both the flag and the digest must match, so a different blob is restored in full even after an
  // earlier one.
  const bool done = f->engineRestored && f->engineRestoredDigest == digest;
  hxk_SpinlockUnlock(f->lock);
  if (done) {
    hxk_LogLevel(gLumo.log, 5, "Datapath state of filter %s already restored\n", f->name);
    return HXK_OK;
  }
  HXK_ReturnStatus st = LUMOFWRestoreState(f->agent->solution, f->engine, s.engine, uint32_t(s.engineLen));
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to restore datapath state : %s\n", hxk_StatusToString(st));
    return HXK_FAILURE;
  }
  hxk_LogLevel(gLumo.log, 5, "Invoking LumoCpReportFilter for filter %s after LUMOPktfilRestoreState\n", f->name);
  LumoCpReportFilter(f);
  // The extra section was only counted in the size check; its contents are not read.
  if (s.magic == kLumoSavedStateMagicIpDiscovery) hxk_LogLevel(gLumo.log, 4, "Bypassing IP discovery state\n");
  // Recorded only after success, so a failed engine restore is repeated in full on the next try.
  hxk_SpinlockLock(f->lock);
  f->engineRestored = 1;
  f->engineRestoredDigest = digest;
  hxk_SpinlockUnlock(f->lock);
  return HXK_OK;
}

// The slow path's section, under the filter lock (dropped around the request).
HXK_ReturnStatus RestoreSlowPath(LumoPktfilFilter* f, const Sections& s) {
  // This return comes before the engine's mark is forgotten, so the retry skips the engine and
  // takes up the slow path again.
  if (f->slowPathState == kSlowPathClearNeeded || f->slowPathState == kSlowPathDetached ||
      f->slowPathState == kSlowPathAttachRequested || f->slowPath == nullptr) {
    hxk_LogLevel(gLumo.log, 3, "No slowpath available yet\n");
    return HXK_BUSY;  // the platform asks again
  }
  ForgetEngineRestore(f);
  LumoPktfilSlowPath* sp = f->slowPath;
  hxk_PktfilHandle h = f->handle;
  // As in the prefetch, one reference for this call and one for the reply.
  f->refCount += 2;
  // Set before the request: its reply may come before it returns.
  f->valtryState = kValtryRestoringSlowPath;
  hxk_SpinlockUnlock(f->lock);
  HXK_ReturnStatus st = hxk_PktfilRestoreSlowPathState(h, s.slowPath, uint32_t(s.slowPathLen),
                                                       LUMOPktfilRestoreSlowPathReply, sp, kLumoSlowPathStateTimeoutMs);
  hxk_SpinlockLock(f->lock);
  --f->refCount;
  if (st == HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Invoked slowpath state restore\n");
  } else {
    --f->refCount;
    // The lock was down during the request, so the state is reset only if it is still the one set
    // above.
    if (f->valtryState == kValtryRestoringSlowPath) f->valtryState = kValtryIdle;
    hxk_LogLevel(gLumo.log, 4, "Failed to invoke slowpath state restore : %s\n", hxk_StatusToString(st));
  }
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOPktfilRestoreState(void* filter, const void* buf, uint64_t size) {
  // The null hook also tells ParseBlob to expect a plain blob and not a service-insertion one.
  return LumoPktfilRestoreSavedState(FilterOf(filter), buf, size, nullptr);
}

// Checks come first, so a malformed blob, a busy filter or a refusing failure policy ends the call
// before the engine is changed. A non-null afterEngine marks a service-insertion blob.
HXK_ReturnStatus LumoPktfilRestoreSavedState(LumoPktfilFilter* f, const void* buf, uint64_t size,
                                             LumoRestoreHook afterEngine) {
  hxk_LogLevel(gLumo.log, 5, "Restore state called for filter %s\n", f->name);
  hxk_SpinlockLock(f->lock);
  // Cleared before anything can return: the awaited call has come, even if it brings no state or
  // fails.
  f->expectRestore = 0;
  f->rtmRestoreExpected = 0;
  hxk_SpinlockUnlock(f->lock);
  if (buf == nullptr || size == 0) {
    hxk_LogLevel(gLumo.log, 5, "No state available to restore on this host\n");
    return HXK_OK;
  }
  Sections s{};
  if (ParseBlob(static_cast<const uint8_t*>(buf), size, &s, afterEngine != nullptr) != HXK_OK) return HXK_FAILURE;
  hxk_SpinlockLock(f->lock);
  // A save under way, or a slow path restore already requested, rules out a new restore.
  if (f->valtryState != kValtryIdle) {
    hxk_LogLevel(gLumo.log, 4, "Agent is in wrong valtry state (%d)\n", int(f->valtryState));
    hxk_SpinlockUnlock(f->lock);
    return HXK_FAILURE;
  }
  // Taken in one locked step, because the engine is restored without the lock.
  const bool haveSlowPath = f->slowPath != nullptr;
  const uint32_t policy = f->failurePolicy;
  hxk_SpinlockUnlock(f->lock);
  if (s.slowPathLen != 0 && !haveSlowPath) {
    hxk_LogLevel(gLumo.log, 4, "Provided with slowpath restore data but no slowpath\n");
    // With a non-zero policy the engine's state is still restored; RestoreSlowPath then looks for
    // the slow path afresh and answers HXK_BUSY if there is still none.
    if (policy == 0) {
      hxk_LogLevel(LUMOLogThrottled, 6, "Failure policy is set to false for filter %s,\n", f->name);
      return HXK_FAILURE;
    }
  }
  if (RestoreEngine(f, s) != HXK_OK) return HXK_FAILURE;
  // A retry after HXK_BUSY skips the engine but not this hook, so the hook must bear being run
  // again on the same blob.
  if (afterEngine && afterEngine(f, static_cast<const uint8_t*>(buf), size) != HXK_OK) return HXK_FAILURE;
  hxk_SpinlockLock(f->lock);
  HXK_ReturnStatus st = HXK_OK;
  if (s.slowPathLen == 0) {
    hxk_LogLevel(gLumo.log, 5, f->slowPath ? "Slowpath exists but no saved state, ignoring restore.\n"
                                           : "No slowpath exists and no saved state\n");
    // Nothing is left to retry, so the restore is complete and the same blob given again would be
    // restored anew.
    ForgetEngineRestore(f);
  } else {
    // Drops the lock around its request and returns with it held, so the unlock below fits both
    // branches.
    st = RestoreSlowPath(f, s);
  }
  hxk_SpinlockUnlock(f->lock);
  return st;
}

// A failure reported by the slow path is only logged: the restore call has returned by its own
// status, and the engine's state stays in place.
void LUMOPktfilRestoreSlowPathReply(void* filter, void*, HXK_ReturnStatus status) {
  LumoPktfilFilter* f = FilterOf(filter);
  hxk_LogLevel(gLumo.log, 5, "SlowPath Reply called for restoring filter %s\n", f->name);
  hxk_SpinlockLock(f->lock);
  if (f->valtryState == kValtryRestoringSlowPath) {
    if (status != HXK_OK)
      hxk_LogLevel(gLumo.log, 4, "Slowpath failed to restore state : %s\n", hxk_StatusToString(status));
    else
      hxk_LogLevel(LUMOLogThrottled, 6, "Finished restoring the slowpath state\n");
  } else {
    hxk_LogLevel(gLumo.log, 4, "Wrong filter state (%d)\n", int(f->valtryState));
  }
  // Returns the reference RestoreSlowPath took for the reply, whichever state the filter is in.
  --f->refCount;
  hxk_SpinlockUnlock(f->lock);
}

}  // namespace lumo
