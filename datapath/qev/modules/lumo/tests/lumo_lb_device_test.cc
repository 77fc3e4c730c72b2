// Commands 43 and 44 of the device "ozn-lumo": configuration-update messages for the
// load balancer of a loaded module as the configuration agent sends them,
// and its command channel.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

uint32_t Ioctl(int fd, uint32_t cmd, uint64_t data, uint32_t length) {
  LumoIoctlRecord rec{cmd, 0xffffffffu, length, data};
  return hxku_ioctl(fd, cmd, &rec) == 0 ? 0 : hxku_last_status();
}

uint32_t Send(int fd, std::vector<uint8_t>& msg, uint32_t length) {
  return Ioctl(fd, LUMO_IOCTL_LB_CONFIG_UPDATE, reinterpret_cast<uintptr_t>(msg.data()), length);
}

class LumoLbDeviceTest : public hxk::testing::HostFixture {};

TEST_F(LumoLbDeviceTest, ConfigUpdateMessages) {
  Load("ozn-lumo");
  int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  ASSERT_GE(fd, 0);
  const l4lb_uuid lbs = LbUuid(1, 1);
  std::vector<uint8_t> empty(16);
  std::vector<uint8_t> create = LbMsg().Lbs(lbs, 1, {}).bytes();
  std::vector<uint8_t> orphan = LbMsg().Vs({.uuid = LbUuid(2, 1), .lbs = LbUuid(1, 7), .pool = {}}).bytes();
  std::vector<uint8_t> cut = create;
  struct Case {
    const char* what;
    std::vector<uint8_t>* msg;
    uint32_t length;
    uint32_t want;
  };
  const Case cases[] = {
      {"15 bytes", &empty, 15, HXK_FAILURE},
      {"a head without entries", &empty, 16, 0},
      {"a service", &create, uint32_t(create.size()), 0},
      {"a virtual server of a missing service", &orphan, uint32_t(orphan.size()), HXK_FAILURE},
      {"an entry cut by the length given", &cut, uint32_t(cut.size() - 1), HXK_FAILURE},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(fd, *c.msg, c.length), c.want) << c.what;
  EXPECT_NE(Ioctl(fd, LUMO_IOCTL_LB_CONFIG_UPDATE, 16, 64), 0u) << "a buffer that cannot be read";

  // Command 44: the channel's message comes back whole on success.
  uint32_t levels[5] = {4, 17, 0x40, 0, 0};  // read the log levels (17 bytes)
  LumoIoctlRecord rec{LUMO_IOCTL_LB, 0, 7, reinterpret_cast<uintptr_t>(levels)};
  EXPECT_NE(hxku_ioctl(fd, LUMO_IOCTL_LB, &rec), 0) << "7 bytes";
  levels[1] = rec.length = 8;
  EXPECT_EQ(hxku_ioctl(fd, LUMO_IOCTL_LB, &rec), 0) << "8 bytes";
  levels[1] = rec.length = 17;
  ASSERT_EQ(hxku_ioctl(fd, LUMO_IOCTL_LB, &rec), 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(levels)[9], 7u) << "seven components";
  EXPECT_EQ(reinterpret_cast<uint8_t*>(levels)[10], 5u) << "'all' at 5";
  uint32_t unknown[2] = {12, 8};
  rec = {LUMO_IOCTL_LB, 0, 8, reinterpret_cast<uintptr_t>(unknown)};
  EXPECT_NE(hxku_ioctl(fd, LUMO_IOCTL_LB, &rec), 0) << "an unknown command";
  hxku_close(fd);
}

}  // namespace
}  // namespace lumo::testing
