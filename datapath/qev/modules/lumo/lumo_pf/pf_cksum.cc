// The Internet checksum.
#include "pf_cksum.h"

#include <cstring>

namespace lumo {

namespace {

// Repeats because adding the carry can carry again: 0x1ffff gives 0xffff + 1 = 0x10000, and a
// second pass gives 1.
uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

}  // namespace

uint64_t in_cksumdata(const void* buf, int len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  uint64_t sum = 0;
  for (; len >= 2; len -= 2, p += 2) {
    uint16_t w;
    // Copied bytewise since `p` may be unaligned; the word keeps memory order.
    memcpy(&w, p, 2);
    sum += w;
  }
  if (len == 1) {
    // The byte goes first in memory with zero after it, so the padding is right on either byte
    // order.
    uint8_t last[2] = {*p, 0};
    uint16_t w;
    memcpy(&w, last, 2);
    sum += w;
  }
  return sum;
}

uint16_t in_cksum_buffer(const void* buf, int len) { return uint16_t(~Fold(in_cksumdata(buf, len))); }

uint16_t in_cksum_hdr(const void* ip) { return in_cksum_buffer(ip, 20); }

uint32_t in_cksum_skip(mbuf* m, int len, int skip) {
  if (len <= skip || skip < 0) return 0xFFFFFFFFu;
  uint64_t sum = 0;
  int at = 0;      // offset of this record's first byte in the chain
  int summed = 0;  // bytes summed so far: an odd count shifts the next part
  for (; m && at < len; at += m->m_len, m = m->m_next) {
    int from = skip > at ? skip - at : 0;
    int to = len - at < m->m_len ? len - at : m->m_len;
    if (from >= to) continue;
    uint16_t part = Fold(in_cksumdata(m->m_data + from, to - from));
    // After an odd count, this part's first byte is the second half of a word, so its sum is
    // swapped: 0x1234 becomes 0x3412.
    if (summed & 1) part = uint16_t(part << 8 | part >> 8);
    sum += part;
    summed += to - from;
  }
  // Fewer bytes than asked for means the chain ended before `len`.
  if (summed != len - skip) return 0xFFFFFFFFu;
  return uint16_t(~Fold(sum));
}

uint16_t in_addword(uint16_t a, uint16_t b) { return Fold(uint64_t(a) + b); }

uint16_t in_pseudo(uint32_t a, uint32_t b, uint32_t c) { return Fold(uint64_t(a) + b + c); }

}  // namespace lumo
