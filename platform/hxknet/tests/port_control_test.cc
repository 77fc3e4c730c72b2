// What a port-control module asks of the switch: every portset, a switch by
// its id, its uplinks, ports standing behind other ports, the address a
// client uses, the frame's scatter-gather view and the enhanced datapath's
// commands.
#include <cstring>
#include <vector>

#include "hxk/gricom.h"
#include "hxk/module.h"
#include "platform/hxk/host.h"
#include "platform/hxknet/tests/net_test_support.h"

namespace hxk::net::testing {
namespace {

// Tests that build a frame or register datapath operations enter host_ through a Host::Scope of
// their own; the others call the switch without one.
class PortControlTest : public PacketTest {
 protected:
  hxk::Host host_;
};

TEST_F(PortControlTest, EveryPortsetInCreationOrderAndBySwitchId) {
  PortsetOptions a{"ps-a"}, b{"ps-b"}, c{"ps-c"};
  b.gnsId = "gns-b";
  hxk_Portset* pa = Switch::Get().CreatePortset(a);
  hxk_Portset* pb = Switch::Get().CreatePortset(b);
  hxk_Portset* pc = Switch::Get().CreatePortset(c);
  std::vector<hxk_Portset*> seen;
  // A lambda without captures converts to the plain function pointer the walk takes, so the result
  // vector has to travel through the void pointer.
  auto collect = [](hxk_Portset* ps, void* d) -> HXK_ReturnStatus {
    static_cast<std::vector<hxk_Portset*>*>(d)->push_back(ps);
    return HXK_OK;
  };
  ASSERT_EQ(hxk_PortsetForAllPortsets(2, collect, &seen), HXK_OK);
  EXPECT_EQ(seen, (std::vector<hxk_Portset*>{pa, pb, pc}));

  // The first refusal ends the walk and is what the caller gets.
  seen.clear();
  auto stopAtB = [](hxk_Portset* ps, void* d) -> HXK_ReturnStatus {
    auto* v = static_cast<std::vector<hxk_Portset*>*>(d);
    v->push_back(ps);
    // Visiting pa makes the size 1 and returns HXK_OK; visiting pb makes it 2 and returns
    // HXK_LIMIT_EXCEEDED, so pc is not reached. Both arms are cast so that the conditional has one
    // type.
    return v->size() == 2 ? HXK_ReturnStatus(HXK_LIMIT_EXCEEDED) : HXK_ReturnStatus(HXK_OK);
  };
  EXPECT_EQ(hxk_PortsetForAllPortsets(2, stopAtB, &seen), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(hxk_PortsetForAllPortsets(2, nullptr, nullptr), HXK_BAD_PARAM);

  hxk_Portset* found = nullptr;
  ASSERT_EQ(hxk_PortsetFindByGNSID("gns-b", &found), HXK_OK);
  EXPECT_EQ(found, pb);
  EXPECT_EQ(hxk_PortsetFindByGNSID("gns-x", &found), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_PortsetFindByGNSID("", &found), HXK_BAD_PARAM) << "a local switch has no id to match";
}

TEST_F(PortControlTest, UplinksAreCountedAndHandedOutOnlyWhenTheyFit) {
  hxk_Portset* ps = Switch::Get().CreatePortset("ps-up");
  Switch::Get().ConnectPort(ps, {"vm0.eth0", false, nullptr});
  hxk_PortID u0 = Switch::Get().ConnectPort(ps, {"uplink0", true, nullptr});
  hxk_PortID u1 = Switch::Get().ConnectPort(ps, {"uplink1", true, nullptr});
  // Starts at a value the call cannot produce here, so a count left unwritten would show.
  uint32_t n = 99;
  // With no room the call fails but still writes the count, which lets a caller size its array.
  // The count is 2, not 3, because vm0.eth0 is not an uplink.
  EXPECT_EQ(hxk_PortsetGetUplinks(ps, nullptr, 0, &n), HXK_NO_MEMORY);
  EXPECT_EQ(n, 2u);
  hxk_Uplink one[1] = {nullptr};
  // One slot for two uplinks fails as a whole: no partial list is handed out, and the slot keeps
  // its null.
  EXPECT_EQ(hxk_PortsetGetUplinks(ps, one, 1, &n), HXK_NO_MEMORY);
  EXPECT_EQ(one[0], nullptr) << "nothing to release after the error";
  // Three slots for two uplinks: room to spare is accepted, and n tells how many entries were
  // filled.
  hxk_Uplink both[3] = {};
  ASSERT_EQ(hxk_PortsetGetUplinks(ps, both, 3, &n), HXK_OK);
  ASSERT_EQ(n, 2u);
  hxk_PortID ids[2] = {};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(hxk_UplinkGetPortID(both[i], &ids[i]), HXK_OK);
    // A successful call hands out handles the caller must release, so the port id is read first.
    hxk_UplinkRelease(both[i]);
  }
  EXPECT_EQ(ids[0], u0);
  EXPECT_EQ(ids[1], u1);
  hxk_Portset* empty = Switch::Get().CreatePortset("ps-none");
  // Zero uplinks fit into zero slots, so a null array is no error here, unlike the same call on
  // ps-up.
  EXPECT_EQ(hxk_PortsetGetUplinks(empty, nullptr, 0, &n), HXK_OK);
  EXPECT_EQ(n, 0u);
}

TEST_F(PortControlTest, AssociatedPortsAndTheClientsAddress) {
  hxk_Portset* ps = Switch::Get().CreatePortset("ps-assoc");
  PortOptions vmo{"vm0.eth0", false, nullptr};
  vmo.mac = {0x02, 0, 0, 0, 0, 1};
  hxk_PortID vm = Switch::Get().ConnectPort(ps, vmo);
  hxk_PortID other = Switch::Get().ConnectPort(ps, {"vm1.eth0", false, nullptr});
  hxk_PortID c1 = Switch::Get().ConnectPort(ps, {"c1", false, nullptr});
  hxk_PortID c2 = Switch::Get().ConnectPort(ps, {"c2", false, nullptr});
  ASSERT_EQ(hxk_PortAssociate(c1, vm), HXK_OK);
  ASSERT_EQ(hxk_PortAssociate(c2, other), HXK_OK);
  // c2 moves from other to vm, which is why vm counts two ports below and other counts none.
  ASSERT_EQ(hxk_PortAssociate(c2, vm), HXK_OK) << "a later association replaces the earlier";
  EXPECT_EQ(hxk_PortAssociate(c1, c1), HXK_BAD_PARAM);
  // A port cannot stand behind itself, and the target must be a connected port; the two mistakes
  // get different statuses.
  EXPECT_EQ(hxk_PortAssociate(c1, 0x7fff0000), HXK_NOT_FOUND);
  uint32_t n = 0;
  ASSERT_EQ(hxk_PortGetNumAssociatingPorts(vm, &n), HXK_OK);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(hxk_PortGetNumAssociatingPorts(other, &n), HXK_OK);
  EXPECT_EQ(n, 0u);
  hxk_PortID got[2] = {};
  // Here n is the number of ids written, not the total: with room for one of the two ports the
  // call succeeds and reports 1. hxk_PortsetGetUplinks instead fails when the room is too small.
  ASSERT_EQ(hxk_PortGetAssociatingPorts(vm, got, 1, &n), HXK_OK);
  EXPECT_EQ(n, 1u) << "bounded by the caller's room";
  ASSERT_EQ(hxk_PortGetAssociatingPorts(vm, got, 2, &n), HXK_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(got[0], c1);
  EXPECT_EQ(got[1], c2);

  uint8_t mac[6] = {};
  ASSERT_EQ(hxk_PortGetUnicastAddr(vm, mac), HXK_OK);
  EXPECT_EQ(mac[5], 1) << "the address it was given";
  // other was connected without an address and has no filter, so there is nothing to report.
  EXPECT_EQ(hxk_PortGetUnicastAddr(other, mac), HXK_NOT_FOUND);
  hxk_EthFRP frp{};
  const uint8_t filtered[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(frp.unicastAddr, filtered, 6);
  // Once a filter names a unicast address, that one wins over the address given at connect:
  // 02:11:22:33:44:55 replaces 02:00:00:00:00:01.
  ASSERT_EQ(hxk_PortUpdateEthFRP(vm, &frp), HXK_OK);
  ASSERT_EQ(hxk_PortGetUnicastAddr(vm, mac), HXK_OK);
  EXPECT_EQ(std::memcmp(mac, filtered, 6), 0) << "the filter's address first";
}

TEST_F(PortControlTest, ScatterGatherElementsMapBackToTheFrame) {
  hxk::Host::Scope in(host_);
  hxk_Pkt* p = Frame(300, 64, 100);
  uint32_t n = 0;
  ASSERT_EQ(hxk_PktSgArrayGet(p, &n), HXK_OK);
  // The frame must lie in at least two pieces, otherwise joining them would prove nothing.
  ASSERT_GE(n, 2u);
  std::vector<uint8_t> joined;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t ma = 0;
    uint32_t len = 0;
    ASSERT_EQ(hxk_PktSgElemGet(p, i, &ma, &len), HXK_OK);
    EXPECT_TRUE(ma & HXK_MA_HEAP_BIT);
    // An element gives a machine address, which has to be mapped back before its bytes can be
    // read.
    auto* va = static_cast<const uint8_t*>(hxk_MA2VA(ma));
    ASSERT_NE(va, nullptr);
    joined.insert(joined.end(), va, va + len);
  }
  ASSERT_EQ(joined.size(), 300u);
  // The expected bytes count up and wrap at 256, so byte 255 is 255, byte 256 is 0 and byte 299 is
  // 43. A piece lost, repeated or out of order breaks the sequence.
  for (size_t i = 0; i < joined.size(); ++i) ASSERT_EQ(joined[i], static_cast<uint8_t>(i)) << i;
  uint64_t ma = 0;
  uint32_t len = 0;
  // Valid indexes run from 0 to n - 1; n itself is one past the end.
  EXPECT_EQ(hxk_PktSgElemGet(p, n, &ma, &len), HXK_NOT_FOUND);

  EXPECT_EQ(hxk_PktCompletionPortIDGet(p), 0u);
  hxk_PktCompletionPortIDSet(p, 42);
  EXPECT_EQ(hxk_PktCompletionPortIDGet(p), 42u);
  hxk_PktRelease(p);
}

// The operations table holds plain function pointers, which carry no object, so the call counts
// live in static members.
struct QuillanCalls {
  static inline int switchCalls = 0;
  static inline int portCalls = 0;
  static HXK_ReturnStatus Switch(hxk_Portset*, uint32_t cmd, void*, uint32_t len, void* reply, uint32_t* replyLen) {
    ++switchCalls;
    // The reply is optional: callers that want none pass null for both pointers. Otherwise the
    // command number is echoed in four bytes, so command 7 comes back as reply 7 with length 4.
    if (reply && replyLen) {
      std::memcpy(reply, &cmd, 4);
      *replyLen = 4;
    }
    // Only the record length decides the status, which lets the test get a refusal from the
    // handler itself by passing 10 instead of 144.
    return len == 144 ? HXK_ReturnStatus(HXK_OK) : HXK_ReturnStatus(HXK_BAD_PARAM);
  }
  static HXK_ReturnStatus Port(hxk_PortID, uint32_t, uint32_t, void*, uint32_t, void*, uint32_t*) {
    ++portCalls;
    return HXK_OK;
  }
};

TEST_F(PortControlTest, EnhancedDatapathCommandsReachTheRegisteredModuleOnly) {
  hxk::Host::Scope in(host_);
  PortsetOptions qo{"ps-q"};
  qo.quillan = true;
  hxk_Portset* q = Switch::Get().CreatePortset(qo);
  hxk_Portset* plain = Switch::Get().CreatePortset("ps-plain");
  hxk_PortID qp = Switch::Get().ConnectPort(q, {"vm0.eth0", false, nullptr});
  hxk_PortID pp = Switch::Get().ConnectPort(plain, {"vm1.eth0", false, nullptr});
  uint8_t rec[144] = {};
  EXPECT_EQ(hxk_QuillanSwitchCommandLocked(q, 7, rec, sizeof rec, nullptr, nullptr), HXK_NOT_SUPPORTED)
      << "no module registered";

  hxk_QuillanOps ops{};
  ops.switchCommand = QuillanCalls::Switch;
  ops.portCommand = QuillanCalls::Port;
  ASSERT_EQ(hxk_QuillanRegisterOps(&ops), HXK_OK);
  hxk_QuillanOps other{};
  // One table can be registered at a time; a second is refused even though it is empty, and the
  // first stays in force.
  EXPECT_EQ(hxk_QuillanRegisterOps(&other), HXK_EXISTS);
  uint32_t reply = 0, replyLen = 0;
  EXPECT_EQ(hxk_QuillanSwitchCommandLocked(q, 7, rec, sizeof rec, &reply, &replyLen), HXK_OK);
  EXPECT_EQ(reply, 7u);
  EXPECT_EQ(replyLen, 4u);
  EXPECT_EQ(hxk_QuillanSwitchCommandLocked(q, 7, rec, 10, nullptr, nullptr), HXK_BAD_PARAM) << "handler's answer";
  // plain was created without the quillan flag, so the command is refused before it reaches the
  // handler.
  EXPECT_EQ(hxk_QuillanSwitchCommandLocked(plain, 7, rec, sizeof rec, nullptr, nullptr), HXK_NOT_SUPPORTED);
  EXPECT_EQ(hxk_QuillanPortCommand(qp, 1, 0, rec, 137, nullptr, nullptr), HXK_OK);
  EXPECT_EQ(hxk_QuillanPortCommand(pp, 1, 0, rec, 137, nullptr, nullptr), HXK_NOT_SUPPORTED);
  // The two switch calls are the accepted record and the one of 10 bytes. The call before
  // registration and the one on plain did not reach the handler, and likewise only the command on
  // qp counts for ports.
  EXPECT_EQ(QuillanCalls::switchCalls, 2);
  EXPECT_EQ(QuillanCalls::portCalls, 1);

  EXPECT_EQ(hxk_QuillanUnregisterOps(&other), HXK_NOT_FOUND) << "only the owner unregisters";
  ASSERT_EQ(hxk_QuillanUnregisterOps(&ops), HXK_OK);
  // After unregistering, the same port command that succeeded above is refused again.
  EXPECT_EQ(hxk_QuillanPortCommand(qp, 1, 0, rec, 137, nullptr, nullptr), HXK_NOT_SUPPORTED);
}

}  // namespace
}  // namespace hxk::net::testing
