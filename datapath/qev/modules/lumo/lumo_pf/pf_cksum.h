// The Internet checksum (RFC 1071) over flat buffers, IPv4 headers and
// packet-buffer chains.  Words are summed in memory order, so a result is
// stored into a header as it is, without a byte swap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pfvar.h"

namespace lumo {

// The unfolded sum of the buffer's 16-bit words; an odd last byte counts
// as a word whose second byte is zero.
uint64_t in_cksumdata(const void* buf, int len);
// Folded and complemented: written into a zeroed checksum field, the
// header verifies.
uint16_t in_cksum_buffer(const void* buf, int len);
// Over the 20 bytes of a basic IPv4 header.
uint16_t in_cksum_hdr(const void* ip);
// Over bytes skip..len of the chain; 0xFFFFFFFF when there is nothing to
// sum or the chain ends first.
uint32_t in_cksum_skip(mbuf* m, int len, int skip);
uint16_t in_addword(uint16_t a, uint16_t b);
// The folded, not complemented, sum of three 32-bit values.
uint16_t in_pseudo(uint32_t a, uint32_t b, uint32_t c);

}  // namespace lumo
