// The SYN cache of a filter (the headers of the SYN that opened each
// half-open TCP connection, in fixed-depth buckets chosen by the state's
// lan-ext hash) and the initial-sequence-number generator.
//
// Each bucket has its own reader-writer lock; a state's SYN-cache bit
// changes under it.  The generator's secret is made once and its offset
// moves atomically, so concurrent callers get distinct, unpredictable
// numbers.
#include <cerrno>
#include <cstring>

#include "pfvar.h"

namespace lumo {

namespace {

bool Dbg(const pfi_kif* kif, int above) { return pf_dbg(kif, PF_DBG_SYNCACHE, above); }

// The mask is the bucket count less one, and it picks a bucket correctly because pf_syncache_init
// refuses counts that are not powers of two. With 64 buckets the mask is 63, so a hash of 0x1234
// gives index 52. Callers test kif->syncache for null before this and lock the bucket after it.
pf_syncache_bucket* Bucket(pfi_kif* kif, const pf_state* s, uint32_t* idx) {
  *idx = s->hash_lanext & kif->syncache_mask;
  return &kif->syncache[*idx];
}

// The match is on the state's address, not on its hosts or ports. The caller holds the bucket lock
// for the search and for as long as it uses the node found.
pf_syncache_node* FindNode(pf_syncache_bucket* b, const pf_state* s) {
  for (pf_syncache_node* n = b->list.first; n; n = pf_syncache_list::next(n)) {
    if (n->s == s) return n;
  }
  return nullptr;
}

// Writes the opening side first: an outbound connection prints as lan then ext, any other as ext
// then lan.
void Hosts(const pf_state* s, char* a, size_t an, char* b, size_t bn) {
  const pf_state_host* first = s->direction == PF_OUT ? &s->lan : &s->ext;
  const pf_state_host* second = s->direction == PF_OUT ? &s->ext : &s->lan;
  pf_snprintf_host(a, an, &first->addr, first->port, s->af);
  pf_snprintf_host(b, bn, &second->addr, second->port, s->af);
}

}  // namespace

// A bucket count that is already a power of two is kept; otherwise it becomes the highest bit of
// total / 16 within 128 to 16384, or 64 when there is none. A total of 10000 gives 625, so 512
// buckets, a depth of 20 after rounding up, and a total corrected to 10240.
void syncache_calcsize(uint32_t* total, uint32_t* buckets, uint32_t* depth) {
  if (!*buckets || (*buckets & (*buckets - 1))) {
    uint32_t q = *total / 16;
    uint32_t b = 0;
    // Without this cap a quotient such as 32768 has no bit inside the range the loop tests, and a
    // very large request would end with just 64 buckets.
    if (q > 16384) {
      b = 16384;
    } else {
      for (uint32_t v = 16384; v >= 128; v >>= 1) {
        if (q & v) {
          b = v;
          break;
        }
      }
    }
    *buckets = b ? b : 64;
  }
  *depth = (*total + *buckets - 1) / *buckets;
  *total = *depth * *buckets;
}

int pf_syncache_init(pfi_kif* kif, uint32_t buckets, uint32_t depth) {
  if (kif->syncache) {
    printf("%s: syncache already exists\n", "pf_syncache_init");
    return EEXIST;
  }
  // The index mask set below is buckets - 1, which reaches every bucket only for a power of two.
  if (!buckets || (buckets & (buckets - 1))) return EINVAL;
  printf("Initializing syncache, %d x %d\n", int(buckets), int(depth));
  auto* table = static_cast<pf_syncache_bucket*>(malloc(sizeof(pf_syncache_bucket) * buckets, M_TEMP, M_NOWAIT | M_ZERO));
  if (!table) {
    printf("%s: failed: out of memory\n", "pf_syncache_init");
    return ENOMEM;
  }
  for (uint32_t i = 0; i < buckets; ++i) {
    table[i].list.init();
    if (rw_init_flags(&table[i].lock, "syncache bucket lock", 0)) {
      // Bucket i has no lock yet, so only the locks before it are destroyed before the memory
      // goes.
      for (uint32_t k = 0; k < i; ++k) rw_destroy(&table[k].lock);
      free(table, M_TEMP);
      printf("%s: failed: out of memory\n", "pf_syncache_init");
      return ENOMEM;
    }
  }
  kif->syncache_buckets = buckets;
  kif->syncache_depth = depth;
  kif->syncache_mask = buckets - 1;
  // The other functions take a non-null table as the sign that the cache exists, so the sizes and
  // the mask are filled in first.
  kif->syncache = table;
  return 0;
}

int pf_syncache_uninit(pfi_kif* kif) {
  pf_syncache_bucket* table = kif->syncache;
  uint32_t buckets = kif->syncache_buckets;
  // The table is detached before it is drained, so a call that starts from here on finds no cache.
  // The pointer and the count were copied above because both fields are cleared here.
  kif->syncache = nullptr;
  kif->syncache_buckets = 0;
  if (!table) return 0;
  printf("Releasing syncache\n");
  for (uint32_t i = 0; i < buckets; ++i) {
    pf_syncache_bucket* b = &table[i];
    rw_wlock(&b->lock);
    if (Dbg(kif, 5)) printf("%s: clearing index %d, inuse = %d\n", "pf_syncache_uninit", int(i), int(b->inuse));
    while (pf_syncache_node* n = b->list.first) {
      b->list.remove(n);
      // The state outlives its node, so its bit is cleared under the bucket lock before the node
      // is freed; otherwise it would still claim a node.
      if (n->s) n->s->state_flags2 &= uint8_t(~PFSTATE2_SYNCACHE);
      uma_zfree(pf_syncache_pl, n);
      b->inuse--;
      if (Dbg(kif, 5)) printf("%s:     freed node, inuse = %d\n", "pf_syncache_uninit", int(b->inuse));
    }
    rw_wunlock(&b->lock);
    rw_destroy(&b->lock);
  }
  free(table, M_TEMP);
  return 0;
}

int pf_syncache_inuse(pfi_kif* kif) { return kif->syncache ? 1 : 0; }

// Stores the three headers of a SYN for the state and returns 0. A full bucket gives up its oldest
// node, whose state comes back in *evicted with a reference that is not dropped here, so it passes
// to the caller.
int pf_syncache_add_state(pfi_kif* kif, pf_state* s, const uint8_t* link_hdr, uint32_t link_len, const uint8_t* ip_hdr,
                          uint32_t ip_len, const uint8_t* tcp_hdr, uint32_t tcp_len, pf_state** evicted,
                          uint8_t* out_link, uint32_t* out_link_len, uint8_t* out_ip, uint32_t* out_ip_len,
                          uint8_t* out_tcp, uint32_t* out_tcp_len) {
  *evicted = nullptr;
  // The lengths are checked before the copies into the node and before they are narrowed to eight
  // bits. Twenty bytes is a TCP header without options, so the caller passes only the fixed part.
  if (!kif->syncache || link_len >= 27 || ip_len > 40 || tcp_len > 20) return EINVAL;
  uint32_t idx;
  pf_syncache_bucket* b = Bucket(kif, s, &idx);
  rw_wlock(&b->lock);
  if (Dbg(kif, 5)) printf("%s: index %u, inuse %u\n", "pf_syncache_add_state", idx, b->inuse);
  pf_syncache_node* n;
  if (b->inuse < kif->syncache_depth) {
    n = static_cast<pf_syncache_node*>(uma_zalloc(pf_syncache_pl, M_NOWAIT));
    if (!n) {
      rw_wunlock(&b->lock);
      return ENOMEM;
    }
    b->inuse++;
  } else {
    // Nodes join at the head, so the tail is the oldest. Its memory is used again for the new
    // state, which is why inuse stays the same and no allocation can fail on this path.
    n = b->list.last;
    b->list.remove(n);
    b->purge++;
    pf_state* old = n->s;
    // The free path waits on this lock for states that still have a node,
    // so the state is alive here; the reference keeps it so after.
    STATE_REFINC_LOOKUP(old);
    old->state_flags2 &= uint8_t(~PFSTATE2_SYNCACHE);
    *evicted = old;
    // The old headers are copied out here because the memset below wipes the node. With reporting
    // off the output buffers and lengths are left untouched, even though *evicted is set.
    if (kif->syncache_report) {
      memcpy(out_link, n->eh, n->ehlen);
      *out_link_len = n->ehlen;
      memcpy(out_ip, n->ip, n->iplen);
      *out_ip_len = n->iplen;
      memcpy(out_tcp, n->tcp, n->tcplen);
      *out_tcp_len = n->tcplen;
      pf_counter_inc(kif->syncache_reported);
      if (Dbg(kif, 6)) {
        char a[64], c[64];
        Hosts(old, a, sizeof a, c, sizeof c);
        printf("%s: index full, ejecting node %s -> %s\n", "pf_syncache_add_state", a, c);
      }
    }
  }
  if (Dbg(kif, 5)) printf("%s: adding node\n", "pf_syncache_add_state");
  memset(n, 0, sizeof *n);
  n->s = s;
  memcpy(n->eh, link_hdr, link_len);
  n->ehlen = uint8_t(link_len);
  memcpy(n->ip, ip_hdr, ip_len);
  n->iplen = uint8_t(ip_len);
  memcpy(n->tcp, tcp_hdr, tcp_len);
  n->tcplen = uint8_t(tcp_len);
  // Bit 1 marks a filled node; pf_syncache_synack refuses a node without it.
  n->flags = 1;
  b->list.insert_head(n);
  s->state_flags2 |= PFSTATE2_SYNCACHE;
  rw_wunlock(&b->lock);
  return 0;
}

// Returns 1 when the stored headers were copied out for the caller to send, 0 when there is
// nothing to send, and EINVAL without a cache or for a node in the wrong state. The node stays in
// its bucket, and the write lock is needed because its flags change.
int pf_syncache_synack(pfi_kif* kif, pf_state* s, uint8_t* out_link, uint32_t* out_link_len, uint8_t* out_ip,
                       uint32_t* out_ip_len, uint8_t* out_tcp, uint32_t* out_tcp_len) {
  if (!kif->syncache) return EINVAL;
  if (!kif->syncache_synack_on) return 0;
  uint32_t idx;
  pf_syncache_bucket* b = Bucket(kif, s, &idx);
  rw_wlock(&b->lock);
  if (b->list.empty()) {
    rw_wunlock(&b->lock);
    return 0;
  }
  pf_syncache_node* n = FindNode(b, s);
  if (!n) {
    if (Dbg(kif, 5)) printf("%s: state not found\n", "pf_syncache_synack");
    rw_wunlock(&b->lock);
    return 0;
  }
  // Bit 2 records that a SYN-ACK was already handled, so a second one for the same node ends here
  // and the headers are handed out once.
  if (!(n->flags & 1) || (n->flags & 2)) {
    rw_wunlock(&b->lock);
    return EINVAL;
  }
  n->flags |= 2;
  if (n->flags & 4) {
    if (Dbg(kif, 5)) printf("%s: already sent spoofedACK\n", "pf_syncache_synack");
    rw_wunlock(&b->lock);
    return 0;
  }
  n->flags |= 4;
  memcpy(out_link, n->eh, n->ehlen);
  *out_link_len = n->ehlen;
  memcpy(out_ip, n->ip, n->iplen);
  *out_ip_len = n->iplen;
  memcpy(out_tcp, n->tcp, n->tcplen);
  *out_tcp_len = n->tcplen;
  pf_counter_inc(kif->syncache_spoofed);
  if (Dbg(kif, 6)) {
    char a[64];
    pf_snprintf_host(a, sizeof a, &s->lan.addr, s->lan.port, s->af);
    printf("%s: sending spoofedACK to %s\n", "pf_syncache_synack", a);
  }
  rw_wunlock(&b->lock);
  return 1;
}

// ENOENT means there is no cache and EINVAL that the state has no node, for instance because the
// node was evicted; the latter is counted in notfound.
int pf_syncache_delete_state(pfi_kif* kif, pf_state* s) {
  if (!kif->syncache) return ENOENT;
  uint32_t idx;
  pf_syncache_bucket* b = Bucket(kif, s, &idx);
  if (Dbg(kif, 5)) printf("%s: index %u, inuse %u\n", "pf_syncache_delete_state", idx, b->inuse);
  rw_wlock(&b->lock);
  pf_syncache_node* n = FindNode(b, s);
  if (!n) {
    if (Dbg(kif, 5)) printf("%s: state not found\n", "pf_syncache_delete_state");
    b->notfound++;
    rw_wunlock(&b->lock);
    return EINVAL;
  }
  b->list.remove(n);
  b->inuse--;
  s->state_flags2 &= uint8_t(~PFSTATE2_SYNCACHE);
  if (Dbg(kif, 5)) printf("%s: removed node, inuse = %u\n", "pf_syncache_delete_state", b->inuse);
  rw_wunlock(&b->lock);
  // Once unlinked under the lock the node can no longer be found through the bucket, so it is
  // freed after the lock is released.
  uma_zfree(pf_syncache_pl, n);
  return 0;
}

// Each bucket is read under its own lock, one after another, so the sums are not a snapshot of one
// moment. Without a cache all three are zero.
void pf_syncache_get_totals(pfi_kif* kif, uint32_t* inuse, uint64_t* purge, uint64_t* notfound) {
  *inuse = 0;
  *purge = *notfound = 0;
  for (uint32_t i = 0; kif->syncache && i < kif->syncache_buckets; ++i) {
    pf_syncache_bucket* b = &kif->syncache[i];
    rw_rlock(&b->lock);
    *inuse += b->inuse;
    *purge += b->purge;
    *notfound += b->notfound;
    rw_runlock(&b->lock);
  }
}

int pf_syncache_get_stat(pfi_kif* kif, int max, pf_syncache_stat* out) {
  int n = 0;
  // The result is cut at the bucket count, at max and at 512, whichever is least; the return value
  // tells how many records were written.
  for (uint32_t i = 0; kif->syncache && i < kif->syncache_buckets && n < max && n < 512; ++i, ++n) {
    pf_syncache_bucket* b = &kif->syncache[i];
    rw_rlock(&b->lock);
    out[n] = {b->inuse, 0, b->purge, b->notfound};
    rw_runlock(&b->lock);
  }
  return n;
}

void pf_syncache_dump(pfi_kif* kif) {
  if (!kif->syncache) {
    printf("Syncache not enabled\n");
    return;
  }
  printf("Syncache (%u x %u)\n", kif->syncache_buckets, kif->syncache_depth);
  for (uint32_t i = 0; i < kif->syncache_buckets; ++i) {
    pf_syncache_bucket* b = &kif->syncache[i];
    if (b->inuse || b->purge || b->notfound) {
      printf("    Node %u: inuse = %u, purge = %lu, notfound = %lu\n", i, b->inuse, (unsigned long)b->purge,
             (unsigned long)b->notfound);
    }
  }
}

void pf_syncache_clear_counters(pfi_kif* kif) {
  for (uint32_t i = 0; kif->syncache && i < kif->syncache_buckets; ++i) {
    pf_syncache_bucket* b = &kif->syncache[i];
    rw_wlock(&b->lock);
    // The inuse count is left alone, since pf_syncache_add_state compares it with the depth to
    // decide on eviction.
    b->purge = b->notfound = 0;
    rw_wunlock(&b->lock);
  }
}

// ---- initial sequence numbers -------------------------------------------------------------

namespace {

uint8_t isn_secret[32];
uint32_t isn_last_reseed = 0;  // 0 never seeded, 1 being seeded, else ticks
uint32_t isn_offset = 0;

// One caller wins the exchange from 0 to 1 and fills the secret, while the others spin until the
// value leaves 1. Later calls return after a single load.
void Seed() {
  uint32_t state = __atomic_load_n(&isn_last_reseed, __ATOMIC_ACQUIRE);
  if (state > 1) return;
  uint32_t expected = 0;
  if (__atomic_compare_exchange_n(&isn_last_reseed, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    read_random(isn_secret, sizeof isn_secret);
    uint32_t ticks = pf_ticks();
    // Ticks of 0 or 1 are stored as 2, because those values mean unseeded and being seeded. The
    // release store pairs with the acquire loads, so whoever sees it also sees the whole secret.
    __atomic_store_n(&isn_last_reseed, ticks > 1 ? ticks : 2, __ATOMIC_RELEASE);
    return;
  }
  // Another caller is seeding: the secret is ready once it is done.
  while (__atomic_load_n(&isn_last_reseed, __ATOMIC_ACQUIRE) == 1) __builtin_ia32_pause();
}

}  // namespace

// Adds a running offset to the first four bytes of an MD5 over ports, addresses and secret. The
// digest part is the same for the same endpoints until a reset, so successive numbers for them
// differ by the offset's movement. The sum wraps at 32 bits.
uint32_t pf_new_isn(pf_state* s) {
  Seed();
  const pf_state_host* a = s->direction == PF_IN ? &s->gwy : &s->ext;
  const pf_state_host* b = s->direction == PF_IN ? &s->ext : &s->lan;
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, &a->port, 2);
  MD5Update(&ctx, &b->port, 2);
  size_t alen = s->af == PF_AF_INET6 ? 16 : 4;
  MD5Update(&ctx, &a->addr, alen);
  MD5Update(&ctx, &b->addr, alen);
  MD5Update(&ctx, isn_secret, sizeof isn_secret);
  uint8_t digest[16];
  MD5Final(digest, &ctx);
  // The step lies between 4096 and 8191, so the offset moves on by at least 4096 for each call,
  // and by an amount that varies.
  uint32_t step = 4096 + (arc4random() & 4095);
  uint32_t offset = __atomic_add_fetch(&isn_offset, step, __ATOMIC_SEQ_CST);
  uint32_t d;
  memcpy(&d, digest, 4);
  return offset + d;
}

// Module load starts a new generator.
void pf_isn_reset() {
  // Zero sends the next pf_new_isn through Seed, which reads a fresh secret.
  __atomic_store_n(&isn_last_reseed, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&isn_offset, 0, __ATOMIC_RELEASE);
}

}  // namespace lumo
