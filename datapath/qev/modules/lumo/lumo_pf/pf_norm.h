// Normalization and fragment reassembly (pf_norm.cc).
//
// The entry points run on the packet path with the instance's rules lock
// held shared; they take the instance's frag_lock themselves.  A fragment
// is copied when queued: *m0 is cleared while the datagram is incomplete
// (the caller still releases its own packet), and set to the reassembled
// datagram, a private buffer freed with pf_free_copy_mbuf, on completion.
#ifndef LUMO_PF_PF_NORM_H_
#define LUMO_PF_PF_NORM_H_

#include <netinet/in.h>

#include "ozn_wire_ip.h"
#include "pfvar.h"

namespace lumo {

// An IPv6 routing header's first four bytes: the common extension header,
// then the routing type and the segments left.
struct __attribute__((packed)) pf_rthdr {
  OZN_IPv6ExtHdr ext;
  uint8_t type;
  uint8_t segleft;
};
static_assert(sizeof(pf_rthdr) == 4);

// The length of an IPv6 extension header: the authentication header counts
// 4-byte words less two, the others 8-byte units beyond the first.
inline int pf_ext_hdr_len(uint8_t proto, const OZN_IPv6ExtHdr& ext) {
  return proto == IPPROTO_AH ? (ext.len + 2) * 4 : int(ext.Bytes());
}

extern uma_zone_t pf_frent_pl, pf_frag_pl, pf_frent6_pl, pf_frag6_pl, pf_state_scrub_pl;
extern pf_rule pf_default_scrub_rule;

void pf_normalize_init();
void pf_normalize_init_kif(pfi_kif* kif);
int pf_normalize_ip(mbuf** m0, int dir, pfi_kif* kif, uint16_t* reason, pf_pdesc* pd);
int pf_normalize_ip6(mbuf** m0, int dir, pfi_kif* kif, uint16_t* reason, pf_pdesc* pd);
int pf_normalize_tcp(int dir, pfi_kif* kif, mbuf* m, int ipoff, int off, uint16_t* reason, pf_pdesc* pd);
int pf_walk_header6(pfi_kif* kif, mbuf* m, const pf_ip6* h, int* off, int* extoff, int* fragoff, uint8_t* proto,
                    uint32_t* jumbolen, uint16_t* reason);
// Per-connection records of TCP normalization (a side's highest TTL, its
// timestamp offset and PAWS figures), used under the state's serialisation.
// init answers 1 when no record could be had.
int pf_normalize_tcp_init(mbuf* m, int off, pf_pdesc* pd, pf_tcphdr* th, pf_state_peer* src, pf_state_peer* dst);
int pf_normalize_tcp_stateful(pfi_kif* kif, mbuf* m, int off, pf_pdesc* pd, uint16_t* reason, pf_tcphdr* th,
                              pf_state* state, pf_state_peer* src, pf_state_peer* dst, int* writeback);
void pf_normalize_tcp_cleanup(pf_state* s);
void pf_purge_expired_fragments(pfi_kif* kif, int force);
// The IPv4 header checksum of len bytes whose checksum field is zero.
uint16_t pf_ip_header_sum(const uint8_t* h, int len);
void pf_purge_expired_fragments6(pfi_kif* kif, int force);

}  // namespace lumo

#endif  // LUMO_PF_PF_NORM_H_
