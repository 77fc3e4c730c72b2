/*
 * Runs a port's traffic through the packet filter in both directions and counts what passes and
 * what is dropped. Attaching inserts one element on the port's input chain and one on its output
 * chain; both hand packets to PFFilterPacket with the given glue, or only count them when pass_all
 * is set. The counters are atomic and can be read until LumoTestElementDetach frees the object.
 * The glue is borrowed and not freed here, so it has to outlive the attachment.
 */
#include "lumo_test_element.h"

#include <atomic>
#include <new>

#include "lumo_pf/pf_glue.h"
#include "lumo_pf/pfvar.h"

namespace lumo {

struct LumoTestElement {
  pf_filter_glue* glue;
  bool pass_all;
  hxk_IOChainHandle chain[2];
  std::atomic<uint64_t> passed[2];
  std::atomic<uint64_t> dropped[2];
};

namespace {

// Chain 0 carries what the VM sends (OUT), chain 1 what it receives (IN).
template <int kChain>
HXK_ReturnStatus Filter(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  auto* e = static_cast<LumoTestElement*>(priv);
  constexpr int kDir = kChain == HXK_IOCHAIN_INPUT ? PF_OUT : PF_IN;
  // Counter slots follow the PF direction, not the chain index: packets of chain 0 are counted in
  // slot 1.
  constexpr int kSlot = kDir == PF_OUT ? 1 : 0;
  if (e->pass_all) {
    e->passed[kSlot] += hxk_PktListGetCount(list);
    return HXK_OK;
  }
  hxk_PktList kept;
  hxk_PktListInit(&kept);
  // Each filter call gives one verdict, so every packet goes in a list of its own. The loop
  // empties the caller's list, and the kept packets then go back into it in order.
  while (!hxk_PktListIsEmpty(list)) {
    hxk_PktList one;
    hxk_PktListInit(&one);
    hxk_PktListAppendPkt(&one, hxk_PktListPopFirstPkt(list));
    lumo_pkt_result result{};
    lumo_flow_record flow{};
    HXK_ReturnStatus st = PFFilterPacket(e->glue, &one, kDir, 0, &result, 0, &flow);
    if (st == HXK_OK && result.disposition == PF_DISP_PASS) {
      hxk_PktListAppend(&kept, &one);
      e->passed[kSlot]++;
    } else {
      // Rejects would answer with a reset or a challenge ACK; this stand-in
      // only drops.
      hxk_PktListReleaseAllPkts(&one);
      e->dropped[kSlot]++;
    }
  }
  hxk_PktListAppend(list, &kept);
  return HXK_OK;
}

// The port may go first: its elements go with it.
void Gone(hxk_IOChainHandle self, hxk_PortID, void* priv) {
  auto* e = static_cast<LumoTestElement*>(priv);
  // A cleared handle keeps LumoTestElementDetach from removing an element that is already gone.
  for (auto& c : e->chain) {
    if (c == self) c = nullptr;
  }
}

}  // namespace

LumoTestElement* LumoTestElementAttach(hxk_PortID port, pf_filter_glue* glue, bool pass_all) {
  auto* e = new (std::nothrow) LumoTestElement{};
  if (!e) return nullptr;
  e->glue = glue;
  e->pass_all = pass_all;
  hxk_IOChainInsertProps in{0, port, "lumo-test-out", HXK_IOCHAIN_INPUT, 0, "PRE_FILTER", Filter<HXK_IOCHAIN_INPUT>,
                            Gone, e};
  hxk_IOChainInsertProps out{0, port, "lumo-test-in", HXK_IOCHAIN_OUTPUT, 0, "PRE_FILTER", Filter<HXK_IOCHAIN_OUTPUT>,
                             Gone, e};
  if (hxk_IOChainInsert(&in, &e->chain[0]) != HXK_OK) {
    delete e;
    return nullptr;
  }
  if (hxk_IOChainInsert(&out, &e->chain[1]) != HXK_OK) {
    // Chain 0 is already inserted, so a plain delete would leave it running on freed memory.
    LumoTestElementDetach(e);
    return nullptr;
  }
  return e;
}

void LumoTestElementDetach(LumoTestElement* e) {
  if (!e) return;
  for (hxk_IOChainHandle c : e->chain) {
    if (c) hxk_IOChainRemove(c);
  }
  delete e;
}

LumoTestElementCounters LumoTestElementCounts(const LumoTestElement* e) {
  LumoTestElementCounters c{};
  for (int i = 0; i < 2; ++i) {
    c.passed[i] = e->passed[i].load();
    c.dropped[i] = e->dropped[i].load();
  }
  return c;
}

}  // namespace lumo
