// Rule fast-path index: address entries in radix trees, port entries in an
// ordered tree and a range list, the rule-id set, and the wildcard lists.
// Rule transactions build the inactive set of slot 1 while packets read the
// active one; the commit swaps them under the rules lock held exclusively.
#include <cstring>

#include "pf_table.h"

namespace lumo {

namespace {

bool Trace(pfi_kif* kif) { return kif->debug_levels[PF_DBG_GENERAL] >= 6; }

// A mask is present when it has 1 to 32 (IPv4) or 1 to 128 (IPv6) bits.
bool MaskPresent(const pf_addr* m, uint8_t af) {
  int bits = 0;
  int words = af == PF_AF_INET ? 1 : 4;
  for (int i = 0; i < words; ++i) bits += __builtin_popcount(m->addr32[i]);
  return bits > 0;
}

void MakeKey(uint8_t* key, uint8_t af, const pf_addr* a) {
  memset(key, 0, 28);
  if (af == PF_AF_INET) {
    key[0] = 16;
    key[1] = PF_AF_INET;
    memcpy(key + 4, a, 4);
  } else {
    key[0] = 28;
    key[1] = PF_AF_INET6;
    memcpy(key + 8, a, 16);
  }
}

radix_node_head* HeadOf(pfi_fp_nodes* n, uint8_t af) { return af == PF_AF_INET ? n->v4_head : n->v6_head; }

pfi_fp_nodes* SetOf(pfi_kif* kif, int active, int slot) {
  return active ? kif->fp_active[slot] : kif->fp_inactive[slot];
}

pf_fp_entry* EntryOf(radix_node* rn) {
  return reinterpret_cast<pf_fp_entry*>(reinterpret_cast<char*>(rn) - offsetof(pf_fp_entry, rn));
}

// A mask of the family's full length: the entry lives in the host hash.
bool FullMask(const pf_addr* m, uint8_t af) {
  int bits = 0;
  int words = af == PF_AF_INET ? 1 : 4;
  for (int i = 0; i < words; ++i) bits += __builtin_popcount(m->addr32[i]);
  return bits == 32 * words;
}

// Exact search with a present mask, best match otherwise.
pf_fp_entry* RouteLookup(pfi_fp_nodes* n, uint8_t af, const pf_addr* addr, const pf_addr* mask) {
  uint8_t key[28], mkey[28];
  MakeKey(key, af, addr);
  if (!mask || !MaskPresent(mask, af) || FullMask(mask, af)) {
    if (pf_fp_entry* host = n->hosts.find(key)) return host;
    if (mask && MaskPresent(mask, af)) return nullptr;
  }
  radix_node* rn;
  if (mask && MaskPresent(mask, af)) {
    MakeKey(mkey, af, mask);
    rn = rn_lookup(key, mkey, HeadOf(n, af));
  } else {
    rn = rn_match(key, HeadOf(n, af));
  }
  return rn && !(rn->rn_flags & RNF_ROOT) ? EntryOf(rn) : nullptr;
}

bool RouteAdd(pfi_fp_nodes* n, pf_fp_entry* fe) {
  if (fe->af != PF_AF_INET && fe->af != PF_AF_INET6) {
    printf("%s: invalid address family %d\n", "pfp_route_add", fe->af);
    return false;
  }
  radix_node* rn;
  if (FullMask(&fe->aw.mask, fe->af)) {
    if (n->hosts.insert(fe)) return false;
    fe->flags |= PFFE_ROOT;
    return true;
  }
  if (MaskPresent(&fe->aw.mask, fe->af)) {
    uint8_t mkey[28];
    MakeKey(mkey, fe->af, &fe->aw.mask);
    rn = rn_addroute(fe->key, mkey, HeadOf(n, fe->af), fe->rn);
  } else {
    rn = rn_addroute(fe->key, nullptr, HeadOf(n, fe->af), fe->rn);
  }
  if (!rn) return false;
  fe->flags |= PFFE_ROOT;
  return true;
}

bool RouteDel(pfi_fp_nodes* n, pf_fp_entry* fe) {
  if (fe->af != PF_AF_INET && fe->af != PF_AF_INET6) {
    printf("%s: invalid address family %d\n", "pfp_route_del", fe->af);
    return false;
  }
  if (FullMask(&fe->aw.mask, fe->af)) return n->hosts.remove(fe);
  radix_node* rn;
  if (MaskPresent(&fe->aw.mask, fe->af)) {
    uint8_t mkey[28];
    MakeKey(mkey, fe->af, &fe->aw.mask);
    rn = rn_delete(fe->key, mkey, HeadOf(n, fe->af));
  } else {
    rn = rn_delete(fe->key, nullptr, HeadOf(n, fe->af));
  }
  return rn != nullptr;
}

// Chains keep insertion order, which is ascending rule number: the lookup
// merges each chain in one pass on that.  The owner's tail makes the append
// one step however many rules share the prefix.
void AppendToChain(pf_fp_entry* owner, pf_fp_entry* fe) {
  pf_fp_entry* last = owner->tail ? owner->tail : owner;
  while (last->next) last = last->next;
  last->next = fe;
  owner->tail = fe;
}

void FreeChain(pf_fp_entry* fe) {
  while (fe) {
    pf_fp_entry* next = fe->next;
    uma_zfree(pfr_fastpath_pl, fe);
    fe = next;
  }
}

// An endpoint that the index keeps no address entry for: family other than
// IPv4/IPv6, any address, or negated.  A zero mask matches any address too,
// whatever the address field holds.
bool Unkeyed(const pf_rule* r, const pf_rule_addr* ep) {
  if (r->af != PF_AF_INET && r->af != PF_AF_INET6) return true;
  if (ep->neg) return true;
  return pf_addr_isnull(&ep->addr.v.a.addr, r->af) || !MaskPresent(&ep->addr.v.a.mask, r->af);
}

int AddAddrWithRule(pfi_kif* kif, pf_rule* r, int side, int* added) {
  const pf_rule_addr* ep = side == PFFE_SRC ? &r->src : &r->dst;
  if (Unkeyed(r, ep)) return 0;
  pfi_fp_nodes* n = kif->fp_inactive[1];
  pf_fp_entry* root = RouteLookup(n, r->af, &ep->addr.v.a.addr, &ep->addr.v.a.mask);
  auto* fe = static_cast<pf_fp_entry*>(uma_zalloc(pfr_fastpath_pl, M_NOWAIT));
  if (!fe) {
    printf("%s: failed to allocate pf_fp_entry from pfr_fastpath_pl\n", "pfp_create_addr_entry_with_rule");
    return -1;
  }
  memset(fe, 0, sizeof *fe);
  MakeKey(fe->key, r->af, &ep->addr.v.a.addr);
  fe->target = r;
  fe->flags = PFFE_RULE;
  fe->af = r->af;
  fe->aw.addr = ep->addr.v.a.addr;
  fe->aw.mask = ep->addr.v.a.mask;
  fe->aw.p = ep->addr.p.tbl;
  fe->aw.type = ep->addr.type;
  if (!root) {
    if (!RouteAdd(n, fe)) {
      printf("%s: failed \n", "pfp_add_addr_with_rule");
      uma_zfree(pfr_fastpath_pl, fe);
      return -1;
    }
  } else {
    AppendToChain(root, fe);
  }
  r->rule_flag |= PFRULE_FP_ADDRS;
  fe->flags |= uint8_t(side);
  *added = 1;
  if (Trace(kif)) printf("%s: rule %u side %d entry %p\n", "pfp_add_addr_with_rule", r->rule_id, side, (void*)fe);
  return 0;
}

// Takes fe out of the chain that root owns (root is the entry found).
int UpdateAddr(pfi_fp_nodes* n, pf_fp_entry* root, pf_fp_entry* fe) {
  if (!(fe->flags & PFFE_ROOT)) {
    if (fe == root) {
      printf("%s: root is the same as fe\n", "pfp_update_addr");
      return -1;
    }
    pf_fp_entry* p = root;
    while (p && p->next != fe) p = p->next;
    if (!p) {
      printf("%s: panic cannot find the entry\n", "pfp_update_addr");
      return -1;
    }
    p->next = fe->next;
    if (root->tail == fe) root->tail = p == root ? nullptr : p;
    uma_zfree(pfr_fastpath_pl, fe);
    return 0;
  }
  if (!RouteDel(n, fe)) {
    printf("%s: pfp_route_del failed\n", "pfp_update_addr");
    return -1;
  }
  pf_fp_entry* next = fe->next;
  fe->next = nullptr;
  if (next) {
    // The next entry takes over the node, and with it the chain's tail.
    next->tail = fe->tail == next ? nullptr : fe->tail;
    if (!RouteAdd(n, next)) {
      printf("%s: failed to add route\n", "pfp_update_addr");
      FreeChain(next);
    }
  }
  uma_zfree(pfr_fastpath_pl, fe);
  return 0;
}

int DelAddrWithRule(pfi_fp_nodes* n, pf_rule* r, int side) {
  const pf_rule_addr* ep = side == PFFE_SRC ? &r->src : &r->dst;
  if (Unkeyed(r, ep)) return 0;
  pf_fp_entry* root = RouteLookup(n, r->af, &ep->addr.v.a.addr, &ep->addr.v.a.mask);
  if (!root) {
    printf("pfp_del_addr_with_rule: route del failed\n");
    return -1;
  }
  if (!(root->flags & PFFE_ROOT)) printf("pfp_del_addr_with_rule: ERROR!! not marked as internal root\n");
  pf_fp_entry* fe = root;
  while (fe && !(fe->target == r && (fe->flags & PFFE_RULE) && (fe->flags & side))) fe = fe->next;
  if (!fe) {
    printf("pfp_del_addr_with_rule: cannot find matching entry flags %d\n", side);
    return -1;
  }
  fe->flags &= uint8_t(~side);
  if (!(fe->flags & (PFFE_SRC | PFFE_DST))) return UpdateAddr(n, root, fe);
  return 0;
}


// ---- table entries ------------------------------------------------------------

// A prefix length as a network-order mask (pfp_net2mask).
void NetToMask(pf_addr* m, uint8_t af, int net) {
  memset(m, 0, sizeof *m);
  if (net <= 0) return;
  if (af == PF_AF_INET) {
    m->addr32[0] = pf_htonl(net >= 32 ? 0xffffffffu : uint32_t(0xffffffffu << (32 - net)));
    return;
  }
  for (int i = 0; i < 4 && net > 0; ++i, net -= 32) {
    m->addr32[i] = pf_htonl(net >= 32 ? 0xffffffffu : uint32_t(0xffffffffu << (32 - net)));
  }
}

void KentryAddr(const pfr_kentry* ke, pf_addr* a) {
  memset(a, 0, sizeof *a);
  if (ke->af == PF_AF_INET) {
    memcpy(a, ke->key + 4, 4);
  } else {
    memcpy(a, ke->key + 8, 16);
  }
}

pfi_fp_nodes* Set1(pfi_kif* kif, int active) { return active ? kif->fp_active[1] : kif->fp_inactive[1]; }

// Packs the trees packets search once a batch of changes is in; a single
// entry's change leaves them unpacked (still right, only slower) until the
// next batch rather than repacking the whole tree per entry.
void PackTrees(pfi_fp_nodes* n) {
  if (!n) return;
  rn_flatten(n->v4_head);
  rn_flatten(n->v6_head);
}

// A host entry's table entry is that address's best match in the table, so
// a packet that found the host entry needs no probe of the table, nor a
// read of the table's entry: its negation is kept here.
void KeepKentry(pf_fp_entry* fe, pfr_ktable* kt, pfr_kentry* ke) {
  bool host = FullMask(&fe->aw.mask, fe->af);
  fe->kept = !host ? PFFE_KEPT_NONE : ke->neg ? PFFE_KEPT_NEGATED : PFFE_KEPT_MATCH;
  fe->ke_gen = __atomic_load_n(&kt->ke_gen, __ATOMIC_ACQUIRE);
}

int AddTableOne(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, uint8_t side, int active) {
  if (ke->af != PF_AF_INET && ke->af != PF_AF_INET6) return 0;
  pfi_fp_nodes* n = Set1(kif, active);
  if (!n) return -1;
  pf_addr addr, mask;
  KentryAddr(ke, &addr);
  NetToMask(&mask, ke->af, ke->net);
  // A /0 entry would be indexed as the host 0: it can never be reached.
  if (!MaskPresent(&mask, ke->af)) return 0;
  // A prefix new to the index, as most entries of a table change are, goes
  // in at its first try; only a prefix already there is looked up.
  auto* fe = static_cast<pf_fp_entry*>(uma_zalloc(pfr_fastpath_pl, M_NOWAIT));
  if (fe) {
    memset(fe, 0, sizeof *fe);
    MakeKey(fe->key, ke->af, &addr);
    fe->flags = PFFE_TABLE;
    fe->target = kt;
    fe->af = ke->af;
    fe->aw.addr = addr;
    fe->aw.mask = mask;
    KeepKentry(fe, kt, ke);
    if (RouteAdd(n, fe)) {
      fe->flags |= side;
      return 0;
    }
  }
  pf_fp_entry* root = RouteLookup(n, ke->af, &addr, &mask);
  for (pf_fp_entry* e = root; e; e = e->next) {
    if ((e->flags & PFFE_TABLE) && e->target == kt) {
      e->flags |= side;
      KeepKentry(e, kt, ke);
      if (fe) uma_zfree(pfr_fastpath_pl, fe);
      return 0;
    }
  }
  if (!fe) {
    printf("%s: failed to allocate pf_fp_entry form pfr_fastpath_pl\n", "pfp_create_addr_entry_with_table");
    return -1;
  }
  if (root) {
    AppendToChain(root, fe);
  } else if (!RouteAdd(n, fe)) {
    printf("%s: failed to add ke\n", "pfp_add_table_one_addr");
    uma_zfree(pfr_fastpath_pl, fe);
    return -1;
  }
  fe->flags |= side;
  return 0;
}

// Removes the table's entry for `ke`, or with `sides` only takes those
// side bits off it (other rules naming the table still need the entry).
int DelTableOne(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, int active, uint8_t sides = 0) {
  if (ke->af != PF_AF_INET && ke->af != PF_AF_INET6) return 0;
  pfi_fp_nodes* n = Set1(kif, active);
  if (!n) return 0;
  pf_addr addr, mask;
  KentryAddr(ke, &addr);
  NetToMask(&mask, ke->af, ke->net);
  if (!MaskPresent(&mask, ke->af)) return 0;
  pf_fp_entry* root = RouteLookup(n, ke->af, &addr, &mask);
  if (!root) return 0;
  if (!(root->flags & PFFE_ROOT)) {
    printf("pfp_del_table_one_addr: ERROR!! not marked as internal root flags %d\n", root->flags);
  }
  pf_fp_entry* fe = root;
  while (fe && !((fe->flags & PFFE_TABLE) && fe->target == kt)) fe = fe->next;
  if (!fe) return -1;
  if (sides) {
    fe->flags &= uint8_t(~sides);
    return 0;
  }
  return UpdateAddr(n, root, fe);
}

enum class TableOp { kAdd, kDel, kClearSides };

struct TableWalk {
  pfi_kif* kif;
  pfr_ktable* kt;
  uint8_t side;
  int active;
  TableOp op;
  int err;
};

int TableWalkOne(radix_node* rn, void* arg) {
  auto* w = static_cast<TableWalk*>(arg);
  auto* ke = reinterpret_cast<pfr_kentry*>(rn);
  bool add = w->op == TableOp::kAdd;
  int err = add ? AddTableOne(w->kif, w->kt, ke, w->side, w->active)
                : DelTableOne(w->kif, w->kt, ke, w->active, w->op == TableOp::kClearSides ? w->side : 0);
  if (err && !w->err) w->err = err;
  return add ? err : 0;
}

int WalkTable(pfi_kif* kif, pfr_ktable* kt, uint8_t side, int active, TableOp op) {
  TableWalk w{kif, kt, side, active, op, 0};
  if (rn_walktree(kt->ip4, TableWalkOne, &w) && op == TableOp::kAdd) return w.err;
  rn_walktree(kt->ip6, TableWalkOne, &w);
  return w.err;
}

const pfr_ktable* RootOf(const pfr_ktable* kt) { return kt && kt->root ? kt->root : kt; }

// A table's rules of one index set: the live ones, or the open transaction's.
pfr_rule_array* RuleArray(pfr_ktable* kt, int active) { return active ? &kt->rules : &kt->rules_next; }
const pfr_rule_array* RuleArray(const pfr_ktable* kt, int active) { return active ? &kt->rules : &kt->rules_next; }

// The sides (PFFE_SRC, PFFE_DST) the table endpoints of `a`'s rules other
// than `except` name the root on.
uint8_t TableSides(const pfr_rule_array* a, const pfr_ktable* root, const pf_rule* except) {
  uint8_t sides = 0;
  for (uint32_t i = 0; i < a->used && a->rules; ++i) {
    const pf_rule* r = a->rules[i];
    if (!r || r == except) continue;
    if (r->src.addr.type == PF_ADDR_TABLE && !r->src.neg && RootOf(r->src.addr.p.tbl) == root) sides |= PFFE_SRC;
    if (r->dst.addr.type == PF_ADDR_TABLE && !r->dst.neg && RootOf(r->dst.addr.p.tbl) == root) sides |= PFFE_DST;
  }
  return sides;
}

// The table whose rule arrays a rule of (kif, anchor) goes into.
pfr_ktable* ArrayTable(pfi_kif* kif, pfr_ktable* kt, pf_anchor* anchor, const char* fn) {
  if (!kt->is_global) return kt;
  pfr_ktable* local = pfr_ktbp_lookup(kt, kif, anchor);
  if (!local) {
    printf("%s : failed to find local KT for kif %p anchor %p table %s\n", fn, (void*)kif, (void*)anchor,
           kt->t.pfrt_name);
  }
  return local;
}

int AddAddrWithTable(pfi_kif* kif, pf_rule* r, int side, int* added) {
  pf_rule_addr* ep = side == PFFE_SRC ? &r->src : &r->dst;
  if (ep->neg) return 0;
  pfr_ktable* kt = ep->addr.p.tbl;
  if (!kt) return -1;
  pfr_ktable* root = kt->root ? kt->root : kt;
  int err = 0;
  if (!root->is_global) err = WalkTable(kif, root, uint8_t(side), 0, TableOp::kAdd);
  if (!kt->rs || !kt->rs->anchor) {
    printf("%s : anchor of the ktable is NULL\n", "pfp_add_addr_with_table");
    err = -1;
  } else if (!err && pfr_table_set_rule(kif, root, r, kt->rs->anchor)) {
    printf("%s: can't set rule\n", "pfp_add_addr_with_table");
    err = -1;
  }
  r->rule_flag |= PFRULE_FP_ADDRS;
  *added = 1;
  return err;
}

int DelAddrWithTable(pfi_kif* kif, pf_rule* r, int side, int active) {
  pf_rule_addr* ep = side == PFFE_SRC ? &r->src : &r->dst;
  if (ep->neg) return 0;
  pfr_ktable* kt = ep->addr.p.tbl;
  if (!kt) return -1;
  pfr_ktable* root = kt->root ? kt->root : kt;
  if (!root->is_global) {
    // The entries are shared by every rule of the set naming the table:
    // they go only with the last of them, else only the sides no other needs.
    uint8_t keep = TableSides(RuleArray(root, active), root, r);
    if (!keep) {
      WalkTable(kif, root, uint8_t(side), active, TableOp::kDel);
    } else if (uint8_t drop = uint8_t(side & ~keep)) {
      WalkTable(kif, root, drop, active, TableOp::kClearSides);
    }
  }
  if (!kt->rs || !kt->rs->anchor) {
    printf("%s : ruleset of anchor is NULL\n", "pfp_del_addr_with_table");
    return -1;
  }
  if (pfr_table_clr_rule(kif, root, r, kt->rs->anchor, active)) {
    printf("%s: can't clear rule\n", "pfp_del_addr_with_table");
    return -1;
  }
  return 0;
}

struct PortOperand {
  const uint16_t* ports;
  uint8_t op;
  int index;  // key kind: 0 source, 1 destination, 2 control
};

bool Operand(pf_rule* r, int kind, PortOperand* out) {
  switch (kind) {
    case PFFP_SRC_PORT:
      *out = {r->src.port, r->src.port_op, 0};
      return true;
    case PFFP_DST_PORT:
      *out = {r->dst.port, r->dst.port_op, 1};
      return true;
    case PFFP_CTL_PORT:
      *out = {&r->dst.ctl_port, r->dst.ctl_port_op, 2};
      return true;
    default:
      return false;
  }
}

uint32_t PortKey(uint16_t port, int index) { return uint32_t(pf_ntohs(port)) + 0x10000u * uint32_t(index); }

// The rule's entry for the operand: for an exact port the tree entry of the
// key or the first chained entry of this rule; for others the rule's range
// entry.
pf_fp_port_entry* CheckPort(pfi_fp_nodes* n, pf_rule* r, const PortOperand& o, pf_fp_port_entry** tree_entry) {
  *tree_entry = nullptr;
  if (o.op == PF_OP_EQ) {
    pf_fp_port_entry key{};
    key.key = PortKey(o.ports[0], o.index);
    pf_fp_port_entry* e = n->ports.find(&key);
    *tree_entry = e;
    if (!e || e->rule == r) return e;
    for (pf_fp_port_entry* c = e->next; c; c = c->next) {
      if (c->rule == r) return c;
    }
    return e;
  }
  for (pf_fp_port_entry* e = n->ranges.first; e; e = pf_fp_ranges::next(e)) {
    if (e->rule == r) return e;
  }
  return nullptr;
}

// A rule's ports are added one after the other, so an entry of its own
// for the operand can only be the last one of the key's chain or of the
// ranges: the add looks there alone and stays one step per rule.
pf_fp_port_entry* LastPort(pfi_fp_nodes* n, const PortOperand& o, pf_fp_port_entry** tree_entry) {
  *tree_entry = nullptr;
  if (o.op != PF_OP_EQ) return n->ranges.last;
  pf_fp_port_entry key{};
  key.key = PortKey(o.ports[0], o.index);
  pf_fp_port_entry* e = n->ports.find(&key);
  *tree_entry = e;
  return e && e->tail ? e->tail : e;
}

int AddPort(pfi_kif* kif, pf_rule* r, int kind) {
  PortOperand o;
  if (!Operand(r, kind, &o)) {
    printf("pfp_add_port: invalid flags %d\n", kind);
    return -1;
  }
  if (o.op == PF_OP_NONE) return 0;
  pfi_fp_nodes* n = kif->fp_inactive[1];
  pf_fp_port_entry* tree_entry;
  pf_fp_port_entry* e = LastPort(n, o, &tree_entry);
  if (e && e->rule == r) {
    if (e->flags & kind) {
      printf("pfp_add_port: duplicate found during lookup flags %d\n", kind);
      return -1;
    }
    e->flags |= uint8_t(kind);
    return 0;
  }
  auto* fe = static_cast<pf_fp_port_entry*>(uma_zalloc(pfr_fastpath_port_pl, M_NOWAIT));
  if (!fe) {
    printf("%s: failed to allocate pf_fp_port_entry from pfr_fastpath_port_pl\n", "pfp_create_port_entry");
    printf("pfp_add_port: failed\n");
    return -1;
  }
  memset(fe, 0, sizeof *fe);
  fe->key = PortKey(o.ports[0], o.index);
  fe->rule = r;
  if (tree_entry) {
    (tree_entry->tail ? tree_entry->tail : tree_entry)->next = fe;
    tree_entry->tail = fe;
  } else if (o.op != PF_OP_EQ) {
    n->ranges.insert_tail(fe);
  } else if (n->ports.insert(fe)) {
    printf("%s: failed to insert\n", "pfp_insert_port_exact");
    uma_zfree(pfr_fastpath_port_pl, fe);
    printf("pfp_add_ports: insert failed\n");
    return -1;
  } else {
    fe->flags |= PFFP_IN_TREE;
  }
  r->rule_flag |= PFRULE_FP_PORTS;
  fe->flags |= uint8_t(kind);
  return 0;
}

void FreePortChain(pf_fp_port_entry* e) {
  while (e) {
    pf_fp_port_entry* next = e->next;
    uma_zfree(pfr_fastpath_port_pl, e);
    e = next;
  }
}

int DelPort(pfi_fp_nodes* n, pf_rule* r, int kind) {
  PortOperand o;
  if (!Operand(r, kind, &o)) {
    printf("pfp_del_port: invalid flags %d\n", kind);
    return -1;
  }
  if (o.op == PF_OP_NONE) return 0;
  pf_fp_port_entry* tree_entry;
  pf_fp_port_entry* e = CheckPort(n, r, o, &tree_entry);
  if (!e) {
    printf("pfp_del_port: fpp NULL, port %d, flags %d\n", pf_ntohs(o.ports[0]), kind);
    return -1;
  }
  if (e->rule != r) {
    printf("pfp_del_port: ERROR!! fpp rule does not match\n");
    return -1;
  }
  if (!(e->flags & kind)) {
    printf("pfp_del_port:==========Unsupported case========\n");
    return -1;
  }
  e->flags &= uint8_t(~kind);
  if (e->flags & (PFFP_SRC_PORT | PFFP_DST_PORT | PFFP_CTL_PORT)) return 0;
  if (o.op != PF_OP_EQ) {
    n->ranges.remove(e);
    uma_zfree(pfr_fastpath_port_pl, e);
    return 0;
  }
  if (e->flags & PFFP_IN_TREE) {
    n->ports.remove(e);
    pf_fp_port_entry* next = e->next;
    if (next) {
      next->tail = e->tail == next ? nullptr : e->tail;
      next->flags |= PFFP_IN_TREE;
      if (n->ports.insert(next)) {
        printf("pfp_update_port: RB_INSERT: failed \n");
        FreePortChain(next);
      }
    }
    uma_zfree(pfr_fastpath_port_pl, e);
    return 0;
  }
  if (!tree_entry) {
    printf("pfp_update_port: panic root not found\n");
    return -1;
  }
  pf_fp_port_entry* p = tree_entry;
  while (p && p->next != e) p = p->next;
  if (!p) {
    printf("pfp_update_port: cannot find the entry\n");
    return -1;
  }
  p->next = e->next;
  if (tree_entry->tail == e) tree_entry->tail = p == tree_entry ? nullptr : p;
  uma_zfree(pfr_fastpath_port_pl, e);
  return 0;
}

void DelRuleid(pfi_kif* kif, pf_rule* r, int active) {
  pf_rule_list* l = pfp_lookup_ruleid(kif, r->rule_id, r->rs_num, active, 1);
  if (!l) {
    if (!SetOf(kif, active, 1)->ids_lost) {
      printf("pfp_del_ruleid: rule not found %d rs %d\n", int(r->rule_id), int(r->rs_num));
    }
    return;
  }
  for (pf_rule* x = l->rules.first; x; x = l->rules.next(x)) {
    if (x == r) {
      l->rules.remove(r);
      break;
    }
  }
  if (l->rules.empty()) {
    SetOf(kif, active, 1)->ruleids.remove(l);
    uma_zfree(pfr_rulelist_pl, l);
  }
}

void FreePorts(pfi_fp_nodes* n) {
  while (pf_fp_port_entry* e = n->ranges.first) {
    n->ranges.remove(e);
    uma_zfree(pfr_fastpath_port_pl, e);
  }
  while (pf_fp_port_entry* e = n->ports.min()) {
    n->ports.remove(e);
    FreePortChain(e);
  }
}

struct CleanupArg {
  pfi_fp_nodes* n;
};

int CleanupNode(radix_node* rn, void* arg) {
  auto* a = static_cast<CleanupArg*>(arg);
  pf_fp_entry* owner = EntryOf(rn);
  if (RouteDel(a->n, owner)) FreeChain(owner);
  return 0;
}

}  // namespace

int pf_fp_port_compare(const pf_fp_port_entry* a, const pf_fp_port_entry* b) {
  return a->key < b->key ? -1 : a->key > b->key ? 1 : 0;
}

int pf_rule_list_compare(const pf_rule_list* a, const pf_rule_list* b) {
  if (a->rule_id != b->rule_id) return a->rule_id < b->rule_id ? -1 : 1;
  if (a->rs_num != b->rs_num) return a->rs_num < b->rs_num ? -1 : 1;
  return 0;
}

pfi_fp_nodes* pfp_nodes_alloc() {
  auto* n = static_cast<pfi_fp_nodes*>(malloc(sizeof(pfi_fp_nodes), M_IFADDR, M_NOWAIT | M_ZERO));
  if (!n) return nullptr;
  if (!rn_inithead(&n->v4_head, 32)) printf("%s: initialization of radix tree ipv4 failed\n", "pfi_kif_get");
  if (!rn_inithead(&n->v6_head, 64)) printf("%s: initialization of radix tree ipv6 failed\n", "pfi_kif_get");
  n->ports.init();
  n->ruleids.init();
  n->ranges.init();
  return n;
}

void pfp_nodes_free(pfi_fp_nodes* n) {
  if (!n) return;
  rn_freehead(&n->v4_head);
  rn_freehead(&n->v6_head);
  n->hosts.clear();
  free(n, M_IFADDR);
}

int pfp_add(pfi_kif* kif, pf_rule* r) {
  int added = 0;
  int err;
  switch (r->src.addr.type) {
    case PF_ADDR_ADDRMASK:
      err = AddAddrWithRule(kif, r, PFFE_SRC, &added);
      break;
    case PF_ADDR_TABLE:
      err = AddAddrWithTable(kif, r, PFFE_SRC, &added);
      break;
    default:
      err = -1;
  }
  if (err) {
    printf("%s: failed for src\n", "pfp_add");
    return -1;
  }
  err = 0;
  if (r->dst.addr.type == PF_ADDR_ADDRMASK) {
    err = AddAddrWithRule(kif, r, PFFE_DST, &added);
  } else if (r->dst.addr.type == PF_ADDR_TABLE) {
    err = AddAddrWithTable(kif, r, PFFE_DST, &added);
  }
  if (err) {
    printf("%s: failed for dst\n", "pfp_add");
    pfp_del(kif, r, 0);
    return -1;
  }
  if (!added) {
    if (AddPort(kif, r, PFFP_SRC_PORT)) {
      printf("%s: failed for src port\n", "pfp_add");
      pfp_del(kif, r, 0);
      return -1;
    }
    for (int kind : {PFFP_DST_PORT, PFFP_CTL_PORT}) {
      if (AddPort(kif, r, kind)) {
        printf("%s: failed for dst port\n", "pfp_add");
        pfp_del(kif, r, 0);
        return -1;
      }
    }
  }
  if (pfp_insert_ruleid(kif, r, 1)) {
    printf("%s: failed for rule\n", "pfp_add");
    pfp_del(kif, r, 0);
    return -1;
  }
  if ((r->attr_flags & PF_ATTR_IDENTITY) && pfp_add_sid_rule(kif, r)) {
    printf("%s : failed for sid\n", "pfp_add");
    pfp_del(kif, r, 0);
    return -1;
  }
  return 0;
}

int pfp_del(pfi_kif* kif, pf_rule* r, int active) {
  int err = 0;
  pfi_fp_nodes* n = Set1(kif, active);
  for (int side : {int(PFFE_SRC), int(PFFE_DST)}) {
    const pf_rule_addr* ep = side == PFFE_SRC ? &r->src : &r->dst;
    if (ep->addr.type == PF_ADDR_ADDRMASK) {
      if ((r->rule_flag & PFRULE_FP_ADDRS) && DelAddrWithRule(n, r, side)) err = -1;
    } else if (ep->addr.type == PF_ADDR_TABLE) {
      if ((r->rule_flag & PFRULE_FP_ADDRS) && DelAddrWithTable(kif, r, side, active)) err = -1;
    } else if (side == PFFE_SRC) {
      err = -1;
    }
  }
  if (r->rule_flag & PFRULE_FP_PORTS) {
    for (int kind : {PFFP_SRC_PORT, PFFP_DST_PORT, PFFP_CTL_PORT}) {
      pf_fp_port_entry* unused;
      PortOperand o{};
      Operand(r, kind, &o);
      // Only operands that were indexed.
      pf_fp_port_entry* e = o.op ? CheckPort(n, r, o, &unused) : nullptr;
      if (e && e->rule == r && (e->flags & kind) && DelPort(n, r, kind)) err = -1;
    }
  }
  DelRuleid(kif, r, active);
  if ((r->attr_flags & PF_ATTR_IDENTITY) && pfp_del_sid_rule(kif, r, active)) err = -1;
  r->rule_flag &= ~(PFRULE_FP_PORTS | PFRULE_FP_ADDRS);
  return err;
}

namespace {

// Every rule a set indexes is in its rule-id index, unless that was lost.
bool ById(pfi_kif* kif, const pf_rule* r, int active) {
  pf_rule_list* l = pfp_lookup_ruleid(kif, r->rule_id, r->rs_num, active, 1);
  if (!l) return false;
  for (pf_rule* x = l->rules.first; x; x = l->rules.next(x)) {
    if (x == r) return true;
  }
  return false;
}

// The rule in the rule array its table's entries are read through (a
// global table's local copy, as the rule was set there).
bool InArray(pfi_kif* kif, pfr_ktable* kt, const pf_rule* r, int active) {
  if (!kt || !kt->rs || !kt->rs->anchor) return false;
  pfr_ktable* at = ArrayTable(kif, kt->root ? kt->root : kt, kt->rs->anchor, "pfp_forget_rule");
  if (!at) return false;
  const pfr_rule_array* a = RuleArray(at, active);
  for (uint32_t i = 0; i < a->used && a->rules; ++i) {
    if (a->rules[i] == r) return true;
  }
  return false;
}

// Whether an entry of the set names the rule, found from the rule itself.
bool ByEntries(pfi_kif* kif, pf_rule* r, int active) {
  pfi_fp_nodes* n = Set1(kif, active);
  for (const pf_rule_addr* ep : {&r->src, &r->dst}) {
    if (!(r->rule_flag & PFRULE_FP_ADDRS)) continue;
    if (ep->addr.type == PF_ADDR_TABLE && !ep->neg && InArray(kif, ep->addr.p.tbl, r, active)) return true;
    if (ep->addr.type != PF_ADDR_ADDRMASK || Unkeyed(r, ep)) continue;
    for (pf_fp_entry* fe = RouteLookup(n, r->af, &ep->addr.v.a.addr, &ep->addr.v.a.mask); fe; fe = fe->next) {
      if ((fe->flags & PFFE_RULE) && fe->target == r) return true;
    }
  }
  for (int kind : {PFFP_SRC_PORT, PFFP_DST_PORT, PFFP_CTL_PORT}) {
    if (!(r->rule_flag & PFRULE_FP_PORTS)) continue;
    PortOperand o{};
    pf_fp_port_entry* unused;
    Operand(r, kind, &o);
    pf_fp_port_entry* e = o.op ? CheckPort(n, r, o, &unused) : nullptr;
    if (e && e->rule == r) return true;
  }
  return (r->attr_flags & PF_ATTR_IDENTITY) && InArray(kif, r->profile[0].tbl, r, active);
}

}  // namespace

void pfp_forget_rule(pfi_kif* kif, pf_rule* r) {
  for (int active : {1, 0}) {
    pfi_fp_nodes* n = Set1(kif, active);
    if (n && (ById(kif, r, active) || (n->ids_lost && ByEntries(kif, r, active)))) pfp_del(kif, r, active);
  }
}

int pfp_add_table_one_addr(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, uint8_t side, int active) {
  return AddTableOne(kif, kt, ke, side, active);
}

int pfp_del_table_one_addr(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, uint8_t side, int active) {
  return DelTableOne(kif, kt, ke, active);
}

int pfp_add_table_addrs(pfi_kif* kif, pfr_ktable* kt, uint8_t side, int active) {
  int err = WalkTable(kif, kt, side, active, TableOp::kAdd);
  if (active) PackTrees(Set1(kif, 1));
  return err;
}

int pfp_del_table_addrs(pfi_kif* kif, pfr_ktable* kt, uint8_t side, int active) {
  int err = WalkTable(kif, kt, side, active, TableOp::kDel);
  if (active) PackTrees(Set1(kif, 1));
  return err;
}

uint8_t pfr_table_staged_sides(const pfr_ktable* root, const pf_rule* except) {
  return TableSides(&root->rules_next, root, except);
}

bool pfr_table_rule_identity(const pfr_ktable* root, const pf_rule* except, int active) {
  const pfr_rule_array* a = RuleArray(root, active);
  for (uint32_t i = 0; i < a->used && a->rules; ++i) {
    const pf_rule* r = a->rules[i];
    if (r && r != except && (r->attr_flags & PF_ATTR_IDENTITY) && RootOf(r->profile[0].tbl) == root) return true;
  }
  return false;
}

bool pfr_table_staged_identity(const pfr_ktable* root, const pf_rule* except) {
  return pfr_table_rule_identity(root, except, 0);
}

int pfr_table_set_rule(pfi_kif* kif, pfr_ktable* kt, pf_rule* r, pf_anchor* anchor) {
  kt = ArrayTable(kif, kt, anchor, "pfr_table_set_rule");
  if (!kt) return -1;
  pfr_rule_array* a = &kt->rules_next;
  if (a->index == a->used) {
    size_t want = (size_t(a->index) + 1) * sizeof(pf_rule*);
    pf_rule** grown;
    if (a->rules) {
      grown = static_cast<pf_rule**>(hxk_realloc(a->rules, size_t(a->cap) * sizeof(pf_rule*), want, M_RTABLE, M_NOWAIT));
      if (!grown) printf("%s: failed to reallocate from lumo-rules heap\n", "pfr_table_set_rule");
    } else {
      grown = static_cast<pf_rule**>(malloc(want, M_RTABLE, M_NOWAIT | M_ZERO));
      if (!grown) {
        printf("%s: failed to allocate from lumo-rules heap\n", "pfr_table_set_rule");
        printf("%s: rule NULL for %s\n", "pfr_table_set_rule", kt->t.pfrt_name);
      }
    }
    if (!grown) return -1;
    a->rules = grown;
    a->cap = a->used + 1;
  } else if (!a->rules) {
    printf("%s: rule NULL for %s\n", "pfr_table_set_rule", kt->t.pfrt_name);
    return -1;
  }
  a->rules[a->index] = r;
  a->used++;
  a->index++;
  return 0;
}

int pfr_table_clr_rule(pfi_kif* kif, pfr_ktable* kt, pf_rule* r, pf_anchor* anchor, int active) {
  kt = ArrayTable(kif, kt, anchor, "pfr_table_clr_rule");
  if (!kt) return -1;
  pfr_rule_array* a = RuleArray(kt, active);
  for (uint32_t i = 0; i < a->used && a->rules; ++i) {
    if (a->rules[i] == r) {
      // The slot goes with the rule: an empty slot would fail every lookup
      // through the table's entries once the array is live.
      memmove(&a->rules[i], &a->rules[i + 1], size_t(a->used - i - 1) * sizeof(pf_rule*));
      a->rules[--a->used] = nullptr;
      if (a->index > a->used) a->index = a->used;
      return 0;
    }
  }
  printf("%s: ERROR!! table %s\n", "pfr_table_clr_rule", kt->t.pfrt_name);
  return -1;
}

void pfr_table_swap_rules(pfi_kif* kif) {
  for (pfr_ktable* kt = kif->tables.min(); kt; kt = pfr_ktablehead::next(kt)) {
    free(kt->rules.rules, M_RTABLE);
    kt->rules = kt->rules_next;
    memset(&kt->rules_next, 0, sizeof kt->rules_next);
  }
}

int pfp_insert_ruleid(pfi_kif* kif, pf_rule* r, int slot) {
  pf_rule_list* l = pfp_lookup_ruleid(kif, r->rule_id, r->rs_num, 0, slot);
  if (!l) {
    l = static_cast<pf_rule_list*>(uma_zalloc(pfr_rulelist_pl, M_NOWAIT));
    if (!l) {
      printf("%s: failed to allocate pf_rule_list form pfr_rulelist_pl (rule_id %d)\n", "pfp_insert_ruleid",
             int(r->rule_id));
      return -1;
    }
    memset(l, 0, sizeof *l);
    l->rules.init();
    l->rule_id = r->rule_id;
    l->rs_num = r->rs_num;
    if (pf_rule_list* dup = kif->fp_inactive[slot]->ruleids.insert(l)) {
      printf("%s: Error Inserting rule Curr %d, new %d\n", "pfp_insert_ruleid", int(dup->rule_id), int(r->rule_id));
      uma_zfree(pfr_rulelist_pl, l);
      return -1;
    }
  }
  l->rules.insert_tail(r);
  return 0;
}

pf_rule_list* pfp_lookup_ruleid(pfi_kif* kif, uint32_t rule_id, uint8_t rs_num, int active, int slot) {
  pfi_fp_nodes* n = SetOf(kif, active, slot);
  if (!n) return nullptr;
  pf_rule_list key{};
  key.rule_id = rule_id;
  key.rs_num = rs_num;
  return n->ruleids.find(&key);
}

int pf_rule_set_wildcard(pfi_kif* kif, pf_ruleset* rs, pf_rule* r) {
  auto keyed = [&](const pf_rule_addr* ep) {
    if (ep->neg) return false;
    switch (r->af) {
      case PF_AF_UNSPEC:
        return ep->addr.type == PF_ADDR_TABLE;
      case PF_AF_INET:
      case PF_AF_INET6:
        return ep->addr.type != PF_ADDR_ADDRMASK || !Unkeyed(r, ep);
      default:
        return true;
    }
  };
  if (keyed(&r->src) || keyed(&r->dst) || (r->attr_flags & PF_ATTR_IDENTITY) || r->src.port_op ||
      r->dst.port_op || r->dst.ctl_port_op) {
    return 0;
  }
  auto* e = static_cast<pf_fp_wc_entry*>(uma_zalloc(pfr_fastpath_wc_pl, M_NOWAIT));
  if (!e) {
    printf("%s: memory error\n", "pf_rule_set_wildcard");
    return -1;
  }
  memset(e, 0, sizeof *e);
  e->rule = r;
  e->proto = (r->rule_flag & PFRULE_PROTO_VALID) ? int8_t(r->proto) : int8_t(-1);
  // Rules arrive in ascending number, so the place is found from the tail:
  // one step per rule, and equal numbers keep their arrival order.
  pf_wc_list& list = rs->rules[r->rs_num].inactive_wc;
  pf_fp_wc_entry* after = list.last;
  while (after && after->rule->nr > r->nr) after = pf_wc_list::prev(after);
  list.insert_before(after ? pf_wc_list::next(after) : list.first, e);
  return 0;
}

void pfp_cleanup_ruleid(pfi_kif* kif, int active, int slot) {
  pfi_fp_nodes* n = SetOf(kif, active, slot);
  if (!n) return;
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: slot %d active %d\n", "pfp_cleanup_ruleid", slot, active);
  while (pf_rule_list* l = n->ruleids.min()) {
    n->ruleids.remove(l);
    uma_zfree(pfr_rulelist_pl, l);
    n->ids_lost = true;
  }
}

void pfp_cleanup(pfi_kif* kif, int active, int slot) {
  pfi_fp_nodes* n = SetOf(kif, active, slot);
  if (!n) return;
  CleanupArg arg{n};
  rn_walktree(n->v4_head, CleanupNode, &arg);
  rn_walktree(n->v6_head, CleanupNode, &arg);
  n->hosts.each([&](pf_fp_entry* fe) { return CleanupNode(fe->rn, &arg); });
  FreePorts(n);
  pfp_cleanup_ruleid(kif, active, slot);
  n->ports.init();
  n->ruleids.init();
  n->ranges.init();
  if (slot == 1) pfp_cleanup_sid_entries(kif, active);
  n->sids.init();
  n->ids_lost = false;
}

void pfp_cleanup_wildcard(pfi_kif* kif, pf_ruleset* rs, int rs_num) {
  pf_wc_list& list = rs->rules[rs_num].inactive_wc;
  while (pf_fp_wc_entry* e = list.first) {
    list.remove(e);
    uma_zfree(pfr_fastpath_wc_pl, e);
  }
}

namespace {

int ClearSides(radix_node* rn, void*) {
  pf_fp_entry* owner = EntryOf(rn);
  if (owner->flags & PFFE_TABLE) owner->flags &= uint8_t(~(PFFE_SRC | PFFE_DST));
  return 0;
}

// Table changes while a rule transaction is open reach only the active set,
// but the inactive set took the addresses and SIDs of its rules' tables
// when the rules were added.  Before that set goes live it is brought back
// in line with the tables: entries of what a table no longer holds go, and
// what it gained comes in.

// A table entry of the index whose table no longer holds its prefix.
bool StaleTableEntry(const pf_fp_entry* fe) {
  if (!(fe->flags & PFFE_TABLE) || !fe->target) return false;
  pfr_addr ad;
  memset(&ad, 0, sizeof ad);
  int words = fe->af == PF_AF_INET ? 1 : 4;
  memcpy(ad.pfra_u.raw, &fe->aw.addr, size_t(words) * 4);
  int net = 0;
  for (int i = 0; i < words; ++i) net += __builtin_popcount(fe->aw.mask.addr32[i]);
  ad.pfra_af = fe->af;
  ad.pfra_net = uint8_t(net);
  return !pfr_lookup_addr(static_cast<pfr_ktable*>(fe->target), &ad, 1);
}

struct StaleWalk {
  pf_fp_entry** found;  // null: only count
  uint32_t count;
};

void CollectStale(pf_fp_entry* owner, StaleWalk* w) {
  for (pf_fp_entry* fe = owner; fe; fe = fe->next) {
    if (!StaleTableEntry(fe)) continue;
    if (w->found) w->found[w->count] = fe;
    ++w->count;
  }
}

int CollectStaleNode(radix_node* rn, void* arg) {
  CollectStale(EntryOf(rn), static_cast<StaleWalk*>(arg));
  return 0;
}

void WalkStale(pfi_fp_nodes* n, StaleWalk* w) {
  rn_walktree(n->v4_head, CollectStaleNode, w);
  rn_walktree(n->v6_head, CollectStaleNode, w);
  n->hosts.each([w](pf_fp_entry* fe) {
    CollectStale(fe, w);
    return 0;
  });
}

// Whether a rule staged in this transaction indexed the table's addresses
// (a table endpoint) or its SIDs (an identity rule).
bool StagedUse(const pfr_ktable* kt, bool sids) {
  if (kt->is_global) return false;
  return sids ? pfr_table_staged_identity(kt, nullptr) : pfr_table_staged_sides(kt, nullptr) != 0;
}

void SyncTableEntries(pfi_kif* kif) {
  pfi_fp_nodes* n = kif->fp_inactive[1];
  // A transaction whose indexing failed left its set emptied; it stays so.
  if (!n || kif->fp_error) return;
  StaleWalk w{nullptr, 0};
  WalkStale(n, &w);
  if (w.count) {
    uint32_t want = w.count;
    w = {static_cast<pf_fp_entry**>(malloc(size_t(want) * sizeof(pf_fp_entry*), M_TEMP, M_NOWAIT)), 0};
    // Without room the stale entries stay: a lookup through them finds
    // no entry in their table, so they only cost a probe.
    if (w.found) {
      WalkStale(n, &w);
      for (uint32_t i = 0; i < w.count; ++i) {
        pf_fp_entry* fe = w.found[i];
        if (pf_fp_entry* root = RouteLookup(n, fe->af, &fe->aw.addr, &fe->aw.mask)) UpdateAddr(n, root, fe);
      }
      free(w.found, M_TEMP);
    }
  }
  // Only staged identity rules fill the inactive SID entries: they are
  // made again from their tables.
  pfp_cleanup_sid_entries(kif, 0);
  for (pfr_ktable* kt = kif->tables.min(); kt; kt = pfr_ktablehead::next(kt)) {
    if (StagedUse(kt, false) && pfp_add_table_addrs(kif, kt, PFFE_SRC | PFFE_DST, 0)) {
      printf("%s: failed to add addresses of table %s\n", "pf_commit_rules_fastpath", kt->t.pfrt_name);
    }
    if (StagedUse(kt, true)) pfp_add_table_sids(kif, kt, 0);
  }
}

}  // namespace

void pfr_table_init_rules(pfi_kif* kif) {
  for (pfr_ktable* kt = kif->tables.min(); kt; kt = pfr_ktablehead::next(kt)) {
    free(kt->rules_next.rules, M_RTABLE);
    memset(&kt->rules_next, 0, sizeof kt->rules_next);
  }
  if (pfi_fp_nodes* n = kif->fp_inactive[1]) {
    rn_walktree(n->v4_head, ClearSides, nullptr);
    rn_walktree(n->v6_head, ClearSides, nullptr);
    n->hosts.each([](pf_fp_entry* fe) { return ClearSides(fe->rn, nullptr); });
    FreePorts(n);
  }
}

void pf_commit_rules_fastpath(pfi_kif* kif, pf_ruleset* rs, int rs_num, const char* anchor) {
  if (rs_num != PF_RULESET_FILTER && rs_num != PF_RULESET_RDR && rs_num != PF_RULESET_PRE_FILTER &&
      rs_num != PF_RULESET_IDP) {
    return;
  }
  if (!anchor || !*anchor || hxk_Strstr(anchor, "_L2")) return;
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) {
    printf("%s: rs_num %d anchor %s dirty %u\n", "pf_commit_rules_fastpath", rs_num, anchor, kif->fp_dirty);
  }
  auto& k = rs->rules[rs_num];
  pf_wc_list old = k.active_wc;
  k.active_wc = k.inactive_wc;
  k.inactive_wc = old;
  pfp_cleanup_wildcard(kif, rs, rs_num);
  // The index stays dirty until the anchor it serves commits.
  if (kif->fp_dirty && pf_ruleset_has_l3_index(kif, rs)) {
    SyncTableEntries(kif);
    pfi_fp_nodes* a = kif->fp_active[1];
    kif->fp_active[1] = kif->fp_inactive[1];
    kif->fp_inactive[1] = a;
    pfr_table_swap_rules(kif);
    pfp_cleanup(kif, 0, 1);
    PackTrees(kif->fp_active[1]);
    kif->fp_error = 0;
    kif->fp_dirty = 0;
  }
}

void pfp_prefetch_addr(pfi_kif* kif, uint8_t af, const pf_addr* addr, bool entry) {
  if (af != PF_AF_INET && af != PF_AF_INET6) return;
  pfi_fp_nodes* n = kif->fp_active[1];
  if (!n) return;
  uint8_t key[28];
  MakeKey(key, af, addr);
  n->hosts.prefetch(key, entry);
}

namespace {

// The tree's entries of a collection as index entries, then the host
// entry of the key, the longest match, last.
int WithHost(pfi_fp_nodes* n, const uint8_t* key, radix_node* const* leaves, int count, pf_fp_entry** nodes,
             int max, uint8_t af, int* longest) {
  for (int i = 0; i < count; ++i) nodes[i] = EntryOf(leaves[i]);
  if (pf_fp_entry* host = count >= 0 ? n->hosts.find(key) : nullptr) {
    if (count >= max) return -1;
    nodes[count++] = host;
    *longest = af == PF_AF_INET ? 32 : 128;
  }
  return count;
}

}  // namespace

int pfp_lookup_addr(pfi_kif* kif, uint8_t af, const pf_addr* addr, pf_fp_entry** nodes, int max, int* longest) {
  *longest = 0;
  if (af != PF_AF_INET && af != PF_AF_INET6) return 0;
  if (pf_addr_isnull(addr, af)) return 0;
  pfi_fp_nodes* n = kif->fp_active[1];
  if (!n) return 0;
  uint8_t key[28];
  MakeKey(key, af, addr);
  radix_node* leaves[64];
  if (max > 64) max = 64;
  int count = rn_match_all(key, HeadOf(n, af), leaves, max, longest);
  return WithHost(n, key, leaves, count, nodes, max, af, longest);
}

void pfp_lookup_addrs(pfi_kif* kif, uint8_t af, const pf_addr* src, const pf_addr* dst, pf_fp_entry** src_nodes,
                      pf_fp_entry** dst_nodes, int max, int counts[2]) {
  counts[0] = counts[1] = 0;
  if (af != PF_AF_INET && af != PF_AF_INET6) return;
  pfi_fp_nodes* n = kif->fp_active[1];
  if (!n) return;
  bool null_src = pf_addr_isnull(src, af), null_dst = pf_addr_isnull(dst, af);
  if (null_src || null_dst) {
    int longest;
    if (!null_src) counts[0] = pfp_lookup_addr(kif, af, src, src_nodes, max, &longest);
    if (!null_dst) counts[1] = pfp_lookup_addr(kif, af, dst, dst_nodes, max, &longest);
    return;
  }
  uint8_t keys[2][28];
  MakeKey(keys[0], af, src);
  MakeKey(keys[1], af, dst);
  radix_node* leaves[2][64];
  if (max > 64) max = 64;
  const uint8_t* const v[2] = {keys[0], keys[1]};
  radix_node** const out[2] = {leaves[0], leaves[1]};
  int found[2], longest[2];
  rn_match_all2(v, HeadOf(n, af), out, max, found, longest);
  counts[0] = WithHost(n, keys[0], leaves[0], found[0], src_nodes, max, af, &longest[0]);
  counts[1] = WithHost(n, keys[1], leaves[1], found[1], dst_nodes, max, af, &longest[1]);
}

void pfp_lookup_port(pfi_kif* kif, uint16_t port, int kind, pf_fp_port_entry** exact,
                     pf_fp_port_entry** ranges) {
  pfi_fp_nodes* n = kif->fp_active[1];
  *exact = nullptr;
  *ranges = n ? n->ranges.first : nullptr;
  if (!n) return;
  int index = kind == PFFP_SRC_PORT ? 0 : kind == PFFP_DST_PORT ? 1 : 2;
  pf_fp_port_entry key{};
  key.key = PortKey(port, index);
  *exact = n->ports.find(&key);
}

}  // namespace lumo
