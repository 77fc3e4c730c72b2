// The conversion layer: the firewall library's numbered commands turned into
// requests of the packet-filter engine.  Both solutions of the module answer
// their filters' commands through LUMOToPFIoctl.
//
// A command as the device hands it over: its number, its body (read and
// written back in place), the body's length and a status word that goes
// back to user space, where the library turns it into text.
#pragma once

#include <cstdint>
#include <cstring>

#include "lumo_pf/pfvar.h"

namespace lumo {

struct pf_filter_glue;

// Statuses the library explains; the kernel result is separate.
enum LumoCmdStatus : uint32_t {
  kCmdOk = 0,
  kCmdInvalidArgument = 3,
  kCmdInternalError = 6,
  kCmdNotSupported = 7,
  kCmdOutOfMemory = 8,
  kCmdBufferTooSmall = 9,
  kCmdIntegerTooLarge = 17,
  kCmdKernelUnsupported = 22,
  kCmdBadTransaction = 23,
  kCmdBadUpdate = 24,
  kCmdBadMessage = 25,
  kCmdBadState = 26,
  kCmdNoRule = 27,
  kCmdNoRuleset = 28,
  kCmdNoAddrset = 29,
  kCmdNoAddress = 30,
  kCmdNoSidMapping = 70,
};

using ConversionHandler = uint32_t (*)(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

struct LumoConversionOp {
  uint32_t id;
  ConversionHandler handler;  // null: its converter is not built yet
  const char* name;
  uint32_t minLength;
};

constexpr uint32_t kLumoConversionCommands = 95;  // row 0 is never dispatched
extern const LumoConversionOp g_lumo2pf_ops[kLumoConversionCommands];

// `glue` may be null for commands meant for every filter (pfi_all).
uint32_t LUMOToPFIoctl(pf_filter_glue* glue, uint32_t command, void* body, uint32_t len, uint32_t* status);

// A fixed header followed by `count` records of `elemLen` bytes must fit in
// `len`; overflow of the size itself is refused too.
uint32_t LUMOCheckObjArraySize(uint32_t len, uint32_t headerLen, uint32_t elemLen, uint32_t count,
                               uint32_t* status);

// Trace lines of the converters, above this level of their own component.
inline bool LumoConversionTrace(const pfi_kif* kif) { return pf_dbg(kif, PF_DBG_CONVERSION, 5); }

// Text from a message must fit its field with the NUL: it is refused, never cut.
inline bool LumoIdFits(const char* text, uint32_t field) { return memchr(text, '\0', field) != nullptr; }

uint32_t LUMOConversionNotSupported(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);
uint32_t LUMOConversionRefused(pfi_kif* kif, void* body, uint32_t len, uint32_t* status);

// An engine error as the library explains it: out of memory and invalid
// argument by name, anything else as the command's own status.
inline uint32_t LumoEngineStatus(int error, uint32_t otherwise) {
  return error == 12 ? kCmdOutOfMemory : error == 22 ? kCmdInvalidArgument : otherwise;
}

// A converter's entry and exit lines while the filter traces.
template <typename Body>
uint32_t LumoConversionTraced(pfi_kif* kif, const char* fn, Body body) {
  bool trace = LumoConversionTrace(kif);
  if (trace) printf("%s: \n", fn);
  uint32_t rc = body();
  if (trace) printf("%s:  rc = %d\n", fn, int(rc));
  return rc;
}

}  // namespace lumo
