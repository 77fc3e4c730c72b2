// Resource pools in the store of a running hxkhost: the lists the switch
// keeps and the copies on its uplink ports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "gns/gns_public.h"
#include "platform/hxktest/host_program.h"
#include "switchmgmt/netsched.h"

namespace {

constexpr uint32_t kConfigType = 0x10;
constexpr char kPortConfigs[] = "com.talvor.common.port.respools.cfg";

std::vector<uint8_t> Pools(const std::vector<std::string>& ids) {
  std::vector<uint8_t> b(4 + ids.size() * sizeof(NetSchedResourcePool));
  const uint32_t n = uint32_t(ids.size());
  std::memcpy(b.data(), &n, 4);
  for (size_t i = 0; i < ids.size(); ++i) std::memcpy(b.data() + 4 + i * sizeof(NetSchedResourcePool), ids[i].data(), ids[i].size());
  return b;
}
const NetSchedResourcePoolList* AsPools(const std::vector<uint8_t>& b) {
  return reinterpret_cast<const NetSchedResourcePoolList*>(b.data());
}

NetSchedResourcePoolCfg Cfg(const std::string& id, uint32_t n) {
  NetSchedResourcePoolCfg c{};
  std::memcpy(c.poolId, id.data(), id.size());
  c.priorityTag = uint8_t(n);
  c.reservation = 10 * n;
  c.shares = 100 * n;
  c.limit = int32_t(1000 * n);
  c.queueDepth = 7 * n;
  return c;
}
std::vector<uint8_t> Cfgs(const std::vector<NetSchedResourcePoolCfg>& cfgs) {
  std::vector<uint8_t> b(4 + cfgs.size() * sizeof(NetSchedResourcePoolCfg));
  const uint32_t n = uint32_t(cfgs.size());
  std::memcpy(b.data(), &n, 4);
  if (n) std::memcpy(b.data() + 4, cfgs.data(), cfgs.size() * sizeof(NetSchedResourcePoolCfg));
  return b;
}

class NetSchedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new hxk::test::HostProgram(
        HXKHOST_PATH,
        "portsets:\n  - {name: vs0, gnsId: gns-0, alias: dvs-a, ports: [{name: uplink0, uplink: true, zvPort: zv-up}]}\n",
        "netsched");
    ASSERT_TRUE(host_->ready()) << host_->err();
    setenv("HXK_ROOT", host_->root().c_str(), 1);
    ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
    // The uplink port list: one id of 48 bytes.
    std::vector<uint8_t> ids(4 + 48);
    ids[0] = 1;
    std::memcpy(ids.data() + 4, "zv-up", 5);
    ASSERT_EQ(MARROWHXK_HostPropSet("gns-0", "com.talvor.common.host.uplinkPorts", ids.data(), uint32_t(ids.size()),
                                    kConfigType),
              HXK_OK);
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(host_->Stop()) << host_->stopError();
    delete host_;
    unsetenv("HXK_ROOT");
  }

  // The switch's configurations, and whether the uplink port holds the same bytes.
  static std::vector<NetSchedResourcePoolCfg> Configs(bool* uplinkSame) {
    NetSchedResourcePoolCfgList* list = nullptr;
    std::vector<NetSchedResourcePoolCfg> out;
    void* port = nullptr;
    uint32_t portLen = 0;
    const HXK_ReturnStatus portSt = MARROWHXK_PortDataGet("gns-0", "zv-up", kPortConfigs, &port, &portLen);
    if (NetSched_GetSwitchResourcePoolsConfig("dvs-a", &list) == HXK_OK) {
      out.assign(list->cfgs, list->cfgs + list->count);
      const uint32_t len = 4 + list->count * uint32_t(sizeof(NetSchedResourcePoolCfg));
      *uplinkSame = portSt == HXK_OK && portLen == len && std::memcmp(port, list, len) == 0;
    } else {
      *uplinkSame = portSt == HXK_NOT_FOUND;
    }
    NetSched_FreeMemory(list);
    MARROWHXK_DataFree(port);
    return out;
  }
  static std::vector<std::string> PoolIds() {
    NetSchedResourcePoolList* list = nullptr;
    std::vector<std::string> ids;
    if (NetSched_GetSwitchResourcePoolsList("dvs-a", &list) != HXK_OK) return ids;
    for (uint32_t i = 0; i < list->count; ++i) ids.emplace_back(list->pools[i].poolId);
    NetSched_FreeMemory(list);
    return ids;
  }

  static inline hxk::test::HostProgram* host_ = nullptr;
};

TEST_F(NetSchedTest, PoolsAndTheirConfigurations) {
  ASSERT_EQ(NetSched_AddSwitchResourcePools("dvs-a", AsPools(Pools({"p1", "p2", "p3"}))), HXK_OK);
  EXPECT_EQ(NetSched_AddSwitchResourcePools("dvs-a", AsPools(Pools({"p2"}))), HXK_EXISTS);
  EXPECT_EQ(PoolIds(), (std::vector<std::string>{"p1", "p2", "p3"}));

  const int32_t whole[] = {0, 0, 0};
  ASSERT_EQ(NetSched_SetSwitchResourcePoolsConfig(
                "dvs-a", reinterpret_cast<const NetSchedResourcePoolCfgList*>(Cfgs({Cfg("p1", 1), Cfg("p2", 2), Cfg("p3", 3)}).data()),
                whole),
            HXK_OK);
  // Only the shares of p2 change.
  const int32_t shares[] = {NETSCHED_CFG_SHARES};
  ASSERT_EQ(NetSched_SetSwitchResourcePoolsConfig(
                "dvs-a", reinterpret_cast<const NetSchedResourcePoolCfgList*>(Cfgs({Cfg("p2", 9)}).data()), shares),
            HXK_OK);
  bool same = false;
  std::vector<NetSchedResourcePoolCfg> cfg = Configs(&same);
  ASSERT_EQ(cfg.size(), 3u);
  EXPECT_TRUE(same) << "the uplink port holds the switch's list";
  EXPECT_EQ(cfg[1].shares, 900u);
  EXPECT_EQ(cfg[1].reservation, 20u);
  EXPECT_EQ(cfg[1].queueDepth, 14u);
  EXPECT_EQ(NetSched_SetSwitchResourcePoolsConfig(
                "dvs-a", reinterpret_cast<const NetSchedResourcePoolCfgList*>(Cfgs({Cfg("px", 1)}).data()), whole),
            HXK_NOT_FOUND);
  EXPECT_EQ(Configs(&same).size(), 3u) << "nothing written";

  // The middle pool goes with its configuration; the others keep theirs.
  ASSERT_EQ(NetSched_RemoveSwitchResourcePools("dvs-a", AsPools(Pools({"p2"}))), HXK_OK);
  EXPECT_EQ(PoolIds(), (std::vector<std::string>{"p1", "p3"}));
  cfg = Configs(&same);
  ASSERT_EQ(cfg.size(), 2u);
  EXPECT_TRUE(same);
  EXPECT_STREQ(cfg[1].poolId, "p3");
  EXPECT_EQ(cfg[1].limit, 3000);
  EXPECT_EQ(cfg[1].priorityTag, 3);

  // A pool without a configuration leaves the configurations alone.
  ASSERT_EQ(NetSched_AddSwitchResourcePools("dvs-a", AsPools(Pools({"p4"}))), HXK_OK);
  ASSERT_EQ(NetSched_RemoveSwitchResourcePools("dvs-a", AsPools(Pools({"p4"}))), HXK_OK);
  EXPECT_EQ(Configs(&same).size(), 2u);
  EXPECT_EQ(NetSched_RemoveSwitchResourcePools("dvs-a", AsPools(Pools({"p9"}))), HXK_NOT_FOUND);

  // The last pools take the lists along, on the switch and its uplink.
  ASSERT_EQ(NetSched_RemoveSwitchResourcePools("dvs-a", AsPools(Pools({"p1", "p3"}))), HXK_OK);
  NetSchedResourcePoolList* list = nullptr;
  EXPECT_EQ(NetSched_GetSwitchResourcePoolsList("dvs-a", &list), HXK_NOT_FOUND);
  EXPECT_TRUE(Configs(&same).empty());
  EXPECT_TRUE(same) << "cleared on the uplink too";
}

TEST_F(NetSchedTest, TheSchedulerFlagAndMalformedLists) {
  bool active = true;
  ASSERT_EQ(NetSched_GetActive("dvs-a", &active), HXK_OK);
  EXPECT_FALSE(active);
  ASSERT_EQ(NetSched_SetActive("dvs-a", 1), HXK_OK);
  ASSERT_EQ(NetSched_GetActive("dvs-a", &active), HXK_OK);
  EXPECT_TRUE(active);

  const uint32_t none = 0;
  ASSERT_EQ(MARROWHXK_GlobalPropSet("gns-0", "com.talvor.common.respools.list", &none, 4, kConfigType), HXK_OK);
  NetSchedResourcePoolList* list = nullptr;
  EXPECT_EQ(NetSched_GetSwitchResourcePoolsList("dvs-a", &list), HXK_FAILURE) << "an empty list is a cleared one";
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(NetSched_AddSwitchResourcePools("dvs-a", AsPools(Pools({"p1"}))), HXK_FAILURE);
  EXPECT_EQ(NetSched_ClearSwitchResourcePoolsList("dvs-a"), HXK_OK);
  EXPECT_EQ(NetSched_GetActive("dvs-z", &active), HXK_NOT_FOUND);
}

}  // namespace
