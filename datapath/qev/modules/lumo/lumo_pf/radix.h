// Binary radix (PATRICIA) tree over length-prefixed keys with masks.
//
// Byte 0 of a key is its length, byte 1 its family; a tree compares bytes
// from its offset on.  Each entry brings two nodes (leaf first) at the start
// of its own record; the tree allocates only heads, interned masks and mask
// annotations.  Masks are interned once, module-wide, and then compared by
// identity.
//
// Concurrency: the tree takes no lock of its own; each tree's users
// serialise access to it.  The mask tree is shared by every tree, so
// interning and mask searches take one module-wide lock.
#pragma once

#include <cstdint>

namespace lumo {

enum { RNF_NORMAL = 1, RNF_ROOT = 2, RNF_ACTIVE = 4 };

struct radix_mask;

struct radix_node {
  radix_mask* rn_mklist;  // annotations (internal node) or own annotation (leaf)
  radix_node* rn_parent;
  int16_t rn_bit;   // tested bit (internal) or -1 - mask index (leaf)
  uint8_t rn_bmask; // 0x80 >> (rn_bit % 8) on internal nodes
  uint8_t rn_flags;
  union {
    struct {
      const uint8_t* rn_key;
      const uint8_t* rn_mask;  // interned mask, or null for a host entry
      radix_node* rn_dupedkey;
    } leaf;
    struct {
      int32_t rn_off;
      radix_node* rn_left;
      radix_node* rn_right;
    } node;
  } rn_u;
};
#define rn_key rn_u.leaf.rn_key
#define rn_mask rn_u.leaf.rn_mask
#define rn_dupedkey rn_u.leaf.rn_dupedkey
#define rn_offset rn_u.node.rn_off
#define rn_left rn_u.node.rn_left
#define rn_right rn_u.node.rn_right

struct radix_mask {
  int16_t rm_bit;
  uint8_t rm_flags;
  radix_mask* rm_next;
  union {
    const uint8_t* rm_mask;  // a mask that is not normal
    radix_node* rm_leaf;     // the leaf of a normal mask
  };
  int32_t rm_refs;
};

struct radix_flat;

struct radix_node_head {
  radix_node* rnh_treetop;
  radix_node rnh_nodes[3];  // left end marker, top node, right end marker
  radix_flat* rnh_flat;     // packed descent copy, null until built or after a change
};

// Address domains linked at module start.
struct pf_domain {
  int dom_family;
  const char* dom_name;
  int dom_rtoffset;  // bits
  int dom_maxrtkey;  // bytes
  pf_domain* dom_next;
};
extern pf_domain inetdomain, inet6domain, ethdomain;
extern pf_domain* domains;
void pf_link_domains();

int rn_init();
void rn_exit();
int rn_inithead(radix_node_head** head, int off);
void rn_freehead(radix_node_head** head);
radix_node* rn_addroute(const uint8_t* v, const uint8_t* netmask, radix_node_head* head,
                        radix_node nodes[2]);
radix_node* rn_delete(const uint8_t* v, const uint8_t* netmask, radix_node_head* head);
radix_node* rn_match(const uint8_t* v, radix_node_head* head);
radix_node* rn_lookup(const uint8_t* v, const uint8_t* netmask, radix_node_head* head);
int rn_match_all(const uint8_t* v, radix_node_head* head, radix_node** out, int max, int* maxlen);
// rn_match_all of two keys, whose descents of a packed tree go side by side
// so that their cache misses overlap; each count as rn_match_all returns it.
void rn_match_all2(const uint8_t* const v[2], radix_node_head* head, radix_node** const out[2], int max,
                   int count[2], int maxlen[2]);
// Packs the tree's internal nodes into one block that rn_match_all then
// descends instead of chasing nodes spread over their entries.  Any add or
// delete drops it, and rn_match_all walks the nodes until it is built again.
// 0, or ENOMEM, or EINVAL for a tree testing bits past kFlatWindowBits from
// its offset (the tree stays usable without it).
int rn_flatten(radix_node_head* head);
int rn_walktree(radix_node_head* head, int (*f)(radix_node*, void*), void* arg);
radix_node* rn_addmask(const uint8_t* mask, int search, int skip);
int rn_refines(const uint8_t* m, const uint8_t* n);
radix_mask* rn_new_radix_mask(radix_node* tt, radix_mask* next);
int radix_node_masklen(const radix_node* leaf);

// Module-wide state, exposed for tests.
extern int max_keylen;
extern const uint8_t* rn_zeros;
extern const uint8_t* rn_ones;
extern radix_node_head* mask_rnhead;
int rn_mask_count();  // interned masks

}  // namespace lumo
