// The control-plane channel: its life, the receive entry, the dispatch of
// each message type and UPDATE's TLVs, and the work after every message.
// Every record is checked against the bytes left before it is read: the
// agent is outside the module.
#include "gnr_hxklink.h"

GnrCpChannelStats gnrCpStats;

namespace {

uint8_t gnrcpIsActivated = 0;
ozn_CPChannel* gnrCpChannel = nullptr;

hxk_Bool GNRCPMsgCheck(ozn_CPMsgNode*) { return HXK_TRUE; }
const ozn_CPChannelRxOps gnrCpRxOps = {GNRCPMsgProcess};
const ozn_CPChannelTxOps gnrCpTxOps = {GNRCPMsgCheck, nullptr};

// How a TLV type of UPDATE is handled, and where its instance id sits when
// it is counted toward the generation (0: not counted).
struct TlvKind {
  void (*handler)(const GnrCpView&);
  uint8_t countAt;
};
TlvKind UpdateKind(uint16_t type) {
  switch (type) {
    case kTlvInstanceReport: return {GnrCpProcessInstanceUpdateMessage, 20};
    case kTlvLif: return {GnrCpProcessLifUpdateMessage, 4};
    case kTlvRoute: return {GnrCpProcessRouteUpdateMessage, 4};
    case kTlvLifDi: return {GnrCpProcessLifDiUpdate, 4};
    case kTlvLifIp: return {GnrCpProcessLifIpUpdate, 4};
    case kTlvLifStatus: return {GnrCpProcessLifStatusChangeMessage, 4};
    case kTlvTunable: return {GnrCpProcessTunableUpdate, 4};
    case kTlvRouteNh: return {GnrCpProcessRouteNHUpdateMessage, 4};
    case kTlvDhcp: return {GnrCpProcessLifDhcpUpdateMessage, 4};
    case kTlvGenNumber: return {GnrCpProcessGenNumberUpdate, 0};
    case kTlvArp: return {GnrCpProcessArpUpdate, 0};
    case kTlvGlobal: return {GnrCpProcessGlobalUpdateMessage, 0};
    case kTlvDadStatus: return {GnrCpProcessDadStatusUpdate, 0};
    case kTlvPrefixList: return {GnrCpProcessPrefixListUpdate, 0};
    case kTlvConnection: return {GnrCpProcessConnectionUpdateMessage, 0};
    case kTlvPmac: return {GnrCpProcessPmacInfoUpdateMessage, 0};
    case kTlvBridgeFdb: return {GnrCpProcessBridgeFdbUpdateMessage, 4};
    case kTlvMcast: return {GnrCpProcessGnrMcastUpdateMessage, 52};
    default: return {nullptr, 0};
  }
}

// Calls fn for each TLV of the body. A TLV shorter than its header ends the
// walk (it cannot be stepped over); one that runs past the message is
// counted and ends it too, unread.
template <typename Fn>
void WalkTlvs(const GnrCpView& msg, uint32_t from, Fn fn) {
  for (uint32_t off = from; off < msg.len;) {
    const GnrCpHdr* h = msg.At<GnrCpHdr>(off);
    if (h == nullptr) {
      GnrCpMalformed();
      return;
    }
    const uint16_t len = Be16(h->length);
    if (len < kCpHdrLen || !msg.Fits(off, len)) {
      GNR_LOG(2, "CP:Malformed TLV: length %u at offset %u of %u", len, off, msg.len);
      GnrCpMalformed();
      return;
    }
    fn(Be16(h->type), GnrCpView{msg.p + off, len});
    off += len;
  }
}

void HandleUpdate(const GnrCpView& msg) {
  WalkTlvs(msg, kCpHdrLen, [](uint16_t type, const GnrCpView& tlv) {
    const TlvKind kind = UpdateKind(type);
    if (kind.handler == nullptr) {
      GNR_LOG(2, "CP:LinkRecvCB: Unsupported UPDATE data type: %u", type);
      gnrCpStats.unsupported++;
      return;
    }
    kind.handler(tlv);
    if (kind.countAt != 0) {
      uint32_t id;
      if (tlv.Be32At(kind.countAt, &id)) GnrCpCountTlv(id);
    }
  });
}

void HandleFlush(const GnrCpView& msg) {
  WalkTlvs(msg, kCpHdrLen, [](uint16_t type, const GnrCpView& tlv) {
    if (type == kTlvFlush) {
      GnrCpProcessFlushTlv(tlv);
    } else {
      GNR_LOG(2, "CP:LinkRecvCB: Unsupported FLUSH data type: %u", type);
      gnrCpStats.unsupported++;
    }
  });
}

// Types whose header-only form is refused before anything is done.
bool NeedsBody(uint16_t type) {
  return type == kCpMsgLinkChange || type == kCpMsgUpdate || type == kCpMsgQraLinkChange || type == kCpMsgLocaleId ||
         type == kCpMsgFullSync;
}

void Dispatch(uint16_t type, const GnrCpView& msg) {
  switch (type) {
    case kCpMsgInit:
      if (gnrExtendedLog) GNR_LOG(1, "CP:INFO: GNR Control Plane : Received Init message");
      break;
    case kCpMsgConfigure:
      if (gnrExtendedLog) GNR_LOG(1, "CP:INFO: GNR Control Plane : Received Config message");
      break;
    case kCpMsgLinkChange: GnrCpProcessLinkChange(msg); break;
    case kCpMsgUpdate: HandleUpdate(msg); break;
    case kCpMsgQuery: GnrCPProcessControllerQueryMsg(msg); break;
    case kCpMsgFlush: HandleFlush(msg); break;
    case kCpMsgInstanceList: GnrCPProcessGnrInstanceMsg(msg); break;
    case kCpMsgQraLinkChange: GnrCpProcessEdgeLinkChange(msg); break;
    case kCpMsgLocaleId: GnrCpProcessLocaleId(msg); break;
    case kCpMsgFullSync: GnrCpProcessFullSync(msg); break;
    case kCpMsgSyncDataEnd: break;
    default: GNR_LOG(2, "CP:LinkRecvCB: Unsupported Internal message type: %d", type); gnrCpStats.unsupported++;
  }
}

// After every message a full sync is asked for once an instance or LIF
// was freed after a limit was reached. The device's pollers are woken by
// the change itself (GnrSetLifUpdate), once: waking them again after every
// message while the flag waits for a poll would write a wake-up to each
// open device for every message, and one device that is never polled
// would stall the channel once its connection is full.
void AfterMessage() {
  GnrRealizationState& g = gnrConfigRealizationGlobalState;
  if (g.instanceFreedAfterLimit || g.lifFreedAfterLimit) {
    GnrCpRequestFullSync();
    g = {};
  }
}

}  // namespace

bool GnrCpMalformed() {
  gnrCpStats.malformed++;
  return false;
}

void GnrHandleCPMessage(uint16_t type, const uint8_t* msg, uint32_t len) {
  const GnrCpView view{msg, len};
  if (NeedsBody(type) && len <= kCpHdrLen) {
    GNR_LOG(2, "CP:No sub Tlv: %p", static_cast<const void*>(msg));
    GNR_LOG(2, "CP:Invalid TLV");
  } else {
    Dispatch(type, view);
  }
  AfterMessage();
}

void GnrCpReceive(const uint8_t* msg, uint32_t len) {
  gnrCpStats.messages++;
  const GnrCpView view{msg, len};
  const GnrCpHdr* h = view.At<GnrCpHdr>();
  if (h == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint16_t type = Be16(h->type);
  // The core hands whole messages; a length that says otherwise is not one.
  if (Be16(h->length) != len) {
    GnrCpMalformed();
    return;
  }
  if (gnrExtendedLog) GnrCpMsgLog(msg, len);
  if (GnrCpSaveTakes(msg, type, len)) return;
  GnrHandleCPMessage(type, msg, len);
}

void GNRCPMsgProcess(const ozn_CPMsgHdr* msg) {
  GnrCpReceive(reinterpret_cast<const uint8_t*>(msg), Be16(msg->length));
}

void GnrCpCountTlv(uint32_t instId) {
  GnrReadLock(gnrListLock);
  if (GnrInstance* inst = GNRGetInstanceById(instId)) GnrCpSyncStateIncTlvReceived(inst);
  GnrReadUnlock(gnrListLock);
}

GnrInstance* GnrCpFindInstance(uint32_t id, const char* what, const char* missing) {
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  if (inst == nullptr) {
    if (missing != nullptr) GNR_LOGST(2, HXK_NOT_FOUND, missing, id, St(HXK_NOT_FOUND));
  } else if (inst->type == kInstTypeLocal) {
    GNR_LOG(1, "CP:%s: GNR instance [I:0x%x] is Local Only\n", what, id);
    inst = nullptr;
  }
  if (inst == nullptr) GnrReadUnlock(gnrListLock);
  return inst;
}

HXK_ReturnStatus GnrCpActivate() {
  if (gnrcpIsActivated) return HXK_OK;
  ozn_CPChannelInfo info{kCpChannelName, &gnrCpTxOps, &gnrCpRxOps, 0xffffffffu, gnrHeapID};
  HXK_ReturnStatus st = ozn_CPCreateChannel(&info, &gnrCpChannel);
  if (st == HXK_OK) gnrcpIsActivated = 1;
  return st;
}

void GnrCpDeactivate() {
  if (!gnrcpIsActivated) return;
  gnrcpIsActivated = 0;
  ozn_CPDestroyChannel(gnrCpChannel);
  gnrCpChannel = nullptr;
}

bool GnrCpIsActivated() { return gnrcpIsActivated != 0; }

HXK_ReturnStatus GnrCpWorldPostTask(ozn_CPMsgNode* node) {
  if (!gnrcpIsActivated) {
    ozn_CPMsgFree(gnrHeapID, node);
    return HXK_NOT_READY;
  }
  return ozn_CPPostMsg(gnrCpChannel, node);
}
