// Interface flags, fail policy, IDS mode, timeouts, flood limits and the
// export version: each command one or two engine requests on the filter's
// interface record.
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_settings.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Sent as the last argument of every request here that changes state. The flag and timeout reads
// send 0 instead, while the IDS mode, fail policy and export version reads send this mode as well.
// The handlers share one convention: they return HXK_OK or HXK_FAILURE, and they write *status
// only on failure, so a caller must set it beforehand if it wants a defined value on success.
constexpr int kConfigMode = 2;
// Covers bits 0 to 16. The flag list reads and writes through this mask, so a flag at bit 17 or
// above would need a wider mask before it could be listed or changed.
constexpr uint32_t kAllKifFlags = 0x1ffff;

// Reads the whole first byte. The on/off commands mask it with 1 themselves, whereas the fail
// policy uses the full value.
uint8_t Byte0(const void* body) { return *static_cast<const uint8_t*>(body); }
const char* EnableWord(bool on) { return on ? "enable" : "disable"; }

void Exit(pfi_kif* kif, const char* fn, uint32_t rc) {
  if (LumoConversionTrace(kif)) printf("%s:  rc = %d\n", fn, int(rc));
}

// An engine error with the handler's message; everything not named maps to
// "bad state".
uint32_t Failed(const char* fn, const char* msg, int err, uint32_t* status) {
  // The message is itself the format string, so it must take fn as %s first and the error as %d
  // second.
  printf(msg, fn, err);
  *status = LumoEngineStatus(err, kCmdBadState);
  return HXK_FAILURE;
}

// The mask goes in with a zero value field, which the engine overwrites. *flags is assigned even
// when the request fails, so callers must test the returned error before using it.
int ReadKifFlags(pfi_kif* kif, uint32_t mask, uint32_t* flags) {
  pfioc_kifflags f{mask, 0};
  int err = pfioctl_buf(kif, DIOCGETKIFFLAGS, &f, sizeof f, 0);
  *flags = f.flags;
  return err;
}

// The value travels as given, so its bits must already stand in their flag positions under the
// mask.
int WriteKifFlags(pfi_kif* kif, uint32_t mask, uint32_t value) {
  pfioc_kifflags f{mask, value};
  return pfioctl_buf(kif, DIOCSETKIFFLAGS, &f, sizeof f, kConfigMode);
}

// Common path of the simple switches: trace, one masked write, trace of the result. The exit trace
// is printed on failure too, after the error message.
uint32_t SetFlag(pfi_kif* kif, const char* fn, uint32_t mask, uint32_t value, const char* msg, uint32_t* status) {
  if (LumoConversionTrace(kif)) printf("%s: \n", fn);
  uint32_t rc = HXK_OK;
  if (int err = WriteKifFlags(kif, mask, value)) rc = Failed(fn, msg, err, status);
  Exit(kif, fn, rc);
  return rc;
}

}  // namespace

// ---- single flags ---------------------------------------------------------------------

uint32_t LUMOConversionConfigL7CopyMode(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionConfigL7CopyMode";
  bool on = Byte0(body) & 1;
  // Does not go through SetFlag because its messages contain the word enable or disable, which the
  // shared format has no argument for.
  if (int err = WriteKifFlags(kif, PF_KIF_FLAG_DPI_COPY_ENABLE, on ? uint32_t(PF_KIF_FLAG_DPI_COPY_ENABLE) : 0u)) {
    printf("%s: failed to %s L7 copy mode: %d\n", fn, EnableWord(on), err);
    *status = LumoEngineStatus(err, kCmdBadState);
    return HXK_FAILURE;
  }
  if (LumoConversionTrace(kif)) printf("%s: successfully %s l7 copy mode rc = %d\n", fn, EnableWord(on), 0);
  return HXK_OK;
}

uint32_t LUMOConversionConfigTCPStrict(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  // Passes the request bit itself as the flag value, so it counts on the TCP strict flag being bit
  // 0. The getter makes the same assumption when it tests flags & 1.
  return SetFlag(kif, "LUMOConversionConfigTCPStrict", PF_KIF_FLAG_TCP_STRICT, Byte0(body) & 1,
                 "%s: failed to set tcp strict flag: %d\n", status);
}

uint32_t LUMOConversionConfigICMPErrPktDrop(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  // The request bit has to be moved to the flag's own position, hence the choice between the full
  // flag and 0.
  return SetFlag(kif, "LUMOConversionConfigICMPErrPktDrop", PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS,
                 (Byte0(body) & 1) ? uint32_t(PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS) : 0u,
                 "%s: failed to set icmp error packet drop flag: %d\n", status);
}

uint32_t LUMOConversionConfigSharedAddrSet(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  // Shared sets are always exported selectively: both bits move together.
  constexpr uint32_t kShared = PF_KIF_FLAG_GLOBAL_TABLES | PF_KIF_FLAG_EXPORT_SELECTIVE;
  return SetFlag(kif, "LUMOConversionConfigSharedAddrSet", kShared, (Byte0(body) & 1) ? kShared : 0,
                 "%s: failed to set global table flag: %d\n", status);
}

uint32_t LUMOConversionGetTCPStrict(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetTCPStrict";
  // Clears all four reply bytes before the request, so the caller finds zeros rather than its own
  // input if the read fails.
  memset(body, 0, 4);
  uint32_t flags;
  if (int err = ReadKifFlags(kif, PF_KIF_FLAG_TCP_STRICT, &flags)) {
    return Failed(fn, "%s: failed to get tcp strict flag: %d\n", err, status);
  }
  *static_cast<uint8_t*>(body) = flags & 1;
  if (LumoConversionTrace(kif)) printf("tcp strict flag is %s\n", (flags & 1) ? "on" : "off");
  return HXK_OK;
}

uint32_t LUMOConversionGetSharedAddrSet(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetSharedAddrSet";
  // Only the global-table bit is read, although the setter writes two bits, because both are set
  // to the same state there.
  uint32_t flags;
  if (int err = ReadKifFlags(kif, PF_KIF_FLAG_GLOBAL_TABLES, &flags)) {
    return Failed(fn, "%s: failed to get global table flag: %d\n", err, status);
  }
  bool on = flags & PF_KIF_FLAG_GLOBAL_TABLES;
  // Only bit 0 of the reply byte is replaced and the other seven keep the caller's content: 0xfe
  // becomes 0xff when the flag is on. Nothing is written if the read fails.
  auto* b = static_cast<uint8_t*>(body);
  *b = uint8_t((*b & ~1u) | (on ? 1 : 0));
  if (LumoConversionTrace(kif)) printf("%s: global table flag is %s\n", fn, on ? "on" : "off");
  return HXK_OK;
}

// ---- IDS mode ---------------------------------------------------------------------------

uint32_t LUMOConversionSetIDSMode(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionSetIDSMode";
  bool on = Byte0(body) & 1;
  // The engine takes the mode as a 32-bit word, so the request bit is widened to 0 or 1 first.
  uint32_t mode = on ? 1 : 0;
  if (int err = pfioctl_buf(kif, DIOCSETIDSMODE, &mode, sizeof mode, kConfigMode)) {
    printf("%s: failed to %s IDS mode: %d\n", fn, EnableWord(on), err);
    *status = LumoEngineStatus(err, kCmdBadState);
    return HXK_FAILURE;
  }
  if (LumoConversionTrace(kif)) printf("%s: successfully %s IDS mode rc = %d\n", fn, EnableWord(on), 0);
  return HXK_OK;
}

uint32_t LUMOConversionGetIDSMode(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetIDSMode";
  uint32_t mode = 0;
  if (int err = pfioctl_buf(kif, DIOCGETIDSMODE, &mode, sizeof mode, kConfigMode)) {
    return Failed(fn, "%s: failed to get IDS mode: %d\n", err, status);
  }
  // Keeps bits 1 to 7 of the caller's byte and takes just the lowest bit of the engine's mode
  // word.
  auto* b = static_cast<uint8_t*>(body);
  *b = uint8_t((*b & ~1u) | (mode & 1));
  if (LumoConversionTrace(kif)) printf("%s: successful rc = %d\n", fn, 0);
  return HXK_OK;
}

// ---- the flag list -----------------------------------------------------------------------

uint32_t LUMOConversionGetKifFlags(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetKifFlags";
  auto* b = static_cast<LumoKifFlagsBody*>(body);
  // Zeroes the whole body first, so slots after the last named flag come back with an empty name
  // and state 0.
  memset(b, 0, sizeof *b);
  uint32_t flags;
  if (int err = ReadKifFlags(kif, kAllKifFlags, &flags)) return Failed(fn, "%s: failed to get kif flags: %d\n", err, status);
  b->flags = flags;
  if (LumoConversionTrace(kif)) printf("%s: kif flags are 0x%x\n", fn, flags);
  // The index is both the slot in the reply and the bit number, so the order of the name table
  // must follow the flag bits. The walk ends at the first empty name or at the end of the table.
  // With flags 0x5, slots 0 and 2 report 1 and slot 1 reports 0. The body has 32 slots for these
  // names.
  for (size_t i = 0; i < sizeof pf_kif_flag_names / sizeof pf_kif_flag_names[0] && pf_kif_flag_names[i][0]; ++i) {
    hxk_Strlcpy(b->names[i], pf_kif_flag_names[i], kLumoKifFlagNameLen);
    b->on[i] = (flags >> i) & 1;
  }
  return HXK_OK;
}

// Changes one flag chosen by name: the first name slot selects it and the first state byte gives
// the new state. The other slots are ignored. The current flags are read first because the write
// covers the full mask and must carry the unchanged bits along.
uint32_t LUMOConversionModifyKifFlags(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionModifyKifFlags";
  auto* b = static_cast<LumoKifFlagsBody*>(body);
  uint32_t flags;
  if (int err = ReadKifFlags(kif, kAllKifFlags, &flags)) return Failed(fn, "%s: failed to get kif flags: %d\n", err, status);
  constexpr size_t kNames = sizeof pf_kif_flag_names / sizeof pf_kif_flag_names[0];
  // The table size doubles as the "not found" value, since no valid index can reach it. The loop
  // stops at the first match.
  size_t bit = kNames;
  for (size_t i = 0; i < kNames && bit == kNames; ++i) {
    size_t n = strlen(pf_kif_flag_names[i]);
    if (n <= kLumoKifFlagNameLen && memcmp(b->names[0], pf_kif_flag_names[i], n) == 0) bit = i;
  }
  if (bit == kNames) {
    *status = kCmdInvalidArgument;
    return HXK_FAILURE;
  }
  // With flags 0x5 and bit 3, a non-zero state gives 0xd, and a zero state leaves 0x5 as it is.
  flags = b->on[0] ? flags | (1u << bit) : flags & ~(1u << bit);
  // Read and write are two requests: a change in between is overwritten.
  if (int err = WriteKifFlags(kif, kAllKifFlags, flags)) return Failed(fn, "%s: failed to set kif flags: %d\n", err, status);
  return HXK_OK;
}

// ---- fail policy ----------------------------------------------------------------------

uint32_t LUMOConversionSetFailPolicy(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionSetFailPolicy";
  // The full byte counts here, not just bit 0, so 2 and above are refused before the engine is
  // asked.
  uint32_t policy = Byte0(body);
  if (policy > 1) {
    printf("%s: unsupported fail policy %d\n", fn, int(policy));
    *status = kCmdKernelUnsupported;
    return HXK_FAILURE;
  }
  if (LumoConversionTrace(kif)) printf("%s:  with fail policy value %d\n", fn, int(policy));
  if (int err = pfioctl_buf(kif, DIOCSETFAILPOLICY, &policy, sizeof policy, kConfigMode)) {
    return Failed(fn, "%s: failed to set fail policy: %d\n", err, status);
  }
  return HXK_OK;
}

uint32_t LUMOConversionGetFailPolicy(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionGetFailPolicy";
  uint32_t policy = 0;
  // The policy goes into a zeroed local word first, and the caller's byte is replaced only after
  // success.
  if (int err = pfioctl_buf(kif, DIOCGETFAILPOLICY, &policy, sizeof policy, kConfigMode)) {
    return Failed(fn, "%s: failed to get fail policy: %d\n", err, status);
  }
  *static_cast<uint8_t*>(body) = uint8_t(policy);
  return HXK_OK;
}

// ---- timeouts ---------------------------------------------------------------------------

namespace {

// Selected indexes in order; the first failure stops the walk and leaves
// the ones before it handled.
uint32_t WalkTimeouts(pfi_kif* kif, const char* fn, bool set, LumoTimeoutBody* b, uint32_t* status) {
  bool trace = LumoConversionTrace(kif);
  for (uint32_t i = 0; i < kLumoTimeouts; ++i) {
    // Any non-zero selection byte counts. If none is set, no request is made and the command
    // succeeds.
    if (!b->selected[i]) continue;
    // The array index is the engine's timeout number, so the body, the name table and the engine
    // must keep the same order. For a get, the value sent along is merely the caller's old
    // content.
    pfioc_tm tm{i, int32_t(b->value[i])};
    int err = set ? pfioctl_buf(kif, DIOCSETTIMEOUT, &tm, sizeof tm, kConfigMode)
                  : pfioctl_buf(kif, DIOCGETTIMEOUT, &tm, sizeof tm, 0);
    if (err) {
      // Each error gives "bad state" here, without the mapping through LumoEngineStatus that most
      // other handlers use.
      printf("%s: failed to %s timeout[%s]: %d\n", fn, set ? "set" : "get", g_timeout_name[i], err);
      *status = kCmdBadState;
      return HXK_FAILURE;
    }
    // Stored before the trace below, so the trace prints the value just read. Entries that were
    // not selected keep what the caller had in them.
    if (!set) b->value[i] = uint32_t(tm.seconds);
    if (trace) printf("%s: %s timeout[%s] = %u\n", fn, set ? "set" : "got", g_timeout_name[i], unsigned(b->value[i]));
  }
  return HXK_OK;
}

}  // namespace

// The body is only read in this direction. After a failure, timeouts with a lower index may
// already have changed, so the command is not all-or-nothing.
uint32_t LUMOConversionSetTimeout(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  return WalkTimeouts(kif, "LUMOConversionSetTimeout", true, static_cast<LumoTimeoutBody*>(body), status);
}

uint32_t LUMOConversionGetTimeout(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  return WalkTimeouts(kif, "LUMOConversionGetTimeout", false, static_cast<LumoTimeoutBody*>(body), status);
}

// ---- flood limits and the export version ------------------------------------------------------

uint32_t LUMOConversionSetFloodCfg(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  static const char* const fn = "LUMOConversionSetFloodCfg";
  pfioc_floodcfg cfg;
  // The body has the layout of the engine's own record and is copied whole, so changing
  // pfioc_floodcfg also changes the command's format. The local copy avoids any reliance on the
  // body's alignment.
  memcpy(&cfg, body, sizeof cfg);
  if (int err = pfioctl_buf(kif, DIOCSETFLOODCFG, &cfg, sizeof cfg, kConfigMode)) {
    return Failed(fn, "%s: failed to set flood parameters: %d\n", err, status);
  }
  return HXK_OK;
}

namespace {

// One path for both directions, because the request carries a single word in and out. The
// direction is derived from the command code and affects only the wording of messages.
uint32_t ExportVersion(pfi_kif* kif, const char* fn, uint32_t cmd, void* body, uint32_t* status) {
  bool set = cmd == DIOCSETEXPORTVER;
  uint32_t v;
  // Done for a get as well, so the failure message for a get shows the number the caller sent.
  memcpy(&v, body, sizeof v);
  if (int err = pfioctl_buf(kif, cmd, &v, sizeof v, kConfigMode)) {
    printf("%s: failed to %s valtry exportver %u: %u\n", fn, set ? "set" : "get", unsigned(v), unsigned(err));
    *status = kCmdBadState;
    return HXK_FAILURE;
  }
  // Copied back after a set too, so the body ends up with whatever the engine left in the word.
  memcpy(body, &v, sizeof v);
  if (LumoConversionTrace(kif)) printf("%s: %s valtry exportver = %u\n", fn, set ? "set" : "get", unsigned(v));
  return HXK_OK;
}

}  // namespace

uint32_t LUMOConversionSetValtryExportVer(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  return ExportVersion(kif, "LUMOConversionSetValtryExportVer", DIOCSETEXPORTVER, body, status);
}

uint32_t LUMOConversionGetValtryExportVer(pfi_kif* kif, void* body, uint32_t, uint32_t* status) {
  return ExportVersion(kif, "LUMOConversionGetValtryExportVer", DIOCGETEXPORTVER, body, status);
}

}  // namespace lumo
