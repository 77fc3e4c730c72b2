// Inside of packets, shared by the packet sources of this library.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "hxk/pkt.h"

namespace hxk::net::internal {

struct Buf {
  std::atomic<int> refs{1};
  uint32_t cap = 0;
  uint8_t* data = nullptr;
  uint64_t hash = 0;  // content when it became shared (debug mode)
  bool hashed = false;
};

struct Seg {
  Buf* buf;
  uint32_t off;
  uint32_t len;
};

struct Attr {
  hxk_PktAttrHandle handle;
  std::vector<uint8_t> bytes;
};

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
  hxk::net::internal::HeaderIndex hdrs;
  std::vector<hxk::net::internal::Attr> attrs;
};

namespace hxk::net::internal {

hxk_Pkt* NewPkt();
Buf* NewBuf(uint32_t cap);
void CopyMeta(const hxk_Pkt* from, hxk_Pkt* to);
uint32_t FrameLen(const hxk_Pkt* p);
bool Alive(const hxk_Pkt* p);
void CopyOut(const hxk_Pkt* p, uint32_t offset, uint32_t len, uint8_t* dst);
// A new single-segment packet holding the first len bytes of p.
hxk_Pkt* Flat(const hxk_Pkt* p, uint32_t len, uint32_t headroom, uint32_t tailroom);
hxk_Pkt* Partial(const hxk_Pkt* p, uint32_t len, uint32_t headroom);
// Whether the first n bytes are mapped and in a buffer no one else holds.
bool PrivateMapped(const hxk_Pkt* p, uint32_t n);

}  // namespace hxk::net::internal
