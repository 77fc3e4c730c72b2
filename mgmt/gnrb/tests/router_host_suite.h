// A test suite against the router module in one hxkhost program it shares:
// the host loads the module over the modules it stands on, and every test
// finds router instance "blue" (id 7) made for it and removed after it.
// The test's target defines HXKHOST_PATH and HXK_MODULE_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "gnrbmgmt/gnrhxk.h"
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

}  // namespace gnrbtest
