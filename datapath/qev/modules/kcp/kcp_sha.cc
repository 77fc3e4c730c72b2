// The health agent's channel "kcp_sha_hxklink": uplink link transitions and
// LAG state and member transitions of "vswitch" switches, and the agent's
// requests to start or stop each kind.
#include <cstdarg>
#include <algorithm>
#include <cstdio>

#include "kcp_int.h"

namespace ozn::kcp {
namespace {

// Turns link and LAG events into notifications on the health agent's channel and takes the agent's
// register requests from it. A received message is copied into a task node and posted to the same
// channel, whose queue handler KCPSHAMsgProcessTaskQueue then acts on it; notifications pass
// through that queue too. RegNode records one live subscription, and kcpShaRegisterEventsLock
// guards their list. KCP_SHAActivate must have made the lock and the channel before any of this
// runs, and KCP_SHADeactivate takes things down in the order that running callbacks need.
struct RegNode {
  RegNode* next;
  hxk_uint32 type;
  hxk_UplinkEventHandle uplinkSub;
  hxk_NetEventHandle lagSub;
};

ozn_CPChannel* kcpShaChannel = nullptr;
// Gate for Post: while it is 0, nodes are freed instead of reaching the channel. It is set after
// the channel exists and cleared before the channel is destroyed.
volatile hxk_uint8 shaIsActivated = 0;
hxk_Spinlock kcpShaRegisterEventsLock = nullptr;
// Holds at most one node per event type, because KCPSHARegisterEvent looks for a duplicate and
// appends under one hold of the lock.
KCPSList<RegNode> kcpShaRegisterEventTypeList;

HXK_ReturnStatus KCPSHAMsgProcessTaskQueue(ozn_CPMsgNode* node);
void KCPSHAMsgProcessHxklinkRx(const ozn_CPMsgHdr* msg);
const ozn_CPChannelTxOps kcpShaTxOps = {nullptr, KCPSHAMsgProcessTaskQueue};
const ozn_CPChannelRxOps kcpShaRxOps = {KCPSHAMsgProcessHxklinkRx};

void KCPUplinkTransitionEventCB(const char* uplinkName, uint32_t event, void* data);
void KCPLAGUplinkEventCB(hxk_Portset* ps, void* eventData, void* cbData);

HXK_ReturnStatus Post(ozn_CPMsgNode* n) {
  if (!shaIsActivated || kcpShaChannel == nullptr) {
    // Post takes the node over even when it refuses it, so a caller must not use or free n after
    // this call.
    ozn_CPMsgFree(kcpHeapID, n);
    return HXK_NOT_READY;
  }
  return ozn_CPPostMsg(kcpShaChannel, n);
}

// Subscribes to one kind of event and records it. The lock stays held from the duplicate search to
// the append, otherwise two requests for the same type could both subscribe. A repeated request
// returns without an error.
void KCPSHARegisterEvent(hxk_uint32 type) {
  hxk_SpinlockLock(kcpShaRegisterEventsLock);
  KCP_LOG(5, "KCP_SHA start to register event");
  for (RegNode* n = kcpShaRegisterEventTypeList.head; n; n = n->next) {
    if (n->type == type) {
      hxk_SpinlockUnlock(kcpShaRegisterEventsLock);
      return;
    }
  }
  // Checked before the allocation, so an unknown type has nothing to undo except the lock.
  if (type != KCP_SHA_EVENT_TYPE_UPLINK_STATUS_TRANSITION && type != KCP_SHA_EVENT_TYPE_LAG_MEMBER_STATUS_TRANSITION) {
    hxk_SpinlockUnlock(kcpShaRegisterEventsLock);
    KCP_ERR(HXK_NOT_SUPPORTED, "Failed to register event: %u, unsupported : %s", type,
            hxk_StatusToString(HXK_NOT_SUPPORTED));
    return;
  }
  auto* n = static_cast<RegNode*>(KCP_Alloc(sizeof(RegNode)));
  if (n == nullptr) {
    hxk_SpinlockUnlock(kcpShaRegisterEventsLock);
    return;
  }
  n->type = type;
  HXK_ReturnStatus st;
  if (type == KCP_SHA_EVENT_TYPE_UPLINK_STATUS_TRANSITION) {
    st = hxk_UplinkRegisterEventCB(HXK_UPLINK_EVENT_LINK_UP | HXK_UPLINK_EVENT_LINK_DOWN, KCPUplinkTransitionEventCB,
                                   nullptr, &n->uplinkSub);
    if (st == HXK_OK) KCP_LOG(3, "KCP_SHA register KCP_SHA_EVENT_TYPE_UPLINK_STATUE_TRANSITION event success");
    else KCP_ERR(st, "Failed to register events: HXK_UPLINK_EVENT_LINK_UP and HXK_UPLINK_EVENT_LINK_DOWN : %s",
                 hxk_StatusToString(st));
  } else {
    st = hxk_NetEventPortsetEventSubscribe(nullptr, HXK_PORTSET_EVENT_LACP_LAG, KCPLAGUplinkEventCB, nullptr,
                                           &n->lagSub);
    if (st == HXK_OK) KCP_LOG(3, "KCP_SHA register HXK_PORTSET_EVENT_LACP_LAG event success");
    else KCP_ERR(st, "Failed to register event: HXK_PORTSET_EVENT_LACP_LAG : %s", hxk_StatusToString(st));
  }
  // Only a working subscription enters the list. A failed one is freed, so the same type can be
  // requested again later.
  if (st == HXK_OK) kcpShaRegisterEventTypeList.Append(n);
  else KCP_Free(n);
  hxk_SpinlockUnlock(kcpShaRegisterEventsLock);
}

// Takes the node off the list under the lock and releases it afterwards. Once unlinked, no other
// caller can find it, so of two requests for the same type only one gets to unsubscribe and free
// it. A type that is not registered is ignored.
void KCPSHAUnregisterEvent(hxk_uint32 type) {
  hxk_SpinlockLock(kcpShaRegisterEventsLock);
  RegNode* prev = nullptr;
  RegNode* n = kcpShaRegisterEventTypeList.head;
  // prev trails one node behind and stays null when the match is the head, which Unlink needs to
  // know.
  for (; n; prev = n, n = n->next)
    if (n->type == type) break;
  if (n != nullptr) kcpShaRegisterEventTypeList.Unlink(prev, n);
  hxk_SpinlockUnlock(kcpShaRegisterEventsLock);
  if (n == nullptr) return;
  // Outside the lock: an unsubscription waits for a running handler.
  KCP_LOG(3, "KCP_SHA start to unregister KCP_SHA_EVENT_TYPE_UPLINK_STATUE_TRANSITION event");
  // The handle that is set tells which of the two unsubscribe calls belongs to this node.
  if (n->uplinkSub) {
    hxk_UplinkUnregisterEventCB(n->uplinkSub);
    KCP_LOG(3, "KCP_SHA unregister KCP_SHA_EVENT_TYPE_UPLINK_STATUE_TRANSITION event success");
  }
  if (n->lagSub) {
    hxk_NetEventPortsetEventUnsubscribe(n->lagSub);
    KCP_LOG(3, "KCP_SHA unregister KCP_SHA_EVENT_TYPE_LAG_MEMBER_STATUE_TRANSITION event success");
  }
  KCP_Free(n);
}

// Gathers the pieces of a log message in one fixed buffer, so that it comes out as a single log
// entry. Text that does not fit is cut off and later pieces are dropped.
struct LogText {
  char buf[1024] = {};
  size_t used = 0;
  void operator()(const char* fmt, ...) HXK_PRINTF(2, 3) {
    if (used >= sizeof buf - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + used, sizeof buf - used, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not the length it wrote. With used at 1000 and a
    // piece of 100, 23 characters fit and the sum 1100 is capped at 1023, which the test at the
    // top takes as full. A formatting error also marks the buffer full.
    used = n < 0 ? sizeof buf - 1 : std::min(sizeof buf - 1, used + static_cast<size_t>(n));
  }
};

void KCP_SHAMsgLog(const hxk_uint8* m, hxk_uint32 len) {
  LogText add;
  add("KCP SHA Message\n");
  // A message shorter than its four-byte header gets type 0 instead of a read beyond its end.
  hxk_uint16 type = len >= 4 ? Get16(m) : 0;
  if (type == KCP_SHA_MSG_INIT) {
    add("\tInit: len = %u\n", len);
  } else if (type == KCP_SHA_MSG_REGISTER) {
    add("\tRegister: len = %u\n", len);
    for (hxk_uint32 off = 4; off + 5 <= len;) {
      hxk_uint16 op = Get16(m + off), el = Get16(m + off + 2);
      // An element needs two bytes each for operation and length and one for the event type.
      // Stopping below 5 also keeps a zero length from holding off in place forever.
      if (el < 5 || off + el > len) break;
      add("\tMsg len: %u\n", el);
      add("\tOperation: %s\n", op == 1 ? "add event type" : op == 2 ? "delete event type" : "UNKNOWN");
      hxk_uint8 et = m[off + 4];
      add("\tEventType: %s\n", et == 1 ? "uplink status transition" : et == 2 ? "LAG member link transition" : "UNKNOWN");
      off += el;
    }
  } else if (type == KCP_SHA_MSG_NOTIFICATION && len >= 8) {
    hxk_uint16 et = Get16(m + 4), el = Get16(m + 6);
    // The length is compared with the full size of the notification first, since the fixed offsets
    // below reach almost to its end.
    if (et == 1 && len >= KCP_SHA_UPLINK_MSG_LEN) {
      // Offsets count from the element at byte 4 and must follow the layout of KCP_SHAUplinkElem:
      // the 64-byte ID at 245 ends at 309, where the event code starts.
      hxk_uint16 ev = Get16(m + 4 + 309);
      add("\tUplink Update: len = %u\n", el);
      // The precision in %.32s bounds the read to the field, so the text need not be terminated.
      // The other names are printed the same way.
      add("\tUplink: %.32s\n", reinterpret_cast<const char*>(m + 8));
      add("\tGns id: %.64s\n", reinterpret_cast<const char*>(m + 4 + 245));
      add("\tEvent: %s\n", ev == 1 ? "link up" : ev == 2 ? "link down" : "Invalid");
    } else if (et == 2 && len >= KCP_SHA_LAG_MSG_LEN) {
      // Same scheme for KCP_SHALagElem: the LAG name starts at 36, behind the four-byte header and
      // 32 bytes of uplink name, and the ID at 310 ends at 374, where the event code is.
      hxk_uint16 ev = Get16(m + 4 + 374);
      add("\tLAG Update: len = %u\n", el);
      add("\tUplink: %.32s\n", reinterpret_cast<const char*>(m + 8));
      add("\tLAG: %.65s\n", reinterpret_cast<const char*>(m + 4 + 36));
      add("\tGns id: %.64s\n", reinterpret_cast<const char*>(m + 4 + 310));
      add("\tEvent: %s\n", ev == 1   ? "LAG link up"
                           : ev == 2 ? "LAG link down"
                           : ev == 3 ? "LAG up"
                           : ev == 4 ? "LAG down"
                                     : "Invalid");
    } else {
      add("\tNotification: unsupported data type %u, len %u", et, el);
    }
  } else {
    add("Unsupported message type %u, len %u", type, len);
  }
  KCP_LOG(5, "%s", add.buf);
}

// Does no work on the message itself: it copies it and leaves the handling to the queue.
void KCPSHAMsgProcessHxklinkRx(const ozn_CPMsgHdr* msg) {
  hxk_uint32 len = ntohs(msg->length);
  KCP_LOG(5, "Received a message from SHA");
  // The level is tested first so that the text is not put together when it would not be logged.
  if (LogLevel() >= 5) KCP_SHAMsgLog(reinterpret_cast<const hxk_uint8*>(msg), len);
  ozn_CPMsgNode* copy = ozn_CPMsgAlloc(kcpHeapID, len);
  if (copy == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "Failed to process recv task : %s", hxk_StatusToString(HXK_NO_MEMORY));
    return;
  }
  // This mark is what lets KCPSHAMsgProcessTaskQueue tell a received message from a notification
  // that is to be sent, as both use the same queue.
  copy->kind = OZN_CP_MSG_TASK;
  std::memcpy(MsgBytes(copy), msg, len);
  HXK_ReturnStatus st = Post(copy);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to post task (recv task post) : %s", hxk_StatusToString(st));
    KCP_ERR(st, "Failed to process recv task : %s", hxk_StatusToString(st));
    return;
  }
  KCP_LOG(5, "Succeeded to post task (recv task post)");
}

// Acts on the element at byte 4: operation at 4, length at 6, event type in the single byte at 8.
// Operations other than add and delete are ignored.
void KCP_SHAProcessRegisterMsg(const hxk_uint8* m, hxk_uint32 len) {
  // Nine is the four-byte header plus the smallest element of five. In a message of 9 bytes an
  // element length of 5 passes, as 4 + 5 = 9, while 6 is rejected by the next check.
  if (len < 9) return;
  hxk_uint16 op = Get16(m + 4), el = Get16(m + 6);
  if (el < 5 || 4u + el > len) return;
  if (op == KCP_SHA_OP_ADD) KCPSHARegisterEvent(m[8]);
  else if (op == KCP_SHA_OP_DELETE) KCPSHAUnregisterEvent(m[8]);
}

// Serves both directions. A notification is logged and gets HXK_OK; a task is handled here and
// gets HXK_NOT_SUPPORTED, whether or not its type was known, so the result separates messages to
// send from those already used up.
HXK_ReturnStatus KCPSHAMsgProcessTaskQueue(ozn_CPMsgNode* node) {
  hxk_uint8* m = MsgBytes(node);
  hxk_uint32 len = ntohs(node->hdr.length);
  if (node->kind != OZN_CP_MSG_TASK) {
    if (LogLevel() >= 5) KCP_SHAMsgLog(m, len);
    return HXK_OK;
  }
  KCP_LOG(5, "Process KCP_SHA recv message");
  switch (Get16(m)) {
    case KCP_SHA_MSG_INIT:
      break;
    case KCP_SHA_MSG_REGISTER:
      KCP_SHAProcessRegisterMsg(m, len);
      break;
    default:
      KCP_ERR(HXK_NOT_SUPPORTED, "Unsupported message type: %d : %s", Get16(m), hxk_StatusToString(HXK_NOT_SUPPORTED));
  }
  return HXK_NOT_SUPPORTED;
}

// The portset's facts the notifications carry, for "vswitch" switches.
bool SwitchFacts(hxk_Portset* ps, char gnsName[81], char gnsId[64], HXK_ReturnStatus* st) {
  char cls[128] = {};
  if ((*st = hxk_PortsetLookupGNSClassName(ps, cls, sizeof cls)) != HXK_OK) {
    KCP_LOG(5, "KCP_SHA not marrow, skip");
    return false;
  }
  if (std::strcmp(cls, "vswitch") != 0) {
    KCP_LOG(5, "KCP_SHA not vswitch, skip");
    return false;
  }
  if ((*st = hxk_PortsetLookupGNSName(ps, gnsName, 81)) != HXK_OK) {
    KCP_LOG(5, "KCP_SHA cannot get gnsName, skip");
    return false;
  }
  if ((*st = hxk_PortsetLookupGNSID(ps, gnsId, 64)) != HXK_OK) {
    KCP_LOG(5, "KCP_SHA cannot get gnsID, skip");
    return false;
  }
  return true;
}

// Goes from the uplink's name to its port and from there to its portset, then sends one
// notification. Lookup failures end it quietly, as there is nobody to return an error to.
void KCPUplinkTransitionEventCB(const char* uplinkName, uint32_t event, void*) {
  if (event != HXK_UPLINK_EVENT_LINK_UP && event != HXK_UPLINK_EVENT_LINK_DOWN) return;
  hxk_Uplink up = nullptr;
  hxk_PortID port = 0;
  if (hxk_UplinkGetByName(uplinkName, &up) != HXK_OK) return;
  HXK_ReturnStatus st = hxk_UplinkGetPortID(up, &port);
  // Released before the status is checked, so the uplink is let go on both paths; from here on
  // only the port ID is needed.
  hxk_UplinkRelease(up);
  if (st != HXK_OK) return;
  hxk_Portset* ps = nullptr;
  // From here each path has to reach the release at the end, which is why the steps below are
  // nested instead of returning early.
  if (hxk_PortsetAcquireByPortID(port, 1, &ps) != HXK_OK) return;
  char gnsName[81] = {}, gnsId[64] = {};
  if (SwitchFacts(ps, gnsName, gnsId, &st)) {
    hxk_uint16 ev = event == HXK_UPLINK_EVENT_LINK_UP ? KCP_SHA_UPLINK_UP : KCP_SHA_UPLINK_DOWN;
    KCP_LOG(5, "KCP_SHA received uplink event:%s-%s-%d: %d", hxk_PortsetName(ps), uplinkName, static_cast<int>(port), ev);
    ozn_CPMsgNode* n = KCP_MsgAlloc(KCP_SHA_MSG_NOTIFICATION, KCP_SHA_UPLINK_MSG_LEN);
    if (n != nullptr) {
      // The element starts behind the four-byte message header, and its length field is the size
      // of the element alone.
      auto* e = reinterpret_cast<KCP_SHAUplinkElem*>(MsgBytes(n) + 4);
      Put16(&e->hdr.type, 1);
      Put16(&e->hdr.length, sizeof(KCP_SHAUplinkElem));
      CopyText(e->uplink, uplinkName, sizeof e->uplink);
      CopyText(e->portset, hxk_PortsetName(ps), sizeof e->portset);
      CopyText(e->gnsName, gnsName, sizeof e->gnsName);
      CopyText(e->gnsId, gnsId, sizeof e->gnsId);
      Put16(&e->event, ev);
      if ((st = Post(n)) != HXK_OK)
        KCP_ERR(st, "Failed to post message (Uplink status notification) : %s", hxk_StatusToString(st));
      else
        KCP_LOG(5, "Succeeded to post message (Uplink status notification): %d", htons(ev));
    }
  }
  hxk_PortsetRelease(ps);
}

// Builds and posts one LAG notification with element type 2, used for changes of the LAG itself
// and of a member link; event tells which. The strings are copied into the message, so the
// caller's buffers may go away afterwards.
HXK_ReturnStatus KCPSHASendLAGUplinkStatusChangeMsg(hxk_uint16 event, const char* uplink, const char* portset,
                                                    const char* lag, const char* gnsName, const char* gnsId) {
  ozn_CPMsgNode* n = KCP_MsgAlloc(KCP_SHA_MSG_NOTIFICATION, KCP_SHA_LAG_MSG_LEN);
  if (n == nullptr) {
    KCP_ERR(HXK_FAILURE, "ozn_CPMsgAlloc failed");
    return HXK_FAILURE;
  }
  auto* e = reinterpret_cast<KCP_SHALagElem*>(MsgBytes(n) + 4);
  Put16(&e->hdr.type, 2);
  Put16(&e->hdr.length, sizeof(KCP_SHALagElem));
  CopyText(e->uplink, uplink, sizeof e->uplink);
  CopyText(e->lag, lag, sizeof e->lag);
  CopyText(e->portset, portset, sizeof e->portset);
  CopyText(e->gnsName, gnsName, sizeof e->gnsName);
  CopyText(e->gnsId, gnsId, sizeof e->gnsId);
  Put16(&e->event, event);
  HXK_ReturnStatus st = Post(n);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to post message (Uplink status notification) : %s", hxk_StatusToString(st));
    return st;
  }
  KCP_LOG(5, "Succeeded to post message (Uplink status notification): %d", htons(event));
  return HXK_OK;
}

// ps is handed in by the event and is not released here, unlike in KCPUplinkTransitionEventCB,
// which acquires its own.
void KCPLAGUplinkEventCB(hxk_Portset* ps, void* eventData, void*) {
  KCP_LOG(5, "Received LACP net events, got:%s", HXK_PORTSET_EVENT_LACP_LAG);
  const auto* ev = static_cast<const hxk_LACPLagEvent*>(eventData);
  if (ev == nullptr || ps == nullptr) return;
  if (ev->eventType != HXK_LACP_EVENT_LAG_STATE && ev->eventType != HXK_LACP_EVENT_UPLINK_LINK_STATUS) return;
  KCP_LOG(5, "KCP_SHA received lag member uplink event: (%u, %u, %u)", ev->eventType, ev->lagLinkStatus,
          ev->portLinkStatus);
  // lag and uplink are one byte longer than what is copied into them and start out zeroed, so they
  // end in a null even if the event's names fill their fields.
  char gnsName[81] = {}, gnsId[64] = {}, lag[66] = {}, uplink[33] = {};
  HXK_ReturnStatus st;
  if (!SwitchFacts(ps, gnsName, gnsId, &st)) return;
  std::memcpy(lag, ev->lagName, 65);
  std::memcpy(uplink, ev->uplinkName, 32);
  hxk_uint16 out = 0;
  // A LAG state event is judged by lagLinkStatus, a member event by portLinkStatus. A member event
  // with its port down thus gives KCP_SHA_LAG_LINK_DOWN even while the LAG stays up.
  if (ev->eventType == HXK_LACP_EVENT_LAG_STATE) {
    if (ev->lagLinkStatus == HXK_LACP_LINK_UP) out = KCP_SHA_LAG_UP;
    else if (ev->lagLinkStatus == HXK_LACP_LINK_DOWN) out = KCP_SHA_LAG_DOWN;
  } else {
    if (ev->portLinkStatus == HXK_LACP_LINK_UP) out = KCP_SHA_LAG_LINK_UP;
    else if (ev->portLinkStatus == HXK_LACP_LINK_DOWN) out = KCP_SHA_LAG_LINK_DOWN;
  }
  // out is still 0 when the status was neither up nor down, and then nothing is sent.
  if (out) KCPSHASendLAGUplinkStatusChangeMsg(out, uplink, hxk_PortsetName(ps), lag, gnsName, gnsId);
  hxk_uint8 info[HXK_LACP_LAG_INFO_LEN] = {};
  // This lookup only feeds the log line, so its failure does not affect the notification sent
  // above.
  if (ev->portID && hxk_LACPGetLAGInfo(ev->portID, info) == HXK_OK)
    KCP_LOG(5, "KCP_SHA received lag member uplink event:%s-%.65s-%s-%u: (%u, %u, %u)", hxk_PortsetName(ps),
            reinterpret_cast<const char*>(info + 8), uplink, ev->lagId, ev->eventType, ev->lagLinkStatus,
            ev->portLinkStatus);
}

}  // namespace

// Does nothing when already active. The lock comes before the channel because a register request
// arriving on the channel takes it, and it is destroyed again if the channel cannot be created.
HXK_ReturnStatus KCP_SHAActivate() {
  if (shaIsActivated) return HXK_OK;
  kcpShaRegisterEventTypeList = {};
  HXK_ReturnStatus st = KCP_CreateSPLock("kcp_sha", 2, &kcpShaRegisterEventsLock);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to create module lock : %s", hxk_StatusToString(st));
    kcpShaRegisterEventsLock = nullptr;
    return st;
  }
  ozn_CPChannelInfo info{KCP_SHA_CHANNEL_NAME, &kcpShaTxOps, &kcpShaRxOps, 0xFFFFFFFFu, kcpHeapID};
  if ((st = ozn_CPCreateChannel(&info, &kcpShaChannel)) != HXK_OK) {
    kcpShaChannel = nullptr;
    KCP_ERR(st, "KCP sha module activation failed");
    KCP_DestroySPLock(&kcpShaRegisterEventsLock);
    return st;
  }
  // Set before the subscriptions, as Post would drop the notifications of events that come in
  // right after them.
  shaIsActivated = 1;
  KCP_INFO("KCP sha module is activated");
  // Both kinds start out subscribed without a request from the agent. A failure is logged there
  // but does not fail the activation.
  KCPSHARegisterEvent(KCP_SHA_EVENT_TYPE_UPLINK_STATUS_TRANSITION);
  KCPSHARegisterEvent(KCP_SHA_EVENT_TYPE_LAG_MEMBER_STATUS_TRANSITION);
  return HXK_OK;
}

void KCP_SHADeactivate() {
  if (!shaIsActivated) return;
  // Cleared first, so callbacks still running have their nodes freed by Post. The subscriptions
  // end next, while the channel and the lock still exist: callbacks may be using the one, and
  // KCPSHAUnregisterEvent needs the other.
  shaIsActivated = 0;
  KCPSHAUnregisterEvent(KCP_SHA_EVENT_TYPE_UPLINK_STATUS_TRANSITION);
  KCPSHAUnregisterEvent(KCP_SHA_EVENT_TYPE_LAG_MEMBER_STATUS_TRANSITION);
  ozn_CPDestroyChannel(kcpShaChannel);
  kcpShaChannel = nullptr;
  KCP_DestroySPLock(&kcpShaRegisterEventsLock);
}

hxk_uint8 KCP_SHAIsActivated() { return shaIsActivated; }

}  // namespace ozn::kcp
