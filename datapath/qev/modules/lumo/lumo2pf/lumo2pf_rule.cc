// One rule record into an engine rule, in the phases of its fields; every
// refusal comes before the insert, so a refused record stages nothing.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_ruleset.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Turns one packed rule record into a pfioc_rule and hands it to the engine with DIOCADDRULE under
// the transaction's tickets. The request is zeroed, ConvertFields fills in what the rule matches,
// and ConvertAction then picks the action and the rule list. The helpers share one contract: false
// means the command status is already set through Refuse and the caller must stop. Later phases
// read what earlier ones stored: the protocol match checks r->proto, and translation looks at
// r->af.
constexpr const char* kFn = "LUMOConvertMsgToRule";
using namespace record;

// Sets the status and returns false in one expression, so a check can end with "return
// Refuse(status)".
bool Refuse(uint32_t* status, uint32_t code = kCmdBadMessage) {
  *status = code;
  return false;
}

// Addresses, their families and the record's family bits.
bool ConvertAddresses(pfi_kif* kif, const LumoRuleRecord* rec, pf_rule* r, uint32_t* status) {
  // A side whose presence bit is clear keeps the zeroed address of the request and an unspecified
  // family, so it cannot conflict with anything below.
  bool l3 = rec->flags[0] & kLayer3;
  uint8_t saf = PF_AF_UNSPEC, daf = PF_AF_UNSPEC;
  if ((rec->flags[0] & kHasSrc) && LUMOConvertMsgToRuleAddress(kif, &rec->src, &r->src, &saf) != HXK_OK)
    return Refuse(status);
  if ((rec->flags[0] & kHasDst) && LUMOConvertMsgToRuleAddress(kif, &rec->dst, &r->dst, &daf) != HXK_OK)
    return Refuse(status);
  auto any = [&](uint8_t af) { return saf == af || daf == af; };
  if (l3 && any(PF_AF_LINK)) {
    printf("%s: MAC addresses appear in layer3 rule\n", kFn);
    return Refuse(status);
  }
  if (!l3 && any(PF_AF_INET)) {
    printf("%s: IPv4 addresses appear in layer2 rule\n", kFn);
    return Refuse(status);
  }
  if (!l3 && any(PF_AF_INET6)) {
    printf("%s: IPv6 addresses appear in layer2 rule\n", kFn);
    return Refuse(status);
  }
  // With the layer checks passed, a layer-3 rule holds only IP families here. Refusing a mix of
  // the two lets the next step take the family from whichever side has one.
  if (any(PF_AF_INET) && any(PF_AF_INET6)) {
    printf("%s: src and dst addresses have different IP version\n", kFn);
    return Refuse(status);
  }
  // The source family wins if set, else the destination's; with neither, a layer-3 rule stays
  // unspecified. A layer-2 rule is PF_AF_LINK even without addresses.
  uint8_t af = l3 ? (saf ? saf : daf) : PF_AF_LINK;
  bool v4 = rec->flags[0] & kIPv4, v6 = rec->flags[1] & kIPv6;
  if (v4 || v6) {
    if (!l3) {
      printf("%s: af is set for layer2 rule\n", kFn);
      return Refuse(status);
    }
    if (v4 && v6) {
      printf("%s: bad af: %d\n", kFn, 3);
      return Refuse(status);
    }
    // The explicit family bits may narrow a rule without addresses but never override one that has
    // them: an IPv6 source with the IPv4 bit is refused, while no address with the IPv6 bit gives
    // PF_AF_INET6.
    if ((v6 && af == PF_AF_INET) || (v4 && af == PF_AF_INET6)) {
      printf("%s: af conflicts with rule addresses\n", kFn);
      return Refuse(status);
    }
    af = v4 ? PF_AF_INET : PF_AF_INET6;
  }
  r->af = af;
  return true;
}

// Must run on the untouched record flags, since the ANY test looks at which parts the record
// carries and not at what was converted into r.
bool ConvertAttributes(pfi_kif* kif, const LumoRuleRecord* rec, pf_rule* r, uint32_t* status) {
  uint32_t attrs = rec->attrFlags;
  bool l3 = rec->flags[0] & kLayer3;
  if (attrs & kAttrAny) {
    // ANY is accepted only on a layer-3 accept rule with no source, destination, protocol,
    // extended source or profile.
    bool plain = l3 && !(rec->flags[0] & (kHasSrc | kHasDst | kHasProto)) && !(attrs & (kAttrExtSrc | kAttrProfile));
    if (!plain || rec->action.code != kAccept) {
      printf("%s: no support for attribute ANY\n", kFn);
      return Refuse(status);
    }
  }
  // The position in this array is also the slot in rec->profile and r->profile. AttributesToMsg
  // uses the same order, so the two must change together.
  const uint32_t bits[3] = {kAttrExtSrc, kAttrProfile, kAttrTime};
  for (int i = 0; i < 3; ++i) {
    if (!(attrs & bits[i])) continue;
    // A stored reference is only the first 42 bytes of an address; zeroing the whole LumoAddress
    // first gives the converter defined bytes after them.
    LumoAddress ref{};
    memcpy(&ref, rec->profile[i], kLumoProfileRefLen);
    uint8_t af = 0;
    if (LUMOConvertMsgToProfile(kif, &ref, &r->profile[i], &af) != HXK_OK) return Refuse(status);
  }
  if (attrs & kAttrIds) memcpy(r->ids_profile_id, rec->idsProfile, sizeof r->ids_profile_id);
  // The engine's attribute bits are the record's.
  r->attr_flags = attrs;
  return true;
}

// Port values are copied without swapping, because record and engine rule both hold them in
// network order. Only the count of a set is a plain number. A header of 21 (binary 10101) reads as
// side 1, negated, kind 2, and so becomes PF_OP_XRG.
bool ConvertPorts(const LumoPortMatch& match, const char* side, pf_rule_addr* a, uint32_t* status) {
  bool neg = match.header & (1u << 2);
  switch (MatchKind(match.header)) {
    case kPortNone:
      return true;
    case kPortSingle:
      a->port_op = neg ? PF_OP_NE : PF_OP_EQ;
      a->port[0] = match.a;
      return true;
    case kPortRange:
      a->port_op = neg ? PF_OP_XRG : PF_OP_RRG;
      a->port[0] = match.a;
      a->port[1] = match.b[0];
      return true;
    case kPortSet: {
      // Four bits cap the count at 15, the length of match.b, so the copy below cannot read past
      // the record's array.
      uint32_t count = match.a & 0xf;
      if (count == 0) {
        printf("%s:     rule %s portset is empty\n", kFn, side);
        return Refuse(status);
      }
      // A nonzero mask selects the range-list operators, and it is stored with the members for
      // them.
      if (match.mask) {
        a->port_op = neg ? PF_OP_NOTRANGELIST : PF_OP_RANGELIST;
      } else {
        a->port_op = neg ? PF_OP_NOTLIST : PF_OP_LIST;
      }
      // For list operators port[0] holds the count and the members start at port[1]; three ports
      // fill port[1] to port[3].
      a->port[0] = uint16_t(count);
      memcpy(&a->port[1], match.b, count * sizeof match.b[0]);
      a->port_range_mask = match.mask;
      return true;
    }
    default:
      printf("%s: unsupported %s protocol match type: %d\n", kFn, side, MatchKind(match.header));
      return Refuse(status);
  }
}

// Relies on ConvertFields having stored r->proto already; run earlier, it would see protocol 0 and
// refuse every TCP flag or ICMP match.
bool ConvertProtoSpec(const LumoRuleRecord* rec, pf_rule* r, uint32_t* status) {
  bool l3 = rec->flags[0] & kLayer3;
  const LumoProtoSpec& p = rec->proto;
  switch (MatchKind(p.header)) {
    case kMatchNone:
      return true;
    case kMatchTcpFlags:
      if (!l3 || r->proto != 6) {
        printf("%s: TCP flag defined for non-tcp protocol\n", kFn);
        return Refuse(status);
      }
      r->flags = p.payload[0];
      // A full flag set makes the match cover every flag bit, and ProtoToMsg recognizes a TCP flag
      // match by this value.
      r->flagset = 0xff;
      return true;
    case kMatchIcmp:
      if (!l3 || (r->proto != 1 && r->proto != 58)) {
        printf("%s: icmp type defined for non-icmp protocol\n", kFn);
        return Refuse(status);
      }
      // Type and code are stored plus one so that zero can mean "not given": echo request, type 8,
      // is stored as 9. ProtoToMsg subtracts the one again.
      if (p.payload[0] & 1) r->type = uint8_t(p.payload[4] + 1);
      if (p.payload[0] & 2) r->code = uint8_t(p.payload[5] + 1);
      return true;
    default:
      printf("%s: unsupported match type: %d\n", kFn, MatchKind(p.header));
      return Refuse(status);
  }
}

// A policy id text into two words, first eight bytes high; left zero when
// it does not read whole.
void PolicyId(const char* text, uint64_t* high, uint64_t* low) {
  uint8_t b[16];
  // The record's field is 37 bytes and need not end in a zero; the extra zeroed byte ends the
  // string for sscanf.
  char copy[38] = {};
  memcpy(copy, text, 37);
  int n =
      sscanf(copy, "%2hhx%2hhx%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &b[0], &b[1],
             &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12], &b[13], &b[14], &b[15]);
  // Anything short of all 16 bytes leaves both words as they were, zero from the cleared request,
  // instead of half an id.
  if (n != 16) return;
  memcpy(high, b, 8);
  memcpy(low, b + 8, 8);
}

// Target ports arrive in network order; a source translation without them
// takes the high ports.
void NatPorts(const LumoRuleAction& a, bool snat, pf_rule* r) {
  constexpr uint8_t kFirstPort = 1u << 0, kSecondPort = 1u << 1;
  // Translation ports are kept in host order, unlike the match ports. The second port counts only
  // together with the first; a destination translation without ports leaves both at zero.
  if (a.u.nat.targetFlags & kFirstPort) {
    r->rpool.proxy_port[0] = ntohs(a.u.nat.port);
    if (a.u.nat.targetFlags & kSecondPort) r->rpool.proxy_port[1] = ntohs(a.u.nat.highPort);
  } else if (snat) {
    r->rpool.proxy_port[0] = kSnatLowPort;
    r->rpool.proxy_port[1] = kSnatHighPort;
  }
}

bool ConvertAction(pfi_kif* kif, const LumoRuleRecord* rec, const LumoTransaction* t, pfioc_rule* pr,
                   uint32_t* status) {
  pf_rule* r = &pr->rule;
  uint8_t code = rec->action.code;
  // The range test has to come first, since the code indexes kEngineAction. Codes with no engine
  // counterpart, such as kMacRewrite, are refused by the second test.
  if (code >= kActionCodes || kEngineAction[code] == kNoAction) {
    printf("%s: invalid rule action: %d\n", kFn, code);
    return Refuse(status);
  }
  r->action = kEngineAction[code];
  if (code == kJumpTo || code == kDivert) {
    if (!LumoIdFits(rec->action.u.target, sizeof rec->action.u.target)) {
      printf("%s: target id %.*s is too long\n", kFn, int(sizeof rec->action.u.target), rec->action.u.target);
      return Refuse(status);
    }
    // A jump has the same engine action as accept, PF_PASS; the called anchor is what tells them
    // apart, here and in ActionToMsg.
    if (code == kJumpTo) memcpy(pr->anchor_call, rec->action.u.target, sizeof rec->action.u.target);
  }
  if (code == kEncrypt || code == kPbr) PolicyId(rec->action.policy, &r->pbr_param, &r->pbr_param2);
  // Load-balancing and dynamic companion rules are not converted yet.
  if (code == kLb || ((rec->action.flags & kActDynamic) && code != kDrop && code != kReject)) {
    printf("%s: rule %u needs rules this filter cannot stage\n", kFn, rec->id);
    return Refuse(status);
  }
  if ((code == kIdpDetect || code == kIdpProtect) && !(rec->attrFlags & kAttrIds)) {
    printf("%s : invalid IDS rule %u (empty IDS profile)\n", kFn, rec->id);
    return Refuse(status);
  }
  // The filter list is the default; translation, IDP and bucket 1 replace the ticket below, in
  // that order of precedence.
  pr->ticket = t->ticket[kLumoListFilter];
  if (code == kSnat || code == kDnat) {
    uint8_t af = 0;
    // The translation address goes in under the pool ticket, which pr->pool_ticket also carries.
    // It comes after the action checks, so a record refused by them adds no address.
    if (LUMOAddAddr(kif, t->poolTicket, &rec->action.u.nat.address, &af) != HXK_OK) return Refuse(status);
    // A rule without a family of its own takes that of the translation address.
    if (r->af == PF_AF_UNSPEC) r->af = af;
    NatPorts(rec->action, code == kSnat, r);
    pr->ticket = t->ticket[code == kSnat ? kLumoListNat : kLumoListRdr];
  } else if (code == kIdpDetect || code == kIdpProtect) {
    pr->ticket = t->ticket[kLumoListIdp];
  } else if (rec->bucket == 1) {
    pr->ticket = t->ticket[kLumoListEnv];
    r->prefilter = 1;
  }
  return true;
}

bool ConvertFields(pfi_kif* kif, const LumoRuleRecord* rec, pf_rule* r, uint32_t* status) {
  bool l3 = rec->flags[0] & kLayer3;
  // Zero would name a routing table; -1 means the rule selects none.
  r->rtable_id = -1;
  r->keep_state = (rec->proto.modifiers & kStateless) ? 0 : 1;
  r->rule_id = rec->id;
  // One byte is held back so the tag keeps the terminating zero from the cleared request.
  memcpy(r->rule_tag, rec->tag, sizeof r->rule_tag - 1);
  if (rec->action.flags & kActNoFlow) r->report_flags |= PF_REPORT_QUIET;
  if (rec->flags[3] & kAfFix) r->report_flags |= kRuleAfFix;
  if (!ConvertAddresses(kif, rec, r, status) || !ConvertAttributes(kif, rec, r, status)) return false;
  if (rec->flags[0] & kHasProto) {
    if (l3) {
      // The flag separates a rule for protocol 0 from one that names no protocol, which the number
      // alone cannot.
      r->rule_flag |= PFRULE_PROTO_VALID;
      r->proto = uint8_t(rec->protocol);
    } else {
      r->ethertype = rec->protocol;
    }
  }
  // Two bits can hold 0 to 3, and only 3 is no direction. Flags of 0x50 give direction 2 on a
  // layer-3 rule.
  uint32_t dir = (rec->flags[0] >> kDirShift) & kDirMask;
  if (dir == 3) {
    printf("%s: invalid rule direction: %d\n", kFn, int(dir));
    return Refuse(status);
  }
  r->direction = uint8_t(dir);
  if (!ConvertPorts(rec->srcPort, "src", &r->src, status) || !ConvertPorts(rec->dstPort, "dst", &r->dst, status))
    return false;
  if (!ConvertProtoSpec(rec, r, status)) return false;
  if (l3) {
    // DSCP occupies the upper six bits of the TOS byte, hence the factor of four: 46 becomes 184.
    uint32_t dscp = (rec->proto.modifiers >> 5) & 0x3f;
    if (dscp) r->tos = uint8_t(dscp * 4);
    if (rec->action.flags & kActLog) r->log = 1;
    if (rec->proto.modifiers & kStrict) r->rule_flag |= PFRULE_STRICT;
    if (rec->proto.modifiers & kStateless) r->rule_flag |= kRuleStateless;
    if (rec->proto.modifiers & kSloppy) r->rule_flag |= PFRULE_SLOPPY;
    if (rec->action.flags & kActRtt) r->rule_flag |= kRuleRtt;
  }
  if (!l3 && (rec->flags[0] & kHasDst)) {
    printf("%s: rule %u: layer-2 rules with a destination are not converted\n", kFn, rec->id);
    return Refuse(status);
  }
  return true;
}

// The engine returns errno numbers: 12 is ENOMEM and 22 is EINVAL.
uint32_t InsertStatus(int err) {
  if (err == 12) return kCmdOutOfMemory;
  if (err == 22) return kCmdInvalidArgument;
  return kCmdBadUpdate;
}

}  // namespace

uint32_t LUMOConvertMsgToRule(pfi_kif* kif, const char* ruleset, const LumoTransaction* t, uint32_t index,
                              const LumoRuleRecord* rec, pfioc_rule* pr, uint32_t* status) {
  // The request is reused for every record of a command, so leftovers of the previous rule must be
  // cleared; the helpers also count on zero as the default of each field they skip.
  memset(pr, 0, sizeof *pr);
  memcpy(pr->anchor, ruleset, strnlen(ruleset, sizeof pr->anchor - 1));
  pr->pool_ticket = t->poolTicket;
  // The fields go first because ConvertAction may fill in a family they left open.
  if (!ConvertFields(kif, rec, &pr->rule, status) || !ConvertAction(kif, rec, t, pr, status)) return HXK_FAILURE;
  if (LumoConversionTrace(kif)) {
    printf("%s:  rule %u action %u dir %u af %u\n", kFn, rec->id, pr->rule.action, pr->rule.direction, pr->rule.af);
  }
  if (int err = pfioctl_buf(kif, DIOCADDRULE, pr, sizeof *pr, 2)) {
    printf("%s: Cannot insert #%d rule %d: %d\n", kFn, int(index), int(rec->id), err);
    *status = InsertStatus(err);
    return HXK_FAILURE;
  }
  return HXK_OK;
}

}  // namespace lumo
