// Observation messages: the senders the datapath modules call, the transmit
// preprocessing that fills in port identities, and the UUID conversions.
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "tf_int.h"

namespace ozn::traceflow {

namespace {

// Total lengths, fixed per type.
constexpr hxk_uint16 kLenForward = 98;
// A length counts from the message header and includes fields that ProcessSendCPTask fills in
// later, so it has to change together with the offsets there and in the senders. Deliver ends with
// 6 bytes at 54, which gives 60; relay ends with 2 bytes at 79, which gives 81.
constexpr hxk_uint16 kLenDrop = 54;
constexpr hxk_uint16 kLenReceive = 92;
constexpr hxk_uint16 kLenDeliver = 60;
constexpr hxk_uint16 kLenLogicalForward = 138;
constexpr hxk_uint16 kLenLogicalReceive = 94;
constexpr hxk_uint16 kLenLogicalDrop = 80;
constexpr hxk_uint16 kLenReplicate = 88;
constexpr hxk_uint16 kLenRelay = 81;

// Components written at offset 28.
enum : hxk_uint16 {
  // These numbers go out in the message and differ from the component numbers in the callers'
  // records, so the senders map them case by case. Bridge, for instance, arrives as 3 in
  // TF_L2L3IOObsv and leaves as 5.
  kCompUnknown = 0,
  kCompSwitch = 1,
  kCompRouter = 2,
  kCompFirewall = 3,
  kCompPhysical = 4,
  kCompBridge = 5,
  kCompServiceInsertion = 6,
  kCompSpoofguard = 7,
};

// One observation being written: offsets count from the message header.
class Obsv {
 public:
  // Writes the header shared by all types; the fields of a single type start at offset 30. When
  // the allocation fails msg_ stays null, so a sender must check Allocated() before it calls any
  // of the writers below.
  Obsv(hxk_uint16 type, hxk_uint16 length, const hxk_uint8* roundID, hxk_uint16 component) {
    hxk_TimeVal tv{};
    hxk_GetTimeOfDay(&tv);
    node_ = ozn_CPMsgAlloc(gHeap, length);
    if (node_ == nullptr) return;
    msg_ = reinterpret_cast<hxk_uint8*>(node_) + offsetof(ozn_CPMsgNode, hdr);
    // Zeroing the whole message lets a sender leave out fields that do not apply: the receiver
    // gets zeros there, not old heap contents.
    std::memset(msg_, 0, length);
    node_->kind = OZN_CP_MSG_SEND;
    // Zero means that no port is attached, and ProcessSendCPTask then looks nothing up for most
    // types. SetPort changes it.
    node_->user = 0;
    U16(0, type);
    U16(2, length);
    Bytes(4, roundID, kRoundIDLen);
    // The time is sent as a single count of microseconds: 2 s and 5 us become 2000005. The cast
    // comes before the multiplication so that it is done in 64 bits.
    U64(20, static_cast<hxk_uint64>(tv.sec) * 1000000u + static_cast<hxk_uint64>(tv.usec));
    U16(28, component);
  }
  // Covers the senders that return before Post, such as when a UUID text is refused. After Post
  // node_ is null and nothing is freed here.
  ~Obsv() {
    if (node_) ozn_CPMsgFree(gHeap, node_);
  }
  Obsv(const Obsv&) = delete;
  Obsv& operator=(const Obsv&) = delete;

  bool ok() const { return node_ != nullptr; }
  void U8(size_t at, hxk_uint8 v) { msg_[at] = v; }
  // Takes a host-order value and stores it in network order. memcpy is used since fields may sit
  // at odd offsets, such as the relay message type at 79.
  void U16(size_t at, hxk_uint16 v) {
    v = htons(v);
    std::memcpy(msg_ + at, &v, 2);
  }
  void U32(size_t at, hxk_uint32 v) {
    v = htonl(v);
    std::memcpy(msg_ + at, &v, 4);
  }
  // The high half goes first, so with U32 swapping each half the eight bytes end up in network
  // order: 0x0000000100000002 is written as 00 00 00 01 00 00 00 02.
  void U64(size_t at, hxk_uint64 v) {
    U32(at, static_cast<hxk_uint32>(v >> 32));
    U32(at + 4, static_cast<hxk_uint32>(v));
  }
  void Bytes(size_t at, const void* p, size_t n) { std::memcpy(msg_ + at, p, n); }
  // A 3-byte index in network order as a 4-byte value with a zero high byte.
  void Spi(size_t at, const hxk_uint8 spi[3]) { Bytes(at + 1, spi, 3); }
  // The port number itself is not part of the message. It travels in the node, and
  // ProcessSendCPTask turns it into a name or UUID inside the message.
  void SetPort(hxk_uint32 port) { node_->user = port; }
  hxk_uint8* at(size_t off) { return msg_ + off; }

  // Posts the message; the channel owns it from here whatever happens.
  void Post(const char* what) {
    TF_DEBUG("TF %s obsv post task", what);
    ozn_CPMsgNode* n = node_;
    // Cleared before the post, so that the destructor cannot free a node the channel already owns.
    node_ = nullptr;
    HXK_ReturnStatus st = CPWorldPostTask(n);
    if (st != HXK_OK) TF_FAIL(st, "Fail to send traceflow packet %s observation  : %s", what, TF_STATUS(st));
  }

 private:
  ozn_CPMsgNode* node_ = nullptr;
  hxk_uint8* msg_ = nullptr;
};

bool Allocated(Obsv& o) {
  if (o.ok()) return true;
  TF_FAIL(HXK_NO_MEMORY, "Alloc traceflow task fail:  : %s", TF_STATUS(HXK_NO_MEMORY));
  return false;
}

// Converts a UUID text into the message; false (logged) when it is none.
bool PutUUID(Obsv& o, size_t at, const char* text, const char* what) {
  // The conversion writes straight into the message, but only on success; a refused text leaves
  // the field zero.
  HXK_ReturnStatus st = ConvertUUIDString(text, o.at(at));
  if (st == HXK_OK) return true;
  TF_FAIL(st, "TF obsv %s UUID fail:  : %s", what, TF_STATUS(st));
  return false;
}

// Text fields of the records are NUL-terminated within 64 bytes.
void Terminated(const char (&in)[64], char (&out)[65]) {
  // Copies all 64 bytes, since the input may fill its array without a terminator; the 65th byte of
  // the output supplies one.
  std::memcpy(out, in, 64);
  out[64] = '\0';
}

}  // namespace

// ---- port identities ----

HXK_ReturnStatus GetZvPortID(hxk_SwitchPortID port, char* buf, size_t size) {
  if (size < kPortIDTextLen) {
    TF_FAIL(HXK_FAILURE, "Zvport ID max length too small: %zu, need %u : %s", size, kPortIDTextLen,
            TF_STATUS(HXK_FAILURE));
    return HXK_FAILURE;
  }
  hxk_Portset* ps = nullptr;
  // The portset stays acquired during the lookup and is released whether or not the lookup
  // succeeds.
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 0, &ps);
  if (st != HXK_OK) {
    TF_FAIL(st, "Get switch port %u zvport ID Failed to acquire portset : %s", port, TF_STATUS(st));
    return st;
  }
  // Callers copy the full kPortIDTextLen bytes into a message, so the bytes behind a shorter text
  // have to be zero and not leftovers from the stack.
  std::memset(buf, 0, size);
  st = hxk_PortLookupGNSPortID(port, buf, kPortIDTextLen);
  if (st != HXK_OK) TF_FAIL(st, "Find ZVPort ID failed:  : %s", TF_STATUS(st));
  hxk_PortsetRelease(ps);
  return st;
}

// Accepts just the 36-character form with dashes at 8, 13, 18 and 23, and writes the bytes in text
// order: a text starting 00112233-4455 gives 00 11 22 33 44 55. Null or malformed text returns
// HXK_BAD_PARAM with out untouched.
HXK_ReturnStatus ConvertUUIDString(const char* text, hxk_uint8 out[16]) {
  // The limit of 37 bounds the read on unterminated text and still tells a 36-character text from
  // a longer one.
  if (text == nullptr || strnlen(text, 37) != 36) return HXK_BAD_PARAM;
  for (int i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // sscanf alone is too lenient, as %02hhx also takes a single digit, leading blanks or a sign.
    // This check rules those out.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return HXK_BAD_PARAM;
  }
  hxk_uint8 b[16];
  int n = std::sscanf(text,
                      "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
                      "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                      &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11],
                      &b[12], &b[13], &b[14], &b[15]);
  if (n < 16) return HXK_FAILURE;
  std::memcpy(out, b, 16);
  return HXK_OK;
}

// Goes from port number to text to 16 bytes. out is written by the last step alone, so it keeps
// its content on any failure.
HXK_ReturnStatus GetSwitchPortUUID(hxk_SwitchPortID port, hxk_uint8 out[16]) {
  char text[kPortIDTextLen];
  HXK_ReturnStatus st = GetZvPortID(port, text, sizeof text);
  if (st != HXK_OK) {
    TF_FAIL(st, "Convert ZVPort ID failed:  : %s", TF_STATUS(st));
    return st;
  }
  st = ConvertUUIDString(text, out);
  if (st != HXK_OK) TF_FAIL(st, "Convert ZVPort uuid failed:  : %s", TF_STATUS(st));
  return st;
}

// ---- transmit preprocessing ----

HXK_ReturnStatus ProcessSendCPTask(ozn_CPMsgNode* node) {
  // The header is already in network order here, because the Obsv constructor wrote it that way.
  hxk_uint16 type = ntohs(node->hdr.type);
  hxk_uint8* msg = reinterpret_cast<hxk_uint8*>(node) + offsetof(ozn_CPMsgNode, hdr);
  // Without a port there is nothing to resolve. This also protects offset 66 of logical forward
  // and receive messages, where TF_SendL2L3IOObsv has put the LIF UUID and sets no port; a lookup
  // would overwrite it.
  if (type >= kMsgForward && type <= kMsgReplicate && node->user == 0) return HXK_OK;
  // Exactly one of the two offsets is set for a type that needs a lookup. Zero can mean "unused"
  // because offset 0 holds the message type.
  size_t nameAt = 0;
  size_t uuidAt = 0;
  const char* what = nullptr;
  switch (type) {
    case kMsgForward: nameAt = 50, what = "TF obsv forward get uplink name fail:  : %s"; break;
    case kMsgReceive: nameAt = 44, what = "TF obsv receive get uplink name fail:  : %s"; break;
    case kMsgReplicate: nameAt = 40, what = "TF obsv logical replicate get uplink name fail:  : %s"; break;
    case kMsgDrop: uuidAt = 34, what = "TF obsv drop get switch port UUID fail:  : %s"; break;
    case kMsgDeliver: uuidAt = 32, what = "TF obsv deliver get switch port UUID fail : %s"; break;
    case kMsgLogicalForward: uuidAt = 66, what = "TF obsv logical fwd get switch port UUID fail : %s"; break;
    case kMsgLogicalReceive: uuidAt = 66, what = "TF obsv logical rcv get switch port UUID fail : %s"; break;
    case kMsgLogicalDrop: uuidAt = 54, what = "TF obsv logical rcv get switch port UUID fail : %s"; break;
    case kMsgRelay: return HXK_OK;
    default:
      TF_FAIL(HXK_BAD_PARAM, "TF_ProcessSendCPTask: Invalid traceflow report message type=%d", type);
      return HXK_OK;
  }
  HXK_ReturnStatus st;
  if (nameAt) {
    char text[kPortIDTextLen];
    st = GetZvPortID(node->user, text, sizeof text);
    // The text goes in at its full fixed width, zero padding included. The message length must
    // leave room for it behind nameAt.
    if (st == HXK_OK) std::memcpy(msg + nameAt, text, kPortIDTextLen);
  } else {
    st = GetSwitchPortUUID(node->user, msg + uuidAt);
  }
  if (st != HXK_OK) TF_FAIL(st, what, TF_STATUS(st));
  return st;
}

}  // namespace ozn::traceflow

using namespace ozn::traceflow;

// ---- senders ----

extern "C" void TF_SendForwardObsv(const hxk_uint8* roundID, const TF_ForwardObsv* r) {
  Obsv o(kMsgForward, kLenForward, roundID, kCompPhysical);
  if (!Allocated(o)) return;
  // Addresses are copied byte for byte as the record holds them, whereas the label and context are
  // converted from host order.
  o.Bytes(30, &r->localIP, 4);
  o.Bytes(34, &r->remoteIP, 4);
  o.U32(38, r->vtepLabel);
  o.U64(42, r->context);
  o.SetPort(r->uplinkPortID);
  o.Post("forward");
}

extern "C" void TF_SendDropObsv(const hxk_uint8* roundID, const TF_DropObsv* r) {
  Obsv o(kMsgDrop, kLenDrop, roundID, kCompPhysical);
  if (!Allocated(o)) return;
  // The port's UUID at offset 34 is the only field beyond the header, and it is filled in during
  // preprocessing.
  o.SetPort(r->portID);
  o.Post("drop");
}

extern "C" void TF_SendReceiveObsv(const hxk_uint8* roundID, const TF_ReceiveObsv* r) {
  Obsv o(kMsgReceive, kLenReceive, roundID, kCompPhysical);
  if (!Allocated(o)) return;
  hxk_uint16 from = 0;
  if (r->recvFrom == TF_RECV_FROM_LOCAL) {
    // A local receive has no tunnel addresses and sets no port, so the uplink name stays empty.
    from = 1;
  } else if (r->recvFrom == TF_RECV_FROM_TUNNEL) {
    from = 2;
    o.Bytes(32, &r->localIP, 4);
    o.Bytes(36, &r->remoteIP, 4);
    o.U32(40, r->vtepLabel);
    o.SetPort(r->uplinkPortID);
  } else {
    // An unknown source is logged, yet the observation still goes out with 0 as its source.
    TF_FAIL(HXK_BAD_PARAM, "Observation unknown receive from type = %u", r->recvFrom);
  }
  o.U16(30, from);
  o.Post("receive");
}

extern "C" void TF_SendDeliverObsv(const hxk_uint8* roundID, const TF_DeliverObsv* r) {
  Obsv o(kMsgDeliver, kLenDeliver, roundID, kCompPhysical);
  if (!Allocated(o)) return;
  // Values outside 1 to 4 are sent as 0, so a 7 from the caller never reaches the receiver. The
  // resolution below is limited to 0 to 5 in the same way.
  o.U16(30, r->deliveredTo >= 1 && r->deliveredTo <= 4 ? static_cast<hxk_uint16>(r->deliveredTo) : 0);
  o.U32(48, r->vlanID);
  o.U16(52, r->resolution <= 5 ? static_cast<hxk_uint16>(r->resolution) : 0);
  o.Bytes(54, r->targetMac, 6);
  o.SetPort(r->portID);
  o.Post("deliver");
}

extern "C" void TF_SendL2L3IOObsv(const hxk_uint8* roundID, const TF_L2L3IOObsv* r) {
  if (r->direction > 1) {
    TF_FAIL(HXK_BAD_PARAM, "Observation unknown L2-L3 direction");
    return;
  }
  bool fwd = r->direction == 0;
  // Stays in force for a component the switch does not know, such as 4: that is logged and the
  // observation is still sent, while a bad direction above ends the call.
  hxk_uint16 comp = kCompUnknown;
  switch (r->component) {
    case 1: comp = kCompSwitch; break;
    case 2: comp = kCompRouter; break;
    case 3: comp = kCompBridge; break;
    case 5: comp = kCompServiceInsertion; break;
    default:
      TF_FAIL(HXK_BAD_PARAM, fwd ? "Observation unknown logical forward component"
                                 : "Observation unknown logical receive component");
  }
  Obsv o(fwd ? kMsgLogicalForward : kMsgLogicalReceive, fwd ? kLenLogicalForward : kLenLogicalReceive, roundID,
         comp);
  if (!Allocated(o)) return;
  o.U32(30, r->segmentID);
  char text[65];
  // Service insertion names no component or LIF: its UUIDs stay zero
  // rather than its observations being refused.
  const bool named = comp != kCompServiceInsertion || r->componentUUID[0] != '\0' || r->lifUUID[0] != '\0';
  Terminated(r->componentUUID, text);
  const char* compWhat = fwd ? "logical fwd get gnr" : comp == kCompBridge ? "logical rcv get bridge"
                                                                           : "logical rcv get gnr";
  // The component UUID sits at 34 in a forward message and at 50 in a receive message; the LIF
  // UUID is at 66 in both. Returning here drops the observation, and the destructor frees it.
  if (named && !PutUUID(o, fwd ? 34 : 50, text, compWhat)) return;
  Terminated(r->lifUUID, text);
  if (named && !PutUUID(o, 66, text, fwd ? "logical fwd get lif" : "logical rcv get lif")) return;
  if (fwd) {
    o.Spi(86, r->spi);
    o.U32(90, r->siRuleID);
    o.U16(94, static_cast<hxk_uint16>(r->siSubtype));
    o.U8(96, r->siIndex);
    o.U8(97, r->siTTL);
    o.Bytes(98, r->mac, 6);
  } else {
    o.U16(82, static_cast<hxk_uint16>(r->siSubtype));
    // Only subtype 2 carries the address in a receive message; for others the six bytes stay zero.
    if (r->siSubtype == 2) o.Bytes(84, r->mac, 6);
  }
  o.Post(fwd ? "logical forward" : "logical receive");
}

extern "C" void TF_SendDfwIOObsv(const hxk_uint8* roundID, const TF_DfwIOObsv* r) {
  if (r->direction > 1) {
    TF_FAIL(HXK_BAD_PARAM, "Observation unknown DFW direction");
    return;
  }
  bool fwd = r->direction == 0;
  Obsv o(fwd ? kMsgLogicalForward : kMsgLogicalReceive, fwd ? kLenLogicalForward : kLenLogicalReceive, roundID,
         kCompFirewall);
  if (!Allocated(o)) return;
  // Lies directly behind the port UUID, which preprocessing writes at 66 to 81. A receive message
  // has no rule field.
  if (fwd) o.U32(82, r->ruleID);
  o.SetPort(r->portID);
  o.Post(fwd ? "DFW forward" : "DFW receive");
}

extern "C" void TF_SendSpgIOObsv(const hxk_uint8* roundID, const TF_SpgIOObsv* r) {
  if (r->direction > 1) {
    TF_FAIL(HXK_BAD_PARAM, "Observation unknown Spoofguard direction");
    return;
  }
  bool fwd = r->direction == 0;
  Obsv o(fwd ? kMsgLogicalForward : kMsgLogicalReceive, fwd ? kLenLogicalForward : kLenLogicalReceive, roundID,
         kCompSpoofguard);
  if (!Allocated(o)) return;
  if (fwd) {
    o.U8(106, r->flags);
    o.Bytes(107, &r->vlan, 4);
    o.Bytes(111, r->mac, 6);
    // The field is 16 bytes wide, 117 to 132. An IPv4 address fills the first four and the rest
    // stay zero, so the prefix length is at 133 for both families.
    o.Bytes(117, r->ip, (r->flags & TF_SPG_IPV4) ? 4 : 16);
    o.U8(133, r->prefixLen);
  }
  o.SetPort(r->portID);
  o.Post(fwd ? "spoofguard forward" : "spoofguard receive");
}

extern "C" void TF_SendResendObsv(const hxk_uint8* roundID, const TF_ResendObsv* r) {
  hxk_uint16 comp = kCompSwitch;
  if (r->component != 1) {
    TF_FAIL(HXK_BAD_PARAM, "Unknown logical resend component");
    comp = kCompUnknown;
  }
  Obsv o(kMsgLogicalForward, kLenLogicalForward, roundID, comp);
  if (!Allocated(o)) return;
  o.U32(30, r->segmentID);
  // Kind 1 is sent as 2, kind 2 as 3, and anything else as 1. The value is never 0, which is what
  // other logical forward messages leave at this offset.
  o.U16(104, r->kind == 1 ? 2 : r->kind == 2 ? 3 : 1);
  o.SetPort(r->portID);
  o.Post("logical resend");
}

extern "C" void TF_SendLogicalDropObsv(const hxk_uint8* roundID, const TF_LogicalDropObsv* r) {
  hxk_uint16 comp = kCompUnknown;
  switch (r->component) {
    case 1: comp = kCompSwitch; break;
    case 2: comp = kCompRouter; break;
    case 4: comp = kCompFirewall; break;
    case 5: comp = kCompServiceInsertion; break;
    case 6: comp = kCompSpoofguard; break;
    default: TF_FAIL(HXK_BAD_PARAM, "Observation unknown logical drop component");
  }
  Obsv o(kMsgLogicalDrop, kLenLogicalDrop, roundID, comp);
  if (!Allocated(o)) return;
  o.U16(30, r->reason <= 7 ? static_cast<hxk_uint16>(r->reason) : 0);
  char text[65];
  Terminated(r->componentUUID, text);
  // Only switch and router drops name their component by UUID; the other components leave 34 to 49
  // zero.
  if (comp == kCompSwitch) {
    o.U16(32, r->arpReason <= 6 ? static_cast<hxk_uint16>(r->arpReason) : 0);
    // A destroyed network has no switch left to name.
    if (r->arpReason != 6 && !PutUUID(o, 34, text, "logical drop get gns")) return;
  } else if (comp == kCompRouter) {
    if (!PutUUID(o, 34, text, "logical drop get gnr")) return;
  }
  o.U32(50, r->ruleID);
  o.Spi(70, r->spi);
  o.U16(74, r->siSubtype);
  // Router and unknown drops attach no port, so the port UUID at 54 to 69 stays zero and no lookup
  // is tried.
  if (comp != kCompRouter && comp != kCompUnknown) o.SetPort(r->portID);
  o.Post("logical drop");
}

extern "C" void TF_SendReplicateObsv(const hxk_uint8* roundID, const TF_ReplicateObsv* r) {
  Obsv o(kMsgReplicate, kLenReplicate, roundID, kCompPhysical);
  if (!Allocated(o)) return;
  o.U16(30, r->type >= 1 && r->type <= 3 ? static_cast<hxk_uint16>(r->type) : 0);
  o.Bytes(32, &r->localIP, 4);
  o.U32(36, r->vtepLabel);
  o.SetPort(r->uplinkPortID);
  o.Post("logical replicate");
}

extern "C" void TF_SendRelayObsv(const hxk_uint8* roundID, const TF_RelayObsv* r) {
  hxk_uint16 comp = kCompRouter;
  if (r->component != 2) {
    TF_FAIL(HXK_BAD_PARAM, "Observation unknown logical relay component");
    comp = kCompUnknown;
  }
  Obsv o(kMsgRelay, kLenRelay, roundID, comp);
  if (!Allocated(o)) return;
  // Both address fields are 16 bytes wide, at 31 and 47, whatever the family; IPv4 uses the first
  // four bytes of each. No port is set, as preprocessing does nothing for relay messages.
  size_t n = r->isIPv4 ? 4 : 16;
  o.U8(30, r->isIPv4);
  o.Bytes(31, r->relayServer, n);
  o.Bytes(47, r->destServer, n);
  o.U16(79, r->msgType);
  o.Post("logical relay");
}
