// A test suite against the router module in one hxkhost program it shares:
// the host loads the module over the modules it stands on, and every test
// finds router instance "blue" (id 7) made for it and removed after it.
// RouterPortHostSuite also gives the module its port on a host switch.
// The test's target defines HXKHOST_PATH and HXK_MODULE_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/testing/wait.h"
#include "gnrbmgmt/gnrhxk.h"
#include "platform/hxktest/admin_client.h"
#include "platform/hxktest/host_suite.h"

namespace gnrbtest {

// A host that loads the router module over the modules it stands on; `more`
// adds settings of the host's own (portsets, say).
inline std::string RouterHostConfig(const std::string& more = {}) {
  return "pcpus: 2\nmodulePath: [" HXK_MODULE_DIR "]\n"
         "netstacks: [vxlan]\n"
         "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, oznt-swsec, ozn_gnl2, ozn_gnrb]\n" +
         more;
}

template <class Suite>
class RouterHostSuite : public hxk::test::HostSuite<Suite> {
  using Base = hxk::test::HostSuite<Suite>;

 public:
  static std::string HostConfig() { return RouterHostConfig(); }

 protected:
  static constexpr char kInstance[] = "blue";
  static constexpr uint32_t kRouterId = 7;

  void SetUp() override {
    Base::SetUp();
    ASSERT_EQ(GNRHXK_SetGnrInstance(kInstance, kRouterId, "02:00:00:00:00:07", 2), 0) << errno;
  }
  void TearDown() override {
    EXPECT_EQ(GNRHXK_DelGnrInstance(kInstance), 0) << errno;
    Base::TearDown();
  }
};

// The router suite on a host switch `Suite::kHostSwitch` where the module
// opens its port `Suite::kRouterPort` for the whole suite, as the agent
// plumbs a connection: what LIFs and bridge endpoints stand on.
template <class Suite>
class RouterPortHostSuite : public RouterHostSuite<Suite> {
  using Base = RouterHostSuite<Suite>;

 public:
  static std::string HostConfig() {
    return RouterHostConfig(std::string("portsets:\n  - name: dvs1\n    gnsId: '") + Suite::kHostSwitch +
                            "'\n    ports: [{name: rtrport, zvPort: " + Suite::kRouterPort + "}]\n");
  }
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    ASSERT_NE(Base::host_, nullptr);
    setenv("HXK_ROOT", Base::host_->root().c_str(), 1);
    // The host port only made the switch know the port; the module opens
    // its own there.
    hxk::test::AdminClient admin(Base::host_->root() + "/host.sock");
    ASSERT_TRUE(admin.connected());
    ASSERT_EQ(admin.Ask("vnic disconnect rtrport").substr(0, 2), "ok");
    ASSERT_EQ(GNRHXK_PlumbGnrConnection(Suite::kHostSwitch, Suite::kRouterPort, 0, "", "", ""), 0)
        << errno << Base::host_->err();
  }
  static void TearDownTestSuite() {
    setenv("HXK_ROOT", Base::host_->root().c_str(), 1);
    // LIFs the tests deleted leave the connection through its queue, and
    // the connection refuses to go while it still counts one.
    EXPECT_TRUE(ozn::testing::Eventually([] { return GNRHXK_UnPlumbGnrConnection(Suite::kHostSwitch) == 0; },
                                         std::chrono::seconds(10)))
        << errno;
    Base::TearDownTestSuite();
  }
};

}  // namespace gnrbtest
