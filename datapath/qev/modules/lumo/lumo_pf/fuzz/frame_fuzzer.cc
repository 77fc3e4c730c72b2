// Frames through a filter whose rules keep state for TCP, UDP and ICMP of
// both families, reject one port, log what they drop and translate, behind
// layer-2 rules and spoof protection, with TCP normalized: the layer-2 test
// and its ARP check, the packet entry, the state lookups, TCP tracking and
// normalization, translation, the SYN cache and logging meet outside bytes.
#include <cstring>

#include "fuzz_engine.h"

namespace {

using lumo::testing::MakeRule;
using lumo::testing::RuleDesc;

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* engine = [] {
    lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
    std::vector<lumo::pf_rule> rules;
    for (const RuleDesc& s : std::vector<RuleDesc>{
             {.id = 1, .action = lumo::PF_REJECT, .proto = 6, .dport_op = lumo::PF_OP_EQ, .dport = {23}, .log = 1,
              .quick = 1},
             {.id = 2, .action = lumo::PF_PASS, .proto = 6, .keep_state = 1, .log = 1},
             {.id = 3, .action = lumo::PF_PASS, .proto = 17, .keep_state = 1},
             {.id = 4, .action = lumo::PF_PASS, .proto = 1, .keep_state = 1},
             {.id = 5, .action = lumo::PF_PASS, .af = lumo::PF_AF_INET6, .proto = 6, .keep_state = 1},
             {.id = 6, .action = lumo::PF_PASS, .af = lumo::PF_AF_INET6, .proto = 58, .keep_state = 1},
             {.id = 7, .action = lumo::PF_DROP, .af = lumo::PF_AF_UNSPEC, .log = 1}}) {
      rules.push_back(MakeRule(s));
    }
    // Layer-2 rules in front: LLDP dropped, the rest on to layer 3.
    lumo::pf_rule lldp = MakeRule({.id = 20, .action = lumo::PF_DROP, .af = lumo::PF_AF_LINK, .quick = 1});
    lldp.ethertype = lumo::pf_htons(0x88cc);
    lumo::pf_rule l2pass = MakeRule({.id = 21, .action = lumo::PF_PASS, .af = lumo::PF_AF_LINK, .log = 1});
    if (lumo::testing::CommitRules(e->kif(), rules, true, {lldp, l2pass}) != 0) abort();
    // TCP connections normalized: TTLs, timestamp offsets and PAWS.
    lumo::pf_rule norm = MakeRule({.id = 22, .action = lumo::PF_SCRUB, .proto = 6});
    norm.rule_flag |= lumo::PFRULE_REASSEMBLE_TCP;
    if (lumo::testing::CommitScrub(e->kif(), {norm}) != 0) abort();
    // Spoof protection for the seeds' outbound host (its MAC and both
    // addresses), so that outbound ARP meets the check.
    struct {
      lumo::pfioc_sg_addrs h;
      lumo::pfr_addr a[2];
    } sg{};
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(sg.h.mac, mac, 6);
    sg.h.count = 2;
    sg.h.esize = sizeof(lumo::pfr_addr);
    sg.a[0] = lumo::testing::AddrRec("10.0.0.1");
    sg.a[1] = lumo::testing::AddrRec("2001:db8::1");
    lumo::pfioc_sg_ctl ctl{};
    ctl.enable = 1;
    if (lumo::pfioctl(e->kif(), nullptr, lumo::DIOCSETSPOOFGUARDADDRS, &sg, 2, nullptr) != 0 ||
        lumo::pfioctl(e->kif(), nullptr, lumo::DIOCSETSPOOFGUARDCTL, &ctl, 2, nullptr) != 0) {
      abort();
    }
    // Translation both ways, so that states, ICMP errors and replies of
    // translated connections meet outside bytes too: sources of 10/8 leave
    // from 100.64/16 on ports 1024-1100, inbound 203.0.113/24 goes to 10.1/16.
    static lumo::pf_pooladdr nat_pool, rdr_pool;
    auto pool = [](lumo::pf_pooladdr* pa, uint32_t addr, uint32_t mask) {
      pa->addr.type = lumo::PF_ADDR_ADDRMASK;
      pa->addr.v.a.addr.addr32[0] = lumo::pf_htonl(addr);
      pa->addr.v.a.mask.addr32[0] = lumo::pf_htonl(mask);
    };
    pool(&nat_pool, 0x64400000u, 0xffff0000u);
    pool(&rdr_pool, 0x0a010000u, 0xffff0000u);
    lumo::pf_rule nat = MakeRule({.id = 8, .action = lumo::PF_NAT, .dir = lumo::PF_OUT, .src = "10.0.0.0/8"});
    nat.rpool.opts = lumo::PF_POOL_BITMASK;
    nat.rpool.proxy_port[0] = 1024;
    nat.rpool.proxy_port[1] = 1100;
    nat.rpool.list.first = nat.rpool.list.last = nat.rpool.cur = &nat_pool;
    lumo::pf_rule rdr = MakeRule({.id = 9, .action = lumo::PF_RDR, .dir = lumo::PF_IN, .dst = "203.0.113.0/24"});
    rdr.rpool.opts = lumo::PF_POOL_BITMASK;
    rdr.rpool.list.first = rdr.rpool.list.last = rdr.rpool.cur = &rdr_pool;
    if (!lumo::testing::InstallTranslation(e->kif(), nat, lumo::PF_RULESET_NAT,
                                           lumo::PF_KIF_FLAG_SNAT_RULES_PRESENT) ||
        !lumo::testing::InstallTranslation(e->kif(), rdr, lumo::PF_RULESET_RDR,
                                           lumo::PF_KIF_FLAG_DNAT_RULES_PRESENT)) {
      abort();
    }
    // A SYN cache of two buckets of two, answering and reporting, so that
    // SYNs evict each other within a few frames.
    lumo::pfioc_floodcfg flood{-1, -1, 4, -1, 1, 2, 1, 1, 0};
    if (lumo::pfioctl(e->kif(), nullptr, lumo::DIOCSETFLOODCFG, &flood, 2, nullptr) != 0) abort();
    return e;
  }();
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumo::fuzzing::FuzzEngine* e = Engine();
  e->Frames(data, size);
  e->Reset();
  return 0;
}
