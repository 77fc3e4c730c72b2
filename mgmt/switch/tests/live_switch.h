// A live switch for the library's tests: hxkhost runs the switch and its
// neighbour modules in its own process, the test is the tool that loaded
// the library. Each suite starts its own host with the portsets it names.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "platform/hxktest/host_program.h"
#include "switchmgmt/hxk_helpers.h"
#include "switchmgmt/vshxk.h"

namespace switchmgmt::testing {

// vs0, switch gns-0 alias dvs-a, with a VM port zv-1 and an uplink.
inline const char kSwitchVs0[] =
    "  - name: vs0\n    gnsId: gns-0\n    alias: dvs-a\n    mtu: 9000\n"
    "    properties: {com.talvor.common.host.portset: vs0}\n"
    "    ports:\n"
    "      - {name: vm1.eth0, zvPort: zv-1, mac: \"02:00:00:00:10:01\"}\n"
    "      - {name: uplink0, uplink: true, zvPort: zv-up}\n";

class LiveSwitchTest : public ::testing::Test {
 protected:
  static void StartHost(const std::string& portsets, const std::string& moreModules = "") {
    host_ = new hxk::test::HostProgram(HXKHOST_PATH,
                                       "name: host-1\npcpus: 2\nmachineMemory: 8G\n"
                                       "modulePath: [" HXK_MODULE_DIR "]\n"
                                       "portsets:\n" +
                                           portsets +
                                           "modules: [oznt-core, oznt-traceflow, oznt-fc, ozn-vswitch, oznt-rtm, "
                                           "tmod_chardev" +
                                           moreModules + "]\n",
                                       "switchmgmt");
    ASSERT_TRUE(host_->ready()) << host_->err();
    root_ = host_->root();
    // Loaded with the library, before the host ran: empty until now.
    setenv("HXK_ROOT", root_.c_str(), 1);
    ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(host_->Stop()) << host_->stopError();
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { setenv("HXK_ROOT", root_.c_str(), 1); }
  void TearDown() override { unsetenv("HXK_ROOT"); }

  static inline hxk::test::HostProgram* host_ = nullptr;
  static inline std::string root_;
};

template <class T>
using Owned = std::unique_ptr<T, void (*)(void*)>;
template <class T>
Owned<T> Own(T* p) {
  return Owned<T>(p, VSHXK_FreeMemory);
}

}  // namespace switchmgmt::testing
