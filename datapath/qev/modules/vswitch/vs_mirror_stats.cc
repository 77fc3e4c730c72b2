// What the device reads of mirroring: the promiscuous session's active
// destinations, the session IDs and a session's counters. Callers hold the
// switch and are inside the core's read section, so every snapshot read here
// outlives the call.
#include <cstdio>

#include "vs_mirror_port.h"

using namespace ozn::vswitch::mirror;

namespace {

uint64_t Load(const uint64_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

void Add(VSZVMirrorSessionStats* r, const std::atomic<uint64_t>* s) {
  r->mirrorPktCnt += s[kPktCnt].load(std::memory_order_relaxed);
  r->mirrorPktFailCnt += s[kPktFailCnt].load(std::memory_order_relaxed);
  r->mirroredPkts += s[kMirroredPkts].load(std::memory_order_relaxed);
  r->discardedPkts += s[kDiscardedPkts].load(std::memory_order_relaxed);
  r->failedPkts += s[kFailedPkts].load(std::memory_order_relaxed);
}

struct StatsWalk {
  const char* sid;
  bool in, out;
  VSZVMirrorSessionStats* r;
};

void AddList(const LightList* l, const char* sid, bool onlyOneList, VSZVMirrorSessionStats* r) {
  if (l == nullptr) return;
  for (const LightSession* s : *l)
    if (std::strncmp(s->sid, sid, 32) == 0 && (!onlyOneList || s->refCount == 1)) Add(r, s->stats);
}

HXK_ReturnStatus CharDevGetPortMirrorSessionStatsCB(hxk_Portset*, hxk_PortID portID, void* data) {
  auto* w = static_cast<StatsWalk*>(data);
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) {
    VS_LOGST_AS("CharDevGetPortMirrorSessionStatsCB", 2, HXK_NOT_FOUND, "Could not get port data for port %#x",
                portID);
    return HXK_NOT_FOUND;
  }
  const MirrorPortState* mp = port->mirror.load(std::memory_order_acquire);
  if (mp == nullptr) return HXK_OK;
  if (w->in) AddList(mp->lists[0].load(std::memory_order_acquire), w->sid, false, w->r);
  // A light session in both lists is counted with the ingress one.
  if (w->out) AddList(mp->lists[1].load(std::memory_order_acquire), w->sid, true, w->r);
  return HXK_OK;
}

}  // namespace

uint32_t Mirror_PromiscActiveDsts(VSwitch* vs, uint32_t* out, uint32_t room) {
  MirrorPsState* m = PsState(vs);
  const std::vector<uint32_t>* d = m ? m->promiscDsts.load(std::memory_order_acquire) : nullptr;
  if (d == nullptr) return 0;
  for (uint32_t i = 0; i < room && i < d->size(); ++i) out[i] = (*d)[i];
  return static_cast<uint32_t>(d->size());
}

uint32_t Mirror_SessionIDs(VSwitch* vs, char (*out)[32], uint32_t room) {
  MirrorPsState* m = PsState(vs);
  const uint32_t total = 1 + (m ? static_cast<uint32_t>(m->reg.sessions.size()) : 0);
  for (uint32_t i = 0; i < room && i < total; ++i) {
    const char* sid = i == 0 ? (m && m->promisc ? m->promisc->sid : "") : m->reg.sessions[i - 1]->sid;
    std::memcpy(out[i], sid, strnlen(sid, 32));  // the 32-byte field, zero-filled by the caller
  }
  return total;
}

HXK_ReturnStatus Mirror_SessionStats(VSwitch* vs, hxk_Portset* ps, const char* sid, VSZVMirrorSessionStats* r) {
  *r = {};
  MirrorPsState* m = PsState(vs);
  if (m == nullptr) return HXK_NOT_FOUND;
  if (m->promisc && std::strncmp(sid, m->promisc->sid, 32) == 0) {
    Add(r, m->promisc->stats);
    std::snprintf(r->name, sizeof r->name, "%.80s", m->promisc->dname);
    return HXK_OK;
  }
  const MirrorSession* s = nullptr;
  for (const MirrorSession* c : m->reg.sessions)
    if (std::strncmp(c->sid, sid, 32) == 0) {
      s = c;
      break;
    }
  if (s == nullptr) return HXK_NOT_FOUND;
  if (s->type == 3) {
    if (const auto* l = m->rspan.load(std::memory_order_acquire)) {
      for (const RspanDstSession& e : *l) {
        if (std::strncmp(e.sid, sid, 32) != 0) continue;
        r->mirrorPktCnt = Load(e.stats[kPktCnt]);
        r->mirrorPktFailCnt = Load(e.stats[kPktFailCnt]);
        r->mirroredPkts = Load(e.stats[kMirroredPkts]);
        r->discardedPkts = Load(e.stats[kDiscardedPkts]);
        r->failedPkts = Load(e.stats[kFailedPkts]);
        break;
      }
    }
  } else {
    StatsWalk w{s->sid, !s->roles[1].empty(), !s->roles[2].empty(), r};
    // A port without its data ends the walk; what was summed is still the answer.
    hxk_PortsetForAllPorts(ps, CharDevGetPortMirrorSessionStatsCB, &w);
  }
  std::snprintf(r->name, sizeof r->name, "%.80s", s->dname);
  return HXK_OK;
}
