// Reports to the configuration agent: VIF, MAC, binding, VIF list, uplink
// and notification messages, split to the agent's maximum message length.
// Every message is checked to fit that length in full.
#include "kcp_int.h"

namespace ozn::kcp {
namespace {

// Builds the agent's messages byte by byte and hands them to KCP_CPWorldPostTask. Sizes are worked
// out first, UpdateMsg allocates that many bytes and the Write helpers fill them, so a size
// formula and its writer must change together. Single changes come in through functions that ask
// KCP_CPReady first, while the two Sync functions walk whole lists without asking. A VIF too long
// for one message is split by property, and its bindings, if still too long, into runs of entries.
// Lines holds the log texts of one message kind: post and send are formats taking a status string,
// ok is plain text.
struct Lines {
  const char* post;
  const char* send;
  const char* ok;
};

const Lines kVifLines{"Failed to post task (VIF ID Update), set outOfSync : %s",
                      "Failed to send VIF ID Update, set outOfSync : %s", "Succeeded to post task (VIF ID Update)"};
const Lines kMacLines{"Failed to post task (VIF MAC Update), set outOfSync : %s",
                      "Failed to send VIF MAC Update, set outOfSync : %s", "Succeeded to post task (VIF MAC Update)"};
const Lines kIpLines{"Failed to post task (VIF IP Discovery Update), set outOfSync : %s",
                     "Failed to send VIF IP Discovery Update, set outOfSync : %s",
                     "Succeeded to post task (VIF IP Discovery Update)"};
const Lines kPropLines{"Failed to post task (VIF property Update), set outOfSync : %s",
                       "Failed to send VIF property Update, set outOfSync : %s",
                       "Succeeded to post task (VIF property Update)"};
const Lines kListLines{"Failed to post task (VIF list Update), set outOfSync : %s",
                       "Failed to send VIF list Update, set outOfSync : %s", "Succeeded to post task (VIF list Update)"};
const Lines kUplinkListLines{"Failed to post task (uplink list Update), set outOfSync : %s",
                             "Failed to send uplink list Update, set outOfSync : %s",
                             "Succeeded to post task (uplink list Update)"};
const Lines kUplinkLines{"Failed to post task (Uplink Update), set outOfSync : %s",
                         "Failed to send Uplink Update, set outOfSync : %s", "Succeeded to post task (Uplink Update)"};
const Lines kErrLines{"Failed to post task (Port Property Error Notification), set outOfSync : %s",
                      "Failed to send Port Property Error Notification, set outOfSync : %s",
                      "Succeeded to post task (Port Property Error Notification)"};

// Posts a built message (null: its allocation failed) with the row's lines.
HXK_ReturnStatus Post(ozn_CPMsgNode* n, const Lines& l) {
  // Builders pass a null n on purpose: they skip the filling and still end in this one call, which
  // logs the send line, raises cpOutOfSync and returns HXK_NO_MEMORY.
  if (n == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, l.send, hxk_StatusToString(HXK_NO_MEMORY));
    cpOutOfSync = 1;
    return HXK_NO_MEMORY;
  }
  HXK_ReturnStatus st = KCP_CPWorldPostTask(n);
  if (st != HXK_OK) {
    KCP_ERR(st, l.post, hxk_StatusToString(st));
    KCP_ERR(st, l.send, hxk_StatusToString(st));
    // A later success does not lower the flag again here, so one lost message stays marked even if
    // the next ones get through.
    cpOutOfSync = 1;
    return st;
  }
  KCP_LOG(5, "%s", l.ok);
  return HXK_OK;
}

// An update message of one element (type) with its operation; the records
// follow from offset 10.
ozn_CPMsgNode* UpdateMsg(hxk_uint16 elemType, hxk_uint8 op, hxk_uint32 total, bool more) {
  ozn_CPMsgNode* n = KCP_MsgAlloc(KCP_MSG_UPDATE, total);
  if (n == nullptr) return nullptr;
  hxk_uint8* m = MsgBytes(n);
  // Byte 4 holds the flags, set to "more" only while further parts of the same report are to
  // follow. The element starts behind it at byte 5.
  m[4] = more ? KCP_UPDATE_FLAG_MORE : 0;
  Put16(m + 5, elemType);
  // The element length counts from the element's own type field at byte 5, so the four header
  // bytes and the flag byte come off: a total of 100 gives 95.
  Put16(m + 7, static_cast<hxk_uint16>(total - 5));
  m[9] = op;
  return n;
}

// Fixed layout of a VIF record: vifId at 0, zvPortId at 48, marrowUuid at 96, the parent's vmVifId
// at 160, the type byte at 208 and the record length at 209. Properties start KCP_VIF_RECORD_LEN
// bytes after r, so a new field here moves them and changes the size formulas.
void WriteVifHdr(hxk_uint8* r, const KCPVif* vif, bool withParent, hxk_uint32 recordLen) {
  CopyText(reinterpret_cast<char*>(r), vif->vifId, KCP_ID_LEN);
  CopyText(reinterpret_cast<char*>(r + 48), vif->zvPortId, KCP_ID_LEN);
  CopyText(reinterpret_cast<char*>(r + 96), vif->marrowUuid, KCP_GNS_ID_LEN);
  // The cast to KCP_CIFLink holds only for container VIFs, so the type test must stay in front of
  // it. For other VIFs, or without withParent, bytes 160 to 207 are not written here.
  if (withParent && vif->vifType == KCP_VIF_TYPE_CONTAINER)
    CopyText(reinterpret_cast<char*>(r + 160), reinterpret_cast<const KCP_CIFLink*>(vif)->vmVifId, KCP_ID_LEN);
  r[208] = static_cast<hxk_uint8>(vif->vifType);
  // recordLen covers this header and all properties behind it, not the header alone. It is how a
  // reader finds the next record in a list message.
  Put16(r + 209, static_cast<hxk_uint16>(recordLen));
}

// A property is a two-byte key, a two-byte length that includes these four bytes, and the value.
// Status has a one-byte value, hence 5, the same 5 that KCPGetVIFPayloadLen and
// KCPCPFragmentVIFUpdate reckon with. Like the other property writers it returns the position
// behind its last byte, so calls can be chained.
hxk_uint8* WriteStatus(hxk_uint8* p) {
  Put16(p, KCP_VIF_PROP_STATUS);
  Put16(p + 2, 5);
  p[4] = KCP_VIF_CONNECT;
  return p + 5;
}

// Two MACs give a length of 4 + 12 = 16. With no MACs just the four-byte header is written, which
// is the form KCP_CPUpdateVIFMAC sends with the delete operation.
hxk_uint8* WriteMacs(hxk_uint8* p, const KCPVif* vif) {
  Put16(p, KCP_VIF_PROP_MAC);
  Put16(p + 2, static_cast<hxk_uint16>(4 + 6 * vif->macs.count));
  p += 4;
  // The walk follows the list while the message was sized from macs.count, so both must agree or
  // the copy runs past the space reserved for it.
  for (const KCPVifMacEntry* e = vif->macs.head; e; e = e->next) {
    std::memcpy(p, e->mac, 6);
    p += 6;
  }
  return p;
}

// One entry fills 34 bytes: 1 for isIPv4, 16 for the address whatever its family, 6 for the MAC, 2
// for the VLAN, 1 for kind and 8 for the time. KCP_DISC_BINDING_LEN is the step between entries
// and has to cover them.
void WriteBinding(hxk_uint8* p, const KCPVifDetailEntry* d) {
  p[0] = d->isIPv4;
  std::memcpy(p + 1, d->addr, 16);
  std::memcpy(p + 17, d->mac, 6);
  Put16(p + 23, d->vlan);
  p[25] = d->kind;
  // Copied as it lies in memory, in host byte order. memcpy is needed because offset 26 is not
  // aligned for an eight-byte store.
  std::memcpy(p + 26, &d->timeMs, 8);
}

// Writes the whole binding list under one property header. Callers use it only when the list fits
// the message; otherwise KCPCPFragmentVIFProp writes the same layout for a part of the list.
hxk_uint8* WriteBindings(hxk_uint8* p, const KCPVif* vif) {
  Put16(p, KCP_VIF_PROP_DISC_BINDINGS);
  Put16(p + 2, static_cast<hxk_uint16>(4 + KCP_DISC_BINDING_LEN * vif->details.count));
  p += 4;
  for (const KCPVifDetailEntry* d = vif->details.head; d; d = d->next) {
    WriteBinding(p, d);
    p += KCP_DISC_BINDING_LEN;
  }
  return p;
}

// One VIF report with the properties planned at the keys (0: left out).
HXK_ReturnStatus KCPCPUpdateVIFProps(KCPVif* vif, const hxk_uint32 plan[3], const int keys[], int count) {
  hxk_uint32 props = 0;
  for (int i = 0; i < count; ++i) {
    KCP_LOG(5, "KCPCPUpdateVIFProps vifProps.type %u len %u", keys[i], plan[keys[i] - 1]);
    // Keys run from 1 to 3 and plan is indexed from 0, hence the -1 at each access.
    props += plan[keys[i] - 1];
  }
  hxk_uint32 total = KCP_REPORT_OVERHEAD + KCP_VIF_RECORD_LEN + props;
  // The second test keeps the 16-bit length fields from wrapping when the configured maximum is
  // larger than 65535. Nothing is logged or marked here: KCP_CPUpdateVIF does that for the status
  // it gets back.
  if (total > kcpCPCfgMaxMsgLen || total > 0xFFFF) return HXK_LIMIT_EXCEEDED;
  ozn_CPMsgNode* n = UpdateMsg(KCP_UPDATE_VIF, KCP_OP_UPDATE, total, false);
  if (n != nullptr) {
    hxk_uint8* r = MsgBytes(n) + KCP_REPORT_OVERHEAD;
    WriteVifHdr(r, vif, true, KCP_VIF_RECORD_LEN + props);
    hxk_uint8* p = r + KCP_VIF_RECORD_LEN;
    for (int i = 0; i < count; ++i) {
      // A property planned with length 0 added nothing to total, so writing even its four-byte
      // header would overrun the message.
      if (plan[keys[i] - 1] == 0) continue;
      if (keys[i] == KCP_VIF_PROP_STATUS) p = WriteStatus(p);
      else if (keys[i] == KCP_VIF_PROP_MAC) p = WriteMacs(p, vif);
      else p = WriteBindings(p, vif);
    }
  }
  return Post(n, kPropLines);
}

HXK_ReturnStatus KCPCPFragmentVIFProp(KCPVif* vif, int key, bool add) {
  if (key != KCP_VIF_PROP_DISC_BINDINGS) {
    KCP_ERR(HXK_NOT_SUPPORTED, "Don't support fragmentation for property %u : %s", key,
            hxk_StatusToString(HXK_NOT_SUPPORTED));
    return HXK_OK;
  }
  // Cost of a message before its first binding: message header, VIF record and the four-byte
  // property header.
  const hxk_uint32 fixed = KCP_REPORT_OVERHEAD + KCP_VIF_RECORD_LEN + 4;
  // Bindings per message, rounded down. The comparison comes first because the subtraction is
  // unsigned and would wrap for a small maximum.
  hxk_uint32 perMsg = kcpCPCfgMaxMsgLen > fixed ? (kcpCPCfgMaxMsgLen - fixed) / KCP_DISC_BINDING_LEN : 0;
  hxk_uint32 total = vif->details.count;
  KCP_LOG(5, "KCPCPFragmentVIFProp totalEntryNum %u maxLen %u sizeof(KCP_VIFDiscListProp) %lu maxEntryNum %u", total,
          kcpCPCfgMaxMsgLen, static_cast<unsigned long>(KCP_DISC_BINDING_LEN), perMsg);
  // With perMsg at 0 each pass would take no entries, left would never shrink and the loop below
  // would not end.
  if (total > 0 && perMsg == 0) {
    KCP_ERR(HXK_LIMIT_EXCEEDED, kIpLines.send, hxk_StatusToString(HXK_LIMIT_EXCEEDED));
    cpOutOfSync = 1;
    return HXK_LIMIT_EXCEEDED;
  }
  const KCPVifDetailEntry* d = vif->details.head;
  hxk_uint32 left = total;
  // The body runs at least once, so an empty list still yields one message: a bare property header
  // with the delete operation. Seven bindings at three per message go out as 3, 3 and 1, with the
  // "more" flag on the first two. The cursor d carries on from one message to the next.
  do {
    hxk_uint32 k = left < perMsg ? left : perMsg;
    // left is lowered before UpdateMsg is called, since left > 0 decides the "more" flag of this
    // very message.
    left -= k;
    hxk_uint32 len = fixed + KCP_DISC_BINDING_LEN * k;
    ozn_CPMsgNode* n = UpdateMsg(KCP_UPDATE_VIF, total == 0 ? KCP_OP_DELETE : add ? KCP_OP_UPDATE : KCP_OP_DELETE,
                                 len, left > 0);
    if (n != nullptr) {
      hxk_uint8* r = MsgBytes(n) + KCP_REPORT_OVERHEAD;
      WriteVifHdr(r, vif, false, KCP_VIF_RECORD_LEN + 4 + KCP_DISC_BINDING_LEN * k);
      hxk_uint8* p = r + KCP_VIF_RECORD_LEN;
      Put16(p, KCP_VIF_PROP_DISC_BINDINGS);
      Put16(p + 2, static_cast<hxk_uint16>(4 + KCP_DISC_BINDING_LEN * k));
      p += 4;
      for (hxk_uint32 i = 0; i < k && d; ++i, d = d->next, p += KCP_DISC_BINDING_LEN) WriteBinding(p, d);
    } else {
      for (hxk_uint32 i = 0; i < k && d; ++i) d = d->next;
    }
    KCP_LOG(5, "KCPCPFragmentVIFProp totalEntryNum %u entryNum %u", total, k);
    HXK_ReturnStatus st = Post(n, kIpLines);
    // Parts posted before this one are not taken back. Post has already raised cpOutOfSync, so the
    // half-sent list is marked.
    if (st != HXK_OK) return st;
  } while (left > 0);
  return HXK_OK;
}

// One VIF list message with the records [first, end) of the list.
HXK_ReturnStatus KCPCPUpdateVIFList(KCPVif* first, KCPVif* end, hxk_uint32 payloadLen) {
  // 65525 is 65535 less the ten bytes in front of the records, so total still fits the 16-bit
  // length fields.
  if (payloadLen > 65525) return HXK_LIMIT_EXCEEDED;
  hxk_uint32 total = KCP_REPORT_OVERHEAD + payloadLen;
  if (total > kcpCPCfgMaxMsgLen) return HXK_LIMIT_EXCEEDED;
  ozn_CPMsgNode* n = UpdateMsg(KCP_UPDATE_VIF, KCP_OP_UPDATE, total, false);
  if (n == nullptr) return Post(nullptr, kListLines);
  hxk_uint8* p = MsgBytes(n) + KCP_REPORT_OVERHEAD;
  // End of the allocated message. The caller summed payloadLen in an earlier walk, so each record
  // is measured again and held against this limit before it is written.
  hxk_uint8* limit = MsgBytes(n) + total;
  for (KCPVif* v = first; v != end; v = v->next) {
    hxk_uint16 len = 0;
    if (!KCPGetVIFPayloadLen(v, true, &len) || p + len > limit) {
      // The message has not been posted yet, so it is still owned here and must be freed before
      // returning.
      ozn_CPMsgFree(kcpHeapID, n);
      KCP_ERR(HXK_LIMIT_EXCEEDED, kListLines.send, hxk_StatusToString(HXK_LIMIT_EXCEEDED));
      cpOutOfSync = 1;
      return HXK_LIMIT_EXCEEDED;
    }
    WriteVifHdr(p, v, true, len);
    // The status is written for each VIF, which matches the withStatus argument of true in the
    // length call above. MACs and bindings appear under the same count tests that
    // KCPGetVIFPayloadLen uses.
    hxk_uint8* q = WriteStatus(p + KCP_VIF_RECORD_LEN);
    if (v->macs.count) q = WriteMacs(q, v);
    if (v->details.count) q = WriteBindings(q, v);
    p += len;
  }
  return Post(n, kListLines);
}

}  // namespace

// Length of a VIF's full record, or false if it cannot go into one message, in which case *out is
// left untouched. With status and two MACs but no bindings the result is KCP_VIF_RECORD_LEN + 5 +
// 16. The sum is kept in 32 bits, so the range test sees the real value before it is narrowed.
bool KCPGetVIFPayloadLen(const KCPVif* vif, bool withStatus, hxk_uint16* out) {
  hxk_uint32 len = KCP_VIF_RECORD_LEN + (withStatus ? 5 : 0);
  if (vif->macs.count) len += 6 * vif->macs.count + 4;
  if (vif->details.count) len += KCP_DISC_BINDING_LEN * vif->details.count + 4;
  // The record must fit one message with the message's own 10 bytes.
  if (KCP_REPORT_OVERHEAD + len > kcpCPCfgMaxMsgLen || len > 0xFFFF) return false;
  *out = static_cast<hxk_uint16>(len);
  return true;
}

// Packs the properties in key order, filling a message until the next one does not fit. With room
// 100 and lengths 5, 16 and 90, status and MACs share a message and the bindings get their own; at
// 120 the bindings exceed a whole message and go to KCPCPFragmentVIFProp.
HXK_ReturnStatus KCPCPFragmentVIFUpdate(KCPVif* vif) {
  hxk_uint32 plan[3] = {5, 0, 0};
  // Lengths by key: status, MACs, bindings. A container VIF gets no MAC property on this path, and
  // a zero marks a property to leave out.
  if (vif->macs.count && vif->vifType != KCP_VIF_TYPE_CONTAINER) plan[1] = 6 * vif->macs.count + 4;
  if (vif->details.count) plan[2] = KCP_DISC_BINDING_LEN * vif->details.count + 4;
  hxk_uint32 room = kcpCPCfgMaxMsgLen > KCP_VIF_MSG_OVERHEAD ? kcpCPCfgMaxMsgLen - KCP_VIF_MSG_OVERHEAD : 0;
  KCP_LOG(5,
          "KCPCPFragmentVIFUpdate kcpCPCfgMaxMsgLen %u maxPayloadLen %u vifProps[0].len %u vifProps[1].len %u "
          "vifProps[2].len %u",
          kcpCPCfgMaxMsgLen, room, plan[0], plan[1], plan[2]);
  int run[3];
  int runCount = 0;
  hxk_uint32 left = room;
  for (int key = 1; key <= 3; ++key) {
    hxk_uint32 len = plan[key - 1];
    // A length of 0 fits even when left is 0, so an absent property simply joins the run and is
    // skipped when the message is written.
    if (len <= left) {
      run[runCount++] = key;
      left -= len;
      continue;
    }
    // The collected keys go out before the one that did not fit, which keeps the properties in key
    // order on the wire.
    if (runCount > 0) {
      HXK_ReturnStatus st = KCPCPUpdateVIFProps(vif, plan, run, runCount);
      if (st != HXK_OK) return st;
    }
    KCP_LOG(5, "KCPCPFragmentVIFUpdate curPayloadLen %u vifProps.len %u, need another update message", room - left,
            len);
    // Compared with room, not left: a property that fits an empty message is sent whole, and only
    // a longer one is cut up.
    HXK_ReturnStatus st = len > room ? KCPCPFragmentVIFProp(vif, key, true) : KCPCPUpdateVIFProps(vif, plan, &key, 1);
    if (st != HXK_OK) return st;
    runCount = 0;
    // The property just sent had its message to itself, so the next run starts with the full room
    // again.
    left = room;
  }
  if (runCount > 0) return KCPCPUpdateVIFProps(vif, plan, run, runCount);
  return HXK_OK;
}

// Adding may take several messages, while deleting takes one that carries the bare record without
// properties. When KCP_CPReady says no, nothing is built and cpOutOfSync is not touched here.
HXK_ReturnStatus KCP_CPUpdateVIF(KCPVif* vif, bool add) {
  if (!KCP_CPReady("Control plan is not ready to send VIF update")) return HXK_NOT_READY;
  if (add) {
    HXK_ReturnStatus st = KCPCPFragmentVIFUpdate(vif);
    if (st != HXK_OK) {
      KCP_ERR(st, kVifLines.send, hxk_StatusToString(st));
      // Needed although Post raises the flag itself: a length error from KCPCPUpdateVIFProps comes
      // back without having passed through Post.
      cpOutOfSync = 1;
    }
    return st;
  }
  ozn_CPMsgNode* n = UpdateMsg(KCP_UPDATE_VIF, KCP_OP_DELETE, KCP_VIF_MSG_OVERHEAD, false);
  if (n != nullptr) WriteVifHdr(MsgBytes(n) + KCP_REPORT_OVERHEAD, vif, true, KCP_VIF_RECORD_LEN);
  return Post(n, kVifLines);
}

// Sends the whole current MAC list in one message, not the difference from the last one. VIFs that
// are not primary report success without sending.
HXK_ReturnStatus KCP_CPUpdateVIFMAC(KCPVif* vif) {
  if (!vif->isPrimary) return HXK_OK;
  if (!KCP_CPReady("Control plan is not ready to send VIF MAC update")) return HXK_NOT_READY;
  hxk_uint32 prop = 6 * vif->macs.count + 4;
  hxk_uint32 total = KCP_VIF_MSG_OVERHEAD + prop;
  if (total > kcpCPCfgMaxMsgLen || total > 0xFFFF) return HXK_LIMIT_EXCEEDED;
  // An emptied list becomes a delete of the property, with prop at 4 for the header alone; three
  // MACs make it 22 and an update.
  ozn_CPMsgNode* n = UpdateMsg(KCP_UPDATE_VIF, vif->macs.count ? KCP_OP_UPDATE : KCP_OP_DELETE, total, false);
  if (n != nullptr) {
    hxk_uint8* r = MsgBytes(n) + KCP_REPORT_OVERHEAD;
    WriteVifHdr(r, vif, false, KCP_VIF_RECORD_LEN + prop);
    WriteMacs(r + KCP_VIF_RECORD_LEN, vif);
  }
  return Post(n, kMacLines);
}

// The binding count picks the operation: an empty list deletes the property, anything else sends
// the full list, in several messages if need be.
HXK_ReturnStatus KCP_CPUpdateVIFDetails(KCPVif* vif) {
  if (!vif->isPrimary) return HXK_OK;
  if (!KCP_CPReady("Control plan is not ready to send VIF IP update")) return HXK_NOT_READY;
  return KCPCPFragmentVIFProp(vif, KCP_VIF_PROP_DISC_BINDINGS, vif->details.count > 0);
}

// Packs runs of neighbouring VIFs into shared messages. The list is circular and list itself is
// its head, not a VIF, so the walk starts behind it and ends on reaching it again. The pending run
// is [first, v) with acc bytes; a null first means nothing is pending.
HXK_ReturnStatus KCPCPSyncVIFsInt(KCPVif* list) {
  hxk_uint32 room = kcpCPCfgMaxMsgLen - KCP_REPORT_OVERHEAD;
  KCPVif* first = nullptr;
  hxk_uint32 acc = 0;
  for (KCPVif* v = list->next; v != list; v = v->next) {
    hxk_uint16 len = 0;
    if (KCPGetVIFPayloadLen(v, true, &len)) {
      KCP_LOG(5, "KCPCPSyncVIFsInt maxPayloadLen %u vifPayloadLen %u curPayloadLen %u", room, len, acc);
      // Written as a subtraction because len cannot exceed room once KCPGetVIFPayloadLen has
      // accepted it. With room 1000 and three records of 400, the third finds acc 800 > 600, so
      // the first two are sent and it opens a new run.
      if (first != nullptr && acc > room - len) {
        KCP_LOG(5, "KCPCPSyncVIFsInt update VIF list curPayloadLen %u", acc);
        HXK_ReturnStatus st = KCPCPUpdateVIFList(first, v, acc);
        if (st != HXK_OK) {
          KCP_ERR(st, "Failed to sync the VIF full sync updates : %s", hxk_StatusToString(st));
          return st;
        }
        first = nullptr;
        acc = 0;
      }
      if (first == nullptr) first = v;
      acc += len;
      continue;
    }
    KCP_LOG(3, "KCPCPSyncVIFsInt this VIF needs to be fragmented %s", v->vifId);
    // The pending run must go first: it is sent as an unbroken stretch of the list, which this
    // oversized VIF would otherwise become part of.
    if (first != nullptr) {
      HXK_ReturnStatus st = KCPCPUpdateVIFList(first, v, acc);
      if (st != HXK_OK) {
        KCP_ERR(st, "Failed to sync the VIF full sync updates when next VIF needs to do fragmentation : %s",
                hxk_StatusToString(st));
        return st;
      }
      first = nullptr;
      acc = 0;
    }
    HXK_ReturnStatus st = KCPCPFragmentVIFUpdate(v);
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to do VIF update fragmentation: %s : %s", v->vifId, hxk_StatusToString(st));
      return st;
    }
  }
  if (first != nullptr) {
    KCP_LOG(5, "KCPCPSyncVIFsInt update the last VIF curPayloadLen %u", acc);
    // The last run has no following VIF to trigger it. The list head serves as its exclusive end.
    HXK_ReturnStatus st = KCPCPUpdateVIFList(first, list, acc);
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to sync the last VIF full sync update : %s", hxk_StatusToString(st));
      return st;
    }
  }
  return HXK_OK;
}

// Unlike the VIF list this one ends in null. Records have a fixed size, so a plain count splits
// it: ten uplinks at four per message go out as 4, 4 and 2. An empty list sends nothing and
// succeeds.
HXK_ReturnStatus KCPCPSyncUplinksInt() {
  // Split by the announced length, so that the agent takes every message.
  hxk_uint32 perMsg = (kcpCPCfgMaxMsgLen - KCP_REPORT_OVERHEAD) / KCP_UPLINK_RECORD_LEN;
  if (perMsg == 0) return HXK_LIMIT_EXCEEDED;
  for (KCPUplink* u = kcpUplinkList.head; u;) {
    hxk_uint32 k = 0;
    // Counts ahead without moving u, because the message size has to be known before the records
    // are written.
    for (KCPUplink* c = u; c && k < perMsg; c = c->next) ++k;
    ozn_CPMsgNode* n = UpdateMsg(KCP_UPDATE_UPLINK, KCP_OP_UPDATE, KCP_REPORT_OVERHEAD + KCP_UPLINK_RECORD_LEN * k,
                                 false);
    hxk_uint8* p = n ? MsgBytes(n) + KCP_REPORT_OVERHEAD : nullptr;
    for (hxk_uint32 i = 0; i < k; ++i, u = u->next) {
      if (p == nullptr) continue;
      CopyText(reinterpret_cast<char*>(p), u->zvPortId, KCP_ID_LEN);
      CopyText(reinterpret_cast<char*>(p + 48), u->marrowUuid, KCP_GNS_ID_LEN);
      CopyText(reinterpret_cast<char*>(p + 112), u->clientName, KCP_UPLINK_CLIENT_LEN);
      CopyText(reinterpret_cast<char*>(p + 132), u->alias, KCP_UPLINK_ALIAS_LEN);
      p += KCP_UPLINK_RECORD_LEN;
    }
    HXK_ReturnStatus st = Post(n, kUplinkListLines);
    if (st != HXK_OK) return st;
  }
  return HXK_OK;
}

// A delete carries the same full record as an update, and only the operation byte differs. The
// record layout must stay equal to the one in KCPCPSyncUplinksInt.
HXK_ReturnStatus KCP_CPUpdateUplink(KCPUplink* u, bool add) {
  if (!KCP_CPReady("Control plan is not ready to send uplink update")) return HXK_NOT_READY;
  ozn_CPMsgNode* n =
      UpdateMsg(KCP_UPDATE_UPLINK, add ? KCP_OP_UPDATE : KCP_OP_DELETE, KCP_REPORT_OVERHEAD + KCP_UPLINK_RECORD_LEN, false);
  if (n != nullptr) {
    hxk_uint8* p = MsgBytes(n) + KCP_REPORT_OVERHEAD;
    CopyText(reinterpret_cast<char*>(p), u->zvPortId, KCP_ID_LEN);
    CopyText(reinterpret_cast<char*>(p + 48), u->marrowUuid, KCP_GNS_ID_LEN);
    CopyText(reinterpret_cast<char*>(p + 112), u->clientName, KCP_UPLINK_CLIENT_LEN);
    CopyText(reinterpret_cast<char*>(p + 132), u->alias, KCP_UPLINK_ALIAS_LEN);
  }
  return Post(n, kUplinkLines);
}

HXK_ReturnStatus KCP_CPNotifyPropErr(const char* name, int kind) {
  if (!KCP_CPReady("Control plane is not ready to send property error notification")) return HXK_NOT_READY;
  // Kind 2 names a port and kind 3 an HXKNIC. They differ in notification type and name width;
  // other kinds are refused before anything is allocated.
  bool port = kind == 2;
  if (!port && kind != 3) return HXK_BAD_PARAM;
  hxk_uint32 width = port ? KCP_ID_LEN : KCP_HXKNIC_NAME_LEN;
  ozn_CPMsgNode* n = KCP_MsgAlloc(KCP_MSG_NOTIFICATION, 8 + width);
  if (n != nullptr) {
    hxk_uint8* m = MsgBytes(n);
    Put16(m + 4, port ? KCP_NOTIFY_PORT_PROP_OUT_OF_SYNC : KCP_NOTIFY_HXKNIC_PROP_OUT_OF_SYNC);
    // The element starts at byte 4, so its length is its own four-byte header plus the name field,
    // four less than the whole message.
    Put16(m + 6, static_cast<hxk_uint16>(4 + width));
    CopyText(reinterpret_cast<char*>(m + 8), name, width);
  }
  return Post(n, kErrLines);
}

// Takes the same steps as Post, but by hand, since the success line here prints cpOutOfSync while
// Post logs its ok text without arguments.
HXK_ReturnStatus KCP_CPNotifyPortContainerFullSync(const char* zvPortId, hxk_uint16 syncType) {
  if (!KCP_CPReady("Control plane is not ready to send port container full sync notification")) return HXK_NOT_READY;
  // 58 is 8 bytes up to the port ID, 48 for the ID and 2 for syncType. The element length below is
  // 54 because it leaves out the first four bytes.
  ozn_CPMsgNode* n = KCP_MsgAlloc(KCP_MSG_NOTIFICATION, 58);
  if (n == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "Failed to send Port container full sync notification, set outOfSync : %s",
            hxk_StatusToString(HXK_NO_MEMORY));
    cpOutOfSync = 1;
    return HXK_NO_MEMORY;
  }
  hxk_uint8* m = MsgBytes(n);
  Put16(m + 4, KCP_NOTIFY_PORT_CONTAINER_FULL_SYNC);
  Put16(m + 6, 54);
  CopyText(reinterpret_cast<char*>(m + 8), zvPortId, KCP_ID_LEN);
  Put16(m + 8 + KCP_ID_LEN, syncType);
  HXK_ReturnStatus st = KCP_CPWorldPostTask(n);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to post message (Port container full sync notification), set outOfSync : %s",
            hxk_StatusToString(st));
    KCP_ERR(st, "Failed to send Port container full sync notification, set outOfSync : %s", hxk_StatusToString(st));
    cpOutOfSync = 1;
    return st;
  }
  KCP_LOG(5, "Succeeded to post message (Port container full sync notification): %s", cpOutOfSync ? "True" : "False");
  return HXK_OK;
}

}  // namespace ozn::kcp
