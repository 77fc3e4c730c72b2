// Messages of a filter's ioctl channel, on one started module per process
// with a firewall filter whose traffic made IPv4 and IPv6 connections.
// Input: the message, handed over in a buffer of exactly its size, so any
// read or write past it is seen. Handed-on rule messages reach the engine
// too; the filter and its connections are made once.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/testing/temp_dir.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "lumo_init.h"
#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_pf/pfvar.h"
#include "lumo_pf/tests/engine_support.h"
#include "lumo_si_pelix.h"
#include "pktfil/lumo_pktfil.h"
#include "platform/hxk/host.h"

namespace {

using lumo::testing::Ip;

struct Module {
  ozn::testing::TempDir root{"lumo-si-pelix-fuzz"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  lumo::LumoPktfilFilter* filter = nullptr;
  hxk_PortID port = 0;

  Module() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    lumo::LumoStartParams p;
    p.purgeWorld = false;
    if (lumo::LumoStart(p) != HXK_OK) abort();
    // Every input logs; kept lines would make each run a leak scan.
    for (hxk_LogHandle h : {lumo::gLumo.log, lumo::LUMOLogThrottled}) hxk_LogSetCurrentLogLevel(h, 0);
    hxk::net::PortsetOptions ps;
    ps.name = "vs0";
    ps.gnsId = "ds-0";
    hxk_Portset* set = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList* l) {
      hxk_PktListReleaseAllPkts(l);
    });
    hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc", 1};
    o.pktfil.push_back({lumo::kLumoAgentFirewall, 0, 0});
    port = hxk::net::Switch::Get().ConnectPort(set, std::move(o));
    filter = lumo::LUMOPktfilFindFilterByName("vm1.eth0.talvor-sfw");
    if (!filter) abort();
    auto* kif = lumo::PFKif(static_cast<lumo::pf_filter_glue*>(filter->engine));
    std::vector<lumo::pf_rule> rules = {lumo::testing::MakeRule({.id = 1, .keep_state = 1}),
                                        lumo::testing::MakeRule({.id = 2, .af = lumo::PF_AF_INET6, .keep_state = 1})};
    if (lumo::testing::CommitRules(kif, rules) != 0) abort();
    lumo::LUMOPktfilSetRuleConfigured(filter, 1);
    const Ip v4{.src = "10.0.0.1", .dst = "10.0.0.2"};
    const Ip v6{.v6 = true, .src = "fd00::1", .dst = "fd00::2"};
    Send(lumo::testing::TcpFrame(v4, {.sport = 40000, .dport = 80}));
    Send(lumo::testing::UdpFrame(v4, 5000, 53, {1, 2}));
    Send(lumo::testing::IcmpFrame(v4, 8, 0, 7, 1));
    Send(lumo::testing::TcpFrame(v6, {.sport = 40001, .dport = 443}));
    Send(lumo::testing::IcmpFrame(v6, 128, 0, 7, 1));
  }
  void Send(const lumo::testing::Bytes& frame) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
    hxk_PortInput(port, &l);
  }
};

Module& Get() {
  static Module* m = new Module;
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Module& m = Get();
  if (size > UINT32_MAX) return 0;
  std::unique_ptr<uint8_t[]> msg(new uint8_t[size ? size : 1]);
  if (size) memcpy(msg.get(), data, size);
  lumo::LUMOPelixConfig(m.filter, size ? msg.get() : nullptr, uint32_t(size));
  return 0;
}
