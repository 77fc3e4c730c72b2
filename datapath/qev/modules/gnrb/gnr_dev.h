// The device's commands: one call's buffers, the checks every command
// shares by number, and the handlers. Map:
//   gnr_chardev        registration, poll, the ioctl dispatcher
//   gnr_dev_table      the checks and handler of each command number
//   gnr_dev_instance   instance, logging and status commands
//   gnr_dev_route      IPv4 routes: add, delete, list, resolve; a LIF's
//                      policy routes the same way
//   gnr_dev_policy     policy tables, policies and LIF table references
//   gnr_dev_conn       switch connections and the pMAC list
//   gnr_dev_lif        LIFs: add, remove, records, counters, addresses,
//                      settings
//   gnr_dev_arp        neighbour and proxy-ARP entries
//   gnr_dev_ipv6       IPv6 LIF addresses and routes
//   gnr_dev_flush      control-plane counters and the generic flush
#pragma once

#include "gnr_int.h"

// One ioctl: the request cut to its size, the zeroed response buffer, what
// the command produced, and the text a failing command explains itself by.
struct GnrDevCall {
  uint8_t* in;
  uint32_t inLen;
  uint8_t* out;
  uint32_t outLen;
  uint32_t produced;
  char errText[GNR_ERROR_TEXT_LEN];
  uint32_t errTextLen;
};

using GnrDevHandler = HXK_ReturnStatus (*)(GnrDevCall* c);

// Checks by the command's number, before its handler runs.
constexpr uint8_t kDevFull = 0x1;      // a request of at least 616 bytes
constexpr uint8_t kDevReq = 0x2;       // a request buffer
constexpr uint8_t kDevResp = 0x4;      // a response buffer
constexpr uint8_t kDevExact4 = 0x8;    // a request of exactly 4 bytes
constexpr uint8_t kDevAtLeast4 = 0x10; // a request of at least 4 bytes

struct GnrDevCommand {
  uint8_t checks;
  GnrDevHandler handler;  // null: not built yet
};

// Null for an unused or out-of-range number.
const GnrDevCommand* GnrDevCommandOf(uint32_t cmd);
HXK_ReturnStatus GnrDevCheck(const GnrDevCommand& command, const GnrDevCall& c);

// The 64-byte text at `offset` of the request, or null when it does not
// end within its field.
const char* GnrDevText(const GnrDevCall& c, uint32_t offset, uint32_t width);
uint32_t GnrDevU32(const GnrDevCall& c, uint32_t offset);
// Puts a u32 answer; HXK_BAD_PARAM without room for it.
HXK_ReturnStatus GnrDevPutU32(GnrDevCall* c, uint32_t v);
// The instance the request names, its id in *id; HXK_NOT_FOUND without it.
HXK_ReturnStatus GnrDevInstanceId(const GnrDevCall& c, uint32_t* id);
// Runs fn on the instance find gives (by name or by id) under gnrListLock
// and the instance lock, both read; HXK_NOT_FOUND without one.
template <class Find, class Fn>
HXK_ReturnStatus GnrDevUnderInstance(Find find, Fn fn) {
  GnrReadLock(gnrListLock);
  GnrInstance* inst = find();
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (inst != nullptr) {
    GnrReadLock(inst->lock);
    st = fn(inst);
    GnrReadUnlock(inst->lock);
  }
  GnrReadUnlock(gnrListLock);
  return st;
}

HXK_ReturnStatus GNRDevGetInstances(GnrDevCall* c);
// Multicast routing (gnr_mcast_dev).
HXK_ReturnStatus GNRDevSetLifMcastRouting(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelLifMcastRouting(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetMRoutingDomain(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetMRoutingDomainLocalRcvrs(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetMRoutingDomainRemoteRcvrs(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetMRoutingDomain(GnrDevCall* c);
HXK_ReturnStatus GNRDevAddMRoutingDomainRemoteRcvrs(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelMRoutingDomainRemoteRcvrs(GnrDevCall* c);
HXK_ReturnStatus GNRDevAddMRoutingDomainLocalRcvrs(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelMRoutingDomainLocalRcvrs(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetMRoutingDomainGroups(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetMRoutingDomainOuterGroup(GnrDevCall* c);
HXK_ReturnStatus GNRDevDumpInstance(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetGnrInstance(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelGnrInstance(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetGnrInstanceTunables(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetLogLevel(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetLogLevel(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetExtendedLog(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetExtendedLog(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetStatsLevel(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetStatsLevel(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetCfgStatus(GnrDevCall* c);
// The control-plane channel on or off, and an instance's address on it.
HXK_ReturnStatus GNRDevActivateCP(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetInstanceCPIp(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetRoute(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelRoute(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetRoutes(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetResolveRoute(GnrDevCall* c);
// A record for each prefix of the list whose route is still there (a
// deleted one is left out); HXK_LIMIT_EXCEEDED when one does not fit. The
// routes are the instance's, or with a LIF name that LIF's policy routes.
HXK_ReturnStatus GnrDevPutRoutes(GnrDevCall* c, uint32_t instId, const GnrRouteKeyList& keys,
                                 const char* lifName = nullptr);
HXK_ReturnStatus GNRDevGetLifPolicies(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetLifPolicy(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelLifPolicy(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetPolicy(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetPolicy(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelPolicy(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetPolicyCount(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetPolicyTables(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetPolicyTable(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelPolicyTable(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetLifPtRef(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetLifPtRef(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelLifPtRef(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetConnection(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelConnection(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetConnections(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetPmacs(GnrDevCall* c);
HXK_ReturnStatus GNRDevAddPmac(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelPmac(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetLif(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelLif(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetLifs(GnrDevCall* c);
HXK_ReturnStatus GNRDevQueryLif(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetLifStats(GnrDevCall* c);
HXK_ReturnStatus GNRDevResetLifStats(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetLifDIIp(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetLifIp(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelLifIp(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetLifVxlanCP(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelLifVxlanCP(GnrDevCall* c);
HXK_ReturnStatus GNRDevEnableLif(GnrDevCall* c);
HXK_ReturnStatus GNRDevDisableLif(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetLifVxlanMulticastIp(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetArp(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelArp(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetArp(GnrDevCall* c);
HXK_ReturnStatus GNRDevClearArp(GnrDevCall* c);
HXK_ReturnStatus GNRDevClearArpv6(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetArpv6(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelArpv6(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetArpsv6(GnrDevCall* c);
// A LIF's IPv6 addresses and the instance's IPv6 routes (gnr_dev_ipv6).
HXK_ReturnStatus GNRDevSetLifIpv6(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelLifIpv6(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetRoutev6(GnrDevCall* c);
HXK_ReturnStatus GNRDevDelRoutev6(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetRoutesv6(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetNumRoutesv6(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetInstanceCPSyncState(GnrDevCall* c);
HXK_ReturnStatus GNRDevSetInstanceCPSyncState(GnrDevCall* c);
HXK_ReturnStatus GNRDevConfigureLifDhcpRelay(GnrDevCall* c);
HXK_ReturnStatus GNRDevGetInstanceCPStats(GnrDevCall* c);
HXK_ReturnStatus GNRDevResetInstanceCPStats(GnrDevCall* c);
HXK_ReturnStatus GNRDevGenericFlush(GnrDevCall* c);
// Appends the LIF's record; HXK_LIMIT_EXCEEDED when it does not fit.
HXK_ReturnStatus GnrDevPutLifRecord(GnrDevCall* c, const GnrLif* lif);
// The text a failing command leaves for the caller (87 characters at most).
void GnrDevErr(GnrDevCall* c, const char* text);
