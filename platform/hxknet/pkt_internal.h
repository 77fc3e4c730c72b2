// Inside of packets, shared by the packet sources of this library.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/container/static_vector.hpp>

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

// A packet's segments, the first two inside the packet record: every
// accessor reads the mapped segment, which would otherwise cost a second
// cache line (the vector's) on each frame. More spill to the heap, and the
// spill is kept while the packet is recycled.
class SegVec {
 public:
  static constexpr uint32_t kInline = 2;
  SegVec() = default;
  SegVec(const SegVec& o) { *this = o; }
  SegVec& operator=(const SegVec& o) {
    if (this == &o) return *this;
    n_ = 0;
    Reserve(o.n_);
    for (uint32_t i = 0; i < o.n_; ++i) data_[i] = o.data_[i];
    n_ = o.n_;
    return *this;
  }
  ~SegVec() {
    if (data_ != inline_) delete[] data_;
  }
  Seg* begin() { return data_; }
  Seg* end() { return data_ + n_; }
  const Seg* begin() const { return data_; }
  const Seg* end() const { return data_ + n_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  Seg& front() { return data_[0]; }
  const Seg& front() const { return data_[0]; }
  Seg& back() { return data_[n_ - 1]; }
  const Seg& back() const { return data_[n_ - 1]; }
  Seg& operator[](size_t i) { return data_[i]; }
  const Seg& operator[](size_t i) const { return data_[i]; }
  void push_back(const Seg& s) {
    if (n_ == cap_) [[unlikely]]
      Reserve(cap_ * 2);
    data_[n_++] = s;
  }
  void pop_back() { --n_; }
  void clear() { n_ = 0; }

 private:
  void Reserve(uint32_t want) {
    if (want <= cap_) return;
    Seg* more = new Seg[want];
    for (uint32_t i = 0; i < n_; ++i) more[i] = data_[i];
    if (data_ != inline_) delete[] data_;
    data_ = more;
    cap_ = want;
  }
  Seg* data_ = inline_;
  uint32_t n_ = 0;
  uint32_t cap_ = kInline;
  Seg inline_[kInline];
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

// A packet's header entries, held in the record up to the index's limit:
// a parse then never takes memory, and a recycled packet starts empty.
// Callers keep to the limit: the parse stops there and an insert past it is
// refused before it adds anything.
using HeaderEntries = boost::container::static_vector<hxk_PktHeaderEntry, HXK_PKT_HEADER_MAX_ENTRIES>;

// The packet's header index: entries parsed so far, and whether the parse
// reached its end.
struct HeaderIndex {
  HeaderEntries entries;
  bool complete = false;
};

}  // namespace hxk::net::internal

struct hxk_Pkt {
  hxk_Pkt* next = nullptr;
  const hxk_PktList* on_list = nullptr;
  uint32_t magic = hxk::net::internal::kLiveMagic;
  hxk::net::internal::SegVec segs;  // segs[0] is the mapped part; its offset is the headroom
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
  std::vector<hxk::net::internal::Attr> attrs;
  uint8_t* attr_arena = nullptr;  // kAttrArena bytes in the packet's own block
  uint32_t attr_arena_used = 0;
  // Last: a frame's few headers come first, the rest of the room stays cold.
  hxk::net::internal::HeaderIndex hdrs;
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
  if (p->segs.size() == 1) [[likely]]
    return p->segs.front().len;
  uint32_t n = 0;
  for (const auto& s : p->segs) n += s.len;
  return n;
}
// Cold and never inlined: an accessor's fast path then needs no frame.
[[gnu::cold, gnu::noinline]] bool ReportDead(const hxk_Pkt* p);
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
