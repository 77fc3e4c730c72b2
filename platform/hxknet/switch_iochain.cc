// IOChains: ranks, the elements on each port's chains, and the frame path
// (input and output) that runs them.
#include "platform/hxknet/switch_state.h"

#include "platform/hxknet/pkt_internal.h"

#include <thread>

namespace hxk::net {

namespace {

// The elements whose functions this thread is inside, innermost last.
thread_local std::vector<const hxk_IOChainElem*> tInside;

// Runs a chain's elements as snapshot from the port, resuming after `after`.
HXK_ReturnStatus RunElems(hxk_PortID port, const std::vector<ElemPtr>& elems, hxk_IOChainHandle after,
                          hxk_PktList* list) {
  size_t start = 0;
  if (after != nullptr) {
    auto it = std::find_if(elems.begin(), elems.end(), [&](const ElemPtr& e) { return e.get() == after; });
    if (it == elems.end()) return HXK_NOT_FOUND;
    start = static_cast<size_t>(it - elems.begin()) + 1;
  }
  for (size_t i = start; i < elems.size() && list->count != 0; ++i) {
    hxk_IOChainElem* e = elems[i].get();
    // Counted in before the removal mark is read: a remover either sees
    // this frame inside or this frame sees the mark (both sequentially
    // consistent), so no frame reaches a function whose data was freed.
    e->running.fetch_add(1);
    if (e->removed.load()) {
      e->running.fetch_sub(1);
      continue;  // as if the snapshot had been taken after the removal
    }
    tInside.push_back(e);
    HXK_ReturnStatus st = e->fn(e, port, list, e->priv);
    tInside.pop_back();
    e->running.fetch_sub(1);
    if (st != HXK_OK) {
      hxk_PktListReleaseAllPkts(list);
      return st;
    }
  }
  return HXK_OK;
}

// Handles are never dereferenced before they are found on a port: a removed
// element's handle must fail, not touch freed memory.
ElemPtr* FindElem(hxk_IOChainHandle h, std::vector<ElemPtr>** chain) {
  for (auto& [id, p] : S().ports)
    for (auto& c : p->chains)
      for (auto& e : c)
        if (e.get() == h) {
          if (chain) *chain = &c;
          return &e;
        }
  return nullptr;
}

// A batch let in from its port: each frame told its source in the one walk
// that also sums the batch's bytes.
uint64_t StampSource(hxk_PktList* list, hxk_PortID port) {
  uint64_t bytes = 0;
  for (hxk_Pkt* p = list->head; p != nullptr; p = p->next) {
    if (internal::Alive(p)) p->src_port = port;
    bytes += internal::FrameLen(p);
  }
  return bytes;
}

}  // namespace

void QuiesceElem(hxk_IOChainElem* e) {
  e->removed.store(true);
  const auto own = static_cast<uint32_t>(std::count(tInside.begin(), tInside.end(), e));
  while (e->running.load() > own) std::this_thread::yield();
}

std::vector<std::string> Switch::RankOrder() {
  std::lock_guard<std::mutex> g(S().mu);
  std::vector<std::string> out;
  for (auto& r : S().ranks) out.push_back(r.name);
  return out;
}

void Switch::RefuseIOChainElement(const std::string& name, bool refuse) {
  std::lock_guard<std::mutex> g(S().mu);
  if (refuse) S().refused_elements.insert(name);
  else S().refused_elements.erase(name);
}

uint32_t ChainLength(hxk_PortID port, uint32_t chain) {
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  return p && chain < 2 ? static_cast<uint32_t>(p->chains[chain].size()) : 0;
}

uint64_t ChainDropped(hxk_PortID port, uint32_t chain) {
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  uint64_t n = 0;
  if (p && chain < 2)
    for (auto& e : p->chains[chain]) n += e->stats[HXK_IOCHAIN_STAT_DROPPED].load();
  return n;
}

}  // namespace hxk::net

using namespace hxk::net;

extern "C" {

HXK_ReturnStatus hxk_IOChainRankCreate(const char* name, const char* relativeTo, uint32_t relation) {
  if (name == nullptr || *name == '\0' || relativeTo == nullptr || relation > HXK_IOCHAIN_RANK_AFTER)
    return HXK_BAD_PARAM;
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.RankIndex(name) >= 0) return HXK_EXISTS;
  int ref = s.RankIndex(relativeTo);
  if (ref < 0) return HXK_NOT_FOUND;
  if (relation == HXK_IOCHAIN_RANK_BEFORE) {
    s.ranks.insert(s.ranks.begin() + ref, Rank{name, "", false});
    return HXK_OK;
  }
  size_t pos = static_cast<size_t>(ref) + 1;
  while (pos < s.ranks.size() && s.DescendsFrom(s.ranks[pos], relativeTo)) ++pos;
  s.ranks.insert(s.ranks.begin() + static_cast<long>(pos), Rank{name, relativeTo, false});
  return HXK_OK;
}

HXK_ReturnStatus hxk_IOChainRankDestroy(const char* name) {
  if (name == nullptr) return HXK_BAD_PARAM;
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  int i = s.RankIndex(name);
  if (i < 0) return HXK_NOT_FOUND;
  if (s.ranks[i].base) return HXK_NOT_SUPPORTED;
  for (auto& [id, p] : s.ports)
    for (auto& c : p->chains)
      for (auto& e : c)
        if (e->rank == name) return HXK_BUSY;
  std::string parent = s.ranks[i].parent;
  for (auto& r : s.ranks)
    if (r.parent == name) r.parent = parent;
  s.ranks.erase(s.ranks.begin() + i);
  return HXK_OK;
}

HXK_ReturnStatus hxk_IOChainInsert(const hxk_IOChainInsertProps* props, hxk_IOChainHandle* out) {
  if (props == nullptr || out == nullptr || props->fn == nullptr || props->rank == nullptr ||
      props->chain > HXK_IOCHAIN_OUTPUT)
    return HXK_BAD_PARAM;
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  PortRec* p = s.Port(props->portID);
  if (p == nullptr) return HXK_NOT_FOUND;
  if (s.RankIndex(props->rank) < 0) return HXK_NOT_FOUND;
  if (props->name && s.refused_elements.count(props->name)) return HXK_NO_RESOURCES;
  auto e = std::make_shared<hxk_IOChainElem>();
  e->module = props->moduleID;
  e->port = props->portID;
  e->chain = props->chain;
  e->name = props->name ? props->name : "";
  e->rank = props->rank;
  e->seq = s.next_seq++;
  e->fn = props->fn;
  e->pre_remove = props->preRemove;
  e->priv = props->priv;
  auto& chain = p->chains[props->chain];
  int rank = s.RankIndex(e->rank);
  chain.insert(std::find_if(chain.begin(), chain.end(),
                            [&](const ElemPtr& x) { return s.RankIndex(x->rank) > rank; }),
               e);
  Publish(p);
  *out = e.get();
  return HXK_OK;
}

HXK_ReturnStatus hxk_IOChainRemove(hxk_IOChainHandle elem) {
  if (elem == nullptr) return HXK_BAD_PARAM;
  ElemPtr keep;
  {
    std::lock_guard<std::mutex> g(S().mu);
    std::vector<ElemPtr>* chain = nullptr;
    ElemPtr* found = FindElem(elem, &chain);
    if (found == nullptr) return HXK_NOT_FOUND;
    keep = *found;
    chain->erase(chain->begin() + (found - chain->data()));
    if (PortRec* p = S().Port(keep->port)) Publish(p);
  }
  QuiesceElem(keep.get());
  if (keep->pre_remove) keep->pre_remove(keep.get(), keep->port, keep->priv);
  return HXK_OK;
}

HXK_ReturnStatus hxk_IOChainSetHeadroomLen(hxk_IOChainHandle elem, uint32_t bytes) {
  if (elem == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  if (FindElem(elem, nullptr) == nullptr) return HXK_NOT_FOUND;
  elem->headroom = bytes;
  return HXK_OK;
}

HXK_ReturnStatus hxk_IOChainSetMinPktMappedLen(hxk_IOChainHandle elem, uint32_t bytes) {
  if (elem == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  if (FindElem(elem, nullptr) == nullptr) return HXK_NOT_FOUND;
  elem->min_mapped = bytes;
  return HXK_OK;
}

void hxk_IOChainStatInc(hxk_IOChainHandle elem, uint32_t counter, uint64_t count) {
  if (elem != nullptr && counter < 4) elem->stats[counter] += count;
}

uint32_t hxk_PortHeadroomLenGet(hxk_PortID port) {
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return 0;
  uint32_t h = 0;
  for (auto& c : p->chains)
    for (auto& e : c) h = std::max(h, e->headroom);
  return h;
}

static HXK_ReturnStatus Input(hxk_PortID port, hxk_IOChainHandle after, hxk_PktList* list, bool pastFilter = false) {
  if (list == nullptr) return HXK_BAD_PARAM;
  // The view keeps the portset and the port's class record for as long as
  // the batch is inside.
  const ViewPtr v = FindView(port);
  if (!v) {
    hxk_PktListReleaseAllPkts(list);
    return HXK_NOT_FOUND;
  }
  PortExtra* const rec = v->cls.get();
  if (cls::ClassBlocked(rec) || v->blocked) {
    cls::CountDropped(rec, HXK_PORT_DIR_INPUT, hxk_PktListGetCount(list));
    hxk_PktListReleaseAllPkts(list);
    return HXK_OK;
  }
  hxk_Portset* ps = v->ps;
  const cls::InputSection section;
  // An input let in is counted before its chain, after the offload's strip
  // when that is to change its bytes first.
  DispatchCounters& counters = *v->counters;
  const bool stripFirst = after == nullptr && v->offload;
  if (after == nullptr) {
    const uint64_t bytes = StampSource(list, port);
    if (!stripFirst) {
      counters.pkts[HXK_PORT_DIR_INPUT] += list->count;
      counters.bytes[HXK_PORT_DIR_INPUT] += bytes;
    }
    if (v->offload) cls::VlanStrip(list);
  } else {
    counters.pkts[HXK_PORT_DIR_INPUT] += list->count;
    counters.bytes[HXK_PORT_DIR_INPUT] += hxk_PktListSizeInBytes(list);
  }
  if (stripFirst) {
    counters.pkts[HXK_PORT_DIR_INPUT] += list->count;
    counters.bytes[HXK_PORT_DIR_INPUT] += hxk_PktListSizeInBytes(list);
  }
  // The vNIC's transmit filter sees what it sent before any element does.
  if (after == nullptr && !pastFilter && v->pktfil) {
    PktfilRun(*v->pktfil, list, HXK_PKTFIL_DIR_TO_SWITCH);
    if (list->count == 0) return HXK_OK;
  }
  cls::CountChain(rec, HXK_IOCHAIN_INPUT, hxk_PktListGetCount(list));
  HXK_ReturnStatus st = RunElems(port, v->chains[HXK_IOCHAIN_INPUT], after, list);
  if (st != HXK_OK) {
    hxk_PktListReleaseAllPkts(list);
    return st;
  }
  cls::Count(rec, HXK_PORT_DIR_INPUT, list);
  if (list->count != 0 && !cls::Dispatch(ps, port, list) && ps->dispatch) ps->dispatch(port, list);
  hxk_PktListReleaseAllPkts(list);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortInput(hxk_PortID port, hxk_PktList* list) { return Input(port, nullptr, list); }

HXK_ReturnStatus hxk_PortInputFrom(hxk_PortID port, hxk_IOChainHandle after, hxk_PktList* list,
                                   uint32_t flags) {
  (void)flags;
  if (after == nullptr) return HXK_BAD_PARAM;
  return Input(port, after, list);
}

static void ToBackend(const PathView& v, hxk_PortID port, hxk_PktList* list) {
  if (list->count == 0) return;
  cls::Count(v.cls.get(), HXK_PORT_DIR_OUTPUT, list);
  if (v.offload) cls::VlanInsert(list);
  // What the NIC completes is for the wire: a port without a back end
  // puts nothing on one.
  if (v.backend) {
    CompleteOffloads(list);
    v.backend->Write(port, list);
  }
}

// The port's view, or null with the list released: gone, or blocked.
static ViewPtr OutputView(hxk_PortID port, hxk_PktList* list, HXK_ReturnStatus* st) {
  ViewPtr v = FindView(port);
  *st = v ? HXK_OK : HXK_NOT_FOUND;
  if (v && (cls::ClassBlocked(v->cls.get()) || v->blocked)) {
    cls::CountDropped(v->cls.get(), HXK_PORT_DIR_OUTPUT, hxk_PktListGetCount(list));
    v = nullptr;
  }
  if (!v) hxk_PktListReleaseAllPkts(list);
  return v;
}

static HXK_ReturnStatus Output(hxk_PortID port, hxk_IOChainHandle after, hxk_PktList* list, uint32_t flag) {
  if (list == nullptr || flag > 1) return HXK_BAD_PARAM;
  hxk_PktList mine;
  hxk_PktListInit(&mine);
  if (flag == 1) {
    hxk_PktListAppend(&mine, list);
  } else if (hxk_PktListClone(&mine, list, 0) != HXK_OK) {
    return HXK_NO_MEMORY;
  }
  // Worlds and timers send from outside any input, which a port's removal
  // does not wait for: what is counted here is reached through the view.
  HXK_ReturnStatus st;
  const ViewPtr v = OutputView(port, &mine, &st);
  if (!v) return st;
  cls::CountChain(v->cls.get(), HXK_IOCHAIN_OUTPUT, hxk_PktListGetCount(&mine));
  st = RunElems(port, v->chains[HXK_IOCHAIN_OUTPUT], after, &mine);
  if (st == HXK_NOT_FOUND && after != nullptr) {
    hxk_PktListReleaseAllPkts(&mine);
    return HXK_NOT_FOUND;
  }
  if (st == HXK_OK) {
    // The vNIC's receive filter sees what the chain let through, last.
    if (mine.count != 0 && v->pktfil) PktfilRun(*v->pktfil, &mine, HXK_PKTFIL_DIR_TO_VNIC);
    ToBackend(*v, port, &mine);
  }
  hxk_PktListReleaseAllPkts(&mine);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortOutput(hxk_PortID port, hxk_PktList* list, uint32_t flag) {
  return Output(port, nullptr, list, flag);
}

HXK_ReturnStatus hxk_PortOutputFrom(hxk_PortID port, hxk_IOChainHandle after, hxk_PktList* list, uint32_t last,
                                    uint32_t flags) {
  (void)flags;
  if (after == nullptr) return HXK_BAD_PARAM;
  return Output(port, after, list, last ? 1 : 0);
}

}  // extern "C"

namespace hxk::net {

HXK_ReturnStatus ResumeInput(hxk_PortID port, hxk_PktList* list) { return Input(port, nullptr, list, true); }

HXK_ReturnStatus ResumeOutput(hxk_PortID port, hxk_PktList* list) {
  HXK_ReturnStatus st;
  const ViewPtr v = OutputView(port, list, &st);
  if (!v) return st;
  ToBackend(*v, port, list);
  hxk_PktListReleaseAllPkts(list);
  return HXK_OK;
}

}  // namespace hxk::net
