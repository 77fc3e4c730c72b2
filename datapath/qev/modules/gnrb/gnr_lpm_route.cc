// A route table's radix tree and its flat lookup table kept in step (see
// gnr_lpm.h): each insert or delete on the tree is repeated on the table,
// a deleted prefix's entries going to the longest shorter prefix the tree
// still holds over it. The table is made from the tree once it holds
// enough routes, and given up (lookups back on the tree) when memory for
// its blocks runs out.
#include <arpa/inet.h>

#include <cstring>

#include "gnr_lpm.h"

namespace {

constexpr uint32_t kHostLen = 32;
constexpr int kAddrByte = 4;  // where the address starts in a key record

// {8, 0, 0, 0, address}, as the route tables' keys and masks are.
struct KeyRecord {
  uint8_t len;
  uint8_t zero[3];
  uint32_t addr;  // network order
};
static_assert(sizeof(KeyRecord) == 8);

uint32_t MaskOf(uint32_t len) { return len == 0 ? 0 : ~0u << (kHostLen - len); }
KeyRecord RecordOf(uint32_t hostAddr) { return {sizeof(KeyRecord), {0, 0, 0}, htonl(hostAddr)}; }

uint32_t AddrOf(const void* record) {
  uint32_t a;
  std::memcpy(&a, static_cast<const uint8_t*>(record) + kAddrByte, sizeof a);
  return ntohl(a);
}
// A host key has no mask; the tree's own mask records may be cut short
// after their last non-zero byte but have zeroes behind it.
uint32_t LenOf(const void* mask) {
  return mask == nullptr ? kHostLen : static_cast<uint32_t>(__builtin_popcount(AddrOf(mask)));
}

// The longest prefix shorter than len over prefix, by exact lookups of
// the lengths the table holds.
radix_node* CoverOf(radix_node_head* head, uint32_t prefix, uint32_t len, uint32_t* coverLen) {
  const GnrLpm* t = head->rnh_lpm;
  for (uint32_t l = len; l-- > 0;) {
    if (t->perLen[l] == 0) continue;
    radix_node* rn;
    if (GnrExactUsable(&t->exact)) {
      rn = GnrExactFind(&t->exact, prefix & MaskOf(l), l);
    } else {
      KeyRecord key = RecordOf(prefix & MaskOf(l)), mask = RecordOf(MaskOf(l));
      rn = rn_lookup(&key, &mask, head);
    }
    if (rn != nullptr && !(rn->rn_flags & RNF_ROOT)) {
      *coverLen = l;
      return rn;
    }
  }
  *coverLen = 0;
  return nullptr;
}

int AddLeaf(radix_node* rn, void* arg) {
  auto* t = static_cast<GnrLpm*>(arg);
  uint32_t len = LenOf(rn->rn_mask);
  return GnrLpmAdd(t, AddrOf(rn->rn_key) & MaskOf(len), len, rn) ? 0 : 1;
}

// Nothing half made is left: a table that cannot take every route is
// dropped and tried again at twice the size.
void GiveUp(GnrLpm* t) {
  GnrLpmDrop(t);
  t->buildAt = 2 * (t->routes > kLpmBuildRoutes ? t->routes : kLpmBuildRoutes);
}

void BuildFromTree(radix_node_head* head) {
  GnrLpm* t = head->rnh_lpm;
  if (!GnrLpmBuild(t) || rn_walktree(head, AddLeaf, t) != 0) GiveUp(t);
}

}  // namespace

int GnrLpmAttach(radix_node_head* head) {
  if (head->rnh_lpm != nullptr) return 1;
  head->rnh_lpm = GnrLpmCreate();
  return head->rnh_lpm != nullptr;
}

void GnrLpmDetach(radix_node_head* head) {
  if (head == nullptr) return;
  GnrLpmFree(head->rnh_lpm);
  head->rnh_lpm = nullptr;
}

radix_node* GnrLpmAddRoute(const void* key, const void* mask, radix_node_head* head, radix_node nodes[2]) {
  radix_node* rn = rn_addroute(key, mask, head, nodes);
  GnrLpm* t = head->rnh_lpm;
  if (rn == nullptr || t == nullptr) return rn;
  uint32_t len = LenOf(mask);
  t->routes++;
  t->perLen[len]++;
  if (GnrExactUsable(&t->exact) && !GnrExactPut(&t->exact, AddrOf(key) & MaskOf(len), len, rn)) {
    GnrExactClear(&t->exact);
    t->exact.off = true;
  }
  if (t->root != nullptr) {
    if (!GnrLpmAdd(t, AddrOf(key) & MaskOf(len), len, rn)) GiveUp(t);
  } else if (t->routes >= t->buildAt) {
    BuildFromTree(head);
  }
  return rn;
}

radix_node* GnrLpmDeleteRoute(const void* key, const void* mask, radix_node_head* head) {
  radix_node* rn = rn_delete(key, mask, head);
  GnrLpm* t = head->rnh_lpm;
  if (rn == nullptr || t == nullptr) return rn;
  uint32_t len = LenOf(mask);
  t->routes--;
  t->perLen[len]--;
  if (GnrExactUsable(&t->exact)) GnrExactErase(&t->exact, AddrOf(key) & MaskOf(len), len);
  if (t->routes == 0) {
    // An emptied table gives its memory back, and an index given up is
    // whole again.
    GnrLpmDrop(t);
    GnrExactClear(&t->exact);
    t->exact.off = false;
    t->buildAt = kLpmBuildRoutes;
  } else if (t->root != nullptr) {
    uint32_t coverLen = 0;
    uint32_t prefix = AddrOf(key) & MaskOf(len);
    radix_node* cover = CoverOf(head, prefix, len, &coverLen);
    GnrLpmRemove(t, prefix, len, rn, cover, coverLen);
  }
  return rn;
}

radix_node* GnrLpmFind(uint32_t addrNet, radix_node_head* head) {
  const GnrLpm* t = head->rnh_lpm;
  if (t != nullptr && t->root != nullptr) return GnrLpmMatch(t, ntohl(addrNet));
  KeyRecord key{sizeof(KeyRecord), {0, 0, 0}, addrNet};
  radix_node* rn = rn_match(&key, head);
  return rn == nullptr || (rn->rn_flags & RNF_ROOT) ? nullptr : rn;
}

radix_node* GnrLpmFindExact(uint32_t prefixNet, uint32_t len, radix_node_head* head) {
  const GnrLpm* t = head->rnh_lpm;
  if (t != nullptr && GnrExactUsable(&t->exact)) return GnrExactFind(&t->exact, ntohl(prefixNet), len);
  KeyRecord key{sizeof(KeyRecord), {0, 0, 0}, prefixNet}, mask = RecordOf(MaskOf(len));
  radix_node* rn = rn_lookup_exact(&key, &mask, head);
  return rn == nullptr || (rn->rn_flags & RNF_ROOT) ? nullptr : rn;
}
