// FW_AddRemoveFilter and raw PKF_Ioctl requests against "/dev/pktfiltbl":
// include-table entries give a vNIC filters of their agent once its VM is
// revalidated or the vNIC connects, and malformed requests are refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxk/pktfil.h"
#include "hxk/pktfil_table.h"
#include "hxk/pktfiltbl_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "lumofw/lumofw.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using namespace hxk::net;

constexpr char kVm[] = "42 1f 3a 01 02 03 04 05-06 07 08 09 0a 0b 0c 0d";
constexpr char kAgentName[] = "talvor-sfw";

// The agent description the rule library is handed: name, parameter count,
// a word for the entry, then parameters of 260 bytes, text 4 bytes in.
std::vector<uint8_t> AgentDescription(const std::vector<std::string>& params) {
  std::vector<uint8_t> d(48 + 260 * params.size(), 0);
  std::memcpy(d.data(), kAgentName, sizeof kAgentName);
  const uint32_t count = uint32_t(params.size()), word = 0x77;
  std::memcpy(d.data() + 40, &count, 4);
  std::memcpy(d.data() + 44, &word, 4);
  for (size_t i = 0; i < params.size(); ++i) std::memcpy(d.data() + 48 + 260 * i + 4, params[i].data(), params[i].size());
  return d;
}

std::string Vnic(int index) { return std::string(kVm) + "." + (index < 10 ? "00" : "0") + std::to_string(index); }

struct CountingAgent {
  int creates = 0, destroys = 0;
  hxk_PktfilFastPathHandle fp = nullptr;
  static HXK_ReturnStatus Create(void* c, hxk_PktfilHandle, void** data, int) {
    ++static_cast<CountingAgent*>(c)->creates;
    *data = c;
    return HXK_OK;
  }
  static HXK_ReturnStatus Destroy(void* data) {
    ++static_cast<CountingAgent*>(data)->destroys;
    return HXK_OK;
  }
  HXK_ReturnStatus Register() {
    hxk_PktfilFastPathOps ops{};
    ops.createFilter = Create;
    ops.destroyFilter = Destroy;
    return hxk_PktfilRegisterFastPath(kAgentName, 1, 1, 0, &ops, this, &fp);
  }
  int live() const { return creates - destroys; }
};

class PktfilTableTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_EQ(setenv("HXK_ROOT", root().c_str(), 1), 0);
    ASSERT_EQ(device_.Start(), HXK_OK);
    ps_ = Switch::Get().CreatePortset("ps0");
  }
  void TearDown() override {
    if (agent_.fp) hxk_PktfilUnregisterFastPath(agent_.fp);
    Switch::Get().Reset();
    HostFixture::TearDown();
  }
  hxk_PortID Connect(const std::string& name, uint32_t vnicIndex) {
    PortOptions o{name, false, nullptr};
    o.vmUUID = kVm;
    o.vnicIndex = vnicIndex;
    return Switch::Get().ConnectPort(ps_, o);
  }

  PktfilTableDevice device_;
  hxk_Portset* ps_ = nullptr;
  CountingAgent agent_;
};

// An add without a world only fills the table; the VM's revalidation or a
// later connect of that vNIC makes the filter; a delete with revalidation
// takes it away. Other vNICs of the VM are left alone.
TEST_F(PktfilTableTest, EntriesBecomeFiltersOnRevalidateAndConnect) {
  ASSERT_EQ(agent_.Register(), HXK_OK);
  hxk_PortID eth3 = Connect("vm1.eth3", 3);
  Connect("vm1.eth4", 4);
  ASSERT_NE(eth3, HXK_PORT_INVALID);
  const std::vector<uint8_t> agent = AgentDescription({"first", "second"});

  ASSERT_EQ(FW_AddRemoveFilter(agent.data(), 0, 1, Vnic(3).c_str(), 1), 0u);
  EXPECT_EQ(PktfilIncludeCount(), 1u);
  EXPECT_EQ(agent_.creates, 0);
  ASSERT_EQ(FW_AddRemoveFilter(agent.data(), 7, 1, Vnic(3).c_str(), 1), 0u);
  EXPECT_EQ(PktfilIncludeCount(), 1u) << "the same vNIC's entry is replaced";
  EXPECT_EQ(agent_.live(), 1);

  Switch::Get().DisconnectPort(eth3);
  EXPECT_EQ(agent_.live(), 0);
  Connect("vm1.eth3", 3);
  EXPECT_EQ(agent_.live(), 1) << "made at connect from the table";

  ASSERT_EQ(FW_AddRemoveFilter(agent.data(), 7, 1, Vnic(3).c_str(), 0), 0u);
  EXPECT_EQ(PktfilIncludeCount(), 0u);
  EXPECT_EQ(agent_.live(), 0);
  EXPECT_EQ(FW_AddRemoveFilter(agent.data(), 0, 1, Vnic(3).c_str(), 0), 19u) << "nothing left to delete";
}

// An agent registered after the entry finds the vNIC at registration.
TEST_F(PktfilTableTest, AgentRegisteredLaterGetsIncludedVnics) {
  Connect("vm1.eth0", 0);
  const std::vector<uint8_t> agent = AgentDescription({});
  ASSERT_EQ(FW_AddRemoveFilter(agent.data(), 0, 0, Vnic(0).c_str(), 1), 0u);
  ASSERT_EQ(agent_.Register(), HXK_OK);
  EXPECT_EQ(agent_.live(), 1);
}

// Revalidations racing a vNIC's connects and disconnects leave no filter on
// a port that is gone, and never two of one agent on one port.
TEST_F(PktfilTableTest, RevalidationRacingDisconnectLeavesNoFilter) {
  ASSERT_EQ(agent_.Register(), HXK_OK);
  const std::vector<uint8_t> agent = AgentDescription({});
  ASSERT_EQ(FW_AddRemoveFilter(agent.data(), 0, 0, Vnic(1).c_str(), 1), 0u);
  VnicUuid vm;
  ASSERT_TRUE(PktfilUuidBytes(kVm, &vm));
  std::atomic<bool> stop{false};
  std::thread revalidator([&] {
    hxk::Host::Scope scope(host());
    while (!stop.load()) PktfilRevalidateVm(vm);
  });
  for (int i = 0; i < 300; ++i) {
    hxk_PortID port = Connect("vm1.eth1", 1);
    std::this_thread::yield();
    Switch::Get().DisconnectPort(port);
    ASSERT_EQ(agent_.live(), 0) << "round " << i;
  }
  stop.store(true);
  revalidator.join();
}

// An agent's default include table gives every vNIC of a VM its filter, its
// exclude table takes the filter off the vNICs it names; both take effect at
// the VM's revalidation. The exclude table reads back as it was written.
TEST_F(PktfilTableTest, DefaultIncludeAndExcludeTablesDecideTheFilters) {
  ASSERT_EQ(agent_.Register(), HXK_OK);
  Connect("vm1.eth3", 3);
  Connect("vm1.eth4", 4);
  const int fd = hxku_open("/dev/pktfiltbl", O_RDWR);
  ASSERT_GE(fd, 0);
  PktfilRevalidateRequest revalidate{1000, {}};
  VnicUuid vm;
  ASSERT_TRUE(PktfilUuidBytes(kVm, &vm));
  std::memcpy(revalidate.vmUuid, vm.data(), vm.size());
  auto request = [&](uint32_t cmd, const void* table, uint32_t length, const char* agent = kAgentName) {
    PktfilTableRequest r{};
    std::memcpy(r.agent, agent, std::strlen(agent));
    r.entry = reinterpret_cast<uintptr_t>(table);
    r.length = length;
    return hxku_ioctl(fd, cmd, &r) == 0 ? uint32_t(HXK_OK) : hxku_last_status();
  };

  PktfilDefaultIncludeEntry include{kPktfilDefaultIncludeKind, 12, 2, 0, 0};
  ASSERT_EQ(request(kPktfilDefaultIncludeReplace, &include, sizeof include), uint32_t(HXK_OK));
  ASSERT_EQ(hxku_ioctl(fd, kPktfilTableRevalidate, &revalidate), 0);
  EXPECT_EQ(agent_.live(), 2);

  PktfilTableSizeRequest size{};
  std::memcpy(size.agent, kAgentName, sizeof kAgentName);
  EXPECT_NE(hxku_ioctl(fd, kPktfilExcludeSize, &size), 0) << "never had an exclude table";
  EXPECT_EQ(hxku_last_status(), uint32_t(HXK_NOT_FOUND));
  PktfilExcludeEntry exclude[2] = {{kPktfilExcludeKind, 20, {}, 4}, {kPktfilExcludeKind, 20, {0x99}, 3}};
  std::memcpy(exclude[0].vmUuid, vm.data(), vm.size());
  ASSERT_EQ(request(kPktfilExcludeReplace, exclude, sizeof exclude), uint32_t(HXK_OK));
  ASSERT_EQ(hxku_ioctl(fd, kPktfilTableRevalidate, &revalidate), 0);
  EXPECT_EQ(agent_.live(), 1) << "vNIC 4 is excluded, vNIC 3 of another VM is not this one";
  ASSERT_EQ(hxku_ioctl(fd, kPktfilExcludeSize, &size), 0);
  EXPECT_EQ(size.length, sizeof exclude);

  uint8_t back[sizeof exclude + 4] = {};
  PktfilTableRequest read{};
  std::memcpy(read.agent, kAgentName, sizeof kAgentName);
  read.entry = reinterpret_cast<uintptr_t>(back);
  read.length = 30;
  ASSERT_EQ(hxku_ioctl(fd, kPktfilExcludeRead, &read), 0);
  EXPECT_EQ(read.length, 30u) << "a short buffer gets what fits";
  EXPECT_EQ(back[30], 0);
  read.length = sizeof back;
  ASSERT_EQ(hxku_ioctl(fd, kPktfilExcludeRead, &read), 0);
  EXPECT_EQ(read.length, sizeof exclude);
  EXPECT_EQ(std::memcmp(back, exclude, sizeof exclude), 0);

  PktfilExcludeEntry wrongKind = exclude[0];
  wrongKind.kind = 2;
  EXPECT_EQ(request(kPktfilExcludeReplace, &wrongKind, sizeof wrongKind), uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(request(kPktfilExcludeReplace, exclude, sizeof exclude - 1), uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(request(kPktfilExcludeReplace, exclude, (kPktfilExcludeMaxEntries + 1) * 23), uint32_t(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(request(kPktfilDefaultIncludeReplace, &include, sizeof include - 1), uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(request(kPktfilExcludeReplace, exclude, sizeof exclude, ""), uint32_t(HXK_BAD_PARAM));
  ASSERT_EQ(hxku_ioctl(fd, kPktfilExcludeSize, &size), 0);
  EXPECT_EQ(size.length, sizeof exclude) << "refused tables leave the old one";

  ASSERT_EQ(request(kPktfilExcludeReplace, nullptr, 0), uint32_t(HXK_OK));
  ASSERT_EQ(hxku_ioctl(fd, kPktfilTableRevalidate, &revalidate), 0);
  EXPECT_EQ(agent_.live(), 2);
  ASSERT_EQ(request(kPktfilDefaultIncludeReplace, nullptr, 0), uint32_t(HXK_OK));
  ASSERT_EQ(hxku_ioctl(fd, kPktfilTableRevalidate, &revalidate), 0);
  EXPECT_EQ(agent_.live(), 0);
  hxku_close(fd);
}

struct [[gnu::packed]] Entry {
  PktfilIncludeHeader h;
  PktfilIncludeParam p;
};

TEST_F(PktfilTableTest, MalformedRequestsAreRefused) {
  Entry good{};
  good.h.kind = kPktfilIncludeKind;
  good.h.lengthLess3 = sizeof good - 3;
  good.h.paramCount = 1;
  struct Case {
    const char* what;
    uint32_t request;
    void (*edit)(Entry&, PktfilTableRequest&);
    uint32_t status;
  };
  const Case cases[] = {
      {"well formed", kPktfilTableAdd, [](Entry&, PktfilTableRequest&) {}, HXK_OK},
      {"shorter than a header", kPktfilTableAdd, [](Entry&, PktfilTableRequest& r) { r.length = 31; }, HXK_BAD_PARAM},
      {"beyond what the length field holds", kPktfilTableAdd,
       [](Entry&, PktfilTableRequest& r) { r.length = kPktfilIncludeMaxLen + 1; }, HXK_BAD_PARAM},
      {"wrong kind", kPktfilTableAdd, [](Entry& e, PktfilTableRequest&) { e.h.kind = 3; }, HXK_BAD_PARAM},
      {"length field disagrees", kPktfilTableAdd, [](Entry& e, PktfilTableRequest&) { e.h.lengthLess3 -= 1; },
       HXK_BAD_PARAM},
      {"more parameters than bytes", kPktfilTableAdd, [](Entry& e, PktfilTableRequest&) { e.h.paramCount = 2; },
       HXK_BAD_PARAM},
      {"huge parameter count", kPktfilTableAdd,
       [](Entry& e, PktfilTableRequest&) { e.h.paramCount = 0x80000000u; }, HXK_BAD_PARAM},
      {"no agent name", kPktfilTableAdd, [](Entry&, PktfilTableRequest& r) { r.agent[0] = '\0'; }, HXK_BAD_PARAM},
      {"bad entry pointer", kPktfilTableAdd, [](Entry&, PktfilTableRequest& r) { r.entry = 8; }, HXK_INVALID_MEMMAP},
      {"unknown command", 9, [](Entry&, PktfilTableRequest&) {}, HXK_INVALID_IOCTL},
      {"delete of an absent entry", kPktfilTableDelete,
       [](Entry& e, PktfilTableRequest&) { e.h.vnicIndex = 9; }, HXK_NOT_FOUND},
  };
  for (const Case& c : cases) {
    Entry e = good;
    PktfilTableRequest r{};
    std::memcpy(r.agent, kAgentName, sizeof kAgentName);
    r.entry = reinterpret_cast<uintptr_t>(&e);
    r.length = sizeof e;
    c.edit(e, r);
    int rc = PKF_Ioctl(c.request, &r);
    EXPECT_EQ(rc == 0, c.status == HXK_OK) << c.what;
    if (c.status != HXK_OK) {
      EXPECT_EQ(hxku_last_status(), c.status) << c.what;
    }
  }
  EXPECT_EQ(PktfilIncludeCount(), 1u);

  PktfilRevalidateRequest unknownVm{7, {0xee}};
  EXPECT_EQ(PKF_Ioctl(kPktfilTableRevalidate, &unknownVm), -1);
  EXPECT_EQ(hxku_last_status(), uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(PKF_Ioctl(kPktfilTableRevalidate, reinterpret_cast<void*>(8)), -1);
  EXPECT_EQ(hxku_last_status(), uint32_t(HXK_INVALID_MEMMAP));
}

TEST(PktfilUuidText, SixteenHexPairsWithAnySeparators) {
  VnicUuid u;
  EXPECT_TRUE(PktfilUuidBytes(kVm, &u));
  EXPECT_EQ(u[0], 0x42);
  EXPECT_EQ(u[15], 0x0d);
  EXPECT_TRUE(PktfilUuidBytes("421F3A0102030405060708090A0B0C0D", &u));
  for (const char* bad : {"", "42 1a", "42 1f 3a 01 02 03 04 05-06 07 08 09 0a 0b 0c 0d 0e",
                          "4 21f3a0102030405060708090a0b0c0d"})
    EXPECT_FALSE(PktfilUuidBytes(bad, &u)) << bad;
}

// Across processes: the rule library's copies reach the host's table. The
// delete that finds nothing the second time shows the add landed there.
TEST(PktfilTableHost, IncludeEntriesAcrossTheProcessBoundary) {
  ozn::testing::TempDir dir("pktfiltbl-host");
  const std::string root = dir.file("hxk");
  ASSERT_EQ(setenv("HXK_ROOT", root.c_str(), 1), 0);
  ozn::testing::WriteFile(dir.file("host.yaml"), "name: host-1\nroot: " + root + "\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();

  const std::vector<uint8_t> agent = AgentDescription({"p"});
  EXPECT_EQ(FW_AddRemoveFilter(agent.data(), 0, 1, Vnic(1).c_str(), 1), 0u);
  EXPECT_EQ(FW_AddRemoveFilter(agent.data(), 5, 1, Vnic(1).c_str(), 1), 19u) << "no such VM to revalidate";
  EXPECT_EQ(FW_AddRemoveFilter(agent.data(), 0, 1, Vnic(1).c_str(), 0), 0u);
  EXPECT_EQ(FW_AddRemoveFilter(agent.data(), 0, 1, Vnic(1).c_str(), 0), 19u);

  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(20)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
}

}  // namespace
