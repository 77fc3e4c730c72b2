#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/chardev_host.h"
#include "hxk/pkt_host.h"
#include "hxk/pktfil_host.h"
#include "hxk/port_host.h"
#include "lumo_gre.h"
#include "lumo_pf/tests/engine_support.h"
#include "lumo_pf/tests/lb_support.h"
#include "lumo_si.h"
#include "ozn_wire_tunnel.h"
#include "pktfil/lumo_pktfil.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
constexpr const char* kFilterName = "vm1.eth0.talvor-sfw";
constexpr const char* kVifKey = "com.talvor.port.extraConfig.vnic.external.id";

// The module's filters on a host of their own: the engine, the solutions,
// both agents and a distributed switch with one vNIC whose frames are kept.
class PktfilFixture : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& config) override { config.buildType = "DEBUG"; }
  void SetUp() override {
    HostFixture::SetUp();
    hxk::Host::Scope scope(host());
    LumoStartParams p;
    p.purgeWorld = false;
    ASSERT_EQ(LumoStart(p), HXK_OK);  // the filters' layer with it
    started_ = true;
    hxk::net::PortsetOptions ps;
    ps.name = "vs0";
    ps.gnsId = "ds-0";
    ps_ = hxk::net::Switch::Get().CreatePortset(ps, [this](hxk_PortID, hxk_PktList* l) {
      hxk_PktListIter it;
      for (hxk_PktListIterStart(l, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it))
        switched_.push_back(hxk::net::PacketBytes(hxk_PktListIterGetPkt(&it)));
    });
    ASSERT_NE(ps_, nullptr);
  }
  void TearDown() override {
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
      if (started_) LumoStop(false);
    }
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0);
    HostFixture::TearDown();
  }

  hxk_PortID Connect(uint32_t policy, const std::string& vif = "vif-0001", const std::string& lsp = "lsp-0001") {
    hxk::net::PortOptions o{"vm1.eth0", false, vnic_, 0, kVmUuid, 1};
    o.gnsPortId = lsp;
    if (!vif.empty()) o.gnsData.push_back({kVifKey, std::vector<uint8_t>(vif.begin(), vif.end() + 1)});
    o.pktfil.push_back({kLumoAgentFirewall, policy, 0});
    return hxk::net::Switch::Get().ConnectPort(ps_, std::move(o));
  }
  // The filter made for the vNIC, not held.
  LumoPktfilFilter* Filter() {
    LumoPktfilFilter* f = LUMOPktfilFindFilterByName(kFilterName);
    if (f) LUMOPktfilReleaseFilter(f);
    return f;
  }
  int LoadRules(LumoPktfilFilter* f, const std::vector<RuleDesc>& descs) {
    std::vector<pf_rule> rules;
    for (const auto& d : descs) rules.push_back(MakeRule(d));
    int err = CommitRules(PFKif(static_cast<pf_filter_glue*>(f->engine)), rules);
    LUMOPktfilSetRuleConfigured(f, 1);
    return err;
  }
  // A frame the VM sends (through its transmit filter).
  static void FromVm(hxk_PortID port, const Bytes& frame) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
    hxk_PortInput(port, &l);
  }
  // A frame the switch sends to the VM (through its receive filter).
  static void ToVm(hxk_PortID port, const Bytes& frame) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
    hxk_PortOutput(port, &l, 1);
  }

  Ip Vm(bool v6 = false) {
    Ip ip;
    ip.v6 = v6;
    ip.src = v6 ? "fd00::1" : "10.0.0.1";
    ip.dst = v6 ? "fd00::2" : "10.0.0.2";
    return ip;
  }

  std::shared_ptr<hxk::net::MemPort> vnic_ = std::make_shared<hxk::net::MemPort>();
  hxk_Portset* ps_ = nullptr;
  std::vector<Bytes> switched_;
  bool started_ = false;
};

// The vNIC's configuration reaches the filter; a walk's reference holds off
// its destruction; an agent with a filter is not destroyed by name.
TEST_F(PktfilFixture, FilterTakesTheVnicsConfigurationAndOutlivesItsWalkers) {
  hxk::Host::Scope scope(host());
  uint64_t lostBefore = LumoCpReportsLost();
  hxk_PortID port = Connect(1);
  ASSERT_NE(port, HXK_PORT_INVALID);
  LumoPktfilFilter* f = Filter();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, 1);
  EXPECT_EQ(f->failurePolicy, 1u);
  EXPECT_EQ(f->vnicIndex, 1u);
  EXPECT_EQ(f->portId, port);
  EXPECT_STREQ(f->vifId, "vif-0001");
  EXPECT_STREQ(f->vmUuidText, kVmUuid);
  EXPECT_EQ(f->vmUuid[0], 0x42);
  EXPECT_EQ(f->vmUuid[15], 0xcc);
  EXPECT_EQ(f->slowPathState, kSlowPathDetached);
  // No agent listens on the link: the report is lost, counted, not queued.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return LumoCpReportsLost() == lostBefore + 1; }));

  int calls = 0;
  auto count = [](LumoSolution*, LumoPktfilFilter* fl, void* arg) -> HXK_ReturnStatus {
    ++*static_cast<int*>(arg);
    if (!fl) return HXK_FAILURE;
    return HXK_OK;
  };
  EXPECT_EQ(LUMOPktfilConfigFilterByVIF(nullptr, "vif-0001", count, &calls), HXK_OK);
  EXPECT_EQ(LUMOPktfilConfigFilterByLSP(kLumoAgentFirewall, "lsp-0001", count, &calls), HXK_OK);
  EXPECT_EQ(LUMOPktfilGetFiltersByVNIC(nullptr, kVmUuid, 1, count, &calls), HXK_OK);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(LUMOPktfilConfigFilterByVIF(nullptr, "vif-none", count, &calls), HXK_NOT_FOUND);
  EXPECT_EQ(LUMOPktfilGetFiltersByVNIC(nullptr, kVmUuid, 2, count, &calls), HXK_NOT_FOUND);
  // The persistence walk selects by name or port id, or all when asked.
  EXPECT_EQ(LUMOPktfilGetFilterForPersistence(nullptr, "", "lsp-0001", false, count, &calls), HXK_OK);
  EXPECT_EQ(LUMOPktfilGetFilterForPersistence(nullptr, "", "", true, count, &calls), HXK_OK);
  EXPECT_EQ(LUMOPktfilGetFilterForPersistence(nullptr, "", "", false, count, &calls), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("Could not find any filter"), 1u);
  EXPECT_EQ(LUMOPktfilGetFilterForPersistence(nullptr, "vm9.eth0", "", false, count, &calls), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("Could not find filter of name vm9.eth0"), 1u);
  // The shared instance is reached once per agent, with no filter.
  EXPECT_EQ(LUMOPktfilConfigFilterByName(nullptr, "shared-addrset-filter-x", count, &calls), HXK_FAILURE);
  EXPECT_EQ(calls, 7);
  EXPECT_EQ(LUMOPktfilSetFilterFlagsByName("no-such-filter", 1), HXK_NOT_FOUND);

  LumoPktfilFilter* held = LUMOPktfilFindFilterByName(kFilterName);
  ASSERT_EQ(held, f);
  EXPECT_EQ(LUMOPktfilDestroyFilter(f), HXK_BUSY);
  EXPECT_EQ(LUMOPktfilAgentDestroy(kLumoAgentFirewall), HXK_ETOOMANYREFS);
  LUMOPktfilReleaseFilter(held);
  hxk::net::Switch::Get().DisconnectPort(port);
  EXPECT_EQ(LUMOPktfilFindFilterByName(kFilterName), nullptr);
}

// The persistence query (load-balancer command 9) reaches the module's own
// filters: a client balanced through the vNIC's filter shows in the table
// of the filter asked for by name, by port id or with all of them.
TEST_F(PktfilFixture, PersistenceQueryReadsTheFiltersItNames) {
  hxk::Host::Scope scope(host());
  const l4lb_uuid lbs = LbUuid(1, 1), vs = LbUuid(2, 1), pool = LbUuid(3, 1);
  const std::string lsp = LbUuidText(LbUuid(9, 1));
  hxk_PortID port = Connect(0, "vif-0001", lsp);
  LumoPktfilFilter* f = Filter();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(LoadRules(f, {{.id = 10, .action = PF_PASS, .keep_state = 1}}), 0);
  ASSERT_EQ(LbMsg()
                .Lbs(lbs, 100, {LbUuid(9, 1)})
                .Pool(pool, {lbs}, {{"10.1.0.1", 8080}})
                .Vs({.uuid = vs, .lbs = lbs, .pool = pool, .persist = 300})
                .Send(),
            0u);
  FromVm(port, TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, {.sport = 40000, .dport = 80, .flags = TH_SYN}));
  ASSERT_EQ(switched_.size(), 1u);

  // Record: 4 ports | 8 filter name | 108 flags | 173 port id | 257 port
  // index | 261 entry index | 265 entries per port | 4265 entries.
  constexpr size_t kRec = 4265, kEntry = 425, kName = 8, kFlags = 108, kLsp = 173, kPorts = 4, kCounts = 265;
  constexpr uint8_t kFill = 0x01, kByLsp = 0x04;
  auto command = [](std::vector<uint8_t>& rec) {
    std::vector<uint8_t> msg(8 + rec.size());
    uint32_t head[2] = {9, uint32_t(msg.size())};
    memcpy(msg.data(), head, sizeof head);
    memcpy(msg.data() + 8, rec.data(), rec.size());
    EXPECT_EQ(LUMOLBProcessIoctl(msg.data(), msg.size()), 0u);
    memcpy(rec.data(), msg.data() + 8, rec.size());
  };
  auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto text = [](const std::vector<uint8_t>& b, size_t at) { return std::string(reinterpret_cast<const char*>(&b[at])); };
  struct Case {
    const char* what;
    std::string name, lsp;
    uint32_t ports;
  };
  const Case cases[] = {
      {"by name", kFilterName, "", 1},
      {"by port id", "", lsp, 1},
      {"all filters", "", "", 1},
      {"another name", "vm2.eth0.talvor-sfw", "", 0},
      {"another port id", "", "lsp-0002", 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> rec(kRec + 2 * kEntry, 0);
    memcpy(&rec[kName], c.name.c_str(), c.name.size());
    if (!c.lsp.empty()) {
      rec[kFlags] = kByLsp;
      memcpy(&rec[kLsp], c.lsp.c_str(), c.lsp.size());
    }
    command(rec);
    ASSERT_EQ(u32(rec, kPorts), c.ports) << c.what;
    if (!c.ports) continue;
    EXPECT_EQ(u32(rec, kCounts), 1u) << c.what << ": one entry";
    rec[kFlags] |= kFill;
    command(rec);
    EXPECT_EQ(text(rec, kRec + 16), kFilterName) << c.what;
    EXPECT_EQ(text(rec, kRec + 116), "192.0.2.80") << c.what;
    EXPECT_EQ(text(rec, kRec + 267), "10.1.0.1") << c.what;
    EXPECT_EQ(text(rec, kRec + 317), "8080") << c.what;
    EXPECT_EQ(rec[kRec + kEntry], 0) << c.what << ": nothing past the entry";
  }
  EXPECT_EQ(LogCount("Could not find filter with agent talvor-sfw"), 2u);
}

std::string HexOf(const std::string& text, size_t width) {
  std::string hex;
  char h[3];
  for (size_t i = 0; i < width; ++i) {
    std::snprintf(h, sizeof h, "%02x", i < text.size() ? uint8_t(text[i]) : 0);
    hex += h;
  }
  return hex;
}

// The user-space agent listening on the link hears of a filter as it is
// made; a report the link takes only in part is lost, counted, not resent.
TEST_F(PktfilFixture, FilterReportsReachTheAgentAndLostOnesAreCounted) {
  hxk::Host::Scope scope(host());
  std::string helper = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "hxkdev_testhost").string();
  ozn::testing::Subprocess agent({helper, "peer", "ozn_lumo_hxklink", "recv", "384"},
                                 {.env = {{"HXK_ROOT", root().string()}}});
  ASSERT_TRUE(agent.WaitForOutput("connected\n", std::chrono::seconds(10))) << agent.err();
  ASSERT_TRUE(ozn::testing::Eventually([] { return hxk::dev::HxklinkHasPeer("ozn_lumo_hxklink"); }));
  uint64_t lost = LumoCpReportsLost();
  hxk_PortID port = Connect(0);
  ASSERT_NE(port, HXK_PORT_INVALID);
  std::string want = "00010180" "01000000" + HexOf(kLumoAgentFirewall, 100) + HexOf(kVmUuid, 128) +
                     HexOf(kFilterName, 100) + HexOf("vif-0001", 48) + "\n";
  EXPECT_TRUE(agent.WaitForOutput(want, std::chrono::seconds(10))) << agent.out();
  EXPECT_EQ(LumoCpReportsLost(), lost);

  hxk::net::Switch::Get().DisconnectPort(port);
  hxk::dev::SetHxklinkSendChunk(100);
  Connect(0);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return LumoCpReportsLost() == lost + 1; }));
  hxk::dev::SetHxklinkSendChunk(0);
  // The agent's query still finds the filter whose report was lost.
  LumoPktfilFilter* f = LUMOPktfilFindFilterByName(kFilterName);
  EXPECT_NE(f, nullptr);
  if (f) LUMOPktfilReleaseFilter(f);
}

// A vNIC whose configuration is odd still gets a filter: an unreadable VM
// UUID counts as zero, a VIF id of 48 characters as none.
TEST_F(PktfilFixture, OddConfigurationStillMakesAFilter) {
  hxk::Host::Scope scope(host());
  hxk::net::PortOptions o{"vm1.eth0", false, vnic_, 0, "not-a-uuid", 3};
  o.gnsPortId = "lsp-0002";
  std::string vif(48, 'v');
  o.gnsData.push_back({kVifKey, std::vector<uint8_t>(vif.begin(), vif.end() + 1)});
  o.pktfil.push_back({kLumoAgentFirewall, 0, 0});
  ASSERT_NE(hxk::net::Switch::Get().ConnectPort(ps_, std::move(o)), HXK_PORT_INVALID);
  LumoPktfilFilter* f = Filter();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->vifId[0], '\0');
  for (uint8_t b : f->vmUuid) EXPECT_EQ(b, 0);
}

// The solution table refuses what it cannot hold and keeps a solution its
// agents still use.
TEST_F(PktfilFixture, SolutionTableGuardsItsSlotsAndUsers) {
  hxk::Host::Scope scope(host());
  LumoSolution extra{};
  extra.id = 4;
  EXPECT_EQ(LUMOFWRegisterSolution(&extra), HXK_FAILURE);
  extra.id = kLumoSolutionFirewall;
  EXPECT_EQ(LUMOFWRegisterSolution(&extra), HXK_EXISTS);
  EXPECT_EQ(LUMOFWUnregisterSolution(kLumoSolutionFirewall), HXK_ETOOMANYREFS);
  EXPECT_EQ(LUMOFWUnregisterSolution(2), HXK_NOT_FOUND);
  LumoSolution* fw = nullptr;
  LumoSolution* si = nullptr;
  ASSERT_EQ(LUMOFWAcquireSolution(kLumoSolutionFirewall, &fw), HXK_OK);
  ASSERT_EQ(LUMOFWAcquireSolution(kLumoSolutionServiceInsertion, &si), HXK_OK);
  uint32_t users = fw->users;
  LumoSolution* fallback = nullptr;
  ASSERT_EQ(LUMOFWCreateSolutionInstance(&fallback, 2, nullptr), HXK_OK);
  EXPECT_EQ(fallback, fw);
  EXPECT_EQ(fw->users, users + 1);
  EXPECT_EQ(LUMOFWSetSlowPathKifFlag(si, nullptr, kSlowPathAttached), HXK_FAILURE);
  EXPECT_EQ(LUMOFWDestroySolutionInstance(fallback), HXK_OK);
  EXPECT_EQ(LUMOFWDestroySolutionInstance(fw), HXK_OK);
  EXPECT_EQ(LUMOFWDestroySolutionInstance(si), HXK_OK);
}

// "pass TCP keep state, block the rest": the VM's connection and its
// answers pass, everything else stops at the filter; with no rules yet the
// filter lets all through.
TEST_F(PktfilFixture, PassTcpKeepStateBlockTheRest) {
  hxk::Host::Scope scope(host());
  hxk_PortID port = Connect(0);
  LumoPktfilFilter* f = Filter();
  ASSERT_NE(f, nullptr);
  FromVm(port, UdpFrame(Vm(), 5000, 53, {1, 2}));
  EXPECT_EQ(switched_.size(), 1u);
  EXPECT_EQ(f->stats[kStatReceived + 1], 1u);

  ASSERT_EQ(LoadRules(f, {{.id = 10, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1, .quick = 1},
                          {.id = 20, .action = PF_DROP}}),
            0);
  FromVm(port, TcpFrame(Vm(), {.sport = 40000, .dport = 80, .seq = 100, .flags = TH_SYN}));
  Ip back = Vm();
  std::swap(back.src, back.dst);
  ToVm(port, TcpFrame(back, {.sport = 80, .dport = 40000, .seq = 900, .ack = 101, .flags = TH_SYN | TH_ACK}));
  FromVm(port, UdpFrame(Vm(), 5000, 53, {1, 2}));
  ToVm(port, TcpFrame(back, {.sport = 22, .dport = 40001, .seq = 1, .flags = TH_SYN}));
  EXPECT_EQ(switched_.size(), 2u);
  EXPECT_EQ(vnic_->Count(), 1u);
  EXPECT_EQ(f->stats[kStatReceived + 0], 2u);
  EXPECT_EQ(f->stats[kStatReceived + 1], 3u);
}

// A punted packet meets the slow path, or, without one that takes it, the
// filter's failure policy; the policy's count grows either way it decides.
TEST_F(PktfilFixture, FailurePolicyDecidesPuntsTheSlowPathDoesNotTake) {
  enum class SlowPath { kMissing, kRefusing, kPresent };
  struct Case {
    const char* what;
    SlowPath slowPath;
    uint32_t policy;
    size_t switched;
    int faulted;
    uint64_t policyCount;
  };
  const Case cases[] = {
      {"missing, policy 0", SlowPath::kMissing, 0, 0, 0, 1},
      {"missing, policy 1", SlowPath::kMissing, 1, 1, 0, 1},
      {"refusing, policy 0", SlowPath::kRefusing, 0, 0, 0, 1},
      {"refusing, policy 1", SlowPath::kRefusing, 1, 1, 0, 1},
      {"present, policy 0", SlowPath::kPresent, 0, 0, 1, 0},
      {"present, policy 1", SlowPath::kPresent, 1, 0, 1, 0},
  };
  hxk::Host::Scope scope(host());
  hxk_PktfilSlowPathID id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    switched_.clear();
    hxk_PortID port = Connect(c.policy);
    LumoPktfilFilter* f = Filter();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(LoadRules(f, {{.id = 30, .action = PF_PUNT, .proto = 17}}), 0);
    int faulted = 0;
    if (c.slowPath != SlowPath::kMissing) {
      bool refuse = c.slowPath == SlowPath::kRefusing;
      ASSERT_EQ(hxk::net::PktfilSlowPathRegister(kLumoAgentFirewall, id,
                                                 [&faulted, refuse](hxk_PortID, hxk_PktList* l, uint32_t) -> HXK_ReturnStatus {
                                                   if (refuse) return HXK_FAILURE;
                                                   faulted += int(hxk_PktListGetCount(l));
                                                   hxk_PktListReleaseAllPkts(l);
                                                   return HXK_OK;
                                                 }),
                HXK_OK);
      host().advance(std::chrono::seconds(3));  // the attach pass runs 2 s after a slow path comes
      EXPECT_EQ(f->slowPathState, kSlowPathAttached);
    }
    FromVm(port, UdpFrame(Vm(), 5000, 53, {1, 2}));
    EXPECT_EQ(switched_.size(), c.switched);
    EXPECT_EQ(faulted, c.faulted);
    EXPECT_EQ(f->stats[kStatPunted + 1], 1u);
    EXPECT_EQ(f->stats[kStatFailurePolicy + 1], c.policyCount);
    if (c.slowPath != SlowPath::kMissing) {
      EXPECT_EQ(hxk::net::PktfilSlowPathUnregister(kLumoAgentFirewall, id++, 0), HXK_OK);
      host().advance(std::chrono::seconds(1));
      EXPECT_EQ(f->slowPathState, kSlowPathDetached);
    }
    hxk::net::Switch::Get().DisconnectPort(port);
  }
}

// What the engine decided for the packet, for the stand-in of the engine below.
struct StubVerdict {
  uint32_t disposition = PF_DISP_PASS;
  uint64_t target = 0;
};
StubVerdict gStubVerdict;
HXK_ReturnStatus StubProcess(void*, hxk_PktList*, int, int, lumo_pkt_result* result, int8_t, lumo_flow_record* meta) {
  result->disposition = gStubVerdict.disposition;
  meta->svc_id = gStubVerdict.target;
  meta->svc_flag_a = 0xa1;
  meta->svc_flag_b = 0xb2;
  meta->svc_word1 = 0x11111111;
  meta->svc_word2 = 0x2222222222222222;
  meta->svc_word3 = 0x3333333333333333;
  meta->svc_word4 = 0x44444444;
  meta->svc_match[0] = 0x5555555555555555;
  meta->svc_match[1] = 0x6666666666666666;
  return HXK_OK;
}

// A slow path of the firewall agent that keeps what it is handed, with the
// metadata each packet came with.
struct KeepingSlowPath {
  hxk_PktList kept;
  std::vector<std::vector<uint8_t>> metadata;  // empty: none came
  std::vector<std::vector<uint8_t>> requests;
  KeepingSlowPath() { hxk_PktListInit(&kept); }
  ~KeepingSlowPath() { hxk_PktListReleaseAllPkts(&kept); }
  HXK_ReturnStatus Register(hxk_PktfilSlowPathID id, const char* agent = kLumoAgentFirewall) {
    hxk::net::PktfilSlowPathPeer peer;
    peer.faults = [this](hxk_PortID, hxk_PktList* l, uint32_t) {
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(l)) {
        const void* m = nullptr;
        uint32_t len = 0;
        auto* b = static_cast<const uint8_t*>(m);
        if (hxk_PktfilPktGetMetadata(p, &m, &len) == HXK_OK) b = static_cast<const uint8_t*>(m);
        metadata.push_back(b ? std::vector<uint8_t>(b, b + len) : std::vector<uint8_t>{});
        hxk_PktListAppendPkt(&kept, p);
      }
      return HXK_OK;
    };
    peer.requests = [this](hxk_PortID, const uint8_t* d, uint32_t n) {
      requests.emplace_back(d, d + n);
      return HXK_OK;
    };
    return hxk::net::PktfilSlowPathRegisterPeer(agent, id, std::move(peer));
  }
};

// Packets come back from the slow path through the engine (which passes
// what it punted before): passed ones go on in their direction and are
// counted, without the metadata the slow path gave them; a direction the
// slow path made up drops them all.
TEST_F(PktfilFixture, SlowPathReturnsPuntsThroughTheEngineOnce) {
  hxk::Host::Scope scope(host());
  hxk_PortID port = Connect(0);
  LumoPktfilFilter* f = Filter();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(LoadRules(f, {{.id = 30, .action = PF_PUNT, .proto = 17}}), 0);
  KeepingSlowPath sp;
  ASSERT_EQ(sp.Register(1), HXK_OK);
  host().advance(std::chrono::seconds(3));
  ASSERT_EQ(f->slowPathState, kSlowPathAttached);
  FromVm(port, UdpFrame(Vm(), 5000, 53, {1, 2}));
  ASSERT_EQ(hxk_PktListGetCount(&sp.kept), 1u);
  EXPECT_TRUE(switched_.empty());

  Bytes tcp = TcpFrame(Vm(), {.sport = 40000, .dport = 80, .seq = 1, .flags = TH_SYN});
  hxk_Pkt* own = hxk::net::PacketFromBytes(tcp);
  void* m = nullptr;
  ASSERT_EQ(hxk_PktfilPktAllocMetadata(own, 8, &m), HXK_OK);  // the slow path's own, dropped on return
  hxk_PktListAppendPkt(&sp.kept, own);
  EXPECT_EQ(hxk::net::PktfilSlowPathReturn(kLumoAgentFirewall, port, &sp.kept, HXK_PKTFIL_DIR_TO_SWITCH), HXK_OK);
  ASSERT_EQ(switched_.size(), 2u);
  EXPECT_EQ(switched_[1], tcp);
  EXPECT_EQ(sp.metadata.size(), 1u);  // not handed over again
  EXPECT_EQ(f->stats[kStatSlowPathIssued + 1], 2u);
  EXPECT_EQ(f->stats[kStatSlowPathIssued + 0], 0u);

  hxk_PktListAppendPkt(&sp.kept, hxk::net::PacketFromBytes(tcp));
  EXPECT_EQ(hxk::net::PktfilSlowPathReturn(kLumoAgentFirewall, port, &sp.kept, 3), HXK_FAILURE);
  EXPECT_EQ(switched_.size(), 2u);

  // Punt and copy verdicts for returned packets drop them.
  LumoSolutionOps& ops = f->agent->solution->ops;
  auto engine = ops.processPackets;
  ops.processPackets = StubProcess;
  for (uint32_t verdict : {PF_DISP_PUNT, PF_DISP_COPY, PF_DISP_DROP}) {
    gStubVerdict = {verdict, 0x0102030405060708};
    hxk_PktListAppendPkt(&sp.kept, hxk::net::PacketFromBytes(tcp));
    EXPECT_EQ(hxk::net::PktfilSlowPathReturn(kLumoAgentFirewall, port, &sp.kept, HXK_PKTFIL_DIR_TO_SWITCH), HXK_OK);
  }
  ops.processPackets = engine;
  EXPECT_EQ(switched_.size(), 2u);
  EXPECT_EQ(sp.metadata.size(), 1u);
  EXPECT_EQ(hxk::net::PktfilSlowPathUnregister(kLumoAgentFirewall, 1, 0), HXK_OK);
  hxk::net::Switch::Get().DisconnectPort(port);
}

// Filters go to the least loaded slow path, the oldest on a tie, and move
// to another live one when theirs goes; with none left they stay detached.
TEST_F(PktfilFixture, FilterMovesToAnotherLiveSlowPathWhenItsOwnGoes) {
  hxk::Host::Scope scope(host());
  hxk_PortID port = Connect(0);
  LumoPktfilFilter* f = Filter();
  ASSERT_NE(f, nullptr);
  KeepingSlowPath first, second;
  ASSERT_EQ(first.Register(1), HXK_OK);
  ASSERT_EQ(second.Register(2), HXK_OK);
  host().advance(std::chrono::seconds(3));
  hxk_PktfilSlowPathID linked = 0;
  ASSERT_TRUE(hxk::net::PktfilLinkedSlowPath(port, kLumoAgentFirewall, &linked));
  EXPECT_EQ(linked, 1u);
  EXPECT_EQ(f->slowPathState, kSlowPathAttached);
  ASSERT_EQ(hxk::net::PktfilSlowPathUnregister(kLumoAgentFirewall, 1, 0), HXK_OK);
  host().advance(std::chrono::seconds(1));
  ASSERT_TRUE(hxk::net::PktfilLinkedSlowPath(port, kLumoAgentFirewall, &linked));
  EXPECT_EQ(linked, 2u);
  EXPECT_EQ(f->slowPathState, kSlowPathAttached);
  ASSERT_EQ(f->slowPath->numFilters, 1u);
  ASSERT_EQ(hxk::net::PktfilSlowPathUnregister(kLumoAgentFirewall, 2, 0), HXK_OK);
  host().advance(std::chrono::seconds(1));
  EXPECT_EQ(f->slowPathState, kSlowPathDetached);
  EXPECT_EQ(f->slowPath, nullptr);
  EXPECT_FALSE(hxk::net::PktfilLinkedSlowPath(port, kLumoAgentFirewall, &linked));
  hxk::net::Switch::Get().DisconnectPort(port);
}

// A slow path still registered at unload is unregistered with its agent;
// the attach pass that asks for runs before the agent goes, or never.
TEST_F(PktfilFixture, SlowPathLeftAtUnloadGoesWithItsAgent) {
  hxk::Host::Scope scope(host());
  hxk_PortID port = Connect(0);
  KeepingSlowPath sp;
  ASSERT_EQ(sp.Register(1), HXK_OK);
  host().advance(std::chrono::seconds(3));
  LumoPktfilFilter* f = Filter();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->slowPathState, kSlowPathAttached);
  hxk::net::Switch::Get().DisconnectPort(port);
  hxk::net::Switch::Get().Reset();
  LumoStop(false);
  started_ = false;
}

// Ioctls are answered always, with the message only by an attached filter
// or a live slow path of the firewall agent; notifications reach only an
// attached filter's slow path.
TEST_F(PktfilFixture, IoctlsAnswerEmptyUnlessAttachedAndNotifyNeedsASlowPath) {
  hxk::Host::Scope scope(host());
  hxk_PortID port = Connect(0);
  LumoPktfilFilter* f = Filter();
  ASSERT_NE(f, nullptr);
  const std::vector<uint8_t> msg(12, 0x5a);
  std::vector<uint8_t> io = msg;
  const uint8_t note[] = {1, 2, 3};
  KeepingSlowPath sp;
  EXPECT_EQ(LUMOPktfilNotifySlowPath(kFilterName, note, 3), HXK_OK);  // none: skipped
  EXPECT_EQ(LUMOPktfilNotifySlowPath("vm9.eth0.talvor-sfw", note, 3), HXK_NOT_FOUND);
  ASSERT_EQ(sp.Register(1), HXK_OK);
  // Registered, the pass not run yet: the filter is still detached.
  EXPECT_EQ(hxk::net::PktfilSlowPathFilterIoctl(kLumoAgentFirewall, port, &io), HXK_OK);
  EXPECT_TRUE(io.empty());
  io = msg;
  EXPECT_EQ(hxk::net::PktfilSlowPathIoctl(kLumoAgentFirewall, 1, &io), HXK_OK);
  EXPECT_EQ(io, msg);
  host().advance(std::chrono::seconds(3));
  ASSERT_EQ(f->slowPathState, kSlowPathAttached);
  for (size_t len : {size_t(12), size_t(4)}) {  // a short one fails in the handler, answered all the same
    io.assign(msg.begin(), msg.begin() + long(len));
    EXPECT_EQ(hxk::net::PktfilSlowPathFilterIoctl(kLumoAgentFirewall, port, &io), HXK_OK);
    EXPECT_EQ(io.size(), len);
  }
  EXPECT_EQ(LUMOPktfilNotifySlowPath(kFilterName, note, 3), HXK_OK);
  ASSERT_EQ(sp.requests.size(), 1u);
  EXPECT_EQ(sp.requests[0], (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(f->refCount, 1u);  // the ioctls and the notification gave theirs back

  KeepingSlowPath si;
  ASSERT_EQ(si.Register(5, kLumoAgentServiceInsertion), HXK_OK);
  io = msg;
  EXPECT_EQ(hxk::net::PktfilSlowPathIoctl(kLumoAgentServiceInsertion, 5, &io), HXK_OK);
  EXPECT_TRUE(io.empty());
  EXPECT_EQ(hxk::net::PktfilSlowPathUnregister(kLumoAgentServiceInsertion, 5, 0), HXK_OK);
  EXPECT_EQ(hxk::net::PktfilSlowPathUnregister(kLumoAgentFirewall, 1, 0), HXK_OK);
  hxk::net::Switch::Get().DisconnectPort(port);
}

// Punts and copies carry the service target the engine named to the slow
// path, as the 51-byte record; without a target punts go bare and copies
// are not made; without a slow path copies are dropped, the packet goes on.
TEST_F(PktfilFixture, PuntsAndCopiesCarryTheServiceTargetToTheSlowPath) {
  struct Case {
    const char* what;
    uint32_t disposition;
    uint64_t target;
    bool slowPath;
    size_t switched;
    int metadataType;  // -1: nothing handed over, 0: handed over bare
  };
  const Case cases[] = {
      {"punt with target", PF_DISP_PUNT, 0x0102030405060708, true, 0, kLumoMetadataPunt},
      {"punt without target", PF_DISP_PUNT, 0, true, 0, 0},
      {"copy with target", PF_DISP_COPY, 0x0102030405060708, true, 1, kLumoMetadataCopy},
      {"copy without target", PF_DISP_COPY, 0, true, 1, -1},
      {"copy, no slow path", PF_DISP_COPY, 0x0102030405060708, false, 1, -1},
  };
  hxk::Host::Scope scope(host());
  hxk_PortID port = Connect(0);
  LumoPktfilFilter* f = Filter();
  ASSERT_NE(f, nullptr);
  LUMOPktfilSetRuleConfigured(f, 1);
  LumoSolutionOps& ops = f->agent->solution->ops;
  auto engine = ops.processPackets;
  ops.processPackets = StubProcess;
  hxk_PktfilSlowPathID id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    switched_.clear();
    gStubVerdict = {c.disposition, c.target};
    KeepingSlowPath sp;
    if (c.slowPath) {
      ASSERT_EQ(sp.Register(id), HXK_OK);
      host().advance(std::chrono::seconds(3));
      ASSERT_EQ(f->slowPathState, kSlowPathAttached);
    }
    FromVm(port, UdpFrame(Vm(), 5000, 53, {1, 2}));
    EXPECT_EQ(switched_.size(), c.switched);
    if (c.metadataType < 0) {
      EXPECT_TRUE(sp.metadata.empty());
    } else {
      ASSERT_EQ(sp.metadata.size(), 1u);
      const auto& got = sp.metadata[0];
      if (c.metadataType == 0) {
        EXPECT_TRUE(got.empty());
      } else {
        ASSERT_EQ(got.size(), sizeof(LumoSlowPathMetadata));
        LumoSlowPathMetadata m;
        memcpy(&m, got.data(), sizeof m);
        EXPECT_EQ(m.type, c.metadataType);
        EXPECT_EQ(got[1], 0xb2);  // flag B before flag A
        EXPECT_EQ(got[2], 0xa1);
        EXPECT_EQ(m.serviceTarget, c.target);
        EXPECT_EQ(m.word1, 0x11111111u);
        EXPECT_EQ(m.word2, 0x2222222222222222u);
        EXPECT_EQ(m.word3, 0x3333333333333333u);
        EXPECT_EQ(m.word4, 0x44444444u);
        EXPECT_EQ(m.match[0], 0x5555555555555555u);
        EXPECT_EQ(m.match[1], 0x6666666666666666u);
      }
    }
    if (c.slowPath) {
      EXPECT_EQ(hxk::net::PktfilSlowPathUnregister(kLumoAgentFirewall, id++, 0), HXK_OK);
      host().advance(std::chrono::seconds(1));
    }
  }
  ops.processPackets = engine;
  hxk::net::Switch::Get().DisconnectPort(port);
}

// The frames through tshark, one line of fields each.
std::vector<std::string> Tshark(const std::vector<Bytes>& frames, const std::vector<std::string>& fields) {
  ozn::testing::TempDir dir;
  std::string path = (dir.path() / "rejects.pcap").string();
  EXPECT_TRUE(hxk::net::WritePcap(path, frames));
  std::vector<std::string> argv = {"tshark", "-n", "-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE",
                                   "-r", path, "-T", "fields", "-E", "separator=,", "-E", "occurrence=f"};
  for (const auto& f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  std::string out = ozn::testing::OutputOrFail(argv);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl - at));
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return lines;
}

// "block return": what the VM sends is answered back to it with a valid
// reset or unreachable; group addresses and resets are not answered, and
// the per-second budget holds.
TEST_F(PktfilFixture, BlockReturnAnswersWithValidResetsAndUnreachables) {
  hxk::Host::Scope scope(host());
  hxk_PortID port = Connect(0);
  LumoPktfilFilter* f = Filter();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(LoadRules(f, {{.id = 40, .action = PF_REJECT}, {.id = 41, .action = PF_REJECT, .af = PF_AF_INET6}}), 0);
  Bytes syn = TcpFrame(Vm(), {.sport = 40000, .dport = 5201, .seq = 7000, .flags = TH_SYN});
  FromVm(port, syn);
  FromVm(port, TcpFrame(Vm(), {.sport = 40001, .dport = 5201, .seq = 1, .ack = 555, .flags = TH_ACK}));
  FromVm(port, UdpFrame(Vm(), 5000, 5201, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  FromVm(port, UdpFrame(Vm(true), 5000, 5201, {1, 2, 3}));
  EXPECT_TRUE(switched_.empty());
  std::vector<Bytes> answers = vnic_->Take();
  ASSERT_EQ(answers.size(), 4u);
  for (const Bytes& a : answers) EXPECT_TRUE(TransportChecksumOk(a));
  auto lines = Tshark(answers, {"ip.src", "ip.dst", "tcp.flags", "tcp.seq_raw", "tcp.ack_raw", "tcp.srcport",
                                "tcp.dstport", "icmp.type", "icmp.code", "icmpv6.type", "icmpv6.code",
                                "ip.checksum.status", "tcp.checksum.status", "icmp.checksum.status",
                                "icmpv6.checksum.status", "udp.dstport"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "10.0.0.2,10.0.0.1,0x0014,0,7001,5201,40000,,,,,1,1,,,");
  EXPECT_EQ(lines[1], "10.0.0.2,10.0.0.1,0x0004,555,0,5201,40001,,,,,1,1,,,");
  EXPECT_EQ(lines[2], "10.0.0.2,10.0.0.1,,,,,,3,10,,,1,,1,,5201");
  EXPECT_EQ(lines[3], ",,,,,,,,,1,1,,,,1,5201");

  // Not answered: a reset, a frame from a group address, and TCP rejects
  // past ten a second.
  FromVm(port, TcpFrame(Vm(), {.dport = 5201, .seq = 1, .ack = 2, .flags = TH_RST | TH_ACK}));
  Bytes group = syn;
  group[0] = 0x01;
  FromVm(port, group);
  for (int i = 0; i < 12; ++i) FromVm(port, syn);
  // The reset took a place in the budget too: 2 + 1 + 7 make the 10.
  EXPECT_EQ(vnic_->Take().size(), 7u);
  EXPECT_EQ(f->stats[kStatRejectToRst], 1u);
  EXPECT_EQ(f->stats[kStatRejectGroupMac], 1u);
  EXPECT_EQ(f->stats[kStatRejectRateLimit], 5u);
  EXPECT_TRUE(switched_.empty());
}

// With the SYN cache on, the server VM's SYN+ACK passes and the ACK in the
// client's name reaches the VM at once: sequence values and timestamps as
// the engine asked, checksums that hold.
TEST_F(PktfilFixture, SynCacheAckReachesTheServerVm) {
  hxk::Host::Scope scope(host());
  hxk_PortID port = Connect(0);
  LumoPktfilFilter* f = Filter();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(LoadRules(f, {{.id = 50, .action = PF_PASS, .dir = PF_IN, .proto = 6, .keep_state = 1}}), 0);
  pfioc_floodcfg cfg{-1, -1, 64 * 8, -1, 1, 64, 1, 1, 0};
  ASSERT_EQ(pfioctl(PFKif(static_cast<pf_filter_glue*>(f->engine)), nullptr, DIOCSETFLOODCFG, &cfg, 2, nullptr), 0);
  Ip client{.src = "198.51.100.1", .dst = "10.0.0.2"};
  Ip server{.src = "10.0.0.2", .dst = "198.51.100.1"};
  ToVm(port, TcpFrame(client, {.sport = 40000, .dport = 80, .seq = 1000, .flags = TH_SYN,
                               .options = Pad4(TimestampOpt(77, 0))}));
  ASSERT_EQ(vnic_->Take().size(), 1u);
  FromVm(port, TcpFrame(server, {.sport = 80, .dport = 40000, .seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK,
                                 .options = Pad4(TimestampOpt(9000, 77))}));
  EXPECT_EQ(switched_.size(), 1u);
  std::vector<Bytes> acks = vnic_->Take();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(TransportChecksumOk(acks[0]));
  auto lines = Tshark(acks, {"ip.src", "ip.dst", "tcp.srcport", "tcp.dstport", "tcp.flags", "tcp.seq_raw",
                             "tcp.ack_raw", "tcp.options.timestamp.tsval", "tcp.options.timestamp.tsecr",
                             "ip.checksum.status", "tcp.checksum.status"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "198.51.100.1,10.0.0.2,40000,80,0x0010,1001,5001,9000,77,1,1");
}

// ---- tunnel sessions to a service appliance ----------------------------------

constexpr uint8_t kGwMac[6] = {0x02, 0xaa, 0, 0, 0, 0x01};
constexpr uint32_t kApplianceRaw = 0x0909090a;  // 10.9.9.9 as it travels

std::string Hex(const Bytes& b) {
  std::string out;
  char two[3];
  for (uint8_t v : b) {
    snprintf(two, sizeof two, "%02x", v);
    out += two;
  }
  return out;
}

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

SITransport GreTransport(uint32_t encap, uint32_t key, bool sendKey) {
  SITransport t{};
  t.protocol = kSiProtoGre;
  t.opt.gre.encap = encap;
  t.opt.gre.key = key;
  t.opt.gre.flags = sendKey ? OZN_GRE_FLAG_KEY : 0;
  memcpy(t.opt.gre.gwMac, kGwMac, 6);
  t.addr.v4 = {16, 2, 0, kApplianceRaw, {}};
  hxk_Strlcpy(t.addrText, "10.9.9.9", sizeof t.addrText);
  return t;
}

SITransport MacTransport() {
  SITransport t{};
  t.protocol = kSiProtoMacRed;
  memcpy(t.addr.mac, kGwMac, 6);
  hxk_Strlcpy(t.addrText, "02:aa:00:00:00:01", sizeof t.addrText);
  return t;
}

// A frame the appliance sends back: Ethernet from the gateway MAC, outer
// IPv4 from the appliance, the GRE header words given, then `inner`.
Bytes FromAppliance(const std::string& outerDst, uint16_t flags, uint16_t proto, const Bytes& words,
                    const Bytes& inner) {
  // Sized first and copied into: GCC 12 at -O3 misreads growing a
  // four-byte vector by insert.
  Bytes gre(4 + words.size() + inner.size());
  gre[0] = uint8_t(flags >> 8);
  gre[1] = uint8_t(flags);
  gre[2] = uint8_t(proto >> 8);
  gre[3] = uint8_t(proto);
  std::copy(words.begin(), words.end(), gre.data() + 4);
  std::copy(inner.begin(), inner.end(), gre.data() + 4 + words.size());
  Bytes f = Frame(Ip{.src = "10.9.9.9", .dst = outerDst}, 47, gre, false);
  memcpy(&f[6], kGwMac, 6);
  memcpy(&f[0], "\x02\x00\x00\x00\x00\x01", 6);
  return f;
}

class LumoGreSessionTest : public PktfilFixture {
 protected:
  void SetUp() override {
    PktfilFixture::SetUp();
    hxk::Host::Scope scope(host());
    LUMOGREResetDropCounts();
    port_ = Connect(0);
    f_ = Filter();
    ASSERT_NE(f_, nullptr);
  }
  void TearDown() override {
    if (f_) {
      hxk::Host::Scope scope(host());
      f_->kind = 1;
      hxk::net::Switch::Get().DisconnectPort(port_);
      LUMOSIDestroyAllInstances(false);
    }
    PktfilFixture::TearDown();
  }
  // The vNIC's filter hands its redirected frames to a session of `t`.
  void Bind(SITransport t) {
    std::string id = "svc-" + std::to_string(++instances_);
    ASSERT_EQ(LUMOSICreateInstance(id.c_str()), HXK_OK);
    ASSERT_EQ(LUMOSIAddTransport(id.c_str(), &t), HXK_OK);
    ASSERT_EQ(LUMOSPSetInstanceId(kFilterName, id.c_str()), HXK_OK);
  }
  // Frames toward the vNIC are first offered to the appliance's session,
  // as for a filter of no named agent.
  void AsApplianceFilter() { f_->kind = 0; }

  hxk_PortID port_ = HXK_PORT_INVALID;
  LumoPktfilFilter* f_ = nullptr;
  int instances_ = 0;
};

// A redirect rule carries the VM's frames to the appliance: tshark reads
// the Ethernet header toward the gateway, an outer IPv4 header from the
// guest's side to the appliance with a good checksum, GRE with the
// session's key and protocol, and the whole inner frame after it.
TEST_F(LumoGreSessionTest, RedirectedFramesGoToTheApplianceInGre) {
  if (!ozn::testing::Have("tshark")) GTEST_SKIP() << "tshark not installed";
  struct Case {
    const char* what;
    uint32_t encap;
    bool key;
    bool toVm;
    Ip inner;
    const char* expect;
  };
  Ip withOptions = Vm();
  withOptions.options = {0x94, 0x04, 0, 0};  // router alert
  withOptions.tos = 0xe3;
  const Case cases[] = {
      {"bridged, keyed, from the VM", kLumoGreEncapEthernet, true, false, Vm(),
       "02:aa:00:00:00:01,02:00:00:00:00:02;02:00:00:00:00:01,02:00:00:00:00:01;10.0.0.1,10.0.0.1;10.9.9.9,10.0.0.2;"
       "47,17;1,1;0x2000;0x6558;0x00000007;134,92;0x00,0x00"},
      {"IPv4, no key, toward the VM", kLumoGreEncapIPv4, false, true, Vm(),
       "02:aa:00:00:00:01;02:00:00:00:00:02;10.0.0.2,10.0.0.1;10.9.9.9,10.0.0.2;47,17;1,1;0x0000;0x0800;;116,92;"
       "0x00,0x00"},
      {"IPv4 with options, TOS cut to five bits", kLumoGreEncapIPv4, true, false, withOptions,
       "02:aa:00:00:00:01;02:00:00:00:00:01;10.0.0.1,10.0.0.1;10.9.9.9,10.0.0.2;47,17;1,1;0x2000;0x0800;0x00000007;"
       "124,96;0x03,0xe3"},
  };
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LoadRules(f_, {{.id = 60, .action = PF_REDIRECT, .allow_opts = 1}}), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bind(GreTransport(c.encap, 7, c.key));
    switched_.clear();
    Bytes frame = UdpFrame(c.inner, 5000, 53, Bytes(64, 0x5a));
    if (c.toVm) {
      ToVm(port_, frame);
    } else {
      FromVm(port_, frame);
    }
    EXPECT_TRUE(vnic_->Take().empty());
    ASSERT_EQ(switched_.size(), 1u);
    const Bytes& out = switched_[0];
    // The inner datagram follows the headers untouched.
    const size_t innerAt = 14 + 20 + (c.key ? 8 : 4);
    const size_t innerFrom = c.encap == kLumoGreEncapEthernet ? 0 : 14;
    ASSERT_EQ(out.size(), innerAt + frame.size() - innerFrom);
    EXPECT_TRUE(std::equal(frame.begin() + innerFrom, frame.end(), out.begin() + innerAt));

    ozn::testing::TempDir dir("gre-pcap");
    std::string pcap = (dir.path() / "gre.pcap").string();
    ASSERT_TRUE(hxk::net::WritePcap(pcap, {out}));
    std::string got = ozn::testing::OutputOrFail(
        {"tshark", "-n", "-o", "ip.check_checksum:TRUE", "-r", pcap, "-T", "fields", "-E", "separator=;", "-E",
         "occurrence=a", "-e", "eth.dst", "-e", "eth.src", "-e", "ip.src", "-e", "ip.dst", "-e", "ip.proto", "-e",
         "ip.checksum.status", "-e", "gre.flags_and_version", "-e", "gre.proto", "-e", "gre.key", "-e", "ip.len",
         "-e", "ip.dsfield"});
    EXPECT_EQ(got, std::string(c.expect) + "\n");
  }
}

// A frame of 1476 bytes fits the appliance's path, one byte more does not
// and is counted; a frame that is not IPv4 goes on as it was.
TEST_F(LumoGreSessionTest, OnlyFramesThatFitAreCarried) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LoadRules(f_, {{.id = 60, .action = PF_REDIRECT}}), 0);
  Bind(GreTransport(kLumoGreEncapIPv4, 7, true));
  const size_t payload = kLumoGreMaxInnerLen - 14 - 20 - 8;
  FromVm(port_, UdpFrame(Vm(), 5000, 53, Bytes(payload, 1)));
  ASSERT_EQ(switched_.size(), 1u);
  EXPECT_EQ(switched_[0].size(), kLumoGreMaxInnerLen + 28 - 14 + 14);
  switched_.clear();
  FromVm(port_, UdpFrame(Vm(), 5000, 53, Bytes(payload + 1, 1)));
  EXPECT_TRUE(switched_.empty());
  EXPECT_EQ(LUMOGREDropCount(kGreDropMtu), 1u);
  EXPECT_GE(LogCount("Incoming GRE Encap pkt PktSize 1477 > MTU 1476. Not processing"), 1u);
  EXPECT_EQ(LUMOGREDropCount(kGreDropNoSession), 0u);
}

// Without a session the redirected frame is dropped, never sent bare.
TEST_F(LumoGreSessionTest, RedirectWithoutSessionDrops) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LoadRules(f_, {{.id = 60, .action = PF_REDIRECT}}), 0);
  FromVm(port_, UdpFrame(Vm(), 5000, 53, {1, 2, 3}));
  EXPECT_TRUE(switched_.empty());
  EXPECT_EQ(LUMOGREDropCount(kGreDropNoSession), 1u);
  EXPECT_GE(LogCount("No GRE Control Block"), 1u);
}

// An L2 session sends the frame to the gateway MAC and leaves the rest;
// toward the VM it also takes the VM's MAC as its source.
TEST_F(LumoGreSessionTest, L2SessionRewritesTheDestinationMac) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LoadRules(f_, {{.id = 60, .action = PF_REDIRECT}}), 0);
  Bind(MacTransport());
  Bytes frame = UdpFrame(Vm(), 5000, 53, {1, 2, 3});
  FromVm(port_, frame);
  ToVm(port_, frame);
  ASSERT_EQ(switched_.size(), 2u);
  Bytes fromVm = frame, toVm = frame;
  memcpy(&fromVm[0], kGwMac, 6);
  memcpy(&toVm[6], &frame[0], 6);
  memcpy(&toVm[0], kGwMac, 6);
  EXPECT_EQ(Hex(switched_[0]), Hex(fromVm));
  EXPECT_EQ(Hex(switched_[1]), Hex(toVm));
  EXPECT_TRUE(vnic_->Take().empty());
}

// What the appliance sends back is unwrapped before the engine: a bridged
// frame to its inner frame, an IPv4 one to the outer Ethernet header over
// the inner datagram; one addressed back to where it came from goes into
// the switch with its MACs swapped.
TEST_F(LumoGreSessionTest, ReturnedGreFramesAreUnwrapped) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LoadRules(f_, {{.id = 1, .action = PF_DROP}}), 0);  // nothing unwrapped reaches the engine
  AsApplianceFilter();
  Bind(GreTransport(kLumoGreEncapEthernet, 7, true));
  Bytes inner = UdpFrame(Vm(), 5000, 53, Bytes(30, 0x11));
  ToVm(port_, FromAppliance("10.0.0.2", OZN_GRE_FLAG_KEY, 0x6558, {0, 0, 0, 7}, inner));
  std::vector<Bytes> got = vnic_->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Hex(got[0]), Hex(inner));

  Bind(GreTransport(kLumoGreEncapIPv4, 7, true));
  Bytes ipOnly = FromAppliance("10.0.0.2", OZN_GRE_FLAG_KEY, 0x0800, {0, 0, 0, 7}, Bytes(inner.begin() + 14, inner.end()));
  ToVm(port_, ipOnly);
  got = vnic_->Take();
  ASSERT_EQ(got.size(), 1u);
  // The outer Ethernet header over the inner frame's.
  Bytes want = inner;
  std::copy(ipOnly.begin(), ipOnly.begin() + 14, want.begin());
  EXPECT_EQ(Hex(got[0]), Hex(want));

  // Inner source 10.0.0.2 is the outer destination: it goes the other way.
  Ip back{.src = "10.0.0.2", .dst = "10.0.0.1"};
  Bytes reversed = UdpFrame(back, 53, 5000, {9});
  ToVm(port_, FromAppliance("10.0.0.2", OZN_GRE_FLAG_KEY, 0x0800, {0, 0, 0, 7}, Bytes(reversed.begin() + 14, reversed.end())));
  EXPECT_TRUE(vnic_->Take().empty());
  ASSERT_EQ(switched_.size(), 1u);
  Bytes swapped(reversed.begin() + 14, reversed.end());
  Bytes eth = {0x02, 0xaa, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
  swapped.insert(swapped.begin(), eth.begin(), eth.end());
  EXPECT_EQ(Hex(switched_[0]), Hex(swapped));
  for (uint32_t d = 0; d < kGreDropSlots; ++d) EXPECT_EQ(LUMOGREDropCount(LumoGreDrop(d)), 0u) << d;
}

// Hostile frames from the appliance's side: what is malformed is dropped
// and counted, what is not the session's goes on untouched (here to the
// engine, which passes it).
TEST_F(LumoGreSessionTest, HostileReturnedFramesAreCountedAndDropped) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LoadRules(f_, {{.id = 1, .action = PF_PASS}}), 0);
  AsApplianceFilter();
  Bind(GreTransport(kLumoGreEncapEthernet, 7, true));
  const Bytes inner = UdpFrame(Vm(), 5000, 53, Bytes(30, 0x11));
  const Bytes good = FromAppliance("10.0.0.2", OZN_GRE_FLAG_KEY, 0x6558, {0, 0, 0, 7}, inner);
  constexpr int kPasses = -1;
  struct Case {
    const char* what;
    Bytes frame;
    int counter;  // kPasses: reaches the vNIC as it is
  };
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  auto refix = [](Bytes& b) {  // a good outer checksum, as an appliance would send
    b[24] = b[25] = 0;
    uint32_t sum = 0;
    for (size_t i = 14; i < 34; i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    Put16(b, 24, uint16_t(~sum));
  };
  const Case cases[] = {
      {"Ethernet cut short", Bytes(good.begin(), good.begin() + 13), kGreDropUnparsable},
      {"IPv4 header cut short", Bytes(good.begin(), good.begin() + 30), kGreDropShortIp},
      {"GRE header cut short", Bytes(good.begin(), good.begin() + 36), kGreDropBadIp},
      {"version 6 in an IPv4 header", with([&](Bytes& b) { b[14] = 0x65; refix(b); }), kGreDropBadIp},
      {"header length below 20", with([&](Bytes& b) { b[14] = 0x44; refix(b); }), kGreDropBadIp},
      {"header length above the total", with([&](Bytes& b) { b[14] = 0x4f; Put16(b, 16, 40); refix(b); }),
       kGreDropBadIp},
      {"total length past the frame", with([&](Bytes& b) { Put16(b, 16, uint16_t(b.size())); refix(b); }),
       kGreDropBadIp},
      {"more fragments", with([&](Bytes& b) { Put16(b, 20, 0x2000); refix(b); }), kGreDropBadIp},
      {"routing bit", with([&](Bytes& b) { b[34] |= 0x40; }), kGreDropBadGre},
      {"GRE version 1", with([&](Bytes& b) { b[35] = 0x01; }), kGreDropBadGre},
      {"all option words, none there", with([&](Bytes& b) {
         b[34] = 0xb0;
         b.resize(42);
         Put16(b, 16, 28);
         refix(b);
       }),
       kGreDropBadGre},
      {"inner Ethernet cut short", with([&](Bytes& b) {
         b.resize(42 + 10);
         Put16(b, 16, 38);
         refix(b);
       }),
       kGreDropInner},
      {"inner frame not IPv4", with([&](Bytes& b) { Put16(b, 42 + 12, 0x86dd); }), kGreDropInner},
      {"inner IPv4 header past the datagram", with([&](Bytes& b) {
         b[42 + 14] = 0x4f;
         b.resize(42 + 14 + 40);
         Put16(b, 16, uint16_t(b.size() - 14));
         refix(b);
       }),
       kGreDropInner},
      {"another session's key", with([&](Bytes& b) { b[41] = 8; }), kPasses},
      {"another appliance", with([&](Bytes& b) { b[29] = 8; refix(b); }), kPasses},
      {"not GRE", with([&](Bytes& b) { b[23] = 50; refix(b); }), kPasses},
      {"GRE of another protocol", with([&](Bytes& b) { Put16(b, 36, 0x86dd); }), kPasses},
      {"not IPv4", with([&](Bytes& b) { Put16(b, 12, 0x0806); }), kPasses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LUMOGREResetDropCounts();
    ToVm(port_, c.frame);
    std::vector<Bytes> got = vnic_->Take();
    EXPECT_TRUE(switched_.empty());
    if (c.counter == kPasses) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(Hex(got[0]), Hex(c.frame));
      continue;
    }
    EXPECT_TRUE(got.empty());
    for (uint32_t d = 0; d < kGreDropSlots; ++d)
      EXPECT_EQ(LUMOGREDropCount(LumoGreDrop(d)), d == uint32_t(c.counter) ? 1u : 0u) << d;
  }
}

// An L2 session's frame from the gateway MAC is looked up in the engine;
// without addresses to put back (no connection, or one that kept none) it
// goes on as it came, never with zero MACs, and so does a frame from
// another MAC.
TEST_F(LumoGreSessionTest, L2SessionReturnsWithoutAddressesGoOnUnchanged) {
  hxk::Host::Scope scope(host());
  ASSERT_EQ(LoadRules(f_, {{.id = 1, .action = PF_PASS, .keep_state = 1}}), 0);
  AsApplianceFilter();
  Bind(MacTransport());
  Bytes out = UdpFrame(Vm(), 5000, 53, {1, 2, 3});
  FromVm(port_, out);
  ASSERT_EQ(switched_.size(), 1u);
  switched_.clear();

  Bytes bounced = out;
  memcpy(&bounced[6], kGwMac, 6);
  Bytes stranger = UdpFrame(Vm(), 5001, 53, {1});  // no connection
  memcpy(&stranger[6], kGwMac, 6);
  Bytes other = out;  // not from the gateway
  other[11] = 0x77;
  for (const Bytes& b : {bounced, stranger, other}) {
    ToVm(port_, b);
    std::vector<Bytes> got = vnic_->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Hex(got[0]), Hex(b));
  }
  EXPECT_TRUE(switched_.empty());
}

}  // namespace
}  // namespace lumo::testing
