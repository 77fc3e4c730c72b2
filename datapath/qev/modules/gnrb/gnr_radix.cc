// The radix tree of the route and policy tables (see gnr_radix.h): the
// published algorithm with its memory on the module heap, heads and the
// module-wide state that can be destroyed, and a head that exists already
// left alone.
#include "gnr_radix.h"

#include <cstring>
#include <vector>

#include "ozn_heap.h"

// Stores prefixes as a bit tree and finds the most specific one that covers a key. rn_init must
// run first: it makes the all-zeros and all-ones keys and the mask tree that the rest needs.
// rn_addroute swaps a mask for its one shared copy, places the leaf with rn_insert and lists the
// mask on the highest node it covers; rn_match goes down by key bits and, if that leaf fails,
// climbs back through those lists. rn_delete undoes the same steps. The mask tree, the scratch key
// and the record free list serve every head, so changes must not overlap.
extern hxk_HeapID gnrHeapID;

namespace {

inline int Len(const uint8_t* x) { return *x; }

// Set by rn_init. rn_addmask cuts longer masks to it, and rn_zeros, rn_ones and addmask_key are
// this many bytes each.
int max_keylen = 0;
uint8_t* rn_zeros = nullptr;
uint8_t* rn_ones = nullptr;
// Scratch for rn_addmask, which leaves it all zero on return: a search may test bits past the
// mask's length, and those have to read as zero.
uint8_t* addmask_key = nullptr;
radix_node_head* mask_rnhead = nullptr;
// Records given back by MKFree, linked through rm_mklist. MKGet takes from here before it asks the
// heap.
radix_mask* rn_mkfreelist = nullptr;

void* R_Zalloc(size_t n) { return ozn_HeapZallocWithRA(gnrHeapID, n, __builtin_return_address(0)); }

radix_mask* MKGet() {
  if (rn_mkfreelist != nullptr) {
    radix_mask* m = rn_mkfreelist;
    rn_mkfreelist = m->rm_mklist;
    return m;
  }
  return static_cast<radix_mask*>(R_Zalloc(sizeof(radix_mask)));
}

void MKFree(radix_mask* m) {
  m->rm_mklist = rn_mkfreelist;
  rn_mkfreelist = m;
}

// Goes down by the tested bits alone and compares no key, so the leaf it returns is only a
// candidate the caller has to check. The negative rn_bit of a leaf ends the loop.
radix_node* rn_search(const uint8_t* v, radix_node* head) {
  radix_node* x = head;
  while (x->rn_bit >= 0) x = (x->rn_bmask & v[x->rn_offset]) ? x->rn_right : x->rn_left;
  return x;
}

// Like rn_search, but a bit the mask leaves out counts as 0, since a key stored under its mask has
// zeros there.
radix_node* rn_search_m(const uint8_t* v, radix_node* head, const uint8_t* m) {
  radix_node* x = head;
  while (x->rn_bit >= 0) {
    if ((x->rn_bmask & m[x->rn_offset]) && (x->rn_bmask & v[x->rn_offset]))
      x = x->rn_right;
    else
      x = x->rn_left;
  }
  return x;
}

// Compares from byte skip up to the shortest of the two keys and the mask. A host leaf has no
// mask, so rn_ones stands in and every bit counts.
int rn_satisfies_leaf(const uint8_t* trial, radix_node* leaf, int skip) {
  const uint8_t *cp = trial, *cp2 = leaf->rn_key, *cp3 = leaf->rn_mask;
  int length = Len(cp) < Len(cp2) ? Len(cp) : Len(cp2);
  if (cp3 == nullptr)
    cp3 = rn_ones;
  else if (Len(cp3) < length)
    length = Len(cp3);
  const uint8_t* cplim = cp + length;
  cp3 += skip;
  cp2 += skip;
  for (cp += skip; cp < cplim; cp++, cp2++, cp3++)
    if ((*cp ^ *cp2) & *cp3) return 0;
  return 1;
}

// Builds the leaf in nodes[0] and the internal node testing bit b in nodes[1], with the leaf on
// its left; the right side and the parent are the caller's to set. For b = 37 the byte is 37 >> 3
// = 4 and the bit 0x80 >> 5 = 0x04.
radix_node* rn_newpair(const uint8_t* v, int b, radix_node nodes[2]) {
  radix_node *tt = nodes, *t = tt + 1;
  t->rn_bit = static_cast<int16_t>(b);
  t->rn_bmask = static_cast<uint8_t>(0x80 >> (b & 7));
  t->rn_left = tt;
  t->rn_offset = b >> 3;
  tt->rn_bit = -1;
  tt->rn_key = v;
  tt->rn_parent = t;
  tt->rn_flags = t->rn_flags = RNF_ACTIVE;
  tt->rn_mklist = t->rn_mklist = nullptr;
  return t;
}

// Returns the leaf that holds the key already, with *dupentry 1 and the nodes untouched, or else
// the new leaf nodes[0] with *dupentry 0. Bytes before the head's offset are not compared.
radix_node* rn_insert(const uint8_t* v, radix_node_head* head, int* dupentry, radix_node nodes[2]) {
  radix_node* top = head->rnh_treetop;
  int head_off = top->rn_offset, vlen = Len(v);
  radix_node* t = rn_search(v, top);
  const uint8_t* cp = v + head_off;
  const uint8_t* cp2 = t->rn_key + head_off;
  const uint8_t* cplim = v + vlen;
  while (cp < cplim)
    if (*cp2++ != *cp++) goto on1;
  *dupentry = 1;
  return t;
on1:
  *dupentry = 0;
  {
    unsigned cmp_res = (cp[-1] ^ cp2[-1]) & 0xff;
    unsigned b;
    // cp is one past the differing byte, so the count starts at that byte's end and drops once per
    // significant bit of the difference. Byte 4 differing by 0x10 gives 40 - 5 = 35, the first bit
    // that differs.
    for (b = static_cast<unsigned>(cp - v) << 3; cmp_res; b--) cmp_res >>= 1;
    radix_node *x = top, *p;
    cp = v;
    // Down again to the first node that tests bit b or a later one; the new node goes between it
    // and p. A leaf's negative rn_bit becomes huge as unsigned and stops the loop too.
    do {
      p = x;
      x = (cp[x->rn_offset] & x->rn_bmask) ? x->rn_right : x->rn_left;
    } while (b > static_cast<unsigned>(static_cast<int>(x->rn_bit)));
    t = rn_newpair(v, static_cast<int>(b), nodes);
    radix_node* tt = t->rn_left;
    if ((cp[p->rn_offset] & p->rn_bmask) == 0)
      p->rn_left = t;
    else
      p->rn_right = t;
    x->rn_parent = t;
    t->rn_parent = p;
    // rn_newpair put the leaf on the left; the sides change over when the key has bit b set.
    if ((cp[t->rn_offset] & t->rn_bmask) == 0) {
      t->rn_right = x;
    } else {
      t->rn_right = tt;
      t->rn_left = x;
    }
    return tt;
  }
}

// 1 when mask m is more specific than n on the bytes they share.
int rn_lexobetter(const uint8_t* mp, const uint8_t* np) {
  // Stored masks have their trailing zero bytes trimmed, so the longer one has a set bit past the
  // other's end: in a route table a /24 is kept with length 7, a /16 with 6.
  if (Len(mp) > Len(np)) return 1;
  if (Len(mp) == Len(np))
    for (const uint8_t* lim = mp + Len(mp); mp < lim;)
      if (*mp++ > *np++) return 1;
  return 0;
}

// Makes the record for leaf tt, puts it ahead of next and links the leaf back to it. For a
// contiguous mask it holds the leaf, which rn_match can return at once, otherwise the mask.
// rm_refs starts at 0 and counts only further routes that share the record.
radix_mask* rn_new_radix_mask(radix_node* tt, radix_mask* next) {
  radix_mask* m = MKGet();
  if (m == nullptr) return nullptr;
  // A record from the free list still has its old contents.
  std::memset(m, 0, sizeof *m);
  m->rm_bit = tt->rn_bit;
  m->rm_flags = tt->rn_flags;
  if (tt->rn_flags & RNF_NORMAL)
    m->rm_leaf = tt;
  else
    m->rm_mask = tt->rn_mask;
  m->rm_mklist = next;
  tt->rn_mklist = m;
  return m;
}

// True when the set bits of c are all at its top: 0xf0 gives 0x10 on both sides, 0xa0 gives 0x20
// against 0x60.
bool Contig(uint8_t c) { return static_cast<uint8_t>((~c + 1) & c) == static_cast<uint8_t>(~c + 1); }

}  // namespace

// 1 when m keeps every bit n keeps and at least one more; equal masks give 0. Bytes past the end
// of the shorter mask count as zero, so extra bytes of n must be zero, and a non-zero extra byte
// of m makes m the stricter one.
int rn_refines(const void* m_arg, const void* n_arg) {
  const uint8_t* m = static_cast<const uint8_t*>(m_arg);
  const uint8_t* n = static_cast<const uint8_t*>(n_arg);
  const uint8_t *lim, *lim2 = lim = n + Len(n);
  int longer = Len(n++) - Len(m++);
  int masks_are_equal = 1;
  if (longer > 0) lim -= longer;
  while (n < lim) {
    if (*n & ~(*m)) return 0;
    if (*n++ != *m++) masks_are_equal = 0;
  }
  while (n < lim2)
    if (*n++) return 0;
  if (masks_are_equal && (longer < 0))
    for (lim2 = m - longer; m < lim2;)
      if (*m++) return 1;
  return !masks_are_equal;
}

// Returns the mask tree's leaf for this mask. Its rn_key is the one pointer used for the mask,
// which lets callers compare masks by address. Bytes before skip are set to ones and trailing
// zeros trimmed, so masks equal in the part that counts meet at one leaf. With search set, a
// missing mask gives null and nothing is added; an added mask stays until rn_destroy.
radix_node* rn_addmask(const void* n_arg, int search, int skip) {
  const uint8_t* netmask = static_cast<const uint8_t*>(n_arg);
  int mlen = Len(netmask);
  if (mlen > max_keylen) mlen = max_keylen;
  if (skip == 0) skip = 1;
  if (mlen <= skip) return mask_rnhead->rnh_nodes;
  if (skip > 1) std::memcpy(addmask_key + 1, rn_ones + 1, skip - 1);
  if (mlen - skip > 0) std::memcpy(addmask_key + skip, netmask + skip, mlen - skip);
  // Trim trailing zeroes.
  uint8_t* cp;
  for (cp = addmask_key + mlen; (cp > addmask_key) && cp[-1] == 0;) cp--;
  mlen = static_cast<int>(cp - addmask_key);
  // Nothing left after skip is the mask of a default route: the left end node, whose key is
  // rn_zeros, stands for it.
  if (mlen <= skip) {
    std::memset(addmask_key, 0, max_keylen);
    return mask_rnhead->rnh_nodes;
  }
  *addmask_key = static_cast<uint8_t>(mlen);
  radix_node* x = rn_search(addmask_key, mask_rnhead->rnh_treetop);
  if (std::memcmp(addmask_key, x->rn_key, mlen) != 0) x = nullptr;
  if (x != nullptr || search) {
    std::memset(addmask_key, 0, max_keylen);
    return x;
  }
  // Two nodes and the key in one block, freed when the mask tree goes.
  x = static_cast<radix_node*>(R_Zalloc(max_keylen + 2 * sizeof(radix_node)));
  if (x == nullptr) {
    std::memset(addmask_key, 0, max_keylen);
    return nullptr;
  }
  radix_node* saved_x = x;
  // rn_insert keeps a pointer to the key, so the key must live as long as the nodes and cannot
  // stay in the scratch.
  uint8_t* key = reinterpret_cast<uint8_t*>(x + 2);
  std::memcpy(key, addmask_key, mlen);
  std::memset(addmask_key, 0, max_keylen);
  int maskduplicated = 0;
  x = rn_insert(key, mask_rnhead, &maskduplicated, x);
  if (maskduplicated) {
    ozn_HeapFree(gnrHeapID, saved_x);
    return x;
  }
  // The index of the mask, and whether it is contiguous.
  const uint8_t* cplim = key + mlen;
  int isnormal = 1, b = 0;
  const uint8_t* c;
  for (c = key + skip; (c < cplim) && *c == 0xff;) c++;
  if (c != cplim) {
    for (int j = 0x80; (j & *c) != 0; j >>= 1) b++;
    if (!Contig(*c) || c != (cplim - 1)) isnormal = 0;
  }
  // The index counts from the start of the record to the first zero bit. For a /20 in a route
  // table byte 6 is 0xf0, so b = 4 + 48 = 52 and rn_bit is -53. A longer contiguous mask thus has
  // the smaller rn_bit, which the ordering and matching below build on.
  b += static_cast<int>(c - key) << 3;
  x->rn_bit = static_cast<int16_t>(-1 - b);
  if (isnormal) x->rn_flags |= RNF_NORMAL;
  return x;
}

// Tries the leaf the key's bits lead to, then the other masks of that leaf's key, then the lists
// of the nodes above, nearest first. Each stage meets the more specific masks first, so the first
// hit is the answer; null means that no route covers the key. Nothing is written, neither in the
// tree nor in the shared state.
radix_node* rn_match(const void* v_arg, radix_node_head* head) {
  const uint8_t* v = static_cast<const uint8_t*>(v_arg);
  radix_node *t = head->rnh_treetop, *x;
  const uint8_t *cp = v, *cp2, *cplim;
  radix_node *saved_t, *top = t;
  int off = t->rn_offset, vlen = Len(cp), matched_off;
  int test, b, rn_bit;

  while (t->rn_bit >= 0) t = (t->rn_bmask & cp[t->rn_offset]) ? t->rn_right : t->rn_left;
  // An exact match, or how many bits match.
  if (t->rn_mask) vlen = *t->rn_mask;
  cp += off;
  cp2 = t->rn_key + off;
  cplim = v + vlen;
  for (; cp < cplim; cp++, cp2++)
    if (*cp != *cp2) goto on1;
  // Never the end node itself. The all-ones key lands on the right end,
  // which carries no routes: the masks above it still cover that key.
  if (t->rn_flags & RNF_ROOT) {
    if (t->rn_dupedkey != nullptr) return t->rn_dupedkey;
    matched_off = vlen;
    rn_bit = -1 - (vlen << 3);
    saved_t = t;
    goto climb;
  }
  return t;
on1:
  test = (*cp ^ *cp2) & 0xff;
  // Turns the first differing bit into a limit for the mask index. A difference of 0x10 in byte 6
  // gives b = 3 + 48 = 51 and rn_bit -52: a /19 (index 51, -52) covers the key, a /20 (-53) does
  // not.
  for (b = 7; (test >>= 1) > 0;) b--;
  matched_off = static_cast<int>(cp - v);
  b += matched_off << 3;
  rn_bit = -1 - b;
  // A host route of a duplicated key comes first.
  if ((saved_t = t)->rn_mask == nullptr) t = t->rn_dupedkey;
  for (; t; t = t->rn_dupedkey) {
    // A contiguous mask is settled by its index alone; another one is compared bit by bit from the
    // first differing byte on.
    if (t->rn_flags & RNF_NORMAL) {
      if (rn_bit <= t->rn_bit) return t;
    } else if (rn_satisfies_leaf(v, t, matched_off)) {
      return t;
    }
  }
climb:
  t = saved_t;
  // Up the tree through the masks of each node.
  do {
    t = t->rn_parent;
    // The list runs in rising rm_bit order, the longest mask first.
    for (radix_mask* m = t->rn_mklist; m; m = m->rm_mklist) {
      if (m->rm_flags & RNF_NORMAL) {
        if (rn_bit <= m->rm_bit) return m->rm_leaf;
      } else {
        off = t->rn_offset < matched_off ? t->rn_offset : matched_off;
        // This record names just a mask, so its route is searched for below t with the masked key,
        // then along the chain for the very same mask pointer.
        x = rn_search_m(v, t, m->rm_mask);
        while (x && x->rn_mask != m->rm_mask) x = x->rn_dupedkey;
        if (x && rn_satisfies_leaf(v, x, off)) return x;
      }
    }
  } while (t != top);
  return nullptr;
}

// A mask that is not in the mask tree belongs to no route, hence the early null. Otherwise only
// the chain of the best match is followed down to the wanted mask, not the nodes above. The mask
// step writes the scratch key, so a call with a mask needs the radix update lock.
radix_node* rn_lookup(const void* v_arg, const void* m_arg, radix_node_head* head) {
  const uint8_t* netmask = nullptr;
  if (m_arg) {
    radix_node* x = rn_addmask(m_arg, 1, head->rnh_treetop->rn_offset);
    if (x == nullptr) return nullptr;
    netmask = x->rn_key;
  }
  radix_node* x = rn_match(v_arg, head);
  if (x && netmask)
    while (x && x->rn_mask != netmask) x = x->rn_dupedkey;
  return x;
}

// Under those conditions a route rn_lookup finds has the key itself, so it
// sits at the leaf the key's own bits lead to: a leaf of another key means
// no such route. The end nodes take rn_lookup's own road.
radix_node* rn_lookup_exact(const void* v_arg, const void* m_arg, radix_node_head* head) {
  if (m_arg == nullptr) return rn_lookup(v_arg, m_arg, head);
  const uint8_t* v = static_cast<const uint8_t*>(v_arg);
  radix_node* top = head->rnh_treetop;
  radix_node* t = rn_search(v, top);
  if (t->rn_flags & RNF_ROOT) return rn_lookup(v_arg, m_arg, head);
  radix_node* x = rn_addmask(m_arg, 1, top->rn_offset);
  if (x == nullptr) return nullptr;
  const uint8_t* netmask = x->rn_key;
  const int off = top->rn_offset, len = Len(v);
  // The descent tested only some bits, so the whole key past the offset is compared before its
  // chain is used.
  if (Len(t->rn_key) != len || (len > off && std::memcmp(t->rn_key + off, v + off, size_t(len - off)) != 0))
    return nullptr;
  while (t && t->rn_mask != netmask) t = t->rn_dupedkey;
  return t;
}

// Returns treenodes[0], or null when this key and mask are there already or there is no memory for
// the mask. The leaf points to v, so the key and the nodes must stay in place while the route is
// in the tree. The nodes must come in zeroed: a duplicated key does not go through rn_newpair, and
// rn_delete reads the second node's flags.
radix_node* rn_addroute(const void* v_arg, const void* n_arg, radix_node_head* head, radix_node treenodes[2]) {
  const uint8_t* v = static_cast<const uint8_t*>(v_arg);
  const uint8_t* netmask = static_cast<const uint8_t*>(n_arg);
  radix_node *t, *x = nullptr, *tt;
  radix_node *saved_tt, *top = head->rnh_treetop;
  int16_t b = 0, b_leaf = 0;
  int keyduplicated;
  const uint8_t* mmask;
  radix_mask *m, **mp;

  // One pointer per distinct mask.
  if (netmask) {
    x = rn_addmask(netmask, 0, top->rn_offset);
    if (x == nullptr) return nullptr;
    b_leaf = x->rn_bit;
    b = static_cast<int16_t>(-1 - x->rn_bit);
    netmask = x->rn_key;
  }
  // A duplicated key joins the chain of the leaf there, most specific first.
  saved_tt = tt = rn_insert(v, head, &keyduplicated, treenodes);
  if (keyduplicated) {
    for (t = tt; tt; t = tt, tt = tt->rn_dupedkey) {
      // Masks are shared, so an equal pointer means the same prefix.
      if (tt->rn_mask == netmask) return nullptr;
      if (netmask == nullptr ||
          (tt->rn_mask && ((b_leaf < tt->rn_bit) || rn_refines(netmask, tt->rn_mask) ||
                           rn_lexobetter(netmask, tt->rn_mask))))
        break;
    }
    // The rn_parent of a chain's head is an internal node, that of a later member the leaf before
    // it; both branches keep this up.
    if (tt == saved_tt) {
      radix_node* xx = x;
      // At the head of the chain.
      (tt = treenodes)->rn_dupedkey = t;
      tt->rn_flags = t->rn_flags;
      tt->rn_parent = x = t->rn_parent;
      t->rn_parent = tt;
      if (x->rn_left == t)
        x->rn_left = tt;
      else
        x->rn_right = tt;
      saved_tt = tt;
      x = xx;
    } else {
      (tt = treenodes)->rn_dupedkey = t->rn_dupedkey;
      t->rn_dupedkey = tt;
      tt->rn_parent = t;
      if (tt->rn_dupedkey) tt->rn_dupedkey->rn_parent = tt;
    }
    tt->rn_key = v;
    tt->rn_bit = -1;
    tt->rn_flags = RNF_ACTIVE;
  }
  if (netmask) {
    tt->rn_mask = netmask;
    tt->rn_bit = x->rn_bit;
    tt->rn_flags |= x->rn_flags & RNF_NORMAL;
  }
  t = saved_tt->rn_parent;
  // A duplicated key brings no new internal node, so nothing has to move up.
  if (keyduplicated) goto on2;
  b_leaf = static_cast<int16_t>(-1 - t->rn_bit);
  x = t->rn_right == saved_tt ? t->rn_left : t->rn_right;
  // Promote general routes from below.
  if (x->rn_bit < 0) {
    for (mp = &t->rn_mklist; x; x = x->rn_dupedkey)
      if (x->rn_mask && (x->rn_bit >= b_leaf) && x->rn_mklist == nullptr) {
        *mp = m = rn_new_radix_mask(x, nullptr);
        if (m) mp = &m->rm_mklist;
      }
  } else if (x->rn_mklist) {
    // Skip masks whose index is above the new node's.
    for (mp = &x->rn_mklist; (m = *mp); mp = &m->rm_mklist)
      if (m->rm_bit >= b_leaf) break;
    // The list is sorted, so everything from m on covers both sides of t and moves up, while the
    // part before it stays on x.
    t->rn_mklist = m;
    *mp = nullptr;
  }
on2:
  // The new route on the list of its highest possible ancestor.
  if ((netmask == nullptr) || (b > t->rn_bit)) return tt;
  b_leaf = tt->rn_bit;
  // Climbs while the parent tests a bit at or past the mask's end. Index 40 below nodes that test
  // 32, 38, 45 and 50 ends with x at the node for 45.
  do {
    x = t;
    t = t->rn_parent;
  } while (b <= t->rn_bit && x != top);
  for (mp = &x->rn_mklist; (m = *mp); mp = &m->rm_mklist) {
    if (m->rm_bit < b_leaf) continue;
    if (m->rm_bit > b_leaf) break;
    if (m->rm_flags & RNF_NORMAL) {
      mmask = m->rm_leaf->rn_mask;
      if (tt->rn_flags & RNF_NORMAL) return tt;  // a second normal route of one index: not entered
    } else {
      mmask = m->rm_mask;
    }
    if (mmask == netmask) {
      // Routes with the same non-contiguous mask share one record on this node; the count lets
      // rn_delete keep it until the last of them goes.
      m->rm_refs++;
      tt->rn_mklist = m;
      return tt;
    }
    if (rn_refines(netmask, mmask) || rn_lexobetter(netmask, mmask)) break;
  }
  *mp = rn_new_radix_mask(tt, *mp);
  return tt;
}

// Returns the leaf it took out, which the caller may then release, or null when nothing was
// removed. The route's record leaves its ancestor's list first, then the leaf leaves the tree.
// Last, a live internal node in the leaf's second node moves to another entry's memory, since the
// tree would otherwise point into a released entry.
radix_node* rn_delete(const void* v_arg, const void* netmask_arg, radix_node_head* head) {
  const uint8_t* v = static_cast<const uint8_t*>(v_arg);
  const uint8_t* netmask = static_cast<const uint8_t*>(netmask_arg);
  radix_node *t, *p, *x, *tt;
  radix_mask *m, *saved_m, **mp;
  radix_node *dupedkey, *saved_tt, *top;
  int b, head_off, vlen;

  x = head->rnh_treetop;
  tt = rn_search(v, x);
  head_off = x->rn_offset;
  vlen = Len(v);
  saved_tt = tt;
  top = x;
  if (tt == nullptr || std::memcmp(v + head_off, tt->rn_key + head_off, vlen - head_off)) return nullptr;
  // Off the mask lists.
  if (netmask) {
    x = rn_addmask(netmask, 1, head_off);
    if (x == nullptr) return nullptr;
    netmask = x->rn_key;
    while (tt->rn_mask != netmask)
      if ((tt = tt->rn_dupedkey) == nullptr) return nullptr;
  }
  if (tt->rn_mask == nullptr || (saved_m = m = tt->rn_mklist) == nullptr) goto on1;
  if (tt->rn_flags & RNF_NORMAL) {
    if (m->rm_leaf != tt || m->rm_refs > 0) return nullptr;  // a dangling reference would follow
  } else {
    if (m->rm_mask != tt->rn_mask) goto on1;
    // A count still at 0 or above means other routes use the record, so it stays on its list.
    if (--m->rm_refs >= 0) goto on1;
  }
  b = -1 - tt->rn_bit;
  t = saved_tt->rn_parent;
  if (b > t->rn_bit) goto on1;  // never lifted
  // The same climb as in rn_addroute, so x is the node whose list holds the record.
  do {
    x = t;
    t = t->rn_parent;
  } while (b <= t->rn_bit && x != top);
  for (mp = &x->rn_mklist; (m = *mp); mp = &m->rm_mklist)
    if (m == saved_m) {
      *mp = m->rm_mklist;
      MKFree(m);
      break;
    }
  if (m == nullptr && (tt->rn_flags & RNF_NORMAL)) return nullptr;
on1:
  // Out of the tree.
  if (tt->rn_flags & RNF_ROOT) return nullptr;
  t = tt->rn_parent;
  dupedkey = saved_tt->rn_dupedkey;
  if (dupedkey) {
    // tt is the target and saved_tt the head of its chain.
    if (tt == saved_tt) {
      // The next member becomes the head of the chain and takes over the internal node as its
      // parent.
      x = dupedkey;
      x->rn_parent = t;
      if (t->rn_left == tt)
        t->rn_left = x;
      else
        t->rn_right = x;
    } else {
      for (x = p = saved_tt; p && p->rn_dupedkey != tt;) p = p->rn_dupedkey;
      if (p) {
        p->rn_dupedkey = tt->rn_dupedkey;
        if (tt->rn_dupedkey) tt->rn_dupedkey->rn_parent = p;
      }
    }
    t = tt + 1;
    // The chain lives on, and so must the internal node in tt's block. Its copy goes to the second
    // node of the head x, and the parent and both children are turned to the new place.
    if (t->rn_flags & RNF_ACTIVE) {
      *++x = *t;
      p = t->rn_parent;
      if (p->rn_left == t)
        p->rn_left = x;
      else
        p->rn_right = x;
      x->rn_left->rn_parent = x;
      x->rn_right->rn_parent = x;
    }
    goto out;
  }
  // t only parted tt from its sibling, so the sibling takes the place of t.
  x = t->rn_left == tt ? t->rn_right : t->rn_left;
  p = t->rn_parent;
  if (p->rn_right == t)
    p->rn_right = x;
  else
    p->rn_left = x;
  x->rn_parent = p;
  // Demote the routes attached to us.
  if (t->rn_mklist) {
    if (x->rn_bit >= 0) {
      // Masks on x's list end after the bit t tests, those on t's at or before it, so appending
      // keeps the order.
      for (mp = &x->rn_mklist; (m = *mp);) mp = &m->rm_mklist;
      *mp = t->rn_mklist;
    } else {
      // Those of a sibling chain appear in the same order on our list.
      for (m = t->rn_mklist; m && x; x = x->rn_dupedkey)
        if (m == x->rn_mklist) {
          radix_mask* mm = m->rm_mklist;
          x->rn_mklist = nullptr;
          // rn_match tests a leaf's own chain directly, so these records are dropped instead of
          // moved.
          if (--(m->rm_refs) < 0) MKFree(m);
          m = mm;
        }
    }
  }
  // We may be holding an active internal node of the tree.
  x = tt + 1;
  // t has just left the tree and its memory can take the node. If t is tt's own second node, there
  // is nothing to save.
  if (t != x) {
    *t = *x;
    t->rn_left->rn_parent = t;
    t->rn_right->rn_parent = t;
    p = x->rn_parent;
    if (p->rn_left == x)
      p->rn_left = t;
    else
      p->rn_right = t;
  }
out:
  tt->rn_flags &= static_cast<uint8_t>(~RNF_ACTIVE);
  tt[1].rn_flags &= static_cast<uint8_t>(~RNF_ACTIVE);
  return tt;
}

// Visits the leaves in key order, each with its chain, and hands back the first non-zero result of
// f, which ends the walk. It starts at the left end node, whose chain may hold a default route,
// and stops on reaching the right end.
int rn_walktree(radix_node_head* h, walktree_f_t f, void* w) {
  radix_node *base, *next;
  radix_node* rn = h->rnh_treetop;
  // The successor is found before f runs: f may delete the leaf it is given.
  while (rn->rn_bit >= 0) rn = rn->rn_left;
  for (;;) {
    base = rn;
    while (rn->rn_parent->rn_right == rn && (rn->rn_flags & RNF_ROOT) == 0) rn = rn->rn_parent;
    for (rn = rn->rn_parent->rn_right; rn->rn_bit >= 0;) rn = rn->rn_left;
    next = rn;
    while ((rn = base)) {
      base = rn->rn_dupedkey;
      if (!(rn->rn_flags & RNF_ROOT)) {
        int error = f(rn, w);
        if (error) return error;
      }
    }
    rn = next;
    if (rn->rn_flags & RNF_ROOT) return 0;
  }
}

namespace {
struct FromWalk {
  const uint8_t* key;
  const uint8_t* mask;
  int off;
  walktree_f_t f;
  void* w;
};
// Passes on leaves equal to the key under the mask. Mask bytes past its length count as 0, and
// without a mask every bit counts. A leaf that does not fit returns 0 so that the walk goes on.
int FromFilter(radix_node* rn, void* arg) {
  auto* fw = static_cast<FromWalk*>(arg);
  int len = Len(fw->key);
  for (int i = fw->off; i < len; ++i) {
    uint8_t mb = fw->mask && i < Len(fw->mask) ? fw->mask[i] : (fw->mask ? 0 : 0xff);
    if ((rn->rn_key[i] ^ fw->key[i]) & mb) return 0;
  }
  return fw->f(rn, fw->w);
}
}  // namespace

// Walks the whole tree and filters, so a narrow prefix costs as much as a full walk.
int rn_walktree_from(radix_node_head* h, const void* a, const void* m, walktree_f_t f, void* w) {
  FromWalk fw{static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(m), h->rnh_treetop->rn_offset, f, w};
  return rn_walktree(h, FromFilter, &fw);
}

// An empty tree is a top node testing bit off between two end leaves, all zeros and all ones, so a
// search has a leaf to land on. The top is its own parent, and climbs stop there. The end keys
// must exist, so rn_init comes first.
int rn_inithead(void** head, int off) {
  if (*head) return 1;
  auto* rnh = static_cast<radix_node_head*>(R_Zalloc(sizeof(radix_node_head)));
  if (rnh == nullptr) return 0;
  *head = rnh;
  radix_node* t = rn_newpair(rn_zeros, off, rnh->rnh_nodes);
  radix_node* ttt = rnh->rnh_nodes + 2;
  t->rn_right = ttt;
  t->rn_parent = t;
  radix_node* tt = t->rn_left;
  tt->rn_flags = t->rn_flags = RNF_ROOT | RNF_ACTIVE;
  tt->rn_bit = static_cast<int16_t>(-1 - off);
  *ttt = *tt;
  ttt->rn_key = rn_ones;
  rnh->rnh_addaddr = rn_addroute;
  rnh->rnh_deladdr = rn_delete;
  rnh->rnh_matchaddr = rn_match;
  rnh->rnh_lookup = rn_lookup;
  rnh->rnh_walktree = rn_walktree;
  rnh->rnh_walktree_from = rn_walktree_from;
  rnh->rnh_treetop = t;
  return 1;
}

void rn_free(void* p) { ozn_HeapFree(gnrHeapID, p); }

void rn_destroyhead(void* head) { rn_free(head); }

// One block holds the zeros, the ones and the scratch in a row, so freeing rn_zeros frees all
// three. A non-null rn_zeros marks the module as set up: a second call returns 1 and keeps the
// first length.
int rn_init(int maxKeyLength) {
  if (rn_zeros != nullptr) return 1;
  max_keylen = maxKeyLength;
  rn_zeros = static_cast<uint8_t*>(R_Zalloc(3 * static_cast<size_t>(max_keylen)));
  if (rn_zeros == nullptr) return 0;
  rn_ones = rn_zeros + max_keylen;
  addmask_key = rn_ones + max_keylen;
  std::memset(rn_ones, 0xff, max_keylen);
  if (rn_inithead(reinterpret_cast<void**>(&mask_rnhead), 0) == 0) {
    rn_free(rn_zeros);
    rn_zeros = rn_ones = addmask_key = nullptr;
    return 0;
  }
  return 1;
}

namespace {
// Each mask leaf starts its own block (two nodes and the key).
int rn_masktreewalk_fun(radix_node* rn, void* arg) {
  static_cast<std::vector<radix_node*>*>(arg)->push_back(rn);
  return 0;
}
void rn_destroy_mkfreelist() {
  while (rn_mkfreelist != nullptr) {
    radix_mask* m = rn_mkfreelist;
    rn_mkfreelist = m->rm_mklist;
    rn_free(m);
  }
}
}  // namespace

// Route leaves point to masks in the blocks released here, so the tables must be emptied before. A
// call without rn_init does nothing.
void rn_destroy() {
  if (rn_zeros == nullptr) return;
  rn_destroy_mkfreelist();
  // Collected first, because the walk runs over nodes inside these same blocks and none may go
  // before it ends.
  std::vector<radix_node*> masks;
  rn_walktree(mask_rnhead, rn_masktreewalk_fun, &masks);
  for (radix_node* rn : masks) rn_free(rn);
  rn_destroyhead(mask_rnhead);
  mask_rnhead = nullptr;
  rn_free(rn_zeros);
  rn_zeros = rn_ones = addmask_key = nullptr;
  max_keylen = 0;
}
