// The device's commands that reach the per-vNIC filters, on a host with one
// vNIC whose filter the firewall agent made: firewall command messages by
// filter name, vif id and vNIC, and engine commands on a named filter.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "lumo_msg.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pfvar.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
constexpr const char* kFilterName = "vm1.eth0.talvor-sfw";
constexpr const char* kAgent = "talvor-sfw";
constexpr const char* kVifKey = "com.talvor.port.extraConfig.vnic.external.id";

uint32_t Ioctl(int fd, uint32_t cmd, void* data, uint32_t length) {
  LumoIoctlRecord rec{cmd, 0xffffffffu, length, reinterpret_cast<uintptr_t>(data)};
  return hxku_ioctl(fd, cmd, &rec) == 0 ? 0 : hxku_last_status();
}

class LumoFilterDeviceTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load("ozn-lumo");
    hxk::Host::Scope scope(host());
    hxk::net::PortsetOptions ps;
    ps.name = "vs0";
    ps.gnsId = "ds-0";
    ps_ = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList*) {});
    ASSERT_NE(ps_, nullptr);
    hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, kVmUuid, 1};
    o.gnsPortId = "lsp-0001";
    std::string vif = "vif-0001";
    o.gnsData.push_back({kVifKey, std::vector<uint8_t>(vif.begin(), vif.end() + 1)});
    o.pktfil.push_back({kAgent, 0, 0});
    ASSERT_NE(hxk::net::Switch::Get().ConnectPort(ps_, std::move(o)), HXK_PORT_INVALID);
    fd_ = hxku_open("/dev/ozn-lumo", O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) hxku_close(fd_);
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
  }

  hxk_Portset* ps_ = nullptr;
  int fd_ = -1;
};

Bytes OneCommand(uint16_t code, uint32_t len) {
  Bytes m(sizeof(LumoMsgHeader) + sizeof(LumoMsgCommand) + len);
  *reinterpret_cast<LumoMsgHeader*>(m.data()) =
      LumoMsgHeader{kLumoMsgMagic, uint32_t(m.size() - sizeof(LumoMsgHeader)), {}, 0, 1, 1, 0};
  *reinterpret_cast<LumoMsgCommand*>(m.data() + sizeof(LumoMsgHeader)) = LumoMsgCommand{len, code, 0, 0};
  return m;
}

uint32_t StatusOf(const Bytes& m) {
  return reinterpret_cast<const LumoMsgCommand*>(m.data() + sizeof(LumoMsgHeader))->status;
}

// The filter is addressed by name, vif id and vNIC; the one reached gets
// the solution's answer in its status word (no solution takes commands
// yet), the others none.
TEST_F(LumoFilterDeviceTest, MessagesReachTheAddressedFilter) {
  struct Case {
    uint8_t kind;
    const char* text;
    uint32_t vnic;
    uint32_t want;
    bool reached;
  };
  const Case cases[] = {
      {7, kFilterName, 0, HXK_NOT_SUPPORTED, true}, {7, "vm9.eth0.talvor-sfw", 0, HXK_NOT_FOUND, false},
      {8, "vif-0001", 0, HXK_NOT_SUPPORTED, true},  {8, "vif-0009", 0, HXK_NOT_FOUND, false},
      {1, kVmUuid, 1, 0, true},                      {1, kVmUuid, 2, 0, false},
  };
  for (const Case& c : cases) {
    Bytes msg = OneCommand(5, 8);
    LumoFWRequest req{};
    memcpy(req.port.text, c.text, strlen(c.text));
    strcpy(req.port.agent, kAgent);
    req.port.vnic[0] = uint8_t(c.vnic);
    req.port.kind = c.kind;
    req.msg_length = uint32_t(msg.size());
    req.msg_addr = reinterpret_cast<uintptr_t>(msg.data());
    std::string what = std::to_string(c.kind) + " " + c.text + " " + std::to_string(c.vnic);
    EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_FW_MESSAGE, &req, sizeof req), c.want) << what;
    EXPECT_EQ(StatusOf(msg), c.reached ? uint32_t(HXK_NOT_SUPPORTED) : 0u) << what;
  }
}

// Command 19 on a named filter runs on that filter's engine interface and
// lets the filter go; an unknown name is refused.
TEST_F(LumoFilterDeviceTest, EngineCommandsOnANamedFilter) {
  Bytes req(108);
  strcpy(reinterpret_cast<char*>(req.data()), kFilterName);
  uint32_t cmd = DIOCSTART, len = 0;
  memcpy(req.data() + 100, &cmd, 4);
  memcpy(req.data() + 104, &len, 4);
  EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_PF, req.data(), 108), 0u);
  strcpy(reinterpret_cast<char*>(req.data()), "vm9.eth0.talvor-sfw");
  EXPECT_EQ(Ioctl(fd_, LUMO_IOCTL_PF, req.data(), 108), uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(LogCount("Failed to find filter vm9.eth0.talvor-sfw"), 1u);
}

}  // namespace
}  // namespace lumo::testing
