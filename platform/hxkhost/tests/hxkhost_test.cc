/*
 * Tests the configuration reader inside the test process and the hxkhost program as a child
 * process. The reader's tests feed it YAML and compare the settings or the list of errors it
 * gathers. The program's tests write a host.yaml and start the host; where it is meant to run,
 * they wait for its ready line before they connect to its admin, gricom or TCP endpoints, then
 * send SIGTERM and expect exit code 0. The host's stderr serves as the record of what its modules
 * did.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "platform/hxkhost/host_config.h"
#include "platform/hxktest/admin_client.h"

namespace hxk {
namespace {

using ozn::testing::TempDir;

// The second file holds six separate mistakes. All six must come back in file order with their
// line numbers, so the reader has to carry on after each one.
TEST(HostConfigTest, ReadsEverySettingAndGathersAllErrors) {
  TempDir dir("hxkhost-config");
  ozn::testing::WriteFile(dir.file("good.yaml"),
                          "name: hostA\n"
                          "root: /run/hxk/a\n"
                          "pcpus: 2\n"
                          "machineMemory: 64G\n"
                          "buildType: BETA\n"
                          "seed: 9\n"
                          "deviceOpens: 32\n"
                          "deviceOpensPerPeer: 8\n"
                          "gricomPeers: 4\n"
                          "adminClients: 3\n"
                          "modulePath: [/opt/m]\n"
                          "options:\n"
                          "  Net/NetMaxRarpsPerInterval: 6\n"
                          "modules:\n"
                          "  - oznt-core\n"
                          "  - name: ozn-lumo\n"
                          "    params: [LogLevel=4, Tiers=2]\n");
  HostProgramConfig c;
  std::vector<std::string> errors;
  // The message is evaluated only if the assertion fails, so reading errors[0] does not touch an
  // empty list on success.
  ASSERT_TRUE(LoadHostConfig(dir.file("good.yaml"), &c, &errors)) << errors[0];
  EXPECT_EQ(c.host.name, "hostA");
  EXPECT_EQ(c.host.root, "/run/hxk/a");
  EXPECT_EQ(c.host.pcpus, 2u);
  // The G suffix is binary: 64G is 64 * 2^30 = 68719476736 bytes.
  EXPECT_EQ(c.host.machineMemory, 64ull << 30);
  EXPECT_EQ(c.host.buildType, "BETA");
  EXPECT_EQ(c.host.seed, 9u);
  EXPECT_EQ(c.deviceOpens, 32u);
  EXPECT_EQ(c.deviceOpensPerPeer, 8u);
  EXPECT_EQ(c.gricomPeers, 4u);
  EXPECT_EQ(c.adminClients, 3u);
  EXPECT_EQ(c.host.options, (std::map<std::string, std::string>{{"Net/NetMaxRarpsPerInterval", "6"}}));
  ASSERT_EQ(c.modules.size(), 2u);
  // A module is written either as a bare name, as here, or as a map with name and params, as the
  // next one is.
  EXPECT_EQ(c.modules[0].name, "oznt-core");
  EXPECT_EQ(c.modules[1].params, (std::vector<std::string>{"LogLevel=4", "Tiers=2"}));

  ozn::testing::WriteFile(dir.file("bad.yaml"),
                          "pcpus: many\n"
                          "buildType: FAST\n"
                          "colour: red\n"
                          "options: {NoGroup: 1}\n"
                          "modules:\n"
                          "  - params: [a=1]\n"
                          "  - \"\"\n");
  HostProgramConfig bad;
  errors.clear();
  EXPECT_FALSE(LoadHostConfig(dir.file("bad.yaml"), &bad, &errors));
  // This has to be fatal, since the checks below index errors[0] to errors[5].
  ASSERT_EQ(errors.size(), 6u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("bad.yaml:1: pcpus must be a number"), std::string::npos);
  EXPECT_NE(errors[1].find(":2: buildType must be"), std::string::npos);
  EXPECT_NE(errors[2].find(":3: unknown key \"colour\""), std::string::npos);
  EXPECT_NE(errors[3].find(":4: option \"NoGroup\" is not Group/Name"), std::string::npos);
  EXPECT_NE(errors[4].find(":6: module without a name"), std::string::npos);
  // An empty string as a bare name gets the same error as a map that has no name key.
  EXPECT_NE(errors[5].find(":7: module without a name"), std::string::npos);
}

// A netstack is a map or a bare name, and a bare name leaves netns empty. The bad file checks that
// one entry can give more than one error.
TEST(HostConfigTest, ReadsNetstacks) {
  TempDir dir("hxkhost-config");
  ozn::testing::WriteFile(dir.file("good.yaml"),
                          "netstacks:\n"
                          "  - name: defaultTcpipStack\n"
                          "    netns: hostA-stack\n"
                          "  - mirror\n");
  HostProgramConfig c;
  std::vector<std::string> errors;
  ASSERT_TRUE(LoadHostConfig(dir.file("good.yaml"), &c, &errors)) << errors[0];
  ASSERT_EQ(c.netstacks.size(), 2u);
  EXPECT_EQ(c.netstacks[0].name, "defaultTcpipStack");
  EXPECT_EQ(c.netstacks[0].netns, "hostA-stack");
  EXPECT_EQ(c.netstacks[1].name, "mirror");
  EXPECT_EQ(c.netstacks[1].netns, "");

  ozn::testing::WriteFile(dir.file("bad.yaml"),
                          "netstacks:\n"
                          "  - mirror\n"
                          "  - {name: mirror, zone: 1}\n"
                          "  - name: a-name-of-more-than-thirty-one-chars\n");
  HostProgramConfig bad;
  errors.clear();
  EXPECT_FALSE(LoadHostConfig(dir.file("bad.yaml"), &bad, &errors));
  ASSERT_EQ(errors.size(), 3u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find(":3: unknown netstack key \"zone\""), std::string::npos);
  EXPECT_NE(errors[1].find(":3: netstack \"mirror\" twice"), std::string::npos);
  // The name in the file has 36 characters, five over the limit.
  EXPECT_NE(errors[2].find(":4: a netstack name has 1 to 31 characters"), std::string::npos);
}

using Admin = hxk::test::AdminClient;

// tmod_user depends on tmod_base, which decides both halves of this test: tmod_base cannot be
// unloaded while tmod_user is there, and on SIGTERM tmod_user must clean up first.
TEST(HxkhostTest, ServesLoadAndUnloadAndUnloadsInReverseOnSigterm) {
  TempDir dir("hxkhost");
  std::string root = dir.file("root");
  ozn::testing::WriteFile(dir.file("host.yaml"), "root: " + root +
                                                     "\n"
                                                     "modulePath: [" HXK_TEST_MODULE_DIR "]\n"
                                                     "modules:\n"
                                                     "  - name: tmod_base\n"
                                                     "    params: [Depth=4]\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(30))) << host.err();
  Admin admin(root + "/host.sock");
  ASSERT_TRUE(admin.connected());
  EXPECT_EQ(admin.Ask("modules"), "ok tmod_base");
  EXPECT_EQ(admin.Ask("load tmod_user"), "ok");
  // rfind with position 0 can match only at the start, so this compares a prefix and leaves the
  // rest of the reply free.
  EXPECT_EQ(admin.Ask("unload tmod_base").rfind("error HXK_BUSY tmod_base is required by tmod_user", 0),
            0u);
  EXPECT_EQ(admin.Ask("load ../tmod_user").rfind("error HXK_BAD_PARAM", 0), 0u);
  // tmod_orphan needs a name space that no module here provides; the start-up test below sees the
  // same failure through the configuration file.
  EXPECT_EQ(admin.Ask("load tmod_orphan").rfind("error HXK_NOT_FOUND", 0), 0u);
  EXPECT_EQ(admin.Ask("option Net/NetMaxRarpsPerInterval 6"), "ok");
  EXPECT_EQ(admin.Ask("option NetMaxRarpsPerInterval 6").rfind("error HXK_BAD_PARAM", 0), 0u);
  EXPECT_EQ(admin.Ask("reboot").rfind("error HXK_NOT_SUPPORTED", 0), 0u);
  // Names past what a file name may be are refused like any bad name.
  EXPECT_EQ(admin.Ask("load " + std::string(300, 'm')).rfind("error HXK_INVALID_NAME", 0), 0u);
  // The refused loads and the refused unload have left the set of modules as it was.
  EXPECT_EQ(admin.Ask("modules"), "ok tmod_base tmod_user");

  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
  const std::string& log = host.err();
  size_t user = log.find("tmod_user cleanup"), base = log.find("tmod_base cleanup");
  ASSERT_NE(user, std::string::npos) << log;
  ASSERT_NE(base, std::string::npos) << log;
  // Both positions were checked against npos first; without that, a missing tmod_base line would
  // give the largest size_t and pass this comparison.
  EXPECT_LT(user, base);
  EXPECT_NE(log.find("tmod_base init Depth=4"), std::string::npos);
}

// In both cases tmod_base loads and the module after it fails. The host must then give the reason,
// clean up tmod_base and exit with 1, not stay up with half of its modules.
TEST(HxkhostTest, FailedStartUpExitsWithTheReason) {
  TempDir dir("hxkhost");
  struct Case {
    std::string modules, reason;
  } cases[] = {
      {"[tmod_base, tmod_orphan]", "requires missing name space test.absent#1"},
      {"[tmod_base, " + std::string(300, 'm') + "]", "name too long"},
  };
  for (const auto& c : cases) {
    ozn::testing::WriteFile(dir.file("host.yaml"), "root: " + dir.file("root") + "\nmodulePath: [" HXK_TEST_MODULE_DIR
                                                   "]\nmodules: " + c.modules + "\n");
    auto result = ozn::testing::RunProcess({HXKHOST_PATH, "--config", dir.file("host.yaml")});
    EXPECT_EQ(result.exit_code, 1) << result.Describe();
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("tmod_base cleanup"), std::string::npos) << result.err;
  }
  // Without --config there is nothing to start, and that usage error has its own exit code, 2.
  auto usage = ozn::testing::RunProcess({HXKHOST_PATH});
  EXPECT_EQ(usage.exit_code, 2);

  ozn::testing::WriteFile(dir.file("stack.yaml"), "root: " + dir.file("root") +
                                                      "\nnetstacks: [{name: mirror, netns: /nonexistent/ns}]\n");
  auto stack = ozn::testing::RunProcess({HXKHOST_PATH, "--config", dir.file("stack.yaml")});
  EXPECT_EQ(stack.exit_code, 1) << stack.Describe();
  EXPECT_NE(stack.err.find("netstack mirror: cannot open the namespace /nonexistent/ns"), std::string::npos)
      << stack.err;
}

// hxkhost with tmod_base loaded and `settings` (lines of its configuration)
// besides.
struct BaseHost {
  // The constructor starts the process but does not wait for it, so a test must assert Ready()
  // before it connects. The settings are appended as they are after the modules line, so they have
  // to be whole top-level YAML lines, each with its line feed.
  explicit BaseHost(const std::string& settings = "") {
    ozn::testing::WriteFile(dir.file("host.yaml"), "root: " + root + "\nmodulePath: [" HXK_TEST_MODULE_DIR
                                                   "]\nmodules: [tmod_base]\n" + settings);
    process = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{HXKHOST_PATH, "--config", dir.file("host.yaml")});
  }
  bool Ready() { return process->WaitForOutput("hxkhost ready", std::chrono::seconds(30)); }

  // The order matters: root is built from dir, and process is destroyed first, while dir still
  // exists.
  TempDir dir{"hxkhost"};
  std::string root = dir.file("root");
  std::unique_ptr<ozn::testing::Subprocess> process;
};

// A client that floods requests and never reads its replies is dropped once
// its replies pile up; the others are served meanwhile, and its leaving does
// not take the host down.
TEST(HxkhostTest, AClientThatNeverReadsIsDroppedAndStallsNoOne) {
  BaseHost base;
  ASSERT_TRUE(base.Ready()) << base.process->err();
  const std::string& root = base.root;
  ozn::testing::Subprocess& host = *base.process;

  Admin flood(root + "/host.sock");
  ASSERT_TRUE(flood.connected());
  flood.SetTimeout(std::chrono::seconds(5));
  // Each line earns a reply as long as itself (the unknown verb is quoted).
  const std::string line = std::string(60000, 'v') + "\n";
  size_t sent = 0;
  for (int i = 0; i < 60; ++i) {
    // The host may drop this client in the middle of the flood, so a short or failed send just
    // ends the loop. MSG_NOSIGNAL makes writing to a closed socket return an error instead of
    // killing the test with SIGPIPE.
    if (send(flood.fd(), line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) break;
    sent += line.size();
  }
  // More than 1 MiB must have gone out for the test to mean anything: 17 lines are 1020017 bytes
  // and fall short of 1048576, 18 lines are 1080018 and pass.
  EXPECT_GT(sent, size_t{1} << 20);

  Admin other(root + "/host.sock");
  ASSERT_TRUE(other.connected());
  other.SetTimeout(std::chrono::seconds(20));
  // The flooder has still read nothing at this point, so an answer here shows that its backlog
  // does not hold up another client.
  EXPECT_EQ(other.Ask("modules"), "ok tmod_base");

  // What was queued for the flooder before it was dropped, then the end.
  flood.SetTimeout(std::chrono::seconds(20));
  size_t got = 0;
  ssize_t n;
  char buf[65536];
  while ((n = recv(flood.fd(), buf, sizeof buf, 0)) > 0) got += size_t(n);
  // A plain close ends the stream with 0; a Unix socket closed with unread input gives ECONNRESET.
  // Either shows the drop. A timeout would leave EAGAIN and fail, as the connection would still be
  // open.
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << strerror(errno);
  EXPECT_LT(got, size_t{4} << 20);

  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
  EXPECT_NE(host.err().find("tmod_base cleanup"), std::string::npos) << host.err();
}

// Each of the host's listeners keeps its bound of connections: one past it
// is closed as it arrives, those kept are served, and a place that frees up
// is taken again.
TEST(HxkhostTest, ListenersKeepTheirBoundOfConnections) {
  // Both bounds are 2 and each part opens three connections, so the third is the one to be closed.
  BaseHost base("gricomPeers: 2\nadminClients: 2\n");
  ASSERT_TRUE(base.Ready()) << base.process->err();
  const std::string& root = base.root;
  ozn::testing::Subprocess& host = *base.process;
  // Closed by the host: the end of the stream within the timeout; kept: no
  // byte and no end.
  auto closed = [](int fd) {
    // On a kept connection recv gives up after two seconds with -1, which is not 0, so each check
    // that expects a kept connection costs the full two seconds.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    return recv(fd, &byte, 1, 0) == 0;
  };

  std::vector<std::unique_ptr<Admin>> admins;
  for (int i = 0; i < 3; ++i) {
    admins.push_back(std::make_unique<Admin>(root + "/host.sock"));
    // Even the third connect succeeds, because the kernel completes it before the host accepts it;
    // the refusal shows only later, as the end of the stream.
    ASSERT_TRUE(admins.back()->connected());
  }
  admins[0]->SetTimeout(std::chrono::seconds(10));
  EXPECT_EQ(admins[0]->Ask("modules"), "ok tmod_base");
  EXPECT_TRUE(closed(admins[2]->fd()));
  EXPECT_FALSE(closed(admins[1]->fd()));
  admins[1].reset();
  // The host sees the closed connection in its own time, so an attempt may come too early and be
  // dropped. Each try therefore opens a new connection.
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    Admin again(root + "/host.sock");
    again.SetTimeout(std::chrono::seconds(2));
    return again.Ask("modules") == "ok tmod_base";
  }));

  std::vector<int> peers;
  for (int i = 0; i < 3; ++i) {
    // The socket type must match the listener's, or connect fails; this endpoint takes
    // SOCK_SEQPACKET, while the agents' endpoint in the next test takes SOCK_STREAM.
    peers.push_back(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = root + "/gricom/peers";
    // The structure starts zeroed and the copy stops one byte short of its end, so the path is
    // terminated at any length.
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(connect(peers.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  }
  EXPECT_FALSE(closed(peers[0]));
  EXPECT_FALSE(closed(peers[1]));
  EXPECT_TRUE(closed(peers[2]));
  // These are bare descriptors without an owner, so they are closed by hand.
  for (int fd : peers) close(fd);

  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
}

// User-space packet-filter agents are greeted on the gricom endpoint and on
// the TCP one the file names; a TCP endpoint that is not ADDRESS:PORT is an
// error of the file.
TEST(HxkhostTest, GreetsPacketFilterAgents) {
  // This part needs no running host: localhost is a name where the setting wants a numeric
  // address, and the parser must refuse it with exactly one error.
  HostProgramConfig bad;
  std::vector<std::string> errors;
  EXPECT_FALSE(ParseHostConfig("pktfilAgentTcp: localhost:22\n", "bad.yaml", &bad, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("pktfilAgentTcp must be"), std::string::npos);

  // The port is picked at run time and written into the configuration, so the test knows where to
  // dial without relying on a fixed number being free.
  const uint16_t port = ozn::testing::FreeTcpPort();
  BaseHost base("pktfilAgentTcp: 127.0.0.1:" + std::to_string(port) + "\n");
  ASSERT_TRUE(base.Ready()) << base.process->err();
  int gricom = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = base.root + "/gricom/2/2222";
  strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(connect(gricom, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  // The same greeting is expected on both transports. A failed dial would show up as a negative
  // descriptor, which the first check in the loop catches.
  for (int fd : {gricom, ozn::testing::DialLoopbackTcp(port)}) {
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint32_t hello[2] = {};
    // MSG_WAITALL collects both words even if the stream delivers them in pieces, and the
    // ten-second timeout keeps a silent host from hanging the test.
    EXPECT_EQ(recv(fd, hello, sizeof hello, MSG_WAITALL), ssize_t(sizeof hello));
    EXPECT_EQ(hello[0], 0x01567801u);
    EXPECT_EQ(hello[1], 8u);
    close(fd);
  }
  base.process->Kill(SIGTERM);
  ASSERT_TRUE(base.process->Wait(std::chrono::seconds(30)));
  EXPECT_EQ(base.process->exit_code(), 0) << base.process->err();
}

}  // namespace
}  // namespace hxk
