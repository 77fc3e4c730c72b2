// The switch's running mirror state: per portset the registry of applied
// sessions and the promiscuous session, per port its light sessions (what
// the datapath copies for) and its attachment to the registry.
//
// Concurrency contract: configuration (property updates, port enable and
// disable) runs one call at a time per portset and alone changes this
// state. The datapath reads it on every CPU at once, inside the core's read
// section, without locks. Everything it reads is an immutable snapshot
// published through an atomic pointer (store-release after the snapshot is
// complete); a replaced snapshot, and a light session no list holds any
// more, are freed after a grace period. Counters are relaxed atomics.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "vs_mirror_session.h"
#include "vswitch_int.h"

namespace ozn::vswitch::mirror {

enum LightStat { kPktCnt = 0, kPktFailCnt, kMirroredPkts, kDiscardedPkts, kFailedPkts };

struct LightDsts {
  std::vector<MirrorEntity> e;
};

// What the datapath reads of every session of a batch comes first, within
// the first cache line of the session, so that passing over one whose
// rules pass nothing touches that line alone; the names, read only for log
// lines and queries, come last.
struct alignas(64) LightSession {
  // Null when there are none: the datapath passes over a session by the
  // pointer alone, without reading the list.
  std::atomic<const LightDsts*> dsts{nullptr};
  // What the rules' decisions depend on, as bytes: sessions with equal keys
  // decide alike, and share the one key object (SharedRulesKey), so the
  // datapath compares pointers. Null for a session without rules.
  std::shared_ptr<const std::string> rulesKey;
  uint32_t type = 0;
  SessionConfig cfg{};
  std::vector<MirrorFilterRule> rules;
  uint8_t refCount = 1;  // lists holding it; configuration side only
  std::atomic<uint64_t> stats[5] = {};
  std::atomic<uint64_t> erspanSeqTotal{0};
  char sid[33] = {};
  char dname[82] = {};
  ~LightSession() { delete dsts.load(); }
};

using LightList = std::vector<LightSession*>;  // never changed once published

// Frees `fn(p)` after every reader that may still see `p` has left.
void Defer(void (*fn)(void*), void* p);
template <class T>
void DeferDelete(const T* p) {
  if (p) Defer([](void* x) { delete static_cast<const T*>(x); }, const_cast<T*>(p));
}

}  // namespace ozn::vswitch::mirror

struct MirrorPortState {
  // The registry sessions the port's property names (mirrorPortSessionList).
  std::vector<ozn::vswitch::mirror::MirrorSession*> sessions;
  // 0 sourceIn, 1 sourceOut; null when empty.
  std::atomic<const ozn::vswitch::mirror::LightList*> lists[2] = {};
  std::atomic<uint64_t> sampleCount[2] = {};
  std::atomic<ozn::vswitch::mirror::EHTElem*> entity{nullptr};
  std::atomic<hxk_IOChainHandle> inIoc{nullptr}, outIoc{nullptr}, noNormalIoc{nullptr};
  // A destination of a session that carries no normal traffic.
  std::atomic<bool> noNormalDst{false};
  bool promiscDst = false;
};

struct MirrorPsState {
  ozn::vswitch::mirror::Registry reg;
  hxk_Portset* ps = nullptr;
  VSwitch* vs = nullptr;
  ozn::vswitch::mirror::LightSession* promisc = nullptr;
  std::atomic<const std::vector<uint32_t>*> promiscDsts{nullptr};  // port numbers
  // What the datapath reads of reg.rspanDstList; its entries carry the
  // type 3 statistics.
  std::atomic<std::vector<ozn::vswitch::mirror::RspanDstSession>*> rspan{nullptr};
};

namespace ozn::vswitch::mirror {
MirrorPortState* PortState(VSwitchPortData* port);  // made on first use (configuration side)
MirrorPsState* PsState(VSwitch* vs);
bool StatsOn();
// Delivery (vs_mirror_dispatch.cc).
HXK_ReturnStatus MirrorToPorts(MirrorPsState* m, uint32_t src, LightSession* s, const std::vector<MirrorEntity>* dsts,
                               const std::vector<uint32_t>* portDsts, hxk_PktList* copies);
HXK_ReturnStatus MirrorToUplink(MirrorPsState* m, VSwitchPortData* port, LightSession* s, hxk_PktList* copies);
HXK_ReturnStatus MirrorDoDispatch(MirrorPsState* m, VSwitchPortData* port, hxk_PktList* list, int direction);
// Mirror_PktIsMirrored and Mirror_PktSetMirrorAttr, inline: the first is
// asked of every frame a session sees, the second of every copy.
inline bool PktIsMirrored(hxk_Pkt* p) {
  hxk_uint64 v = 0;
  return ozn_PktGetGeneveHeaderInline(p, &v) == HXK_OK && IsMirrorMarkValue(v);
}
inline HXK_ReturnStatus PktSetMirrorAttr(hxk_Pkt* p, const uint8_t* mac) {
  return ozn_PktSetGeneveHeaderDataInline(p, MirrorMarkValue(mac));
}
}  // namespace ozn::vswitch::mirror
