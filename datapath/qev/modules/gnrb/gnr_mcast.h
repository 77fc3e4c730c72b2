// Multicast routing inside the router: an instance's domain (kept by the
// core), its LIFs' part in it, the local receivers, IGMP and replication.
//   gnr_mcast        domain enable and disable, LIFs, VM presence, all-multi
//   gnr_mcast_rcvr   the local-receiver callbacks the core calls
//   gnr_mcast_igmp   IGMP queries, relaying and the receive path
//   gnr_mcast_cp     the agent's Mcast UPDATE
//   gnr_mcast_dev    the device commands
#pragma once

#include <atomic>
#include <cstring>

#include "gnr_int.h"
#include "ozn_core.h"

// A local receiver: one LIF of one group.
struct GnrMcastRcvr {
  GnrMcastRcvr* next;
  uint64_t expiry;   // ms
  uint64_t created;  // ms
  hxk_uint64 rcu;
  uint64_t key;      // the GnrLif
};
// What the router hands the core when a LIF joins a group.
struct GnrMcastRcvrUpdate {
  uint64_t key;
  uint64_t timeoutMs;
};

extern uint16_t mRoutingDomainFreeLocalRcvrRcuCallID;
uint64_t GnrNowMs();

HXK_ReturnStatus GNR_MRoutingDomainDelLocalRcvr(OZNL2_VTEPInfo* set, hxk_uint32 group, void* key);
void GNR_MRoutingDomainAgeLocalRcvrIter(OZNL2_VTEPInfo* set, hxk_uint32 group, hxk_uint32 local);
void GNR_MRoutingDomainFreeLocalRcvrRcuFunc(hxk_uint64* node);
void GNR_MRoutingDomainGetMARROWInfo(OZN_MRoutingDomain* domain, void* data, hxk_uint32* port);
// The receiver report of command 127 (gnr_mcast_dev).
HXK_ReturnStatus GNR_MRoutingDomainGetLocalRcvr(OZNL2_VTEPInfo* set, hxk_uint32 group, void* ctx);

// The walk context of the receiver and group reports: the core's group
// list context, whose cursor and room the callbacks advance.
using GnrMcastWalk = OZN_MRoutingDomainGroupList;

// The domain id as "%02hhx..-..", 36 characters.
struct GnrUuidText {
  char s[40];
  explicit GnrUuidText(const uint8_t* u);
};
bool GnrParseUuid(const char* text, uint8_t out[16]);

HXK_ReturnStatus GnrProcessMcastStatusSet(GnrMcastStatus* rec, uint8_t enable);
HXK_ReturnStatus GnrAttachMRoutingDomain(hxk_Portset* ps, GnrInstance* inst, const uint8_t domainId[16]);
HXK_ReturnStatus GnrDetachMRoutingDomain(hxk_Portset* ps, GnrInstance* inst);
HXK_ReturnStatus GnrLifProcessMcastRoutingRequest(hxk_Portset* ps, GnrLif* lif, uint8_t enable);
HXK_ReturnStatus GnrUpdateVxlanMcastRouting(GnrLif* lif, uint8_t enable, hxk_Portset* ps);
void GnrMcastConfigBackplane(GnrLif* lif, uint8_t enable);
HXK_ReturnStatus GnrMcastConnectionSetPortAllMulti(GnrConnection* conn, uint8_t enable);
void GnrIgmpCPRestartCallback(GnrConnection* conn, uint32_t repetitions, uint32_t intervalSec);
HXK_ReturnStatus GnrMcastProcessIgmpRestart();

// IGMP (gnr_mcast_igmp). flag 1: the source MAC is the common vMAC.
constexpr uint32_t kIgmpQueryLen = 60;
constexpr uint8_t kIpProtoIgmp = 2;
constexpr uint8_t kIgmpQuery = 0x11, kIgmpReportV1 = 0x12, kIgmpReportV2 = 0x16, kIgmpLeave = 0x17;
hxk_Pkt* GnrAllocIGMPQuery(const GnrLif* lif, uint32_t src, uint32_t group, uint8_t commonMac);
HXK_ReturnStatus GnrSendIGMPQuery(GnrLif* lif, uint32_t src, uint32_t group, uint8_t flag);
// Whether the domain of the instance is there and enabled.
inline bool GnrMcastEnabled(const GnrInstance* inst) {
  return inst->mcastDomain != nullptr && OZN_IsMRoutingDomainEnabled(inst->mcastDomain);
}
