// How the VSHXK_ operations talk to the device: the query record, one
// command, and the two-call list read.
//
// VSIOCtlQuery, 212 bytes (the input of every switch command):
//   0       128      176             208   212
//   +--------+--------+---------------+-----+
//   | name   | port   | argument area | flag|
//   +--------+--------+---------------+-----+
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "switchmgmt/vshxk.h"

namespace switchmgmt {

constexpr uint32_t kArgOffset = 176;
constexpr uint32_t kFlagOffset = 208;
constexpr uint32_t kQueryLen = sizeof(VSIOCtlQuery);
static_assert(kQueryLen == 212 && offsetof(VSIOCtlQuery, args) == kArgOffset);

// A query naming `name` (a portset, switch or alias) in at most `room`
// bytes, always terminated; a null name stays empty.
VSIOCtlQuery NamedQuery(const char* name, size_t room = VS_PORTSET_NAME_MAX);

// Places `len` bytes at `offset` of the query (176 and up).
void PutArg(VSIOCtlQuery* q, uint32_t offset, const void* value, size_t len);

// One command on `device`: `in`/`out` of the given lengths, either may be
// null with length 0.
HXK_ReturnStatus Command(const char* device, uint32_t cmd, const void* in, uint32_t inLen, void* out,
                         uint32_t outLen);

// The list layout of one command: the header read first and where in it the
// total lies.
struct ListShape {
  uint32_t headerLen = sizeof(VSListHeader);
  uint32_t totalOffset = 0;
  uint32_t entrySize = 0;
};

// Asks for the header, allocates header + total entries and fetches them.
// On success *out holds the buffer (the header alone when the total is 0);
// on failure *out is null and nothing stays allocated.
HXK_ReturnStatus FetchList(uint32_t cmd, const VSIOCtlQuery& q, const ListShape& shape, void** out);

// The second half of FetchList once the header is in hand: also used by
// commands whose first call differs.
HXK_ReturnStatus FetchEntries(uint32_t cmd, const void* in, uint32_t inLen, const uint8_t* header,
                              const ListShape& shape, uint32_t total, void** out);

}  // namespace switchmgmt
