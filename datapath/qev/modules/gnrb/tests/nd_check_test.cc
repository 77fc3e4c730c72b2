// Neighbour solicitations and advertisements the router believes or
// refuses. The unchanged messages are first read back by tshark, so the
// table starts from real ones.
#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "gnr_nd.h"
#include "gnrb_dissect.h"

namespace gnrbtest {
namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0x20, 0x05};

void Addr(const char* text, uint8_t* out) { ASSERT_EQ(inet_pton(AF_INET6, text, out), 1) << text; }

// The IPv6 header onwards; options as (type, length in units, fill).
struct Msg {
  uint8_t type = kNdSolicit;
  const char* src = "2001:db8:1::5";
  const char* dst = "ff02::1:ff00:1";
  const char* target = "2001:db8:1::1";
  uint32_t flags = 0;
  bool lla = true;
  std::function<void(Bytes&)> edit;  // before the checksum
};

Bytes Build(const Msg& m) {
  Bytes b(kIp6HdrLen + sizeof(GnrNdMsg) + (m.lla ? 8 : 0), 0);
  auto* ip6 = reinterpret_cast<OZN_IPv6Hdr*>(b.data());
  ip6->verTcFlow.Set(6u << 28);
  ip6->payloadLen.Set(static_cast<uint16_t>(b.size() - kIp6HdrLen));
  ip6->nextHeader = kIpProtoIcmp6;
  ip6->hopLimit = kNdHopLimit;
  Addr(m.src, ip6->src);
  Addr(m.dst, ip6->dst);
  auto* nd = reinterpret_cast<GnrNdMsg*>(b.data() + kIp6HdrLen);
  nd->type = m.type;
  nd->flags.Set(m.flags);
  Addr(m.target, nd->target);
  if (m.lla) {
    uint8_t* opt = b.data() + kIp6HdrLen + sizeof(GnrNdMsg);
    opt[0] = m.type == kNdSolicit ? kNdOptSrcLla : kNdOptTgtLla;
    opt[1] = 1;
    std::memcpy(opt + 2, kPeerMac, 6);
  }
  if (m.edit) m.edit(b);
  ip6 = reinterpret_cast<OZN_IPv6Hdr*>(b.data());
  ip6->payloadLen.Set(static_cast<uint16_t>(b.size() - kIp6HdrLen));
  nd = reinterpret_cast<GnrNdMsg*>(b.data() + kIp6HdrLen);
  nd->csum = 0;
  nd->csum = GnrIcmpv6Csum(ip6->src, ip6->dst, nd, static_cast<uint32_t>(b.size() - kIp6HdrLen));
  return b;
}

// Copied by hand: GCC 12's bounds checks misread a vector insert here at -O3.
Bytes Framed(const Bytes& ip6) {
  static constexpr uint8_t kEth[] = {0x33, 0x33, 0xff, 0, 0, 1, 0x02, 0, 0, 0, 0x20, 0x05, 0x86, 0xdd};
  Bytes f(std::begin(kEth), std::end(kEth));
  f.resize(sizeof(kEth) + ip6.size());
  if (!ip6.empty()) std::memcpy(f.data() + sizeof(kEth), ip6.data(), ip6.size());
  return f;
}

TEST(NdCheck, RealMessagesAreBelievedWithTheirLinkLayerAddress) {
  Msg ns;
  Msg na{.type = kNdAdvert,
         .dst = "2001:db8:1::1",
         .target = "2001:db8:1::5",
         .flags = kNdFlagSolicited | kNdFlagOverride,
         .edit = {}};
  const Bytes a = Build(ns), b = Build(na);
  EXPECT_EQ(Dissect({Framed(a), Framed(b)}, {"icmpv6.type", "icmpv6.checksum.status", "icmpv6.nd.ns.target_address",
                                             "icmpv6.nd.na.target_address", "icmpv6.opt.linkaddr"}),
            "135;1;2001:db8:1::1;;02:00:00:00:20:05\n136;1;;2001:db8:1::5;02:00:00:00:20:05\n");
  GnrNdInfo info{};
  ASSERT_EQ(GnrNdCheck(a.data(), static_cast<uint32_t>(a.size()), &info), GnrNdVerdict::kOk);
  uint8_t want[16];
  Addr("2001:db8:1::1", want);
  EXPECT_EQ(info.type, kNdSolicit);
  EXPECT_EQ(std::memcmp(info.target, want, 16), 0);
  EXPECT_TRUE(info.hasLla);
  EXPECT_EQ(std::memcmp(info.lla, kPeerMac, 6), 0);
  ASSERT_EQ(GnrNdCheck(b.data(), static_cast<uint32_t>(b.size()), &info), GnrNdVerdict::kOk);
  EXPECT_EQ(info.flags, kNdFlagSolicited | kNdFlagOverride);
  // A probe for a tentative address names no link-layer address.
  const Bytes probe = Build(Msg{.src = "::", .lla = false, .edit = {}});
  ASSERT_EQ(GnrNdCheck(probe.data(), static_cast<uint32_t>(probe.size()), &info), GnrNdVerdict::kOk);
  EXPECT_FALSE(info.hasLla);
}

TEST(NdCheck, RefusesWhatItMustNotBelieve) {
  auto at = [](size_t off, uint8_t v) { return [=](Bytes& b) { b[off] = v; }; };
  constexpr size_t kOpt = kIp6HdrLen + sizeof(GnrNdMsg);
  auto moreOptions = [](Bytes o) { return [=](Bytes& b) { b.insert(b.end(), o.begin(), o.end()); }; };
  struct Case {
    const char* name;
    Msg msg;
    GnrNdVerdict want;
    int cut = 0;         // bytes taken off the end after the checksum
    bool spoil = false;  // the checksum no longer matches
  } cases[] = {
      {"hop limit 64", Msg{.edit = at(7, 64)}, GnrNdVerdict::kBadHopLimit},
      {"code 1", Msg{.edit = at(kIp6HdrLen + 1, 1)}, GnrNdVerdict::kBadCode},
      {"echo request", Msg{.edit = at(kIp6HdrLen, 128)}, GnrNdVerdict::kNotNd},
      {"multicast target", Msg{.target = "ff02::1", .edit = {}}, GnrNdVerdict::kMulticastTarget},
      {"option of length 0", Msg{.edit = at(kOpt + 1, 0)}, GnrNdVerdict::kBadOption},
      {"option past the message", Msg{.edit = at(kOpt + 1, 2)}, GnrNdVerdict::kBadOption},
      {"link-layer option of 16 bytes", Msg{.edit = [&](Bytes& b) {
                                              b[kOpt + 1] = 2;
                                              b.resize(b.size() + 8);
                                            }},
       GnrNdVerdict::kBadOption},
      {"one byte of option", Msg{.edit = moreOptions({3})}, GnrNdVerdict::kBadOption},
      {"from :: with a link-layer address", Msg{.src = "::", .edit = {}}, GnrNdVerdict::kUnspecifiedLla},
      {"from :: to all nodes", Msg{.src = "::", .dst = "ff02::1", .lla = false, .edit = {}}, GnrNdVerdict::kUnspecifiedDst},
      {"solicited advertisement to all nodes", Msg{.type = kNdAdvert, .dst = "ff02::1", .flags = kNdFlagSolicited, .edit = {}},
       GnrNdVerdict::kSolicitedMcast},
      {"from a group", Msg{.src = "ff02::1", .edit = {}}, GnrNdVerdict::kMulticastSource},
      {"bad checksum", Msg{}, GnrNdVerdict::kBadChecksum, 0, true},
      {"payload longer than the bytes", Msg{}, GnrNdVerdict::kShort, 4},
      {"no room for the target", Msg{.lla = false, .edit = [](Bytes& b) { b.resize(b.size() - 8); }},
       GnrNdVerdict::kShort},
  };
  for (const Case& c : cases) {
    Bytes b = Build(c.msg);
    if (c.spoil) b.back() ^= 0x01;
    b.resize(b.size() - static_cast<size_t>(c.cut));
    GnrNdInfo info{};
    info.type = 0xee;
    const GnrNdVerdict got = GnrNdCheck(b.data(), static_cast<uint32_t>(b.size()), &info);
    EXPECT_EQ(GnrNdVerdictName(got), std::string(GnrNdVerdictName(c.want))) << c.name;
    EXPECT_EQ(info.type, 0xee) << c.name << ": filled although refused";
  }
  // Other options before the link-layer one are stepped over.
  const Bytes withNonce = Build(Msg{.edit = moreOptions({14, 1, 1, 2, 3, 4, 5, 6})});
  GnrNdInfo info{};
  EXPECT_EQ(GnrNdCheck(withNonce.data(), static_cast<uint32_t>(withNonce.size()), &info), GnrNdVerdict::kOk);
}

// The answer to a solicitation for the LIF's address names the LIF's MAC,
// goes back to the asker solicited, or to all nodes when it asked from ::.
TEST(NdCheck, AnswersCarryTheLifMacAndPassTheirOwnChecks) {
  const uint8_t lifMac[6] = {0x02, 0x50, 0x56, 0, 0, 0x01};
  struct Case {
    const char* src;
    std::string want;
  } cases[] = {
      {"2001:db8:1::5", "2001:db8:1::1;2001:db8:1::5;255;1;0xe0000000;2001:db8:1::1;02:50:56:00:00:01\n"},
      {"::", "2001:db8:1::1;ff02::1;255;1;0xa0000000;2001:db8:1::1;02:50:56:00:00:01\n"},
  };
  for (const Case& c : cases) {
    const Bytes ns = Build(Msg{.src = c.src, .lla = std::string(c.src) != "::", .edit = {}});
    GnrNdInfo info{};
    ASSERT_EQ(GnrNdCheck(ns.data(), static_cast<uint32_t>(ns.size()), &info), GnrNdVerdict::kOk) << c.src;
    hxk_Pkt* na = GnrNdBuildAdvert(&info, lifMac, kNdFlagRouter);
    ASSERT_NE(na, nullptr);
    const uint8_t* m = hxk_PktFrameMappedPointerGet(na);
    const Bytes ip6(m, m + hxk_PktFrameLenGet(na));
    hxk_PktRelease(na);
    EXPECT_EQ(Dissect({Framed(ip6)}, {"ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.checksum.status",
                                      "icmpv6.nd.na.flag", "icmpv6.nd.na.target_address", "icmpv6.opt.linkaddr"}),
              c.want)
        << c.src;
    GnrNdInfo back{};
    ASSERT_EQ(GnrNdCheck(ip6.data(), static_cast<uint32_t>(ip6.size()), &back), GnrNdVerdict::kOk) << c.src;
    EXPECT_EQ(std::memcmp(back.lla, lifMac, 6), 0);
  }
}

}  // namespace
}  // namespace gnrbtest
