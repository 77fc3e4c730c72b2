// Message addresses to the engine's forms and back, and the one conversion
// that asks the engine (a translation pool address).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf_addr.h"
#include "lumo_pf/pf_ioctl.h"

namespace lumo::testing {
namespace {

using B = std::vector<uint8_t>;

// Feeds hand-built addresses to the converters and checks the engine's form, the way back, and the
// log line of each refusal. Msg and Named build the message side, with raw value bytes or a name
// of a chosen length, and Mask takes out the leading mask bytes for comparison. Most cases sit in
// tables run by one loop, with SCOPED_TRACE naming the failing row. The pool test goes further and
// needs a ticket from the engine before it can add an address.
LumoAddress Msg(uint16_t kind, const B& value = {}, uint8_t flags = 0) {
  LumoAddress a{};
  a.kind = kind;
  a.flags = flags;
  if (!value.empty()) memcpy(a.u.raw, value.data(), value.size());
  return a;
}

// The address starts zeroed, so a name shorter than the field is NUL-terminated.
LumoAddress Named(uint16_t kind, size_t chars) {
  LumoAddress a{};
  a.kind = kind;
  memset(a.u.name, 'n', chars);
  return a;
}

// Counts up from `first`: Bytes16(0x20) is 0x20 to 0x2f. Distinct bytes make a swapped or shifted
// copy show up.
B Bytes16(uint8_t first, size_t n = 16) {
  B b(n, 0);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

// With `n` 0 the result is empty, so a row without a mask compares equal whatever the engine's
// form holds.
B Mask(const pf_addr_wrap& w, size_t n) { return B(w.v.a.mask.addr8, w.v.a.mask.addr8 + n); }

class AddressConversionTest : public EngineFixture {};

// What a message address becomes in the engine, and what comes back.
TEST_F(AddressConversionTest, MessageToEngineAndBack) {
  B v4 = {10, 1, 2, 3};
  // In the CIDR forms the prefix length is the byte right after the address.
  B v4cidr = {10, 1, 2, 0, 24};
  // A prefix of 0 on a nonzero address must stay a CIDR on the way back; the next test has the
  // zero address, which turns into "any".
  B v4zero = {10, 1, 2, 3, 0};
  B v6cidr = Bytes16(0x20);
  // Byte 16, behind the sixteen address bytes.
  v6cidr.push_back(64);
  B mac = {2, 0, 0, 0, 0, 9};
  // Six address bytes, then six mask bytes.
  B macmask = {2, 0, 0, 0, 0, 9, 0xff, 0xff, 0xff, 0, 0, 0};
  struct Case {
    const char* what;
    LumoAddress in;
    uint8_t af, type;
    B mask;  // the leading mask bytes the engine gets
    // The kind after the round trip, equal to the input's kind in each row.
    uint16_t back;
  } cases[] = {
      {"any", Msg(kLumoAddrAny), PF_AF_UNSPEC, PF_ADDR_ADDRMASK, B(16, 0), kLumoAddrAny},
      {"ipv4", Msg(kLumoAddrIPv4, v4), PF_AF_INET, PF_ADDR_ADDRMASK, B(4, 0xff), kLumoAddrIPv4},
      {"ipv4/24",
       Msg(kLumoAddrIPv4CIDR, v4cidr),
       PF_AF_INET,
       PF_ADDR_ADDRMASK,
       {0xff, 0xff, 0xff, 0},
       kLumoAddrIPv4CIDR},
      {"ipv4/0", Msg(kLumoAddrIPv4CIDR, v4zero), PF_AF_INET, PF_ADDR_ADDRMASK, B(4, 0), kLumoAddrIPv4CIDR},
      {"ipv6", Msg(kLumoAddrIPv6, Bytes16(0x20)), PF_AF_INET6, PF_ADDR_ADDRMASK, B(16, 0xff), kLumoAddrIPv6},
      {"ipv6/64",
       Msg(kLumoAddrIPv6CIDR, v6cidr),
       PF_AF_INET6,
       PF_ADDR_ADDRMASK,
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0},
       kLumoAddrIPv6CIDR},
      {"mac", Msg(kLumoAddrEther, mac), PF_AF_LINK, PF_ADDR_ADDRMASK, B(6, 0xff), kLumoAddrEther},
      {"mac/mask",
       Msg(kLumoAddrEtherMask, macmask),
       PF_AF_LINK,
       PF_ADDR_ADDRMASK,
       {0xff, 0xff, 0xff, 0, 0, 0},
       kLumoAddrEtherMask},
      {"set of 37", Named(kLumoAddrSetId, 37), PF_AF_UNSPEC, PF_ADDR_TABLE, {}, kLumoAddrSetId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pf_rule_addr ra{};
    // A value no row expects, so the check on `af` fails if the converter leaves it unwritten.
    uint8_t af = 0xee;
    LumoAddress in = c.in;
    // Set for each row, "any" and the address set included, so negation is checked in both
    // directions whatever the kind.
    in.flags = kLumoAddrNegated;
    ASSERT_EQ(LUMOConvertMsgToRuleAddress(kif(), &in, &ra, &af), HXK_OK);
    EXPECT_EQ(af, c.af);
    EXPECT_EQ(ra.addr.type, c.type);
    EXPECT_EQ(ra.neg, 1);
    EXPECT_EQ(Mask(ra.addr, c.mask.size()), c.mask);
    LumoAddress back{};
    ASSERT_EQ(LUMOConvertRuleAddressToMsg(kif(), &ra, af, &back), HXK_OK);
    EXPECT_EQ(back.kind, c.back);
    EXPECT_EQ(back.flags, kLumoAddrNegated);
    // Compares the whole union, not just the address. For "ipv4/24" the prefix byte 24 has to be
    // there again, and the bytes behind the value must still be zero.
    EXPECT_EQ(0, memcmp(back.u.raw, c.in.u.raw, sizeof back.u.raw));
  }
}

TEST_F(AddressConversionTest, PrefixesBeyondTheWordsGiveFullMasks) {
  // A zero address with an empty mask is "any" on the way back.
  LumoAddress zero = Msg(kLumoAddrIPv4CIDR, {0, 0, 0, 0, 0});
  pf_addr_wrap w{};
  uint8_t af = 0;
  ASSERT_EQ(LUMOConvertMsgToAddrWrap(kif(), &zero, &w, &af), HXK_OK);
  LumoAddress back{};
  ASSERT_EQ(LUMOConvertAddrWrapToMsg(kif(), &w, af, &back), HXK_OK);
  EXPECT_EQ(back.kind, kLumoAddrAny);

  B v6 = Bytes16(1);
  // A prefix of 200 exceeds the 128 bits of an IPv6 address; the converter accepts it and fills
  // all sixteen mask bytes.
  v6.push_back(200);
  LumoAddress big = Msg(kLumoAddrIPv6CIDR, v6);
  pf_addr_wrap w6{};
  ASSERT_EQ(LUMOConvertMsgToAddrWrap(kif(), &big, &w6, &af), HXK_OK);
  EXPECT_EQ(Mask(w6, 16), B(16, 0xff));
  // A prefix of 40 exceeds the 32 bits of IPv4.
  LumoAddress v4 = Msg(kLumoAddrIPv4CIDR, {1, 2, 3, 4, 40});
  pf_addr_wrap w4{};
  ASSERT_EQ(LUMOConvertMsgToAddrWrap(kif(), &v4, &w4, &af), HXK_OK);
  // All sixteen bytes are compared, to show that the 8 surplus bits do not spill into the fifth
  // byte.
  EXPECT_EQ(Mask(w4, 16), B({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(AddressConversionTest, RefusedAddresses) {
  struct Case {
    LumoAddress in;
    const char* log;
  } cases[] = {
      {Msg(kLumoAddrIPv4Range), "LUMOConvertMsgToAddrWrap: unsupported address type: 3"},
      {Msg(kLumoAddrIPv6Range), "unsupported address type: 4"},
      {Msg(kLumoAddrEtherRange), "unsupported address type: 8"},
      {Msg(kLumoAddrVNic), "unsupported address type: 10"},
      {Msg(12), "unsupported address type: 12"},
      {Msg(0xffff), "unsupported address type: 65535"},
      {Named(kLumoAddrSetId, 38),
       "LUMOConvertMsgToAddrWrap: addrset id "
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    pf_addr_wrap w{};
    uint8_t af = 0xee;
    EXPECT_EQ(LUMOConvertMsgToAddrWrap(kif(), &c.in, &w, &af), HXK_FAILURE);
    // A refusal must leave the caller's family untouched, so the marker is still there.
    EXPECT_EQ(af, 0xee);
    // Exactly one line per refusal; the number at its end is the kind as sent, even for kinds such
    // as 65535.
    EXPECT_EQ(LogCount(c.log), 1u);
  }
  pf_addr_wrap other{};
  // The family passed with this one is valid, so the type alone causes the refusal.
  other.type = PF_ADDR_DYNIFTL;
  pf_addr_wrap plain{};
  LumoAddress out{};
  EXPECT_EQ(LUMOConvertAddrWrapToMsg(kif(), &other, PF_AF_INET, &out), HXK_FAILURE);
  EXPECT_EQ(LogCount("LUMOConvertAddrWrapToMsg: unsupported address type: 2"), 1u);
  // The reverse case: the zeroed wrap gets past the type check, and the expected line blames
  // family 7.
  EXPECT_EQ(LUMOConvertAddrWrapToMsg(kif(), &plain, 7, &out), HXK_FAILURE);
  EXPECT_EQ(LogCount("LUMOConvertAddrWrapToMsg: unsupported address family: 7"), 1u);
}

TEST_F(AddressConversionTest, ContainerReferences) {
  // A container reference is sent as kind "any" with a name in it. 37 characters is the longest
  // name taken; 38 is refused below.
  LumoAddress ok = Named(kLumoAddrAny, 37);
  ok.flags = kLumoAddrNegated;
  pf_rule_profile p{};
  uint8_t af = 0xee;
  ASSERT_EQ(LUMOConvertMsgToProfile(kif(), &ok, &p, &af), HXK_OK);
  EXPECT_EQ(std::string(p.name), std::string(37, 'n'));
  EXPECT_EQ(p.type, PF_ADDR_TABLE);
  EXPECT_EQ(p.flags, 1);
  // A container has no address family, so the marker must be overwritten with "unspecified".
  EXPECT_EQ(af, PF_AF_UNSPEC);

  LumoAddress long_name = Named(kLumoAddrAny, 38);
  // Its name is short enough, so the refusal comes from the kind, which the log gives as 11.
  LumoAddress set = Named(kLumoAddrSetId, 5);
  pf_rule_profile q{};
  EXPECT_EQ(LUMOConvertMsgToProfile(kif(), &long_name, &q, &af), HXK_FAILURE);
  EXPECT_EQ(LogCount("LUMOConvertMsgToProfile: container id " + std::string(38, 'n') + " is too long"), 1u);
  EXPECT_EQ(LUMOConvertMsgToProfile(kif(), &set, &q, &af), HXK_FAILURE);
  EXPECT_EQ(LogCount("LUMOConvertMsgToProfile: unsupported address type: 11"), 1u);
  // Neither refusal may leave part of a name in the profile.
  EXPECT_EQ(q.name[0], '\0');
}

// Table entries as the engine returns them, read back into messages.
TEST_F(AddressConversionTest, TableEntriesToMessages) {
  // Builds an entry from family, prefix length in bits and address bytes; an empty `addr` leaves
  // the address zero. A full prefix (32, 128 or 48 for a MAC) is expected back as a plain host, a
  // shorter one as the CIDR or mask kind.
  auto entry = [](uint8_t af, uint8_t net, const B& addr, uint8_t neg = 0) {
    pfr_addr e{};
    if (!addr.empty()) memcpy(e.pfra_u.raw, addr.data(), addr.size());
    e.pfra_af = af;
    e.pfra_net = net;
    e.pfra_not = neg;
    return e;
  };
  B mac = {2, 0, 0, 0, 0, 9};
  struct Case {
    const char* what;
    pfr_addr in;
    LumoAddress want;
  } cases[] = {
      {"v4 host", entry(PF_AF_INET, 32, {10, 0, 0, 1}), Msg(kLumoAddrIPv4, {10, 0, 0, 1})},
      {"v4 net", entry(PF_AF_INET, 16, {10, 0, 0, 0}, 1), Msg(kLumoAddrIPv4CIDR, {10, 0, 0, 0, 16}, 1)},
      {"v4 zero", entry(PF_AF_INET, 32, {}), Msg(kLumoAddrAny)},
      {"v6 host", entry(PF_AF_INET6, 128, Bytes16(1)), Msg(kLumoAddrIPv6, Bytes16(1))},
      {"v6 net", entry(PF_AF_INET6, 48, Bytes16(1)),
       [&] {
         B v = Bytes16(1);
         // The message form wants the prefix as byte 16, though the entry keeps it in a field of
         // its own.
         v.push_back(48);
         return Msg(kLumoAddrIPv6CIDR, v);
       }()},
      {"v6 zero", entry(PF_AF_INET6, 128, {}), Msg(kLumoAddrAny)},
      {"mac", entry(PF_AF_LINK, 48, mac), Msg(kLumoAddrEther, mac)},
      {"mac zero", entry(PF_AF_LINK, 48, {}), Msg(kLumoAddrAny)},
      // The prefix has no field of its own: the mask is derived from it.
      {"mac/44", entry(PF_AF_LINK, 44, mac),
       Msg(kLumoAddrEtherMask, {2, 0, 0, 0, 0, 9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0})},
      {"mac/24", entry(PF_AF_LINK, 24, mac), Msg(kLumoAddrEtherMask, {2, 0, 0, 0, 0, 9, 0xff, 0xff, 0xff, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LumoAddress out{};
    ASSERT_EQ(LUMOConvertAddressToMsg(kif(), &c.in, &out), HXK_OK);
    EXPECT_EQ(out.kind, c.want.kind);
    EXPECT_EQ(out.flags, c.want.flags);
    // The whole union again. For "mac/44" the derived mask must be five bytes of 0xff (40 bits)
    // and then 0xf0 for the other 4.
    EXPECT_EQ(0, memcmp(out.u.raw, c.want.u.raw, sizeof out.u.raw));
  }
  // An entry whose family marks a TLV has no message address form.
  pfr_addr bad = entry(PF_AF_TLV, 0, {});
  LumoAddress out{};
  EXPECT_EQ(LUMOConvertAddressToMsg(kif(), &bad, &out), HXK_FAILURE);
  EXPECT_EQ(LogCount("LUMOConvertAddressToMsg: unknown pfr_addr AF: 41"), 1u);
}

TEST_F(AddressConversionTest, PoolAddressGoesToTheEngineUnderItsTicket) {
  pfioc_pooladdr begin{};
  // Opens the pool buffer; the ticket it returns is what LUMOAddAddr has to present.
  ASSERT_EQ(pfioctl_buf(kif(), DIOCBEGINADDRS, &begin, sizeof begin, 2), 0);
  LumoAddress v4 = Msg(kLumoAddrIPv4CIDR, {192, 168, 1, 0, 24});
  uint8_t af = 0xee;
  ASSERT_EQ(LUMOAddAddr(kif(), begin.ticket, &v4, &af), HXK_OK);
  EXPECT_EQ(af, PF_AF_INET);
  ASSERT_NE(kif()->pool_buf.first, nullptr);
  // For a /24 the third mask byte is full and the fourth empty, which shows that the converted
  // address reached the engine's buffer.
  EXPECT_EQ(kif()->pool_buf.first->addr.v.a.mask.addr8[2], 0xff);
  EXPECT_EQ(kif()->pool_buf.first->addr.v.a.mask.addr8[3], 0);

  af = 0xee;
  // The address is the one accepted before, so the wrong ticket alone makes the engine answer with
  // error 16.
  EXPECT_EQ(LUMOAddAddr(kif(), begin.ticket + 1, &v4, &af), HXK_FAILURE);
  EXPECT_EQ(LogCount("LUMOAddAddr: failed to add nat/rdr rule addr: 16"), 1u);
  // The family is reported only once the engine has taken the address.
  EXPECT_EQ(af, 0xee);
  // Refused before the engine sees it: the pool keeps its one address.
  LumoAddress range = Msg(kLumoAddrIPv4Range);
  EXPECT_EQ(LUMOAddAddr(kif(), begin.ticket, &range, &af), HXK_FAILURE);
  // `first` was shown to be non-null above, so equal ends mean one entry: neither the wrong ticket
  // nor the range added a second.
  EXPECT_EQ(kif()->pool_buf.first, kif()->pool_buf.last);
}

TEST(UuidText, CanonicalFormFromTwoWords) {
  char text[kLumoUuidTextLen];
  // Each word gives its bytes from the lowest up: the first argument ends in 0x03020100 and the
  // text starts with 00010203. The second word supplies the text from 0809 on.
  ASSERT_EQ(uuidhighlow2normalstr(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, text), HXK_OK);
  EXPECT_STREQ(text, "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

}  // namespace
}  // namespace lumo::testing
