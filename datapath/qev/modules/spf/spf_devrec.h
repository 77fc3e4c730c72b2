// Texts and records the module reads from outside: device request records,
// MAC texts of properties and commands, the switch identifier text.  No
// platform calls, so the fuzz target links them alone.
#pragma once

#include <cstdint>

#include "hxk/status.h"

namespace ozn::spf {

struct NameRecord {
  char id[128];     // switch id, or a portset name
  char portId[48];  // switch port id
  char mac[18];     // MAC text
};

// Each field of the 194-byte record, cut at its own size and terminated
// whatever the caller sent; bytes past `len` read as zero.
void ParseNameRecord(const uint8_t* in, uint32_t len, NameRecord* out);

// Number of "%02hhx:" fields read from a terminated text (6 when it is a MAC).
int ParseMacFields(const char* text, uint8_t mac[6]);

// A guest port's service-path MAC property: text of at least 17 characters,
// six hexadecimal pairs with colons.  False for anything else.
bool ParseSpMac(const void* value, uint32_t len, uint8_t mac[6]);

// The 16-byte switch identifier from its text "xx xx xx xx xx xx xx xx-xx
// xx xx xx xx xx xx xx".
bool ParseSwitchUuid(const char* text, uint8_t uuid[16]);

// Whether a command's lengths and buffers may be served: HXK_OK, or
// HXK_BAD_PARAM with *why set to 1 for a short query, 2 for a short change
// and 0 for a missing buffer.  HXK_INVALID_IOCTL for a code not served.
HXK_ReturnStatus CheckCommand(uint32_t cmd, uint32_t inLen, uint32_t outLen, bool hasIn, bool hasOut, int* why);

}  // namespace ozn::spf
