// The router's side of the control-plane channel "ozn_gnrb_hxklink": the
// wire records the agent sends, the walk that checks each one against the
// bytes left before it is read, and the handlers. Map:
//   gnr_hxklink        the channel, the receive entry, the dispatch, the
//                      TLV walk and the work after every message
//   gnr_hxklink_sync   generation numbers and the sync state
//   gnr_hxklink_save   the two-pass full-sync save of a live upgrade
//   gnr_hxklink_log    the message log of the extended log
//   gnr_cp_instance    instances, links, locale, full sync, flushes,
//                      tunables, the global settings, acknowledgements and
//                      the controller's query
//   gnr_cp_lif         LIFs, their addresses, roles, status, relays,
//                      duplicate-address results and proxy-ARP entries
//   gnr_cp_route       routes, next hops and prefix lists
// Every multi-byte field is big-endian; addresses stay in network order.
#pragma once

#include "gnr_int.h"

constexpr char kCpChannelName[] = "ozn_gnrb_hxklink";
// The module parameter: loaded for a live upgrade.
extern int isLiveUpgrade;

enum GnrCpMsgType : uint16_t {
  kCpMsgInit = 1,
  kCpMsgConfigure = 2,
  kCpMsgLinkChange = 3,
  kCpMsgUpdate = 4,
  kCpMsgQuery = 5,
  kCpMsgFlush = 6,
  kCpMsgError = 7,
  kCpMsgInstanceList = 8,
  kCpMsgQraLinkChange = 9,
  kCpMsgLocaleId = 10,
  kCpMsgFullSync = 11,
  kCpMsgSyncDataEnd = 12
};
enum GnrCpTlvType : uint16_t {
  kTlvInstanceReport = 3,
  kTlvLif = 4,
  kTlvRoute = 5,
  kTlvFlush = 6,
  kTlvQuery = 7,
  kTlvLifDi = 12,
  kTlvLifIp = 13,
  kTlvLifStatus = 14,
  kTlvConnection = 15,
  kTlvBridgeFdb = 17,
  kTlvTunable = 18,
  kTlvRouteNh = 20,
  kTlvDhcp = 21,
  kTlvPmac = 22,
  kTlvGenNumber = 24,
  kTlvArp = 25,
  kTlvGlobal = 26,
  kTlvDadStatus = 27,
  kTlvMcast = 29,
  kTlvPrefixList = 30
};
constexpr uint16_t kCpHdrLen = 4;
constexpr uint32_t kAllInstances = 0xffffffffu;
constexpr uint8_t kAfiV4 = 2, kAfiV6 = 24, kSafiUnicast = 1;
// Long walks give the processor up this often.
constexpr uint32_t kCpYieldEvery = 64;

// Message and TLV header: the same four bytes.
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-------------------------------+-------------------------------+
// |             type              |   length (header included)    |
// +-------------------------------+-------------------------------+
struct __attribute__((packed)) GnrCpHdr {
  uint16_t type, length;
};
static_assert(sizeof(GnrCpHdr) == kCpHdrLen);

// What the walk found wrong: records skipped because their lengths or
// counts did not fit the bytes left, and types no handler knows.
struct GnrCpChannelStats {
  std::atomic<uint64_t> messages, malformed, unsupported;
};
extern GnrCpChannelStats gnrCpStats;
// Counts a record skipped for its length; always false, for early returns.
bool GnrCpMalformed();

// A view of one message or TLV: its bytes, length checked against what
// arrived. Fixed parts are read through At<T>() of packed records only, so
// that no field needs an aligned address.
struct GnrCpView {
  const uint8_t* p;
  uint32_t len;
  bool Fits(uint32_t off, uint32_t n) const { return off <= len && n <= len - off; }
  template <typename T>
  const T* At(uint32_t off = 0) const {
    return Fits(off, sizeof(T)) ? reinterpret_cast<const T*>(p + off) : nullptr;
  }
  // A big-endian u32 at any offset; false when it is not all there.
  bool Be32At(uint32_t off, uint32_t* v) const {
    if (!Fits(off, 4)) return false;
    uint32_t raw;
    std::memcpy(&raw, p + off, 4);
    *v = ntohl(raw);
    return true;
  }
  // `count` records of `size` bytes at `off`, all inside the view.
  bool FitsRecords(uint32_t off, uint64_t count, uint32_t size) const {
    return off <= len && count * size <= len - off;
  }
};

inline const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }
inline uint16_t Be16(uint16_t v) { return ntohs(v); }
inline uint32_t Be32(uint32_t v) { return ntohl(v); }
// A 64-byte name field as a NUL-ended text.
struct GnrCpName {
  char text[GNR_NAME_LEN + 1] = {};
  explicit GnrCpName(const char* field) { std::memcpy(text, field, GNR_NAME_LEN); }
};

// ---- the channel (gnr_hxklink) ----
HXK_ReturnStatus GnrCpActivate();
void GnrCpDeactivate();
bool GnrCpIsActivated();
// The receive entry: one whole message of `len` bytes.
void GNRCPMsgProcess(const ozn_CPMsgHdr* msg);
void GnrCpReceive(const uint8_t* msg, uint32_t len);
void GnrHandleCPMessage(uint16_t type, const uint8_t* msg, uint32_t len);
// With the extended log: the message in lines of 16 bytes and a summary
// of its type and TLVs.
void GnrCpMsgLog(const uint8_t* msg, uint32_t len);
// The summary alone, cut at the first piece that does not fit `size`.
void GnrCpMsgSummary(const uint8_t* msg, uint32_t len, char* out, uint32_t size);
HXK_ReturnStatus GnrCpWorldPostTask(ozn_CPMsgNode* node);
// Finds the instance under gnrListLock (read) and counts one received TLV.
void GnrCpCountTlv(uint32_t instId);

// ---- sync state (gnr_hxklink_sync) ----
void GnrCpProcessGenNumberUpdate(const GnrCpView& tlv);
HXK_ReturnStatus GnrCpSyncStateIncTlvReceived(GnrInstance* inst);
void GnrCpIpAddressSet(GnrInstance* inst, uint32_t addrNet);
void GnrCpLocaleIdGet(uint8_t out[16]);
void GnrCpLocaleIdSet(const uint8_t id[16]);
// Whether the id differs from the stored one, which it then becomes.
bool GnrCpLocaleIdChange(const uint8_t id[16], uint8_t old[16]);

// ---- full-sync save (gnr_hxklink_save) ----
// True when the message went to the save instead of being applied.
bool GnrCpSaveTakes(const uint8_t* msg, uint16_t type, uint32_t len);
void GnrPerformFullSyncSave(uint32_t* status, uint32_t* len);
HXK_ReturnStatus GnrGetFullSyncSaveStatus(uint32_t* status, uint32_t* len);
// Once the saved state is handed over and released, a later upgrade
// needs a full sync of its own.
void GnrFullSyncSaveReset();

// The live-upgrade store the save fills.
bool GnrRtmHeapExists();
HXK_ReturnStatus GnrCreateRtmHeapAndAllocBuffer(uint32_t size);
void GnrSaveMsgForRtm(const uint8_t* msg, uint32_t len);

// ---- handlers (gnr_cp_instance, gnr_cp_lif, gnr_cp_route) ----
// Connections and pMACs (gnr_cp_conn).
void GnrCpProcessConnectionUpdateMessage(const GnrCpView& tlv);
void GnrCpProcessPmacInfoUpdateMessage(const GnrCpView& tlv);
// An instance's multicast routing (gnr_mcast_cp).
void GnrCpProcessGnrMcastUpdateMessage(const GnrCpView& tlv);
// BRIDGE FDB UPDATE (gnr_cp_bridge).
void GnrCpProcessBridgeFdbUpdateMessage(const GnrCpView& tlv);
void GnrCPProcessGnrInstanceMsg(const GnrCpView& msg);
void GnrCpProcessLinkChange(const GnrCpView& msg);
void GnrCpProcessEdgeLinkChange(const GnrCpView& msg);
void GnrCpProcessLocaleId(const GnrCpView& msg);
void GnrCpProcessFullSync(const GnrCpView& msg);
void GnrCpProcessFlushTlv(const GnrCpView& tlv);
void GnrCPProcessControllerQueryMsg(const GnrCpView& msg);
void GnrCpProcessInstanceUpdateMessage(const GnrCpView& tlv);
void GnrCpProcessTunableUpdate(const GnrCpView& tlv);
void GnrCpProcessGlobalUpdateMessage(const GnrCpView& tlv);
void GnrProcessControllerLinkUp(GnrInstance* inst, uint32_t controllerNet, uint32_t cpAddrNet);

void GnrCpProcessLifUpdateMessage(const GnrCpView& tlv);
void GnrCpProcessLifIpUpdate(const GnrCpView& tlv);
void GnrCpProcessLifDiUpdate(const GnrCpView& tlv);
void GnrCpProcessLifStatusChangeMessage(const GnrCpView& tlv);
void GnrCpProcessLifDhcpUpdateMessage(const GnrCpView& tlv);
void GnrCpProcessDadStatusUpdate(const GnrCpView& tlv);
void GnrCpProcessArpUpdate(const GnrCpView& tlv);

void GnrCpProcessRouteUpdateMessage(const GnrCpView& tlv);
void GnrCpProcessRouteNHUpdateMessage(const GnrCpView& tlv);
void GnrCpProcessPrefixListUpdate(const GnrCpView& tlv);

// Finds a control-plane instance for a handler under gnrListLock (read,
// still held on success). Null, with the lock released, when it is local
// only (logged as the handler `what`) or missing: then `missing`, a format
// of the id and a status text, is logged (null: silent).
GnrInstance* GnrCpFindInstance(uint32_t id, const char* what, const char* missing);

// ---- reports to the agent (gnr_cp_report) ----
// An instance report for every instance: the agent resends everything.
HXK_ReturnStatus GnrCpRequestFullSync();
// Re-announces a control-plane active instance: a join, then a join again.
// 1, so that a walk goes on.
int GnrSendInstanceReport(GnrInstance* inst);
void GnrSendInstanceReports();
// The join retry's timer, armed with the instance id.
void GnrCpInstanceAckTimeout(uint64_t instId, uint64_t, uint64_t);
// The sync state's status word, its failure and mismatch bits brought up
// to date, with the controller's query data.
void GnrCpHostStatusReport(GnrInstance* inst, const uint8_t data[8]);
// A finished duplicate-address check of one of the LIF's IPv6 addresses,
// with the token the controller gave the address (HXK_BAD_PARAM: none).
HXK_ReturnStatus GnrCpDadStatusReport(const char lifName[GNR_NAME_LEN], const uint8_t addr[16], uint8_t state,
                                      const char token[GNR_NAME_LEN]);
// A bridge's membership (change 0 join, 1 leave), the entries a network
// learned on the uplink side (nothing when none), and the agent asked to
// query or flush a bridge's FDB.
struct BridgeNetwork;
HXK_ReturnStatus GnrCpGnrBridgeReport(uint32_t instId, uint32_t bridgeId, uint8_t change);
HXK_ReturnStatus GnrCpGnrBridgeNetworkFdbUpdate(uint32_t instId, uint32_t bridgeId, BridgeNetwork* net);
HXK_ReturnStatus GnrCpBridgeFdbQuery(uint32_t instId, uint32_t bridgeId);
HXK_ReturnStatus GnrCpBridgeFdbFlush(uint32_t instId, uint32_t bridgeId, uint16_t vlan, uint32_t vni);
// This host's id as the reports carry it (gnr_cp_instance).
void GnrHostId(uint8_t out[16]);

// ---- what the handlers reach in areas not built yet ----
// The edge appliance link, the bridge's view of it, and the IPv6 side of
// LIFs, routes and advertisements.
void GnrEdgeStateChangeProcess(GnrInstance* inst, uint8_t down);
// The router instance's bridges, reported joined (up) or left when changed
// is set; a joined one asks for its table from the agent.
void BridgeProcessStateChange(uint32_t instId, uint8_t changed, uint8_t up);
void GnrRaStateUpdate(uint8_t activate, uint32_t mtu);
void GnrFlushAllFCEntries();
HXK_ReturnStatus GnrUpdateRoutev6(uint32_t op, uint32_t flags, const uint8_t dst[16], uint32_t len,
                                  const uint8_t gw[16], uint32_t instId, const char* lifName, uint32_t nameLen);
HXK_ReturnStatus GnrLifIpSetv6(const char* name, uint32_t instId, uint8_t op, const uint8_t addr[16], uint32_t len);
void GnrUpdateLifv6(const char* name, uint32_t instId, const uint8_t* entries, uint32_t n, const uint8_t* profile);
void GnrDadStatusApply(GnrInstance* inst, GnrLif* lif, const uint8_t addr[16], uint8_t status, const char* token);
