// What controller-disconnected operation floods, on its own: the frame
// filters and their flood control, linked with stand-ins for the rest of
// the module; the mode's transitions as the instance sees them.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gnl2_int.h"
#include "hxk/pkt_host.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"
#include "log_standin.h"

// ---- the rest of the module, as CDO sees it ----
namespace fake {
std::vector<std::string> log;
// Each grant takes one from this count and zero refuses. The 2^30 default therefore amounts to no
// limit, and a test sets a small number to see throttling.
uint32_t allowLeft = 1u << 30;  // what the flood control still lets through
// Holds "create", "destroy" and "clear" in call order, so a test can check that a transition made
// exactly the expected changes and no repeats.
std::vector<std::string> rd;    // routing-domain changes
GNL2_RoutingDomain globalRD{};
}  // namespace fake

hxk_LogHandle gnl2LogHandle = nullptr;
hxk_LogHandle gnl2LogThrotHandle = nullptr;
uint32_t gnl2StatsLevel = 1;
hxk_HeapID gnl2HeapID = nullptr;
// Zeroed memory from calloc, matched by free below; the heap handle is ignored.
void* __GNL2_Alloc(hxk_HeapID, uint32_t size, const void*) { return std::calloc(1, size); }
void __GNL2_Free(hxk_HeapID, void* block) { std::free(block); }
int GNL2_LogLevel(hxk_LogHandle) { return 5; }
GNL2_TEST_LOG_LINE(&fake::log, nullptr)
bool GNL2_FrequencyCtlCheck(GNL2FrequencyCtl* ctl, uint32_t limit, uint32_t periodMs) {
  EXPECT_EQ(limit, 1000u);
  EXPECT_EQ(periodMs, 500u);
  // Counted before the decision, so refused calls count too. That lets a test tell whether a
  // filter consulted the flood control at all.
  ctl->shortCount++;
  if (fake::allowLeft == 0) return false;
  --fake::allowLeft;
  return true;
}
HXK_ReturnStatus GNL2_CreateRoutingDomain(GNL2_Instance* in, const uint8_t* uuid, GNL2_RoutingDomain** out,
                                          bool global) {
  static const uint8_t zero[16] = {};
  EXPECT_TRUE(global);
  EXPECT_EQ(std::memcmp(uuid, zero, 16), 0);
  // The instance's pointer is set even when the caller passes no `out`.
  in->globalRD = &fake::globalRD;
  if (out) *out = &fake::globalRD;
  fake::rd.emplace_back("create");
  return HXK_OK;
}
HXK_ReturnStatus GNL2_DestroyRoutingDomain(GNL2_Instance* in, GNL2_RoutingDomain*, bool global) {
  EXPECT_TRUE(global);
  in->globalRD = nullptr;
  fake::rd.emplace_back("destroy");
  return HXK_OK;
}
// Only records the call; the list itself keeps its entries.
void GNL2_ClrVTEPs(GNL2_VTEPInfo*, GNL2_Lock, bool) { fake::rd.emplace_back("clear"); }

namespace {

using hxk::testing::Ip4Header;
using Bytes = std::vector<uint8_t>;

const hxk::testing::Mac kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const hxk::testing::Mac kVm = {0x02, 0, 0, 0, 0x10, 0x01};
const hxk::testing::Mac kOther = {0x02, 0, 0, 0, 0x10, 0x02};

// Twelve address bytes and ten of type and ARP header make 22, then zeros pad to 60, the Ethernet
// minimum without the checksum. Only the destination varies between cases.
Bytes Arp(const hxk::testing::Mac& dst) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), kVm.begin(), kVm.end());
  Bytes body = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
  f.insert(f.end(), body.begin(), body.end());
  f.resize(60, 0);
  return f;
}
Bytes Udp(const hxk::testing::Mac& dst, hxk::testing::Ip4 to, uint16_t port) {
  Ip4Header h{kVm, dst, -1, {10, 0, 0, 1}, to};
  return hxk::testing::UdpFrame(h, 68, port, Bytes(32, 0));
}
Bytes Tcp(hxk::testing::Ip4 to, uint16_t port) {
  Ip4Header h{kVm, kBcast, -1, {10, 0, 0, 1}, to, 6};
  return hxk::testing::TcpFrame(h, 1000, port, 1, 0x02, Bytes(8, 0));
}
hxk::testing::Mac GroupMac(uint8_t last) { return {0x01, 0x00, 0x5e, 0, 0, last}; }

// `inner` in VXLAN (UDP 4789) or STT-like TCP 7471 from a remote VTEP.
Bytes Encap(const Bytes& inner, bool stt) {
  Ip4Header outer{kOther, kVm, -1, {10, 9, 0, 2}, {10, 9, 0, 1}, uint8_t(stt ? 6 : 17)};
  if (stt) {
    Bytes body(18, 0);
    body.insert(body.end(), inner.begin(), inner.end());
    return hxk::testing::TcpFrame(outer, 50000, 7471, 1, 0x08, body);
  }
  // VXLAN header: the flag marking the VNI as valid, three reserved bytes, VNI 0x001389 (5001) and
  // a last reserved byte.
  Bytes body = {0x08, 0, 0, 0, 0, 0x13, 0x89, 0};
  body.insert(body.end(), inner.begin(), inner.end());
  return hxk::testing::UdpFrame(outer, 50000, 4789, body);
}

class CdoTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    hxk_SpinlockCreateProps p{};
    hxk_NameInitialize(&p.name, "instance");
    p.type = HXK_SPINLOCK_RW;
    p.domain = HXK_INVALID_LOCK_DOMAIN_ID;
    p.rank = GNL2_RANK_INSTANCE;
    hxk_Spinlock l = nullptr;
    ASSERT_EQ(hxk_SpinlockCreate(&p, &l), HXK_OK);
    in_.lock = reinterpret_cast<GNL2_Lock>(l);
    std::snprintf(in_.psName, sizeof in_.psName, "vs0");
    fake::allowLeft = 1u << 30;
    fake::rd.clear();
    // The transition test leaves this pointing at a local variable of its own, which is gone by
    // the time another test runs.
    fake::globalRD.vteps.vtepHead = nullptr;
    gnl2StatsLevel = 1;
  }
  void TearDown() override {
    // Runs before the scope is dropped and the host torn down, the reverse of the order in SetUp.
    hxk_SpinlockDestroy(GNL2_L(in_.lock));
    scope_.reset();
    HostFixture::TearDown();
  }
  // Builds a packet, asks the plain or the encapsulated filter, and releases the packet whatever
  // the verdict, so callers deal only in bytes.
  bool Allowed(const Bytes& frame, bool encap = false) {
    hxk_Pkt* pkt = hxk::net::PacketFromBytes(frame);
    bool ok = encap ? GNL2_CDOAllowedEncapPkt(&in_, pkt) : GNL2_CDOAllowedPkt(&in_, pkt);
    hxk_PktRelease(pkt);
    return ok;
  }
  std::unique_ptr<hxk::Host::Scope> scope_;
  GNL2_Instance in_{};
};

// Each refused case differs from an allowed one in little: destination address, group, port or
// protocol. A filter that skips one of these checks fails its row.
TEST_F(CdoTest, OnlyWhatHostsNeedToFindEachOther) {
  struct Case {
    const char* what;
    Bytes frame;
    bool allowed;
  } cases[] = {
      {"broadcast ARP", Arp(kBcast), true},
      {"unicast ARP", Arp(kOther), false},
      {"OSPF group 224.0.0.5", Udp(GroupMac(5), {224, 0, 0, 5}, 9), true},
      {"group 224.0.0.6", Udp(GroupMac(6), {224, 0, 0, 6}, 9), false},
      {"DHCP request", Udp(kBcast, {255, 255, 255, 255}, 67), true},
      {"broadcast to port 68", Udp(kBcast, {255, 255, 255, 255}, 68), false},
      {"broadcast TCP to 67", Tcp({255, 255, 255, 255}, 67), false},
      {"unicast UDP to 67", Udp(kOther, {10, 0, 0, 2}, 67), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Allowed(c.frame), c.allowed);
    // The outer header is the same unicast UDP for every row, so a verdict that follows the table
    // can only come from the inner frame.
    EXPECT_EQ(Allowed(Encap(c.frame, false), true), c.allowed);
  }
  // Only VXLAN and Geneve packets are judged by their inner frame.
  EXPECT_FALSE(Allowed(Encap(Arp(kBcast), true), true));
  // A bare ARP broadcast passes the plain filter but not this one, as it carries no tunnel header.
  EXPECT_FALSE(Allowed(Arp(kBcast), true));
}

TEST_F(CdoTest, TheFloodControlThrottlesAndCountsWhenDetailed) {
  // The first broadcast takes the single grant, leaving 0, so the second is refused. At stats
  // level 1 that refusal is not counted; at level 2 the next one raises cdoThrottled to 1.
  fake::allowLeft = 1;
  EXPECT_TRUE(Allowed(Arp(kBcast)));
  EXPECT_FALSE(Allowed(Arp(kBcast)));
  EXPECT_EQ(in_.cdoThrottled, 0u);
  gnl2StatsLevel = 2;
  EXPECT_FALSE(Allowed(Encap(Arp(kBcast), false), true));
  EXPECT_EQ(in_.cdoThrottled, 1u);
  // Frames that are refused anyway do not spend the flood control.
  const uint16_t before = in_.cdoFlood.shortCount;
  EXPECT_FALSE(Allowed(Arp(kOther)));
  EXPECT_EQ(in_.cdoFlood.shortCount, before);
}

// Walks the three states in turn: enabled, then activated, then in CDO mode, which also needs a
// VTEP in the global list. Disabling undoes them all.
TEST_F(CdoTest, EnabledActivatedAndInCdoMode) {
  GNL2_EnableCDOMode(&in_);
  EXPECT_EQ(fake::rd, (std::vector<std::string>{"create"}));
  EXPECT_TRUE(GNL2_IsCDOModeEnabled(&in_));
  EXPECT_FALSE(GNL2_IsCDOActivated(&in_));
  GNL2_EnableCDOMode(&in_);  // once only
  EXPECT_EQ(fake::rd.size(), 1u);

  // Both Set calls are made with the instance lock held exclusively, whereas GNL2_EnableCDOMode
  // and the queries are called without it.
  GNL2_InstanceLockExcl(&in_);
  EXPECT_EQ(GNL2_SetCDOModeActivate(&in_, true), HXK_OK);
  GNL2_InstanceUnlockExcl(&in_);
  EXPECT_TRUE(GNL2_IsCDOActivated(&in_));
  EXPECT_FALSE(GNL2_IsInCDOMode(&in_));  // no VTEP in the global list yet
  GNL2VTEP v{};
  fake::globalRD.vteps.vtepHead = &v;
  EXPECT_TRUE(GNL2_IsInCDOMode(&in_));

  GNL2_InstanceLockExcl(&in_);
  EXPECT_EQ(GNL2_SetCDOModeEnable(&in_, false), HXK_OK);
  // Activation needs the mode enabled first, so it is refused here and leaves the instance
  // inactive.
  EXPECT_EQ(GNL2_SetCDOModeActivate(&in_, true), HXK_NOT_READY);
  EXPECT_EQ(GNL2_SetCDOModeEnable(&in_, false), HXK_OK);  // no change
  GNL2_InstanceUnlockExcl(&in_);
  EXPECT_FALSE(GNL2_IsCDOActivated(&in_));
  EXPECT_FALSE(GNL2_IsInCDOMode(&in_));
  // The second disable succeeded without adding another "destroy".
  EXPECT_EQ(fake::rd, (std::vector<std::string>{"create", "destroy"}));

  // A global routing domain left over is emptied, and said so.
  in_.globalRD = &fake::globalRD;
  GNL2_InstanceLockExcl(&in_);
  EXPECT_EQ(GNL2_SetCDOModeEnable(&in_, true), HXK_EXISTS);
  GNL2_InstanceUnlockExcl(&in_);
  EXPECT_TRUE(GNL2_IsCDOModeEnabled(&in_));
  EXPECT_EQ(fake::rd.back(), "clear");
}

}  // namespace
