// hxkhost with the flow cache and a switch from host.yaml: a client in this
// process reads and steers the "fc" device across the process boundary
// (its buffers are read and written by the host), the switch property goes
// through the admin socket, and SIGTERM unloads cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxkuser/hxku.h"
#include "ozn_fc.h"
#include "platform/hxktest/admin_client.h"

namespace {

struct Device {
  int fd = -1;
  uint32_t status = 0;
  int Ioctl(uint32_t cmd, const void* in, uint32_t inLen, void* out, uint32_t outLen) {
    FCIOCtlData d{inLen, outLen, reinterpret_cast<uint64_t>(in), reinterpret_cast<uint64_t>(out)};
    int r = hxku_ioctl(fd, cmd, &d);
    status = r < 0 ? hxku_last_status() : 0;
    return r;
  }
};

TEST(FlowCacheHost, DeviceAndPropertiesFromAnotherProcess) {
  ozn::testing::TempDir dir("fc-host");
  const std::string root = dir.file("hxk");
  ozn::testing::WriteFile(dir.file("host.yaml"), "name: host-1\nroot: " + root +
                                                     "\nmodulePath: [" HXK_MODULE_DIR "]\n"
                                                     "modules: [oznt-core, oznt-traceflow, oznt-fc]\n"
                                                     "portsets:\n"
                                                     "  - name: ps0\n"
                                                     "    gnsId: gns-0\n"
                                                     "    ports:\n"
                                                     "      - {name: vm1.eth0, zvPort: zv-1}\n"
                                                     "      - {name: uplink0, uplink: true}\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();
  ASSERT_EQ(setenv("HXK_ROOT", root.c_str(), 1), 0);

  Device dev;
  dev.fd = hxku_open("/dev/fc", 0);
  ASSERT_GE(dev.fd, 0) << host.err();
  uint8_t enabled = 7;
  ASSERT_EQ(dev.Ioctl(FC_IOCMD_GET_FLOW_CACHE_ENABLE, nullptr, 0, &enabled, 1), 0);
  EXPECT_EQ(enabled, 0) << "no switch caches yet";

  FC_ConfigOptionData set{3, FC_IOC_LOG_LEVEL};
  ASSERT_EQ(dev.Ioctl(FC_IOCMD_SET_CONFIG_OPTION, &set, sizeof set, nullptr, 0), 0);
  hxk_int32 type = FC_IOC_LOG_LEVEL;
  hxk_uint32 level = 0;
  ASSERT_EQ(dev.Ioctl(FC_IOCMD_GET_CONFIG_OPTION, &type, 4, &level, 4), 0);
  EXPECT_EQ(level, 3u);

  // The port by the switch's and the port's ids from host.yaml.
  FCVSIOCtlQuery q{};
  std::strcpy(q.gnsId, "gns-0");
  std::strcpy(q.zvPortId, "zv-1");
  hxk_uint32 dir0 = 9;
  ASSERT_EQ(dev.Ioctl(FC_IOCMD_GET_PORT_FLOW_CACHE_ENABLED, &q, sizeof q, &dir0, 4), 0) << dev.status;
  EXPECT_EQ(dir0, 0u) << "the switch never activated: no port record";
  std::strcpy(q.zvPortId, "zv-9");
  EXPECT_LT(dev.Ioctl(FC_IOCMD_GET_PORT_FLOW_CACHE_ENABLED, &q, sizeof q, &dir0, 4), 0);
  EXPECT_EQ(dev.status, static_cast<uint32_t>(HXK_NOT_FOUND));

  // An address with nothing behind it in this process: the copy fails there.
  EXPECT_LT(dev.Ioctl(FC_IOCMD_GET_FLOW_CACHE_STATS, nullptr, 0, reinterpret_cast<void*>(0x10), 560), 0);
  EXPECT_EQ(dev.status, static_cast<uint32_t>(HXK_INVALID_MEMMAP));
  EXPECT_LT(dev.Ioctl(FC_IOCMD_GET_FLOW_CACHE_ENABLE, nullptr, 0, &enabled, 2), 0);
  EXPECT_EQ(dev.status, static_cast<uint32_t>(HXK_BAD_PARAM));
  hxku_close(dev.fd);

  // The switch property is stored; with no virtual switch to activate ps0
  // the cache keeps no record of it and stays off.
  hxk::test::AdminClient admin(root + "/host.sock");
  ASSERT_TRUE(admin.connected());
  EXPECT_EQ(admin.Ask("property set ps0 com.talvor.net.portset.fc.enabled true"), "ok");
  EXPECT_EQ(admin.Ask("property get ps0 com.talvor.net.portset.fc.enabled"), "ok 0x7472756500");
  dev.fd = hxku_open("/dev/fc", 0);
  ASSERT_GE(dev.fd, 0);
  ASSERT_EQ(dev.Ioctl(FC_IOCMD_GET_FLOW_CACHE_ENABLE, nullptr, 0, &enabled, 1), 0);
  EXPECT_EQ(enabled, 0);
  hxku_close(dev.fd);

  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(60)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
  EXPECT_NE(host.err().find("Module oznt-fc unloaded"), std::string::npos) << host.err();
}

}  // namespace
