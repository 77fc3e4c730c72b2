#include <gtest/gtest.h>

#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "hxk/pkt_host.h"
#include "hxk/pktfil_host.h"
#include "hxk/pktfil_table.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"

namespace hxk::net::testing {
namespace {

// An agent that records what the platform asks of it and drops the frames
// whose first payload byte is 'd', punting those with 'p' to its slow path.
struct Agent {
  struct Filter {
    hxk_PktfilHandle handle;
    Agent* agent;
  };
  std::vector<std::unique_ptr<Filter>> filters;
  std::vector<uint32_t> dirs;
  int destroys = 0;
  int busyLeft = 0;  // destroys to refuse first
  std::vector<std::pair<void*, HXK_ReturnStatus>> replies;

  static HXK_ReturnStatus Create(void* client, hxk_PktfilHandle h, void** data, int) {
    auto* a = static_cast<Agent*>(client);
    a->filters.push_back(std::make_unique<Filter>(Filter{h, a}));
    *data = a->filters.back().get();
    return HXK_OK;
  }
  static HXK_ReturnStatus Destroy(void* data) {
    Agent* a = static_cast<Filter*>(data)->agent;
    if (a->busyLeft > 0) {
      --a->busyLeft;
      return HXK_BUSY;
    }
    ++a->destroys;
    return HXK_OK;
  }
  static HXK_ReturnStatus Process(void* data, hxk_PktList* list, uint32_t dir) {
    auto* f = static_cast<Filter*>(data);
    f->agent->dirs.push_back(dir);
    hxk_PktList keep, punt;
    hxk_PktListInit(&keep);
    hxk_PktListInit(&punt);
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
      uint8_t mark = 0;
      hxk_PktCopyBytesOut(&mark, 1, 14, p);
      if (mark == 'd') {
        hxk_PktRelease(p);
      } else if (mark == 'p') {
        void* meta = nullptr;
        EXPECT_EQ(hxk_PktfilPktAllocMetadata(p, 51, &meta), HXK_OK);
        static_cast<uint8_t*>(meta)[0] = 5;
        hxk_PktListAppendPkt(&punt, p);
      } else {
        hxk_PktListAppendPkt(&keep, p);
      }
    }
    if (hxk_PktListGetCount(&punt) && hxk_PktfilFaultPackets(f->handle, &punt, dir, 0) != HXK_OK)
      hxk_PktListReleaseAllPkts(&punt);
    hxk_PktListAppend(list, &keep);
    return HXK_OK;
  }
  static void Reply(void* data, void* sp, HXK_ReturnStatus st) {
    static_cast<Filter*>(data)->agent->replies.emplace_back(sp, st);
  }
  static HXK_ReturnStatus RegisterSlowPath(void*, hxk_PktfilSlowPathID id, void** out) {
    *out = reinterpret_cast<void*>(uintptr_t(id));
    return HXK_OK;
  }
  // Ioctls: answered with the first byte raised, then answered again (the
  // second answer's status kept); or, silent, only their ids kept.
  bool silent = false;
  std::vector<uint32_t> unanswered;
  std::vector<HXK_ReturnStatus> secondAnswers;
  static void AnswerTwice(Agent* a, HXK_ReturnStatus (*send)(uint32_t, const void*, uint32_t), uint32_t req,
                          void* buf, uint32_t len) {
    if (a->silent) {
      a->unanswered.push_back(req);
      return;
    }
    if (len) ++static_cast<uint8_t*>(buf)[0];
    EXPECT_EQ(send(req, buf, len), HXK_OK);
    a->secondAnswers.push_back(send(req, buf, len));
  }
  static inline Agent* current = nullptr;  // the slow-path ioctl's agent
  static inline hxk_PktfilHandle answering = nullptr;
  static HXK_ReturnStatus FilterIoctl(void* data, uint32_t req, void* buf, uint32_t len) {
    auto* f = static_cast<Filter*>(data);
    answering = f->handle;
    AnswerTwice(f->agent, [](uint32_t r, const void* b, uint32_t l) {
      return hxk_PktfilSendFilterIoctlReply(answering, r, b, l);
    }, req, buf, len);
    return HXK_OK;
  }
  static HXK_ReturnStatus SlowPathIoctl(void* sp, uint32_t req, void* buf, uint32_t len) {
    static hxk_PktfilSlowPathID id;
    id = hxk_PktfilSlowPathID(uintptr_t(sp));
    AnswerTwice(current, [](uint32_t r, const void* b, uint32_t l) {
      return hxk_PktfilSendSlowPathIoctlReply(id, r, b, l);
    }, req, buf, len);
    return HXK_OK;
  }
  // Returned packets go on toward the switch.
  static HXK_ReturnStatus Returned(void* data, hxk_PktList* list, uint32_t dir) {
    return hxk_PktfilIssuePackets(static_cast<Filter*>(data)->handle, list, dir);
  }
  static hxk_PktfilFastPathOps Ops() {
    hxk_PktfilFastPathOps ops{};
    ops.filterIoctl = FilterIoctl;
    ops.slowPathIoctl = SlowPathIoctl;
    ops.processSlowPathPackets = Returned;
    ops.registerSlowPath = RegisterSlowPath;
    ops.createFilter = Create;
    ops.destroyFilter = Destroy;
    ops.processPackets = Process;
    return ops;
  }
};

class PktfilTest : public ::testing::Test {
 protected:
  void SetUp() override { ps_ = Switch::Get().CreatePortset("ps0", [this](hxk_PortID, hxk_PktList* l) {
    switched_ += hxk_PktListGetCount(l);
  }); }
  void TearDown() override { Switch::Get().Reset(); }

  hxk_PortID ConnectVnic(std::shared_ptr<Backend> be, uint32_t policy = 0) {
    PortOptions o{"vm1.eth0", false, std::move(be), 0, "42 1a", 2};
    o.pktfil.push_back({"agent-a", policy, 0});
    return Switch::Get().ConnectPort(ps_, std::move(o));
  }
  static std::vector<uint8_t> Frame(char mark) {
    std::vector<uint8_t> f(60, 0);
    f[12] = 0x08;
    f[14] = uint8_t(mark);
    return f;
  }
  static void Send(hxk_PortID port, char mark, bool out) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, PacketFromBytes(Frame(mark)));
    if (out) {
      hxk_PortOutput(port, &l, 1);
    } else {
      hxk_PortInput(port, &l);
    }
  }

  hxk::Host host_;
  hxk_Portset* ps_ = nullptr;
  uint32_t switched_ = 0;
};

// A filter is made from the port's configuration whichever comes first,
// the agent or the port, and tells the facts it was connected with.
TEST_F(PktfilTest, FilterMadeAtConnectOrRegistration) {
  Agent a;
  hxk_PktfilFastPathOps ops = Agent::Ops();
  hxk_PortID early = ConnectVnic(nullptr, 1);
  hxk_PktfilFastPathHandle fp = nullptr;
  ASSERT_EQ(hxk_PktfilRegisterFastPath("agent-a", 1, 1, 0, &ops, &a, &fp), HXK_OK);
  EXPECT_EQ(hxk_PktfilRegisterFastPath("agent-a", 1, 1, 0, &ops, &a, &fp), HXK_EXISTS);
  ASSERT_EQ(a.filters.size(), 1u);
  PortOptions other{"vm2.eth0", false, nullptr};
  other.pktfil.push_back({"agent-b", 0, 0});
  Switch::Get().ConnectPort(ps_, other);
  EXPECT_EQ(a.filters.size(), 1u);

  hxk_PktfilHandle h = a.filters[0]->handle;
  char name[HXK_PKTFIL_NAME_LEN];
  char uuid[128];
  uint32_t policy = 0, type = 9, index = 0;
  hxk_PortID port = 0;
  EXPECT_EQ(hxk_PktfilGetName(h, name, sizeof name), HXK_OK);
  EXPECT_EQ(hxk_PktfilGetVMUUID(h, uuid, sizeof uuid), HXK_OK);
  EXPECT_EQ(std::string(uuid), "42 1a");
  EXPECT_EQ(hxk_PktfilGetFailurePolicy(h, &policy), HXK_OK);
  EXPECT_EQ(hxk_PktfilGetEndPointType(h, &type), HXK_OK);
  EXPECT_EQ(hxk_PktfilGetVnicIndex(h, &index), HXK_OK);
  EXPECT_EQ(hxk_PktfilGetPortID(h, &port), HXK_OK);
  EXPECT_EQ(policy, 1u);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(port, early);

  // A second port connected later gets its own; a busy destroy is repeated.
  hxk_PortID late = ConnectVnic(nullptr);
  EXPECT_EQ(a.filters.size(), 2u);
  a.busyLeft = 2;
  Switch::Get().DisconnectPort(late);
  EXPECT_EQ(a.destroys, 1);
  EXPECT_EQ(a.busyLeft, 0);
  // The agent going takes its filters; the port stays, unfiltered.
  EXPECT_EQ(hxk_PktfilUnregisterFastPath(fp), HXK_OK);
  EXPECT_EQ(a.destroys, 2);
  EXPECT_EQ(hxk_PktfilUnregisterFastPath(fp), HXK_NOT_FOUND);
  Send(early, 'd', false);
  EXPECT_EQ(switched_, 1u);
}

// A reconfigured filter keeps its new configuration when it is made again,
// by a VM revalidation or by its agent registering anew.
TEST_F(PktfilTest, ReconfiguredFilterStaysReconfiguredWhenMadeAgain) {
  constexpr char kVm[] = "421f3a01-0203-0405-0607-08090a0b0c0d";
  using Params = std::vector<std::pair<std::string, std::string>>;
  const Params fresh = {{"mode", "loose"}, {"log", "on"}};
  auto expectFresh = [&](hxk_PktfilHandle h) {
    uint32_t policy = 0;
    EXPECT_EQ(hxk_PktfilGetFailurePolicy(h, &policy), HXK_OK);
    EXPECT_EQ(policy, 1u);
    char name[32], value[32];
    for (uint32_t i = 0; i < fresh.size(); ++i) {
      ASSERT_EQ(hxk_PktfilGetConfigParam(h, i, name, sizeof name, value, sizeof value), HXK_OK);
      EXPECT_EQ(name, fresh[i].first);
      EXPECT_EQ(value, fresh[i].second);
    }
    EXPECT_EQ(hxk_PktfilGetConfigParam(h, uint32_t(fresh.size()), name, sizeof name, value, sizeof value),
              HXK_NOT_FOUND);
  };

  Agent a;
  hxk_PktfilFastPathOps ops = Agent::Ops();
  hxk_PktfilFastPathHandle fp = nullptr;
  ASSERT_EQ(hxk_PktfilRegisterFastPath("agent-a", 1, 1, 0, &ops, &a, &fp), HXK_OK);
  PortOptions o{"vm1.eth0", false, nullptr, 0, kVm, 2};
  o.pktfil.push_back({"agent-a", 0, 0, {{"mode", "strict"}}});
  hxk_PortID port = Switch::Get().ConnectPort(ps_, std::move(o));
  ASSERT_EQ(a.filters.size(), 1u);
  ASSERT_EQ(PktfilReconfigureFilter("agent-a", port, 1, fresh), HXK_OK);
  expectFresh(a.filters.back()->handle);

  VnicUuid vm;
  ASSERT_TRUE(PktfilUuidBytes(kVm, &vm));
  ASSERT_EQ(PktfilRevalidateVm(vm), HXK_OK);
  ASSERT_EQ(a.filters.size(), 2u);
  EXPECT_EQ(a.destroys, 1);
  expectFresh(a.filters.back()->handle);

  ASSERT_EQ(hxk_PktfilUnregisterFastPath(fp), HXK_OK);
  Agent b;
  ASSERT_EQ(hxk_PktfilRegisterFastPath("agent-a", 1, 1, 0, &ops, &b, &fp), HXK_OK);
  ASSERT_EQ(b.filters.size(), 1u);
  expectFresh(b.filters.back()->handle);
  Switch::Get().DisconnectPort(port);  // before the agents go
}

// The transmit filter runs before the switch sees the frame and the receive
// filter before the back end does; what a filter keeps goes on, what it
// takes does not, and an issued frame resumes after the filter.
TEST_F(PktfilTest, FiltersSitOnBothPathsAndIssueResumes) {
  Agent a;
  hxk_PktfilFastPathOps ops = Agent::Ops();
  hxk_PktfilFastPathHandle fp = nullptr;
  ASSERT_EQ(hxk_PktfilRegisterFastPath("agent-a", 1, 1, 0, &ops, &a, &fp), HXK_OK);
  auto be = std::make_shared<MemPort>();
  hxk_PortID port = ConnectVnic(be);
  Send(port, 'k', false);
  Send(port, 'd', false);
  EXPECT_EQ(switched_, 1u);
  Send(port, 'k', true);
  Send(port, 'd', true);
  EXPECT_EQ(be->Count(), 1u);
  EXPECT_EQ(a.dirs, (std::vector<uint32_t>{2, 2, 1, 1}));

  hxk_PktfilHandle h = a.filters[0]->handle;
  for (uint32_t dir : {HXK_PKTFIL_DIR_TO_SWITCH, HXK_PKTFIL_DIR_TO_VNIC}) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, PacketFromBytes(Frame('d')));
    EXPECT_EQ(hxk_PktfilIssuePackets(h, &l, dir), HXK_OK);
    EXPECT_EQ(hxk_PktListGetCount(&l), 0u);
  }
  EXPECT_EQ(switched_, 2u);
  EXPECT_EQ(be->Count(), 2u);
  EXPECT_EQ(a.dirs.size(), 4u);  // not filtered again
  Switch::Get().DisconnectPort(port);
  EXPECT_EQ(hxk_PktfilUnregisterFastPath(fp), HXK_OK);
}

// Faults reach a linked slow path with their metadata; unlinked, gone or
// refusing, the packets stay with the filter.
TEST_F(PktfilTest, FaultsNeedALinkedLiveSlowPath) {
  Agent a;
  hxk_PktfilFastPathOps ops = Agent::Ops();
  hxk_PktfilFastPathHandle fp = nullptr;
  ASSERT_EQ(hxk_PktfilRegisterFastPath("agent-a", 1, 1, 0, &ops, &a, &fp), HXK_OK);
  hxk_PortID port = ConnectVnic(nullptr);
  hxk_PktfilHandle h = a.filters[0]->handle;
  std::vector<uint8_t> metaType;
  bool refuse = false;
  ASSERT_EQ(PktfilSlowPathRegister("agent-a", 7,
                                   [&](hxk_PortID, hxk_PktList* l, uint32_t) {
                                     if (refuse) return HXK_FAILURE;
                                     while (hxk_Pkt* p = hxk_PktListPopFirstPkt(l)) {
                                       const void* m = nullptr;
                                       uint32_t len = 0;
                                       EXPECT_EQ(hxk_PktfilPktGetMetadata(p, &m, &len), HXK_OK);
                                       EXPECT_EQ(len, 51u);
                                       metaType.push_back(static_cast<const uint8_t*>(m)[0]);
                                       hxk_PktRelease(p);
                                     }
                                     return HXK_OK;
                                   }),
            HXK_OK);
  EXPECT_EQ(PktfilSlowPathRegister("agent-a", 7, {}), HXK_EXISTS);
  EXPECT_EQ(PktfilSlowPathRegister("agent-z", 7, {}), HXK_NOT_FOUND);

  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, PacketFromBytes(Frame('p')));
  EXPECT_EQ(hxk_PktfilFaultPackets(h, &l, 2, 0), HXK_IS_DISCONNECTED);
  EXPECT_EQ(hxk_PktListGetCount(&l), 1u);
  EXPECT_EQ(hxk_PktfilSetSlowPath(h, 8, Agent::Reply, nullptr, 10000), HXK_NOT_FOUND);
  ASSERT_EQ(hxk_PktfilSetSlowPath(h, 7, Agent::Reply, &a, 10000), HXK_OK);
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(a.replies[0].second, HXK_OK);
  hxk_PktfilSlowPathID linked = 0;
  EXPECT_TRUE(PktfilLinkedSlowPath(port, "agent-a", &linked));
  EXPECT_EQ(linked, 7u);
  refuse = true;
  EXPECT_EQ(hxk_PktfilFaultPackets(h, &l, 2, 0), HXK_FAILURE);
  EXPECT_EQ(hxk_PktListGetCount(&l), 1u);
  hxk_PktListReleaseAllPkts(&l);
  refuse = false;
  Send(port, 'p', false);
  EXPECT_EQ(metaType, std::vector<uint8_t>{5});

  ASSERT_EQ(PktfilSlowPathUnregister("agent-a", 7, 0), HXK_OK);
  hxk_PktListAppendPkt(&l, PacketFromBytes(Frame('p')));
  EXPECT_EQ(hxk_PktfilFaultPackets(h, &l, 2, 0), HXK_IS_DISCONNECTED);
  hxk_PktListReleaseAllPkts(&l);
  EXPECT_EQ(hxk_PktfilClearSlowPath(h), HXK_OK);
  EXPECT_FALSE(PktfilLinkedSlowPath(port, "agent-a", &linked));
  Switch::Get().DisconnectPort(port);
  EXPECT_EQ(hxk_PktfilUnregisterFastPath(fp), HXK_OK);
}

// A slow path hands packets back and asks ioctls of a filter and of its own
// record; each request is answered once, in time, within bounds.
TEST_F(PktfilTest, SlowPathReturnsPacketsAndGetsOneAnswerPerIoctl) {
  Agent a;
  Agent::current = &a;
  hxk_PktfilFastPathOps ops = Agent::Ops();
  hxk_PktfilFastPathHandle fp = nullptr;
  ASSERT_EQ(hxk_PktfilRegisterFastPath("agent-a", 1, 1, 0, &ops, &a, &fp), HXK_OK);
  hxk_PortID port = ConnectVnic(nullptr);
  hxk_PktfilHandle h = a.filters[0]->handle;
  ASSERT_EQ(PktfilSlowPathRegister("agent-a", 7, {}), HXK_OK);

  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, PacketFromBytes(Frame('r')));
  EXPECT_EQ(PktfilSlowPathReturn("agent-a", port, &l, HXK_PKTFIL_DIR_TO_SWITCH), HXK_OK);
  EXPECT_EQ(switched_, 1u);
  hxk_PktListAppendPkt(&l, PacketFromBytes(Frame('r')));
  EXPECT_EQ(PktfilSlowPathReturn("agent-a", port + 100, &l, HXK_PKTFIL_DIR_TO_SWITCH), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_PktListGetCount(&l), 0u);

  std::vector<uint8_t> io{1, 2, 3};
  EXPECT_EQ(PktfilSlowPathFilterIoctl("agent-a", port, &io), HXK_OK);
  EXPECT_EQ(io, (std::vector<uint8_t>{2, 2, 3}));
  io = {4};
  EXPECT_EQ(PktfilSlowPathIoctl("agent-a", 7, &io), HXK_OK);
  EXPECT_EQ(io, std::vector<uint8_t>{5});
  EXPECT_EQ(a.secondAnswers, (std::vector<HXK_ReturnStatus>{HXK_NOT_FOUND, HXK_NOT_FOUND}));
  EXPECT_EQ(PktfilSlowPathIoctl("agent-a", 8, &io), HXK_NOT_FOUND);
  std::vector<uint8_t> big(HXK_PKTFIL_IOCTL_MAX + 1);
  EXPECT_EQ(PktfilSlowPathFilterIoctl("agent-a", port, &big), HXK_LIMIT_EXCEEDED);

  // Unanswered: the asker gives up, and a late answer finds nothing.
  a.silent = true;
  EXPECT_EQ(PktfilSlowPathFilterIoctl("agent-a", port, &io, 20), HXK_TIMEOUT);
  ASSERT_EQ(a.unanswered.size(), 1u);
  EXPECT_EQ(hxk_PktfilSendFilterIoctlReply(h, a.unanswered[0], io.data(), 1), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_PktfilSendFilterIoctlReply(h, 1, nullptr, 1), HXK_BAD_PARAM);
  EXPECT_EQ(hxk_PktfilSendSlowPathIoctlReply(7, 1, io.data(), HXK_PKTFIL_IOCTL_MAX + 1), HXK_LIMIT_EXCEEDED);

  Switch::Get().DisconnectPort(port);
  EXPECT_EQ(hxk_PktfilUnregisterFastPath(fp), HXK_OK);
  Agent::current = nullptr;
}

// Data the agent sends about a filter reaches its linked slow path, if that
// takes data at all.
TEST_F(PktfilTest, FilterRequestsReachTheLinkedSlowPath) {
  Agent a;
  hxk_PktfilFastPathOps ops = Agent::Ops();
  hxk_PktfilFastPathHandle fp = nullptr;
  ASSERT_EQ(hxk_PktfilRegisterFastPath("agent-a", 1, 1, 0, &ops, &a, &fp), HXK_OK);
  hxk_PortID port = ConnectVnic(nullptr);
  hxk_PktfilHandle h = a.filters[0]->handle;
  std::vector<std::pair<hxk_PortID, std::vector<uint8_t>>> got;
  PktfilSlowPathPeer peer;
  peer.requests = [&got](hxk_PortID p, const uint8_t* d, uint32_t n) {
    got.emplace_back(p, std::vector<uint8_t>(d, d + n));
    return HXK_OK;
  };
  ASSERT_EQ(PktfilSlowPathRegisterPeer("agent-a", 7, std::move(peer)), HXK_OK);
  ASSERT_EQ(PktfilSlowPathRegister("agent-a", 9, {}), HXK_OK);
  const uint8_t data[] = {9, 8, 7};
  EXPECT_EQ(hxk_PktfilSendFilterIoctlRequest(h, data, 3, 0, 0, 2000), HXK_IS_DISCONNECTED);
  ASSERT_EQ(hxk_PktfilSetSlowPath(h, 7, Agent::Reply, nullptr, 10000), HXK_OK);
  EXPECT_EQ(hxk_PktfilSendFilterIoctlRequest(h, data, 3, 1, 0, 2000), HXK_BAD_PARAM);
  EXPECT_EQ(hxk_PktfilSendFilterIoctlRequest(h, data, 3, 0, 0, 2000), HXK_OK);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, port);
  EXPECT_EQ(got[0].second, (std::vector<uint8_t>{9, 8, 7}));
  ASSERT_EQ(hxk_PktfilSetSlowPath(h, 9, Agent::Reply, nullptr, 10000), HXK_OK);
  EXPECT_EQ(hxk_PktfilSendFilterIoctlRequest(h, data, 3, 0, 0, 2000), HXK_NOT_SUPPORTED);
  Switch::Get().DisconnectPort(port);
  EXPECT_EQ(hxk_PktfilUnregisterFastPath(fp), HXK_OK);
}

// A linked slow path's saved state of the filter comes through the reply
// and goes back the same way; without the link or the slow path's support
// the agent is told so at once.
TEST_F(PktfilTest, SlowPathStateGoesOutAndBackThroughTheReply) {
  Agent a;
  hxk_PktfilFastPathOps ops = Agent::Ops();
  hxk_PktfilFastPathHandle fp = nullptr;
  ASSERT_EQ(hxk_PktfilRegisterFastPath("agent-a", 1, 1, 0, &ops, &a, &fp), HXK_OK);
  hxk_PortID port = ConnectVnic(nullptr);
  hxk_PktfilHandle h = a.filters[0]->handle;
  std::vector<uint8_t> restored;
  PktfilSlowPathPeer peer;
  peer.saveState = [port](hxk_PortID p, std::vector<uint8_t>* out) {
    *out = {1, 2, 3};
    return p == port ? HXK_OK : HXK_FAILURE;
  };
  peer.restoreState = [&restored](hxk_PortID, const uint8_t* d, uint32_t n) {
    restored.assign(d, d + n);
    return HXK_OK;
  };
  ASSERT_EQ(PktfilSlowPathRegisterPeer("agent-a", 7, std::move(peer)), HXK_OK);
  ASSERT_EQ(PktfilSlowPathRegister("agent-a", 9, {}), HXK_OK);
  static std::vector<uint8_t> got;
  static HXK_ReturnStatus status;
  auto retrieved = [](void*, void*, const void* d, uint32_t n, HXK_ReturnStatus st) {
    got.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    status = st;
  };
  auto back = [](void*, void*, HXK_ReturnStatus st) { status = st; };
  EXPECT_EQ(hxk_PktfilRetrieveSlowPathState(h, retrieved, nullptr, 2000), HXK_IS_DISCONNECTED);
  ASSERT_EQ(hxk_PktfilSetSlowPath(h, 9, Agent::Reply, nullptr, 10000), HXK_OK);
  EXPECT_EQ(hxk_PktfilRetrieveSlowPathState(h, retrieved, nullptr, 2000), HXK_NOT_SUPPORTED);
  EXPECT_EQ(hxk_PktfilRestoreSlowPathState(h, "x", 1, back, nullptr, 2000), HXK_NOT_SUPPORTED);
  ASSERT_EQ(hxk_PktfilSetSlowPath(h, 7, Agent::Reply, nullptr, 10000), HXK_OK);
  status = HXK_FAILURE;
  ASSERT_EQ(hxk_PktfilRetrieveSlowPathState(h, retrieved, nullptr, 2000), HXK_OK);
  EXPECT_EQ(status, HXK_OK);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(hxk_PktfilRestoreSlowPathState(h, nullptr, 2, back, nullptr, 2000), HXK_BAD_PARAM);
  status = HXK_FAILURE;
  ASSERT_EQ(hxk_PktfilRestoreSlowPathState(h, "\4\5", 2, back, nullptr, 2000), HXK_OK);
  EXPECT_EQ(status, HXK_OK);
  EXPECT_EQ(restored, (std::vector<uint8_t>{4, 5}));
  // An agent without saved-state callbacks has nothing to move.
  std::vector<uint8_t> blob;
  EXPECT_EQ(PktfilSaveFilterState("agent-a", port, &blob), HXK_NOT_SUPPORTED);
  EXPECT_EQ(PktfilRestoreFilterState("agent-a", port, {1}), HXK_NOT_SUPPORTED);
  EXPECT_EQ(PktfilSaveFilterState("agent-a", port + 1, &blob), HXK_NOT_FOUND);
  Switch::Get().DisconnectPort(port);
  EXPECT_EQ(hxk_PktfilUnregisterFastPath(fp), HXK_OK);
}

// An agent whose filters keep a few bytes of state and want them back
// once more before they take them.
struct StatefulAgent {
  static inline std::vector<int> restoreExpected;
  static inline std::vector<std::vector<uint8_t>> restored;
  static inline int busyLeft = 0;
  static HXK_ReturnStatus Create(void*, hxk_PktfilHandle, void** data, int restore) {
    restoreExpected.push_back(restore);
    *data = nullptr;
    return HXK_OK;
  }
  static HXK_ReturnStatus Destroy(void*) { return HXK_OK; }
  static HXK_ReturnStatus Len(void*, uint32_t* len) {
    if (len) *len = 3;
    return HXK_OK;
  }
  static HXK_ReturnStatus Save(void*, void* buf, uint32_t* len) {
    if (!buf || !len || *len < 3) return HXK_FAILURE;
    std::memcpy(buf, "\1\2\3", 3);
    return HXK_OK;
  }
  static HXK_ReturnStatus Restore(void*, const void* buf, uint32_t len) {
    if (busyLeft > 0 && busyLeft--) return HXK_BUSY;
    restored.emplace_back(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    return HXK_OK;
  }
};

// A vNIC's move takes its filters' state along: saved from the old port,
// the new filter told to expect it, handed back until the agent takes it.
TEST_F(PktfilTest, PortStatesMoveWithTheVnic) {
  hxk_PktfilFastPathOps ops{};
  ops.createFilter = StatefulAgent::Create;
  ops.destroyFilter = StatefulAgent::Destroy;
  ops.getSavedStateLen = StatefulAgent::Len;
  ops.saveState = StatefulAgent::Save;
  ops.restoreState = StatefulAgent::Restore;
  StatefulAgent::restoreExpected.clear();
  StatefulAgent::restored.clear();
  StatefulAgent::busyLeft = 2;
  hxk_PktfilFastPathHandle fp = nullptr;
  ASSERT_EQ(hxk_PktfilRegisterFastPath("agent-a", 1, 1, 0, &ops, nullptr, &fp), HXK_OK);
  hxk_PortID port = ConnectVnic(nullptr);
  std::vector<PktfilFilterState> saved = PktfilSavePortStates(port);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].agent, "agent-a");
  EXPECT_EQ(saved[0].state, (std::vector<uint8_t>{1, 2, 3}));
  Switch::Get().DisconnectPort(port);
  PktfilExpectRestore("42 1a", 2, true);
  port = ConnectVnic(nullptr);
  PktfilExpectRestore("42 1a", 2, false);
  EXPECT_EQ(StatefulAgent::restoreExpected, (std::vector<int>{0, 1}));
  EXPECT_EQ(PktfilRestorePortStates(port, saved, 2, 0), HXK_BUSY);  // gave up
  EXPECT_EQ(PktfilRestorePortStates(port, saved, 5, 0), HXK_OK);
  ASSERT_EQ(StatefulAgent::restored.size(), 1u);
  EXPECT_EQ(StatefulAgent::restored[0], saved[0].state);
  EXPECT_EQ(PktfilRestorePortStates(port + 1, saved, 1, 0), HXK_NOT_FOUND);
  Switch::Get().DisconnectPort(port);
  EXPECT_EQ(hxk_PktfilUnregisterFastPath(fp), HXK_OK);
}

}  // namespace
}  // namespace hxk::net::testing
