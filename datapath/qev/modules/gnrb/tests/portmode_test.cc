// Port modes from switch port properties: the router registers with the
// switch as a client, and a VM port given the proxy-ARP router property has
// ARP requests on their way to it answered by the router LIF of their VLAN
// instead; other frames reach the VM, and unsetting the property ends it.
#include "gnr_portmode.h"
#include "gnrb_forward_fixture.h"

namespace gnrbtest {
namespace {

constexpr const char* kProxyArpProp = "com.talvor.ozn.port.extraConfig.proxyarpRoutermode";
constexpr uint8_t kAsker[6] = {0x00, 0x50, 0x56, 0, 0, 0x42};
constexpr uint8_t kBroadcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class PortModeTest : public ForwardTest {
 protected:
  void SetUp() override {
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(GnrRemoteRtrModeInit(), HXK_OK);
    ASSERT_EQ(GnrProxyArpRtrModeInit(), HXK_OK);
    ASSERT_EQ(GnrGnsClientActivate(), HXK_OK);
  }
  void TearDown() override {
    GnrGnsClientDeactivate();
    GnrProxyArpRtrModeCleanup();
    GnrRemoteRtrModeCleanup();
    ForwardTest::TearDown();
  }
  // A frame the switch takes in from the router's port on the VLAN, as
  // from a host behind it.
  void FromWire(const Bytes& f, uint16_t vlan) {
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktVlanIDSet(p, vlan);
    hxk_PktSrcPortIDSet(p, conn_->portId);
    GnrDispatchQueueAppend(&conn_->txQueue, p);
    GnrConnWakeDispatcher(conn_);
  }
  // The ARP frames vm1 got since last asked: opcodes and senders' MACs.
  std::vector<std::string> ArpSeen(size_t want) {
    std::vector<std::string> out;
    Eventually([&] {
      for (auto& f : vm_[0]->Take())
        if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06) {
          char s[32];
          std::snprintf(s, sizeof s, "%d from %02x", f[21], f[6 + 5]);
          out.emplace_back(s);
        }
      return out.size() >= want;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (auto& f : vm_[0]->Take())
      if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06) {
        char s[32];
        std::snprintf(s, sizeof s, "%d from %02x", f[21], f[6 + 5]);
        out.emplace_back(s);
      }
    return out;
  }
  size_t Elements() {
    GnrSpLock(gnrGnsClientLock);
    GnrGnsClientHandles* h = GnrGnsGetClientHandlesByPSName(hxk_PortsetName(ps_));
    GnrSpUnlock(gnrGnsClientLock);
    return h != nullptr && h->proxyArp != nullptr ? 1 : 0;
  }
};

TEST_F(PortModeTest, TheSwitchIsRegisteredOnceAtStart) {
  EXPECT_EQ(Elements(), 1u);
  EXPECT_EQ(GnrGnsRegisterClients(hxk_PortsetName(ps_)), HXK_EXISTS);
  EXPECT_EQ(LogCount("CP:Clients already registered for ps"), 1u);
  EXPECT_EQ(GnrGnsUnregisterClients("no-such-switch"), HXK_OK);
  EXPECT_EQ(LogCount("CP:Clients not registered for ps no-such-switch"), 1u);
}

TEST_F(PortModeTest, ProxyArpModeAnswersRequestsForTheVm) {
  const Bytes request = Arp(kArpOpRequest, kAsker, A("10.0.1.50"), kBroadcastMac, A("10.0.1.77"));
  const Bytes reply = Arp(kArpOpReply, kAsker, A("10.0.1.50"), kVm1Mac, A("10.0.1.60"));
  // What vm1 sees (opcode and the sender MAC's last byte), and whether the
  // router answered in its place.
  struct Step {
    const char* what;
    int property;  // 1 set, 0 leave, -1 clear
    const Bytes* frame;
    std::vector<std::string> seen;
    uint64_t answered;
  } const steps[] = {
      {"a request without the mode", 0, &request, {"1 from 42"}, 0},
      {"a request in the mode", 1, &request, {}, 1},
      {"the property set again", 1, &request, {}, 1},
      {"a reply in the mode", 0, &reply, {"2 from 42"}, 0},
      {"a request after the property went", -1, &request, {"1 from 42"}, 0},
  };
  for (const Step& s : steps) {
    if (s.property > 0) {
      ASSERT_EQ(hxk_GNSPortDataSet(vmPort_[0], kProxyArpProp, "1", 1, HXK_GNS_PROP_POLICY), HXK_OK) << s.what;
    } else if (s.property < 0) {
      ASSERT_EQ(hxk_GNSPortDataClear(vmPort_[0], kProxyArpProp), HXK_OK) << s.what;
    }
    const uint64_t before = l1_->counter[kLifArpReplyTx];
    FromWire(*s.frame, kVlan1);
    EXPECT_EQ(ArpSeen(s.seen.size()), s.seen) << s.what;
    // The answer goes to the asker, not to vm1: wait for the count itself,
    // or a late one lands on the next step.
    if (s.answered != 0) Eventually([&] { return l1_->counter[kLifArpReplyTx] - before >= s.answered; });
    EXPECT_EQ(l1_->counter[kLifArpReplyTx] - before, s.answered) << s.what;
  }
}

// Remote-router mode, frames on their way to the VM: without local egress
// the local router's MAC is hidden from the VM; with it ("LE", set on the
// same port's elements) only that MAC may answer for the remote address.
TEST_F(PortModeTest, RemoteRouterModeGuardsWhatTheVmSees) {
  constexpr const char* kRemoteProp = "com.talvor.ozn.port.extraConfig.remoteRtr";
  const uint8_t kOther[6] = {0x00, 0x50, 0x56, 0, 0, 0x43};
  const std::string rr = "10.0.1.254 02:00:00:00:00:01 00:00:00:00:00:00 02:50:56:56:44:52 RR";
  const std::string le = "10.0.1.254 02:00:00:00:00:01 00:00:00:00:00:00 02:50:56:56:44:52 LE";
  const Bytes fromRouter = Arp(kArpOpReply, GNR_COMMON_VMAC, A("10.0.1.254"), kVm1Mac, A("10.0.1.60"));
  const Bytes fromOther = Arp(kArpOpReply, kOther, A("10.0.1.254"), kVm1Mac, A("10.0.1.60"));
  const Bytes otherAddr = Arp(kArpOpReply, kOther, A("10.0.1.9"), kVm1Mac, A("10.0.1.60"));
  struct Step {
    const char* what;
    const std::string* setting;
    const Bytes* frame;
    std::vector<std::string> seen;
  } const steps[] = {
      {"the router's MAC without local egress", &rr, &fromRouter, {}},
      {"another MAC without local egress", nullptr, &fromOther, {"2 from 43"}},
      {"the remote address from another MAC with local egress", &le, &fromOther, {}},
      {"the remote address from the router with local egress", nullptr, &fromRouter, {"2 from 52"}},
      {"another address with local egress", nullptr, &otherAddr, {"2 from 43"}},
  };
  for (const Step& s : steps) {
    if (s.setting != nullptr) {
      ASSERT_EQ(hxk_GNSPortDataSet(vmPort_[0], kRemoteProp, s.setting->data(),
                                   static_cast<uint32_t>(s.setting->size()), HXK_GNS_PROP_POLICY),
                HXK_OK)
          << s.what;
    }
    FromWire(*s.frame, kVlan1);
    EXPECT_EQ(ArpSeen(s.seen.size()), s.seen) << s.what;
  }
  EXPECT_EQ(LogCount("SYS:RemoteRouter IOC is installed on port"), 2u);
  EXPECT_EQ(LogCount("SYS:Local Egress is Enabled, Replace Remote GW MAC is Disabled"), 1u);
  ASSERT_EQ(hxk_GNSPortDataClear(vmPort_[0], kRemoteProp), HXK_OK);
  EXPECT_EQ(LogCount("SYS:RemoteRouter IOChain is removed on port"), 1u);
  FromWire(fromRouter, kVlan1);
  EXPECT_EQ(ArpSeen(1), std::vector<std::string>{"2 from 52"});
}

}  // namespace
}  // namespace gnrbtest
