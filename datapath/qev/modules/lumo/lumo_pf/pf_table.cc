// Address tables and their entries: tables per instance in an ordered tree,
// flags and their lifecycle, the table commands and the transactions that
// replace a table as a whole; entries in radix trees (IPv4, IPv6,
// Ethernet) or in the attribute-value index, with the entry commands.
//
// Commands build new entries in a temporary table first, so that
// duplicates inside a request are found by lookup and a failure leaves the
// real table as it was.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pf_table.h"

namespace lumo {

rwlock pfr_global_lock;
// Entries come from one of two zones, and pool2 in the entry records which, so that
// pfr_destroy_kentry gives it back to the right one.
uma_zone_t pfr_ktable_pl, pfr_kentry_pl, pfr_kentry_pl2, pfa_key_ke_pl, pfa_key_tree_pl;
pf_addr pfr_ffaddr;

namespace {

constexpr uint32_t kLowFlags = 0xff;

// Only the low byte is judged; higher bits pass whatever ok holds. With ok 0x01, flags of 0x103
// are refused for bit 0x02, while 0x101 is accepted.
bool Reject(uint32_t flags, uint32_t ok) { return (flags & kLowFlags & ~ok) != 0; }

int AfBits(uint8_t af) { return af == PF_AF_INET ? 32 : af == PF_AF_INET6 ? 128 : af == PF_AF_LINK ? 48 : 0; }

// A prefix shorter than the family's full length makes a network: an IPv4 /24 is one, a /32 is a
// host. Attribute values have no prefix and are excluded.
bool IsNetwork(const pfr_kentry* ke) { return ke->af != PF_AF_TLV && ke->net < AfBits(ke->af); }

// The fast path keeps entries' negations beside its pointers to them, so
// a flip counts as the end of the entry it was.
void FlipNegation(pfr_ktable* kt, pfr_kentry* ke) {
  pfr_kentries_changed(kt);
  ke->neg = !ke->neg;
}

// IPv4 and IPv6 host entries are also in the table's host hash.
bool IsHashed(const pfr_kentry* ke) {
  return (ke->af == PF_AF_INET || ke->af == PF_AF_INET6) && ke->net == AfBits(ke->af);
}

// Nothing is copied here: the commands read the caller's arrays directly, which they may do only
// when the flag says the records are already in kernel memory. Callers turn false into EFAULT.
bool CopyIn(uint32_t flags) {
  if (flags & PFR_FLAG_KERNEL) return true;
  printf("COPYIN on unmodified ioctl\n");
  return false;
}

bool CopyOut(uint32_t flags) {
  if (flags & PFR_FLAG_KERNEL) return true;
  printf("COPYOUT on unmodified ioctl\n");
  return false;
}

uint64_t Now() { return uint64_t(pf_time_second()); }

bool Trace(pfi_kif* kif, int component) { return kif && pf_dbg(kif, component, 5); }

// Returns the slot rather than the tree, so there are two things to test: a null result for a
// family without a radix tree, and a null slot for a tree not made yet.
radix_node_head** HeadOf(pfr_ktable* kt, uint8_t af) {
  switch (af) {
    case PF_AF_INET:
      return &kt->ip4;
    case PF_AF_INET6:
      return &kt->ip6;
    case PF_AF_LINK:
      return &kt->eth;
    default:
      return nullptr;
  }
}

// The cast holds only while the radix nodes are the first member of the entry; moving them would
// break every walk and lookup.
pfr_kentry* EntryOf(radix_node* rn) { return reinterpret_cast<pfr_kentry*>(rn); }

// Only the id is set in the search key, so the tree's order must not depend on the other fields of
// a node.
pfa_key_node* KeyNode(pfa_kv_tree* kv, uint16_t key_id) {
  if (!kv) return nullptr;
  pfa_key_node key{};
  key.kind.id = key_id;
  return kv->find(&key);
}

// Frees the key nodes and the tree but not the entries linked in them; those have to be on a queue
// or gone before this runs.
void FreeKvIndex(pfa_kv_tree** kv) {
  if (!*kv) return;
  while (pfa_key_node* n = (*kv)->min()) {
    (*kv)->remove(n);
    n->values.clear();
    uma_zfree(pfa_key_ke_pl, n);
  }
  uma_zfree(pfa_key_tree_pl, *kv);
  *kv = nullptr;
}

void FreeRuleArray(pfr_rule_array* a) {
  free(a->rules, M_RTABLE);
  memset(a, 0, sizeof *a);
}

// Just the table record is filled and the rest of the key stays unset. That is enough because
// pfr_ktable_compare reads only name and anchor.
pfr_ktable* TableKey(pfr_ktable* key, const pfr_table* tbl) {
  memcpy(&key->t, tbl, sizeof key->t);
  return key;
}

// Tables in tree order that a filter's anchor selects.
template <class F>
void ForTables(pfi_kif* kif, const pfr_table* filter, uint32_t flags, F&& f) {
  for (pfr_ktable* p = kif->tables.min(); p;) {
    // The successor is read before f runs, so f may change the table it is given.
    pfr_ktable* next = pfr_ktablehead::next(p);
    if (!pfr_skip_table(filter, p, flags)) f(p);
    p = next;
  }
}

}  // namespace

void pfr_make_key(uint8_t* key, uint8_t af, const void* a) {
  memset(key, 0, 28);
  switch (af) {
    case PF_AF_INET:
      key[0] = 16;
      key[1] = PF_AF_INET;
      memcpy(key + 4, a, 4);
      break;
    case PF_AF_INET6:
      key[0] = 28;
      key[1] = PF_AF_INET6;
      memcpy(key + 8, a, 16);
      break;
    case PF_AF_LINK:
      key[0] = 16;
      key[1] = PF_AF_LINK;
      memcpy(key + 2, a, 6);
      break;
  }
}

void pfr_initialize() { memset(&pfr_ffaddr, 0xff, sizeof pfr_ffaddr); }

// ---- table order and validation ------------------------------------------------------

namespace {

// Subtracting one from each byte sets the top bit of a zero byte, and ~w discards bytes whose top
// bit was already set: 0x00 becomes 0xff and counts, 0x80 does not. A borrow can only start at a
// zero byte, so the yes or no answer is exact.
bool HasZeroByte(uint64_t w) { return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0; }

// Signed bytes up to the first NUL, as the tree has always ordered tables.
// Every rule naming a table looks it up, and names share long prefixes:
// whole equal words are skipped first.
int CompareText(const char* a, const char* b, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    // Unequal words are left to the byte loop, which starts again at i and finds either the first
    // difference or a NUL before it. Bytes after the NUL therefore cannot make two texts differ.
    if (x != y) break;
    // An equal word that contains a NUL ends both texts at the same place.
    if (HasZeroByte(x)) return 0;
  }
  for (; i < n; ++i) {
    // Bytes from 0x80 up count as negative and sort before plain letters. Another order here would
    // make lookups miss tables already in the tree.
    signed char x = static_cast<signed char>(a[i]);
    signed char y = static_cast<signed char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (!x) break;
  }
  return 0;
}

}  // namespace

// The name decides first, so tables of one name in different anchors stand next to each other in
// the tree.
int pfr_ktable_compare(const pfr_ktable* a, const pfr_ktable* b) {
  if (int c = CompareText(a->t.pfrt_name, b->t.pfrt_name, 38)) return c;
  return CompareText(a->t.pfrt_anchor, b->t.pfrt_anchor, 64);
}

// Changes the caller's buffer: leading slashes are removed and the end is filled with zeros, so
// "//a/b" becomes "a/b". Returns -1 when the last byte is not NUL.
int pfr_fix_anchor(char* anchor) {
  const size_t siz = 64;
  if (anchor[0] == '/') {
    size_t off = 1;
    while (off < siz && anchor[off] == '/') ++off;
    memmove(anchor, anchor + off, siz - off);
    memset(anchor + siz - off, 0, off);
  }
  if (anchor[siz - 1]) return -1;
  // Bytes after the NUL are refused, so that one anchor has one byte form.
  for (size_t i = strlen(anchor); i < siz; ++i) {
    if (anchor[i]) return -1;
  }
  return 0;
}

// Returns 0 or -1, and on the way normalizes the anchor inside the record, so callers look up with
// the checked record and not with an earlier copy. The name must fit with its NUL and have nothing
// but zeros after it.
int pfr_validate_table(pfr_table* tbl, uint32_t allowedflags, int no_reserved) {
  if (!tbl->pfrt_name[0]) return -1;
  // Four bytes include the NUL, so this matches "_pf" itself and not a longer name such as "_pfx".
  if (no_reserved && strncmp(tbl->pfrt_anchor, "_pf", 4) == 0) return -1;
  if (tbl->pfrt_name[PFR_NAME_MAX]) return -1;
  for (size_t i = strnlen(tbl->pfrt_name, PFR_NAME_MAX); i < size_t(PFR_NAME_MAX); ++i) {
    if (tbl->pfrt_name[i]) return -1;
  }
  if (pfr_fix_anchor(tbl->pfrt_anchor)) return -1;
  if (tbl->pfrt_flags & ~allowedflags) return -1;
  return 0;
}

// Nonzero means the table is to be skipped. Without ALLRSETS the anchor must match exactly; tables
// in nested anchors are not selected.
int pfr_skip_table(const pfr_table* filter, const pfr_ktable* kt, uint32_t flags) {
  if (flags & PFR_FLAG_ALLRSETS) return 0;
  return strncmp(filter->pfrt_anchor, kt->t.pfrt_anchor, 64) != 0;
}

pfr_ktable* pfr_lookup_table(pfi_kif* kif, const pfr_table* tbl) {
  pfr_ktable key;
  return kif->tables.find(TableKey(&key, tbl));
}

// Gives the number that ForTables should visit for the same filter, which ListTables checks. An
// anchor without a ruleset gives -1, so callers can tell it from an empty one.
int pfr_table_count(pfi_kif* kif, const pfr_table* filter, uint32_t flags) {
  if (flags & PFR_FLAG_ALLRSETS) return kif->table_count;
  if (!filter->pfrt_anchor[0]) return kif->main_ruleset.tables;
  pf_ruleset* rs = pf_find_ruleset(kif, filter->pfrt_anchor);
  return rs ? rs->tables : -1;
}

// ---- creation, insertion, flags -------------------------------------------------------

pfr_ktable* pfr_create_ktable(pfi_kif* kif, const pfr_table* tbl, uint64_t tzero, int attachruleset) {
  auto* kt = static_cast<pfr_ktable*>(uma_zalloc(pfr_ktable_pl, M_NOWAIT));
  if (!kt) {
    printf("%s: Memory allocation failed\n", "pfr_create_ktable");
    return nullptr;
  }
  // All trees start as null; pfr_ensure_kentry_ready makes the ones that entries need.
  memset(kt, 0, sizeof *kt);
  kt->t = *tbl;
  kt->ktbp.init();
  if (kif == pfi_all) {
    kt->is_global = 1;
    if (Trace(kif, PF_DBG_CONFIG)) printf("%s: pfi_all\n", "pfr_create_ktable");
  }
  // Shadows are created without this, so they do not add to the ruleset's table count that
  // listings are checked against.
  if (attachruleset) {
    pf_ruleset* rs = pf_find_or_create_ruleset(kif, tbl->pfrt_anchor);
    if (!rs) {
      printf("%s: failed to find and create rulset\n", "pfr_create_ktable");
      // kt->rs is still null, so the destroy does not lower a count that was never raised.
      pfr_destroy_ktable(kif, kt, 0);
      return nullptr;
    }
    kt->rs = rs;
    rs->tables++;
  }
  kt->tzero = tzero;
  return kt;
}

// Frees the table with its shadow, trees and rule arrays. It does not take the table out of
// kif->tables, so the caller does that first. With flushaddr 0 the entries are not freed: they
// have moved elsewhere, are held on a queue, or never existed.
void pfr_destroy_ktable(pfi_kif* kif, pfr_ktable* kt, int flushaddr) {
  pfr_kentries_changed(kt);
  if (flushaddr) {
    if (kif->fp_enabled) {
      // The fast path is told first, while the entries it is asked to drop still exist.
      pfp_del_table_addrs(kif, kt, 3, 1);
      pfp_del_table_sids(kif, kt, 1);
    }
    pfr_kentryworkq q;
    // The queue is threaded through the entries themselves, so it survives their removal from the
    // trees and can then be freed in one pass.
    pfr_enqueue_addrs(kt, &q, nullptr, 0);
    pfr_clean_node_mask(kt, &q);
    pfr_destroy_kentries(&q);
    if (kif->fp_enabled) {
      if (kt->rules.rules && pf_dbg(kif, PF_DBG_TABLE, 5)) printf("%s: freeing pf_rule\n", "pfr_destroy_ktable");
      if (kt->rules_next.rules && pf_dbg(kif, PF_DBG_TABLE, 5)) {
        printf("%s: freeing inactive pf_rule\n", "pfr_destroy_ktable");
      }
    }
  }
  FreeRuleArray(&kt->rules);
  FreeRuleArray(&kt->rules_next);
  rn_freehead(&kt->ip4);
  rn_freehead(&kt->ip6);
  rn_freehead(&kt->eth);
  kt->hosts.clear();
  FreeKvIndex(&kt->kv);
  if (kt->shadow) pfr_destroy_ktable(kif, kt->shadow, flushaddr);
  if (kt->rs) {
    // The count falls before the check, so that the last table to leave lets the ruleset go.
    kt->rs->tables--;
    pf_remove_if_empty_ruleset(kif, kt->rs);
  }
  while (pfr_kif_ktbp* b = kt->ktbp.min()) {
    kt->ktbp.remove(b);
    free(b, M_RTABLE);
  }
  // A pending slot left pointing here would lead a later commit or rollback to freed memory.
  for (int i = 0; i < 2; ++i) {
    if (kif->pending[i] == kt) kif->pending[i] = nullptr;
  }
  uma_zfree(pfr_ktable_pl, kt);
}

void pfr_destroy_ktables(pfi_kif* kif, pfr_ktableworkq* q, int flushaddr) {
  for (pfr_ktable* p = q->first; p;) {
    // The link lies inside the table that is about to be freed, so it is read first. The other
    // queue loops over tables do the same.
    pfr_ktable* next = p->workq;
    pfr_destroy_ktable(kif, p, flushaddr);
    p = next;
  }
  *q = pfr_ktableworkq{};
}

void pfr_insert_ktable(pfi_kif* kif, pfr_ktable* kt) {
  if (kif->tables.insert(kt)) {
    printf("%s: table %s exists\n", "pfr_insert_ktable", kt->t.pfrt_name);
    return;
  }
  kif->table_count++;
  if (!kt->root) return;
  // The first anchor table to attach marks the root as referenced; later ones only add to the
  // count. A global root belongs to pfi_all, so its flags change through that instance.
  if (kt->root->anchor_refs++ == 0) {
    pfi_kif* owner = kt->root->is_global ? pfi_all : kif;
    pfr_setflags_ktable(owner, kt->root, kt->root->t.pfrt_flags | PFR_TFLAG_REFDANCHOR);
  }
}

void pfr_insert_ktables(pfi_kif* kif, pfr_ktableworkq* q) {
  for (pfr_ktable* p = q->first; p;) {
    pfr_ktable* next = p->workq;
    pfr_insert_ktable(kif, p);
    p = next;
  }
}

// The one place where flags take effect, and it may free kt: without REFERENCED or PERSIST the
// table loses ACTIVE, without ACTIVE its user flags, and with no bit of SETMASK left it is
// destroyed. Callers must not touch the table afterwards unless they know a flag remains.
void pfr_setflags_ktable(pfi_kif* kif, pfr_ktable* kt, uint32_t newf) {
  if (!(newf & PFR_TFLAG_REFERENCED) && !(newf & PFR_TFLAG_PERSIST)) newf &= ~PFR_TFLAG_ACTIVE;
  if (!(newf & PFR_TFLAG_ACTIVE)) newf &= ~PFR_TFLAG_USRMASK;
  if (!(newf & PFR_TFLAG_SETMASK)) {
    if (kt->root && kt->root->is_global) pfr_unregister_ktbp(kif, kt, kt->rs ? kt->rs->anchor : nullptr);
    kif->tables.remove(kt);
    if (pfr_ktable* root = kt->root) {
      // When the last anchor table goes, the root loses REFDANCHOR, and through this recursion it
      // can be destroyed too if nothing else holds it.
      if (--root->anchor_refs == 0) {
        pfi_kif* owner = root->is_global ? pfi_all : kif;
        pfr_setflags_ktable(owner, root, root->t.pfrt_flags & ~PFR_TFLAG_REFDANCHOR);
      }
    }
    pfr_destroy_ktable(kif, kt, 1);
    kif->table_count--;
    return;
  }
  // A table that is not active holds no entries; CommitOne relies on this when it swaps trees with
  // the shadow.
  if (!(newf & PFR_TFLAG_ACTIVE) && kt->cnt) {
    pfr_kentryworkq q;
    pfr_enqueue_addrs(kt, &q, nullptr, 0);
    pfr_remove_kentries(kif, kt, &q);
  }
  // The shadow exists only while a transaction has the table INACTIVE, so clearing that flag is
  // how an abandoned update is discarded.
  if (!(newf & PFR_TFLAG_INACTIVE) && kt->shadow) {
    pfr_destroy_ktable(kif, kt->shadow, 1);
    kt->shadow = nullptr;
  }
  kt->t.pfrt_flags = newf;
}

void pfr_setflags_ktables(pfi_kif* kif, pfr_ktableworkq* q) {
  for (pfr_ktable* p = q->first; p;) {
    // pfr_setflags_ktable may free p, so the link is saved.
    pfr_ktable* next = p->workq;
    pfr_setflags_ktable(kif, p, p->new_flags);
    p = next;
  }
}

// With recurse the entries' counters and start times are reset as well, and their negation stays.
void pfr_clstats_ktable(pfr_ktable* kt, uint64_t tzero, int recurse) {
  if (recurse) {
    pfr_kentryworkq q;
    pfr_enqueue_addrs(kt, &q, nullptr, 0);
    pfr_clstats_kentries(kt, &q, tzero, 0);
  }
  kt->match = kt->nomatch = 0;
  kt->tzero = tzero;
}

void pfr_clstats_ktables(pfr_ktableworkq* q, uint64_t tzero, int recurse) {
  for (pfr_ktable* p = q->first; p; p = p->workq) pfr_clstats_ktable(p, tzero, recurse);
}

// ---- table commands -------------------------------------------------------------------

int pfr_clr_tables(pfi_kif* kif, pfr_table* filter, int* ndel, uint32_t flags) {
  if (Reject(flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY | PFR_FLAG_ALLRSETS | PFR_FLAG_ALLMASK)) return EINVAL;
  if (pfr_fix_anchor(filter->pfrt_anchor)) return EINVAL;
  // The count is used only for its sign here: -1 means the anchor has no ruleset.
  if (pfr_table_count(kif, filter, flags) < 0) return ENOENT;
  pfr_ktableworkq q;
  int n = 0;
  ForTables(kif, filter, flags, [&](pfr_ktable* p) {
    if (!(flags & PFR_FLAG_ALLMASK) && strncmp(p->t.pfrt_anchor, "_pf", 4) == 0) return;
    if (!(p->t.pfrt_flags & PFR_TFLAG_ACTIVE)) return;
    // Only ACTIVE is cleared here; pfr_setflags_ktable then decides. A table that rules still
    // refer to survives empty, while one held by PERSIST alone loses that flag too and goes.
    p->new_flags = p->t.pfrt_flags & ~PFR_TFLAG_ACTIVE;
    q.push_tail(p);
    ++n;
  });
  if (!(flags & PFR_FLAG_DUMMY)) pfr_setflags_ktables(kif, &q);
  if (ndel) *ndel = n;
  return 0;
}

// Accepts two record sizes and steps through the array by tbllen. New tables wait in addq and
// existing ones to be activated in changeq, so nothing visible changes before the whole request
// has been read.
int pfr_add_tables(pfi_kif* kif, const void* records, size_t tbllen, int size, int* nadd, uint32_t flags) {
  if (Reject(flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY)) return EINVAL;
  if (tbllen != sizeof(pfr_table) && tbllen != PFR_TABLE_V1_SIZE) {
    printf("%s : Invalid tablelen, %ld\n", "pfr_add_tables", long(tbllen));
    return EINVAL;
  }
  if (size > 0 && !CopyIn(flags)) return EFAULT;
  pfr_ktableworkq addq, changeq;
  int n = 0;
  uint64_t tzero = Now();
  auto fail = [&](int err) {
    pfr_destroy_ktables(kif, &addq, 0);
    return err;
  };
  for (int i = 0; i < size; ++i) {
    pfr_table key;
    // The shorter record leaves the tail of the key unwritten, so the tail is zeroed first.
    memset(&key, 0, sizeof key);
    memcpy(&key, static_cast<const uint8_t*>(records) + size_t(i) * tbllen, tbllen);
    if (pfr_validate_table(&key, PFR_TFLAG_USRMASK, (flags & PFR_FLAG_USERIOCTL) != 0)) {
      printf("%s : table validate failed\n", "pfr_add_tables");
      return fail(22);
    }
    key.pfrt_flags |= PFR_TFLAG_ACTIVE;
    pfr_ktable kkey;
    TableKey(&kkey, &key);
    pfr_ktable* p = kif->tables.find(&kkey);
    if (p) {
      if (p->t.pfrt_flags & PFR_TFLAG_ACTIVE) continue;
      bool listed = false;
      // The scan keeps a table named twice from being queued twice, which would break the queue's
      // links, and from being counted twice.
      for (pfr_ktable* q = changeq.first; q; q = q->workq) listed = listed || pfr_ktable_compare(q, p) == 0;
      if (listed) continue;
      // A table that exists without being active, for instance because a rule names it, keeps its
      // reference flags and gains the requested ones.
      p->new_flags = (p->t.pfrt_flags & PFR_TFLAG_SETMASK) | key.pfrt_flags;
      changeq.push_tail(p);
      ++n;
      continue;
    }
    bool dup = false;
    for (pfr_ktable* q = addq.first; q; q = q->workq) dup = dup || pfr_ktable_compare(&kkey, q) == 0;
    if (dup) continue;
    p = pfr_create_ktable(kif, &key, tzero, 1);
    if (!p) return fail(12);
    addq.push_head(p);
    ++n;
    // A table in the main ruleset has no root; one in an anchor needs a root of the same name with
    // an empty anchor.
    if (!key.pfrt_anchor[0]) continue;
    pfr_table rkey;
    memset(&rkey, 0, sizeof rkey);
    memcpy(rkey.pfrt_name, key.pfrt_name, sizeof rkey.pfrt_name);
    pfr_ktable rk;
    TableKey(&rk, &rkey);
    if (pfr_ktable* r = kif->tables.find(&rk)) {
      p->root = r;
      continue;
    }
    // The root may not be in the tree yet because it was created earlier in this request, so the
    // queue is searched before another one is made.
    for (pfr_ktable* q = addq.first; q && !p->root; q = q->workq) {
      if (pfr_ktable_compare(&rk, q) == 0) p->root = q;
    }
    if (p->root) continue;
    pfr_ktable* r = pfr_create_ktable(kif, &rkey, 0, 1);
    if (!r) return fail(12);
    // A root made here for the sake of an anchor table is not counted in *nadd.
    addq.push_head(r);
    p->root = r;
  }
  if (!(flags & PFR_FLAG_DUMMY)) {
    // Creation order reversed: roots before their anchor tables.
    pfr_insert_ktables(kif, &addq);
    pfr_setflags_ktables(kif, &changeq);
  } else {
    // A dry run has built real tables in order to count them, so they are freed again. They never
    // held entries, hence the zero.
    pfr_destroy_ktables(kif, &addq, 0);
  }
  if (nadd) *nadd = n;
  return 0;
}

int pfr_del_tables(pfi_kif* kif, pfr_table* tbl, int size, int* ndel, uint32_t flags) {
  if (Reject(flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY)) return EINVAL;
  if (size > 0 && !CopyIn(flags)) return EFAULT;
  pfr_ktableworkq q;
  int n = 0;
  for (int i = 0; i < size; ++i) {
    pfr_table key = tbl[i];
    // An invalid record ends the command before any flag has been applied, since the changes all
    // happen after the loop.
    if (pfr_validate_table(&key, 0, (flags & PFR_FLAG_USERIOCTL) != 0)) return EINVAL;
    // A result of 0 leaves this table out, and the rest of the request continues.
    if (pfr_is_spoofguard_table(kif, &key) == 0) {
      printf("%s: cannot delete spoofguard ip table because it is in use.\n", "pfr_del_tables");
      continue;
    }
    pfr_ktable* p = pfr_lookup_table(kif, &key);
    if (!p || !(p->t.pfrt_flags & PFR_TFLAG_ACTIVE)) continue;
    bool listed = false;
    // Two records can name the same table, and queueing it twice would link the queue into itself.
    for (pfr_ktable* x = q.first; x; x = x->workq) listed = listed || x == p;
    if (listed) continue;
    p->new_flags = p->t.pfrt_flags & ~PFR_TFLAG_ACTIVE;
    q.push_tail(p);
    ++n;
  }
  if (!(flags & PFR_FLAG_DUMMY)) pfr_setflags_ktables(kif, &q);
  if (ndel) *ndel = n;
  return 0;
}

namespace {

// The size protocol of the listings: when the caller's array is too small, nothing is copied,
// *size becomes the number needed and the result is still 0. With 5 tables and *size 3, the caller
// sees 5 and asks again.
template <class Copy>
int ListTables(pfi_kif* kif, pfr_table* filter, int* size, uint32_t flags, const char* fn, Copy&& copy) {
  if (pfr_fix_anchor(filter->pfrt_anchor)) return EINVAL;
  int n = pfr_table_count(kif, filter, flags);
  if (n < 0) return ENOENT;
  if (n > *size) {
    *size = n;
    return 0;
  }
  if (n > 0 && !CopyOut(flags)) return EFAULT;
  int done = 0;
  ForTables(kif, filter, flags, [&](pfr_ktable* p) {
    // Keeps the copy inside the array even if the tree holds more tables than the count said; the
    // total is compared afterwards.
    if (done < n) copy(p, done);
    ++done;
  });
  if (done != n) {
    printf("%s: corruption detected (%d).\n", fn, n - done);
    return ENOTTY;
  }
  *size = n;
  return 0;
}

}  // namespace

int pfr_get_tables(pfi_kif* kif, pfr_table* filter, pfr_table* tbl, int* size, uint32_t flags) {
  if (Reject(flags, PFR_FLAG_ALLRSETS)) return EINVAL;
  return ListTables(kif, filter, size, flags, "pfr_get_tables", [&](pfr_ktable* p, int i) { tbl[i] = p->t; });
}

int pfr_get_tstats(pfi_kif* kif, pfr_table* filter, pfr_tstats* tbl, int* size, uint32_t flags) {
  if (Reject(flags, PFR_FLAG_ATOMIC | PFR_FLAG_CLSTATS | PFR_FLAG_ALLRSETS)) return EINVAL;
  pfr_ktableworkq q;
  int err = ListTables(kif, filter, size, flags, "pfr_get_tstats", [&](pfr_ktable* p, int i) {
    pfr_tstats* ts = &tbl[i];
    memset(ts, 0, sizeof *ts);
    ts->pfrts_t = p->t;
    ts->pfrts_match = __atomic_load_n(&p->match, __ATOMIC_RELAXED);
    ts->pfrts_nomatch = __atomic_load_n(&p->nomatch, __ATOMIC_RELAXED);
    ts->pfrts_tzero = p->tzero;
    ts->pfrts_cnt = p->cnt;
    ts->pfrts_refcnt[0] = p->rule_refs;
    ts->pfrts_refcnt[1] = p->anchor_refs;
    q.push_tail(p);
  });
  // The queue is filled by the copy step, so when the array was too small it is empty and no
  // statistics are cleared that the caller has not received.
  if (!err && (flags & PFR_FLAG_CLSTATS) && *size > 0) pfr_clstats_ktables(&q, Now(), 0);
  return err;
}

int pfr_clr_tstats(pfi_kif* kif, pfr_table* tbl, int size, int* nzero, uint32_t flags) {
  if (Reject(flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY | PFR_FLAG_ADDRSTOO)) return EINVAL;
  if (size > 0 && !CopyIn(flags)) return EFAULT;
  pfr_ktableworkq q;
  int n = 0;
  for (int i = 0; i < size; ++i) {
    pfr_table key = tbl[i];
    if (pfr_validate_table(&key, 0, 0)) return EINVAL;
    pfr_ktable* p = pfr_lookup_table(kif, &key);
    // Unlike deletion this does not ask for ACTIVE, so a table that is merely referenced can have
    // its statistics cleared as well.
    if (!p) continue;
    bool listed = false;
    for (pfr_ktable* x = q.first; x; x = x->workq) listed = listed || x == p;
    if (listed) continue;
    q.push_tail(p);
    ++n;
  }
  if (!(flags & PFR_FLAG_DUMMY)) pfr_clstats_ktables(&q, Now(), (flags & PFR_FLAG_ADDRSTOO) != 0);
  if (nzero) *nzero = n;
  return 0;
}

int pfr_set_tflags(pfi_kif* kif, pfr_table* tbl, int size, uint32_t setflag, uint32_t clrflag, int* nchange,
                   int* ndel, uint32_t flags) {
  if (Reject(flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY)) return EINVAL;
  // Only user flags may be changed, and a flag cannot be set and cleared in one call.
  if ((setflag & ~PFR_TFLAG_USRMASK) || (clrflag & ~PFR_TFLAG_USRMASK) || (setflag & clrflag)) return EINVAL;
  if (size > 0 && !CopyIn(flags)) return EFAULT;
  pfr_ktableworkq q;
  int xchange = 0, xdel = 0;
  for (int i = 0; i < size; ++i) {
    pfr_table key = tbl[i];
    if (pfr_validate_table(&key, 0, (flags & PFR_FLAG_USERIOCTL) != 0)) return EINVAL;
    pfr_ktable* p = pfr_lookup_table(kif, &key);
    if (!p || !(p->t.pfrt_flags & PFR_TFLAG_ACTIVE)) continue;
    uint32_t f = (p->t.pfrt_flags | setflag) & ~clrflag;
    if (f == p->t.pfrt_flags) continue;
    bool listed = false;
    for (pfr_ktable* x = q.first; x; x = x->workq) listed = listed || x == p;
    if (listed) continue;
    p->new_flags = f;
    q.push_tail(p);
    // An active table that no rule refers to and that gives up PERSIST loses ACTIVE and its
    // entries in pfr_setflags_ktable, so it is counted as deleted and not as changed.
    if ((p->t.pfrt_flags & PFR_TFLAG_PERSIST) && (clrflag & PFR_TFLAG_PERSIST) &&
        !(p->t.pfrt_flags & PFR_TFLAG_REFERENCED)) {
      ++xdel;
    } else {
      ++xchange;
    }
  }
  if (!(flags & PFR_FLAG_DUMMY)) pfr_setflags_ktables(kif, &q);
  if (nchange) *nchange = xchange;
  if (ndel) *ndel = xdel;
  return 0;
}

int pfr_get_tflags(pfi_kif* kif, pfr_table* tbl, int size, uint32_t flags) {
  if (Reject(flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY)) return EINVAL;
  if (size > 0 && (!CopyIn(flags) || !CopyOut(flags))) return EFAULT;
  for (int i = 0; i < size; ++i) {
    pfr_table key = tbl[i];
    if (pfr_validate_table(&key, 0, 0)) return EINVAL;
    pfr_ktable* p = pfr_lookup_table(kif, &key);
    // The record is overwritten in place; one that names no active table is left as it was and
    // raises no error.
    if (p && (p->t.pfrt_flags & PFR_TFLAG_ACTIVE)) tbl[i] = p->t;
  }
  return 0;
}

int pfr_get_table_info(pfi_kif* kif, pfr_table* tbl, uint64_t* commit_time, uint64_t* commit_version) {
  // Validation rewrites the anchor, so it works on a copy and the caller's record stays unchanged.
  pfr_table key = *tbl;
  if (pfr_validate_table(&key, 0, 0)) return EINVAL;
  pfr_ktable* p = pfr_lookup_table(kif, &key);
  if (!p || !(p->t.pfrt_flags & PFR_TFLAG_ACTIVE)) return ESRCH;
  *commit_time = p->commit_time;
  *commit_version = p->commit_version;
  return 0;
}

void pfr_clr_persist_flags(pfi_kif* kif) {
  pfr_ktableworkq q;
  // The tables are gathered first and changed afterwards, because a flag change can free a table
  // and break the walk.
  for (pfr_ktable* p = kif->tables.min(); p; p = pfr_ktablehead::next(p)) {
    if (!(p->t.pfrt_flags & PFR_TFLAG_PERSIST)) continue;
    p->new_flags = p->t.pfrt_flags & ~PFR_TFLAG_PERSIST;
    q.push_tail(p);
  }
  pfr_setflags_ktables(kif, &q);
}

void pfr_free_all_tables(pfi_kif* kif) {
  // Dropping PERSIST and then ACTIVE lets the ordinary flag rules free every table they can; what
  // other references keep alive is left for the loop below.
  pfr_clr_persist_flags(kif);
  pfr_table all;
  memset(&all, 0, sizeof all);
  int ndel;
  pfr_clr_tables(kif, &all, &ndel, PFR_FLAG_ALLRSETS | PFR_FLAG_ALLMASK);
  // Tables something still refers to go as well: the instance ends.
  while (pfr_ktable* p = kif->tables.min()) {
    kif->tables.remove(p);
    kif->table_count--;
    if (p->root && p->root->is_global && pfi_all && !pfi_all->cleaning) {
      pfr_unregister_ktbp(kif, p, p->rs ? p->rs->anchor : nullptr);
    }
    pfr_destroy_ktable(kif, p, 1);
  }
}

// ---- transactions ---------------------------------------------------------------------

namespace {

// The result is what rs->topen holds while a transaction is open: 2 for a single table, 1 for the
// whole ruleset, with 0 meaning closed. Define, commit and rollback must come with the same mode
// as begin.
uint32_t Mode(uint32_t flags) { return (flags & PFR_FLAG_SINGLE) ? 2 : 1; }

void CommitOne(pfi_kif* kif, pfr_ktable* kt, uint64_t tzero, uint64_t version);

}  // namespace

int pfr_ina_begin(pfi_kif* kif, pfr_table* trs, uint32_t* ticket, int* ndel, uint32_t flags) {
  if (Reject(flags, PFR_FLAG_DUMMY)) return EINVAL;
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s:\n", "pfr_ina_begin");
  pf_ruleset* rs = pf_find_or_create_ruleset(kif, trs->pfrt_anchor);
  if (!rs) {
    printf("%s: Failed to create rulset\n", "pfr_ina_begin");
    return ENOMEM;
  }
  // An open single-table transaction blocks a new begin. An open transaction of the whole ruleset
  // is superseded instead: its shadows are discarded below, and a newly issued ticket makes its
  // old one invalid.
  if (rs->topen == 2) {
    printf("%s: Transaction in progress abort\n", "pfr_ina_begin");
    return EBUSY;
  }
  kif->pending_count = 0;
  uint32_t mode = Mode(flags);
  pfr_ktableworkq q;
  int n = 0;
  if (mode == 1) {
    ForTables(kif, trs, 0, [&](pfr_ktable* p) {
      if (!(p->t.pfrt_flags & PFR_TFLAG_INACTIVE)) return;
      // Without INACTIVE the shadow is destroyed, and a table that existed only for the earlier
      // transaction goes with it.
      p->new_flags = p->t.pfrt_flags & ~PFR_TFLAG_INACTIVE;
      q.push_tail(p);
      ++n;
    });
  }
  if (flags & PFR_FLAG_DUMMY) {
    // The ruleset may have been created just above for this dry run, so it is removed again if
    // nothing uses it.
    pf_remove_if_empty_ruleset(kif, rs);
    if (ndel) *ndel = n;
    return 0;
  }
  pfr_setflags_ktables(kif, &q);
  if (ticket) *ticket = ++rs->tticket;
  rs->topen = mode;
  if (ndel) *ndel = n;
  return 0;
}

namespace {

// The first n records by family, address and prefix length, equal ones in
// request order; null when no room could be had (request order then).
uint32_t* KeyOrder(const pfr_addr* addr, int n) {
  // The array returned belongs to the caller, who frees it. Null is not an error: with fewer than
  // two records, or without memory, the caller keeps request order.
  if (n < 2) return nullptr;
  struct SortKey {
    uint64_t hi, lo;  // the address as a big-endian number
    uint32_t at;
    uint16_t kind;  // family, then prefix length; attribute values all alike
    bool operator<(const SortKey& o) const {
      if (kind >> 8 != o.kind >> 8) return kind >> 8 < o.kind >> 8;
      if (hi != o.hi) return hi < o.hi;
      if (lo != o.lo) return lo < o.lo;
      if (kind != o.kind) return kind < o.kind;
      return at < o.at;
    }
  };
  auto* keys = static_cast<SortKey*>(malloc_uncleared(sizeof(SortKey) * size_t(n), M_TEMP));
  auto* order = static_cast<uint32_t*>(malloc_uncleared(sizeof(uint32_t) * size_t(n), M_TEMP));
  if (!keys || !order) {
    if (keys) free(keys, M_TEMP);
    if (order) free(order, M_TEMP);
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    const pfr_addr& a = addr[i];
    SortKey& k = keys[i];
    k.at = uint32_t(i);
    k.hi = k.lo = 0;
    k.kind = uint16_t(a.pfra_af << 8);
    // An attribute record holds a pointer where others hold an address, and sorting by it would
    // mean nothing, so these records keep their request order behind one common key.
    if (a.pfra_af != PF_AF_TLV) {
      for (int b = 0; b < 8; ++b) {
        k.hi = k.hi << 8 | a.pfra_u.raw[b];
        k.lo = k.lo << 8 | a.pfra_u.raw[8 + b];
      }
      k.kind = uint16_t(k.kind | a.pfra_net);
    }
  }
  std::sort(keys, keys + n);
  for (int i = 0; i < n; ++i) order[i] = keys[i].at;
  free(keys, M_TEMP);
  return order;
}

}  // namespace

int pfr_ina_define(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* nadd, int* naddr, uint32_t ticket,
                   uint32_t flags) {
  // A successful define leaves its tables pending, so another define is refused until begin,
  // commit or rollback resets the count.
  if (kif->pending_count != 0) {
    printf("there are %d pending table\n", int(kif->pending_count));
    return EBUSY;
  }
  if (Reject(flags, PFR_FLAG_DUMMY | PFR_FLAG_ADDRSTOO)) return EINVAL;
  // Records without ADDRSTOO are refused. The flag with size 0 is valid and means an empty table,
  // which differs from giving no addresses at all.
  if (size && !(flags & PFR_FLAG_ADDRSTOO)) return EINVAL;
  if (pfr_validate_table(tbl, PFR_TFLAG_USRMASK, (flags & PFR_FLAG_USERIOCTL) != 0)) return EINVAL;
  if (size > 0 && !CopyIn(flags)) return EFAULT;
  uint32_t mode = Mode(flags);
  pf_ruleset* rs = pf_find_ruleset(kif, tbl->pfrt_anchor);
  if (!rs) {
    printf("%s: ruleset %s of table is missing\n", "pfr_ina_define", tbl->pfrt_anchor);
    return EBUSY;
  }
  if (!rs->topen) {
    printf("ruleset %s of table is not opened\n", tbl->pfrt_anchor);
    return EBUSY;
  }
  if (rs->topen != mode) {
    printf("update table %s that is opened differently %d:%d\n", tbl->pfrt_name, int(rs->topen), int(mode));
    return EBUSY;
  }
  // The ticket moves on with a later begin that asks for one, so a caller whose transaction was
  // superseded is stopped here.
  if (ticket != rs->tticket) {
    printf("%s: ruleset %s of table is being updated\n", "pfr_ina_define", tbl->pfrt_anchor);
    return EBUSY;
  }
  tbl->pfrt_flags |= PFR_TFLAG_INACTIVE;
  pfr_ktableworkq tableq;
  int xadd = 0, xaddr = 0;
  auto pend = [&](pfr_ktable* t) {
    // Two slots are enough: a define concerns one table and at most one root created for it.
    if (kif->pending_count < 2) kif->pending[kif->pending_count++] = t;
  };
  pfr_ktable* kt = pfr_lookup_table(kif, tbl);
  if (!kt) {
    kt = pfr_create_ktable(kif, tbl, 0, 1);
    if (!kt) {
      kif->pending_count = 0;
      return ENOMEM;
    }
    if (pf_dbg(kif, PF_DBG_TABLE, 5)) printf("creating table : %s anchor : %c\n", tbl->pfrt_name, tbl->pfrt_anchor[0]);
    tableq.push_tail(kt);
    pend(kt);
    xadd++;
    if (tbl->pfrt_anchor[0]) {
      pfr_table key;
      memset(&key, 0, sizeof key);
      memcpy(key.pfrt_name, tbl->pfrt_name, sizeof key.pfrt_name);
      pfr_ktable* rt = pfr_lookup_table(kif, &key);
      if (rt) {
        kt->root = rt;
      } else {
        rt = pfr_create_ktable(kif, &key, 0, 1);
        if (!rt) {
          pfr_destroy_ktables(kif, &tableq, 0);
          kif->pending_count = 0;
          return ENOMEM;
        }
        if (pf_dbg(kif, PF_DBG_TABLE, 5)) printf("creating root table : %s anchor : %c\n", key.pfrt_name, '-');
        // Placed at the head, the root enters the tree before the table that refers to it.
        tableq.push_head(rt);
        pend(rt);
        kt->root = rt;
      }
    }
  } else {
    pend(kt);
    // An existing table counts as added the first time it joins the transaction; defining it again
    // while it is INACTIVE does not count.
    if (!(kt->t.pfrt_flags & PFR_TFLAG_INACTIVE)) xadd++;
  }
  // The shadow collects the new contents and flags while the table itself stays in use. It belongs
  // to no ruleset and is not in the tree; it is reachable only through kt->shadow.
  pfr_ktable* shadow = pfr_create_ktable(kif, tbl, 0, 0);
  if (!shadow) {
    pfr_destroy_ktables(kif, &tableq, 0);
    kif->pending_count = 0;
    return ENOMEM;
  }
  pfr_kentryworkq addrq;
  int err = 0;
  // The records before the first invalid one are linked in key order: each
  // link descends where the one before went, through nodes still in cache,
  // where request order scatters the links over the whole tree.  Which of
  // two equal records is kept, and the error a failing request reports,
  // are those of request order.
  int valid = 0;
  while (valid < size && !pfr_validate_addr(&addr[valid])) ++valid;
  uint32_t* order = KeyOrder(addr, valid);
  shadow->hosts.reserve(uint32_t(valid));
  for (int k = 0; k < valid && !err; ++k) {
    pfr_addr ad = addr[order ? order[k] : uint32_t(k)];
    // An address already in the shadow is refused by the link below, so a
    // duplicate costs no search of its own.
    pfr_kentry* p = pfr_create_kentry(&ad, 0);
    if (!p) {
      err = ENOMEM;
      break;
    }
    // The table's own structures are prepared now as well as the shadow's, so that a shortage of
    // memory shows here, where the request can still be undone.
    if (!pfr_ensure_kentry_ready(shadow, &ad, ad.pfra_af) || !pfr_ensure_kentry_ready(kt, &ad, ad.pfra_af)) {
      pfr_destroy_kentry(p);
      err = ENOMEM;
      break;
    }
    // A refusal here is treated as a duplicate: the new entry is dropped and the earlier record
    // stays, without an error and without being counted.
    if (pfr_route_kentry(shadow, p)) {
      pfr_destroy_kentry(p);
      continue;
    }
    addrq.push_tail(p);
    xaddr++;
  }
  if (order) free(order, M_TEMP);
  if (!err && valid < size) err = EINVAL;
  // A dry run takes the same way out as an error, but reports its counts.
  if (err || (flags & PFR_FLAG_DUMMY)) {
    // The entries are unlinked while the shadow still exists, then the shadow goes without its
    // entries, and the queue frees them last. Another order would use freed memory.
    pfr_clean_node_mask(shadow, &addrq);
    pfr_destroy_ktable(kif, shadow, 0);
    pfr_destroy_kentries(&addrq);
    pfr_destroy_ktables(kif, &tableq, 0);
    kif->pending_count = 0;
    if (!err) {
      if (nadd) *nadd = xadd;
      if (naddr) *naddr = xaddr;
    }
    return err;
  }
  // An earlier define may have left a shadow; the latest contents replace it completely.
  if (kt->shadow) pfr_destroy_ktable(kif, kt->shadow, 1);
  kt->t.pfrt_flags |= PFR_TFLAG_INACTIVE;
  pfr_insert_ktables(kif, &tableq);
  // A count of -1 tells CommitOne that no addresses were given and the old entries stay, whereas 0
  // empties the table.
  shadow->cnt = (flags & PFR_FLAG_ADDRSTOO) ? xaddr : -1;
  kt->shadow = shadow;
  if (nadd) *nadd = xadd;
  if (naddr) *naddr = xaddr;
  return 0;
}

int pfr_ina_rollback(pfi_kif* kif, pfr_table* trs, uint32_t ticket, int* ndel, uint32_t flags) {
  if (Reject(flags, PFR_FLAG_DUMMY)) return EINVAL;
  pf_ruleset* rs = pf_find_ruleset(kif, trs->pfrt_anchor);
  // Without a matching open transaction there is nothing to undo, so this counts as success.
  if (!rs || !rs->topen || ticket != rs->tticket) return 0;
  uint32_t mode = Mode(flags);
  if (rs->topen != mode) {
    printf("rollback table %s that is opened differently %d:%d\n", trs->pfrt_name, int(rs->topen), int(mode));
    return EBUSY;
  }
  pfr_ktableworkq q;
  int n = 0;
  if (mode == 2) {
    for (int i = 0; i < kif->pending_count && i < 2; ++i) {
      pfr_ktable* p = kif->pending[i];
      if (!p) continue;
      p->new_flags = p->t.pfrt_flags & ~PFR_TFLAG_INACTIVE;
      q.push_tail(p);
      ++n;
    }
  } else {
    ForTables(kif, trs, 0, [&](pfr_ktable* p) {
      if (!(p->t.pfrt_flags & PFR_TFLAG_INACTIVE)) return;
      // A table that was active before keeps its old entries and loses only its shadow; one that
      // the transaction created has no other flag to keep it and is destroyed.
      p->new_flags = p->t.pfrt_flags & ~PFR_TFLAG_INACTIVE;
      q.push_tail(p);
      ++n;
    });
  }
  kif->pending_count = 0;
  if (!(flags & PFR_FLAG_DUMMY)) {
    pfr_setflags_ktables(kif, &q);
    rs->topen = 0;
    pf_remove_if_empty_ruleset(kif, rs);
  }
  if (ndel) *ndel = n;
  return 0;
}

int pfr_ina_commit(pfi_kif* kif, pfr_table* trs, uint32_t ticket, int* nadd, int* nchange, uint32_t flags,
                   uint64_t version) {
  if (Reject(flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY)) return EINVAL;
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s:\n", "pfr_ina_commit");
  pf_ruleset* rs = pf_find_ruleset(kif, trs->pfrt_anchor);
  if (!rs || !rs->topen || ticket != rs->tticket) {
    printf("%s: Rulset not found\n", "pfr_ina_commit");
    kif->pending_count = 0;
    return EBUSY;
  }
  uint32_t mode = Mode(flags);
  if (rs->topen != mode) {
    printf("pfr_ina_commit: commit table %s that is opened differently %d:%d\n", trs->pfrt_name, int(rs->topen),
           int(mode));
    kif->pending_count = 0;
    return EBUSY;
  }
  pfr_ktableworkq q;
  int xadd = 0, xchange = 0;
  auto take = [&](pfr_ktable* p) {
    // A pending root that was made only to support an anchor table is not INACTIVE, so it is
    // passed over here.
    if (!(p->t.pfrt_flags & PFR_TFLAG_INACTIVE) || pfr_skip_table(trs, p, 0)) return;
    q.push_tail(p);
    if (p->t.pfrt_flags & PFR_TFLAG_ACTIVE) {
      ++xchange;
    } else {
      ++xadd;
    }
  };
  if (mode == 2) {
    for (int i = 0; i < kif->pending_count && i < 2; ++i) {
      if (kif->pending[i]) take(kif->pending[i]);
    }
  } else {
    ForTables(kif, trs, 0, take);
  }
  kif->pending_count = 0;
  if (!(flags & PFR_FLAG_DUMMY)) {
    uint64_t tzero = Now();
    for (pfr_ktable* p = q.first; p;) {
      // CommitOne ends in a flag change that can free the table, so the link is read before it.
      pfr_ktable* next = p->workq;
      CommitOne(kif, p, tzero, version);
      p = next;
    }
    rs->topen = 0;
    pf_remove_if_empty_ruleset(kif, rs);
  }
  if (nadd) *nadd = xadd;
  if (nchange) *nchange = xchange;
  return 0;
}

namespace {

// State shared by the two walkers. delq takes old entries that leave, keepq old ones that stay and
// garbageq the shadow's copies of those; cnt counts what ends up in the new trees, and sids
// records that the attribute caches need invalidating.
struct HostReplace {
  pfi_kif* kif;
  pfr_ktable* kt;
  pfr_ktable* shadow;
  uint64_t tzero;
  pfr_kentryworkq delq, keepq, garbageq;
  int cnt;
  bool sids;
};

// An entry of the old trees: it stays when the shadow holds it too (the
// shadow's copy goes), else it leaves.
int SortOld(radix_node* rn, void* arg) {
  auto* w = static_cast<HostReplace*>(arg);
  pfr_kentry* p = EntryOf(rn);
  pfr_addr ad;
  pfr_copyout_addr(&ad, p);
  pfr_kentry* n = pfr_lookup_addr(w->shadow, &ad, 1);
  if (!n) {
    w->delq.push_tail(p);
    return 0;
  }
  // The same address with the opposite sense is a new rule in effect, so its counters and start
  // time begin again.
  if (n->neg != p->neg) {
    if (p->counters) memset(p->counters, 0, sizeof *p->counters);
    FlipNegation(w->kt, p);
    p->tzero = w->tzero;
  }
  p->mark = 1;
  __atomic_store_n(&p->valid, uint8_t(5), __ATOMIC_RELAXED);
  // The copy leaves the shadow so that p can take its place there later. The walk is over the old
  // tree, so removing from the shadow does not disturb it.
  pfr_unroute_kentry(w->shadow, n);
  w->garbageq.push_tail(n);
  w->keepq.push_tail(p);
  return 0;
}

// An entry only the shadow holds: it joins.
int JoinNew(radix_node* rn, void* arg) {
  auto* w = static_cast<HostReplace*>(arg);
  // Runs after SortOld has removed the shared entries and before the kept ones move in, so it
  // meets new entries only and does not announce kept ones to the fast path again.
  pfr_kentry* p = EntryOf(rn);
  p->tzero = w->tzero;
  p->valid = 5;
  if (w->kif->fp_enabled) {
    if (p->af == PF_AF_INET || p->af == PF_AF_INET6) {
      pfp_add_table_one_addr(w->kif, w->kt, p, 3, 1);
    } else if (p->af == PF_AF_TLV && pfa_value_key(pfr_kentry_value(p)) == PFA_KEY_WIN_SID) {
      pfp_add_sid_entry(w->kif, w->kt, p, 1);
      w->sids = true;
    }
  }
  w->cnt++;
  return 0;
}

// The merge of a commit into an active table of host entries, in fewer tree
// operations and passes: the shadow's trees become the table's, and the
// entries both hold move into them from the old trees, keeping their
// counters.  The old trees hold no mask records, so they go whole instead
// of entry by entry.  The fast path sees the same withdrawals, then
// additions.
void ReplaceHostEntries(pfi_kif* kif, pfr_ktable* kt, pfr_ktable* shadow, uint64_t tzero) {
  // The caller ensures that kt->masked is 0, meaning no networks and no attribute values. That is
  // why walking the three radix trees covers every old entry and kt->kv is not walked.
  HostReplace w{kif, kt, shadow, tzero, {}, {}, {}, 0, false};
  for (radix_node_head* h : {kt->ip4, kt->ip6, kt->eth}) {
    if (h) rn_walktree(h, SortOld, &w);
  }
  // The entries that leave go with the old trees, not one by one.
  if (!w.delq.empty()) pfr_kentries_changed(kt);
  for (pfr_kentry* p = w.delq.first; p;) {
    pfr_kentry* next = p->workq;
    // The fast path needs the entry for its withdrawal, so this comes before the entry is freed.
    if (kif->fp_enabled) pfp_del_table_one_addr(kif, kt, p, 3, 1);
    pfr_destroy_kentry(p);
    p = next;
  }
  pfr_destroy_kentries(&w.garbageq);
  for (radix_node_head* h : {shadow->ip4, shadow->ip6, shadow->eth}) {
    if (h) rn_walktree(h, JoinNew, &w);
  }
  if (shadow->kv) kv_walktree(shadow->kv, JoinNew, &w);
  for (pfr_kentry* p = w.keepq.first; p;) {
    pfr_kentry* next = p->workq;
    // Linking overwrites the radix nodes inside the entry, which the old tree still points to;
    // from here on the old trees must not be walked or searched.
    if (pfr_route_kentry(shadow, p)) {
      printf("%s: cannot route entry (code=%d).\n", "pfr_insert_kentries", -1);
      if (kif->fp_enabled) pfp_del_table_one_addr(kif, kt, p, 3, 1);
      pfr_destroy_kentry(p);
    } else {
      // Only entries that were really linked count, so a failed one leaves the total right.
      w.cnt++;
    }
    p = next;
  }
  // The host hash, its off switch and the masked count describe the trees, so they all change
  // sides together; a hash left behind would answer lookups with old entries.
  std::swap(kt->ip4, shadow->ip4);
  std::swap(kt->ip6, shadow->ip6);
  std::swap(kt->eth, shadow->eth);
  std::swap(kt->kv, shadow->kv);
  std::swap(kt->hosts, shadow->hosts);
  std::swap(kt->hosts_off, shadow->hosts_off);
  std::swap(kt->masked, shadow->masked);
  kt->cnt = w.cnt;
  shadow->cnt = 0;
  // One invalidation covers the whole batch.
  if (w.sids) pfa_invalidate_sid_rule_cache_index(kif);
}

// The merge of a commit into an active table: entries both hold stay (with
// their counters), the others leave or join one by one.
void MergeEntries(pfi_kif* kif, pfr_ktable* kt, pfr_ktable* shadow, uint64_t tzero) {
  // Example: the table holds A, B and C and the shadow B and D. B is found and marked, D goes to
  // addq, the sweep collects A and C, and the shadow's own copy of B is freed at the end.
  pfr_kentryworkq addrq, addq, changeq, delq, garbageq;
  pfr_enqueue_addrs(shadow, &addrq, nullptr, 0);
  pfr_mark_addrs(kt);
  for (pfr_kentry* p = addrq.first; p;) {
    pfr_kentry* next = p->workq;
    // An entry has one set of radix nodes, so it must leave the shadow before it can be linked
    // into the table.
    pfr_unroute_kentry(shadow, p);
    pfr_addr ad;
    pfr_copyout_addr(&ad, p);
    pfr_kentry* q = pfr_lookup_addr(kt, &ad, 1);
    if (q) {
      if (q->neg != p->neg) changeq.push_tail(q);
      q->mark = 1;
      __atomic_store_n(&q->valid, uint8_t(5), __ATOMIC_RELAXED);
      garbageq.push_tail(p);
    } else {
      p->tzero = tzero;
      p->valid = 5;
      addq.push_tail(p);
    }
    p = next;
  }
  // The sweep takes every unmarked entry. New entries are unmarked too, so inserting addq before
  // this line would delete them again.
  pfr_enqueue_addrs(kt, &delq, nullptr, 1);
  pfr_remove_kentries(kif, kt, &delq);
  pfr_insert_kentries(kif, kt, &addq, tzero);
  // With the last argument set this also flips the negation, so entries whose sense changed
  // restart their counters under the new sense.
  pfr_clstats_kentries(kt, &changeq, tzero, 1);
  pfr_destroy_kentries(&garbageq);
}

// Applies one table's shadow: entries first, then content fields and discovery flags, then the
// flags. The last step may free the table, so nothing follows it.
void CommitOne(pfi_kif* kif, pfr_ktable* kt, uint64_t tzero, uint64_t version) {
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: %s\n", "pfr_commit_ktable", kt->t.pfrt_name);
  pfr_ktable* shadow = kt->shadow;
  uint32_t nflags;
  // Without a shadow there are no new contents, and the table only changes from INACTIVE to
  // ACTIVE.
  if (!shadow) {
    nflags = (kt->t.pfrt_flags & ~PFR_TFLAG_INACTIVE) | PFR_TFLAG_ACTIVE;
    pfr_setflags_ktable(kif, kt, nflags);
    return;
  }
  if (shadow->cnt < 0) {
    // No addresses given: the entries stay.
    if (!(kt->t.pfrt_flags & PFR_TFLAG_ACTIVE)) pfr_clstats_ktable(kt, tzero, 1);
  } else if (kt->t.pfrt_flags & PFR_TFLAG_ACTIVE) {
    // Zero means hosts only, which allows the cheaper exchange of whole trees; one network or
    // attribute value requires the merge entry by entry.
    if (kt->masked == 0) {
      ReplaceHostEntries(kif, kt, shadow, tzero);
    } else {
      MergeEntries(kif, kt, shadow, tzero);
    }
  } else {
    // Swap the entry structures with the shadow; a table that is not
    // active holds no entries, so the shadow gets empty ones.
    radix_node_head* t4 = kt->ip4;
    radix_node_head* t6 = kt->ip6;
    radix_node_head* te = kt->eth;
    pfa_kv_tree* tkv = kt->kv;
    int32_t tcnt = kt->cnt;
    int32_t tmasked = kt->masked;
    uint32_t tdf = kt->discovery_flags;
    kt->ip4 = shadow->ip4;
    kt->ip6 = shadow->ip6;
    kt->eth = shadow->eth;
    kt->kv = shadow->kv;
    kt->cnt = shadow->cnt;
    kt->masked = shadow->masked;
    kt->discovery_flags = shadow->discovery_flags;
    shadow->ip4 = t4;
    shadow->ip6 = t6;
    shadow->eth = te;
    shadow->kv = tkv;
    shadow->cnt = tcnt;
    shadow->masked = tmasked;
    shadow->discovery_flags = tdf;
    std::swap(kt->hosts, shadow->hosts);
    std::swap(kt->hosts_off, shadow->hosts_off);
    // The table's trees have been replaced, so pointers remembered from before must count as
    // outdated.
    pfr_kentries_changed(kt);
    pfr_clstats_ktable(kt, tzero, 1);
    if (kif->fp_enabled) {
      // The table was not active before, so its entries are announced in bulk and there is nothing
      // to withdraw first.
      pfp_add_table_addrs(kif, kt, 3, 1);
      pfp_add_table_sids(kif, kt, 1);
    }
  }
  kt->t.pfrt_content_type = shadow->t.pfrt_content_type;
  kt->t.pfrt_content_size = shadow->t.pfrt_content_size;
  pfr_evaluate_discovery_flags(kif, kt);
  // References belong to the live table and stay, while user flags come from the definition in the
  // shadow. INACTIVE is in neither group and so ends here.
  nflags = (kt->t.pfrt_flags & (PFR_TFLAG_REFERENCED | PFR_TFLAG_REFDANCHOR)) |
           (shadow->t.pfrt_flags & PFR_TFLAG_USRMASK) | PFR_TFLAG_ACTIVE;
  // The shadow is detached before it is destroyed, so the flag change below does not destroy it
  // again. Its entries have moved or been freed already, hence the zero.
  kt->shadow = nullptr;
  pfr_destroy_ktable(kif, shadow, 0);
  kt->commit_time = uint64_t(pf_time_uptime());
  kt->commit_version = version;
  pfr_setflags_ktable(kif, kt, nflags);
}

}  // namespace

// ---- entries --------------------------------------------------------------------------

int pfr_kentry_compare(const pfr_kentry* a, const pfr_kentry* b) {
  // Entries of other families compare as equal, so this order is of use only inside the attribute
  // index, where all entries carry values.
  if (a->af != PF_AF_TLV || b->af != PF_AF_TLV) return 0;
  return pfa_value_compare(pfr_kentry_value(a), pfr_kentry_value(b));
}

// Returns 0 for a record the trees can hold, else -1. The feedback field must be zero on input,
// and the negation 0 or 1.
int pfr_validate_addr(const pfr_addr* ad) {
  switch (ad->pfra_af) {
    case PF_AF_INET:
    case PF_AF_INET6:
    case PF_AF_LINK: {
      int bits = AfBits(ad->pfra_af);
      if (ad->pfra_net > bits) return -1;
      // A full IPv6 prefix has no bits behind it, and byte 128 / 8 would lie beyond the sixteen
      // address bytes.
      if (ad->pfra_net < 128) {
        if (ad->pfra_u.raw[ad->pfra_net / 8] & (0xff >> (ad->pfra_net % 8))) return -1;
        for (int i = (ad->pfra_net + 7) / 8; i < 16; ++i) {
          if (ad->pfra_u.raw[i]) return -1;
        }
      }
      break;
    }
    case PF_AF_TLV:
      if (ad->pfra_u.tlv.type != 2) {
        printf("%s: invalid tlv element type (%d)\n", "pfr_validate_addr", int(ad->pfra_u.tlv.type));
        return -1;
      }
      if (!ad->pfra_u.tlv.value) {
        printf("%s: tlv element is NULL\n", "pfr_validate_addr");
        return -1;
      }
      // The value's own length and kind must agree with what it holds.
      if (ad->pfra_u.tlv.len < PFA_VALUE_HDR || ad->pfra_u.tlv.len > 4096 ||
          pfa_value_key(ad->pfra_u.tlv.value) >= PFA_KEY_COUNT ||
          ad->pfra_u.tlv.len < pfa_value_min_size(pfa_value_kind(ad->pfra_u.tlv.value))) {
        return -1;
      }
      break;
    default:
      return -1;
  }
  if (ad->pfra_not && ad->pfra_not != 1) return -1;
  if (ad->pfra_fback) return -1;
  return 0;
}

void pfr_prepare_network(uint8_t* key, uint8_t af, int net) {
  memset(key, 0, 28);
  switch (af) {
    case PF_AF_INET: {
      key[0] = 16;
      key[1] = PF_AF_INET;
      // A prefix of 0 is handled apart, since shifting a 32-bit value by 32 is undefined in C++. A
      // /24 gives 0xffffff00 in network order.
      uint32_t m = net ? pf_htonl(uint32_t(0xffffffffu << (32 - net))) : 0;
      memcpy(key + 4, &m, 4);
      break;
    }
    case PF_AF_INET6:
      key[0] = 28;
      key[1] = PF_AF_INET6;
      for (int i = 0; i < 4; ++i) {
        uint32_t m;
        if (net <= 0) {
          m = 0;
        } else if (net < 32) {
          m = pf_htonl(uint32_t(0xffffffffu << (32 - net)));
        } else {
          m = 0xffffffffu;
        }
        memcpy(key + 8 + 4 * i, &m, 4);
        // Each word uses up 32 bits of the prefix: for a /40 net runs 40, 8, -24, -56, giving one
        // full word, 0xff000000 and two zero words.
        net -= 32;
      }
      break;
    case PF_AF_LINK:
      key[0] = 16;
      key[1] = PF_AF_LINK;
      memset(key + 2, 0xff, 6);
      break;
  }
}

// With exact the entry must have precisely this address and prefix; without it a host also matches
// the most specific network around it. A record that is itself a network is only ever matched
// exactly.
pfr_kentry* pfr_lookup_addr(pfr_ktable* kt, const pfr_addr* ad, int exact) {
  if (ad->pfra_af == PF_AF_TLV) {
    pfa_key_node* n = KeyNode(kt->kv, pfa_value_key(ad->pfra_u.tlv.value));
    if (!n) return nullptr;
    // The search key borrows the caller's value pointer at the place where stored entries keep
    // theirs, so nothing is allocated or freed for a lookup.
    pfr_kentry key;
    memset(&key, 0, sizeof key);
    key.af = PF_AF_TLV;
    uint8_t* v = ad->pfra_u.tlv.value;
    memcpy(key.key + 16, &v, sizeof v);
    return n->entries.find(&key);
  }
  radix_node_head** h = HeadOf(kt, ad->pfra_af);
  if (!h || !*h) return nullptr;
  uint8_t key[28];
  pfr_make_key(key, ad->pfra_af, ad->pfra_u.raw);
  // A host address is a probe of the hash, which holds every host entry
  // of the table; only a network around it needs the tree.
  bool host = ad->pfra_net >= AfBits(ad->pfra_af);
  if (host && (ad->pfra_af == PF_AF_INET || ad->pfra_af == PF_AF_INET6) && !kt->hosts_off) {
    // A host entry is more specific than any network, so a hit is the answer in both modes.
    if (pfr_kentry* ke = kt->hosts.find(key)) return ke;
    // After a miss only a network could match. An exact search does not want one, and with masked
    // at 0 there is none.
    if (exact || kt->masked == 0) return nullptr;
  }
  radix_node* rn;
  if (!host) {
    uint8_t mask[28];
    pfr_prepare_network(mask, ad->pfra_af, ad->pfra_net);
    rn = rn_lookup(key, mask, *h);
  } else {
    rn = rn_match(key, *h);
    // The tree gives the best match, which may be a network around the host; an exact search has
    // to reject that. Nodes marked RNF_ROOT are the tree's own end markers and not entries, so
    // they are tested before the cast is used.
    if (rn && exact && !(rn->rn_flags & RNF_ROOT) && IsNetwork(EntryOf(rn))) rn = nullptr;
  }
  if (!rn || (rn->rn_flags & RNF_ROOT)) return nullptr;
  return EntryOf(rn);
}

// Makes an unlinked entry that the caller owns until it is routed, or null without memory. The
// zeroed entry has no counters, and readers of the counters allow for that.
pfr_kentry* pfr_create_kentry(const pfr_addr* ad, int intr) {
  auto* ke = static_cast<pfr_kentry*>(uma_zalloc(intr ? pfr_kentry_pl2 : pfr_kentry_pl, M_NOWAIT));
  if (!ke) return nullptr;
  memset(ke, 0, sizeof *ke);
  if (ad->pfra_af == PF_AF_TLV) {
    ke->key[0] = 24;
    ke->key[1] = PF_AF_TLV;
    memcpy(ke->key + 8, ad->pfra_u.raw, 8);
    // The entry gets its own copy of the value, so the caller's buffer may go away. Type and
    // length stay at byte 8 of the key, and the pointer at byte 16 names the copy.
    uint8_t* v = pfa_alloc_value(ad->pfra_u.tlv.len);
    if (!v) {
      printf("%s: fail to allocate TLV value from attribute heap\n", "pfr_create_kentry");
      uma_zfree(intr ? pfr_kentry_pl2 : pfr_kentry_pl, ke);
      return nullptr;
    }
    memcpy(v, ad->pfra_u.tlv.value, ad->pfra_u.tlv.len);
    memcpy(ke->key + 16, &v, sizeof v);
  } else {
    pfr_make_key(ke->key, ad->pfra_af, ad->pfra_u.raw);
  }
  ke->af = ad->pfra_af;
  ke->net = ad->pfra_net;
  ke->neg = ad->pfra_not;
  ke->pool2 = intr ? 1 : 0;
  ke->valid = 5;
  return ke;
}

// Raised whenever an entry is unlinked or changes sense and when a table is destroyed. A pointer
// to an entry remembered under an older number can no longer be relied on.
void pfr_kentries_changed(pfr_ktable* kt) { __atomic_add_fetch(&kt->ke_gen, 1, __ATOMIC_ACQ_REL); }

// The entry must be out of its trees and off its queue before this. Null is accepted.
void pfr_destroy_kentry(pfr_kentry* ke) {
  if (!ke) return;
  if (ke->af == PF_AF_TLV) pfa_free_value(pfr_kentry_value(ke));
  free(ke->counters, M_TEMP);
  uma_zfree(ke->pool2 ? pfr_kentry_pl2 : pfr_kentry_pl, ke);
}

void pfr_destroy_kentries(pfr_kentryworkq* q) {
  for (pfr_kentry* p = q->first; p;) {
    pfr_kentry* next = p->workq;
    pfr_destroy_kentry(p);
    p = next;
  }
  *q = pfr_kentryworkq{};
}

// Unlike most functions here this returns nonzero on success and 0 on failure. It must succeed
// before pfr_route_kentry, which does not create trees.
int pfr_ensure_kentry_ready(pfr_ktable* kt, const pfr_addr* ad, uint8_t af) {
  switch (af) {
    case PF_AF_INET:
      // The number is the bit offset of the address in the key: 32 is byte 4. IPv6 uses 64 for
      // byte 8 and Ethernet 16 for byte 2, as pfr_make_key lays them out.
      return rn_inithead(&kt->ip4, 32);
    case PF_AF_INET6:
      return rn_inithead(&kt->ip6, 64);
    case PF_AF_LINK:
      return rn_inithead(&kt->eth, 16);
    case PF_AF_TLV: {
      if (!kt->kv) {
        kt->kv = static_cast<pfa_kv_tree*>(uma_zalloc(pfa_key_tree_pl, M_NOWAIT));
        if (!kt->kv) {
          printf("%s: fail to allocate pfa_key_tree_pl\n", "pfr_ensure_kentry_ready");
          return 0;
        }
        kt->kv->init();
      }
      uint16_t key = pfa_value_key(ad->pfra_u.tlv.value);
      // The key indexes pfa_keyArray below, so it is bounded first.
      if (key >= PFA_KEY_COUNT) return 0;
      if (KeyNode(kt->kv, key)) return 1;
      auto* n = static_cast<pfa_key_node*>(uma_zalloc(pfa_key_ke_pl, M_NOWAIT));
      if (!n) {
        printf("%s: fail to allocate from pfa_key_ke_pl\n", "pfr_ensure_kentry_ready");
        return 0;
      }
      memset(n, 0, sizeof *n);
      n->kind = pfa_keyArray[key];
      n->entries.init();
      kt->kv->insert(n);
      return 1;
    }
    default:
      return 0;
  }
}

int pfr_route_kentry(pfr_ktable* kt, pfr_kentry* ke) {
  // Nodes from an earlier tree would still hold that tree's links, so they are cleared before the
  // entry is linked again. An entry can thus be in one radix tree at a time.
  memset(ke->rn, 0, sizeof ke->rn);
  if (ke->af == PF_AF_TLV) {
    pfa_key_node* n = KeyNode(kt->kv, pfa_value_key(pfr_kentry_value(ke)));
    if (!n) return -1;
    if (n->entries.insert(ke)) return -1;
    n->values.insert(ke);
    n->count++;
    // Attribute values count as masked too, so that masked at 0 means a table of plain hosts;
    // pfr_lookup_addr and CommitOne both depend on that meaning.
    kt->masked++;
    return 0;
  }
  radix_node_head** h = HeadOf(kt, ke->af);
  if (!h || !*h) return -1;
  radix_node* rn;
  if (IsNetwork(ke)) {
    uint8_t mask[28];
    pfr_prepare_network(mask, ke->af, ke->net);
    rn = rn_addroute(ke->key, mask, *h, ke->rn);
  } else {
    rn = rn_addroute(ke->key, nullptr, *h, ke->rn);
  }
  // Null comes back for an address that is already in the tree. The caller still owns the entry
  // and has to free it.
  if (!rn) return -1;
  if (IsNetwork(ke)) {
    kt->masked++;
  } else if (IsHashed(ke) && !kt->hosts_off && kt->hosts.insert(ke)) {
    // Once an insertion into the hash has failed, the hash no longer knows every host, so lookups
    // go to the tree from then on.
    kt->hosts_off = 1;
  }
  return 0;
}

int pfr_unroute_kentry(pfr_ktable* kt, pfr_kentry* ke) {
  // The number moves before the entry leaves, ahead of any freeing by the caller. Neither cnt nor
  // the entry's memory is handled here.
  pfr_kentries_changed(kt);
  if (ke->af == PF_AF_TLV) {
    pfa_key_node* n = KeyNode(kt->kv, pfa_value_key(pfr_kentry_value(ke)));
    // An equal value may belong to another entry, so only a find that returns this very entry
    // permits its removal.
    if (!n || n->entries.find(ke) != ke) return -1;
    n->entries.remove(ke);
    n->values.remove(ke);
    n->count--;
    kt->masked--;
    return 0;
  }
  radix_node_head** h = HeadOf(kt, ke->af);
  if (!h || !*h) return -1;
  radix_node* rn;
  if (IsNetwork(ke)) {
    uint8_t mask[28];
    pfr_prepare_network(mask, ke->af, ke->net);
    rn = rn_delete(ke->key, mask, *h);
  } else {
    rn = rn_delete(ke->key, nullptr, *h);
  }
  if (!rn) {
    printf("pfr_unroute_kentry: delete failed.\n");
    return -1;
  }
  if (IsNetwork(ke)) {
    kt->masked--;
  } else if (IsHashed(ke)) {
    kt->hosts.remove(ke);
  }
  return 0;
}

void pfr_clean_node_mask(pfr_ktable* kt, pfr_kentryworkq* q) {
  // Unlinking does not touch workq, so the queue stays whole, and the caller can then free the
  // entries or insert them elsewhere.
  for (pfr_kentry* p = q->first; p; p = p->workq) pfr_unroute_kentry(kt, p);
}

// Links the queued entries, tells the fast path and raises cnt by the number linked. The first
// failure ends the batch and frees the rest, and since nothing is returned the caller learns of it
// only through cnt.
void pfr_insert_kentries(pfi_kif* kif, pfr_ktable* kt, pfr_kentryworkq* q, uint64_t tzero) {
  int n = 0;
  bool sids = false;
  for (pfr_kentry* p = q->first; p;) {
    pfr_kentry* next = p->workq;
    int rv = pfr_route_kentry(kt, p);
    if (rv) {
      printf("%s: cannot route entry (code=%d).\n", "pfr_insert_kentries", rv);
      // What could not be linked is freed with the rest of the list.
      for (pfr_kentry* x = p; x;) {
        pfr_kentry* xn = x->workq;
        pfr_destroy_kentry(x);
        x = xn;
      }
      break;
    }
    // Callers without an instance are allowed; the fast path is skipped for them.
    if (kif && kif->fp_enabled) {
      if (p->af == PF_AF_INET || p->af == PF_AF_INET6) {
        pfp_add_table_one_addr(kif, kt, p, 3, 1);
      } else if (p->af == PF_AF_TLV && pfa_value_key(pfr_kentry_value(p)) == PFA_KEY_WIN_SID) {
        if (pf_dbg(kif, PF_DBG_GENERAL, 5)) printf("%s : inserting sid value\n", "pfr_insert_kentries");
        pfp_add_sid_entry(kif, kt, p, 1);
        sids = true;
      }
    }
    p->tzero = tzero;
    ++n;
    p = next;
  }
  kt->cnt += n;
  if (sids) pfa_invalidate_sid_rule_cache_index(kif);
}

// Each entry is unlinked first, then withdrawn from the fast path, and freed after the loop, since
// the withdrawal still reads it. The queue is empty on return.
void pfr_remove_kentries(pfi_kif* kif, pfr_ktable* kt, pfr_kentryworkq* q) {
  int n = 0;
  bool sids = false;
  for (pfr_kentry* p = q->first; p; p = p->workq) {
    pfr_unroute_kentry(kt, p);
    if (kif && kif->fp_enabled) {
      if (p->af == PF_AF_INET || p->af == PF_AF_INET6) {
        pfp_del_table_one_addr(kif, kt, p, 3, 1);
      } else if (p->af == PF_AF_TLV && pfa_value_key(pfr_kentry_value(p)) == PFA_KEY_WIN_SID) {
        pfp_del_sid_entry(kif, kt, p, 1);
        sids = true;
      }
    }
    ++n;
  }
  kt->cnt -= n;
  pfr_destroy_kentries(q);
  if (sids) pfa_invalidate_sid_rule_cache_index(kif);
}

// With negchange the sense of each entry is flipped as well, so the queue must then hold just the
// entries whose sense is to change, each of them once.
void pfr_clstats_kentries(pfr_ktable* kt, pfr_kentryworkq* q, uint64_t tzero, int negchange) {
  for (pfr_kentry* p = q->first; p; p = p->workq) {
    if (p->counters) memset(p->counters, 0, sizeof *p->counters);
    if (negchange) FlipNegation(kt, p);
    p->tzero = tzero;
  }
}

namespace {

void CopyoutV1(pfr_addr_v1* out, const pfr_kentry* ke) {
  pfr_addr ad;
  pfr_copyout_addr(&ad, ke);
  memcpy(out->addr, ad.pfra_u.raw, 16);
  out->pfra_af = ad.pfra_af;
  out->pfra_net = ad.pfra_net;
  out->pfra_not = ad.pfra_not;
  out->pfra_fback = 0;
}

void CopyoutV2(pfr_addr_v2* out, const pfr_kentry* ke) {
  pfr_addr ad;
  pfr_copyout_addr(&ad, ke);
  memcpy(out->addr, ad.pfra_u.raw, 16);
  out->pfra_af = ad.pfra_af;
  out->pfra_net = ad.pfra_net;
  out->pfra_not = ad.pfra_not;
  out->pfra_fback = 0;
}

}  // namespace

// The reverse of pfr_make_key. For an attribute value the copied bytes include the pointer to the
// entry's own value, so the record is good only while the entry lives.
void pfr_copyout_addr(pfr_addr* ad, const pfr_kentry* ke) {
  memset(ad, 0, sizeof *ad);
  ad->pfra_af = ke->af;
  ad->pfra_net = ke->net;
  ad->pfra_not = ke->neg;
  switch (ke->af) {
    case PF_AF_INET:
      memcpy(ad->pfra_u.raw, ke->key + 4, 4);
      break;
    case PF_AF_INET6:
      memcpy(ad->pfra_u.raw, ke->key + 8, 16);
      break;
    case PF_AF_LINK:
      memcpy(ad->pfra_u.raw, ke->key + 2, 6);
      break;
    case PF_AF_TLV:
      memcpy(ad->pfra_u.raw, ke->key + 8, 16);
      break;
  }
}

// One callback for all walks, chosen by op. Returning nonzero stops the walk and passes that value
// to the caller.
int pfr_walk(radix_node* rn, void* arg) {
  pfr_kentry* ke = EntryOf(rn);
  auto* w = static_cast<pfr_walktree*>(arg);
  switch (w->op) {
    case PFRW_MARK:
      ke->mark = 0;
      break;
    case PFRW_SWEEP:
      // Entries marked as wanted are passed over; the unmarked ones fall through and are queued
      // like the rest.
      if (ke->mark) break;
      [[fallthrough]];
    case PFRW_ENQUEUE:
      w->u.workq->push_tail(ke);
      w->cnt++;
      break;
    case PFRW_GET_ADDRS:
      // The count guards the caller's array and goes on falling below zero. With room for 2 and 3
      // entries it ends at -1, which GetAddrs reports as corruption.
      if (w->cnt-- > 0) {
        if (!CopyOut(w->flags)) return EFAULT;
        pfr_copyout_addr(w->u.addr++, ke);
      }
      break;
    case PFRW_GET_ADDRS_V1:
      if (w->cnt-- > 0) CopyoutV1(w->u.addr_v1++, ke);
      break;
    case PFRW_GET_ADDRS_V2:
      if (w->cnt-- > 0) CopyoutV2(w->u.addr_v2++, ke);
      break;
    case PFRW_GET_ADDRVALID:
      if (w->cnt-- > 0) {
        pfr_addrvalid* v = w->u.valid++;
        memset(v, 0, sizeof *v);
        pfr_copyout_addr(&v->a, ke);
        v->valid = __atomic_load_n(&ke->valid, __ATOMIC_RELAXED);
      }
      break;
    case PFRW_GET_ASTATS:
      if (w->cnt-- > 0) {
        pfr_astats* as = w->u.astats++;
        memset(as, 0, sizeof *as);
        pfr_copyout_addr(&as->pfras_a, ke);
        // An entry without counters keeps the zeros of the memset.
        if (ke->counters) {
          memcpy(as->pfras_packets, ke->counters->packets, sizeof as->pfras_packets);
          memcpy(as->pfras_bytes, ke->counters->bytes, sizeof as->pfras_bytes);
          as->tcp_conn_cur = ke->counters->tcp_conn_cur;
          as->tcp_conn_max = ke->counters->tcp_conn_max;
        }
        as->pfras_tzero = ke->tzero;
      }
      break;
    case PFRW_POOL_GET:
      if (ke->neg) break;
      // The count acts as an index over entries that are not negated: starting from 2, the third
      // such entry is returned, and the 1 ends the walk.
      if (!w->cnt--) {
        w->u.kentry = ke;
        return 1;
      }
      break;
    case PFRW_DYNADDR_UPDATE:
      // Filled by pf_table_use.cc through its own walker.
      break;
  }
  return 0;
}

// The order is IPv4, IPv6, Ethernet, then attribute values if asked for, and the first nonzero
// result ends it.
int pfr_walk_all(pfr_ktable* kt, pfr_walktree* w, bool all_four) {
  if (int e = rn_walktree(kt->ip4, pfr_walk, w)) return e;
  if (int e = rn_walktree(kt->ip6, pfr_walk, w)) return e;
  if (int e = rn_walktree(kt->eth, pfr_walk, w)) return e;
  if (all_four) return kv_walktree(kt->kv, pfr_walk, w);
  return 0;
}

namespace {

void Enqueue(pfr_ktable* kt, pfr_kentryworkq* q, int* naddr, int sweep, const char* fn) {
  pfr_walktree w{};
  // A sweep queues only entries left unmarked since pfr_mark_addrs, a plain enqueue all of them.
  w.op = sweep ? PFRW_SWEEP : PFRW_ENQUEUE;
  w.u.workq = q;
  static const char* kNames[] = {"IPv4", "IPv6", "ETH"};
  radix_node_head* heads[] = {kt->ip4, kt->ip6, kt->eth};
  for (int i = 0; i < 3; ++i) {
    if (heads[i] && rn_walktree(heads[i], pfr_walk, &w)) printf("%s: %s walktree failed.\n", fn, kNames[i]);
  }
  if (kt->kv && kv_walktree(kt->kv, pfr_walk, &w)) printf("%s: KV<rb-tree> walktree failed.\n", fn);
  if (naddr) *naddr = w.cnt;
}

}  // namespace

void pfr_enqueue_addrs(pfr_ktable* kt, pfr_kentryworkq* q, int* naddr, int sweep) {
  *q = pfr_kentryworkq{};
  // Queueing writes the link inside each entry, so an entry can be on one queue at a time, and the
  // table must not be enqueued again while an earlier queue is in use.
  Enqueue(kt, q, naddr, sweep, "pfr_enqueue_addrs");
}

// Despite its name this clears the marks. Callers then set them on the entries they want to keep
// or have already seen.
void pfr_mark_addrs(pfr_ktable* kt) {
  pfr_walktree w{};
  w.op = PFRW_MARK;
  static const char* kNames[] = {"IPv4", "IPv6", "ETH"};
  radix_node_head* heads[] = {kt->ip4, kt->ip6, kt->eth};
  for (int i = 0; i < 3; ++i) {
    if (heads[i] && rn_walktree(heads[i], pfr_walk, &w)) printf("pfr_mark_addrs: %s walktree failed.\n", kNames[i]);
  }
  if (kt->kv && kv_walktree(kt->kv, pfr_walk, &w)) printf("pfr_mark_addrs: KV<rb-tree> walktree failed.\n");
}

void pfr_reset_feedback(pfr_addr* addr, int size, uint32_t flags) {
  if (!(flags & PFR_FLAG_KERNEL)) {
    printf("COPYIN on unmodified ioctl\n");
    return;
  }
  for (int i = 0; i < size; ++i) addr[i].pfra_fback = 0;
}

// ---- entry commands ---------------------------------------------------------------------

namespace {

// The common prologue: flags, record, an active table (and not const).
int Prologue(pfi_kif* kif, pfr_table* tbl, uint32_t flags, uint32_t ok, bool refuse_reserved, bool changes,
             pfr_ktable** out) {
  if (Reject(flags, ok)) return EINVAL;
  if (pfr_validate_table(tbl, 0, refuse_reserved && (flags & PFR_FLAG_USERIOCTL))) return EINVAL;
  pfr_ktable* kt = pfr_lookup_table(kif, tbl);
  if (!kt || !(kt->t.pfrt_flags & PFR_TFLAG_ACTIVE)) return ESRCH;
  // A constant table refuses changes; the value 1 is that of EPERM.
  if (changes && (kt->t.pfrt_flags & PFR_TFLAG_CONST)) return 1;
  *out = kt;
  return 0;
}

// A table on the stack, outside the instance and any ruleset. The destructor frees trees and index
// but no entries, so these have to be unlinked and owned by a queue before it runs.
struct TempTable {
  pfr_ktable t;
  TempTable() {
    memset(&t, 0, sizeof t);
    t.ktbp.init();
  }
  ~TempTable() {
    rn_freehead(&t.ip4);
    rn_freehead(&t.ip6);
    rn_freehead(&t.eth);
    t.hosts.clear();
    FreeKvIndex(&t.kv);
  }
};

// Shared body of the add commands, with conv turning each record form into the current one. New
// entries collect in the temporary table and on workq, and the real table gains entries only after
// the last record has been accepted.
template <class Rec, class Conv>
int AddAddrs(pfi_kif* kif, pfr_table* tbl, Rec* addr, int size, int* nadd, uint32_t flags, Conv&& conv,
             bool set_content) {
  pfr_ktable* kt;
  if (int e = Prologue(kif, tbl, flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY | PFR_FLAG_FEEDBACK, true, true, &kt)) return e;
  if (size > 0 && !CopyIn(flags)) return EFAULT;
  TempTable tmp;
  pfr_kentryworkq workq;
  int xadd = 0;
  uint64_t tzero = Now();
  auto fail = [&](int err) {
    // Unlinking needs the entries, so it comes before they are freed. Feedback already written is
    // cleared, since none of it came true.
    pfr_clean_node_mask(&tmp.t, &workq);
    pfr_destroy_kentries(&workq);
    if (flags & PFR_FLAG_FEEDBACK) {
      for (int i = 0; i < size; ++i) addr[i].pfra_fback = 0;
    }
    return err;
  };
  for (int i = 0; i < size; ++i) {
    pfr_addr ad;
    conv(&addr[i], &ad);
    if (pfr_validate_addr(&ad)) return fail(22);
    pfr_kentry* p = pfr_lookup_addr(kt, &ad, 1);
    pfr_kentry* q = pfr_lookup_addr(&tmp.t, &ad, 1);
    uint8_t fb;
    if (q) {
      fb = PFR_FB_DUPLICATE;
    } else if (p) {
      // The address is in the table: with the same sense there is nothing to do, with the opposite
      // one the record is reported as a conflict and the entry is left alone.
      fb = p->neg == ad.pfra_not ? PFR_FB_NONE : PFR_FB_CONFLICT;
    } else {
      fb = PFR_FB_ADDED;
    }
    if (!p && !q) {
      p = pfr_create_kentry(&ad, 0);
      if (!p) return fail(12);
      // The real table's tree is made ready too, so that the later insertion does not fail for
      // want of one.
      if (!pfr_ensure_kentry_ready(&tmp.t, &ad, ad.pfra_af) || !pfr_ensure_kentry_ready(kt, &ad, ad.pfra_af)) {
        pfr_destroy_kentry(p);
        return fail(12);
      }
      if (pfr_route_kentry(&tmp.t, p)) {
        pfr_destroy_kentry(p);
        fb = PFR_FB_NONE;
      } else {
        workq.push_tail(p);
        ++xadd;
      }
    }
    if (flags & PFR_FLAG_FEEDBACK) addr[i].pfra_fback = fb;
  }
  // The entries must leave the temporary table before they can be linked into the real one,
  // because both use the same nodes inside the entry.
  pfr_clean_node_mask(&tmp.t, &workq);
  if (!(flags & PFR_FLAG_DUMMY)) {
    pfr_insert_kentries(kif, kt, &workq, tzero);
  } else {
    pfr_destroy_kentries(&workq);
  }
  if (set_content) {
    kt->t.pfrt_content_type = 1;
    kt->t.pfrt_content_size = uint32_t(getFWAddressSize()) * uint32_t(xadd);
  }
  if (nadd) *nadd = xadd;
  return 0;
}

void FromV1(const pfr_addr_v1* in, pfr_addr* out) {
  memset(out, 0, sizeof *out);
  memcpy(out->pfra_u.raw, in->addr, 16);
  out->pfra_af = in->pfra_af;
  out->pfra_net = in->pfra_net;
  out->pfra_not = in->pfra_not;
  out->pfra_fback = in->pfra_fback;
}

void FromV2(const pfr_addr_v2* in, pfr_addr* out) {
  memset(out, 0, sizeof *out);
  memcpy(out->pfra_u.raw, in->addr, 16);
  out->pfra_af = in->pfra_af;
  out->pfra_net = in->pfra_net;
  out->pfra_not = in->pfra_not;
  out->pfra_fback = in->pfra_fback;
}

// Older record forms carry no attribute values.
bool PlainFamily(const pfr_addr* ad) { return ad->pfra_af != PF_AF_TLV; }

}  // namespace

int pfr_add_addrs(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* nadd, uint32_t flags) {
  return AddAddrs(kif, tbl, addr, size, nadd, flags, [](const pfr_addr* in, pfr_addr* out) { *out = *in; }, false);
}

int pfr_add_addrs_v1(pfi_kif* kif, pfr_table* tbl, pfr_addr_v1* addr, int size, int* nadd, uint32_t flags) {
  return AddAddrs(
      kif, tbl, addr, size, nadd, flags,
      [](const pfr_addr_v1* in, pfr_addr* out) {
        FromV1(in, out);
        // In a record marked as an attribute value the sixteen bytes would be read as a pointer.
        // Family 0 makes pfr_validate_addr refuse it, so the command ends with EINVAL.
        if (!PlainFamily(out)) out->pfra_af = 0;
      },
      true);
}

int pfr_add_addrs_v2(pfi_kif* kif, pfr_table* tbl, pfr_addr_v2* addr, int size, int* nadd, uint32_t flags) {
  return AddAddrs(
      kif, tbl, addr, size, nadd, flags,
      [](const pfr_addr_v2* in, pfr_addr* out) {
        FromV2(in, out);
        // As with the other older form, family 0 turns an attribute record into a validation
        // error.
        if (!PlainFamily(out)) out->pfra_af = 0;
      },
      true);
}

int pfr_del_addrs(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* ndel, uint32_t flags) {
  pfr_ktable* kt;
  if (int e = Prologue(kif, tbl, flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY | PFR_FLAG_FEEDBACK, true, true, &kt)) return e;
  if (size > 0 && !CopyIn(flags)) return EFAULT;
  // Marking all entries costs one walk; naming each costs a lookup each.
  int log = 1;
  // This is roughly the depth of a search. With 1000 entries log becomes 11 and the limit 1000 /
  // 11 = 90, so 91 or more records clear all marks in one walk and fewer clear them one by one.
  for (int n = kt->cnt; n > 0; n >>= 1) log++;
  if (size > kt->cnt / log) {
    pfr_mark_addrs(kt);
  } else {
    for (int i = 0; i < size; ++i) {
      pfr_addr ad = addr[i];
      if (pfr_validate_addr(&ad)) return EINVAL;
      if (pfr_kentry* p = pfr_lookup_addr(kt, &ad, 1)) p->mark = 0;
    }
  }
  pfr_kentryworkq workq;
  int xdel = 0;
  for (int i = 0; i < size; ++i) {
    pfr_addr ad = addr[i];
    // The records are checked here too, because the path that clears all marks has not looked at
    // them.
    if (pfr_validate_addr(&ad)) {
      if (flags & PFR_FLAG_FEEDBACK) pfr_reset_feedback(addr, size, flags);
      return EINVAL;
    }
    pfr_kentry* p = pfr_lookup_addr(kt, &ad, 1);
    uint8_t fb;
    if (!p) {
      fb = PFR_FB_NONE;
    } else if (p->neg != ad.pfra_not) {
      fb = PFR_FB_CONFLICT;
    } else if (p->mark) {
      fb = PFR_FB_DUPLICATE;
    } else {
      fb = PFR_FB_DELETED;
    }
    if (p && p->neg == ad.pfra_not && !p->mark) {
      // The mark makes a second record for the same address a duplicate, so the entry is queued
      // once.
      p->mark = 1;
      workq.push_tail(p);
      ++xdel;
    }
    if (flags & PFR_FLAG_FEEDBACK) addr[i].pfra_fback = fb;
  }
  if (!(flags & PFR_FLAG_DUMMY)) pfr_remove_kentries(kif, kt, &workq);
  if (ndel) *ndel = xdel;
  return 0;
}

// Makes the table hold exactly the given records. Starting from A and B, a request for B and C
// marks B, adds C and lets the sweep delete A. Nothing is linked or freed in the real table until
// all records have been accepted.
int pfr_set_addrs(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* size2, int* nadd, int* ndel,
                  int* nchange, uint32_t flags, uint32_t ignore_pfrt_flags) {
  if (Reject(flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY | PFR_FLAG_FEEDBACK)) return EINVAL;
  if (pfr_validate_table(tbl, ignore_pfrt_flags, (flags & PFR_FLAG_USERIOCTL) != 0)) return EINVAL;
  pfr_ktable* kt = pfr_lookup_table(kif, tbl);
  if (!kt || !(kt->t.pfrt_flags & PFR_TFLAG_ACTIVE)) return ESRCH;
  if (kt->t.pfrt_flags & PFR_TFLAG_CONST) return 1;
  if (size > 0 && !CopyIn(flags)) return EFAULT;
  TempTable tmp;
  pfr_mark_addrs(kt);
  pfr_kentryworkq addq, delq, changeq;
  int xadd = 0, xdel = 0, xchange = 0;
  uint64_t tzero = Now();
  auto fail = [&](int err) {
    pfr_clean_node_mask(&tmp.t, &addq);
    pfr_destroy_kentries(&addq);
    if (flags & PFR_FLAG_FEEDBACK) pfr_reset_feedback(addr, size, flags);
    return err;
  };
  for (int i = 0; i < size; ++i) {
    pfr_addr ad = addr[i];
    if (pfr_validate_addr(&ad)) return fail(22);
    ad.pfra_fback = PFR_FB_NONE;
    pfr_kentry* p = pfr_lookup_addr(kt, &ad, 1);
    if (p) {
      if (p->mark) {
        ad.pfra_fback = PFR_FB_DUPLICATE;
      } else {
        // The mark keeps the entry out of the sweep and shows a repeated record as a duplicate.
        p->mark = 1;
        if (p->neg != ad.pfra_not) {
          changeq.push_tail(p);
          ad.pfra_fback = PFR_FB_CHANGED;
          ++xchange;
        }
      }
    } else if (pfr_lookup_addr(&tmp.t, &ad, 1)) {
      ad.pfra_fback = PFR_FB_DUPLICATE;
    } else {
      p = pfr_create_kentry(&ad, 0);
      if (!p) return fail(12);
      if (!pfr_ensure_kentry_ready(&tmp.t, &ad, ad.pfra_af) || !pfr_ensure_kentry_ready(kt, &ad, ad.pfra_af)) {
        pfr_destroy_kentry(p);
        return fail(12);
      }
      if (pfr_route_kentry(&tmp.t, p)) {
        pfr_destroy_kentry(p);
        ad.pfra_fback = PFR_FB_NONE;
      } else {
        addq.push_tail(p);
        ad.pfra_fback = PFR_FB_ADDED;
        ++xadd;
      }
    }
    if (flags & PFR_FLAG_FEEDBACK) addr[i].pfra_fback = ad.pfra_fback;
  }
  // New entries are still in the temporary table, so the unmarked ones found here are those the
  // request does not name.
  pfr_enqueue_addrs(kt, &delq, &xdel, 1);
  if ((flags & PFR_FLAG_FEEDBACK) && size2 && *size2) {
    // Deleted entries are reported behind the request's own records, so the array needs size +
    // xdel places. With 2 records and 1 deletion a *size2 of 2 becomes 3, and the table stays
    // unchanged so that the caller can repeat the call.
    if (*size2 < size + xdel) {
      *size2 = size + xdel;
      pfr_clean_node_mask(&tmp.t, &addq);
      pfr_destroy_kentries(&addq);
      return 0;
    }
    int i = 0;
    for (pfr_kentry* p = delq.first; p; p = p->workq) {
      if (!CopyOut(flags)) return fail(14);
      pfr_addr ad;
      pfr_copyout_addr(&ad, p);
      ad.pfra_fback = PFR_FB_DELETED;
      addr[size + i++] = ad;
    }
  }
  pfr_clean_node_mask(&tmp.t, &addq);
  if (!(flags & PFR_FLAG_DUMMY)) {
    // Inserting before removing is possible because delq was gathered beforehand and cannot
    // include the new entries.
    pfr_insert_kentries(kif, kt, &addq, tzero);
    pfr_remove_kentries(kif, kt, &delq);
    pfr_clstats_kentries(kt, &changeq, tzero, 1);
  } else {
    pfr_destroy_kentries(&addq);
  }
  if (nadd) *nadd = xadd;
  if (ndel) *ndel = xdel;
  if (nchange) *nchange = xchange;
  if ((flags & PFR_FLAG_FEEDBACK) && size2) *size2 = size + xdel;
  return 0;
}

int pfr_tst_addrs(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* nmatch, uint32_t flags) {
  pfr_ktable* kt;
  if (int e = Prologue(kif, tbl, flags, PFR_FLAG_REPLACE, false, false, &kt)) return e;
  if (size < 1) {
    if (nmatch) *nmatch = 0;
    return 0;
  }
  if (!CopyIn(flags) || !CopyOut(flags)) return EFAULT;
  int xmatch = 0;
  for (int i = 0; i < size; ++i) {
    pfr_addr ad = addr[i];
    if (pfr_validate_addr(&ad)) return EINVAL;
    // Only single addresses can be tested, not networks or attribute values.
    if (ad.pfra_af == PF_AF_TLV || ad.pfra_net < AfBits(ad.pfra_af)) return EINVAL;
    // Not exact, so a network around the address counts as a match; its negation decides between
    // match and no match below.
    pfr_kentry* p = pfr_lookup_addr(kt, &ad, 0);
    // With REPLACE the caller gets back the entry that decided, or zeros when none did, in place
    // of the address asked about.
    if (flags & PFR_FLAG_REPLACE) {
      if (p) {
        pfr_copyout_addr(&ad, p);
      } else {
        memset(&ad, 0, sizeof ad);
      }
    }
    ad.pfra_fback = !p ? PFR_FB_NONE : p->neg ? PFR_FB_NOTMATCH : PFR_FB_MATCH;
    if (p && !p->neg) ++xmatch;
    addr[i] = ad;
  }
  if (nmatch) *nmatch = xmatch;
  return 0;
}

int pfr_clr_addrs(pfi_kif* kif, pfr_table* tbl, int* ndel, uint32_t flags) {
  pfr_ktable* kt;
  if (int e = Prologue(kif, tbl, flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY, true, true, &kt)) return e;
  pfr_kentryworkq q;
  int n = 0;
  pfr_enqueue_addrs(kt, &q, &n, 0);
  if (!(flags & PFR_FLAG_DUMMY)) {
    pfr_remove_kentries(kif, kt, &q);
    // Every entry was on the queue, so anything left in the count is an accounting error, and it
    // is set right here.
    if (kt->cnt) {
      printf("pfr_clr_addrs: corruption detected (%d).\n", int(kt->cnt));
      kt->cnt = 0;
    }
  }
  if (ndel) *ndel = n;
  return 0;
}

namespace {

// Shared body of the entry listings, with op naming the record form. A short array gives no
// records, only the needed number in *size and a result of 0.
template <class Out>
int GetAddrs(pfi_kif* kif, pfr_table* tbl, Out* addr, int* size, uint32_t flags, uint32_t ok, int op,
             bool all_four, bool content, const char* fn) {
  pfr_ktable* kt;
  if (int e = Prologue(kif, tbl, flags, ok, false, false, &kt)) return e;
  if (content) {
    tbl->pfrt_content_type = kt->t.pfrt_content_type;
    tbl->pfrt_content_size = kt->t.pfrt_content_size;
  }
  if (kt->cnt > *size) {
    *size = kt->cnt;
    return 0;
  }
  pfr_walktree w{};
  w.op = op;
  // The walk state holds the output pointer in a union, and pfr_walk reads the member that belongs
  // to op, so op and the type of addr must agree.
  w.u.addr = reinterpret_cast<pfr_addr*>(addr);
  w.cnt = kt->cnt;
  w.flags = flags;
  if (int e = pfr_walk_all(kt, &w, all_four)) return e;
  // The count starts at cnt and loses one per entry visited, so anything but 0 means that the walk
  // and cnt disagree. Attribute values are part of cnt, but are visited only with all_four.
  if (w.cnt) {
    printf("%s: corruption detected (%d).\n", fn, w.cnt);
    return ENOTTY;
  }
  *size = kt->cnt;
  return 0;
}

}  // namespace

int pfr_get_addrs(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int* size, uint32_t flags) {
  return GetAddrs(kif, tbl, addr, size, flags, 0, PFRW_GET_ADDRS, true, true, "pfr_get_addrs");
}

int pfr_get_addrs_v1(pfi_kif* kif, pfr_table* tbl, pfr_addr_v1* addr, int* size, uint32_t flags) {
  return GetAddrs(kif, tbl, addr, size, flags, 0, PFRW_GET_ADDRS_V1, false, false, "pfr_get_addrs");
}

int pfr_get_addrs_v2(pfi_kif* kif, pfr_table* tbl, pfr_addr_v2* addr, int* size, uint32_t flags) {
  return GetAddrs(kif, tbl, addr, size, flags, 0, PFRW_GET_ADDRS_V2, false, false, "pfr_get_addrs");
}

int pfr_get_addrvalid(pfi_kif* kif, pfr_table* tbl, pfr_addrvalid* addr, int* size, uint32_t flags) {
  // The walker for this form does not test the flag itself, so it is tested here before anything
  // is written.
  if (*size > 0 && !CopyOut(flags)) return EFAULT;
  return GetAddrs(kif, tbl, addr, size, flags, 0, PFRW_GET_ADDRVALID, true, false, "pfr_get_addrvalid");
}

int pfr_get_astats(pfi_kif* kif, pfr_table* tbl, pfr_astats* addr, int* size, uint32_t flags) {
  if (*size > 0 && !CopyOut(flags)) return EFAULT;
  int e = GetAddrs(kif, tbl, addr, size, flags, PFR_FLAG_ATOMIC | PFR_FLAG_CLSTATS, PFRW_GET_ASTATS, true, false,
                   "pfr_get_astats");
  if (e || !(flags & PFR_FLAG_CLSTATS)) return e;
  pfr_ktable* kt = pfr_lookup_table(kif, tbl);
  if (kt && kt->cnt <= *size) {
    pfr_kentryworkq q;
    pfr_enqueue_addrs(kt, &q, nullptr, 0);
    pfr_clstats_kentries(kt, &q, Now(), 0);
  }
  return 0;
}

int pfr_clr_astats(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* nzero, uint32_t flags) {
  pfr_ktable* kt;
  if (int e = Prologue(kif, tbl, flags, PFR_FLAG_ATOMIC | PFR_FLAG_DUMMY | PFR_FLAG_FEEDBACK, false, false, &kt)) {
    return e;
  }
  if (size > 0 && !CopyIn(flags)) return EFAULT;
  pfr_kentryworkq q;
  int xzero = 0;
  for (int i = 0; i < size; ++i) {
    pfr_addr ad = addr[i];
    if (pfr_validate_addr(&ad)) {
      if (flags & PFR_FLAG_FEEDBACK) pfr_reset_feedback(addr, size, flags);
      return EINVAL;
    }
    pfr_kentry* p = pfr_lookup_addr(kt, &ad, 1);
    if (flags & PFR_FLAG_FEEDBACK) addr[i].pfra_fback = p ? PFR_FB_CLEARED : PFR_FB_NONE;
    if (!p) continue;
    bool listed = false;
    // An entry named twice is queued once, since a second push would damage the queue's links.
    for (pfr_kentry* x = q.first; x; x = x->workq) listed = listed || x == p;
    if (listed) continue;
    q.push_tail(p);
    ++xzero;
  }
  if (!(flags & PFR_FLAG_DUMMY)) pfr_clstats_kentries(kt, &q, 0, 0);
  if (nzero) *nzero = xzero;
  return 0;
}

// Adds a single entry straight to the table, without a temporary one and without telling the fast
// path. An address already present counts as success and keeps its entry, whatever its sense.
int pfr_insert_kentry(pfr_ktable* kt, const pfr_addr* ad, uint64_t tzero) {
  if (pfr_lookup_addr(kt, ad, 1)) return 0;
  // The second argument takes the entry from the other zone, and the entry remembers this for its
  // release.
  pfr_kentry* p = pfr_create_kentry(ad, 1);
  if (!p) return EINVAL;
  if (!pfr_ensure_kentry_ready(kt, ad, ad->pfra_af)) {
    pfr_destroy_kentry(p);
    return ENOMEM;
  }
  if (pfr_route_kentry(kt, p)) {
    pfr_destroy_kentry(p);
    return -1;
  }
  p->tzero = tzero;
  kt->cnt++;
  return 0;
}

void pfr_evaluate_discovery_flags(pfi_kif* kif, pfr_ktable* kt) {
  // Without an attribute index the flags stay as they are; otherwise they are worked out anew from
  // the keys in use.
  if (!kt->kv) return;
  kt->discovery_flags = 0;
  for (pfa_key_node* n = kt->kv->min(); n; n = pfa_kv_tree::next(n)) {
    // A key node remains after its last entry has left, so empty ones must not contribute.
    if (!n->count) continue;
    switch (n->kind.discovery) {
      case 1:
        kt->discovery_flags |= 1;
        break;
      case 4:
        kt->discovery_flags |= 2;
        break;
      case 8:
        // Keys combine by OR: one of kind 1 and one of kind 8 give 1 | 10 = 11.
        kt->discovery_flags |= 2 | 8;
        break;
    }
  }
}

}  // namespace lumo
