// One device's channel against a framework peer on loopback TCP: the
// keepalive, requests and their replies or expiry, messages arriving in
// pieces and sends that would block, the filters the peer has the library
// host, and input that must not get past the stream.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mgmt/pktfil/channel.h"
#include "mgmt/pktfil/tests/framework_peer.h"

namespace pktfil {
namespace {

using namespace std::chrono_literals;
using namespace pktfil::testing;

std::vector<std::string> g_done;  // completions, in order

// The library's message blocks come from calloc: while this is set, every
// calloc of this thread fails (the binary is linked to wrap it).
thread_local bool g_noCalloc = false;

}  // namespace
}  // namespace pktfil

extern "C" void* __real_calloc(size_t n, size_t size);
extern "C" void* __wrap_calloc(size_t n, size_t size) {
  return pktfil::g_noCalloc ? nullptr : __real_calloc(n, size);
}

namespace pktfil {
namespace {

void SlowDone(void* user, const void* data, uint32_t len, Pktfil_Status st) {
  g_done.push_back(std::string(static_cast<const char*>(user)) + " " + std::to_string(st) + " " +
                   (data ? std::string(static_cast<const char*>(data), len) : "(null)"));
}
void FilterDone(void* priv, void* user, const void* data, uint32_t len, Pktfil_Status st) {
  g_done.push_back(std::to_string(reinterpret_cast<uintptr_t>(priv)) + " " + static_cast<const char*>(user) + " " +
                   std::to_string(st) + " " + (data ? std::string(static_cast<const char*>(data), len) : "(null)"));
}

std::string FilterConfig(uint16_t vnic = 3) {
  PktfilFilterConfig c{};
  c.vnicIndex = vnic;
  return Raw(c);
}
std::string Name(const std::string& n) {
  std::string s = n;
  s.resize(PKTFIL_FILTER_NAME_LEN, '\0');
  return s;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(); }
  void TearDown() override {
    for (Pktfil_Pkt* p : Agent().packets) Pktfil_FreePkt(p);
    Agent() = AgentLog{};
    Pktfil_Cleanup();
    env_.reset();
    g_done.clear();
  }
  void Connect() {
    Agent() = AgentLog{};
    env_.reset();
    peer_ = std::make_unique<FrameworkPeer>();
    env_ = LibraryEnv({{"PKTFILLIB_IP_ADDR", "127.0.0.1"},
                       {"PKTFILLIB_PORT", std::to_string(peer_->port())},
                       {"PKTFILLIB_NOT_SHMDEV", "1"}});
    ASSERT_EQ(Pktfil_Init("test-agent", AgentCallbacks(), 3), PKTFIL_OK);
    Pktfil_g.transport = PKTFIL_TRANSPORT_TCP;
    ASSERT_EQ(Pktfil_g.ip, htonl(INADDR_LOOPBACK));
    ASSERT_EQ(Pktfil_g.port, peer_->port());
    peer_->ServeRegistration(RegisterAnswer{});
    const Pktfil_DevRequest asked{1, 0};
    ASSERT_EQ(Pktfil_InitDev(&asked, &dev_), PKTFIL_OK);
    ASSERT_FALSE(peer_->Registered().empty());
    // The first tick after registration sends the first echo; answer it so
    // that only what a test does is pending.
    std::this_thread::sleep_for(2ms);
    Pktfil_ProcessSelectEvent(nullptr, nullptr, 0, 0, dev_);
    auto echo = peer_->RecvType(PKTFIL_G2K_ECHO_REQUEST);
    ASSERT_TRUE(echo);
    Answer(*echo);
  }
  void Reconnect() {
    TearDown();
    Connect();
  }
  // The echo reply to an echo request.
  void Answer(const std::string& echo) {
    Msg m = Parse(echo);
    peer_->Send(MsgBytes(PKTFIL_K2G_ECHO_REPLY,
                         {{PKFT_MSGID, Raw(ValueOf<uint16_t>(m.get(), PKFT_MSGID))}, {PKFT_DATA, DataOf(m.get())}}));
    ASSERT_TRUE(Pump(dev_, [&] { return dev_->pending[0].msgId == 0; }));
  }
  static std::string CreateRequest(uint32_t id, const std::string& name) {
    return MsgBytes(PKTFIL_K2G_CREATE_FILTER_REQUEST, {{PKFT_FILTERID, Raw(id)},
                                                       {PKFT_MSGID, Raw(uint16_t(100 + id))},
                                                       {PKFT_FILTER_CONFIG, FilterConfig()},
                                                       {PKFT_CREATE_FILTER_REQUEST, Name(name)}});
  }
  void Create(uint32_t id, const std::string& name) {
    peer_->Send(CreateRequest(id, name));
    auto reply = PumpFor(PKTFIL_G2K_CREATE_FILTER_REPLY);
    ASSERT_TRUE(reply);
    Msg m = Parse(*reply);
    EXPECT_EQ(ValueOf<uint16_t>(m.get(), PKFT_MSGID), 100 + id);
    EXPECT_EQ(ValueOf<uint32_t>(m.get(), PKFT_FILTERID), id);
    lastStatus_ = ValueOf<uint32_t>(m.get(), PKFT_STATUS);
  }
  // Serves the device until the peer got a message of `type`.
  std::optional<std::string> PumpFor(uint32_t type, std::chrono::milliseconds timeout = 5s) {
    std::optional<std::string> got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    Pump(dev_, [&] {
      got = peer_->RecvType(type, 5ms);
      return got.has_value() || std::chrono::steady_clock::now() > end;
    }, timeout + 1s);
    return got;
  }
  // Serves the device for a while; the peer's messages stay unread.
  void Serve(std::chrono::milliseconds t) {
    const auto end = std::chrono::steady_clock::now() + t;
    Pump(dev_, [&] { return std::chrono::steady_clock::now() > end; }, t + 1s);
  }
  std::string Packet(uint32_t filterId, uint8_t code, const std::string& meta, const std::string& frame,
                     uint32_t declaredFrame = UINT32_MAX) {
    PktfilPktHdr h{};
    h.type = PKTFIL_K2G_PACKET;
    h.length = uint32_t(34 + meta.size() + frame.size());
    h.filterId = filterId;
    h.code = code;
    h.metadataLen = uint32_t(meta.size());
    h.frameLen = declaredFrame == UINT32_MAX ? uint32_t(frame.size()) : declaredFrame;
    return Raw(h) + meta + frame;
  }

  std::unique_ptr<FrameworkPeer> peer_;
  std::unique_ptr<ScopedEnv> env_;
  PktfilDevice* dev_ = nullptr;
  uint32_t lastStatus_ = 99;
};

TEST_F(ChannelTest, RegistrationAsTheFrameworkSeesIt) {
  const std::string& req = peer_->Registered();
  ASSERT_EQ(req.size(), 8u + (8 + 2) + (8 + 269)) << "MSGID and REGISTER_REQUEST, no flags";
  Msg m = Parse(req);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MsgType(m.get()), PKTFIL_G2K_REGISTER_REQUEST);
  EXPECT_EQ(Value(m.get(), PKFT_REGISTER_REQUEST_FLAGS), nullptr);
  const auto r = ValueOf<PktfilRegisterRequest>(m.get(), PKFT_REGISTER_REQUEST);
  EXPECT_EQ(r.variant, 3u);
  EXPECT_STREQ(r.agentName, "test-agent");
  EXPECT_EQ(r.protocolVersion, 4u);
  EXPECT_EQ(r.apiVersion, 3u);
  EXPECT_EQ(r.deviceOpen, 0);

  EXPECT_EQ(dev_->filterSlots, 8u);
  EXPECT_EQ(dev_->filterMask, 7u);
  EXPECT_EQ(dev_->registrationId, 0x1122334455667788ull);
  EXPECT_EQ(dev_->maxMessage, 65536u);
  EXPECT_EQ(Pktfil_GetDevCapabilities(), 0x5au);
  uint32_t id = 9;
  EXPECT_EQ(Pktfil_GetDevId(dev_, &id), PKTFIL_OK);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(Pktfil_GetPktStatsInfo(dev_), PKTFIL_BAD_PARAM) << "no shared memory";
}

TEST_F(ChannelTest, AnEchoKeepsTheStreamAliveEveryFiveSeconds) {
  int wait = 0;
  ASSERT_EQ(Pktfil_GetTimeoutMS(60000, dev_, &wait), PKTFIL_OK);
  EXPECT_LE(wait, 5000);
  EXPECT_GT(wait, 4000);
  EXPECT_EQ(Pktfil_GetTimeoutMS(60000, dev_, nullptr), PKTFIL_BAD_PARAM);

  dev_->lastEchoMs -= 5000;  // as if five seconds went by
  dev_->lastTickMs -= 1;
  Pktfil_ProcessSelectEvent(nullptr, nullptr, 0, 0, dev_);
  auto echo = peer_->RecvType(PKTFIL_G2K_ECHO_REQUEST);
  ASSERT_TRUE(echo);
  Msg m = Parse(*echo);
  EXPECT_EQ(DataOf(m.get()), Raw(uint32_t(2))) << "the second echo";
  ASSERT_EQ(Pktfil_GetTimeoutMS(60000, dev_, &wait), PKTFIL_OK);
  EXPECT_LE(wait, 500) << "the echo's reply is awaited";
  // Unanswered, the echo only frees its entry.
  dev_->lastTickMs -= 600;
  Pktfil_ProcessSelectEvent(nullptr, nullptr, 0, 0, dev_);
  EXPECT_EQ(dev_->pending[0].msgId, 0);
  EXPECT_EQ(dev_->recvError, 0);
}

TEST_F(ChannelTest, TheFrameworksEchoIsAnsweredOnceItArrivedWhole) {
  const std::string echo =
      MsgBytes(PKTFIL_K2G_ECHO_REQUEST, {{PKFT_MSGID, Raw(uint16_t(4242))}, {PKFT_DATA, "ping!"}});
  for (char c : echo) {
    peer_->Send(std::string(1, c));
    Serve(3ms);
  }
  auto reply = PumpFor(PKTFIL_G2K_ECHO_REPLY);
  ASSERT_TRUE(reply);
  Msg m = Parse(*reply);
  EXPECT_EQ(ValueOf<uint16_t>(m.get(), PKFT_MSGID), 4242);
  EXPECT_EQ(DataOf(m.get()), "ping!");
}

TEST_F(ChannelTest, MessagesAreLoggedWhenAsked) {
  char* text = nullptr;
  size_t size = 0;
  FILE* log = open_memstream(&text, &size);
  Pktfil_g.log = log;
  Pktfil_g.logMsgs = 1;
  Create(13, "fw");
  peer_->Send(Packet(13, 1, "", "unlogged"));
  ASSERT_TRUE(Pump(dev_, [] { return Agent().packets.size() == 1; }));
  Pktfil_g.log = stderr;
  std::fclose(log);
  const std::string out(text, size);
  std::free(text);
  EXPECT_NE(out.find("incoming message:\nMsg PKTFIL_K2G_CREATE_FILTER_REQUEST length=4382 id=1234605616436508552 tsc="),
            std::string::npos)
      << out.substr(0, 200);
  EXPECT_NE(out.find("outgoing message:\nMsg PKTFIL_G2K_CREATE_FILTER_REPLY length=42 "), std::string::npos);
  EXPECT_NE(out.find("\nmsgId: 113\nfilterId: 13\nstatus: 0\n"), std::string::npos);
  EXPECT_EQ(out.find("PKTFIL_K2G_PACKET"), std::string::npos) << "packets only with their own switch";
}

TEST_F(ChannelTest, IoctlRequestsEndInTheirReplyOrTheirTimeOut) {
  char who[] = "slow";
  ASSERT_EQ(Pktfil_SendSlowPathIoctlRequest("ask", 3, SlowDone, who, 1000, dev_), PKTFIL_OK);
  auto req = peer_->RecvType(PKTFIL_G2K_IOCTL_REQUEST);
  ASSERT_TRUE(req);
  Msg m = Parse(*req);
  EXPECT_EQ(ValueOf<uint32_t>(m.get(), PKFT_FILTERID), 0u);
  EXPECT_EQ(DataOf(m.get()), "ask");
  const uint16_t id = ValueOf<uint16_t>(m.get(), PKFT_MSGID);
  peer_->Send(MsgBytes(PKTFIL_K2G_IOCTL_REPLY, {{PKFT_FILTERID, Raw(0u)}, {PKFT_MSGID, Raw(id)}, {PKFT_DATA, "pong"}}));
  ASSERT_TRUE(Pump(dev_, [] { return !g_done.empty(); }));
  EXPECT_EQ(Joined(g_done), "slow 0 pong");

  // 200 ms left and a tick of 250: timed out; the late reply finds nothing.
  g_done.clear();
  ASSERT_EQ(Pktfil_SendSlowPathIoctlRequest(nullptr, 0, SlowDone, who, 200, dev_), PKTFIL_OK);
  req = peer_->RecvType(PKTFIL_G2K_IOCTL_REQUEST);
  ASSERT_TRUE(req);
  dev_->lastTickMs -= 250;
  Pktfil_ProcessSelectEvent(nullptr, nullptr, 0, 0, dev_);
  EXPECT_EQ(Joined(g_done), "slow 1 (null)");
  Msg late = Parse(*req);
  peer_->Send(MsgBytes(PKTFIL_K2G_IOCTL_REPLY, {{PKFT_FILTERID, Raw(0u)},
                                              {PKFT_MSGID, Raw(ValueOf<uint16_t>(late.get(), PKFT_MSGID))},
                                              {PKFT_DATA, "late"}}));
  Serve(50ms);
  EXPECT_EQ(g_done.size(), 1u);
  EXPECT_EQ(dev_->pendingInUse, 1u);
  EXPECT_EQ(Pktfil_SendSlowPathIoctlRequest(nullptr, 4, SlowDone, who, 200, dev_), PKTFIL_BAD_PARAM);
}

TEST_F(ChannelTest, ASendThatWouldBlockGoesOnWhenTheSocketIsWritable) {
  std::string big(24u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 % 251);
  ASSERT_EQ(Pktfil_SendSlowPathIoctlRequest(big.data(), big.size(), nullptr, nullptr, 0, dev_), PKTFIL_OK);
  ASSERT_FALSE(PktfilPendingMsgQueueEmpty(dev_)) << "the socket took it all";
  EXPECT_GT(dev_->sentBytes, 0u);
  fd_set w;
  FD_ZERO(&w);
  EXPECT_EQ(Pktfil_AddReadyWriteFdset(&w, -1, dev_), dev_->sock);
  EXPECT_TRUE(FD_ISSET(dev_->sock, &w));

  std::optional<std::string> got;
  std::thread reader([&] { got = peer_->RecvType(PKTFIL_G2K_IOCTL_REQUEST, 20s); });
  EXPECT_TRUE(Pump(dev_, [&] { return PktfilPendingMsgQueueEmpty(dev_) != 0; }, 20s));
  reader.join();
  ASSERT_TRUE(got);
  Msg m = Parse(*got);
  EXPECT_TRUE(DataOf(m.get()) == big);
  FD_ZERO(&w);
  EXPECT_EQ(Pktfil_AddReadyWriteFdset(&w, 3, dev_), 3) << "nothing left to send";
}

TEST_F(ChannelTest, FiltersAreCreatedReplacedAndAskedForIoctls) {
  Create(5, "fw-5");
  EXPECT_EQ(lastStatus_, PKTFIL_OK);
  Create(5, "again");
  EXPECT_EQ(lastStatus_, PKTFIL_OK) << "a live filter is left as it is";
  Create(13, "fw-13");  // the slot of 5 with 8 slots
  EXPECT_EQ(Joined(Agent().events), "create 5 fw-5; destroy 5; create 13 fw-13");
  Agent().createStatus = PKTFIL_NOT_SUPPORTED;
  Create(6, "refused");
  EXPECT_EQ(lastStatus_, PKTFIL_NOT_SUPPORTED);
  EXPECT_EQ(FindFilter(dev_, 6), nullptr) << "freed without a destroy";
  Agent().events.clear();

  peer_->Send(MsgBytes(PKTFIL_K2G_IOCTL_REQUEST, {{PKFT_FILTERID, Raw(13u)}, {PKFT_MSGID, Raw(uint16_t(9))},
                                                {PKFT_DATA, "abc"}}));
  peer_->Send(MsgBytes(PKTFIL_K2G_IOCTL_REQUEST, {{PKFT_FILTERID, Raw(0u)}, {PKFT_MSGID, Raw(uint16_t(10))},
                                                {PKFT_DATA, ""}}));
  ASSERT_TRUE(Pump(dev_, [] { return Agent().events.size() == 2; }));
  EXPECT_EQ(Joined(Agent().events), "ioctl 13 #9 abc; slow ioctl #10 (null)");
  PktfilFilter* f = FindFilter(dev_, 13);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name, "fw-13");
  EXPECT_EQ(f->config.vnicIndex, 3);
  ASSERT_EQ(Pktfil_SendFilterIoctlReply(f, 9, "done", 4, dev_), PKTFIL_OK);
  auto reply = PumpFor(PKTFIL_G2K_IOCTL_REPLY);
  ASSERT_TRUE(reply);
  Msg m = Parse(*reply);
  EXPECT_EQ(ValueOf<uint16_t>(m.get(), PKFT_MSGID), 9);
  EXPECT_EQ(ValueOf<uint32_t>(m.get(), PKFT_FILTERID), 13u);
  EXPECT_EQ(DataOf(m.get()), "done");
}

TEST_F(ChannelTest, ACreateRequestWithoutRoomForItsReplyLeavesTheSlotAlone) {
  Create(5, "fw-5");
  Agent().events.clear();
  Msg evicting = Parse(CreateRequest(13, "fw-13"));  // the slot of 5
  ASSERT_TRUE(evicting && CheckMsg(evicting.get()));
  g_noCalloc = true;
  const Pktfil_Status st = Dispatch(dev_, evicting.release());
  g_noCalloc = false;
  EXPECT_EQ(st, PKTFIL_ERROR);
  EXPECT_EQ(Joined(Agent().events), "") << "neither a teardown nor a create";
  ASSERT_NE(FindFilter(dev_, 5), nullptr);
  EXPECT_STREQ(FindFilter(dev_, 5)->name, "fw-5");
  EXPECT_EQ(FindFilter(dev_, 13), nullptr);
  EXPECT_FALSE(PumpFor(PKTFIL_G2K_CREATE_FILTER_REPLY, 200ms)) << "no reply went out";

  Create(13, "fw-13");
  EXPECT_EQ(lastStatus_, PKTFIL_OK) << "the framework's retry is served";
  EXPECT_EQ(Joined(Agent().events), "destroy 5; create 13 fw-13");
}

TEST_F(ChannelTest, WhatAFilterWasCreatedWith) {
  PktfilFilterConfig c{};
  c.vnicIndex = 4;
  c.uuidSet = 1;
  c.failurePolicy = 2;
  std::strcpy(c.params[1], "mode=fast");
  std::strcpy(c.vmUuid, "42 0a");
  peer_->Send(MsgBytes(PKTFIL_K2G_CREATE_FILTER_REQUEST, {{PKFT_FILTERID, Raw(21u)},
                                                         {PKFT_MSGID, Raw(uint16_t(1))},
                                                         {PKFT_FILTER_CONFIG, Raw(c)},
                                                         {PKFT_CREATE_FILTER_REQUEST, Name("fw-six")}}));
  ASSERT_TRUE(PumpFor(PKTFIL_G2K_CREATE_FILTER_REPLY));
  PktfilFilter* f = FindFilter(dev_, 21);
  ASSERT_NE(f, nullptr);
  char text[64];
  struct Case {
    const char* what;
    Pktfil_Status status;
    size_t size;
    std::string text;
  } cases[] = {{"name", PKTFIL_OK, 64, "fw-six"}, {"name", PKTFIL_BUFFER_TOO_SMALL, 4, "fw-"},
               {"name", PKTFIL_BUFFER_TOO_SMALL, 0, ""}, {"param", PKTFIL_OK, 64, "mode=fast"},
               {"param", PKTFIL_BUFFER_TOO_SMALL, 5, "mode"}, {"uuid", PKTFIL_OK, 64, "42 0a"}};
  for (const Case& k : cases) {
    std::memset(text, 'x', sizeof text);
    const Pktfil_Status st = std::string(k.what) == "name"    ? Pktfil_GetName(f, text, k.size)
                             : std::string(k.what) == "param" ? Pktfil_GetConfigParameter(f, 1, text, k.size)
                                                              : Pktfil_GetDrammUuid(f, text, k.size);
    EXPECT_EQ(st, k.status) << k.what << " " << k.size;
    if (k.size > 0) {
      EXPECT_EQ(std::string(text), k.text);
    }
  }
  EXPECT_EQ(Pktfil_GetConfigParameter(f, 0, text, 64), PKTFIL_NOT_FOUND);
  EXPECT_EQ(Pktfil_GetConfigParameter(f, 16, text, 64), PKTFIL_BAD_PARAM);
  uint32_t v = 0;
  EXPECT_EQ(Pktfil_GetVnicIndex(f, &v), PKTFIL_OK);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(Pktfil_GetFailurePolicy(f, &v), PKTFIL_OK);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(Pktfil_GetFilterID(f), 21u);
  EXPECT_EQ(Pktfil_GetFilterID(nullptr), 2u);
  f->config.uuidSet = 0;
  EXPECT_EQ(Pktfil_GetDrammUuid(f, text, 64), PKTFIL_NOT_INITIALIZED);
  f->config.endpointType = 1;
  EXPECT_EQ(Pktfil_GetVnicIndex(f, &v), PKTFIL_NOT_SUPPORTED);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(Pktfil_GetDrammUuid(f, text, 64), PKTFIL_NOT_SUPPORTED);
}

TEST_F(ChannelTest, PacketsReachTheirFilterAndGoBack) {
  Create(13, "fw");
  Agent().events.clear();
  peer_->Send(Packet(13, 2, "MD", "frame-bytes"));
  peer_->Send(Packet(9, 1, "", "nobody's"));  // no such filter: dropped
  peer_->Send(Packet(13, 1, "", "short", 5000));  // claims more than it carries
  peer_->Send(Packet(13, 1, "", "last"));
  ASSERT_TRUE(Pump(dev_, [] { return Agent().packets.size() == 2; }));
  Serve(20ms);
  EXPECT_EQ(Joined(Agent().events), "packet 13 code 2; packet 13 code 1");
  Pktfil_Pkt* p = Agent().packets[0];
  EXPECT_EQ(Pktfil_GetPktLen(p), 11u);
  EXPECT_EQ(std::string(static_cast<char*>(Pktfil_GetPktMetadata(p)), 2), "MD");

  ASSERT_EQ(Pktfil_SetPktLen(&p, 5, dev_), PKTFIL_OK);
  ASSERT_EQ(Pktfil_SendPkt(FindFilter(dev_, 13), p, 7, dev_), PKTFIL_OK);
  Agent().packets.erase(Agent().packets.begin());
  auto back = PumpFor(PKTFIL_G2K_INJECT_PACKET);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 34u + 2 + 5);
  PktfilPktHdr h;
  std::memcpy(&h, back->data(), sizeof h);
  EXPECT_EQ(h.length, 41u);
  EXPECT_EQ(h.filterId, 13u);
  EXPECT_EQ(h.code, 7);
  EXPECT_EQ(back->substr(34), "MDframe");
}

TEST_F(ChannelTest, StateIsSavedAndRestored) {
  Create(13, "fw");
  Agent().events.clear();
  const auto retrieve = MsgBytes(PKTFIL_K2G_SLOW_PATH_STATE_RETRIEVE_REQUEST,
                                 {{PKFT_FILTERID, Raw(13u)}, {PKFT_MSGID, Raw(uint16_t(30))}});
  peer_->Send(retrieve);
  auto reply = PumpFor(PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY);
  ASSERT_TRUE(reply);
  Msg m = Parse(*reply);
  EXPECT_EQ(ValueOf<uint32_t>(m.get(), PKFT_STATUS), PKTFIL_OK);
  EXPECT_EQ(DataOf(m.get()), "");
  EXPECT_NE(Value(m.get(), PKFT_DATA), nullptr);
  EXPECT_TRUE(Agent().saveGotNull);

  // Room for 10, 6 written: the reply ends with them.
  Agent().stateLength = 10;
  Agent().state = "sixsix";
  peer_->Send(retrieve);
  reply = PumpFor(PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY);
  ASSERT_TRUE(reply);
  m = Parse(*reply);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(DataOf(m.get()), "sixsix");
  // More than the largest message: an empty state and a protocol error.
  Agent().stateLength = 65536;
  peer_->Send(retrieve);
  reply = PumpFor(PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY);
  ASSERT_TRUE(reply);
  m = Parse(*reply);
  EXPECT_EQ(ValueOf<uint32_t>(m.get(), PKFT_STATUS), PKTFIL_PROTOCOL_ERROR);
  EXPECT_EQ(DataOf(m.get()), "");

  auto restore = [&](uint8_t wantReply, uint32_t filter) {
    peer_->Send(MsgBytes(PKTFIL_K2G_SLOW_PATH_STATE_RESTORE_REQUEST, {{PKFT_FILTERID, Raw(filter)},
                                                                      {PKFT_MSGID, Raw(uint16_t(31))},
                                                                      {PKFT_DATA, "saved"},
                                                                      {PKFT_STATE_RESTORE_REQUEST, Raw(wantReply)}}));
  };
  restore(0, 13);
  restore(1, 77);
  reply = PumpFor(PKTFIL_G2K_SLOW_PATH_STATE_RESTORE_REPLY);
  ASSERT_TRUE(reply);
  m = Parse(*reply);
  EXPECT_EQ(ValueOf<uint32_t>(m.get(), PKFT_FILTERID), 77u) << "the first asked for no reply";
  EXPECT_EQ(ValueOf<uint32_t>(m.get(), PKFT_STATUS), PKTFIL_NOT_FOUND);
  EXPECT_NE(Joined(Agent().events).find("restore 13 saved"), std::string::npos) << Joined(Agent().events);
}

TEST_F(ChannelTest, ADestroyedFilterFailsItsRequestsFirst) {
  Create(13, "fw");
  PktfilFilter* f = FindFilter(dev_, 13);
  char a[] = "a", b[] = "b";
  ASSERT_EQ(Pktfil_SendFilterIoctlRequest(f, "1", 1, FilterDone, a, 5000, dev_), PKTFIL_OK);
  ASSERT_EQ(Pktfil_SendFilterIoctlRequest(f, "2", 1, FilterDone, b, 5000, dev_), PKTFIL_OK);
  peer_->Send(MsgBytes(PKTFIL_K2G_CONFIGURATION_CHANGED_NOTIFICATION,
                       {{PKFT_FILTERID, Raw(13u)}, {PKFT_FILTER_CONFIG, FilterConfig(7)}}));
  peer_->Send(MsgBytes(PKTFIL_K2G_FILTER_DESTROYED_NOTIFICATION, {{PKFT_FILTERID, Raw(13u)}}));
  ASSERT_TRUE(Pump(dev_, [] { return Joined(Agent().events).find("destroy") != std::string::npos; }));
  EXPECT_EQ(Joined(g_done), "13 a 11 (null); 13 b 11 (null)");
  EXPECT_EQ(Joined(Agent().events), "create 13 fw; config 13; destroy 13");
  EXPECT_EQ(g_done.size(), 2u);
  EXPECT_EQ(FindFilter(dev_, 13), nullptr);
  EXPECT_EQ(dev_->pendingInUse, 1u);
}

// Input that must end the stream: the device is out of the read set, its
// requests fail and its filters go.
TEST_F(ChannelTest, AStreamThatCannotBeReadEndsTheDevice) {
  struct Case {
    const char* what;
    std::string bytes;
    bool close;
  } cases[] = {
      {"a header shorter than itself", Raw(PKTFIL_K2G_ECHO_REQUEST) + Raw(4u), false},
      {"a length past any message", Raw(PKTFIL_K2G_ECHO_REQUEST) + Raw(kMaxReceivedMsg + 1), false},
      {"the peer gone", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Create(13, "fw");
    char who[] = "w";
    ASSERT_EQ(Pktfil_SendSlowPathIoctlRequest("x", 1, SlowDone, who, 5000, dev_), PKTFIL_OK);
    if (c.close) peer_->CloseConnection();
    else peer_->Send(c.bytes);
    ASSERT_TRUE(Pump(dev_, [&] { return dev_->recvError != 0; }));
    EXPECT_EQ(Joined(g_done), "w 11 (null)");
    EXPECT_NE(Joined(Agent().events).find("destroy 13"), std::string::npos);
    fd_set r;
    FD_ZERO(&r);
    EXPECT_EQ(Pktfil_AddReadyReadFdset(&r, 2, dev_), 2);
    Reconnect();
  }
}

// Input that is dropped while the stream goes on.
TEST_F(ChannelTest, MalformedMessagesAreDropped) {
  Create(13, "fw");
  Agent().events.clear();
  const std::string cases[] = {
      MsgBytes(PKTFIL_K2G_IOCTL_REQUEST, {{PKFT_FILTERID, Raw(13u)}, {PKFT_MSGID, Raw(uint16_t(1))}}),  // no DATA
      MsgBytes(PKTFIL_K2G_IOCTL_REQUEST, {{PKFT_FILTERID, Raw(uint16_t(13))}, {PKFT_MSGID, Raw(uint16_t(1))},
                                          {PKFT_DATA, "x"}}),  // a short FILTERID
      MsgBytes(PKTFIL_K2G_CONFIGURATION_CHANGED_NOTIFICATION, {{PKFT_FILTERID, Raw(13u)},
                                                              {PKFT_FILTER_CONFIG, std::string(4235, 'c')}}),
      Raw(PKTFIL_K2G_ECHO_REQUEST) + Raw(20u) + Raw(PKFT_MSGID) + Raw(9u) + Raw(0u),  // value past the end
      MsgBytes(PKTFIL_K2G_PACKET, {}),                                                // no packet header
      MsgBytes(0x01567899u, {}),                                                      // no such type
  };
  for (const std::string& bytes : cases) peer_->Send(bytes);
  peer_->Send(MsgBytes(PKTFIL_K2G_ECHO_REQUEST, {{PKFT_MSGID, Raw(uint16_t(77))}, {PKFT_DATA, "ok"}}));
  auto reply = PumpFor(PKTFIL_G2K_ECHO_REPLY);
  ASSERT_TRUE(reply) << "the stream goes on";
  EXPECT_EQ(DataOf(Parse(*reply).get()), "ok");
  EXPECT_EQ(Agent().events.size(), 0u) << Joined(Agent().events);
  EXPECT_EQ(dev_->recvError, 0);
}

}  // namespace
}  // namespace pktfil
