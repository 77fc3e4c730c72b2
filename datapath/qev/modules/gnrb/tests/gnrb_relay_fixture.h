// A router with two VLAN LIFs on a real switch: a client port on VLAN 10
// (LIF l1, 10.0.1.1/24) and a server port on VLAN 20 (LIF l2, 10.0.2.1/24),
// each with the back end the test gives, the router port trunking both.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <memory>
#include <tuple>
#include <vector>
#include <string>

#include "gnr_pkt.h"
#include "gnrb_tables_fixture.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"
#include "ozn_gnr_common.h"

namespace gnrbtest {

class GnrRelayTest : public GnrSwitchTablesTest {
 protected:
  static constexpr uint16_t kClientVlan = 10, kServerVlan = 20;
  static constexpr uint32_t kInstId = 1;
  static uint32_t A(const char* dotted) { return inet_addr(dotted); }

  // Back ends of the client and server ports, set before SetUp.
  std::shared_ptr<hxk::net::Backend> backend_[2];
  std::array<uint8_t, 6> mac_[2] = {{0x00, 0x50, 0x56, 0, 0, 1}, {0x00, 0x50, 0x56, 0, 0, 2}};
  // The ports take every group, as IPv6 peers need of their solicited-node
  // groups; set before SetUp.
  bool allMulti_ = false;

  void SetUp() override {
    GnrSwitchTablesTest::SetUp();
    if (HasFatalFailure()) return;
    savedMode_ = gnrglobalCfg.l3ForwardingMode;
    gnrglobalCfg.l3ForwardingMode = 1;
    conn_ = ConnectSwitch(0x30, &ps_, &sw_);
    ASSERT_NE(conn_, nullptr);
    for (int i = 0; i < 2; ++i) port_[i] = AccessPort(i == 0 ? "client" : "server", i == 0 ? kClientVlan : kServerVlan, i);
    // The router port carries every VLAN, tagged.
    struct __attribute__((packed)) {
      uint16_t guestTagging = 1, reserved[2] = {}, ranges = 1, first = 1, last = 4094;
    } trunk;
    ASSERT_EQ(hxk_GNSPortDataSet(conn_->portId, "com.talvor.vswitch.port.vlan", &trunk, sizeof trunk,
                                 HXK_GNS_PROP_POLICY),
              HXK_OK);
    host().drainEvents();
    ASSERT_EQ(Create(kInstId, "r1"), HXK_OK);
    inst_ = Find(kInstId);
    for (auto [name, vlan, addr] : {std::tuple{"l1", kClientVlan, "10.0.1.1"}, {"l2", kServerVlan, "10.0.2.1"}})
      ASSERT_EQ(GnrAddLif(Name(name).text, kInstId, sw_.c_str(), A(addr), A("255.255.255.0"), kLifTypeVlan, vlan, 0,
                          kLifLocal | kLifRouting, 0, GNR_COMMON_VMAC, 0),
                HXK_OK);
    client_ = LifNamed("l1");
    server_ = LifNamed("l2");
  }
  void TearDown() override {
    gnrglobalCfg.l3ForwardingMode = savedMode_;
    GnrInstanceCleanUp();
    GnrConnectionInfoCleanUp(1);
    if (ps_ != nullptr) hxk::net::Switch::Get().DestroyPortset(ps_);
    GnrSwitchTablesTest::TearDown();
  }

  // Relays the client LIF's DHCP to the servers (IPv4 dotted or IPv6 text).
  HXK_ReturnStatus Relay(const std::vector<std::string>& servers) {
    auto* cfg = static_cast<GnrDhcpRelayConfig*>(GNR_Alloc(GnrDhcpRelaySize(static_cast<uint32_t>(servers.size()))));
    cfg->count = static_cast<uint32_t>(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      const bool v4 = inet_pton(AF_INET, servers[i].c_str(), cfg->server[i].addr) == 1;
      if (!v4) inet_pton(AF_INET6, servers[i].c_str(), cfg->server[i].addr);
      cfg->server[i].family = v4 ? kRelayV4 : kRelayV6;
    }
    HXK_ReturnStatus st = GnrLifConfigDhcpRelay(Name("l1").text, kInstId, cfg);
    if (st != HXK_OK) GNR_Free(cfg);
    return st;
  }
  GnrLif* LifNamed(const std::string& name) {
    GnrReadLock(inst_->lock);
    GnrLif* lif = GnrGetLifByName(Name(name).text, inst_);
    GnrReadUnlock(inst_->lock);
    return lif;
  }

  uint64_t savedMode_ = 0;
  std::string sw_;
  hxk_Portset* ps_ = nullptr;
  GnrConnection* conn_ = nullptr;
  GnrInstance* inst_ = nullptr;
  GnrLif* client_ = nullptr;
  GnrLif* server_ = nullptr;
  hxk_PortID port_[2] = {};

 private:
  hxk_PortID AccessPort(const char* name, uint16_t vlan, int i) {
    hxk::net::PortOptions o;
    o.name = name;
    o.backend = backend_[i];
    o.mac = mac_[i];
    o.vlanOffload = true;
    o.gnsPortId = std::string("zv-") + name;
    if (allMulti_) {
      o.hasFrp = true;
      o.frp = hxk::net::GuestReceiveFilter(o.mac);
      o.frp.flags |= HXK_ETH_FILTER_ALLMULTI;
    }
    const hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps_, o);
    uint8_t access[8] = {};
    std::memcpy(&access[2], &vlan, 2);
    EXPECT_EQ(hxk_GNSPortDataSet(port, "com.talvor.vswitch.port.vlan", access, sizeof access, HXK_GNS_PROP_POLICY),
              HXK_OK);
    return port;
  }
};

}  // namespace gnrbtest
