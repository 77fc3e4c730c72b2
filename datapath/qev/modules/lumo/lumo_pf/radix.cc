// Radix tree: insertion, masked best match, collection for the fast path,
// deletion, walks, and the module-wide mask tree.
#include "radix.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "pf_kern.h"
#include "radix_flat.h"

namespace lumo {

pf_domain inetdomain = {2, "internet", 32, 16, nullptr};
pf_domain inet6domain = {28, "internet6", 64, 28, nullptr};
pf_domain ethdomain = {18, "ethernet", 16, 16, nullptr};
pf_domain* domains = nullptr;

// Zero until rn_init raises it to the largest dom_maxrtkey. It sizes the shared buffers and every
// interned mask, and rn_exit sets it back to zero.
int max_keylen = 0;
const uint8_t* rn_zeros = nullptr;
const uint8_t* rn_ones = nullptr;
radix_node_head* mask_rnhead = nullptr;

namespace {

// Scratch for the mask being looked up, the last third of rn_buffers. It is shared, so it is
// written only with rn_mask_lock held.
uint8_t* addmask_key = nullptr;
uint8_t* rn_buffers = nullptr;
// The bytes of addmask_key from this index on are zero, so a call has to clear only what a longer
// earlier mask left behind.
int last_zeroed = 0;
int mask_count = 0;
// Raised at every start of the radix code: the masks of an earlier start
// are gone.
std::atomic<uint64_t> mask_generation{0};
mtx rn_mask_lock;
bool rn_mask_lock_made = false;
// Indexed by the number of leading one bits in a byte: a mask byte is contiguous exactly when it
// equals the entry for its own count.
const uint8_t normal_chars[] = {0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

int mask_len(const uint8_t* m);

// Inner nodes hold the index of the bit they test, zero or more. Leaves hold -1 - b, where b is
// the first zero bit of their mask, or plain -1 for a host entry, so a longer contiguous mask
// gives a smaller number.
inline bool is_leaf(const radix_node* x) { return x->rn_bit < 0; }

// The key's bytes a packed tree tests, from its offset, as two words most
// significant bit first: a level's test is a shift rather than a load.
// Only the bytes the nodes test are read, as the node walk reads them.
struct KeyWindow {
  uint64_t hi = 0, lo = 0;
  // Takes at most 16 bytes: from the ninth on they fill lo, and the shift 120 - 8 * i reaches zero
  // at i = 15.
  KeyWindow(const uint8_t* k, int bytes) {
    for (int i = 0; i < bytes && i < 8; ++i) hi |= uint64_t(k[i]) << (56 - 8 * i);
    for (int i = 8; i < bytes; ++i) lo |= uint64_t(k[i]) << (120 - 8 * i);
  }
  uint32_t Test(uint32_t bit) const {
    // Picks lo without a branch when bit is 64 or more, as the negated 0 or 1 is an empty or a
    // full mask. Bit 70 takes lo and shifts it by 57, which brings its seventh bit from the top
    // down to bit 0. Only the low seven bits of the argument count.
    uint64_t half = hi ^ ((hi ^ lo) & -uint64_t(bit >> 6 & 1));
    return uint32_t(half >> (~bit & 63)) & 1;
  }
};

// Plain descent to a leaf.
radix_node* rn_search(const uint8_t* v, radix_node* x) {
  while (!is_leaf(x)) x = (v[x->rn_offset] & x->rn_bmask) ? x->rn_right : x->rn_left;
  return x;
}

// Descent that goes right only where both key and mask have the bit.
radix_node* rn_search_m(const uint8_t* v, radix_node* x, const uint8_t* m) {
  while (!is_leaf(x)) {
    x = (v[x->rn_offset] & x->rn_bmask) && (m[x->rn_offset] & x->rn_bmask) ? x->rn_right : x->rn_left;
  }
  return x;
}

// Whether every byte of v from off on agrees with leaf's key wherever the
// leaf's mask has a bit (a host entry counts as all ones).
bool rn_satisfies_leaf(const uint8_t* v, const radix_node* leaf, int off) {
  const uint8_t* key = leaf->rn_key;
  const uint8_t* mask = leaf->rn_mask;
  // The shortest of the three lengths bounds the comparison. Interned masks are trimmed of
  // trailing zeros, so nothing past the mask's length could matter.
  int len = v[0];
  if (key[0] < len) len = key[0];
  if (mask && mask[0] < len) len = mask[0];
  for (int i = off; i < len; ++i) {
    uint8_t m = mask ? mask[i] : 0xff;
    if ((v[i] ^ key[i]) & m) return false;
  }
  return true;
}

// m is lexically better than n: longer, or as long with some larger byte.
bool rn_lexobetter(const uint8_t* m, const uint8_t* n) {
  if (m[0] > n[0]) return true;
  if (m[0] == n[0]) {
    for (int i = 1; i < m[0]; ++i) {
      if (m[i] > n[i]) return true;
    }
  }
  return false;
}

// Sets up nodes[0] as the leaf and nodes[1] as the inner node testing bit b; bit 37 gives offset 4
// and rn_bmask 0x04. The caller still has to fill in rn_right and the inner node's parent. The key
// is kept by pointer, so it must outlive the leaf, and rn_delete relies on the two nodes being
// adjacent.
radix_node* rn_newpair(const uint8_t* v, int b, radix_node nodes[2]) {
  radix_node* tt = &nodes[0];
  radix_node* t = &nodes[1];
  t->rn_bit = int16_t(b);
  t->rn_bmask = uint8_t(0x80 >> (b & 7));
  t->rn_left = tt;
  t->rn_offset = b >> 3;
  t->rn_flags = RNF_ACTIVE;
  t->rn_mklist = nullptr;
  tt->rn_bit = -1;
  tt->rn_key = v;
  tt->rn_mask = nullptr;
  tt->rn_dupedkey = nullptr;
  tt->rn_parent = t;
  tt->rn_flags = RNF_ACTIVE;
  tt->rn_mklist = nullptr;
  return t;
}

// Links key v, or reports it present (*dup = true) with the leaf found.
radix_node* rn_insert(const uint8_t* v, radix_node_head* head, bool* dup, radix_node nodes[2]) {
  radix_node* top = head->rnh_treetop;
  int head_off = top->rn_offset;
  int vlen = v[0];
  radix_node* t = rn_search(v, top);
  const uint8_t* key = t->rn_key;
  // Bytes before the head's offset are not compared, so keys that differ only there count as
  // duplicates.
  int i = head_off;
  while (i < vlen && v[i] == key[i]) ++i;
  if (i >= vlen) {
    *dup = true;
    return t;
  }
  *dup = false;
  uint8_t diff = uint8_t(v[i] ^ key[i]);
  // b becomes the first bit where the two keys part: a difference of 0x02 in byte 6 gives 48 + 6 =
  // 54.
  int b = i << 3;
  for (uint8_t bit = 0x80; !(diff & bit); bit >>= 1) ++b;

  radix_node* p;
  radix_node* x = top;
  // Second descent, stopping at the first node that tests a bit at or past b. The unsigned
  // comparison turns a leaf's negative rn_bit into a huge number, so a leaf ends the loop too. The
  // new inner node goes between p and x, which keeps tested bits increasing on the way down.
  do {
    p = x;
    x = (v[x->rn_offset] & x->rn_bmask) ? x->rn_right : x->rn_left;
  } while (static_cast<uint32_t>(static_cast<int32_t>(x->rn_bit)) < static_cast<uint32_t>(b));

  t = rn_newpair(v, b, nodes);
  radix_node* tt = t->rn_left;
  if (v[p->rn_offset] & p->rn_bmask) {
    p->rn_right = t;
  } else {
    p->rn_left = t;
  }
  x->rn_parent = t;
  t->rn_parent = p;
  // rn_newpair has already put the new leaf on the left, so the other branch only has to hang the
  // old subtree on the right.
  if (v[t->rn_offset] & t->rn_bmask) {
    t->rn_right = tt;
    t->rn_left = x;
  } else {
    t->rn_right = x;
  }
  return tt;
}

// Interns a mask: equal masks end up as one leaf with one key pointer, which lets the rest of the
// code compare masks by address. Returns null when a search finds nothing or memory runs out. The
// caller holds rn_mask_lock.
radix_node* rn_addmask_locked(const uint8_t* n_arg, int search, int skip) {
  int mlen = n_arg[0];
  if (mlen > max_keylen) mlen = max_keylen;
  if (skip == 0) skip = 1;
  // The mask tree's left root leaf, whose key is rn_zeros, stands for every mask without a bit
  // past skip, such as that of a default route.
  radix_node* zero_marker = &mask_rnhead->rnh_nodes[0];
  if (mlen <= skip) return zero_marker;
  int m0 = mlen;
  // The bytes before skip are forced to ones, so masks that differ only there share one entry.
  // Byte 0 is overwritten below with the trimmed length.
  if (skip > 1) memcpy(addmask_key + 1, rn_ones + 1, size_t(skip - 1));
  memcpy(addmask_key + skip, n_arg + skip, size_t(mlen - skip));
  // Trailing zeros are cut so that one mask given with different lengths gets one form: a 24-bit
  // mask starting at byte 4 has length 7, whether 8 or 16 bytes were passed.
  uint8_t* cp = addmask_key + mlen;
  while (cp > addmask_key && cp[-1] == 0) --cp;
  mlen = int(cp - addmask_key);
  if (mlen <= skip) {
    // Everything from mlen up to m0 is zero here. If an earlier mask reached further than m0, its
    // bytes are still in place and last_zeroed must stay as it is.
    if (m0 >= last_zeroed) last_zeroed = mlen;
    return zero_marker;
  }
  if (m0 < last_zeroed) memset(addmask_key + m0, 0, size_t(last_zeroed - m0));
  addmask_key[0] = uint8_t(mlen);
  last_zeroed = mlen;
  radix_node* x = rn_search(addmask_key, mask_rnhead->rnh_treetop);
  // Byte 0 holds the trimmed length, so agreement over mlen bytes also means equal lengths.
  if (memcmp(addmask_key, x->rn_key, size_t(mlen)) != 0) x = nullptr;
  if (x || search) return x;

  // One block holds the node pair and the mask bytes behind it. The leaf is at its start, so
  // freeing the leaf pointer frees the mask as well. M_ZERO leaves the bytes past the trimmed mask
  // zero, which mask_len counts on.
  size_t alloc = 2 * sizeof(radix_node) + size_t(max_keylen);
  auto* nodes = static_cast<radix_node*>(malloc(alloc, M_RTABLE, M_NOWAIT | M_ZERO));
  if (!nodes) return nullptr;
  auto* netmask = reinterpret_cast<uint8_t*>(nodes + 2);
  memcpy(netmask, addmask_key, size_t(mlen));
  bool dup;
  x = rn_insert(netmask, mask_rnhead, &dup, nodes);
  if (dup) {
    log(3, "rn_addmask: mask impossibly already in tree");
    free(nodes, M_RTABLE);
    return x;
  }
  ++mask_count;
  const uint8_t* cplim = netmask + mlen;
  const uint8_t* c = netmask + skip;
  while (c < cplim && *c == 0xff) ++c;
  int b = int(c - netmask) << 3;
  bool isnormal = true;
  if (c != cplim) {
    int k = 0;
    for (uint8_t j = 0x80; j && (j & *c); j >>= 1) ++k;
    b += k;
    // Contiguous means that this byte is ones followed by zeros and that no byte comes after it.
    // 0xf5 has four leading ones but is not 0xf0, so it fails.
    if (*c != normal_chars[k] || c != cplim - 1) isnormal = false;
  }
  x->rn_bit = int16_t(-1 - b);
  if (isnormal) x->rn_flags |= RNF_NORMAL;
  return x;
}

}  // namespace

// Has to run before rn_init, which walks this list to find max_keylen and fails if the list is
// empty.
void pf_link_domains() {
  inetdomain.dom_next = &inet6domain;
  inet6domain.dom_next = &ethdomain;
  ethdomain.dom_next = nullptr;
  domains = &inetdomain;
}

int rn_mask_count() { return mask_count; }

// Returns 1 only if m has every bit of n and at least one more: a 24-bit mask refines a 16-bit
// one, and equal masks do not refine each other. Bytes past a mask's length count as zero.
int rn_refines(const uint8_t* m, const uint8_t* n) {
  int len = m[0] > n[0] ? m[0] : n[0];
  bool equal = true;
  for (int i = 1; i < len; ++i) {
    uint8_t mb = i < m[0] ? m[i] : 0;
    uint8_t nb = i < n[0] ? n[i] : 0;
    if (nb & ~mb) return 0;
    if (nb != mb) equal = false;
  }
  return equal ? 0 : 1;
}

radix_node* rn_addmask(const uint8_t* mask, int search, int skip) {
  // Masks stay in their tree until rn_exit, so the one a thread asked for
  // last is kept at hand: table changes and the rule index ask for the
  // same mask entry after entry.
  thread_local struct {
    uint64_t generation;
    int skip;
    int len;
    uint8_t key[32];
    radix_node* node;
  } last{};
  int len = mask[0] < max_keylen ? mask[0] : max_keylen;
  uint64_t generation = mask_generation.load(std::memory_order_acquire);
  // A hit is valid whatever search says, since the mask is known to be in the tree. The generation
  // keeps a pointer from before a restart from being returned.
  if (last.node && last.generation == generation && last.skip == skip && last.len == len &&
      memcmp(last.key, mask, size_t(len)) == 0) {
    return last.node;
  }
  mtx_lock(&rn_mask_lock);
  radix_node* x = rn_addmask_locked(mask, search, skip);
  mtx_unlock(&rn_mask_lock);
  // A null result is not remembered, because another call may add the mask later. Masks longer
  // than the cached key take the lock each time.
  if (x && len <= int(sizeof last.key)) {
    last.generation = generation;
    last.skip = skip;
    last.len = len;
    memcpy(last.key, mask, size_t(len));
    last.node = x;
  }
  return x;
}

// Makes the annotation that lets a search climbing from elsewhere find tt. A normal one points at
// its leaf, any other at the mask, and RNF_NORMAL in rm_flags tells which to read. rm_refs starts
// at zero and counts only additional entries sharing it.
radix_mask* rn_new_radix_mask(radix_node* tt, radix_mask* next) {
  auto* m = static_cast<radix_mask*>(malloc(sizeof(radix_mask), M_RTABLE, M_NOWAIT | M_ZERO));
  if (!m) {
    log(3, "Mask for route not entered\n");
    return nullptr;
  }
  m->rm_bit = tt->rn_bit;
  m->rm_flags = tt->rn_flags;
  if (tt->rn_flags & RNF_NORMAL) {
    m->rm_leaf = tt;
  } else {
    m->rm_mask = tt->rn_mask;
  }
  m->rm_next = next;
  tt->rn_mklist = m;
  return m;
}

// off is in bits and sets where comparison of keys starts. Returns 1 also when the head already
// exists, and 0 only when memory runs out. rn_init must have set rn_zeros and rn_ones first, as
// the two root leaves point to them.
int rn_inithead(radix_node_head** head, int off) {
  if (*head) return 1;
  auto* rnh = static_cast<radix_node_head*>(malloc(sizeof(radix_node_head), M_RTABLE, M_NOWAIT | M_ZERO));
  if (!rnh) return 0;
  radix_node* t = rn_newpair(rn_zeros, off, rnh->rnh_nodes);
  radix_node* ttt = &rnh->rnh_nodes[2];
  t->rn_right = ttt;
  // The top node is its own parent, so loops that climb need to compare with the top or test
  // RNF_ROOT to stop.
  t->rn_parent = t;
  radix_node* tt = t->rn_left;
  tt->rn_flags = t->rn_flags = RNF_ROOT | RNF_ACTIVE;
  tt->rn_bit = int16_t(-1 - off);
  *ttt = *tt;
  ttt->rn_key = rn_ones;
  rnh->rnh_treetop = t;
  *head = rnh;
  return 1;
}

// Frees the head and its packed copy only; entries still linked in the tree belong to whoever
// added them.
void rn_freehead(radix_node_head** head) {
  if (*head) {
    rn_flat_free(*head);
    free(*head, M_RTABLE);
  }
  *head = nullptr;
}

// Tries the leaf reached by plain descent, then its chain, then the annotations on each ancestor
// up to and including the top. The first hit is returned, so the order of chains and annotation
// lists decides which entry wins.
radix_node* rn_match(const uint8_t* v, radix_node_head* head) {
  if (!head) return nullptr;
  radix_node* top = head->rnh_treetop;
  int off = top->rn_offset;
  radix_node* t = rn_search(v, top);
  int vlen = t->rn_mask ? t->rn_mask[0] : v[0];
  const uint8_t* key = t->rn_key;
  int i = off;
  while (i < vlen && v[i] == key[i]) ++i;
  if (i >= vlen) {
    // The root leaf is no entry itself. Entries with an all-zero key, such as a default route,
    // hang on its chain.
    if (t->rn_flags & RNF_ROOT) return t->rn_dupedkey;
    return t;
  }
  int matched_off = i;
  uint8_t diff = uint8_t(v[i] ^ key[i]);
  int b = i << 3;
  for (uint8_t bit = 0x80; !(diff & bit); bit >>= 1) ++b;
  // The first differing bit in leaf notation, so one comparison tells whether a normal mask ends
  // at or before it. With b = 54 this is -55: a 16-bit mask at offset 4 has -49 and matches, a
  // 24-bit one has -57 and does not.
  int rn_bit = -1 - b;

  radix_node* saved = t;
  for (radix_node* x = t->rn_mask ? t : t->rn_dupedkey; x; x = x->rn_dupedkey) {
    if (x->rn_flags & RNF_NORMAL) {
      if (rn_bit <= x->rn_bit) return x;
    } else if (x->rn_mask && rn_satisfies_leaf(v, x, matched_off)) {
      return x;
    }
  }
  t = saved;
  do {
    t = t->rn_parent;
    for (radix_mask* m = t->rn_mklist; m; m = m->rm_next) {
      if (m->rm_flags & RNF_NORMAL) {
        if (rn_bit <= m->rm_bit) return m->rm_leaf;
      } else {
        // The descent below follows only bits in the mask, so it may leave the first path at the
        // bit t tests. The check must therefore start no later than that byte.
        int start = t->rn_offset < matched_off ? t->rn_offset : matched_off;
        radix_node* x = rn_search_m(v, t, m->rm_mask);
        while (x && x->rn_mask != m->rm_mask) x = x->rn_dupedkey;
        if (x && rn_satisfies_leaf(v, x, start)) return x;
      }
    }
  } while (t != top);
  return nullptr;
}

namespace {

// What rn_match_all gathers for one key: the entries covering it, most
// general first, and the longest of their masks.
struct Collect {
  const uint8_t* v;
  radix_node** out;
  int max;
  int* maxlen;
  int count = 0;

  // False means the output array is full, which the callers turn into a result of -1 rather than a
  // cut-off list.
  bool Store(radix_node* leaf, int len) {
    if (count >= max) return false;
    out[count++] = leaf;
    if (len > *maxlen) *maxlen = len;
    return true;
  }
  // Normal annotations on the way down are taken as met, unchecked.
  bool Annotations(const radix_node* x) {
    for (radix_mask* m = x->rn_mklist; m; m = m->rm_next) {
      if (count >= max) return false;
      // The room was checked just above, so Store cannot fail here. Annotations that are not
      // normal are passed over.
      if (m->rm_flags & RNF_NORMAL) Store(m->rm_leaf, mask_len(m->rm_leaf->rn_mask));
    }
    return true;
  }
  // The leaf the way down ended on, and the entries of its chain.
  int FromLeaf(radix_node* t, int off) {
    int vlen = t->rn_mask ? t->rn_mask[0] : v[0];
    const uint8_t* key = t->rn_key;
    int i = off;
    while (i < vlen && v[i] == key[i]) ++i;
    if (i >= vlen) {
      if (t->rn_flags & RNF_ROOT) {
        t = t->rn_dupedkey;
        if (!t) return count;
      }
      if (count >= max) return -1;
      for (; t; t = t->rn_dupedkey) {
        if (t->rn_mask && !Store(t, mask_len(t->rn_mask))) return -1;
      }
      return count;
    }
    int matched_off = i;
    uint8_t diff = uint8_t(v[i] ^ key[i]);
    int b = i << 3;
    for (uint8_t bit = 0x80; !(diff & bit); bit >>= 1) ++b;
    int rn_bit = -1 - b;
    for (; t; t = t->rn_dupedkey) {
      if (!t->rn_mask) continue;
      bool hit = (t->rn_flags & RNF_NORMAL) ? rn_bit <= t->rn_bit : rn_satisfies_leaf(v, t, matched_off);
      if (hit && !Store(t, mask_len(t->rn_mask))) return -1;
    }
    return count;
  }
};

// A way down a packed tree, one level at a time, so that two of them can
// go side by side.
struct FlatDescent {
  KeyWindow w;
  uint32_t at = 0;
  uint32_t word = 0;
  bool failed = false;

  FlatDescent(const uint8_t* v, int off, const radix_flat* f) : w(v + off, f->window) {}
  bool AtLeaf() const { return word & kFlatLeaf; }
  void Step(const radix_flat* f, Collect* c) {
    const radix_flat_node& n = f->node[at];
    uint32_t left = n.word[0], right = n.word[1];
    // The annotation lists stay with the tree's own nodes, reached through f->inner; the flag in
    // the left word saves that load where there are none.
    if (__builtin_expect((left & kFlatHasMk) != 0, 0) && !c->Annotations(f->inner[at])) {
      failed = true;
      // Posing as a leaf ends the caller's loop, and End then reports the overflow through failed.
      word = kFlatLeaf;
      return;
    }
    // Selected by a mask, not branched on: the way down is as good as
    // random.
    word = left ^ ((left ^ right) & -w.Test(left >> 24));
    at = word & kFlatIndexMask;
  }
  int End(const radix_flat* f, Collect* c, int off) const {
    if (failed) return -1;
    const radix_flat_leaf& lf = f->leaf[at];
    // Leaves marked as chained are handled on the tree's own nodes. The others carry their key
    // bytes, mask length and bit in the packed leaf, so no node needs to be read.
    if (lf.bit == kFlatChained) return c->FromLeaf(lf.leaf, off);
    const uint8_t* v = c->v;
    int vlen = lf.len;
    int i = off;
    while (i < vlen && v[i] == lf.bytes[i - off]) ++i;
    if (i < vlen) {
      uint8_t diff = uint8_t(v[i] ^ lf.bytes[i - off]);
      // diff is widened to 32 bits, so 24 of the leading zeros are not its own: 0x10 gives 27 - 24
      // = 3.
      int b = (i << 3) + __builtin_clz(diff) - 24;
      if (-1 - b > lf.bit) return c->count;
    }
    if (c->count >= c->max) return -1;
    c->Store(lf.leaf, lf.mask_bits);
    // Its user reads the entry next: start that load while the caller
    // goes on with its other searches.
    __builtin_prefetch(lf.key);
    return c->count;
  }
};

}  // namespace

// Returns the number of entries stored, or -1 if they did not fit in max, in which case out holds
// only some of them. A packed copy is used when the head has one.
int rn_match_all(const uint8_t* v, radix_node_head* head, radix_node** out, int max, int* maxlen) {
  *maxlen = 0;
  if (!head) return 0;
  Collect c{v, out, max, maxlen};
  radix_node* top = head->rnh_treetop;
  int off = top->rn_offset;
  if (const radix_flat* f = head->rnh_flat) {
    FlatDescent d(v, off, f);
    while (!d.AtLeaf()) d.Step(f, &c);
    return d.End(f, &c, off);
  }
  radix_node* x = top;
  while (!is_leaf(x)) {
    if (!c.Annotations(x)) return -1;
    x = (v[x->rn_offset] & x->rn_bmask) ? x->rn_right : x->rn_left;
  }
  return c.FromLeaf(x, off);
}

// Gives for each key what rn_match_all would give; without a packed tree it simply calls that
// twice.
void rn_match_all2(const uint8_t* const v[2], radix_node_head* head, radix_node** const out[2], int max,
                   int count[2], int maxlen[2]) {
  const radix_flat* f = head ? head->rnh_flat : nullptr;
  if (!f) {
    for (int k = 0; k < 2; ++k) count[k] = rn_match_all(v[k], head, out[k], max, &maxlen[k]);
    return;
  }
  maxlen[0] = maxlen[1] = 0;
  int off = head->rnh_treetop->rn_offset;
  Collect a{v[0], out[0], max, &maxlen[0]};
  Collect b{v[1], out[1], max, &maxlen[1]};
  FlatDescent da(v[0], off, f), db(v[1], off, f);
  // Side by side, the two ways down wait for their cache misses at once.
  while (!da.AtLeaf() && !db.AtLeaf()) {
    da.Step(f, &a);
    db.Step(f, &b);
  }
  while (!da.AtLeaf()) da.Step(f, &a);
  while (!db.AtLeaf()) db.Step(f, &b);
  // After a failure db.at is still the index of an inner node, not of a leaf.
  if (!db.failed) __builtin_prefetch(&f->leaf[db.at]);
  count[0] = da.End(f, &a, off);
  count[1] = db.End(f, &b, off);
}

// With a mask, finds exactly that key and mask; without one, returns whatever rn_match finds,
// which may be a covering prefix.
radix_node* rn_lookup(const uint8_t* v, const uint8_t* netmask_arg, radix_node_head* head) {
  if (!head) return nullptr;
  const uint8_t* netmask = nullptr;
  if (netmask_arg) {
    // Search only: if the mask was never interned, no entry can have it.
    radix_node* x = rn_addmask(netmask_arg, 1, head->rnh_treetop->rn_offset);
    if (!x) return nullptr;
    netmask = x->rn_key;
  }
  radix_node* t = rn_match(v, head);
  if (t && netmask_arg) {
    while (t && t->rn_mask != netmask) t = t->rn_dupedkey;
    // Only the entry of this very key: a less specific match met while
    // climbing may carry the same mask for another prefix.
    if (t) {
      int off = head->rnh_treetop->rn_offset;
      if (v[0] < off || memcmp(v + off, t->rn_key + off, size_t(v[0] - off)) != 0) t = nullptr;
    }
  }
  return t;
}

// The caller supplies the node pair and keeps it and the key alive while the entry is in the tree.
// Returns null if the same key and mask are already present or the mask cannot be interned.
radix_node* rn_addroute(const uint8_t* v, const uint8_t* netmask_arg, radix_node_head* head,
                        radix_node treenodes[2]) {
  // The packed copy describes the tree as it was, so it goes before any change; searches then use
  // the nodes.
  rn_flat_free(head);
  radix_node* top = head->rnh_treetop;
  const uint8_t* netmask = nullptr;
  int b = 0;
  radix_node* x = nullptr;
  if (netmask_arg) {
    x = rn_addmask(netmask_arg, 0, top->rn_offset);
    if (!x) return nullptr;
    b = -1 - x->rn_bit;
    netmask = x->rn_key;
  }
  bool dup;
  radix_node* saved_tt = rn_insert(v, head, &dup, treenodes);
  radix_node* tt = saved_tt;
  if (dup) {
    radix_node* t = nullptr;
    for (; tt; t = tt, tt = tt->rn_dupedkey) {
      if (tt->rn_mask == netmask) return nullptr;
      // Keeps the more specific entries ahead in the chain: 24 bits give -57 and go before 16 bits
      // with -49. Host entries come first, and a masked entry is passed beyond them.
      if (!netmask || (tt->rn_mask && (x->rn_bit < tt->rn_bit || rn_refines(netmask, tt->rn_mask) ||
                                        rn_lexobetter(netmask, tt->rn_mask)))) {
        break;
      }
    }
    radix_node* nw = &treenodes[0];
    if (tt == saved_tt) {
      // The new entry heads the chain, in the old head's place.
      radix_node* parent = tt->rn_parent;
      nw->rn_dupedkey = tt;
      nw->rn_parent = parent;
      tt->rn_parent = nw;
      if (parent->rn_left == tt) {
        parent->rn_left = nw;
      } else {
        parent->rn_right = nw;
      }
      saved_tt = nw;
    } else {
      nw->rn_dupedkey = t->rn_dupedkey;
      // Past the head of a chain, rn_parent points to the previous entry rather than to an inner
      // node.
      nw->rn_parent = t;
      if (nw->rn_dupedkey) nw->rn_dupedkey->rn_parent = nw;
      t->rn_dupedkey = nw;
    }
    tt = nw;
    tt->rn_key = v;
    tt->rn_bit = -1;
    tt->rn_flags = RNF_ACTIVE;
    tt->rn_mklist = nullptr;
    // This pair's inner node is not linked into the tree. rn_delete reads the cleared flag to know
    // that it need not be moved.
    treenodes[1].rn_flags = 0;
  }
  if (netmask) {
    tt->rn_mask = netmask;
    tt->rn_bit = x->rn_bit;
    tt->rn_flags |= x->rn_flags & RNF_NORMAL;
  }
  radix_node* t = saved_tt->rn_parent;
  if (!dup) {
    // General entries below the new node move their annotations up to it.
    int b_leaf = -1 - t->rn_bit;
    radix_node* y = t->rn_right == saved_tt ? t->rn_left : t->rn_right;
    if (is_leaf(y)) {
      radix_mask** mp = &t->rn_mklist;
      for (; y; y = y->rn_dupedkey) {
        // A mask ending at or before the bit t tests covers keys on both sides of t, so searches
        // coming from the new side must meet it here. With t at bit 54, a 16-bit entry at offset 4
        // (-49 >= -55) is annotated, a 24-bit one is not.
        if (y->rn_mask && y->rn_bit >= b_leaf && !y->rn_mklist) {
          *mp = rn_new_radix_mask(y, nullptr);
          if (*mp) mp = &(*mp)->rm_next;
        }
      }
    } else if (y->rn_mklist) {
      // The list runs from specific to general, so one cut splits it: masks reaching past t's bit
      // stay below, the rest move up.
      radix_mask** mp = &y->rn_mklist;
      while (*mp && (*mp)->rm_bit < b_leaf) mp = &(*mp)->rm_next;
      t->rn_mklist = *mp;
      *mp = nullptr;
    }
  }
  // A host entry, or a mask reaching past the parent's bit, needs no annotation: every key it
  // covers already descends to this leaf.
  if (!netmask || b > t->rn_bit) return tt;
  int b_leaf = tt->rn_bit;
  // Climbs to the highest node testing a bit at or past the mask's end. Every key the entry covers
  // passes through that node, so an annotation there is met by each of them.
  do {
    x = t;
    t = t->rn_parent;
  } while (b <= t->rn_bit && x != top);

  radix_mask** mp = &x->rn_mklist;
  for (radix_mask* m; (m = *mp); mp = &m->rm_next) {
    if (m->rm_bit < b_leaf) continue;
    if (m->rm_bit > b_leaf) break;
    const uint8_t* mmask;
    if (m->rm_flags & RNF_NORMAL) {
      mmask = m->rm_leaf->rn_mask;
      if (tt->rn_flags & RNF_NORMAL) {
        log(3, "Non-unique normal route, mask not entered\n");
        return tt;
      }
    } else {
      mmask = m->rm_mask;
    }
    if (mmask == netmask) {
      // Entries with the same non-contiguous mask share one annotation, which is freed only when
      // the last of them is deleted.
      m->rm_refs++;
      tt->rn_mklist = m;
      return tt;
    }
    if (rn_refines(netmask, mmask) || rn_lexobetter(netmask, mmask)) break;
  }
  *mp = rn_new_radix_mask(tt, *mp);
  return tt;
}

// Unlinks the entry and returns its leaf, the start of the pair, for the caller to free. Without a
// mask the head of the key's chain is taken. Null means not found or refused.
radix_node* rn_delete(const uint8_t* v, const uint8_t* netmask_arg, radix_node_head* head) {
  if (!head) return nullptr;
  rn_flat_free(head);
  radix_node* top = head->rnh_treetop;
  int head_off = top->rn_offset;
  int vlen = v[0];
  radix_node* tt = rn_search(v, top);
  radix_node* saved_tt = tt;
  if (vlen < head_off || memcmp(v + head_off, tt->rn_key + head_off, size_t(vlen - head_off)) != 0) return nullptr;
  if (netmask_arg) {
    radix_node* x = rn_addmask(netmask_arg, 1, head_off);
    if (!x) return nullptr;
    const uint8_t* netmask = x->rn_key;
    while (tt->rn_mask != netmask) {
      tt = tt->rn_dupedkey;
      if (!tt) return nullptr;
    }
  }
  radix_mask* saved_m;
  if (tt->rn_mask && (saved_m = tt->rn_mklist) != nullptr) {
    bool climb = true;
    if (tt->rn_flags & RNF_NORMAL) {
      if (saved_m->rm_leaf != tt || saved_m->rm_refs > 0) {
        log(3, "rn_delete: inconsistent annotation\n");
        return nullptr;
      }
    } else if (saved_m->rm_mask != tt->rn_mask) {
      log(3, "rn_delete: inconsistent annotation\n");
      // Still zero or more after the decrement means other entries use the annotation, so it stays
      // in its list.
      climb = false;
    } else if (--saved_m->rm_refs >= 0) {
      climb = false;
    }
    if (climb) {
      int b = -1 - tt->rn_bit;
      radix_node* t = saved_tt->rn_parent;
      if (b <= t->rn_bit) {
        radix_node* x;
        // Same climb as in rn_addroute, so it ends on the node where the annotation was put.
        do {
          x = t;
          t = t->rn_parent;
        } while (b <= t->rn_bit && x != top);
        radix_mask* m = nullptr;
        for (radix_mask** mp = &x->rn_mklist; (m = *mp); mp = &m->rm_next) {
          if (m == saved_m) {
            *mp = m->rm_next;
            free(m, M_RTABLE);
            break;
          }
        }
        if (!m) {
          log(3, "rn_delete: couldn't find our annotation\n");
          if (tt->rn_flags & RNF_NORMAL) return nullptr;
        }
      }
    }
  }
  if (tt->rn_flags & RNF_ROOT) return nullptr;

  radix_node* t = saved_tt->rn_parent;
  radix_node* dupedkey = saved_tt->rn_dupedkey;
  if (dupedkey) {
    radix_node* x;
    if (tt == saved_tt) {
      x = dupedkey;
      x->rn_parent = t;
      if (t->rn_left == tt) {
        t->rn_left = x;
      } else {
        t->rn_right = x;
      }
    } else {
      x = saved_tt;
      radix_node* p = saved_tt;
      while (p && p->rn_dupedkey != tt) p = p->rn_dupedkey;
      if (p) {
        p->rn_dupedkey = tt->rn_dupedkey;
        if (tt->rn_dupedkey) tt->rn_dupedkey->rn_parent = p;
      } else {
        log(3, "rn_delete: couldn't find us\n");
      }
    }
    radix_node* own = tt + 1;
    if (own->rn_flags & RNF_ACTIVE) {
      // Our internal node still serves the tree: hand it to the entry that
      // stays.
      radix_node* dst = x + 1;
      *dst = *own;
      radix_node* p = own->rn_parent;
      if (p->rn_left == own) {
        p->rn_left = dst;
      } else {
        p->rn_right = dst;
      }
      // The children must point to the new address, since the caller may free the removed pair.
      dst->rn_left->rn_parent = dst;
      dst->rn_right->rn_parent = dst;
    }
  } else {
    // A key with a single entry takes its parent t out with it, and the sibling moves up into t's
    // place.
    radix_node* p = t->rn_parent;
    radix_node* x = t->rn_right == tt ? t->rn_left : t->rn_right;
    if (p->rn_left == t) {
      p->rn_left = x;
    } else {
      p->rn_right = x;
    }
    x->rn_parent = p;
    if (t->rn_mklist) {
      if (!is_leaf(x)) {
        // t tests an earlier bit than x, so its annotations are the more general ones, and
        // appending them keeps the list in order.
        radix_mask** mp = &x->rn_mklist;
        while (*mp) mp = &(*mp)->rm_next;
        *mp = t->rn_mklist;
      } else {
        radix_mask* m = t->rn_mklist;
        // Below a leaf no annotation is needed any more, so each entry of the chain lets go of its
        // own, and it is freed with its last user.
        for (radix_node* y = x; m && y; y = y->rn_dupedkey) {
          if (m == y->rn_mklist) {
            radix_mask* mm = m->rm_next;
            y->rn_mklist = nullptr;
            if (--m->rm_refs < 0) free(m, M_RTABLE);
            m = mm;
          }
        }
        if (m) log(3, "rn_delete: Orphaned Mask\n");
      }
    }
    radix_node* own = tt + 1;
    if (t != own) {
      // t belonged to another entry; our own internal node moves into it.
      *t = *own;
      t->rn_left->rn_parent = t;
      t->rn_right->rn_parent = t;
      radix_node* q = own->rn_parent;
      if (q->rn_left == own) {
        q->rn_left = t;
      } else {
        q->rn_right = t;
      }
    }
  }
  // With both flags cleared, neither half of the pair counts as part of a tree.
  tt[0].rn_flags &= uint8_t(~RNF_ACTIVE);
  tt[1].rn_flags &= uint8_t(~RNF_ACTIVE);
  return tt;
}

// Visits entries from left to right, skipping the root leaves themselves, and stops at the first
// nonzero result of f, which it returns.
int rn_walktree(radix_node_head* head, int (*f)(radix_node*, void*), void* arg) {
  if (!head) return 0;
  radix_node* rn = head->rnh_treetop;
  while (!is_leaf(rn)) rn = rn->rn_left;
  for (;;) {
    radix_node* base = rn;
    while (rn->rn_parent->rn_right == rn && !(rn->rn_flags & RNF_ROOT)) rn = rn->rn_parent;
    // The next leaf is found before f runs, and the next chain entry is read before each call, so
    // f may delete and free the entry it is given.
    for (rn = rn->rn_parent->rn_right; !is_leaf(rn);) rn = rn->rn_left;
    radix_node* next = rn;
    while ((rn = base) != nullptr) {
      base = rn->rn_dupedkey;
      if (!(rn->rn_flags & RNF_ROOT)) {
        int error = f(rn, arg);
        if (error) return error;
      }
    }
    rn = next;
    if (rn->rn_flags & RNF_ROOT) return 0;
  }
}

int radix_node_masklen(const radix_node* leaf) { return mask_len(leaf->rn_mask); }

namespace {

// Counts one bits from byte 4 on, and gives 0 for a null mask. A 24-bit IPv4 mask has length 7, so
// bytes 4 to 10 are read and the last four are zero. The cap keeps the loop inside the max_keylen
// bytes a mask has.
int mask_len(const uint8_t* m) {
  if (!m) return 0;
  int count = 0;
  int end = 4 + m[0];
  if (end > max_keylen) end = max_keylen;
  for (int i = 4; i < end; ++i) count += __builtin_popcount(m[i]);
  return count;
}

int rn_free_mask_nodes(radix_node* leaf, void*) {
  radix_node* x = rn_delete(leaf->rn_key, nullptr, mask_rnhead);
  if (x) {
    free(x, M_RTABLE);
    --mask_count;
  }
  return 0;
}

// Adds every contiguous mask from 1 to maxbits bits in advance; length 20 sets two full bytes and
// 0xf0. A failure is only printed, and rn_addmask can try again when the mask is asked for.
void rn_intern_prefixes(int family, int keylen, int skip, int maxbits) {
  uint8_t mask[32];
  for (int len = 1; len <= maxbits; ++len) {
    memset(mask, 0, sizeof mask);
    mask[0] = uint8_t(keylen);
    mask[1] = uint8_t(family);
    for (int bit = 0; bit < len; ++bit) mask[skip + bit / 8] |= uint8_t(0x80 >> (bit % 8));
    if (!rn_addmask(mask, 0, skip)) printf("rn_init: Adding mask for %d failed\n", len);
  }
}

}  // namespace

int rn_init() {
  for (pf_domain* dom = domains; dom; dom = dom->dom_next) {
    if (dom->dom_maxrtkey > max_keylen) max_keylen = dom->dom_maxrtkey;
  }
  if (max_keylen == 0) {
    log(3, "rn_init: radix functions require max_keylen be set\n");
    return EINVAL;
  }
  // One block in three parts of max_keylen bytes: zeros, ones and the scratch key.
  rn_buffers = static_cast<uint8_t*>(malloc(size_t(3 * max_keylen), M_RTABLE, M_NOWAIT | M_ZERO));
  if (!rn_buffers) return EINVAL;
  memset(rn_buffers + max_keylen, 0xff, size_t(max_keylen));
  rn_zeros = rn_buffers;
  rn_ones = rn_buffers + max_keylen;
  addmask_key = rn_buffers + 2 * max_keylen;
  last_zeroed = 0;
  if (mtx_init(&rn_mask_lock, "radix mask lock", nullptr, 0) != 0) {
    free(rn_buffers, M_RTABLE);
    rn_buffers = addmask_key = nullptr;
    rn_zeros = rn_ones = nullptr;
    return EINVAL;
  }
  rn_mask_lock_made = true;
  // Raised before any mask is interned, so that no thread's remembered mask from an earlier start
  // can match.
  mask_generation.fetch_add(1, std::memory_order_acq_rel);
  if (!rn_inithead(&mask_rnhead, 0)) {
    free(rn_buffers, M_RTABLE);
    rn_buffers = addmask_key = nullptr;
    rn_zeros = rn_ones = nullptr;
    mtx_destroy(&rn_mask_lock);
    rn_mask_lock_made = false;
    return EINVAL;
  }
  rn_intern_prefixes(2, 16, 4, 32);
  rn_intern_prefixes(28, 28, 8, 128);
  return 0;
}

// The mask tree goes before the buffers, because its root leaves use rn_zeros and rn_ones as keys.
// Trees that still hold entries keep pointers to masks freed here, so they must be done with
// first.
void rn_exit() {
  if (mask_rnhead) {
    rn_walktree(mask_rnhead, rn_free_mask_nodes, nullptr);
    rn_freehead(&mask_rnhead);
  }
  if (rn_buffers) free(rn_buffers, M_RTABLE);
  rn_buffers = addmask_key = nullptr;
  rn_zeros = rn_ones = nullptr;
  if (rn_mask_lock_made) mtx_destroy(&rn_mask_lock);
  rn_mask_lock_made = false;
  max_keylen = 0;
  mask_count = 0;
}

}  // namespace lumo
