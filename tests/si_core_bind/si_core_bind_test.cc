// Service insertion with the core and traceflow modules loaded the way the
// platform loads modules, each with its symbols kept to itself, and this
// program linking neither: a traced packet dropped by the guest's rule is
// reported on the traceflow channel (the core's packet attribute and the
// traceflow senders), a mirrored one bypasses the classifier (the core's
// Geneve option), a packet toward the guest loses its service-path data
// (the core's clearing call), and nothing is reported once the observation
// window has closed.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/si/si_wire.h"
#include "common/testing/hex.h"
#include "common/testing/wait.h"
#include "hxk/clock.h"
#include "hxk/gns.h"
#include "hxk/module.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_api.h"
#include "lumofw/ruleset_cmds.h"
#include "ozn_core.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kFilter = "vm1.eth0.talvor-si";
constexpr const char* kSiAgent = "talvor-si";
constexpr const char* kVifKey = "com.talvor.port.extraConfig.vnic.external.id";
constexpr const char* kGvmKey = "com.talvor.port.extraConfig.serviceInsertion.gvm";
constexpr uint64_t kTraceflowAttr = OZN_PKT_ATTR_SLOT_BASE + 7;
constexpr uint64_t kGeneveOptAttr = OZN_PKT_ATTR_SLOT_BASE + 0;
constexpr uint64_t kMirrored = 0x82;
constexpr uint16_t kDnsPort = 53;
constexpr uint32_t kDropRule = 7;
constexpr int kDropObservation = 8;  // the collector's message type
constexpr uint8_t kRound[16] = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                                0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};

uint64_t Be(const Bytes& m, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | m[at + i];
  return v;
}

// A UDP frame vm1 -> vm2 to port 53, the round at the end of its IP packet.
Bytes TracedDns() {
  const std::string hex = ozn::testing::FromHex(
      "025e000000020262000000010800"
      "4500002c000040004011b96dc0a80001c0a80002"
      "9c41003500180000");
  Bytes f(hex.begin(), hex.end());
  f.insert(f.end(), kRound, kRound + sizeof kRound);
  return f;
}

// What the port hands its back end, kept as packets so their attributes
// can be read.
class KeepPort : public hxk::net::Backend {
 public:
  void Write(hxk_PortID, hxk_PktList* list) override {
    std::lock_guard<std::mutex> g(mu_);
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) pkts_.push_back(p);
  }
  std::vector<hxk_Pkt*> Take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::move(pkts_);
  }

 private:
  std::mutex mu_;
  std::vector<hxk_Pkt*> pkts_;
};

class SiCoreBindTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ::setenv("HXK_ROOT", root().c_str(), 1);
    for (const char* m : {"oznt-core", "oznt-traceflow", "ozn-lumo"}) Load(m);
    if (HasFatalFailure()) return;
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    ASSERT_TRUE(Bind());
    hxk::net::PortsetOptions o;
    o.name = "vs-bind";
    o.gnsId = "51 1a 00 00 00 00 00 00-00 00 00 00 00 00 00 93";
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* l) {
      std::lock_guard<std::mutex> g(mu_);
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(l)) switched_.push_back(p);
    });
    ASSERT_NE(ps_, nullptr);
    hxk::net::PortOptions g{"vm1.eth0", false, vm1_, 0, "42 1a 00 00 00 00 00 93-00 00 00 00 00 00 00 01", 1};
    g.gnsPortId = "93939393-0000-1111-2222-333333333393";  // observations name the port by it
    const std::string vif = "vif-bind-vm1";
    g.gnsData.push_back({kVifKey, Bytes(vif.begin(), vif.end() + 1)});
    g.pktfil.push_back({kSiAgent, 0, 0});
    port_ = hxk::net::Switch::Get().ConnectPort(ps_, std::move(g));
    ASSERT_NE(port_, HXK_PORT_INVALID);
    ASSERT_EQ(hxk_GNSPortDataSet(port_, kGvmKey, "true", 5, HXK_GNS_PROP_OPAQUE), HXK_OK);
    ASSERT_EQ(AddChain(), HXK_OK);
    DropDns();
    OpenChannel();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& l : host().logLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    }
    if (window_) *window_ = 0;
    if (fd_ >= 0) hxku_close(fd_);
    handle_.reset();
    if (scope_) {
      for (hxk_Pkt* p : switched_) hxk_PktRelease(p);
      for (hxk_Pkt* p : vm1_->Take()) hxk_PktRelease(p);
      hxk_GNSPortDataClear(port_, kGvmKey);
      // Guest records go after a grace period.
      if (barrier_) barrier_();
      host().drainEvents();
      hxk::net::Switch::Get().Reset();
      scope_.reset();
    }
    HostFixture::TearDown();
  }

  // The exports this test uses, taken from the loaded modules as any other
  // module would have to.
  template <typename T>
  static bool Export(const char* module, const char* name, T* out) {
    hxk_ModuleID id = 0;
    void* addr = nullptr;
    if (hxk_ModuleFindByName(module, &id) != HXK_OK || hxk_ModuleLookupSymbol(id, name, &addr) != HXK_OK) return false;
    *out = reinterpret_cast<T>(addr);
    return addr != nullptr;
  }
  bool Bind() {
    return Export("oznt-core", "ozn_PktAttrSet", &attrSet_) && Export("oznt-core", "ozn_PktSetSpfData", &spfSet_) &&
           Export("oznt-core", "ozn_PktGetSpfData", &spfGet_) &&
           Export("oznt-core", "OZN_RCUDomainBarrier", &barrier_) &&
           Export("oznt-traceflow", "traceflow_global_time", &window_);
  }

  // A chain on the module's device: the classifier works only once service
  // insertion is configured.
  uint32_t AddChain() {
    CfgAgent::SiChainEntry e{};
    std::strcpy(e.policyId, "6a2c0093-0000-4000-8000-000000000093");
    for (CfgAgent::SiChainHalf* h : {&e.fwd, &e.rev}) {
      h->spi = h == &e.fwd ? 9301 : 9302;
      h->startSi = 1;
      h->chainId = 93;
      h->mac[0] = 0x02;
      h->mac[5] = 0x93;
      h->present = 1;
      h->svmMode = 1;
      h->svmAction = 1;
    }
    CfgAgent::SiEntryHeader h{1, sizeof e, reinterpret_cast<uintptr_t>(&e)};
    CfgAgent::SiCommandArg arg{};
    arg.command = CfgAgent::SI_CMD_ADD_CHAIN_ENTRIES;
    arg.headerLength = sizeof h;
    arg.header = reinterpret_cast<uintptr_t>(&h);
    const int fd = hxku_open("/dev/ozn-lumo-pelix", 0);
    if (fd < 0) return HXK_FAILURE;
    const uint32_t st = hxku_ioctl(fd, arg.command, &arg) < 0 ? hxku_last_status() : uint32_t(HXK_OK);
    hxku_close(fd);
    return st;
  }

  // vm1's rules: UDP to port 53 dropped by rule 7, the rest passes.
  void DropDns() {
    using namespace LumoFirewall;
    auto record = [](unsigned id, bool drop) {
      CLumoFWRuleBuilder b;
      b.setId(id);
      b.setPosition(int(id));
      b.setType(true);
      if (drop) {
        b.setProtocol(17, false);
        b.setDestPort(kDnsPort, false);
        b.setAction(FW_ACTION_DROP, "");
      } else {
        b.setAction(FW_ACTION_ACCEPT, "");
      }
      std::unique_ptr<CLumoFWRule> rule(b.buildRule());
      FWRule_ r{};
      unsigned written = 0;
      EXPECT_TRUE(rule && rule->toMessage(&r, sizeof r, &written));
      return r;
    };
    handle_.reset(CLumoFWLibHandle::GetInstance());
    handle_->setIOChannel(new CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
    std::strcpy(filterPort_.identifier, kFilter);
    std::strcpy(filterPort_.agent, kSiAgent);
    marrow_port_set(&filterPort_, MARROW_PORT_FILTER, 0);
    fwlibhandle_* h = handle_.get();
    ASSERT_EQ(FW_SetRootRuleSet(h, &filterPort_, nullptr, RuleSetName("si-bind"), FWRuleSetID_t{}), FW_STATUS_OK);
    const std::vector<FWRule_> rules = {record(kDropRule, true), record(kDropRule + 1, false)};
    ASSERT_EQ(FW_CreateRuleSet(h, &filterPort_, nullptr, RuleSetName("si-bind"), FWRuleSetID_t{},
                               uint32_t(rules.size()), rules.data()),
              FW_STATUS_OK);
  }

  // The collector's end of the traceflow channel.
  void OpenChannel() {
    fd_ = hxku_socket(27, SOCK_STREAM, 0);
    ASSERT_GE(fd_, 0);
    uint8_t addr[110] = {};
    const uint16_t family = 27;
    memcpy(addr, &family, 2);
    strcpy(reinterpret_cast<char*>(addr + 2), "traceflow_oznt_hxklink");
    ASSERT_EQ(hxku_connect(fd_, reinterpret_cast<sockaddr*>(addr), sizeof addr), 0);
    const uint8_t probe[4] = {0x00, 0x63, 0x00, 0x04};
    ASSERT_EQ(write(fd_, probe, sizeof probe), 4);
    ASSERT_TRUE(ozn::testing::Eventually([&] { return LogCount("Unsupported message type: 99") != 0; }, 20s, 10ms));
  }
  void Window(bool open) {
    const uint64_t ms = hxk_TimerMonotonicCounter() * 1000 / hxk_GetMonotonicCounterFrequency();
    *window_ = open ? ms + 60000 : ms;
  }
  bool ReadFull(uint8_t* p, size_t n, int timeoutMs) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, timeoutMs) <= 0) return false;
      const ssize_t got = read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= size_t(got);
    }
    return true;
  }
  // The next observation's type, round and rule ("none" when none comes).
  std::string Next(int timeoutMs) {
    Bytes m(4);
    if (!ReadFull(m.data(), 4, timeoutMs)) return "none";
    m.resize(Be(m, 2, 2));
    if (m.size() < 54 || !ReadFull(m.data() + 4, m.size() - 4, timeoutMs)) return "short";
    std::string s = std::to_string(Be(m, 0, 2)) + " " + ozn::testing::ToHex(m.data() + 4, 16);
    if (Be(m, 0, 2) == kDropObservation) s += " rule " + std::to_string(Be(m, 50, 4));
    return s;
  }
  // What of one packet from vm1 went on into the switch.
  size_t FromVm1(hxk_Pkt* p) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, p);
    EXPECT_EQ(hxk_PortInput(port_, &l), HXK_OK);
    std::lock_guard<std::mutex> g(mu_);
    const size_t n = switched_.size();
    for (hxk_Pkt* q : switched_) hxk_PktRelease(q);
    switched_.clear();
    return n;
  }

  HXK_ReturnStatus (*attrSet_)(hxk_Pkt*, hxk_uint64, hxk_uint64) = nullptr;
  HXK_ReturnStatus (*spfSet_)(hxk_Pkt*, hxk_uint8**) = nullptr;
  HXK_ReturnStatus (*spfGet_)(hxk_Pkt*, hxk_uint8**) = nullptr;
  void (*barrier_)() = nullptr;
  hxk_uint64* window_ = nullptr;
  std::unique_ptr<hxk::Host::Scope> scope_;
  std::unique_ptr<LumoFirewall::CLumoFWLibHandle> handle_;
  marrow_port_ filterPort_{};
  std::shared_ptr<KeepPort> vm1_ = std::make_shared<KeepPort>();
  hxk_Portset* ps_ = nullptr;
  hxk_PortID port_ = 0;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<hxk_Pkt*> switched_;
};

TEST_F(SiCoreBindTest, TracedAndMirroredPacketsGoThroughTheCoresExports) {
  const std::string round = ozn::testing::ToHex(kRound, 16);
  struct Case {
    const char* name;
    bool mirrored;
    bool window;
    size_t switched;
    std::string want;
  } cases[] = {
      {"traced, dropped by the rule", false, true, 0, "8 " + round + " rule 7"},
      {"traced and mirrored: bypasses the classifier", true, true, 1, "none"},
      {"traced, the window closed", false, false, 0, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window(c.window);
    hxk_Pkt* p = hxk::net::PacketFromBytes(TracedDns());
    ASSERT_EQ(attrSet_(p, kTraceflowAttr, 0), HXK_OK);
    if (c.mirrored) {
      ASSERT_EQ(attrSet_(p, kGeneveOptAttr, kMirrored), HXK_OK);
    }
    EXPECT_EQ(FromVm1(p), c.switched);
    EXPECT_EQ(Next(c.want == "none" ? 300 : 5000), c.want);
  }
}

TEST_F(SiCoreBindTest, APacketTowardTheGuestLosesItsServicePathData) {
  const std::string hex = ozn::testing::FromHex(
      "026200000001025e000000020800"
      "4500002c000040004011b96dc0a80002c0a80001"
      "00359c4100180000");
  Bytes frame(hex.begin(), hex.end());
  frame.resize(hex.size() + 16, 0);
  hxk_Pkt* p = hxk::net::PacketFromBytes(frame);
  hxk_uint8* spf = nullptr;
  ASSERT_EQ(spfSet_(p, &spf), HXK_OK);
  ASSERT_EQ(spfGet_(p, &spf), HXK_OK);
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, p);
  EXPECT_EQ(hxk_PortOutput(port_, &l, 1), HXK_OK);
  std::vector<hxk_Pkt*> got = vm1_->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(spfGet_(got[0], &spf), HXK_OK) << "delivered with its service-path data";
  hxk_PktRelease(got[0]);
}

}  // namespace
