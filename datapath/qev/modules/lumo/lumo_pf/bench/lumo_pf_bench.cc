// The engine's packet paths on one core, each beside the peer it is judged
// against in the same run:
//   Established  packets of 100k (and, warm, 1k) established TCP
//                connections through the filter entry; peer: a bare CRC-32C
//                chained-hash lookup of the same keys in the same order (the
//                ceiling).  PlatformLockPair shows what one of the platform
//                locks costs, of which a packet takes five.
//   EstablishedRules10k the 100k connections with 10k rules loaded before
//                the one they passed; peer: Established.
//   EstablishedNat the same connections source-translated by a bitmask
//                NAT rule (every packet rewritten from its state); peer:
//                Established in the same run.
//   NewTcpStates SYNs that each create a state.
//   FirstPacket  rule evaluation of packets no state knows, at 100, 1k and
//                10k rules of address and port mixes: the index lookup, the
//                whole packet test without state, and the skip-step walk of
//                the same rules (the peer).
//   Commit       a 10k-rule transaction (begin, add, commit) through the
//                in-process dispatcher; CommitBuffered the same with every
//                record copied into a buffer of its own, checked against
//                its length and copied back, as a command arriving on the
//                device is (peer: Commit in the same run).  SharedKeys
//                1k and 10k rules on one port or wildcard; peer: its 1k run.
//   TableRule    first packets through a rule naming a 100k-address table;
//                peer: the same rule with one literal prefix.
//   AttrProfileRule first packets through a rule with a 100-value layer-7
//                profile, each connection's value announced before its
//                first packet; peer: the same rule without the profile,
//                in rounds alternating with it in the same run (the
//                ratio per round).
//   TableRuleNft the same packets sent through nftables' output hook in a
//                namespace the bench makes, once with a 100k-element set and
//                once with the prefix (root only; printed beside, the
//                ratio of the two is what compares).
//   TableReplace a 100k-entry table replaced whole in one table
//                transaction; peer: a bare insert loop of as many entries
//                into a fresh radix tree of the same kind.
//   Reassemble   64 KB UDP datagrams from 1480-byte IPv4 fragments through
//                the normalization; peer: a memcpy of the same bytes
//                fragment by fragment into one buffer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <time.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/spread.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/bench/bench_rules.h"
#include "datapath/qev/modules/lumo/lumo_pf/bench/nft_lab.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "datapath/qev/modules/lumo/lumo_pf/pf_norm.h"
#include "datapath/qev/modules/lumo/lumo_pf/radix.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/reference_walk.h"
#include "hxk/pkt_host.h"
#include "platform/hxk/host.h"

namespace lumo::testing {
namespace {

constexpr uint32_t kFlows = 100000;

struct Setup {
  ozn::testing::TempDir root{"lumo-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  pf_filter_glue* glue = nullptr;

  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;  // nothing expires during a measurement
    // Between 32 and 64 GiB the state tables take 2M entries, room for
    // the 100k connections at their usual load.
    c.machineMemory = 48ull << 30;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    LumoStartParams p;
    p.purgeWorld = false;
    p.heaps[LUMO_HEAP_MODULE].max = 1u << 30;
    p.heaps[LUMO_HEAP_STATE].max = 1u << 30;
    if (LumoStart(p) != HXK_OK) std::abort();
    if (PFRegisterFilter(&glue, "nic-0123456789", nullptr, 1) != HXK_OK) std::abort();
  }
  ~Setup() {
    PFUnregisterFilter(glue);
    LumoStop(false);
    scope.reset();
    host.reset();
  }
  pfi_kif* kif() { return PFKif(glue); }
  void DropStates() {
    rw_wlock(&pf_task_lock);
    pf_drain_states(kif());
    rw_wunlock(&pf_task_lock);
  }
};

Setup* gSetup = nullptr;  // made and torn down in main, while the thread's platform state lives
Setup& S() { return *gSetup; }

// Packets kept for reuse: the entry hands each back on the list, maybe as
// a writable copy of the one it got.
struct PacketPool {
  std::vector<hxk_Pkt*> pkts;
  ~PacketPool() {
    for (hxk_Pkt* p : pkts) hxk_PktRelease(p);
  }
};

uint32_t Send(hxk_Pkt** pkt, int dir, uint8_t no_state = 0) {
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, *pkt);
  lumo_pkt_result result{};
  lumo_flow_record flow{};
  flow.no_state = no_state;
  if (PFFilterPacket(S().glue, &list, dir, 0, &result, 0, &flow) != HXK_OK) std::abort();
  *pkt = hxk_PktListPopFirstPkt(&list);
  return result.disposition;
}

std::vector<pf_rule> PassTcpKeepState() {
  return {MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1}), MakeRule({.id = 2, .action = PF_DROP})};
}

// ---- established connections ------------------------------------------------

Ip FlowIp(uint32_t i, bool reply) {
  Ip ip{.src = Ip4(0x0a000000u + (i >> 6)), .dst = Ip4(0x0ac80000u + (i & 63))};
  if (reply) std::swap(ip.src, ip.dst);
  return ip;
}
uint16_t FlowPort(uint32_t i) { return uint16_t(20000 + i % 40000); }

// Each connection's next segment is written into a packet just taken from
// the ring, as a port would receive it: the frames of all connections lie
// in one array, the packets stay warm.
struct Established {
  static constexpr size_t kFrame = 64;
  uint32_t flows = 0;
  bool nat = false;
  int rules = 0;
  uint32_t frame_len = 0;
  std::vector<uint8_t> frames;  // flows x kFrame
  PacketPool ring;
  std::vector<uint32_t> order;
};

Established* gEstablished = nullptr;

// Sources 10.0.x.y leave as 100.64.x.y: one NAT rule with a bitmask pool,
// installed once in the main ruleset's NAT list and turned on or off by
// the instance's flag.
void UseNat(bool on) {
  static pf_rule* rule = nullptr;
  static pf_pooladdr entry;
  pfi_kif* kif = S().kif();
  if (on && !rule) {
    pf_rule desc;
    memset(&desc, 0, sizeof desc);
    desc.action = PF_NAT;
    desc.direction = PF_OUT;
    desc.rpool.opts = PF_POOL_BITMASK;
    memset(&entry, 0, sizeof entry);
    entry.addr.type = PF_ADDR_ADDRMASK;
    entry.addr.v.a.addr.addr32[0] = pf_htonl(0x64400000u);
    entry.addr.v.a.mask.addr32[0] = pf_htonl(0xffff0000u);
    desc.rpool.list.first = desc.rpool.list.last = &entry;
    desc.rpool.cur = &entry;
    rule = InstallTranslation(kif, desc, PF_RULESET_NAT, 0);
    if (!rule) std::abort();
  }
  rw_wlock(&kif->lock);
  if (on) {
    kif->flags |= PF_KIF_FLAG_SNAT_RULES_PRESENT;
  } else {
    kif->flags &= ~PF_KIF_FLAG_SNAT_RULES_PRESENT;
  }
  rw_wunlock(&kif->lock);
}

// With `rules`, that many rules of MixedRules' kind (none of which the
// connections meet) come before the pass rule.
Established& MakeEstablished(uint32_t flows, bool nat = false, int rules = 0) {
  if (gEstablished && gEstablished->flows == flows && gEstablished->nat == nat && gEstablished->rules == rules)
    return *gEstablished;
  delete gEstablished;
  gEstablished = nullptr;
  S().DropStates();
  std::vector<pf_rule> ruleset;
  if (rules > 0) {
    std::mt19937 rng{uint32_t(rules)};
    ruleset = MixedRules(rules, rng);
    ruleset.pop_back();  // its final drop
  }
  for (pf_rule& r : PassTcpKeepState()) ruleset.push_back(r);
  if (CommitRules(S().kif(), ruleset) != 0) std::abort();
  UseNat(nat);
  auto* e = new Established;
  e->flows = flows;
  e->nat = nat;
  e->rules = rules;
  for (uint32_t i = 0; i < flows; ++i) {
    uint16_t sp = FlowPort(i);
    SendFrame(S().glue, TcpFrame(FlowIp(i, false), Tcp{.sport = sp, .seq = 1000, .flags = TH_SYN}), PF_OUT);
    Ip reply = FlowIp(i, true);
    if (nat) reply.dst = Ip4(0x64400000u + (i >> 6));
    SendFrame(S().glue,
              TcpFrame(reply, Tcp{.sport = 80, .dport = sp, .seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}),
              PF_IN);
    Bytes ack = TcpFrame(FlowIp(i, false), Tcp{.sport = sp, .seq = 1001, .ack = 5001, .flags = TH_ACK});
    if (ack.size() > Established::kFrame) std::abort();
    e->frame_len = uint32_t(ack.size());
    e->frames.insert(e->frames.end(), ack.begin(), ack.end());
    e->frames.resize(size_t(i + 1) * Established::kFrame);
    if (SendFrame(S().glue, ack, PF_OUT).disposition != PF_DISP_PASS) std::abort();
  }
  for (int k = 0; k < 16; ++k) {
    e->ring.pkts.push_back(hxk::net::PacketFromBytes(Bytes(e->frames.begin(), e->frames.begin() + e->frame_len)));
  }
  if (atomic_load(&S().kif()->states) != flows) std::abort();
  e->order.resize(flows);
  std::iota(e->order.begin(), e->order.end(), 0u);
  std::shuffle(e->order.begin(), e->order.end(), std::mt19937(7));
  gEstablished = e;
  return *e;
}

void EstablishedLoop(benchmark::State& state, bool nat, int rules = 0) {
  Established& e = MakeEstablished(uint32_t(state.range(0)), nat, rules);
  size_t i = 0, dropped = 0;
  for (auto _ : state) {
    uint32_t f = e.order[i];
    hxk_Pkt*& pkt = e.ring.pkts[i & 15];
    if (++i == e.flows) i = 0;
    memcpy(hxk_PktFrameMappedPointerGet(pkt), &e.frames[size_t(f) * Established::kFrame], e.frame_len);
    dropped += Send(&pkt, PF_OUT) != PF_DISP_PASS;
  }
  state.counters["dropped"] = double(dropped);
  state.SetItemsProcessed(state.iterations());
}
void BM_Established(benchmark::State& state) { EstablishedLoop(state, false); }
BENCHMARK(BM_Established)->Arg(kFlows)->Arg(1000)->MinTime(2.0);
void BM_EstablishedNat(benchmark::State& state) { EstablishedLoop(state, true); }
BENCHMARK(BM_EstablishedNat)->Arg(kFlows)->Arg(1000)->MinTime(2.0);

// The ceiling: the state key of each connection in a chained table of the
// engine's bucket count, hashed with the same CRC-32C.
struct FlowKey {
  pf_addr addr[2];
  uint16_t port[2];
  uint8_t af;
  uint8_t proto;
};
struct KeyNode {
  FlowKey key;
  KeyNode* next;
};

void BM_EstablishedPeerHashLookup(benchmark::State& state) {
  Established& e = MakeEstablished(kFlows);
  const uint32_t buckets = pf_get_hash_table_size(PF_HASH_LANEXT) / 4;
  std::vector<KeyNode*> table(buckets, nullptr);
  std::vector<std::unique_ptr<KeyNode>> nodes;
  std::vector<FlowKey> keys(kFlows);
  for (uint32_t i = 0; i < kFlows; ++i) {
    FlowKey& k = keys[i];
    memset(&k, 0, sizeof k);
    Ip ip = FlowIp(i, false);
    k.addr[0] = Addr(ip.src);
    k.addr[1] = Addr(ip.dst);
    k.port[0] = pf_htons(FlowPort(i));
    k.port[1] = pf_htons(80);
    k.af = PF_AF_INET;
    k.proto = 6;
    auto n = std::make_unique<KeyNode>(KeyNode{k, nullptr});
    uint32_t b = pf_hash_bytes(&k, sizeof k) & (buckets - 1);
    n->next = table[b];
    table[b] = n.get();
    nodes.push_back(std::move(n));
  }
  size_t i = 0, missed = 0;
  for (auto _ : state) {
    const FlowKey& k = keys[e.order[i]];
    if (++i == kFlows) i = 0;
    KeyNode* n = table[pf_hash_bytes(&k, sizeof k) & (buckets - 1)];
    while (n && memcmp(&n->key, &k, sizeof k) != 0) n = n->next;
    benchmark::DoNotOptimize(n);
    missed += n == nullptr;
  }
  state.counters["missed"] = double(missed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EstablishedPeerHashLookup)->MinTime(2.0);
// The same connections with 10k rules loaded; peer: Established.
void BM_EstablishedRules10k(benchmark::State& state) { EstablishedLoop(state, false, 10000); }
BENCHMARK(BM_EstablishedRules10k)->Arg(kFlows)->MinTime(2.0);

// What the engine's mutex costs: one lock and unlock of an uncontended one
// (the platform's lock with lock checks, its own word without).  A
// state-table packet takes five.
void BM_PlatformLockPair(benchmark::State& state) {
  mtx m;
  if (mtx_init(&m, "pf state list lock", nullptr, 0) != 0) std::abort();
  for (auto _ : state) {
    mtx_lock(&m);
    mtx_unlock(&m);
  }
  mtx_destroy(&m);
}
BENCHMARK(BM_PlatformLockPair);

// ---- new connections ---------------------------------------------------------

void BM_NewTcpStates(benchmark::State& state) {
  if (gEstablished) {
    delete gEstablished;
    gEstablished = nullptr;
  }
  S().DropStates();
  if (CommitRules(S().kif(), PassTcpKeepState()) != 0) std::abort();
  constexpr uint32_t kBatch = 200000;
  constexpr size_t kFrame = 64;
  std::vector<uint8_t> frames;
  uint32_t frame_len = 0;
  for (uint32_t i = 0; i < kBatch; ++i) {
    Ip ip{.src = Ip4(0x0b000000u + (i >> 6)), .dst = Ip4(0x0ac80000u + (i & 63))};
    Bytes f = TcpFrame(ip, Tcp{.sport = FlowPort(i), .flags = TH_SYN});
    frame_len = uint32_t(f.size());
    frames.insert(frames.end(), f.begin(), f.end());
    frames.resize(size_t(i + 1) * kFrame);
  }
  PacketPool ring;
  for (int k = 0; k < 16; ++k) ring.pkts.push_back(hxk::net::PacketFromBytes(Bytes(frames.begin(), frames.begin() + frame_len)));
  uint32_t i = 0;
  size_t dropped = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      S().DropStates();
      i = 0;
      state.ResumeTiming();
    }
    hxk_Pkt*& pkt = ring.pkts[i & 15];
    memcpy(hxk_PktFrameMappedPointerGet(pkt), &frames[size_t(i) * kFrame], frame_len);
    ++i;
    dropped += Send(&pkt, PF_OUT) != PF_DISP_PASS;
  }
  state.counters["dropped"] = double(dropped);
  state.SetItemsProcessed(state.iterations());
  S().DropStates();
}
BENCHMARK(BM_NewTcpStates)->MinTime(2.0);

// ---- first packets -----------------------------------------------------------


// Half the packets aim at a rule's destination and port, the rest at
// nothing in particular.
std::vector<PacketDesc> MixedPackets(const std::vector<pf_rule>& rules, std::mt19937& rng, size_t n) {
  std::vector<PacketDesc> out(n);
  for (PacketDesc& p : out) {
    const pf_rule& r = rules[rng() % (rules.size() - 1)];
    bool aimed = rng() % 2;
    uint8_t proto = aimed ? r.proto : (rng() % 2 ? 6 : 17);
    p.src = Addr(Ip4(0x0a000000u + rng() % (4096 * 256)));
    p.dst = aimed ? r.dst.addr.v.a.addr : Addr(Ip4(0xac100000u + rng() % (4096 * 256)));
    if (aimed && r.dst.addr.v.a.mask.addr32[0] != 0xffffffffu) p.dst.addr32[0] |= pf_htonl(1 + rng() % 254);
    p.sport = pf_htons(uint16_t(1024 + rng() % 60000));
    p.dport = aimed ? (r.dst.port_op == PF_OP_EQ ? r.dst.port[0] : pf_htons(uint16_t(pf_ntohs(r.dst.port[0]) + 5)))
                    : pf_htons(uint16_t(rng() % 65536));
    FillDesc(&p, PF_AF_INET, proto, PF_OUT);
  }
  return out;
}

struct Rulesets {
  int loaded = 0;
  std::vector<pf_rule> rules;
  std::vector<PacketDesc> packets;
};
Rulesets gRulesets;

Rulesets& LoadMixed(int count) {
  if (gRulesets.loaded != count) {
    S().DropStates();
    std::mt19937 rng{uint32_t(count)};
    gRulesets.rules = MixedRules(count, rng);
    if (CommitRules(S().kif(), gRulesets.rules) != 0) std::abort();
    gRulesets.packets = MixedPackets(gRulesets.rules, rng, 4096);
    gRulesets.loaded = count;
  }
  return gRulesets;
}

pf_ruleset* L3() { return pf_find_ruleset(S().kif(), kL3Anchor); }

void BM_FirstPacketIndexLookup(benchmark::State& state) {
  Rulesets& rs = LoadMixed(int(state.range(0)));
  pfi_kif* kif = S().kif();
  pf_ruleset* l3 = L3();
  pf_policy_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.stored = pf_alloc_rlist();
  size_t i = 0;
  for (auto _ : state) {
    PacketDesc& p = rs.packets[i++ & 4095];
    ctx.rs_mask = 1u << PF_RULESET_FILTER;
    memset(ctx.results, 0, sizeof ctx.results);
    rw_rlock(&kif->lock);
    rw_rlock(&pf_task_lock);
    pfp_policy_lookup(kif, &ctx, l3, &p.pd, p.sport, p.dport, PF_OUT, nullptr, nullptr, nullptr);
    rw_runlock(&pf_task_lock);
    rw_runlock(&kif->lock);
    pf_empty_rlist(ctx.stored);
    benchmark::DoNotOptimize(ctx.results[PF_RULESET_FILTER].rule);
  }
  pf_free_rlist(ctx.stored);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstPacketIndexLookup)->Arg(100)->Arg(1000)->Arg(10000);

void BM_FirstPacketWalk(benchmark::State& state) {
  Rulesets& rs = LoadMixed(int(state.range(0)));
  pfi_kif* kif = S().kif();
  pf_ruleset* l3 = L3();
  size_t i = 0;
  for (auto _ : state) {
    PacketDesc& p = rs.packets[i++ & 4095];
    rw_rlock(&kif->lock);
    rw_rlock(&pf_task_lock);
    pf_rule* r = ReferenceWalk(kif, l3, &p.pd, p.sport, p.dport, PF_OUT);
    rw_runlock(&pf_task_lock);
    rw_runlock(&kif->lock);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstPacketWalk)->Arg(100)->Arg(1000)->Arg(10000);

// The whole packet test of a first packet: entry, rule evaluation and the
// verdict, without creating the state.
void BM_FirstPacketTest(benchmark::State& state) {
  Rulesets& rs = LoadMixed(int(state.range(0)));
  PacketPool pool;
  for (size_t k = 0; k < 4096; ++k) {
    const PacketDesc& p = rs.packets[k];
    char src[16], dst[16];
    inet_ntop(AF_INET, &p.src, src, sizeof src);
    inet_ntop(AF_INET, &p.dst, dst, sizeof dst);
    Ip ip{.src = src, .dst = dst};
    Bytes f = p.pd.proto == 6
                  ? TcpFrame(ip, Tcp{.sport = pf_ntohs(p.sport), .dport = pf_ntohs(p.dport), .flags = TH_SYN})
                  : UdpFrame(ip, pf_ntohs(p.sport), pf_ntohs(p.dport), Bytes(16, 'u'));
    pool.pkts.push_back(hxk::net::PacketFromBytes(f));
  }
  size_t i = 0, passed = 0;
  for (auto _ : state) passed += Send(&pool.pkts[i++ & 4095], PF_OUT, 1) == PF_DISP_PASS;
  state.counters["passed"] = benchmark::Counter(double(passed) / double(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstPacketTest)->Arg(100)->Arg(1000)->Arg(10000);

// ---- commit --------------------------------------------------------------------

void BM_Commit10kRules(benchmark::State& state) {
  S().DropStates();
  gRulesets.loaded = 0;
  std::mt19937 rng(10000);
  std::vector<pf_rule> rules = MixedRules(10000, rng);
  for (auto _ : state) {
    if (CommitRules(S().kif(), rules) != 0) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_Commit10kRules)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Commit10kRulesBuffered(benchmark::State& state) {
  S().DropStates();
  gRulesets.loaded = 0;
  std::mt19937 rng(10000);
  std::vector<pf_rule> rules = MixedRules(10000, rng);
  pfi_kif* kif = S().kif();
  std::vector<uint8_t> buf;
  CommandFn ioctl = [&](uint32_t cmd, void* addr) {
    size_t len = pf_cmd_record_size(cmd);
    if (cmd == DIOCXBEGIN || cmd == DIOCXCOMMIT || cmd == DIOCXROLLBACK) {
      len += size_t(static_cast<pfioc_trans*>(addr)->size) * sizeof(pfioc_trans_e);
    }
    buf.assign(static_cast<uint8_t*>(addr), static_cast<uint8_t*>(addr) + len);
    int err = pfioctl_buf(kif, cmd, buf.data(), buf.size(), 2);
    if (!err) memcpy(addr, buf.data(), len);
    return err;
  };
  for (auto _ : state) {
    if (CommitRulesVia(ioctl, kif, rules) != 0) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_Commit10kRulesBuffered)->Unit(benchmark::kMillisecond)->Iterations(5);

// Rules that all share one destination port or are wildcards, the lists the
// index appends to: the time per rule stays the same from 1k to 10k rules.
void BM_CommitSharedKeys(benchmark::State& state) {
  S().DropStates();
  gRulesets.loaded = 0;
  std::vector<pf_rule> rules;
  for (uint32_t i = 0; i < uint32_t(state.range(0)); ++i) {
    RuleDesc d{.id = 1 + i, .action = PF_PASS};
    if (i % 2) {
      d.proto = 6;
      d.dport_op = PF_OP_EQ;
      d.dport[0] = 443;
    }
    rules.push_back(MakeRule(d));
  }
  for (auto _ : state) {
    if (CommitRules(S().kif(), rules) != 0) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CommitSharedKeys)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- address tables ------------------------------------------------------------

constexpr uint32_t kTableSize = 100000;

// 100k distinct host addresses in 10.0.0.0/8, from a seed.
std::vector<uint32_t> TableHosts(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v;
  v.reserve(kTableSize);
  std::vector<bool> used(1u << 24);
  while (v.size() < kTableSize) {
    uint32_t low = rng() & 0xffffff;
    if (used[low]) continue;
    used[low] = true;
    v.push_back(0x0a000000u | low);
  }
  return v;
}

std::vector<pfr_addr> TableRecords(const std::vector<uint32_t>& hosts) {
  std::vector<pfr_addr> out(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    memset(&out[i], 0, sizeof out[i]);
    out[i].pfra_af = PF_AF_INET;
    out[i].pfra_net = 32;
    uint32_t be = pf_htonl(hosts[i]);
    memcpy(out[i].pfra_u.raw, &be, 4);
  }
  return out;
}

// Arg 0: a literal 10.0.0.0/8 source; arg 1: a table of 100k hosts.  The
// packets come from hosts of the table either way.
void BM_TableRule(benchmark::State& state) {
  S().DropStates();
  gRulesets.loaded = 0;
  std::vector<uint32_t> hosts = TableHosts(1);
  bool table = state.range(0) == 1;
  if (table && ReplaceTable(S().kif(), "big", TableRecords(hosts), "", PFR_TFLAG_PERSIST) != 0) std::abort();
  std::vector<pf_rule> rules = {MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .src = table ? "<big>" : "10.0.0.0/8"}),
                                MakeRule({.id = 2, .action = PF_DROP})};
  if (CommitRules(S().kif(), rules) != 0) std::abort();
  PacketPool pool;
  std::mt19937 rng(2);
  for (size_t k = 0; k < 4096; ++k) {
    Ip ip{.src = Ip4(hosts[rng() % hosts.size()]), .dst = "192.0.2.1"};
    pool.pkts.push_back(hxk::net::PacketFromBytes(TcpFrame(ip, Tcp{.sport = uint16_t(1000 + k), .flags = TH_SYN})));
  }
  size_t i = 0, passed = 0;
  for (auto _ : state) passed += Send(&pool.pkts[i++ & 4095], PF_OUT, 1) == PF_DISP_PASS;
  state.counters["passed"] = benchmark::Counter(double(passed) / double(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  if (CommitRules(S().kif(), PassTcpKeepState()) != 0) std::abort();
  if (table) {
    pfioc_table io;
    memset(&io, 0, sizeof io);
    io.pfrio_flags = PFR_FLAG_ALLRSETS;
    if (TableCommand(S().kif(), DIOCRCLRTABLES, &io) != 0) std::abort();
  }
}
BENCHMARK(BM_TableRule)->Arg(0)->Arg(1)->MinTime(2.0);

// ---- attribute profiles -----------------------------------------------------------

constexpr uint32_t kProfileValues = 100;
constexpr uint16_t kProfilePackets = 4096;
constexpr int kProfileRounds = 20;
constexpr uint32_t kProfileRoundPackets = 1u << 16;

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct ProfileArm {
  bool profile = false;
  const char* src = nullptr;  // the arms' connections differ, so only the profile's are announced
  PacketPool pool;
  size_t passed = 0;
};

// One round of an arm: its rule committed, for the profile arm every
// connection announced with one of the values (and gone again after), one
// untimed pass over the packets, then the timed first packets; nanoseconds
// of thread CPU per packet.
double ProfileRound(ProfileArm& arm, const std::vector<Bytes>& values) {
  pf_rule rule = MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .src = "10.0.0.0/8"});
  if (arm.profile) {
    rule.attr_flags = PF_ATTR_L7;
    hxk_Strlcpy(rule.profile[1].name, "procs", sizeof rule.profile[1].name);
  }
  if (CommitRules(S().kif(), {rule, MakeRule({.id = 2, .action = PF_DROP})}) != 0) std::abort();
  for (uint16_t k = 0; arm.profile && k < kProfilePackets; ++k) {
    StateAttrRequest req = TupleAttrRequest(arm.src, uint16_t(1000 + k), "192.0.2.1", 80, values[k % kProfileValues]);
    if (SetStateAttr(S().kif(), req) != 0) std::abort();
  }
  for (hxk_Pkt*& pkt : arm.pool.pkts) Send(&pkt, PF_OUT, 1);
  double t0 = ThreadSeconds();
  size_t passed = 0;
  for (uint32_t i = 0; i < kProfileRoundPackets; ++i) {
    passed += Send(&arm.pool.pkts[i & (kProfilePackets - 1)], PF_OUT, 1) == PF_DISP_PASS;
  }
  double ns = (ThreadSeconds() - t0) * 1e9 / kProfileRoundPackets;
  arm.passed += passed;
  pfa_purge_expired_attr_conn(S().kif(), 1);
  return ns;
}

// The plain rule passing TCP from 10.0.0.0/8 against the same rule with a
// layer-7 profile of 100 process hashes, each connection of the profile
// arm announced beforehand with one of them; first packets either way.
// The arms run in one process round by round, the order alternating, so
// that drift in the machine's load falls on both: the ratio is per round.
void BM_AttrProfileRule(benchmark::State& state) {
  S().DropStates();
  gRulesets.loaded = 0;
  std::vector<Bytes> values;
  for (uint32_t v = 0; v < kProfileValues; ++v) values.push_back(NumberValue(10, PFA_VALUE_UINT, 1000 + v));
  std::vector<pfr_addr> addrs;
  for (Bytes& v : values) addrs.push_back(SidAddr(v));
  if (ReplaceTable(S().kif(), "procs", addrs, "", PFR_TFLAG_PERSIST) != 0) std::abort();
  ProfileArm plain, profile;
  plain.src = "10.0.0.2";
  profile.src = "10.0.0.1";
  profile.profile = true;
  for (ProfileArm* arm : {&plain, &profile}) {
    for (uint16_t k = 0; k < kProfilePackets; ++k) {
      Ip ip{.src = arm->src, .dst = "192.0.2.1"};
      Tcp tcp{.sport = uint16_t(1000 + k), .flags = TH_SYN};
      arm->pool.pkts.push_back(hxk::net::PacketFromBytes(TcpFrame(ip, tcp)));
    }
  }
  std::vector<double> plain_ns, profile_ns, ratio;
  for (auto _ : state) {
    for (int r = 0; r < kProfileRounds; ++r) {
      double a, b;
      if (r % 2) {
        b = ProfileRound(profile, values);
        a = ProfileRound(plain, values);
      } else {
        a = ProfileRound(plain, values);
        b = ProfileRound(profile, values);
      }
      plain_ns.push_back(a);
      profile_ns.push_back(b);
      ratio.push_back(b / a);
    }
  }
  ozn::testing::Spread x = ozn::testing::SpreadOf(plain_ns), y = ozn::testing::SpreadOf(profile_ns),
                       z = ozn::testing::SpreadOf(ratio);
  ozn::testing::PrintSpread("AttrProfileRule plain", x, "ns/packet");
  ozn::testing::PrintSpread("AttrProfileRule profile", y, "ns/packet");
  ozn::testing::PrintSpread("AttrProfileRule ratio profile/plain", z, "");
  state.counters["plain_ns"] = x.median;
  state.counters["profile_ns"] = y.median;
  state.counters["ratio_min"] = z.min;
  state.counters["ratio_median"] = z.median;
  state.counters["ratio_max"] = z.max;
  double total = double(state.iterations()) * kProfileRounds * kProfileRoundPackets;
  state.counters["passed"] = double(plain.passed + profile.passed) / (2 * total);
  if (CommitRules(S().kif(), PassTcpKeepState()) != 0) std::abort();
  pfioc_table io;
  memset(&io, 0, sizeof io);
  io.pfrio_flags = PFR_FLAG_ALLRSETS;
  if (TableCommand(S().kif(), DIOCRCLRTABLES, &io) != 0) std::abort();
}
BENCHMARK(BM_AttrProfileRule)->Iterations(1)->Unit(benchmark::kMillisecond);

// nftables on the same traffic: the lab's veth carries the SYNs, sent raw;
// the output hook's rule names the 100k hosts as a set (arg 1) or the
// prefix (arg 0).
bool LoadTableRules(NftLab* lab, const std::vector<uint32_t>& hosts, bool set) {
  std::string text = "flush ruleset\ntable ip bench {\n";
  if (set) {
    text += "  set big {\n    type ipv4_addr\n    elements = { ";
    for (size_t i = 0; i < hosts.size(); ++i) text += (i ? ", " : "") + Ip4(hosts[i]);
    text += " }\n  }\n";
  }
  text += "  chain out {\n    type filter hook output priority 0; policy accept;\n";
  text += std::string("    ip protocol tcp ip saddr ") + (set ? "@big" : "10.0.0.0/8") + " counter drop\n  }\n}\n";
  return lab->LoadRuleset("bench.nft", text);
}

NftLab* gNftLab = nullptr;  // made by the first run, gone at exit

void BM_TableRuleNft(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  static std::string why;
  if (!gNftLab && why.empty()) {
    auto made = std::make_unique<NftLab>();
    if (made->Open(&why)) gNftLab = made.release();
  }
  NftLab* lab = gNftLab;
  if (!lab) {
    state.SkipWithError(("no namespace: " + why).c_str());
    return;
  }
  std::vector<uint32_t> hosts = TableHosts(1);
  if (!LoadTableRules(lab, hosts, state.range(0) == 1)) {
    state.SkipWithError("nft would not load the rules");
    return;
  }
  std::vector<Bytes> pkts;
  std::mt19937 rng(2);
  for (size_t k = 0; k < 4096; ++k) {
    Ip ip{.src = Ip4(hosts[rng() % hosts.size()]), .dst = "192.0.2.1"};
    Bytes f = TcpFrame(ip, Tcp{.sport = uint16_t(1000 + k), .flags = TH_SYN});
    pkts.emplace_back(f.begin() + 14, f.end());
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0xc0000201);
  size_t i = 0, failed = 0;
  for (auto _ : state) {
    const Bytes& p = pkts[i++ & 4095];
    failed += ::sendto(lab->fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0;
  }
  // Every packet met the rule: the drop answers EPERM.
  state.counters["dropped"] = benchmark::Counter(double(failed) / double(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableRuleNft)->Arg(0)->Arg(1)->MinTime(2.0);

// ---- nftables with conntrack ---------------------------------------------------

// The reference for Established and NewTcpStates: the same connections
// through nftables' output hook with connection tracking, in a namespace
// like TableRuleNft's. Arg 0 runs the frames without any ruleset (no tracking: the
// raw send alone), arg 1 under a ruleset that accepts tracked connections
// first and new TCP ones after a 10k-element drop set of addresses and
// ports; the difference of the two is the reference's cost per frame.
// Replies come in on the veth's other end, where the input hook drops
// them once tracking has seen them, so the stack answers nothing.

// Connection i: 192.0.2.2 to 198.18.0.0/15 (routed out of v0), port 80.
Ip LabFlowIp(uint32_t i, bool reply) {
  Ip ip{.src = "192.0.2.2", .dst = Ip4(0xc6120000u + (i >> 4))};
  if (reply) std::swap(ip.src, ip.dst);
  return ip;
}
uint16_t LabFlowPort(uint32_t i) { return uint16_t(20000 + (i & 15)); }

ConntrackLab* OpenConntrackLab(benchmark::State& state) {
  static ConntrackLab lab;
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for a network namespace");
    return nullptr;
  }
  std::string why;
  if (!lab.Open(&why)) {
    state.SkipWithError(("no namespace: " + why).c_str());
    lab.Close();
    return nullptr;
  }
  return &lab;
}

bool LoadConntrackRules(NftLab* lab, bool on) {
  std::string text = "flush ruleset\n";
  if (on) {
    text += "table ip bench {\n  set blocked {\n    type ipv4_addr . inet_service\n    elements = { ";
    std::mt19937 rng(5);
    for (int i = 0; i < 10000; ++i)
      text += (i ? ", " : "") + Ip4(0xac100000u + rng() % (4096 * 256)) + " . " + std::to_string(1 + rng() % 65535);
    text += " }\n  }\n";
    text += "  chain out {\n    type filter hook output priority 0; policy drop;\n";
    text += "    ct state established,related accept\n";
    text += "    ip daddr . tcp dport @blocked drop\n";
    text += "    tcp flags & (syn | ack) == syn ct state new accept\n  }\n";
    text += "  chain in {\n    type filter hook input priority 0; policy accept;\n";
    text += "    ip saddr 198.18.0.0/15 drop\n  }\n}\n";
  }
  return lab->LoadRuleset("conntrack.nft", text);
}

void BM_EstablishedNft(benchmark::State& state) {
  ConntrackLab* ct = OpenConntrackLab(state);
  if (!ct) return;
  const bool on = state.range(0) == 1;
  if (!LoadConntrackRules(ct->lab.get(), on)) {
    state.SkipWithError("nft would not load the rules");
    return;
  }
  std::vector<Bytes> acks(kFlows);
  for (uint32_t i = 0; on && i < kFlows; ++i) {
    uint16_t sp = LabFlowPort(i);
    Bytes syn = TcpFrame(LabFlowIp(i, false), Tcp{.sport = sp, .seq = 1000, .flags = TH_SYN});
    SendIp(ct->lab.get(), Bytes(syn.begin() + 14, syn.end()));
    Bytes reply = TcpFrame(LabFlowIp(i, true),
                           Tcp{.sport = 80, .dport = sp, .seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK});
    std::memcpy(reply.data(), ct->v0mac, 6);
    if (::send(ct->inject, reply.data(), reply.size(), 0) < 0) {
      state.SkipWithError("reply not injected");
      return;
    }
  }
  for (uint32_t i = 0; i < kFlows; ++i) {
    Bytes f = TcpFrame(LabFlowIp(i, false), Tcp{.sport = LabFlowPort(i), .seq = 1001, .ack = 5001, .flags = TH_ACK});
    acks[i].assign(f.begin() + 14, f.end());
  }
  std::vector<uint32_t> order(kFlows);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  size_t i = 0, failed = 0;
  for (auto _ : state) {
    failed += !SendIp(ct->lab.get(), acks[order[i]]);
    if (++i == kFlows) i = 0;
  }
  // Every frame belongs to a tracked connection: none is refused.
  state.counters["refused"] = benchmark::Counter(double(failed) / double(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EstablishedNft)->Arg(0)->Arg(1)->MinTime(2.0);

// SYNs of connections nobody tracks yet, 200k before a new namespace
// empties the table.
void BM_NewTcpNft(benchmark::State& state) {
  ConntrackLab* ct = OpenConntrackLab(state);
  if (!ct) return;
  const bool on = state.range(0) == 1;
  constexpr uint32_t kBatch = 200000;
  std::vector<Bytes> syns(kBatch);
  for (uint32_t i = 0; i < kBatch; ++i) {
    Bytes f = TcpFrame(LabFlowIp(i, false), Tcp{.sport = LabFlowPort(i), .flags = TH_SYN});
    syns[i].assign(f.begin() + 14, f.end());
  }
  if (!LoadConntrackRules(ct->lab.get(), on)) {
    state.SkipWithError("nft would not load the rules");
    return;
  }
  uint32_t i = 0;
  size_t failed = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      std::string why;
      if (!ct->Open(&why) || !LoadConntrackRules(ct->lab.get(), on)) std::abort();
      i = 0;
      state.ResumeTiming();
    }
    failed += !SendIp(ct->lab.get(), syns[i++]);
  }
  state.counters["refused"] = benchmark::Counter(double(failed) / double(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewTcpNft)->Arg(0)->Arg(1)->MinTime(2.0);

// Every iteration replaces all 100k entries by another 100k.
void BM_TableReplace100k(benchmark::State& state) {
  S().DropStates();
  std::vector<pfr_addr> sets[2] = {TableRecords(TableHosts(3)), TableRecords(TableHosts(4))};
  if (ReplaceTable(S().kif(), "big", sets[1], "", PFR_TFLAG_PERSIST) != 0) std::abort();
  int n = 0;
  for (auto _ : state) {
    if (ReplaceTable(S().kif(), "big", sets[n++ & 1], "", PFR_TFLAG_PERSIST) != 0) state.SkipWithError("replace failed");
  }
  state.SetItemsProcessed(state.iterations() * kTableSize);
  pfioc_table io;
  memset(&io, 0, sizeof io);
  io.pfrio_flags = PFR_FLAG_ALLRSETS;
  pfr_clr_persist_flags(S().kif());
  if (TableCommand(S().kif(), DIOCRCLRTABLES, &io) != 0) std::abort();
}
BENCHMARK(BM_TableReplace100k)->Unit(benchmark::kMillisecond)->Iterations(10);

// The peer: the same number of host keys added to a fresh radix tree.
void BM_TableReplacePeerRadixInsert(benchmark::State& state) {
  std::vector<uint32_t> hosts = TableHosts(3);
  struct Node {
    radix_node rn[2];
    uint8_t key[28];
  };
  std::vector<Node> nodes(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    memset(nodes[i].key, 0, sizeof nodes[i].key);
    nodes[i].key[0] = 16;
    nodes[i].key[1] = PF_AF_INET;
    uint32_t be = pf_htonl(hosts[i]);
    memcpy(nodes[i].key + 4, &be, 4);
  }
  for (auto _ : state) {
    radix_node_head* head = nullptr;
    if (!rn_inithead(&head, 32)) std::abort();
    for (Node& n : nodes) {
      memset(n.rn, 0, sizeof n.rn);
      if (!rn_addroute(n.key, nullptr, head, n.rn)) std::abort();
    }
    state.PauseTiming();
    for (Node& n : nodes) rn_delete(n.key, nullptr, head);
    rn_freehead(&head);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTableSize);
}
BENCHMARK(BM_TableReplacePeerRadixInsert)->Unit(benchmark::kMillisecond)->Iterations(10);

// A UDP datagram of 65000 payload bytes: 44 fragments of 1480 and one of 880.
std::vector<std::vector<uint8_t>> Fragments64k() {
  constexpr uint32_t kPayload = 65000, kStep = 1480;
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t off = 0; off < kPayload; off += kStep) {
    uint32_t len = std::min(kStep, kPayload - off);
    std::vector<uint8_t> f(20 + len);
    f[0] = 0x45;
    f[2] = uint8_t((20 + len) >> 8);
    f[3] = uint8_t(20 + len);
    f[4] = 0x12;
    uint16_t field = uint16_t((off + len < kPayload ? IP_MF : 0) | off / 8);
    f[6] = uint8_t(field >> 8);
    f[7] = uint8_t(field);
    f[8] = 64;
    f[9] = 17;
    f[12] = 10, f[15] = 1, f[16] = 192, f[18] = 2, f[19] = 7;
    for (uint32_t i = 0; i < len; ++i) f[20 + i] = uint8_t(off + i);
    if (off == 0) {  // the UDP length, as a sender's first fragment carries it
      f[24] = uint8_t(kPayload >> 8);
      f[25] = uint8_t(kPayload);
    }
    out.push_back(std::move(f));
  }
  return out;
}

void BM_Reassemble64k(benchmark::State& state) {
  auto frags = Fragments64k();
  std::vector<mbuf*> bufs;
  for (auto& f : frags) bufs.push_back(pf_copy_mbuf(f.data(), uint32_t(f.size())));
  pfi_kif* kif = S().kif();
  for (auto _ : state) {
    mbuf* whole = nullptr;
    rw_rlock(&kif->lock);
    for (mbuf* b : bufs) {
      mbuf* m = b;
      uint16_t reason = 0;
      pf_normalize_ip(&m, PF_IN, kif, &reason, nullptr);
      if (m && m != b) whole = m;
    }
    rw_runlock(&kif->lock);
    if (!whole || whole->m_pkthdr_len != 65020) state.SkipWithError("no datagram");
    benchmark::DoNotOptimize(whole->m_data[65019]);
    pf_free_copy_mbuf(whole);
  }
  for (mbuf* b : bufs) pf_free_copy_mbuf(b);
  state.SetBytesProcessed(int64_t(state.iterations()) * 65000);
}
BENCHMARK(BM_Reassemble64k);

void BM_ReassemblePeerMemcpy(benchmark::State& state) {
  auto frags = Fragments64k();
  std::vector<uint8_t> whole(65020);
  for (auto _ : state) {
    size_t at = 20;
    for (auto& f : frags) {
      memcpy(whole.data() + at, f.data() + 20, f.size() - 20);
      at += f.size() - 20;
    }
    benchmark::DoNotOptimize(whole.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 65000);
}
BENCHMARK(BM_ReassemblePeerMemcpy);

}  // namespace
}  // namespace lumo::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  hxk::net::SetDebugMode(false);  // no hashing of shared buffers
  lumo::testing::gSetup = new lumo::testing::Setup;
  benchmark::RunSpecifiedBenchmarks();
  delete lumo::testing::gEstablished;
  delete lumo::testing::gNftLab;
  delete lumo::testing::gSetup;
  benchmark::Shutdown();
  return 0;
}
