// The per-vNIC filters come up after the engine: the solutions, the
// link to the user-space agent, then the agents (whose registration makes
// the filters of the vNICs already there).
#include "lumo_filters.h"

#include "lumo_pktfil.h"

namespace lumo {

namespace {
bool gSkipAgents = false;
}  // namespace

void LumoFiltersSkipAgents(bool skip) { gSkipAgents = skip; }

HXK_ReturnStatus LumoFiltersStart(bool liveUpgrade) {
  HXK_ReturnStatus st = LUMOFWInit();
  if (st != HXK_OK) return st;
  // The firewall works without its agent link; reports then count as lost.
  LumoHxkLinkInit();
  LumoLbFilterLayerStart();
  if ((st = LUMOPktfilInit(gSkipAgents)) != HXK_OK) {
    LumoLbFilterLayerStop();
    LumoHxkLinkDeInit();
    LUMOFWDeInit();
    return st;
  }
  if ((st = LumoRtmStart(liveUpgrade)) != HXK_OK) {
    LUMOPktfilDeInit();
    LumoLbFilterLayerStop();
    LumoHxkLinkDeInit();
    LUMOFWDeInit();
    return st;
  }
  LUMOPktfilFlowReportsStart();
  return HXK_OK;
}

void LumoFiltersStop() {
  LumoRtmStop();
  // The filters' last connections still end into flow records.
  LUMOPktfilDeInit();
  LUMOPktfilFlowReportsStop();
  LumoLbFilterLayerStop();
  LumoHxkLinkDeInit();
  LUMOFWDeInit();
}

}  // namespace lumo
