// A filter's saved state: the blob one filter writes and another takes, the
// blobs refused, the slow path's part of it, and the live-upgrade client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hxk/chardev.h"
#include "hxk/event.h"
#include "hxk/pkt_host.h"
#include "hxk/pktfil_host.h"
#include "hxk/port_host.h"
#include "pktfil/lumo_pktfil.h"
#include "lumo_init.h"
#include "lumo_pf/pf_export.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_pf/tests/engine_support.h"
#include "platform/hxktest/host_fixture.h"
#include "rtm_client.h"

namespace lumo::testing {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";

// The engine's part as a test solution keeps it: what each filter exports,
// and what it was given.
struct EngineState {
  std::map<void*, Bytes> state;
  std::map<void*, int> imports;
  bool failExport = false;
};
EngineState gEngine;

HXK_ReturnStatus TestLen(void* engine, uint32_t* len) {
  *len = uint32_t(gEngine.state[engine].size());
  return HXK_OK;
}
HXK_ReturnStatus TestExport(void* engine, void* buf, uint32_t* len) {
  const Bytes& b = gEngine.state[engine];
  if (gEngine.failExport || *len < b.size()) return HXK_FAILURE;
  if (!b.empty()) std::memcpy(buf, b.data(), b.size());
  *len = uint32_t(b.size());
  return HXK_OK;
}
HXK_ReturnStatus TestImport(void* engine, const void* buf, uint32_t len) {
  auto* p = static_cast<const uint8_t*>(buf);
  gEngine.state[engine].assign(p, p + len);
  ++gEngine.imports[engine];
  return HXK_OK;
}

// A slow path of the firewall agent that hands out and takes back state.
struct StateSlowPath {
  Bytes saved;
  std::vector<Bytes> restored;
  HXK_ReturnStatus Register(hxk_PktfilSlowPathID id) {
    hxk::net::PktfilSlowPathPeer peer;
    peer.faults = [](hxk_PortID, hxk_PktList*, uint32_t) { return HXK_FAILURE; };
    peer.saveState = [this](hxk_PortID, Bytes* out) {
      *out = saved;
      return HXK_OK;
    };
    peer.restoreState = [this](hxk_PortID, const uint8_t* d, uint32_t n) {
      restored.emplace_back(d, d + n);
      return HXK_OK;
    };
    return hxk::net::PktfilSlowPathRegisterPeer(kLumoAgentFirewall, id, std::move(peer));
  }
};

class SavedStateFixture : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& config) override { config.buildType = "DEBUG"; }
  void SetUp() override {
    HostFixture::SetUp();
    hxk::Host::Scope scope(host());
    gEngine = EngineState{};
    // The live-upgrade module's event, as the host that runs it has it.
    HXK_ReturnStatus reg = hxk_NetEventRegister(RTM_CLIENT_EVENT);
    ASSERT_TRUE(reg == HXK_OK || reg == HXK_EXISTS);
    LumoStartParams p;
    p.purgeWorld = false;
    p.device = WithDevice();
    p.liveUpgrade = LiveUpgrade();
    ASSERT_EQ(LumoStart(p), HXK_OK);
    started_ = true;
    hxk::net::PortsetOptions ps;
    ps.name = "vs0";
    ps.gnsId = "ds-0";
    ps_ = hxk::net::Switch::Get().CreatePortset(ps, [this](hxk_PortID, hxk_PktList* l) {
      hxk_PktListIter it;
      for (hxk_PktListIterStart(l, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) ++switched_;
    });
    ASSERT_NE(ps_, nullptr);
    LumoPktfilAgent* a = nullptr;
    ASSERT_EQ(LUMOPktfilGetAgent(kLumoAgentFirewall, &a), HXK_OK);
    if (!RealEngine()) {
      ops_ = &a->solution->ops;
      saved_ = *ops_;
      ops_->savedStateLen = TestLen;
      ops_->exportState = TestExport;
      ops_->importState = TestImport;
    }
    LUMOPktfilReleaseAgent(kLumoAgentFirewall);
  }
  void TearDown() override {
    {
      hxk::Host::Scope scope(host());
      if (ops_) *ops_ = saved_;
      hxk::net::Switch::Get().Reset();
      if (started_) LumoStop(false);
    }
    HostFixture::TearDown();
  }

  virtual bool WithDevice() const { return false; }
  virtual bool LiveUpgrade() const { return false; }
  virtual bool RealEngine() const { return false; }
  hxk_PortID Connect(const std::string& name, uint32_t policy = 0, bool withVif = true) {
    auto vnic = std::make_shared<hxk::net::MemPort>();
    vnics_[name] = vnic;
    hxk::net::PortOptions o{name, false, vnic, 0, kVmUuid, 1};
    o.gnsPortId = "lsp-" + name;
    std::string vif = "vif-" + name;
    if (withVif) {
      o.gnsData.push_back({"com.talvor.port.extraConfig.vnic.external.id", Bytes(vif.begin(), vif.end() + 1)});
    }
    o.pktfil.push_back({kLumoAgentFirewall, policy, 0});
    return hxk::net::Switch::Get().ConnectPort(ps_, std::move(o));
  }
  static LumoPktfilFilter* Filter(const std::string& port) {
    LumoPktfilFilter* f = LUMOPktfilFindFilterByName((port + "." + kLumoAgentFirewall).c_str());
    if (f) LUMOPktfilReleaseFilter(f);
    return f;
  }
  // A blob as the writer lays it out.
  static Bytes Blob(const Bytes& slowPath, const Bytes& engine, uint32_t magic = kLumoSavedStateMagic,
                    const Bytes& extra = {}) {
    LumoSavedStateHeader h{};
    h.magic = magic;
    h.slowPathVersion = h.engineVersion = 1;
    h.slowPathOffset = 64;
    h.slowPathLength = slowPath.size();
    h.engineOffset = 64 + slowPath.size();
    h.engineLength = engine.size();
    h.extraOffset = h.engineOffset + engine.size();
    h.extraLength = extra.size();
    Bytes out(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
    for (const Bytes* b : {&slowPath, &engine, &extra}) out.insert(out.end(), b->begin(), b->end());
    return out;
  }

  hxk_Portset* ps_ = nullptr;
  std::map<std::string, std::shared_ptr<hxk::net::MemPort>> vnics_;
  size_t switched_ = 0;  // frames the filters let through to the switch
  LumoSolutionOps* ops_ = nullptr;
  LumoSolutionOps saved_{};
  bool started_ = false;
};

const Bytes kEngine = {'s', 't', 'a', 't', 'e', 's', 0, 1, 2, 3};

// The blob one filter writes through the platform's callbacks restores into
// a new filter, which then writes the same bytes again.
TEST_F(SavedStateFixture, SavedStateMovesToANewFilterByteForByte) {
  hxk::Host::Scope scope(host());
  hxk_PortID from = Connect("vm1.eth0");
  LumoPktfilFilter* a = Filter("vm1.eth0");
  ASSERT_NE(a, nullptr);
  gEngine.state[a->engine] = kEngine;
  Bytes blob;
  ASSERT_EQ(hxk::net::PktfilSaveFilterState(kLumoAgentFirewall, from, &blob), HXK_OK);
  EXPECT_EQ(blob, Blob({}, kEngine));
  EXPECT_EQ(a->valtryState, kValtryIdle);

  hxk_PortID to = Connect("vm2.eth0");
  LumoPktfilFilter* b = Filter("vm2.eth0");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(hxk::net::PktfilRestoreFilterState(kLumoAgentFirewall, to, blob), HXK_OK);
  EXPECT_EQ(gEngine.state[b->engine], kEngine);
  EXPECT_EQ(gEngine.imports[b->engine], 1);
  Bytes again;
  ASSERT_EQ(hxk::net::PktfilSaveFilterState(kLumoAgentFirewall, to, &again), HXK_OK);
  EXPECT_EQ(again, blob);

  // An empty blob has nothing to restore; a failed export ends the save.
  EXPECT_EQ(hxk::net::PktfilRestoreFilterState(kLumoAgentFirewall, to, {}), HXK_OK);
  gEngine.failExport = true;
  EXPECT_EQ(hxk::net::PktfilSaveFilterState(kLumoAgentFirewall, to, &again), HXK_FAILURE);
  EXPECT_EQ(b->valtryState, kValtryIdle);
  EXPECT_EQ(b->refCount, 1u);
}

// The slow path's section travels with the engine's: asked for at the
// prefetch (not for the firewall's own filters), handed back once the new
// filter's slow path is attached.
TEST_F(SavedStateFixture, SlowPathStateIsFetchedAheadAndHandedBack) {
  hxk::Host::Scope scope(host());
  Connect("vm1.eth0");
  StateSlowPath sp;
  sp.saved = {0xaa, 0xbb, 0xcc};
  ASSERT_EQ(sp.Register(1), HXK_OK);
  host().advance(std::chrono::seconds(3));
  LumoPktfilFilter* a = Filter("vm1.eth0");
  ASSERT_EQ(a->slowPathState, kSlowPathAttached);
  gEngine.state[a->engine] = kEngine;

  // A firewall filter saves no slow-path section.
  uint64_t len = 0;
  ASSERT_EQ(LUMOPktfilPrefetchSavedState(a), HXK_OK);
  EXPECT_EQ(a->valtryState, kValtryReady);
  ASSERT_EQ(LUMOPktfilGetSavedStateLen(a, &len), HXK_OK);
  EXPECT_EQ(len, 64 + kEngine.size());
  EXPECT_EQ(LUMOPktfilGetSavedStateLen(a, nullptr), HXK_OK);  // given up
  EXPECT_EQ(a->valtryState, kValtryIdle);

  // Another kind of filter asks its slow path first.
  a->kind = 0;
  ASSERT_EQ(LUMOPktfilPrefetchSavedState(a), HXK_OK);
  EXPECT_EQ(a->valtryState, kValtryReady);
  EXPECT_EQ(a->refCount, 1u);
  ASSERT_EQ(LUMOPktfilGetSavedStateLen(a, &len), HXK_OK);
  ASSERT_EQ(len, 64 + sp.saved.size() + kEngine.size());
  Bytes blob(len);
  const uint64_t shortBy1 = len - 1;
  EXPECT_EQ(LUMOPktfilSaveState(a, blob.data(), &shortBy1), HXK_FAILURE);
  EXPECT_EQ(a->valtryState, kValtryIdle);
  EXPECT_EQ(a->slowPathSavedState, nullptr);
  EXPECT_EQ(LUMOPktfilSaveState(a, blob.data(), &len), HXK_FAILURE);  // not prefetched again
  ASSERT_EQ(LUMOPktfilPrefetchSavedState(a), HXK_OK);
  ASSERT_EQ(LUMOPktfilGetSavedStateLen(a, &len), HXK_OK);
  ASSERT_EQ(LUMOPktfilSaveState(a, blob.data(), &len), HXK_OK);
  EXPECT_EQ(blob, Blob(sp.saved, kEngine));
  a->kind = 1;

  // Still waiting for the slow path's answer: ask again.
  a->valtryState = kValtryRetrieving;
  EXPECT_EQ(LUMOPktfilGetSavedStateLen(a, &len), HXK_EINPROGRESS);
  ++a->refCount;  // the reply's, given back by it
  LUMOPktfilRetrieveSlowPathReply(a, a->slowPath, nullptr, 0, HXK_TIMEOUT);
  EXPECT_EQ(a->valtryState, kValtryIdle);
  EXPECT_EQ(a->refCount, 1u);

  Connect("vm2.eth0");
  host().advance(std::chrono::seconds(1));
  LumoPktfilFilter* b = Filter("vm2.eth0");
  ASSERT_EQ(b->slowPathState, kSlowPathAttached);
  ASSERT_EQ(LUMOPktfilRestoreState(b, blob.data(), blob.size()), HXK_OK);
  ASSERT_EQ(sp.restored.size(), 1u);
  EXPECT_EQ(sp.restored[0], sp.saved);
  EXPECT_EQ(gEngine.state[b->engine], kEngine);
  EXPECT_EQ(b->valtryState, kValtryRestoringSlowPath);
  EXPECT_EQ(b->refCount, 1u);
  ASSERT_EQ(hxk::net::PktfilSlowPathUnregister(kLumoAgentFirewall, 1, 0), HXK_OK);
}

// Blobs whose header does not hold are refused before anything changes.
TEST_F(SavedStateFixture, BadHeadersAreRefusedBeforeAnythingChanges) {
  hxk::Host::Scope scope(host());
  Connect("vm1.eth0", 1);
  LumoPktfilFilter* f = Filter("vm1.eth0");
  ASSERT_NE(f, nullptr);
  const Bytes good = Blob({1, 2}, kEngine);
  auto header = [](Bytes b, auto edit) {
    LumoSavedStateHeader h;
    std::memcpy(&h, b.data(), sizeof h);
    edit(h);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
  };
  struct Case {
    const char* what;
    Bytes blob;
    size_t size;  // what the caller says it holds
  };
  const std::vector<Case> cases = {
      {"shorter than the header", good, 63},
      {"one byte short", good, good.size() - 1},
      {"unknown magic", header(good, [](auto& h) { h.magic = 0xfacefacf; }), good.size()},
      {"service-insertion magic", header(good, [](auto& h) { h.magic = kLumoSavedStateMagicServiceInsertion; }),
       good.size()},
      {"slow-path version 2", header(good, [](auto& h) { h.slowPathVersion = 2; }), good.size()},
      {"engine version 0", header(good, [](auto& h) { h.engineVersion = 0; }), good.size()},
      {"engine past the end", header(good, [](auto& h) { h.engineLength += 1; }), good.size()},
      {"engine length wraps", header(good, [](auto& h) { h.engineLength = ~uint64_t(0) - 10; }), good.size()},
      {"engine inside the header", header(good, [](auto& h) { h.engineOffset = 8; }), good.size()},
      {"slow path past the end", header(good, [n = good.size()](auto& h) { h.slowPathOffset = n; }), good.size()},
      {"slow path length wraps", header(good, [](auto& h) { h.slowPathLength = ~uint64_t(0); }), good.size()},
      {"slow path inside the header", header(good, [](auto& h) { h.slowPathOffset = 0; }), good.size()},
      {"ip discovery past the end",
       header(good, [](auto& h) {
         h.magic = kLumoSavedStateMagicIpDiscovery;
         h.extraLength = 1;
       }),
       good.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LUMOPktfilRestoreState(f, c.blob.data(), c.size), HXK_FAILURE);
    EXPECT_EQ(gEngine.imports[f->engine], 0);
    EXPECT_EQ(f->valtryState, kValtryIdle);
    EXPECT_EQ(f->refCount, 1u);
  }
  // The IP-discovery variant restores and leaves its own section alone.
  Bytes ipd = Blob({}, kEngine, kLumoSavedStateMagicIpDiscovery, {9, 9, 9});
  EXPECT_EQ(LUMOPktfilRestoreState(f, ipd.data(), ipd.size()), HXK_OK);
  EXPECT_EQ(gEngine.state[f->engine], kEngine);
  EXPECT_EQ(LogCount("Bypassing IP discovery state"), 1u);
}

// Slow-path bytes for a filter without a slow path: refused when the
// failure policy says so; else the engine's part is restored once and the
// platform is told to come back until the slow path is there.
TEST_F(SavedStateFixture, RetryWhileTheSlowPathAttachesRestoresTheEngineOnce) {
  hxk::Host::Scope scope(host());
  Connect("vm1.eth0", 0);
  Connect("vm2.eth0", 1);
  const Bytes blob = Blob({7, 7, 7}, kEngine);
  LumoPktfilFilter* strict = Filter("vm1.eth0");
  EXPECT_EQ(LUMOPktfilRestoreState(strict, blob.data(), blob.size()), HXK_FAILURE);
  EXPECT_EQ(gEngine.imports[strict->engine], 0);

  LumoPktfilFilter* f = Filter("vm2.eth0");
  gEngine.state[f->engine] = {1};  // what the new filter had already
  EXPECT_EQ(LUMOPktfilRestoreState(f, blob.data(), blob.size()), HXK_BUSY);
  EXPECT_EQ(gEngine.state[f->engine], kEngine);
  gEngine.state[f->engine].push_back(0x42);  // a state made since
  EXPECT_EQ(LUMOPktfilRestoreState(f, blob.data(), blob.size()), HXK_BUSY);
  EXPECT_EQ(gEngine.imports[f->engine], 1);
  EXPECT_EQ(gEngine.state[f->engine].back(), 0x42);

  StateSlowPath sp;
  ASSERT_EQ(sp.Register(1), HXK_OK);
  host().advance(std::chrono::seconds(3));
  ASSERT_EQ(f->slowPathState, kSlowPathAttached);
  EXPECT_EQ(LUMOPktfilRestoreState(f, blob.data(), blob.size()), HXK_OK);
  EXPECT_EQ(gEngine.imports[f->engine], 1);
  ASSERT_EQ(sp.restored.size(), 1u);
  EXPECT_EQ(sp.restored[0], (Bytes{7, 7, 7}));
  EXPECT_EQ(f->refCount, 1u);
  // A new blob after that is a new restore, engine first.
  Bytes other = Blob({}, {5});
  f->valtryState = kValtryIdle;
  EXPECT_EQ(LUMOPktfilRestoreState(f, other.data(), other.size()), HXK_OK);
  EXPECT_EQ(gEngine.imports[f->engine], 2);
  ASSERT_EQ(hxk::net::PktfilSlowPathUnregister(kLumoAgentFirewall, 1, 0), HXK_OK);
}

// ---- with the firewall engine ---------------------------------------------------

class EngineSavedStateFixture : public SavedStateFixture {
 protected:
  bool RealEngine() const override { return true; }
  static pfi_kif* Kif(LumoPktfilFilter* f) { return PFKif(static_cast<pf_filter_glue*>(f->engine)); }
  static int LoadRules(LumoPktfilFilter* f, const std::vector<RuleDesc>& descs) {
    std::vector<pf_rule> rules;
    for (const auto& d : descs) rules.push_back(MakeRule(d));
    int err = CommitRules(Kif(f), rules);
    LUMOPktfilSetRuleConfigured(f, 1);
    return err;
  }
  // The layer-3 anchor's active filter rules, in order.
  static std::vector<pf_rule*> Rules(LumoPktfilFilter* f) {
    std::vector<pf_rule*> out;
    pf_ruleset* rs = pf_find_ruleset(Kif(f), kL3Anchor);
    if (!rs) return out;
    for (pf_rule* r = rs->rules[PF_RULESET_FILTER].active.ptr->first; r; r = pf_rulequeue::next(r)) out.push_back(r);
    return out;
  }
  // What a rule matches and does, as the configuration gave it.
  static Bytes Meaning(const pf_rule& r) {
    Bytes out(reinterpret_cast<const uint8_t*>(&r.src), reinterpret_cast<const uint8_t*>(&r.src) + 2 * sizeof r.src);
    for (uint32_t v : {r.rule_id, r.rule_flag, uint32_t(r.action), uint32_t(r.direction), uint32_t(r.quick),
                       uint32_t(r.keep_state), uint32_t(r.af), uint32_t(r.proto), uint32_t(r.flags),
                       uint32_t(r.flagset), uint32_t(r.log)})
      out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + sizeof v);
    return out;
  }
  // The filter's one connection as the engine exports it.
  static pf_state_export Connection(LumoPktfilFilter* f) {
    pfi_kif* k = Kif(f);
    pf_state_export e{};
    mtx_lock(&k->state_list_lock);
    if (pf_state* s = k->state_list.first) pf_state_export_live(k, s, &e);
    mtx_unlock(&k->state_list_lock);
    return e;
  }
  // Where the engine's connections entry lies in a saved blob.
  static std::pair<size_t, size_t> StatesEntry(const Bytes& blob) {
    constexpr uint32_t kStates = 3;
    LumoSavedStateHeader h;
    memcpy(&h, blob.data(), sizeof h);
    pf_saved_hdr eh;
    memcpy(&eh, blob.data() + h.engineOffset, sizeof eh);
    size_t at = h.engineOffset + sizeof eh;
    for (uint32_t i = 0; i < eh.entries && at + sizeof(pf_saved_entry) <= blob.size(); ++i) {
      pf_saved_entry e;
      memcpy(&e, blob.data() + at, sizeof e);
      if (e.type == kStates) return {at, at + e.len};
      at += e.len;
    }
    return {0, 0};
  }
  static void FromVm(hxk_PortID port, const Bytes& frame) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
    hxk_PortInput(port, &l);
  }
  static void ToVm(hxk_PortID port, const Bytes& frame) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
    hxk_PortOutput(port, &l, 1);
  }
};

// A firewall filter with rules and a connection made by packets moves
// through the platform's saved-state slots to a new filter: the rules are
// the same, the connection's next packets find their state rather than a
// rule (the rule after the pass blocks everything), and the new filter
// saves the same bytes but for its connections' link to their rule.
TEST_F(EngineSavedStateFixture, RulesAndConnectionMoveToANewFilter) {
  hxk::Host::Scope scope(host());
  const Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
  const Ip back{.src = "10.0.0.2", .dst = "10.0.0.1"};
  hxk_PortID from = Connect("vm1.eth0");
  LumoPktfilFilter* a = Filter("vm1.eth0");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(LoadRules(a, {{.id = 10, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1, .quick = 1},
                          {.id = 20, .action = PF_DROP}}),
            0);
  FromVm(from, TcpFrame(out, {.sport = 40000, .dport = 80, .seq = 100, .flags = TH_SYN}));
  ToVm(from, TcpFrame(back, {.sport = 80, .dport = 40000, .seq = 900, .ack = 101, .flags = TH_SYN | TH_ACK}));
  ASSERT_EQ(switched_, 1u);
  ASSERT_EQ(vnics_["vm1.eth0"]->Count(), 1u);
  ASSERT_EQ(atomic_load(&Kif(a)->states), 1u);

  Bytes blob;
  ASSERT_EQ(hxk::net::PktfilSaveFilterState(kLumoAgentFirewall, from, &blob), HXK_OK);
  ASSERT_GT(blob.size(), sizeof(LumoSavedStateHeader));
  EXPECT_EQ(a->valtryState, kValtryIdle);

  hxk_PortID to = Connect("vm2.eth0");
  LumoPktfilFilter* b = Filter("vm2.eth0");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(hxk::net::PktfilRestoreFilterState(kLumoAgentFirewall, to, blob), HXK_OK);
  EXPECT_EQ(b->refCount, 1u);

  std::vector<pf_rule*> was = Rules(a), now = Rules(b);
  ASSERT_EQ(was.size(), 2u);
  ASSERT_EQ(now.size(), was.size());
  for (size_t i = 0; i < was.size(); ++i) EXPECT_EQ(Meaning(*now[i]), Meaning(*was[i])) << "rule " << i;
  EXPECT_EQ(atomic_load(&Kif(b)->states), 1u);

  // The connection as it was (hosts, peers' windows, counters, times),
  // except that a moved one hangs off the filter's default rule and is
  // tracked loosely from here on; its frames' MACs and ether type are not
  // among the elements a connection is saved with.
  pf_state_export was1 = Connection(a), now1 = Connection(b);
  EXPECT_EQ(now1.rule_id, 0u);
  EXPECT_EQ(now1.rule_nr, PF_EXPORT_NO_RULE);
  EXPECT_EQ(now1.anchor_nr, PF_EXPORT_NO_RULE);
  EXPECT_TRUE(now1.state_flags & PFSTATE2_SLOPPY);
  was1.rule_id = was1.rule_ids[1] = 0;
  was1.rule_nr = was1.anchor_nr = PF_EXPORT_NO_RULE;
  was1.state_flags = now1.state_flags;
  memcpy(was1.ifname, now1.ifname, sizeof was1.ifname);
  was1.ethertype = 0;
  memset(was1.mac, 0, sizeof was1.mac);
  EXPECT_EQ(memcmp(&was1, &now1, sizeof now1), 0);

  // Saved again, only the connections' section differs; moved once more,
  // nothing does.
  Bytes again;
  ASSERT_EQ(hxk::net::PktfilSaveFilterState(kLumoAgentFirewall, to, &again), HXK_OK);
  ASSERT_EQ(again.size(), blob.size());
  const auto [first, last] = StatesEntry(blob);
  ASSERT_LT(first, last);
  EXPECT_EQ(StatesEntry(again), std::make_pair(first, last));
  auto outside = [first = first, last = last](Bytes b) {
    b.erase(b.begin() + first, b.begin() + last);
    return b;
  };
  EXPECT_EQ(outside(again), outside(blob));
  hxk_PortID third = Connect("vm3.eth0");
  ASSERT_EQ(hxk::net::PktfilRestoreFilterState(kLumoAgentFirewall, third, again), HXK_OK);
  Bytes thrice;
  ASSERT_EQ(hxk::net::PktfilSaveFilterState(kLumoAgentFirewall, third, &thrice), HXK_OK);
  EXPECT_EQ(thrice, again);

  const uint64_t evaluated[2] = {now[0]->evaluations, now[1]->evaluations};
  FromVm(to, TcpFrame(out, {.sport = 40000, .dport = 80, .seq = 101, .ack = 901, .flags = TH_ACK}));
  ToVm(to, TcpFrame(back, {.sport = 80, .dport = 40000, .seq = 901, .ack = 101, .flags = TH_ACK, .payload = {1}}));
  EXPECT_EQ(switched_, 2u);
  EXPECT_EQ(vnics_["vm2.eth0"]->Count(), 1u);
  EXPECT_EQ(now[0]->evaluations, evaluated[0]);
  EXPECT_EQ(now[1]->evaluations, evaluated[1]);
  EXPECT_EQ(atomic_load(&Kif(b)->states), 1u);
  // Another connection in meets the rules, which block it.
  ToVm(to, TcpFrame(back, {.sport = 80, .dport = 40001, .seq = 5, .flags = TH_SYN}));
  EXPECT_EQ(vnics_["vm2.eth0"]->Count(), 1u);
  EXPECT_GT(now[1]->evaluations, evaluated[1]);
}

// A port without a vif id has no VM whose connections could arrive: the
// element-format blob is passed over as a success and the filter stays
// empty, while the same blob fills a filter that has one.
TEST_F(EngineSavedStateFixture, APortWithoutVifTakesNoElementBlob) {
  hxk::Host::Scope scope(host());
  hxk_PortID from = Connect("vm1.eth0");
  LumoPktfilFilter* a = Filter("vm1.eth0");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(LoadRules(a, {{.id = 10, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1, .quick = 1}}), 0);
  FromVm(from, TcpFrame({.src = "10.0.0.1", .dst = "10.0.0.2"}, {.sport = 40000, .dport = 80, .flags = TH_SYN}));
  ASSERT_EQ(atomic_load(&Kif(a)->states), 1u);
  Bytes blob;
  ASSERT_EQ(hxk::net::PktfilSaveFilterState(kLumoAgentFirewall, from, &blob), HXK_OK);

  hxk_PortID bare = Connect("vm2.eth0", 0, false);
  LumoPktfilFilter* b = Filter("vm2.eth0");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->vifId[0], '\0');
  ASSERT_EQ(hxk::net::PktfilRestoreFilterState(kLumoAgentFirewall, bare, blob), HXK_OK);
  EXPECT_EQ(LogCount("Skip Importing Valtry blob for filter"), 1u);
  EXPECT_EQ(atomic_load(&Kif(b)->states), 0u);
  EXPECT_TRUE(Rules(b).empty());

  hxk_PortID with = Connect("vm3.eth0");
  ASSERT_EQ(hxk::net::PktfilRestoreFilterState(kLumoAgentFirewall, with, blob), HXK_OK);
  EXPECT_EQ(atomic_load(&Kif(Filter("vm3.eth0"))->states), 1u);
  EXPECT_EQ(LogCount("Skip Importing Valtry blob for filter"), 1u);
}

// ---- the live-upgrade client ------------------------------------------------------

// What the live-upgrade module is handed at registration.
struct Registrar {
  struct Entry {
    std::string name;
    const RTM_ClientOps* ops;
  };
  std::vector<Entry> registered;
  std::vector<std::string> unregistered;
  HXK_ReturnStatus result = HXK_OK;
  std::string client = kLumoAgentFirewall;
};
Registrar* gRegistrar = nullptr;

HXK_ReturnStatus FakeRegister(uint32_t, const char* name, const RTM_ClientOps* ops, void** handle) {
  if (gRegistrar->result != HXK_OK) return gRegistrar->result;
  gRegistrar->registered.push_back({name, ops});
  *handle = new std::string(name);
  return HXK_OK;
}
HXK_ReturnStatus FakeUnregister(void* handle) {
  auto* name = static_cast<std::string*>(handle);
  gRegistrar->unregistered.push_back(*name);
  delete name;
  return HXK_OK;
}
void* FakeClientName(void*) { return gRegistrar->client.data(); }

RTMEventOps Event(uint8_t op, uint32_t version, uint32_t build) {
  RTMEventOps ev{};
  ev.version = version;
  ev.moduleID = 0;
  ev.op = op;
  ev.fn = op == RTM_OP_REGISTER ? reinterpret_cast<void*>(FakeRegister) : reinterpret_cast<void*>(FakeUnregister);
  ev.getClientName = FakeClientName;
  ev.build = build;
  return ev;
}

// Each agent registers its per-port operations; those move a port's filter
// state through the table, and unregistration hands every handle back.
TEST_F(SavedStateFixture, LiveUpgradeClientMovesPortStateThroughItsTable) {
  hxk::Host::Scope scope(host());
  Registrar reg;
  gRegistrar = &reg;
  EXPECT_EQ(LUMO_RTMRegUnreg_EventCB(nullptr), HXK_BAD_PARAM);
  // A build other than this module's registers nothing.
  RTMEventOps other = Event(RTM_OP_REGISTER, RTM_VERSION_DUALLOAD, 12345);
  EXPECT_EQ(LUMO_RTMRegUnreg_EventCB(&other), HXK_OK);
  EXPECT_TRUE(reg.registered.empty());
  RTMEventOps noName = Event(RTM_OP_REGISTER, RTM_VERSION_RELOAD, 0);
  noName.getClientName = nullptr;
  EXPECT_EQ(LUMO_RTMRegUnreg_EventCB(&noName), HXK_BAD_PARAM);

  hxk_PortID from = Connect("vm1.eth0");
  gEngine.state[Filter("vm1.eth0")->engine] = kEngine;
  RTMEventOps ev = Event(RTM_OP_REGISTER, RTM_VERSION_RELOAD, 0);
  ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
  ASSERT_EQ(reg.registered.size(), 2u);
  EXPECT_EQ(reg.registered[0].name, kLumoAgentFirewall);  // the oldest first
  EXPECT_EQ(reg.registered[1].name, kLumoAgentServiceInsertion);
  EXPECT_EQ(LUMOExpectRestoreRTM, 1);
  const RTM_ClientOps* ops = reg.registered[0].ops;
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->flags, 1u);
  EXPECT_EQ(ops->portsetSave, nullptr);

  uint64_t cookie = 0;
  uint32_t len = 0;
  ASSERT_EQ(ops->prefetch(nullptr, from, &cookie), HXK_OK);
  ASSERT_EQ(ops->stateSize(nullptr, from, &len, &cookie), HXK_OK);
  Bytes blob(len);
  uint32_t written = 0;
  ASSERT_EQ(ops->save(nullptr, from, blob.data(), len, &written, &cookie), HXK_OK);
  EXPECT_EQ(written, len);
  EXPECT_EQ(blob, Blob({}, kEngine));
  // A port without a filter has nothing to say.
  Bytes none(8, 0xee);
  ASSERT_EQ(ops->stateSize(nullptr, from + 1000, &len, &cookie), HXK_OK);
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(ops->save(nullptr, from + 1000, none.data(), 8, &written, &cookie), HXK_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(none, Bytes(8, 0xee));

  // A filter made now waits for the live-upgrade restore before it reports.
  hxk_PortID to = Connect("vm2.eth0");
  LumoPktfilFilter* b = Filter("vm2.eth0");
  EXPECT_EQ(b->rtmRestoreExpected, 1);
  ASSERT_EQ(ops->restore(nullptr, to, blob.data(), uint32_t(blob.size()), nullptr), HXK_OK);
  EXPECT_EQ(gEngine.state[b->engine], kEngine);
  EXPECT_EQ(b->rtmRestoreExpected, 0);
  reg.client = "nobody";
  EXPECT_EQ(ops->prefetch(nullptr, from, &cookie), HXK_FAILURE);
  reg.client = kLumoAgentFirewall;

  RTMEventOps gone = Event(RTM_OP_UNREGISTER, RTM_VERSION_RELOAD, 0);
  ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &gone), HXK_OK);
  EXPECT_EQ(reg.unregistered, (std::vector<std::string>{kLumoAgentFirewall, kLumoAgentServiceInsertion}));
  EXPECT_EQ(LUMOExpectRestoreRTM, 0);
  EXPECT_EQ(ops->prefetch(nullptr, from, &cookie), HXK_BAD_PARAM);  // no client-name function now
  gRegistrar = nullptr;
}

// The load balancer's global configuration goes only with the firewall
// client; its buffer is freed at completion either way.
TEST_F(SavedStateFixture, GlobalConfigurationGoesWithTheFirewallClientOnly) {
  hxk::Host::Scope scope(host());
  Registrar reg;
  gRegistrar = &reg;
  RTMEventOps ev = Event(RTM_OP_REGISTER, RTM_VERSION_RELOAD, 0);
  ASSERT_EQ(LUMO_RTMRegUnreg_EventCB(&ev), HXK_OK);
  const RTM_ClientOps* ops = reg.registered.at(0).ops;
  char sfw[RTM_CLIENT_NAME_LEN] = "talvor-sfw";
  char si[RTM_CLIENT_NAME_LEN] = "talvor-si";
  void* buf = nullptr;
  uint32_t len = 0;
  uint64_t data = 0;
  EXPECT_EQ(ops->globalSave(si, &buf, &len, &data), HXK_OK);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(ops->globalRestore(si, "x", 1), HXK_FAILURE);
  ASSERT_EQ(ops->globalSave(sfw, &buf, &len, &data), HXK_OK);
  ASSERT_NE(buf, nullptr);
  ASSERT_GT(len, 0u);
  EXPECT_EQ(data, reinterpret_cast<uintptr_t>(buf));
  Bytes copy(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  EXPECT_EQ(ops->globalRestore(sfw, copy.data(), len), HXK_OK);
  EXPECT_EQ(ops->globalComplete(sfw, 1, &data), HXK_OK);
  EXPECT_EQ(data, 0u);
  ASSERT_EQ(ops->globalSave(sfw, &buf, &len, &data), HXK_OK);
  EXPECT_EQ(ops->globalComplete(sfw, 2, &data), HXK_FAILURE);  // freed all the same
  EXPECT_EQ(ops->globalComplete(sfw, 1, &data), HXK_OK);       // nothing left to free
  RTMEventOps gone = Event(RTM_OP_UNREGISTER, RTM_VERSION_RELOAD, 0);
  EXPECT_EQ(LUMO_RTMRegUnreg_EventCB(&gone), HXK_OK);
  gRegistrar = nullptr;
}

// Before a second copy loads, this one gives up the names that copy takes
// (the device, the service-insertion port records and keys) and quietens
// its log; it still unloads afterwards.
class DualLoadFixture : public SavedStateFixture {
  bool WithDevice() const override { return true; }
};

TEST_F(DualLoadFixture, PreDualLoadFreesTheDeviceForTheNewCopy) {
  hxk::Host::Scope scope(host());
  Registrar reg;
  gRegistrar = &reg;
  RTMEventOps ev = Event(RTM_OP_REGISTER, RTM_VERSION_RELOAD, 0);
  ASSERT_EQ(LUMO_RTMRegUnreg_EventCB(&ev), HXK_OK);
  const RTM_ClientOps* ops = reg.registered.at(0).ops;
  hxk_CharDevOps none{};
  hxk_CharDev dev = nullptr;
  ASSERT_EQ(hxk_CharDevRegister(0, "ozn-lumo", &none, nullptr, 0, &dev), HXK_EXISTS);
  // The port records' client of the service-insertion stages, taken by name.
  hxk_NCSClientProps ports{};
  ports.name = "lumo";
  ports.type = HXK_NCS_TYPE_PORT;
  hxk_NCSClient client = 0;
  ASSERT_EQ(hxk_NCSRegisterClient(&ports, &client), HXK_EXISTS);
  EXPECT_EQ(ops->preDualLoad(nullptr), HXK_OK);
  EXPECT_EQ(hxk_LogGetCurrentLogLevel(gLumo.log), 4);
  ASSERT_EQ(hxk_CharDevRegister(0, "ozn-lumo", &none, nullptr, 0, &dev), HXK_OK);
  EXPECT_EQ(hxk_CharDevUnregister(dev), HXK_OK);
  ASSERT_EQ(hxk_NCSRegisterClient(&ports, &client), HXK_OK);
  EXPECT_EQ(hxk_NCSUnregisterClient(client), HXK_OK);
  RTMEventOps gone = Event(RTM_OP_UNREGISTER, RTM_VERSION_RELOAD, 0);
  EXPECT_EQ(LUMO_RTMRegUnreg_EventCB(&gone), HXK_OK);
  gRegistrar = nullptr;
}

class LiveUpgradeFixture : public SavedStateFixture {
  bool LiveUpgrade() const override { return true; }
};

std::vector<std::pair<std::string, uint32_t>> gRestoreAsked;
HXK_ReturnStatus AskRestore(const char* name, uint32_t port) {
  gRestoreAsked.emplace_back(name, port);
  return HXK_OK;
}

// Loaded for a live upgrade, the module needs the keeper's restore function;
// each firewall filter made then asks it for its port's state.
TEST_F(LiveUpgradeFixture, NewFiltersAskForTheirPortsState) {
  hxk::Host::Scope scope(host());
  Registrar reg;
  gRegistrar = &reg;
  gRestoreAsked.clear();
  // The build this test's module was made for: none, the core is not loaded.
  RTMEventOps ev = Event(RTM_OP_REGISTER, RTM_VERSION_DUALLOAD, 0);
  EXPECT_EQ(LUMO_RTMRegUnreg_EventCB(&ev), HXK_BAD_PARAM);  // no restore function
  ev.getRestoreState = AskRestore;
  ASSERT_EQ(LUMO_RTMRegUnreg_EventCB(&ev), HXK_OK);
  ASSERT_EQ(reg.registered.size(), 2u);
  hxk_PortID port = Connect("vm1.eth0");
  ASSERT_EQ(gRestoreAsked.size(), 1u);
  EXPECT_EQ(gRestoreAsked[0], (std::pair<std::string, uint32_t>{kLumoAgentFirewall, port}));
  EXPECT_EQ(Filter("vm1.eth0")->rtmRestoreExpected, 1);
  RTMEventOps gone = Event(RTM_OP_UNREGISTER, RTM_VERSION_RELOAD, 0);
  EXPECT_EQ(LUMO_RTMRegUnreg_EventCB(&gone), HXK_OK);
  Connect("vm2.eth0");
  EXPECT_EQ(gRestoreAsked.size(), 1u);
  EXPECT_EQ(Filter("vm2.eth0")->rtmRestoreExpected, 0);
  gRegistrar = nullptr;
}

}  // namespace
}  // namespace lumo::testing
