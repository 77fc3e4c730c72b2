// Fragments of IPv4 and IPv6 datagrams in any order, overlapping, cut or
// forged, through reassembly on the manual clock.
//
// Input: a run of records
//   byte 0    bit 0: family (0 IPv4, 1 IPv6); bits 1-7: seconds the
//             clock moves first (the purge runs then)
//   bytes 1-2 packet length, little endian (cut to what the input holds)
//   then the IP packet.
// Every datagram that comes back is whole: its length fields match its
// bytes.  What is left queued goes at the end and the counts reach zero,
// the entry zone's and the datagram buffers' room among them.
#include <cstdlib>
#include <cstring>

#include "datapath/qev/modules/lumo/lumo_pf/pf_norm.h"
#include "fuzz_engine.h"

namespace {

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  lumo::fuzzing::FuzzEngine* e = Engine();
  pfi_kif* kif = e->kif();
  lumo::fuzzing::ForEachFrameRecord(data, size, [e, kif](uint8_t ctl, const uint8_t* frame, size_t length) {
    if (ctl >> 1) {
      e->Advance(ctl >> 1);
      pf_purge_expired_fragments(kif, 0);
      pf_purge_expired_fragments6(kif, 0);
    }
    mbuf* copy = pf_copy_mbuf(frame, uint32_t(length));
    copy->m_kif = kif;
    mbuf* m = copy;
    uint16_t reason = 0;
    pf_pdesc pd;
    memset(&pd, 0, sizeof pd);
    bool v6 = ctl & 1;
    rw_rlock(&kif->lock);
    int action = v6 ? pf_normalize_ip6(&m, PF_IN, kif, &reason, &pd) : pf_normalize_ip(&m, PF_IN, kif, &reason, &pd);
    rw_runlock(&kif->lock);
    if (m && m != copy) {
      const uint8_t* p = m->m_data;
      uint32_t want = v6 ? uint32_t(p[4] << 8 | p[5]) + 40 : uint32_t(p[2] << 8 | p[3]);
      if (action == PF_PASS && want != uint32_t(m->m_pkthdr_len)) abort();
      pf_free_copy_mbuf(m);
    }
    pf_free_copy_mbuf(copy);
  });
  pf_purge_expired_fragments(kif, 1);
  pf_purge_expired_fragments6(kif, 1);
  if (kif->frent_cnt || kif->frent6_cnt || !kif->frag_queue.empty() || !kif->frag6_queue.empty()) abort();
  // Nothing held back for reuse is left counted, and no buffer room.
  if (kif->frag_buf_bytes || kif->frent_spare_cnt || pf_frent_pl->inuse) abort();
  return 0;
}
