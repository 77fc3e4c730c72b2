/*
 * Turns event and state numbers into fixed names; a number past the end of a table gives a
 * fallback text instead of an out-of-range read.
 */
#include "proxy/mpa/mpa_defs.h"

#include <array>

namespace ozn::mpa {

namespace {
// Indexed by EngineEvent's values, so the order must follow that enum.
constexpr std::array<const char*, 8> kEventNames = {"START", "DISCOVERY", "CONNECTED", "TERM",
                                                    "IDLE",  "ERROR",     "CLEANUP",   "RESET"};
constexpr std::array<const char*, 7> kStateNames = {"INIT", "PENDING", "WAIT", "RDY", "FIN", "BUSY", "RCVY"};
}  // namespace

const char* EventName(uint32_t event) { return event < kEventNames.size() ? kEventNames[event] : "Unknown Event"; }

const char* StateName(uint32_t state) { return state < kStateNames.size() ? kStateNames[state] : "Unknown State"; }

}  // namespace ozn::mpa
