// The prefix trees of the route and policy tables: the classic radix tree
// with masks kept in one shared mask tree, on the module heap. Keys and
// masks are records whose first byte is their length; the router's are 8
// bytes {8, 0, 0, 0, IPv4 address or mask} with a head offset of 32 bits.
//
// Callers serialise every insert, delete and head change with the radix
// update lock (the mask tree and the mask free list are shared by all
// tables); lookups run under the owning table's lock only.
#pragma once

#include <cstdint>

struct radix_mask;
struct GnrLpm;

struct radix_node {
  radix_mask* rn_mklist;   // masks contained in the subtree
  radix_node* rn_parent;
  int16_t rn_bit;          // bit to test; a leaf: -1 - index of its mask
  uint8_t rn_bmask;        // node: the bit within its byte
  uint8_t rn_flags;
  union {
    struct {               // leaf
      const uint8_t* rn_Key;
      const uint8_t* rn_Mask;  // none for a host key
      radix_node* rn_Dupedkey;
    } rn_leaf;
    struct {               // internal node
      int rn_Off;
      radix_node* rn_L;
      radix_node* rn_R;
    } rn_node;
  } rn_u;
};

#define rn_dupedkey rn_u.rn_leaf.rn_Dupedkey
#define rn_key rn_u.rn_leaf.rn_Key
#define rn_mask rn_u.rn_leaf.rn_Mask
#define rn_offset rn_u.rn_node.rn_Off
#define rn_left rn_u.rn_node.rn_L
#define rn_right rn_u.rn_node.rn_R

constexpr uint8_t RNF_NORMAL = 1;  // a leaf of a contiguous mask
constexpr uint8_t RNF_ROOT = 2;    // one of the three end nodes
constexpr uint8_t RNF_ACTIVE = 4;  // the node is in use in a tree

struct radix_mask {
  int16_t rm_bit;
  uint8_t rm_unused;
  uint8_t rm_flags;
  radix_mask* rm_mklist;
  union {
    const uint8_t* rmu_mask;  // non-contiguous masks
    radix_node* rmu_leaf;     // contiguous ones: the leaf itself
  } rm_rmu;
  int rm_refs;
};

#define rm_mask rm_rmu.rmu_mask
#define rm_leaf rm_rmu.rmu_leaf

using walktree_f_t = int (*)(radix_node* rn, void* arg);

struct radix_node_head {
  radix_node* rnh_treetop;
  radix_node* (*rnh_addaddr)(const void* v, const void* mask, radix_node_head* head, radix_node nodes[2]);
  radix_node* (*rnh_deladdr)(const void* v, const void* mask, radix_node_head* head);
  radix_node* (*rnh_matchaddr)(const void* v, radix_node_head* head);
  radix_node* (*rnh_lookup)(const void* v, const void* mask, radix_node_head* head);
  int (*rnh_walktree)(radix_node_head* head, walktree_f_t f, void* w);
  int (*rnh_walktree_from)(radix_node_head* head, const void* a, const void* m, walktree_f_t f, void* w);
  radix_node rnh_nodes[3];  // left end, top, right end
  GnrLpm* rnh_lpm;          // an IPv4 route table's flat lookup table (gnr_lpm.h), or none
};

// Module start: key storage and the mask tree. 0 when memory runs out.
int rn_init(int maxKeyLength);
// Module stop: every mask, the mask-list free list and the key storage.
void rn_destroy();
// 1 when the head was made or is there already, 0 when memory runs out.
int rn_inithead(void** head, int offsetBits);
// A head its owner has emptied; null is ignored.
void rn_destroyhead(void* head);
void rn_free(void* p);

radix_node* rn_addroute(const void* v, const void* mask, radix_node_head* head, radix_node nodes[2]);
radix_node* rn_delete(const void* v, const void* mask, radix_node_head* head);
radix_node* rn_match(const void* v, radix_node_head* head);
radix_node* rn_lookup(const void* v, const void* mask, radix_node_head* head);
// rn_lookup for a tree whose keys are stored under their own contiguous
// masks, asked for a key its mask leaves as it is: the same node, but a key
// that is not there costs one descent instead of the best-match search.
radix_node* rn_lookup_exact(const void* v, const void* mask, radix_node_head* head);
int rn_walktree(radix_node_head* head, walktree_f_t f, void* w);
// Leaves whose key lies under {a, m}, in key order.
int rn_walktree_from(radix_node_head* head, const void* a, const void* m, walktree_f_t f, void* w);
radix_node* rn_addmask(const void* mask, int search, int skip);
int rn_refines(const void* m, const void* n);
