/*
 * Checks the framing of a received message and steps through what it carries. ValidateMessage
 * settles the header and the least body length first, then walks the TLVs of configure, update and
 * state query messages, handing each update TLV to a check for its type. Those checks run the same
 * entry and group record functions that readers can call later, so both agree on where data lies.
 * State lives in the caller's walk structs, which point into the message buffer, so that buffer
 * must outlive them.
 */
#include "gnl2_wire.h"

namespace gnl2wire {
namespace {

// Fixed bodies: the least total length of a message of each type.
uint32_t MinMessageLen(uint16_t type) {
  switch (type) {
    case GNL2_MSG_VNI_MEMBERSHIP: return 13;
    case GNL2_MSG_LINK_CHANGE: return 9;
    case GNL2_MSG_SESSION_CTRL: return 13;
    case GNL2_MSG_RD_MEMBERSHIP: return 26;
    case GNL2_MSG_GLOBAL_REPLICATION: return 9;
    case GNL2_MSG_CONTROLLER_IP: return 16;
    // Types whose content is a TLV list land here, as do unknown ones; the TLV walk bounds the
    // former.
    default: return GNL2_MSG_HDR_LEN;
  }
}

// The least TLV length of a configure item the module reads.
uint32_t MinConfigureLen(uint16_t item) {
  switch (item) {
    case GNL2_CFG_MAX_MSG_LEN:
    case GNL2_CFG_FREQ_PERIOD:
    case GNL2_CFG_FREQ_QUERY:
    case GNL2_CFG_FREQ_UPDATE:
    case GNL2_CFG_BTE_AGEING:
    case GNL2_CFG_ARP_AGEING: return GNL2_TLV_HDR_LEN + 2;
    case GNL2_CFG_BFD: return GNL2_TLV_HDR_LEN + GNL2_CFG_BFD_LEN;
    case GNL2_CFG_MCAST_PROXY:
    // Nine bytes of value, as in 00000007 00001389 01.
    case GNL2_CFG_ARP_PROXY: return GNL2_TLV_HDR_LEN + 9;
    case GNL2_CFG_ROUTING_DOMAIN: return GNL2_TLV_HDR_LEN + 24;
    case GNL2_CFG_MAC_LIMIT: return GNL2_TLV_HDR_LEN + 12;
    // NextTlv already guarantees this much, so an unknown item passes.
    default: return GNL2_TLV_HDR_LEN;
  }
}

const char* CheckUpdateTlv(uint16_t type, const uint8_t* tlv, uint16_t len) {
  EntryCounts c;
  VgRecordWalk w;
  switch (type) {
    case GNL2_TLV_VM_IPV4:
    case GNL2_TLV_VM_IPV6:
    case GNL2_TLV_VM_MAC:
    case GNL2_TLV_VTEP_MEMBERS:
    case GNL2_TLV_ARP:
    case GNL2_TLV_ND:
    case GNL2_TLV_RD_VTEP_MEMBERS:
    case GNL2_TLV_BFD_SESSIONS:
      // Only the verdict matters here; the counts are dropped.
      return UpdateEntryCounts(type, tlv, len, &c) ? nullptr : "update entries past their TLV";
    case GNL2_TLV_RD_LIST:
      return len >= 9 ? nullptr : "routing-domain list shorter than its head";
    case GNL2_TLV_VTEP_GROUPS:
    case GNL2_TLV_VTEP_GROUP_SYNC: {
      if (!VgRecords(type, tlv, len, &w)) return "VTEP group counts past their TLV";
      const uint8_t* rec;
      uint32_t members;
      // Each success lowers left by one, so the loop ends after the claimed number of records or
      // at the first that does not fit.
      while (w.left > 0)
        if (!NextVgRecord(&w, &rec, &members)) return "VTEP group record past its TLV";
      return nullptr;
    }
    case GNL2_TLV_VTEP_GROUP_REFS: {
      // Keeps the count read at offset 12 inside the TLV.
      if (len < 14) return "VTEP group references shorter than their head";
      uint32_t unref = Be16(tlv + 12);
      // With a length of 22, one unref needs 14 + 4 = 18 and passes; nine need 50 and fail.
      return 14 + 4 * unref <= len ? nullptr : "VTEP group references past their TLV";
    }
    default:
      return nullptr;  // not read: skipped as unsupported
  }
}

}  // namespace

bool NextTlv(TlvWalk* walk, const uint8_t** tlv, uint16_t* type, uint16_t* len) {
  // The length field may be read only once four bytes are known to remain.
  if (walk->next >= walk->end || walk->end - walk->next < static_cast<long>(GNL2_TLV_HDR_LEN)) return false;
  uint16_t l = Be16(walk->next + 2);
  // A length under 4 must fail: zero would leave the walk in place forever.
  if (l < GNL2_TLV_HDR_LEN || l > walk->end - walk->next) return false;
  *tlv = walk->next;
  *type = Be16(walk->next);
  *len = l;
  walk->next += l;
  return true;
}

bool UpdateEntryCounts(uint16_t type, const uint8_t* tlv, uint16_t len, EntryCounts* out) {
  uint32_t head, entry;
  // ARP and ND heads hold no delete count, so all their entries are additions.
  bool counted = true;
  switch (type) {
    case GNL2_TLV_VM_IPV4: head = GNL2_UPDATE_HEAD_LEN, entry = GNL2_VM_IPV4_ENTRY_LEN; break;
    case GNL2_TLV_VM_IPV6: head = GNL2_UPDATE_HEAD_LEN, entry = GNL2_VM_IPV6_ENTRY_LEN; break;
    case GNL2_TLV_VM_MAC: head = GNL2_UPDATE_HEAD_LEN, entry = GNL2_VM_MAC_ENTRY_LEN; break;
    case GNL2_TLV_VTEP_MEMBERS: head = GNL2_UPDATE_HEAD_LEN, entry = GNL2_VTEP_ENTRY_LEN; break;
    case GNL2_TLV_RD_VTEP_MEMBERS: head = GNL2_RD_VTEP_HEAD_LEN, entry = GNL2_VTEP_ENTRY_LEN; break;
    case GNL2_TLV_BFD_SESSIONS: head = 10, entry = GNL2_BFD_ENTRY_LEN; break;
    case GNL2_TLV_ARP: head = 12, entry = GNL2_ARP_ENTRY_LEN, counted = false; break;
    case GNL2_TLV_ND: head = 12, entry = GNL2_ND_ENTRY_LEN, counted = false; break;
    default: return false;
  }
  // Must precede the count read and the subtraction below, which is unsigned and would wrap.
  if (len < head) return false;
  uint32_t numDel = 0;
  if (counted) {
    // numDel sits just before the entries.
    numDel = Be16(tlv + head - 2);
    if (numDel * entry > len - head) return false;
  }
  out->head = head;
  out->entryLen = entry;
  out->numDel = numDel;
  // For 52 bytes, head 14, one deletion and entries of 19: (52 - 14 - 19) / 19 = 1. A partial last
  // entry is rounded away.
  out->numAdd = (len - head - numDel * entry) / entry;
  return true;
}

bool VgRecords(uint16_t type, const uint8_t* tlv, uint16_t len, VgRecordWalk* out) {
  if (len < 12) return false;
  uint32_t skip = Be16(tlv + 8);  // numDel IDs (12) or items skipped (13)
  // Five skipped items need 12 + 20 = 32 bytes, so a 16-byte TLV is refused before any pointer is
  // formed.
  if (12 + 4 * skip > len) return false;
  (void)type;
  out->next = tlv + 12 + 4 * skip;
  out->end = tlv + len;
  // Only a claim so far; NextVgRecord tests each record against the end.
  out->left = Be16(tlv + 10);
  return true;
}

bool NextVgRecord(VgRecordWalk* walk, const uint8_t** record, uint32_t* members) {
  if (walk->left == 0 || walk->end - walk->next < static_cast<long>(GNL2_VG_HEAD_LEN)) return false;
  uint32_t n = walk->next[7];
  uint32_t size = GNL2_VG_HEAD_LEN + n * GNL2_VG_MEMBER_LEN;
  // On refusal the walk is left where it was, with left unchanged.
  if (size > static_cast<uint32_t>(walk->end - walk->next)) return false;
  *record = walk->next;
  *members = n;
  walk->next += size;
  walk->left--;
  return true;
}

const char* ValidateMessage(const uint8_t* msg, uint32_t len) {
  if (msg == nullptr || len < GNL2_MSG_HDR_LEN) return "shorter than its header";
  if (Be16(msg + 2) != len) return "length field differs from the message";
  uint16_t type = Be16(msg);
  if (len < MinMessageLen(type)) return "shorter than its body";
  switch (type) {
    case GNL2_MSG_CONFIGURE:
    case GNL2_MSG_UPDATE:
    case GNL2_MSG_STATE_QUERY: {
      TlvWalk w = TlvsOf(msg, len);
      const uint8_t* tlv;
      uint16_t t, l;
      while (NextTlv(&w, &tlv, &t, &l)) {
        if (type == GNL2_MSG_CONFIGURE && l < MinConfigureLen(t)) return "configure item shorter than its value";
        if (type == GNL2_MSG_UPDATE) {
          if (const char* why = CheckUpdateTlv(t, tlv, l)) return why;
        }
      }
      // NextTlv returns false both at the end and at a TLV that does not fit; only a clean end
      // leaves next equal to end.
      if (w.next != w.end) return "TLV past the message";
      return nullptr;
    }
    case GNL2_MSG_SESSION_CTRL: {
      // In range because the minimum of 13 was enforced above.
      uint16_t l = Be16(msg + 6);
      if (l < 9 || GNL2_MSG_HDR_LEN + l > len) return "session TLV past the message";
      return nullptr;
    }
    default:
      return nullptr;
  }
}

}  // namespace gnl2wire
