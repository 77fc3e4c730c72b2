// realizerd as a child process. Each one runs in a network namespace of its
// own (its RPC port is fixed) with a private /run (its command socket path
// is fixed), which this test reaches through the folder bound there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "agents/config/main/agent.h"
#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/binding/call_observer.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"

namespace CfgAgent {
namespace {

using namespace std::chrono_literals;
using talvor::ozn::daemon::DaemonHealth;
using talvor::ozn::daemon::EchoMsg;
using talvor::ozn::daemon::VersionRequestMsg;
using talvor::ozn::daemon::VersionResponseMsg;

// The file that the start test and the refusal test share. Each value pins one reading rule: "5x"
// must be refused whole, since a prefix read would give 5, which is debug; " 40 " must be trimmed
// and read as 40; "many" must leave 32 work threads; and "True" must not count as true. The second
// config entry is there to draw the complaint about a double listing.
const char* const kBadValues =
    "<config>\n"
    "  <!-- values that do not convert keep their defaults -->\n"
    "  <log><level>5x</level><outputToConsole>1</outputToConsole><rpc>debug</rpc></log>\n"
    "  <cfgAgent>\n"
    "    <workGroup><ioThreads> 40 </ioThreads><workThreads>many</workThreads></workGroup>\n"
    "    <apps>\n"
    "      <app><name>vxlan</name><enabled>True</enabled><config/></app>\n"
    "      <app><name>unknown</name><enabled>true</enabled><config/></app>\n"
    "      <app><name>config</name><enabled>1</enabled><config><hxklink><path>x</path></hxklink></config></app>\n"
    "      <app><name>config</name><enabled>1</enabled><config/></app>\n"
    "    </apps>\n"
    "  </cfgAgent>\n"
    "</config>\n";

// Collects the answer to one call so that the test thread can wait for it. Next gathers messages,
// CallStatus ends the call, and Wait blocks until then. An object serves a single call: a second
// final status would set the promise twice and a second Wait would take its future twice, and both
// throw.
template <typename M>
class Answer : public ozn::rpc::CallObserver<M> {
 public:
  void Next(const M& message) override { messages_.push_back(message); }
  // The status is stored before the promise is set. Setting the promise is what hands status_ and
  // messages_ over to the waiting thread, so with the order turned round Wait could read the
  // status while it is still being written.
  void CallStatus(const ozn::rpc::Status& status) override {
    status_ = status;
    done_.set_value();
  }
  // The status is read only when the future became ready. After 20 seconds without an answer the
  // left side is false and status_ is not touched.
  bool Wait() { return done_.get_future().wait_for(20s) == std::future_status::ready && status_.ok(); }
  std::vector<M> messages_;

 private:
  ozn::rpc::Status status_;
  std::promise<void> done_;
};

// Runs `fn` on a thread inside the namespace; the threads it starts stay
// there too.
void InNamespace(const std::string& name, const std::function<void()>& fn) {
  // A thread of its own is needed because setns moves only the calling thread. The test's main
  // thread stays in its first namespace and can go on starting processes there.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // An ASSERT in this lambda leaves the lambda alone. When the namespace cannot be opened or
    // entered, fn does not run, and the caller goes on after the join with the failure recorded.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  });
  // The lambda refers to name and fn by reference, so the thread has to end before this function
  // returns.
  t.join();
}

// Holds the folder and the network namespace of one agent run. A test creates run(), writes a
// configuration, calls Launch and waits for the dispatcher's start line before it asks anything.
// run() has to exist first, because Launch binds it over /run and the agent is not started when
// that mount fails.
class RealizerdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("cfgagent", &why);
    // A skip in SetUp keeps the test body from running, which is why Launch and the tests use ns_
    // without checking it for null.
    if (!ns_) GTEST_SKIP() << "needs network namespaces: " << why;
    ns_->Ip({"link", "set", "lo", "up"});
  }
  // realizerd -c FILE (or with `args`), in the namespace, /run bound to
  // the test's folder.
  std::unique_ptr<ozn::testing::Subprocess> Launch(const std::vector<std::string>& args) {
    // The word after the script becomes $0 and run() becomes $1; shift drops the folder, so "$@"
    // is the agent and its arguments. The private mount namespace keeps the bind from covering the
    // host's /run. Each exec replaces the shell, so the SIGTERM a test sends reaches the agent and
    // not a shell waiting for it.
    std::vector<std::string> argv = {"unshare", "--mount", "sh", "-c",
                                     "mount --bind \"$1\" /run && shift && exec \"$@\"", "sh", run()};
    argv.push_back(REALIZERD_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ozn::testing::Subprocess>(ns_->Exec(argv));
  }
  std::string run() const { return dir_.file("run"); }
  std::string socket() const { return dir_.file("run/talvor/realizerd/cfgagent-cli"); }
  // Runs outside the agent's network namespace: a Unix socket with a path is found through the
  // file system, so only the TCP client needs InNamespace. Output and error text come back joined,
  // which lets one comparison see a reply or a refusal.
  std::string Appctl(const std::vector<std::string>& args, int* status = nullptr) {
    std::vector<std::string> argv = {"ovs-appctl", "-t", socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = ozn::testing::RunProcess(argv);
    if (status) *status = result.exit_code;
    return result.out + result.err;
  }

  ozn::testing::TempDir dir_{"realizerd"};
  std::unique_ptr<ozn::testing::NetNamespace> ns_;
};

TEST_F(RealizerdTest, StartsAnswersAndStopsOnSigterm) {
  std::filesystem::create_directories(run());
  std::string config = dir_.file("realizerd.xml");
  ozn::testing::WriteFile(config, kBadValues);
  auto agent = Launch({"-c", config});
  // This line is the sign that startup is over. The later checks that some text is absent from the
  // output mean something only after it.
  ASSERT_TRUE(agent->WaitForOutput("MsgDispatcher: start", 60s)) << agent->out() << agent->err();

  // DaemonHealth on tcp 4097 inside the namespace.
  InNamespace(ns_->name(), [&] {
    boost::property_tree::ptree noSignals;
    noSignals.put("provider.stop_on_signals", "false");
    ozn::AsioOznProvider client(noSignals);
    client.RunAsync(2);
    {
      // The inner block ends the stubs and the answers before the client they were made from is
      // stopped below.
      ozn::rpc::StubFactory stubs(client.rpc(), client.dispatcher(), client.timers());
      std::promise<boost::optional<DaemonHealth::Stub>> created;
      stubs.create<DaemonHealth::Stub>("realizerd-test", "tcp://127.0.0.1:4097",
                                       [&](const boost::optional<DaemonHealth::Stub>& stub,
                                           ozn::rpc::StubCreationStatus) { created.set_value(stub); });
      auto future = created.get_future();
      ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
      auto stub = future.get();
      // The callback hands over an empty optional when the stub could not be created, so this has
      // to be checked before the calls.
      ASSERT_TRUE(stub);
      EchoMsg ping;
      ping.set_msg("ping");
      Answer<EchoMsg> echo;
      stub->Echo(ping, &echo);
      ASSERT_TRUE(echo.Wait());
      ASSERT_EQ(echo.messages_.size(), 1u);
      EXPECT_EQ(echo.messages_[0].msg(), "ping");
      Answer<VersionResponseMsg> version;
      stub->GetVersion(VersionRequestMsg(), &version);
      ASSERT_TRUE(version.Wait());
      ASSERT_EQ(version.messages_.size(), 1u);
      EXPECT_EQ(version.messages_[0].version().major(), 2u);
      EXPECT_EQ(version.messages_[0].version().minor(), 3u);
    }
    client.StopAndWait();
  });

  // Bad values kept their defaults: level info, the rpc library at info.
  EXPECT_EQ(Appctl({"cfgagent/get/loglevel"}), "Current cfgagent logging level is: info\n");
  EXPECT_EQ(Appctl({"cfgagent/get-rpc/loglevel"}), "Current cfgagent rpc logging level is: info\n");
  const std::string& out = agent->out();
  EXPECT_EQ(out.find("Application vxlan"), std::string::npos) << "\"True\" is no bool: vxlan stays off";
  EXPECT_NE(out.find("Application config is listed twice"), std::string::npos);
  EXPECT_EQ(out.find("Application unknown"), std::string::npos) << "unknown names are skipped silently";
  EXPECT_NE(out.find("ioThreads 40 leaves no work thread of 32 free"), std::string::npos)
      << "\" 40 \" reads as 40, \"many\" keeps the default 32";

  agent->Kill(SIGTERM);
  ASSERT_TRUE(agent->Wait(30s)) << agent->out();
  // Signal 0 together with exit code 0 shows that the agent caught SIGTERM and ended by itself;
  // the default action would have ended it with the signal's number here.
  EXPECT_EQ(agent->signal(), 0);
  EXPECT_EQ(agent->exit_code(), 0) << agent->out() << agent->err();
  EXPECT_NE(agent->out().find("Clean up platform"), std::string::npos);
  EXPECT_NE(agent->out().find("Cli server terminated"), std::string::npos);
}

// The firewall application it runs answers the agent's command socket.
TEST_F(RealizerdTest, TheFirewallAppAnswersTheCommandSocket) {
  std::filesystem::create_directories(run());
  std::string config = dir_.file("dfw.xml");
  ozn::testing::WriteFile(config,
                          "<config><cfgAgent><apps><app><name>dfw</name><enabled>1</enabled><config/></app></apps>"
                          "</cfgAgent></config>");
  auto agent = Launch({"-c", config});
  ASSERT_TRUE(agent->WaitForOutput("MsgDispatcher: start", 60s)) << agent->out() << agent->err();
  int status = -1;
  EXPECT_EQ(Appctl({"dfw/vif"}, &status), "{\"dfw_vif_list\":[]}\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Appctl({"dfw/counters"}),
            R"x({"DFW counters":[{"last update process time (ms)":0},{"maximum update process time (ms)":0},)x"
            R"({"dfw update counter":0},{"barrier update counter":0},{"global address update counter":0},)"
            R"({"fastpath update counter":0},{"idfw update counter":0},{"ids update counter":0}]})"
            "\n");
  agent->Kill(SIGTERM);
  ASSERT_TRUE(agent->Wait(30s)) << agent->out();
  EXPECT_EQ(agent->exit_code(), 0) << agent->out() << agent->err();
}

// The traceflow and BFD table applications from the application list: the
// traceflow socket answers on its default path (under /run), the BFD table
// shows on the command socket.
TEST_F(RealizerdTest, TraceflowAndBfdApplicationsRun) {
  std::filesystem::create_directories(run());
  std::string config = dir_.file("services.xml");
  ozn::testing::WriteFile(
      config,
      "<config><cfgAgent><apps>"
      "<app><name>vxlan</name><enabled>1</enabled><config><hxklink><path>gnl2_hxklink</path></hxklink></config></app>"
      "<app><name>traceflow</name><enabled>1</enabled>"
      "<config><hxklink><path>traceflow_oznt_hxklink</path></hxklink></config></app>"
      "<app><name>bfd</name><enabled>1</enabled><config/></app>"
      "</apps></cfgAgent></config>");
  auto agent = Launch({"-c", config});
  ASSERT_TRUE(agent->WaitForOutput("MsgDispatcher: start", 60s)) << agent->out() << agent->err();
  EXPECT_NE(agent->out().find("Traceflow application starts"), std::string::npos);
  int status = -1;
  EXPECT_EQ(Appctl({"cfgagent/bfd"}, &status).find("["), 0u);
  EXPECT_EQ(status, 0);

  // A request for a port the agent does not know, from the socket.
  const std::string path = run() + "/talvor/ozn-agent/ozna_link";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left out of the copy, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  // LcpDpMsg { traceflow_update { packet_out { src_port { left: 1 right: 2 } packet: "x" } } }
  const std::string payload("\x3a\x19\x0a\x17\x0a\x12\x09\x01\0\0\0\0\0\0\0\x11\x02\0\0\0\0\0\0\0\x22\x01x", 27);
  // The frame is a head of six bytes and the message. The sixth byte counts the whole frame, head
  // included: 27 + 6 = 33 here, and 14 = 6 + 8 in the reply expected below. The explicit length 5
  // is needed because the literal holds zero bytes.
  std::string frame("\0\x01\0\0\0", 5);
  frame += static_cast<char>(payload.size() + 6);
  frame += payload;
  ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  char reply[64];
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // If no reply comes within the 20 second limit, read returns -1 and the comparison below sees an
  // empty string, so the test fails instead of hanging.
  const ssize_t got = ::read(fd, reply, sizeof reply);
  // LcpDpMsg { traceflow_update { status { round_id { } request_status: SRC_PORT_NOT_FOUND } } }
  EXPECT_EQ(std::string(reply, got > 0 ? static_cast<size_t>(got) : 0),
            std::string("\0\x01\0\0\0\x0e\x3a\x06\x1a\x04\x0a\x00\x10\x02", 14));
  ::close(fd);

  agent->Kill(SIGTERM);
  ASSERT_TRUE(agent->Wait(30s)) << agent->out();
  EXPECT_EQ(agent->exit_code(), 0) << agent->out() << agent->err();
}

TEST_F(RealizerdTest, RefusesBadStarts) {
  std::filesystem::create_directories(run());
  std::string good = dir_.file("good.xml");
  // This file starts the agent in the first test. The case that names it and then a missing file
  // therefore shows that the last -c counts.
  ozn::testing::WriteFile(good, kBadValues);
  std::string disabledWithoutConfig = dir_.file("noconfig.xml");
  ozn::testing::WriteFile(disabledWithoutConfig,
                          "<config><cfgAgent><apps><app><name>dfw</name></app></apps></cfgAgent></config>");
  std::string empty = dir_.file("empty.xml");
  ozn::testing::WriteFile(empty, "");
  std::string notXml = dir_.file("broken.xml");
  ozn::testing::WriteFile(notXml, "<config><log>");
  struct Case {
    std::vector<std::string> args;
    std::string output;  // on stdout or stderr
  };
  const Case cases[] = {
      {{"-s"}, "Usage: " REALIZERD_PATH " [-c configFile]"},
      {{"-c", good, "-c", dir_.file("missing.xml")},
       "-----------------------------------\n* Error *: CfgAgent start failed.\n  Configuration file " +
           dir_.file("missing.xml") + " is invalid!\n-----------------------------------\n"},
      {{"-c", notXml}, "Configuration file " + notXml + " is invalid!"},
      {{"-c", disabledWithoutConfig}, "Failed to run realizerd"},
      {{"-c", empty}, "Failed to run realizerd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto agent = Launch(c.args);
    ASSERT_TRUE(agent->Wait(60s));
    // An exit status keeps only the low eight bits, so the -1 that RunRealizerd returns on failure
    // is seen here as 255.
    EXPECT_EQ(agent->exit_code(), 255) << agent->out() << agent->err();
    EXPECT_NE((agent->out() + agent->err()).find(c.output), std::string::npos) << agent->out() << agent->err();
  }
}

TEST(RealizerdMainTest, AllocationFailureEndsWithStatusOne) {
  // EXPECT_EXIT runs the call in a child process, since RunRealizerd ends the process itself when
  // memory runs out. Another exception comes back as the return value -1, so the second check can
  // run in this process.
  EXPECT_EXIT(RunRealizerd(0, nullptr, [](int, char**) -> int { throw std::bad_alloc(); }),
              ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(RunRealizerd(0, nullptr, [](int, char**) -> int { throw std::runtime_error("no"); }), -1);
}

}  // namespace
}  // namespace CfgAgent
