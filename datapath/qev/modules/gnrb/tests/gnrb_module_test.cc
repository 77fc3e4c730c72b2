// The router module's load and unload: after the overlay and the modules
// before it, with its heap sized from its parameters, leaving nothing behind
// and undoing a start that fails part way.
#include <functional>
#include <string>
#include <vector>

#include "gnl2_fixture.h"
#include "hxk/chardev.h"
#include "hxk/event.h"
#include "hxk/log.h"
#include "hxk/pkt.h"
#include "ozn_core.h"
#include "ozn_gnrb.h"
#include "rtm_client.h"

namespace gnrbtest {
namespace {

class GnrbModuleTest : public gnl2test::Gnl2Test {
 protected:
  bool Loaded() { return host().isLoaded("ozn_gnrb"); }
  // The bytes the router's heap holds now, or -1 when there is none.
  int64_t HeapBytes() {
    for (const auto& h : host().liveHeaps())
      if (h.first == "ozn_gnrb") return static_cast<int64_t>(h.second);
    return -1;
  }
};

TEST_F(GnrbModuleTest, LoadsAfterTheOverlayAndUnloadsClean) {
  Load("ozn_gnrb");
  EXPECT_EQ(LogCount("GNR  Module initialization started"), 1u);
  EXPECT_EQ(LogCount("GNR minHeapSize = 16777216, maxHeapSize = "), 1u);
  EXPECT_EQ(LogCount("CP:GNR module initialized, Module ID "), 1u);
  EXPECT_EQ(LogCount("subcomp=\"gnrb-15945993\"]CP:GNR module initialized"), 1u);
  EXPECT_EQ(LogCount("]CP:GNR module initialized, Module ID ") - LogCount(", isLiveUpgrade false"), 0u);
  EXPECT_GE(HeapBytes(), 0);
  std::string why;
  ASSERT_EQ(host().unload("ozn_gnrb", &why), HXK_OK) << why;
  EXPECT_EQ(LogCount("SYS:Starting cleanup"), 1u);
  EXPECT_EQ(HeapBytes(), -1);
  EXPECT_TRUE(host().leaks().empty());
  // Everything the first life made was let go: the second makes it again.
  Load("ozn_gnrb");
  EXPECT_EQ(LogCount("CP:GNR module initialized"), 2u);
}

// The agent's channel closes before the router's tables and locks go: a
// message still arriving while the module unloads (an instance delete from
// a stopping agent) found destroyed locks.
TEST_F(GnrbModuleTest, UnloadClosesTheChannelBeforeTheRouterIsTornDown) {
  Load("ozn_gnrb");
  std::string why;
  ASSERT_EQ(host().unload("ozn_gnrb", &why), HXK_OK) << why;
  const std::vector<std::string> lines = host().logLines();
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  const long closed = at("Cp channel ozn_gnrb_hxklink tx world exited"), tables = at("SYS:Into gnrFLCleanup()");
  ASSERT_GE(closed, 0);
  ASSERT_GE(tables, 0);
  EXPECT_LT(closed, tables);
}

TEST_F(GnrbModuleTest, HeapSizesFromParameters) {
  // A minimum above the maximum raises the maximum.
  Load("ozn_gnrb", {"heapSizeMin=64", "heapSizeMax=32"});
  EXPECT_EQ(LogCount("Overruling module parameter heapSizeMax with maxHeapSize = 67108864 bytes"), 1u);
  EXPECT_EQ(LogCount("GNR minHeapSize = 67108864"), 1u);
  std::string why;
  ASSERT_EQ(host().unload("ozn_gnrb", &why), HXK_OK) << why;
  // Sizes are 32-bit byte counts: 4096 MB would wrap, and is refused.
  for (const char* p : {"heapSizeMin=4096", "heapSizeMax=4096", "heapSizeMax=-1"}) {
    EXPECT_NE(host().load("ozn_gnrb", {p}, &why), HXK_OK) << p;
    EXPECT_FALSE(Loaded()) << p;
    EXPECT_EQ(HeapBytes(), -1) << p;
  }
  EXPECT_EQ(LogCount("GNR  Module initialization started"), 1u);
}

// Start-up failing at a step: the platform refuses what another owner
// holds already. Each case takes a resource, loads, and lets it go again;
// the load fails, leaves nothing, and the next load succeeds.
TEST_F(GnrbModuleTest, FailedStartLeavesNothing) {
  using TimerQueueCreate = HXK_ReturnStatus (*)(const char*, hxk_uint32, hxk_uint32);
  using TimerQueueDestroy = void (*)(hxk_uint32);
  auto create = gnl2test::Export<TimerQueueCreate>("ozn_TimerStaticQueueCreate", "oznt-core.so");
  auto destroy = gnl2test::Export<TimerQueueDestroy>("ozn_TimerStaticQueueDestroy", "oznt-core.so");
  ASSERT_NE(create, nullptr);
  ASSERT_NE(destroy, nullptr);
  hxk_LogHandle log = nullptr;
  hxk_PktAttrHandle attr = 0;
  hxk_CharDev dev = nullptr;
  static const hxk_CharDevOps kNoOps = {};
  struct Case {
    const char* what;
    std::function<void()> take, give;
    const char* line;
  };
  const Case cases[] = {
      {"log handle",
       [&] {
         hxk_LogProps p{};
         hxk_NameInitialize(&p.name, "ozn_gnrb");
         p.defaultLevel = 1;
         ASSERT_EQ(hxk_LogRegister(&p, &log), HXK_OK);
       },
       [&] { hxk_LogUnregister(log); }, "GNR - failed to register log handle : "},
      {"timer queue 3", [&] { ASSERT_EQ(create("taken", 0, 3), HXK_OK); }, [&] { destroy(3); },
       "CP:Failed to create timer queue status: "},
      {"forward-type attribute",
       [&] { ASSERT_EQ(hxk_PktAttrRegister("com.talvor.net.gnr.forwardtype", 1, 8, &attr), HXK_OK); },
       [&] { hxk_PktAttrDeregister(attr); }, "Failed to register forward type packet attaribute"},
      {"device name",
       [&] { ASSERT_EQ(hxk_CharDevRegister(0, GNR_DEVICE_NAME, &kNoOps, nullptr, 0, &dev), HXK_OK); },
       [&] { hxk_CharDevUnregister(dev); }, "CP:Failed to register character device[ozn_gnr] status: "},
  };
  size_t loads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      hxk::Host::Scope scope(host());
      c.take();
    }
    std::string why;
    EXPECT_NE(host().load("ozn_gnrb", {}, &why), HXK_OK);
    EXPECT_EQ(LogCount(c.line), 1u);
    EXPECT_FALSE(Loaded());
    EXPECT_EQ(HeapBytes(), -1);
    EXPECT_TRUE(host().takeLeaks().empty());
    {
      hxk::Host::Scope scope(host());
      c.give();
    }
    Load("ozn_gnrb");
    EXPECT_EQ(LogCount("CP:GNR module initialized"), ++loads);
    ASSERT_EQ(host().unload("ozn_gnrb", &why), HXK_OK) << why;
  }
}

// The module loaded for a live upgrade registers with the runtime-state
// module when its event names this build, has no saved state to give
// before an upgrade full sync, and unloads clean after unregistering.
struct RtmRegistrar {
  const RTM_ClientOps* ops = nullptr;
  int registered = 0, unregistered = 0;
  char handle[RTM_CLIENT_NAME_LEN] = "gnrb";
  char other[RTM_CLIENT_NAME_LEN] = "other";
} gRtm;
HXK_ReturnStatus RtmRegister(uint32_t, const char* name, const RTM_ClientOps* ops, void** handle) {
  const bool ours = std::string(name) == "gnrb";
  if (ours) {
    gRtm.ops = ops;
    gRtm.registered++;
  }
  *handle = ours ? gRtm.handle : gRtm.other;
  return HXK_OK;
}
HXK_ReturnStatus RtmUnregister(void* handle) {
  if (handle == gRtm.handle) gRtm.unregistered++;
  return HXK_OK;
}

TEST_F(GnrbModuleTest, LiveUpgradeClientRegistersForItsBuildAndUnloadsClean) {
  gRtm = RtmRegistrar{};
  {
    hxk::Host::Scope scope(host());
    HXK_ReturnStatus reg = hxk_NetEventRegister(RTM_CLIENT_EVENT);
    ASSERT_TRUE(reg == HXK_OK || reg == HXK_EXISTS);
  }
  Load("ozn_gnrb", {"isLiveUpgrade=1"});
  EXPECT_EQ(LogCount(", isLiveUpgrade true"), 1u);
  EXPECT_EQ(LogCount("CP:Created RTM Hash"), 1u);
  {
    hxk::Host::Scope scope(host());
    RTMEventOps ev{};
    ev.version = RTM_VERSION_DUALLOAD;
    ev.op = RTM_OP_REGISTER;
    ev.fn = reinterpret_cast<void*>(RtmRegister);
    ev.build = 1001;
    ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
    EXPECT_EQ(gRtm.registered, 0) << "another build's event";
    ev.build = 15945993;
    ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
    ASSERT_EQ(gRtm.registered, 1);
    ASSERT_NE(gRtm.ops, nullptr);
    void* buf = nullptr;
    uint32_t len = 1;
    uint64_t cookie = 0;
    EXPECT_EQ(gRtm.ops->globalSave(gRtm.handle, &buf, &len, &cookie), HXK_OK);
    EXPECT_EQ(len, 0u) << "no upgrade full sync yet";
    ev.op = RTM_OP_UNREGISTER;
    ev.fn = reinterpret_cast<void*>(RtmUnregister);
    ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
    EXPECT_EQ(gRtm.unregistered, 1);
  }
  EXPECT_EQ(LogCount("CP:RTM Unregister Event"), 1u);
  std::string why;
  ASSERT_EQ(host().unload("ozn_gnrb", &why), HXK_OK) << why;
  EXPECT_EQ(HeapBytes(), -1);
  EXPECT_TRUE(host().leaks().empty());
}

}  // namespace
}  // namespace gnrbtest
