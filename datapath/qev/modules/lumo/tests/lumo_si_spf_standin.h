// The service path module keeps a packet's service-path data; where it is
// not loaded, its two exports (handed to the module while registered) and
// the core module's clear and Geneve option slot are stood in for by
// packet attributes of this program's own.
// The data also records the NSH length it was given, so that a length
// other than 24 can be handed to the checks.
#pragma once

#include <cstdint>

#include "hxk/pkt.h"

extern "C" HXK_ReturnStatus SPF_PelixPktAttrSet(hxk_Pkt* pkt, const hxk_uint8* mac, const hxk_uint8* meta,
                                                hxk_uint8 len);
extern "C" HXK_ReturnStatus SPF_PelixPktAttrGetRef(hxk_Pkt* pkt, hxk_uint8** mac, hxk_uint8** meta,
                                                   hxk_uint8* len);

namespace lumo::testing {

HXK_ReturnStatus SpfStandInRegister();
void SpfStandInDeregister();
// The NSH length the packet's data reports from now on.
void SpfStandInSetLength(hxk_Pkt* pkt, uint8_t length);
// The first byte of the packet's Geneve option (the core module's slot).
void SpfStandInSetGeneveOption(hxk_Pkt* pkt, uint8_t type);

}  // namespace lumo::testing
