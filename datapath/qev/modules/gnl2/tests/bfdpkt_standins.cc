// Stand-ins for the overlay module around the BFD packet code: its hxknic
// lookups and the flow cache's refusal.
#include "bfdpkt_standins.h"

hxk_ModuleID gnl2ModuleID = 0;

GNL2_Hxknic* GNL2_GetHxknicByIPLocked(GNL2_Instance* in, uint32_t ip) {
  for (GNL2_Hxknic* h = in->hxknicHead; h; h = h->next)
    if (h->ip == ip) return h;
  return nullptr;
}
GNL2_Hxknic* GNL2_GetHxknicByPortIDLocked(GNL2_Instance* in, uint32_t portID) {
  for (GNL2_Hxknic* h = in->hxknicHead; h; h = h->next)
    if (h->portID == portID) return h;
  return nullptr;
}
HXK_ReturnStatus FC_FastpathActionDoNotCache(hxk_Pkt*, const char*) { return HXK_OK; }
