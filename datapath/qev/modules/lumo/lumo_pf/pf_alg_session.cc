// The gateway state of a control connection: made with the engine's state,
// fed each packet's payload (copied out of the packet), and, for the
// decoders that parse whole records, the stream reassembly in front of them.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_kern.h"

namespace lumo {

namespace {

// Shared by all interfaces and sessions. Each successful pf_alg_alloc_desegment adds one, and each
// free of a pending buffer must subtract one, or the limit is used up for good.
uint32_t g_deseg_live = 0;  // atomic: reassembly buffers of the module

constexpr uint16_t kTftpPort = 69;

// The two directions have separate flags, so a decoder can stop listening to one side and go on
// with the other.
bool SideIgnored(const pf_alg_state* as, const pf_pdesc* pd) {
  return pd->sidx == PF_ALG_SIDE_REQUEST ? (as->flags & PF_ALG_IGNORE_REQUEST) : (as->flags & PF_ALG_IGNORE_RESPONSE);
}

// The decoder that serves a new connection: the rule's, else the binding
// of the server's address, else the binding of any address.
const pf_alg_decoder* SessionDecoder(pfi_kif* kif, const pf_rule* r, const pf_pdesc* pd, uint16_t dport, int dir) {
  if (r && r->alg) return static_cast<const pf_alg_decoder*>(r->alg);
  // Tables that do not exist yet hold no bindings, so the two searches below are skipped.
  if (!__atomic_load_n(&kif->alg, __ATOMIC_ACQUIRE)) return nullptr;
  pf_alg_binding key{};
  pf_addrcpy(&key.addr, pd->dst, pd->af);
  key.dport = dport;
  key.af = pd->af;
  key.dir = uint8_t(dir);
  key.proto_mask = pd->proto == IPPROTO_TCP ? PF_ALG_PROTO_TCP : PF_ALG_PROTO_UDP;
  pf_alg_binding found;
  if (pf_find_alg(kif, &key, &found)) return found.decoder;
  // An all-zero address is the key of a binding for any address. It is tried second so that a
  // specific binding wins.
  memset(&key.addr, 0, sizeof key.addr);
  if (pf_find_alg(kif, &key, &found)) return found.decoder;
  return nullptr;
}

// Hands what the pending buffer still needs from the segment to it, and
// the buffer to the decoder once it is full; the bytes taken.
uint32_t FillPending(pfi_kif* kif, mbuf* m, pf_pdesc* pd, pf_state* s, pf_alg_state* as, pf_alg_reass* r, int side,
                     const uint8_t* p, uint32_t len) {
  pf_alg_deseg* b = r->pending[side];
  uint32_t used = pf_alg_seg_add_data(kif, b, p, len);
  // Still incomplete: the buffer took the whole segment, so used equals len and the caller has
  // nothing left to decode.
  if (b->have < b->required) return used;
  // The record goes to the decoder in one piece. Its answer should be exactly the size it asked
  // for; another non-zero value is just logged, and the buffer is released either way.
  uint32_t n = as->decoder->handle_data(kif, m, pd, s, b->data, b->required);
  if (n == 0) {
    if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: decoder returned: %d, ignoring session\n", "pf_alg_desegment", 0);
    pf_alg_ignore_session(kif, as);
  } else if (n != b->required && pf_dbg(kif, PF_DBG_ALG, 5)) {
    printf("%s: decoder lied, used: %d, but said needed %d\n", "pf_alg_desegment", int(n), int(b->required));
  }
  free(b, M_TEMP);
  __atomic_sub_fetch(&g_deseg_live, 1, __ATOMIC_SEQ_CST);
  r->pending[side] = nullptr;
  // Counts bytes taken from this segment, not the record's size. If 60 of 100 bytes were waiting
  // and 70 arrive, 40 are used and the caller decodes the other 30.
  return used;
}

}  // namespace

// The port is returned in network byte order. Anything that is not TCP is read as UDP, so callers
// must have settled the protocol first.
uint16_t pf_alg_sport(const pf_pdesc* pd) {
  return pd->proto == IPPROTO_TCP ? pd->hdr.tcp->th_sport : pd->hdr.udp->uh_sport;
}

uint16_t pf_alg_dport(const pf_pdesc* pd) {
  return pd->proto == IPPROTO_TCP ? pd->hdr.tcp->th_dport : pd->hdr.udp->uh_dport;
}

// Family and flow id come from the control connection's state, and the age of 0 starts the
// lifetime now. The result is that of pf_alg_port_add, so EBUSY means the port was already
// expected.
int pf_alg_announce(pfi_kif* kif, const pf_state* s, const pf_addr* addr, uint16_t dport, uint8_t ipproto,
                    uint8_t dir, uint16_t ctrl_port, uint8_t single_use, uint32_t alg) {
  return pf_alg_port_add(kif, addr, dport, s->af, ipproto, dir, ctrl_port, single_use, 0, alg, s->id);
}

// Reads a decimal number and moves *p past it. On failure neither *p nor *out changes. Too many
// digits is a failure, not a cut: "1234" with a limit of 3 is refused. The text must end in a
// non-digit, such as a zero byte, and a limit of up to 9 digits keeps the value within 32 bits.
bool pf_alg_read_uint(const char** p, uint32_t max_digits, uint32_t* out) {
  const char* c = *p;
  uint32_t v = 0, n = 0;
  while (*c >= '0' && *c <= '9') {
    if (++n > max_digits) return false;
    v = v * 10 + uint32_t(*c - '0');
    ++c;
  }
  if (n == 0) return false;
  *out = v;
  *p = c;
  return true;
}

void pf_alg_addr_text(const pf_addr* a, uint8_t af, char* buf, size_t size) {
  buf[0] = 0;
  pf_snprintf_host(buf, size, a, 0, af);
}

pf_alg_state* pf_alg_state_create(pfi_kif* kif, const pf_alg_decoder* d) {
  // The decoder's private data shares one allocation with the common header, so state_size must
  // cover what the decoder keeps there and a single free releases both.
  auto* as = static_cast<pf_alg_state*>(malloc(sizeof(pf_alg_state) + d->state_size, M_TEMP, M_NOWAIT | M_ZERO));
  if (!as) return nullptr;
  as->decoder = d;
  as->flags = 0;
  // The decoder is set and the memory is zeroed before the decoder's own setup runs.
  d->new_session(kif, as);
  return as;
}

void pf_alg_state_free(pfi_kif* kif, pf_alg_state* as) {
  // The decoder goes first because it may own further memory reached through its private data,
  // such as pending reassembly buffers.
  as->decoder->end_session(kif, as);
  free(as, M_TEMP);
}

// Sets both flags and frees nothing. The caller may therefore go on using the state, and pending
// buffers wait for the session's end.
void pf_alg_ignore_session(pfi_kif* kif, pf_alg_state* as) {
  if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: ignoring session\n", "pf_alg_ignore_session");
  as->flags |= PF_ALG_IGNORE_REQUEST | PF_ALG_IGNORE_RESPONSE;
}

// Returns 0 to let the packet pass and non-zero to have it dropped. Trouble in the gateway itself,
// such as an unknown protocol or a failed copy, ends the decoding but passes the packet.
int pf_alg_handle_packet(pfi_kif* kif, mbuf* m, int off, pf_pdesc* pd, pf_state* s) {
  auto* as = static_cast<pf_alg_state*>(s->alg_state);
  if (SideIgnored(as, pd)) {
    if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: ignoring packet in direction %d\n", "pf_alg_handle_packet", pd->dir);
    return 0;
  }
  int poff;
  if (pd->proto == IPPROTO_UDP) {
    poff = off + int(sizeof(pf_udphdr));
  } else if (pd->proto == IPPROTO_TCP) {
    // The TCP header length is in 32-bit words: a header at offset 20 with a length field of 8
    // puts the payload at 52.
    poff = off + 4 * pd->hdr.tcp->off();
  } else {
    pf_alg_ignore_session(kif, as);
    if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: ignoring unknown protocol packet %d\n", "pf_alg_handle_packet", pd->proto);
    return 0;
  }
  uint32_t len = pd->p_len;
  uint8_t stack[PF_ALG_STACK_COPY];
  uint8_t* buf = stack;
  // Small payloads avoid the allocator. A heap copy holds exactly len bytes with nothing after
  // them, so decoders must go by len and not look for a terminator.
  if (len > sizeof stack) {
    buf = static_cast<uint8_t*>(malloc(len, M_TEMP, M_NOWAIT));
  } else {
    memset(stack, 0, sizeof stack);
  }
  if (!buf || m_copydata(m, poff, int(len), buf) != 0) {
    if (buf && buf != stack) free(buf, M_TEMP);
    pf_alg_ignore_session(kif, as);
    return 0;
  }
  int verdict = as->decoder->handle_packet(kif, m, pd, s, buf, len);
  // The copy ends with the call, so a decoder that needs bytes later must store them itself, as
  // the reassembly does.
  if (buf != stack) free(buf, M_TEMP);
  return verdict;
}

pf_alg_deseg* pf_alg_alloc_desegment(uint32_t required) {
  if (required > PF_ALG_DESEG_MAX) return nullptr;
  // Counting first and testing the result means that threads racing for the last buffer cannot
  // both get it; the loser takes its count back.
  if (__atomic_add_fetch(&g_deseg_live, 1, __ATOMIC_SEQ_CST) > PF_ALG_DESEG_BUFFERS) {
    __atomic_sub_fetch(&g_deseg_live, 1, __ATOMIC_SEQ_CST);
    return nullptr;
  }
  auto* b = static_cast<pf_alg_deseg*>(malloc(sizeof(pf_alg_deseg), M_TEMP, M_NOWAIT));
  if (!b) {
    __atomic_sub_fetch(&g_deseg_live, 1, __ATOMIC_SEQ_CST);
    return nullptr;
  }
  b->required = required;
  b->have = 0;
  return b;
}

// Copies no more than the record still lacks and returns that amount, which also keeps the write
// inside the buffer as long as required is within PF_ALG_DESEG_MAX.
uint32_t pf_alg_seg_add_data(pfi_kif* kif, pf_alg_deseg* b, const uint8_t* data, uint32_t len) {
  uint32_t need = b->required - b->have;
  uint32_t used = len < need ? len : need;
  if (pf_dbg(kif, PF_DBG_ALG, 5)) {
    printf("%s: require: %d, have: %d, need: %d, len: %d\n", "pf_alg_seg_add_data", int(b->required), int(b->have),
           int(need), int(len));
  }
  memcpy(b->data + b->have, data, used);
  b->have += used;
  if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: used: %d\n", "pf_alg_seg_add_data", int(used));
  return used;
}

void pf_alg_desegment_end(pf_alg_reass* r) {
  // Iterating by reference lets the slot itself be cleared, so a second call finds nothing to
  // free.
  for (auto& b : r->pending) {
    if (!b) continue;
    free(b, M_TEMP);
    __atomic_sub_fetch(&g_deseg_live, 1, __ATOMIC_SEQ_CST);
    b = nullptr;
  }
}

// Feeds one side's TCP stream to the decoder in order and without repeats. next_seq is the first
// sequence number not yet seen, with 0 meaning none so far. Returns 1 for a segment that lies
// ahead of it, and 0 otherwise.
int pf_alg_desegment_packet(pfi_kif* kif, mbuf* m, pf_pdesc* pd, pf_state* s, pf_alg_reass* r, uint8_t* payload,
                            uint32_t len) {
  constexpr const char* kFn = "pf_alg_desegment_packet";
  auto* as = static_cast<pf_alg_state*>(s->alg_state);
  int side = pd->sidx ? 1 : 0;
  uint32_t seq = pf_ntohl(pd->hdr.tcp->th_seq);
  if (r->next_seq[side] == 0) {
    if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: setting initial seq for dir %d to %#x\n", kFn, side, seq);
    // All comparisons take the signed difference, so they hold across the wrap of the 32-bit
    // sequence space.
    r->next_seq[side] = seq;
  } else if (int32_t(seq - r->next_seq[side]) >= 1) {
    if (pf_dbg(kif, PF_DBG_ALG, 5)) {
      printf("%s: dropping OOO packet, %d bytes, seq: %#x, next_seq: %#x\n", kFn, int(len), seq, r->next_seq[side]);
    }
    // A gap cannot be decoded. Since the packet is dropped, the peer has to send it again, by when
    // the missing bytes may have come.
    return 1;
  }
  if (int32_t(seq + len - r->next_seq[side]) <= 0) {
    if (pf_dbg(kif, PF_DBG_ALG, 5)) {
      printf("%s: retrans of %d bytes, seq: %#x, next_seq: %#x\n", kFn, int(len), seq, r->next_seq[side]);
    }
    return 0;
  }
  // Overlap with data already seen is cut off. With next_seq 1000, a segment at 900 of 250 bytes
  // gives skip 100, 150 new bytes and a next_seq of 1150.
  uint32_t skip = r->next_seq[side] - seq;
  if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: will use %d of %d bytes of packet at offset %d\n", kFn, int(len - skip), int(len), int(skip));
  r->next_seq[side] = seq + len;
  const uint8_t* p = payload + skip;
  uint32_t rest = len - skip;
  // Bytes owed to an unfinished record go first, and the loop below then starts at a record
  // boundary. If the record is still short, rest is now 0 and the loop does not run.
  if (r->pending[side]) {
    uint32_t used = FillPending(kif, m, pd, s, as, r, side, p, rest);
    p += used;
    rest -= used;
  }
  while (rest > 0 && !(as->flags & PF_ALG_IGNORE_REQUEST && as->flags & PF_ALG_IGNORE_RESPONSE)) {
    // The decoder answers 0 to give up, up to rest for bytes consumed, or more than rest for the
    // full size of a record that starts at p.
    uint32_t n = as->decoder->handle_data(kif, m, pd, s, const_cast<uint8_t*>(p), rest);
    if (n == 0) {
      if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: require: %d, ignoring session\n", kFn, 0);
      pf_alg_ignore_session(kif, as);
      return 0;
    }
    if (n <= rest) {
      if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: handle_data ate: %d\n", kFn, int(n));
      p += n;
      rest -= n;
      continue;
    }
    if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: deseg requeseted: %d\n", kFn, int(n));
    // Null when the record is over the size limit, when too many buffers are live, or when memory
    // is short.
    pf_alg_deseg* b = pf_alg_alloc_desegment(n);
    if (!b) {
      if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: failed to alloc deseg.  ignoring session\n", kFn);
      pf_alg_ignore_session(kif, as);
      return 0;
    }
    // Since n exceeds rest, everything left fits and the return value is not needed. The slot is
    // free here, because an unfinished earlier record would have left no bytes for the loop.
    pf_alg_seg_add_data(kif, b, p, rest);
    r->pending[side] = b;
    break;
  }
  return 0;
}

// ---- the engine's hooks -------------------------------------------------------

void pf_alg_rule_lookup(pfi_kif* kif, pf_pdesc* pd, uint16_t dport, int dir) {
  pf_alg_kif* t = __atomic_load_n(&kif->alg, __ATOMIC_ACQUIRE);
  // Most cost is avoided here: without any expected port, neither the lock nor the tree is
  // touched.
  if (!t || __atomic_load_n(&t->nports, __ATOMIC_ACQUIRE) == 0) return;
  pf_alg_port* p = pf_alg_port_lookup(kif, pd->dst, dport, pd->af, pd->proto, uint8_t(dir));
  if (!p) return;
  pd->ctrl = p->ctrl_port;
  // Renews the lifetime, since pf_alg_port_expiry counts from the last use. The store is atomic
  // because the purge and the read-out may load it at the same time.
  __atomic_store_n(&p->last_use, uint32_t(pf_time_second()), __ATOMIC_RELAXED);
  pf_alg_port_release(p);
}

// Ties a new state to the expected port it came through and, if a decoder serves it, to a gateway
// state. Non-zero is the decoder's verdict against the first packet.
int pf_alg_state_attach(pfi_kif* kif, pf_state* s, const pf_rule* r, mbuf* m, int off, pf_pdesc* pd,
                        uint16_t dport, int dir) {
  if (pd->proto != IPPROTO_TCP && pd->proto != IPPROTO_UDP) return 0;
  // The earlier lookup gave its reference back, so the port is searched again and this reference
  // stays with the state. It may be null if the port was withdrawn in between.
  if (pd->ctrl) s->alg_port = pf_alg_port_lookup(kif, pd->dst, dport, pd->af, pd->proto, uint8_t(dir));
  bool tcp = pd->proto == IPPROTO_TCP;
  // For TCP, decoding starts just with a plain SYN, so that the stream is followed from its
  // beginning.
  if (tcp && ((pd->hdr.tcp->th_flags & (TH_SYN | TH_ACK)) != TH_SYN || dport == pf_htons(kTftpPort))) return 0;
  const pf_alg_decoder* d = SessionDecoder(kif, r, pd, dport, dir);
  if (!d) return 0;
  if (pf_dbg(kif, PF_DBG_ALG, 6)) printf("ALG session on: %s\n", kif->pfik_name);
  s->alg_state = pf_alg_state_create(kif, d);
  // Without memory the connection goes on undecoded. TCP payload arrives through
  // pf_alg_state_packet, but a UDP state's first datagram may already hold a request and is
  // decoded now.
  if (!s->alg_state || tcp || pd->p_len == 0) return 0;
  pd->sidx = PF_ALG_SIDE_REQUEST;  // the state's first packet
  return pf_alg_handle_packet(kif, m, off, pd, s);
}

int pf_alg_state_packet(pfi_kif* kif, pf_state* s, mbuf* m, int off, pf_pdesc* pd, uint16_t* reason) {
  if (!s->alg_state || pd->p_len == 0) return PF_PASS;
  if (pf_alg_handle_packet(kif, m, off, pd, s) == 0) return PF_PASS;
  *reason = PFRES_ALG;
  pf_counter_inc(kif->counters[PFRES_ALG]);
  return PF_DROP;
}

// Clearing each pointer after its release makes a repeated call harmless and keeps the port's
// reference from being dropped twice.
void pf_alg_state_release(pfi_kif* kif, pf_state* s) {
  if (s->alg_state) {
    pf_alg_state_free(kif, static_cast<pf_alg_state*>(s->alg_state));
    s->alg_state = nullptr;
  }
  if (s->alg_port) {
    pf_alg_port_session_release(kif, static_cast<pf_alg_port*>(s->alg_port));
    s->alg_port = nullptr;
  }
}

}  // namespace lumo
