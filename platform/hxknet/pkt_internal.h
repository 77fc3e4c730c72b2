// Inside of packets, shared by the packet sources of this library.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "hxk/pkt.h"

namespace hxk::net::internal {

// A buffer and its bytes are one block; small ones are recycled per thread.
struct Buf {
  std::atomic<int> refs{1};
  uint32_t cap = 0;  // bytes the packet may use, whatever the block holds
  uint8_t* data = nullptr;
  uint64_t hash = 0;  // content when it became shared (debug mode)
  bool hashed = false;
  bool pooled = false;
};

struct Seg {
  Buf* buf;
  uint32_t off;
  uint32_t len;
};

// An attribute's bytes lie in the packet's arena, or in a block of their
// own when the arena is full; either way they never move while set.
struct Attr {
  hxk_PktAttrHandle handle;
  uint8_t* data;
  uint32_t size;
  bool own;  // data is a block of its own
};
constexpr uint32_t kAttrArena = 512;

constexpr uint32_t kLiveMagic = 0x504b5421;  // "PKT!"
constexpr uint32_t kDeadMagic = 0xdeadbeef;

// The packet's header index: entries parsed so far, and whether the parse
// reached its end.
struct HeaderIndex {
  std::vector<hxk_PktHeaderEntry> entries;
  bool complete = false;
};

}  // namespace hxk::net::internal

struct hxk_Pkt {
  hxk_Pkt* next = nullptr;
  const hxk_PktList* on_list = nullptr;
  uint32_t magic = hxk::net::internal::kLiveMagic;
  std::vector<hxk::net::internal::Seg> segs;  // segs[0] is the mapped part; its offset is the headroom
  hxk_PortID src_port = 0;
  hxk_PortID completion_port = 0;
  uint16_t vlan = HXK_VLAN_NONE;
  uint8_t priority = 0;
  bool vni_set = false;
  uint32_t vni = 0;
  uint32_t res_pool_tag = 0;
  bool must_csum = false;
  bool large_tcp = false;
  uint32_t mss = 0;
  bool inner_offload = false;
  bool must_outer_csum = false;
  bool csum_vfd = false;
  bool encap_csum_vfd = false;
  hxk::net::internal::HeaderIndex hdrs;
  std::vector<hxk::net::internal::Attr> attrs;
  uint8_t* attr_arena = nullptr;  // kAttrArena bytes in the packet's own block
  uint32_t attr_arena_used = 0;
};

namespace hxk::net::internal {

hxk_Pkt* NewPkt();
// A buffer of cap bytes, zeroed unless the caller fills it.
Buf* NewBuf(uint32_t cap, bool zero = true);
// Ends a packet whose segments are already let go.
void FreePkt(hxk_Pkt* p);
// A new attribute of size bytes, not yet zeroed.
Attr* AddAttr(hxk_Pkt* p, hxk_PktAttrHandle handle, uint32_t size);
void CopyMeta(const hxk_Pkt* from, hxk_Pkt* to);
// Every accessor asks these first: inline, the fault report out of line.
inline uint32_t FrameLen(const hxk_Pkt* p) {
  uint32_t n = 0;
  for (const auto& s : p->segs) n += s.len;
  return n;
}
bool ReportDead(const hxk_Pkt* p);
inline bool Alive(const hxk_Pkt* p) {
  if (p == nullptr) return false;
  if (p->magic != kLiveMagic) [[unlikely]] return ReportDead(p);
  return true;
}
void CopyOut(const hxk_Pkt* p, uint32_t offset, uint32_t len, uint8_t* dst);
// A new single-segment packet holding the first len bytes of p.
hxk_Pkt* Flat(const hxk_Pkt* p, uint32_t len, uint32_t headroom, uint32_t tailroom);
hxk_Pkt* Partial(const hxk_Pkt* p, uint32_t len, uint32_t headroom);
// Whether the first n bytes are mapped and in a buffer no one else holds.
bool PrivateMapped(const hxk_Pkt* p, uint32_t n);

}  // namespace hxk::net::internal
