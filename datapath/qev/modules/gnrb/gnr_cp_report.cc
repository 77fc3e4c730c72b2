// What the router tells the agent on its channel: the instances this host
// serves, full-sync and route requests, the answer to the controller's
// host-status query, DAD results and the bridges' membership and tables. Each message is built in a fresh buffer that the
// channel owns once posted; nothing is kept here.
#include <cstddef>

#include "gnr_bridge.h"
#include "gnr_hxklink.h"

// Each report is one message header and one TLV header, then the fields at
// the offsets drawn above each builder (from the message start; integers
// big-endian, addresses in network order, the rest zero).

namespace {

// Changes: 0 join, 1 leave (the destroyed instance), 2 join again.
constexpr uint8_t kChangeJoin = 0, kChangeJoinAgain = 2;
constexpr uint8_t kQueryAllRoutes = 1;
constexpr uint16_t kTlvHostStatus = 23;
constexpr uint32_t kAckRetrySec = 10;
constexpr uint64_t kMaxJoinReports = 3;

// A message being written into its channel buffer.
class Report {
 public:
  Report(uint16_t type, uint16_t length, uint16_t tlv) {
    node_ = ozn_CPMsgAlloc(gnrHeapID, length);
    if (node_ == nullptr) return;
    node_->kind = OZN_CP_MSG_SEND;
    node_->user = 0;
    msg_ = reinterpret_cast<uint8_t*>(node_) + offsetof(ozn_CPMsgNode, hdr);
    std::memset(msg_, 0, length);
    U16(0, type);
    U16(2, length);
    U16(4, tlv);
    U16(6, static_cast<uint16_t>(length - kCpHdrLen));
  }
  ~Report() {
    if (node_ != nullptr) ozn_CPMsgFree(gnrHeapID, node_);
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  bool ok() const { return node_ != nullptr; }
  void U8(uint32_t off, uint8_t v) { msg_[off] = v; }
  void U16(uint32_t off, uint16_t v) {
    const uint16_t be = htons(v);
    std::memcpy(msg_ + off, &be, 2);
  }
  void U32(uint32_t off, uint32_t v) {
    const uint32_t be = htonl(v);
    std::memcpy(msg_ + off, &be, 4);
  }
  void Bytes(uint32_t off, const void* p, uint32_t n) { std::memcpy(msg_ + off, p, n); }
  // The buffer, for a post that logs nothing.
  ozn_CPMsgNode* Release() {
    ozn_CPMsgNode* n = node_;
    node_ = nullptr;
    return n;
  }
  // Posts the message; a failure is logged with the builder's line.
  HXK_ReturnStatus Post(const char* failed) {
    HXK_ReturnStatus st = GnrCpWorldPostTask(Release());
    if (st != HXK_OK) GNR_LOGST(2, st, "%s status: %s", failed, St(st));
    return st;
  }

 private:
  ozn_CPMsgNode* node_ = nullptr;
  uint8_t* msg_ = nullptr;
};

//  0      2      4     6     8          24      28       29
//  | 4    | 45   | 3   | 41  | host id  | inst  | change | 16 zero bytes |
constexpr uint16_t kInstanceReportLen = 45;
HXK_ReturnStatus InstanceReport(uint32_t instId, uint8_t change, const char* failed) {
  Report r(kCpMsgUpdate, kInstanceReportLen, kTlvInstanceReport);
  if (!r.ok()) return HXK_NO_MEMORY;
  uint8_t host[16];
  GnrHostId(host);
  r.Bytes(8, host, sizeof host);
  r.U32(24, instId);
  r.U8(28, change);
  return r.Post(failed);
}

bool ReportOne(GnrInstance* inst, void*) { return GnrSendInstanceReport(inst) != 0; }

// A join the controller has not acknowledged yet is repeated by the retry
// timer; one already pending (or firing, which re-arms itself) is kept.
void ArmAckTimer(GnrInstance* inst) {
  GnrSyncState& s = *inst->sync;
  if (s.timer != nullptr) return;
  s.timer = GnrTimerCreate(GnrCpInstanceAckTimeout, kAckRetrySec, inst->id, 0, 0);
  if (s.timer == nullptr)
    GNR_LOGST(2, HXK_FAILURE, "SYS:Cannot create CP instance ACK Timer for [I:0x%x] status: %s", inst->id,
              St(HXK_FAILURE));
}

}  // namespace

HXK_ReturnStatus GnrCpGnrReport(GnrInstance* inst, uint8_t change) {
  if (inst->type == kInstTypeLocal) return HXK_OK;
  const bool join = change == kChangeJoin || change == kChangeJoinAgain;
  if (join) GnrCountCp(inst, kCpJoinSent);
  const HXK_ReturnStatus st = InstanceReport(inst->id, change, "CP:Gnr Instance Report: Failed to post message");
  if (join && st == HXK_OK) ArmAckTimer(inst);
  return st;
}

int GnrSendInstanceReport(GnrInstance* inst) {
  if (!GNRInstanceIsCPActive(inst)) return 1;
  GNR_LOG(1, "CP:Simulating GNR Join for instance [I:0x%x] ", inst->id);
  GnrCpGnrReport(inst, kChangeJoin);
  GnrCpGnrReport(inst, kChangeJoinAgain);
  return 1;
}

void GnrSendInstanceReports() { GnrInstanceForEachNonLocal(ReportOne, nullptr); }

void GnrCpInstanceAckTimeout(uint64_t instId, uint64_t, uint64_t) {
  GnrReadLock(gnrListLock);
  // By id: the instance may have gone since the timer was armed.
  GnrInstance* inst = GNRGetInstanceById(static_cast<uint32_t>(instId));
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    return;
  }
  GnrSyncState& s = *inst->sync;
  if (s.counter[kCpJoinSent] < kMaxJoinReports) {
    // The timer that fired is done with; the join arms the next one, and a
    // join that could not be posted is tried again all the same.
    s.timer = nullptr;
    if (HXK_ReturnStatus st = GnrCpGnrReport(inst, kChangeJoin); st != HXK_OK)
      GNR_LOGST(2, st, "CP:Failed to send instance report for [I:0x%x] status: %s", inst->id, St(st));
    ArmAckTimer(inst);
  } else {
    GNR_LOG(2, "CP:Number[%ld] of instance report join for [I:0x%x] is at maximum %d, re-send instance join is stopped",
            static_cast<long>(s.counter[kCpJoinSent]), inst->id, static_cast<int>(kMaxJoinReports));
    if (s.timer != nullptr && GnrTimerRemove(s.timer) == HXK_EALREADY)
      GNR_LOG(2, "INST:[I:0x%x] Deleting timer that has expired", inst->id);
    s.timer = nullptr;
  }
  GnrReadUnlock(gnrListLock);
}

HXK_ReturnStatus GnrCpRequestFullSync() {
  return InstanceReport(kAllInstances, kChangeJoinAgain, "CP:Gnr Full Sync Report: Failed to post message");
}

//  0      2      4     6     8       12
//  | 5    | 13   | 7   | 9   | inst  | command 1 |
void GnrCpFibQuery(GnrInstance* inst) {
  constexpr uint16_t kLen = 13;
  Report r(kCpMsgQuery, kLen, kTlvQuery);
  if (!r.ok()) return;
  r.U32(8, inst->id);
  r.U8(12, kQueryAllRoutes);
  char failed[64];
  snprintf(failed, sizeof failed, "CP:FIB Query: Failed to post message [I:0x%x]\n", inst->id);
  r.Post(failed);
}

//  0      2      4     6     8       12         14              22
//  | 4    | 26   | 23  | 22  | inst  | last gen | query data (8) | status word |
void GnrCpHostStatusReport(GnrInstance* inst, const uint8_t data[8]) {
  constexpr uint16_t kLen = 26;
  GnrSyncState& s = *inst->sync;
  for (GnrCpCounter c : kCpFailureCounters)
    if (s.counter[c] != 0) s.state |= kSyncFailures;
  if (s.expectedTlvs != s.receivedTlvs) s.state |= kSyncTlvMismatch;
  Report r(kCpMsgUpdate, kLen, kTlvHostStatus);
  if (!r.ok()) return;
  r.U32(8, inst->id);
  r.U16(12, static_cast<uint16_t>(s.lastGen));
  r.Bytes(14, data, 8);
  r.U32(22, s.state);
  r.Post("CP:Gnr Host Status Report: Failed to post message");
}

//  0      2      4     6     8               72            88      89
//  | 4    | 153  | 28  | 149 | LIF name (64) | address (16) | state | token (64) |
HXK_ReturnStatus GnrCpDadStatusReport(const char lifName[GNR_NAME_LEN], const uint8_t addr[16], uint8_t state,
                                      const char token[GNR_NAME_LEN]) {
  constexpr uint16_t kLen = 153, kTlvDadReport = 28;
  // An address the controller gave no token is not the controller's to hear of.
  if (token[0] == '\0') return HXK_BAD_PARAM;
  Report r(kCpMsgUpdate, kLen, kTlvDadReport);
  if (!r.ok()) return HXK_NO_MEMORY;
  r.Bytes(8, lifName, GNR_NAME_LEN);
  r.Bytes(72, addr, 16);
  r.U8(88, state);
  r.Bytes(89, token, GNR_NAME_LEN);
  ozn_CPMsgNode* n = r.Release();
  return GnrCpWorldPostTask(n);
}

namespace {

constexpr uint16_t kTlvBridgeInstance = 16;
constexpr uint8_t kQueryBridgeFdb = 5, kFlushBridgeFdb = 3, kFlushTypeAll = 0;
constexpr uint16_t kAnyVlan = 0xffff;
constexpr uint32_t kAnyVni = 0xffffffff, kAnyPort = 0xffffffff;
constexpr uint16_t kFdbUpdateHdrLen = 20, kFdbUpdateEntryLen = 16;
// The message's u16 length bounds the entries one update can carry; a
// table with more goes in several.
constexpr uint32_t kFdbUpdateMaxEntries = (0xffffu - kFdbUpdateHdrLen) / kFdbUpdateEntryLen;

}  // namespace

//  0      2      4     6     8             24      28        32
//  | 4    | 33   | 16  | 29  | 16 zero bytes | inst | bridge id | change |
HXK_ReturnStatus GnrCpGnrBridgeReport(uint32_t instId, uint32_t bridgeId, uint8_t change) {
  constexpr uint16_t kLen = 33;
  Report r(kCpMsgUpdate, kLen, kTlvBridgeInstance);
  if (!r.ok()) return HXK_NO_MEMORY;
  r.U32(24, instId);
  r.U32(28, bridgeId);
  r.U8(32, change);
  const HXK_ReturnStatus st = r.Post("CP:Bridge Instance Report: Failed to post message");
  if (st == HXK_OK)
    GNR_LOG(1, "CP:Bridge Instance Report: Succeeded to post message[I:0x%x], bridgeId = %d, change = %d", instId,
            static_cast<int>(bridgeId), change);
  return st;
}

//  0      2      4     6     8       12          16         18         20
//  | 4    | 20+16n | 17 | 16+16n | inst | bridge id | 0 deleted | n added | n x (mac | vlan | vni | port) |
HXK_ReturnStatus GnrCpGnrBridgeNetworkFdbUpdate(uint32_t instId, uint32_t bridgeId, BridgeNetwork* net) {
  BridgeFdbTable& t = net->fdb;
  GnrReadLock(t.lock);
  uint32_t left = 0;
  for (const BridgeFdbTable::Bucket& b : t.bucket)
    for (const BridgeFdbEntry* e = b.head; e != nullptr; e = e->next)
      if (FdbFlags(e) & kFdbUplink) left++;
  HXK_ReturnStatus st = HXK_OK;
  uint32_t bucket = 0;
  const BridgeFdbEntry* e = t.bucket[0].head;
  while (left != 0 && st == HXK_OK) {
    const uint32_t n = left < kFdbUpdateMaxEntries ? left : kFdbUpdateMaxEntries;
    Report r(kCpMsgUpdate, static_cast<uint16_t>(kFdbUpdateHdrLen + kFdbUpdateEntryLen * n), kTlvBridgeFdb);
    if (!r.ok()) {
      st = HXK_NO_MEMORY;
      break;
    }
    r.U32(8, instId);
    r.U32(12, bridgeId);
    r.U16(18, static_cast<uint16_t>(n));
    for (uint32_t i = 0, off = kFdbUpdateHdrLen; i < n; e = e->next) {
      while (e == nullptr) e = t.bucket[++bucket].head;
      if (!(FdbFlags(e) & kFdbUplink)) continue;
      r.Bytes(off, e->mac, 6);
      r.U16(off + 6, e->vlan);
      r.U32(off + 8, FdbVni(e));
      r.U32(off + 12, e->portId);
      off += kFdbUpdateEntryLen;
      ++i;
    }
    left -= n;
    st = r.Post("CP:Bridge Network FDB Update: Failed to post message");
  }
  GnrReadUnlock(t.lock);
  return st;
}

//  0      2      4     6     8       12          13          17          19         23
//  | 5    | 27   | 7   | 23  | inst  | command 5 | bridge id | any VLAN | any VNI | any port |
HXK_ReturnStatus GnrCpBridgeFdbQuery(uint32_t instId, uint32_t bridgeId) {
  constexpr uint16_t kLen = 27;
  Report r(kCpMsgQuery, kLen, kTlvQuery);
  if (!r.ok()) return HXK_NO_MEMORY;
  r.U32(8, instId);
  r.U8(12, kQueryBridgeFdb);
  r.U32(13, bridgeId);
  r.U16(17, kAnyVlan);
  r.U32(19, kAnyVni);
  r.U32(23, kAnyPort);
  char failed[96];
  snprintf(failed, sizeof failed, "CP:Bridge FDB Query: Failed to post message [I:0x%x], bridgeId = %u", instId,
           bridgeId);
  return r.Post(failed);
}

//  0      2      4     6     8       12          13     14          18     20      24
//  | 6    | 28   | 6   | 24  | inst  | command 3 | type 0 | bridge id | VLAN | VNI | any port |
HXK_ReturnStatus GnrCpBridgeFdbFlush(uint32_t instId, uint32_t bridgeId, uint16_t vlan, uint32_t vni) {
  constexpr uint16_t kLen = 28;
  Report r(kCpMsgFlush, kLen, kTlvFlush);
  if (!r.ok()) return HXK_NO_MEMORY;
  r.U32(8, instId);
  r.U8(12, kFlushBridgeFdb);
  r.U8(13, kFlushTypeAll);
  r.U32(14, bridgeId);
  r.U16(18, vlan);
  r.U32(20, vni);
  r.U32(24, kAnyPort);
  char failed[96];
  snprintf(failed, sizeof failed, "CP:Bridge FDB Flush: Failed to post message [I:0x%x] bridgeId = %u", instId,
           bridgeId);
  return r.Post(failed);
}

