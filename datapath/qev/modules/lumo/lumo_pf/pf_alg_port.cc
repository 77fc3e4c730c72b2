// Expected ports: the secondary connections the decoders announced, shared
// by the datapath threads, the purge and the read-out.  Each is counted:
// the table holds one reference while it is active, and each state created
// through it holds one until it ends.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "pf_alg.h"
#include "pf_kern.h"

namespace lumo {

namespace {

// Read-out record of an expected port (80 bytes; the older one stops at 72).
struct __attribute__((packed)) PortOut {
  pf_addr addr;
  uint16_t dport;
  uint8_t af;
  uint8_t ipproto;
  uint8_t dir;
  uint8_t zero[3];
  uint8_t zero2[32];
  uint32_t refcount;
  uint32_t age;
  uint16_t ctrl_port;
  uint8_t single_use;
  uint8_t active;
  uint32_t alg;
  uint64_t ctrl_flowid;
};
static_assert(sizeof(PortOut) == 80 && offsetof(PortOut, refcount) == 56 && offsetof(PortOut, ctrl_flowid) == 72);
// The older record ends where ctrl_flowid begins, at offset 72, so moving any field before it
// changes what readers of either format see.
constexpr size_t kPortOutV1 = 72;

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

uint32_t Now() { return uint32_t(pf_time_second()); }

// M_NOWAIT lets the allocation fail instead of sleeping, so callers must handle null. M_ZERO
// clears the fields that pf_alg_port_add does not set.
pf_alg_port* Alloc() { return static_cast<pf_alg_port*>(malloc(sizeof(pf_alg_port), M_TEMP, M_NOWAIT | M_ZERO)); }

void Free(pf_alg_port* p) { free(p, M_TEMP); }

// Out of the table: its reference goes (the caller holds the write lock).
void Withdraw(pf_alg_kif* t, pf_alg_port* p) {
  t->ports.remove(p);
  __atomic_sub_fetch(&t->nports, 1, __ATOMIC_RELEASE);
  p->active = 0;
  pf_alg_port_release(p);
}

}  // namespace

// Tree order and identity of an expected port. The control port, decoder and flow id take no part,
// so two announcements that differ just in those count as duplicates. Ports compare as stored, in
// network byte order, which is enough for a consistent order but need not be numeric. The family
// is compared before the address, so equal families are certain when the address comparison is
// picked.
int pf_alg_port_compare(const pf_alg_port* a, const pf_alg_port* b) {
  if (int c = Order(a->dport, b->dport)) return c;
  if (int c = Order(a->af, b->af)) return c;
  if (int c = Order(a->dir, b->dir)) return c;
  if (int c = Order(a->ipproto, b->ipproto)) return c;
  return a->af == PF_AF_INET ? pf_alg_compare_addr_v4(&a->addr, &b->addr) : pf_alg_compare_addr_v6(&a->addr, &b->addr);
}

// Returns 0, ENOMEM when the entry or the interface's tables cannot be had, or EBUSY when the same
// key is already listed. In the EBUSY case the existing entry stays as it was, including its last
// use. The entry is filled completely before the lock is taken, because other threads can find it
// as soon as it is inserted.
int pf_alg_port_add(pfi_kif* kif, const pf_addr* addr, uint16_t dport, uint8_t af, uint8_t ipproto, uint8_t dir,
                    uint16_t ctrl_port, uint8_t single_use, uint32_t age, uint32_t alg, uint64_t ctrl_flowid) {
  pf_alg_port* p = Alloc();
  if (!p) return ENOMEM;
  pf_addrcpy(&p->addr, addr, af);
  p->dport = dport;
  p->af = af;
  p->ipproto = ipproto;
  p->dir = dir;
  // This first reference belongs to the table and is dropped by Withdraw.
  p->refcount = 1;
  uint32_t now = Now();
  // Unsigned arithmetic may wrap: with now 100 and age 300 the result is 4294967096, and now minus
  // that value still gives 300.
  p->last_use = now - age;
  if (age && pf_dbg(kif, PF_DBG_ALG, 5)) {
    printf("%s: set last_use to %d, now: %lu, age: %d\n", "pf_alg_port_add", int(p->last_use), (unsigned long)now,
           int(age));
  }
  p->ctrl_port = ctrl_port;
  p->single_use = single_use;
  p->active = 1;
  p->alg = alg;
  p->ctrl_flowid = ctrl_flowid;
  rw_wlock(&kif->alg_lock);
  pf_alg_kif* t = pf_alg_tables(kif, true);
  pf_alg_port* dup = t ? t->ports.insert(p) : nullptr;
  // The count lets pf_alg_rule_lookup skip the lock when nothing is expected, so it must follow
  // each successful insert and removal.
  if (t && !dup) __atomic_add_fetch(&t->nports, 1, __ATOMIC_RELEASE);
  rw_wunlock(&kif->alg_lock);
  if (!t) {
    Free(p);
    return ENOMEM;
  }
  if (dup) {
    if (pf_dbg(kif, PF_DBG_ALG, 5)) {
      printf("%s: requested port already exists: port: %d, dir: %d, ipproto: %d \n", "pf_alg_port_add",
             pf_ntohs(dport), dir, ipproto);
    }
    Free(p);
    return EBUSY;
  }
  // From here on the message uses the arguments and not p: once the lock is released, a purge may
  // already have freed the entry.
  if (pf_dbg(kif, PF_DBG_ALG, 6)) {
    char dest[64];
    pf_alg_addr_text(addr, af, dest, sizeof dest);
    printf("%s: adding for %s, dest: %s, dir:%d, ipproto: %d, ctrl_port: %d, alg: %d, ctrl_flowid: %lx\n",
           "pf_alg_port_add", kif->pfik_name, dest, dir, ipproto, pf_ntohs(ctrl_port), int(alg),
           (unsigned long)ctrl_flowid);
  }
  return 0;
}

// Returns the entry with a reference taken for the caller, or null. Every non-null result must be
// given back through pf_alg_port_release or pf_alg_port_session_release.
pf_alg_port* pf_alg_port_lookup(pfi_kif* kif, const pf_addr* addr, uint16_t dport, uint8_t af, uint8_t ipproto,
                                uint8_t dir) {
  pf_alg_port key{};
  pf_addrcpy(&key.addr, addr, af);
  key.dport = dport;
  key.af = af;
  key.ipproto = ipproto;
  key.dir = dir;
  if (pf_dbg(kif, PF_DBG_ALG, 6)) {
    char text[64];
    pf_alg_addr_text(addr, af, text, sizeof text);
    printf("%s: searching for %s, ipproto:%d, dir:%d\n", "pf_alg_port_lookup", text, ipproto, dir);
  }
  rw_rlock(&kif->alg_lock);
  pf_alg_kif* t = pf_alg_tables(kif, false);
  pf_alg_port* p = t ? t->ports.find(&key) : nullptr;
  // The reference is taken before the read lock goes. Withdraw needs the write lock, so the
  // table's own reference still keeps the entry alive at this moment.
  if (p) __atomic_add_fetch(&p->refcount, 1, __ATOMIC_SEQ_CST);
  rw_runlock(&kif->alg_lock);
  if (p && pf_dbg(kif, PF_DBG_ALG, 5)) {
    printf("%s: found entry of ctrl_port: %d\n", "pf_alg_port_lookup", pf_ntohs(p->ctrl_port));
  }
  return p;
}

void pf_alg_port_release(pf_alg_port* p) {
  if (__atomic_sub_fetch(&p->refcount, 1, __ATOMIC_SEQ_CST) == 0) Free(p);
}

// Gives back the reference a state held. A single-use port also leaves the table now, so it admits
// no further connections.
void pf_alg_port_session_release(pfi_kif* kif, pf_alg_port* p) {
  rw_wlock(&kif->alg_lock);
  // The purge or another state may have withdrawn the port already. Testing active under the write
  // lock keeps the table's reference from being dropped twice.
  if (p->active && p->single_use && kif->alg) {
    if (pf_dbg(kif, PF_DBG_ALG, 5)) {
      printf("%s: deactivating dport:%d, ipproto: %d\n", "pf_alg_port_session_release", pf_ntohs(p->dport),
             p->ipproto);
    }
    Withdraw(kif->alg, p);
  }
  rw_wunlock(&kif->alg_lock);
  // Withdraw dropped the table's reference, and this drops the state's own. Until here that second
  // one keeps p valid.
  pf_alg_port_release(p);
}

// The lifetime depends on the control port: 21 and 69 get the short one, all others the long one.
// The sum may wrap, so callers should compare it by signed difference.
uint32_t pf_alg_port_expiry(const pf_alg_port* p) {
  uint16_t port = pf_ntohs(p->ctrl_port);
  return __atomic_load_n(&p->last_use, __ATOMIC_RELAXED) + (port == 21 || port == 69 ? PF_ALG_SHORT_LIFE : PF_ALG_LONG_LIFE);
}

void pf_purge_expired_alg_ports(pfi_kif* kif, int force) {
  rw_wlock(&kif->alg_lock);
  pf_alg_kif* t = pf_alg_tables(kif, false);
  uint32_t now = Now();
  if (t && pf_dbg(kif, PF_DBG_ALG, 5)) printf("%s: for %s, now: %u\n", "pf_purge_expired_alg_ports", kif->pfik_name, now);
  for (pf_alg_port* p = t ? t->ports.min() : nullptr; p;) {
    // The successor is fetched first because Withdraw unlinks p and may free it.
    pf_alg_port* next = pf_alg_port_tree::next(p);
    uint32_t expiry = pf_alg_port_expiry(p);
    if (pf_dbg(kif, PF_DBG_ALG, 5)) {
      printf("%s: checking purge of dport:%d, ipproto: %d, ctrl_port: %d, now: %u, expiry: %u\n",
             "pf_purge_expired_alg_ports", pf_ntohs(p->dport), p->ipproto, pf_ntohs(p->ctrl_port), now, expiry);
    }
    // Signed: a last use set back past zero by an imported age still expires.
    if (force || int32_t(now - expiry) > 0) {
      if (pf_dbg(kif, PF_DBG_ALG, 5)) {
        printf("%s: purging dport:%d, ipproto: %d, ctrl_port: %d\n", "pf_purge_expired_alg_ports", pf_ntohs(p->dport),
               p->ipproto, pf_ntohs(p->ctrl_port));
      }
      // States created through the port keep their references, so even a forced purge leaves the
      // memory in place until the last of them ends.
      Withdraw(t, p);
    }
    p = next;
  }
  rw_wunlock(&kif->alg_lock);
}

namespace {

// On entry *count is the room in records; on return it is the number written, while *total counts
// the whole table. With room for 2 and 5 ports listed, the result is 2 and 5. A caller can thus
// size its buffer and ask again.
void GetPorts(pfi_kif* kif, uint8_t* out, uint32_t* count, uint32_t* total, bool v1) {
  uint32_t room = *count, n = 0, all = 0;
  uint32_t now = Now();
  size_t stride = v1 ? kPortOutV1 : sizeof(PortOut);
  rw_rlock(&kif->alg_lock);
  if (pf_alg_kif* t = pf_alg_tables(kif, false)) {
    for (pf_alg_port* p = t->ports.min(); p; p = pf_alg_port_tree::next(p), ++all) {
      // Continue still runs the loop's step, so entries beyond the room are counted in all. With
      // no room, out is not touched and may be null.
      if (n >= room) continue;
      // Zeroing the record keeps stale stack bytes out of the reserved fields.
      PortOut o{};
      o.addr = p->addr;
      o.dport = p->dport;
      o.af = p->af;
      o.ipproto = p->ipproto;
      o.dir = p->dir;
      if (!v1) o.refcount = __atomic_load_n(&p->refcount, __ATOMIC_SEQ_CST);
      // The last use is changed by pf_alg_rule_lookup without the table lock, hence the atomic
      // load.
      o.age = now - __atomic_load_n(&p->last_use, __ATOMIC_RELAXED);
      o.ctrl_port = p->ctrl_port;
      o.single_use = p->single_use;
      o.active = p->active;
      o.alg = p->alg;
      o.ctrl_flowid = p->ctrl_flowid;
      uint8_t* at = out + size_t(n) * stride;
      if (v1) {
        // The older record keeps what the caller's buffer held in bytes 21-23.
        memcpy(at, &o, offsetof(PortOut, zero));
        memcpy(at + offsetof(PortOut, zero2), &o.zero2, offsetof(PortOut, alg) - offsetof(PortOut, zero2));
      } else {
        memcpy(at, &o, sizeof o);
      }
      ++n;
    }
  }
  rw_runlock(&kif->alg_lock);
  *count = n;
  *total = all;
}

}  // namespace

void pf_get_alg_ports(pfi_kif* kif, uint8_t* out, uint32_t* count, uint32_t* total) {
  GetPorts(kif, out, count, total, false);
}

void pf_get_alg_ports_v1(pfi_kif* kif, uint8_t* out, uint32_t* count, uint32_t* total) {
  GetPorts(kif, out, count, total, true);
}

// Asks for zero records, so just the total is computed and the null buffer is not written.
uint32_t pf_alg_port_count(pfi_kif* kif) {
  uint32_t count = 0, total = 0;
  GetPorts(kif, nullptr, &count, &total, false);
  return total;
}

}  // namespace lumo
