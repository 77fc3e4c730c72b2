// Where the frame path meets the rest: the order of the elements at every
// rank on a VM port and an uplink, and address-table changes made while
// frames are being switched on other threads.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

const Mac kUnknown{0x02, 0xaa, 0, 0, 0, 1};

class RiskTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch();
    vm1_ = AddVm(ps_, 1);
    vm2_ = AddVm(ps_, 2);
    up_ = AddUplink(ps_, "uplink0");
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0"}), HXK_OK);
  }
  hxk_Portset* ps_ = nullptr;
  Port vm1_, vm2_, up_;
};

struct Probe {
  std::mutex mu;
  std::vector<std::string> seen;
};
Probe* gProbe;

HXK_ReturnStatus ProbeFn(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  if (hxk_PktListGetCount(list) == 0) return HXK_OK;
  // The switch's own address announcements and multicast queries come and go
  // as they like.
  Bytes f = hxk::net::PacketBytes(hxk_PktListGetFirstPkt(list));
  if (IsRarp(f) || hxk::testing::IsSwitchGeneralQuery(f)) return HXK_OK;
  std::lock_guard<std::mutex> g(gProbe->mu);
  gProbe->seen.push_back(static_cast<const char*>(priv));
  return HXK_OK;
}

TEST_F(RiskTest, ProbesAtEveryRankSeeTheFrameInRankOrder) {
  Probe probe;
  gProbe = &probe;
  std::vector<std::string> ranks = hxk::net::Switch::Get().RankOrder();
  ASSERT_NE(std::find(ranks.begin(), ranks.end(), "FILTER"), ranks.end());
  std::vector<std::string> labels;  // kept alive for the elements' priv
  labels.reserve(4 * ranks.size());
  std::vector<hxk_IOChainHandle> handles;
  auto insert = [&](const Port& p, const char* who, uint32_t chain) {
    for (const std::string& r : ranks) {
      labels.push_back(std::string(who) + (chain == HXK_IOCHAIN_INPUT ? " in " : " out ") + r);
      hxk_IOChainInsertProps props{};
      props.portID = p.id;
      props.name = "probe";
      props.chain = chain;
      props.rank = r.c_str();
      props.fn = ProbeFn;
      props.priv = const_cast<char*>(labels.back().c_str());
      hxk_IOChainHandle h = nullptr;
      ASSERT_EQ(hxk_IOChainInsert(&props, &h), HXK_OK) << labels.back();
      handles.push_back(h);
    }
  };
  insert(vm1_, "vm", HXK_IOCHAIN_INPUT);
  insert(vm1_, "vm", HXK_IOCHAIN_OUTPUT);
  insert(up_, "uplink", HXK_IOCHAIN_INPUT);
  insert(up_, "uplink", HXK_IOCHAIN_OUTPUT);
  auto expect = [&](const char* from, const char* to) {
    std::vector<std::string> want;
    for (const std::string& r : ranks) want.push_back(std::string(from) + " in " + r);
    for (const std::string& r : ranks) want.push_back(std::string(to) + " out " + r);
    return want;
  };
  Send(vm1_.id, EthFrame(kUnknown, vm1_.mac));
  EXPECT_EQ(Got(up_).size(), 1u);
  EXPECT_EQ(probe.seen, expect("vm", "uplink"));
  probe.seen.clear();
  Send(up_.id, EthFrame(vm1_.mac, Mac{0x02, 0xbb, 0, 0, 0, 9}));
  EXPECT_EQ(Got(vm1_).size(), 1u);
  EXPECT_EQ(probe.seen, expect("uplink", "vm"));
  for (hxk_IOChainHandle h : handles) EXPECT_EQ(hxk_IOChainRemove(h), HXK_OK);
  gProbe = nullptr;
}

// Addresses are learned, moved and dropped (learning switched off and on,
// which empties the port's entries) while other threads switch frames to
// and from them: readers never see a freed entry (ASan) and nothing leaks.
TEST_F(RiskTest, TableChangesDuringLookupsAreSafe) {
  for (const Port* p : {&vm1_, &vm2_}) {
    uint32_t security = 1;
    ASSERT_EQ(PortProp(p->id, "com.talvor.vswitch.port.security", AsBytes(security)), HXK_OK);
    ASSERT_EQ(SetLearning(p->id, true), HXK_OK);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      hxk::Host::Scope scope(host());
      uint8_t n = 0;
      while (!stop) {
        Mac m{0x02, 0xdd, 0, 0, static_cast<uint8_t>(t), static_cast<uint8_t>(n++ % 16)};
        const Port& from = (n & 1) ? vm1_ : vm2_;
        const Port& to = (n & 1) ? vm2_ : vm1_;
        std::vector<Bytes> batch = {EthFrame(to.mac, m), EthFrame(m, to.mac), EthFrame(kUnknown, m)};
        hxk_PktList l;
        hxk_PktListInit(&l);
        for (auto& f : batch) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
        hxk_PortInput(from.id, &l);
        sent += batch.size();
      }
    });
  }
  // Enough rounds for the senders to have been inside lookups many times.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int round = 0; round < 40 || (sent < 30000 && std::chrono::steady_clock::now() < until); ++round) {
    const Port& p = (round & 1) ? vm1_ : vm2_;
    ASSERT_EQ(SetLearning(p.id, false), HXK_OK);
    ASSERT_EQ(SetLearning(p.id, true), HXK_OK);
    if (round % 10 == 5 && round < 40) {
      // A lower switch limit removes every learned address at once.
      Bytes v(8, 0);
      v[0] = 60;
      uint32_t limit = round;
      std::memcpy(&v[4], &limit, 4);
      ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.macLearning", v), HXK_OK);
    }
  }
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_GT(sent.load(), 0u);
  for (Port* p : {&vm1_, &vm2_, &up_}) Got(*p);
}

}  // namespace
}  // namespace ozn::vswitch::testing
