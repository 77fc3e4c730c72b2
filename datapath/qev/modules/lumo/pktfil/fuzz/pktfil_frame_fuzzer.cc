// Frames through a vNIC's firewall filter on both of its paths: rules that
// reject some ports of both families, keep state for the rest and run the
// SYN cache, so that the packet callback, the reject builder and the
// segment the cache asks for meet outside bytes. Inputs are the engine
// fuzzer's frame records (its corpus serves here): byte 0 bit 0 the way
// (0 from the VM, 1 to it), bytes 1-2 the length, little endian, then the
// frame.
#include <cstring>
#include <memory>

#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/fuzz/fuzz_engine.h"
#include "datapath/qev/modules/lumo/pktfil/lumo_pktfil.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"

namespace {

using lumo::testing::MakeRule;
using lumo::testing::RuleDesc;

struct Filter {
  ozn::testing::TempDir root{"lumo-pktfil-fuzz"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  hxk_PortID port = 0;

  Filter() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;
    c.buildType = "DEBUG";
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    lumo::LumoStartParams p;
    p.purgeWorld = false;
    if (lumo::LumoStart(p) != HXK_OK) abort();  // the filters' layer with it
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset("vs0", [](hxk_PortID, hxk_PktList*) {});
    hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, "", 0};
    o.pktfil.push_back({lumo::kLumoAgentFirewall, 1, 0});
    port = hxk::net::Switch::Get().ConnectPort(ps, std::move(o));
    lumo::LumoPktfilFilter* f = lumo::LUMOPktfilFindFilterByName("vm1.eth0.talvor-sfw");
    if (!f) abort();
    lumo::LUMOPktfilReleaseFilter(f);
    std::vector<lumo::pf_rule> rules;
    for (const RuleDesc& s : std::vector<RuleDesc>{
             {.id = 1, .action = lumo::PF_REJECT, .proto = 6, .dport_op = lumo::PF_OP_EQ, .dport = {23}, .quick = 1},
             {.id = 2, .action = lumo::PF_REJECT, .proto = 17, .dport_op = lumo::PF_OP_EQ, .dport = {53}, .quick = 1},
             {.id = 3, .action = lumo::PF_REJECT, .af = lumo::PF_AF_INET6, .proto = 6, .dport_op = lumo::PF_OP_EQ,
              .dport = {23}, .quick = 1},
             {.id = 4, .action = lumo::PF_REJECT, .af = lumo::PF_AF_INET6, .proto = 58, .quick = 1},
             {.id = 5, .action = lumo::PF_REJECT, .proto = 1, .quick = 1},
             {.id = 6, .action = lumo::PF_PUNT, .proto = 17, .dport_op = lumo::PF_OP_EQ, .dport = {5201}, .quick = 1},
             {.id = 7, .action = lumo::PF_PASS, .proto = 6, .keep_state = 1},
             {.id = 8, .action = lumo::PF_PASS, .af = lumo::PF_AF_INET6, .proto = 6, .keep_state = 1},
             {.id = 9, .action = lumo::PF_REJECT, .af = lumo::PF_AF_UNSPEC}}) {
      rules.push_back(MakeRule(s));
    }
    lumo::pfi_kif* kif = lumo::PFKif(static_cast<lumo::pf_filter_glue*>(f->engine));
    if (lumo::testing::CommitRules(kif, rules) != 0) abort();
    lumo::pfioc_floodcfg cfg{-1, -1, 64 * 8, -1, 1, 64, 1, 1, 0};
    if (lumo::pfioctl(kif, nullptr, lumo::DIOCSETFLOODCFG, &cfg, 2, nullptr) != 0) abort();
    lumo::LUMOPktfilSetRuleConfigured(f, 1);
    // Every reject is built, whatever the second.
    f->rejectLimit[0].limit = f->rejectLimit[1].limit = UINT32_MAX;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Filter* filter = new Filter;  // kept: the platform's thread context is gone by exit
  lumo::fuzzing::ForEachFrameRecord(data, size, [](uint8_t ctl, const uint8_t* frame, size_t length) {
    if (!length) return;
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes({frame, length}));
    if (ctl & 1) {
      hxk_PortOutput(filter->port, &l, 1);
    } else {
      hxk_PortInput(filter->port, &l);
    }
  });
  return 0;
}
