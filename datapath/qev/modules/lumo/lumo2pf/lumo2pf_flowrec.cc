// An exported connection told as a flow record: who spoke to whom, what the
// rules made of it, how much it carried and how its TCP peers stand.
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"
#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

constexpr uint8_t kFlowTypeState = 1;
constexpr uint8_t kProtoIcmp = 1, kProtoTcp = 6, kProtoUdp = 17, kProtoIcmp6 = 58;
constexpr uint8_t kTcpClosed = 10, kTcpEstablished = 4, kTcpOpenLimit = 5;
constexpr uint8_t kStateTcpMark = 0x10;
constexpr uint64_t kOtherV4 = 12, kOtherV6 = 64;
// The gateway words: a data flow of a gateway, or a control flow with its
// port and the control flow's id in the second word.
constexpr uint64_t kGwData = 1ull << 63, kGwControl = 1ull << 62;
constexpr uint8_t kGwKindData = 1, kGwKindControl = 2;

// Engine actions as the library's action codes, for an action that is set.
uint8_t ActionCode(uint8_t engine, uint8_t otherwise) {
  switch (engine) {
    case PF_PASS:
      return 3;
    case PF_DROP:
      return 2;
    case PF_PUNT:
      return 0;
    case PF_PBR:
      return 4;
    default:
      return otherwise;
  }
}

void Action(const pf_state_export* s, LumoFlowRecord* r) {
  r->action_flag = s->action_flags;
  if (s->action_flags == PF_STATE_ACTION_SET) {
    r->action = ActionCode(s->action, r->action);
  } else if (s->action_flags == PF_STATE_ACTION_REQUESTED) {
    r->action = 1;
  } else if (s->action_flags == 0) {
    r->action = s->action;
  }
}

uint8_t ConnFlags(const pf_state_export* s) {
  uint8_t f = 0;
  if (s->state_flags & PFSTATE2_SLOPPY) f |= kLumoFlowRuleFlag;
  if (s->proto == kProtoTcp && !(s->state_flags & kStateTcpMark)) f |= kLumoFlowTcpUnmarked;
  if (s->src.scrub || s->dst.scrub) f |= kLumoFlowTracked;
  if (s->xlate_flags & PFSTATE_ANY_TO_ANY) f |= kLumoFlowDefaultRule;
  if (s->xlate_flags & PFSTATE_L7) f |= kLumoFlowL7Rule;
  if (s->xlate_flags & PFSTATE_ICMP_ERR_SEEN) f |= kLumoFlowXlate2;
  return f;
}

void RuleIds(const pf_state_export* s, LumoFlowRecord* r) {
  r->rule_bits = 0;
  if (s->rule_nr != PF_EXPORT_NO_RULE) {
    r->rule_bits |= 1;
    r->rule_id[0] = s->rule_id;
  }
  if (s->nat_nr != PF_EXPORT_NO_RULE) {
    r->rule_bits |= 2;
    r->rule_id[1] = s->rule_ids[0];
  }
  if (s->anchor_nr != PF_EXPORT_NO_RULE) {
    r->rule_bits |= 4;
    r->rule_id[2] = s->rule_ids[1];
  }
}

uint16_t TcpSummary(uint8_t a, uint8_t b) {
  if (a == kTcpClosed || b == kTcpClosed) return 1;
  if (a > kTcpOpenLimit || b > kTcpOpenLimit) return 0;
  if (a == kTcpEstablished && b == kTcpEstablished) return 3;
  return 2;
}

void Gateway(const pf_state_export* s, uint16_t dport, LumoFlowGateway* gw) {
  uint64_t w = s->gateway[0];
  uint8_t type = uint8_t((w >> 56) & 0xf);
  if (w & kGwData) {
    gw->kind = kGwKindData;
    gw->type = type;
    gw->port = dport;
  } else if (w & kGwControl) {
    gw->kind = kGwKindControl;
    gw->type = type;
    gw->port = uint16_t(w >> 32);
    gw->control_id = s->gateway[1];
  }
}

// Source, destination and translated host by the connection's direction.
struct Hosts {
  pf_state_host src;
  pf_state_host dst;
  pf_state_host xlate;
};
Hosts HostsOf(const pf_state_export* s) {
  if (s->direction == PF_IN) return {s->ext, s->lan, s->gwy};
  if (s->xlate_flags & PFSTATE_REMOTE_XLATE) return {s->ext, s->gwy, s->lan};
  return {s->lan, s->ext, s->gwy};
}

template <class Family>
void Addresses(const Hosts& h, Family* f) {
  constexpr size_t n = sizeof f->src;
  memcpy(f->src, &h.src.addr, n);
  memcpy(f->dst, &h.dst.addr, n);
  if (memcmp(&h.xlate.addr, f->src, n) != 0 && memcmp(&h.xlate.addr, f->dst, n) != 0) {
    memcpy(f->xlate, &h.xlate.addr, n);
  }
}

void Transport(const pf_state_export* s, const Hosts& h, LumoFlowPorts* p) {
  p->sport = h.src.port;
  p->dport = h.dst.port;
  p->xport = h.xlate.port;
  Gateway(s, p->dport, &p->gw);
  if (s->proto != kProtoTcp) return;
  p->tcp.window = s->src.max_win;
  p->tcp.src_state = s->src.state;
  p->tcp.dst_state = s->dst.state;
  p->tcp.summary = TcpSummary(s->src.state, s->dst.state);
  p->tcp.rtt_us = s->rtt_us;
  p->tcp.retrans[0] = s->retrans[0];
  p->tcp.retrans[1] = s->retrans[1];
}

// One family's part: ICMP type and code, or ports and the TCP fields, or
// for other protocols the family's constant in `other`.
template <class Family>
void FamilyFields(const pf_state_export* s, const Hosts& h, uint8_t icmp, Family* f, uint64_t* other,
                  uint64_t constant) {
  Addresses(h, f);
  if (s->proto == icmp) {
    f->p.gw.icmp[0] = s->icmp_type;
    f->p.gw.icmp[1] = s->icmp_code;
  } else if (s->proto == kProtoTcp || s->proto == kProtoUdp) {
    Transport(s, h, &f->p);
  } else {
    *other = constant;
  }
}

uint32_t FamilyPart(const char* fn, const pf_state_export* s, LumoFlowRecord* r) {
  Hosts h = HostsOf(s);
  if (s->af == PF_AF_INET) {
    uint64_t other = 0;
    FamilyFields(s, h, kProtoIcmp, &r->u.v4, &other, kOtherV4);
    if (other) r->u.v4.other = other;
  } else if (s->af == PF_AF_INET6) {
    uint64_t other = 0;
    FamilyFields(s, h, kProtoIcmp6, &r->u.v6, &other, kOtherV6);
    if (other) r->u.v6.p.gw.control_id = other;
  } else if (s->proto == kProtoTcp || s->proto == kProtoUdp) {
    printf("%s: unknown af: %d\n", fn, int(s->af));
    return HXK_FAILURE;
  }
  return HXK_OK;
}

uint32_t Attributes(const char* fn, pfi_kif* kif, const pf_state_export* s, LumoFlowRecord* r, uint32_t room) {
  uint32_t left = LumoFlowAttrRoom(room), count = 0, len = 0;
  int rc = pf_state_get_attrs(kif, s->id, s->creatorid, reinterpret_cast<uint8_t*>(r + 1), left, &count, &len);
  return LumoFlowTakeAttrs(fn, LumoConversionTrace(kif), r, rc, count, len, left);
}

}  // namespace

uint32_t LUMOConvertPfToFlowRecord(const pf_state_export* s, void* record, uint32_t room, pfi_kif* attrsOf) {
  static const char* const fn = "LUMOConvertPfToFlowRecord";
  if (room < kLumoFlowRecordLen) {
    printf("%s: not enough room for state, %ld > %d\n", fn, long(kLumoFlowRecordLen), int(room));
    return HXK_LIMIT_EXCEEDED;
  }
  if (!s || !record) {
    printf("%s: invalid input\n", fn);
    return HXK_FAILURE;
  }
  auto* r = static_cast<LumoFlowRecord*>(record);
  if (s->direction != PF_IN && s->direction != PF_OUT) {
    printf("%s: LUMOConvertPfToFlowRecord: Error invalid state direction\n", fn);
    return HXK_FAILURE;
  }
  r->len = kLumoFlowRecordLen;
  r->nattrs = 0;
  r->type = kFlowTypeState;
  r->id = s->id;
  r->proto = s->proto;
  r->af = s->af;
  r->direction = s->direction;
  int first = s->direction == PF_IN ? 0 : 1;
  r->packets[0] = s->packets[first];
  r->packets[1] = s->packets[1 - first];
  r->bytes[0] = s->bytes[first];
  r->bytes[1] = s->bytes[1 - first];
  Action(s, r);
  r->conn_flags = ConnFlags(s);
  RuleIds(s, r);
  r->ethertype = s->ethertype;
  memcpy(r->src_mac, s->mac[0], sizeof r->src_mac);
  memcpy(r->dst_mac, s->mac[1], sizeof r->dst_mac);
  r->start = s->creation;
  r->end = pf_uptime_to_epoch(uint32_t(pf_time_uptime()));
  if (uint32_t rc = FamilyPart(fn, s, r)) return rc;
  if (!attrsOf) return HXK_OK;
  return Attributes(fn, attrsOf, s, r, room);
}

// The record's count and length say what follows it: values past what they
// can say do not fit.
uint32_t LumoFlowAttrRoom(uint32_t room) {
  constexpr uint32_t kMaxAttrBytes = UINT16_MAX - kLumoFlowRecordLen;
  uint32_t left = room > kLumoFlowRecordLen ? room - kLumoFlowRecordLen : 0;
  return left < kMaxAttrBytes ? left : kMaxAttrBytes;
}

uint32_t LumoFlowTakeAttrs(const char* fn, bool trace, LumoFlowRecord* r, int copied, uint32_t count, uint32_t len,
                           uint32_t left) {
  if (copied != 0 || count > UINT8_MAX) {
    if (trace) printf("%s : not enough room for attributes (%d) > (%d)\n", fn, int(len), int(left));
    return HXK_LIMIT_EXCEEDED;
  }
  if (count == 0 && trace) printf("%s : failed to find attributes\n", fn);
  r->nattrs = uint8_t(count);
  r->len = uint16_t(r->len + len);
  return HXK_OK;
}

uint32_t LUMOConvertPfStateToFlowRecord(pfi_kif* kif, pf_state* s, void* record, void* attrs, uint32_t room) {
  static const char* const fn = "LUMOConvertPfStateToFlowRecord";
  if (!kif || !s) {
    printf("%s: invalid input\n", fn);
    return HXK_FAILURE;
  }
  pf_state_export e;
  pf_state_export_live(kif, s, &e);
  uint32_t rc = LUMOConvertPfToFlowRecord(&e, record, room);
  if (rc != HXK_OK || !attrs) return rc;
  uint32_t left = LumoFlowAttrRoom(room), count = 0, len = 0;
  int copied = pf_attrconn_copy(static_cast<const pfa_attrconn*>(s->attrconn), static_cast<uint8_t*>(attrs), left,
                                &count, &len);
  return LumoFlowTakeAttrs(fn, LumoConversionTrace(kif), static_cast<LumoFlowRecord*>(record), copied, count, len,
                           left);
}

}  // namespace lumo
