// Building and dropping a tree's packed descent copy.
#include "radix_flat.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "pf_kern.h"

namespace lumo {

namespace {

constexpr size_t kBlockBytes = kFlatBlockSlots * sizeof(radix_flat_node);
constexpr int kBlockLevels = kFlatBlockLevels;

struct Counts {
  int32_t blocks = 0;
  int32_t leaves = 0;
};

// Blocks the layout below needs: each node reached at the fourth level of
// a block roots a block of its own.
Counts Count(radix_node* top) {
  // A path tests strictly increasing bits of a key of at most 255 bytes.
  radix_node* stack[8 * 256 + 2];
  int depth = 0;
  Counts c;
  stack[depth++] = top;
  while (depth) {
    radix_node* root = stack[--depth];
    ++c.blocks;
    radix_node* level[1 << kBlockLevels] = {root};
    int width = 1;
    for (int l = 0; l < kBlockLevels; ++l) {
      radix_node* next[1 << kBlockLevels];
      int w = 0;
      for (int i = 0; i < width; ++i) {
        for (radix_node* kid : {level[i]->rn_left, level[i]->rn_right}) {
          if (kid->rn_bit < 0) {
            ++c.leaves;
          } else if (l + 1 < kBlockLevels) {
            next[w++] = kid;
          } else {
            stack[depth++] = kid;
          }
        }
      }
      memcpy(level, next, sizeof(radix_node*) * size_t(w));
      width = w;
    }
  }
  return c;
}

// Only a lone entry with a normal mask and a short key is decided from the
// copy; any other leaf is read from its nodes.
void PackLeaf(radix_flat_leaf* lf, radix_node* leaf, int off) {
  *lf = {leaf, leaf->rn_key, kFlatChained, 0, 0, 0, {}};
  bool lone = leaf->rn_mask && !leaf->rn_dupedkey && (leaf->rn_flags & (RNF_NORMAL | RNF_ROOT)) == RNF_NORMAL;
  if (!lone) return;
  int len = leaf->rn_mask[0];
  if (len - off > kFlatKeyBytes) return;
  lf->len = uint8_t(len);
  if (len > off) memcpy(lf->bytes, leaf->rn_key + off, size_t(len - off));
  lf->bit = leaf->rn_bit;
  lf->mask_bits = uint16_t(radix_node_masklen(leaf));
}

}  // namespace

void rn_flat_free(radix_node_head* head) {
  if (head->rnh_flat) free(head->rnh_flat, M_RTABLE);
  head->rnh_flat = nullptr;
}

int rn_flatten(radix_node_head* head) {
  if (!head) return 0;
  rn_flat_free(head);
  radix_node* top = head->rnh_treetop;
  Counts c = Count(top);
  size_t slots = size_t(c.blocks) * kFlatBlockSlots;
  if (slots > kFlatIndexMask || size_t(c.leaves) > kFlatIndexMask) return ENOSPC;
  size_t size = sizeof(radix_flat) + kBlockBytes + slots * (sizeof(radix_flat_node) + sizeof(radix_node*)) +
                size_t(c.leaves) * sizeof(radix_flat_leaf);
  auto* f = static_cast<radix_flat*>(malloc(size, M_RTABLE, M_NOWAIT | M_ZERO));
  if (!f) return ENOMEM;
  auto base = reinterpret_cast<uintptr_t>(f + 1);
  f->node = reinterpret_cast<radix_flat_node*>((base + kBlockBytes - 1) & ~uintptr_t(kBlockBytes - 1));
  f->inner = reinterpret_cast<radix_node**>(f->node + slots);
  f->leaf = reinterpret_cast<radix_flat_leaf*>(f->inner + slots);
  // Block roots are placed breadth first; inner[] at slot 0 of each block
  // doubles as their queue.
  int32_t blocks = 1;
  uint32_t nleaf = 0;
  int first_bit = top->rn_offset * 8;
  int last_bit = 0;
  f->inner[0] = top;
  for (int32_t b = 0; b < blocks; ++b) {
    int32_t first = b * kFlatBlockSlots;
    for (int j = 0; j < kFlatBlockSlots - 1; ++j) {
      radix_node* x = f->inner[first + j];
      if (!x) continue;
      int bit = x->rn_bit - first_bit;
      if (bit < 0 || bit >= kFlatWindowBits) {
        free(f, M_RTABLE);
        return EINVAL;
      }
      if (bit > last_bit) last_bit = bit;
      uint32_t ref[2];
      radix_node* kids[2] = {x->rn_left, x->rn_right};
      for (int side = 0; side < 2; ++side) {
        radix_node* kid = kids[side];
        if (kid->rn_bit < 0) {
          PackLeaf(&f->leaf[nleaf], kid, top->rn_offset);
          ref[side] = kFlatLeaf | nleaf++;
        } else if (2 * j + 1 + side < kFlatBlockSlots - 1) {
          int32_t slot = first + 2 * j + 1 + side;
          f->inner[slot] = kid;
          ref[side] = uint32_t(slot);
        } else {
          int32_t slot = blocks++ * kFlatBlockSlots;
          f->inner[slot] = kid;
          ref[side] = uint32_t(slot);
        }
      }
      f->node[first + j].word[0] = uint32_t(bit) << 24 | (x->rn_mklist ? kFlatHasMk : 0) | ref[0];
      f->node[first + j].word[1] = ref[1];
    }
  }
  f->window = last_bit / 8 + 1;
  head->rnh_flat = f;
  return 0;
}

}  // namespace lumo
