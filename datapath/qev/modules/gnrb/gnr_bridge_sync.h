// The bridge sync channel: UDP datagrams between the two hosts of an HA
// pair that keep the standby's forwarding tables close to the active
// one's, and the RARPs a new active host sends for every MAC it knows.
//   gnr_bridge_sync       socket, listener, dispatch queue, messages
//   gnr_bridge_sync_rarp  the RARP announcements
#pragma once

#include "gnr_bridge.h"

constexpr uint16_t kBridgeSyncPort = 20162;
constexpr uint8_t kSyncVersion = 1;
constexpr uint8_t kSyncFdbUpdate = 1, kSyncFdbRequest = 2, kSyncHaAdminState = 4;
constexpr uint32_t kSyncHdrLen = 96, kSyncRecordLen = 16;
// A received datagram no longer than this is not a message.
constexpr uint32_t kSyncMinDatagram = kSyncHdrLen - 1;
constexpr uint32_t kSyncRecvBufLen = 4192;
// Add records one answer to a request carries at most.
constexpr uint32_t kSyncMaxAnswerRecords = 256;
// After the FDB lock: entries are announced while it is held.
constexpr hxk_LockRank kRankBridgeSync = 12293;

//  0   1    2     4         24                 88      90      92
//  | v | ty | len | 0 (20) | bridge name (64) | #del  | #add  | admin HA state |
// Big-endian but the admin HA state, sent as the sender holds it (little-endian).
struct __attribute__((packed)) BridgeSyncHdr {
  uint8_t version, type;
  uint16_t length;
  uint8_t zero4[20];
  char bridge[kBridgeNameLen];
  uint16_t numDel, numAdd;
  uint32_t adminHaState;
};
static_assert(sizeof(BridgeSyncHdr) == kSyncHdrLen);

//  0     6      8              12
//  | MAC | VLAN | VNI (low 24) | port id on the sender |
struct __attribute__((packed)) BridgeSyncRecord {
  uint8_t mac[6];
  uint16_t vlan;
  uint32_t vni;
  uint32_t portId;
};
static_assert(sizeof(BridgeSyncRecord) == kSyncRecordLen);

// Into out, as records, every entry of the table learned here (neither
// static nor a LIF's MAC nor the peer's), bucket by bucket: the count.
uint32_t BridgeDumpFdbLearnedHere(BridgeFdbTable* t, BridgeSyncRecord* out, uint32_t max);
// The peer's add records learned in order as BridgeLearnRemoteFdbEntryByMac
// would, port id 0 and no network, under one hold of the table's lock and
// one clock reading.
void BridgeLearnRemoteFdbRecords(BridgeInstance* inst, BridgeFdbTable* t, const BridgeSyncRecord* rec, uint32_t n);

// The channel's statistics, in the order the report lists them.
enum BridgeSyncStat : uint32_t {
  kSyncRxPkts, kSyncRxBytes, kSyncTxPkts, kSyncTxBytes, kSyncRxUpdates, kSyncTxUpdates, kSyncRxRequests,
  kSyncTxRequests, kSyncTxRarpRequests, kSyncRxFdbAdd, kSyncRxFdbDelete, kSyncTxFdbAdd, kSyncTxFdbDelete,
  kSyncResolved, kSyncErrRx, kSyncErrTx, kSyncErrTooSmall, kSyncErrTooBig, kSyncErrVersion, kSyncErrType,
  kSyncErrNoInstance, kSyncErrNoLif, kSyncErrNoMemory, kSyncStats
};
uint64_t BridgeSyncStatGet(BridgeSyncStat s);
void BridgeSyncCountRarpRequest();

// The port the channel binds and sends to; tests move it off the
// well-known one.
extern uint16_t bridgeSyncPort;

HXK_ReturnStatus BridgeSyncInit();
void BridgeSyncCleanup();
HXK_ReturnStatus BridgeSyncTerminateWorld();
// The peer's control-plane address (network order; 0: none known).
void BridgeSyncUpdateRemoteCpIp(uint32_t addr);
// One entry learned, moved (delete 0) or aged, deleted (delete 1) here.
HXK_ReturnStatus BridgeSyncFdbEntry(uint8_t del, BridgeInstance* inst, const BridgeFdbEntry* e);
HXK_ReturnStatus BridgeSyncSendFdbRequest(BridgeInstance* inst);
HXK_ReturnStatus BridgeSyncSendHAAdminState(BridgeInstance* inst);
// One datagram of len bytes from fromAddr (network order), as the
// listener took it.
void BridgeSyncMsgProcess(const uint8_t* msg, uint32_t len, uint32_t fromAddr);
// Messages queued and not yet sent or dropped.
uint32_t BridgeSyncQueued();
// The context and statistics as text; the characters written.
uint32_t BridgeSyncDumpContext(char* buf, uint32_t len);

// RARPs for every MAC of the instance's table into its other networks:
// the frames sent.
uint32_t BridgeSyncSendRARP(BridgeInstance* inst, uint8_t vlanOnly, uint8_t overlayOnly);
void BridgeSyncRequestSendRARP(BridgeInstance* inst);
// What the HA decision calls once the instance took over as Active: the
// peer is asked for its table and the RARPs go out. No bridge lock held.
void BridgeSyncTakeOver(BridgeInstance* inst);
