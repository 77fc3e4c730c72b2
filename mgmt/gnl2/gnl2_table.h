// The tables the module answers with a u32 count and that many entries of
// one size, copied byte for byte into a list of exactly that count.
#pragma once

#include <cstdlib>
#include <memory>

#include "gnl2_replies.h"
#include "gnl2_request.h"

namespace gnl2mgmt {

// Sends `q` with a buffer for the table's largest answer; -1 with errno, the
// result null, on failure.
int GetTable(const TableKind& kind, const Request& q, GnrhxkList** out);
void ReleaseTable(GnrhxkList* table);

// A buffer of the library's own for one reply.
using Buffer = std::unique_ptr<uint8_t, decltype(&std::free)>;
inline Buffer NewBuffer(size_t size) { return Buffer(static_cast<uint8_t*>(std::malloc(size)), std::free); }

// Sends `q` with a buffer of `size`; on success `*r` covers the reply.
int Ask(uint32_t command, const Request& q, Buffer* buf, uint32_t size, Reader* r);

}  // namespace gnl2mgmt
