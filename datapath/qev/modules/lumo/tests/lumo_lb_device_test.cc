// Commands 43 and 44 of the device "ozn-lumo": configuration-update messages for the
// load balancer of a loaded module as the configuration agent sends them,
// and its command channel.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "datapath/qev/modules/lumo/tests/lb/lb_golden.h"
#include "datapath/qev/modules/lumo/tests/lb/lb_state.h"
#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "lumo_pf/pf_lb_export_fields.h"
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

// The agent's messages byte for byte: a full synchronisation of one
// service, then the deletes that name no service.
TEST_F(LumoLbDeviceTest, GoldenMessagesApply) {
  Load("ozn-lumo");
  int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  ASSERT_GE(fd, 0);
  const std::string service = "00000000-0000-0001-0000-000000000002";
  std::vector<uint8_t> full = golden::FullSyncOfOneService();
  ASSERT_EQ(Send(fd, full, uint32_t(full.size())), 0u);
  auto state = ReadLbService(fd, service);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->name, "web");
  EXPECT_EQ(state->flags & 3, 3) << "valid, default";
  EXPECT_EQ(state->vs, std::vector<std::string>{"10.1.2.3:443"});
  EXPECT_EQ(state->members, std::vector<std::string>{"192.168.0.1:80"});
  EXPECT_EQ(state->pools, 1u);

  std::vector<uint8_t> vsDel = golden::VsDeleteOfUnknownService();
  ASSERT_EQ(Send(fd, vsDel, uint32_t(vsDel.size())), 0u);
  state = ReadLbService(fd, service);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->vs.empty()) << "removed from the service that held it";
  std::vector<uint8_t> poolDel = golden::PoolDeleteFromEveryService();
  ASSERT_EQ(Send(fd, poolDel, uint32_t(poolDel.size())), 0u);
  state = ReadLbService(fd, service);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->pools, 0u);
  EXPECT_TRUE(state->members.empty());
  hxku_close(fd);
}

// The migrate command (11) on the channel: {11, length, sub-command, size,
// blob}.  Returns the status and leaves in `blob` what came back.
constexpr uint32_t kMigrate = 11, kMigrateSize = 1, kMigrateExport = 2, kMigrateImport = 3;
constexpr size_t kMigrateHead = 16;

uint32_t Migrate(int fd, uint32_t sub, std::vector<uint8_t>& blob, uint32_t* size = nullptr,
                 uint32_t length_field = 0) {
  std::vector<uint8_t> msg(kMigrateHead + blob.size());
  uint32_t head[4] = {kMigrate, length_field ? length_field : uint32_t(msg.size()), sub, 0};
  memcpy(msg.data(), head, sizeof head);
  if (!blob.empty()) memcpy(msg.data() + kMigrateHead, blob.data(), blob.size());
  LumoIoctlRecord rec{LUMO_IOCTL_LB, 0, uint32_t(msg.size()), reinterpret_cast<uintptr_t>(msg.data())};
  uint32_t st = hxku_ioctl(fd, LUMO_IOCTL_LB, &rec) == 0 ? 0 : hxku_last_status();
  if (size) memcpy(size, msg.data() + 12, sizeof *size);
  if (!blob.empty()) memcpy(blob.data(), msg.data() + kMigrateHead, blob.size());
  return st;
}

std::vector<uint8_t> Export(int fd) {
  std::vector<uint8_t> none;
  uint32_t size = 0;
  EXPECT_EQ(Migrate(fd, kMigrateSize, none, &size), 0u);
  std::vector<uint8_t> blob(size);
  EXPECT_EQ(Migrate(fd, kMigrateExport, blob), 0u);
  uint32_t written;
  memcpy(&written, blob.data() + offsetof(pflb_export_hdr, len), sizeof written);
  EXPECT_EQ(written, size) << "the size query and the writer agree";
  return blob;
}

// A blob of no service: its header and the module-wide entry.
constexpr size_t kGlobalOnly = 572;

// The module-wide counter of save requests: each export raises it first.
constexpr size_t kSaveReqAt = sizeof(pflb_export_hdr) + sizeof(pflb_export_entry_hdr) + sizeof(pflb_export_rec_hdr) +
                              6 + LBG_SAVE_REQ * 10 + 2;

// Whether `later` is `earlier` written `exports` exports later.
::testing::AssertionResult SameBut(std::vector<uint8_t> earlier, const std::vector<uint8_t>& later, int exports) {
  earlier[kSaveReqAt] += uint8_t(exports);
  if (earlier.size() != later.size())
    return ::testing::AssertionFailure() << "sizes " << earlier.size() << " and " << later.size();
  for (size_t i = 0; i < later.size(); ++i)
    if (earlier[i] != later[i]) return ::testing::AssertionFailure() << "byte " << i;
  return ::testing::AssertionSuccess();
}

// A service on two ports with a pool of three and two virtual servers
// leaves one module through the channel and enters a freshly loaded one,
// which writes it out again the same.
TEST_F(LumoLbDeviceTest, MigrateCarriesTheConfigurationToAFreshModule) {
  Load("ozn-lumo");
  int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  ASSERT_GE(fd, 0);
  const l4lb_uuid lbs = LbUuid(1, 5), pool = LbUuid(3, 5);
  std::vector<uint8_t> config = LbMsg()
                                    .Lbs(lbs, 100, {LbUuid(9, 5), LbUuid(9, 6)})
                                    .Pool(pool, {lbs}, {{"10.1.0.1", 8080}, {"10.1.0.2", 8080}, {"10.1.0.3"}})
                                    .Vs({.uuid = LbUuid(2, 5), .lbs = lbs, .pool = pool, .persist = 300})
                                    .Vs({.uuid = LbUuid(2, 6), .lbs = lbs, .pool = pool, .addr = "192.0.2.81",
                                         .proto = 17, .idle = 1800, .access_log = true})
                                    .bytes();
  ASSERT_EQ(Send(fd, config, uint32_t(config.size())), 0u);
  std::vector<uint8_t> blob = Export(fd);
  EXPECT_EQ(blob.size(), kGlobalOnly + 437 + (56 + 2 * 74) + (56 + 48) + (56 + 3 * 239) + (56 + 2 * 445));
  hxku_close(fd);
  ASSERT_EQ(host().unload("ozn-lumo"), HXK_OK);

  Load("ozn-lumo");
  fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> empty = Export(fd);
  EXPECT_EQ(empty.size(), kGlobalOnly) << "a fresh module has no service";
  std::vector<uint8_t> in = blob;
  ASSERT_EQ(Migrate(fd, kMigrateImport, in), 0u);
  EXPECT_TRUE(SameBut(blob, Export(fd), 1)) << "the counters came along too";
  // The imported service is the configuration's: an update of it applies.
  std::vector<uint8_t> del = LbMsg().VsDel(LbUuid(2, 6), lbs).bytes();
  EXPECT_EQ(Send(fd, del, uint32_t(del.size())), 0u);
  EXPECT_EQ(Export(fd).size(), blob.size() - 445);
  hxku_close(fd);
}

// Requests the channel refuses: nothing is restored and the caller's
// buffer is not written.
TEST_F(LumoLbDeviceTest, MigrateRefusesBadRequestsAndChangesNothing) {
  Load("ozn-lumo");
  int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  ASSERT_GE(fd, 0);
  const l4lb_uuid lbs = LbUuid(1, 8);
  std::vector<uint8_t> config = LbMsg().Lbs(lbs, 100, {}).bytes();
  ASSERT_EQ(Send(fd, config, uint32_t(config.size())), 0u);
  const std::vector<uint8_t> good = Export(fd);
  std::vector<uint8_t> del = LbMsg().LbsDel(lbs).bytes();
  ASSERT_EQ(Send(fd, del, uint32_t(del.size())), 0u);
  ASSERT_EQ(Export(fd).size(), kGlobalOnly);

  auto longer = [](std::vector<uint8_t> b) {
    uint32_t len = uint32_t(b.size()) + 1;
    memcpy(&b[offsetof(pflb_export_hdr, len)], &len, sizeof len);
    return b;
  };
  std::vector<uint8_t> past_entry = good;
  const uint32_t huge = 1u << 20;
  memcpy(&past_entry[kGlobalOnly + offsetof(pflb_export_entry_hdr, len)], &huge, sizeof huge);
  struct Case {
    const char* what;
    uint32_t sub;
    std::vector<uint8_t> blob;
    uint32_t length_field;  // 0: the message's size
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"a request shorter than its head", kMigrateSize, {}, 15, HXK_FAILURE},
      {"room shorter than the blob's header", kMigrateExport, std::vector<uint8_t>(15, 0xee), 0, kLbNoRoom},
      {"room for the header only", kMigrateExport, std::vector<uint8_t>(100, 0xee), 0, HXK_FAILURE},
      {"room one byte short", kMigrateExport, std::vector<uint8_t>(kGlobalOnly - 1, 0xee), 0, HXK_FAILURE},
      {"an empty blob", kMigrateImport, {}, 0, HXK_FAILURE},
      {"a blob cut by the message's length", kMigrateImport, good, uint32_t(kMigrateHead + good.size() - 1),
       HXK_FAILURE},
      {"a blob longer than the block", kMigrateImport, longer(good), 0, HXK_FAILURE},
      {"an entry past the blob", kMigrateImport, past_entry, 0, HXK_FAILURE},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> blob = c.blob;
    EXPECT_EQ(Migrate(fd, c.sub, blob, nullptr, c.length_field), c.want) << c.what;
    EXPECT_EQ(blob, c.blob) << c.what << ": the caller's buffer";
    EXPECT_EQ(Export(fd).size(), kGlobalOnly) << c.what << ": nothing restored";
  }
  // A service already present is refused and kept as it is.
  std::vector<uint8_t> in = good;
  ASSERT_EQ(Migrate(fd, kMigrateImport, in), 0u);
  const std::vector<uint8_t> restored = Export(fd);
  in = good;
  EXPECT_EQ(Migrate(fd, kMigrateImport, in), HXK_FAILURE);
  std::vector<uint8_t> after = Export(fd);
  ASSERT_EQ(after.size(), restored.size());
  EXPECT_TRUE(std::equal(after.begin() + kGlobalOnly, after.end(), restored.begin() + kGlobalOnly));
  // An unknown sub-command does nothing and answers the request back.
  std::vector<uint8_t> odd(8, 0x5a);
  EXPECT_EQ(Migrate(fd, 9, odd), 0u);
  EXPECT_EQ(odd, std::vector<uint8_t>(8, 0x5a));
  hxku_close(fd);
}

}  // namespace
}  // namespace lumo::testing
