// Which flow records an exclusion list removes: each condition with its
// negation, the layout a record's protocol and family select, and the
// filter's own VM and vNIC; lists installed and replaced on a started
// module, the filter's own and the global one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumo_flowexcl.h"
#include "lumo_init.h"
#include "pktfil/lumo_pktfil.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

void V4(uint8_t* at, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  at[0] = a, at[1] = b, at[2] = c, at[3] = d;
}

LumoFlowRecord Udp(uint8_t srcLast, uint16_t dport, uint8_t proto = 17, uint8_t dir = 2) {
  LumoFlowRecord r{};
  r.proto = proto;
  r.af = 2;
  r.direction = dir;
  V4(r.u.v4.src, 10, 1, 200, srcLast);
  V4(r.u.v4.dst, 10, 9, 0, 1);
  r.u.v4.p.sport = htons(40000);
  r.u.v4.p.dport = htons(dport);
  return r;
}

LumoFlowRecord Tcp6(uint8_t lowByte) {
  LumoFlowRecord r{};
  r.proto = 6;
  r.af = 28;
  r.direction = 2;
  r.u.v6.src[0] = 0xfd;
  r.u.v6.src[15] = lowByte;
  r.u.v6.p.dport = htons(443);
  return r;
}

LumoFlowExclusion Protos(std::initializer_list<uint8_t> protos) {
  LumoFlowExclusion e{};
  e.flags = kExclProtos;
  for (uint8_t p : protos) e.protos[e.protoCount++] = p;
  return e;
}

LumoFlowExclusion Dns() {
  LumoFlowExclusion e = Protos({17});
  e.flags |= kExclDstPort;
  e.dstPorts[0] = e.dstPorts[1] = htons(53);
  return e;
}

LumoFlowExclusion SrcNet(uint8_t maskThird) {
  LumoFlowExclusion e{};
  e.flags = kExclSrcIp;
  V4(e.srcIp, 10, 1, 2, 3);
  V4(e.srcIp + 4, 255, 255, maskThird, 0);
  return e;
}

LumoFlowExclusion SrcRange(uint8_t first, uint8_t last) {
  LumoFlowExclusion e{};
  e.flags = kExclSrcIp | kExclSrcIpRange;
  V4(e.srcIp, 10, 1, 200, first);
  V4(e.srcIp + 4, 10, 1, 200, last);
  return e;
}

LumoFlowExclusion Src6Range(uint8_t first, uint8_t last, uint8_t high = 0xfd) {
  LumoFlowExclusion e{};
  e.flags = kExclSrcIp | kExclSrcIpRange | kExclIpv6;
  e.srcIp[0] = high;
  e.srcIpEnd[0] = high;
  e.srcIp[15] = first;
  e.srcIpEnd[15] = last;
  return e;
}

template <typename F>
LumoFlowExclusion With(LumoFlowExclusion e, F change) {
  change(e);
  return e;
}

bool Kept(const LumoFlowRecord& r, std::vector<LumoFlowExclusion> list, const LumoPktfilFilter* f = nullptr) {
  EXPECT_EQ(LUMOVerifyFlowExclusions(list.data(), uint32_t(list.size())), HXK_OK);
  return LUMOAllowFlowRecordInternal(f, &r, list.data(), uint32_t(list.size())) == HXK_OK;
}

TEST(FlowExclusionMatch, ConditionsAndTheirNegations) {
  struct Case {
    const char* what;
    LumoFlowRecord record;
    std::vector<LumoFlowExclusion> list;
    bool kept;
  } cases[] = {
      {"DNS over UDP", Udp(7, 53), {Dns()}, false},
      {"UDP to another port", Udp(7, 54), {Dns()}, true},
      {"TCP to 53", Udp(7, 53, 6), {Dns()}, true},
      {"a port range holds its ends",
       Udp(7, 60),
       {With(Dns(), [](auto& e) { e.dstPorts[1] = htons(60); })},
       false},
      {"a masked address, stored masked", Udp(7, 80), {SrcNet(0)}, false},
      {"outside the mask", Udp(7, 80), {SrcNet(255)}, true},
      {"an IPv4 range holds its end", Udp(9, 80), {SrcRange(1, 9)}, false},
      {"past the IPv4 range", Udp(10, 80), {SrcRange(1, 9)}, true},
      {"negated protocol excludes the others", Udp(7, 80), {With(Protos({6}), [](auto& e) { e.negateB = 2; })}, false},
      {"negated protocol keeps its own", Udp(7, 80, 6), {With(Protos({6}), [](auto& e) { e.negateB = 2; })}, true},
      {"every condition must hold",
       Udp(7, 53),
       {With(Dns(), [](auto& e) {
         e.flags |= kExclSrcIp;
         V4(e.srcIp, 192, 168, 0, 0);
         V4(e.srcIp + 4, 255, 255, 0, 0);
       })},
       true},
      {"the first matching entry of several", Udp(7, 53), {SrcNet(255), Dns()}, false},
      {"an IPv6 entry never takes an IPv4 record", Udp(7, 53), {With(Dns(), [](auto& e) { e.flags |= kExclIpv6; })},
       true},
      {"an IPv4 address never takes an IPv6 TCP record", Tcp6(5), {SrcNet(0)}, true},
      {"an IPv4 address negated neither", Tcp6(5), {With(SrcNet(0), [](auto& e) { e.negateA = 1u << 2; })}, true},
      {"an IPv6 range over the low half", Tcp6(5), {Src6Range(1, 9)}, false},
      {"past the IPv6 range", Tcp6(10), {Src6Range(1, 9)}, true},
      {"another high half, negated or not",
       Tcp6(5),
       {With(Src6Range(1, 9, 0xfe), [](auto& e) { e.negateA = 1u << 2; })},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(Kept(c.record, c.list), c.kept) << c.what;
}

TEST(FlowExclusionMatch, TheFiltersOwnVmAndVnicBySide) {
  LumoPktfilFilter f{};
  memset(f.vmUuid, 0xab, sizeof f.vmUuid);
  f.vnicIndex = 4;
  auto vm = [](uint32_t flag, uint32_t vnic) {
    LumoFlowExclusion e{};
    e.flags = flag;
    memset(e.vmIn, 0xab, sizeof e.vmIn);
    memset(e.vmOut, 0xab, sizeof e.vmOut);
    e.vnicIn = e.vnicOut = vnic;
    return e;
  };
  struct Case {
    const char* what;
    uint8_t dir;
    LumoFlowExclusion e;
    bool kept;
  } cases[] = {
      {"outbound, VM and vNIC", 2, vm(kExclVnicOut, 4), false},
      {"outbound, another vNIC", 2, vm(kExclVnicOut, 5), true},
      {"inbound record, outbound condition", 1, vm(kExclVnicOut, 4), true},
      {"inbound, VM and vNIC", 1, vm(kExclVnicIn, 4), false},
      {"outbound, VM alone whatever the vNIC", 2, vm(kExclVmOut, 9), false},
      {"inbound, VM alone", 1, vm(kExclVmIn, 9), false},
      {"the vNIC condition takes the place of the VM one", 2, vm(kExclVnicOut | kExclVmOut, 9), true},
      {"negated", 2, With(vm(kExclVmOut, 0), [](auto& e) { e.negateB = 1u << 4; }), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Kept(Udp(7, 80, 17, c.dir), {c.e}, &f), c.kept) << c.what;
  }
  EXPECT_TRUE(Kept(Udp(7, 80), {vm(kExclVmOut, 0)})) << "no filter, no VM";
}

class FlowExclusionInstall : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    hxk::Host::Scope scope(host());
    LumoStartParams p;
    p.purgeWorld = false;
    ASSERT_EQ(LumoStart(p), HXK_OK);
    ASSERT_EQ(LUMOFlowExclusionsInit(), HXK_OK);
    started_ = true;
  }
  void TearDown() override {
    if (started_) {
      hxk::Host::Scope scope(host());
      LumoFlowExclusionListRetire(LumoFlowExclusionInstall(&filter_.exclusions, filter_.exclusionPass, nullptr));
      LUMOFlowExclusionsEnd();
      LumoStop(false);
    }
    HostFixture::TearDown();
  }
  // Installs `entries` (none: no list) as the filter's own or the global list.
  static void Install(void** slot, uint64_t* pass, std::vector<LumoFlowExclusion> entries) {
    LumoFlowExclusionList* list = nullptr;
    if (!entries.empty()) {
      list = LumoFlowExclusionListAlloc(uint32_t(entries.size()));
      ASSERT_NE(list, nullptr);
      memcpy(list->Entries(), entries.data(), entries.size() * sizeof(LumoFlowExclusion));
    }
    LumoFlowExclusionListRetire(LumoFlowExclusionInstall(slot, pass, list));
  }
  LumoPktfilFilter filter_{};
  bool started_ = false;
};

// Each list in turn decides every protocol as its entries say, whatever
// the list before it let through: entries without a protocol condition,
// negated ones, protocols past the first 64, and the global list behind a
// filter that has none of its own.
TEST_F(FlowExclusionInstall, EachListDecidesAsItsEntriesSay) {
  hxk::Host::Scope scope(host());
  LumoFlowExclusion everyIpv4{};
  everyIpv4.flags = kExclSrcIp;  // any address under an empty mask
  const LumoFlowExclusion notUdp = With(Protos({17}), [](auto& e) { e.negateB = kExclNegateProtos; });
  struct Step {
    const char* what;
    bool global;
    std::vector<LumoFlowExclusion> entries;
    std::vector<uint8_t> removed;  // of 6, 17, 132, 255
  } steps[] = {
      {"TCP and SCTP", false, {Protos({6}), Protos({132})}, {6, 132}},
      {"UDP in its place", false, {Protos({17})}, {17}},
      {"all but UDP", false, {notUdp}, {6, 132, 255}},
      {"an entry of any protocol", false, {Protos({6}), everyIpv4}, {6, 17, 132, 255}},
      {"a protocol the records have not", false, {Protos({1})}, {}},
      {"a global list the own one stands in for", true, {Protos({255})}, {}},
      {"the global list behind no own list", false, {}, {255}},
      {"the global list replaced", true, {Protos({17, 132})}, {17, 132}},
      {"the own list again", false, {Protos({6})}, {6}},
      {"the own list gone again", false, {}, {17, 132}},
      {"no list at all", true, {}, {}},
  };
  for (const Step& s : steps) {
    if (s.global) {
      Install(reinterpret_cast<void**>(&gFlowExclusions), gFlowExclusionPass, s.entries);
    } else {
      Install(&filter_.exclusions, filter_.exclusionPass, s.entries);
    }
    for (uint8_t proto : {6, 17, 132, 255}) {
      LumoFlowRecord r = Udp(7, 53, proto);
      bool removed = std::find(s.removed.begin(), s.removed.end(), proto) != s.removed.end();
      EXPECT_EQ(LUMOAllowFlowRecord(&filter_, &r) != HXK_OK, removed) << s.what << ", protocol " << int(proto);
    }
  }
}

}  // namespace
}  // namespace lumo::testing
