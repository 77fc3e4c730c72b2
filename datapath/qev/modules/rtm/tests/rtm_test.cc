#include <cerrno>
#include <cstring>
#include <thread>

#include "hxk/event.h"
#include "hxk/port.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "platform/hxktest/host_fixture.h"
#include "rtm_client.h"

namespace ozn::rtm::testing {
namespace {

using namespace std::chrono_literals;

struct IoctlArg {
  uint32_t inLen;
  uint32_t pad;
  uint64_t inAddr;
  uint64_t pad2;
};

// A portset list request: N, flavour, outage, then 128-byte names.
std::vector<uint8_t> List(const std::vector<std::string>& names, uint32_t outage = 0) {
  std::vector<uint8_t> req(9 + 128 * names.size());
  uint32_t n = static_cast<uint32_t>(names.size());
  std::memcpy(req.data(), &n, 4);
  std::memcpy(req.data() + 5, &outage, 4);
  for (size_t i = 0; i < names.size(); ++i) std::memcpy(req.data() + 9 + 128 * i, names[i].data(), names[i].size());
  return req;
}

class RtmTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load("oznt-core");
    Load("oznt-rtm", RtmParams());
    fd_ = hxku_open("/dev/rtm", 0);
    ASSERT_GE(fd_, 0) << errno;
  }
  virtual std::vector<std::string> RtmParams() { return {}; }
  void TearDown() override {
    if (fd_ >= 0) hxku_close(fd_);
    HostFixture::TearDown();
  }

  // A portset with `vnics` vNIC ports of one VM and one uplink port.
  std::vector<hxk_PortID> MakePortset(const std::string& name, int vnics) {
    auto& sw = hxk::net::Switch::Get();
    hxk_Portset* ps = sw.CreatePortset(name);
    std::vector<hxk_PortID> ports;
    for (int i = 0; i < vnics; ++i) {
      ports.push_back(sw.ConnectPort(ps, {name + "-vnic" + std::to_string(i), false, nullptr,
                                          HXK_PORT_CLIENT_VNIC, "vm-" + name, static_cast<uint32_t>(i)}));
    }
    uplink_ = sw.ConnectPort(ps, {name + "-uplink", true, nullptr});
    return ports;
  }

  // The raw kernel status of one command (0 on success).
  uint32_t Command(uint32_t cmd, std::vector<uint8_t> req) {
    IoctlArg arg{static_cast<uint32_t>(req.size()), 0, reinterpret_cast<uint64_t>(req.data()), 0};
    return hxku_ioctl(fd_, cmd, &arg) == 0 ? 0u : hxku_last_status();
  }

  void ReloadClients() {
    ASSERT_EQ(host().unload("tmod_rtmc_a"), HXK_OK);
    ASSERT_EQ(host().unload("tmod_rtmc_b"), HXK_OK);
    Load("tmod_rtmc_a", {"clientName=a"});
    Load("tmod_rtmc_b", {"clientName=b"});
  }

  std::string Restored(const char* client, hxk_PortID port) {
    return "client " + std::string(client) + " port " + std::to_string(port) + " restored [" + client + ":" +
           std::to_string(port) + "] as module 1";
  }

  int fd_ = -1;
  hxk_PortID uplink_ = 0;
};

// The old build (1001) and the new build of the clients loaded side by side.
class DualLoadTest : public RtmTest {
 protected:
  std::vector<std::string> RtmParams() override { return {"fromBuild=1001"}; }
  void SetUp() override {
    RtmTest::SetUp();
    ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(nullptr, RTM_CLIENT_EVENT, &DualLoadTest::Capture, this, &sub_),
              HXK_OK);
  }
  void TearDown() override {
    if (sub_) hxk_NetEventPortsetEventUnsubscribe(sub_);
    if (fd_ >= 0) hxku_close(fd_);
    fd_ = -1;
    // rtm first: its clear-down unregisters the clients, which may then go.
    EXPECT_EQ(host().unload("oznt-rtm"), HXK_OK);
    RtmTest::TearDown();
  }
  static void Capture(hxk_Portset*, void* data, void* self) {
    auto* ev = static_cast<RTMEventOps*>(data);
    if (ev->version == RTM_VERSION_DUALLOAD && ev->getRestoreState)
      static_cast<DualLoadTest*>(self)->fetch_ = ev->getRestoreState;
  }
  // Loads both builds of a client and registers both sides.
  void LoadBoth(const std::vector<std::string>& fromParams, const std::vector<std::string>& toParams) {
    Load("tmod_rtmc_from", fromParams);
    Load("tmod_rtmc_to", toParams);
  }
  void Register() {
    ASSERT_EQ(Command(2, List({})), 0u);
    ASSERT_EQ(Command(3, List({})), 0u);
  }
  uint32_t PsUpgrade(const std::string& ps) {
    std::vector<uint8_t> req(132);
    std::memcpy(req.data() + 4, ps.data(), ps.size());
    return Command(9, req);
  }
  uint32_t PortUpgrade(hxk_PortID port, uint8_t container = 0) {
    std::vector<uint8_t> req(9);
    std::memcpy(req.data() + 4, &port, 4);
    req[8] = container;
    return Command(10, req);
  }
  hxk_NetEventHandle sub_ = nullptr;
  RTM_GetRestoreStateFn fetch_ = nullptr;
};

// Global configuration and portset runtime state move from the old build to
// the new; a client only the old build has is skipped; per-port state of the
// portset phase is restored and the ports open.
TEST_F(DualLoadTest, PortsetUpgradeMovesStateToTheNewBuild) {
  auto ports = MakePortset("ps0", 2);
  LoadBoth({"clientName=a"}, {"clientName=a"});
  Load("tmod_rtmc_a", {"clientName=old"});  // answers no dual-load event
  Load("tmod_rtmc_b", {"clientName=solo"});
  Register();
  EXPECT_EQ(Command(7, {}), 0u);
  EXPECT_EQ(LogCount("client a build 1001 pre-dual-load"), 1u);
  EXPECT_EQ(LogCount("client a build 15945993 pre-dual-load"), 0u);

  EXPECT_EQ(Command(8, {}), 0u);
  EXPECT_EQ(LogCount("client a build 15945993 global restored [a@1001]"), 1u);
  EXPECT_EQ(LogCount("client a build 1001 global complete 1"), 1u);

  ASSERT_EQ(PsUpgrade("ps0"), 0u);
  EXPECT_EQ(LogCount("client a build 15945993 portset restored [a@1001:ps0]"), 1u);
  EXPECT_EQ(LogCount("client a build 1001 portset complete 1"), 1u);
  for (auto p : ports) {
    EXPECT_EQ(LogCount(Restored("a", p)), 1u) << p;
    EXPECT_FALSE(hxk_PortIsBlocked(p));
  }
  EXPECT_EQ(Command(12, {}), 0u);
  EXPECT_EQ(Command(11, {}), 0u);
}

// Per-port state stays behind after the portset upgrade, the port blocked,
// until the port upgrade saved it and every new client fetched its share.
TEST_F(DualLoadTest, PortPhaseStateWaitsForEveryNewClient) {
  auto ports = MakePortset("ps0", 2);
  LoadBoth({"clientName=a", "perPort=1", "answers=2", "distinct=1"},
           {"clientName=a", "perPort=1", "answers=2", "distinct=1"});
  Register();
  ASSERT_EQ(PsUpgrade("ps0"), 0u);
  for (auto p : ports) EXPECT_TRUE(hxk_PortIsBlocked(p));
  EXPECT_EQ(Command(12, {}), 0u);  // nothing saved yet

  ASSERT_EQ(PortUpgrade(ports[0]), 0u);
  EXPECT_EQ(Command(12, {}), static_cast<uint32_t>(HXK_EINPROGRESS));
  ASSERT_NE(fetch_, nullptr);
  EXPECT_EQ(fetch_("a", ports[0]), HXK_OK);
  EXPECT_EQ(LogCount(Restored("a", ports[0])), 1u);
  EXPECT_TRUE(hxk_PortIsBlocked(ports[0]));  // a1 still has state pending
  EXPECT_EQ(fetch_("a1", ports[0]), HXK_OK);
  EXPECT_FALSE(hxk_PortIsBlocked(ports[0]));
  EXPECT_EQ(fetch_("a1", ports[0]), HXK_OK);  // nothing left: no second restore
  EXPECT_EQ(LogCount(Restored("a", ports[0])), 2u);  // both clients save as "a"
  EXPECT_TRUE(hxk_PortIsBlocked(ports[1]));
  EXPECT_EQ(Command(12, {}), 0u);

  // A port without per-port entries: the port upgrade only takes its portset.
  EXPECT_EQ(PortUpgrade(uplink_), 0u);
  EXPECT_EQ(PortUpgrade(0x7777), 0u);  // unknown port: still 0
  EXPECT_EQ(LogCount("Error acquiring portset for portId 0x7777"), 1u);
}

// A save of 0 bytes leaves nothing to fetch: the port upgrade opens the port.
TEST_F(DualLoadTest, EmptyPortStateOpensThePortAtOnce) {
  auto ports = MakePortset("ps0", 1);
  LoadBoth({"clientName=a", "perPort=1", "behaviour=1"}, {"clientName=a", "perPort=1"});
  Register();
  EXPECT_EQ(Command(8, {}), 0u);  // 0 bytes of global state: no restore, no complete
  EXPECT_EQ(LogCount("global restored"), 0u);
  EXPECT_EQ(LogCount("global complete"), 0u);
  ASSERT_EQ(PsUpgrade("ps0"), 0u);
  EXPECT_TRUE(hxk_PortIsBlocked(ports[0]));
  ASSERT_EQ(PortUpgrade(ports[0]), 0u);
  EXPECT_FALSE(hxk_PortIsBlocked(ports[0]));
  EXPECT_EQ(Command(12, {}), 0u);
}

// Failing callbacks stop their step with the client's status, and the
// portset clients hear of a failed hand-over.
TEST_F(DualLoadTest, FailingCallbacksFailTheirStep) {
  struct Case {
    const char* step;
    uint32_t cmd;
    const char* line;
    const char* complete;
  } cases[] = {
      {"predual", 7, "preDualLoadCB FAIL for client a", nullptr},
      {"gsave", 8, "Global config save CB failed for client a", nullptr},
      {"grestore", 8, "Global config restore CB failed for client a", "client a build 1001 global complete 2"},
      {"pssave", 9, "PS runtime save CB failed for client a ps ps0", nullptr},
      {"psrestore", 9, "PS runtime restore CB failed for client a ps ps0", "client a build 1001 portset complete 2"},
  };
  MakePortset("ps0", 1);
  for (const auto& c : cases) {
    std::string fail = std::string("failStep=") + c.step;
    bool toSide = std::strcmp(c.step, "grestore") == 0 || std::strcmp(c.step, "psrestore") == 0;
    std::vector<std::string> plain{"clientName=a"}, failing{"clientName=a", fail};
    LoadBoth(toSide ? plain : failing, toSide ? failing : plain);
    Register();
    uint32_t st = c.cmd == 9 ? PsUpgrade("ps0") : Command(c.cmd, {});
    EXPECT_EQ(st, static_cast<uint32_t>(HXK_FAILURE)) << c.step;
    EXPECT_EQ(LogCount(c.line), 1u) << c.step;
    if (c.complete) {
      EXPECT_EQ(LogCount(c.complete), 1u) << c.step;
    }
    // A fresh rtm for the next case: the failed upgrade cleared its clients.
    if (fd_ >= 0) hxku_close(fd_);
    ASSERT_EQ(host().unload("oznt-rtm"), HXK_OK) << c.step;
    ASSERT_EQ(host().unload("tmod_rtmc_from"), HXK_OK) << c.step;
    ASSERT_EQ(host().unload("tmod_rtmc_to"), HXK_OK) << c.step;
    Load("oznt-rtm", RtmParams());
    fd_ = hxku_open("/dev/rtm", 0);
    ASSERT_GE(fd_, 0);
  }
}

// Ports no client keeps state for are opened again by the portset upgrade.
TEST_F(DualLoadTest, PortsWithoutStateOpenAfterThePortsetUpgrade) {
  auto ports = MakePortset("ps0", 2);
  Load("tmod_rtmc_from", {"clientName=a"});  // no new build of it: skipped
  Register();
  ASSERT_EQ(PsUpgrade("ps0"), 0u);
  EXPECT_EQ(LogCount("Client a registered to RTM in from Build only"), 2u);  // registration, client list
  for (auto p : ports) EXPECT_FALSE(hxk_PortIsBlocked(p));
}

// Refusals: a portset that does not exist, a short request.
TEST_F(DualLoadTest, PortsetUpgradeRefusals) {
  LoadBoth({"clientName=a"}, {"clientName=a"});
  Register();
  EXPECT_EQ(PsUpgrade("nope"), static_cast<uint32_t>(HXK_NOT_FOUND));
  EXPECT_EQ(LogCount("RegAllPS: Error acquiring portset nope"), 1u);
  EXPECT_EQ(Command(9, std::vector<uint8_t>(100)), static_cast<uint32_t>(HXK_BAD_PARAM));
}

// The whole reload: block, save by the old build, unload and load the
// clients, restore into the new build under its own module identity.
TEST_F(RtmTest, StateSavedByTheOldBuildReachesTheNewBuild) {
  auto ports = MakePortset("ps0", 2);
  Load("tmod_rtmc_a", {"clientName=a"});
  Load("tmod_rtmc_b", {"clientName=b"});
  ASSERT_EQ(Command(6, List({"ps0"})), 0u);
  for (auto p : ports) EXPECT_TRUE(hxk_PortIsBlocked(p));
  EXPECT_FALSE(hxk_PortIsBlocked(uplink_));

  ASSERT_EQ(Command(4, List({"ps0"})), 0u);
  EXPECT_EQ(LogCount("client a collection complete"), 1u);
  EXPECT_EQ(LogCount("numRTMInstances 4"), 1u);
  ReloadClients();  // the save unregistered them, so they may go
  ASSERT_EQ(Command(5, List({"ps0"})), 0u);
  for (auto p : ports) {
    EXPECT_EQ(LogCount(Restored("a", p)), 1u) << p;
    EXPECT_EQ(LogCount(Restored("b", p)), 1u) << p;
    EXPECT_FALSE(hxk_PortIsBlocked(p));
  }
  // The last restore emptied the table and ended state keeping.
  EXPECT_EQ(LogCount("RTM Hash is Empty, Unregistering RTM Clients"), 1u);
  EXPECT_EQ(LogCount("Clearing RTM Client data"), 1u);
}

// A registered client holds a use count on its module.
TEST_F(RtmTest, RegisteredClientCannotBeUnloaded) {
  MakePortset("ps0", 1);
  Load("tmod_rtmc_a", {"clientName=a"});
  ASSERT_EQ(Command(0, List({"ps0"})), 0u);
  EXPECT_NE(host().unload("tmod_rtmc_a"), HXK_OK);
  ASSERT_EQ(host().unload("oznt-rtm"), HXK_OK);  // its clear-down unregisters
  EXPECT_EQ(host().unload("tmod_rtmc_a"), HXK_OK);
}

// Answers beyond the table and repeated names are refused, each logged
// with its cause and the registration failure; the first entries stay.
TEST_F(RtmTest, RegistryRefusesDuplicatesAndOverflow) {
  MakePortset("ps0", 1);
  Load("tmod_rtmc_b", {"clientName=b", "answers=2"});
  Load("tmod_rtmc_a", {"clientName=a", "answers=17", "distinct=1"});
  ASSERT_EQ(Command(0, List({"ps0"})), 0u);
  EXPECT_EQ(LogCount("Successfully registered: client "), 16u);
  EXPECT_EQ(LogCount("Client b has already registered before withregType 1"), 1u);
  EXPECT_EQ(LogCount("Client: b Registration FAIL"), 1u);
  EXPECT_EQ(LogCount("exceeds MAX clients supported"), 2u);
  EXPECT_EQ(LogCount("Client: a15 Registration FAIL"), 1u);
  EXPECT_EQ(LogCount("Client: a16 Registration FAIL"), 1u);
  EXPECT_EQ(LogCount("numRTMInstances 16"), 1u);  // one per registered client
  ASSERT_EQ(host().unload("oznt-rtm"), HXK_OK);
  EXPECT_EQ(LogCount("Successfully unregistered: client "), 16u);
}

// Event-driven restore: the port-enable event alone unblocks the port but
// restores nothing the instance still waits for; the unblock event does.
TEST_F(RtmTest, RestoreEventsRestoreOnePortAtATime) {
  auto ports = MakePortset("ps0", 2);
  Load("tmod_rtmc_a", {"clientName=a"});
  Load("tmod_rtmc_b", {"clientName=b"});
  ASSERT_EQ(Command(6, List({"ps0"})), 0u);
  ASSERT_EQ(Command(4, List({"ps0"})), 0u);
  ReloadClients();
  ASSERT_EQ(Command(1, List({"ps0"})), 0u);  // the new build registers

  ASSERT_EQ(hxk_NetEventPortEventPost(ports[0], HXK_PORT_EVENT_ENABLE, nullptr), HXK_OK);
  EXPECT_FALSE(hxk_PortIsBlocked(ports[0]));
  EXPECT_EQ(LogCount(Restored("a", ports[0])), 0u);
  uint32_t id = ports[0];
  ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, "com.talvor.ozn.kcp.port.unblock", &id), HXK_OK);
  EXPECT_EQ(LogCount(Restored("a", ports[0])), 1u);
  EXPECT_EQ(LogCount(Restored("b", ports[0])), 1u);
  EXPECT_TRUE(hxk_PortIsBlocked(ports[1]));
  EXPECT_EQ(hxk_NetEventPortsetEventPost(nullptr, "com.talvor.ozn.kcp.port.unblock", nullptr), HXK_OK);
  EXPECT_EQ(LogCount("Invalid portID, cannot restore"), 1u);

  // A port not in the table is left alone.
  uint32_t unknown = uplink_;
  ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, "com.talvor.ozn.kcp.port.unblock", &unknown), HXK_OK);
  EXPECT_EQ(Command(5, List({"ps0"})), 0u);
  EXPECT_EQ(LogCount(Restored("a", ports[1])), 1u);
  EXPECT_FALSE(hxk_PortIsBlocked(ports[1]));
}

// Restores driven by events on the event world while the restore command
// walks the same table: every instance is restored exactly once, and the
// sanitizer sees no use of a deleted instance.
TEST_F(RtmTest, EventRestoresRaceTheRestoreCommandSafely) {
  auto ports = MakePortset("ps0", 48);
  Load("tmod_rtmc_a", {"clientName=a"});
  Load("tmod_rtmc_b", {"clientName=b"});
  ASSERT_EQ(Command(4, List({"ps0"})), 0u);
  ASSERT_EQ(host().unload("tmod_rtmc_a"), HXK_OK);
  ASSERT_EQ(host().unload("tmod_rtmc_b"), HXK_OK);
  Load("tmod_rtmc_a", {"clientName=a", "restoreDelayUs=300"});
  Load("tmod_rtmc_b", {"clientName=b", "restoreDelayUs=300"});
  ASSERT_EQ(Command(1, List({"ps0"})), 0u);
  std::thread poster([&] {
    hxk::Host::Scope scope(host());
    for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
      uint32_t id = *it;
      hxk_NetEventPortsetEventPost(nullptr, "com.talvor.ozn.kcp.port.unblock", &id);
    }
  });
  EXPECT_EQ(Command(5, List({"ps0"})), 0u);
  poster.join();
  for (auto p : ports) {
    EXPECT_EQ(LogCount(Restored("a", p)), 1u) << p;
    EXPECT_EQ(LogCount(Restored("b", p)), 1u) << p;
  }
}

// Per-port failures: a save writing past its buffer fails that portset's
// save (no collection complete for it) but not the command, and its port
// is unblocked with nothing restored; a failing restore keeps its port
// blocked until the 120 s clear-down frees what is left.
TEST_F(RtmTest, FailuresKeepPortsBlockedUntilTheClearDown) {
  auto ps0 = MakePortset("ps0", 1);
  auto ps1 = MakePortset("ps1", 1);
  std::string p0 = "onlyPort=" + std::to_string(ps0[0]), p1 = "onlyPort=" + std::to_string(ps1[0]);
  Load("tmod_rtmc_a", {"clientName=a", "behaviour=2", p1});
  ASSERT_EQ(Command(6, List({"ps0", "ps1"}, 5)), 0u);
  ASSERT_EQ(Command(4, List({"ps0", "ps1"})), 0u);
  EXPECT_EQ(LogCount("Size of datalen > size of new_rtm->len"), 1u);
  EXPECT_EQ(LogCount("client a collection complete"), 1u);
  ASSERT_EQ(host().unload("tmod_rtmc_a"), HXK_OK);
  Load("tmod_rtmc_a", {"clientName=a", "behaviour=3", p0});
  host().advance(10s);  // past the allowed outage: reported only
  EXPECT_EQ(Command(5, List({"ps0", "ps1"})), 0u);
  EXPECT_EQ(LogCount("Restore Runtime State FAIL for client a"), 1u);
  EXPECT_TRUE(hxk_PortIsBlocked(ps0[0]));
  EXPECT_FALSE(hxk_PortIsBlocked(ps1[0]));
  EXPECT_EQ(LogCount("client a port " + std::to_string(ps1[0]) + " restored"), 0u);
  EXPECT_EQ(LogCount("has been blocked in RTM for:  10 Sec, Allowed duration: 5 Sec"), 1u);
  EXPECT_EQ(LogCount("Clearing RTM Client data"), 0u);
  host().advance(110s);
  host().drainEvents();
  EXPECT_EQ(LogCount("Clearing RTM Client data"), 1u);
  EXPECT_EQ(LogCount("numRTMInstances 0"), 1u);
  EXPECT_TRUE(hxk_PortIsBlocked(ps0[0]));
}

// A failed registration frees what it made (the tables, the clients it
// registered) and keeps what lives as long as the module (the restore-event
// subscriptions): repeated failures leave nothing behind, and the clients of
// a registration after the once-only clear-down are let go at unload.
TEST_F(RtmTest, FailedRegistrationsKeepOneSetOfSubscriptions) {
  Load("tmod_rtmc_a", {"clientName=a"});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Command(0, List({"nosuchps"})), static_cast<uint32_t>(HXK_NOT_FOUND)) << i;
    EXPECT_EQ(host().unload("tmod_rtmc_a"), HXK_OK) << "still registered after failure " << i;
    Load("tmod_rtmc_a", {"clientName=a"});
  }
  EXPECT_EQ(LogCount("Registration FAILED"), 2u);
  EXPECT_EQ(LogCount("Creating RTM Hash with version 0"), 2u);
  MakePortset("ps0", 1);
  EXPECT_EQ(Command(0, List({"ps0"})), 0u);
  EXPECT_NE(host().unload("tmod_rtmc_a"), HXK_OK);
  ASSERT_EQ(host().unload("oznt-rtm"), HXK_OK);
  EXPECT_EQ(host().unload("tmod_rtmc_a"), HXK_OK);
}

// A vNIC whose UUID cannot be read stops the registration pass: the save
// fails as a whole and nothing is kept.
TEST_F(RtmTest, UnreadableVmStopsTheSave) {
  MakePortset("ps0", 2);
  hxk_Portset* ps = nullptr;
  ASSERT_EQ(hxk_PortsetFindByPortID(uplink_, &ps), HXK_OK);
  hxk::net::Switch::Get().ConnectPort(ps, {"ps0-novm", false, nullptr, HXK_PORT_CLIENT_VNIC, "", 2});
  Load("tmod_rtmc_a", {"clientName=a"});
  EXPECT_EQ(Command(4, List({"ps0"})), static_cast<uint32_t>(HXK_NOT_FOUND));
  EXPECT_EQ(LogCount("Failed getting VM UUID : "), 1u);
  EXPECT_EQ(LogCount("Registration FAILED"), 1u);
  EXPECT_EQ(LogCount("Clearing RTM Client data"), 1u);
  EXPECT_EQ(host().unload("tmod_rtmc_a"), HXK_OK);
}

// What the device refuses, and that it refuses before acting.
TEST_F(RtmTest, DeviceRefusesBadRequests) {
  MakePortset("ps0", 1);
  IoctlArg arg{};
  // The argument record itself at an unmapped address.
  EXPECT_EQ(hxku_ioctl(fd_, 0, reinterpret_cast<void*>(8)), -1);
  EXPECT_EQ(hxku_last_status(), static_cast<uint32_t>(HXK_INVALID_MEMMAP));
  // An input address that is not mapped.
  arg = {9, 0, 16, 0};
  EXPECT_EQ(hxku_ioctl(fd_, 0, &arg), -1);
  EXPECT_EQ(hxku_last_status(), static_cast<uint32_t>(HXK_INVALID_MEMMAP));

  struct Case {
    uint32_t cmd;
    uint32_t n;
    size_t bytes;
    uint32_t status;
  } cases[] = {
      {0, 129, 9, HXK_BAD_PARAM},                 // more names than the list holds
      {4, 0x02000000, 9, HXK_BAD_PARAM},          // 9 + 128 N wraps in 32 bits
      {6, 2, 9 + 128, HXK_BAD_PARAM},             // block request shorter than its names
      {2, 0, 9, HXK_BAD_PARAM},                   // dual-load without fromBuild
      {3, 0, 9, HXK_BAD_PARAM},
      {13, 0, 9, HXK_BAD_PARAM},                  // unknown command
      {0, 0, 9, 0},                               // an empty list still registers
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> req(c.bytes);
    std::memcpy(req.data(), &c.n, 4);
    EXPECT_EQ(Command(c.cmd, req), c.status) << c.cmd << " " << c.n;
  }
  EXPECT_EQ(LogCount("Posting reg event to all modules"), 1u);
  EXPECT_EQ(LogCount("RTM not loaded with fromBuild MOD PARAM"), 2u);
}

}  // namespace
}  // namespace ozn::rtm::testing
