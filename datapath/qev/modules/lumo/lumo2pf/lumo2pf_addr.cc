// Address conversions are pure functions of their inputs; only the pool
// address issues an engine request.
#include "lumo2pf/lumo2pf_addr.h"

#include <cstring>

#include "hxk/status.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

constexpr uint32_t kIPv4Len = 4;
constexpr uint32_t kIPv6Len = 16;
constexpr uint32_t kIPv6Words = 4;
constexpr uint32_t kMacBits = 48;

// A null `kif` turns tracing off here, before `LumoConversionTrace` hands the pointer on to
// `pf_dbg`.
bool Trace(const pfi_kif* kif) { return kif && LumoConversionTrace(kif); }

// The leading `bits` of a 32-bit word; the shift is done in 64 bits so that
// 0 gives an empty mask, and anything from 32 up a full one.
uint32_t MaskWord(uint32_t bits) {
  if (bits >= 32) return 0xffffffffu;
  // For 24 bits the shift is 8 and the low word is 0xffffff00. For 0 bits the shift is 32, which
  // would be undefined on a 32-bit operand; in 64 bits it leaves the low word zero.
  return uint32_t(0xffffffffull << (32 - bits));
}

// Masks are computed as host integers but kept as bytes in network order, so they are written byte
// by byte: 0xffffff00 becomes ff ff ff 00 on any host, at any alignment.
void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool AllZero(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i]) return false;
  }
  return true;
}

bool AllOnes(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] != 0xff) return false;
  }
  return true;
}

// Leading one bits of a mask, word by word: a word that is not all ones ends
// the count.
uint8_t PrefixOf(const uint8_t* mask, uint32_t words) {
  uint32_t prefix = 0;
  for (uint32_t w = 0; w < words; ++w) {
    uint32_t word = LoadBE32(mask + 4 * w);
    if (word != 0xffffffffu) return uint8_t(prefix + uint32_t(__builtin_clz(~word)));
    prefix += 32;
  }
  return uint8_t(prefix);
}

// The mask of a MAC table entry, which carries only its prefix length.
void MacMask(uint32_t prefix, uint8_t* mask) {
  for (uint32_t i = 0; i < kLumoMacLen; ++i) {
    // Bits of the prefix left for byte i, held at 0 once the prefix is used up, since the unsigned
    // subtraction would wrap. A prefix of 20 leaves 20, 12, 4, 0, 0, 0 and gives
    // ff:ff:f0:00:00:00.
    uint32_t bits = prefix > 8 * i ? prefix - 8 * i : 0;
    mask[i] = bits >= 8 ? 0xff : uint8_t(0xff00u >> bits);
  }
}

void IPv6Mask(uint32_t prefix, uint8_t* mask) {
  for (uint32_t w = 0; w < kIPv6Words; ++w) {
    // A remainder of exactly 32 goes to `MaskWord`, which fills the word and ends the loop. For
    // /64 that is word 1. Prefixes above 128 fill the four words and stop there.
    if (prefix > 32) {
      StoreBE32(mask + 4 * w, 0xffffffffu);
      prefix -= 32;
      continue;
    }
    StoreBE32(mask + 4 * w, MaskWord(prefix));
    // The words after this one are not written, so the caller must pass a zeroed mask. Otherwise a
    // /64 would keep stale bits in its last 8 bytes.
    return;
  }
}

// An address and its mask: all ones gives the host kind, any other mask the
// prefix kind.
void HostOrPrefix(const pf_addr_wrap* in, uint32_t len, uint16_t host, uint16_t prefix_kind, uint8_t* addr,
                  uint8_t* prefix, LumoAddress* out) {
  if (AllZero(in->v.a.mask.addr8, len) && AllZero(in->v.a.addr.addr8, len)) {
    out->kind = kLumoAddrAny;
    return;
  }
  memcpy(addr, in->v.a.addr.addr8, len);
  // A /32 or /128 sent as a CIDR has the same mask as a single host, so it reads back as the host
  // kind. The prefix field is left untouched in that case.
  if (AllOnes(in->v.a.mask.addr8, len)) {
    out->kind = host;
    return;
  }
  out->kind = prefix_kind;
  *prefix = PrefixOf(in->v.a.mask.addr8, len / 4);
}

// A table entry of a full prefix is a host (or "any" when zero), any other
// prefix a network.
void EntryKind(const pfr_addr* in, uint32_t len, uint16_t host, uint16_t prefix_kind, uint8_t* addr, uint8_t* prefix,
               LumoAddress* out) {
  memcpy(addr, in->pfra_u.a.addr8, len);
  if (in->pfra_net != 8 * len) {
    out->kind = prefix_kind;
    *prefix = in->pfra_net;
    return;
  }
  out->kind = AllZero(addr, len) ? uint16_t(kLumoAddrAny) : host;
}

}  // namespace

// The engine's printf holds a line until its newline, so the name refusals
// end with one even though their text is quoted without it.
uint32_t LUMOConvertMsgToAddrWrap(pfi_kif* kif, const LumoAddress* msg, pf_addr_wrap* out, uint8_t* af) {
  static const char* const fn = "LUMOConvertMsgToAddrWrap";
  pf_addr& addr = out->v.a.addr;
  pf_addr& mask = out->v.a.mask;
  // Each case writes just the bytes its family uses, and "any" writes no address at all, so `out`
  // must come in zeroed. The table case replaces this type below. When a kind or name is refused,
  // the type has already been set but `*af` has not.
  out->type = PF_ADDR_ADDRMASK;
  switch (msg->kind) {
    case kLumoAddrAny:
      if (Trace(kif)) printf("%s: any\n", fn);
      *af = PF_AF_UNSPEC;
      return HXK_OK;
    case kLumoAddrIPv4:
      if (Trace(kif)) printf("%s: single ipv4\n", fn);
      memcpy(addr.addr8, msg->u.v4.addr, kIPv4Len);
      memset(mask.addr8, 0xff, kIPv4Len);
      *af = PF_AF_INET;
      return HXK_OK;
    case kLumoAddrIPv6:
      if (Trace(kif)) printf("%s: single ipv6\n", fn);
      memcpy(addr.addr8, msg->u.v6.addr, kIPv6Len);
      memset(mask.addr8, 0xff, kIPv6Len);
      *af = PF_AF_INET6;
      return HXK_OK;
    case kLumoAddrIPv4CIDR:
      if (Trace(kif)) printf("%s: ipv4 cidr: %d\n", fn, msg->u.v4.prefix);
      memcpy(addr.addr8, msg->u.v4.addr, kIPv4Len);
      StoreBE32(mask.addr8, MaskWord(msg->u.v4.prefix));
      *af = PF_AF_INET;
      return HXK_OK;
    case kLumoAddrIPv6CIDR:
      if (Trace(kif)) printf("%s: ipv6 cidr: %d\n", fn, msg->u.v6.prefix);
      memcpy(addr.addr8, msg->u.v6.addr, kIPv6Len);
      IPv6Mask(msg->u.v6.prefix, mask.addr8);
      *af = PF_AF_INET6;
      return HXK_OK;
    case kLumoAddrEther:
      if (Trace(kif)) printf("%s: single mac\n", fn);
      memcpy(addr.addr8, msg->u.mac.addr, kLumoMacLen);
      memset(mask.addr8, 0xff, kLumoMacLen);
      *af = PF_AF_LINK;
      return HXK_OK;
    case kLumoAddrEtherMask:
      if (Trace(kif)) printf("%s: mac with mask\n", fn);
      memcpy(addr.addr8, msg->u.mac.addr, kLumoMacLen);
      // A MAC mask is copied as it came and need not be a run of leading ones, unlike the masks
      // built from a prefix.
      memcpy(mask.addr8, msg->u.mac.mask, kLumoMacLen);
      *af = PF_AF_LINK;
      return HXK_OK;
    case kLumoAddrSetId:
      if (!LumoIdFits(msg->u.name, kLumoAddrNameLen)) {
        // The refused name has no NUL within its field, so the precision is what stops printf from
        // reading beyond it.
        printf("%s: addrset id %.*s is too long\n", fn, int(kLumoAddrNameLen), msg->u.name);
        return HXK_FAILURE;
      }
      if (Trace(kif)) printf("%s: addrset/pf_table: %s\n", fn, msg->u.name);
      memcpy(out->v.tblname, msg->u.name, kLumoAddrNameLen);
      out->type = PF_ADDR_TABLE;
      *af = PF_AF_UNSPEC;
      return HXK_OK;
    default:
      printf("%s: unsupported address type: %d\n", fn, msg->kind);
      return HXK_FAILURE;
  }
}

uint32_t LUMOConvertMsgToRuleAddress(pfi_kif* kif, const LumoAddress* msg, pf_rule_addr* out, uint8_t* af) {
  static const char* const fn = "LUMOConvertMsgToRuleAddress";
  // A failed conversion returns before `neg` is written; on success it is set to 0 or 1, whatever
  // it held before.
  if (uint32_t rc = LUMOConvertMsgToAddrWrap(kif, msg, &out->addr, af); rc != HXK_OK) return rc;
  out->neg = (msg->flags & kLumoAddrNegated) ? 1 : 0;
  if (Trace(kif)) printf(out->neg ? "%s: address has not flag\n" : "%s: address has no not flag\n", fn);
  return HXK_OK;
}

uint32_t LUMOConvertMsgToProfile(pfi_kif* kif, const LumoAddress* msg, pf_rule_profile* out, uint8_t* af) {
  static const char* const fn = "LUMOConvertMsgToProfile";
  // A container travels as the "any" kind with its name in the union's name field, so here that
  // kind does not mean a wildcard. Other kinds are refused, among them the address-set kind, which
  // also carries a name.
  if (msg->kind != kLumoAddrAny) {
    printf("%s: unsupported address type: %d\n", fn, msg->kind);
    return HXK_FAILURE;
  }
  if (!LumoIdFits(msg->u.name, kLumoAddrNameLen)) {
    printf("%s: container id %.*s is too long\n", fn, int(kLumoAddrNameLen), msg->u.name);
    return HXK_FAILURE;
  }
  if (Trace(kif)) printf("%s: container: %s\n", fn, msg->u.name);
  memcpy(out->name, msg->u.name, kLumoAddrNameLen);
  out->type = PF_ADDR_TABLE;
  out->flags = (msg->flags & kLumoAddrNegated) ? 1 : 0;
  *af = PF_AF_UNSPEC;
  return HXK_OK;
}

uint32_t LUMOConvertAddrWrapToMsg(pfi_kif* kif, const pf_addr_wrap* in, uint8_t af, LumoAddress* out) {
  static const char* const fn = "LUMOConvertAddrWrapToMsg";
  if (in->type == PF_ADDR_TABLE) {
    // The engine's field is longer; what it holds came in as a fitting name.
    memcpy(out->u.name, in->v.tblname, kLumoAddrNameLen);
    out->u.name[kLumoAddrNameLen - 1] = '\0';
    out->kind = kLumoAddrSetId;
    if (Trace(kif)) printf("%s: addrset/pf_table: %s\n", fn, out->u.name);
    return HXK_OK;
  }
  if (in->type != PF_ADDR_ADDRMASK) {
    printf("%s: unsupported address type: %d\n", fn, in->type);
    return HXK_FAILURE;
  }
  // The wrap does not record its family, so the caller must pass the `af` that the forward
  // conversion returned. It decides how many bytes are compared and copied; with the unspecified
  // family the result is "any" and the address is not looked at.
  switch (af) {
    case PF_AF_UNSPEC:
      out->kind = kLumoAddrAny;
      break;
    case PF_AF_INET:
      HostOrPrefix(in, kIPv4Len, kLumoAddrIPv4, kLumoAddrIPv4CIDR, out->u.v4.addr, &out->u.v4.prefix, out);
      break;
    case PF_AF_INET6:
      HostOrPrefix(in, kIPv6Len, kLumoAddrIPv6, kLumoAddrIPv6CIDR, out->u.v6.addr, &out->u.v6.prefix, out);
      break;
    case PF_AF_LINK:
      if (AllZero(in->v.a.mask.addr8, kLumoMacLen) && AllZero(in->v.a.addr.addr8, kLumoMacLen)) {
        out->kind = kLumoAddrAny;
        break;
      }
      memcpy(out->u.mac.addr, in->v.a.addr.addr8, kLumoMacLen);
      if (AllOnes(in->v.a.mask.addr8, kLumoMacLen)) {
        out->kind = kLumoAddrEther;
        break;
      }
      // The whole mask is sent back because a MAC mask may have gaps that a prefix length could
      // not express.
      out->kind = kLumoAddrEtherMask;
      memcpy(out->u.mac.mask, in->v.a.mask.addr8, kLumoMacLen);
      break;
    default:
      printf("%s: unsupported address family: %d\n", fn, af);
      return HXK_FAILURE;
  }
  if (Trace(kif)) printf("%s: address type: %d\n", fn, out->kind);
  return HXK_OK;
}

uint32_t LUMOConvertRuleAddressToMsg(pfi_kif* kif, const pf_rule_addr* in, uint8_t af, LumoAddress* out) {
  if (uint32_t rc = LUMOConvertAddrWrapToMsg(kif, &in->addr, af, out); rc != HXK_OK) return rc;
  // The flag is only ever added, never cleared, so `out->flags` must start at zero for a plain
  // address to read back as one.
  if (in->neg) out->flags |= kLumoAddrNegated;
  return HXK_OK;
}

uint32_t LUMOConvertAddressToMsg(pfi_kif* kif, const pfr_addr* in, LumoAddress* out) {
  static const char* const fn = "LUMOConvertAddressToMsg";
  if (in->pfra_not) out->flags |= kLumoAddrNegated;
  const uint8_t* addr = in->pfra_u.a.addr8;
  switch (in->pfra_af) {
    case PF_AF_INET:
      EntryKind(in, kIPv4Len, kLumoAddrIPv4, kLumoAddrIPv4CIDR, out->u.v4.addr, &out->u.v4.prefix, out);
      break;
    case PF_AF_INET6:
      EntryKind(in, kIPv6Len, kLumoAddrIPv6, kLumoAddrIPv6CIDR, out->u.v6.addr, &out->u.v6.prefix, out);
      break;
    case PF_AF_LINK:
      memcpy(out->u.mac.addr, addr, kLumoMacLen);
      // A full 48-bit prefix gives a single MAC, or "any" when the address is zero. A prefix of 24
      // gives the mask ff:ff:ff:00:00:00. A zero address with a shorter prefix stays a masked MAC.
      if (in->pfra_net != kMacBits) {
        // The message has no prefix field for a MAC: the mask carries it.
        out->kind = kLumoAddrEtherMask;
        MacMask(in->pfra_net, out->u.mac.mask);
      } else {
        out->kind = AllZero(addr, kLumoMacLen) ? kLumoAddrAny : kLumoAddrEther;
      }
      break;
    default:
      printf("%s: unknown pfr_addr AF: %d\n", fn, in->pfra_af);
      return HXK_FAILURE;
  }
  // Clears the whole union, so that "any" carries no leftover prefix or other bytes from what
  // `out` held before.
  if (out->kind == kLumoAddrAny) memset(out->u.raw, 0, sizeof out->u.raw);
  if (Trace(kif)) printf("%s: address type: %d\n", fn, out->kind);
  return HXK_OK;
}

// Adds one address to the pool that `ticket` names; the ticket comes from an earlier
// DIOCBEGINADDRS. `*af` is written only on success, and is unspecified for "any" and for a table.
uint32_t LUMOAddAddr(pfi_kif* kif, uint32_t ticket, const LumoAddress* msg, uint8_t* af) {
  static const char* const fn = "LUMOAddAddr";
  pfioc_pooladdr pp{};
  pf_pooladdr pa{};
  uint8_t family = PF_AF_UNSPEC;
  if (uint32_t rc = LUMOConvertMsgToAddrWrap(kif, msg, &pa.addr, &family); rc != HXK_OK) return rc;
  // The request holds the pool address as raw bytes and its size sets the length of the copy, so
  // `pf_pooladdr` must be at least as large as `pp.addr`.
  memcpy(pp.addr, &pa, sizeof pp.addr);
  pp.ticket = ticket;
  pp.af = family;
  if (int err = pfioctl_buf(kif, DIOCADDADDR, &pp, sizeof pp, 2)) {
    printf("%s: failed to add nat/rdr rule addr: %d\n", fn, err);
    // The engine's error number goes to the log alone; the caller sees a plain failure.
    return HXK_FAILURE;
  }
  *af = pp.af;
  return HXK_OK;
}

uint32_t uuidhighlow2normalstr(uint64_t high, uint64_t low, char* out) {
  uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    // Each half is unpacked lowest byte first: high 0x0706050403020100 with low 0x0f0e0d0c0b0a0908
    // prints as 00010203-0405-0607-0809-0a0b0c0d0e0f.
    b[i] = uint8_t(high >> (8 * i));
    b[8 + i] = uint8_t(low >> (8 * i));
  }
  int n = snprintf(out, kLumoUuidTextLen, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                   b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  // snprintf returns the length the full text needs, 36 characters here, so a result that reaches
  // the buffer size means the text was cut. `out` must have room for `kLumoUuidTextLen` bytes.
  return n < 0 || uint32_t(n) >= kLumoUuidTextLen ? HXK_FAILURE : HXK_OK;
}

}  // namespace lumo
