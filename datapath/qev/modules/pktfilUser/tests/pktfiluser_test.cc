// The bridge device against a packet-filter service of our own: an endpoint
// in the hypervisor's context that answers setup and page requests, and a
// doorbell that counts rings on an eventfd.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "common/testing/subprocess.h"
#include "hxk/chardev.h"
#include "hxk/gricom.h"
#include "hxk/gricom_peer.h"
#include "hxkuser/hxku.h"
#include "pktfiluser.h"
#include "platform/hxktest/host_fixture.h"

namespace ozn::pktfiluser {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kServiceResource = 77;
constexpr uint32_t kFailure = 0xbad0001;

struct Message {
  uint64_t cookie;
  uint32_t type;
  std::vector<uint8_t> body;
};

class FakeService {
 public:
  // How the service answers a setup: accept, refuse, a reply one byte short,
  // or none at all.
  enum class Setup { kAccept, kRefuse, kShort, kSilent };

  FakeService() {
    bell_ = eventfd(0, EFD_NONBLOCK);
    EXPECT_EQ(hxk_GricomDatagramCreate(HXK_GRICOM_CONTEXT_HYPERVISOR, kServiceResource, &FakeService::Recv, this,
                                       &dg_),
              HXK_OK);
    EXPECT_EQ(hxk_GricomDoorbellCreate(HXK_GRICOM_CONTEXT_HYPERVISOR, &FakeService::Rung, this, &doorbell_), HXK_OK);
  }
  ~FakeService() {
    hxk_GricomDoorbellDestroy(doorbell_);
    hxk_GricomDatagramDestroy(dg_);
    close(bell_);
  }

  Setup setup = Setup::kAccept;
  bool answerPages = true;
  std::vector<uint16_t> grant = {10, 11, 12};
  uint8_t* control = nullptr;  // the control area, found by its machine page

  std::vector<Message> messages() {
    std::lock_guard<std::mutex> g(mu_);
    return messages_;
  }
  uint64_t rings() {
    uint64_t n = 0;
    return read(bell_, &n, sizeof n) == sizeof n ? n : 0;
  }
  void SendPagesReply(const std::vector<uint16_t>& pages) {
    std::vector<uint8_t> body(4 + 2 * pages.size());
    uint16_t n = static_cast<uint16_t>(pages.size());
    std::memcpy(body.data(), &n, 2);
    std::memcpy(body.data() + 4, pages.data(), 2 * pages.size());
    Send(kMsgGetPagesReply, body);
  }
  void Send(uint32_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> buf(sizeof(hxk_GricomDatagram) + sizeof(MsgHeader) + body.size());
    auto* dg = reinterpret_cast<hxk_GricomDatagram*>(buf.data());
    dg->destination = peer_;
    dg->source = hxk_GricomHandleToU64(dg_);
    dg->payloadSize = sizeof(MsgHeader) + body.size();
    MsgHeader h{cookie_, type, static_cast<uint32_t>(body.size())};
    std::memcpy(buf.data() + sizeof *dg, &h, sizeof h);
    if (!body.empty()) std::memcpy(buf.data() + sizeof *dg + sizeof h, body.data(), body.size());
    EXPECT_EQ(hxk_GricomDatagramSend(dg, buf.size()), HXK_OK);
  }
  void RingClient() { EXPECT_EQ(hxk_GricomDoorbellRing(clientBell_), HXK_OK); }

 private:
  static void Recv(void* self, const hxk_GricomDatagram* dg) { static_cast<FakeService*>(self)->OnDatagram(dg); }
  static void Rung(void* self) {
    uint64_t one = 1;
    EXPECT_EQ(write(static_cast<FakeService*>(self)->bell_, &one, sizeof one), 8);
  }

  void OnDatagram(const hxk_GricomDatagram* dg) {
    const auto* p = reinterpret_cast<const uint8_t*>(dg + 1);
    MsgHeader h;
    std::memcpy(&h, p, sizeof h);
    EXPECT_EQ(dg->payloadSize, sizeof h + h.bodyLength);
    {
      std::lock_guard<std::mutex> g(mu_);
      messages_.push_back({h.cookie, h.type, std::vector<uint8_t>(p + sizeof h, p + dg->payloadSize)});
    }
    peer_ = dg->source;
    cookie_ = h.cookie;
    if (h.type == kMsgSetup) {
      uint32_t mpn;
      std::memcpy(&mpn, p + 16, 4);
      uint64_t bell;
      std::memcpy(&bell, p + 28, 8);
      clientBell_ = hxk_GricomHandleFromU64(bell);
      control = static_cast<uint8_t*>(hxk_SharedPagesLookup(mpn));
      if (setup == Setup::kSilent) return;
      std::vector<uint8_t> body(setup == Setup::kShort ? 11 : 12, 0);
      uint64_t own = hxk_GricomHandleToU64(doorbell_);
      std::memcpy(body.data(), &own, 8);
      if (body.size() > 8) body[8] = setup == Setup::kRefuse ? 0 : 1;
      Send(kMsgSetupReply, body);
    } else if (h.type == kMsgGetPages && answerPages) {
      SendPagesReply(grant);
    }
  }

  int bell_ = -1;
  hxk_GricomHandle dg_{}, doorbell_{};
  hxk_GricomHandle clientBell_{};
  uint64_t peer_ = 0, cookie_ = 0;
  std::mutex mu_;
  std::vector<Message> messages_;
};

class PktfilUserTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load(kDeviceName);
    service_ = std::make_unique<FakeService>();
  }
  void TearDown() override {
    for (int fd : fds_) hxku_close(fd);
    service_.reset();
    HostFixture::TearDown();
  }
  int Open() {
    int fd = hxku_open("/dev/oznt-pktfilUser", 0);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  static uint32_t Ioctl(int fd, uint32_t cmd, void* arg) {
    return hxku_ioctl(fd, cmd, arg) == 0 ? 0u : hxku_last_status();
  }
  static uint32_t Connect(int fd, uint32_t resource = kServiceResource) {
    ConnectArgs a{0x1122334455667788ull, resource, 0};
    return Ioctl(fd, kCmdConnect, &a);
  }
  // Runs a command that waits for a reply the service will not give, moving
  // the clock until the command gives up.
  uint32_t RunUntilTimeout(const std::function<uint32_t()>& fn) {
    auto done = std::async(std::launch::async, fn);
    while (done.wait_for(5ms) != std::future_status::ready) host().advance(500ms);
    return done.get();
  }
  struct Reserve {
    uint32_t count;
    uint16_t pages[16];
  };
  static uint32_t ReservePages(int fd, uint32_t count, Reserve* out) {
    out->count = count;
    return Ioctl(fd, kCmdReservePages, out);
  }
  static bool HasType(const std::vector<Message>& ms, uint32_t type) {
    for (auto& m : ms)
      if (m.type == type) return true;
    return false;
  }

  std::unique_ptr<FakeService> service_;
  std::vector<int> fds_;
};

template <class T>
T Read(uint64_t base, uint32_t off) {
  T v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(base) + off, sizeof v);
  return v;
}

TEST_F(PktfilUserTest, EachOpenGetsItsOwnAreasUntilThePoolIsSpent) {
  std::vector<ShmAddrs> areas;
  for (int i = 0; i < 8; ++i) {
    int fd = Open();
    ASSERT_GE(fd, 0) << i;
    ShmAddrs a{};
    ASSERT_EQ(Ioctl(fd, kCmdGetShmAddr, &a), 0u);
    areas.push_back(a);
  }
  EXPECT_LT(Open(), 0) << "a ninth open has no pages left";
  EXPECT_NE(areas[0].control, areas[1].control);
  EXPECT_NE(areas[0].data, areas[1].data);

  const uint64_t c = areas[0].control;
  struct Field {
    uint32_t off, size, want;
  } fields[] = {{kOffMagic, 4, kControlMagic}, {kOffVersion, 4, 1},       {kOffTxRingSize, 2, 2048},
                {kOffRxRingSize, 2, 2048},     {kOffRxRing, 2, 88},       {kOffTxRing, 2, 16472},
                {kOffDataPages, 2, 4096},      {kOffControlSize, 2, 49240}, {kOffPageTable, 2, 32856},
                {kOffTxThreshold, 4, 1},       {kOffNotify, 4, 0},        {kOffTxQueued, 4, 0}};
  for (const Field& f : fields) {
    uint32_t got = f.size == 2 ? Read<uint16_t>(c, f.off) : Read<uint32_t>(c, f.off);
    EXPECT_EQ(got, f.want) << "offset " << f.off;
  }
  EXPECT_EQ(Read<uint32_t>(c, kPageTableStart), 0u);
  uint32_t first = Read<uint32_t>(c, kPageTableStart + 4) - 1;
  EXPECT_EQ(Read<uint32_t>(c, kPageTableStart + 4 * 4095), first + 4095);
  // The page table names the data area's own pages.
  reinterpret_cast<uint8_t*>(areas[0].data)[4096 * 7] = 0x5a;
  auto* k = static_cast<uint8_t*>(hxk_SharedPagesLookup(first + 7));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(*k, 0x5a);
}

TEST_F(PktfilUserTest, ConnectedDeviceReservesFreesAndRings) {
  int fd = Open();
  ASSERT_GE(fd, 0);
  ShmAddrs a{};
  ASSERT_EQ(Ioctl(fd, kCmdGetShmAddr, &a), 0u);
  ASSERT_EQ(Connect(fd), 0u);
  EXPECT_EQ(Connect(fd), kFailure) << "already connected";
  // The setup names the control area the user sees.
  ASSERT_NE(service_->control, nullptr);
  service_->control[100] = 0x77;
  EXPECT_EQ(Read<uint8_t>(a.control, 100), 0x77);
  auto setup = service_->messages().at(0);
  EXPECT_EQ(setup.type, kMsgSetup);
  EXPECT_EQ(setup.cookie, 0x1122334455667788ull);
  ASSERT_EQ(setup.body.size(), 20u);
  EXPECT_EQ(Read<uint32_t>(reinterpret_cast<uint64_t>(setup.body.data()), 8), 49240u);

  Reserve r{};
  ASSERT_EQ(ReservePages(fd, 2, &r), 0u);
  EXPECT_EQ(r.count, 2u) << "more granted than asked gives what was asked";
  EXPECT_EQ(r.pages[0], 10);
  EXPECT_EQ(r.pages[1], 11);
  service_->grant = {};
  EXPECT_EQ(ReservePages(fd, 2, &r), kFailure) << "nothing granted";

  EXPECT_EQ(Ioctl(fd, kCmdFreePage, reinterpret_cast<void*>(uintptr_t{4095})), 0u);
  auto ms = service_->messages();
  ASSERT_EQ(ms.back().type, kMsgFreePage);
  EXPECT_EQ(Read<uint16_t>(reinterpret_cast<uint64_t>(ms.back().body.data()), 0), 4095);

  // Transmissions queued: one ring, and the counter starts again.
  auto* ctl = reinterpret_cast<uint8_t*>(a.control);
  EXPECT_EQ(Ioctl(fd, kCmdConsumeTx, nullptr), 0u);
  EXPECT_EQ(service_->rings(), 0u);
  uint32_t queued = 3;
  std::memcpy(ctl + kOffTxQueued, &queued, 4);
  EXPECT_EQ(Ioctl(fd, kCmdConsumeTx, nullptr), 0u);
  EXPECT_EQ(service_->rings(), 1u);
  EXPECT_EQ(Read<uint32_t>(a.control, kOffTxQueued), 0u);

  // The service rings back: the notification word clears unless held.
  uint32_t word = 9;
  std::memcpy(ctl + kOffNotify, &word, 4);
  std::memcpy(ctl + kOffNotifyKeep, &word, 4);
  service_->RingClient();
  EXPECT_EQ(Read<uint32_t>(a.control, kOffNotify), 9u);
  std::memset(ctl + kOffNotifyKeep, 0, 4);
  service_->RingClient();
  EXPECT_EQ(Read<uint32_t>(a.control, kOffNotify), 0u);

  uint32_t ev = 0;
  ASSERT_EQ(hxku_poll(fd, &ev), 0);
  EXPECT_EQ(ev & HXK_POLL_IN, 0u);
  ctl[kRxRingStart + 5] = kRxEntryHandedToUser;
  ASSERT_EQ(hxku_poll(fd, &ev), 0);
  EXPECT_NE(ev & HXK_POLL_IN, 0u);

  hxku_close(fd);
  fds_.clear();
  EXPECT_TRUE(HasType(service_->messages(), kMsgClose));
}

TEST_F(PktfilUserTest, BadCountsAndIndexesAreRefusedBeforeTheService) {
  int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Connect(fd), 0u);
  Reserve r{};
  EXPECT_EQ(ReservePages(fd, 0, &r), kFailure);
  EXPECT_EQ(ReservePages(fd, 4097, &r), kFailure);
  EXPECT_EQ(Ioctl(fd, kCmdFreePage, reinterpret_cast<void*>(uintptr_t{4096})), kFailure);
  EXPECT_EQ(Ioctl(fd, kCmdFreePage, reinterpret_cast<void*>(uintptr_t{0x10005})), kFailure);
  EXPECT_EQ(service_->messages().size(), 1u) << "only the setup reached the service";
  for (uint32_t cmd : {0u, 2u, 4u, 8u}) EXPECT_EQ(Ioctl(fd, cmd, nullptr), 0xbad0007u) << cmd;
  EXPECT_EQ(Ioctl(fd, kCmdReservePages, reinterpret_cast<void*>(uintptr_t{8})), 0xbad0013u)
      << "an unreadable argument fails with the copy's status";
}

TEST_F(PktfilUserTest, LateReplyDoesNotBlockTheNextReservation) {
  int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Connect(fd), 0u);
  service_->answerPages = false;
  Reserve r{};
  EXPECT_EQ(RunUntilTimeout([&] { return ReservePages(fd, 3, &r); }), kFailure);
  service_->SendPagesReply({1, 2, 3});
  service_->answerPages = true;
  service_->grant = {40};
  ASSERT_EQ(ReservePages(fd, 3, &r), 0u);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.pages[0], 40);
}

TEST_F(PktfilUserTest, FailedConnects) {
  int fd = Open();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Connect(fd, 0xffffffffu), kFailure);
  int refused = Open();
  service_->setup = FakeService::Setup::kRefuse;
  EXPECT_EQ(Connect(refused), kFailure);
  service_->setup = FakeService::Setup::kAccept;
  EXPECT_EQ(Connect(refused), 0u) << "a refused setup leaves the device idle";

  int shortReply = Open();
  service_->setup = FakeService::Setup::kShort;
  EXPECT_EQ(RunUntilTimeout([&] { return Connect(shortReply); }), kFailure);
  service_->setup = FakeService::Setup::kAccept;
  EXPECT_EQ(Connect(shortReply), kFailure) << "a timed-out connect needs a new open";
}

TEST_F(PktfilUserTest, DisconnectedDeviceSaysSoAndPollsReady) {
  int fd = Open();
  ASSERT_GE(fd, 0);
  ShmAddrs a{};
  ASSERT_EQ(Ioctl(fd, kCmdGetShmAddr, &a), 0u);
  EXPECT_EQ(Ioctl(fd, kCmdConsumeTx, nullptr), kFailure);
  EXPECT_EQ(Read<uint64_t>(a.control, kOffDisconnected), 1u);
  uint32_t ev = 0;
  ASSERT_EQ(hxku_poll(fd, &ev), 0);
  EXPECT_NE(ev & HXK_POLL_IN, 0u);

  int other = Open();
  ASSERT_EQ(Ioctl(other, kCmdGetShmAddr, &a), 0u);
  ASSERT_EQ(Connect(other), 0u);
  EXPECT_EQ(Read<uint64_t>(a.control, kOffDisconnected), 0u);
  service_->Send(kMsgServiceClose, {});
  EXPECT_EQ(Read<uint64_t>(a.control, kOffDisconnected), 1u);
  EXPECT_EQ(Ioctl(other, kCmdConsumeTx, nullptr), kFailure);
  size_t before = service_->messages().size();
  hxku_close(other);
  fds_.pop_back();
  EXPECT_EQ(service_->messages().size(), before) << "no close to a service that closed";
}

// The service and the user each in a process of their own: the service on
// the host's gricom peer socket, the user on the device socket. The control
// area is one memory in all three processes.
class PktfilUserProcessesTest : public hxk::testing::HostFixture {
 protected:
  static constexpr uint32_t kResource = 78;

  void SetUp() override {
    HostFixture::SetUp();
    Load(kDeviceName);
    ASSERT_EQ(hxk::gricom::ServePeers(host()), HXK_OK);
    ozn::testing::ProcessOptions opts;
    opts.env = {{"HXK_ROOT", root().string()}};
    service_ = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{PKTFIL_PEER, "service", root().string(), std::to_string(kResource)}, opts);
    ASSERT_TRUE(service_->WaitForOutput("ready\n", 10s)) << service_->out() << service_->err();
    user_ = std::make_unique<ozn::testing::Subprocess>(std::vector<std::string>{PKTFIL_PEER, "user"}, opts);
  }
  void TearDown() override {
    if (user_) user_->Write("quit\n");
    if (service_) service_->Write("quit\n");
    for (auto* p : {user_.get(), service_.get()}) {
      if (p) {
        EXPECT_TRUE(p->Wait(10s));
      }
    }
    HostFixture::TearDown();
  }

  // Sends a command to the user and expects `answer` among its lines.
  void User(const std::string& command, const std::string& answer) {
    ASSERT_TRUE(user_->Write(command + "\n"));
    EXPECT_TRUE(user_->WaitForOutput(answer + "\n", 10s)) << command << ":\n" << user_->out() << user_->err();
  }
  void ServiceSaid(const std::string& line) {
    EXPECT_TRUE(service_->WaitForOutput(line + "\n", 10s)) << service_->out() << service_->err();
  }

  std::unique_ptr<ozn::testing::Subprocess> service_, user_;
};

TEST_F(PktfilUserProcessesTest, ServiceAndUserInProcessesOfTheirOwn) {
  User("open", "open magic=babefef1 maps=2");
  User("connect " + std::to_string(kResource), "connect 00000000");
  ServiceSaid("setup size=49240 magic=babefef1");
  User("peek 100", "peek 100 119");  // written by the service

  User("reserve 3", "reserve 00000000 3 10 11 12");
  ServiceSaid("pages 3");
  User("free 4095", "free 00000000");
  ServiceSaid("free 4095");

  // Queued transmissions ring the service; it hands the user a packet and
  // rings back, and the user's poll sees it.
  User("poll", "poll 0 0");
  User("tx 2", "tx 00000000");
  ServiceSaid("rang back");
  User("poll", "poll 0 1");

  User("close", "closed maps=0");
  ServiceSaid("close");
}

TEST_F(PktfilUserProcessesTest, ThePeersHandlesGoWithIt) {
  User("open", "open magic=babefef1 maps=2");
  User("connect " + std::to_string(kResource), "connect 00000000");
  ASSERT_TRUE(service_->Write("close\n"));
  ServiceSaid("closed");
  User("tx 1", "tx 0bad0001");  // the service said it closed
  service_->Kill();
  ASSERT_TRUE(service_->Wait(10s));
  service_.reset();

  // Once the host has seen the peer go, its endpoint is free again, and a
  // new connect finds no service at once.
  hxk_GricomHandle h{};
  auto until = std::chrono::steady_clock::now() + 10s;
  auto noop = [](void*, const hxk_GricomDatagram*) {};
  while (hxk_GricomDatagramCreate(HXK_GRICOM_CONTEXT_HYPERVISOR, kResource, noop, nullptr, &h) != HXK_OK)
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the peer's endpoint outlived it";
  EXPECT_EQ(hxk_GricomDatagramDestroy(h), HXK_OK);
  User("close", "closed maps=0");
  User("open", "open magic=babefef1 maps=2");
  User("connect " + std::to_string(kResource), "connect 0bad0001");
  User("close", "closed maps=0");
}

}  // namespace
}  // namespace ozn::pktfiluser
