// The engine's side of a service-insertion filter: its classifier slots,
// and the connection callbacks that choose a connection's path when it is
// made, apply what the classifier decides when it is used and drop its
// pending programming when it goes.
#include <cstring>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_pf/pfvar.h"
#include "lumo_si_class.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

// Null stands for a filter with no classifier attached, either because the interface has no glue
// or because no slots were made. The callbacks below test for it before they touch a connection.
PelixClassifierSlots* SlotsOf(pfi_kif* kif) {
  auto* g = static_cast<pf_filter_glue*>(kif->drop_report_ctx);
  return g ? g->pelix : nullptr;
}

// A view of the engine's own bytes, not a copy: what Apply and Select write through it is what the
// next callback reads.
LumoSIState* StateOf(uint8_t* svcPath) { return reinterpret_cast<LumoSIState*>(svcPath); }

// The verdict a connection's state gives now; a decision is kept (kind 2).
uint8_t Apply(PelixClassifierSlots* slots, LumoSIState* st, int dir) {
  switch (st->kind) {
    case kSiStateNoChain:
      hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Glue: invalid LUMO SI state, defaulting to PF_PASS\n");
      st->kind = kSiStateDecided;
      st->failureAction = kSiActionAllow;
      return PF_PASS;
    case kSiStateNoPath:
      // The failure action was settled when the path was chosen, so marking the state decided is
      // enough for later packets to take the default branch.
      st->kind = kSiStateDecided;
      return st->failureAction == kSiActionAllow ? PF_PASS : PF_DROP;
    case kSiStatePath: {
      uint32_t d = slots->instance ? LUMOPelixClassifierFlowUse(slots->instance, st, dir) : 0;
      if (d == 0) return PF_PBR;
      // The decision has to be kept here because LUMOPelixClassifierFlowUse removes a programmed
      // entry as it reads it; asked again, it would answer 0 and the connection would return to
      // its chain. Action 1 is stored as allow, and another nonzero value, such as 2 or 3, as
      // drop.
      st->kind = kSiStateDecided;
      st->failureAction = d == kSiActionAllow ? kSiActionAllow : kSiActionDrop;
      return d == kSiActionAllow ? PF_PASS : PF_DROP;
    }
    default:
      return st->failureAction == kSiActionAllow ? PF_PASS : PF_DROP;
  }
}

void Select(PelixClassifierSlots* slots, pf_rule* r, int dir, LumoSIState* st, uint32_t* counter) {
  if (LUMOPelixClassifierSelectPath(r->pbr_param, r->pbr_param2, dir, st, counter, slots->instance) != HXK_OK) {
    hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Glue: path selection failed for policy 0x%lx-0x%lx\n",
                 (unsigned long)r->pbr_param2, (unsigned long)r->pbr_param);
  }
}

void LUMOPelixPFStateCreation(pfi_kif* kif, pf_state* s) {
  PelixClassifierSlots* slots = SlotsOf(kif);
  if (!slots || !s->rule || s->rule->action != PF_PBR) return;
  Select(slots, s->rule, s->direction, StateOf(s->svc_path), &slots->flowCounter);
}

void LUMOPelixPFStateUsage(pfi_kif* kif, pf_state* s, int dir, void*) {
  PelixClassifierSlots* slots = SlotsOf(kif);
  if (!slots || !s->rule || s->rule->action != PF_PBR) return;
  s->kept_action = Apply(slots, StateOf(s->svc_path), dir);
  s->verdict_kept |= PF_VERDICT_KEPT;
}

int LUMOPelixPFNoStateUsage(pfi_kif* kif, pf_rule* r, int dir, uint8_t* svcPath) {
  PelixClassifierSlots* slots = SlotsOf(kif);
  if (!slots) return PF_PASS;
  // With no connection there is no counter, so the flow id stays 0 and Apply can act on failed
  // service paths but not on programmed actions.
  Select(slots, r, dir, StateOf(svcPath), nullptr);
  return Apply(slots, StateOf(svcPath), dir);
}

void LUMOPelixPFStateDeletion(pfi_kif* kif, pf_state* s) {
  PelixClassifierSlots* slots = SlotsOf(kif);
  if (!slots || !slots->instance || !s->rule || s->rule->action != PF_PBR) return;
  if (LUMOPelixClassifierFlowDelete(slots->instance, StateOf(s->svc_path)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Pelix Glue: error while deleting PF state\n");
  }
}

}  // namespace

HXK_ReturnStatus PFRegisterPelixFilter(pf_filter_glue* glue, LumoPktfilFilter* filter) {
  // The slots and hooks are set up once per glue. If the registration below fails they are not
  // taken back here, and a later call goes straight to registering again.
  if (!glue->pelix) {
    glue->pelix = static_cast<PelixClassifierSlots*>(LUMOAlloc(sizeof(PelixClassifierSlots)));
    if (!glue->pelix) return HXK_NO_MEMORY;
    pfi_kif* kif = PFKif(glue);
    kif->state_create_hook = LUMOPelixPFStateCreation;
    kif->state_delete_hook = LUMOPelixPFStateDeletion;
    kif->state_usage_hook = LUMOPelixPFStateUsage;
    kif->nostate_usage_hook = LUMOPelixPFNoStateUsage;
  }
  HXK_ReturnStatus st = LUMOPelixClassifierPFRegister(glue, filter, glue->pelix);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "PFRegisterPelixFilter: registration with classifier failed\n");
  return st;
}

HXK_ReturnStatus PFUnregisterPelixFilter(pf_filter_glue* glue) {
  PelixClassifierSlots* slots = glue->pelix;
  // Slots that hold neither a port nor an instance have nothing to withdraw from the classifier,
  // so only the engine's filter is unregistered. The slots themselves are freed in
  // LumoPelixSlotsRelease.
  if (slots && (slots->port || slots->instance)) return LUMOPelixClassifierPFUnregister(glue, slots);
  return PFUnregisterFilter(glue);
}

void LumoPelixSlotsRelease(PelixClassifierSlots* slots) {
  // What the slots refer to goes first, since it is reached through the memory freed next.
  PelixClassifierSlotsFree(slots);
  LUMOFree(slots);
}

}  // namespace lumo
