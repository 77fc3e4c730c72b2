// An engine rule back into the record form that creates it, the rule
// conversion walked backwards.
#include <arpa/inet.h>

#include <cstring>

#include "hxk/status.h"
#include "lumo2pf/lumo2pf_readback.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Rebuilds a rule record from an engine rule, for handing a stored rule back in the form it was
// created from. LUMOConvertRuleToMsg settles the layer from the rule's family first, then has the
// helpers fill state, addresses, attributes, protocol, ports and action. Flags are mostly OR-ed in
// and absent parts are left untouched, so the record must come in zeroed. A value with no record
// form ends the conversion with a failure, and the record is then only partly filled.
constexpr const char* kFn = "LUMOConvertRuleToMsg";
using namespace record;

// These go into bits 0-1 of the port match header.
constexpr uint8_t kSideSrc = 1, kSideDst = 2;

bool Fail() { return false; }

// Inverse of ConvertPorts. A rule with no port operator leaves the match zeroed, which reads as
// kPortNone. A negated source range gets the header 1 + 4 + 16 = 21.
bool PortsToMsg(const pf_rule_addr& a, uint8_t side, const char* name, LumoPortMatch* match) {
  auto header = [&](uint8_t type, bool neg) { return uint16_t(side | (neg ? 1u << 2 : 0) | uint32_t(type) << 3); };
  switch (a.port_op) {
    case PF_OP_NONE:
      return true;
    case PF_OP_EQ:
    case PF_OP_NE:
      match->header = header(kPortSingle, a.port_op == PF_OP_NE);
      match->a = a.port[0];
      return true;
    case PF_OP_RRG:
    case PF_OP_XRG:
      // Ports are in network order, so they are swapped before comparing; on a little-endian host
      // 255 and 256 would otherwise compare as 65280 and 1.
      if (ntohs(a.port[0]) > ntohs(a.port[1])) {
        printf("%s: invalid %s port range: [%d, %d]\n", kFn, name, ntohs(a.port[0]), ntohs(a.port[1]));
        return Fail();
      }
      match->header = header(kPortRange, a.port_op == PF_OP_XRG);
      match->a = a.port[0];
      match->b[0] = a.port[1];
      return true;
    case PF_OP_LIST:
    case PF_OP_NOTLIST:
    case PF_OP_RANGELIST:
    case PF_OP_NOTRANGELIST: {
      // The same four-bit limit as on the way in keeps the copy within the 15 entries of match->b.
      uint32_t count = a.port[0] & 0xf;
      match->header = header(kPortSet, a.port_op == PF_OP_NOTLIST || a.port_op == PF_OP_NOTRANGELIST);
      match->a = uint16_t(count);
      memcpy(match->b, &a.port[1], count * sizeof match->b[0]);
      match->mask = a.port_range_mask;
      return true;
    }
    default:
      printf("%s: invalid %s port operator: %d\n", kFn, name, a.port_op);
      return Fail();
  }
}

bool ActionToMsg(const pfioc_rule* pr, LumoRuleRecord* rec) {
  const pf_rule& r = pr->rule;
  uint8_t code = 0;
  // Searches the forward table backwards. kAccept and kJumpTo both map to PF_PASS, so the jump is
  // left out here and recognized by its anchor below. A result of 0 means no record code fits.
  for (uint8_t c = kAccept; c < kActionCodes; ++c) {
    if (kEngineAction[c] == r.action && c != kJumpTo) {
      code = c;
      break;
    }
  }
  if (code == 0) {
    printf("%s: invalid rule action: %d\n", kFn, r.action);
    return Fail();
  }
  if (r.action == PF_PASS && pr->anchor_call[0]) {
    code = kJumpTo;
    // Copies one byte less than the field, so the target ends in the zero already in the record.
    memcpy(rec->action.u.target, pr->anchor_call, sizeof rec->action.u.target - 1);
  }
  rec->action.code = code;
  if (code == kSnat || code == kDnat) {
    constexpr uint8_t kFirstPort = 1u << 0, kSecondPort = 1u << 1;
    // Back to network order for the record. A missing first port means no port flags at all.
    if (r.rpool.proxy_port[0]) {
      rec->action.u.nat.targetFlags |= kFirstPort;
      rec->action.u.nat.port = htons(r.rpool.proxy_port[0]);
      // An equal second port adds nothing and is dropped: 8080 and 8080 come back as the single
      // port 8080, while 8080 and 8090 set both flags.
      if (r.rpool.proxy_port[1] && r.rpool.proxy_port[1] != r.rpool.proxy_port[0]) {
        rec->action.u.nat.targetFlags |= kSecondPort;
        rec->action.u.nat.highPort = htons(r.rpool.proxy_port[1]);
      }
    }
  }
  if (code == kEncrypt || code == kPbr) uuidhighlow2normalstr(r.pbr_param, r.pbr_param2, rec->action.policy);
  if (r.log) rec->action.flags |= kActLog;
  if (r.report_flags & PF_REPORT_QUIET) rec->action.flags |= kActNoFlow;
  if (r.rule_flag & kRuleRtt) rec->action.flags |= kActRtt;
  return true;
}

bool AttributesToMsg(pfi_kif* kif, const pf_rule& r, LumoRuleRecord* rec) {
  // Keeps only the bits listed here. kAttrAny is not among them and is added back below only if
  // the interface has the DPI copy flag.
  uint32_t attrs = r.attr_flags & (1u | kAttrExtSrc | kAttrProfile | kAttrTime | kAttrIds);
  if ((r.attr_flags & kAttrAny) && (kif->flags & PF_KIF_FLAG_DPI_COPY_ENABLE)) attrs |= kAttrAny;
  const uint32_t bits[3] = {kAttrExtSrc, kAttrProfile, kAttrTime};
  for (int i = 0; i < 3; ++i) {
    if (!(attrs & bits[i])) continue;
    // The converter fills a full LumoAddress, of which the record stores the first 42 bytes.
    LumoAddress ref{};
    if (LUMOConvertProfileToMsg(kif, &r.profile[i], &ref) != HXK_OK) return Fail();
    memcpy(rec->profile[i], &ref, kLumoProfileRefLen);
  }
  if (attrs & kAttrIds) memcpy(rec->idsProfile, r.ids_profile_id, sizeof rec->idsProfile);
  rec->attrFlags = attrs;
  return true;
}

// Must run before anything that depends on rec->protocol; the TCP flag test below reads the value
// chosen here, including the assumed one.
bool ProtoToMsg(const pf_rule& r, bool l3, LumoRuleRecord* rec) {
  if (!l3) {
    if (r.ethertype) {
      rec->flags[0] |= kHasProto;
      rec->protocol = r.ethertype;
    }
    return true;
  }
  if (r.rule_flag & PFRULE_PROTO_VALID) {
    rec->flags[0] |= kHasProto;
    // Ports make sense only with a transport protocol, so a rule that has port operators but no
    // protocol is reported as TCP, number 6.
    rec->protocol = r.proto;
  } else if (r.src.port_op || r.dst.port_op || r.dst.ctl_port_op) {
    printf("%s:  assume layer4 protocol is tcp\n", kFn);
    rec->flags[0] |= kHasProto;
    rec->protocol = 6;
  }
  // The full flag set is what ConvertProtoSpec stores for a TCP flag match, so any other set is
  // not reported as one.
  if (rec->protocol == 6 && r.flagset == 0xff) {
    rec->proto.header = uint16_t(kMatchTcpFlags << 3);
    rec->proto.payload[0] = r.flags;
  } else if (r.type) {
    rec->proto.header = uint16_t(kMatchIcmp << 3);
    rec->proto.payload[0] = 1;
    // Undoes the plus-one storage: 9 becomes type 8. Zero means no type, and a code is reported
    // only along with a type.
    rec->proto.payload[4] = uint8_t(r.type - 1);
    if (r.code) {
      rec->proto.payload[0] |= 2;
      rec->proto.payload[5] = uint8_t(r.code - 1);
    }
  }
  return true;
}

bool StateToMsg(const pf_rule& r, LumoRuleRecord* rec) {
  if (r.keep_state == 0) {
    rec->proto.modifiers |= kStateless;
  } else if (r.keep_state != 1) {
    printf("%s: bad keep_state: %d\n", kFn, r.keep_state);
    return Fail();
  }
  if (r.rule_flag & PFRULE_STRICT) rec->proto.modifiers |= kStrict;
  if (r.rule_flag & PFRULE_SLOPPY) rec->proto.modifiers |= kSloppy;
  // Undoes the shift of the TOS byte and puts the DSCP into bits 5-10: 184 gives 46, stored as 46
  // << 5 = 1472.
  if (r.tos) rec->proto.modifiers |= uint16_t((r.tos / 4) << 5);
  return true;
}

}  // namespace

uint32_t LUMOConvertRuleToMsg(pfi_kif* kif, const pfioc_rule* pr, LumoRuleRecord* rec) {
  const pf_rule& r = pr->rule;
  rec->id = r.rule_id;
  memcpy(rec->tag, r.rule_tag, sizeof rec->tag - 1);
  if (r.report_flags & kRuleAfFix) rec->flags[3] |= kAfFix;
  if (r.af == PF_AF_INET) rec->flags[0] |= kIPv4;
  if (r.af == PF_AF_INET6) rec->flags[1] |= kIPv6;
  bool l3;
  // An unspecified family counts as layer 3, matching ConvertAddresses, which leaves it so only
  // for layer-3 rules without addresses. Neither IP version bit is set in that case.
  if (r.af == PF_AF_UNSPEC || r.af == PF_AF_INET || r.af == PF_AF_INET6) {
    l3 = true;
    rec->flags[0] |= kLayer3;
  } else if (r.af == PF_AF_LINK) {
    l3 = false;
  } else {
    printf("%s: invalid rule af: %d\n", kFn, r.af);
    return HXK_FAILURE;
  }
  if (!StateToMsg(r, rec)) return HXK_FAILURE;
  if (LUMOConvertRuleAddressToMsg(kif, &r.src, r.af, &rec->src) != HXK_OK ||
      LUMOConvertRuleAddressToMsg(kif, &r.dst, r.af, &rec->dst) != HXK_OK) {
    return HXK_FAILURE;
  }
  // Presence is not stored in the engine rule; it is derived from the converted address, so both
  // conversions above must come first.
  if (rec->src.kind != kLumoAddrAny) rec->flags[0] |= kHasSrc;
  if (rec->dst.kind != kLumoAddrAny) rec->flags[0] |= kHasDst;
  if (!AttributesToMsg(kif, r, rec) || !ProtoToMsg(r, l3, rec)) return HXK_FAILURE;
  if (r.direction > PF_OUT) {
    printf("%s: invalid rule direction: %d\n", kFn, r.direction);
    return HXK_FAILURE;
  }
  rec->flags[0] |= uint8_t(r.direction << kDirShift);
  if (!PortsToMsg(r.src, kSideSrc, "src", &rec->srcPort) || !PortsToMsg(r.dst, kSideDst, "dst", &rec->dstPort) ||
      !ActionToMsg(pr, rec)) {
    return HXK_FAILURE;
  }
  // Engine rule numbers start at 0, record positions at 1.
  rec->position = int32_t(r.nr + 1);
  if (LumoConversionTrace(kif)) printf("%s:   got rule %d at %d\n", kFn, int(rec->id), int(rec->position));
  return HXK_OK;
}

}  // namespace lumo
