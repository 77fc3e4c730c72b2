// For the tests that run the firewall module itself: rules built by the
// rule library, as the configuration agent builds them; the filtered VM port
// and its traffic; the module's move of its flow records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fwchannel/flow_wire.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "lumo_flow.h"
#include "lumo_pf/tests/engine_support.h"
#include "lumofw/rule_builder.h"
#include "platform/hxk/host.h"

namespace ozn::exporter::testing {

inline FWRule_ UdpRule(uint32_t id, int position, uint16_t dport, LumoFirewall::FWRuleAction_t action) {
  LumoFirewall::CLumoFWRuleBuilder b;
  b.setId(id);
  b.setPosition(position);
  b.setType(true);
  b.setProtocol(17, false);
  b.setDestPort(dport, false);
  b.setAction(action, "");
  std::unique_ptr<LumoFirewall::CLumoFWRule> rule(b.buildRule());
  FWRule_ r{};
  unsigned written = 0;
  EXPECT_TRUE(rule->toMessage(&r, sizeof r, &written));
  return r;
}

// vm1's port on a new switch "vs0", with the firewall's filter and `vif` as
// its VIF id; HXK_PORT_INVALID when it could not be made.
inline hxk_PortID ConnectFilteredVm(hxk::Host& host, const char* vmUuid, const std::string& vif) {
  hxk::Host::Scope scope(host);
  hxk::net::PortsetOptions ps;
  ps.name = "vs0";
  ps.gnsId = "ds-0";
  hxk_Portset* set = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList*) {});
  if (set == nullptr) return HXK_PORT_INVALID;
  hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, vmUuid, 1};
  o.gnsData.push_back({"com.talvor.port.extraConfig.vnic.external.id", std::vector<uint8_t>(vif.begin(), vif.end() + 1)});
  o.pktfil.push_back({kFilterAgent, 0, 0});
  return hxk::net::Switch::Get().ConnectPort(set, std::move(o));
}

inline void UdpFromVm(hxk::Host& host, hxk_PortID port, uint16_t dport, uint16_t sport = 40000) {
  hxk::Host::Scope scope(host);
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(lumo::testing::UdpFrame({}, sport, dport, {1, 2, 3})));
  hxk_PortInput(port, &l);
}

// The module's move of its flow records into the filters' tables: eleven
// seconds of its flow world on the host's clock.
inline void MoveModuleFlows(hxk::Host& host) {
  for (int s = 0; s < 11; ++s) {
    for (int i = 0; i < 2000 && !host.worldWakesAt(lumo::kLumoFlowWorldName); ++i) usleep(1000);
    const uint64_t blocks = host.worldBlocks(lumo::kLumoFlowWorldName);
    host.advance(std::chrono::seconds(1));
    for (int i = 0; i < 2000 && host.worldBlocks(lumo::kLumoFlowWorldName) == blocks; ++i) usleep(1000);
  }
}

}  // namespace ozn::exporter::testing
