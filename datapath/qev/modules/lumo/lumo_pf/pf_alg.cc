// The gateway decoders and the bindings of an interface: which decoder
// reads control connections to which port, address and direction.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_kern.h"

namespace lumo {

namespace {

// Head of the decoder chain. Null means it is not built yet, and pf_find_alg_decoder then builds
// it on first use.
pf_alg_decoder* g_decoders = nullptr;

// Read-out record of a binding (72 bytes).
struct __attribute__((packed)) AlgOut {
  pf_addr addr;
  uint16_t dport;
  uint8_t af;
  uint8_t dir;
  uint8_t proto_mask;
  uint8_t zero[35];
  uint32_t alg;
  uint8_t zero2[12];
};
// The offsets add up as 16 + 2 + 1 + 1 + 1 + 35 = 56 for alg, then 4 + 12 more give 72. A new
// field has to come out of the zero bytes, or readers of the record lose their place.
static_assert(sizeof(AlgOut) == 72 && offsetof(AlgOut, alg) == 56);

constexpr uint16_t kDefaultPorts[][2] = {
    {21, PF_ALG_FTP}, {1521, PF_ALG_ORACLE}, {111, PF_ALG_SUNRPC}, {135, PF_ALG_DCERPC}, {69, PF_ALG_TFTP}};

// Compares rather than subtracts, since the difference of two unsigned 32-bit values would wrap
// and give the wrong sign.
template <class T>
int Order(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

int CompareAddr(const pf_addr* a, const pf_addr* b, uint8_t af) {
  return af == PF_AF_INET ? pf_alg_compare_addr_v4(a, b) : pf_alg_compare_addr_v6(a, b);
}

}  // namespace

int pf_alg_compare_addr_v4(const pf_addr* a, const pf_addr* b) { return Order(a->addr32[0], b->addr32[0]); }

// Words are compared as stored, from the last to the first. The result is a consistent order for
// lookups, not a numeric order of addresses.
int pf_alg_compare_addr_v6(const pf_addr* a, const pf_addr* b) {
  for (int i = 3; i >= 0; --i) {
    if (int c = Order(a->addr32[i], b->addr32[i])) return c;
  }
  return 0;
}

// The alg and proto_mask are not part of the key, so two bindings that differ only in those
// compare equal. Ports compare in network order: on a little-endian host port 256 reads as 1 and
// sorts before port 21, which reads as 5376.
int pf_alg_compare(const pf_alg_binding* a, const pf_alg_binding* b) {
  if (int c = Order(a->dport, b->dport)) return c;
  if (int c = Order(a->af, b->af)) return c;
  if (int c = Order(a->dir, b->dir)) return c;
  return CompareAddr(&a->addr, &b->addr, a->af);
}

void pf_init_algs() {
  static pf_alg_decoder list[] = {pf_ftp_decoder, pf_oracle_decoder, pf_sunrpc_decoder, pf_dcerpc_decoder,
                                  pf_tftp_decoder};
  g_decoders = nullptr;
  // Linking from the back leaves list[0] at the head, so the chain runs in array order.
  for (size_t i = sizeof list / sizeof list[0]; i-- > 0;) {
    list[i].next = g_decoders;
    g_decoders = &list[i];
  }
}

const pf_alg_decoder* pf_find_alg_decoder(pfi_kif* kif, uint32_t alg, uint32_t proto_mask) {
  if (!g_decoders) pf_init_algs();
  for (const pf_alg_decoder* d = g_decoders; d; d = d->next) {
    // One shared protocol bit is enough for a match; a mask of 0 matches no decoder.
    if (d->alg == alg && (d->proto_mask & proto_mask)) return d;
  }
  if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: unabled to find requested alg: %d\n", "pf_find_alg_decoder", int(alg));
  return nullptr;
}

uint8_t pf_alg_proto_mask(uint32_t alg) {
  switch (alg) {
    case PF_ALG_FTP:
    case PF_ALG_ORACLE:
      return PF_ALG_PROTO_TCP;
    case PF_ALG_SUNRPC:
    case PF_ALG_DCERPC:
      return PF_ALG_PROTO_TCP | PF_ALG_PROTO_UDP;
    case PF_ALG_TFTP:
      return PF_ALG_PROTO_UDP;
    default:
      return 0;
  }
}

// The field holds an alg number on entry and a decoder pointer on success. Calling this twice
// without pf_alg_export between would read pointer bytes as a number. On failure the field still
// holds the number.
int pf_alg_setup(pfi_kif* kif, void** field, uint8_t ipproto) {
  uint32_t alg;
  memcpy(&alg, field, sizeof alg);
  if (alg == 0) {
    *field = nullptr;
    return 0;
  }
  uint32_t mask = ipproto == IPPROTO_TCP ? PF_ALG_PROTO_TCP : ipproto == IPPROTO_UDP ? PF_ALG_PROTO_UDP : 3;
  const pf_alg_decoder* d = pf_find_alg_decoder(kif, alg, mask);
  if (!d) return -1;
  *field = const_cast<pf_alg_decoder*>(d);
  return 0;
}

void pf_alg_export(void** field) {
  if (!*field) return;
  // The number is read through the pointer before the field is cleared. Clearing the whole field
  // first leaves no pointer bytes behind the four that are written back.
  uint32_t alg = static_cast<const pf_alg_decoder*>(*field)->alg;
  *field = nullptr;
  memcpy(field, &alg, sizeof alg);
}

// With make set, the caller must hold alg_lock for writing, as pf_add_alg does. The result is null
// when the tables were never made or the allocation failed.
pf_alg_kif* pf_alg_tables(pfi_kif* kif, bool make) {
  if (!kif->alg && make) {
    auto* t = static_cast<pf_alg_kif*>(malloc(sizeof(pf_alg_kif), M_TEMP, M_NOWAIT | M_ZERO));
    if (t) {
      t->algs.init();
      t->ports.init();
    }
    // The packet path tests for the tables without the lock.
    __atomic_store_n(&kif->alg, t, __ATOMIC_RELEASE);
  }
  return kif->alg;
}

void pf_alg_free_tables(pfi_kif* kif) {
  if (!kif->alg) return;
  // The bindings are separate allocations, so they go before the tables that lead to them. The
  // purge takes alg_lock itself, so the caller must not hold it.
  pf_purge_algs(kif);
  pf_purge_expired_alg_ports(kif, 1);
  free(kif->alg, M_TEMP);
  __atomic_store_n(&kif->alg, nullptr, __ATOMIC_RELEASE);
}

pf_alg_binding* pf_add_alg(pfi_kif* kif, pf_alg_binding* req) {
  // Written back into the caller's request. An unknown alg gets mask 0, so the decoder lookup
  // below fails and nothing is added.
  req->proto_mask = pf_alg_proto_mask(req->alg);
  auto* b = static_cast<pf_alg_binding*>(malloc(sizeof(pf_alg_binding), M_TEMP, M_NOWAIT | M_ZERO));
  if (!b) return nullptr;
  b->addr = req->addr;
  b->dport = req->dport;
  b->af = req->af;
  b->dir = req->dir;
  b->proto_mask = req->proto_mask;
  b->alg = req->alg;
  b->decoder = pf_find_alg_decoder(kif, req->alg, req->proto_mask);
  if (!b->decoder) {
    if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: failed to find decoder for %d\n", "pf_add_alg", int(req->alg));
    free(b, M_TEMP);
    return nullptr;
  }
  rw_wlock(&kif->alg_lock);
  pf_alg_kif* t = pf_alg_tables(kif, true);
  // On a clash insert hands back the binding already there. That one stays, and the new one is
  // freed after the lock is dropped.
  pf_alg_binding* dup = t ? t->algs.insert(b) : nullptr;
  rw_wunlock(&kif->alg_lock);
  if (!t || dup) {
    free(b, M_TEMP);
    return nullptr;
  }
  if (pf_dbg(kif, PF_DBG_ALG, 5)) {
    printf("%s: adding for %s, dport:%d, dir:%d, proto: %d\n", "pf_add_alg", kif->pfik_name, pf_ntohs(b->dport),
           b->dir, int(b->alg));
  }
  return b;
}

// Copies the binding out under the read lock, so the caller's copy stays usable after a later
// delete. A key with proto_mask 0 accepts a binding for any protocol.
bool pf_find_alg(pfi_kif* kif, const pf_alg_binding* key, pf_alg_binding* out) {
  bool found = false;
  rw_rlock(&kif->alg_lock);
  if (pf_alg_kif* t = pf_alg_tables(kif, false)) {
    const pf_alg_binding* b = t->algs.find(key);
    if (b && (key->proto_mask == 0 || (b->proto_mask & key->proto_mask))) {
      *out = *b;
      found = true;
    }
  }
  rw_runlock(&kif->alg_lock);
  return found;
}

int pf_del_alg(pfi_kif* kif, const pf_alg_binding* key) {
  rw_wlock(&kif->alg_lock);
  pf_alg_kif* t = pf_alg_tables(kif, false);
  pf_alg_binding* b = t ? t->algs.find(key) : nullptr;
  if (b) t->algs.remove(b);
  rw_wunlock(&kif->alg_lock);
  if (!b) return EINVAL;
  free(b, M_TEMP);
  return 0;
}

void pf_purge_algs(pfi_kif* kif) {
  rw_wlock(&kif->alg_lock);
  if (pf_alg_kif* t = pf_alg_tables(kif, false)) {
    if (pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: for %s\n", "pf_purge_algs", kif->pfik_name);
    // Takes the minimum afresh each round, because the node just freed cannot be used to step to
    // the next.
    while (pf_alg_binding* b = t->algs.min()) {
      if (pf_dbg(kif, PF_DBG_ALG, 5)) {
        printf("%s: %d, proto: %d\n", "pf_purge_algs", pf_ntohs(b->dport), int(b->alg));
      }
      t->algs.remove(b);
      free(b, M_TEMP);
    }
  }
  rw_wunlock(&kif->alg_lock);
}

namespace {

// On entry count is the room in records; on return it is the number written, while total is the
// number of bindings present.
void GetAlgs(pfi_kif* kif, uint8_t* out, uint32_t* count, uint32_t* total, bool v1) {
  uint32_t room = *count, n = 0, all = 0;
  rw_rlock(&kif->alg_lock);
  if (pf_alg_kif* t = pf_alg_tables(kif, false)) {
    for (pf_alg_binding* b = t->algs.min(); b; b = pf_alg_tree::next(b), ++all) {
      // Goes on walking when the room is used up so that total is complete: room for 4 with 20
      // bindings gives count 4 and total 20. Room 0 only counts and never touches out.
      if (n >= room) continue;
      auto* o = reinterpret_cast<AlgOut*>(out + size_t(n) * sizeof(AlgOut));
      // The older record leaves the bytes after the key as the caller gave them.
      if (!v1) memset(o, 0, sizeof *o);
      o->addr = b->addr;
      o->dport = b->dport;
      o->af = b->af;
      o->dir = b->dir;
      if (!v1) o->proto_mask = b->proto_mask;
      o->alg = b->alg;
      ++n;
    }
  }
  rw_runlock(&kif->alg_lock);
  *count = n;
  *total = all;
}

}  // namespace

void pf_get_algs(pfi_kif* kif, uint8_t* out, uint32_t* count, uint32_t* total) {
  GetAlgs(kif, out, count, total, false);
}

void pf_get_algs_v1(pfi_kif* kif, uint8_t* out, uint32_t* count, uint32_t* total) {
  GetAlgs(kif, out, count, total, true);
}

// Five ports, two families and two directions make 20 bindings, each with a zero address. Results
// are ignored, so a key already bound keeps its binding and the rest are still added.
void pf_alg_add_defaults(pfi_kif* kif) {
  for (const auto& p : kDefaultPorts) {
    for (uint8_t af : {PF_AF_INET, PF_AF_INET6}) {
      for (uint8_t dir : {uint8_t(PF_IN), uint8_t(PF_OUT)}) {
        pf_alg_binding req{};
        req.dport = pf_htons(p[0]);
        req.af = af;
        req.dir = dir;
        req.alg = p[1];
        pf_add_alg(kif, &req);
      }
    }
  }
}

}  // namespace lumo
