// The engine's packet buffer: a platform packet wrapped in place (the IP
// packet from l3off of the frame), or a private copy of bytes.
#include <cerrno>
#include <cstring>

#include "pfvar.h"

namespace lumo {

// Gives the engine one view of packet bytes, whether they lie in a platform packet or in a private
// copy. The tag is part of the mbuf itself, so both lookups return the same address and need no
// allocation. Offsets passed to m_copydata and m_copyback count from the start of the IP packet.
// Reads may reach the whole frame, while writes are limited to the mapped part.
pf_mtag* pf_get_mtag(mbuf* m) { return &m->m_tag; }
pf_mtag* pf_find_mtag(mbuf* m) { return &m->m_tag; }

// No bytes are copied, so pkt must outlive m. Clearing the structure also clears the embedded tag.
void pf_mbuf_init_pkt(mbuf* m, hxk_Pkt* pkt, uint32_t l3off) {
  memset(m, 0, sizeof *m);
  m->m_kind = MBUF_KIND_PKT;
  m->m_type = 1;
  m->m_pkt = pkt;
  m->m_l3off = l3off;
  m->m_framelen = hxk_PktFrameLenGet(pkt);
  uint32_t mapped = hxk_PktFrameMappedLenGet(pkt);
  // An offset beyond the mapped part is held at its end, with m_len 0. For 128 mapped bytes of a
  // 1500-byte frame and offset 14, m_len is 114 and m_pkthdr_len is 1486.
  m->m_data = hxk_PktFrameMappedPointerGet(pkt) + (mapped >= l3off ? l3off : mapped);
  m->m_len = mapped > l3off ? int32_t(mapped - l3off) : 0;
  m->m_pkthdr_len = m->m_framelen > l3off ? int32_t(m->m_framelen - l3off) : 0;
  m->m_flags = M_EXT | M_PKTHDR;
  if (hxk_PktIsMustCsum(pkt)) m->m_flags |= M_MUSTCSUM;
}

mbuf* pf_copy_mbuf(const uint8_t* data, uint32_t len) {
  // Header and bytes share one allocation, so one free releases both. M_NOWAIT means it may fail,
  // and the caller then gets null.
  auto* m = static_cast<mbuf*>(malloc(sizeof(mbuf) + len, M_TEMP, M_NOWAIT | M_ZERO));
  if (!m) return nullptr;
  uint8_t* inline_data = reinterpret_cast<uint8_t*>(m + 1);
  memcpy(inline_data, data, len);
  m->m_kind = MBUF_KIND_COPY;
  m->m_type = 1;
  m->m_data = inline_data;
  m->m_len = int32_t(len);
  m->m_pkthdr_len = int32_t(len);
  m->m_framelen = len;
  m->m_flags = M_EXT | M_PKTHDR;
  return m;
}

// Only for buffers from pf_copy_mbuf; a wrapped packet's mbuf is storage owned by the caller.
void pf_free_copy_mbuf(mbuf* m) { free(m, M_TEMP); }

int m_copydata(mbuf* m, int off, int len, void* buf) {
  if (off < 0 || len < 0) return EINVAL;
  if (len == 0) return 0;
  if (m->m_kind == MBUF_KIND_PKT) {
    // Summed in 64 bits so that large offsets cannot wrap around and pass the test.
    if (uint64_t(m->m_l3off) + uint64_t(off) + uint64_t(len) > m->m_framelen) return EINVAL;
    // Headers mostly lie in the mapped part, which holds the frame's own bytes.
    if (int64_t(off) + len <= int64_t(m->m_len)) [[likely]] {
      memcpy(buf, m->m_data + off, size_t(len));
      return 0;
    }
    return hxk_PktCopyBytesOut(buf, uint32_t(len), m->m_l3off + uint32_t(off), m->m_pkt) == HXK_OK ? 0 : EINVAL;
  }
  if (int64_t(off) + len > int64_t(m->m_framelen)) return EINVAL;
  memcpy(buf, m->m_data + off, size_t(len));
  return 0;
}

// Returns true on success, unlike m_copydata, where 0 means success. Nothing is written if the
// range leaves the mapped part or a platform packet's buffer is not writable.
bool m_copyback(mbuf* m, int off, int len, const void* data) {
  if (off < 0 || len < 0 || int64_t(off) + len > m->m_len) {
    printf("%s: %d bytes at %d lie outside the mapped packet (%d)\n", "m_copyback", len, off, int(m->m_len));
    return false;
  }
  if (m->m_kind == MBUF_KIND_PKT && !hxk_PktIsBufDescWritable(m->m_pkt)) {
    printf("%s: packet buffer is shared\n", "m_copyback");
    return false;
  }
  memcpy(m->m_data + off, data, size_t(len));
  return true;
}

}  // namespace lumo
