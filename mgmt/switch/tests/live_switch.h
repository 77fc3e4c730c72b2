// A live switch for the library's tests: hxkhost runs the switch and its
// neighbour modules in its own process, the test is the tool that loaded
// the library. Each suite starts its own host with the portsets it names.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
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
  static void StartHost(const std::string& portsets) {
    dir_ = new ozn::testing::TempDir("switchmgmt");
    root_ = dir_->file("hxk");
    ozn::testing::WriteFile(dir_->file("host.yaml"),
                            "name: host-1\nroot: " + root_ +
                                "\npcpus: 2\nmachineMemory: 8G\n"
                                "modulePath: [" HXK_MODULE_DIR "]\n"
                                "portsets:\n" +
                                portsets +
                                "modules: [oznt-core, oznt-traceflow, oznt-fc, ozn-vswitch, oznt-rtm, tmod_chardev]\n");
    host_ = new ozn::testing::Subprocess({HXKHOST_PATH, "--config", dir_->file("host.yaml")});
    ASSERT_TRUE(host_->WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host_->err();
    // Loaded with the library, before the host ran: empty until now.
    setenv("HXK_ROOT", root_.c_str(), 1);
    ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
  }
  static void TearDownTestSuite() {
    host_->Kill(SIGTERM);
    EXPECT_TRUE(host_->Wait(std::chrono::seconds(60)));
    EXPECT_EQ(host_->exit_code(), 0) << host_->err();
    delete host_;
    delete dir_;
    host_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { setenv("HXK_ROOT", root_.c_str(), 1); }
  void TearDown() override { unsetenv("HXK_ROOT"); }

  static inline ozn::testing::TempDir* dir_ = nullptr;
  static inline ozn::testing::Subprocess* host_ = nullptr;
  static inline std::string root_;
};

template <class T>
using Owned = std::unique_ptr<T, void (*)(void*)>;
template <class T>
Owned<T> Own(T* p) {
  return Owned<T>(p, VSHXK_FreeMemory);
}

}  // namespace switchmgmt::testing
