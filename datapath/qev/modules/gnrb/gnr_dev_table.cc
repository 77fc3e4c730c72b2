// Each command number's shared checks and its handler. Numbers whose area
// is not built yet pass their checks and answer HXK_NOT_SUPPORTED.
#include <array>

#include "gnr_bridge.h"
#include "gnr_bridge_bfd.h"
#include "gnr_dev.h"

namespace {

// GnrDevCommandOf compares the whole checks byte with this value instead of testing a bit, so the
// flags of a usable number must not add up to 0xff.
constexpr uint8_t kUnused = 0xff;

using Table = std::array<GnrDevCommand, GNR_CMD_MAX + 1>;

// The numbers of each kind; every other number takes a full request.
constexpr uint32_t kUnusedNumbers[] = {59, 75, 76, 77, 78, 80, 81, 82, 83, 84};
// (Those that need a response of some size check it themselves.)
constexpr uint32_t kFullWithResponse[] = {0,  1,  17, 20, 21, 35, 36, 39, 49,  50,  51,  58, 60,
                                          61, 62, 63, 64, 72, 86, 88, 91, 94, 95, 101, 118, 136, 139};
// With a checks byte of 0, GnrDevCheck passes these calls whatever their buffers are, so a handler
// here sees pointers and lengths just as they came.
constexpr uint32_t kNoChecks[] = {11, 13, 41, 46, 47, 85, 104, 122, 123};

// Assignments to checks replace the byte, they do not add flags to it: the default goes in first,
// then the lists, then the single numbers, and the last one to name a number wins. The index is
// not bounds-checked, so a number used here must be at most GNR_CMD_MAX.
Table Build() {
  Table t{};
  // A number that nothing below names, such as 42, keeps this entry: a full request and a null
  // handler.
  for (GnrDevCommand& c : t) c = {kDevFull, nullptr};
  for (uint32_t n : kUnusedNumbers) t[n].checks = kUnused;
  // kDevResp asks only for a non-null response pointer. The handler of 86, for one, compares
  // outLen with GNR_SYNC_STATE_LEN itself.
  for (uint32_t n : kFullWithResponse) t[n].checks = kDevFull | kDevResp;
  for (uint32_t n : kNoChecks) t[n].checks = 0;
  // Replaces the full-request default: an inLen of 4 passes, 3 or 5 fails.
  t[7].checks = kDevExact4;
  t[9].checks = kDevReq;
  t[71].checks = kDevReq;
  // A minimum, where 7 has an exact length: 4 bytes or more pass, 3 do not.
  for (uint32_t n : {10u, 12u, 14u}) t[n].checks = kDevAtLeast4;
  t[0].handler = GNRDevGetInstances;
  t[1].handler = GNRDevDumpInstance;
  t[2].handler = GNRDevSetGnrInstance;
  t[3].handler = GNRDevDelGnrInstance;
  t[4].handler = GNRDevSetGnrInstanceTunables;
  t[9].handler = GNRDevGetLogLevel;
  t[10].handler = GNRDevSetLogLevel;
  t[11].handler = GNRDevGetExtendedLog;
  t[12].handler = GNRDevSetExtendedLog;
  t[13].handler = GNRDevGetStatsLevel;
  t[14].handler = GNRDevSetStatsLevel;
  t[15].handler = GNRDevSetConnection;
  t[16].handler = GNRDevDelConnection;
  t[17].handler = GNRDevGetConnections;
  t[18].handler = GNRDevSetLif;
  t[19].handler = GNRDevDelLif;
  t[20].handler = GNRDevGetLifs;
  t[21].handler = GNRDevQueryLif;
  t[22].handler = GNRDevGetLifStats;
  t[23].handler = GNRDevResetLifStats;
  t[24].handler = GNRDevSetLifDIIp;
  t[25].handler = GNRDevSetLifIp;
  t[26].handler = GNRDevDelLifIp;
  t[27].handler = GNRDevSetLifVxlanCP;
  t[28].handler = GNRDevDelLifVxlanCP;
  t[29].handler = GNRDevEnableLif;
  t[30].handler = GNRDevDisableLif;
  t[31].handler = GNRDevSetLifVxlanMulticastIp;
  t[37].handler = GNRDevSetArp;
  t[38].handler = GNRDevDelArp;
  t[39].handler = GNRDevGetArp;
  t[40].handler = GNRDevClearArp;
  t[107].handler = GNRDevSetLifIpv6;
  t[108].handler = GNRDevDelLifIpv6;
  t[109].handler = GNRDevSetRoutev6;
  t[110].handler = GNRDevDelRoutev6;
  t[111].handler = GNRDevSetArpv6;
  t[112].handler = GNRDevDelArpv6;
  t[113].handler = GNRDevGetRoutesv6;
  t[114].handler = GNRDevGetNumRoutesv6;
  t[115].handler = GNRDevGetArpsv6;
  t[116].handler = GNRDevClearArpv6;
  t[86].handler = GNRDevGetInstanceCPSyncState;
  // Keeps the default checks without a response buffer, since this handler changes the instance's
  // state word and leaves c->out alone.
  t[87].handler = GNRDevSetInstanceCPSyncState;
  t[5].handler = GNRDevGetInstanceCPStats;
  t[6].handler = GNRDevResetInstanceCPStats;
  t[32].handler = GNRDevConfigureLifDhcpRelay;
  t[79].handler = GNRDevGenericFlush;
  t[33].handler = GNRDevSetRoute;
  t[34].handler = GNRDevDelRoute;
  t[35].handler = GNRDevGetRoutes;
  t[36].handler = GNRDevGetResolveRoute;
  t[72].handler = GNRDevGetPmacs;
  t[73].handler = GNRDevAddPmac;
  t[74].handler = GNRDevDelPmac;
  t[104].handler = GNRDevGetCfgStatus;
  t[7].handler = GNRDevActivateCP;
  t[8].handler = GNRDevSetInstanceCPIp;
  t[118].handler = GNRDevGetPolicy;
  t[119].handler = GNRDevSetPolicy;
  t[120].handler = GNRDevDelPolicy;
  t[121].handler = GNRDevGetPolicyCount;
  t[136].handler = GNRDevGetLifPolicies;
  t[137].handler = GNRDevSetLifPolicy;
  t[138].handler = GNRDevDelLifPolicy;
  t[139].handler = GNRDevGetPolicyTables;
  t[140].handler = GNRDevSetPolicyTable;
  t[141].handler = GNRDevDelPolicyTable;
  t[142].handler = GNRDevGetLifPtRef;
  t[143].handler = GNRDevSetLifPtRef;
  t[144].handler = GNRDevDelLifPtRef;
  // Multicast routing.
  t[124].handler = GNRDevSetLifMcastRouting;
  t[125].handler = GNRDevDelLifMcastRouting;
  t[126].handler = GNRDevSetMRoutingDomain;
  t[127].handler = GNRDevGetMRoutingDomainLocalRcvrs;
  t[128].handler = GNRDevGetMRoutingDomainRemoteRcvrs;
  t[129].handler = GNRDevGetMRoutingDomain;
  t[130].handler = GNRDevAddMRoutingDomainRemoteRcvrs;
  t[131].handler = GNRDevDelMRoutingDomainRemoteRcvrs;
  t[132].handler = GNRDevAddMRoutingDomainLocalRcvrs;
  t[133].handler = GNRDevDelMRoutingDomainLocalRcvrs;
  t[134].handler = GNRDevGetMRoutingDomainGroups;
  t[135].handler = GNRDevGetMRoutingDomainOuterGroup;
  // Bridges.
  t[44].handler = GNRDevBeBridgeSet;
  t[45].handler = GNRDevBeBridgeDel;
  t[46].handler = GNRDevBeFlushAllStart;
  t[47].handler = GNRDevBeFlushAllComplete;
  t[48].handler = GNRDevBridgeRepModeSet;
  t[117].handler = GNRDevBridgeSetHAAdminState;
  t[49].handler = GNRDevBePortGet;
  t[50].handler = GNRDevBeStatusGet;
  t[51].handler = GNRDevBeGetAll;
  // Shares its handler with 51. Both numbers are in kFullWithResponse, so the handler can rely on
  // the same checks from either; keep the two entries alike.
  t[94].handler = GNRDevBeGetAll;
  t[52].handler = GNRDevBridgeSet;
  t[53].handler = GNRDevBridgeDel;
  t[54].handler = GNRDevBridgeEnable;
  t[55].handler = GNRDevBridgeDisable;
  t[56].handler = GNRDevLifBridgeSet;
  t[57].handler = GNRDevLifBridgeDel;
  t[58].handler = GNRDevGetBridgeLifs;
  t[60].handler = GNRDevBridgeGetInstances;
  t[61].handler = GNRDevBridgeGetInstance;
  t[62].handler = GNRDevBridgeGetNetworks;
  t[63].handler = GNRDevBridgeGetPorts;
  t[64].handler = GNRDevBridgeGetMacTable;
  t[65].handler = GNRDevBridgeSetFdbEntry;
  t[66].handler = GNRDevBridgeClearMacTable;
  t[67].handler = GNRDevBridgeSetAgeingTime;
  t[68].handler = GNRDevBridgeSetfdbHoldTime;
  t[69].handler = GNRDevBridgeSetFRPFilterEnable;
  t[70].handler = GNRDevBridgeSetUplinkFilterEnable;
  t[88].handler = GNRDevBridgeGetClusters;
  t[89].handler = GNRDevBridgeClusterAdd;
  t[90].handler = GNRDevBridgeClusterDel;
  t[91].handler = GNRDevBridgeGetClusterNodes;
  t[92].handler = GNRDevBridgeClusterNodeAdd;
  t[93].handler = GNRDevBridgeClusterNodeDel;
  t[99].handler = GNRDevBridgeLocalClusterNodeSet;
  t[100].handler = GNRDevBridgeLocalClusterNodeClear;
  t[101].handler = GNRDevBridgeGetLocalClusterNodeInfo;
  t[102].handler = GNRDevBridgeClusterFlushStart;
  t[103].handler = GNRDevBridgeClusterFlushComplete;
  t[95].handler = GNRDevBridgeGetBFDSessions;
  t[96].handler = GNRDevBridgePlumbBFDPort;
  t[97].handler = GNRDevBridgeUnplumbBFDPort;
  t[98].handler = GNRDevBridgeGetBFDPortConnections;
  t[105].handler = GNRDevBridgeClusterBfdHAProfileSet;
  t[106].handler = GNRDevBridgeClusterSetDebug;
  return t;
}

// Filled during static initialization and constant afterwards, so lookups need no lock. A lookup
// from another file's static initializer could run first and find entries still zeroed.
const Table kTable = Build();

}  // namespace

// Null means the number is out of range or unused, as 59 is. A number without a handler, such as
// 41, still gets its entry, so the caller must test handler before calling through it. The range
// test has to come first because it guards the index.
const GnrDevCommand* GnrDevCommandOf(uint32_t cmd) {
  if (cmd > GNR_CMD_MAX || kTable[cmd].checks == kUnused) return nullptr;
  return &kTable[cmd];
}

// The flags are independent and tested in turn; each failure gives the same status, and a byte of
// 0 passes. The command should come from GnrDevCommandOf, which has already filtered out kUnused:
// here that value would read as every flag set.
HXK_ReturnStatus GnrDevCheck(const GnrDevCommand& command, const GnrDevCall& c) {
  const uint8_t k = command.checks;
  if ((k & kDevFull) && (c.in == nullptr || c.inLen < GNR_REQUEST_LEN)) return HXK_BAD_PARAM;
  if ((k & kDevReq) && c.in == nullptr) return HXK_BAD_PARAM;
  if ((k & kDevResp) && c.out == nullptr) return HXK_BAD_PARAM;
  // The two 4-byte flags look at the length alone; GnrDevU32 tests the pointer when it reads the
  // value.
  if ((k & kDevExact4) && c.inLen != 4) return HXK_BAD_PARAM;
  if ((k & kDevAtLeast4) && c.inLen < 4) return HXK_BAD_PARAM;
  return HXK_OK;
}

// The result points into the request and is no copy, so it lasts only as long as c.in does. Null
// covers a missing request, a field that runs past inLen and text with no terminator. offset +
// width must not wrap, which holds for small constant offsets.
const char* GnrDevText(const GnrDevCall& c, uint32_t offset, uint32_t width) {
  if (c.in == nullptr || offset + width > c.inLen) return nullptr;
  const char* p = reinterpret_cast<const char*>(c.in + offset);
  // Looks for the terminator within the field only: a width of 16 leaves room for 15 characters.
  // Callers may then use the result as a C string without running into the next field.
  return std::memchr(p, '\0', width) != nullptr ? p : nullptr;
}

// Gives 0 when the field is not wholly inside the request, so a caller that must tell a missing
// value from a real 0 has to check the length first. The bytes are copied because offset need not
// be aligned, and they are taken in host order.
uint32_t GnrDevU32(const GnrDevCall& c, uint32_t offset) {
  uint32_t v = 0;
  if (c.in != nullptr && offset + 4 <= c.inLen) std::memcpy(&v, c.in + offset, 4);
  return v;
}

// Copies the id out while the list lock is held, so no instance pointer leaves this function. The
// instance may be gone by the time the id is used. *id is untouched on failure.
HXK_ReturnStatus GnrDevInstanceId(const GnrDevCall& c, uint32_t* id) {
  const char* name = GnrDevText(c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  if (inst != nullptr) *id = inst->id;
  GnrReadUnlock(gnrListLock);
  // With the lock released, inst is only compared with null here, not dereferenced.
  return inst != nullptr ? HXK_OK : HXK_NOT_FOUND;
}

// The text goes in as an argument to "%s", so a percent sign in it is printed and not taken as a
// format.
void GnrDevErr(GnrDevCall* c, const char* text) { GnrErrText(c->errText, &c->errTextLen, "%s", text); }

// Checks pointer and room itself, so numbers without kDevResp can use it too. produced is set only
// once the four bytes are written.
HXK_ReturnStatus GnrDevPutU32(GnrDevCall* c, uint32_t v) {
  if (c->out == nullptr || c->outLen < 4) return HXK_BAD_PARAM;
  std::memcpy(c->out, &v, 4);
  c->produced = 4;
  return HXK_OK;
}
