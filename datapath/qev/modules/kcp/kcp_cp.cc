// The configuration agent's channel "kcp_hxklink": activation, the receive
// and processing path, the session and its full synchronisation, the state
// query, the out-of-sync flag and the message log.
#include <cstdarg>
#include <cstdio>

#include "kcp_int.h"

namespace ozn::kcp {

ozn_CPChannel* kcpCpChannel = nullptr;
volatile hxk_uint8 cpIsActivated = 0;
volatile hxk_uint8 cpOutOfSync = 0;
volatile hxk_uint8 cpFullSyncDone = 0;
hxk_uint32 kcpCPCfgMaxMsgLen = KCP_DEFAULT_MAX_MSG_LEN;

namespace {

const char* const kSyncStatusProp = "com.talvor.common.opaqueMarrow.status.component.lcp.kcpSyncStatus";

HXK_ReturnStatus KCPCPMsgProcessTaskQueue(ozn_CPMsgNode* node);
void KCPCPMsgProcessHxklinkRx(const ozn_CPMsgHdr* msg);

const ozn_CPChannelTxOps kcpCpTxOps = {nullptr, KCPCPMsgProcessTaskQueue};
const ozn_CPChannelRxOps kcpCpRxOps = {KCPCPMsgProcessHxklinkRx};

const char* TrueFalse(bool b) { return b ? "True" : "False"; }

HXK_ReturnStatus KCPCPSendSessionCtrlMsg(hxk_uint8 type, hxk_uint32 sessionIdWire) {
  ozn_CPMsgNode* n = KCP_MsgAlloc(KCP_MSG_SESSION_CTRL, KCP_SESSION_CTRL_LEN);
  if (n == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "Failed to send session control, set outOfSync : %s", hxk_StatusToString(HXK_NO_MEMORY));
    cpOutOfSync = 1;
    return HXK_NO_MEMORY;
  }
  hxk_uint8* m = MsgBytes(n);
  Put16(m + 4, KCP_SESSION_CTRL_VIF);
  Put16(m + 6, 11);
  m[8] = type;
  std::memcpy(m + 9, &sessionIdWire, 4);
  HXK_ReturnStatus st = KCP_CPWorldPostTask(n);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to post message (session control), set outOfSync : %s", hxk_StatusToString(st));
    KCP_ERR(st, "Failed to send session control, set outOfSync : %s", hxk_StatusToString(st));
    cpOutOfSync = 1;
    return st;
  }
  KCP_LOG(5, "Succeeded to post message (session control): %s", TrueFalse(cpOutOfSync));
  return HXK_OK;
}

// The whole full synchronisation of a session, under kcpGlobalLock.
HXK_ReturnStatus KCPCPSyncVIFs(hxk_uint32 sessionIdWire) {
  hxk_uint32 sid = ntohl(sessionIdWire);
  HXK_ReturnStatus st = KCPCPSendSessionCtrlMsg(KCP_SESSION_OPEN_ACK, sessionIdWire);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to send VIF session open ack message, sessionID %u : %s", sid, hxk_StatusToString(st));
    return st;
  }
  if ((st = KCPCPSyncVIFsInt(&kcpVIFList)) != HXK_OK) {
    KCP_ERR(st, "Failed to sync VIFs, sessionID %u : %s", sid, hxk_StatusToString(st));
    return st;
  }
  if ((st = KCPCPSyncVIFsInt(&kcpHXKVIFList)) != HXK_OK) {
    KCP_ERR(st, "Failed to sync hxknics, sessionID %u : %s", sid, hxk_StatusToString(st));
    return st;
  }
  if ((st = KCPCPSyncVIFsInt(&kcpCIFList)) != HXK_OK) {
    KCP_ERR(st, "Failed to sync CIFs, sessionID %u : %s", sid, hxk_StatusToString(st));
    return st;
  }
  if ((st = KCPCPSyncUplinksInt()) != HXK_OK) {
    KCP_ERR(st, "Failed to sync uplinks, sessionID %u : %s", sid, hxk_StatusToString(st));
    cpOutOfSync = 1;
    return st;
  }
  if ((st = KCPCPSendSessionCtrlMsg(KCP_SESSION_FULL_SYNC_END, sessionIdWire)) != HXK_OK) {
    KCP_ERR(st, "Failed to send VIF full sync end message, sessionID %u : %s", sid, hxk_StatusToString(st));
    return st;
  }
  return HXK_OK;
}

void KCPCPMsgProcessHxklinkRx(const ozn_CPMsgHdr* msg) {
  hxk_uint32 len = ntohs(msg->length);
  const auto* bytes = reinterpret_cast<const hxk_uint8*>(msg);
  KCP_LOG(5, "Received a message");
  if (LogLevel() >= 5) KCP_MsgLog(bytes, len);
  GlobalLock();
  if (KCP_GetLCPLive()) KCP_ResetLCPLiveCounter();
  else KCP_SetPSLCPLiveStatus("up");
  GlobalUnlock();
  // Processed in the transmit world, one message at a time.
  ozn_CPMsgNode* copy = ozn_CPMsgAlloc(kcpHeapID, len);
  if (copy == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "Failed to process recv task, set outOfSync : %s", hxk_StatusToString(HXK_NO_MEMORY));
    cpOutOfSync = 1;
    return;
  }
  copy->kind = OZN_CP_MSG_TASK;
  std::memcpy(MsgBytes(copy), bytes, len);
  HXK_ReturnStatus st = KCP_CPWorldPostTask(copy);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to post task (recv task post), set outOfSync : %s", hxk_StatusToString(st));
    KCP_ERR(st, "Failed to process recv task, set outOfSync : %s", hxk_StatusToString(st));
    cpOutOfSync = 1;
    return;
  }
  KCP_LOG(5, "Succeeded to post task (recv task post)");
}

HXK_ReturnStatus KCPCPMsgProcessTaskQueue(ozn_CPMsgNode* node) {
  hxk_uint8* m = MsgBytes(node);
  hxk_uint32 len = ntohs(node->hdr.length);
  if (node->kind != OZN_CP_MSG_TASK) {
    if (LogLevel() >= 5) KCP_MsgLog(m, len);
    return HXK_OK;
  }
  switch (ntohs(node->hdr.type)) {
    case KCP_MSG_QUERY:
      KCP_CPProcessStateQueryMsg(m, len);
      break;
    case KCP_MSG_SESSION_CTRL:
      KCP_CPProcessSessionCtrlMsg(m, len);
      break;
    case KCP_MSG_UPDATE:
      KCP_CPProcessUpdateMsg(m, len);
      break;
    default:
      KCP_ERR(HXK_NOT_SUPPORTED, "Unsupported message type: %d : %s", ntohs(node->hdr.type),
              hxk_StatusToString(HXK_NOT_SUPPORTED));
      break;
  }
  // A received message is never sent back: the channel frees it.
  return HXK_NOT_SUPPORTED;
}

/* ---- the message log ---- */
class Text {
 public:
  void Add(const char* fmt, ...) HXK_PRINTF(2, 3) {
    if (full_) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf_ + used_, sizeof buf_ - used_, fmt, ap);
    va_end(ap);
    if (n < 0 || used_ + static_cast<size_t>(n) >= sizeof buf_ - 1) {
      buf_[used_] = '\0';
      full_ = true;
      return;
    }
    used_ += static_cast<size_t>(n);
  }
  const char* str() const { return buf_; }

 private:
  char buf_[1024] = {};
  size_t used_ = 0;
  bool full_ = false;
};

const char* OpName(hxk_uint8 op) {
  switch (op) {
    case KCP_OP_UPDATE: return "UPDATE";
    case KCP_OP_DELETE: return "DELETE";
    case KCP_OP_FULL_SYNC: return "FULL SYNC";
  }
  return "Invalid";
}

const char* VifTypeName(hxk_uint8 t) {
  switch (t) {
    case KCP_VIF_TYPE_VNIC: return "VNIC";
    case KCP_VIF_TYPE_HXKNIC: return "hxknic";
    case KCP_VIF_TYPE_CONTAINER: return "container";
    case KCP_VIF_TYPE_TARLO_PORT: return "TARLOPort";
    case KCP_VIF_TYPE_SRIOV: return "SRIOV";
  }
  return "unknown";
}

const char* SessionCtlName(hxk_uint8 t) {
  switch (t) {
    case KCP_SESSION_OPEN: return "Session Open";
    case KCP_SESSION_OPEN_ACK: return "Session Open ACK";
    case KCP_SESSION_FULL_SYNC_END: return "Session Full Sync End";
    case KCP_SESSION_CLOSE: return "Session Close";
  }
  return "Invalid";
}

// An id field printed up to its first NUL and never beyond its width.
struct Id {
  char s[KCP_PORTSET_NAME_LEN + 1];
  Id(const hxk_uint8* p, size_t width) {
    size_t n = strnlen(reinterpret_cast<const char*>(p), width);
    std::memcpy(s, p, n);
    s[n] = '\0';
  }
};

void LogEntries(Text& t, const hxk_uint8* p, const hxk_uint8* end) {
  while (p + 4 <= end) {
    hxk_uint16 key = Get16(p), len = Get16(p + 2);
    t.Add("\t\tProperty: len = %u key = %u\n", len, key);
    if (len < 4) break;
    p += len;
  }
}

void LogVifRecords(Text& t, const hxk_uint8* p, const hxk_uint8* end) {
  while (p + KCP_VIF_RECORD_LEN <= end) {
    hxk_uint16 rlen = Get16(p + 209);
    t.Add("\tVIF ID: %s\n", Id(p, KCP_ID_LEN).s);
    t.Add("\tType: %s\n", VifTypeName(p[208]));
    t.Add("\tPort ID: %s\n", Id(p + 48, KCP_ID_LEN).s);
    t.Add("\tSwitch ID: %s\n", Id(p + 96, KCP_GNS_ID_LEN).s);
    if (p[208] == KCP_VIF_TYPE_CONTAINER) t.Add("\tParent VIF ID: %s\n", Id(p + 160, KCP_ID_LEN).s);
    const hxk_uint8* rend = rlen >= KCP_VIF_RECORD_LEN && p + rlen <= end ? p + rlen : end;
    for (const hxk_uint8* q = p + KCP_VIF_RECORD_LEN; q + 4 <= rend;) {
      hxk_uint16 key = Get16(q), len = Get16(q + 2);
      if (len < 4 || q + len > rend) break;
      if (key == KCP_VIF_PROP_STATUS && len >= 5) {
        t.Add("\t\tStatus property: len = %u, status = %s\n", len,
              q[4] == KCP_VIF_CONNECT ? "CONNECT" : q[4] == KCP_VIF_DISCONNECT ? "DISCONNECT" : "Invalid");
      } else if (key == KCP_VIF_PROP_MAC) {
        t.Add("\t\tMAC property: len = %u, MAC number = %u\n", len, (len - 4) / 6u);
      } else if (key == KCP_VIF_PROP_DISC_BINDINGS) {
        hxk_uint32 n = (len - 4) / KCP_DISC_BINDING_LEN;
        t.Add("\tDiscovered Bindings property: len = %u, total number = %u\n", len, n);
        for (hxk_uint32 i = 0; i < n; ++i) {
          const hxk_uint8* b = q + 4 + i * KCP_DISC_BINDING_LEN;
          if (b[0]) t.Add("\tIP: %u.%u.%u.%u\tVLAN: %u\tDISCOVERYMETHOD: %u\n", b[1], b[2], b[3], b[4], Get16(b + 23), b[25]);
          else t.Add("\tIPv6 binding\tVLAN: %u\tDISCOVERYMETHOD: %u\n", Get16(b + 23), b[25]);
        }
      } else {
        t.Add("\tVIF Update: unsupported property type %u, len %u", key, len);
      }
      q += len;
    }
    if (rlen < KCP_VIF_RECORD_LEN) break;
    p += rlen;
  }
}

void LogUpdateElem(Text& t, hxk_uint16 type, const hxk_uint8* e, hxk_uint16 len) {
  const hxk_uint8* end = e + len;
  switch (type) {
    case KCP_UPDATE_VIF:
      t.Add("\tVIF Update: len = %u\n", len);
      if (len < 5) return;
      t.Add("\tOperation: %s\n", OpName(e[4]));
      LogVifRecords(t, e + 5, end);
      return;
    case KCP_UPDATE_PORT_PROP:
    case KCP_UPDATE_HXKNIC_PROP: {
      bool port = type == KCP_UPDATE_PORT_PROP;
      size_t idLen = port ? KCP_ID_LEN : KCP_HXKNIC_NAME_LEN;
      t.Add(port ? "\tPort Property Update: len = %u\n" : "\tHxknic Property Update: len = %u\n", len);
      if (len < 5) return;
      t.Add("\tOperation: %s\n", OpName(e[4]));
      for (const hxk_uint8* r = e + 5; r + idLen + 2 <= end;) {
        hxk_uint16 rlen = Get16(r + idLen);
        t.Add(port ? "\tPort ID: %s\n" : "\tHxknic name: %s\n", Id(r, idLen).s);
        const hxk_uint8* rend = r + rlen <= end ? r + rlen : end;
        LogEntries(t, r + idLen + 2, rend);
        if (rlen == 0) break;
        r += rlen;
      }
      return;
    }
    case KCP_UPDATE_PORT_LIST:
    case KCP_UPDATE_CONTAINER_LIST: {
      hxk_uint32 n = (len - 4) / KCP_ID_LEN;
      t.Add(type == KCP_UPDATE_PORT_LIST ? "\tPortList Update: num = %u len = %u\n"
                                         : "\tContainerList Update: num = %u len = %u\n",
            n, len);
      for (hxk_uint32 i = 0; i < n; ++i) t.Add("\t\tPort ID: %s\n", Id(e + 4 + i * KCP_ID_LEN, KCP_ID_LEN).s);
      return;
    }
    case KCP_UPDATE_HXKNIC_LIST: {
      hxk_uint32 n = (len - 4) / KCP_HXKNIC_NAME_LEN;
      t.Add("\tHxknicList Update: num = %u len = %u\n", n, len);
      for (hxk_uint32 i = 0; i < n; ++i)
        t.Add("\t\tHxknic name: %s\n", Id(e + 4 + i * KCP_HXKNIC_NAME_LEN, KCP_HXKNIC_NAME_LEN).s);
      return;
    }
    case KCP_UPDATE_GNS_PROP:
      t.Add("\tGNS Property Update: len = %u\n", len);
      if (len < 71) return;
      t.Add("\tGNS ID: %s Operation: %s\n", Id(e + 4, KCP_GNS_ID_LEN).s, OpName(e[68]));
      {
        hxk_uint32 block = Get16(e + 69);
        const hxk_uint8* bend = e + 4 + block <= end ? e + 4 + block : end;
        LogEntries(t, e + 71, bend);
      }
      return;
    case KCP_UPDATE_CONTAINER: {
      t.Add("\tContainer Update: len = %u\n", len);
      hxk_uint32 n = (len - 4) / KCP_CONTAINER_RECORD_LEN;
      for (hxk_uint32 i = 0; i < n; ++i) {
        const hxk_uint8* r = e + 4 + i * KCP_CONTAINER_RECORD_LEN;
        t.Add("\tCIF ID: %s\n", Id(r, KCP_ID_LEN).s);
        t.Add("\tPort ID: %s\n", Id(r + 48, KCP_ID_LEN).s);
        t.Add("\tVM port ID: %s\n", Id(r + 96, KCP_ID_LEN).s);
        t.Add("\tVLAN ID: %u MAC: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx\n", Get16(r + 144), r[146], r[147], r[148],
              r[149], r[150], r[151]);
      }
      return;
    }
    case KCP_UPDATE_PORT_CONTAINER_LIST: {
      t.Add("\tPort ContainerList Update: len = %u\n", len);
      if (len < 4 + KCP_ID_LEN) return;
      t.Add("\tVIF port ID: %s\n", Id(e + 4, KCP_ID_LEN).s);
      hxk_uint32 n = (len - 4 - KCP_ID_LEN) / KCP_ID_LEN;
      for (hxk_uint32 i = 0; i < n; ++i)
        t.Add("\tContainer port ID: %s\n", Id(e + 4 + KCP_ID_LEN * (i + 1), KCP_ID_LEN).s);
      return;
    }
    case KCP_UPDATE_GNS_LIST: {
      hxk_uint32 n = (len - 4) / KCP_GNS_ID_LEN;
      t.Add("\tGNS List Update: num = %u len = %u\n", n, len);
      for (hxk_uint32 i = 0; i < n; ++i) t.Add("\tGNS ID: %s\n", Id(e + 4 + i * KCP_GNS_ID_LEN, KCP_GNS_ID_LEN).s);
      return;
    }
    case KCP_UPDATE_UPLINK:
      t.Add("\tUplink Update: len = %u\n", len);
      if (len >= 5) t.Add("\tOperation: %s\n", OpName(e[4]));
      return;
    default:
      t.Add("\tUpdate: unsupported data type %u, len %u", type, len);
  }
}

}  // namespace

ozn_CPMsgNode* KCP_MsgAlloc(hxk_uint16 type, hxk_uint32 total) {
  ozn_CPMsgNode* n = ozn_CPMsgAlloc(kcpHeapID, total);
  if (n == nullptr) return nullptr;
  n->kind = OZN_CP_MSG_SEND;
  std::memset(MsgBytes(n), 0, total);
  Put16(MsgBytes(n), type);
  Put16(MsgBytes(n) + 2, static_cast<hxk_uint16>(total));
  return n;
}

HXK_ReturnStatus KCP_CPActivate() {
  if (cpIsActivated) return HXK_OK;
  GlobalLock();
  KCP_SetPSLCPLiveStatus("down");
  GlobalUnlock();
  ozn_CPChannelInfo info{KCP_CHANNEL_NAME, &kcpCpTxOps, &kcpCpRxOps, 0xFFFFFFFFu, kcpHeapID};
  HXK_ReturnStatus st = ozn_CPCreateChannel(&info, &kcpCpChannel);
  if (st != HXK_OK) {
    kcpCpChannel = nullptr;
    KCP_ERR(st, "KCP control plane activation failed");
    return st;
  }
  cpIsActivated = 1;
  KCP_CPDropAtomicUpdate();
  KCP_INFO("KCP control plane is activated");
  return HXK_OK;
}

void KCP_CPDeactivate() {
  if (!cpIsActivated) return;
  cpIsActivated = 0;
  ozn_CPDestroyChannel(kcpCpChannel);
  kcpCpChannel = nullptr;
  KCP_CPDropAtomicUpdate();
}

hxk_uint8 KCP_CPIsActivated() { return cpIsActivated; }

HXK_ReturnStatus KCP_CPWorldPostTask(ozn_CPMsgNode* msg) {
  if (!cpIsActivated || kcpCpChannel == nullptr) {
    ozn_CPMsgFree(kcpHeapID, msg);
    return HXK_NOT_READY;
  }
  return ozn_CPPostMsg(kcpCpChannel, msg);
}

void KCP_CPSetOutOfSync(hxk_uint8 value) { cpOutOfSync = value; }

HXK_ReturnStatus KCP_CPCheckOutOfSync() {
  if (cpOutOfSync) return KCP_SetAllPSPropWithCheck(kSyncStatusProp, "down", 5, 1);
  return KCP_SetAllPSPropWithCheck(kSyncStatusProp, "up", 3, 1);
}

bool KCP_CPReady(const char* line) {
  if (cpFullSyncDone && !cpOutOfSync) return true;
  KCP_LOG(3, "%s", line);
  return false;
}

void KCP_CPProcessSessionCtrlMsg(const hxk_uint8* m, hxk_uint32 len) {
  if (len < KCP_SESSION_CTRL_LEN || Get16(m + 4) != KCP_SESSION_CTRL_VIF) {
    KCP_ERR(HXK_NOT_SUPPORTED, "Unsupported session control message %u : %s", len >= 6 ? Get16(m + 4) : 0u,
            hxk_StatusToString(HXK_NOT_SUPPORTED));
    return;
  }
  if (m[8] != KCP_SESSION_OPEN) return;
  KCP_INFO("Init the control plane after receiving a session control open message");
  cpFullSyncDone = 0;
  KCP_CPDropAtomicUpdate();
  cpOutOfSync = 0;
  if (KCP_ResyncAllPSProp() != HXK_OK) return;
  hxk_uint32 maxLen = Get16(m + 13);
  // Below one VIF record with its status, or one uplink record, some report
  // could never be sent: refused, so that the agent opens again with a
  // length we can serve.
  if (maxLen < KCP_MIN_ANNOUNCED_MSG_LEN) {
    KCP_ERR(HXK_BAD_PARAM, "Refused the max message length %u below %u, set outOfSync : %s", maxLen,
            static_cast<unsigned>(KCP_MIN_ANNOUNCED_MSG_LEN), hxk_StatusToString(HXK_BAD_PARAM));
    cpOutOfSync = 1;
    return;
  }
  kcpCPCfgMaxMsgLen = maxLen;
  KCP_LOG(3, "Set the max message length %u", maxLen);
  hxk_uint32 sid;
  std::memcpy(&sid, m + 9, 4);
  GlobalLock();
  HXK_ReturnStatus st = KCPCPSyncVIFs(sid);
  GlobalUnlock();
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to sync VIFs to the controller, set outOfSync : %s", hxk_StatusToString(st));
    cpOutOfSync = 1;
    return;
  }
  cpFullSyncDone = 1;
}

void KCP_CPProcessStateQueryMsg(const hxk_uint8* m, hxk_uint32 len) {
  for (hxk_uint32 off = KCP_MSG_HDR_LEN; off + 4 <= len;) {
    hxk_uint16 type = Get16(m + off), elen = Get16(m + off + 2);
    if (elen < 4 || off + elen > len) break;
    if (type == KCP_QUERY_DP_STATUS) {
      ozn_CPMsgNode* n = KCP_MsgAlloc(KCP_MSG_NOTIFICATION, 9);
      if (n != nullptr) {
        hxk_uint8* r = MsgBytes(n);
        Put16(r + 4, KCP_NOTIFY_DP_STATUS);
        Put16(r + 6, 5);
        r[8] = cpOutOfSync ? 1 : 0;
        HXK_ReturnStatus st = KCP_CPWorldPostTask(n);
        if (st != HXK_OK)
          KCP_ERR(st, "Failed to post message (Dataplane status notification) : %s", hxk_StatusToString(st));
        else
          KCP_LOG(5, "Succeeded to post message (Dataplane status notification): %s", TrueFalse(cpOutOfSync));
      }
    } else {
      KCP_ERR(HXK_NOT_SUPPORTED, "Unsupported state query data type: %u : %s", type,
              hxk_StatusToString(HXK_NOT_SUPPORTED));
    }
    off += elen;
  }
}

void KCP_MsgLog(const hxk_uint8* m, hxk_uint32 len) {
  Text t;
  t.Add("KCP Message\n");
  if (len < KCP_MSG_HDR_LEN) {
    t.Add("Unsupported message type %u, len %u", 0u, len);
    KCP_LOG(5, "%s", t.str());
    return;
  }
  hxk_uint16 type = Get16(m);
  switch (type) {
    case KCP_MSG_INIT:
      t.Add("\tInit: len = %u\n", len);
      for (hxk_uint32 off = 4; off + 4 <= len;) {
        hxk_uint16 et = Get16(m + off), el = Get16(m + off + 2);
        if (el < 4 || off + el > len) break;
        if (et == KCP_INIT_MAX_MSG_LEN && el >= 6) t.Add("\tMax message length: %u\n", Get16(m + off + 4));
        else t.Add("\tInit: unsupported data type %u, len %u", et, el);
        off += el;
      }
      break;
    case KCP_MSG_UPDATE:
      for (hxk_uint32 off = KCP_UPDATE_HDR_LEN; off + 4 <= len;) {
        hxk_uint16 et = Get16(m + off), el = Get16(m + off + 2);
        if (el < 4 || off + el > len) break;
        LogUpdateElem(t, et, m + off, el);
        off += el;
      }
      break;
    case KCP_MSG_NOTIFICATION:
      for (hxk_uint32 off = 4; off + 4 <= len;) {
        hxk_uint16 et = Get16(m + off), el = Get16(m + off + 2);
        if (el < 4 || off + el > len) break;
        const hxk_uint8* e = m + off;
        if (et == KCP_NOTIFY_DP_STATUS && el >= 5) {
          t.Add("\tDP Status Notification: len = %u\n", el);
          t.Add("\tStatus: %s\n", e[4] == 1 ? "OutOfSync" : "Sync");
        } else if (et == KCP_NOTIFY_PORT_PROP_OUT_OF_SYNC && el >= 4 + KCP_ID_LEN) {
          t.Add("\tPort Property OutOfSync Notification: len = %u\n", el);
          t.Add("\tPort ID: %s\n", Id(e + 4, KCP_ID_LEN).s);
        } else if (et == KCP_NOTIFY_HXKNIC_PROP_OUT_OF_SYNC && el >= 4 + KCP_HXKNIC_NAME_LEN) {
          t.Add("\tHxknic Property OutOfSync Notification: len = %u\n", el);
          t.Add("\tHxknic name: %s\n", Id(e + 4, KCP_HXKNIC_NAME_LEN).s);
        } else if (et == KCP_NOTIFY_PORT_CONTAINER_FULL_SYNC && el >= 6 + KCP_ID_LEN) {
          hxk_uint16 sync = Get16(e + 4 + KCP_ID_LEN);
          t.Add("\tPort container full sync Notification: len = %u\n", el);
          t.Add("\tPort ID: %s\n", Id(e + 4, KCP_ID_LEN).s);
          t.Add("\tSync type: %s(%u)\n",
                sync == 1   ? "Sync port properties"
                : sync == 2 ? "Sync port container list"
                : sync == 3 ? "Sync both port container list and port properties"
                            : "Invalid",
                sync);
        } else {
          t.Add("\tNotification: unsupported data type %u, len %u", et, el);
        }
        off += el;
      }
      break;
    case KCP_MSG_QUERY:
      for (hxk_uint32 off = 4; off + 4 <= len;) {
        hxk_uint16 et = Get16(m + off), el = Get16(m + off + 2);
        if (el < 4 || off + el > len) break;
        if (et == KCP_QUERY_DP_STATUS) t.Add("\tDP Status Query: len = %u\n", el);
        else t.Add("\tQuery: unsupported data type %u, len %u", et, el);
        off += el;
      }
      break;
    case KCP_MSG_SESSION_CTRL:
      if (len >= KCP_SESSION_CTRL_LEN && Get16(m + 4) == KCP_SESSION_CTRL_VIF) {
        t.Add("\tVIF Session control: len = %u\n", Get16(m + 6));
        t.Add("\tVIF Session control type: %s, sessionID: %u\n", SessionCtlName(m[8]), Get32(m + 9));
      } else if (len >= 8) {
        t.Add("\tVIF Session control: unsupported data type %u, len %u\n", Get16(m + 4), Get16(m + 6));
      }
      break;
    default:
      t.Add("Unsupported message type %u, len %u", type, len);
  }
  KCP_LOG(5, "%s", t.str());
}

}  // namespace ozn::kcp
