// Service instances and profiles on a started module, through their own
// calls: references against destroys and the deletion sweep, transports
// and their tunnels as the profiles hand them out, and instances made and
// destroyed from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lumo_device.h"
#include "lumo_init.h"
#include "lumo_si.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

class LumoSiTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    hxk::Host::Scope scope(host());
    LumoStartParams p;
    p.purgeWorld = false;
    p.device = true;
    ASSERT_EQ(LumoStart(p), HXK_OK);
  }
  void TearDown() override {
    {
      hxk::Host::Scope scope(host());
      LumoStop(false);
      EXPECT_TRUE(host().liveHeaps().empty()) << "every instance, profile and tunnel freed";
    }
    HostFixture::TearDown();
  }
};

SITransport Gre(const char* addr, uint32_t encap = kLumoGreEncapEthernet) {
  SITransport t{};
  t.protocol = kSiProtoGre;
  t.opt.gre.encap = encap;
  t.addr.v4 = {16, 2, 0, 0, {}};
  hxk_Strlcpy(t.addrText, addr, sizeof t.addrText);
  return t;
}

struct Marks {
  uint64_t marked = 0;
};
bool CountMarked(LumoHashTable*, SIInstance* e, void* ctx) {
  static_cast<Marks*>(ctx)->marked += e->marked;
  return true;
}
uint64_t MarkedCount() {
  Marks m;
  LUMOSIGetInstanceList(CountMarked, &m);
  return m.marked;
}

// An unforced destroy of a held instance only marks it; the sweep leaves it
// while held and frees it after; a create of the id unmarks it.
TEST_F(LumoSiTest, AHeldInstanceIsMarkedAndSweptOnceGivenBack) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LUMOSICreateInstance("svc-1"), HXK_OK);
  SIInstance* held = nullptr;
  ASSERT_EQ(LUMOSIExists("svc-1", &held), HXK_OK);
  EXPECT_EQ(LUMOSIDestroyInstance("svc-1", 0), HXK_OK);
  EXPECT_EQ(MarkedCount(), 1u);
  EXPECT_EQ(LUMOSICreateInstance("svc-1"), HXK_EXISTS);
  EXPECT_EQ(MarkedCount(), 0u) << "the create kept it";
  EXPECT_EQ(LUMOSIDestroyInstance("svc-1", 0), HXK_OK);
  EXPECT_EQ(LUMOSIDestroyDeletedInstances(), HXK_OK);
  EXPECT_EQ(LogCount("Instance svc-1 in use, ref cnt 1, already marked for deletion"), 1u);
  EXPECT_EQ(LUMOSIGetTotalCount(), 1u);
  LUMOSIDecrRefCntInObj(held);
  EXPECT_EQ(LUMOSIDestroyDeletedInstances(), HXK_OK);
  EXPECT_EQ(LUMOSIGetTotalCount(), 0u);
  EXPECT_EQ(LUMOSIExists("svc-1", nullptr), HXK_NOT_FOUND);
}

// A forced destroy takes the instance out at once; its holder may still
// read it until it gives it back.
TEST_F(LumoSiTest, AForcedDestroyLeavesTheHolderAValidInstance) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LUMOSICreateInstance("svc-2"), HXK_OK);
  SIInstance* held = nullptr;
  ASSERT_EQ(LUMOSIExists("svc-2", &held), HXK_OK);
  EXPECT_EQ(LUMOSIDestroyInstance("svc-2", 1), HXK_OK);
  EXPECT_EQ(LUMOSIExists("svc-2", nullptr), HXK_NOT_FOUND);
  EXPECT_EQ(LUMOSIGetTotalCount(), 0u);
  EXPECT_STREQ(held->id, "svc-2");
  LUMOSIDecrRefCntInObj(held);
  EXPECT_EQ(LUMOSICreateInstance("svc-2"), HXK_OK) << "its agent went with it";
  EXPECT_EQ(LUMOSIDestroyInstance("svc-2", 0), HXK_OK);
}

TEST_F(LumoSiTest, IdsAndFieldsKeepTheirLimits) {
  hxk::Host::Scope scope(host());
  const std::string id31(31, 'a');
  ASSERT_EQ(LUMOSICreateInstance(id31.c_str()), HXK_OK);
  EXPECT_EQ(LUMOSICreateInstance((id31 + "bbbbbbbbb").c_str()), HXK_EXISTS) << "the first 31 characters name it";
  EXPECT_EQ(LUMOSISetSlotNumber(id31.c_str(), 300), HXK_OK);
  uint32_t slot = 0;
  EXPECT_EQ(LUMOSIGetSlotNumber(id31.c_str(), &slot), HXK_OK);
  EXPECT_EQ(slot, 44u);
  EXPECT_EQ(LUMOSISetName(id31.c_str(), std::string(80, 'n').c_str()), HXK_OK);
  char name[100];
  EXPECT_EQ(LUMOSIGetName(id31.c_str(), name, sizeof name), HXK_OK);
  EXPECT_EQ(strlen(name), 63u);
  EXPECT_EQ(LUMOSISetName("svc-none", "x"), HXK_NOT_FOUND);
  EXPECT_EQ(LUMOSIDestroyInstance(id31.c_str(), 0), HXK_OK);
}

// The transport's tunnel reaches the profiles bound to the instance; a
// replaced or destroyed tunnel is never handed out again, while a holder of
// the old one may still read it.
TEST_F(LumoSiTest, ProfilesHandOutOnlyTheInstancesLiveTunnel) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LUMOSICreateInstance("svc-gre"), HXK_OK);
  SITransport none{};
  EXPECT_EQ(LUMOSIAddTransport("svc-gre", &none), HXK_FAILURE);
  EXPECT_EQ(LUMOSIAddTransport("svc-gre", nullptr), HXK_FAILURE);
  SITransport t = Gre("10.0.0.1");
  t.addr.v4.addr = 0x0100000a;
  ASSERT_EQ(LUMOSIAddTransport("svc-gre", &t), HXK_OK);

  ASSERT_EQ(LUMOSPMapCreate("vm1.eth0", kSpProfileNotSet, "svc-gre"), HXK_OK);
  EXPECT_EQ(LUMOSPMapCreate("vm1.eth0", "p", nullptr), HXK_EXISTS);
  ASSERT_EQ(LUMOSPMapCreate("vm2.eth0", kSpProfileNotSet, nullptr), HXK_OK);
  EXPECT_EQ(LUMOSPGetInstanceControlBlock("vm2.eth0"), nullptr) << "no instance bound";
  EXPECT_EQ(LUMOSPGetInstanceControlBlock("vm9.eth0"), nullptr) << "no profile";

  LumoGreTunnel* first = LUMOSPGetInstanceControlBlock("vm1.eth0");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->s.type, uint32_t(kLumoTunnelGre));
  EXPECT_EQ(first->s.dst.addr, 0x0100000au);

  // Replaced: the profile follows at the refresh.
  ASSERT_EQ(LUMOSIDelTransport("svc-gre", nullptr), HXK_OK);
  EXPECT_EQ(LUMOSPGetInstanceControlBlock("vm1.eth0"), nullptr) << "the old tunnel is gone";
  t.addr.v4.addr = 0x0200000a;
  ASSERT_EQ(LUMOSIAddTransport("svc-gre", &t), HXK_OK);
  LUMOSPRefreshAllControlBlocks();
  LumoGreTunnel* second = LUMOSPGetInstanceControlBlock("vm1.eth0");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->s.dst.addr, 0x0200000au);
  EXPECT_EQ(first->s.dst.addr, 0x0100000au) << "the holder's copy is still whole";
  EXPECT_TRUE(LUMOGREIsRetired(first));
  LUMOGRERelease(first);

  // A transport that differs early is not the instance's; one that differs
  // only past the text's limit is.
  SITransport other = Gre("10.0.0.7");
  EXPECT_EQ(LUMOSIDelTransport("svc-gre", &other), HXK_OK);
  EXPECT_NE(LUMOSPGetInstanceControlBlock("vm1.eth0"), nullptr);
  LUMOGRERelease(second);

  // Destroyed: the profile keeps no tunnel for it.
  EXPECT_EQ(LUMOSIDestroyInstance("svc-gre", 0), HXK_OK);
  LUMOSPRefreshAllControlBlocks();
  EXPECT_EQ(LUMOSPGetInstanceControlBlock("vm1.eth0"), nullptr);
  EXPECT_GE(LogCount("Instance (svc-gre) doesn't exist yet."), 1u);
  LUMOGRERelease(second);
}

TEST_F(LumoSiTest, AFailedTunnelLeavesTheTransportWithoutOne) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LUMOSICreateInstance("svc-3"), HXK_OK);
  SITransport t = Gre("10.0.0.3", 0x0801);
  EXPECT_EQ(LUMOSIAddTransport("svc-3", &t), HXK_FAILURE);
  SIInstance* e = nullptr;
  ASSERT_EQ(LUMOSIExists("svc-3", &e), HXK_OK);
  EXPECT_EQ(e->transport.protocol, kSiProtoGre);
  EXPECT_EQ(e->transport.tunnel, nullptr);
  LUMOSIDecrRefCntInObj(e);
  std::string longer(kSiAddrTextLen + 10, '1');
  SITransport a = Gre(longer.c_str(), kLumoGreEncapIPv4);
  memcpy(a.addrText, longer.data(), kSiAddrTextLen - 1);
  SITransport b = a;
  b.addrText[kSiAddrTextLen - 1] = 'x';  // past the compared characters
  ASSERT_EQ(LUMOSIAddTransport("svc-3", &a), HXK_OK);
  EXPECT_EQ(LUMOSIDelTransport("svc-3", &b), HXK_OK);
  ASSERT_EQ(LUMOSIExists("svc-3", &e), HXK_OK);
  EXPECT_EQ(e->transport.protocol, 0u) << "removed";
  LUMOSIDecrRefCntInObj(e);
  EXPECT_EQ(LUMOSIDestroyInstance("svc-3", 0), HXK_OK);
}

TEST_F(LumoSiTest, AHeldProfileStaysThroughItsRemoval) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LUMOSPMapCreate("vm3.eth0", "prof", nullptr), HXK_OK);
  SPProfile* held = nullptr;
  ASSERT_EQ(LUMOSPExists("vm3.eth0", &held), HXK_OK);
  EXPECT_EQ(LUMOSPMapDestroy("vm3.eth0"), HXK_OK);
  EXPECT_EQ(LogCount("Profile (prof) is in use"), 1u);
  EXPECT_EQ(LUMOSPExists("vm3.eth0", nullptr), HXK_OK);
  LUMOSPDecrRefCnt(held);
  EXPECT_EQ(LUMOSPMapDestroy("vm3.eth0"), HXK_OK);
  EXPECT_EQ(LUMOSPGetProfileCount(), 0u);
  EXPECT_EQ(LUMOSPMapDestroy("vm3.eth0"), HXK_NOT_FOUND);
}

// The tables go before the device at unload: a command that comes in
// between is refused before it reads anything.
TEST_F(LumoSiTest, CommandsAfterTheTablesAreGoneAreRefused) {
  hxk::Host::Scope scope(host());
  LUMOSPDeInit();
  LUMOSIDeInit();
  for (uint32_t cmd : {1u, 3u, 5u, 8u, 12u}) {
    LumoIoctlRecord rec{cmd, 0, 0, 0};
    int32_t result = 0;
    EXPECT_EQ(LUMOIoctlImpl(cmd, &rec, &result), HXK_NOT_READY) << cmd;
  }
}

// Creates, destroys, holds and walks of the same few ids from four threads:
// nothing freed under a holder (the sanitizer's part), and the count agrees
// with the table at the end.
TEST_F(LumoSiTest, InstancesMadeAndDestroyedSideBySide) {
  std::atomic<bool> stop{false};
  auto worker = [&](int n) {
    hxk::Host::Scope scope(host());
    for (int i = 0; i < 300; ++i) {
      std::string id = "svc-" + std::to_string((i + n) % 3);
      switch ((i * 7 + n) % 4) {
        case 0:
          LUMOSICreateInstance(id.c_str());
          break;
        case 1:
          LUMOSIDestroyInstance(id.c_str(), i % 2);
          break;
        case 2: {
          SIInstance* e = nullptr;
          if (LUMOSIExists(id.c_str(), &e) == HXK_OK) {
            EXPECT_EQ(strncmp(e->id, "svc-", 4), 0);
            LUMOSIDecrRefCntInObj(e);
          }
          break;
        }
        default:
          LUMOSIDestroyDeletedInstances();
      }
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) threads.emplace_back(worker, n);
  for (auto& t : threads) t.join();
  hxk::Host::Scope scope(host());
  struct Seen {
    uint64_t n = 0;
  } seen;
  LUMOSIGetInstanceList(
      [](LumoHashTable*, SIInstance*, void* c) {
        ++static_cast<Seen*>(c)->n;
        return true;
      },
      &seen);
  EXPECT_EQ(seen.n, LUMOSIGetTotalCount());
  LUMOSIDestroyAllInstances(true);
  EXPECT_EQ(LUMOSIGetTotalCount(), 0u);
}

}  // namespace
}  // namespace lumo::testing
