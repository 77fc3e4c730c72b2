// The framework's end for user-space agents, driven by a small agent over
// real sockets: greeting and registration on either transport, filters made
// and destroyed for a vNIC, frames out to the agent and back in, requests
// the host makes of the agent, and the filter ioctl device.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "common/testing/wait.h"
#include "hxk/chardev.h"
#include "hxk/pkt_host.h"
#include "hxk/pktfil_agents.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "platform/hxkpktfil/shm_layout.h"
#include "platform/hxkpktfil/tests/agent_client.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk::pktfil::testing {
namespace {

using ozn::testing::Eventually;
using net::Switch;

constexpr uint32_t kPort = 2222;
constexpr char kAgent[] = "agent-a";

class AgentServerTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ::setenv("HXK_ROOT", root().c_str(), 1);
    ps_ = Switch::Get().CreatePortset("ps0", [this](hxk_PortID, hxk_PktList* l) {
      switched_ += hxk_PktListGetCount(l);
      hxk_PktListReleaseAllPkts(l);
    });
  }
  void TearDown() override {
    server_.reset();
    Switch::Get().Reset();
    HostFixture::TearDown();
  }

  AgentServer& Serve(AgentServerConfig cfg = {}) {
    cfg.tcpAddress = "127.0.0.1";
    std::string error;
    server_ = AgentServer::Start(host(), cfg, &error);
    EXPECT_TRUE(server_) << error;
    return *server_;
  }
  std::unique_ptr<AgentClient> Registered(Received* reply = nullptr) {
    // The name is free once an agent before has gone.
    EXPECT_TRUE(Eventually([&] { return server_->agents().empty(); }));
    auto c = std::make_unique<AgentClient>(kPort);
    Received r;
    EXPECT_TRUE(c->Register(kAgent, &r));
    EXPECT_TRUE(Eventually([&] { return server_->agents() == std::vector<std::string>{kAgent}; }));
    if (reply) *reply = r;
    return c;
  }
  hxk_PortID ConnectVnic(std::shared_ptr<net::Backend> be = nullptr, const std::string& name = "vm1.eth0") {
    net::PortOptions o{name, false, std::move(be), 0, "42 1a", 2};
    o.pktfil.push_back({kAgent, 0, 0});
    return Switch::Get().ConnectPort(ps_, std::move(o));
  }
  static std::vector<uint8_t> Frame(uint8_t mark) {
    std::vector<uint8_t> f(60, 0);
    f[12] = 0x08;
    f[14] = mark;
    return f;
  }
  static void Input(hxk_PortID port, const std::vector<uint8_t>& frame, bool out = false) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, net::PacketFromBytes(frame));
    if (out) hxk_PortOutput(port, &l, 1);
    else hxk_PortInput(port, &l);
  }
  // The agent's only filter, once the framework has it.
  uint32_t FilterIdOnceMade() {
    EXPECT_TRUE(Eventually([&] { return server_->filters().size() == 1; }));
    auto f = server_->filters();
    return f.empty() ? 0 : f[0].id;
  }

  std::unique_ptr<AgentServer> server_;
  hxk_Portset* ps_ = nullptr;
  std::atomic<uint32_t> switched_{0};
};

// The greeting comes first; the reply carries the request's id and what the
// framework was set up with, the gricom id only for a directly connecting
// ring; echoes come back with their id and data.
TEST_F(AgentServerTest, RegistersOverEitherTransport) {
  AgentServerConfig cfg;
  cfg.filterSlots = 8;
  cfg.capabilities = 0x5;
  Serve(cfg);
  for (bool tcp : {false, true}) {
    for (bool direct : {false, true}) {
      SCOPED_TRACE(std::string(tcp ? "tcp" : "gricom") + (direct ? " direct" : ""));
      // Each client's agent goes with it, so the next may take the name.
      ASSERT_TRUE(Eventually([&] { return server_->agents().empty(); }));
      AgentClient c(kPort, tcp ? server_->tcpPort() : 0);
      ASSERT_TRUE(c.connected());
      Received hello, reply, echo;
      ASSERT_TRUE(c.Next(0, &hello));
      EXPECT_EQ(hello.type(), PKTFIL_K2G_HELLO);
      EXPECT_EQ(hello.bytes.size(), 8u);
      ASSERT_TRUE(c.Send(RegisterRequest(kAgent, 7, direct)));
      ASSERT_TRUE(c.Next(PKTFIL_K2G_REGISTER_REPLY, &reply));
      EXPECT_EQ(reply.Get<uint16_t>(PKFT_MSGID), 7);
      EXPECT_EQ(reply.Get<uint32_t>(PKFT_STATUS), PKTFIL_OK);
      auto body = reply.Get<PktfilRegisterReply>(PKFT_REGISTER_REPLY);
      EXPECT_EQ(+body.maxMessage, cfg.maxMessage);
      EXPECT_EQ(+body.filterSlots, 8u);
      EXPECT_EQ(+body.capabilities, 0x5u);
      EXPECT_NE(+body.registrationId, 0u);
      bool gricom = false;
      reply.Value(PKFT_REGISTER_REPLY_GRICOM, &gricom);
      EXPECT_EQ(gricom, direct);
      EXPECT_TRUE(Eventually([&] { return server_->agents() == std::vector<std::string>{kAgent}; }));

      ASSERT_TRUE(c.Send(Build(PKTFIL_G2K_ECHO_REQUEST, {{PKFT_MSGID, Bytes(uint16_t(9))},
                                                         {PKFT_DATA, Bytes(uint32_t(0xabcd))}})));
      ASSERT_TRUE(c.Next(PKTFIL_K2G_ECHO_REPLY, &echo));
      EXPECT_EQ(echo.Get<uint16_t>(PKFT_MSGID), 9);
      EXPECT_EQ(echo.Value(PKFT_DATA), Bytes(uint32_t(0xabcd)));
    }
  }
}

// What breaks the rules ends the connection: a bad registration after a
// failing reply, anything else without one.
TEST_F(AgentServerTest, RefusesBadRegistrations) {
  Serve();
  auto holder = Registered();
  struct Case {
    const char* what;
    std::vector<uint8_t> first;
    uint32_t status;  // of the reply; 0: no reply
  } cases[] = {
      {"protocol 3", RegisterRequest("agent-b", 1, false, 3), PKTFIL_PROTOCOL_ERROR},
      {"empty name", RegisterRequest("", 1), PKTFIL_PROTOCOL_ERROR},
      {"name in use", RegisterRequest(kAgent, 1), PKTFIL_ERROR},
      {"echo first", Build(PKTFIL_G2K_ECHO_REQUEST, {{PKFT_MSGID, Bytes(uint16_t(1))}, {PKFT_DATA, {}}}), 0},
      {"length 4", {0x01, 0x34, 0x12, 0x01, 4, 0, 0, 0}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AgentClient c(kPort);
    Received hello, reply;
    ASSERT_TRUE(c.Next(PKTFIL_K2G_HELLO, &hello));
    ASSERT_TRUE(c.Send(k.first));
    if (k.status != 0) {
      ASSERT_TRUE(c.Next(PKTFIL_K2G_REGISTER_REPLY, &reply));
      EXPECT_EQ(reply.Get<uint32_t>(PKFT_STATUS), k.status);
    }
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_EQ(server_->agents(), std::vector<std::string>{kAgent});
  EXPECT_GE(server_->counters().refusedMessages, 2u);
}

// A vNIC connected before the agent gets its filter once the agent comes;
// its frames go to the agent in either direction, and only what the agent
// injects goes on, the way its code byte says.
TEST_F(AgentServerTest, FramesThroughTheAgent) {
  Serve();
  auto vm = std::make_shared<net::MemPort>();
  hxk_PortID port = ConnectVnic(vm);
  auto agent = Registered();
  Received create;
  ASSERT_TRUE(agent->Next(PKTFIL_K2G_CREATE_FILTER_REQUEST, &create));
  const uint32_t id = FilterIdOnceMade();
  EXPECT_EQ(create.Get<uint32_t>(PKFT_FILTERID), id);
  auto cfg = create.Get<PktfilFilterConfig>(PKFT_FILTER_CONFIG);
  EXPECT_EQ(+cfg.vnicIndex, 2);
  EXPECT_EQ(+cfg.uuidSet, 1);
  EXPECT_STREQ(cfg.vmUuid, "42 1a");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(create.Value(PKFT_CREATE_FILTER_REQUEST).data())),
            "vm1.eth0.agent-a");

  for (bool out : {false, true}) {
    SCOPED_TRACE(out ? "to the vNIC" : "to the switch");
    const uint8_t code = out ? kCodeToVnic : kCodeToSwitch;
    const uint32_t switchedBefore = switched_;
    Input(port, Frame('a'), out);
    Received pkt;
    ASSERT_TRUE(agent->Next(PKTFIL_K2G_PACKET, &pkt));
    const auto& h = pkt.bytes;
    PktfilPktHdr hdr;
    std::memcpy(&hdr, h.data(), sizeof hdr);
    EXPECT_EQ(+hdr.filterId, id);
    EXPECT_EQ(+hdr.code, code);
    EXPECT_EQ(std::vector<uint8_t>(h.begin() + sizeof hdr, h.end()), Frame('a'));
    EXPECT_EQ(switched_.load(), switchedBefore);  // held by the agent
    EXPECT_EQ(vm->Count(), 0u);

    ASSERT_TRUE(agent->Send(PacketMsg(PKTFIL_G2K_INJECT_PACKET, id, code, Frame('b'))));
    if (out) {
      ASSERT_TRUE(Eventually([&] { return vm->Count() == 1; }));
      EXPECT_EQ(vm->Take()[0], Frame('b'));
    } else {
      ASSERT_TRUE(Eventually([&] { return switched_ == switchedBefore + 1; }));
    }
  }

  // Injections that cannot go on are dropped, and the connection stays.
  auto lying = PacketMsg(PKTFIL_G2K_INJECT_PACKET, id, kCodeToSwitch, Frame('c'));
  lying[22] = 61;  // the frame length no longer adds up
  for (const auto& bad : {lying, PacketMsg(PKTFIL_G2K_INJECT_PACKET, id + 1, kCodeToSwitch, Frame('c')),
                          PacketMsg(PKTFIL_G2K_INJECT_PACKET, id, 3, Frame('c'))})
    ASSERT_TRUE(agent->Send(bad));
  EXPECT_TRUE(Eventually([&] { return server_->counters().dropped == 3; }));
  EXPECT_EQ(server_->counters().injected, 2u);

  Switch::Get().DisconnectPort(port);
  Received gone;
  ASSERT_TRUE(agent->Next(PKTFIL_K2G_FILTER_DESTROYED_NOTIFICATION, &gone));
  EXPECT_EQ(gone.Get<uint32_t>(PKFT_FILTERID), id);
  EXPECT_TRUE(server_->filters().empty());
}

// The agent finds a filter by its id's slot: live filters never share one,
// and a filter made again gets an id it has not seen, so what is late for
// the old one cannot reach the new.
TEST_F(AgentServerTest, FilterIdsKeepToTheirSlots) {
  AgentServerConfig cfg;
  cfg.filterSlots = 2;
  Serve(cfg);
  auto agent = Registered();
  std::vector<hxk_PortID> ports;
  for (const char* name : {"vm1.eth0", "vm2.eth0", "vm3.eth0"}) ports.push_back(ConnectVnic(nullptr, name));
  auto ids = [&] {
    std::set<uint32_t> out;
    for (auto& f : server_->filters()) out.insert(f.id);
    return out;
  };
  std::set<uint32_t> before = ids();
  ASSERT_EQ(before.size(), 2u);  // no third slot
  EXPECT_NE(*before.begin() % 2, *before.rbegin() % 2);
  EXPECT_EQ(before.count(0), 0u);
  Switch::Get().DisconnectPort(ports[0]);
  ports[0] = ConnectVnic(nullptr, "vm1.eth0");
  std::set<uint32_t> after = ids();
  ASSERT_EQ(after.size(), 2u);
  std::vector<uint32_t> fresh;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(fresh));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(*after.begin() % 2 + *after.rbegin() % 2, 1u);
}

// A filter the agent refuses is not made, and an agent that leaves takes
// its filters: the vNIC's frames then pass unfiltered.
TEST_F(AgentServerTest, VnicUnfilteredWithoutTheAgentsFilter) {
  Serve();
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "agent left");
    auto agent = Registered();
    agent->AnswerCreates(refuse ? PKTFIL_NOT_FOUND : PKTFIL_OK);
    hxk_PortID port = ConnectVnic();
    if (refuse) {
      EXPECT_TRUE(server_->filters().empty());
    } else {
      FilterIdOnceMade();
      agent.reset();
      ASSERT_TRUE(Eventually([&] { return server_->agents().empty(); }));
      EXPECT_TRUE(server_->filters().empty());
    }
    const uint32_t before = switched_;
    Input(port, Frame('a'));
    EXPECT_EQ(switched_.load(), before + 1);
    Switch::Get().DisconnectPort(port);
  }
}

// The host's requests reach the agent with their TLVs and end with its
// reply, or with a time-out after which a late reply does nothing; the
// agent's own requests are answered.
TEST_F(AgentServerTest, RequestsToTheAgent) {
  AgentServerConfig cfg;
  cfg.replyTimeoutMs = 1000;
  Serve(cfg);
  auto agent = Registered();
  ConnectVnic();
  const uint32_t id = FilterIdOnceMade();
  auto reply = [&](uint32_t type, const Received& req, std::vector<std::pair<uint32_t, std::vector<uint8_t>>> tlvs) {
    tlvs.insert(tlvs.begin(), {{PKFT_MSGID, req.Value(PKFT_MSGID)}, {PKFT_FILTERID, req.Value(PKFT_FILTERID)}});
    ASSERT_TRUE(agent->Send(Build(type, tlvs)));
  };

  std::vector<uint8_t> out;
  auto ioctl = std::async(std::launch::async, [&] { return server_->Ioctl(kAgent, id, {1, 2, 3}, &out); });
  Received req;
  ASSERT_TRUE(agent->Next(PKTFIL_K2G_IOCTL_REQUEST, &req));
  EXPECT_EQ(req.Get<uint32_t>(PKFT_FILTERID), id);
  EXPECT_EQ(req.Value(PKFT_DATA), (std::vector<uint8_t>{1, 2, 3}));
  reply(PKTFIL_G2K_IOCTL_REPLY, req, {{PKFT_DATA, {9, 8}}});
  EXPECT_EQ(ioctl.get(), HXK_OK);
  EXPECT_EQ(out, (std::vector<uint8_t>{9, 8}));

  std::vector<uint8_t> state;
  auto retrieve = std::async(std::launch::async, [&] { return server_->RetrieveState(kAgent, id, &state); });
  ASSERT_TRUE(agent->Next(PKTFIL_K2G_SLOW_PATH_STATE_RETRIEVE_REQUEST, &req));
  reply(PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY, req, {{PKFT_STATUS, Bytes(PKTFIL_OK)}, {PKFT_DATA, {'s', 't'}}});
  EXPECT_EQ(retrieve.get(), HXK_OK);
  EXPECT_EQ(state, (std::vector<uint8_t>{'s', 't'}));

  auto restore = std::async(std::launch::async, [&] { return server_->RestoreState(kAgent, id, {'s', 't'}); });
  ASSERT_TRUE(agent->Next(PKTFIL_K2G_SLOW_PATH_STATE_RESTORE_REQUEST, &req));
  EXPECT_EQ(req.Value(PKFT_STATE_RESTORE_REQUEST), std::vector<uint8_t>{1});
  EXPECT_EQ(req.Value(PKFT_DATA), (std::vector<uint8_t>{'s', 't'}));
  reply(PKTFIL_G2K_SLOW_PATH_STATE_RESTORE_REPLY, req, {{PKFT_STATUS, Bytes(PKTFIL_NOT_FOUND)}});
  EXPECT_EQ(restore.get(), HXK_NOT_FOUND);

  EXPECT_EQ(server_->Ioctl(kAgent, 0, {}, &out), HXK_TIMEOUT);
  ASSERT_TRUE(agent->Next(PKTFIL_K2G_IOCTL_REQUEST, &req));
  const uint64_t refused = server_->counters().refusedMessages;
  reply(PKTFIL_G2K_IOCTL_REPLY, req, {{PKFT_DATA, {}}});
  EXPECT_TRUE(Eventually([&] { return server_->counters().refusedMessages == refused + 1; }));
  EXPECT_EQ(server_->Ioctl("nobody", 0, {}, &out), HXK_NOT_FOUND);

  ASSERT_TRUE(agent->Send(Build(PKTFIL_G2K_IOCTL_REQUEST, {{PKFT_MSGID, Bytes(uint16_t(44))},
                                                           {PKFT_FILTERID, Bytes(id)},
                                                           {PKFT_DATA, {5}}})));
  ASSERT_TRUE(agent->Next(PKTFIL_K2G_IOCTL_REPLY, &req));
  EXPECT_EQ(req.Get<uint16_t>(PKFT_MSGID), 44);
  EXPECT_EQ(req.Get<uint32_t>(PKFT_FILTERID), id);
}

// Only the agent's own token opens its filters to the device; filter ids
// come by value or through a pointer.
TEST_F(AgentServerTest, FaulterTokenOnTheIoctlDevice) {
  Serve();
  Received reply;
  auto agent = Registered(&reply);
  ConnectVnic();
  uint32_t id = FilterIdOnceMade();
  auto body = reply.Get<PktfilRegisterReply>(PKFT_REGISTER_REPLY);

  int fd = hxku_open("/dev/pktfilklib", 2);
  ASSERT_GE(fd, 0);
  struct {
    uint64_t token, registration;
  } wrong{body.tokenWord + 1, body.registrationId}, right{body.tokenWord, body.registrationId};
  EXPECT_EQ(hxku_ioctl(fd, 0x7700, reinterpret_cast<void*>(uintptr_t(id))), -1);  // no token yet
  EXPECT_EQ(hxku_ioctl(fd, 0x7702, &wrong), -1);
  EXPECT_FALSE(server_->HasToken(kAgent));
  EXPECT_EQ(hxku_ioctl(fd, 0x7702, &right), 0);
  EXPECT_TRUE(server_->HasToken(kAgent));

  EXPECT_EQ(hxku_ioctl(fd, 0x7700, reinterpret_cast<void*>(uintptr_t(id))), 0);
  EXPECT_TRUE(server_->filters()[0].registered);
  EXPECT_EQ(hxku_ioctl(fd, 0x7701, &id), 0);
  EXPECT_FALSE(server_->filters()[0].registered);
  EXPECT_EQ(hxku_ioctl(fd, 0x7700, reinterpret_cast<void*>(uintptr_t(id + 1))), -1);
  EXPECT_EQ(hxku_ioctl(fd, 0x7777, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  hxku_close(fd);

  EXPECT_EQ(server_->AskForToken(kAgent), HXK_OK);
  EXPECT_FALSE(server_->HasToken(kAgent));
  Received ask;
  EXPECT_TRUE(agent->Next(PKTFIL_K2G_NO_AUTH_NOTIFICATION, &ask));
}

// An agent whose ring is connected takes its frames from the rx ring and
// hands injected ones and its token back on the tx ring; a ring connects
// only to the registration whose ids it is given.
TEST_F(AgentServerTest, FramesThroughTheRing) {
  namespace s = hxk::pktfil::shm;
  Serve();
  auto agent = std::make_unique<AgentClient>(kPort);
  Received reply;
  ASSERT_TRUE(agent->Register(kAgent, &reply, true));
  ASSERT_TRUE(Eventually([&] { return server_->agents().size() == 1; }));
  auto body = reply.Get<PktfilRegisterReply>(PKFT_REGISTER_REPLY);
  const uint32_t gricom = reply.Get<uint32_t>(PKFT_REGISTER_REPLY_GRICOM);

  int fd = hxku_open("/dev/pktfilk_shm_0", 2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(hxku_ioctl(fd, s::kFormat, nullptr), 0);
  auto* data = static_cast<uint8_t*>(hxku_mmap(nullptr, s::kDataSize, 3, 1, fd, 0));
  auto* ctl = static_cast<uint8_t*>(hxku_mmap(nullptr, s::kCtlSize, 3, 1, fd, long(s::kDataSize)));
  ASSERT_NE(data, MAP_FAILED);
  ASSERT_NE(ctl, MAP_FAILED);
  s::Control c;
  std::memcpy(&c, ctl, sizeof c);
  ASSERT_EQ(+c.rxSize, s::kRingSize);
  auto desc = [&](uint16_t offset, uint16_t i) {
    s::Desc d;
    std::memcpy(&d, ctl + offset + i * sizeof d, sizeof d);
    return d;
  };

  s::ConnectRequest wrong{body.registrationId, gricom + 1}, right{body.registrationId, gricom};
  EXPECT_EQ(hxku_ioctl(fd, s::kConnect, &wrong), -1);
  ASSERT_EQ(hxku_ioctl(fd, s::kConnect, &right), 0);
  {
    AgentClient other(kPort);
    Received theirs;
    ASSERT_TRUE(other.Register("agent-b", &theirs, true));
    auto b = theirs.Get<PktfilRegisterReply>(PKFT_REGISTER_REPLY);
    s::ConnectRequest q{b.registrationId, theirs.Get<uint32_t>(PKFT_REGISTER_REPLY_GRICOM)};
    EXPECT_EQ(hxku_ioctl(fd, s::kConnect, &q), -1);  // the ring is agent-a's
  }
  s::Reservation r{2, {}};
  ASSERT_EQ(hxku_ioctl(fd, s::kReserve, &r), 0);
  ASSERT_EQ(+r.count, 2);

  ConnectVnic();
  const uint32_t id = FilterIdOnceMade();
  Input(hxk_PortID(server_->filters()[0].port), Frame('a'));
  ASSERT_TRUE(Eventually([&] { return desc(s::kRxRingOffset, 0).word & s::kOwn; }));
  s::Desc rx = desc(s::kRxRingOffset, 0);
  EXPECT_TRUE(rx.word & s::kEop);
  ASSERT_EQ(rx.word & s::kLenMask, s::kEthLen + sizeof(PktfilPktHdr) + 60);
  const uint8_t* page = data + size_t(rx.page) * s::kPage;
  EXPECT_EQ(std::vector<uint8_t>(page, page + s::kEthLen), std::vector<uint8_t>(s::kEthHeader, s::kEthHeader + 14));
  PktfilPktHdr hdr;
  std::memcpy(&hdr, page + s::kEthLen, sizeof hdr);
  EXPECT_EQ(+hdr.type, PKTFIL_K2G_PACKET);
  EXPECT_EQ(+hdr.filterId, id);
  EXPECT_EQ(std::vector<uint8_t>(page + s::kEthLen + sizeof hdr, page + s::kEthLen + sizeof hdr + 60), Frame('a'));
  uint32_t events = 0;
  ASSERT_EQ(hxku_poll(fd, &events), 0);
  EXPECT_EQ(events, HXK_POLL_IN);

  // Back on the tx ring, in the two pages reserved: the frame, the token.
  auto post = [&](uint16_t i, uint16_t pg, const std::vector<uint8_t>& msg) {
    std::memcpy(data + size_t(pg) * s::kPage, s::kEthHeader, s::kEthLen);
    std::memcpy(data + size_t(pg) * s::kPage + s::kEthLen, msg.data(), msg.size());
    s::Desc d{pg, 0, uint32_t(s::kEthLen + msg.size()) | s::kEop | s::kOwn};
    std::memcpy(ctl + s::kTxRingOffset + i * sizeof d, &d, sizeof d);
  };
  const uint32_t before = switched_;
  post(0, r.pages[0], PacketMsg(PKTFIL_G2K_INJECT_PACKET, id, kCodeToSwitch, Frame('b')));
  s::FaulterToken token{PKTFIL_G2K_FAULTER_TOKEN, 24, body.tokenWord, body.registrationId};
  post(1, r.pages[1], Bytes(token));
  EXPECT_EQ(hxku_ioctl(fd, s::kDoorbell, nullptr), 0);
  EXPECT_TRUE(Eventually([&] { return switched_ == before + 1 && server_->HasToken(kAgent); }));
  EXPECT_EQ(desc(s::kTxRingOffset, 0).word & s::kOwn, 0u);
  hxku_close(fd);  // and the areas with it
}

// The commands each format answers: a 4-byte device refuses its format query
// and a connect and gives pages one at a time; an 8-byte one has no such
// command, and refuses a connect when it is bound by token. A hostile kernel index in the 4-byte area is taken modulo its
// 500 entries.
TEST_F(AgentServerTest, RingCommandsByFormat) {
  namespace s = hxk::pktfil::shm;
  AgentServerConfig cfg;
  cfg.shmDevices = 2;
  cfg.shmFormat = AgentServerConfig::ShmFormat::kFourByte;
  Serve(cfg);
  int fd = hxku_open("/dev/pktfilk_shm_1", 2);
  ASSERT_GE(fd, 0);
  EXPECT_LT(hxku_ioctl(fd, s::kFormat, nullptr), 0);
  s::ConnectRequest q{1, 1};
  EXPECT_EQ(hxku_ioctl(fd, s::kConnect, &q), -1);
  EXPECT_EQ(hxku_ioctl(fd, s::kTakePage, reinterpret_cast<void*>(2)), -1);
  const int a = hxku_ioctl(fd, s::kTakePage, reinterpret_cast<void*>(1));
  const int b = hxku_ioctl(fd, s::kTakePage, reinterpret_cast<void*>(1));
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(hxku_ioctl(fd, s::kReturnPage, reinterpret_cast<void*>(uintptr_t(a))), 0);
  EXPECT_EQ(hxku_ioctl(fd, s::kTakePage, reinterpret_cast<void*>(1)), a) << "the page given back comes first";

  // Agent-written indices far outside the ring; nothing posted, nothing read.
  auto* ctl = static_cast<uint8_t*>(hxku_mmap(nullptr, s::kCtlSize, 3, 1, fd, long(s::kDataSize)));
  ASSERT_NE(ctl, MAP_FAILED);
  for (uint16_t idx : {uint16_t(500), uint16_t(65535)}) {
    std::memcpy(ctl + s::kLayout4.txKernelIdx, &idx, 2);
    std::memcpy(ctl + s::kLayout4.rxUserIdx, &idx, 2);
    EXPECT_EQ(hxku_ioctl(fd, s::kDoorbell, nullptr), 0);
    uint32_t events = 1;
    EXPECT_EQ(hxku_poll(fd, &events), 0);
    EXPECT_EQ(events, 0u);
  }
  hxku_close(fd);

  // 8-byte devices: connectable or bound by token, told by the query's
  // answer; neither gives single pages, and only the first connects.
  for (auto [format, answer] : {std::pair{AgentServerConfig::ShmFormat::kDirect, s::kFormatDirect},
                                std::pair{AgentServerConfig::ShmFormat::kTokenBound, s::kFormatByToken}}) {
    AgentServerConfig eight;
    eight.shmFormat = format;
    server_.reset();
    Serve(eight);
    fd = hxku_open("/dev/pktfilk_shm_0", 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(hxku_ioctl(fd, s::kFormat, nullptr), answer);
    EXPECT_EQ(hxku_ioctl(fd, s::kTakePage, reinterpret_cast<void*>(1)), -1);
    s::ConnectRequest none{12345, 1};  // no such registration
    EXPECT_EQ(hxku_ioctl(fd, s::kConnect, &none), -1);
    EXPECT_EQ(HXK_ReturnStatus(hxku_last_status()), answer == s::kFormatDirect ? HXK_NO_PERMISSION : HXK_INVALID_IOCTL);
    s::Reservation r{2, {}};
    EXPECT_EQ(hxku_ioctl(fd, s::kReserve, &r), 0);
    EXPECT_EQ(r.count, 2);
    hxku_close(fd);
  }
}

// The framework's own echo: the first five seconds after registration, with
// its counter as data; answered, they go on and the agent stays.
TEST_F(AgentServerTest, EchoesTheAgentEveryFiveSeconds) {
  Serve();
  auto agent = Registered();
  const auto from = std::chrono::steady_clock::now();
  Received echo;
  ASSERT_TRUE(agent->Next(PKTFIL_K2G_ECHO_REQUEST, &echo, 7000));
  const auto took = std::chrono::steady_clock::now() - from;
  EXPECT_GE(took, std::chrono::milliseconds(4800));
  EXPECT_LE(took, std::chrono::milliseconds(5800));
  EXPECT_EQ(echo.Value(PKFT_DATA), Bytes(uint32_t(1)));
  EXPECT_NE(echo.Get<uint16_t>(PKFT_MSGID), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_->agents(), std::vector<std::string>{kAgent});
  EXPECT_EQ(server_->counters().refusedMessages, 0u) << "the reply was awaited";
}

// An agent that stops answering is taken down after the misses allowed; its
// filter goes, its vNIC stays and frames pass it by.
TEST_F(AgentServerTest, AnAgentThatStopsAnsweringEchoesIsTakenDown) {
  AgentServerConfig cfg;
  cfg.echoIntervalMs = 100;
  cfg.echoReplyMs = 50;
  cfg.echoMisses = 3;
  Serve(cfg);
  auto agent = Registered();
  const hxk_PortID vnic = ConnectVnic();
  ASSERT_NE(FilterIdOnceMade(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(server_->agents(), std::vector<std::string>{kAgent}) << "answered";
  uint32_t last = 0;
  Received echo;
  while (agent->Next(PKTFIL_K2G_ECHO_REQUEST, &echo, 0)) {
    EXPECT_EQ(echo.Get<uint32_t>(PKFT_DATA), last + 1);
    last = echo.Get<uint32_t>(PKFT_DATA);
  }
  EXPECT_GE(last, 4u);

  agent->AnswerEchoes(false);
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent->Closed(3000));
  EXPECT_GE(std::chrono::steady_clock::now() - from, std::chrono::milliseconds(3 * 100));
  EXPECT_TRUE(Eventually([&] { return server_->agents().empty() && server_->filters().empty(); }));
  const uint32_t before = switched_;
  Input(vnic, Frame('z'));
  EXPECT_EQ(switched_, before + 1);
}

}  // namespace
}  // namespace hxk::pktfil::testing
