// The per-VM cache of resolved addresses: machine and address trees, the
// timer rule, references, the purge and the packet-path lookup.
#include "pf_fqdn.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "pf_attr.h"
#include "pf_ioctl.h"
#include "pf_kern.h"

namespace lumo {

namespace {

// Keeps each machine's resolved addresses in two structures at once, an ordered tree for walks and
// purges and a hash index for the packet path; inserting and removing an entry changes both. A
// packet lookup finds the interface's machine under the shared tree lock and returns an active
// entry with a lookup reference, which pfa_attrconn_lookup_fqdn then trades for a connection's
// link. Expiry and flush purges free unreferenced entries and only deactivate the others.
constexpr int kLogInsert = 4;
constexpr int kLogPurge = PF_DBG_TABLE;

uint32_t Word(const void* p, int i) {
  uint32_t w;
  memcpy(&w, static_cast<const uint8_t*>(p) + 4 * i, 4);
  return w;
}

// The last word decides first, and words are compared as host-order numbers: {9, 1} sorts before
// {2, 5} because 1 < 5.
int CompareWords(const void* a, const void* b, int words) {
  for (int i = words - 1; i >= 0; --i) {
    uint32_t x = Word(a, i), y = Word(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

pf_fqdn_vm_uuid_tree* VmTree(const pfi_kif* kif) { return static_cast<pf_fqdn_vm_uuid_tree*>(kif->fqdn_tree); }

// The counters stop at zero because they are raised in different places, the machine's by
// pf_fqdn_add_domain and the entry's by its caller. A list longer than the entry's own count must
// not wrap it.
void FreeDomains(pf_fqdn_vm_uuid* vm, pf_fqdn_ip* ip) {
  while (pf_fqdn_domain* d = ip->domains.first) {
    ip->domains.remove(d);
    pfa_free_value(d->value);
    free(d, M_IFMADDR);
    if (vm->ndom) vm->ndom--;
    if (ip->ndomains) ip->ndomains--;
  }
}

bool Referenced(const pf_fqdn_ip* ip) { return __atomic_load_n(&ip->refs, __ATOMIC_SEQ_CST) != 0; }

// The lookup and total counts as one word: the lookup count in its low
// half, as the two lie in memory.
using RefWord = uint64_t __attribute__((may_alias));
static_assert(offsetof(pf_fqdn_ip, refs) == offsetof(pf_fqdn_ip, lookup_refs) + 4);
// One in each half: added to lookups 2 and total 3, it gives 3 and 4 in one operation. Subtracting
// needs a lookup count of at least one, or the low half would borrow from the total.
constexpr uint64_t kLookupAndTotal = (uint64_t(1) << 32) | 1;
RefWord* LookupAndTotal(pf_fqdn_ip* ip) { return reinterpret_cast<RefWord*>(&ip->lookup_refs); }


}  // namespace

int pf_fqdn_compare_ip(const pf_fqdn_ip* a, const pf_fqdn_ip* b) {
  if (a->af != b->af) return a->af < b->af ? -1 : 1;
  if (a->af == PF_AF_INET) return CompareWords(&a->addr, &b->addr, 1);
  if (a->af == PF_AF_INET6) return CompareWords(&a->addr, &b->addr, 4);
  return 0;
}

int pf_fqdn_compare_vm_uuid(const pf_fqdn_vm_uuid* a, const pf_fqdn_vm_uuid* b) {
  return CompareWords(a->uuid, b->uuid, 4);
}

void pf_fqdn_uuid_text(const uint8_t* u, char out[37]) {
  snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3],
           u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

pf_fqdn_vm_uuid_tree* pf_fqdn_init_vm_uuid_tree() {
  auto* t = static_cast<pf_fqdn_vm_uuid_tree*>(malloc(sizeof(pf_fqdn_vm_uuid_tree), M_IFMADDR, M_NOWAIT | M_ZERO));
  if (t && rw_init_flags(&t->lock, "pf fqdn lock", 0) != 0) {
    free(t, M_IFMADDR);
    return nullptr;
  }
  return t;
}

pf_fqdn_vm_uuid* pf_fqdn_find_vm_uuid(const pfi_kif* kif, const uint8_t* uuid) {
  pf_fqdn_vm_uuid_tree* t = VmTree(kif);
  if (!t) return nullptr;
  pf_fqdn_vm_uuid key;
  memcpy(key.uuid, uuid, sizeof key.uuid);
  return t->root.find(&key);
}

int pf_fqdn_insert_vm_uuid(pfi_kif* kif, const uint8_t* uuid) {
  static const char* const fn = "pf_fqdn_insert_vm_uuid";
  pf_fqdn_vm_uuid_tree* t = VmTree(kif);
  if (!t) return 1;
  pf_fqdn_vm_uuid* vm = pf_fqdn_find_vm_uuid(kif, uuid);
  if (vm) {
    if (pf_dbg(kif, PF_DBG_FLOW, 5)) printf("%s: This filter belongs to an existing VM\n", fn);
  } else {
    vm = static_cast<pf_fqdn_vm_uuid*>(malloc(sizeof(pf_fqdn_vm_uuid), M_IFMADDR, M_NOWAIT | M_ZERO));
    if (!vm) {
      printf("%s: fail to allocate fqdn_vm_uuid/n", fn);
      return 1;
    }
    memcpy(vm->uuid, uuid, sizeof vm->uuid);
    vm->ttl_mode = PF_FQDN_TTL_GIVEN;
    // The machine is complete before it is linked, so a reader never meets a half-made one. The
    // count changes atomically even under the lock, because pf_lookup_fqdn_tree reads it before
    // locking.
    rw_wlock(&t->lock);
    bool taken = t->root.insert(vm) != nullptr;
    if (!taken) __atomic_add_fetch(&t->count, 1, __ATOMIC_RELAXED);
    rw_wunlock(&t->lock);
    if (taken) {
      printf("%s: fail to insert vm_uuid/n", fn);
      pf_fqdn_index_destroy(&vm->index);
      free(vm, M_IFMADDR);
      return 1;
    }
  }
  // Each successful call adds one here and pf_fqdn_free_vm_uuid takes one back, so the two must be
  // paired.
  vm->filters++;
  return 0;
}

void pf_fqdn_free_vm_uuid(pfi_kif* kif, pf_fqdn_vm_uuid* vm) {
  static const char* const fn = "pf_fqdn_free_vm_uuid";
  if (!vm) return;
  bool debug = pf_dbg(kif, PF_DBG_FLOW, 5);
  if (debug) printf("%s: number of filters %d\n", fn, int(vm->filters));
  if (vm->filters) vm->filters--;
  if (vm->filters) return;
  if (debug) printf("%s: Removing the VM\n", fn);
  pf_fqdn_vm_uuid_tree* t = VmTree(kif);
  // Keeps lookups out while entries are freed and the machine is unlinked. After that no search
  // can reach it, so the rest is freed without the lock.
  rw_wlock(&t->lock);
  pf_purge_fqdn_ip_entries(vm, PF_FQDN_PURGE_ALL);
  t->root.remove(vm);
  __atomic_sub_fetch(&t->count, 1, __ATOMIC_RELAXED);
  rw_wunlock(&t->lock);
  pf_fqdn_index_destroy(&vm->index);
  free(vm, M_IFMADDR);
}

void pf_fqdn_purge_vm_uuid_entries(pfi_kif* kif, int mode) {
  if (pf_dbg(kif, PF_DBG_FLOW, 5)) printf("%s: Purging all VM uuid entries\n", "pf_fqdn_purge_vm_uuid_entries");
  pf_fqdn_vm_uuid_tree* t = VmTree(kif);
  if (mode == PF_FQDN_PURGE_EXPIRED || !t) return;
  while (pf_fqdn_vm_uuid* vm = t->root.min()) {
    pf_purge_fqdn_ip_entries(vm, mode);
    t->root.remove(vm);
    pf_fqdn_index_destroy(&vm->index);
    free(vm, M_IFMADDR);
  }
  // Nobody may hold or wait for the lock by now. Clearing the pointer afterwards makes later calls
  // see no tree and return early.
  rw_destroy(&t->lock);
  free(t, M_IFMADDR);
  kif->fqdn_tree = nullptr;
}

void pf_fqdn_purge_expired_ip_entries(pfi_kif* kif) {
  pf_fqdn_vm_uuid_tree* t = VmTree(kif);
  if (!t) return;
  rw_wlock(&t->lock);
  if (pf_fqdn_vm_uuid* vm = pf_fqdn_find_vm_uuid(kif, kif->vm_uuid)) {
    pf_purge_fqdn_ip_entries(vm, PF_FQDN_PURGE_EXPIRED);
  }
  rw_wunlock(&t->lock);
}

void pf_purge_fqdn_ip_entries(pf_fqdn_vm_uuid* vm, int mode) {
  uint64_t now = uint64_t(pf_time_uptime());
  int removed = 0;
  for (pf_fqdn_ip* ip = vm->ips.min(); ip;) {
    pf_fqdn_ip* next = pf_fqdn_ip_tree::next(ip);
    // The comparison is strict: an entry with expiry 160 is kept at uptime 160 and becomes a
    // candidate at 161. Stickiness counts only in the expiry mode.
    bool candidate = mode != PF_FQDN_PURGE_EXPIRED || (now > ip->expire && !ip->sticky);
    if (candidate) {
      // With the tree lock held exclusive, no lookup can raise a zero count here. A deactivated
      // entry stays in the tree, the index and the address count until a later purge finds it free
      // or an announcement makes it active again.
      if (!Referenced(ip) || mode == PF_FQDN_PURGE_ALL) {
        pf_fqdn_ip_remove(vm, ip);
        ++removed;
      } else {
        // Connections that hold it still match by it; lookups pass it by.
        ip->active = 0;
      }
    }
    ip = next;
  }
  if (pfi_all && pf_dbg(pfi_all, kLogPurge, 5) && removed) {
    printf("%s: removed %d entries\n", "pf_purge_fqdn_ip_entries", removed);
  }
}

uma_zone_t pf_fqdn_ip_pl = nullptr;

pf_fqdn_ip* pf_fqdn_ip_alloc(const pf_addr* addr, uint8_t af) {
  auto* ip = pf_fqdn_ip_pl ? static_cast<pf_fqdn_ip*>(uma_zalloc(pf_fqdn_ip_pl, M_NOWAIT)) : nullptr;
  if (!ip) return nullptr;
  memset(static_cast<void*>(ip), 0, sizeof *ip);
  ip->af = af;
  memcpy(&ip->addr, addr, af == PF_AF_INET ? 4 : sizeof ip->addr);
  ip->domains.init();
  return ip;
}

void pf_fqdn_ip_remove(pf_fqdn_vm_uuid* vm, pf_fqdn_ip* ip) {
  // Both structures let go before the memory does. The index finds the slot by hashing the address
  // and family, so these must not change while the entry is in it.
  vm->ips.remove(ip);
  pf_fqdn_index_remove(&vm->index, ip);
  FreeDomains(vm, ip);
  pf_fqdn_ip_free(ip);
  if (vm->naddr) vm->naddr--;
}

void pf_fqdn_ip_free(pf_fqdn_ip* ip) { uma_zfree(pf_fqdn_ip_pl, ip); }

int pf_insert_fqdn_ip(pfi_kif* kif, pf_fqdn_vm_uuid* vm, pf_fqdn_ip* ip) {
  // A null result means the tree took the entry. On either failure it ends up in neither structure
  // and still belongs to the caller, which has to free it.
  if (!vm->ips.insert(ip)) {
    if (pf_fqdn_index_insert(&vm->index, ip)) return 0;
    // Without a slot the packet path could not find it: not taken.
    vm->ips.remove(ip);
    return 1;
  }
  if (kif && pf_dbg(kif, kLogInsert, 4)) {
    char text[64] = "";
    inet_ntop(ip->af == PF_AF_INET ? AF_INET : AF_INET6, &ip->addr, text, sizeof text);
    printf("%s: fqdn ip insert failed ip: %s\n", "pf_insert_fqdn_ip", text);
  }
  return 1;
}

pf_fqdn_ip* pf_find_fqdn_ip(pfi_kif*, pf_fqdn_vm_uuid* vm, const pf_fqdn_ip* key) {
  // Equal hashes are not enough, so the comparison confirms the address and family. Inactive
  // entries are returned too: MapAddress revives them, and the packet lookup rejects them.
  return pf_fqdn_index_find(&vm->index, pf_fqdn_index_hash(key),
                            [key](const pf_fqdn_ip* ip) { return pf_fqdn_compare_ip(ip, key) == 0; });
}

pf_fqdn_domain* pf_fqdn_find_domain(pf_fqdn_ip* ip, const uint8_t* value) {
  uint32_t len = pfa_value_len(value);
  for (pf_fqdn_domain* d = ip->domains.first; d; d = pf_fqdn_domain_list::next(d)) {
    if (d->value && pfa_value_len(d->value) == len && memcmp(d->value, value, len) == 0) return d;
  }
  return nullptr;
}

int pf_fqdn_add_domain(pf_fqdn_vm_uuid* vm, pf_fqdn_ip* ip, const uint8_t* value, uint32_t len) {
  auto* d = static_cast<pf_fqdn_domain*>(malloc(sizeof(pf_fqdn_domain), M_IFMADDR, M_NOWAIT | M_ZERO));
  uint8_t* copy = d ? pfa_alloc_value(len) : nullptr;
  if (!copy) {
    free(d, M_IFMADDR);
    return ENOMEM;
  }
  memcpy(copy, value, len);
  d->value = copy;
  ip->domains.insert_tail(d);
  // Only the machine's count is raised here; the caller counts the domain in the entry.
  vm->ndom++;
  return 0;
}

// With now 1000 and ttl 300, the given mode stores 360 and expires at 1360; the sticky mode stores
// 300 and also computes 1360, which the expiry purge ignores. With a machine TTL of 120, the fixed
// mode stores 120 and expires at 1120, whatever ttl was passed.
void pf_fqdn_set_timers(pfi_kif*, pf_fqdn_ip* ip, const pf_fqdn_vm_uuid* vm, uint64_t now, uint32_t ttl) {
  ip->updated = now;
  if (vm->ttl_mode == PF_FQDN_TTL_STICKY) {
    ip->ttl = ttl;
    ip->sticky = 1;
    ip->expire = now + ttl + PF_FQDN_TTL_SLACK;
  } else if (vm->ttl_mode == PF_FQDN_TTL_GIVEN) {
    ip->ttl = ttl + PF_FQDN_TTL_SLACK;
    ip->sticky = 0;
    ip->expire = now + ttl + PF_FQDN_TTL_SLACK;
  } else {
    ip->ttl = vm->ttl;
    ip->sticky = 0;
    ip->expire = now + vm->ttl;
  }
}

void pf_fqdn_ref_hold(pf_fqdn_ip* ip, int reason) {
  if (reason != PF_FQDN_REF_LINK) {
    __atomic_add_fetch(LookupAndTotal(ip), kLookupAndTotal, __ATOMIC_SEQ_CST);
    return;
  }
  __atomic_add_fetch(&ip->link_refs, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&ip->refs, 1, __ATOMIC_SEQ_CST);
}

void pf_fqdn_ref_rel(pf_fqdn_ip* ip, int reason) {
  if (reason != PF_FQDN_REF_LINK) {
    __atomic_sub_fetch(LookupAndTotal(ip), kLookupAndTotal, __ATOMIC_SEQ_CST);
    return;
  }
  // The total goes down last: at zero a purge may free the entry, so nothing may touch it
  // afterwards.
  __atomic_sub_fetch(&ip->link_refs, 1, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&ip->refs, 1, __ATOMIC_SEQ_CST);
}

void pf_fqdn_link_ac(pfa_attrconn* ac, pf_fqdn_ip* ip) {
  pf_fqdn_ref_hold(ip, PF_FQDN_REF_LINK);
  ac->fqdn = ip;
  ac->flags |= PFA_AC_FQDN;
  // Lookups hand out active entries only, so the entry already is one.
}

void pf_fqdn_unlink_ac(pfa_attrconn* ac, pf_fqdn_ip* ip) {
  if (!ip) return;
  ac->fqdn = nullptr;
  ac->flags &= uint16_t(~PFA_AC_FQDN);
  pf_fqdn_ref_rel(ip, PF_FQDN_REF_LINK);
}

pf_fqdn_ip* pf_lookup_fqdn_tree(pfi_kif* kif, const pf_addr* addr, uint8_t af) {
  static const char* const fn = "pf_lookup_fqdn_tree";
  pf_fqdn_vm_uuid_tree* t = VmTree(kif);
  // An interface whose tree has no machines skips the lock; a zero read slightly late is just a
  // miss.
  if (!t || __atomic_load_n(&t->count, __ATOMIC_RELAXED) == 0) return nullptr;
  bool debug = pf_dbg(kif, PF_DBG_FLOW, 5);
  rw_rlock(&t->lock);
  pf_fqdn_vm_uuid* vm = pf_fqdn_find_vm_uuid(kif, kif->vm_uuid);
  pf_fqdn_ip* ip = nullptr;
  // Most machines have resolved nothing: the key is made only for a search,
  // and only its address and family are read.
  if (vm && vm->naddr) {
    pf_fqdn_ip key;
    memset(&key.addr, 0, sizeof key.addr);
    key.af = af;
    memcpy(&key.addr, addr, af == PF_AF_INET ? 4 : sizeof key.addr);
    ip = pf_find_fqdn_ip(kif, vm, &key);
  }
  if (ip && !ip->active) {
    if (debug) printf("%s: Found INACTIVE fqdn entry\n", fn);
    ip = nullptr;
  } else if (ip) {
    // Taken before the lock is dropped, otherwise a purge could free the entry between here and
    // the return.
    pf_fqdn_ref_hold(ip, PF_FQDN_REF_LOOKUP);
    if (debug) printf("%s: Found fqdn entry with %d uuid\n", fn, int(ip->ndomains));
  }
  rw_runlock(&t->lock);
  if (!vm && debug) {
    char text[37];
    pf_fqdn_uuid_text(kif->vm_uuid, text);
    printf("%s: VM lookup faild, vm_uuid %s\n", fn, text);
  }
  return ip;
}

// Uses up the caller's lookup reference on every path, so afterwards the entry may be used only
// through the returned connection's link. A new link is taken before that reference is dropped,
// which keeps the total above zero in between.
pfa_attrconn* pfa_attrconn_lookup_fqdn(pfi_kif* kif, const pfa_attrconn_key* key, pf_fqdn_ip* ip) {
  static const char* const fn = "pfa_attrconn_lookup";
  pfa_attrconn* ac = pfa_attrconn_lookup(kif, key);
  if (ac) {
    pfa_attrconn_lock_sig(ac, ac->sig);
    // Tested under the connection's lock so that two packets cannot both link it; an existing link
    // is kept, even one to another entry.
    if (!ac->fqdn) pf_fqdn_link_ac(ac, ip);
    pfa_attrconn_unlock_sig(ac, ac->sig);
  } else {
    if (pf_dbg(kif, PF_DBG_FLOW, 5)) printf("%s: Create fqdn attribute connnection entry in the hash table\n", fn);
    ac = pfa_attrconn_alloc();
    if (!ac) {
      printf("%s: failed to allocate fqdn attribute connection\n", fn);
    } else {
      // The link and the caller's reference come before pfa_attrconn_add, while no other thread
      // can find the connection, so no lock is needed.
      pf_fqdn_link_ac(ac, ip);
      pfa_attrconn_ref_hold(ac, PFA_REF_LOOKUP);
      pfa_attrconn_add(kif, key, ac);
    }
  }
  // The link (or nothing) holds the entry from here.
  pf_fqdn_ref_rel(ip, PF_FQDN_REF_LOOKUP);
  return ac;
}

}  // namespace lumo
